// Compares runs on real photo pairs with the outputs of an independent implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "backproject/back_projector.h"
#include "tests/support/test_support.h"

namespace {
const std::string kBinary = MARROWLIGHT_BINARY;
const std::string kShared = MARROWLIGHT_SHARED_DIR;

// Whole file contents as a string, for comparing standard output.
std::string slurp(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// The sparse LU of the other implementation differs in rounding: a result byte may be off by
// one step on at most 0.1% of the bytes.
void expect_result_close(const std::string& ours, const std::string& theirs) {
  // The sizes must match before the bytes are compared one by one.
  const std::vector<uint8_t> a = read_file(ours), b = read_file(theirs);
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int(a[i]) - int(b[i]));
    EXPECT_LE(d, 1) << "byte " << i;
    // Stops at the first byte off by more than one, so one bad file gives one failure instead of
    // thousands.
    if (d > 1) return;
    differing += d != 0;
  }
  // The differing count times 1000 must not exceed the file size: a 30000-byte result may have at
  // most 30 bytes that are off by one.
  EXPECT_LE(differing * 1000, a.size()) << differing << " bytes differ";
}

void compare_run(const std::string& pair) {
  const std::string golden = kShared + "/golden/" + pair;
  // Without golden outputs the test is skipped rather than failed.
  if (!file_exists(golden + "/stdout")) GTEST_SKIP() << "no golden outputs at " << golden;
  TempDir dir;
  const std::string inputs = kShared + "/photos/pairs/" + pair;
  // Inputs are named after the pair with "_low.bmp" and "_high.bmp" suffixes.
  const RunResult r = run_program(kBinary, {inputs + "_low.bmp", inputs + "_high.bmp"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(golden + "/stdout"));
  // Mask and gray must match exactly; only the result is allowed rounding differences.
  EXPECT_EQ(read_file(dir.file("mask.bmp")), read_file(golden + "/mask.bmp"));
  EXPECT_EQ(read_file(dir.file("gray.bmp")), read_file(golden + "/gray.bmp"));
  expect_result_close(dir.file("Result.bmp"), golden + "/Result.bmp");
}

}  // namespace

TEST(Golden, WholeImageRoad) { compare_run("cat_x4"); }

TEST(Golden, TiledRoad) { compare_run("coffee_x4"); }

TEST(Golden, BackProjectionFromTheSameResult) {
  const std::string golden = kShared + "/golden/cat_x4";
  if (!file_exists(golden + "/Result_back_projected.bmp")) GTEST_SKIP() << "no golden outputs";
  // The worker count must not change the bytes: 1, 3 and 8 workers all have to give the golden
  // file.
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    TempDir dir;
    // The golden result is the starting point, so only the back-projection step is tested.
    write_file(dir.file("Result.bmp"), read_file(golden + "/Result.bmp"));
    {
      // The back projector reads and rewrites Result.bmp in the working directory, which is this
      // TempDir while the block lasts.
      WorkingDirectory in(dir.path());
      std::string error;
      std::optional<BackProjector> projector =
          back_projector_init(kShared + "/photos/pairs/cat_x4_low.bmp", 4.0f, error);
      ASSERT_TRUE(projector) << error;
      ASSERT_TRUE(back_projector_run(*projector, workers, error)) << error;
    }
    EXPECT_EQ(read_file(dir.file("Result.bmp")), read_file(golden + "/Result_back_projected.bmp"));
  }
}
