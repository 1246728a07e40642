#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "colorize/console_text.h"
#include "image_io/plane.h"

// The linear system of one block: one equation and one unknown per pixel, pixels numbered
// column-major (p = column x height + row).
struct AffinitySystem {
  int32_t width = 0, height = 0;
  Plane i, q;                        // chroma of the marked image: the right-hand sides
  std::vector<int32_t> constrained;  // pixel numbers of the seeded pixels, increasing
  std::vector<int32_t> entry_rows, entry_cols;
  std::vector<float> entry_values;
  Plane result_y, result_i, result_q;  // gray Y, 0, 0 on return; R, G, B after the block solve

  int32_t constrained_count() const { return int32_t(constrained.size()); }
  int64_t entry_count() const { return int64_t(entry_rows.size()); }
};

// Prints `progress_line` once through `print`, then builds the block's constraint mask, YIQ
// planes, constrained list and affinity entries. The six planes hold width x height values.
AffinitySystem build_affinity_entries(const Plane& gray_r, const Plane& gray_g, const Plane& gray_b,
                                      const Plane& marked_r, const Plane& marked_g,
                                      const Plane& marked_b, int32_t width, int32_t height,
                                      const std::string& progress_line, const PrintText& print);

// Running single-precision sum, rounded after every addition; the mean divides it by n.
float mean_of(const float* values, int n);
float sum_of(const float* values, int n);
