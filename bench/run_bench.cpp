// Times whole runs on multi-megapixel photos and measures their peak memory:
//   run_bench MARROWLIGHT PHOTO.bmp [CONFIGURATION...]
// MARROWLIGHT is the built tool, PHOTO a colour photo of at least 512 x 512 pixels. From the
// photo the program makes its pairs (low = the average of every zoom x zoom block, rounded;
// high = the rounded luminance in all three channels):
//   block4   its central 512 x 512 pixels at zoom 4: one block, the whole-image road;
//   block8   the same at zoom 8;
//   photo4   the photo itself at zoom 4;
//   large4   the photo scaled bilinearly to 4096 x 3072, at zoom 4;
//   large8   the same at zoom 8.
// Each configuration runs without and with back projection, each run in a process of its own:
// once in this program, calling the library in the order of the tool's run with a timer on
// every stage, and once as the real binary, whose peak resident memory the kernel reports.
// The two runs' output files are compared byte for byte.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backproject/back_projector.h"
#include "bench/bench_pairs.h"
#include "bench/cpu_affinity.h"
#include "colorize/affinity.h"
#include "colorize/command_line.h"
#include "colorize/seeding.h"
#include "colorize/tiling.h"
#include "colorize/whole_image.h"
#include "image_io/bmp.h"
#include "sparse_solver/blas_start.h"
#include "sparse_solver/ccs_solver.h"
#include "workers/memory_reuse.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Stages of a run. Each moment of the run is charged to exactly one stage: the innermost
// timed call that is running.
enum Stage {
  kIo,
  kSeeding,
  kAffinity,
  kBlockRest,
  kSolver,
  kTiling,
  kBackProjection,
  kOther,
  kStages
};

struct Ledger {
  std::array<double, kStages> seconds{};
  Stage current = kOther;
  int solves = 0;
  Clock::time_point since = Clock::now();
};
Ledger ledger;

Stage switch_stage(Stage next) {
  const Clock::time_point now = Clock::now();
  ledger.seconds[ledger.current] += seconds_between(ledger.since, now);
  const Stage previous = ledger.current;
  ledger.current = next;
  ledger.since = now;
  return previous;
}

// Charges the time until it goes out of scope to `stage`, then returns to the enclosing one.
class Timed {
 public:
  explicit Timed(Stage stage) : previous_(switch_stage(stage)) {}
  ~Timed() { switch_stage(previous_); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Stage previous_;
};

}  // namespace

// The library's own calls of these functions come here through the linker (--wrap in
// CMakeLists.txt), so the stages inside solve_tiles, solve_whole_image and the back projector
// are timed in the real run. The "__real_" names lead to the library's functions; the C++
// functions are named by their mangled symbols.
extern "C" int __real_taucs_linsolve(const taucs_ccs_matrix* A, void** factor, int nrhs, double* x,
                                     const double* b, const char* const* options,
                                     void** option_args);
extern "C" int __wrap_taucs_linsolve(const taucs_ccs_matrix* A, void** factor, int nrhs, double* x,
                                     const double* b, const char* const* options,
                                     void** option_args) {
  Timed timed(kSolver);
  // Counts the solves: the call that orders and factors, and the release, have none.
  if (nrhs > 0) ++ledger.solves;
  return __real_taucs_linsolve(A, factor, nrhs, x, b, options, option_args);
}

// factor_lu asks taucs_linsolve for the ordering and factorization from inside the solver
// library, where the linker does not redirect the call; it is timed as a solver call itself.
FactorPtr real_factor_lu(const taucs_ccs_matrix&) __asm__(
    "__real__Z9factor_luRK16taucs_ccs_matrix");
FactorPtr timed_factor_lu(const taucs_ccs_matrix&) __asm__(
    "__wrap__Z9factor_luRK16taucs_ccs_matrix");
FactorPtr timed_factor_lu(const taucs_ccs_matrix& A) {
  Timed timed(kSolver);
  return real_factor_lu(A);
}

AffinitySystem
real_build_affinity_entries(const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, int32_t, int32_t, const std::string&, const PrintText&) __asm__(
    "__real__Z22build_affinity_entriesRKSt6vectorIfSaIfEES3_S3_S3_S3_S3_iiRKNSt7__"
    "cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt8functionIFvSB_EE");
AffinitySystem
timed_build_affinity_entries(const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, int32_t, int32_t, const std::string&, const PrintText&) __asm__(
    "__wrap__Z22build_affinity_entriesRKSt6vectorIfSaIfEES3_S3_S3_S3_S3_iiRKNSt7__"
    "cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt8functionIFvSB_EE");
