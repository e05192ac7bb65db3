#!/usr/bin/env bash
# The Windows patcher's window under Wine on an X display of its own
# (with_display.sh), in a Wine virtual desktop (which draws the window frames
# itself): the title, the control rectangles in pixels from the dialog units
# of the resource at the dialog font's base units, the texts, a run started
# and confirmed with real input events (xdotool), and screenshots of the idle,
# about-box, running and message-box states in WIN_BIN/screenshots.
#   wine_window.sh SRC WIN_BIN
# Every wait is bounded: a window that never comes fails the test, it does
# not hang it.
SRC=$1 WIN_BIN=$2
. "$SRC/tests/patcher/win/wine_common.sh"
[ -n "${DISPLAY:-}" ] || fail "no display (run under with_display.sh)"
export WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
WORK=$(mktemp -d)
SHOTS=$WIN_BIN/screenshots
mkdir -p "$SHOTS"
# A desktop of this run only: a desktop of an earlier run may still exist in
# a Wine server that outlived it, owned by a process of another display.
DESKNAME=patchtest$$
DESKTOP=$DESKNAME,800x600
# The patcher started in the background ends with the test, not later
# holding its single-instance mutex in the shared Wine server.
cleanup() {
  [ -n "${patcher:-}" ] && kill "$patcher" 2>/dev/null && wait "$patcher" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
# The desktop's own process, and every Wine program started in it, end with
# the X display (with_display.sh); nothing here reads a pipe that one of them
# could keep open.
in_desktop() { wine explorer "/desktop=$DESKTOP" "$@"; }
shot() { import -window root -crop 800x600+0+0 "$SHOTS/$1.png"; echo "screenshot $SHOTS/$1.png"; }
# describe TITLE [MS]: the helper's description of the window of that title,
# waiting at most MS milliseconds for it to appear ("nowindow" otherwise).
describe() {
  # A new name each time (this runs in a subshell: a counter would not count).
  local out ms=${2:-10000}
  out=$(mktemp -u "$WORK/describe.XXXXXX")
  timeout $((ms / 1000 + 60)) wine explorer "/desktop=$DESKTOP" "$HELPER_EXE" window "$1" "$(winpath "$out")" "$ms" \
    </dev/null >/dev/null 2>&1 || true
  # The helper outlives the explorer that starts it in an existing desktop.
  # Its own wait, and 10 s more.
  for _ in $(seq $((ms / 100 + 100))); do
    [ -e "$out" ] && break
    sleep 0.1
  done
  [ -e "$out" ] || fail "the helper did not describe '$1' within $((ms / 1000 + 10)) s"
  tr -d '\r' < "$out"
}
# The text of control ID in a description.
control_text() { echo "$1" | sed -n "s/^control $2 [^ ]* [0-9-]* [0-9-]* [0-9]* [0-9]* [01] //p"; }

TITLE='《Morvane》补丁更新'
make_demo "$WORK/demo" 200
# Many small loose files make the run last a few seconds under Wine, long
# enough to see it running: one entry extracted after the other, the
# overall bar moving.
LOOSE=3000
mkdir -p "$WORK/demo/new/many"
for ((i = 0; i < LOOSE; i++)); do printf 'loose file %d\n' "$i" > "$WORK/demo/new/many/f$i.txt"; done
wine_run "$MKPATCH_EXE" --from 19050611 --to 19050711 --client 内测版 \
  --dir "$(winpath "$WORK/demo/new")" --stub "$(winpath "$PATCHER_EXE")" -o "$(winpath "$WORK/patch.exe")" ||
  fail "mkpatch.exe failed"
clear_registry
INST=$(winpath "$WORK/demo/inst")

step "the window"
in_desktop "$WORK/patch.exe" "/D=$INST" </dev/null >"$WORK/patcher.out" 2>&1 &
patcher=$!
# The desktop exists once its X window does; only then may other programs
# join it (the first one there would own it).
for _ in $(seq 600); do
  xdotool search --name "$DESKNAME" >/dev/null 2>&1 && break
  sleep 0.1
done
desk=$(xdotool search --name "$DESKNAME" | head -1) || fail "no Wine desktop window within 60 s"
desc=$(describe "$TITLE" 30000)
echo "$desc"
echo "$desc" | grep -qx "title $TITLE" || fail "no window titled $TITLE"
read -r cx cy < <(echo "$desc" | sed -n 's/^base //p')
read -r ox oy cw ch < <(echo "$desc" | sed -n 's/^client //p')
read -r wx wy _ _ < <(echo "$desc" | sed -n 's/^window //p')
mul() { echo $(( ($1 * $2 * 2 + $3) / ($3 * 2) )); }  # a * b / c rounded
[ "$cw $ch" = "$(mul 332 "$cx" 4) $(mul 135 "$cy" 8)" ] || fail "client area $cw x $ch at base units $cx $cy"
# id class x y width height (dialog units) text (a progress bar's: position/upper bound)
while read -r id cls x y w h text; do
  want="control $id $cls $(mul "$x" "$cx" 4) $(mul "$y" "$cy" 8) $(mul "$w" "$cx" 4) $(mul "$h" "$cy" 8) 1"
  [ "$text" = "-" ] && text=""
  got=$(echo "$desc" | grep "^control $id ")
  [ "$got" = "$want $text" ] || fail "control $id: '$got', expected '$want $text'"
done <<EOT
1007 Static 35 6 131 10 请选择《Morvane》安装目录:
1000 Edit 74 22 215 17 $INST
1001 Button 295 22 17 18 ...
1008 Static 35 53 37 8 当前文件
1009 Static 35 79 37 8 全部更新
1002 msctls_progress32 74 52 215 10 0/100
1003 msctls_progress32 74 78 215 10 0/100
1004 Button 126 105 90 18 开始更新
2 Button 231 105 50 18 取消
1006 Static 35 93 253 8 -
EOT
[ "$(echo "$desc" | grep -c '^control ')" = 10 ] || fail "not ten controls"
shot idle

step "the about box from the window menu"
# A click on the icon of the title bar opens the window menu; its last item is ours.
timeout 10 xdotool windowfocus --sync "$desk"
xdotool mousemove $((wx + 10)) $((wy + 10)) click 1
sleep 0.7
xdotool key Up
sleep 0.3
xdotool key Return
# The box's window can be found before its controls are all made: ask again.
for _ in 1 2 3; do
  about=$(describe "About Patch")
  echo "$about" | grep -q '^control 1011 Static .* Patch V1.0$' && break
  sleep 0.5
done
echo "$about" | grep -q '^control 1011 Static .* Patch V1.0$' || fail "no about box: $about"
shot about
xdotool key Return
for _ in $(seq 20); do
  [ "$(describe "About Patch" 0)" = nowindow ] && break
  sleep 0.5
done
[ "$(describe "About Patch" 0)" = nowindow ] || fail "about box not closed by Return"

step "a run started with the start button"
start=$(echo "$desc" | grep '^control 1004 ')
read -r _ _ _ bx by bw bh _ <<<"$start"
xdotool mousemove $((ox + bx + bw / 2)) $((oy + by + bh / 2)) click 1
# Running: both buttons disabled, a status line, and the overall bar at 5 %
# or more, so that it shows; the shot is taken there.
moved() { # moved DESCRIPTION: the overall bar has reached 5 % of its range
  local bar
  bar=$(control_text "$1" 1003)
  [ -n "$bar" ] && [ "${bar#*/}" -gt 0 ] && [ $((${bar%/*} * 20)) -ge "${bar#*/}" ]
}
# How fast the run goes is not the test's to decide: on a busy machine it
# may end before a running state is seen, and then only those checks go.
seen=0
for _ in $(seq 60); do
  running=$(describe "$TITLE")
  if echo "$running" | grep -q '^control 1004 Button .* 0 开始更新$' && [ -n "$(control_text "$running" 1006)" ] &&
    moved "$running"; then
    seen=1
    break
  fi
  sleep 0.1
done
if [ "$seen" = 1 ]; then
  shot running
  after=$(describe "$TITLE")
  echo "$running"
  echo "$running" | grep -q '^control 1001 Button .* 0 \.\.\.$' || fail "folder button not disabled"
  status=$(control_text "$after" 1006)
  overall=$(control_text "$after" 1003)
  echo "after the shot: status '$status', overall bar $overall"
  [ -n "$status" ] || fail "no status line while running"
  # The list's "(listfile)" and the scheme file are never counted.
  [ "${overall%/*}" -lt $((${overall#*/} - 2)) ] ||
    echo "note: the run had ended when the running state was taken: $overall"
else
  echo "note: no running state seen before the run ended; its checks and shot are skipped"
fi

step "the closing message box"
box=$(describe '提示' 120000)
echo "$box" | grep -qx 'title 提示' || fail "no closing message box"
final=$(describe "$TITLE" 0)
echo "$final" | grep '^control 100[236] '
overall=$(control_text "$final" 1003)
total=${overall#*/}
[ "$total" -ge "$LOOSE" ] || fail "overall bar's range $total below the $LOOSE loose files"
[ "$(control_text "$final" 1003)" = "$total/$total" ] || fail "overall bar not full at the end"
shot messagebox
xdotool key Return
for _ in $(seq 100); do kill -0 $patcher 2>/dev/null || break; sleep 0.1; done
check_patched "$WORK/demo"
[ "$(cat "$WORK/demo/inst/many/f$((LOOSE - 1)).txt")" = "loose file $((LOOSE - 1))" ] || fail "loose files not extracted"
[ -e "$WORK/demo/inst/launched.txt" ] || fail "OK did not start the launcher"
[ "$(registry_path)" = "$INST\\" ] || fail "registry Path is '$(registry_path)'"
echo "PASS"
