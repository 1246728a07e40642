/*
 * Tests build_affinity_entries and the single-precision sum and mean by building tiny blocks and
 * comparing the emitted equations entry by entry with EXPECT_EQ, so every weight is checked bit
 * for bit. A Block keeps one gray plane, passed as all three gray channels, and a marked copy that
 * a test recolours pixel by pixel before building. The equation helper gathers the entries whose
 * row is one pixel number, in the order they were produced, and the neighbour helper drops the
 * diagonal from that list. The cases cover single pixels, lines, uniform and reference windows,
 * the mask threshold, fully constrained blocks, entry order and counts, and the progress line.
 */
#include "colorize/affinity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "colorize/color_space.h"

namespace {

// One entry of an equation without its row, since equation() already filters by row; values
// compare with float ==, so any rounding difference fails.
struct Entry {
  int32_t col;
  float value;
  bool operator==(const Entry& o) const { return col == o.col && value == o.value; }
};
// Lets gtest print a mismatching entry list as (column, value) pairs.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "(" << e.col << ", " << e.value << ")";
}

// A block whose gray image is `gray` (rows of the block, row-major) and whose marked image
// equals it except where a test colours a pixel.
struct Block {
  int32_t width, height;
  Plane gray;
  Plane marked_r, marked_g, marked_b;
  // The values are copied into gray and the first two marked planes and moved into the last, so
  // before any mark the marked image equals the gray one and no pixel is constrained.
  Block(int32_t w, int32_t h, Plane values)
      : width(w),
        height(h),
        gray(values),
        marked_r(values),
        marked_g(values),
        marked_b(std::move(values)) {}
  // `index` is a row-major plane index, not a column-major pixel number; a colour that differs
  // from the gray value by more than the threshold makes that pixel constrained.
  void mark(size_t index, float r, float g, float b) {
    marked_r[index] = r;
    marked_g[index] = g;
    marked_b[index] = b;
  }
  // Passing gray for all three gray channels makes the gray image achromatic; by default the
  // progress line is thrown away.
  AffinitySystem build(
      const std::string& progress_line = "",
      const PrintText& print = [](const std::string&) {}) const {
    return build_affinity_entries(gray, gray, gray, marked_r, marked_g, marked_b, width, height,
                                  progress_line, print);
  }
};

// The entries of one equation, in the order they were produced.
std::vector<Entry> equation(const AffinitySystem& s, int32_t row) {
  std::vector<Entry> out;
  for (int64_t e = 0; e < s.entry_count(); ++e)
    if (s.entry_rows[size_t(e)] == row)
      out.push_back({s.entry_cols[size_t(e)], s.entry_values[size_t(e)]});
  return out;
}

// Keeps the negated neighbour weights of `row` in window scan order, leaving out the diagonal
// entry whose column is the row itself.
std::vector<float> neighbour_values(const AffinitySystem& s, int32_t row) {
  std::vector<float> values;
  for (const Entry& e : equation(s, row))
    if (e.col != row) values.push_back(e.value);
  return values;
}

TEST(SumAndMean, RoundToSingleAfterEveryAddition) {
  // Each 5e-8 is less than half the spacing of floats at 1 (2^-23, about 1.19e-7), so rounding
  // after each addition brings the sum back to 1 both times.
  const float values[] = {1.0f, 5e-8f, 5e-8f};
  EXPECT_EQ(sum_of(values, 3), 1.0f);  // a double sum would round up to 1 + 2^-23
  EXPECT_EQ(mean_of(values, 3), static_cast<float>(1.0 / 3.0));
  // With n = 0 the loop never runs, so the sum is its starting 0.
  EXPECT_EQ(sum_of(values, 0), 0.0f);
  const float thirds[] = {0.1f, 0.2f, 0.4f};
  // Rebuilds the same rounding chain by hand: 0.1f + 0.2f added in double and rounded to float,
  // then 0.4f added in double and rounded again.
  const float s = static_cast<float>(double(static_cast<float>(0.1f + double(0.2f))) + 0.4f);
  EXPECT_EQ(sum_of(thirds, 3), s);
  EXPECT_EQ(mean_of(thirds, 3), static_cast<float>(double(s) / 3.0));
}

