#!/usr/bin/env bash
# Builds the tool and its tests with AddressSanitizer (leak checks included) and
# UndefinedBehaviorSanitizer into build-asan/ and runs every test there, the end-to-end tests on
# the sanitized tool. The timing programs, which no test runs, are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS=-g -DMARROWLIGHT_SANITIZE=ON -DMARROWLIGHT_BENCH=OFF >/dev/null
bash scripts/run_sanitized.sh cmake --build build-asan -j "$(nproc)"
bash scripts/fetch_threaded_blas.sh build-asan/threaded-blas
# A sanitizer report ends a process with status 86, which no test takes for the tool's own
# failure status 1.
# A test preloads a small library of its own into the tool, ahead of the sanitizer runtime.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
bash scripts/run_sanitized.sh ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
