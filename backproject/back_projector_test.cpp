#include "backproject/back_projector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "backproject/gaussian.h"
#include "image_io/bmp.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares the stored bits rather than values, so 0 and -0 differ and a NaN matches a NaN with the
// same bits, which == would reject.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<float> gaussian(float sigma, int size) {
  std::vector<float> kernel(size_t(size) * size);
  make_gaussian_kernel(kernel.data(), sigma, size);
  return kernel;
}

// The size is 2 * trunc(zoom + 1) + 1. For example, zoom 1.5 gives trunc(2.5) = 2 and size 5, and
// zoom 2.5 gives trunc(3.5) = 3 and size 7, the same size as zoom 2.
TEST(GaussianKernelSize, FollowsTheZoom) {
  struct Case {
    float zoom;
    int32_t size;
  };
  for (auto [zoom, size] :
       std::vector<Case>{{1.5f, 5}, {2, 7}, {2.5f, 7}, {3, 9}, {4, 11}, {8, 19}})
    EXPECT_EQ(gaussian_kernel_size(zoom), size) << "zoom " << zoom;
}

TEST(SamplePositions, LowWidthFourHighWidthEight) {
  // Down positions step by 7/3. The last one, 3 * 7/3 = 7, reaches the last index and is clamped
  // to 8 - 1.001.
  const std::vector<float> down = {0.0f, float(7.0 / 3), float(14.0 / 3),
                                   float(8 - double(1.001f))};
  for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(down_position(c, 4, 8), down[c]) << "column " << c;

  // Up positions step by 3/7 until column 7 reaches 3 and is clamped to 4 - 1.00001.
  for (int32_t column = 0; column < 7; ++column)
    EXPECT_EQ(up_position(column, 8, 4), float(column * 3.0 / 7)) << "column " << column;
  EXPECT_EQ(up_position(7, 8, 4), float(4 - double(1.00001f)));
}

TEST(SamplePositions, LastPixelStaysInsideOrLandsOnTheLastIndex) {
  // Just inside for the smaller size, exactly on the last index one size further.
  const float up_257 = up_position(513, 514, 257);
  EXPECT_EQ(up_257, float(257 - double(1.00001f)));
  EXPECT_LT(up_257, 256.0f);
  // Truncation gives x0 = 255, so neighbour 256 lies inside the 257-pixel axis.
  EXPECT_EQ(int(up_257), 255);
  // Here 258 - 1.00001 rounds to 257.0f, the last index, so bilinear_sample must skip the
  // neighbour beyond the axis.
  EXPECT_EQ(up_position(515, 516, 258), 257.0f);

  const float down_32769 = down_position(9, 10, 32769);
  EXPECT_LT(down_32769, 32768.0f);
  EXPECT_EQ(down_32769, float(32769 - double(1.001f)));
  EXPECT_EQ(down_position(9, 10, 32770), 32769.0f);
}

TEST(SamplePositions, OnePixelAxisMapsToZero) {
  EXPECT_EQ(down_position(0, 1, 8), 0.0f);
  for (int32_t index = 0; index < 8; ++index) EXPECT_EQ(up_position(index, 8, 1), 0.0f);
}

TEST(BilinearSample, LastIndexReadsNothingBeyondThePlane) {
  // 258 pixels in one row or one column, NaN right after the plane.
  std::vector<float> cells(259, kNaN);
  for (int i = 0; i < 258; ++i) cells[i] = 0.001f * i;
  // The NaN at index 258 sits where the right neighbour would be read. Any read of it would spoil
  // the exact equality, even with a weight of 0.
  EXPECT_EQ(bilinear_sample(cells.data(), 258, 1, 257.0f, 0.0f), cells[257]);
  EXPECT_EQ(bilinear_sample(cells.data(), 1, 258, 0.0f, 257.0f), cells[257]);
  // An interior position with no fraction still reads its right neighbour, at weight 0, and gives
  // the pixel itself.
  EXPECT_EQ(bilinear_sample(cells.data(), 258, 1, 3.0f, 0.0f), cells[3]);
}

