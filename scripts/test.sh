#!/usr/bin/env bash
# Builds everything and runs every test, then again under the sanitizers, then a bounded
# fuzzing run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/sanitize.sh
bash scripts/fuzz.sh 60