// A 1 x 1 block has no neighbours, so constrained or not its only entry is the diagonal 1; only
// the constrained count differs.
TEST(BuildAffinityEntries, SinglePixelHasOnlyItsDiagonal) {
  for (bool constrained : {false, true}) {
    Block block(1, 1, {0.3f});
    if (constrained) block.mark(0, 0.9f, 0.1f, 0.2f);
    const AffinitySystem s = block.build();
    EXPECT_EQ(s.entry_rows, std::vector<int32_t>{0});
    EXPECT_EQ(s.entry_cols, std::vector<int32_t>{0});
    EXPECT_EQ(s.entry_values, std::vector<float>{1.0f});
    EXPECT_EQ(s.constrained_count(), constrained ? 1 : 0);
  }
}

TEST(BuildAffinityEntries, EqualLuminancesShareTheWeightEvenly) {
  // With equal luminances every squared difference and the variance are 0, so the spread falls to
  // the 2e-6 floor, each exp(-0) is 1, and normalising gives 1/8, 1/5 or 1/3 for 8, 5 or 3
  // neighbours.
  const AffinitySystem s = Block(3, 3, Plane(9, 0.4f)).build();
  const float eighth = -0.125f, fifth = -static_cast<float>(1.0 / 5.0),
              third = -static_cast<float>(1.0 / 3.0);
  // Pixel numbers are column-major: 4 is the centre, 1, 3, 5, 7 edges, the rest corners.
  const std::vector<std::pair<int32_t, std::vector<float>>> cases = {
      {4, std::vector<float>(8, eighth)},
      {1, std::vector<float>(5, fifth)},
      {3, std::vector<float>(5, fifth)},
      {0, std::vector<float>(3, third)},
      {8, std::vector<float>(3, third)}};
  for (const auto& [pixel, values] : cases)
    EXPECT_EQ(neighbour_values(s, pixel), values) << "pixel " << pixel;
}

// On a 3 x 1 block p = c and on a 1 x 3 block p = r, so both shapes give the same pixel numbers
// and the same equations.
TEST(BuildAffinityEntries, LinesOfOnePixelNumberAlongTheLine) {
  // Gray 0, 0.5, 1 have luminances 0, 0.5, 1 exactly: the middle is equally far from both.
  for (auto [w, h] : std::vector<std::pair<int32_t, int32_t>>{{3, 1}, {1, 3}}) {
    const AffinitySystem s = Block(w, h, {0.0f, 0.5f, 1.0f}).build();
    // An end pixel has one neighbour, and normalising one weight by itself gives exactly 1
    // whatever the spread.
    EXPECT_EQ(equation(s, 0), (std::vector<Entry>{{1, -1.0f}, {0, 1.0f}})) << w << "x" << h;
    EXPECT_EQ(equation(s, 1), (std::vector<Entry>{{0, -0.5f}, {2, -0.5f}, {1, 1.0f}}))
        << w << "x" << h;
    EXPECT_EQ(equation(s, 2), (std::vector<Entry>{{1, -1.0f}, {2, 1.0f}})) << w << "x" << h;
  }
}

// Trace: squared difference 0.81, spread raised to the first floor 0.81 / -ln 0.01, about 0.176,
// so the raw weight is about 0.01; dividing it by itself still gives exactly 1.
TEST(BuildAffinityEntries, OneNeighbourTakesTheWholeWeight) {
  for (auto [w, h] : std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {1, 2}}) {
    const AffinitySystem s = Block(w, h, {0.05f, 0.95f}).build();
    EXPECT_EQ(equation(s, 0), (std::vector<Entry>{{1, -1.0f}, {0, 1.0f}}));
    EXPECT_EQ(equation(s, 1), (std::vector<Entry>{{0, -1.0f}, {1, 1.0f}}));
  }
}

// Centre pixel t of a 3 x 3 window with its eight neighbours given in scan order; expected
// values computed independently, rounding to single precision at the documented points.
struct WindowCase {
  // Centre luminance, its eight neighbours in scan order, and the expected negated weights in the
  // same order.
  std::string name;
  float t;
  std::vector<float> neighbours;
  std::vector<float> values;
};

