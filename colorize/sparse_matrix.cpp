/*
 * Builds a sparse matrix column by column as unsorted (row, value) lists, then compiles it into
 * one compressed-column record made by taucs_ccs_create and held by the builder's compiled
 * pointer. Setting lower_only before the sets keeps only entries on or below the diagonal and
 * marks the record symmetric lower-triangular.
 */
#include "colorize/sparse_matrix.h"

#include <algorithm>
#include <limits>

namespace {
constexpr int kGeneralFlags = TAUCS_DOUBLE;
constexpr int kLowerSymmetricFlags =
    TAUCS_DOUBLE | TAUCS_SYMMETRIC | TAUCS_TRIANGULAR | TAUCS_LOWER;
}  // namespace

SparseColumn sparse_column_init() { return SparseColumn{}; }

void sparse_column_destroy(SparseColumn& column) {
  // Swapping with empty vectors frees the storage, which clear() would keep.
  std::vector<double>().swap(column.values);
  std::vector<int32_t>().swap(column.row_indices);
}

// Replaces the value of an existing row in place, else appends the row as the last entry.
void sparse_column_set(SparseColumn& column, int32_t row, double value) {
  for (size_t k = 0; k < column.row_indices.size(); ++k) {
    if (column.row_indices[k] == row) {
      column.values[k] = value;
      return;
    }
  }
  column.row_indices.push_back(row);
  column.values.push_back(value);
}

SparseMatrix sparse_matrix_init(int32_t row_count, int32_t column_count) {
  SparseMatrix matrix;
  matrix.row_count = row_count;
  matrix.column_count = column_count;
  matrix.columns.assign(size_t(column_count), sparse_column_init());
  return matrix;
}

void sparse_matrix_set(SparseMatrix& matrix, int32_t row, int32_t column, double value) {
  // Entries above the diagonal are dropped without notice; the diagonal itself is kept.
  if (matrix.lower_only && column > row) return;
  sparse_column_set(matrix.columns[size_t(column)], row, value);
}

const taucs_ccs_matrix* sparse_matrix_to_ccs(SparseMatrix& matrix, int32_t row_count) {
  // Freed first, so a pointer from an earlier compile is invalid from here on, even when this call
  // returns null.
  matrix.compiled.reset();
  const int flags = matrix.lower_only ? kLowerSymmetricFlags : kGeneralFlags;
  int64_t nnz = 0;
  // Summed in 64 bits so that the count itself cannot overflow before the check below.
  for (const SparseColumn& column : matrix.columns) nnz += int64_t(column.row_indices.size());
  // The record counts its entries in a signed 32-bit int.
  if (nnz > std::numeric_limits<int32_t>::max()) return nullptr;

  // The row count comes from the argument, not from matrix.row_count.
  matrix.compiled.reset(taucs_ccs_create(row_count, matrix.column_count, int(nnz), flags));
  if (!matrix.compiled) return nullptr;
  taucs_ccs_matrix& A = *matrix.compiled;
  A.column_pointers[0] = 0;
  for (size_t j = 0; j < matrix.columns.size(); ++j) {
    const SparseColumn& column = matrix.columns[j];
    const int32_t start = A.column_pointers[j];
    std::copy(column.row_indices.begin(), column.row_indices.end(), A.row_indices.begin() + start);
    std::copy(column.values.begin(), column.values.end(), A.values.begin() + start);
    // Each column's start is the previous column's end: sizes 2, 0, 3 give pointers 0, 2, 2, 5.
    A.column_pointers[j + 1] = start + int32_t(column.row_indices.size());
  }
  return matrix.compiled.get();
}
