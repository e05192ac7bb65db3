#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in the Wine prefix given as
# the first argument (created on first use). The build uses it as its
# cross-compiling emulator; the locale makes the ANSI code page 936.
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=zh_CN.UTF-8
unset DISPLAY WAYLAND_DISPLAY
WINE=wine64
if ! command -v "$WINE" >/dev/null; then WINE=/usr/lib/wine/wine64; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Only one process creates the prefix; the others wait for it.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$WINE" wineboot --init >/dev/null 2>&1 || true
      wineserver -w 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
