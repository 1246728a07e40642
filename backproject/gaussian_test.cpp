/*
 * Checks the Gaussian kernel, the clamped convolution and the bilinear weights against references
 * written out in the test itself. Kernels are compared bit for bit with a step-by-step
 * construction that fixes the order of every float operation. Convolutions are compared with a
 * per-pixel loop that clamps each tap. Planes sit between NaN guard cells, so stray reads and
 * writes show. Worker counts from one to more than the number of rows must give identical bits,
 * and the bilinear weights are checked on positions whose fractions are exact in float.
 */
#include "backproject/gaussian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> gaussian(float sigma, int size) {
  // Pre-filled with NaN, so a cell that the kernel builder leaves unwritten fails every comparison
  // below.
  std::vector<float> kernel(size_t(size) * size, kNaN);
  make_gaussian_kernel(kernel.data(), sigma, size);
  return kernel;
}

// Compares representations rather than values: == would call 0 and -0 equal and a NaN unequal to
// itself, which would hide a sign difference or a NaN in the result.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The kernel built step by step as documented: one exponential per distance, products for
// every other cell, the sum taken centre first, then the axis, then the off-axis cells.
std::vector<float> documented_kernel(float sigma, int size) {
  // c is the half-width; k = 1/(2 sigma^2) is formed in double and rounded once to float, so sigma
  // 2 gives k = 0.125.
  const int c = size / 2;
  const float k = float(1.0 / (2.0 * double(sigma) * double(sigma)));
  std::vector<float> g(c + 1, 1.0f);
  // The exponent is rounded to float before the double exponential, and only distances 0..c are
  // evaluated because the kernel is separable: for sigma 2, g[1] = exp(-0.125) ≈ 0.8825.
  for (int i = 1; i <= c; ++i) g[i] = float(std::exp(double(float(-double(i * i) * k))));
  float sum = 1.0f;
  // The centre counts 1, each distance i has four axis cells, and each pair (r, j) of positive
  // distances has four off-axis cells; the float sum is accumulated in exactly this grouping so
  // that it rounds as the builder's does.
  for (int i = 1; i <= c; ++i) sum += 4 * g[i];
  for (int r = 1; r <= c; ++r)
    for (int j = 1; j <= c; ++j) sum += 4 * float(double(g[j]) * g[r]);
  std::vector<float> kernel(size_t(size) * size);
  for (int a = 0; a < size; ++a)
    for (int b = 0; b < size; ++b)
      kernel[a * size + b] = float(double(g[std::abs(a - c)]) * g[std::abs(b - c)]) / sum;
  return kernel;
}

TEST(GaussianKernel, SizeOneIsTheSingleValueOne) {
  // Size 1 has c = 0, so the kernel is only the centre value 1 divided by a sum of 1.
  EXPECT_EQ(gaussian(2.0f, 1), std::vector<float>{1.0f});
}

TEST(GaussianKernel, SigmaTwoSizeSevenHasTheGaussianValues) {
  const std::vector<float> kernel = gaussian(2.0f, 7);
  const double g1 = std::exp(-1.0 / 8), g3 = std::exp(-9.0 / 8);
  // The separable sum is the square of the 1-D sum: (1 + 2(0.8825 + 0.6065 + 0.3247))^2 = 4.627^2
  // ≈ 21.41.
  const double sum = std::pow(1 + 2 * (g1 + std::exp(-4.0 / 8) + g3), 2);
  EXPECT_NEAR(sum, 21.4, 0.05);
  EXPECT_NEAR(kernel[3 * 7 + 3], 1 / sum, 1e-7);
  // The four axis neighbours at distance 1 each hold g1/sum.
  for (int cell : {2 * 7 + 3, 4 * 7 + 3, 3 * 7 + 2, 3 * 7 + 4})
    EXPECT_NEAR(kernel[cell], g1 / sum, 1e-7) << "cell " << cell;
  // The four corners lie at distance 3 on both axes, so each holds g3 * g3 / sum.
  for (int cell : {0, 6, 6 * 7, 6 * 7 + 6})
    EXPECT_NEAR(kernel[cell], g3 * g3 / sum, 1e-7) << "cell " << cell;
}

TEST(GaussianKernel, SigmaFourSizeElevenSumsToAboutSeventy) {
  const std::vector<float> kernel = gaussian(4.0f, 11);
  // The centre is 1/sum, so its reciprocal recovers the sum: the 1-D sum 1 + 2(0.9692 + 0.8825 +
  // 0.7548 + 0.6065 + 0.4578) ≈ 8.342, and its square ≈ 69.6.
  EXPECT_NEAR(1 / kernel[5 * 11 + 5], 69.6, 0.05);
}

