#include "sparse_solver/ccs_solver.h"

#include <umfpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "sparse_solver/array_room.h"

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

// TAUCS_SUCCESS, or the error that an UMFPACK status stands for.
int status_of(int umfpack_status) {
  if (umfpack_status == UMFPACK_OK) return TAUCS_SUCCESS;
  return umfpack_status == UMFPACK_ERROR_out_of_memory ? TAUCS_ERROR_NOMEM : TAUCS_ERROR;
}

// Orders and factors A into `factorization`. Any UMFPACK warning fails it too: a singular
// matrix among them.
int factor_matrix(const taucs_ccs_matrix& A, FactorizationPtr& factorization) {
  give_solver_arrays_room();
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
  if (symbolic_status != UMFPACK_OK) return status_of(symbolic_status);

  void* numeric_raw = nullptr;
  const int numeric_status =
      umfpack_di_numeric(Ap, Ai, Ax, symbolic.get(), &numeric_raw, control, info);
  NumericPtr numeric(numeric_raw);
  if (numeric_status != UMFPACK_OK) return status_of(numeric_status);
  factorization = std::make_unique<Factorization>();
  factorization->matrix = &A;
  factorization->numeric = std::move(numeric);
  return TAUCS_SUCCESS;
}

// Solves A x = b from the factorization of A; x stays untouched unless the whole solution is
// finite.
int solve_from(const Factorization& factorization, const double* b, double* x) {
  double control[UMFPACK_CONTROL];
  double info[UMFPACK_INFO];
  umfpack_di_defaults(control);
  const taucs_ccs_matrix& A = *factorization.matrix;
  std::vector<double> solution(size_t(A.column_count), 0.0);
  const int status =
      umfpack_di_solve(UMFPACK_A, A.column_pointers.data(), A.row_indices.data(),
                       A.values.data(), solution.data(), b, factorization.numeric.get(), control,
                       info);
  if (status != UMFPACK_OK) return status_of(status);
  if (!all_finite(solution)) return TAUCS_ERROR;
  std::copy(solution.begin(), solution.end(), x);
  return TAUCS_SUCCESS;
}

bool release_request(void** factor, int nrhs, double* x, const double* b,
                     const char* const* options, void** option_args) {
  return factor != nullptr && nrhs == 0 && x == nullptr && b == nullptr && options == nullptr &&
         option_args == nullptr;
}

int linsolve(const taucs_ccs_matrix* A, void** factor, int nrhs, double* x, const double* b,
             const char* const* options, void** option_args) {
  if (A == nullptr) {
    if (!release_request(factor, nrhs, x, b, options, option_args)) return TAUCS_ERROR;
    FactorizationPtr{static_cast<Factorization*>(*factor)};
    *factor = nullptr;
    return TAUCS_SUCCESS;
  }
  if (!lu_request(options, option_args) || !solvable_shape(*A)) return TAUCS_ERROR;
  const bool solve = nrhs == 1 && x != nullptr && b != nullptr;
  const bool factor_only = nrhs == 0 && x == nullptr && b == nullptr;

  if (factor == nullptr) {
    if (!solve) return TAUCS_ERROR;
    FactorizationPtr fresh;
    const int status = factor_matrix(*A, fresh);
    return status == TAUCS_SUCCESS ? solve_from(*fresh, b, x) : status;
  }
  if (*factor == nullptr) {
    if (!factor_only) return TAUCS_ERROR;
    FactorizationPtr kept;
    const int status = factor_matrix(*A, kept);
    *factor = kept.release();
    return status;
  }
  const Factorization& kept = *static_cast<const Factorization*>(*factor);
  if (!solve || kept.matrix != A) return TAUCS_ERROR;
  return solve_from(kept, b, x);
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
  // Stands in for a C library: an allocation failure is reported as a status.
  try {
    return linsolve(A, factor, nrhs, x, b, options, option_args);
  } catch (const std::bad_alloc&) {
    return TAUCS_ERROR_NOMEM;
  }
}

FactorPtr factor_lu(const taucs_ccs_matrix& A) {
  const char* const options[] = {kLuOption, nullptr};
  void* factor = nullptr;
  if (taucs_linsolve(&A, &factor, 0, nullptr, nullptr, options, nullptr) == TAUCS_ERROR_NOMEM)
    throw std::bad_alloc();
  return FactorPtr(factor);
}
