/*
 * Tests the compressed-column matrix calls and the one-call LU solver through their C interface.
 * Helpers build matrices from dense column-major arrays, as a tridiagonal band, or as a block
 * system shaped like a colorization's. `solve` takes the one-shot path, while `factor` and
 * `solve_kept` keep a factorization in a handle owned by a FactorPtr and solve from it. Failure
 * tests check the returned status and that x still holds its sentinel fill. The out-of-memory test
 * runs in a death-test child that caps its own address space and reports through its exit status.
 */
#include "sparse_solver/ccs_solver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "workers/sanitizer_runtime.h"

namespace {

// Null-terminated and holding exactly one option; any other list is refused, as
// RefusesAnyOtherRequest checks.
const char* const kLuOptions[] = {"taucs.factor.LU=true", nullptr};

// Dense column-major values to a compressed-column matrix, skipping zeros.
CcsMatrixPtr make_matrix(int rows, int cols, const std::vector<double>& dense,
                         int flags = TAUCS_DOUBLE) {
  int nnz = 0;
  // NaN != 0.0 is true, so a NaN entry is counted and stored; the "nan in matrix" cases depend on
  // that.
  for (double v : dense) nnz += v != 0.0;
  // taucs_ccs_create zero-fills, so column_pointers[0] is already 0 and the loop below only has to
  // write entries c + 1.
  CcsMatrixPtr A(taucs_ccs_create(rows, cols, nnz, flags));
  int k = 0;
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      // Entry (r, c) sits at c * rows + r; for kDense, column 0 reads 2, 0, 1.
      const double v = dense[size_t(c) * rows + r];
      if (v == 0.0) continue;
      A->row_indices[k] = r;
      A->values[k] = v;
      ++k;
    }
    // Written after every column, even an empty one, which repeats the previous offset: {1, 1, 0,
    // 0} gives pointers {0, 2, 2}.
    A->column_pointers[c + 1] = k;
  }
  return A;
}

// A null factor with nrhs 1 selects the path that orders, factors, solves and frees in one call.
int solve(const taucs_ccs_matrix* A, std::vector<double>& x, const std::vector<double>& b) {
  return taucs_linsolve(A, nullptr, 1, x.data(), b.data(), kLuOptions, nullptr);
}

// Unsymmetric 3 x 3 with x = (1, -2, 3):  [2 1 0; 0 3 1; 1 0 4] (rows), column-major below.
const std::vector<double> kDense = {2, 0, 1, 1, 3, 0, 0, 1, 4};
// Check: 2*1 + 1*(-2) = 0, 3*(-2) + 1*3 = -3, 1*1 + 4*3 = 13.
const std::vector<double> kRhs = {0, -3, 13};

TEST(CcsCreate, SetsCountsAndZeroFilledArrays) {
  CcsMatrixPtr A(taucs_ccs_create(4, 3, 5, TAUCS_DOUBLE));
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->row_count, 4);
  EXPECT_EQ(A->column_count, 3);
  EXPECT_EQ(A->flags, 2048);
  // n + 1 = 4 pointers for 3 columns.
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
  // 99 is a sentinel, so an entry the solve never writes would show.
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
  // Compared exactly, not within a tolerance: on the identity every x entry must equal b bit for
  // bit.
  EXPECT_EQ(x, b);
}

struct FailureCase {
  std::string name;
  CcsMatrixPtr matrix;
  std::vector<double> b;
};

TEST(CcsLinsolve, FailsWithoutTouchingX) {
  std::vector<FailureCase> cases;
  // Singular: column 1 is twice column 0. Overflow: 1e300 / 1e-300 = 1e600 is past the double
  // range. Unsorted: column 0 rows become {1, 0}. Out of range: column 1's row becomes 2 in a
  // 2-row matrix. Past the arrays: nnz is 2 but the last pointer is 3.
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
    // 7.5 is a sentinel; every case must leave x holding only it.
    std::vector<double> x(c.b.size(), 7.5);
    EXPECT_EQ(solve(c.matrix.get(), x, c.b), TAUCS_ERROR) << c.name;
    EXPECT_EQ(x, std::vector<double>(c.b.size(), 7.5)) << c.name;
  }
}

TEST(CcsLinsolve, RefusesAnyOtherRequest) {
  CcsMatrixPtr A = make_matrix(3, 3, kDense);
  const char* const no_lu[] = {"taucs.factor.LL=true", nullptr};
  const char* const two_options[] = {"taucs.factor.LU=true", "taucs.ooc=true", nullptr};
  const char* const empty[] = {nullptr};
  // Stays null; passing &handle with nrhs 1 asks to solve from an empty handle, and the final
  // check shows no request fills it.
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
      {"right-hand side with an empty factor handle", &handle, 1, kLuOptions, nullptr},
      {"no right-hand side without a factor handle", nullptr, 0, kLuOptions, nullptr},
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
    EXPECT_EQ(handle, nullptr) << r.name;
  }
}

