#!/usr/bin/env bash
# mkpatch --old --new on two builds against its floor, side by side in one
# run: `diff -r` of the two trees plus packing only the delta (the changed
# and new files, and the changed and new package entries, decoded) into one
# package with the same codec by `mpk create`.
#
#   bench/bench_mkpatch.sh [BUILD_DIR] [SCALE] [METHOD]
#
# SCALE 1.0 makes builds of about 230 MB each (bench/make_builds.py says
# what they hold); METHOD is the codec (0 stored, 1 LZMA, 2 bzip2).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SCALE=${2:-0.25}
METHOD=${3:-1}
for t in mkpatch mpk patcher-console; do
  cmake --build "$BUILD" --target "$t" -j2 >/dev/null
done
MKPATCH=$PWD/$BUILD/tools/mkpatch/mkpatch
MPK=$PWD/$BUILD/tools/mpk/mpk

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench_mkpatch.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
python3 bench/make_builds.py "$MPK" "$WORK/builds" "$SCALE" >/dev/null
OLD=$WORK/builds/old NEW=$WORK/builds/new
echo "builds: old $(du -sb "$OLD" | cut -f1) bytes in $(find "$OLD" -type f | wc -l) files," \
     "new $(du -sb "$NEW" | cut -f1) bytes in $(find "$NEW" -type f | wc -l) files"

# The delta alone, staged outside the timing: changed or new loose files, and
# the changed or new entries of each package, decoded.
STAGE=$WORK/stage
mkdir -p "$STAGE"
(cd "$NEW" && find . -type f ! -name '*.mpk' -print0) | while IFS= read -r -d '' f; do
  if ! cmp -s "$NEW/$f" "$OLD/$f"; then mkdir -p "$STAGE/$(dirname "$f")"; cp -p "$NEW/$f" "$STAGE/$f"; fi
done
for pkg in $(cd "$NEW" && find . -name '*.mpk'); do
  rm -rf "$WORK/po" "$WORK/pn"
  "$MPK" extract "$OLD/$pkg" -C "$WORK/po" >/dev/null
  "$MPK" extract "$NEW/$pkg" -C "$WORK/pn" >/dev/null
  (cd "$WORK/pn" && find . -type f -print0) | while IFS= read -r -d '' f; do
    if ! cmp -s "$WORK/pn/$f" "$WORK/po/$f"; then
      mkdir -p "$STAGE/$pkg.d/$(dirname "$f")"; cp "$WORK/pn/$f" "$STAGE/$pkg.d/$f"
    fi
  done
done
echo "delta: $(du -sb "$STAGE" | cut -f1) bytes in $(find "$STAGE" -type f | wc -l) files"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
sync; t0=$(now)
diff -r "$OLD" "$NEW" >/dev/null || true
t1=$(now)
"$MPK" create "$WORK/delta.mpk" "$STAGE" --compress "$METHOD" >/dev/null
t2=$(now)
"$MKPATCH" --old "$OLD" --new "$NEW" --compress "$METHOD" --console -o "$WORK/patch.run" >"$WORK/summary"
t3=$(now)
cat "$WORK/summary"
peer=$(calc "$t2 - $t0")
ours=$(calc "$t3 - $t2")
echo "diff -r: $(calc "$t1 - $t0") s; mpk create of the delta: $(calc "$t2 - $t1") s ($(stat -c %s "$WORK/delta.mpk") bytes)"
echo "mkpatch --old --new: $ours s ($(stat -c %s "$WORK/patch.run") bytes); floor: $peer s; ratio $(calc "$ours / $peer") (target <= 2)"
