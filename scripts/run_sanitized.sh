#!/usr/bin/env bash
# Runs a command that starts programs built with a sanitizer: a build that discovers its tests
# by running them, a test suite, a fuzz target. The runtimes of g++ 12's AddressSanitizer and
# ThreadSanitizer and of clang 14's AddressSanitizer expect the memory layout of a kernel that
# randomises mapping addresses with at most 28 bits; with more (newer kernels use 32), they
# crash, loop on DEADLYSIGNAL or find no room for their shadow memory, depending on where the
# program lands. There the command runs without address randomisation, which its children
# inherit; at 28 bits or fewer it runs as it is.
set -euo pipefail
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  exec setarch "$(uname -m)" --addr-no-randomize "$@"
fi
exec "$@"