// Orders and factors A and keeps the factorization; null when that fails.
FactorPtr factor(const taucs_ccs_matrix* A) {
  void* handle = nullptr;
  const int status = taucs_linsolve(A, &handle, 0, nullptr, nullptr, kLuOptions, nullptr);
  // By the header's contract a factorization is kept exactly when the call returns 0.
  EXPECT_EQ(status == 0, handle != nullptr);
  // A null handle gives an empty FactorPtr, whose deleter unique_ptr does not call.
  return FactorPtr(handle);
}

int solve_kept(const taucs_ccs_matrix* A, const FactorPtr& kept, std::vector<double>& x,
               const std::vector<double>& b) {
  // A copy, so nothing the call writes through &handle can change the pointer that kept owns.
  void* handle = kept.get();
  return taucs_linsolve(A, &handle, 1, x.data(), b.data(), kLuOptions, nullptr);
}

// Pixel p of a block h pixels high is seeded on a sparse grid.
bool seeded(int p, int h) { return p % h % 5 == 2 && p / h % 5 == 1; }

// The system of a w x h block like the colorization's: pixels numbered column-major, a seeded
// pixel's row holds only its diagonal, every other row 1 and minus its 3 x 3 neighbours'
// weights, which sum to 1 and fall with the difference in a textured luminance.
CcsMatrixPtr block_like_matrix(int w, int h) {
  const int n = w * h;
  // A deterministic texture in [0.2, 0.8) per pixel, so neighbouring weights differ.
  auto luminance = [&](int p) { return 0.2 + 0.6 * double((p * 7919) % 101) / 101.0; };
  // Entries come out row by row but are stored by column: row p's weight for neighbour q goes into
  // column q.
  std::vector<std::vector<std::pair<int, double>>> columns(static_cast<size_t>(n));
  for (int p = 0; p < n; ++p) {
    // Column-major numbering: p = col * h + row.
    const int row = p % h, col = p / h;
    if (seeded(p, h)) {
      // A seeded pixel's row is just its diagonal 1, so its x equals its b.
      columns[size_t(p)].push_back({p, 1.0});
      continue;
    }
    std::vector<std::pair<int, double>> neighbours;
    double sum = 0.0;
    for (int dc = -1; dc <= 1; ++dc)
      for (int dr = -1; dr <= 1; ++dr) {
        const int r = row + dr, c = col + dc, q = c * h + r;
        // Skips the centre and neighbours outside the block: a corner pixel keeps 3 neighbours, an
        // edge pixel 5, an inner one 8.
        if ((dr == 0 && dc == 0) || r < 0 || r >= h || c < 0 || c >= w) continue;
        const double d = luminance(q) - luminance(p);
        // d = 0 gives weight 1; d = 0.1 gives exp(-0.5), about 0.61.
        neighbours.push_back({q, std::exp(-d * d / 0.02)});
        sum += neighbours.back().second;
      }
    columns[size_t(p)].push_back({p, 1.0});
    // Dividing by the sum makes each unseeded row's off-diagonal entries add to -1, so the row
    // sums to 0.
    for (auto [q, weight] : neighbours) columns[size_t(q)].push_back({p, -weight / sum});
  }
  int nnz = 0;
  for (auto& column : columns) {
    // Columns must hold ascending row indices, as the "unsorted rows" case shows; each (row,
    // column) pair is added once, so no duplicates arise.
    std::sort(column.begin(), column.end());
    nnz += int(column.size());
  }
  CcsMatrixPtr A(taucs_ccs_create(n, n, nnz, TAUCS_DOUBLE));
  int k = 0;
  for (int c = 0; c < n; ++c) {
    for (auto [r, v] : columns[size_t(c)]) {
      A->row_indices[size_t(k)] = r;
      A->values[size_t(k++)] = v;
    }
    A->column_pointers[size_t(c) + 1] = k;
  }
  return A;
}