TEST(BilinearSample, MissingNeighbourGivesTheBitsOfTheFullSum) {
  // The full four-term sum over a plane one column wider, whatever that column holds.
  const std::vector<float> plane = {-0.3f, 0.7f,  -0.0625f,  // row 0
                                    0.2f,  -0.9f, 0.3f};     // row 1
  for (float extra : {-0.5f, 0.0f, 0.8f}) {
    const std::vector<float> wider = {-0.3f, 0.7f, -0.0625f, extra, 0.2f, -0.9f, 0.3f, extra};
    for (float y : {0.0f, 0.25f, 0.7f}) {
      BilinearWeights w;
      // x = 2 is the last column of the 3-wide plane, so fx = 0 and both column-3 weights are 0.
      // Negative, zero and positive extras show that the skipped term never changes the bits.
      bilinear_weights(w, 2.0f, y);
      const int y0 = int(y);
      auto at = [&](int row, int column) { return double(wider[row * 4 + column]); };
      const float full = float(double(w.w00) * at(y0, 2) + double(w.w01) * at(y0 + 1, 2) +
                               double(w.w10) * at(y0, 3) + double(w.w11) * at(y0 + 1, 3));
      EXPECT_TRUE(same_bits(bilinear_sample(plane.data(), 3, 2, 2.0f, y), full))
          << "y " << y << " extra " << extra;
    }
  }
}

// Constant planes: the blurred, down-sampled high plane equals the high value, so each update
// moves the high plane a tenth of the way towards the low value.
struct ConstantChannel {
  int32_t low_width = 8, low_height = 6, high_width = 16, high_height = 12;
  Plane low, high;
  ConstantChannel(float low_value, float high_value)
      : low(size_t(low_width) * low_height, low_value),
        high(size_t(high_width) * high_height, high_value) {}
  // Runs on one worker with a 7-tap, sigma-2 kernel for both the blur and the spread.
  void run(float threshold = 0.0001f, float lower = 0.0f, float upper = 1.0f) {
    const std::vector<float> kernel = gaussian(2.0f, 7);
    back_project_channel(low, low_width, low_height, high, high_width, high_height, kernel.data(),
                         kernel.data(), 7, threshold, lower, upper, 1);
  }
};

// The loop measures before it updates, so an error already under the threshold still produces one
// update: 0.5 + 0.1 * 0.005 = 0.5005.
TEST(BackProjectChannel, SmallFirstErrorStillGetsOneUpdate) {
  ConstantChannel channel(0.505f, 0.5f);  // mean squared error 0.000025
  channel.run();
  for (float v : channel.high) ASSERT_NEAR(v, 0.5005, 1e-5);  // two updates: 0.50095
}

TEST(BackProjectChannel, LargeErrorStopsAfterTenUpdates) {
  ConstantChannel channel(0.6f, 0.5f);
  channel.run();
  // Error after k updates is 0.1 * 0.9^k, so the mean squared error is 0.01 * 0.81^k. At k = 10
  // that is still about 0.0012, above 0.0001, so the ten-update cap ends the loop at about 0.6 -
  // 0.0349 = 0.5651.
  const double after_ten = 0.6 - 0.1 * std::pow(0.9, 10);  // 9: 0.5613, 11: 0.5686
  for (float v : channel.high) ASSERT_NEAR(v, after_ten, 1e-4);
}

TEST(BackProjectChannel, NotANumberErrorEndsTheLoop) {
  ConstantChannel channel(0.6f, 0.5f);
  channel.low[0] = kNaN;  // spoils the corner of the high plane, not the opposite corner
  channel.run();
  // A NaN mean fails the comparison, so only one update runs: 0.5 + 0.1 * (0.6 - 0.5) = 0.51. The
  // far corner lies beyond the reach of the up-sample and the 7-tap spread from low pixel 0.
  EXPECT_NEAR(channel.high.back(), 0.51, 1e-5);
}

