#pragma once
#include <cstdint>
#include <functional>

// Work on rows [first, end) of a plane.
using RowRange = std::function<void(int32_t first, int32_t end)>;

// Calls `work` on chunks of consecutive rows that together cover [0, rows) once each, on up to
// `workers` threads: the calling thread and up to workers - 1 more, each taking the next free
// chunk until none is left. Returns once every chunk is done. With one worker every chunk runs
// in the calling thread, in row order. `work` may write only what belongs to its own rows, and
// must not throw.
void for_rows_in_parallel(int32_t rows, int workers, const RowRange& work);