AffinitySystem timed_build_affinity_entries(const Plane& gray_r, const Plane& gray_g,
                                            const Plane& gray_b, const Plane& marked_r,
                                            const Plane& marked_g, const Plane& marked_b,
                                            int32_t width, int32_t height,
                                            const std::string& progress_line,
                                            const PrintText& print) {
  Timed timed(kAffinity);
  return real_build_affinity_entries(gray_r, gray_g, gray_b, marked_r, marked_g, marked_b, width,
                                     height, progress_line, print);
}

std::optional<AffinitySystem>
real_solve_block(const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, int32_t, int32_t, const std::string&, const PrintText&, std::string&) __asm__(
    "__real__Z11solve_blockRKSt6vectorIfSaIfEES3_S3_S3_S3_S3_iiRKNSt7__cxx1112basic_"
    "stringIcSt11char_traitsIcESaIcEEERKSt8functionIFvSB_EERS9_");
std::optional<AffinitySystem>
timed_solve_block(const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, const Plane&, int32_t, int32_t, const std::string&, const PrintText&, std::string&) __asm__(
    "__wrap__Z11solve_blockRKSt6vectorIfSaIfEES3_S3_S3_S3_S3_iiRKNSt7__cxx1112basic_"
    "stringIcSt11char_traitsIcESaIcEEERKSt8functionIFvSB_EERS9_");
std::optional<AffinitySystem> timed_solve_block(const Plane& gray_r, const Plane& gray_g,
                                                const Plane& gray_b, const Plane& marked_r,
                                                const Plane& marked_g, const Plane& marked_b,
                                                int32_t width, int32_t height,
                                                const std::string& progress_line,
                                                const PrintText& print, std::string& error) {
  Timed timed(kBlockRest);
  return real_solve_block(gray_r, gray_g, gray_b, marked_r, marked_g, marked_b, width, height,
                          progress_line, print, error);
}

std::optional<PlanarImage> real_load_bmp_planes(const std::string&, std::string&) __asm__(
    "__real__Z15load_bmp_planesRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
    "RS4_");
std::optional<PlanarImage> timed_load_bmp_planes(const std::string&, std::string&) __asm__(
    "__wrap__Z15load_bmp_planesRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
    "RS4_");
std::optional<PlanarImage> timed_load_bmp_planes(const std::string& path, std::string& error) {
  Timed timed(kIo);
  return real_load_bmp_planes(path, error);
}

bool real_save_bmp_planes(const std::string&, int32_t, int32_t, const Plane&, const Plane&, const Plane&, std::string&) __asm__(
    "__real__Z15save_bmp_planesRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
    "iiRKSt6vectorIfSaIfEESB_SB_RS4_");
bool timed_save_bmp_planes(const std::string&, int32_t, int32_t, const Plane&, const Plane&, const Plane&, std::string&) __asm__(
    "__wrap__Z15save_bmp_planesRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
    "iiRKSt6vectorIfSaIfEESB_SB_RS4_");
bool timed_save_bmp_planes(const std::string& path, int32_t width, int32_t height, const Plane& r,
                           const Plane& g, const Plane& b, std::string& error) {
  Timed timed(kIo);
  return real_save_bmp_planes(path, width, height, r, g, b, error);
}

