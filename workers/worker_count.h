#pragma once
#include <cstdint>
#include <string>

// Memory that one worker may hold at once: the sparse solver's working set for the largest
// block, 512 x 512 pixels, which measures 450 to 520 MiB.
inline constexpr int64_t kWorkerMemory = int64_t(544) << 20;

// How many workers a run uses: one per CPU, no more than `available_bytes` holds at
// kWorkerMemory each, and never fewer than one.
int worker_count(int cpus, int64_t available_bytes);

// The number of CPUs that the process may run on (its CPU affinity).
int allowed_cpus();

// The memory the run may still take, in bytes: the machine's available memory, or less where a
// memory cgroup that the process belongs to has less room under its limit. `root` is where
// /proc and /sys are found ("" for the running system; tests pass a folder of their own).
int64_t available_memory(const std::string& root = "");

// The one place that asks the machine: worker_count of allowed_cpus and available_memory.
int decide_worker_count();
