#!/usr/bin/env bash
# The Windows patcher's window under Wine on the X display of xvfb-run, in a
# Wine virtual desktop (which draws the window frames itself): the title,
# the control rectangles in pixels from the dialog units of the resource at
# the dialog font's base units, the texts, a run started and confirmed with
# real input events (xdotool), and screenshots of the idle, about-box,
# running and message-box states in WIN_BIN/screenshots.
#   wine_window.sh SRC WIN_BIN
SRC=$1 WIN_BIN=$2
. "$SRC/tests/patcher/win/wine_common.sh"
[ -n "${DISPLAY:-}" ] || fail "no display (run under xvfb-run)"
export WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
WORK=$(mktemp -d)
SHOTS=$WIN_BIN/screenshots
mkdir -p "$SHOTS"
DESKTOP=patchtest,800x600
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
# Wine with the display, in the virtual desktop.
in_desktop() { wine explorer "/desktop=$DESKTOP" "$@"; }
shot() { import -window root -crop 800x600+0+0 "$SHOTS/$1.png"; echo "screenshot $SHOTS/$1.png"; }

TITLE='《Morvane》补丁更新'
make_demo "$WORK/demo" 2000
"$SRC/scripts/wine-run.sh" "$WINEPREFIX" "$MKPATCH_EXE" --from 19050611 --to 19050711 --client 内测版 \
  --dir "$(winpath "$WORK/demo/new")" --stub "$(winpath "$PATCHER_EXE")" -o "$(winpath "$WORK/patch.exe")" ||
  fail "mkpatch.exe failed"
clear_registry
INST=$(winpath "$WORK/demo/inst")

step "the window"
in_desktop "$WORK/patch.exe" "/D=$INST" > "$WORK/patcher.out" 2>&1 &
patcher=$!
describe() { timeout 60 wine explorer "/desktop=$DESKTOP" "$HELPER_EXE" window "$1" | tr -d '\r'; }
desc=$(describe "$TITLE")
echo "$desc"
echo "$desc" | grep -qx "title $TITLE" || fail "no window titled $TITLE"
read -r cx cy < <(echo "$desc" | sed -n 's/^base //p')
read -r ox oy cw ch < <(echo "$desc" | sed -n 's/^client //p')
read -r wx wy _ _ < <(echo "$desc" | sed -n 's/^window //p')
mul() { echo $(( ($1 * $2 * 2 + $3) / ($3 * 2) )); }  # a * b / c rounded
[ "$cw $ch" = "$(mul 332 "$cx" 4) $(mul 135 "$cy" 8)" ] || fail "client area $cw x $ch at base units $cx $cy"
# id class x y width height (dialog units) text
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
1002 msctls_progress32 74 52 215 10 -
1003 msctls_progress32 74 78 215 10 -
1004 Button 126 105 90 18 开始更新
2 Button 231 105 50 18 取消
1006 Static 35 93 253 8 -
EOT
[ "$(echo "$desc" | grep -c '^control ')" = 10 ] || fail "not ten controls"
shot idle

step "the about box from the window menu"
# A click on the icon of the title bar opens the window menu; its last item is ours.
xdotool windowfocus --sync "$(xdotool search --name "${DESKTOP%%,*}" | head -1)"
xdotool mousemove $((wx + 10)) $((wy + 10)) click 1
sleep 0.7
xdotool key Up
sleep 0.3
xdotool key Return
about=$(describe "About Patch")
echo "$about" | grep -q '^control 1011 Static .* Patch V1.0$' || fail "no about box: $about"
shot about
xdotool key Return
sleep 0.5
[ "$(describe "About Patch")" = nowindow ] || fail "about box not closed by Return"


step "a run started with the start button"
start=$(echo "$desc" | grep '^control 1004 ')
read -r _ _ _ bx by bw bh _ <<<"$start"
xdotool mousemove $((ox + bx + bw / 2)) $((oy + by + bh / 2)) click 1
sleep 0.3
shot running
running=$(describe "$TITLE")
echo "$running" | grep -q '^control 1004 Button .* 0 开始更新$' || fail "start button not disabled: $running"
echo "$running" | grep -q '^control 1001 Button .* 0 \.\.\.$' || fail "folder button not disabled"
box=$(describe '提示')
echo "$box" | grep -qx 'title 提示' || fail "no closing message box"
shot messagebox
xdotool key Return
for _ in $(seq 100); do kill -0 $patcher 2>/dev/null || break; sleep 0.1; done
check_patched "$WORK/demo"
[ -e "$WORK/demo/inst/launched.txt" ] || fail "OK did not start the launcher"
[ "$(registry_path)" = "$INST\\" ] || fail "registry Path is '$(registry_path)'"
echo "PASS"
