#!/usr/bin/env bash
# Builds everything and runs every test, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, then a bounded fuzzing run of each
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/fetch_threaded_blas.sh build/threaded-blas
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/sanitize.sh
bash scripts/tsan.sh
bash scripts/fuzz.sh 60
