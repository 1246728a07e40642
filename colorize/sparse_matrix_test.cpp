/*
 * Tests the column builder's replace-or-append rule and the compile into compressed-column form:
 * insertion order, pointer counts, the row count argument, empty input, recompiles and the
 * lower-only mode.
 */
#include "colorize/sparse_matrix.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Holds copies of a compiled record's fields, since each compile frees the record the previous
// compile returned.
struct Compiled {
  int32_t rows, cols, flags;
  std::vector<int32_t> pointers, row_indices;
  std::vector<double> values;
};

Compiled copy_of(const taucs_ccs_matrix& A) {
  return {A.row_count, A.column_count, A.flags, A.column_pointers, A.row_indices, A.values};
}

TEST(SparseColumnSet, AppendsNewRowsInOrderAndReplacesExistingInPlace) {
  SparseColumn column = sparse_column_init();
  sparse_column_set(column, 5, 0.5);
  sparse_column_set(column, 2, 0.25);
  sparse_column_set(column, 7, 0.75);
  EXPECT_EQ(column.row_indices, (std::vector<int32_t>{5, 2, 7}));
  EXPECT_EQ(column.values, (std::vector<double>{0.5, 0.25, 0.75}));

  // Replacing row 2 changes its value but not its position.
  sparse_column_set(column, 2, -1.0);
  EXPECT_EQ(column.row_indices, (std::vector<int32_t>{5, 2, 7}));
  EXPECT_EQ(column.values, (std::vector<double>{0.5, -1.0, 0.75}));

  sparse_column_destroy(column);
  EXPECT_TRUE(column.row_indices.empty());
  EXPECT_TRUE(column.values.empty());
}

TEST(SparseMatrixToCcs, KeepsInsertionOrderAndCountsPointers) {
  SparseMatrix matrix = sparse_matrix_init(8, 3);
  EXPECT_EQ(matrix.compiled, nullptr);
  // Row 1 is set before row 0, and the compiled column keeps that order rather than sorting it.
  sparse_matrix_set(matrix, 1, 0, 1.0);
  sparse_matrix_set(matrix, 0, 0, 2.0);
  sparse_matrix_set(matrix, 5, 2, 3.0);
  sparse_matrix_set(matrix, 2, 2, 4.0);
  sparse_matrix_set(matrix, 7, 2, 5.0);
  // Row 2 of column 2 is set again, so 6.0 replaces 4.0 at its first position and the entry count
  // stays five.
  sparse_matrix_set(matrix, 2, 2, 6.0);

  const taucs_ccs_matrix* A = sparse_matrix_to_ccs(matrix, 8);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A, matrix.compiled.get());
  EXPECT_EQ(A->row_count, 8);
  EXPECT_EQ(A->column_count, 3);
  EXPECT_EQ(A->flags, 2048);
  // Column 1 has no entries, so its start and end pointers are both 2.
  EXPECT_EQ(A->column_pointers, (std::vector<int32_t>{0, 2, 2, 5}));
  EXPECT_EQ(A->row_indices, (std::vector<int32_t>{1, 0, 5, 2, 7}));
  EXPECT_EQ(A->values, (std::vector<double>{1.0, 2.0, 3.0, 6.0, 5.0}));
}

TEST(SparseMatrixToCcs, TakesTheRowCountFromItsArgument) {
  SparseMatrix matrix = sparse_matrix_init(4, 2);
  // The builder was made with 4 rows but compiled with 6, and the record takes the 6.
  const taucs_ccs_matrix* A = sparse_matrix_to_ccs(matrix, 6);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->row_count, 6);
  EXPECT_EQ(A->column_count, 2);
}

TEST(SparseMatrixToCcs, EmptyBuilderGivesZeroEntries) {
  SparseMatrix matrix = sparse_matrix_init(3, 3);
  const taucs_ccs_matrix* A = sparse_matrix_to_ccs(matrix, 3);
  ASSERT_NE(A, nullptr);
  // With no entries every pointer is 0, and there is one more pointer than there are columns.
  EXPECT_EQ(A->column_pointers, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(A->row_indices.empty());
  EXPECT_TRUE(A->values.empty());
}

TEST(SparseMatrixToCcs, RecompileReplacesTheRecordAndReflectsLaterSets) {
  SparseMatrix matrix = sparse_matrix_init(3, 2);
  sparse_matrix_set(matrix, 0, 0, 1.0);
  sparse_matrix_set(matrix, 2, 1, -0.5);
  const Compiled first = copy_of(*sparse_matrix_to_ccs(matrix, 3));
  const Compiled second = copy_of(*sparse_matrix_to_ccs(matrix, 3));
  EXPECT_EQ(first.pointers, second.pointers);
  EXPECT_EQ(first.row_indices, second.row_indices);
  EXPECT_EQ(first.values, second.values);

  // The new row 1 joins column 0 after row 0, moving column 1's start from 1 to 2.
  sparse_matrix_set(matrix, 1, 0, 4.0);
  const taucs_ccs_matrix* third = sparse_matrix_to_ccs(matrix, 3);
  EXPECT_EQ(third->column_pointers, (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(third->row_indices, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(third->values, (std::vector<double>{1.0, 4.0, -0.5}));
}

TEST(SparseMatrixToCcs, LowerOnlyKeepsTheLowerTriangleAndFlagsItSymmetric) {
  SparseMatrix matrix = sparse_matrix_init(4, 4);
  matrix.lower_only = true;
  // Column 3 lies above row 1, so this entry is dropped; the mirrored (3, 1) and the diagonal (2,
  // 2) are kept.
  sparse_matrix_set(matrix, 1, 3, 9.0);
  sparse_matrix_set(matrix, 3, 1, 2.0);
  sparse_matrix_set(matrix, 2, 2, 3.0);
  const taucs_ccs_matrix* A = sparse_matrix_to_ccs(matrix, 4);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->flags, 2061);
  EXPECT_EQ(A->column_pointers, (std::vector<int32_t>{0, 0, 1, 2, 2}));
  EXPECT_EQ(A->row_indices, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(A->values, (std::vector<double>{2.0, 3.0}));
}

}  // namespace
