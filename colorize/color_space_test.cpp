/*
 * Checks exact values for black, white and red, exact gray for neutral chroma, the absence of
 * clamping, the luminance shared by every routine and an approximate YIQ round trip.
 */
#include "colorize/color_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {
// Wraps one pixel as one-element planes.
Yuv yuv_of(float r, float g, float b) { return rgb_to_yuv({r}, {g}, {b}); }
Yiq yiq_of(float r, float g, float b) { return rgb_to_yiq({r}, {g}, {b}); }
}  // namespace

TEST(ColorSpace, BlackWhiteAndRed) {
  const Yuv black = yuv_of(0, 0, 0);
  EXPECT_EQ(black.y[0], 0.0f);
  EXPECT_EQ(black.u[0], 0.5f);
  EXPECT_EQ(black.v[0], 0.5f);
  const Yiq black_yiq = yiq_of(0, 0, 0);
  EXPECT_EQ(black_yiq.i[0], 0.0f);
  EXPECT_EQ(black_yiq.q[0], 0.0f);

  const Yuv white = yuv_of(1, 1, 1);
  EXPECT_EQ(white.y[0], 1.0f);
  EXPECT_EQ(white.u[0], 0.5f);
  EXPECT_EQ(white.v[0], 0.5f);
  const Yiq white_yiq = yiq_of(1, 1, 1);
  EXPECT_EQ(white_yiq.i[0], 0.0f);
  // The Q coefficients do not cancel in double precision; single-precision steps would give 0.
  EXPECT_EQ(white_yiq.q[0], -std::ldexp(1.0f, -26));

  const Yuv red = yuv_of(1, 0, 0);
  // 0.299f widened, times 1, plus two zero terms, rounds back to 0.299f exactly.
  EXPECT_EQ(red.y[0], 0.299f);
  EXPECT_EQ(red.u[0], 0.331f);
  EXPECT_EQ(red.v[0], 1.0f);
  const Yiq red_yiq = yiq_of(1, 0, 0);
  EXPECT_EQ(red_yiq.i[0], 0.596f);
  EXPECT_EQ(red_yiq.q[0], 0.212f);
}

TEST(ColorSpace, NeutralChromaGivesGrayExactly) {
  for (float y : {0.0f, 0.1f, 0.37254903f, 0.5f, 0.99f, 1.0f}) {
    const Rgb from_yuv = yuv_to_rgb(y, 0.5f, 0.5f);
    EXPECT_EQ(from_yuv.r, y);
    EXPECT_EQ(from_yuv.g, y);
    EXPECT_EQ(from_yuv.b, y);
    Plane r{y}, g{0.0f}, b{0.0f};
    yiq_to_rgb(r, g, b);
    EXPECT_EQ(r[0], y);
    EXPECT_EQ(g[0], y);
    EXPECT_EQ(b[0], y);
  }
}

TEST(ColorSpace, NothingIsClamped) {
  Plane r{1.0f}, g{0.5f}, b{0.0f};
  yiq_to_rgb(r, g, b);
  // 1 + 0.9563 x 0.5 = 1.47815, above 1.
  EXPECT_NEAR(r[0], 1.478, 0.001);
  // V = 0 - 0.5 = -0.5, so R = 0.5 - 1.4075 x 0.5 = -0.20375, below 0.
  EXPECT_NEAR(yuv_to_rgb(0.5f, 1.0f, 0.0f).r, -0.20375, 0.0001);
}

TEST(ColorSpace, BothSpacesShareTheLuminanceBitForBit) {
  // The fixed seed gives the same thousand random pixels on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Plane r(1000), g(1000), b(1000);
  for (size_t k = 0; k < r.size(); ++k) r[k] = unit(rng), g[k] = unit(rng), b[k] = unit(rng);
  const Yuv yuv = rgb_to_yuv(r, g, b);
  const Yiq yiq = rgb_to_yiq(r, g, b);
  EXPECT_EQ(yuv.y, yiq.y);
  EXPECT_EQ(luminance_plane(r, g, b), yuv.y);
}

TEST(ColorSpace, YiqRoundTripInPlace) {
  Plane r{0.8f, 0.1f}, g{0.3f, 0.9f}, b{0.2f, 0.4f};
  Yiq yiq = rgb_to_yiq(r, g, b);
  // Converting back in place leaves R, G and B in the y, i and q planes respectively.
  yiq_to_rgb(yiq.y, yiq.i, yiq.q);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(yiq.y[k], r[k], 2e-3);
    EXPECT_NEAR(yiq.i[k], g[k], 2e-3);
    EXPECT_NEAR(yiq.q[k], b[k], 2e-3);
  }
}
