# Shared by the Windows patcher's tests under Wine (sourced).
#   WIN_BIN     the Windows build tree
#   SRC         the source tree
#   WINEPREFIX  the Wine prefix (the build tree's by default)
set -euo pipefail
: "${WINEPREFIX:=$WIN_BIN/wine}"
export WINEPREFIX
PATCHER_EXE=$WIN_BIN/patcher/win32/patcher.exe
MKPATCH_EXE=$WIN_BIN/tools/mkpatch/mkpatch.exe
MPK_EXE=$WIN_BIN/tools/mpk/mpk.exe
HELPER_EXE=$WIN_BIN/tests/winhelper.exe
PROBE_EXE=$WIN_BIN/tests/resprobe.exe

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Runs a Windows program under Wine (headless unless DISPLAY is kept).
wine_run() { "$SRC/scripts/wine-run.sh" "$WINEPREFIX" "$@"; }

# The Windows path of a file of this machine (Wine's drive Z: is the root).
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

# The registry value "Path" of the simplified table's key, or nothing.
registry_path() {
  wine_run reg query 'HKCU\Software\Ostrelle\Morvane' /v Path 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *Path *REG_SZ *//p'
}
clear_registry() { wine_run reg delete 'HKCU\Software\Ostrelle\Morvane' /f >/dev/null 2>&1 || true; }

scheme() {
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<update>\n <client name="内测版">\n  <local_version ver="%s"/>\n </client>\n</update>\n' "$1"
}

# make_demo DIR [ENTRIES]: an installation at version 19050611 in DIR/inst
# (loose files, an installed package data.mpk, the launcher) and the files
# of the patch to 19050711 in DIR/new (changed and new loose files, an
# update of data.mpk, the new scheme file).
make_demo() {
  local d=$1 entries=${2:-20} i
  mkdir -p "$d/inst/data-src" "$d/new/sub" "$d/update-src/items"
  scheme 19050611 > "$d/inst/UPDATESCHEME.XML"
  echo "old a" > "$d/inst/a.txt"
  echo "keep" > "$d/inst/data-src/y.txt"
  echo "old x" > "$d/inst/data-src/x.txt"
  wine_run "$MPK_EXE" create "$(winpath "$d/inst/data.mpk")" "$(winpath "$d/inst/data-src")" >/dev/null
  rm -rf "$d/inst/data-src"
  cp "$HELPER_EXE" "$d/inst/MVNLaunch.exe"
  scheme 19050711 > "$d/new/UPDATESCHEME.XML"
  echo "new a" > "$d/new/a.txt"
  echo "b" > "$d/new/sub/b.txt"
  echo "new x" > "$d/update-src/x.txt"
  for ((i = 0; i < entries; i++)); do
    head -c 3000 /dev/urandom | base64 > "$d/update-src/items/item$i.txt"
  done
  wine_run "$MPK_EXE" create "$(winpath "$d/new/data.mpk")" "$(winpath "$d/update-src")" --compress 1 >/dev/null
}

# check_patched DIR: the installation DIR/inst carries the patch.
check_patched() {
  local inst=$1/inst
  [ "$(cat "$inst/a.txt")" = "new a" ] || fail "a.txt not replaced"
  [ "$(cat "$inst/sub/b.txt")" = "b" ] || fail "sub/b.txt not added"
  grep -q 'ver="19050711"' "$inst/UPDATESCHEME.XML" || fail "scheme file not at the new version"
  [ "$(wine_run "$MPK_EXE" cat "$(winpath "$inst/data.mpk")" x.txt | tr -d '\r')" = "new x" ] || fail "x.txt not merged"
  [ "$(wine_run "$MPK_EXE" cat "$(winpath "$inst/data.mpk")" y.txt | tr -d '\r')" = "keep" ] || fail "y.txt lost by the merge"
  wine_run "$MPK_EXE" cat "$(winpath "$inst/data.mpk")" 'items\item0.txt' >/dev/null || fail "items not merged"
  wine_run "$MPK_EXE" verify "$(winpath "$inst/data.mpk")" >/dev/null || fail "merged package does not verify"
}
