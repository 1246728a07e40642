/*
 * Has UMFPACK's allocator ask for 16 MiB or larger arrays with three quarters more room first,
 * falling back to the exact size when that fails.
 */
#include "sparse_solver/array_room.h"

#include <SuiteSparse_config.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kLargeArray = size_t(16) << 20;

void* allocate_with_room(size_t bytes) {
  // The SIZE_MAX / 2 bound keeps the padded size from overflowing; 16 MiB asks for 28 MiB.
  if (bytes >= kLargeArray && bytes <= SIZE_MAX / 2)
    if (void* array = std::malloc(bytes + bytes / 4 * 3)) return array;
  return std::malloc(bytes);
}

}  // namespace

void give_solver_arrays_room() { SuiteSparse_config.malloc_func = allocate_with_room; }
