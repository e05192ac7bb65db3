#!/bin/sh
# Whole-package figures of the writing side, against the plain tools:
#   1. a package from a tree of small files (1-4 KiB)  vs  tar -cf
#   2. merging a patch package into a large package     vs  cp of the patch
#      (and the floor of the format: bench/merge_floor.py)
#   3. cleaning the large package                       vs  cp of its live bytes
#   4. merging one large entry (ENTRY_MIB, default 200): peak memory of the
#      merge beside that of cp (the merge copies large entries in pieces)
# Every figure is the best of RUNS runs (default 5) with the inputs in the
# page cache.
# When the page cache can be dropped (root), it is dropped before each run
# and the inputs are read back in: otherwise the run that comes later finds
# more free memory already touched, which on a virtual machine can halve
# the cost of the pages it writes. The package writer
# forces its data to the device before a package changes hands (header
# last, segment before the swap), so the plain copies are also given with
# a sync of the copied file.
#
# usage: bench/bench_pkg_write.sh BUILD_DIR [WORK_DIR] [FILES] [BIG_MIB] [PATCH_ENTRIES]
#   defaults: /tmp/kest_bench_pkg_write, 100000 files, 1024 MiB, 1000 entries
#   SECTIONS="2 4" runs only those sections (default all); ENTRY_MIB=200.
#   The figure of the update protocol's cost: SECTIONS=2 with BIG_MIB 256 and
#   1000 patch entries (about 50 MiB), against cp plus sync of the patch.
set -eu
SECTIONS=${SECTIONS:-1 2 3 4}
ENTRY_MIB=${ENTRY_MIB:-200}
want() { case " $SECTIONS " in *" $1 "*) return 0 ;; esac; return 1; }
BENCH=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?build directory}" && pwd)
WORK=${2:-/tmp/kest_bench_pkg_write}
FILES=${3:-100000}
BIG_MIB=${4:-1024}
PATCH_ENTRIES=${5:-1000}
MPK="$BUILD/tools/mpk/mpk"
[ -x "$MPK" ] || { echo "no mpk in $BUILD/tools/mpk" >&2; exit 1; }
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

