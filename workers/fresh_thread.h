#pragma once
#include <functional>

// Runs `work` on a thread of its own and returns when it has ended, rethrowing what `work`
// threw; where no thread can be started, `work` runs in the calling thread.
//
// The C library keeps small blocks that a thread frees in a cache of that thread, never merged
// with the free memory around them until the thread ends. A BLAS that allocates inside its calls
// (ATLAS, BLIS's OpenMP build through the OpenMP runtime) leaves such blocks among the sparse
// solver's large arrays; since the process keeps its freed memory (keep_freed_memory), they then
// split the free space that the next block's solver would reuse, and the heap grows by a
// block's working set. A block solved on a fresh thread hands them back when it ends. The
// thread allocates from the same heap as the rest of the process (keep_freed_memory).
void run_on_fresh_thread(const std::function<void()>& work);
