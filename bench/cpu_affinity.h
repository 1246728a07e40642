#pragma once

// The number of CPUs that this process may run on.
int allowed_cpu_count();

// Leaves the calling process the first `count` of the CPUs it may run on, as
// `taskset -c 0-N` would; false when that cannot be set.
bool run_on_first_cpus(int count);