// Each case surrounds t with its neighbours in a 3 x 3 block and compares the centre's whole
// equation with the listed weights followed by the diagonal 1. In the first-floor cases the
// variance-based spread is below the floor set by the nearest neighbour; in the second-floor case
// neighbours equal to t make dmin 0, so only the 2e-6 floor applies.
TEST(BuildAffinityEntries, WindowWeightsMatchReferenceBitForBit) {
  const float a = -0x1.3d4e8p-2f, b = -0x1.acd946p-15f, c = -0x1.1fb12cp-5f;
  const float near = -0x1.f22392p-3f, far = -0x1.bb8d74p-8f;
  const float equal = -0x1.0cbd7cp-3f, off = -0x1.4da334p-4f;
  const float eighth_up = -0x1.000002p-3f;
  // A byte value v as float v / 255.
  const auto byte = [](int v) { return static_cast<float>(v / 255.0); };
  const std::vector<WindowCase> cases = {
      {"worked example",
       0.2f,
       {0.2f, 0.2f, 0.2f, 0.8f, 0.8f, 0.8f, 0.5f, 0.5f},
       {a, a, a, b, b, b, c, c}},
      {"first floor",
       0.0f,
       {1.0f, 0.75f, 1.0f, 0.75f, 0.75f, 1.0f, 0.75f, 1.0f},
       {far, near, far, near, near, far, near, far}},
      {"first floor, equal neighbours", 0.0f, std::vector<float>(8, 1.0f),
       std::vector<float>(8, eighth_up)},
      {"photo bytes, where the roundings show",
       byte(151),
       {byte(138), byte(137), byte(149), byte(150), byte(155), byte(140), byte(156), byte(145)},
       {-0x1.54c32cp-11f, -0x1.f8978ep-13f, -0x1.20c6c4p-2f, -0x1.427d0ap-2f, -0x1.73595ap-3f,
        -0x1.f2757ep-9f, -0x1.0aa3d4p-3f, -0x1.63bcd8p-4f}},
      {"second floor",
       0.5f,
       {0.5f, 0.5f, 0.5f, 0.5f, 0.5f + 1.0f / 1024, 0.5f, 0.5f, 0.5f},
       {equal, equal, equal, equal, off, equal, equal, equal}},
  };
  for (const WindowCase& wc : cases) {
    const std::vector<float>& n = wc.neighbours;
    // The neighbours go around t in row-major plane order; on a 3 x 3 block the centre is pixel
    // number 4 in either numbering.
    Block block(3, 3, {n[0], n[1], n[2], n[3], wc.t, n[4], n[5], n[6], n[7]});
    const AffinitySystem s = block.build();
    // Scan order (0,0) (0,1) (0,2) (1,0) (1,2) (2,0) (2,1) (2,2) as pixel numbers c x 3 + r.
    const std::vector<int32_t> cols = {0, 3, 6, 1, 7, 2, 5, 8};
    std::vector<Entry> expected;
    for (size_t k = 0; k < 8; ++k) expected.push_back({cols[k], wc.values[k]});
    // The builder emits the neighbour entries first and the diagonal last.
    expected.push_back({4, 1.0f});
    EXPECT_EQ(equation(s, 4), expected) << wc.name;
  }
}

// The sum of absolute channel differences must exceed 0.01 in double. The float 0.01f lies just
// below the double 0.01, so it stays unconstrained while the next float up does not. In bytes,
// 2/255 and 1/255 + 1/255 are about 0.0078, while 3/255 and three steps of 1/255 are about 0.0118.
TEST(BuildAffinityEntries, ConstraintNeedsADifferenceAboveOneHundredth) {
  struct MaskCase {
    std::string name;
    float gray;
    Rgb marked;
    bool constrained;
  };
  const auto byte = [](int v) { return static_cast<float>(v / 255.0); };
  const float just_over = std::nextafter(0.01f, 1.0f);
  const std::vector<MaskCase> cases = {
      {"equal", 0.5f, {0.5f, 0.5f, 0.5f}, false},
      {"single-precision 0.01", 0.0f, {0.01f, 0.0f, 0.0f}, false},
      {"next float above", 0.0f, {just_over, 0.0f, 0.0f}, true},
      {"bytes 2 apart", byte(100), {byte(102), byte(100), byte(100)}, false},
      {"bytes 1+1 apart", byte(100), {byte(101), byte(99), byte(100)}, false},
      {"bytes 3 apart", byte(100), {byte(97), byte(100), byte(100)}, true},
      {"bytes 1+1+1 apart", byte(100), {byte(101), byte(99), byte(101)}, true},
  };
  for (const MaskCase& mc : cases) {
    Block block(1, 1, {mc.gray});
    block.mark(0, mc.marked.r, mc.marked.g, mc.marked.b);
    EXPECT_EQ(block.build().constrained_count(), mc.constrained ? 1 : 0) << mc.name;
  }
}

