#!/usr/bin/env bash
# Packing against tar, side by side in one run:
#   1. mpk create from FILES small files (1 to 4 KiB)  vs  tar -cf of the tree
#   2. with COMPRESS given (1 LZMA, 2 bzip2): mpk create --compress METHOD
#      from BIG files of 25 KB of incompressible data, on one thread and on
#      every core, vs tar -c | xz -5 (or bzip2 -9) on one thread
# Every figure is the median (and the best) of RUNS runs after a warm-up,
# with the inputs in the page cache; outputs are removed before each run
# and the commands alternate, so that a change of load on the machine falls
# on all of them.
#
#   bench/bench_create.sh [BUILD_DIR] [FILES] [RUNS] [COMPRESS] [BIG]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
FILES=${2:-100000}
RUNS=${3:-3}
COMPRESS=${4:-}
BIG=${5:-1000}
MPK=$BUILD/tools/mpk/mpk
[ -x "$MPK" ] || { echo "no mpk in $BUILD/tools/mpk" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench_create.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
# seconds of one run of the shell text $1 with the outputs removed first.
# The command runs once untimed before: on a virtual machine whose host
# takes back the memory the guest leaves idle, the pages a command writes
# cost several times more when they were not in use a moment before, which
# would fall on whichever command comes first in a round.
timed() {
    rm -f "$WORK"/out.*
    sync
    eval "$1" >/dev/null
    rm -f "$WORK"/out.*
    sync
    local t0 t1
    t0=$(now); eval "$1" >/dev/null; t1=$(now)
    awk "BEGIN { print $t1 - $t0 }"
}
# measure TREE LABEL=COMMAND...: median seconds of each command into $T_label
measure() {
    local tree=$1; shift
    local -A acc
    find "$WORK/$tree" -type f -exec cat {} + >/dev/null
    for c in "$@"; do timed "${c#*=}" >/dev/null; done  # warm-up
    for _ in $(seq "$RUNS"); do
        find "$WORK/$tree" -type f -exec cat {} + >/dev/null
        for c in "$@"; do acc[${c%%=*}]+="$(timed "${c#*=}") "; done
    done
    for c in "$@"; do
        local l=${c%%=*}
        printf -v "T_$l" '%s' "$(echo "${acc[$l]}" | tr ' ' '\n' | grep . | median)"
        printf -v "B_$l" '%s' "$(echo "${acc[$l]}" | tr ' ' '\n' | grep . | sort -g | head -1)"
    done
}

python3 - "$WORK/small" "$FILES" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2]); r = random.Random(7)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 500))
    if i < 500: os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.bin" % i), "wb") as f:
        f.write(r.randbytes(r.randint(1024, 4096)))
EOF
echo "== 1. package from $FILES files of 1 to 4 KiB"
measure small "tar=tar -C $WORK -cf $WORK/out.tar small" "mpk=$MPK create $WORK/out.mpk $WORK/small --encrypt 0" \
    "mpkc=$MPK create $WORK/out.mpk $WORK/small"
# label, key, target: the median and the best, each with its ratio to tar
line() {
    local t="T_$2" b="B_$2"
    printf '%-27s median %.3f s  ratio %s   best %.3f s  ratio %s%s\n' "$1" "${!t}" "$(ratio "${!t}" "$T_tar")" \
        "${!b}" "$(ratio "${!b}" "$B_tar")" "$3"
}
line "tar -cf:" tar ""
line "mpk create (plain):" mpk "  (target <= 1.2)"
line "mpk create (cipher):" mpkc "  (target <= 1.2)"
rm -rf "$WORK/small"

[ -n "$COMPRESS" ] || exit 0
python3 - "$WORK/big" "$BIG" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2]); r = random.Random(9)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 50))
    if i < 50: os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(r.randbytes(25000))
EOF
if [ "$COMPRESS" = 1 ]; then PEER="xz -5 -T1"; else PEER="bzip2 -9"; fi
echo "== 2. package from $BIG files of 25 KB, compress method $COMPRESS"
measure big "peer=tar -C $WORK -cf - big | $PEER > $WORK/out.peer" \
    "one=KEST_THREADS=1 $MPK create $WORK/out.mpk $WORK/big --compress $COMPRESS" \
    "all=$MPK create $WORK/out.mpk $WORK/big --compress $COMPRESS"
printf 'tar | %s:           %.3f s\n' "$PEER" "$T_peer"
printf 'mpk create, one thread:    %.3f s  %.0f files/s  ratio to peer %s\n' "$T_one" "$(awk "BEGIN{print $BIG/$T_one}")" "$(ratio "$T_one" "$T_peer")"
printf 'mpk create, every core:    %.3f s  %.0f files/s  ratio to peer %s, speed-up %s (target >= 1.8 on 2 cores)\n' \
    "$T_all" "$(awk "BEGIN{print $BIG/$T_all}")" "$(ratio "$T_all" "$T_peer")" "$(ratio "$T_one" "$T_all")"