now() { date +%s.%N; }
# best of RUNS (default 5) of a command that prints the seconds it
# measured itself (prepare with $PREPARE before each run)
best_printed() {
    b=""
    for run in $(seq "${RUNS:-5}"); do
        [ -n "${PREPARE:-}" ] && eval "$PREPARE"
        t=$("$@")
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
# seconds of one run of "$@"
seconds_of() {
    t0=$(now); "$@" >/dev/null; t1=$(now)
    echo "$t1 - $t0" | bc -l
}
# best of RUNS: seconds of "$@"
best() { best_printed seconds_of "$@"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
# The programs measured and their libraries: read back in with the inputs,
# or the first run after a drop would load them from the disk.
PROGRAMS="$MPK $(command -v cp) $(command -v sync)"
warm_programs() {
    for p in $PROGRAMS; do cat "$p" $(ldd "$p" 2>/dev/null | awk '$3 ~ /^\// { print $3 }') >/dev/null; done
}
# fresh FILE...: the page cache dropped where allowed, then the programs
# and FILE... read in.
fresh() {
    sync
    echo 3 2>/dev/null >/proc/sys/vm/drop_caches || true
    warm_programs
    [ $# -eq 0 ] || cat "$@" >/dev/null
}
copy_sync() { cp "$1" "$2" && sync -d "$2"; }

if want 1; then
echo "== 1. package from $FILES small files"
python3 - "$FILES" <<'EOF'
import os, random, sys
n = int(sys.argv[1]); r = random.Random(7)
for i in range(n):
    d = "small/d%03d" % (i % 500)
    if i < 500: os.makedirs(d, exist_ok=True)
    with open("%s/f%06d.bin" % (d, i), "wb") as f:
        f.write(r.randbytes(r.randint(1024, 4096)))
EOF
sync
warm_tree() { fresh; find small -type f -exec cat {} + >/dev/null; }
PREPARE="rm -f tree.tar; warm_tree" T_TAR=$(best tar -cf tree.tar small)
PREPARE="rm -f small.mpk; warm_tree" T_MPK=$(best "$MPK" create small.mpk small)
echo "tar -cf:            ${T_TAR}s ($(du -m tree.tar | cut -f1) MiB)"
echo "mpk create:         ${T_MPK}s ($(du -m small.mpk | cut -f1) MiB)"
echo "ratio mpk/tar:      $(ratio "$T_MPK" "$T_TAR")  (target <= 2)"
rm -rf small tree.tar small.mpk
fi

if want 2 || want 3; then
python3 - "$BIG_MIB" "$PATCH_ENTRIES" <<'EOF'
import os, random, sys
mib, entries = int(sys.argv[1]), int(sys.argv[2]); r = random.Random(11)
os.makedirs("big/res", exist_ok=True)
for i in range(mib):
    with open("big/res/r%05d.dat" % i, "wb") as f: f.write(r.randbytes(1 << 20))
os.makedirs("patch/res", exist_ok=True); os.makedirs("patch/new", exist_ok=True)
for i in range(entries):
    # half replace entries of the package (as many as it has), the rest are
    # new; about 50 KiB each
    name = "patch/res/r%05d.dat" % (i // 2) if i % 2 == 0 and i // 2 < mib else "patch/new/n%05d.dat" % i
    with open(name, "wb") as f: f.write(r.randbytes(r.randint(40000, 62000)))
EOF
"$MPK" create big.mpk big >/dev/null
"$MPK" create patch.mpk patch >/dev/null
rm -rf big patch
sync
fi

if want 2; then
echo "== 2. merging a patch of $PATCH_ENTRIES entries ($(du -m patch.mpk | cut -f1) MiB) into a ${BIG_MIB} MiB package"
PREPARE="rm -f copy.mpk; fresh patch.mpk" T_CP=$(best cp patch.mpk copy.mpk)
PREPARE="rm -f copy.mpk; fresh patch.mpk" T_CPS=$(best copy_sync patch.mpk copy.mpk)
PREPARE="cp big.mpk work.mpk && fresh patch.mpk work.mpk" T_MERGE=$(best "$MPK" merge work.mpk patch.mpk)
PREPARE="cp big.mpk work.mpk && fresh patch.mpk work.mpk" \
    T_FLOOR=$(best_printed python3 "$BENCH/merge_floor.py" patch.mpk work.mpk)
RSS=$( /usr/bin/time -f %M "$MPK" merge work.mpk patch.mpk 2>&1 >/dev/null | tail -1 )
echo "cp patch:           ${T_CP}s"
echo "cp patch + sync:    ${T_CPS}s"
echo "mpk merge:          ${T_MERGE}s, peak RSS ${RSS} KiB"
echo "  floor:            ${T_FLOOR}s (the patch's chunks copied by the system to the append point, one fsync)"
echo "ratio merge/cp:     $(ratio "$T_MERGE" "$T_CP")"
echo "ratio merge/cp+sync:$(ratio "$T_MERGE" "$T_CPS")  (target <= 1.2)"
echo "ratio floor/cp+sync:$(ratio "$T_FLOOR" "$T_CPS")"
fi

if want 3; then
echo "== 3. cleaning the ${BIG_MIB} MiB package"
cp big.mpk work.mpk
"$MPK" merge work.mpk patch.mpk >/dev/null
LIVE=$("$MPK" list work.mpk --long | awk -F'\t' '{s += $5} END {print s}')
head -c "$LIVE" work.mpk > live.bin
sync
PREPARE="rm -f live2.bin; fresh live.bin" T_CPL=$(best cp live.bin live2.bin)
PREPARE="rm -f live2.bin; fresh live.bin" T_CPLS=$(best copy_sync live.bin live2.bin)
PREPARE="cp work.mpk clean.mpk && fresh clean.mpk" T_CLEAN=$(best "$MPK" clean clean.mpk)
echo "live bytes:         $LIVE of $(stat -c %s work.mpk)"
echo "cp live bytes:      ${T_CPL}s"
echo "cp live + sync:     ${T_CPLS}s"
echo "mpk clean:          ${T_CLEAN}s"
echo "ratio clean/cp:     $(ratio "$T_CLEAN" "$T_CPL")  (target <= 1.5)"
echo "ratio clean/cp+sync:$(ratio "$T_CLEAN" "$T_CPLS")"
rm -f work.mpk clean.mpk live.bin live2.bin big.mpk patch.mpk copy.mpk
fi

if want 4; then
echo "== 4. merging one entry of ${ENTRY_MIB} MiB into a small package"
mkdir -p one small
head -c $((ENTRY_MIB << 20)) /dev/urandom > one/large.bin
echo small > small/a.txt
"$MPK" create one.mpk one >/dev/null
"$MPK" create small.mpk small >/dev/null
rm -rf one small
sync
RSS_CP=$( /usr/bin/time -f %M cp one.mpk copy.mpk 2>&1 >/dev/null | tail -1 )
RSS_MERGE=$( /usr/bin/time -f %M "$MPK" merge small.mpk one.mpk 2>&1 >/dev/null | tail -1 )
"$MPK" verify small.mpk >/dev/null
echo "cp peak RSS:        ${RSS_CP} KiB"
echo "mpk merge peak RSS: ${RSS_MERGE} KiB  (target well under 65536)"
fi
cd /
rm -rf "$WORK"
