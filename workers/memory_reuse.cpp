#include "workers/memory_reuse.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "workers/sanitizer_runtime.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

// Under AddressSanitizer or ThreadSanitizer malloc is the sanitizer's own allocator, which
// neither mallopt nor sbrk governs: the reserve would keep nothing, yet every start of the tool
// and of each worker would take most of a second while the runtime writes shadow memory for the
// whole of it. Those builds leave malloc as it is.
#if defined(__GLIBC__) && !defined(MARROWLIGHT_SANITIZER_RUNTIME)
#define MARROWLIGHT_KEEP_FREED_MEMORY
#endif

namespace {

#ifdef MARROWLIGHT_KEEP_FREED_MEMORY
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

// Whether glibc fills each block that malloc hands out and free takes back with a byte pattern,
// as MALLOC_PERTURB_ or the glibc.malloc.perturb tunable, whatever its value, asks it to; test
// harnesses set them to expose reads of uninitialised or freed memory. glibc would then write
// the whole reserve twice, a gigabyte at every start, so the heap grows as it needs to instead.
bool malloc_fills_blocks() {
  const char* perturb = std::getenv("MALLOC_PERTURB_");
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return (perturb != nullptr && *perturb != '\0') ||
         (tunables != nullptr && std::strstr(tunables, "glibc.malloc.perturb=") != nullptr);
}
#endif

}  // namespace

void keep_freed_memory() {
#ifdef MARROWLIGHT_KEEP_FREED_MEMORY
  // Every allocation from the heap, which is never trimmed, every thread's too.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_ARENA_MAX, 1);
  if (!malloc_fills_blocks()) reserve_heap_in_huge_pages();
#endif
}