TEST(GaussianKernel, IsNormalisedSymmetricAndBitExact) {
  struct Case {
    float sigma;
    int size;
  };
  // Odd sizes only, from a 3-cell kernel with a small sigma up to 19 cells.
  for (auto [sigma, size] :
       std::vector<Case>{{1.5f, 5}, {2, 7}, {2.5f, 7}, {3, 9}, {4, 11}, {8, 19}, {0.3f, 3}}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma << " size " << size);
    const std::vector<float> kernel = gaussian(sigma, size);
    const std::vector<float> expected = documented_kernel(sigma, size);
    double total = 0;
    for (int a = 0; a < size; ++a) {
      for (int b = 0; b < size; ++b) {
        const float v = kernel[a * size + b];
        total += v;
        // Each cell must match the reference bits and also its transposed, vertically flipped and
        // horizontally flipped partners.
        ASSERT_TRUE(same_bits(v, expected[a * size + b])) << a << "," << b;
        ASSERT_TRUE(same_bits(v, kernel[b * size + a]));
        ASSERT_TRUE(same_bits(v, kernel[(size - 1 - a) * size + b]));
        ASSERT_TRUE(same_bits(v, kernel[a * size + (size - 1 - b)]));
      }
    }
    // The double sum of the float cells must still come within 1e-6 of 1.
    EXPECT_NEAR(total, 1.0, 1e-6);
  }
}

TEST(GaussianKernel, EvenOrNonPositiveSizeWritesNothing) {
  // Zero, negative and even sizes; 16 cells are enough for a 4 x 4 kernel, so any write at all
  // would show as a changed 7.
  for (int size : {0, -3, 2, 4}) {
    std::vector<float> cells(16, 7.0f);
    make_gaussian_kernel(cells.data(), 2.0f, size);
    EXPECT_EQ(cells, std::vector<float>(16, 7.0f)) << "size " << size;
  }
}

// The plain per-pixel loop: every tap clamped on its own, the sum stored after every tap.
std::vector<float> reference_convolution(const std::vector<float>& in, int width, int height,
                                         const std::vector<float>& kernel, int ksize) {
  // h is the kernel half-width; each tap clamps its own coordinates to the plane, which replicates
  // the edge pixels.
  const int h = ksize / 2;
  std::vector<float> out(in.size());
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      float sum = 0.0f;
      for (int a = -h; a <= h; ++a) {
        for (int b = -h; b <= h; ++b) {
          const int y = std::clamp(row + b, 0, height - 1);
          const int x = std::clamp(column + a, 0, width - 1);
          // The kernel row is indexed by the column offset a and its column by the row offset b;
          // each product is taken in double and the running sum is rounded to float after every
          // tap, the rounding order that the filter must reproduce.
          sum = float(double(sum) + double(in[y * width + x]) * kernel[(a + h) * ksize + b + h]);
        }
      }
      out[row * width + column] = sum;
    }
  }
  return out;
}

std::vector<float> random_values(size_t count, unsigned seed) {
  // A seeded generator, so the same seed always yields the same values and failures reproduce.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = value(generator);
  return values;
}

// A plane with NaN guard cells on both sides: a read outside the plane turns results into
// NaN, and a write outside it shows in the guards.
struct GuardedPlane {
  // 64 NaN cells on each side of the plane; guards_intact holds only while every one of them is
  // still NaN.
  static constexpr size_t kGuard = 64;
  std::vector<float> cells;
  GuardedPlane(size_t count) : cells(count + 2 * kGuard, kNaN) {}
  // Points past the leading guard, at the first plane cell.
  float* data() { return cells.data() + kGuard; }
  bool guards_intact() const {
    auto is_nan = [](float v) { return std::isnan(v); };
    return std::all_of(cells.begin(), cells.begin() + kGuard, is_nan) &&
           std::all_of(cells.end() - kGuard, cells.end(), is_nan);
  }
};

