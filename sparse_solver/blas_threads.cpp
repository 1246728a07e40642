#include "sparse_solver/blas_threads.h"

#include <dlfcn.h>

void use_one_blas_thread() {
  // Looked up at run time: the tool links the generic BLAS, and only some builds have the call.
  using SetThreads = void (*)(int);
  if (const auto set_threads =
          reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
    set_threads(1);
}
