#pragma once

// Tells the BLAS that the process runs on to do every call on the calling thread, where that
// BLAS has a call for it: OpenBLAS's threaded builds, which the machine may have selected as
// its BLAS, otherwise run a thread per CPU inside every solve, in every worker process, and
// keep helper threads that spin while they wait. A serial BLAS is left as it is. Called once,
// before the first solve and before any worker process starts, so that every worker inherits
// the setting.
void use_one_blas_thread();
