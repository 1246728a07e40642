// How a run of the tool uses the sparse solver and its BLAS: one factorization per block, and
// one BLAS thread in every process, also on Debian's threaded OpenBLAS builds. A preloaded
// library reports each factorization and how the BLAS would run it into "blas_threads.txt".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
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

struct ReportedRun {
  RunResult result;
  std::vector<std::vector<uint8_t>> files;
  std::vector<std::string> reports;  // one line per factorization
};

// Runs the tool on the pair in `dir` with the report library preloaded and, unless "",
// `library_path` searched first for its shared libraries.
ReportedRun run_reported(const TempDir& dir, const std::string& library_path) {
  fs::remove(dir.file("blas_threads.txt"));
  ChildLimits settings;
  settings.preload = kReportShim;
  settings.library_path = library_path;
  ReportedRun run;
  run.result = run_program(kBinary, {"low.bmp", "high.bmp", "1"}, dir.path(), settings);
  for (const char* name : {"mask.bmp", "gray.bmp", "Result.bmp"})
    run.files.push_back(read_file(dir.file(name)));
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

struct ThreadedBlas {
  const char* package;
  const char* folder;
  int parallel;  // what openblas_get_parallel gives for the build
};

void PrintTo(const ThreadedBlas& blas, std::ostream* out) { *out << blas.package; }

class ThreadedBlasTest : public testing::TestWithParam<ThreadedBlas> {};

TEST_P(ThreadedBlasTest, EverySolveRunsOnOneBlasThreadWithTheSameBytes) {
  const ThreadedBlas& blas = GetParam();
  if (allowed_cpus() < 2) GTEST_SKIP() << "one CPU: a threaded BLAS would run one thread anyway";
  const std::string folder = threaded_blas_folder(blas.package, blas.folder);
  if (folder.empty())
    GTEST_SKIP() << blas.package << " is not unpacked in " << kThreadedBlasDir
                 << ": scripts/fetch_threaded_blas.sh could not download it";
  // Left to itself, the library would take its thread count from these or use every CPU.
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"})
    unsetenv(name);

  // The library runs one thread of its own, in a process that runs no other during the solve.
  std::string one_thread = "parallel " + std::to_string(blas.parallel) + " threads 1";
  if (kCountsProcessThreads) one_thread += " in a process of 1 threads";
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    write_zoom4_pair(dir, road.lw, road.lh);
    const ReportedRun machine = run_reported(dir, "");
    const ReportedRun threaded = run_reported(dir, folder);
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

INSTANTIATE_TEST_SUITE_P(OpenBlas, ThreadedBlasTest,
                         testing::Values(ThreadedBlas{"libopenblas0-pthread", "openblas-pthread",
                                                      1},
                                         ThreadedBlas{"libopenblas0-openmp", "openblas-openmp", 2}),
                         [](const testing::TestParamInfo<ThreadedBlas>& info) {
                           return info.param.parallel == 1 ? "Pthreads" : "OpenMP";
                         });
