#pragma once

// Which BLAS the sparse solver runs on, told by the library that its calls bind to.
//
// The solver calls the generic BLAS interface (dgemm_, dtrsm_, ...), which the machine's
// libblas.so.3 provides. Calls of one vendor's builds, such as OpenBLAS's
// `openblas_get_parallel`, may be loaded by another library as well: OpenBLAS's LAPACK loads
// libopenblas.so.0 whichever library is libblas.so.3. Such a call says something about the
// solver's BLAS only when it belongs to the library that dgemm_ binds to.

// The call `name` as the process finds it, when it is defined by the library that dgemm_ binds
// to or by one that this library needs (OpenBLAS's libblas.so.3 needs libopenblas.so.0, which
// has the calls); null otherwise. Safe before any library initialises.
void* blas_vendor_function(const char* name);
