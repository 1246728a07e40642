#pragma once

// How the process starts on the BLAS that the machine selects for the sparse solver.
//
// Each process runs the BLAS on one thread. A threaded build otherwise runs a thread per CPU, or
// as many as the environment asks for, inside every solve, in every worker process, which only
// slows the run; and an OpenMP team that a call makes in the process before the workers are
// forked is missing in them, where BLIS's OpenMP build then waits for it for ever. The builds
// take their thread count from the environment, OpenBLAS's threaded ones while they load, when
// they start their threads, BLIS and the OpenMP runtime before their first call. So as soon as
// the program's own code runs, before any library initialises, every variable among them that
// the environment has is made to say 1 (see kOneThreadSettings); a process on a threaded
// OpenBLAS whose environment lacks OPENBLAS_NUM_THREADS or OMP_NUM_THREADS, so that it would run
// a thread per CPU, starts itself again with both set to 1. BLIS and the OpenMP runtime run one
// thread where their variables are missing. The OpenMP runtime also binds the process's thread to
// one CPU as it loads where OMP_PROC_BIND, OMP_PLACES or GOMP_CPU_AFFINITY is set, which would
// keep the whole run on that CPU; each of them that the environment has is made to turn binding
// off.
//
// OpenBLAS maps its 128 MiB work buffer when a thread first needs one, and where the mapping
// fails, as under an address-space limit, it retries for ever. Before any library initialises,
// a process on OpenBLAS therefore makes sure that there is room for the buffers it maps while
// loading and at the solver's first call; where there is none, it ends at once with
// "marrowlight: out of memory" on standard error and status 1. Whether OpenBLAS is the solver's
// BLAS is told by the library that dgemm_ binds to (blas_vendor_function): beside BLIS, ATLAS
// or the reference BLAS, which need no such room, OpenBLAS's LAPACK may load an OpenBLAS too,
// which maps a buffer only where it is the OpenMP build, while it loads.

// Makes the BLAS's work buffer exist now, with one small call, so that the large allocations of
// the run cannot take its room and every worker process inherits it; tells a threaded OpenBLAS
// that could not be restarted to run on one thread. Called once, before any large allocation
// and before any worker process starts.
void prepare_blas();
