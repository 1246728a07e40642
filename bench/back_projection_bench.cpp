// Times the back projection alone with several worker counts:
//   back_projection_bench LOW.bmp RESULT.bmp [WORKERS...]        (default: 1 2 4 8)
// RESULT.bmp is a colorization result of LOW.bmp's pair, such as the Result.bmp of a run
// without the flag. Every round runs back_projector_run once per worker count, in the order
// given, on a fresh copy of RESULT.bmp in a temporary folder; the rounds interleave the counts
// so that a slow spell of a shared machine falls on all of them. The report gives each count's
// shortest time, its ratio to the first count's and whether its Result.bmp has the same bytes
// as the first count's. The exit status is 1 when any differ. Like the tool, the program keeps
// freed memory for reuse (keep_freed_memory), so the channels' work planes come from pages in
// use already.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backproject/back_projector.h"
#include "image_io/bmp.h"
#include "workers/memory_reuse.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds that back_projector_run takes on a fresh copy of `result`, in the working directory.
std::optional<double> timed_back_projection(const std::string& low_path, float zoom,
                                            const fs::path& result, int workers) {
  fs::copy_file(result, kResultFile, fs::copy_options::overwrite_existing);
  std::string error;
  std::optional<BackProjector> projector = back_projector_init(low_path, zoom, error);
  if (!projector) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool ok = back_projector_run(*projector, workers, error);
  const auto end = std::chrono::steady_clock::now();
  if (!ok) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return std::nullopt;
  }
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOW.bmp RESULT.bmp [WORKERS...]\n", argv[0]);
    return 1;
  }
  const std::string low_path = fs::absolute(argv[1]);
  const fs::path result = fs::absolute(argv[2]);
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 2, 4, 8};

  // The zoom as the tool's run computes it from the two widths.
  std::string error;
  std::optional<PlanarImage> low = load_bmp_planes(low_path, error);
  std::optional<PlanarImage> high = load_bmp_planes(result, error);
  if (!low || !high) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const float zoom = static_cast<float>(double(high->width) / double(low->width));
  std::printf("%d x %d from %d x %d, zoom %g, %d rounds\n", high->width, high->height, low->width,
              low->height, double(zoom), kRounds);
  low.reset();
  high.reset();

  char folder_template[] = "/tmp/back_projection_bench.XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path folder = folder_template;
  fs::current_path(folder);

  std::vector<double> shortest(counts.size(), std::numeric_limits<double>::infinity());
  std::vector<std::vector<char>> outputs(counts.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < counts.size(); ++i) {
      const std::optional<double> seconds =
          timed_back_projection(low_path, zoom, result, counts[i]);
      if (!seconds) return 1;
      shortest[i] = std::min(shortest[i], *seconds);
      if (round == 0) outputs[i] = file_bytes(kResultFile);
    }
  }
  fs::current_path("/");
  fs::remove_all(folder);

  bool all_same = true;
  std::printf("| workers | shortest | speed-up over %d | same bytes |\n| --- | --- | --- | --- |\n",
              counts[0]);
  for (size_t i = 0; i < counts.size(); ++i) {
    const bool same = outputs[i] == outputs[0];
    all_same = all_same && same;
    std::printf("| %d | %.3f s | %.2f | %s |\n", counts[i], shortest[i], shortest[0] / shortest[i],
                same ? "yes" : "NO");
  }
  return all_same ? 0 : 1;
}
