#include "backproject/parallel_rows.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Several chunks per thread, so that a thread slowed down by other programs on the machine
// leaves its rows to the others; few enough that taking a chunk costs nothing next to its work.
constexpr int64_t kChunksPerThread = 4;

void take_chunks(std::atomic<int64_t>& next, int64_t rows, int64_t chunk, const RowRange& work) {
  for (int64_t first = next.fetch_add(chunk); first < rows; first = next.fetch_add(chunk))
    work(static_cast<int32_t>(first), static_cast<int32_t>(std::min(rows, first + chunk)));
}

}  // namespace

void for_rows_in_parallel(int32_t rows, int workers, const RowRange& work) {
  if (rows <= 0) return;
  const int64_t threads = std::clamp<int64_t>(workers, 1, rows);
  const int64_t chunk = std::max<int64_t>(1, rows / (threads * kChunksPerThread));
  // 64 bits: every thread adds one chunk past the last row before it stops.
  std::atomic<int64_t> next{0};
  std::vector<std::thread> helpers;
  helpers.reserve(std::size_t(threads - 1));
  for (int64_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(take_chunks, std::ref(next), int64_t(rows), chunk, std::cref(work));
    } catch (const std::system_error&) {
      break;  // no thread to be had: the threads already running take every chunk
    }
  }
  take_chunks(next, rows, chunk, work);
  for (std::thread& helper : helpers) helper.join();
}
