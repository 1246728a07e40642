#pragma once
#include <cstdint>
#include <memory>
#include <vector>

// A compressed-column sparse matrix and a one-call direct solver for it, built on UMFPACK.

// Type flags of a compressed-column matrix.
inline constexpr int TAUCS_LOWER = 1;
inline constexpr int TAUCS_TRIANGULAR = 4;
inline constexpr int TAUCS_SYMMETRIC = 8;
inline constexpr int TAUCS_DOUBLE = 2048;

// What taucs_linsolve returns.
inline constexpr int TAUCS_SUCCESS = 0;
inline constexpr int TAUCS_ERROR = -1;        // any failure but running out of memory
inline constexpr int TAUCS_ERROR_NOMEM = -2;  // memory ran out

struct taucs_ccs_matrix {
  int32_t column_count = 0;  // n
  int32_t row_count = 0;     // m
  int flags = 0;
  std::vector<int32_t> column_pointers;  // n + 1 offsets; column j is [p[j], p[j+1])
  std::vector<int32_t> row_indices;      // nnz, 0-based
  std::vector<double> values;            // nnz
};

// The calls have C linkage, as the C library they stand in for would.
extern "C" {

// Makes a matrix of m rows and n columns with room for nnz entries, every array element zero.
// Returns null when the record or its arrays cannot be allocated or a count is negative.
taucs_ccs_matrix* taucs_ccs_create(int m, int n, int nnz, int flags);
// Releases a matrix made by taucs_ccs_create; null is allowed.
void taucs_ccs_free(taucs_ccs_matrix* matrix);

// Solves A x = b by sparse LU, or orders and factors A once for several solves. Every request
// but the release passes the options {"taucs.factor.LU=true", nullptr} and no option arguments:
// - factor == nullptr, nrhs == 1: orders, factors and solves afresh, and frees everything
//   before returning.
// - *factor == nullptr, nrhs == 0, x and b null: orders and factors A and keeps the
//   factorization in *factor; *factor stays null when that fails.
// - *factor kept, nrhs == 1: solves from the kept factorization. A must be the matrix it was
//   made from, unchanged, since the solve refines its solution against A.
// - A null, nrhs 0 and every other argument but factor null: releases the kept factorization,
//   if any, and sets *factor to null.
// The factorization is deterministic: a solve from a kept factorization gives the same x as
// one that factors afresh. Returns TAUCS_SUCCESS; TAUCS_ERROR_NOMEM, with x untouched, when
// memory runs out; TAUCS_ERROR, with x untouched, when it cannot order, factor or solve
// (singular matrix, non-finite solution), for a matrix that is not square or is flagged
// symmetric, and for any other request.
int taucs_linsolve(const taucs_ccs_matrix* A, void** factor, int nrhs, double* x, const double* b,
                   const char* const* options, void** option_args);

}  // extern "C"

struct CcsMatrixRelease {
  void operator()(taucs_ccs_matrix* matrix) const { taucs_ccs_free(matrix); }
};
using CcsMatrixPtr = std::unique_ptr<taucs_ccs_matrix, CcsMatrixRelease>;

// A factorization kept by taucs_linsolve, released with it.
struct FactorRelease {
  void operator()(void* factor) const {
    taucs_linsolve(nullptr, &factor, 0, nullptr, nullptr, nullptr, nullptr);
  }
};
using FactorPtr = std::unique_ptr<void, FactorRelease>;

// Orders and factors A by sparse LU and keeps the factorization for solves from it; null when
// that fails. Throws std::bad_alloc when memory runs out.
FactorPtr factor_lu(const taucs_ccs_matrix& A);
