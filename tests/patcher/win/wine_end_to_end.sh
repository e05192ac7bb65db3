#!/usr/bin/env bash
# The Windows patcher built by mkpatch (the Linux one when there is one, and
# mkpatch.exe), run unattended under Wine on demo installations.
#   wine_end_to_end.sh SRC WIN_BIN [LINUX_MKPATCH]
SRC=$1 WIN_BIN=$2 LINUX_MKPATCH=${3:-}
. "$SRC/tests/patcher/win/wine_common.sh"
WORK=$(mktemp -d)
trap 'touch "$WORK/release"; rm -rf "$WORK"' EXIT

make_demo "$WORK/demo"
MK=(--from 19050611 --to 19050711 --client 内测版)

step "patchers built by mkpatch.exe (its default Windows stub) and by the Linux mkpatch"
wine_run "$MKPATCH_EXE" "${MK[@]}" --dir "$(winpath "$WORK/demo/new")" --windows \
  -o "$(winpath "$WORK/patch_win.exe")" || fail "mkpatch.exe failed"
BUILT=(patch_win)
if [ -n "$LINUX_MKPATCH" ] && [ -x "$LINUX_MKPATCH" ]; then
  "$LINUX_MKPATCH" "${MK[@]}" --dir "$WORK/demo/new" --stub "$PATCHER_EXE" -o "$WORK/patch_linux.exe" ||
    fail "Linux mkpatch failed"
  BUILT+=(patch_linux)
else
  echo "no Linux mkpatch given: only mkpatch.exe is checked"
fi

for p in "${BUILT[@]}"; do
  step "$p: the resources as the Windows loader sees them"
  res=$(wine_run "$PROBE_EXE" "$(winpath "$WORK/$p.exe")" | tr -d '\r')
  echo "$res" | grep -q '^MPK 155 ' || fail "$p: no MPK 155"
  echo "$res" | grep -q '^PATCH_INFO 157 66 ' || fail "$p: no PATCH_INFO 157 of 66 bytes"
  echo "$res" | grep -q '^DIALOG 102 332x135 items 10$' || fail "$p: dialog 102 is not 332 x 135"
  echo "$res" | grep -q '^14 128 ' || fail "$p: no icon 128"
  echo "$res" | grep -q '^24 1 ' || fail "$p: no manifest"
done

for p in "${BUILT[@]}"; do
  step "$p: mkpatch --info reads the PE resources"
  info=$(wine_run "$MKPATCH_EXE" --info "$(winpath "$WORK/$p.exe")" | tr -d '\r') || fail "$p: mkpatch.exe --info failed"
  for line in "kind: Windows (PE resources)" "client: 内测版" "from: 19050611" "to: 19050711" \
    "digest check: the package matches" "extract last         UPDATESCHEME.XML"; do
    grep -qF "$line" <<<"$info" || fail "$p: mkpatch.exe --info lacks \"$line\": $info"
  done
  if [ -n "$LINUX_MKPATCH" ] && [ -x "$LINUX_MKPATCH" ]; then
    linux=$("$LINUX_MKPATCH" --info "$WORK/$p.exe") || fail "$p: the Linux mkpatch --info failed"
    [ "$(sed -n '/^client: /,$p' <<<"$linux")" = "$(sed -n '/^client: /,$p' <<<"$info")" ] ||
      fail "$p: the two mkpatch --info differ: $linux ---- $info"
  fi
done

run_patch() {  # run_patch NAME DIR ARGS...: the exit status of an unattended run
  local exe=$1 dir=$2
  shift 2
  set +e
  wine_run "$WORK/$exe.exe" "$@" > "$dir/out.txt" 2>&1
  local rc=$?
  set -e
  tr -d '\r' < "$dir/out.txt" > "$dir/out.log"
  return $rc
}

i=0
for p in "${BUILT[@]}"; do
  i=$((i + 1))
  d=$WORK/run$i
  step "$p: unattended run"
  mkdir -p "$d" && cp -r "$WORK/demo/inst" "$d/inst"
  clear_registry
  if [ $i = 1 ]; then
    rc=0; run_patch "$p" "$d" /S "/LOG=$(winpath "$d/log.txt")" "/D=$(winpath "$d/inst")" || rc=$?
  else
    rc=0; run_patch "$p" "$d" --silent --dir "$(winpath "$d/inst")" || rc=$?
  fi
  [ $rc = 0 ] || { cat "$d/out.log"; fail "$p: exit status $rc"; }
  check_patched "$d"
  grep -q '《Morvane》更新成功' "$d/out.log" || fail "$p: no closing message on the console"
  [ $i != 1 ] || grep -q '《Morvane》更新成功' "$d/log.txt" || fail "$p: no closing message in the log file"
  [ "$(registry_path)" = "$(winpath "$d/inst")\\" ] || fail "$p: registry Path is '$(registry_path)'"
  [ ! -e "$d/inst/launched.txt" ] || fail "$p: launcher started without --launch"
done

step "an installation older than the patch accepts: refused (1)"
d=$WORK/old && mkdir -p "$d" && cp -r "$WORK/demo/inst" "$d/inst"
scheme 19050500 > "$d/inst/UPDATESCHEME.XML"
rc=0; run_patch patch_win "$d" /S "/D=$(winpath "$d/inst")" || rc=$?
[ $rc = 1 ] || fail "too old: exit status $rc"
grep -q '你需要更新到' "$d/out.log" || fail "too old: message 10 not shown"
[ "$(cat "$d/inst/a.txt")" = "old a" ] || fail "too old: installation changed"

step "the game runs: 3; a second patcher: 5; the first one goes on when the game ends"
d=$WORK/busy && mkdir -p "$d" && cp -r "$WORK/demo/inst" "$d/inst"
wine_run "$HELPER_EXE" hold quarlenmvnGameMutex "$(winpath "$WORK/release")" > "$WORK/hold.txt" &
for _ in $(seq 100); do grep -q held "$WORK/hold.txt" 2>/dev/null && break; sleep 0.1; done
grep -q held "$WORK/hold.txt" || fail "the helper holds no mutex"
rc=0; run_patch patch_win "$d" /S "/D=$(winpath "$d/inst")" || rc=$?
[ $rc = 3 ] || fail "game running: exit status $rc"
grep -q '请先关闭所有正在运行中的' "$d/out.log" || fail "game running: message 20 not shown"
mkdir -p "$d/first" "$d/second"
wine_run "$WORK/patch_win.exe" /S --wait 60 "/LOG=$(winpath "$d/first/log.txt")" "/D=$(winpath "$d/inst")" \
  > "$d/first/out.txt" 2>&1 &
first=$!
for _ in $(seq 200); do grep -q '请先关闭' "$d/first/log.txt" 2>/dev/null && break; sleep 0.1; done
grep -q '请先关闭' "$d/first/log.txt" || fail "the first patcher does not wait for the game"
rc=0; run_patch patch_win "$d/second" /S "/D=$(winpath "$d/inst")" || rc=$?
[ $rc = 5 ] || fail "second patcher: exit status $rc"
grep -q '已经有一个《Morvane》补丁程序正在运行' "$d/second/out.log" || fail "second patcher: message 28 not shown"
touch "$WORK/release"
rc=0; wait $first || rc=$?
[ $rc = 0 ] || { cat "$d/first/log.txt"; fail "first patcher after the game ended: exit status $rc"; }
check_patched "$d"
echo "PASS"
