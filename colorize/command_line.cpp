/*
 * Handles the arguments of a run: the usage text, reading the back-projection flag, checking the
 * two image sizes and printing why a check failed.
 */
#include "colorize/command_line.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

void print_usage() {
  std::printf("\n\nUsage: XXX.exe input1.bmp input2.bmp F\n\n");
  std::printf("input1.bmp:  low resolution color image\n");
  std::printf("input2.bmp:  high resolution grayscale image\n");
  std::printf("F: flag. F=1 with back projection. F=0(default) without back projection\n\n ");
}

bool read_flag(const char* text) {
  // With no end pointer, trailing text is ignored: "1.5" and "1abc" read as 1, and text with no
  // digits reads as 0.
  const long value = std::strtol(text, nullptr, 10);
  // strtol saturates to the range of long; narrow that to the 32-bit range the same way.
  const long saturated = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value;
  // Saturating instead of wrapping keeps "4294967297" false, since cut to 32 bits it would become
  // 1.
  return saturated == 1;
}

SizeCheck check_sizes(int32_t lw, int32_t lh, int32_t hw, int32_t hh, double& zoom) {
  // A side of equal size also counts as not smaller; zoom is set only once this check passes.
  if (lw >= hw || lh >= hh) return SizeCheck::not_smaller;
  zoom = double(hw) / double(lw);
  // The ratios are compared exactly: 100 x 100 against 300 x 301 gives 3 and 3.01 and fails.
  if (double(hh) / double(lh) != zoom) return SizeCheck::ratios_differ;
  return SizeCheck::ok;
}

// 3 x 3 to 10 x 10 passes check_sizes with zoom 3.333..., but fails here.
bool whole_zoom(double zoom) { return zoom == std::trunc(zoom); }

void print_size_check_failure(SizeCheck result) {
  if (result == SizeCheck::not_smaller) {
    std::printf(
        "\nThe resolution of low res. image is higher than the resolution of high res. image\n");
  } else if (result == SizeCheck::ratios_differ) {
    std::printf("\nlow and high resolution not match\n");
    std::printf("make sure: low res. width * zoomfactor = high res. width \n");
    std::printf("           low res. height * zoomfactor = high res. height\n");
  }
}
