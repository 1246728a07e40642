// How a run of the tool uses the sparse solver and its BLAS: one factorization per block, and
// one BLAS thread in every process, also on Debian's threaded OpenBLAS and BLIS builds, and room
// for OpenBLAS's work buffer only where OpenBLAS is the BLAS. A preloaded
// library reports each factorization and how the BLAS would run it into "blas_threads.txt".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"
#include "workers/sanitizer_runtime.h"
#include "workers/worker_count.h"

namespace {
namespace fs = std::filesystem;

const std::string kBinary = MARROWLIGHT_BINARY;
const std::string kReportShim = MARROWLIGHT_REPORT_SHIM;
// Where scripts/fetch_threaded_blas.sh unpacks the threaded builds.
const std::string kThreadedBlasDir = MARROWLIGHT_THREADED_BLAS_DIR;

// ThreadSanitizer's runtime starts a thread of its own once a process has started any, so under
// it the threads of the process are not counted.
#ifdef __SANITIZE_THREAD__
constexpr bool kCountsProcessThreads = false;
#else
constexpr bool kCountsProcessThreads = true;
#endif

struct Road {
  const char* name;
  int32_t lw, lh;
  size_t blocks;
};
const Road kRoads[] = {{"whole image", 16, 12, 1}, {"three tiles", 275, 4, 3}};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

struct ReportedRun {
  RunResult result;
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::string> reports;  // one line per factorization
};

// Runs the tool on the pair in `dir` with the report library preloaded, `environment` set and,
// unless "", `library_path` searched first for its shared libraries.
ReportedRun run_reported(const TempDir& dir, const std::string& library_path,
                         const std::vector<std::string>& environment = {}) {
  fs::remove(dir.file("blas_threads.txt"));
  ChildLimits settings;
  settings.preload = kReportShim;
  settings.library_path = library_path;
  settings.environment = environment;
  ReportedRun run;
  run.result = run_program(kBinary, {"low.bmp", "high.bmp", "1"}, dir.path(), settings);
  run.files = read_outputs(dir);
  if (file_exists(dir.file("blas_threads.txt"))) {
    const std::vector<uint8_t> bytes = read_file(dir.file("blas_threads.txt"));
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(lines, line);) run.reports.push_back(line);
  }
  return run;
}

// The folder of a threaded build's libblas.so.3, or "" when it was not unpacked.
std::string threaded_blas_folder(const std::string& package, const std::string& folder) {
  const fs::path root = fs::path(kThreadedBlasDir) / package;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename() == "libblas.so.3" && it->path().parent_path().filename() == folder)
      return it->path().parent_path().string();
  return "";
}

}  // namespace

TEST(SolverUse, EveryBlockIsFactoredOnce) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    write_zoom4_pair(dir, road.lw, road.lh);
    const ReportedRun run = run_reported(dir, "");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.reports.size(), road.blocks);
  }
}

// Every variable that a BLAS on Debian takes its thread count from.
const char* const kThreadCountVariables[] = {
    "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS", "BLIS_JC_NT",
    "BLIS_PC_NT",           "BLIS_IC_NT",       "BLIS_JR_NT",      "BLIS_IR_NT"};
// Every variable by which the OpenMP runtime binds threads to CPUs.
const char* const kCpuBindingVariables[] = {"OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY"};

// A threaded build as Debian packages it: the package, the folder of its libblas.so.3, and the
// report of the build on one thread.
struct ThreadedBuild {
  const char* package;
  const char* folder;
  const char* one_thread;
};
const ThreadedBuild kOpenBlasPthreads = {"libopenblas0-pthread", "openblas-pthread",
                                         "parallel 1 threads 1"};
const ThreadedBuild kOpenBlasOpenMP = {"libopenblas0-openmp", "openblas-openmp",
                                       "parallel 2 threads 1"};
