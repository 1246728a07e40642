/*
 * Reads the calling process's CPU affinity mask and narrows it, through sched_getaffinity and
 * sched_setaffinity.
 */
#include "bench/cpu_affinity.h"

#include <sched.h>

int allowed_cpu_count() {
  cpu_set_t set;
  // Counts 1 when the mask cannot be read.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

bool run_on_first_cpus(int count) {
  cpu_set_t allowed, first;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  CPU_ZERO(&first);
  // Takes allowed CPUs in ascending number, so a count above the allowed total keeps them all, and
  // a count of zero or less leaves the set empty.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&first) < count; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &first);
  return sched_setaffinity(0, sizeof first, &first) == 0;
}
