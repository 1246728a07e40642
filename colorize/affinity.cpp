#include "colorize/affinity.h"

#include <algorithm>
#include <cmath>

#include "colorize/color_space.h"

namespace {

constexpr double kMaskThreshold = 0.01;
constexpr double kSpreadFactor = 0.6;
constexpr float kDminStart = 1000.0f;
constexpr double kFloorBound = 2e-6;
constexpr float kStoredFloor = 2e-6f;
constexpr int kWindow = 9;

// A pixel is constrained when its marked colour differs from its gray value.
Plane constraint_mask(const Plane& gray_r, const Plane& gray_g, const Plane& gray_b,
                      const Plane& marked_r, const Plane& marked_g, const Plane& marked_b) {
  Plane mask(gray_r.size());
  for (size_t k = 0; k < mask.size(); ++k) {
    const float dr = static_cast<float>(double(gray_r[k]) - double(marked_r[k]));
    const float dg = static_cast<float>(double(gray_g[k]) - double(marked_g[k]));
    const float db = static_cast<float>(double(gray_b[k]) - double(marked_b[k]));
    const float s =
        static_cast<float>((double(std::fabs(dg)) + double(std::fabs(dr))) + double(std::fabs(db)));
    mask[k] = double(s) > kMaskThreshold ? 1.0f : 0.0f;
  }
  return mask;
}

// Pixel numbers in column-major order, so the list comes out increasing.
std::vector<int32_t> constrained_pixels(const Plane& mask, int32_t w, int32_t h) {
  std::vector<int32_t> list;
  for (int32_t c = 0; c < w; ++c)
    for (int32_t r = 0; r < h; ++r)
      if (mask[size_t(r) * w + c] != 0.0f) list.push_back(c * h + r);
  return list;
}

// Pixels in a span of up to three around `index` on an axis of `size` pixels.
int32_t span_of_three(int32_t index, int32_t size) {
  return std::min(size - 1, index + 1) - std::max(0, index - 1) + 1;
}

// The number of entries of the block: one per pixel, plus one per neighbour inside the block
// for every unconstrained pixel.
size_t entry_count_of(const Plane& mask, int32_t w, int32_t h) {
  size_t count = size_t(w) * size_t(h);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c)
      if (mask[size_t(r) * w + c] == 0.0f)
        count += size_t(span_of_three(r, h) * span_of_three(c, w) - 1);
  return count;
}

float squared_difference(float g, float t) {
  const double d = double(g) - double(t);
  return static_cast<float>(d * d);
}

// The Gaussian width of a window: its variance scaled by 0.6, kept at least at the width
// that gives the nearest neighbour a weight of 0.01, and at least 2e-6.
float window_spread(const float* luminances, int m) {
  const float t = luminances[m];
  const float mu = mean_of(luminances, m + 1);
  double squares = 0.0;
  for (int k = 0; k <= m; ++k) {
    const double d = double(luminances[k]) - double(mu);
    squares += d * d;
  }
  const float var = static_cast<float>(squares / double(m + 1));
  float spread = static_cast<float>(double(var) * kSpreadFactor);

  float dmin = kDminStart;
  for (int k = 0; k < m; ++k) {
    const float d = squared_difference(luminances[k], t);
    if (d < dmin) dmin = d;
  }
  const double first_floor = -double(dmin) / std::log(kMaskThreshold);
  if (double(spread) < first_floor) spread = static_cast<float>(first_floor);
  if (double(spread) < kFloorBound) spread = kStoredFloor;
  return spread;
}

// Normalised Gaussian weights of the m neighbours; luminances[m] is the pixel's own.
void neighbour_weights(const float* luminances, int m, float* weights) {
  const float t = luminances[m];
  const float spread = window_spread(luminances, m);
  for (int k = 0; k < m; ++k) {
    const double d = double(luminances[k]) - double(t);
    const float x = static_cast<float>(-((d * d) / double(spread)));
    weights[k] = static_cast<float>(std::exp(double(x)));
  }
  const float sum = sum_of(weights, m);
  for (int k = 0; k < m; ++k) weights[k] = static_cast<float>(double(weights[k]) / double(sum));
}

void append_entry(AffinitySystem& system, int32_t row, int32_t col, float value) {
  system.entry_rows.push_back(row);
  system.entry_cols.push_back(col);
  system.entry_values.push_back(value);
}

// The equation of an unconstrained pixel: minus the weight of each neighbour of its 3 x 3
// window inside the block, in window scan order.
void append_neighbour_entries(AffinitySystem& system, const Plane& y, int32_t r, int32_t c) {
  const int32_t w = system.width, h = system.height, e = c * h + r;
  float luminances[kWindow];
  int32_t columns[kWindow];
  int m = 0;
  for (int32_t rr = std::max(0, r - 1); rr <= std::min(h - 1, r + 1); ++rr) {
    for (int32_t cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); ++cc) {
      if (rr == r && cc == c) continue;
      columns[m] = cc * h + rr;
      luminances[m] = y[size_t(rr) * w + cc];
      ++m;
    }
  }
  luminances[m] = y[size_t(r) * w + c];
  if (m == 0) return;
  float weights[kWindow];
  neighbour_weights(luminances, m, weights);
  for (int k = 0; k < m; ++k) append_entry(system, e, columns[k], -weights[k]);
}

}  // namespace

float mean_of(const float* values, int n) {
  return static_cast<float>(double(sum_of(values, n)) / double(n));
}

float sum_of(const float* values, int n) {
  float s = 0.0f;
  for (int k = 0; k < n; ++k) s = static_cast<float>(double(s) + double(values[k]));
  return s;
}

AffinitySystem build_affinity_entries(const Plane& gray_r, const Plane& gray_g, const Plane& gray_b,
                                      const Plane& marked_r, const Plane& marked_g,
                                      const Plane& marked_b, int32_t width, int32_t height,
                                      const std::string& progress_line, const PrintText& print) {
  const Plane mask = constraint_mask(gray_r, gray_g, gray_b, marked_r, marked_g, marked_b);
  AffinitySystem system;
  system.width = width;
  system.height = height;
  // The gray Y (the Y of rgb_to_yiq) is the result's Y and the luminance of the weights.
  system.result_y = luminance_plane(gray_r, gray_g, gray_b);
  const Plane& y = system.result_y;
  Yiq marked = rgb_to_yiq(marked_r, marked_g, marked_b);
  system.i = std::move(marked.i);
  system.q = std::move(marked.q);
  system.result_i.assign(y.size(), 0.0f);
  system.result_q.assign(y.size(), 0.0f);
  system.constrained = constrained_pixels(mask, width, height);

  // Room for exactly the entries that follow, so filling never reallocates.
  const size_t count = entry_count_of(mask, width, height);
  system.entry_rows.reserve(count);
  system.entry_cols.reserve(count);
  system.entry_values.reserve(count);

  print(progress_line);

  for (int32_t c = 0; c < width; ++c) {
    for (int32_t r = 0; r < height; ++r) {
      if (mask[size_t(r) * width + c] == 0.0f) append_neighbour_entries(system, y, r, c);
      const int32_t e = c * height + r;
      append_entry(system, e, e, 1.0f);
    }
  }
  return system;
}
