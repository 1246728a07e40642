// Times whole runs of the tool on 1, 2, 4 and all of the CPUs it may use, and measures their
// peak memory:
//   worker_bench MARROWLIGHT PHOTO.bmp [CONFIGURATION...]
// CONFIGURATION is `example` (the example pair in examples/) or a pair that bench_pairs.h
// makes from PHOTO; the default is example, block8, photo4, large4 and large8. Every pair runs
// without and with back projection, on each number of CPUs in turn: the tool is started with
// its CPU affinity set to that many of the CPUs this program may use, the way
// `taskset -c 0-N` starts it. The tool decides its worker count from that.
//
// Peak memory is the largest sum, over the tool and its worker processes, of their
// proportional set size (pages shared by several processes are split between them), read
// from /proc every 20 ms. Every run's console text and output files are compared byte for
// byte with those of the run on one CPU.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  long peak_kib = 0;
  int most_processes = 0;
  bool ok = false;
};

// Runs the tool in `folder` on the first `cpus` allowed CPUs, sampling its memory until it ends.
Measurement measure(const fs::path& tool, const fs::path& folder,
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
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  Measurement m;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    std::vector<pid_t> tree;
    collect_tree(pid, tree);
    long total = 0;
    for (pid_t p : tree) total += pss_kib(p);
    m.peak_kib = std::max(m.peak_kib, total);
    m.most_processes = std::max(m.most_processes, int(tree.size()));
    std::this_thread::sleep_for(kSampleInterval);
  }
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

struct Row {
  Configuration configuration;
  bool back_projection = false;
  int cpus = 0;
  Measurement binary;
  double serial_wall = 0;  // the same pair and flag on one CPU
  bool same = false;
};

double pixels(const Configuration& c) { return double(c.width) * double(c.height); }

void print_table(const std::vector<Row>& rows) {
  std::printf(
      "| pair | high size | zoom | flag | CPUs | run | speed-up | peak memory | processes | "
      "bytes / pixel | same output |\n");
  std::printf("|%s\n", "---|---|---|---|---|---|---|---|---|---|---|");
  for (const Row& row : rows) {
    const Configuration& c = row.configuration;
    const double bytes = 1024.0 * double(row.binary.peak_kib);
    std::printf("| %s | %d x %d | %d | %s | %d | %.2f s | %.2f | %.0f MiB | %d | %.0f | %s |\n",
                c.name.c_str(), c.width, c.height, c.zoom, row.back_projection ? "1" : "-",
                row.cpus, row.binary.wall, row.serial_wall / row.binary.wall, bytes / 1048576.0,
                row.binary.most_processes, bytes / pixels(c),
                !row.binary.ok ? "run failed"
                : row.same     ? "yes"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(
        "usage: worker_bench MARROWLIGHT PHOTO.bmp "
        "[example|block4|block8|photo4|large4|large8]...\n");
    return 1;
  }
  const fs::path tool = fs::absolute(argv[1]);
  std::vector<std::string> wanted(argv + 3, argv + argc);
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
    const std::optional<std::vector<Configuration>> made =
        make_pairs(argv[2], {name}, folder, error);
    if (!made) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
    configurations.push_back(made->front());
  }

  const std::vector<int> counts = cpu_counts(allowed_cpu_count());
  std::vector<Row> rows;
  for (const Configuration& c : configurations)
    for (bool back_projection : {false, true}) {
      std::vector<std::string> arguments{(folder / (c.name + "_low.bmp")).string(),
                                         (folder / (c.name + "_high.bmp")).string()};
      if (back_projection) arguments.push_back("1");
      const fs::path serial_folder = folder / (c.name + "-1");
      double serial_wall = 0;
      for (int cpus : counts) {
        const fs::path run_folder = folder / (c.name + "-" + std::to_string(cpus));
        fs::remove_all(run_folder);
        fs::create_directories(run_folder);
        Row row{c, back_projection, cpus, measure(tool, run_folder, arguments, cpus), 0, false};
        if (cpus == 1) serial_wall = row.binary.wall;
        row.serial_wall = serial_wall;
        row.same = same_files(run_folder, serial_folder,
                              {"console.txt", "mask.bmp", "gray.bmp", "Result.bmp"});
        std::fprintf(stderr, "%s zoom %d flag %s, %d CPUs: %.2f s, peak %ld KiB, %d processes\n",
                     c.name.c_str(), c.zoom, back_projection ? "1" : "-", cpus, row.binary.wall,
                     row.binary.peak_kib, row.binary.most_processes);
        rows.push_back(row);
      }
      for (int cpus : counts) fs::remove_all(folder / (c.name + "-" + std::to_string(cpus)));
    }
  print_table(rows);
  fs::remove_all(folder);
  return 0;
}
