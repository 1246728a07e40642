#pragma once

// Keeps the memory that the process frees for its own later allocations instead of handing it
// back to the kernel. Every solver call allocates and frees a few hundred megabytes; reused,
// that memory needs no fresh pages faulted in and cleared for the next call, which otherwise
// takes a large share of a run. The peak stays that of the largest block.
//
// Fresh memory is needed all the same the first time, and a worker process needs its own: the
// heap grows at once by a reserve that the kernel is asked to back with huge pages where it
// offers them on request, so that a first touch costs one fault per 2 MiB instead of one per
// 4 KiB. Untouched, the reserve takes no memory. Where malloc is asked to fill every block with a
// pattern (MALLOC_PERTURB_), it would touch all of it, and there is no reserve.
//
// Called first thing in a run, and by every worker process when it starts. Built with
// AddressSanitizer or ThreadSanitizer, whose allocators the heap settings do not reach, it does
// nothing.
void keep_freed_memory();
