#include "sparse_solver/blas_start.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "sparse_solver/blas_library.h"

namespace {

// Looked up at run time: the tool links the generic BLAS, and only some builds have the calls.
// Any loaded library's: a threaded OpenBLAS runs threads whether it is the solver's BLAS or
// was loaded by the LAPACK.
template <class Function>
Function* blas_function(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}

// OpenBLAS's work buffer as its x86-64 builds map it, and what the start of a run maps besides
// before the first call.
constexpr size_t kBlasBufferBytes = size_t(128) << 20;
constexpr size_t kStartBytes = size_t(16) << 20;

// Every variable that a BLAS on Debian takes its thread count from, set to one thread:
// OpenBLAS reads the first three, BLIS the fourth, OMP_NUM_THREADS when that is missing, and
// the ways of splitting its loops, which take precedence over both; the OpenMP runtime reads
// OMP_NUM_THREADS.
constexpr const char* kOneThreadSettings[] = {
    "OPENBLAS_NUM_THREADS=1", "GOTO_NUM_THREADS=1", "OMP_NUM_THREADS=1",
    "BLIS_NUM_THREADS=1",     "BLIS_JC_NT=1",       "BLIS_PC_NT=1",
    "BLIS_IC_NT=1",           "BLIS_JR_NT=1",       "BLIS_IR_NT=1"};

// The variables by which the OpenMP runtime binds threads to CPUs. With any of them set, it binds
// the process's only thread to one CPU as it loads, and the run, which takes the CPUs that its
// thread may run on, would start one worker. Each entry among them is made to turn binding off.
constexpr const char* kCpuBindingVariables[] = {"OMP_PROC_BIND=", "OMP_PLACES=",
                                                "GOMP_CPU_AFFINITY="};
constexpr const char kNoCpuBinding[] = "OMP_PROC_BIND=false";

// What a threaded OpenBLAS must find in the environment while it loads to run one thread; left
// without them, it runs a thread per CPU.
constexpr const char* kOpenBlasOneThread[] = {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"};

// How a loaded OpenBLAS is threaded: 0 serial, 1 threads, 2 OpenMP; -1 when none is loaded. A
// constant of the build, which may be asked before the library initialises.
int openblas_threading() {
  const auto parallel = blas_function<int()>("openblas_get_parallel");
  return parallel ? parallel() : -1;
}

bool same_name(const char* entry, const char* setting) {
  const size_t name = size_t(std::strchr(setting, '=') - setting) + 1;
  return std::strncmp(entry, setting, name) == 0;
}

// Points every entry of the environment that names one of the thread-count variables at that
// variable's one-thread setting, and every entry that names a CPU-binding variable at the
// setting that turns binding off. The C library takes this array as its environment when it
// initialises, before any other library does, so every library reads them so; the environment
// cannot grow before then.
void ask_for_one_unbound_thread_in_place(char** envp) {
  for (char** entry = envp; *entry != nullptr; ++entry) {
    for (const char* setting : kOneThreadSettings)
      if (same_name(*entry, setting)) *entry = const_cast<char*>(setting);
    for (const char* binding : kCpuBindingVariables)
      if (same_name(*entry, binding)) *entry = const_cast<char*>(kNoCpuBinding);
  }
}

// Whether the first entry of each setting's name in the environment is that setting, as the
// library reads it.
bool asks_for_one_thread(char** envp) {
  for (const char* setting : kOpenBlasOneThread) {
    char** entry = envp;
    while (*entry != nullptr && !same_name(*entry, setting)) ++entry;
    if (*entry == nullptr || std::strcmp(*entry, setting) != 0) return false;
  }
  return true;
}

// Starts the program again with one BLAS thread asked for, from its file as /proc names it or
// as it was started (the working directory has not changed yet); returns only when that fails,
// and prepare_blas then tells the library itself. Not when the dynamic loader was started as
// the program (`ld.so marrowlight ...`): the program's file is then the loader's. Allocating is
// safe here: the C library's malloc is ready before any pre-initialisation function runs.
void restart_on_one_thread(char** argv, char** envp) {
  if (getauxval(AT_BASE) == 0) return;
  std::vector<char*> environment;
  for (char** entry = envp; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const char* setting : kOpenBlasOneThread)
      replaced = replaced || same_name(*entry, setting);
    if (!replaced) environment.push_back(*entry);
  }
  for (const char* setting : kOpenBlasOneThread) environment.push_back(const_cast<char*>(setting));
  environment.push_back(nullptr);
  for (const char* file : {"/proc/self/exe", reinterpret_cast<const char*>(getauxval(AT_EXECFN))})
    if (file != nullptr) execve(file, argv, environment.data());
}

// Whether `bytes` more of address space can be mapped now; the probe is never touched.
bool room_for(size_t bytes) {
  void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

// The work buffers that OpenBLAS maps before the solver's first call is done: the OpenMP build
// one for its thread while it loads, as the BLAS or as the LAPACK's library, and the solver's
// BLAS one at that call when it is OpenBLAS.
size_t openblas_buffers(int loaded_threading) {
  const bool solver_blas = blas_vendor_function("openblas_get_parallel") != nullptr;
  return size_t(loaded_threading == 2) + size_t(solver_blas);
}

// Runs before any library initialises, since the executable's pre-initialisation functions come
// first.
void start_on_blas(int, char** argv, char** envp) {
  ask_for_one_unbound_thread_in_place(envp);
  const int threading = openblas_threading();
  if (threading > 0 && !asks_for_one_thread(envp)) restart_on_one_thread(argv, envp);
  const size_t buffers = openblas_buffers(threading);
  if (buffers > 0 && !room_for(buffers * kBlasBufferBytes + kStartBytes)) {
    constexpr char kMessage[] = "marrowlight: out of memory\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(1);
  }
}

__attribute__((section(".preinit_array"), used)) void (*const kStartOnBlas)(int, char**,
                                                                             char**) = start_on_blas;

// One 1 x 1 triangular solve: OpenBLAS maps its work buffer for it and keeps it for every
// later call, on whichever thread of the process makes it.
void make_work_buffer() {
  // The Fortran interface, with the lengths of the four one-letter arguments at the end.
  using Trsm = void(const char*, const char*, const char*, const char*, const int*, const int*,
                    const double*, const double*, const int*, double*, const int*, size_t, size_t,
                    size_t, size_t);
  const auto trsm = blas_function<Trsm>("dtrsm_");
  if (trsm == nullptr) return;
  const int one = 1;
  const double alpha = 1.0, a = 1.0;
  double b = 1.0;
  trsm("L", "L", "N", "U", &one, &one, &alpha, &a, &one, &b, &one, 1, 1, 1, 1);
}

}  // namespace

void prepare_blas() {
  if (const auto set_threads = blas_function<void(int)>("openblas_set_num_threads")) set_threads(1);
  // The pthreads build, where it could not be restarted, runs helper threads that spin for a
  // while waiting for work; ending them now, as the library itself does before a fork, saves
  // that CPU time. It starts them again only for a call that would use more than one thread.
  if (const auto end_helpers = blas_function<int()>("blas_thread_shutdown_")) end_helpers();
  make_work_buffer();
}
