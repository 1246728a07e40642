#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) into build-fuzz/ and runs them side by
# side for a bounded time: the first argument, in seconds (default 60). Every run starts from the
# files in fuzz/corpus/<target>/, so earlier findings are tried again first. A crash, leak, sanitizer
# report, failed check or time-out fails the script; the input that caused it is kept in
# build-fuzz/findings/<target>/ and belongs in fuzz/corpus/<target>/ once the fault is mended.
set -euo pipefail
seconds="${1:-60}"
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS=-g -DMARROWLIGHT_SANITIZE=ON -DMARROWLIGHT_FUZZ=ON >/dev/null

# target and the largest input it is given: a 64 x 64 high-resolution file needs 12342 bytes.
declare -A max_len=([load_bmp_fuzzer]=4096 [seed_images_fuzzer]=20000)
bash scripts/run_sanitized.sh cmake --build build-fuzz -j "$(nproc)" --target "${!max_len[@]}"

# The harnesses write and sync files for every input; in a memory file system the syncs cost
# nothing and each run tries several times as many inputs.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

# The targets run side by side, each in a process of its own.
targets=(load_bmp_fuzzer seed_images_fuzzer)
declare -A pid
for target in "${targets[@]}"; do
  work="build-fuzz/corpus/$target" findings="build-fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  echo "fuzz: $target for ${seconds}s"
  bash scripts/run_sanitized.sh "build-fuzz/fuzz/$target" "$work" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    -rss_limit_mb=2048 -dict=fuzz/bmp.dict -artifact_prefix="$findings/" \
    -print_final_stats=1 >"build-fuzz/$target.log" 2>&1 &
  pid[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  log="build-fuzz/$target.log"
  if wait "${pid[$target]}"; then
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | sed "s/^/fuzz: $target /"
  else
    tail -n 60 "$log"
    echo "fuzz: $target found a fault; the input is in build-fuzz/findings/$target/" >&2
    failed=1
  fi
done
exit "$failed"
