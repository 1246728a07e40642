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
#
# LeakSanitizer, part of AddressSanitizer, stops the program's threads with ptrace to look for
# leaks when the program ends. Where the system refuses it that (kernel.yama.ptrace_scope at 3,
# or at 2 for a user who is not root, a container that forbids ptrace, a run under strace or
# gdb), every sanitized program would end with LeakSanitizer's fatal error; there the command
# runs without leak checks, after one line that says so.
set -euo pipefail

start=()
bits="$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || true)"
if ! [[ "$bits" =~ ^[0-9]+$ && "$bits" -le 28 ]]; then
  if setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
    start=(setarch "$(uname -m)" --addr-no-randomize)
  else
    echo "run_sanitized: the system refuses to run without address randomisation, and sanitized" \
      "programs may crash or hang; set vm.mmap_rnd_bits to 28 on the host, or allow the" \
      "personality system call in the container" >&2
  fi
fi

# Whether a small program built with AddressSanitizer ends with LeakSanitizer's fatal error.
# Where the probe cannot be built or run, leak checks stay as they are.
leak_checks_refused() {
  local dir output=""
  dir="$(mktemp -d)"
  if printf 'int main(void) { return 0; }\n' |
    cc -fsanitize=address -x c - -o "$dir/probe" 2>/dev/null; then
    output="$(ASAN_OPTIONS=detect_leaks=1 timeout 5 "${start[@]}" "$dir/probe" 2>&1 || true)"
  fi
  rm -rf "$dir"
  [[ "$output" == *"LeakSanitizer has encountered a fatal error"* ]]
}

if leak_checks_refused; then
  echo "run_sanitized: the system refuses ptrace, with which LeakSanitizer stops a program to" \
    "look for leaks, so leaks go unchecked; set kernel.yama.ptrace_scope to 1 or lower, allow" \
    "ptrace in the container, or run the tests outside strace and gdb" >&2
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi
exec "${start[@]}" "$@"
