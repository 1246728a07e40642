#pragma once
// Helpers shared by the fuzz targets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// Ends the run as a finding when an expectation about the code under test does not hold.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A path in the process's scratch directory, which is removed when the process ends normally.
inline std::string work_file(const std::string& name) {
  static const TempDir dir;
  return dir.file(name);
}

// Writes bytes of the fuzz input as a file of the scratch directory and gives its path.
inline std::string write_work_file(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = work_file(name);
  write_file(path, std::vector<uint8_t>(data, data + size));
  return path;
}
