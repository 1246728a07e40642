// A run ended by a signal while it writes one of its files: the temporary file goes with it,
// the files written before stay whole, and the process still ends by that signal. A preloaded
// library raises the signal when the tool syncs the temporary file of a chosen output.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const std::string kBinary = MARROWLIGHT_BINARY;
const std::string kSignalShim = MARROWLIGHT_SIGNAL_SHIM;
const std::vector<std::string> kOutputs = {"mask.bmp", "gray.bmp", "Result.bmp"};
const std::vector<std::string> kArgs = {"low.bmp", "high.bmp", "1"};
// What people, shells and job systems send to end a program: Ctrl-C and Ctrl-\, `kill`, a closed
// terminal, `timeout -s`, a batch system's warning, a CPU-time limit.
const std::vector<int> kEndingSignals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                         SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

ChildLimits signal_at_sync_of(const std::string& file, int signal) {
  ChildLimits settings;
  settings.preload = kSignalShim;
  settings.environment = {"SIGNAL_AT_SYNC_FILE=" + file,
                          "SIGNAL_AT_SYNC_NUMBER=" + std::to_string(signal)};
  return settings;
}

struct Road {
  const char* name;
  const char* test_name;
  int32_t lw, lh;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

}  // namespace

class InterruptedWrite : public testing::TestWithParam<Road> {};

TEST_P(InterruptedWrite, ASignalRemovesTheTemporaryFileAndEndsTheRunByItself) {
  const Road& road = GetParam();
  TempDir ordinary;
  write_zoom4_pair(ordinary, road.lw, road.lh);
  ASSERT_EQ(run_program(kBinary, kArgs, ordinary.path()).status, 0);
  const std::vector<std::vector<uint8_t>> expected = read_outputs(ordinary);
  for (int signal : kEndingSignals)
    for (size_t interrupted = 0; interrupted < kOutputs.size(); ++interrupted) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " while writing " + kOutputs[interrupted]);
      TempDir dir;
      write_zoom4_pair(dir, road.lw, road.lh);
      const RunResult r = run_program(kBinary, kArgs, dir.path(),
                                      signal_at_sync_of(kOutputs[interrupted], signal));
      EXPECT_EQ(r.signal, signal) << r.err;
      std::set<std::string> left = {"low.bmp", "high.bmp"};
      for (size_t k = 0; k < interrupted; ++k) {
        left.insert(kOutputs[k]);
        EXPECT_EQ(read_file(dir.file(kOutputs[k])), expected[k]) << kOutputs[k];
      }
      EXPECT_EQ(listing(dir.path()), left);
    }
}

INSTANTIATE_TEST_SUITE_P(Road, InterruptedWrite,
                         testing::Values(Road{"whole image", "WholeImage", 16, 12},
                                         Road{"two tiles", "TwoTiles", 130, 2}),
                         [](const testing::TestParamInfo<Road>& info) {
                           return std::string(info.param.test_name);
                         });

// A daemon or a shell may start the tool with a signal ignored, SIGINT for a background job;
// it stays ignored, and the run ends as an ordinary one.
TEST(InterruptedWriteIgnored, ASignalInheritedAsIgnoredStaysIgnored) {
  TempDir ordinary, dir;
  write_zoom4_pair(ordinary, 16, 12);
  write_zoom4_pair(dir, 16, 12);
  const RunResult expected = run_program(kBinary, kArgs, ordinary.path());
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (int signal : kEndingSignals) {
    SCOPED_TRACE(strsignal(signal));
    ChildLimits settings = signal_at_sync_of("gray.bmp", signal);
    settings.ignored_signals = {signal};
    const RunResult r = run_program(kBinary, kArgs, dir.path(), settings);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected.out);
    EXPECT_TRUE(read_outputs(dir) == read_outputs(ordinary));
    EXPECT_EQ(listing(dir.path()),
              (std::set<std::string>{"low.bmp", "high.bmp", "mask.bmp", "gray.bmp", "Result.bmp"}));
  }
}
