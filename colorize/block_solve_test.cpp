/*
 * Checks solve_block end to end on small blocks and solve_chroma_planes on hand-built
 * compressed-column matrices. A Block holds a gray plane, used as all three gray channels, and a
 * marked copy that tests recolour. The solve helper runs solve_block and collects all console text
 * through print. Expected colours are made by pairing the gray Y with a chosen chroma and putting
 * it through yiq_to_rgb, so they can be compared with the R, G and B that solve_block leaves in
 * result_y, result_i and result_q. The last test reaches singular factorizations and overflowing
 * solutions through matrices built directly.
 */
#include "colorize/block_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "colorize/color_space.h"

namespace {

// Printed once per block through print, so every expected text starts with it.
const std::string kProgress = "\nStarting solving matrix ( within 2 minutes)\n";

// A block whose gray image is `gray` in all three channels and whose marked image equals it
// except at the pixels a test colours.
struct Block {
  int32_t width, height;
  Plane gray, marked_r, marked_g, marked_b;
  Block(int32_t w, int32_t h, const Plane& values)
      : width(w), height(h), gray(values), marked_r(values), marked_g(values), marked_b(values) {}
  // `index` is a row-major plane index, not a column-major pixel number.
  void mark(size_t index, float r, float g, float b) {
    marked_r[index] = r;
    marked_g[index] = g;
    marked_b[index] = b;
  }
};

struct Solved {
  AffinitySystem system;
  std::string out;
};

// If no system comes back the test fails here, and an empty system is returned so the later checks
// still run and report.
Solved solve(const Block& block) {
  std::string error, out;
  std::optional<AffinitySystem> system = solve_block(
      block.gray, block.gray, block.gray, block.marked_r, block.marked_g, block.marked_b,
      block.width, block.height, kProgress, [&](const std::string& text) { out += text; }, error);
  EXPECT_TRUE(system.has_value()) << error;
  return {system ? std::move(*system) : AffinitySystem{}, out};
}

std::string solve_lines(int n, bool failed) {
  const std::string one =
      "Solve Matrix: " + std::to_string(n) + "\n" + (failed ? "Solver Failed\n" : "");
  return one + one;
}

// R, G and B of gray Y with the given chroma planes.
Plane rgb(const Plane& gray, Plane i, Plane q, int channel) {
  Plane y = rgb_to_yiq(gray, gray, gray).y;
  yiq_to_rgb(y, i, q);
  return channel == 0 ? y : channel == 1 ? i : q;
}

// Every equation is its diagonal 1 alone, so the solution equals the right-hand side: the marked
// chroma, exactly.
TEST(SolveBlock, AllConstrainedKeepsTheMarkedChromaAtEveryPixel) {
  // w = 3, h = 2: pixel number 4 is row 0, column 2, plane index 2; every pixel differs.
  Block block(3, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  for (size_t k = 0; k < 6; ++k) block.mark(k, 0.9f - 0.1f * float(k), 0.15f * float(k), 0.3f);
  const Solved s = solve(block);
  EXPECT_EQ(s.out, kProgress + solve_lines(6, false));
  const Yiq marked = rgb_to_yiq(block.marked_r, block.marked_g, block.marked_b);
  EXPECT_EQ(s.system.result_y, rgb(block.gray, marked.i, marked.q, 0));
  EXPECT_EQ(s.system.result_i, rgb(block.gray, marked.i, marked.q, 1));
  EXPECT_EQ(s.system.result_q, rgb(block.gray, marked.i, marked.q, 2));
}

// With no seed both right-hand sides are zero, so no factorization runs and the singular matrix
// never fails; zero chroma leaves R, G and B equal to the gray Y.
TEST(SolveBlock, WithoutSeedsTheBlockStaysGrayAndNoSolveFails) {
  // 2 x 1 gives the exactly singular matrix [1 -1; -1 1].
  for (auto [w, h] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 1}, {3, 2}, {5, 4}}) {
    Plane gray(size_t(w * h));
    for (size_t k = 0; k < gray.size(); ++k) gray[k] = 0.1f + 0.05f * float(k % 7);
    const Solved s = solve(Block(w, h, gray));
    EXPECT_EQ(s.out, kProgress + solve_lines(w * h, false)) << w << "x" << h;
    const Plane y = rgb_to_yiq(gray, gray, gray).y;
    EXPECT_EQ(s.system.result_y, y) << w << "x" << h;
    EXPECT_EQ(s.system.result_i, y) << w << "x" << h;
    EXPECT_EQ(s.system.result_q, y) << w << "x" << h;
  }
}

