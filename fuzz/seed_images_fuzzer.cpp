// Feeds two arbitrary files through the run up to "mask.bmp" and "gray.bmp": load both, check
// the sizes, seed, save both images and read them back. The input is a 4-byte little-endian
// length, the low-resolution file of that length, then the high-resolution file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "colorize/command_line.h"
#include "colorize/seeding.h"
#include "fuzz/fuzz_support.h"
#include "image_io/bmp.h"

namespace {

constexpr int32_t kMaxSide = 64;  // keeps one input fast; larger images take the same roads

bool small_enough(const PlanarImage& image) {
  return image.width <= kMaxSide && image.height <= kMaxSide;
}

PlanarImage load_saved(const std::string& path, int32_t width, int32_t height) {
  std::string error;
  std::optional<PlanarImage> saved = load_bmp_planes(path, error);
  FUZZ_CHECK(saved && saved->width == width && saved->height == height);
  return std::move(*saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t low_size =
      size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
  if (low_size > size - 4) return 0;
  const std::string low_path = write_work_file("low.bmp", data + 4, low_size);
  const std::string high_path =
      write_work_file("high.bmp", data + 4 + low_size, size - 4 - low_size);

  std::string error;
  std::optional<PlanarImage> low = load_bmp_planes(low_path, error);
  std::optional<PlanarImage> high = load_bmp_planes(high_path, error);
  if (!low || !high || !small_enough(*low) || !small_enough(*high)) return 0;
  const int32_t hw = high->width, hh = high->height;
  double zoom = 0;
  if (check_sizes(low->width, low->height, hw, hh, zoom) != SizeCheck::ok) return 0;
  if (!whole_zoom(zoom)) return 0;  // refused by the tool before it seeds

  const SeedImages images = make_seed_images(std::move(*low), std::move(*high), zoom);
  const size_t count = size_t(hw) * size_t(hh);
  FUZZ_CHECK(images.gray.size() == count && images.marked_r.size() == count &&
             images.marked_g.size() == count && images.marked_b.size() == count);
  const std::string mask = work_file(kMaskFile), gray = work_file(kGrayFile);
  FUZZ_CHECK(
      save_bmp_planes(mask, hw, hh, images.marked_r, images.marked_g, images.marked_b, error));
  FUZZ_CHECK(save_bmp_planes(gray, hw, hh, images.gray, images.gray, images.gray, error));
  load_saved(mask, hw, hh);
  const PlanarImage gray_back = load_saved(gray, hw, hh);
  FUZZ_CHECK(gray_back.r == gray_back.g && gray_back.g == gray_back.b);
  return 0;
}
