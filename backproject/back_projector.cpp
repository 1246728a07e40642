#include "backproject/back_projector.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "backproject/gaussian.h"
#include "image_io/bmp.h"
#include "workers/row_workers.h"

namespace {

constexpr float kDownInset = 1.001f;
constexpr float kUpInset = 1.00001f;
constexpr float kStep = 0.1f;
constexpr int kMaxIterations = 10;
constexpr float kThreshold = 0.0001f;
constexpr float kLowerBound = 0.0f;
constexpr float kUpperBound = 1.0f;

// Corner-aligned position of pixel `index` of an axis of `from_size` pixels on an axis of
// `to_size` pixels, clamped to [0, to_size - inset]. A one-pixel axis on either side has no
// span to scale, so its positions are 0, and a one-pixel sampled axis is not clamped from above
// (to_size - inset would be negative).
float sample_position(int32_t index, int32_t from_size, int32_t to_size, float inset) {
  float position = 0.0f;
  if (from_size > 1)
    position = static_cast<float>(double(index) * double(to_size - 1) / double(from_size - 1));
  if (position < 0) position = 0.0f;
  if (to_size > 1 && double(position) >= double(to_size - 1))
    position = static_cast<float>(double(to_size) - double(inset));
  return position;
}

// Stores the low plane minus the down-sampled image of `blurred` in rows [first, end) of
// `error`.
void downsample_error_rows(const Plane& low, int32_t low_width, int32_t low_height,
                           const Plane& blurred, int32_t high_width, int32_t high_height,
                           int32_t first, int32_t end, Plane& error) {
  for (int32_t r = first; r < end; ++r) {
    const float y = down_position(r, low_height, high_height);
    for (int32_t c = 0; c < low_width; ++c) {
      const float x = down_position(c, low_width, high_width);
      const std::size_t i = std::size_t(r) * low_width + c;
      const float v = bilinear_sample(blurred.data(), high_width, high_height, x, y);
      error[i] = static_cast<float>(double(low[i]) - double(v));
    }
  }
}

// The mean of the squared errors. The sum is one single-precision running sum in plane order,
// whatever the number of workers: its order decides its bits, and the stop rule compares them.
float mean_squared_error(const Plane& error, int32_t low_width, int32_t low_height) {
  float sum = 0.0f;
  for (const float e : error) sum = static_cast<float>(double(sum) + double(e) * double(e));
  const double count = double(int64_t(low_width) * low_height);
  return static_cast<float>(double(sum) / count);
}

// Stores the up-sampled image of `error` in rows [first, end) of `correction`; `xs` holds the
// column positions, the same in every row.
void upsample_error_rows(const Plane& error, int32_t low_width, int32_t low_height,
                         const std::vector<float>& xs, int32_t high_width, int32_t high_height,
                         int32_t first, int32_t end, Plane& correction) {
  for (int32_t row = first; row < end; ++row) {
    const float y = up_position(row, high_height, low_height);
    for (int32_t column = 0; column < high_width; ++column)
      correction[std::size_t(row) * high_width + column] =
          bilinear_sample(error.data(), low_width, low_height, xs[std::size_t(column)], y);
  }
}

// Adds a step of the correction to rows [first, end) of the high plane and clamps them.
void apply_correction_rows(const Plane& correction, int32_t high_width, int32_t first, int32_t end,
                           float lower_bound, float upper_bound, Plane& high) {
  for (std::size_t i = std::size_t(first) * high_width; i < std::size_t(end) * high_width; ++i) {
    float value = static_cast<float>(double(high[i]) + double(kStep) * double(correction[i]));
    if (value < lower_bound) value = lower_bound;
    if (value > upper_bound) value = upper_bound;
    high[i] = value;
  }
}

}  // namespace

int32_t gaussian_kernel_size(float zoom) {
  return 2 * static_cast<int32_t>(double(zoom) + 1.0) + 1;
}

float down_position(int32_t low_index, int32_t low_size, int32_t high_size) {
  return sample_position(low_index, low_size, high_size, kDownInset);
}

float up_position(int32_t high_index, int32_t high_size, int32_t low_size) {
  return sample_position(high_index, high_size, low_size, kUpInset);
}

