#include "colorize/seeding.h"

#include <gtest/gtest.h>

#include <array>

#include "image_io/bmp.h"

namespace {
Yuv zero_planes(size_t n) { return {Plane(n, 0.0f), Plane(n, 0.0f), Plane(n, 0.0f)}; }

// A low-resolution image of one colour per pixel, as YUV.
Yuv low_yuv(const std::vector<std::array<float, 3>>& rgb) {
  Plane r, g, b;
  for (const auto& c : rgb) r.push_back(c[0]), g.push_back(c[1]), b.push_back(c[2]);
  return rgb_to_yuv(r, g, b);
}
}  // namespace

TEST(Seeding, CornerWindowHasNineInsideEntries) {
  const Plane plane(16 * 16, 0.25f);
  std::array<int32_t, 25> indices;
  std::array<float, 25> values;
  gather_window5(indices.data(), values.data(), 0, plane, 0, 16, 16);
  int inside = 0;
  for (int e = 0; e < 25; ++e) {
    if (values[e] == -1.0f) {
      EXPECT_EQ(indices[e], 0) << e;
    } else {
      ++inside;
    }
  }
  EXPECT_EQ(inside, 9);
  // Entry (dy + 2) x 5 + (dx + 2): the last entry is two rows up and two columns right.
  EXPECT_EQ(indices[24], 2 * 16 + 2);
  gather_window5(indices.data(), values.data(), 5, plane, 7, 16, 16);
  EXPECT_EQ(indices[0], 5 * 16 + 3);
  EXPECT_EQ(indices[12], 7 * 16 + 5);
}

TEST(Seeding, UniformGrayPutsEachSeedAtTheLowerLeftOfItsWindow) {
  // Zoom 4: position (y, x) = (4r, 4c) seeds pixel (max(y - 2, 0), max(x - 2, 0)).
  const int32_t lw = 3, lh = 2, z = 4, hw = lw * z, hh = lh * z;
  const Plane gray(size_t(hw * hh), 0.5f);
  std::vector<std::array<float, 3>> colours;
  for (int k = 0; k < lw * lh; ++k) colours.push_back({0.1f * float(k + 1), 0.2f, 0.3f});
  const Yuv low = low_yuv(colours);
  Yuv seeds = zero_planes(gray.size());
  seed_colors(low, gray, hw, hh, double(z), seeds);
  int seeded = 0;
  for (int32_t r = 0; r < lh; ++r)
    for (int32_t c = 0; c < lw; ++c) {
      const size_t at = size_t(std::max(r * z - 2, 0) * hw + std::max(c * z - 2, 0));
      EXPECT_EQ(seeds.y[at], low.y[size_t(r * lw + c)]) << r << "," << c;
      EXPECT_EQ(seeds.u[at], low.u[size_t(r * lw + c)]);
      EXPECT_EQ(seeds.v[at], low.v[size_t(r * lw + c)]);
    }
  for (float y : seeds.y) seeded += y != 0.0f;
  EXPECT_EQ(seeded, lw * lh);
}

TEST(Seeding, LaterPositionsOverwriteAndBlackErases) {
  // Zoom 2 on uniform gray: the four low pixels all land on (0, 0); the last one wins.
  const Plane gray(16, 0.5f);
  {
    const Yuv low =
        low_yuv({{0.2f, 0.4f, 0.6f}, {0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f}, {0.3f, 0.3f, 0.9f}});
    Yuv seeds = zero_planes(16);
    seed_colors(low, gray, 4, 4, 2.0, seeds);
    EXPECT_EQ(seeds.y[0], low.y[3]);
    EXPECT_EQ(seeds.u[0], low.u[3]);
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(seeds.y[i], 0.0f) << i;
  }
  {
    // A black pixel has Y = 0: it leaves no seed and erases the earlier one at its pixel.
    const Yuv low =
        low_yuv({{0.2f, 0.4f, 0.6f}, {0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f}, {0.0f, 0.0f, 0.0f}});
    Yuv seeds = zero_planes(16);
    seed_colors(low, gray, 4, 4, 2.0, seeds);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(seeds.y[i], 0.0f) << i;
  }
}

TEST(Seeding, ChoosesTheClosestLuminanceFirstInScanOrder) {
  // 6 x 6 gray ramp with two pixels that match the seed's luminance exactly: the lower row
  // wins the tie.
  const int32_t w = 6, h = 6;
  Plane gray(size_t(w * h), 0.9f);
  const Yuv low = low_yuv({{0.5f, 0.5f, 0.5f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f},
                           {0.9f, 0.9f, 0.9f}});
  gray[size_t(2 * w + 1)] = low.y[0];
  gray[size_t(1 * w + 2)] = low.y[0];
  gray[size_t(0 * w + 0)] = 0.6f;
  Yuv seeds = zero_planes(gray.size());
  seed_colors(low, gray, w, h, 2.0, seeds);
  EXPECT_EQ(seeds.y[size_t(1 * w + 2)], low.y[0]);
  EXPECT_EQ(seeds.y[size_t(2 * w + 1)], 0.0f);
}

TEST(Seeding, MarkedImageKeepsGrayOrShowsTheSeedColour) {
  const Yuv seeds_src = low_yuv({{200 / 255.0f, 100 / 255.0f, 50 / 255.0f}, {1.0f, 0.0f, 0.0f}});
  const Plane gray{0.3f, 0.4f, 0.5f};
  Yuv seeds{{seeds_src.y[0], 0.0f, seeds_src.y[1]},
            {seeds_src.u[0], 0.7f, seeds_src.u[1]},
            {seeds_src.v[0], 0.2f, seeds_src.v[1]}};
  Plane r(3), g(3), b(3);
  make_marked_image(seeds, gray, r, g, b);
  // Converted to YUV and back, then truncated to bytes by the writer.
  EXPECT_EQ(unit_to_byte(r[0]), 200);
  EXPECT_EQ(unit_to_byte(g[0]), 99);
  EXPECT_EQ(unit_to_byte(b[0]), 49);
  EXPECT_EQ(r[1], 0.4f);
  EXPECT_EQ(g[1], 0.4f);
  EXPECT_EQ(b[1], 0.4f);
  // Pure red comes back a little outside 0..1 and is not clamped here.
  EXPECT_GT(r[2], 1.0f);
  EXPECT_LT(g[2], 0.0f);
  EXPECT_LT(b[2], 0.0f);
}