namespace {

constexpr const char* kTool = "marrowlight";
// The worker count that the tool's run gives the back projection.
constexpr int kBackProjectionWorkers = 1;

// What one timed run reports to the driver through a pipe.
struct Timing {
  std::array<double, kStages> seconds{};
  double colorization = 0;  // from the start to "Result.bmp" of the colorization
  double total = 0;
  int solves = 0;
  bool ok = false;
};

// What the real binary's run gives.
struct Measurement {
  double wall = 0;
  long peak_kib = 0;
  bool ok = false;
};

// ---- one run, timed stage by stage ----

// The tool's run order (colorize/main.cpp) with a timer on every stage. The library calls
// that the stages make inside (block solves, solver calls, file I/O) are timed by the
// wrappers above.
Timing timed_run(const std::string& low_path, const std::string& high_path, bool back_projection) {
  prepare_blas();
  keep_freed_memory();
  Timing timing;
  const Clock::time_point start = Clock::now();
  ledger = Ledger{};
  std::string error;
  std::optional<PlanarImage> low = load_bmp_planes(low_path, error);
  std::optional<PlanarImage> high = load_bmp_planes(high_path, error);
  if (!low || !high) return timing;
  const int32_t lw = low->width, lh = low->height, hw = high->width, hh = high->height;
  double zoom = 0;
  if (check_sizes(lw, lh, hw, hh, zoom) != SizeCheck::ok) return timing;

  SeedImages images;
  TileGrid grid;
  {
    Timed timed(kSeeding);
    images = make_seed_images(std::move(*low), std::move(*high), zoom);
    low.reset();
    high.reset();
  }
  {
    Timed timed(kTiling);
    grid = plan_tiles(hw, hh);
    if (grid.tiled)
      cut_tiles(grid, images.marked_r, images.marked_g, images.marked_b, images.gray, hw);
  }
  if (!save_bmp_planes(kMaskFile, hw, hh, images.marked_r, images.marked_g, images.marked_b,
                       error) ||
      !save_bmp_planes(kGrayFile, hw, hh, images.gray, images.gray, images.gray, error))
    return timing;
  if (grid.tiled) {
    {
      Timed timed(kTiling);
      Plane().swap(images.gray);
      if (!solve_tiles(grid, 1, error)) return timing;
      join_tiles(grid, images.marked_r, images.marked_g, images.marked_b, hw);
    }
    if (!save_bmp_planes(kResultFile, hw, hh, images.marked_r, images.marked_g, images.marked_b,
                         error))
      return timing;
  } else {
    Timed timed(kTiling);
    if (!solve_whole_image(hw, hh, error)) return timing;
  }
  timing.colorization = seconds_between(start, Clock::now());

  if (back_projection) {
    Timed timed(kBackProjection);
    images = SeedImages{};
    std::optional<BackProjector> projector =
        back_projector_init(low_path, static_cast<float>(zoom), error);
    if (!projector || !back_projector_run(*projector, kBackProjectionWorkers, error)) return timing;
  }
  switch_stage(kOther);
  timing.solves = ledger.solves;
  timing.seconds = ledger.seconds;
  timing.total = seconds_between(start, Clock::now());
  timing.ok = true;
  return timing;
}

}  // namespace

namespace {

// ---- processes ----

// Runs `body` in a child process in `folder`, its standard output going to console.txt
// there; the child's result comes back through a pipe.
template <class Result, class Body>
Result in_child(const fs::path& folder, Body body) {
  int ends[2];
  if (pipe(ends) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    if (chdir(folder.c_str()) != 0 || !std::freopen("console.txt", "w", stdout)) _exit(1);
    const Result result = body();
    std::fflush(stdout);
    const ssize_t written = write(ends[1], &result, sizeof result);
    _exit(written == ssize_t(sizeof result) ? 0 : 1);
  }
  close(ends[1]);
  Result result{};
  const ssize_t got = read(ends[0], &result, sizeof result);
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != ssize_t(sizeof result)) result = Result{};
  return result;
}

// Runs the tool in `folder` on one CPU, so that it does all its work in its own process as
// the timed run does, and reads its peak resident memory from the kernel.
Measurement measure_binary(const fs::path& tool, const fs::path& folder,
                           const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(kTool)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!run_on_first_cpus(1) || chdir(folder.c_str()) != 0 ||
        !std::freopen("console.txt", "w", stdout))
      _exit(127);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measurement m;
  m.wall = seconds_between(start, Clock::now());
  m.peak_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// ---- the report ----

struct Row {
  Configuration configuration;
  bool back_projection = false;
  Timing timing;
  Measurement binary;
  bool same = false;
};

double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }
double pixels(const Configuration& c) { return double(c.width) * double(c.height); }
double peak_bytes(const Row& row) { return 1024.0 * double(row.binary.peak_kib); }

void print_run(const Row& row) {
  std::printf("| %s | %d x %d | %d | %s |", row.configuration.name.c_str(), row.configuration.width,
              row.configuration.height, row.configuration.zoom, row.back_projection ? "1" : "-");
}