TEST(ConvolveClamped, MatchesThePlainLoopBitForBit) {
  // A single worker runs every row in the calling thread, in row order.
  RowWorkers one_worker(1);
  struct Case {
    int width, height;
  };
  // Plane sizes from one pixel up, many of them narrower or shorter than the larger kernels.
  const std::vector<Case> planes = {{1, 1},   {2, 2},   {1, 9},   {9, 1},  {5, 6},
                                    {7, 7},   {11, 11}, {19, 19}, {20, 3}, {38, 5},
                                    {40, 33}, {64, 50}, {100, 9}};
  for (int ksize : {1, 3, 7, 11, 19}) {
    // Random, unnormalised kernel values, seeded by the size so that each size gets different
    // values.
    const std::vector<float> kernel = random_values(size_t(ksize) * ksize, ksize);
    for (auto [width, height] : planes) {
      SCOPED_TRACE(testing::Message() << width << " x " << height << " kernel " << ksize);
      const size_t count = size_t(width) * height;
      const std::vector<float> input = random_values(count, width * 100 + height);
      GuardedPlane image(count), scratch(count);
      std::copy(input.begin(), input.end(), image.data());
      convolve_clamped(image.data(), width, height, kernel.data(), ksize, scratch.data(),
                       one_worker);

      const std::vector<float> expected =
          reference_convolution(input, width, height, kernel, ksize);
      for (size_t i = 0; i < count; ++i)
        ASSERT_TRUE(same_bits(image.data()[i], expected[i])) << "pixel " << i;
      // scratch must end up holding the unfiltered input exactly.
      EXPECT_TRUE(std::equal(input.begin(), input.end(), scratch.data()));
      EXPECT_TRUE(image.guards_intact());
      EXPECT_TRUE(scratch.guards_intact());
    }
  }
}

TEST(ConvolveClamped, EveryWorkerCountGivesThePlainLoopBits) {
  // One and two rows, odd sizes, kernels larger than the plane, more workers than rows.
  struct Case {
    int width, height;
  };
  const std::vector<Case> planes = {{1, 1},  {6, 1},  {1, 7},   {9, 2},  {45, 2},
                                    {40, 3}, {5, 17}, {37, 29}, {70, 65}};
  for (int ksize : {3, 11, 19}) {
    const std::vector<float> kernel = random_values(size_t(ksize) * ksize, ksize + 1);
    for (auto [width, height] : planes) {
      const size_t count = size_t(width) * height;
      const std::vector<float> input = random_values(count, width * 31 + height);
      const std::vector<float> expected =
          reference_convolution(input, width, height, kernel, ksize);
      // The last count, height + 5, gives more workers than rows.
      for (int workers : {1, 2, 3, 8, height + 5}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height << " kernel " << ksize << ", "
                                        << workers << " workers");
        GuardedPlane image(count), scratch(count);
        std::copy(input.begin(), input.end(), image.data());
        RowWorkers row_workers(workers);
        convolve_clamped(image.data(), width, height, kernel.data(), ksize, scratch.data(),
                         row_workers);
        for (size_t i = 0; i < count; ++i)
          ASSERT_TRUE(same_bits(image.data()[i], expected[i])) << "pixel " << i;
        EXPECT_TRUE(std::equal(input.begin(), input.end(), scratch.data()));
        EXPECT_TRUE(image.guards_intact());
        EXPECT_TRUE(scratch.guards_intact());
      }
    }
  }
}

TEST(ConvolveClamped, WithoutScratchGivesTheSameResult) {
  RowWorkers one_worker(1);
  const std::vector<float> kernel = gaussian(2.0f, 7);
  const std::vector<float> input = random_values(30 * 20, 5);
  std::vector<float> with_scratch = input, without = input, scratch(input.size());
  convolve_clamped(with_scratch.data(), 30, 20, kernel.data(), 7, scratch.data(), one_worker);
  // A null scratch must not change the filtered bits.
  convolve_clamped(without.data(), 30, 20, kernel.data(), 7, nullptr, one_worker);
  EXPECT_EQ(with_scratch, without);
}

TEST(ConvolveClamped, ConstantPlaneKeepsItsValueToTheCorners) {
  RowWorkers one_worker(1);
  const std::vector<float> kernel = gaussian(3.0f, 9);
  std::vector<float> plane(12 * 7, 0.625f);
  convolve_clamped(plane.data(), 12, 7, kernel.data(), 9, nullptr, one_worker);
  // The kernel sums to 1 within rounding and clamped taps read only the constant, so even the
  // corner pixels stay within 1e-6 of 0.625.
  for (float v : plane) EXPECT_NEAR(v, 0.625f, 1e-6f);
}

TEST(ConvolveClamped, KernelLargerThanThePlaneClampsEveryTap) {
  RowWorkers one_worker(1);
  const std::vector<float> kernel = gaussian(2.0f, 7);
  // Sum of the kernel cells in rows [a0, a1] (column offsets) and columns [b0, b1] (row offsets).
  auto block = [&](int a0, int a1, int b0, int b1) {
    double sum = 0;
    for (int a = a0; a <= a1; ++a)
      for (int b = b0; b <= b1; ++b) sum += kernel[a * 7 + b];
    return sum;
  };
  const std::vector<float> input = {0.1f, 0.2f,   // row 0
                                    0.3f, 0.4f};  // row 1
  std::vector<float> plane = input;
  convolve_clamped(plane.data(), 2, 2, kernel.data(), 7, nullptr, one_worker);
  // At row 0, column 0 the offsets -3..0 land on index 0 and 1..3 on index 1, on both axes.
  const double expected = block(0, 3, 0, 3) * input[0] + block(4, 6, 0, 3) * input[1] +
                          block(0, 3, 4, 6) * input[2] + block(4, 6, 4, 6) * input[3];
  // For example, plane[0] reads input[1] for column offsets 1..3 (kernel rows 4..6) combined with
  // row offsets -3..0 (kernel columns 0..3).
  EXPECT_NEAR(plane[0], expected, 1e-6);
}

