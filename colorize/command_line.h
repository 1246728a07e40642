#pragma once
#include <cstdint>
#include <string>

inline constexpr const char* kBanner = "Marrowlight\n";

// Prints the four usage texts.
void print_usage();

// Reads the flag as a base-10 integer the way strtol does, saturated to the 32-bit range:
// true exactly when it reads 1.
bool read_flag(const char* text);

enum class SizeCheck { ok, not_smaller, ratios_differ };

// The low-resolution image must be smaller in both directions and the two ratios equal; on
// success `zoom` is hw / lw.
SizeCheck check_sizes(int32_t lw, int32_t lh, int32_t hw, int32_t hh, double& zoom);

// The seeding visits one position per low-resolution pixel only for a whole zoom factor.
bool whole_zoom(double zoom);

// Prints the message of a failed size check.
void print_size_check_failure(SizeCheck result);
