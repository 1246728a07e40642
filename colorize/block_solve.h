#pragma once
#include <optional>
#include <string>

#include "colorize/affinity.h"
#include "colorize/console_text.h"
#include "sparse_solver/ccs_solver.h"

// Colourises one block: builds its affinity system, solves the I and Q planes and converts
// the result to RGB in result_y (R), result_i (G) and result_q (B); the system's entry arrays
// are released once they are loaded into the sparse matrix. The block's console text goes
// through `print`. Gives nothing, with "out of memory" in `error`, when there is no memory
// for the solver's matrix (its entries of a block are far fewer than its 32-bit count allows);
// throws std::bad_alloc when memory runs out in the solver.
std::optional<AffinitySystem> solve_block(const Plane& gray_r, const Plane& gray_g,
                                          const Plane& gray_b, const Plane& marked_r,
                                          const Plane& marked_g, const Plane& marked_b,
                                          int32_t width, int32_t height,
                                          const std::string& progress_line, const PrintText& print,
                                          std::string& error);

// Solves A for the I plane into result_i and then for the Q plane into result_q, each after
// its "Solve Matrix" line. A is ordered and factored once, by the first solve that needs it,
// and both solve from that factorization. A solve that fails prints "Solver Failed" and leaves
// its plane at zero, no chroma; when the factorization fails, both do. Throws std::bad_alloc
// when memory runs out.
void solve_chroma_planes(const taucs_ccs_matrix& A, AffinitySystem& system, const PrintText& print);
