#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_io/plane.h"

struct BackProjector {
  int32_t low_width = 0, low_height = 0;
  int32_t high_width = 0, high_height = 0;
  float sigma = 0;
  int32_t kernel_size = 0;
  std::vector<float> kernel;
  std::array<Plane, 3> low_planes;   // red, green, blue
  std::array<Plane, 3> high_planes;  // red, green, blue; refined in place
};

// Loads the low-resolution image from `low_path` and "Result.bmp", and builds the kernel.
// Gives nothing, with "<file>: <reason>" in `error`, when either file cannot be loaded.
std::optional<BackProjector> back_projector_init(const std::string& low_path, float zoom,
                                                 std::string& error);

// Refines red, green and blue, each on `workers` threads (at least 1), then rewrites
// "Result.bmp". False, with "<file>: <reason>" in `error`, when it cannot be written. The
// result has the same bits for any number of workers.
bool back_projector_run(BackProjector& projector, int workers, std::string& error);

// Refines one high-resolution channel in place so that its blurred image, sampled on the low
// grid, comes closer to `low`: at least one and at most ten updates, stopping once the mean
// squared error measured before an update is at most `threshold`; every update is clamped to
// [lower_bound, upper_bound]. The rows of every step are shared among `workers` threads (at
// least 1), with the same bits for any count.
void back_project_channel(const Plane& low, int32_t low_width, int32_t low_height, Plane& high,
                          int32_t high_width, int32_t high_height, const float* blur_kernel,
                          const float* spread_kernel, int32_t kernel_size, float threshold,
                          float lower_bound, float upper_bound, int workers);

// Side of the Gaussian kernel for a zoom factor: 2 * trunc(zoom + 1) + 1.
int32_t gaussian_kernel_size(float zoom);

// Sample positions between a low-resolution and a high-resolution axis, aligned at their first
// and last pixels. The position of the last pixel is pulled just inside the sampled axis so that
// its right or upper neighbour exists; on very long axes it lands on the last index itself. A
// one-pixel axis on either side maps every pixel to position 0, so no position is undefined
// and none leaves the plane.
//
// Where pixel `low_index` of a low axis of `low_size` pixels samples the high axis.
float down_position(int32_t low_index, int32_t low_size, int32_t high_size);
// Where pixel `high_index` of a high axis of `high_size` pixels samples the low axis.
float up_position(int32_t high_index, int32_t high_size, int32_t low_size);

// The bilinear sample of a width x height plane at a position made by down_position or
// up_position. A neighbour beyond the last column or row (whose weight is then 0) is not read.
float bilinear_sample(const float* plane, int32_t width, int32_t height, float x, float y);
