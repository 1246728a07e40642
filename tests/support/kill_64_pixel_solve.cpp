// Loaded into the tool with LD_PRELOAD by tests: the solver call for a 64-pixel block kills the
// process that makes it, as the kernel's out-of-memory killer would; every other call goes to
// the solver library.
#include <dlfcn.h>
#include <signal.h>

extern "C" int umfpack_di_symbolic(int n_row, int n_col, const int* Ap, const int* Ai,
                                   const double* Ax, void** Symbolic, const double* Control,
                                   double* Info) {
  if (n_row == 64) raise(SIGKILL);
  using Symbolic_fn =
      int (*)(int, int, const int*, const int*, const double*, void**, const double*, double*);
  static const auto real = reinterpret_cast<Symbolic_fn>(dlsym(RTLD_NEXT, "umfpack_di_symbolic"));
  return real(n_row, n_col, Ap, Ai, Ax, Symbolic, Control, Info);
}
