#pragma once
#include <optional>
#include <string>

#include "colorize/affinity.h"

// Colourises one block: builds its affinity system, solves the I and Q planes and converts
// the result to RGB in result_y (R), result_i (G) and result_q (B); the system's entry arrays
// are released once they are loaded into the sparse matrix. Gives nothing, with a reason in
// `error`, only when the solver's matrix cannot be created.
std::optional<AffinitySystem> solve_block(const Plane& gray_r, const Plane& gray_g,
                                          const Plane& gray_b, const Plane& marked_r,
                                          const Plane& marked_g, const Plane& marked_b,
                                          int32_t width, int32_t height,
                                          const std::string& progress_line, std::string& error);