TEST(BackProjectChannel, UpdatesAreBoundedInTheIterationTheyHappen) {
  // One iteration (threshold 1): a pixel pushed above 1 or below 0 is already at the bound.
  ConstantChannel brighter(1.0f, 0.0f);
  // Pixel 40 is row 2, column 8 of the 16-wide plane, away from every edge.
  brighter.high[40] = 1.0f;
  brighter.run(1.0f);
  EXPECT_EQ(brighter.high[40], 1.0f);
  EXPECT_GT(brighter.high[41], 0.05f);

  ConstantChannel darker(0.0f, 1.0f);
  darker.high[40] = 0.0f;
  darker.run(1.0f);
  EXPECT_EQ(darker.high[40], 0.0f);
  EXPECT_LT(darker.high[41], 0.95f);

  ConstantChannel narrow(0.6f, 0.5f);
  // The first update gives 0.5 + 0.01 = 0.51, which is raised to 0.52 at once. Later updates climb
  // past 0.53 and are cut back to it, and the error of at least 0.07 keeps the loop running to the
  // cap.
  narrow.run(0.0001f, 0.52f, 0.53f);
  for (float v : narrow.high) ASSERT_EQ(v, 0.53f);
}

TEST(BackProjectChannel, OnePixelLowAxisStaysFinite) {
  struct Case {
    int32_t low_width, low_height, high_width, high_height;
  };
  // Each case has a one-pixel low axis. The 7-tap kernel is larger than every high plane, so every
  // tap is clamped.
  for (auto [lw, lh, hw, hh] : std::vector<Case>{{4, 1, 8, 2}, {1, 3, 2, 6}, {1, 1, 3, 3}}) {
    Plane low(size_t(lw) * lh, 0.6f), high(size_t(hw) * hh, 0.5f);
    const std::vector<float> kernel = gaussian(2.0f, 7);
    back_project_channel(low, lw, lh, high, hw, hh, kernel.data(), kernel.data(), 7, 0.0001f, 0.0f,
                         1.0f, 1);
    for (float v : high) {
      ASSERT_TRUE(std::isfinite(v)) << lw << " x " << lh;
      ASSERT_GT(v, 0.5f) << lw << " x " << lh;
    }
  }
}

// A fixed seed makes each call with it return the same plane, so the one-worker run and each
// multi-worker run start from identical data.
Plane random_plane(int32_t width, int32_t height, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  Plane plane(size_t(width) * height);
  for (float& v : plane) v = value(generator);
  return plane;
}

TEST(BackProjectChannel, EveryWorkerCountGivesTheSameBits) {
  // A one-pixel low plane, one- and two-row planes, kernels larger than the plane, odd
  // sizes; 13 workers, more than the rows of the smaller planes.
  struct Case {
    int32_t low_width, low_height, high_width, high_height, kernel_size;
  };
  for (auto [lw, lh, hw, hh, ksize] : std::vector<Case>{{1, 1, 3, 3, 7},
                                                        {4, 1, 8, 2, 7},
                                                        {1, 3, 2, 6, 7},
                                                        {3, 2, 6, 4, 7},
                                                        {5, 3, 15, 9, 9},
                                                        {13, 7, 52, 28, 11},
                                                        {37, 21, 74, 42, 7},
                                                        {24, 18, 96, 72, 11}}) {
    const Plane low = random_plane(lw, lh, 1), start = random_plane(hw, hh, 2);
    // Sigma is ksize / 2 - 1: 2 for size 7, 3 for size 9, 4 for size 11.
    const std::vector<float> kernel = gaussian(float(ksize / 2 - 1), ksize);
    Plane one_worker = start;
    back_project_channel(low, lw, lh, one_worker, hw, hh, kernel.data(), kernel.data(), ksize,
                         0.0001f, 0.0f, 1.0f, 1);
    // Shows the run changed the plane, so a match across worker counts cannot come from nothing
    // having happened.
    ASSERT_NE(one_worker, start);
    for (int workers : {2, 3, 8, 13}) {
      SCOPED_TRACE(testing::Message() << lw << " x " << lh << " to " << hw << " x " << hh << ", "
                                      << workers << " workers");
      Plane high = start;
      back_project_channel(low, lw, lh, high, hw, hh, kernel.data(), kernel.data(), ksize, 0.0001f,
                           0.0f, 1.0f, workers);
      for (size_t i = 0; i < high.size(); ++i)
        ASSERT_TRUE(same_bits(high[i], one_worker[i])) << "pixel " << i;
    }
  }
}

