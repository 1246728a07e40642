#include "sparse_solver/ccs_solver.h"

#include <umfpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

static_assert(sizeof(int) == sizeof(int32_t), "UMFPACK's int indices alias the record's arrays");

constexpr const char* kLuOption = "taucs.factor.LU=true";

struct SymbolicRelease {
  void operator()(void* symbolic) const { umfpack_di_free_symbolic(&symbolic); }
};
struct NumericRelease {
  void operator()(void* numeric) const { umfpack_di_free_numeric(&numeric); }
};
using SymbolicPtr = std::unique_ptr<void, SymbolicRelease>;
using NumericPtr = std::unique_ptr<void, NumericRelease>;

// Every request but the release asks for sparse LU and nothing else.
bool lu_request(const char* const* options, void** option_args) {
  return option_args == nullptr && options != nullptr && options[0] != nullptr &&
         std::strcmp(options[0], kLuOption) == 0 && options[1] == nullptr;
}

// A square, unsymmetric matrix whose arrays have the lengths its counts promise, so that the
// factorization reads nothing outside them. Row order and range are checked by UMFPACK.
bool solvable_shape(const taucs_ccs_matrix& A) {
  if (A.row_count != A.column_count || (A.flags & TAUCS_SYMMETRIC) != 0) return false;
  if (A.column_pointers.size() != size_t(A.column_count) + 1) return false;
  const int32_t nnz = A.column_pointers.back();
  return nnz >= 0 && A.row_indices.size() == size_t(nnz) && A.values.size() == size_t(nnz);
}

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// UMFPACK's numeric factorization of one matrix, which every solve from it reads again.
struct Factorization {
  const taucs_ccs_matrix* matrix = nullptr;
  NumericPtr numeric;
};
using FactorizationPtr = std::unique_ptr<Factorization>;

// Orders and factors A; null on any UMFPACK error or warning (a singular matrix among them).
FactorizationPtr factor_matrix(const taucs_ccs_matrix& A) {
  double control[UMFPACK_CONTROL];
  double info[UMFPACK_INFO];
  umfpack_di_defaults(control);
  const int* Ap = A.column_pointers.data();
  const int* Ai = A.row_indices.data();
  const double* Ax = A.values.data();

  void* symbolic_raw = nullptr;
  const int symbolic_status =
      umfpack_di_symbolic(A.row_count, A.column_count, Ap, Ai, Ax, &symbolic_raw, control, info);
  const SymbolicPtr symbolic(symbolic_raw);
  if (symbolic_status != UMFPACK_OK) return nullptr;

  void* numeric_raw = nullptr;
  const int numeric_status =
      umfpack_di_numeric(Ap, Ai, Ax, symbolic.get(), &numeric_raw, control, info);
  NumericPtr numeric(numeric_raw);
  if (numeric_status != UMFPACK_OK) return nullptr;
  auto factorization = std::make_unique<Factorization>();
  factorization->matrix = &A;
  factorization->numeric = std::move(numeric);
  return factorization;
}

// Solves A x = b from the factorization of A; x stays untouched unless the whole solution is
// finite.
bool solve_from(const Factorization& factorization, const double* b, double* x) {
  double control[UMFPACK_CONTROL];
  double info[UMFPACK_INFO];
  umfpack_di_defaults(control);
  const taucs_ccs_matrix& A = *factorization.matrix;
  std::vector<double> solution(size_t(A.column_count), 0.0);
  if (umfpack_di_solve(UMFPACK_A, A.column_pointers.data(), A.row_indices.data(), A.values.data(),
                       solution.data(), b, factorization.numeric.get(), control,
                       info) != UMFPACK_OK ||
      !all_finite(solution))
    return false;
  std::copy(solution.begin(), solution.end(), x);
  return true;
}

bool release_request(void** factor, int nrhs, double* x, const double* b,
                     const char* const* options, void** option_args) {
  return factor != nullptr && nrhs == 0 && x == nullptr && b == nullptr && options == nullptr &&
         option_args == nullptr;
}

}  // namespace

taucs_ccs_matrix* taucs_ccs_create(int m, int n, int nnz, int flags) {
  if (m < 0 || n < 0 || nnz < 0) return nullptr;
  // Stands in for a C allocator: an allocation failure is reported as no record.
  try {
    auto matrix = std::make_unique<taucs_ccs_matrix>();
    matrix->row_count = m;
    matrix->column_count = n;
    matrix->flags = flags;
    matrix->column_pointers.assign(size_t(n) + 1, 0);
    matrix->row_indices.assign(size_t(nnz), 0);
    matrix->values.assign(size_t(nnz), 0.0);
    return matrix.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void taucs_ccs_free(taucs_ccs_matrix* matrix) { std::unique_ptr<taucs_ccs_matrix>{matrix}; }

int taucs_linsolve(const taucs_ccs_matrix* A, void** factor, int nrhs, double* x, const double* b,
                   const char* const* options, void** option_args) {
  if (A == nullptr) {
    if (!release_request(factor, nrhs, x, b, options, option_args)) return -1;
    FactorizationPtr{static_cast<Factorization*>(*factor)};
    *factor = nullptr;
    return 0;
  }
  if (!lu_request(options, option_args) || !solvable_shape(*A)) return -1;
  const bool solve = nrhs == 1 && x != nullptr && b != nullptr;
  const bool factor_only = nrhs == 0 && x == nullptr && b == nullptr;

  if (factor == nullptr) {
    if (!solve) return -1;
    const FactorizationPtr fresh = factor_matrix(*A);
    return fresh && solve_from(*fresh, b, x) ? 0 : -1;
  }
  if (*factor == nullptr) {
    if (!factor_only) return -1;
    FactorizationPtr kept = factor_matrix(*A);
    if (!kept) return -1;
    *factor = kept.release();
    return 0;
  }
  const Factorization& kept = *static_cast<const Factorization*>(*factor);
  if (!solve || kept.matrix != A) return -1;
  return solve_from(kept, b, x) ? 0 : -1;
}

FactorPtr factor_lu(const taucs_ccs_matrix& A) {
  const char* const options[] = {kLuOption, nullptr};
  void* factor = nullptr;
  taucs_linsolve(&A, &factor, 0, nullptr, nullptr, options, nullptr);
  return FactorPtr(factor);
}
