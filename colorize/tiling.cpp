/*
 * Splits full planes hw pixels wide into tiles of at most kTileSize on a side, solves each tile as
 * a block in worker jobs, and copies the results back. plan_tiles sizes the grid, cut_tiles fills
 * four input planes per tile, solve_tiles turns them into three result planes per tile while
 * releasing the inputs, and join_tiles writes the results into the full planes and releases them,
 * so the calls run in that order. Every step walks the tiles with the same numbering and origin
 * arithmetic.
 */
#include "colorize/tiling.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "colorize/block_solve.h"
#include "workers/parallel_jobs.h"

namespace {
// Rounds up: 1200 gives 2 full tiles plus 1 for the remaining 176 columns, so 3.
int32_t tile_count_along(int32_t size) { return size / kTileSize + (size % kTileSize != 0); }
int32_t last_tile_size(int32_t size) {
  // A size that divides evenly ends with a full tile rather than an empty one.
  return size % kTileSize == 0 ? kTileSize : size % kTileSize;
}

std::string progress_line(int32_t number, int32_t count) {
  char text[96];
  std::snprintf(text, sizeof text, "\nStarting solving matrix ( each within 2 minutes)   (%d/%d)\n",
                number, count);
  return text;
}

// Visits every tile in tile order with its number and the offset of its first pixel in the
// full planes.
template <class Visit>
void for_each_tile(const TileGrid& grid, int32_t hw, Visit visit) {
  for (int32_t tr = 0; tr < grid.tile_rows; ++tr)
    for (int32_t tc = 0; tc < grid.tile_columns; ++tc) {
      // The first pixel lies tr whole tile rows down and tc tile widths across: for hw 1200, tile
      // (1, 0) starts at 512 x 1200 = 614400.
      const size_t origin = size_t(tr) * kTileSize * size_t(hw) + size_t(tc) * kTileSize;
      visit(tr * grid.tile_columns + tc, tile_width_of(grid, tc), tile_height_of(grid, tr), origin);
    }
}

// Copies a tile's rows between a full plane and a tile plane in either direction.
void copy_tile_out(const Plane& full, size_t origin, int32_t hw, int32_t w, int32_t h,
                   Plane& tile) {
  // The tile is resized here, whereas copy_tile_in needs a full plane that is already hw x hh in
  // size.
  tile.resize(size_t(w) * size_t(h));
  for (int32_t r = 0; r < h; ++r) {
    const auto from = full.begin() + ptrdiff_t(origin + size_t(r) * size_t(hw));
    std::copy(from, from + w, tile.begin() + ptrdiff_t(r) * w);
  }
}
void copy_tile_in(const Plane& tile, size_t origin, int32_t hw, int32_t w, int32_t h, Plane& full) {
  for (int32_t r = 0; r < h; ++r) {
    const auto from = tile.begin() + ptrdiff_t(r) * w;
    std::copy(from, from + w, full.begin() + ptrdiff_t(origin + size_t(r) * size_t(hw)));
  }
}
}  // namespace

TileGrid plan_tiles(int32_t hw, int32_t hh) {
  TileGrid grid;
  grid.tiled = hw > kTileSize || hh > kTileSize;
  // An image that fits in one tile keeps every count and last size at zero.
  if (!grid.tiled) return grid;
  grid.tile_rows = tile_count_along(hh);
  grid.tile_columns = tile_count_along(hw);
  grid.tile_count = grid.tile_rows * grid.tile_columns;
  grid.last_column_width = last_tile_size(hw);
  grid.last_row_height = last_tile_size(hh);
  return grid;
}

int32_t tile_width_of(const TileGrid& grid, int32_t tile_column) {
  // Only the last column is narrower; every other column is tile_width wide.
  return tile_column == grid.tile_columns - 1 ? grid.last_column_width : grid.tile_width;
}

int32_t tile_height_of(const TileGrid& grid, int32_t tile_row) {
  return tile_row == grid.tile_rows - 1 ? grid.last_row_height : grid.tile_height;
}