// The mean squared error that an update measures before it changes `high`: the blurred plane
// sampled on the low grid, the squared errors summed in single precision in plane order.
float measured_error(const Plane& low, int32_t lw, int32_t lh, Plane high, int32_t hw, int32_t hh,
                     const std::vector<float>& kernel, int ksize) {
  // `high` is taken by value, so blurring it in place leaves the caller's plane alone. A null
  // scratch makes convolve_clamped allocate its own copy.
  RowWorkers one_worker(1);
  convolve_clamped(high.data(), hw, hh, kernel.data(), ksize, nullptr, one_worker);
  // Repeats the float running sum in plane order used by the channel loop, so each value has the
  // exact bits that the stop rule compares.
  float sum = 0.0f;
  for (int32_t r = 0; r < lh; ++r) {
    for (int32_t c = 0; c < lw; ++c) {
      const float v =
          bilinear_sample(high.data(), hw, hh, down_position(c, lw, hw), down_position(r, lh, hh));
      const float e = float(double(low[r * lw + c]) - double(v));
      sum = float(double(sum) + double(e) * double(e));
    }
  }
  return float(double(sum) / double(lw * lh));
}

TEST(BackProjectChannel, StopsAfterTheSameUpdateWithAnyWorkerCount) {
  const int32_t lw = 19, lh = 11, hw = 76, hh = 44;
  const Plane low = random_plane(lw, lh, 3);
  const std::vector<float> kernel = gaussian(4.0f, 11);
  // states[k]: the plane after k updates, one call with an unreachable threshold each.
  std::vector<Plane> states = {random_plane(hw, hh, 4)};
  std::vector<float> errors;
  for (int k = 0; k < 4; ++k) {
    errors.push_back(measured_error(low, lw, lh, states.back(), hw, hh, kernel, 11));
    Plane next = states.back();
    // An infinite threshold can never be exceeded, so each call makes exactly one update. states[k
    // + 1] is then the plane after k + 1 updates, and errors[k] is what update k + 1 measures.
    back_project_channel(low, lw, lh, next, hw, hh, kernel.data(), kernel.data(), 11,
                         std::numeric_limits<float>::infinity(), 0.0f, 1.0f, 1);
    states.push_back(next);
  }
  // Updates 1 and 2 must measure more than errors[2], or a threshold of errors[2] would stop the
  // loop before the third update.
  ASSERT_GT(errors[0], errors[2]);
  ASSERT_GT(errors[1], errors[2]);
  ASSERT_GT(errors[2], errors[3]);

  // At a threshold of exactly the third error the third update is the last; one step below
  // it, the fourth. A sum one rounding step off either way adds or drops an update.
  struct Case {
    float threshold;
    int updates;
  };
  // With threshold errors[2], the third measurement fails "mean > threshold" and stops the loop
  // after 3 updates. One float lower, the third passes. The fourth, errors[3] < errors[2], is at
  // most that lower float and stops the loop after 4.
  for (auto [threshold, updates] :
       std::vector<Case>{{errors[2], 3}, {std::nextafter(errors[2], 0.0f), 4}}) {
    for (int workers : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message()
                   << "threshold " << threshold << ", " << workers << " workers");
      Plane high = states[0];
      back_project_channel(low, lw, lh, high, hw, hh, kernel.data(), kernel.data(), 11, threshold,
                           0.0f, 1.0f, workers);
      for (size_t i = 0; i < high.size(); ++i)
        ASSERT_TRUE(same_bits(high[i], states[updates][i])) << "pixel " << i;
    }
  }
}

Rgb8 random_pixels(int32_t width, int32_t height, unsigned seed) {
  std::mt19937 generator(seed);
  Rgb8 pixels(size_t(width) * height * 3);
  // Takes the low byte of each generator output, so channels get values across 0 to 255.
  for (uint8_t& byte : pixels) byte = uint8_t(generator() % 256);
  return pixels;
}

// Mean squared difference between the low plane and the blurred high plane sampled at the
// low grid's positions.
double down_sampled_error(const Plane& low, int32_t lw, int32_t lh, Plane high, int32_t hw,
                          int32_t hh, const std::vector<float>& kernel, int ksize) {
  RowWorkers one_worker(1);
  convolve_clamped(high.data(), hw, hh, kernel.data(), ksize, nullptr, one_worker);
  // A double sum, unlike the loop's own. It is only used to compare errors before and after a run,
  // not to match bits.
  double sum = 0;
  for (int32_t r = 0; r < lh; ++r) {
    for (int32_t c = 0; c < lw; ++c) {
      const double e =
          low[r * lw + c] -
          bilinear_sample(high.data(), hw, hh, down_position(c, lw, hw), down_position(r, lh, hh));
      sum += e * e;
    }
  }
  return sum / (lw * lh);
}

