#!/usr/bin/env bash
# Runs a command on an X display of its own: an Xvfb server that picks a free
# display number itself (-displayfd), so that checkouts and test runs side by
# side never share one, and which ends with the command, taking the Wine
# programs drawn on it with it. Exit status 77 (skipped) without Xvfb.
#   with_display.sh COMMAND [ARGS...]
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (scripts/setup.sh --windows installs it)"
  exit 77
fi
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
stop() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap stop EXIT
# The server writes its display number once it accepts connections.
for _ in $(seq 100); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$dir/display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -1 "$dir/display")"
echo "X display $DISPLAY"
"$@"
