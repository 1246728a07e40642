#include "sparse_solver/ccs_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const char* const kLuOptions[] = {"taucs.factor.LU=true", nullptr};

// Dense column-major values to a compressed-column matrix, skipping zeros.
CcsMatrixPtr make_matrix(int rows, int cols, const std::vector<double>& dense,
                         int flags = TAUCS_DOUBLE) {
  int nnz = 0;
  for (double v : dense) nnz += v != 0.0;
  CcsMatrixPtr A(taucs_ccs_create(rows, cols, nnz, flags));
  int k = 0;
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      const double v = dense[size_t(c) * rows + r];
      if (v == 0.0) continue;
      A->row_indices[k] = r;
      A->values[k] = v;
      ++k;
    }
    A->column_pointers[c + 1] = k;
  }
  return A;
}

int solve(const taucs_ccs_matrix* A, std::vector<double>& x, const std::vector<double>& b) {
  return taucs_linsolve(A, nullptr, 1, x.data(), b.data(), kLuOptions, nullptr);
}

// Unsymmetric 3 x 3 with x = (1, -2, 3):  [2 1 0; 0 3 1; 1 0 4] (rows), column-major below.
const std::vector<double> kDense = {2, 0, 1, 1, 3, 0, 0, 1, 4};
const std::vector<double> kRhs = {0, -3, 13};

TEST(CcsCreate, SetsCountsAndZeroFilledArrays) {
  CcsMatrixPtr A(taucs_ccs_create(4, 3, 5, TAUCS_DOUBLE));
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->row_count, 4);
  EXPECT_EQ(A->column_count, 3);
  EXPECT_EQ(A->flags, 2048);
  EXPECT_EQ(A->column_pointers, std::vector<int32_t>(4, 0));
  EXPECT_EQ(A->row_indices, std::vector<int32_t>(5, 0));
  EXPECT_EQ(A->values, std::vector<double>(5, 0.0));
}

TEST(CcsCreate, RefusesNegativeCountsAndFreeAcceptsNull) {
  EXPECT_EQ(taucs_ccs_create(-1, 3, 0, TAUCS_DOUBLE), nullptr);
  EXPECT_EQ(taucs_ccs_create(3, -1, 0, TAUCS_DOUBLE), nullptr);
  EXPECT_EQ(taucs_ccs_create(3, 3, -1, TAUCS_DOUBLE), nullptr);
  taucs_ccs_free(nullptr);
}

TEST(CcsLinsolve, SolvesUnsymmetricSystemAndLeavesInputsAlone) {
  CcsMatrixPtr A = make_matrix(3, 3, kDense);
  const std::vector<int32_t> rows_before = A->row_indices;
  const std::vector<double> values_before = A->values;
  std::vector<double> x(3, 99.0);
  const std::vector<double> b = kRhs;
  ASSERT_EQ(solve(A.get(), x, b), 0);
  EXPECT_NEAR(x[0], 1.0, 1e-12);
  EXPECT_NEAR(x[1], -2.0, 1e-12);
  EXPECT_NEAR(x[2], 3.0, 1e-12);
  EXPECT_EQ(b, kRhs);
  EXPECT_EQ(A->row_indices, rows_before);
  EXPECT_EQ(A->values, values_before);
}

TEST(CcsLinsolve, IdentityGivesTheRightHandSideExactly) {
  CcsMatrixPtr A = make_matrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  std::vector<double> x(3, 0.0);
  const std::vector<double> b = {0.1, -0.25, 1e-7};
  ASSERT_EQ(solve(A.get(), x, b), 0);
  EXPECT_EQ(x, b);
}

struct FailureCase {
  std::string name;
  CcsMatrixPtr matrix;
  std::vector<double> b;
};

TEST(CcsLinsolve, FailsWithoutTouchingX) {
  std::vector<FailureCase> cases;
  cases.push_back({"non-square", make_matrix(3, 2, {1, 0, 1, 0, 1, 1}), {1, 1, 1}});
  cases.push_back({"symmetric flag",
                   make_matrix(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, 4},
                               TAUCS_DOUBLE | TAUCS_SYMMETRIC | TAUCS_TRIANGULAR | TAUCS_LOWER),
                   {1, 1, 1}});
  cases.push_back({"singular", make_matrix(3, 3, {1, 2, 0, 2, 4, 0, 0, 0, 1}), {1, 2, 3}});
  cases.push_back({"empty column", make_matrix(2, 2, {1, 1, 0, 0}), {1, 1}});
  cases.push_back({"solution overflows", make_matrix(1, 1, {1e-300}), {1e300}});
  cases.push_back({"nan in matrix", make_matrix(2, 2, {1, 0, 0, std::nan("")}), {1, 1}});
  CcsMatrixPtr unsorted = make_matrix(2, 2, {1, 1, 0, 1});
  std::swap(unsorted->row_indices[0], unsorted->row_indices[1]);
  cases.push_back({"unsorted rows", std::move(unsorted), {1, 1}});
  CcsMatrixPtr out_of_range = make_matrix(2, 2, {1, 0, 0, 1});
  out_of_range->row_indices[1] = 2;
  cases.push_back({"row out of range", std::move(out_of_range), {1, 1}});
  CcsMatrixPtr short_arrays = make_matrix(2, 2, {1, 0, 0, 1});
  short_arrays->column_pointers[2] = 3;
  cases.push_back({"pointer past the arrays", std::move(short_arrays), {1, 1}});

  for (FailureCase& c : cases) {
    std::vector<double> x(c.b.size(), 7.5);
    EXPECT_NE(solve(c.matrix.get(), x, c.b), 0) << c.name;
    EXPECT_EQ(x, std::vector<double>(c.b.size(), 7.5)) << c.name;
  }
}

TEST(CcsLinsolve, RefusesAnyOtherRequest) {
  CcsMatrixPtr A = make_matrix(3, 3, kDense);
  const char* const no_lu[] = {"taucs.factor.LL=true", nullptr};
  const char* const two_options[] = {"taucs.factor.LU=true", "taucs.ooc=true", nullptr};
  const char* const empty[] = {nullptr};
  void* handle = nullptr;
  void* args[] = {nullptr};
  struct Request {
    std::string name;
    void** factor;
    int nrhs;
    const char* const* options;
    void** option_args;
  };
  const std::vector<Request> requests = {
      {"other option", nullptr, 1, no_lu, nullptr},
      {"extra option", nullptr, 1, two_options, nullptr},
      {"no option", nullptr, 1, empty, nullptr},
      {"null options", nullptr, 1, nullptr, nullptr},
      {"factor handle", &handle, 1, kLuOptions, nullptr},
      {"two right-hand sides", nullptr, 2, kLuOptions, nullptr},
      {"option arguments", nullptr, 1, kLuOptions, args},
  };
  for (const Request& r : requests) {
    std::vector<double> x(3, 7.5);
    EXPECT_NE(
        taucs_linsolve(A.get(), r.factor, r.nrhs, x.data(), kRhs.data(), r.options, r.option_args),
        0)
        << r.name;
    EXPECT_EQ(x, std::vector<double>(3, 7.5)) << r.name;
  }
}

TEST(CcsLinsolve, PrintsNothing) {
  CcsMatrixPtr A = make_matrix(3, 3, kDense);
  CcsMatrixPtr singular = make_matrix(2, 2, {1, 1, 1, 1});
  std::vector<double> x(3), y(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(solve(A.get(), x, kRhs), 0);
  EXPECT_NE(solve(singular.get(), y, {1, 2}), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