// The one equation is x = b, so the pixel keeps the marked colour's chroma under the gray Y.
TEST(SolveBlock, SingleSeededPixelTakesItsMarkedColourChroma) {
  Block block(1, 1, {0.4f});
  block.mark(0, 0.8f, 0.3f, 0.1f);
  const Solved s = solve(block);
  EXPECT_EQ(s.out, kProgress + solve_lines(1, false));
  const Yiq marked = rgb_to_yiq(block.marked_r, block.marked_g, block.marked_b);
  EXPECT_EQ(s.system.result_y, rgb(block.gray, marked.i, marked.q, 0));
  EXPECT_EQ(s.system.result_i, rgb(block.gray, marked.i, marked.q, 1));
  EXPECT_EQ(s.system.result_q, rgb(block.gray, marked.i, marked.q, 2));
}

// Pixel 1's equation is x1 - wL x0 - wR x2 = 0 with x0 and x2 fixed by the seeds, so x1 is the
// weighted mean wL x0 + wR x2.
TEST(SolveBlock, UnseededPixelTakesTheWeightedMeanOfItsNeighbours) {
  // One row: seeds at both ends, the middle pixel nearer in luminance to the left seed.
  for (auto [w, h] : std::vector<std::pair<int32_t, int32_t>>{{3, 1}, {1, 3}}) {
    Block block(w, h, {0.25f, 0.35f, 0.75f});
    block.mark(0, 0.6f, 0.2f, 0.1f);
    block.mark(2, 0.5f, 0.7f, 0.9f);
    const Solved s = solve(block);
    EXPECT_EQ(s.out, kProgress + solve_lines(3, false));

    // The entries are built again because solve_block gives back the system with its entry arrays
    // released.
    const AffinitySystem weights =
        build_affinity_entries(block.gray, block.gray, block.gray, block.marked_r, block.marked_g,
                               block.marked_b, w, h, "", [](const std::string&) {});
    // Equation of pixel 1: its two neighbours first, then the diagonal.
    ASSERT_EQ(weights.entry_rows[1], 1);
    // Pixel 0 is seeded and emits only its diagonal at entry 0, so entries 1 and 2 are pixel 1's
    // left and right weights.
    const double left = -weights.entry_values[1], right = -weights.entry_values[2];
    ASSERT_GT(left, right);
    // Copies the marked chroma, which the seeds keep; only pixel 1's value is replaced by the
    // expected mean.
    Plane i = weights.i, q = weights.q;
    i[1] = static_cast<float>(left * weights.i[0] + right * weights.i[2]);
    q[1] = static_cast<float>(left * weights.q[0] + right * weights.q[2]);
    const Plane r = rgb(block.gray, i, q, 0), g = rgb(block.gray, i, q, 1),
                b = rgb(block.gray, i, q, 2);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(s.system.result_y[k], r[k], 1e-6) << w << "x" << h << " pixel " << k;
      EXPECT_NEAR(s.system.result_i[k], g[k], 1e-6) << w << "x" << h << " pixel " << k;
      EXPECT_NEAR(s.system.result_q[k], b[k], 1e-6) << w << "x" << h << " pixel " << k;
    }
  }
}

// Every unconstrained equation's weights sum to 1, so one constant chroma satisfies all of them as
// well as every seed of that colour, and the whole block takes the seed's chroma.
TEST(SolveBlock, SeedChromaSpreadsOverTheWholeBlock) {
  const int32_t w = 9, h = 7;
  Plane gray(size_t(w * h));
  for (size_t k = 0; k < gray.size(); ++k) gray[k] = 0.2f + 0.6f * float((k * 5) % 11) / 11.0f;
  Block block(w, h, gray);
  const Rgb seed = {0.9f, 0.4f, 0.1f};
  // Seeds at plane indices 0, 30 and 62, the first, a middle and the last of the 63 pixels.
  for (size_t k : {size_t(0), size_t(30), size_t(62)}) block.mark(k, seed.r, seed.g, seed.b);
  const Solved s = solve(block);
  EXPECT_EQ(s.out, kProgress + solve_lines(w * h, false));
  const Yiq seed_yiq = rgb_to_yiq({seed.r}, {seed.g}, {seed.b});
  const Plane r =
      rgb(gray, Plane(gray.size(), seed_yiq.i[0]), Plane(gray.size(), seed_yiq.q[0]), 0);
  const Plane b =
      rgb(gray, Plane(gray.size(), seed_yiq.i[0]), Plane(gray.size(), seed_yiq.q[0]), 2);
  for (size_t k = 0; k < gray.size(); ++k) {
    EXPECT_NEAR(s.system.result_y[k], r[k], 1e-5) << "pixel " << k;
    EXPECT_NEAR(s.system.result_q[k], b[k], 1e-5) << "pixel " << k;
  }
}

