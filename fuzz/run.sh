#!/usr/bin/env bash
# Builds the fuzz targets with clang (coverage, AddressSanitizer,
# UndefinedBehaviorSanitizer), makes the seed corpora and runs each target
# for SECONDS (default 60) with the corpus growing in build-fuzz/corpus. The
# regression inputs in tests/fuzz/<target> are run first, so a fault that
# only this build's sanitizers see comes back as a finding.
#   fuzz/run.sh [SECONDS] [TARGET...]
# A finding stops its target; the crash input is left in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DKEST_FUZZ=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF \
  -DKEST_BUILD_GTK=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target fuzz_all make_seeds >/dev/null
fuzz/make_corpus.sh "$BUILD" "$BUILD/corpus" >/dev/null

TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi
mkdir -p "$BUILD/findings"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$t"
  log="$BUILD/findings/$t.log"
  if "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
       -artifact_prefix="$BUILD/findings/$t-" -print_final_stats=1 "$BUILD/corpus/$t" $(ls -d "tests/fuzz/$t" 2>/dev/null) \
       >"$log" 2>&1; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs," \
         "$(grep -oE 'cov: [0-9]+' "$log" | tail -1), no finding"
  else
    echo "$t: FINDING, see $log"; tail -30 "$log"
    status=1
  fi
done
exit $status
