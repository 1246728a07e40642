#include "sparse_solver/blas_threads.h"

#include <dlfcn.h>

namespace {
// Looked up at run time: the tool links the generic BLAS, and only some builds have the calls.
template <class Function>
Function* blas_function(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}
}  // namespace

void use_one_blas_thread() {
  if (const auto set_threads = blas_function<void(int)>("openblas_set_num_threads")) set_threads(1);
  // OpenBLAS's threaded build starts its helper threads when it is loaded, and each spins for
  // a while waiting for work that will not come; ending them now, as the library itself does
  // before a fork, saves that CPU time. It starts them again only for a call that would use
  // more than one thread.
  if (const auto end_helpers = blas_function<int()>("blas_thread_shutdown_")) end_helpers();
}