TEST(ConvolveClamped, KernelRowFollowsTheColumnOffset) {
  RowWorkers one_worker(1);
  // Only cell [2][1] is 1: column offset +1, row offset 0.
  const std::vector<float> kernel = {0, 0, 0, 0, 0, 0, 0, 1, 0};
  std::vector<float> plane = {1, 2, 3, 4,  //
                              5, 6, 7, 8};
  convolve_clamped(plane.data(), 4, 2, kernel.data(), 3, nullptr, one_worker);
  // Each output takes its right neighbour, and the last column clamps onto itself: row 0 becomes
  // 2, 3, 4, 4.
  EXPECT_EQ(plane, (std::vector<float>{2, 3, 4, 4, 6, 7, 8, 8}));
}

TEST(ConvolveClamped, OnePixelPlaneIsThePixelTimesTheKernelSum) {
  RowWorkers one_worker(1);
  const std::vector<float> kernel = random_values(5 * 5, 9);
  double total = 0;
  for (float v : kernel) total += v;
  float pixel = 0.75f;
  // Every tap of a 1 x 1 plane clamps onto its one pixel, so the result is 0.75 times the sum of
  // the 25 random kernel cells.
  convolve_clamped(&pixel, 1, 1, kernel.data(), 5, nullptr, one_worker);
  EXPECT_NEAR(pixel, 0.75 * total, 1e-5);
}

TEST(ConvolveClamped, EvenOrNonPositiveKernelSizeLeavesThePlane) {
  RowWorkers one_worker(1);
  const std::vector<float> kernel(16, 1.0f);
  // Zero, negative and even kernel sizes must all leave the 2 x 2 plane as it was.
  for (int ksize : {0, -1, 2, 4}) {
    std::vector<float> plane = {1, 2, 3, 4};
    convolve_clamped(plane.data(), 2, 2, kernel.data(), ksize, nullptr, one_worker);
    EXPECT_EQ(plane, (std::vector<float>{1, 2, 3, 4})) << "ksize " << ksize;
  }
}

TEST(BilinearWeights, TableOfPositions) {
  struct Case {
    float x, y, w00, w01, w10, w11;
  };
  // The fractions are exact in float: (0.25, 0.75) gives w00 = 0.75 * 0.25 = 3/16, w01 = 0.75 *
  // 0.75 = 9/16, w10 = 0.25 * 0.25 = 1/16 and w11 = 3/16; whole coordinates put all the weight on
  // w00.
  for (const Case& c : std::vector<Case>{{6, 4, 1, 0, 0, 0},
                                         {0, 0, 1, 0, 0, 0},
                                         {0.25f, 0.75f, 3 / 16.f, 9 / 16.f, 1 / 16.f, 3 / 16.f},
                                         {3.5f, 2.125f, 7 / 16.f, 1 / 16.f, 7 / 16.f, 1 / 16.f},
                                         {257.0f, 0.5f, 0.5f, 0.5f, 0, 0}}) {
    BilinearWeights w;
    bilinear_weights(w, c.x, c.y);
    EXPECT_EQ(w.w00, c.w00) << c.x << ", " << c.y;
    EXPECT_EQ(w.w01, c.w01) << c.x << ", " << c.y;
    EXPECT_EQ(w.w10, c.w10) << c.x << ", " << c.y;
    EXPECT_EQ(w.w11, c.w11) << c.x << ", " << c.y;
  }
}

TEST(BilinearWeights, SumToOne) {
  // Includes a fraction just under a whole number and coordinates far above 1, where a float keeps
  // fewer fractional digits.
  for (float x : {0.1f, 2.3f, 255.99998f, 1000.7f}) {
    for (float y : {0.0f, 0.3f, 6.9f, 31.333f}) {
      BilinearWeights w;
      bilinear_weights(w, x, y);
      EXPECT_NEAR(double(w.w00) + w.w01 + w.w10 + w.w11, 1.0, 1e-6) << x << ", " << y;
    }
  }
}

}  // namespace