TEST(CcsLinsolve, KeptFactorizationSolvesBitForBitAsAFreshOne) {
  // 37 x 23 = 851 unknowns.
  const int w = 37, h = 23;
  const CcsMatrixPtr A = block_like_matrix(w, h);
  const size_t n = size_t(w * h);
  // Nonzero only at seeded pixels, as in the colorization.
  std::vector<double> b_i(n, 0.0), b_q(n, 0.0);
  for (int p = 0; p < w * h; ++p)
    if (seeded(p, h)) {
      b_i[size_t(p)] = 0.3 * std::sin(double(p));
      b_q[size_t(p)] = -0.2 * std::cos(double(p) * 0.7);
    }
  std::vector<double> fresh_i(n), fresh_q(n);
  ASSERT_EQ(solve(A.get(), fresh_i, b_i), 0);
  ASSERT_EQ(solve(A.get(), fresh_q, b_q), 0);
  // Guards against a trivial comparison of two all-zero solutions.
  ASSERT_NE(fresh_i, std::vector<double>(n, 0.0));

  // Either order of the two right-hand sides, from one factorization each.
  for (bool i_first : {true, false}) {
    const FactorPtr kept = factor(A.get());
    ASSERT_NE(kept, nullptr);
    std::vector<double> x_i(n, 0.0), x_q(n, 0.0);
    if (i_first) {
      ASSERT_EQ(solve_kept(A.get(), kept, x_i, b_i), 0);
    }
    ASSERT_EQ(solve_kept(A.get(), kept, x_q, b_q), 0);
    if (!i_first) {
      ASSERT_EQ(solve_kept(A.get(), kept, x_i, b_i), 0);
    }
    // Exact equality, not a tolerance, because the header promises the same x bit for bit.
    EXPECT_TRUE(x_i == fresh_i) << (i_first ? "I first" : "Q first");
    EXPECT_TRUE(x_q == fresh_q) << (i_first ? "I first" : "Q first");
  }
}

// A singular matrix and one holding NaN; the check inside `factor` also requires the handle to
// stay null.
TEST(CcsLinsolve, AFactorizationThatFailsKeepsNothing) {
  for (const std::vector<double>& dense :
       {std::vector<double>{1, 2, 0, 2, 4, 0, 0, 0, 1}, {1, 0, 0, 0, std::nan(""), 0, 0, 0, 1}}) {
    const CcsMatrixPtr singular = make_matrix(3, 3, dense);
    EXPECT_EQ(factor(singular.get()), nullptr);
  }
}

TEST(CcsLinsolve, ASolutionThatIsNotFiniteFailsThatSolveAlone) {
  // The kept factorization itself succeeds; only solves that divide by 1e-300 can overflow.
  const CcsMatrixPtr A = make_matrix(2, 2, {1e-300, 0, 0, 1});
  const FactorPtr kept = factor(A.get());
  ASSERT_NE(kept, nullptr);
  std::vector<double> x(2, 7.5);
  // x[0] would be 1e10 / 1e-300 = 1e310, which is not finite.
  EXPECT_NE(solve_kept(A.get(), kept, x, {1e10, 1}), 0);
  EXPECT_EQ(x, std::vector<double>(2, 7.5));
  // The earlier failure leaves the kept factorization usable: 0 / 1e-300 = 0 and 2 / 1 = 2.
  EXPECT_EQ(solve_kept(A.get(), kept, x, {0, 2}), 0);
  EXPECT_EQ(x, std::vector<double>({0, 2}));
}

