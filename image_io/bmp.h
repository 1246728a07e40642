#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_io/plane.h"

// The 54 header bytes of the last BMP file read or written, field by field in file order.
struct BmpHeaders {
  // file header
  uint16_t type = 0;
  uint32_t file_size = 0;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint32_t pixel_offset = 0;
  // information header
  uint32_t info_size = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 0;
  uint16_t bits_per_pixel = 0;
  uint32_t compression = 0;
  uint32_t image_size = 0;
  int32_t x_pixels_per_metre = 0;
  int32_t y_pixels_per_metre = 0;
  uint32_t colours_used = 0;
  uint32_t important_colours = 0;
};
extern BmpHeaders bmp_headers;

// Bytes per stored row: 3 x width rounded up to a multiple of 4.
int64_t row_stride(int64_t width);

// Reads a 24-bit uncompressed BMP file. Returns packed pixels (R, G, B per pixel, rows in
// file order, no padding) or nothing, with a short reason in `error`.
std::optional<std::vector<uint8_t>> read_bmp24(const std::string& path, int32_t& width,
                                               int32_t& height, std::string& error);

// Writes packed pixels as a 24-bit BMP file. The file appears complete or not at all, and is on
// the disc before it replaces a previous one. Returns false with a short reason in `error` when
// it cannot be written or synced.
bool write_bmp24(const std::string& path, int32_t width, int32_t height,
                 const std::vector<uint8_t>& pixels, std::string& error);

// Byte <-> plane value conversions used by the loader and the saver.
float byte_to_unit(uint8_t byte);
uint8_t unit_to_byte(float value);

std::optional<PlanarImage> load_bmp_planes(const std::string& path, std::string& error);

// One plane may be passed for several channels (the gray image is saved as R, G and B).
bool save_bmp_planes(const std::string& path, int32_t width, int32_t height, const Plane& r,
                     const Plane& g, const Plane& b, std::string& error);
