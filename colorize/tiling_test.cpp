/*
 * Tests tile geometry for sizes at and around the 512 edge, checks that cutting and joining move
 * every pixel to and from its place, and checks that several workers print the same text and give
 * the same planes as one.
 */
#include "colorize/tiling.h"

#include <gtest/gtest.h>

#include <numeric>

TEST(Tiling, Geometry) {
  struct Case {
    int32_t hw, hh;
    bool tiled;
    int32_t rows, columns, last_width, last_height;
  };
  // Images no larger than 512 each way stay untiled; one pixel more on either side adds a tile row
  // or column whose last size is 1.
  for (const Case& c : {Case{512, 512, false, 0, 0, 0, 0},
                        {512, 2, false, 0, 0, 0, 0},
                        {513, 512, true, 1, 2, 1, 512},
                        {512, 513, true, 2, 1, 512, 1},
                        {513, 513, true, 2, 2, 1, 1},
                        {1024, 1024, true, 2, 2, 512, 512},
                        {600, 400, true, 1, 2, 88, 400},
                        {400, 600, true, 2, 1, 400, 88},
                        {1200, 700, true, 2, 3, 176, 188}}) {
    const TileGrid g = plan_tiles(c.hw, c.hh);
    SCOPED_TRACE(std::to_string(c.hw) + " x " + std::to_string(c.hh));
    EXPECT_EQ(g.tiled, c.tiled);
    if (!c.tiled) continue;
    EXPECT_EQ(g.tile_rows, c.rows);
    EXPECT_EQ(g.tile_columns, c.columns);
    EXPECT_EQ(g.tile_count, c.rows * c.columns);
    EXPECT_EQ(g.last_column_width, c.last_width);
    EXPECT_EQ(g.last_row_height, c.last_height);
    // The tile widths and heights must add up to the full size.
    int32_t width_sum = 0, height_sum = 0;
    for (int32_t tc = 0; tc < g.tile_columns; ++tc) width_sum += tile_width_of(g, tc);
    for (int32_t tr = 0; tr < g.tile_rows; ++tr) height_sum += tile_height_of(g, tr);
    EXPECT_EQ(width_sum, c.hw);
    EXPECT_EQ(height_sum, c.hh);
  }
}

TEST(Tiling, CutAndJoinPlaceEveryPixelOnce) {
  // 1200 x 700: tile 3 (index 2) is the bottom-right tile, tile 4 (index 3) the top-left.
  const int32_t hw = 1200, hh = 700;
  TileGrid g = plan_tiles(hw, hh);
  Plane full(size_t(hw) * hh);
  // Each pixel holds its own index. The largest, 839999, is exact in a float, so the checks below
  // can compare with equality.
  std::iota(full.begin(), full.end(), 0.0f);
  Plane gray(full.size());
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = -full[i];
  cut_tiles(g, full, full, full, gray, hw);
  ASSERT_EQ(g.tile_marked_r.size(), 6u);
  EXPECT_EQ(g.tile_marked_r[2].size(), 176u * 512u);
  // Tile 2 is row 0, column 2, whose origin is 2 x 512 = 1024.
  EXPECT_EQ(g.tile_marked_r[2][0], float(1024));
  EXPECT_EQ(g.tile_marked_r[3].size(), 512u * 188u);
  EXPECT_EQ(g.tile_marked_r[3][0], float(512 * hw));
  EXPECT_EQ(g.tile_gray[0][size_t(511 * 512 + 511)], -float(511 * hw + 511));
  // Tile 5 is the last tile, so its last pixel is the full plane's last pixel.
  EXPECT_EQ(g.tile_marked_b[5].back(), full.back());

  // Joining the cut planes back gives the full plane again.
  g.tile_result_r = g.tile_marked_r;
  g.tile_result_g = g.tile_marked_g;
  // The blue results come from the gray tiles, so the joined blue plane must equal gray.
  g.tile_result_b = g.tile_gray;
  Plane r(full.size(), -1.0f), gg(full.size(), -1.0f), b(full.size(), -1.0f);
  join_tiles(g, r, gg, b, hw);
  EXPECT_EQ(r, full);
  EXPECT_EQ(gg, full);
  EXPECT_EQ(b, gray);
  EXPECT_TRUE(g.tile_result_r[0].empty());
}

namespace {
// Solves the tiles of a `hw` x `hh` image with a pattern of seeds on `workers` workers and
// gives the printed text followed by the joined R, G and B planes.
std::pair<std::string, std::vector<Plane>> solve_pattern(int32_t hw, int32_t hh, int workers) {
  Plane gray(size_t(hw) * hh), r(gray.size()), g(gray.size()), b(gray.size());
  for (int32_t row = 0; row < hh; ++row)
    for (int32_t col = 0; col < hw; ++col) {
      const size_t i = size_t(row) * hw + col;
      // Gray repeats a pattern between 0.2 and 0.8. Seeds sit on every fourth row and column and
      // take colours from their row and column.
      gray[i] = 0.2f + 0.6f * float((row * 5 + col * 3) % 17) / 17.0f;
      const bool seed = row % 4 == 1 && col % 4 == 2;
      r[i] = seed ? float(col % 7) / 7.0f : gray[i];
      g[i] = seed ? 0.5f : gray[i];
      b[i] = seed ? float(row % 5) / 5.0f : gray[i];
    }
  TileGrid grid = plan_tiles(hw, hh);
  cut_tiles(grid, r, g, b, gray, hw);
  std::string error;
  testing::internal::CaptureStdout();
  const bool solved = solve_tiles(grid, workers, error);
  // Flushed before the capture ends, so text still in stdout's buffer is included.
  std::fflush(stdout);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(solved) << error;
  join_tiles(grid, r, g, b, hw);
  return {text, {r, g, b}};
}
}  // namespace

TEST(Tiling, SolvingOnSeveralWorkersGivesTheSameTextAndPlanes) {
  // Three tiles each way: fewer workers than tiles, as many, and more.
  for (auto [hw, hh] : std::vector<std::pair<int32_t, int32_t>>{{1030, 12}, {12, 1030}}) {
    const auto serial = solve_pattern(hw, hh, 1);
    ASSERT_NE(serial.first.find("(3/3)"), std::string::npos) << serial.first;
    for (int workers : {2, 3, 6}) {
      const auto parallel = solve_pattern(hw, hh, workers);
      // Equal text shows that the tiles' console text comes out in tile order whatever the number
      // of workers.
      EXPECT_EQ(parallel.first, serial.first) << workers << " workers";
      EXPECT_TRUE(parallel.second == serial.second) << workers << " workers";
    }
  }
}
