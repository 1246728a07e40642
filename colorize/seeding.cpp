/*
 * Builds the seeds of a run: the low image goes to YUV, the high image to a gray luminance plane,
 * and a walk over the high grid in steps of the zoom drops each low pixel's Y, U, V on the
 * closest-luminance pixel of a 5 x 5 window. The walk's counter k takes the low pixels in
 * row-major order. The marked image then shows the seed colour wherever seed Y is not 0.
 */
#include "colorize/seeding.h"

#include <array>
#include <cmath>

namespace {
// A value of -1 marks a window entry outside the plane, and the search skips it.
constexpr float kOutside = -1.0f;

// |v - t| as the square root of the square, rounded to single at each store.
float luminance_distance(float v, float t) {
  const double diff = double(v) - double(t);
  const float square = static_cast<float>(diff * diff);
  return static_cast<float>(std::sqrt(double(square)));
}

// The sum is truncated, so with a whole zoom each step advances by exactly the zoom.
int32_t step(int32_t position, double zoom) { return static_cast<int32_t>(position + zoom); }
}  // namespace

void gather_window5(int32_t* indices, float* values, int32_t x, const Plane& plane, int32_t y,
                    int32_t w, int32_t h) {
  for (int32_t dy = -2; dy <= 2; ++dy)
    for (int32_t dx = -2; dx <= 2; ++dx) {
      const int32_t e = (dy + 2) * 5 + (dx + 2);
      const int32_t yy = y + dy, xx = x + dx;
      if (yy >= 0 && yy < h && xx >= 0 && xx < w) {
        indices[e] = yy * w + xx;
        values[e] = plane[size_t(indices[e])];
      } else {
        // Outside entries point at the centre, which is always inside because x < w and y < h.
        indices[e] = y * w + x;
        values[e] = kOutside;
      }
    }
}

void seed_colors(const Yuv& low, const Plane& gray, int32_t hw, int32_t hh, double zoom,
                 Yuv& seeds) {
  std::array<int32_t, 25> indices;
  std::array<float, 25> values;
  int32_t k = 0;
  for (int32_t y = 0; y < hh; y = step(y, zoom)) {
    for (int32_t x = 0; x < hw; x = step(x, zoom)) {
      gather_window5(indices.data(), values.data(), x, gray, y, hw, hh);
      const float t = low.y[size_t(k)];
      float best = 10000.0f;
      int32_t choice = indices[12];
      for (int e = 0; e < 25; ++e) {
        if (values[e] == kOutside) continue;
        const float d = luminance_distance(values[e], t);
        // Strict < keeps the first of equal distances in window order: the smaller row first, then
        // the smaller column.
        if (d < best) {
          best = d;
          choice = indices[e];
        }
      }
      // Below zoom 5 the windows overlap, so a later position can overwrite an earlier seed; a
      // black low pixel writes Y = 0 and so erases it.
      seeds.y[size_t(choice)] = low.y[size_t(k)];
      seeds.u[size_t(choice)] = low.u[size_t(k)];
      seeds.v[size_t(choice)] = low.v[size_t(k)];
      ++k;
    }
  }
}

void make_marked_image(const Yuv& seeds, const Plane& gray, Plane& marked_r, Plane& marked_g,
                       Plane& marked_b) {
  for (size_t i = 0; i < gray.size(); ++i) {
    // A Y of exactly 0 marks an unseeded pixel.
    if (seeds.y[i] != 0.0f) {
      const Rgb c = yuv_to_rgb(seeds.y[i], seeds.u[i], seeds.v[i]);
      marked_r[i] = c.r;
      marked_g[i] = c.g;
      marked_b[i] = c.b;
    } else {
      marked_r[i] = marked_g[i] = marked_b[i] = gray[i];
    }
  }
}

SeedImages make_seed_images(PlanarImage low, PlanarImage high, double zoom) {
  const Yuv low_yuv = rgb_to_yuv(low.r, low.g, low.b);
  // Clearing each input right after its conversion frees its planes before the next large
  // allocation.
  low = PlanarImage{};
  SeedImages images;
  images.gray = luminance_plane(high.r, high.g, high.b);
  const int32_t hw = high.width, hh = high.height;
  high = PlanarImage{};
  const size_t n = images.gray.size();
  // seed_colors requires seed planes that start at zero.
  Yuv seeds{Plane(n, 0.0f), Plane(n, 0.0f), Plane(n, 0.0f)};
  seed_colors(low_yuv, images.gray, hw, hh, zoom, seeds);
  images.marked_r.resize(n);
  images.marked_g.resize(n);
  images.marked_b.resize(n);
  make_marked_image(seeds, images.gray, images.marked_r, images.marked_g, images.marked_b);
  return images;
}
