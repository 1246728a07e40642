// Loaded into the tool with LD_PRELOAD by tests: before every numeric factorization, appends a
// line to "blas_threads.txt" in the working directory saying how the BLAS that the process
// runs on would run it, on how many CPUs the factorizing thread may run and how many threads the
// process has: "parallel P threads T on C CPUs in a process of N threads", P being OpenBLAS's
// threading (0 serial, 1 threads, 2 OpenMP) and T the threads it would use; for any other BLAS,
// "not OpenBLAS, BLIS threads T", T being the threads that BLIS takes from the environment. The
// factorization then goes to the solver library.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sparse_solver/blas_library.h"

namespace {
int cpus_of_this_thread() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
}

int threads_of_this_process() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// A variable's whole number, 0 when it is missing.
long number_in(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

// BLIS's own libblas.so.3 has no call that tells its thread count. It reads the ways of
// splitting its loops, which multiply, where any is set; else BLIS_NUM_THREADS, else
// OMP_NUM_THREADS; else it runs one thread.
long blis_threads() {
  long ways = 1;
  bool any_way = false;
  for (const char* loop : {"BLIS_JC_NT", "BLIS_PC_NT", "BLIS_IC_NT", "BLIS_JR_NT", "BLIS_IR_NT"})
    if (const long way = number_in(loop); way > 0) {
      ways *= way;
      any_way = true;
    }
  if (any_way) return ways;
  for (const char* count : {"BLIS_NUM_THREADS", "OMP_NUM_THREADS"})
    if (const long threads = number_in(count); threads > 0) return threads;
  return 1;
}

void report_blas_threads() {
  using Get = int (*)();
  const auto parallel = reinterpret_cast<Get>(blas_vendor_function("openblas_get_parallel"));
  const auto threads = reinterpret_cast<Get>(blas_vendor_function("openblas_get_num_threads"));
  const std::string blas =
      parallel && threads
          ? "parallel " + std::to_string(parallel()) + " threads " + std::to_string(threads())
          : "not OpenBLAS, BLIS threads " + std::to_string(blis_threads());
  const std::string line = blas + " on " + std::to_string(cpus_of_this_thread()) +
                           " CPUs in a process of " + std::to_string(threads_of_this_process()) +
                           " threads\n";
  // One write per line, appended: the lines of several worker processes never mix.
  const int fd = open("blas_threads.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}
}  // namespace

extern "C" int umfpack_di_numeric(const int* Ap, const int* Ai, const double* Ax, void* Symbolic,
                                  void** Numeric, const double* Control, double* Info) {
  report_blas_threads();
  using Numeric_fn =
      int (*)(const int*, const int*, const double*, void*, void**, const double*, double*);
  static const auto real = reinterpret_cast<Numeric_fn>(dlsym(RTLD_NEXT, "umfpack_di_numeric"));
  return real(Ap, Ai, Ax, Symbolic, Numeric, Control, Info);
}
