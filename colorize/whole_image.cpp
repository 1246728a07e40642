/*
 * Solves the whole image as one block in the calling process. It reads the gray and mask files
 * back, checks that they still have the expected size, reverses their rows before solving and
 * reverses the result rows again before writing the result file.
 */
#include "colorize/whole_image.h"

#include <algorithm>
#include <optional>

#include "colorize/block_solve.h"
#include "image_io/bmp.h"

namespace {
constexpr const char* kProgressLine = "\nStarting solving matrix ( within 2 minutes)\n";

// Gives the image only when it loads and has exactly the expected size; otherwise it gives null,
// with the file name before the reason.
std::optional<PlanarImage> read_back(const char* name, int32_t width, int32_t height,
                                     std::string& error) {
  std::string reason;
  std::optional<PlanarImage> image = load_bmp_planes(name, reason);
  if (!image) {
    error = std::string(name) + ": " + reason;
  } else if (image->width != width || image->height != height) {
    error = std::string(name) + ": changed during the run (" + std::to_string(image->width) +
            " x " + std::to_string(image->height) + " instead of " + std::to_string(width) + " x " +
            std::to_string(height) + ")";
    image.reset();
  }
  return image;
}
}  // namespace

Plane flip_rows(const Plane& source, int32_t w, int32_t h) {
  Plane flipped(source.size());
  for (int32_t r = 0; r < h; ++r) {
    const auto from = source.begin() + ptrdiff_t(h - 1 - r) * w;
    std::copy(from, from + w, flipped.begin() + ptrdiff_t(r) * w);
  }
  return flipped;
}

bool solve_whole_image(int32_t width, int32_t height, std::string& error) {
  // Gray is read before mask, so when both are wrong the error names the gray file.
  const std::optional<PlanarImage> gray = read_back(kGrayFile, width, height, error);
  if (!gray) return false;
  const std::optional<PlanarImage> mask = read_back(kMaskFile, width, height, error);
  if (!mask) return false;
  const int32_t w = mask->width, h = mask->height;
  // All three planes of the gray image are passed separately, and the block's console text goes
  // straight to print_now.
  std::optional<AffinitySystem> block =
      solve_block(flip_rows(gray->r, w, h), flip_rows(gray->g, w, h), flip_rows(gray->b, w, h),
                  flip_rows(mask->r, w, h), flip_rows(mask->g, w, h), flip_rows(mask->b, w, h), w,
                  h, kProgressLine, print_now, error);
  if (!block) {
    error = "whole image: " + error;
    return false;
  }
  std::string reason;
  if (!save_bmp_planes(kResultFile, w, h, flip_rows(block->result_y, w, h),
                       flip_rows(block->result_i, w, h), flip_rows(block->result_q, w, h),
                       reason)) {
    error = std::string(kResultFile) + ": " + reason;
    return false;
  }
  return true;
}