void print_time_table(const std::vector<Row>& rows) {
  std::printf(
      "| pair | high size | zoom | flag | run | file I/O | seeding | tiling | affinity | "
      "builder, compile, rest | solver calls | back projection | outside solver | "
      "back projection / colorization | same output |\n");
  std::printf("|%s\n", "---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
  for (const Row& row : rows) {
    const Timing& t = row.timing;
    const auto& s = t.seconds;
    print_run(row);
    std::printf(
        " %.2f s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f s (%d) | %.2f s | "
        "%.1f %% | ",
        t.total, s[kIo], s[kSeeding], s[kTiling], s[kAffinity], s[kBlockRest], s[kSolver], t.solves,
        s[kBackProjection], percent(t.total - s[kSolver], t.total));
    if (row.back_projection)
      std::printf("%.2f |", s[kBackProjection] / t.colorization);
    else
      std::printf("- |");
    std::printf(" %s |\n", !t.ok || !row.binary.ok ? "run failed" : row.same ? "yes" : "NO");
  }
}

// The one-block run of the same zoom factor and flag, if it was made.
const Row* one_block_of(const std::vector<Row>& rows, const Row& row) {
  const std::string name = "block" + std::to_string(row.configuration.zoom);
  for (const Row& candidate : rows)
    if (candidate.configuration.name == name && candidate.back_projection == row.back_projection)
      return &candidate;
  return nullptr;
}

void print_memory_table(const std::vector<Row>& rows) {
  std::printf(
      "| pair | high size | zoom | flag | binary run | peak RSS | bytes / pixel | "
      "(peak - one-block peak) / pixel |\n");
  std::printf("|%s\n", "---|---|---|---|---|---|---|---|");
  for (const Row& row : rows) {
    print_run(row);
    const double bytes = peak_bytes(row);
    std::printf(" %.2f s | %.0f MiB | %.0f | ", row.binary.wall, bytes / 1048576.0,
                bytes / pixels(row.configuration));
    if (const Row* one_block = one_block_of(rows, row))
      std::printf("%.0f", (bytes - peak_bytes(*one_block)) / pixels(row.configuration));
    std::printf(" |\n");
  }
}

// Growth of the peak between two image sizes, per added pixel.
void print_slope(const Row& small, const Row& large) {
  std::printf("peak growth from %s to %s (flag %s): %.1f bytes per added pixel\n",
              small.configuration.name.c_str(), large.configuration.name.c_str(),
              small.back_projection ? "1" : "-",
              (peak_bytes(large) - peak_bytes(small)) /
                  (pixels(large.configuration) - pixels(small.configuration)));
}

Row run_configuration(const fs::path& tool, const fs::path& folder, const Configuration& c,
                      bool back_projection) {
  const std::string low = (folder / (c.name + "_low.bmp")).string();
  const std::string high = (folder / (c.name + "_high.bmp")).string();
  const fs::path timed_folder = folder / "timed", binary_folder = folder / "binary";
  fs::create_directories(timed_folder);
  fs::create_directories(binary_folder);
  Row row{c, back_projection, {}, {}, false};
  row.timing =
      in_child<Timing>(timed_folder, [&] { return timed_run(low, high, back_projection); });
  std::vector<std::string> arguments{low, high};
  if (back_projection) arguments.push_back("1");
  row.binary = measure_binary(tool, binary_folder, arguments);
  row.same = same_files(timed_folder, binary_folder, {kMaskFile, kGrayFile, kResultFile});
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: run_bench MARROWLIGHT PHOTO.bmp [block4|block8|photo4|large4|large8]...\n");
    return 1;
  }
  const fs::path tool = fs::absolute(argv[1]);
  std::vector<std::string> wanted(argv + 3, argv + argc);
  if (wanted.empty()) wanted = {"block4", "block8", "photo4", "large4", "large8"};

  char folder_template[] = "/tmp/run_bench.XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path folder = folder_template;
  std::string error;
  const std::optional<std::vector<Configuration>> configurations =
      make_pairs(argv[2], wanted, folder, error);
  if (!configurations) {
    std::printf("%s\n", error.c_str());
    return 1;
  }

  std::vector<Row> rows;
  for (const Configuration& c : *configurations)
    for (bool back_projection : {false, true}) {
      rows.push_back(run_configuration(tool, folder, c, back_projection));
      const Row& row = rows.back();
      std::fprintf(stderr, "%s zoom %d flag %s: %.1f s, binary %.1f s, peak %ld KiB\n",
                   c.name.c_str(), c.zoom, back_projection ? "1" : "-", row.timing.total,
                   row.binary.wall, row.binary.peak_kib);
    }
  print_time_table(rows);
  std::printf("\n");
  print_memory_table(rows);
  std::printf("\n");
  for (size_t a = 0; a < rows.size(); ++a)
    for (size_t b = a + 1; b < rows.size(); ++b)
      if (rows[a].back_projection == rows[b].back_projection &&
          rows[a].configuration.zoom == rows[b].configuration.zoom &&
          pixels(rows[a].configuration) != pixels(rows[b].configuration))
        print_slope(rows[a], rows[b]);
  fs::remove_all(folder);
  return 0;
}
