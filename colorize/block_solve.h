#pragma once
#include <optional>
#include <string>

#include "colorize/affinity.h"
#include "colorize/console_text.h"

// The two chroma planes of a block, each solved on its own.
inline constexpr int kChromaSolves = 2;

// Colourises one block: builds its affinity system, solves the I and Q planes and converts
// the result to RGB in result_y (R), result_i (G) and result_q (B); the system's entry arrays
// are released once they are loaded into the sparse matrix. The two solves run on up to
// `workers` worker processes. The block's console text goes through `print`, in the order of
// a solve on one worker. Gives nothing, with a reason in `error`, when the solver's matrix
// cannot be created or a solve's worker fails.
std::optional<AffinitySystem> solve_block(const Plane& gray_r, const Plane& gray_g,
                                          const Plane& gray_b, const Plane& marked_r,
                                          const Plane& marked_g, const Plane& marked_b,
                                          int32_t width, int32_t height,
                                          const std::string& progress_line, int workers,
                                          const PrintText& print, std::string& error);
