// Times the stages of one 512 x 512 block solve on real photos:
//   block_bench PHOTO.bmp...
// Each photo is cropped to its central 512 x 512 pixels; its luminance is the gray image and
// every zoom-th pixel of every zoom-th row carries the photo's colour as a seed, for zoom 2,
// 4 and 8. Every figure is the fastest of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "colorize/affinity.h"
#include "colorize/block_solve.h"
#include "colorize/color_space.h"
#include "colorize/sparse_matrix.h"
#include "image_io/bmp.h"
#include "sparse_solver/blas_start.h"
#include "sparse_solver/ccs_solver.h"
#include "workers/memory_reuse.h"

namespace {

constexpr int32_t kSide = 512;
// Runs per zoom; each stage keeps its fastest time across them.
constexpr int kRuns = 3;
// A null-terminated option list for taucs_linsolve that asks for an LU factorisation.
const char* const kLuOptions[] = {"taucs.factor.LU=true", nullptr};

// The gray plane, and three colour planes that hold the gray value everywhere except at the seed
// pixels.
struct Block {
  Plane gray, marked_r, marked_g, marked_b;
};

struct Times {
  double build = 0, fill = 0, compile = 0, factor = 0, solve_i = 0, solve_q = 0, rest = 0;
  double total() const { return build + fill + compile + factor + solve_i + solve_q + rest; }
  // Everything except the factorisation and the two solves; this is the share printed as outside
  // solver.
  double outside_solver() const { return total() - factor - solve_i - solve_q; }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Copies the kSide x kSide square at (x0, y0) out of a row-major plane whose rows are width values
// long.
Plane crop(const Plane& plane, int32_t width, int32_t x0, int32_t y0) {
  Plane out(size_t(kSide) * kSide);
  for (int32_t r = 0; r < kSide; ++r)
    std::copy_n(plane.begin() + (size_t(y0 + r) * width + x0), kSide,
                out.begin() + size_t(r) * kSide);
  return out;
}

Block make_block(const PlanarImage& photo, int zoom) {
  const int32_t x0 = (photo.width - kSide) / 2, y0 = (photo.height - kSide) / 2;
  const Plane r = crop(photo.r, photo.width, x0, y0), g = crop(photo.g, photo.width, x0, y0),
              b = crop(photo.b, photo.width, x0, y0);
  Block block{rgb_to_yiq(r, g, b).y, {}, {}, {}};
  block.marked_r = block.marked_g = block.marked_b = block.gray;
  // Seeds every zoom-th pixel of every zoom-th row: zoom 4 gives 128 x 128 = 16384 seeds, and zoom
  // 8 gives 4096.
  for (int32_t row = 0; row < kSide; row += zoom)
    for (int32_t col = 0; col < kSide; col += zoom) {
      const size_t k = size_t(row) * kSide + col;
      block.marked_r[k] = r[k];
      block.marked_g[k] = g[k];
      block.marked_b[k] = b[k];
    }
  return block;
}

bool solve_plane(const taucs_ccs_matrix& A, void* factor, const AffinitySystem& s,
                 const Plane& source, std::vector<double>& b, std::vector<double>& x) {
  // The constrained indices are column-major (p % height is the row, p / height the column) while
  // source is row-major. Only the constrained entries of b are written; the others keep what b
  // held before, which is zero at first.
  for (int32_t p : s.constrained)
    b[size_t(p)] = source[size_t(p % s.height) * s.width + p / s.height];
  std::fill(x.begin(), x.end(), 0.0);
  // A null factor counts as a failed solve, and the solver is not called.
  return factor != nullptr &&
         taucs_linsolve(&A, &factor, 1, x.data(), b.data(), kLuOptions, nullptr) == 0;
}

void write_back(const std::vector<double>& x, int32_t w, int32_t h, Plane& target) {
  // Copies the column-major solution into the row-major plane.
  for (int32_t c = 0; c < w; ++c)
    for (int32_t r = 0; r < h; ++r)
      target[size_t(r) * w + c] = static_cast<float>(x[size_t(c) * h + r]);
}

// The block solve's steps, one timer each.
Times time_stages(const Block& block, int64_t& entries, int32_t& seeds, bool& solved) {
  Times t;
  Clock::time_point start = Clock::now();
  // The gray plane is passed for each of the three gray channels.
  AffinitySystem s =
      build_affinity_entries(block.gray, block.gray, block.gray, block.marked_r, block.marked_g,
                             block.marked_b, kSide, kSide, "", print_now);
  t.build = seconds_since(start);
  const int32_t n = kSide * kSide;

  start = Clock::now();
  // Builds the sparse matrix column by column; reserving each column's exact entry count first
  // means the columns do not have to grow during the fill.
  SparseMatrix builder = sparse_matrix_init(n, n);
  // Room for each column's entries, as the block solve makes it.
  std::vector<int32_t> counts(size_t(n), 0);
  for (int32_t column : s.entry_cols) ++counts[size_t(column)];
  for (int32_t j = 0; j < n; ++j) {
    builder.columns[size_t(j)].values.reserve(size_t(counts[size_t(j)]));
    builder.columns[size_t(j)].row_indices.reserve(size_t(counts[size_t(j)]));
  }
  for (int64_t e = 0; e < s.entry_count(); ++e)
    sparse_matrix_set(builder, s.entry_rows[size_t(e)], s.entry_cols[size_t(e)],
                      double(s.entry_values[size_t(e)]));
  t.fill = seconds_since(start);
  start = Clock::now();
  const taucs_ccs_matrix* A = sparse_matrix_to_ccs(builder, n);
  t.compile = seconds_since(start);

  start = Clock::now();
  const FactorPtr factor = factor_lu(*A);
  t.factor = seconds_since(start);
  std::vector<double> b(size_t(n), 0.0), x(size_t(n), 0.0);
  start = Clock::now();
  solved = solve_plane(*A, factor.get(), s, s.i, b, x);
  t.solve_i = seconds_since(start);
  start = Clock::now();
  write_back(x, kSide, kSide, s.result_i);
  t.rest = seconds_since(start);
  start = Clock::now();
  solved = solve_plane(*A, factor.get(), s, s.q, b, x) && solved;
  t.solve_q = seconds_since(start);
  start = Clock::now();
  write_back(x, kSide, kSide, s.result_q);
  // The conversion back to RGB is also counted in rest.
  yiq_to_rgb(s.result_y, s.result_i, s.result_q);
  t.rest += seconds_since(start);

  // Set on every run; the caller prints the values from the last run.
  entries = s.entry_count();
  seeds = s.constrained_count();
  return t;
}

Times fastest(const Times& a, const Times& b) {
  // The minimum is taken per stage, so the best total can be smaller than the total of any single
  // run.
  return {std::min(a.build, b.build),     std::min(a.fill, b.fill),
          std::min(a.compile, b.compile), std::min(a.factor, b.factor),
          std::min(a.solve_i, b.solve_i), std::min(a.solve_q, b.solve_q),
          std::min(a.rest, b.rest)};
}

double whole_block_seconds(const Block& block) {
  std::string error;
  // Stdout is flushed before the clock starts, so writing out earlier text falls outside the timed
  // span.
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  std::optional<AffinitySystem> s =
      solve_block(block.gray, block.gray, block.gray, block.marked_r, block.marked_g,
                  block.marked_b, kSide, kSide, "", print_now, error);
  const double elapsed = seconds_since(start);
  // A failed solve still returns the elapsed time, after printing the reason.
  if (!s) std::printf("solve_block: %s\n", error.c_str());
  return elapsed;
}

void bench_photo(const std::string& path, const PlanarImage& photo) {
  for (int zoom : {2, 4, 8}) {
    const Block block = make_block(photo, zoom);
    Times best;
    int64_t entries = 0;
    int32_t seeds = 0;
    bool solved = true;
    for (int run = 0; run < kRuns; ++run) {
      const Times t = time_stages(block, entries, seeds, solved);
      // The first run fills best, because a default Times of zeros would win every minimum.
      best = run == 0 ? t : fastest(best, t);
    }
    // The whole solve_block is timed once per zoom, with no repeated runs.
    const double whole = whole_block_seconds(block);
    std::printf(
        "%-40s zoom %d  seeds %6d  entries %7lld | build %6.1f ms  fill %6.1f ms  compile %5.1f "
        "ms  order and factor %7.1f ms  solve I %6.1f ms  solve Q %6.1f ms  rest %5.1f ms | "
        "outside solver %4.1f%% | solve_block %7.1f ms%s\n",
        path.c_str(), zoom, seeds, static_cast<long long>(entries), 1e3 * best.build,
        1e3 * best.fill, 1e3 * best.compile, 1e3 * best.factor, 1e3 * best.solve_i,
        1e3 * best.solve_q, 1e3 * best.rest, 100.0 * best.outside_solver() / best.total(),
        1e3 * whole, solved ? "" : "  (a solve failed)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: block_bench PHOTO.bmp...  (each at least 512 x 512)\n");
    return 1;
  }
  // As the tool does.
  prepare_blas();
  keep_freed_memory();
  for (int k = 1; k < argc; ++k) {
    std::string error;
    const std::optional<PlanarImage> photo = load_bmp_planes(argv[k], error);
    // An unreadable or too-small photo ends the program with status 1, after the photos before it
    // have already been reported.
    if (!photo || photo->width < kSide || photo->height < kSide) {
      std::printf("%s: %s\n", argv[k], photo ? "smaller than 512 x 512" : error.c_str());
      return 1;
    }
    bench_photo(argv[k], *photo);
  }
  return 0;
}
