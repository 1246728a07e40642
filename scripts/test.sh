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

# Fuzzing takes two CPUs for a fixed time: it runs beside the ThreadSanitizer build and suite,
# which yield the CPUs to it, so that it tries as many inputs as it would alone, and its output
# follows theirs.
fuzz_log=build/fuzz.log
bash scripts/fuzz.sh 60 >"$fuzz_log" 2>&1 &
fuzz=$!
tsan_status=0
nice -n 10 bash scripts/tsan.sh || tsan_status=$?
fuzz_status=0
wait "$fuzz" || fuzz_status=$?
cat "$fuzz_log"
[ "$tsan_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ]