const ThreadedBuild kBlisPthreads = {"libblis4-pthread", "blis-pthread",
                                     "not OpenBLAS, BLIS threads 1"};
const ThreadedBuild kBlisOpenMP = {"libblis4-openmp", "blis-openmp",
                                   "not OpenBLAS, BLIS threads 1"};

struct ThreadedBlas {
  const char* name;
  ThreadedBuild build;
  // The thread counts and CPU bindings that the run's environment asks for, "NAME=VALUE" each;
  // the others are missing, so that the library would use every CPU or its default.
  std::vector<std::string> environment;
};

void PrintTo(const ThreadedBlas& blas, std::ostream* out) { *out << blas.name; }

class ThreadedBlasTest : public testing::TestWithParam<ThreadedBlas> {};

TEST_P(ThreadedBlasTest, EverySolveRunsOnOneBlasThreadWithTheSameBytes) {
  const ThreadedBlas& blas = GetParam();
  if (allowed_cpus() < 2) GTEST_SKIP() << "one CPU: a threaded BLAS would run one thread anyway";
  const std::string folder = threaded_blas_folder(blas.build.package, blas.build.folder);
  if (folder.empty())
    GTEST_SKIP() << blas.build.package << " is not unpacked in " << kThreadedBlasDir
                 << ": scripts/fetch_threaded_blas.sh could not download it";
  for (const char* name : kThreadCountVariables) unsetenv(name);
  for (const char* name : kCpuBindingVariables) unsetenv(name);

  // The library runs one thread of its own, on every CPU that the run may use, in a process
  // that runs no other during the solve but the one that waits for the block's solver calls
  // (run_on_fresh_thread).
  std::string one_thread =
      std::string(blas.build.one_thread) + " on " + std::to_string(allowed_cpus()) + " CPUs";
  if (kCountsProcessThreads) one_thread += " in a process of 2 threads";
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    write_zoom4_pair(dir, road.lw, road.lh);
    const ReportedRun machine = run_reported(dir, "");
    const ReportedRun threaded = run_reported(dir, folder, blas.environment);
    ASSERT_EQ(threaded.result.status, 0) << threaded.result.err;
    EXPECT_EQ(threaded.result.out, machine.result.out);
    EXPECT_EQ(threaded.result.err, machine.result.err);
    EXPECT_TRUE(threaded.files == machine.files);
    std::vector<std::string> reports = threaded.reports;
    if (!kCountsProcessThreads)
      for (std::string& report : reports) report.erase(report.find(" in a process of"));
    EXPECT_EQ(reports, std::vector<std::string>(road.blocks, one_thread));
  }
}

// OpenBLAS's threaded builds read their variables while they load: missing, the tool starts
// again with them set; set, the tool has them say one thread before the library loads. BLIS
// reads its own and OMP_NUM_THREADS, and its OpenMP build used to wait for ever in a worker
// for the team that its first call made before the workers were forked.
const std::vector<std::string> kEightEverywhere = {"OPENBLAS_NUM_THREADS=8", "GOTO_NUM_THREADS=8",
                                                   "OMP_NUM_THREADS=8"};
const std::vector<std::string> kEightForOpenMP = {"OMP_NUM_THREADS=8"};
const std::vector<std::string> kEightForBlis = {"BLIS_NUM_THREADS=8", "BLIS_IC_NT=4"};
// With any of these, the OpenMP runtime would bind the process's thread to one CPU as it loads,
// and the run would use that CPU alone.
const std::vector<std::string> kBoundToCores = {"OMP_PROC_BIND=close", "OMP_PLACES=cores"};
const std::vector<std::string> kBoundToPlaces = {"OMP_PLACES=threads"};
const std::vector<std::string> kBoundToCpus = {"GOMP_CPU_AFFINITY=0-3"};

