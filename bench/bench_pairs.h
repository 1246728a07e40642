#pragma once
// The input pairs of the benchmarks, made from one colour photo the way
// ../shared/photos/make_pair.py makes its pairs (low: the rounded average of every zoom x zoom
// block; high: the rounded luminance in all three channels):
//   block4   its central 512 x 512 pixels at zoom 4: one block, the whole-image road;
//   block8   the same at zoom 8;
//   photo4   the photo itself at zoom 4 (of mountains.bmp: mountains_x4 byte for byte);
//   large4   the photo scaled bilinearly to 4096 x 3072, at zoom 4;
//   large8   the same at zoom 8.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

// A pair NAME_low.bmp, NAME_high.bmp in a folder.
struct Configuration {
  std::string name;
  int zoom = 0;
  int32_t width = 0, height = 0;  // of the high-resolution image
};

// Writes the pairs named in `wanted` into `folder`, made from the photo at `photo_path` (at
// least 512 x 512 pixels). Gives nothing, with a reason, for an unknown name or a photo that
// cannot be used.
std::optional<std::vector<Configuration>> make_pairs(const std::string& photo_path,
                                                     const std::vector<std::string>& wanted,
                                                     const std::filesystem::path& folder,
                                                     std::string& error);

// True when each of the named files is in both folders with the same bytes.
bool same_files(const std::filesystem::path& a, const std::filesystem::path& b,
                std::initializer_list<const char*> names);
