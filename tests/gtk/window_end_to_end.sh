#!/usr/bin/env bash
# Drives the real patcher window on an X display with real input events:
# checks the control geometry against the dialog units, cancels the folder
# browser (a box says to choose a folder), chooses the installation, starts
# the patch, answers the closing prompt and checks the installation on disk.
# Screenshots of the idle window, the running patch and a box go to SHOTS.
#
#   window_end_to_end.sh PATCHER MKPATCH SHOTS
set -euo pipefail

PATCHER=$1
MKPATCH=$2
SHOTS=$3

for tool in xdotool import; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done
[ -n "${DISPLAY:-}" ] || { echo "SKIPPED: no display"; exit 77; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/patcher-window-XXXXXX")
PID=""
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$SHOTS"

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$WORK/patcher.err" ]; then
    echo "--- patcher stderr" >&2
    grep -v -e dconf -e '^$' "$WORK/patcher.err" >&2 || true
  fi
  import -window root "$SHOTS/failure.png" 2>/dev/null || true
  exit 1
}

# A private settings store, lock directory and home for the patcher.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=C.UTF-8
unset LC_ALL LC_MESSAGES
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# --- the patch: a new scheme file and two files, one over an old one -------
# The installation has no sub-folder yet, so that the folder browser has
# nothing to select inside it and takes the folder itself.
SRC="$WORK/src" GAME="$WORK/game"
mkdir -p "$SRC/data" "$GAME"
cat > "$SRC/UPDATESCHEME.XML" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<scheme>
  <client name="内测版"><local_version ver="19050711"/></client>
</scheme>
XML
printf 'new readme\n' > "$SRC/readme.txt"
printf 'new map\n' > "$SRC/data/map.dat"
sed 's/19050711/19050611/' "$SRC/UPDATESCHEME.XML" > "$GAME/UPDATESCHEME.XML"
printf 'old readme\n' > "$GAME/readme.txt"

APP=morvane_patch
"$MKPATCH" --from 19050611 --to 19050711 --client 内测版 --dir "$SRC" --stub "$PATCHER" -o "$WORK/$APP" \
  || fail "mkpatch"