INSTANTIATE_TEST_SUITE_P(
    Builds, ThreadedBlasTest,
    testing::Values(
        ThreadedBlas{"OpenBlasPthreads", kOpenBlasPthreads, {}},
        ThreadedBlas{"OpenBlasPthreadsAskedForEight", kOpenBlasPthreads, kEightEverywhere},
        ThreadedBlas{"OpenBlasOpenMP", kOpenBlasOpenMP, {}},
        ThreadedBlas{"OpenBlasOpenMPAskedForEight", kOpenBlasOpenMP, kEightEverywhere},
        ThreadedBlas{"BlisPthreadsOpenMPAskedForEight", kBlisPthreads, kEightForOpenMP},
        ThreadedBlas{"BlisPthreadsAskedForEight", kBlisPthreads, kEightForBlis},
        ThreadedBlas{"BlisOpenMPOpenMPAskedForEight", kBlisOpenMP, kEightForOpenMP},
        ThreadedBlas{"BlisOpenMPAskedForEight", kBlisOpenMP, kEightForBlis},
        ThreadedBlas{"OpenBlasOpenMPBoundToCores", kOpenBlasOpenMP, kBoundToCores},
        ThreadedBlas{"BlisOpenMPBoundToPlaces", kBlisOpenMP, kBoundToPlaces},
        ThreadedBlas{"BlisOpenMPBoundToCpus", kBlisOpenMP, kBoundToCpus}),
    [](const testing::TestParamInfo<ThreadedBlas>& info) { return info.param.name; });

// A BLAS that the tool may run on: the machine's choice, the reference BLAS with the reference
// LAPACK (whose OpenBLAS counterpart would load OpenBLAS too), or one of the threaded OpenBLAS
// builds.
struct LimitedBlas {
  const char* name;
  const char* package;  // the threaded build's package, or nullptr
  const char* folder;   // the folder of its libblas.so.3, "" for the machine's
};

void PrintTo(const LimitedBlas& blas, std::ostream* out) { *out << blas.name; }

// The folders to search first for the BLAS, "" for the machine's; false when it is not here.
bool find_blas(const LimitedBlas& blas, std::string& folders) {
  if (blas.package != nullptr) {
    folders = threaded_blas_folder(blas.package, blas.folder);
    return !folders.empty();
  }
  if (*blas.folder == '\0') return true;
  const std::string lapack = std::string(MARROWLIGHT_LIBRARY_DIR) + "/lapack";
  folders = std::string(blas.folder) + ":" + lapack;
  return file_exists(std::string(blas.folder) + "/libblas.so.3") &&
         file_exists(lapack + "/liblapack.so.3");
}

// A road whose block needs about as much memory as the example pair's, and one of two tiles.
const Road kLimitedRoads[] = {{"whole image", 112, 75, 1}, {"two tiles", 130, 40, 2}};

class MemoryLimitTest : public testing::TestWithParam<std::tuple<LimitedBlas, Road>> {};

