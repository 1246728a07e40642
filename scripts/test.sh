#!/usr/bin/env bash
# Builds everything and runs every test, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, with a bounded fuzzing run of each fuzz
# target beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/fetch_threaded_blas.sh build/threaded-blas
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/sanitize.sh

# Fuzzing takes two CPUs for a fixed time, which the ThreadSanitizer build and suite leave
# mostly idle: it runs beside them, and its output follows theirs.
fuzz_log=build/fuzz.log
bash scripts/fuzz.sh 60 >"$fuzz_log" 2>&1 &
fuzz=$!
tsan_status=0
bash scripts/tsan.sh || tsan_status=$?
fuzz_status=0
wait "$fuzz" || fuzz_status=$?
cat "$fuzz_log"
[ "$tsan_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ]
