// The run of the tool: load, check, seed, write, solve, back-project.
#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "backproject/back_projector.h"
#include "colorize/command_line.h"
#include "colorize/seeding.h"
#include "colorize/standard_descriptors.h"
#include "colorize/tiling.h"
#include "colorize/whole_image.h"
#include "image_io/bmp.h"
#include "image_io/temporary_file.h"
#include "sparse_solver/blas_start.h"
#include "workers/memory_reuse.h"
#include "workers/worker_count.h"

namespace {

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "marrowlight: %s\n", message.c_str());
  return 1;
}

bool same_file(const std::string& a, const char* b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The run writes "mask.bmp", "gray.bmp" and "Result.bmp" and reads the low-resolution file
// again at the end: an input that is one of them would be overwritten before it is read.
std::optional<std::string> output_clash(const std::string& path) {
  for (const char* output : {kMaskFile, kGrayFile, kResultFile})
    if (same_file(path, output))
      return path + ": is the output file \"" + output + "\" of this run; copy it elsewhere first";
  return std::nullopt;
}

std::optional<PlanarImage> load_input(const std::string& path, std::string& error) {
  std::string reason;
  std::optional<PlanarImage> image = load_bmp_planes(path, reason);
  if (!image) error = path + ": " + reason;
  return image;
}

bool save(const char* name, int32_t w, int32_t h, const Plane& r, const Plane& g, const Plane& b,
          std::string& error) {
  std::string reason;
  if (save_bmp_planes(name, w, h, r, g, b, reason)) return true;
  error = std::string(name) + ": " + reason;
  return false;
}

bool back_project(const std::string& low_path, double zoom, int32_t lw, int32_t lh, int32_t hw,
                  int32_t hh, int workers, std::string& error) {
  std::printf("\nBack projection...");
  std::optional<BackProjector> projector =
      back_projector_init(low_path, static_cast<float>(zoom), error);
  if (!projector) return false;
  if (projector->low_width != lw || projector->low_height != lh) {
    error = low_path + ": changed during the run";
    return false;
  }
  if (projector->high_width != hw || projector->high_height != hh) {
    error = std::string(kResultFile) + ": changed during the run";
    return false;
  }
  if (!back_projector_run(*projector, workers, error)) return false;
  std::printf("[DONE]\n");
  return true;
}

int run(int argc, char** argv) {
  std::printf("%s", kBanner);
  if (argc <= 2) {
    print_usage();
    return argc == 1 ? 0 : 1;
  }
  const std::string low_path = argv[1], high_path = argv[2];
  const bool back_projection = argc == 4 && read_flag(argv[3]);
  std::string error;

  for (const std::string& path : {low_path, high_path})
    if (std::optional<std::string> clash = output_clash(path)) return fail(*clash);

  // 1. Load both inputs and check their sizes.
  std::optional<PlanarImage> low = load_input(low_path, error);
  if (!low) return fail(error);
  std::optional<PlanarImage> high = load_input(high_path, error);
  if (!high) return fail(error);
  const int32_t hw = high->width, hh = high->height;
  double zoom = 0;
  if (const SizeCheck check = check_sizes(low->width, low->height, hw, hh, zoom);
      check != SizeCheck::ok) {
    print_size_check_failure(check);
    return 1;
  }
  if (!whole_zoom(zoom))
    return fail(high_path + ": " + std::to_string(hw) + " x " + std::to_string(hh) +
                " is not a whole multiple of the low-resolution " + std::to_string(low->width) +
                " x " + std::to_string(low->height));

  // 2. Seed the low-resolution colours on the high-resolution grid.
  const int32_t lw = low->width, lh = low->height;
  SeedImages images = make_seed_images(std::move(*low), std::move(*high), zoom);
  low.reset();
  high.reset();
  TileGrid grid = plan_tiles(hw, hh);
  if (grid.tiled)
    cut_tiles(grid, images.marked_r, images.marked_g, images.marked_b, images.gray, hw);

  // 3. The marked and gray images.
  if (!save(kMaskFile, hw, hh, images.marked_r, images.marked_g, images.marked_b, error) ||
      !save(kGrayFile, hw, hh, images.gray, images.gray, images.gray, error))
    return fail(error);

  // 4. Solve the chroma: tile by tile from memory, or the whole image from the files.
  const int workers = decide_worker_count();
  if (grid.tiled) {
    Plane().swap(images.gray);
    if (!solve_tiles(grid, workers, error)) return fail(error);
    join_tiles(grid, images.marked_r, images.marked_g, images.marked_b, hw);
    if (!save(kResultFile, hw, hh, images.marked_r, images.marked_g, images.marked_b, error))
      return fail(error);
  } else if (!solve_whole_image(hw, hh, error)) {
    return fail(error);
  }

  // 5. Back projection against the low-resolution input.
  if (back_projection) {
    images = SeedImages{};
    if (!back_project(low_path, zoom, lw, lh, hw, hh, workers, error)) return fail(error);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string error; !open_standard_descriptors(error)) return fail(error);
  handle_signals_during_writes();
  // The BLAS's work buffer comes before the heap's reserve, which would take its room under an
  // address-space limit.
  prepare_blas();
  keep_freed_memory();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}
