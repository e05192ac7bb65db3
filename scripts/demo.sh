#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
exec build/tools/mkpatch/patch_demo "$@"
