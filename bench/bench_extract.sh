#!/usr/bin/env bash
# Extraction against cp -r of the same tree, side by side in one run:
#   1. a package of stored, unenciphered entries   vs  cp -r of the tree
#   2. the same tree stored under the default cipher vs  cp -r of the tree
# The tree has FILES files of 4 KiB to 4 MiB (sizes spread evenly on a log
# scale: about 600 KiB on average). Every figure is the median of RUNS runs
# after a warm-up, with the inputs in the page cache; the outputs are
# removed before each run. Commands alternate, so that a change of load on
# the machine falls on both.
#
#   bench/bench_extract.sh [BUILD_DIR] [FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
FILES=${2:-2000}
RUNS=${3:-3}
MPK=$BUILD/tools/mpk/mpk
[ -x "$MPK" ] || { echo "no mpk in $BUILD/tools/mpk" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench_extract.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/tree" "$FILES" <<'EOF'
import math, os, random, sys
root, n = sys.argv[1], int(sys.argv[2]); r = random.Random(5)
block = r.randbytes(1 << 20)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    size = int(math.exp(r.uniform(math.log(4096), math.log(4 << 20))))
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        left = size
        while left > 0:
            k = min(left, len(block)); s = r.randrange(len(block) - k + 1)
            f.write(block[s:s + k]); left -= k
EOF
"$MPK" create "$WORK/plain.mpk" "$WORK/tree" --encrypt 0 >/dev/null
"$MPK" create "$WORK/cipher.mpk" "$WORK/tree" >/dev/null
echo "tree: $FILES files, $(du -sm "$WORK/tree" | cut -f1) MiB"

now() { date +%s.%N; }
warm() { cat "$WORK"/plain.mpk "$WORK"/cipher.mpk >/dev/null; find "$WORK/tree" -type f -exec cat {} + >/dev/null; }
# seconds of one run of "$@" with an empty output directory
timed() {
    rm -rf "$WORK/out"
    sync
    local t0 t1
    t0=$(now); "$@" >/dev/null; t1=$(now)
    awk "BEGIN { print $t1 - $t0 }"
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A times
labels=(cp plain cipher)
run() {
    case $1 in
    cp) timed cp -r "$WORK/tree" "$WORK/out" ;;
    plain) timed "$MPK" extract "$WORK/plain.mpk" -C "$WORK/out" ;;
    cipher) timed "$MPK" extract "$WORK/cipher.mpk" -C "$WORK/out" ;;
    esac
}
warm
for l in "${labels[@]}"; do run "$l" >/dev/null; done  # warm-up
for i in $(seq "$RUNS"); do
    warm
    for l in "${labels[@]}"; do times[$l]+="$(run "$l") "; done
done
for l in "${labels[@]}"; do times[$l]=$(echo "${times[$l]}" | tr ' ' '\n' | grep . | median); done
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
printf 'cp -r:                          %.3f s\n' "${times[cp]}"
printf 'mpk extract, stored plain:      %.3f s  ratio %s (target <= 1.1)\n' "${times[plain]}" "$(ratio "${times[plain]}" "${times[cp]}")"
printf 'mpk extract, stored + cipher:   %.3f s  ratio %s (target <= 1.5)\n' "${times[cipher]}" "$(ratio "${times[cipher]}" "${times[cp]}")"
