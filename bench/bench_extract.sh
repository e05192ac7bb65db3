#!/usr/bin/env bash
# Extraction against cp -r of the same tree, side by side in one run:
#   1. a package of stored, unenciphered entries   vs  cp -r of the tree
#   2. the same tree stored under the default cipher vs  cp -r of the tree
# and, as the floor of the first, the bare system copy of every entry's
# bytes from where the package holds them (bench/extract_floor.py). A
# package packs its chunks back to back, so an entry's bytes start anywhere
# within a memory page, while cp copies files that start on one; the system
# copies such misaligned ranges more slowly (each page of the source lands
# on two pages of the target), whoever extracts them.
# The tree has FILES files of 4 KiB to 4 MiB (sizes spread evenly on a log
# scale: about 600 KiB on average). Every figure is the median, and the
# best, of RUNS runs after a warm-up, with the inputs in the page cache; the
# outputs are removed before each run. Commands alternate, so that a
# change of load on the machine falls on all of them.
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
"$MPK" list "$WORK/plain.mpk" --long >"$WORK/plain.list"
echo "tree: $FILES files, $(du -sm "$WORK/tree" | cut -f1) MiB"

now() { date +%s.%N; }
# the inputs, the programs measured and their libraries
warm() {
    cat "$WORK"/plain.mpk "$WORK"/cipher.mpk >/dev/null
    find "$WORK/tree" -type f -exec cat {} + >/dev/null
    for p in "$MPK" "$(command -v cp)" "$(command -v python3)"; do
        cat "$p" $(ldd "$p" 2>/dev/null | awk '$3 ~ /^\// { print $3 }') >/dev/null
    done
}
# An empty output directory, whose memory the command about to run has
# just had: it runs once untimed first. On a virtual machine whose host
# takes back the memory the guest leaves idle, the pages a command writes
# cost several times more when they were not in use a moment before, and
# whichever command came first in a round paid for it (cp -r took 0.45 s to
# 1.8 s from run to run).
reset() {
    rm -rf "$WORK/out"
    sync
    "$@" >/dev/null
    rm -rf "$WORK/out"
    sync
}
# seconds of one run of "$@"
timed() {
    reset "$@"
    local t0 t1
    t0=$(now); "$@" >/dev/null; t1=$(now)
    awk "BEGIN { print $t1 - $t0 }"
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A times
labels=(cp plain cipher floor)
run() {
    case $1 in
    cp) timed cp -r "$WORK/tree" "$WORK/out" ;;
    plain) timed "$MPK" extract "$WORK/plain.mpk" -C "$WORK/out" ;;
    cipher) timed "$MPK" extract "$WORK/cipher.mpk" -C "$WORK/out" ;;
    floor)
        local floor=(python3 bench/extract_floor.py "$WORK/plain.mpk" "$WORK/plain.list" "$WORK/out")
        reset "${floor[@]}"
        "${floor[@]}"
        ;;
    esac
}
warm
for l in "${labels[@]}"; do run "$l" >/dev/null; done  # warm-up
for i in $(seq "$RUNS"); do
    warm
    for l in "${labels[@]}"; do times[$l]+="$(run "$l") "; done
done
best() { sort -g | head -1; }
declare -A med low
for l in "${labels[@]}"; do
    med[$l]=$(echo "${times[$l]}" | tr ' ' '\n' | grep . | median)
    low[$l]=$(echo "${times[$l]}" | tr ' ' '\n' | grep . | best)
done
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
# label, key, target: the median and the best, each with its ratio to cp -r
line() {
    printf '%-34s median %.3f s  ratio %s   best %.3f s  ratio %s%s\n' "$1" "${med[$2]}" \
        "$(ratio "${med[$2]}" "${med[cp]}")" "${low[$2]}" "$(ratio "${low[$2]}" "${low[cp]}")" "$3"
}
line "cp -r:" cp ""
line "mpk extract, stored plain:" plain "  (target <= 1.1)"
line "  floor, bare copies from the package:" floor ""
line "mpk extract, stored + cipher:" cipher "  (target <= 1.5)"