TEST(CcsLinsolve, KeptFactorizationRefusesAnyOtherRequest) {
  const CcsMatrixPtr A = make_matrix(3, 3, kDense);
  const CcsMatrixPtr other = make_matrix(3, 3, kDense);
  const FactorPtr kept = factor(A.get());
  ASSERT_NE(kept, nullptr);
  // Copied so refused calls can be checked not to overwrite the kept pointer.
  void* handle = kept.get();
  std::vector<double> x(3, 7.5);
  const std::vector<double> two_rhs = {0, -3, 13, 0, -3, 13};
  const char* const no_lu[] = {"taucs.factor.LL=true", nullptr};
  struct Request {
    std::string name;
    const taucs_ccs_matrix* matrix;
    int nrhs;
    double* x;
    const double* b;
    const char* const* options;
  };
  for (const Request& r : std::vector<Request>{
           {"another matrix", other.get(), 1, x.data(), kRhs.data(), kLuOptions},
           {"two right-hand sides", A.get(), 2, x.data(), two_rhs.data(), kLuOptions},
           {"factoring again", A.get(), 0, nullptr, nullptr, kLuOptions},
           {"other option", A.get(), 1, x.data(), kRhs.data(), no_lu},
           {"release with options", nullptr, 0, nullptr, nullptr, kLuOptions},
           {"release with a right-hand side", nullptr, 0, nullptr, kRhs.data(), nullptr}}) {
    EXPECT_NE(taucs_linsolve(r.matrix, &handle, r.nrhs, r.x, r.b, r.options, nullptr), 0) << r.name;
    EXPECT_EQ(handle, kept.get()) << r.name;
    EXPECT_EQ(x, std::vector<double>(3, 7.5)) << r.name;
  }
  // A factoring request must bring an empty handle and nothing to solve.
  void* empty = nullptr;
  // x is non-null, so this is no valid factoring request.
  EXPECT_NE(taucs_linsolve(A.get(), &empty, 0, x.data(), nullptr, kLuOptions, nullptr), 0);
  EXPECT_EQ(empty, nullptr);
  // A release needs a factor pointer to write null through.
  EXPECT_NE(taucs_linsolve(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);

  // After every refusal, the kept factorization still solves kRhs to (1, -2, 3).
  ASSERT_EQ(solve_kept(A.get(), kept, x, kRhs), 0);
  EXPECT_NEAR(x[1], -2.0, 1e-12);
}

TEST(CcsLinsolve, ReleaseEmptiesTheHandle) {
  const CcsMatrixPtr A = make_matrix(3, 3, kDense);
  // release() takes ownership out of FactorPtr, so the test releases by hand.
  void* handle = factor(A.get()).release();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(taucs_linsolve(nullptr, &handle, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(handle, nullptr);
  // A second release on a null handle succeeds, since the release frees only a factorization that
  // exists.
  EXPECT_EQ(taucs_linsolve(nullptr, &handle, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(CcsLinsolve, PrintsNothing) {
  CcsMatrixPtr A = make_matrix(3, 3, kDense);
  // All ones: rank 1, so the solve fails, and the failure path must print nothing either.
  CcsMatrixPtr singular = make_matrix(2, 2, {1, 1, 1, 1});
  std::vector<double> x(3), y(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(solve(A.get(), x, kRhs), 0);
  EXPECT_NE(solve(singular.get(), y, {1, 2}), 0);
  // Flushes anything buffered so the capture cannot miss it.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

namespace {

// An n x n tridiagonal matrix, diagonally dominant.
CcsMatrixPtr tridiagonal(int n) {
  // Two nonzeros in each end column and three in each of the others: for n = 4, 2 + 3 + 3 + 2 = 10
  // = 3n - 2.
  CcsMatrixPtr A(taucs_ccs_create(n, n, 3 * n - 2, TAUCS_DOUBLE));
  int k = 0;
  for (int c = 0; c < n; ++c) {
    // Rows c - 1 to c + 1, clipped at the edges; the diagonal 4 outweighs the two -1 entries.
    for (int r = std::max(0, c - 1); r <= std::min(n - 1, c + 1); ++r, ++k) {
      A->row_indices[size_t(k)] = r;
      A->values[size_t(k)] = r == c ? 4.0 : -1.0;
    }
    A->column_pointers[size_t(c) + 1] = k;
  }
  return A;
}

// Lets this process map no more than a MiB beyond what it has mapped now.
void leave_a_mib_of_address_space() {
  // statm's first field is the process's total size in pages.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  // E.g. 100000 pages of 4096 bytes gives 409600000 + 1048576 bytes.
  const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 20);
  const rlimit address_space{limit, limit};
  // Exits with 2 so a failed setup is told apart from a failed check, which exits with 1.
  if (setrlimit(RLIMIT_AS, &address_space) != 0) _exit(2);
}

// Orders and factors a system far larger than the room left, in each of the three ways; ends
// the process with status 0 when each reports running out of memory and x is untouched.
void solve_without_room() {
  // Two million unknowns; A, x and b are all allocated before the limit is set.
  const int n = 2000000;
  const CcsMatrixPtr A = tridiagonal(n);
  std::vector<double> x(size_t(n), 7.5);
  const std::vector<double> b(size_t(n), 1.0);
  leave_a_mib_of_address_space();
  const bool solve_ran_out = solve(A.get(), x, b) == TAUCS_ERROR_NOMEM;
  void* kept = nullptr;
  const bool factor_ran_out =
      taucs_linsolve(A.get(), &kept, 0, nullptr, nullptr, kLuOptions, nullptr) ==
          TAUCS_ERROR_NOMEM &&
      kept == nullptr;
  bool threw = false;
  try {
    // A non-null result is a temporary released at once; only the throw is checked.
    factor_lu(*A);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  const bool untouched = std::all_of(x.begin(), x.end(), [](double v) { return v == 7.5; });
  // _exit ends the child without running destructors or the test framework's teardown; EXPECT_EXIT
  // reads the status.
  _exit(solve_ran_out && factor_ran_out && threw && untouched ? 0 : 1);
}

// Running out of memory is told apart from a failed solve, so that a run can end on it instead
// of going on without chroma. The limit is set in a child process.
TEST(CcsLinsolve, RunningOutOfMemoryIsNoFailedSolve) {
  // Skipped when the sanitizer runtime is present, since it cannot run under an address-space
  // limit.
  if (kSanitizerRuntime)
    GTEST_SKIP() << "the sanitizer's runtime reserves terabytes of address space for its shadow "
                    "memory and cannot run under a limit";
  EXPECT_EXIT(solve_without_room(), testing::ExitedWithCode(0), "");
}

}  // namespace