// Batch systems limit the address space of a job (`ulimit -v`). Under every limit a run ends,
// with the files of a run without it or with "out of memory" and no result: never with a
// result without chroma after a solve that ran out of memory, and never retrying for ever, as
// OpenBLAS does when it cannot map its work buffer (the test's timeout catches that).
TEST_P(MemoryLimitTest, EveryRunEndsWithTheOrdinaryFilesOrOutOfMemory) {
  if (kSanitizerRuntime)
    GTEST_SKIP() << "the sanitizer's runtime reserves terabytes of address space for its shadow "
                    "memory and cannot run under a limit";
  const auto& [blas, road] = GetParam();
  std::string folders;
  if (!find_blas(blas, folders)) GTEST_SKIP() << blas.name << " BLAS is not here";
  const std::regex out_of_memory("marrowlight: (tile [0-9]+ of [0-9]+: )?out of memory\n");
  ChildLimits settings;
  settings.library_path = folders;
  const std::vector<std::string> args = {"low.bmp", "high.bmp"};
  TempDir unlimited;
  write_zoom4_pair(unlimited, road.lw, road.lh);
  const RunResult expected = run_program(kBinary, args, unlimited.path(), settings);
  ASSERT_EQ(expected.status, 0) << expected.err;
  int finished = 0, ran_out = 0;
  for (int64_t mib : {100, 150, 200, 300, 400, 1024}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    TempDir dir;
    write_zoom4_pair(dir, road.lw, road.lh);
    ChildLimits limited = settings;
    limited.address_space = mib << 20;
    const RunResult r = run_program(kBinary, args, dir.path(), limited);
    EXPECT_EQ(expected.out.compare(0, r.out.size(), r.out), 0) << r.out;
    if (r.status == 0) {
      ++finished;
      EXPECT_EQ(r.out, expected.out);
      EXPECT_TRUE(read_outputs(dir) == read_outputs(unlimited));
    } else {
      ++ran_out;
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_match(r.err, out_of_memory)) << r.err;
      EXPECT_FALSE(file_exists(dir.file("Result.bmp")));
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(ran_out, 0);
}

INSTANTIATE_TEST_SUITE_P(
    BlasAndRoad, MemoryLimitTest,
    testing::Combine(
        testing::Values(LimitedBlas{"Machine", nullptr, ""},
                        LimitedBlas{"Reference", nullptr, MARROWLIGHT_LIBRARY_DIR "/blas"},
                        LimitedBlas{"Pthreads", "libopenblas0-pthread", "openblas-pthread"},
                        LimitedBlas{"OpenMP", "libopenblas0-openmp", "openblas-openmp"}),
        testing::ValuesIn(kLimitedRoads)),
    [](const testing::TestParamInfo<std::tuple<LimitedBlas, Road>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param).blocks == 1 ? "WholeImage" : "TwoTiles");
    });

struct StartRoom {
  LimitedBlas blas;
  bool needs_buffer;  // whether the BLAS is OpenBLAS, whose work buffer needs room from the start
};

void PrintTo(const StartRoom& start, std::ostream* out) { *out << start.blas.name; }

class StartRoomTest : public testing::TestWithParam<StartRoom> {};

// Under a limit too low for OpenBLAS's 128 MiB work buffer, a run without arguments on OpenBLAS
// ends with "out of memory" at once; on any other BLAS it prints the usage text, also where the
// machine's LAPACK, OpenBLAS's, loads libopenblas.so.0 beside BLIS.
TEST_P(StartRoomTest, OnlyOpenBlasNeedsRoomForItsBufferAtStart) {
  if (kSanitizerRuntime)
    GTEST_SKIP() << "the sanitizer's runtime reserves terabytes of address space for its shadow "
                    "memory and cannot run under a limit";
  const StartRoom& start = GetParam();
  std::string folders;
  if (!find_blas(start.blas, folders)) GTEST_SKIP() << start.blas.name << " BLAS is not here";
  ChildLimits settings;
  settings.library_path = folders;
  TempDir dir;
  const RunResult usage = run_program(kBinary, {}, dir.path(), settings);
  ASSERT_EQ(usage.status, 0) << usage.err;
  settings.address_space = int64_t(150000) << 10;
  const RunResult limited = run_program(kBinary, {}, dir.path(), settings);
  if (start.needs_buffer) {
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, "");
    EXPECT_EQ(limited.err, "marrowlight: out of memory\n");
  } else {
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.out, usage.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blas, StartRoomTest,
    testing::Values(
        StartRoom{{"OpenBlasPthreads", "libopenblas0-pthread", "openblas-pthread"}, true},
        StartRoom{{"Reference", nullptr, MARROWLIGHT_LIBRARY_DIR "/blas"}, false},
        StartRoom{{"BlisPthreadsBesideTheMachinesLapack", "libblis4-pthread", "blis-pthread"},
                  false}),
    [](const testing::TestParamInfo<StartRoom>& info) { return info.param.blas.name; });
