/*
 * Turns one 24-bit photo into low/high benchmark pairs. For each requested name, make_pairs takes
 * a centre crop, the whole photo or a bilinear enlargement of it, and trims that picture to a
 * multiple of the zoom. It then writes a block-averaged colour low image beside a gray luminance
 * high image. Each helper builds a new Picture and leaves its argument unchanged. same_files
 * compares the outputs of two runs byte for byte.
 */
#include "bench/bench_pairs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "image_io/bmp.h"

namespace fs = std::filesystem;

namespace {

// The side of the centre block, and also the smallest photo side that make_pairs accepts.
constexpr int32_t kBlockSide = 512;
// Divisible by 8, so the large pairs need no trimming at zoom 4 or 8.
constexpr int32_t kLargeWidth = 4096, kLargeHeight = 3072;

// Packed R, G, B pixels in file row order, as read_bmp24 gives them.
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The width x height pixels of `photo` from column x0 and row y0 on.
Picture crop(const Picture& photo, int32_t x0, int32_t y0, int32_t width, int32_t height) {
  // The rectangle is not bounds-checked, so it must lie inside photo.
  Picture out{width, height, std::vector<uint8_t>(3 * size_t(width) * size_t(height))};
  for (int32_t r = 0; r < height; ++r)
    std::copy_n(photo.pixels.begin() + 3 * (size_t(y0 + r) * photo.width + x0), 3 * size_t(width),
                out.pixels.begin() + 3 * size_t(r) * width);
  return out;
}

Picture crop_centre(const Picture& photo, int32_t width, int32_t height) {
  // Integer halving of the margins: a photo 1000 pixels wide, cut to 512, starts at column 244.
  return crop(photo, (photo.width - width) / 2, (photo.height - height) / 2, width, height);
}

// Corner-aligned bilinear scaling, each channel rounded to the nearest byte.
Picture scale_bilinear(const Picture& photo, int32_t width, int32_t height) {
  Picture out{width, height, std::vector<uint8_t>(3 * size_t(width) * size_t(height))};
  // Corner-aligned: output column 0 maps to input column 0 and output column width-1 to input
  // column width-1; this needs at least 2 output rows and columns.
  const double sx = double(photo.width - 1) / (width - 1);
  const double sy = double(photo.height - 1) / (height - 1);
  for (int32_t r = 0; r < height; ++r) {
    const double y = r * sy;
    // Clamping to height-2 keeps y0+1 inside the photo on the last row, where y equals height-1
    // and fy becomes 1.
    const int32_t y0 = std::min(int32_t(y), photo.height - 2);
    const double fy = y - y0;
    for (int32_t c = 0; c < width; ++c) {
      const double x = c * sx;
      const int32_t x0 = std::min(int32_t(x), photo.width - 2);
      const double fx = x - x0;
      for (int ch = 0; ch < 3; ++ch) {
        auto at = [&](int32_t row, int32_t col) {
          return double(photo.pixels[3 * (size_t(row) * photo.width + col) + ch]);
        };
        const double v = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                         fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
        // v is a convex mix of byte values, so after rounding it stays within 0..255.
        out.pixels[3 * (size_t(r) * width + c) + ch] = uint8_t(std::lround(v));
      }
    }
  }
  return out;
}

// The low image: the rounded average of every zoom x zoom block.
Picture low_of(const Picture& photo, int zoom) {
  const int32_t w = photo.width / zoom, h = photo.height / zoom;
  Picture out{w, h, std::vector<uint8_t>(3 * size_t(w) * size_t(h))};
  const int area = zoom * zoom;
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c)
      for (int ch = 0; ch < 3; ++ch) {
        int total = 0;
        for (int dr = 0; dr < zoom; ++dr)
          for (int dc = 0; dc < zoom; ++dc)
            total += photo.pixels[3 * (size_t(r * zoom + dr) * photo.width + (c * zoom + dc)) + ch];
        // Integer rounding with halves going up: at zoom 2, totals of 9 and 10 give (18+4)/8 = 2
        // and (20+4)/8 = 3.
        out.pixels[3 * (size_t(r) * w + c) + ch] = uint8_t((2 * total + area) / (2 * area));
      }
  return out;
}

// The high image: the rounded luminance in all three channels.
Picture high_of(const Picture& photo) {
  Picture out = photo;
  for (size_t p = 0; p < out.pixels.size(); p += 3) {
    const double r = photo.pixels[p], g = photo.pixels[p + 1], b = photo.pixels[p + 2];
    // BT.601 luma weights; adding 0.5 before truncation rounds the value, and min caps it at 255.
    const int y = std::min(255, int(0.299 * r + 0.587 * g + 0.114 * b + 0.5));
    out.pixels[p] = out.pixels[p + 1] = out.pixels[p + 2] = uint8_t(y);
  }
  return out;
}

void write_picture(const fs::path& path, const Picture& picture) {
  std::string error;
  if (!write_bmp24(path.string(), picture.width, picture.height, picture.pixels, error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    // A failed write ends the whole process with status 1.
    std::exit(1);
  }
}

// Writes NAME_low.bmp and NAME_high.bmp of `photo` cut to a multiple of the zoom in both
// directions, keeping its first rows and columns.
Configuration make_pair_files(const fs::path& folder, const std::string& name, const Picture& photo,
                              int zoom) {
  // Keeps the first rows and columns: a width of 1023 at zoom 4 becomes 1020.
  const Picture cropped = crop(photo, 0, 0, photo.width / zoom * zoom, photo.height / zoom * zoom);
  write_picture(folder / (name + "_low.bmp"), low_of(cropped, zoom));
  write_picture(folder / (name + "_high.bmp"), high_of(cropped));
  // Reports the trimmed size, which is also the size of the high image.
  return {name, zoom, cropped.width, cropped.height};
}

}  // namespace

std::optional<std::vector<Configuration>> make_pairs(const std::string& photo_path,
                                                     const std::vector<std::string>& wanted,
                                                     const fs::path& folder, std::string& error) {
  Picture photo;
  std::optional<std::vector<uint8_t>> packed =
      read_bmp24(photo_path, photo.width, photo.height, error);
  // A failed read and a photo under 512 pixels on either side are both rejected; the message keeps
  // the reader's reason when the read failed.
  if (!packed || photo.width < kBlockSide || photo.height < kBlockSide) {
    error = photo_path + ": " + (packed ? "smaller than 512 x 512" : error);
    return std::nullopt;
  }
  photo.pixels = std::move(*packed);
  std::vector<Configuration> configurations;
  for (const std::string& name : wanted) {
    if (name == "block4" || name == "block8") {
      configurations.push_back(make_pair_files(
          folder, name, crop_centre(photo, kBlockSide, kBlockSide), name == "block4" ? 4 : 8));
    } else if (name == "photo4") {
      configurations.push_back(make_pair_files(folder, name, photo, 4));
    } else if (name == "large4" || name == "large8") {
      // The enlargement is made again for each large name requested.
      const Picture large = scale_bilinear(photo, kLargeWidth, kLargeHeight);
      configurations.push_back(make_pair_files(folder, name, large, name == "large4" ? 4 : 8));
    } else {
      // An unknown name stops the loop at once; the pairs of earlier names stay written in folder.
      error = "unknown configuration " + name;
      return std::nullopt;
    }
  }
  return configurations;
}

bool same_files(const fs::path& a, const fs::path& b, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::ifstream fa(a / name, std::ios::binary), fb(b / name, std::ios::binary);
    // A file missing on either side counts as different, and the four-iterator equal also fails
    // when the lengths differ.
    if (!fa || !fb ||
        !std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>()))
      return false;
  }
  return true;
}
