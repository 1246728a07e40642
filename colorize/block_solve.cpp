#include "colorize/block_solve.h"

#include <algorithm>
#include <new>
#include <vector>

#include "colorize/color_space.h"
#include "colorize/sparse_matrix.h"
#include "sparse_solver/ccs_solver.h"
#include "workers/fresh_thread.h"

namespace {

const char* const kLuOptions[] = {"taucs.factor.LU=true", nullptr};

// Gives every column of the builder room for exactly its entries, so that filling it never
// moves a column.
void reserve_columns(SparseMatrix& builder, const AffinitySystem& system) {
  std::vector<int32_t> counts(builder.columns.size(), 0);
  for (int32_t column : system.entry_cols) ++counts[size_t(column)];
  for (size_t j = 0; j < counts.size(); ++j) {
    builder.columns[j].values.reserve(size_t(counts[j]));
    builder.columns[j].row_indices.reserve(size_t(counts[j]));
  }
}

// Loads the entries into a builder and releases the system's entry arrays, which are not read
// again.
SparseMatrix load_entries(AffinitySystem& system, int32_t n) {
  SparseMatrix builder = sparse_matrix_init(n, n);
  reserve_columns(builder, system);
  for (int64_t e = 0; e < system.entry_count(); ++e)
    sparse_matrix_set(builder, system.entry_rows[size_t(e)], system.entry_cols[size_t(e)],
                      double(system.entry_values[size_t(e)]));
  std::vector<int32_t>().swap(system.entry_rows);
  std::vector<int32_t>().swap(system.entry_cols);
  std::vector<float>().swap(system.entry_values);
  return builder;
}

// Solves one chroma plane: the seeds' chroma on the right-hand side, the solution written
// back into a plane. `factor` is made by the first solve that needs it, and a factorization
// that failed is not tried again. A failed solve leaves x at zero, so the plane gets no
// chroma; running out of memory is no such failure and throws std::bad_alloc, which ends the
// run.
Plane solve_chroma(const taucs_ccs_matrix& A, std::optional<FactorPtr>& factor,
                   const AffinitySystem& system, const Plane& source, const PrintText& print) {
  const int32_t w = system.width, h = system.height;
  std::vector<double> b(size_t(w) * size_t(h), 0.0), x(b.size(), 0.0);
  for (int32_t p : system.constrained) b[size_t(p)] = source[size_t(p % h) * w + p / h];
  print("Solve Matrix: " + std::to_string(w * h) + "\n");
  // Without any seed both sides are zero and x = 0 already solves the system exactly.
  if (!system.constrained.empty()) {
    if (!factor) factor = factor_lu(A);
    void* handle = factor->get();
    const int status = handle == nullptr ? TAUCS_ERROR
                                         : taucs_linsolve(&A, &handle, 1, x.data(), b.data(),
                                                          kLuOptions, nullptr);
    if (status == TAUCS_ERROR_NOMEM) throw std::bad_alloc();
    if (status != TAUCS_SUCCESS) print("Solver Failed\n");
  }
  Plane target(b.size());
  for (int32_t c = 0; c < w; ++c)
    for (int32_t r = 0; r < h; ++r)
      target[size_t(r) * w + c] = static_cast<float>(x[size_t(c) * h + r]);
  return target;
}

}  // namespace

void solve_chroma_planes(const taucs_ccs_matrix& A, AffinitySystem& system,
                         const PrintText& print) {
  // The solver's calls, the BLAS's among them, on a thread that ends with the block.
  run_on_fresh_thread([&] {
    std::optional<FactorPtr> factor;
    system.result_i = solve_chroma(A, factor, system, system.i, print);
    system.result_q = solve_chroma(A, factor, system, system.q, print);
  });
}

std::optional<AffinitySystem> solve_block(const Plane& gray_r, const Plane& gray_g,
                                          const Plane& gray_b, const Plane& marked_r,
                                          const Plane& marked_g, const Plane& marked_b,
                                          int32_t width, int32_t height,
                                          const std::string& progress_line, const PrintText& print,
                                          std::string& error) {
  AffinitySystem system = build_affinity_entries(gray_r, gray_g, gray_b, marked_r, marked_g,
                                                 marked_b, width, height, progress_line, print);
  const int32_t n = width * height;
  SparseMatrix builder = load_entries(system, n);
  const taucs_ccs_matrix* A = sparse_matrix_to_ccs(builder, n);
  if (A == nullptr) {
    error = "out of memory";
    return std::nullopt;
  }
  solve_chroma_planes(*A, system, print);
  yiq_to_rgb(system.result_y, system.result_i, system.result_q);
  return system;
}