TEST(BackProjector, RewritesResultCloserToTheLowImage) {
  TempDir dir;
  WorkingDirectory in_dir(dir.path());
  write_bmp("low.bmp", 6, 4, random_pixels(6, 4, 1));
  write_bmp(kResultFile, 12, 8, random_pixels(12, 8, 2));
  // Kept to show the file was rewritten with different pixels but the same size, so the dimensions
  // and layout did not change.
  const std::vector<uint8_t> before_bytes = read_file(kResultFile);

  std::string error;
  std::optional<BackProjector> projector = back_projector_init("low.bmp", 2.0f, error);
  ASSERT_TRUE(projector) << error;
  EXPECT_EQ(projector->low_width, 6);
  EXPECT_EQ(projector->low_height, 4);
  EXPECT_EQ(projector->high_width, 12);
  EXPECT_EQ(projector->high_height, 8);
  EXPECT_EQ(projector->sigma, 2.0f);
  EXPECT_EQ(projector->kernel_size, 7);
  EXPECT_EQ(projector->kernel, gaussian(2.0f, 7));
  const std::array<Plane, 3> low = projector->low_planes;
  // Copies taken before the run, because back_projector_run refines high_planes in place.
  const std::array<Plane, 3> high_before = projector->high_planes;

  ASSERT_TRUE(back_projector_run(*projector, 1, error)) << error;
  EXPECT_EQ(projector->low_planes, low);

  // Reloading the written file measures the result after it has been stored as 8-bit pixels, not
  // the float planes.
  std::optional<PlanarImage> result = load_bmp_planes(kResultFile, error);
  ASSERT_TRUE(result) << error;
  EXPECT_EQ(result->width, 12);
  EXPECT_EQ(result->height, 8);
  EXPECT_EQ(read_file(kResultFile).size(), before_bytes.size());
  EXPECT_NE(read_file(kResultFile), before_bytes);
  const std::array<const Plane*, 3> after = {&result->r, &result->g, &result->b};
  for (int ch = 0; ch < 3; ++ch) {
    const double old_error =
        down_sampled_error(low[ch], 6, 4, high_before[ch], 12, 8, projector->kernel, 7);
    const double new_error =
        down_sampled_error(low[ch], 6, 4, *after[ch], 12, 8, projector->kernel, 7);
    EXPECT_LT(new_error, old_error) << "channel " << ch;
  }
}

TEST(BackProjector, ReportsTheFileThatCannotBeLoaded) {
  TempDir dir;
  WorkingDirectory in_dir(dir.path());
  std::string error;
  EXPECT_FALSE(back_projector_init("missing.bmp", 2.0f, error));
  // rfind(prefix, 0) == 0 holds only when the message starts with that prefix.
  EXPECT_EQ(error.rfind("missing.bmp: ", 0), 0u) << error;

  write_bmp("low.bmp", 2, 2, random_pixels(2, 2, 3));
  error.clear();
  // The low image now loads, so the failure and the message move on to "Result.bmp".
  EXPECT_FALSE(back_projector_init("low.bmp", 2.0f, error));
  EXPECT_EQ(error.rfind("Result.bmp: ", 0), 0u) << error;
}

TEST(BackProjector, ReportsAResultThatCannotBeWritten) {
  TempDir dir;
  WorkingDirectory in_dir(dir.path());
  write_bmp("low.bmp", 2, 2, random_pixels(2, 2, 4));
  write_bmp(kResultFile, 4, 4, random_pixels(4, 4, 5));
  std::string error;
  std::optional<BackProjector> projector = back_projector_init("low.bmp", 2.0f, error);
  ASSERT_TRUE(projector) << error;
  fs::remove(kResultFile);
  // A directory in place of the result file makes the save fail after a successful init.
  fs::create_directory(kResultFile);
  EXPECT_FALSE(back_projector_run(*projector, 1, error));
  EXPECT_EQ(error.rfind("Result.bmp: ", 0), 0u) << error;
}

}  // namespace
