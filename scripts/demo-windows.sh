#!/usr/bin/env bash
# The Windows patcher at work under Wine on a demo installation (client
# "内测版" at 19050611 with an installed data.mpk, loose files and
# UPDATESCHEME.XML): mkpatch.exe builds a patch to 19050711 (changed and new
# files, an update of data.mpk, the new scheme file) into the Windows
# patcher, which applies it unattended, or in its window with --window.
#   scripts/demo-windows.sh [--window] [--dir WORKDIR]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
WIN_BIN=$SRC/build-windows
WINDOW=0 WORK=""
while [ $# -gt 0 ]; do
  case $1 in
    --window) WINDOW=1 ;;
    --dir) WORK=$2; shift ;;
    *) echo "usage: demo-windows.sh [--window] [--dir WORKDIR]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$WORK" ] || WORK=$(mktemp -d /tmp/patch-demo-windows.XXXXXX)
mkdir -p "$WORK"
. "$SRC/tests/patcher/win/wine_common.sh"
[ -x "$PATCHER_EXE" ] || fail "build the Windows patcher first (scripts/demo.sh --windows)"

step "demo installation in $WORK/demo/inst"
rm -rf "$WORK/demo"
make_demo "$WORK/demo" 500
step "mkpatch.exe builds $WORK/patch.exe"
wine_run "$MKPATCH_EXE" --from 19050611 --to 19050711 --client 内测版 --dir "$(winpath "$WORK/demo/new")" \
  --stub "$(winpath "$PATCHER_EXE")" -o "$(winpath "$WORK/patch.exe")"
ls -l "$WORK/patch.exe"
INST=$(winpath "$WORK/demo/inst")
if [ $WINDOW = 1 ] && [ -n "${DISPLAY:-}" ]; then
  step "the patcher's window (press 开始更新)"
  WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 wine "$WORK/patch.exe" "/D=$INST"
else
  step "patch.exe /S /D=$INST"
  rc=0
  wine_run "$WORK/patch.exe" /S "/D=$INST" || rc=$?
  echo "exit status $rc"
fi
step "the installation now"
grep -o 'ver="[0-9]*"' "$WORK/demo/inst/UPDATESCHEME.XML"
echo "a.txt: $(cat "$WORK/demo/inst/a.txt")"
echo "sub/b.txt: $(cat "$WORK/demo/inst/sub/b.txt" 2>/dev/null || echo missing)"
echo "data.mpk x.txt: $(wine_run "$MPK_EXE" cat "$(winpath "$WORK/demo/inst/data.mpk")" x.txt | tr -d '\r')"
echo "registry Path: $(registry_path)"
check_patched "$WORK/demo" && echo "demo: patched"