# --- helpers -----------------------------------------------------------------
# Prints the id of the visible window of the patcher titled $1 (waits up to $2 s).
window_titled() {
  local title=$1 deadline=$((SECONDS + ${2:-20})) w
  while [ $SECONDS -le $deadline ]; do
    for w in $(xdotool search --onlyvisible --classname "$APP" 2>/dev/null); do
      if [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$title" ]; then
        echo "$w"
        return 0
      fi
    done
    kill -0 "$PID" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
# Waits until no visible window of the patcher is titled $1.
window_gone() {
  local deadline=$((SECONDS + ${2:-20}))
  while [ $SECONDS -le $deadline ]; do
    local found=""
    for w in $(xdotool search --onlyvisible --classname "$APP" 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && found=1
    done
    [ -z "$found" ] && return 0
    sleep 0.2
  done
  return 1
}
focus() { timeout 10 xdotool windowfocus --sync "$1" || true; sleep 0.2; }
# Clicks the middle of control $2 of window $1 (from the geometry dump).
click_control() {
  local x y w h
  read -r x y w h < <(awk -v id="$2" '$1 == "control" && $2 == id { print $3, $4, $5, $6 }' "$WORK/geometry")
  xdotool mousemove --window "$1" $((x + w / 2)) $((y + h / 2)) click 1
}

TITLE="《Morvane》补丁更新"
CHOOSER="选择文件夹"

# --- start and geometry ------------------------------------------------------
"$WORK/$APP" --dump-geometry --trace-window > "$WORK/geometry" 2> "$WORK/patcher.err" &
PID=$!
MAIN=$(window_titled "$TITLE") || fail "the patcher window did not appear"
for _ in $(seq 100); do grep -q '^control 1006 ' "$WORK/geometry" && break; sleep 0.1; done

# Every control where its dialog units put it: x*cx/4, y*cy/8 rounded.
awk '
  function md(a, b, c) { return int((a * b + int(c / 2)) / c) }
  BEGIN {
    split("1007 35 6 131 10|1000 74 22 215 17|1001 295 22 17 18|1008 35 53 37 8|1009 35 79 37 8|" \
          "1002 74 52 215 10|1003 74 78 215 10|1004 126 105 90 18|2 231 105 50 18|1006 35 93 253 8", rows, "|")
    for (i in rows) { split(rows[i], f, " "); want[f[1]] = f[2] " " f[3] " " f[4] " " f[5] }
  }
  $1 == "base" { cx = $2; cy = $3 }
  $1 == "window" { ww = $2; wh = $3 }
  $1 == "control" { got[$2] = $3 " " $4 " " $5 " " $6 }
  END {
    bad = 0
    if (cx < 4 || cy < 8) { print "base units " cx " " cy; bad = 1 }
    if (ww != md(332, cx, 4) || wh != md(135, cy, 8)) { print "client " ww "x" wh; bad = 1 }
    for (id in want) {
      split(want[id], u, " ")
      e = md(u[1], cx, 4) " " md(u[2], cy, 8) " " md(u[3], cx, 4) " " md(u[4], cy, 8)
      if (got[id] != e) { print "control " id ": " got[id] " expected " e; bad = 1 }
    }
    exit bad
  }' "$WORK/geometry" || fail "control geometry"
echo "geometry: $(head -2 "$WORK/geometry" | tr '\n' ' ')"
import -window "$MAIN" "$SHOTS/idle.png"
window_titled "Trace" > /dev/null || fail "no trace window"

# --- the about box from the window menu (Alt+Space) ----------------------------
focus "$MAIN"
xdotool key alt+space
sleep 0.5
xdotool key a   # the item's mnemonic
ABOUT=$(window_titled "About Patch") || fail "no about box"
sleep 0.3
import -window "$ABOUT" "$SHOTS/about.png"
focus "$ABOUT"
xdotool key Return
window_gone "About Patch" || fail "the about box did not close"

# --- the folder browser cancelled: message 21 --------------------------------
focus "$MAIN"
click_control "$MAIN" 1001
BROWSER=$(window_titled "$CHOOSER") || fail "no folder browser"
focus "$BROWSER"
xdotool key Escape
BOX=$(window_titled "$APP") || fail "no box after the browser was cancelled"
sleep 0.3
import -window root "$SHOTS/message_box.png"
focus "$BOX"
xdotool key Return
window_gone "$APP" || fail "the box did not close"

# --- the folder chosen, the patch started -------------------------------------
focus "$MAIN"
click_control "$MAIN" 1001
BROWSER=$(window_titled "$CHOOSER") || fail "no folder browser (second time)"
focus "$BROWSER"
xdotool key ctrl+l
sleep 0.3
xdotool type --delay 10 "$GAME"
sleep 0.3
xdotool key Return
window_gone "$CHOOSER" || fail "the folder browser did not take the folder"

focus "$MAIN"
click_control "$MAIN" 1004
DONE=$(window_titled "提示" 60) || fail "the closing prompt (message 2) did not come"
sleep 0.3
import -window root "$SHOTS/running.png"
# Cancel: no launcher; the directory is saved and the window closes itself.
focus "$DONE"
xdotool key Escape
status=0
for _ in $(seq 200); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID" 2>/dev/null && fail "the patcher did not close after the run"
wait "$PID" || status=$?
PID=""
[ "$status" = 0 ] || fail "exit status $status"

# --- the installation --------------------------------------------------------
grep -q 'ver="19050711"' "$GAME/UPDATESCHEME.XML" || fail "scheme file not updated"
[ "$(cat "$GAME/readme.txt")" = "new readme" ] || fail "readme.txt not replaced"
[ "$(cat "$GAME/data/map.dat")" = "new map" ] || fail "map.dat not written"
grep -rqx "Path=$GAME/" "$XDG_CONFIG_HOME" || fail "install directory not remembered"

# --- a second start shows the remembered folder; Escape closes it --------------
"$WORK/$APP" > /dev/null 2>> "$WORK/patcher.err" &
PID=$!
MAIN=$(window_titled "$TITLE") || fail "the patcher window did not appear again"
sleep 0.3
focus "$MAIN"
xdotool key Escape
for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID" 2>/dev/null && fail "Escape did not close the window"
status=0
wait "$PID" || status=$?
PID=""
[ "$status" = 0 ] || fail "exit status $status after Escape"

echo "screenshots in $SHOTS"
echo PASSED
