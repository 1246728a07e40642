#include "colorize/memory_reuse.h"

#include <climits>

#ifdef __GLIBC__
#include <malloc.h>
#endif

void keep_freed_memory() {
#ifdef __GLIBC__
  // Every allocation from the heap, which is never trimmed.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}