void cut_tiles(TileGrid& grid, const Plane& marked_r, const Plane& marked_g, const Plane& marked_b,
               const Plane& gray, int32_t hw) {
  for (std::vector<Plane>* tiles :
       {&grid.tile_marked_r, &grid.tile_marked_g, &grid.tile_marked_b, &grid.tile_gray})
    tiles->assign(size_t(grid.tile_count), Plane());
  for_each_tile(grid, hw, [&](int32_t k, int32_t w, int32_t h, size_t origin) {
    copy_tile_out(marked_r, origin, hw, w, h, grid.tile_marked_r[size_t(k)]);
    copy_tile_out(marked_g, origin, hw, w, h, grid.tile_marked_g[size_t(k)]);
    copy_tile_out(marked_b, origin, hw, w, h, grid.tile_marked_b[size_t(k)]);
    copy_tile_out(gray, origin, hw, w, h, grid.tile_gray[size_t(k)]);
  });
}

bool solve_tiles(TileGrid& grid, int workers, std::string& error) {
  for (std::vector<Plane>* tiles : {&grid.tile_result_r, &grid.tile_result_g, &grid.tile_result_b})
    tiles->assign(size_t(grid.tile_count), Plane());
  // The block reads the tile's planes in place, the one gray plane as its three gray planes.
  const RunJob solve = [&](int k, JobOutput& output, std::string& problem) {
    const size_t i = size_t(k);
    // The tile's column and row come back from its number: with 3 columns, tile 4 is column 1 of
    // row 1. Console text is gathered in the job's output instead of printed, so that take can
    // print it.
    const std::optional<AffinitySystem> block = solve_block(
        grid.tile_gray[i], grid.tile_gray[i], grid.tile_gray[i], grid.tile_marked_r[i],
        grid.tile_marked_g[i], grid.tile_marked_b[i], tile_width_of(grid, k % grid.tile_columns),
        tile_height_of(grid, k / grid.tile_columns), progress_line(k + 1, grid.tile_count),
        [&](const std::string& text) { output.text += text; }, problem);
    if (!block) return false;
    output.planes = {std::move(block->result_y), std::move(block->result_i),
                     std::move(block->result_q)};
    return true;
  };
  const TakeJob take = [&](int k, JobOutput& output) {
    const size_t i = size_t(k);
    // After printing, the tile's input planes are no longer needed, so they are freed before its
    // results are moved in.
    print_now(output.text);
    for (std::vector<Plane>* tiles :
         {&grid.tile_gray, &grid.tile_marked_r, &grid.tile_marked_g, &grid.tile_marked_b})
      Plane().swap((*tiles)[i]);
    grid.tile_result_r[i] = std::move(output.planes[0]);
    grid.tile_result_g[i] = std::move(output.planes[1]);
    grid.tile_result_b[i] = std::move(output.planes[2]);
  };
  if (const std::optional<JobFailure> failure = run_jobs(grid.tile_count, workers, solve, take)) {
    // Jobs count from 0 and the message counts from 1.
    error = "tile " + std::to_string(failure->job + 1) + " of " + std::to_string(grid.tile_count) +
            ": " + failure->problem;
    return false;
  }
  return true;
}

void join_tiles(TileGrid& grid, Plane& marked_r, Plane& marked_g, Plane& marked_b, int32_t hw) {
  for_each_tile(grid, hw, [&](int32_t k, int32_t w, int32_t h, size_t origin) {
    copy_tile_in(grid.tile_result_r[size_t(k)], origin, hw, w, h, marked_r);
    copy_tile_in(grid.tile_result_g[size_t(k)], origin, hw, w, h, marked_g);
    copy_tile_in(grid.tile_result_b[size_t(k)], origin, hw, w, h, marked_b);
    // Each tile's results are freed right after they are copied into the full planes.
    Plane().swap(grid.tile_result_r[size_t(k)]);
    Plane().swap(grid.tile_result_g[size_t(k)]);
    Plane().swap(grid.tile_result_b[size_t(k)]);
  });
}
