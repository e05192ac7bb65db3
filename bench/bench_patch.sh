#!/usr/bin/env bash
# A patch run at demo scale against its floor, side by side in one run:
# a 9 MB patch package of 1,000 entries whose inner package is merged into
# a 500 MB installed package, compared with copying the patch's new bytes
# into place plus one sha1sum of the patch package. Also the patcher's
# peak memory.
#
#   bench/bench_patch.sh [BUILD_DIR] [INSTALLED_MB] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-500}
RUNS=${3:-3}
for t in bench_patch_fixture mkpatch patcher; do
  cmake --build "$BUILD" --target "$t" -j2 >/dev/null
done
FIXTURE=$BUILD/bench/bench_patch_fixture
MKPATCH=$BUILD/tools/mkpatch/mkpatch
PATCHER=$BUILD/patcher/console/patcher

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench_patch.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/config TMPDIR=$WORK/tmp
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$TMPDIR"

"$FIXTURE" "$WORK" "$MB" >/dev/null
"$MKPATCH" --from 19050611 --to 19050711 --client 内测版 --package "$WORK/patch.mpk" \
  --stub "$PATCHER" -o "$WORK/patch.run"
echo "installed package: $(stat -c %s "$WORK/game/data.mpk") bytes; patch package: $(stat -c %s "$WORK/patch.mpk") bytes"

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
# Runs a command and writes its peak resident size in KiB to $WORK/rss.
measured() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "%M" -o "$WORK/rss" "$@"
  else
    python3 - "$WORK/rss" "$@" <<'PY'
import resource, subprocess, sys
rc = subprocess.run(sys.argv[2:]).returncode
open(sys.argv[1], "w").write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc)
PY
  fi
}
best_patch=999999; best_base=999999; peak_kb=0
for run in $(seq "$RUNS"); do
  rm -rf "$WORK/install" "$WORK/base"
  cp -r "$WORK/game" "$WORK/install"
  cp -r "$WORK/game" "$WORK/base"
  sync

  # The floor: the new bytes copied into place, the package digested once.
  t0=$(now)
  cp -r "$WORK/content/." "$WORK/base/"
  sha1sum "$WORK/patch.mpk" >/dev/null
  sync
  t1=$(now)
  base=$(calc "$t1 - $t0")

  # The patch run (its merge forces its writes to the device).
  t0=$(now)
  measured "$WORK/patch.run" --silent --dir "$WORK/install" >/dev/null 2>"$WORK/err" || { cat "$WORK/err"; exit 1; }
  kb=$(tail -1 "$WORK/rss")
  sync
  t1=$(now)
  patch=$(calc "$t1 - $t0")
  [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
  grep -q 'ver="19050711"' "$WORK/install/UPDATESCHEME.XML" || { echo "the patch was not applied"; exit 1; }

  printf 'run %d: patch %.3f s, copy + sha1sum %.3f s, ratio %.2f\n' "$run" "$patch" "$base" "$(calc "$patch / $base")"
  best_patch=$(calc "($patch < $best_patch) ? $patch : $best_patch")
  best_base=$(calc "($base < $best_base) ? $base : $best_base")
done
ratio=$(calc "$best_patch / $best_base")
printf 'best: patch %.3f s, copy + sha1sum %.3f s, ratio %.2f (target <= 1.2)\n' "$best_patch" "$best_base" "$ratio"
printf 'peak memory of the patcher: %.1f MiB (target < 64)\n' "$(calc "$peak_kb / 1024")"
