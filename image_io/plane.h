#pragma once
#include <cstdint>
#include <vector>

// One colour channel: width x height floats, row-major, rows in file order
// (row 0 is the bottom row of the picture).
using Plane = std::vector<float>;

struct PlanarImage {
  Plane r, g, b;
  int32_t width = 0, height = 0;
};

// Names of the files a run writes in the working directory.
inline constexpr const char* kMaskFile = "mask.bmp";
inline constexpr const char* kGrayFile = "gray.bmp";
inline constexpr const char* kResultFile = "Result.bmp";