// When every pixel is constrained no neighbour entries are made, so the entries are the diagonal
// in pixel order and the constrained list is 0 to 5.
TEST(BuildAffinityEntries, AllConstrainedGivesTheDiagonalOnly) {
  Block block(3, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  for (size_t k = 0; k < 6; ++k) block.mark(k, 0.9f, 0.1f * float(k), 0.2f);
  const AffinitySystem s = block.build();
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.constrained, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(s.entry_rows, s.constrained);
  EXPECT_EQ(s.entry_cols, s.constrained);
  EXPECT_EQ(s.entry_values, std::vector<float>(6, 1.0f));

  const Yiq gray = rgb_to_yiq(block.gray, block.gray, block.gray);
  const Yiq marked = rgb_to_yiq(block.marked_r, block.marked_g, block.marked_b);
  EXPECT_EQ(s.i, marked.i);
  EXPECT_EQ(s.q, marked.q);
  EXPECT_EQ(s.result_y, gray.y);
  EXPECT_EQ(s.result_i, Plane(6, 0.0f));
  EXPECT_EQ(s.result_q, Plane(6, 0.0f));
}

// Plane index 1 is row 0, column 1, pixel number 2: its own equation is only the diagonal, yet it
// still appears as a neighbour column in the equations around it.
TEST(BuildAffinityEntries, EquationsListNeighboursInScanOrderThenTheDiagonal) {
  // w = 3, h = 2: pixel (r, c) is c x 2 + r. Pixel 2 (row 0, column 1) is constrained.
  Block block(3, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  block.mark(1, 0.9f, 0.1f, 0.1f);
  const AffinitySystem s = block.build();
  EXPECT_EQ(s.constrained, std::vector<int32_t>{2});
  const auto cols_of = [&](int32_t row) {
    std::vector<int32_t> cols;
    for (const Entry& e : equation(s, row)) cols.push_back(e.col);
    return cols;
  };
  EXPECT_EQ(cols_of(0), (std::vector<int32_t>{2, 1, 3, 0}));
  EXPECT_EQ(cols_of(2), (std::vector<int32_t>{2}));
  // Pixel 3 (row 1, column 1) reaches all three columns: scan (0,0) (0,1) (0,2) (1,0) (1,2) gives
  // 0, 2, 4, 1, 5, then its diagonal.
  EXPECT_EQ(cols_of(3), (std::vector<int32_t>{0, 2, 4, 1, 5, 3}));
  EXPECT_EQ(cols_of(5), (std::vector<int32_t>{2, 4, 3, 5}));
  // Equations come in increasing pixel number, each one contiguous.
  EXPECT_EQ(s.entry_rows, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 3, 3, 3,
                                                3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5}));
}

// Since 7 and 12 share no factor, (k x 7) % 12 gives twelve different gray values, so no two
// neighbours get equal luminance by accident.
TEST(BuildAffinityEntries, NoConstraintGivesEveryPixelItsNeighbours) {
  const int32_t w = 4, h = 3;
  Plane gray(size_t(w * h));
  for (size_t k = 0; k < gray.size(); ++k) gray[k] = 0.05f * float((k * 7) % 12);
  const AffinitySystem s = Block(w, h, gray).build();
  EXPECT_EQ(s.constrained_count(), 0);
  // 4 corners x (3 + 1), 6 edge pixels x (5 + 1), 2 inner pixels x (8 + 1).
  EXPECT_EQ(s.entry_count(), 70);
  EXPECT_EQ(s.entry_cols.size(), 70u);
  EXPECT_EQ(s.entry_values.size(), 70u);
  EXPECT_EQ(s.entry_rows.capacity(), 70u);  // the 9N working room is given back

  // Within each matrix column the rows arrive strictly increasing; each equation's
  // neighbour weights sum to 1.
  std::vector<int32_t> last_row(size_t(w * h), -1);
  for (int64_t e = 0; e < s.entry_count(); ++e) {
    const int32_t row = s.entry_rows[size_t(e)], col = s.entry_cols[size_t(e)];
    EXPECT_GT(row, last_row[size_t(col)]) << "column " << col;
    last_row[size_t(col)] = row;
  }
  for (int32_t p = 0; p < w * h; ++p) {
    double sum = 0.0;
    for (float v : neighbour_values(s, p)) sum += v;
    // Each equation's normalised weights are stored as negatives, so their sum is -1 up to float
    // rounding.
    EXPECT_NEAR(sum, -1.0, 1e-6) << "pixel " << p;
  }
}

// Every call to print is appended, so a second print of the line would show up as a doubled
// string.
TEST(BuildAffinityEntries, PrintsTheProgressLineOnce) {
  Block block(2, 2, {0.1f, 0.2f, 0.3f, 0.4f});
  std::string printed;
  block.build("\nStarting solving matrix ( each within 2 minutes)   (3/12)\n",
              [&](const std::string& text) { printed += text; });
  EXPECT_EQ(printed, "\nStarting solving matrix ( each within 2 minutes)   (3/12)\n");
}

}  // namespace
