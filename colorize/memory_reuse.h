#pragma once

// Keeps the memory that the process frees for its own later allocations instead of handing it
// back to the kernel. Every solver call allocates and frees a few hundred megabytes; reused,
// that memory needs no fresh pages faulted in and cleared for the next call, which otherwise
// takes a large share of a run. The peak stays that of the largest block. Called once, first
// thing in a run.
void keep_freed_memory();
