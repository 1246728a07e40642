#include "workers/memory_reuse.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

#ifdef __GLIBC__
constexpr size_t kHeapReserve = size_t(1) << 30;

// Grows the heap by the reserve and advises huge pages for the part it added; the heap grows
// beyond it in ordinary pages.
void reserve_heap_in_huge_pages() {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(sbrk(0)) + page - 1) & ~(page - 1);
  void* volatile reserve = std::malloc(kHeapReserve);
  if (reserve == nullptr) return;
  std::free(reserve);  // back to the heap, which keeps it
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}
#endif

}  // namespace

void keep_freed_memory() {
#ifdef __GLIBC__
  // Every allocation from the heap, which is never trimmed.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  reserve_heap_in_huge_pages();
#endif
}
