// End-to-end runs of the tool on every CPU it may use against runs restricted to one CPU.
#include <gtest/gtest.h>
#include <sched.h>

#include <csignal>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "workers/worker_count.h"

namespace {
const std::string kBinary = MARROWLIGHT_BINARY;
const std::string kKillShim = MARROWLIGHT_KILL_SHIM;

struct Outputs {
  RunResult run;
  std::vector<std::vector<uint8_t>> files;
};

// Runs the tool on every CPU this test may use, or only on the one it runs on now, as
// `taskset -c N marrowlight ...` does.
Outputs run_tool(const TempDir& dir, std::vector<std::string> args, bool one_cpu) {
  Outputs outputs;
  if (one_cpu) {
    args.insert(args.begin(), {"-c", std::to_string(sched_getcpu()), kBinary});
    outputs.run = run_program("/usr/bin/taskset", args, dir.path());
  } else {
    outputs.run = run_program(kBinary, args, dir.path());
  }
  outputs.files = read_outputs(dir);
  return outputs;
}

}  // namespace

TEST(ParallelRun, SameBytesOnOneCpuAndOnAll) {
  if (allowed_cpus() < 2) GTEST_SKIP() << "one CPU: both runs would run on it alone";
  struct Case {
    const char* road;
    int32_t lw, lh;
  };
  for (const Case& c : {Case{"three tiles side by side", 275, 4},
                        {"three tiles one above the other", 4, 275},
                        {"whole image", 16, 12}})
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"low.bmp", "high.bmp"}, {"low.bmp", "high.bmp", "1"}}) {
      SCOPED_TRACE(std::string(c.road) + (args.size() == 3 ? ", back projection" : ""));
      TempDir dir;
      write_zoom4_pair(dir, c.lw, c.lh);
      const Outputs all = run_tool(dir, args, false);
      const Outputs one = run_tool(dir, args, true);
      ASSERT_EQ(all.run.status, 0) << all.run.err;
      EXPECT_EQ(one.run.status, 0);
      EXPECT_EQ(all.run.out, one.run.out);
      EXPECT_EQ(all.run.err, one.run.err);
      EXPECT_TRUE(all.files == one.files);
    }
}

TEST(ParallelRun, AKilledWorkerStopsTheRunWithoutAResult) {
  if (allowed_cpus() < 2) GTEST_SKIP() << "needs two CPUs to run a worker";
  // The second tile of 520 x 8 is a 64-pixel block; the preloaded library kills the worker
  // process that solves it. Some daemons and job runners start their children with SIGCHLD
  // ignored, under which the kernel reaps a child itself and its end is lost.
  for (const std::vector<int>& ignored : std::vector<std::vector<int>>{{}, {SIGCHLD}}) {
    SCOPED_TRACE(ignored.empty() ? "SIGCHLD as usual" : "SIGCHLD ignored");
    TempDir dir;
    write_zoom4_pair(dir, 130, 2);
    ChildLimits limits;
    limits.preload = kKillShim;
    limits.ignored_signals = ignored;
    const RunResult r = run_program(kBinary, {"low.bmp", "high.bmp"}, dir.path(), limits);
    EXPECT_EQ(r.status, 1);
    // The first tile's text may be printed: its worker can finish before the second one dies.
    EXPECT_EQ(r.out.rfind("Marrowlight\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("(2/2)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "marrowlight: tile 2 of 2: worker killed by signal 9 (Killed)\n");
    EXPECT_TRUE(file_exists(dir.file("mask.bmp")));
    EXPECT_FALSE(file_exists(dir.file("Result.bmp")));
  }
}
