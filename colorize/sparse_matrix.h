#pragma once
#include <cstdint>
#include <vector>

#include "sparse_solver/ccs_solver.h"

// One column of the builder: entries in the order their rows were first set.
struct SparseColumn {
  std::vector<double> values;
  std::vector<int32_t> row_indices;
};

struct SparseMatrix {
  int32_t row_count = 0;
  int32_t column_count = 0;
  bool lower_only = false;
  CcsMatrixPtr compiled;  // latest compile, owned
  std::vector<SparseColumn> columns;
};

SparseColumn sparse_column_init();
void sparse_column_destroy(SparseColumn& column);
void sparse_column_set(SparseColumn& column, int32_t row, double value);

SparseMatrix sparse_matrix_init(int32_t row_count, int32_t column_count);
void sparse_matrix_set(SparseMatrix& matrix, int32_t row, int32_t column, double value);
// Compiles into a compressed-column matrix owned by the builder (replacing any earlier one).
// Returns null when the matrix cannot be created.
const taucs_ccs_matrix* sparse_matrix_to_ccs(SparseMatrix& matrix, int32_t row_count);
