#!/usr/bin/env bash
# Builds the tool and its tests with ThreadSanitizer into build-tsan/ and runs every test there,
# the end-to-end tests on the sanitized tool. The timing programs, which no test runs, are left
# out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS=-g -DMARROWLIGHT_TSAN=ON -DMARROWLIGHT_BENCH=OFF >/dev/null
bash scripts/run_sanitized.sh cmake --build build-tsan -j "$(nproc)"
bash scripts/fetch_threaded_blas.sh build-tsan/threaded-blas
# A race report ends a process with status 86, which no test takes for the tool's own failure
# status 1. A process that forks while it runs more than one thread ends too (the default).
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1"
bash scripts/run_sanitized.sh ctest --test-dir build-tsan --output-on-failure -j "$(nproc)"
