#!/usr/bin/env bash
# Writes the seed corpora of every fuzz target below DIR (default
# build-fuzz/corpus), one folder a target, from packages and coded data the
# project's own code makes.
#   fuzz/make_corpus.sh [BUILD_DIR] [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
OUT=${2:-$BUILD/corpus}
"$BUILD/fuzz/make_seeds" "$OUT"
for d in "$OUT"/*/; do echo "$(basename "$d"): $(ls "$d" | wc -l) seeds"; done
