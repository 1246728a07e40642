#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image_io/plane.h"

// Tiles of at most 512 x 512 pixels. Tile (tr, tc) is number tr x tile_columns + tc; tile row 0
// is at the bottom of the picture, the narrower tiles form the last column and row.
struct TileGrid {
  bool tiled = false;
  int32_t tile_rows = 0;
  int32_t tile_columns = 0;
  int32_t tile_count = 0;
  int32_t tile_width = 512;
  int32_t tile_height = 512;
  int32_t last_column_width = 0;
  int32_t last_row_height = 0;
  std::vector<Plane> tile_marked_r, tile_marked_g, tile_marked_b, tile_gray;
  std::vector<Plane> tile_result_r, tile_result_g, tile_result_b;
};

inline constexpr int32_t kTileSize = 512;

TileGrid plan_tiles(int32_t hw, int32_t hh);
int32_t tile_width_of(const TileGrid& grid, int32_t tile_column);
int32_t tile_height_of(const TileGrid& grid, int32_t tile_row);

// Copies the full planes (hw wide) into each tile's four input planes.
void cut_tiles(TileGrid& grid, const Plane& marked_r, const Plane& marked_g, const Plane& marked_b,
               const Plane& gray, int32_t hw);

// Solves every tile as a block of its own on up to `workers` worker processes, each solving a
// whole tile at a time. Each tile's console text is printed in tile order as soon as it and
// every earlier tile are solved; its input planes are released then. False, with
// "tile K of N: <reason>", when a tile's matrix cannot be created or its worker fails.
bool solve_tiles(TileGrid& grid, int workers, std::string& error);

// Copies the tile results into the full planes and releases them.
void join_tiles(TileGrid& grid, Plane& marked_r, Plane& marked_g, Plane& marked_b, int32_t hw);
