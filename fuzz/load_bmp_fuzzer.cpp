// Feeds arbitrary bytes to the BMP loader as a file. A file it accepts must have a positive size
// and values in 0..1, and must come back unchanged from a save and a second load.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "image_io/bmp.h"

namespace {

bool in_unit_range(const Plane& plane) {
  return std::all_of(plane.begin(), plane.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}

void check_loaded(const PlanarImage& image) {
  FUZZ_CHECK(image.width > 0 && image.height > 0);
  const size_t count = size_t(image.width) * size_t(image.height);
  FUZZ_CHECK(image.r.size() == count && image.g.size() == count && image.b.size() == count);
  FUZZ_CHECK(in_unit_range(image.r) && in_unit_range(image.g) && in_unit_range(image.b));
}

void check_round_trip(const PlanarImage& image) {
  const std::string copy = work_file("copy.bmp");
  std::string error;
  FUZZ_CHECK(save_bmp_planes(copy, image.width, image.height, image.r, image.g, image.b, error));
  const std::optional<PlanarImage> again = load_bmp_planes(copy, error);
  FUZZ_CHECK(again && again->width == image.width && again->height == image.height);
  FUZZ_CHECK(again->r == image.r && again->g == image.g && again->b == image.b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = write_work_file("input.bmp", data, size);
  std::string error;
  const std::optional<PlanarImage> image = load_bmp_planes(path, error);
  if (!image) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  check_loaded(*image);
  check_round_trip(*image);
  return 0;
}
