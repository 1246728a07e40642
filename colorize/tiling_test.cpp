#include "colorize/tiling.h"

#include <gtest/gtest.h>

#include <numeric>

TEST(Tiling, Geometry) {
  struct Case {
    int32_t hw, hh;
    bool tiled;
    int32_t rows, columns, last_width, last_height;
  };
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
  std::iota(full.begin(), full.end(), 0.0f);
  Plane gray(full.size());
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = -full[i];
  cut_tiles(g, full, full, full, gray, hw);
  ASSERT_EQ(g.tile_marked_r.size(), 6u);
  EXPECT_EQ(g.tile_marked_r[2].size(), 176u * 512u);
  EXPECT_EQ(g.tile_marked_r[2][0], float(1024));
  EXPECT_EQ(g.tile_marked_r[3].size(), 512u * 188u);
  EXPECT_EQ(g.tile_marked_r[3][0], float(512 * hw));
  EXPECT_EQ(g.tile_gray[0][size_t(511 * 512 + 511)], -float(511 * hw + 511));
  EXPECT_EQ(g.tile_marked_b[5].back(), full.back());

  // Joining the cut planes back gives the full plane again.
  g.tile_result_r = g.tile_marked_r;
  g.tile_result_g = g.tile_marked_g;
  g.tile_result_b = g.tile_gray;
  Plane r(full.size(), -1.0f), gg(full.size(), -1.0f), b(full.size(), -1.0f);
  join_tiles(g, r, gg, b, hw);
  EXPECT_EQ(r, full);
  EXPECT_EQ(gg, full);
  EXPECT_EQ(b, gray);
  EXPECT_TRUE(g.tile_result_r[0].empty());
}
