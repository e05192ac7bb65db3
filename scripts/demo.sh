#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the demo.
#   scripts/demo.sh [--window] ...   the Linux patcher (build/tools/mkpatch/patch_demo)
#   scripts/demo.sh --windows [--window]
#                                    the Windows patcher under Wine: built in
#                                    build-windows/, made by mkpatch.exe, run
#                                    unattended (or in its window on the display)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--windows" ]; then
  shift
  scripts/setup.sh --windows
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build build-windows -j "$(nproc)" --target patcher mkpatch mpk winhelper
  exec scripts/demo-windows.sh "$@"
fi
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
exec build/tools/mkpatch/patch_demo "$@"