float bilinear_sample(const float* plane, int32_t width, int32_t height, float x, float y) {
  const int32_t x0 = static_cast<int32_t>(x);
  const int32_t y0 = static_cast<int32_t>(y);
  BilinearWeights w;
  bilinear_weights(w, x, y);
  // A neighbour beyond the plane counts as 0 with its weight of 0, which leaves the sum's bits
  // as they would be with any finite value there.
  auto pixel = [&](int32_t row, int32_t column) -> double {
    if (row >= height || column >= width) return 0.0;
    return plane[std::size_t(row) * width + column];
  };
  return static_cast<float>(double(w.w00) * pixel(y0, x0) + double(w.w01) * pixel(y0 + 1, x0) +
                            double(w.w10) * pixel(y0, x0 + 1) +
                            double(w.w11) * pixel(y0 + 1, x0 + 1));
}

void back_project_channel(const Plane& low, int32_t low_width, int32_t low_height, Plane& high,
                          int32_t high_width, int32_t high_height, const float* blur_kernel,
                          const float* spread_kernel, int32_t kernel_size, float threshold,
                          float lower_bound, float upper_bound, int workers) {
  const std::size_t high_count = std::size_t(high_width) * high_height;
  Plane blurred(high_count), error(std::size_t(low_width) * low_height), correction(high_count),
      work(high_count);
  std::vector<float> xs(std::size_t(high_width), 0.0f);
  for (int32_t column = 0; column < high_width; ++column)
    xs[std::size_t(column)] = up_position(column, high_width, low_width);
  RowWorkers row_workers(workers);

  // Each step reads only what the step before it finished; within a step every row writes
  // only itself.
  int iterations = 0;
  float mean_error = 0.0f;
  do {
    std::copy(high.begin(), high.begin() + blurred.size(), blurred.begin());
    convolve_clamped(blurred.data(), high_width, high_height, blur_kernel, kernel_size, work.data(),
                     row_workers);
    row_workers.for_rows(low_height, [&](int32_t first, int32_t end) {
      downsample_error_rows(low, low_width, low_height, blurred, high_width, high_height, first,
                            end, error);
    });
    mean_error = mean_squared_error(error, low_width, low_height);
    row_workers.for_rows(high_height, [&](int32_t first, int32_t end) {
      upsample_error_rows(error, low_width, low_height, xs, high_width, high_height, first, end,
                          correction);
    });
    convolve_clamped(correction.data(), high_width, high_height, spread_kernel, kernel_size,
                     work.data(), row_workers);
    row_workers.for_rows(high_height, [&](int32_t first, int32_t end) {
      apply_correction_rows(correction, high_width, first, end, lower_bound, upper_bound, high);
    });
    ++iterations;
    // A NaN error fails the comparison and ends the loop.
  } while (mean_error > threshold && iterations < kMaxIterations);
}

std::optional<BackProjector> back_projector_init(const std::string& low_path, float zoom,
                                                 std::string& error) {
  std::string reason;
  std::optional<PlanarImage> low = load_bmp_planes(low_path, reason);
  if (!low) {
    error = low_path + ": " + reason;
    return std::nullopt;
  }
  std::optional<PlanarImage> high = load_bmp_planes(kResultFile, reason);
  if (!high) {
    error = std::string(kResultFile) + ": " + reason;
    return std::nullopt;
  }

  BackProjector projector;
  projector.low_width = low->width;
  projector.low_height = low->height;
  projector.high_width = high->width;
  projector.high_height = high->height;
  projector.sigma = zoom;
  projector.kernel_size = gaussian_kernel_size(zoom);
  projector.kernel.resize(std::size_t(projector.kernel_size) * projector.kernel_size);
  make_gaussian_kernel(projector.kernel.data(), projector.sigma, projector.kernel_size);
  projector.low_planes = {std::move(low->r), std::move(low->g), std::move(low->b)};
  projector.high_planes = {std::move(high->r), std::move(high->g), std::move(high->b)};
  return projector;
}

bool back_projector_run(BackProjector& projector, int workers, std::string& error) {
  for (int channel = 0; channel < 3; ++channel) {
    back_project_channel(projector.low_planes[channel], projector.low_width, projector.low_height,
                         projector.high_planes[channel], projector.high_width,
                         projector.high_height, projector.kernel.data(), projector.kernel.data(),
                         projector.kernel_size, kThreshold, kLowerBound, kUpperBound, workers);
  }
  std::string reason;
  if (!save_bmp_planes(kResultFile, projector.high_width, projector.high_height,
                       projector.high_planes[0], projector.high_planes[1], projector.high_planes[2],
                       reason)) {
    error = std::string(kResultFile) + ": " + reason;
    return false;
  }
  return true;
}
