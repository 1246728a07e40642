// Times whole runs of the tool on 1, 2, 4 and all of the CPUs it may use, and measures their
// CPU time and peak memory, for this build and, to compare with, an earlier build or this
// build on another BLAS:
//   worker_bench [OPTION...] MARROWLIGHT PHOTO.bmp [CONFIGURATION...]
// CONFIGURATION is `example` (the example pair in examples/) or a pair that bench_pairs.h
// makes from PHOTO; the default is example, block8, photo4, large4 and large8. Options:
//   --before TOOL   also runs TOOL, an earlier build, on every pair
//   --blas DIR      also runs MARROWLIGHT with DIR searched first for its shared libraries
//                   (LD_LIBRARY_PATH), say a threaded OpenBLAS unpacked by
//                   scripts/fetch_threaded_blas.sh
//   --cpus N,M,...  the CPU counts to run on instead of 1, 2, 4 and all
//   --rounds R      runs everything R times (default 1) and gives the median times
// Every pair runs without and with back projection, on each number of CPUs in turn: the tool
// is started with its CPU affinity set to that many of the CPUs this program may use, the way
// `taskset -c 0-N` starts it. The tool decides its worker count from that. Each round runs
// the tools one after another, so that a slow spell of the machine falls on all of them.
//
// Peak memory is the largest sum, over the tool and its worker processes, of their
// proportional set size (pages shared by several processes are split between them), read
// from /proc every 20 ms; "largest worker" is the largest such size of any one worker. CPU
// time is user and system time of the tool and its workers. Every run's console text and
// output files are compared byte for byte with those of this build on one CPU.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pairs.h"
#include "bench/cpu_affinity.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSampleInterval = std::chrono::milliseconds(20);

// 1, 2, 4 and all of the allowed CPUs, as far as there are.
std::vector<int> cpu_counts(int all) {
  std::vector<int> counts;
  for (int count : {1, 2, 4})
    if (count < all) counts.push_back(count);
  counts.push_back(all);
  return counts;
}

// The process and its descendants.
void collect_tree(pid_t pid, std::vector<pid_t>& tree) {
  tree.push_back(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = 0;
  while (children >> child) collect_tree(child, tree);
}

long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

struct Measurement {
  double wall = 0;
  double cpu = 0;  // user and system seconds of the tool and its workers
  long peak_kib = 0;
  long largest_worker_kib = 0;  // 0 without workers
  long most_processes = 0;
  bool ok = false;
};

// A build of the tool, and the folder searched first for its shared libraries ("" for none).
struct Variant {
  std::string name;
  fs::path tool;
  std::string library_path;
};

// Runs a variant in `folder` on the first `cpus` allowed CPUs, sampling its memory until it
// ends.
Measurement measure(const Variant& variant, const fs::path& folder,
                    const std::vector<std::string>& arguments, int cpus) {
  std::vector<char*> argv{const_cast<char*>("marrowlight")};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!run_on_first_cpus(cpus) || chdir(folder.c_str()) != 0 ||
        !std::freopen("console.txt", "w", stdout))
      _exit(127);
    if (!variant.library_path.empty()) setenv("LD_LIBRARY_PATH", variant.library_path.c_str(), 1);
    execv(variant.tool.c_str(), argv.data());
    _exit(127);
  }
  Measurement m;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    std::vector<pid_t> tree;
    collect_tree(pid, tree);
    long total = 0;
    for (pid_t p : tree) {
      const long kib = pss_kib(p);
      total += kib;
      if (p != pid) m.largest_worker_kib = std::max(m.largest_worker_kib, kib);
    }
    m.peak_kib = std::max(m.peak_kib, total);
    m.most_processes = std::max(m.most_processes, long(tree.size()));
    std::this_thread::sleep_for(kSampleInterval);
  }
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  // The tool reaps its workers, so their times are in its own.
  m.cpu = double(usage.ru_utime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec) +
          double(usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_stime.tv_usec);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rounds of one variant on one pair, flag and CPU count.
struct Row {
  Configuration configuration;
  bool back_projection = false;
  int cpus = 0;
  const Variant* variant = nullptr;
  std::vector<Measurement> runs;
  bool same = true;

  double wall() const { return median(pick(&Measurement::wall)); }
  double cpu() const { return median(pick(&Measurement::cpu)); }
  long most(long Measurement::*field) const {
    long most = 0;
    for (const Measurement& m : runs) most = std::max(most, m.*field);
    return most;
  }
  bool ok() const {
    return std::all_of(runs.begin(), runs.end(), [](const Measurement& m) { return m.ok; });
  }

 private:
  std::vector<double> pick(double Measurement::*field) const {
    std::vector<double> values;
    for (const Measurement& m : runs) values.push_back(m.*field);
    return values;
  }
};

double pixels(const Configuration& c) { return double(c.width) * double(c.height); }

const Row& find_row(const std::vector<Row>& rows, const Row& like, int cpus,
                    const Variant* variant) {
  for (const Row& row : rows)
    if (row.configuration.name == like.configuration.name &&
        row.back_projection == like.back_projection && row.cpus == cpus && row.variant == variant)
      return row;
  return like;
}

