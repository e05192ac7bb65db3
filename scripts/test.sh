#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --windows    mingw-w64 cross-build in build-windows/, tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
MODE="${1:-}"
if [ "$MODE" = "--windows" ]; then
  scripts/setup.sh --windows
else
  scripts/setup.sh
fi

BUILD=build
ARGS=(-DKEST_WERROR=ON)
if [ "$MODE" = "--windows" ]; then
  BUILD=build-windows
  ARGS+=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
  # Wine runs headless in a prefix of the build tree, with GBK as the ANSI
  # code page (scripts/wine-run.sh); one server serves every test.
  export WINEPREFIX="$PWD/$BUILD/wine"
  unset DISPLAY WAYLAND_DISPLAY
  # Packages made by the Linux mpk are read by mpk.exe and the other way round.
  if [ -x build/tools/mpk/mpk ]; then
    ARGS+=(-DKEST_LINUX_MPK="$PWD/build/tools/mpk/mpk")
  fi
elif [ "$MODE" = "--sanitize" ]; then
  BUILD=build-asan
  ARGS+=(-DKEST_SANITIZE=ON -DKEST_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
JOBS=$(nproc)
START=$SECONDS
cmake -S . -B "$BUILD" "${ARGS[@]}" >/dev/null
echo "test.sh: configure took $((SECONDS - START)) s"
step() {
  local start=$SECONDS
  "$@"
  echo "test.sh: $1 ${2:-} took $((SECONDS - start)) s"
}
step cmake --build "$BUILD" -j "$JOBS"
if [ "$MODE" = "--windows" ]; then
  # Creates the prefix, then keeps one Wine server up for the whole run
  # instead of one per test (after the first one has gone).
  step scripts/wine-run.sh "$WINEPREFIX" cmd /c exit
  wineserver -w
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  # The first program of a server starts Wine's services, which would keep
  # the output pipe of a test open: start them here, away from CTest.
  scripts/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1
fi
step ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
