#!/usr/bin/env bash
# Draws the patcher's icon (a brown tile with a tray and a downward arrow, as
# the GTK window draws it) at 16, 32 and 48 pixels into patcher/win32/res/patcher.ico.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 32 48; do
  f() { awk -v s="$s" -v v="$1" 'BEGIN { printf "%.1f", s * v }'; }
  lw=$(awk -v s="$s" 'BEGIN { w = s * 0.09; if (w < 1.5) w = 1.5; printf "%.1f", w }')
  convert \
    -size "${s}x${s}" gradient:"#9e521a-#5c2b0a" \
    \( -size "${s}x${s}" xc:none -fill white -draw "roundrectangle $(f 0.03),$(f 0.03),$(f 0.97),$(f 0.97),$(f 0.18),$(f 0.18)" \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill none -stroke '#fadb73' -strokewidth "$lw" \
    -draw "line $(f 0.22),$(f 0.58) $(f 0.22),$(f 0.78)" -draw "line $(f 0.22),$(f 0.78) $(f 0.78),$(f 0.78)" \
    -draw "line $(f 0.78),$(f 0.78) $(f 0.78),$(f 0.58)" \
    -stroke none -fill '#fff7d9' \
    -draw "polygon $(f 0.42),$(f 0.16) $(f 0.58),$(f 0.16) $(f 0.58),$(f 0.44) $(f 0.70),$(f 0.44) $(f 0.50),$(f 0.66) $(f 0.30),$(f 0.44) $(f 0.42),$(f 0.44)" \
    "PNG32:$tmp/$s.png"
done
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" patcher/win32/res/patcher.ico