// "speed-up" is against the same variant on one CPU (or the fewest CPUs run); "against this
// build" divides the variant's time by this build's on the same pair, flag and CPUs.
void print_table(const std::vector<Row>& rows, const Variant* this_build, int fewest_cpus) {
  std::printf(
      "| pair | high size | zoom | flag | CPUs | tool | run | CPU time | speed-up | run against "
      "this build | CPU time against this build | peak memory | largest worker | processes | "
      "bytes / pixel | same output |\n");
  std::printf("|%s\n", "---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
  for (const Row& row : rows) {
    const Configuration& c = row.configuration;
    const Row& fewest = find_row(rows, row, fewest_cpus, row.variant);
    const Row& reference = find_row(rows, row, row.cpus, this_build);
    const double bytes = 1024.0 * double(row.most(&Measurement::peak_kib));
    const long worker_kib = row.most(&Measurement::largest_worker_kib);
    const std::string worker =
        worker_kib > 0 ? std::to_string((worker_kib + 512) / 1024) + " MiB" : "-";
    std::printf(
        "| %s | %d x %d | %d | %s | %d | %s | %.2f s | %.2f s | %.2f | %.2f | %.2f | %.0f MiB | "
        "%s | %ld | %.0f | %s |\n",
        c.name.c_str(), c.width, c.height, c.zoom, row.back_projection ? "1" : "-", row.cpus,
        row.variant->name.c_str(), row.wall(), row.cpu(), fewest.wall() / row.wall(),
        row.wall() / reference.wall(), row.cpu() / reference.cpu(), bytes / 1048576.0,
        worker.c_str(), row.most(&Measurement::most_processes), bytes / pixels(c),
        !row.ok()  ? "run failed"
        : row.same ? "yes"
                   : "NO");
  }
}

// The example pair shipped with the tool, copied into the folder.
Configuration example_pair(const fs::path& folder) {
  const fs::path examples = MARROWLIGHT_EXAMPLES_DIR;
  fs::copy_file(examples / "cat_x4_low.bmp", folder / "example_low.bmp");
  fs::copy_file(examples / "cat_x4_high.bmp", folder / "example_high.bmp");
  return {"example", 4, 448, 300};
}

// The comma-separated counts of --cpus.
std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) counts.push_back(std::stoi(item));
  return counts;
}

int usage() {
  std::printf(
      "usage: worker_bench [--before TOOL] [--blas DIR] [--cpus N,M,...] [--rounds R] "
      "MARROWLIGHT PHOTO.bmp [example|block4|block8|photo4|large4|large8]...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> before;
  std::string blas;
  std::vector<int> counts = cpu_counts(allowed_cpu_count());
  int rounds = 1;
  size_t next = 0;
  for (; next + 1 < args.size() && args[next].rfind("--", 0) == 0; next += 2) {
    const std::string& value = args[next + 1];
    if (args[next] == "--before") {
      before = fs::absolute(value);
    } else if (args[next] == "--blas") {
      blas = fs::absolute(value).string();
    } else if (args[next] == "--cpus") {
      counts = parse_counts(value);
    } else if (args[next] == "--rounds") {
      rounds = std::max(1, std::stoi(value));
    } else {
      return usage();
    }
  }
  if (args.size() < next + 2 || counts.empty()) return usage();
  std::vector<Variant> variants{{"this build", fs::absolute(args[next]), ""}};
  if (before) variants.push_back({"before", *before, ""});
  if (!blas.empty()) {
    variants.push_back({"this build, --blas", variants.front().tool, blas});
    std::printf("--blas: %s\n\n", blas.c_str());
  }
  const std::string photo = args[next + 1];
  std::vector<std::string> wanted(args.begin() + ptrdiff_t(next) + 2, args.end());
  if (wanted.empty()) wanted = {"example", "block8", "photo4", "large4", "large8"};

  char folder_template[] = "/tmp/worker_bench.XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path folder = folder_template;
  std::vector<Configuration> configurations;
  for (const std::string& name : wanted) {
    if (name == "example") {
      configurations.push_back(example_pair(folder));
      continue;
    }
    std::string error;
    const std::optional<std::vector<Configuration>> made = make_pairs(photo, {name}, folder, error);
    if (!made) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
    configurations.push_back(made->front());
  }

  std::vector<Row> rows;
  for (const Configuration& c : configurations)
    for (bool back_projection : {false, true}) {
      std::vector<std::string> arguments{(folder / (c.name + "_low.bmp")).string(),
                                         (folder / (c.name + "_high.bmp")).string()};
      if (back_projection) arguments.push_back("1");
      // This build's output on the fewest CPUs, which every other run must give too.
      const fs::path reference = folder / (c.name + "-reference");
      for (int cpus : counts) {
        const size_t first = rows.size();
        for (const Variant& variant : variants)
          rows.push_back({c, back_projection, cpus, &variant, {}, true});
        for (int round = 0; round < rounds; ++round)
          for (size_t v = 0; v < variants.size(); ++v) {
            const fs::path run_folder = folder / (c.name + "-run");
            fs::remove_all(run_folder);
            fs::create_directories(run_folder);
            Row& row = rows[first + v];
            const Measurement m = measure(variants[v], run_folder, arguments, cpus);
            row.runs.push_back(m);
            if (!fs::exists(reference)) fs::copy(run_folder, reference);
            row.same =
                row.same && same_files(run_folder, reference,
                                       {"console.txt", "mask.bmp", "gray.bmp", "Result.bmp"});
            std::fprintf(stderr,
                         "%s zoom %d flag %s, %d CPUs, %s: %.2f s, CPU %.2f s, peak %ld KiB, "
                         "largest worker %ld KiB, %ld processes\n",
                         c.name.c_str(), c.zoom, back_projection ? "1" : "-", cpus,
                         variants[v].name.c_str(), m.wall, m.cpu, m.peak_kib, m.largest_worker_kib,
                         m.most_processes);
          }
      }
      fs::remove_all(reference);
      fs::remove_all(folder / (c.name + "-run"));
    }
  print_table(rows, &variants.front(), counts.front());
  fs::remove_all(folder);
  return 0;
}
