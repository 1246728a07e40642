#!/usr/bin/env bash
# Runs a command that starts programs built with a sanitizer: a build that discovers its tests
# by running them, a test suite, a fuzz target. The runtimes of g++ 12's AddressSanitizer and
# ThreadSanitizer and of clang 14's AddressSanitizer expect the memory layout of a kernel that
# randomises mapping addresses with at most 28 bits; with more (newer kernels use 32), they
# crash, loop on DEADLYSIGNAL or find no room for their shadow memory, depending on where the
# program lands. There the command runs without address randomisation, which its children
# inherit; so it does where the setting cannot be read, as it can only by root. At 28 bits or
# fewer it runs as it is, and so it does, after one line that says so, where the system refuses
# to turn randomisation off (a container whose seccomp profile refuses `personality`).
set -euo pipefail
bits="$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || true)"
if [[ "$bits" =~ ^[0-9]+$ ]] && [ "$bits" -le 28 ]; then
  exec "$@"
fi
if setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
  exec setarch "$(uname -m)" --addr-no-randomize "$@"
fi
echo "run_sanitized: the system refuses to run without address randomisation, and sanitized" \
  "programs may crash or hang; set vm.mmap_rnd_bits to 28 on the host, or allow the" \
  "personality system call in the container" >&2
exec "$@"
