#pragma once

// How the process starts on the BLAS that the machine selects for the sparse solver.
//
// Each process runs the BLAS on one thread: OpenBLAS's threaded builds otherwise run a thread
// per CPU inside every solve, in every worker process, which only slows the run. Those builds
// read their thread count from the environment and start their threads, each with a work buffer
// of its own, while they load, before main. So as soon as the program's own code runs, before
// any library initialises, a process on a threaded OpenBLAS whose environment does not ask for
// one thread starts itself again with OPENBLAS_NUM_THREADS=1 and OMP_NUM_THREADS=1.
//
// OpenBLAS maps its 128 MiB work buffer when a thread first needs one, and where the mapping
// fails, as under an address-space limit, it retries for ever. Before any library initialises,
// a process on OpenBLAS therefore makes sure that there is room for the buffers its BLAS maps
// while loading and at the first call; where there is none, it ends at once with
// "marrowlight: out of memory" on standard error and status 1.

// Makes the BLAS's work buffer exist now, with one small call, so that the large allocations of
// the run cannot take its room and every worker process inherits it; tells a threaded OpenBLAS
// that could not be restarted to run on one thread. Called once, before any large allocation
// and before any worker process starts.
void prepare_blas();
