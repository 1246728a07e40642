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

// Refines red, green and blue, then rewrites "Result.bmp". False, with "<file>: <reason>" in
// `error`, when it cannot be written.
bool back_projector_run(BackProjector& projector, std::string& error);

void back_project_channel(const Plane& low, int32_t low_width, int32_t low_height, Plane& high,
                          int32_t high_width, int32_t high_height, const float* blur_kernel,
                          const float* spread_kernel, int32_t kernel_size, float threshold,
                          float lower_bound, float upper_bound);