TEST(SolveBlock, FailedSolvesLeaveTheBlockWithoutChromaAndGoOn) {
  // A luminance that is not a number poisons the matrix; both solves fail.
  Block block(2, 2, {0.3f, NAN, 0.5f, 0.6f});
  block.mark(0, 0.9f, 0.1f, 0.1f);
  const Solved s = solve(block);
  EXPECT_EQ(s.out, kProgress + solve_lines(4, true));
  const Plane y = rgb_to_yiq(block.gray, block.gray, block.gray).y;
  // The not-a-number pixel at plane index 1 is left out, and every other pixel keeps the gray Y in
  // all three channels because both chroma planes stay at zero.
  for (size_t k : {size_t(0), size_t(2), size_t(3)}) {
    EXPECT_EQ(s.system.result_y[k], y[k]) << "pixel " << k;
    EXPECT_EQ(s.system.result_i[k], y[k]) << "pixel " << k;
    EXPECT_EQ(s.system.result_q[k], y[k]) << "pixel " << k;
  }
}

// A compressed-column matrix from dense column-major values, zeros left out.
CcsMatrixPtr ccs_from_dense(int32_t n, const std::vector<double>& dense) {
  int32_t nnz = 0;
  for (double v : dense) nnz += v != 0.0;
  CcsMatrixPtr A(taucs_ccs_create(n, n, nnz, TAUCS_DOUBLE));
  int32_t k = 0;
  for (int32_t c = 0; c < n; ++c) {
    for (int32_t r = 0; r < n; ++r)
      if (const double v = dense[size_t(c * n + r)]; v != 0.0) {
        A->row_indices[size_t(k)] = r;
        A->values[size_t(k++)] = v;
      }
    A->column_pointers[size_t(c) + 1] = k;
  }
  return A;
}

// The factorization is made once and shared: when it fails both planes print a failure, while an
// overflowing solution fails only the plane that produced it and the other plane keeps its
// solution.
TEST(SolveChromaPlanes, AFailedFactorizationFailsBothSolvesAndAnUnboundedSolutionOnlyItsOwn) {
  // Two pixels side by side (pixel number = plane index). Solving diag(1e-300, 1) for a
  // chroma of 1e10 gives a solution beyond the range of a double.
  const std::vector<double> singular = {1, -1, -1, 1}, tiny = {1e-300, 0, 0, 1},
                            identity = {1, 0, 0, 1};
  const std::string solve = "Solve Matrix: 2\n", failed = "Solver Failed\n";
  struct Case {
    const char* name;
    std::vector<double> matrix;
    std::vector<int32_t> constrained;
    Plane i, q;
    std::string text;
    Plane result_i, result_q;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // name, matrix, constrained, I, Q, text, result I, result Q
      {"both solved", identity, {0, 1}, {0.5f, -0.25f}, {0.125f, 0.75f},
       solve + solve, {0.5f, -0.25f}, {0.125f, 0.75f}},
      {"factorization fails", singular, {0}, {0.5f, 0}, {0.25f, 0},
       solve + failed + solve + failed, {0, 0}, {0, 0}},
      {"I unbounded", tiny, {0, 1}, {1e10f, 0.5f}, {0, 0.25f},
       solve + failed + solve, {0, 0}, {0, 0.25f}},
      {"Q unbounded", tiny, {0, 1}, {0, 0.25f}, {1e10f, 0.5f},
       solve + solve + failed, {0, 0.25f}, {0, 0}},
      {"no seeds, nothing to solve", singular, {}, {0, 0}, {0, 0},
       solve + solve, {0, 0}, {0, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    AffinitySystem system;
    // With height 1 the pixel number p reads the plane at (p % 1) x 2 + p / 1 = p, so pixel
    // numbers and plane indices coincide.
    system.width = 2;
    system.height = 1;
    system.constrained = c.constrained;
    system.i = c.i;
    system.q = c.q;
    const CcsMatrixPtr A = ccs_from_dense(2, c.matrix);
    std::string text;
    solve_chroma_planes(*A, system, [&](const std::string& t) { text += t; });
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(system.result_i, c.result_i) << c.name;
    EXPECT_EQ(system.result_q, c.result_q) << c.name;
  }
}

}  // namespace
