#include "workers/row_workers.h"

#include <algorithm>
#include <system_error>

namespace {

// Several chunks per thread, so that a thread slowed down by other programs on the machine
// leaves its rows to the others; few enough that taking a chunk costs nothing next to its work.
constexpr int64_t kChunksPerThread = 4;

void take_chunks(std::atomic<int64_t>& next_row, int64_t rows, int64_t chunk,
                 const RowRange& work) {
  for (int64_t first = next_row.fetch_add(chunk); first < rows; first = next_row.fetch_add(chunk))
    work(static_cast<int32_t>(first), static_cast<int32_t>(std::min(rows, first + chunk)));
}

}  // namespace

RowWorkers::RowWorkers(int workers) {
  const int helpers = std::max(workers, 1) - 1;
  helpers_.reserve(std::size_t(helpers));
  for (int h = 0; h < helpers; ++h) {
    try {
      helpers_.emplace_back(&RowWorkers::help, this);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the threads already running share every step
    }
  }
}

RowWorkers::~RowWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void RowWorkers::for_rows(int32_t rows, const RowRange& work) {
  if (rows <= 0) return;
  const int64_t threads = int64_t(helpers_.size()) + 1;
  const int64_t chunk = std::max<int64_t>(1, rows / (threads * kChunksPerThread));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    rows_ = rows;
    chunk_ = chunk;
    next_row_ = 0;
    helpers_busy_ = helpers_.size();
    ++steps_posted_;
  }
  posted_.notify_all();
  take_chunks(next_row_, rows, chunk, work);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return helpers_busy_ == 0; });
  work_ = nullptr;
}

void RowWorkers::help() {
  uint64_t steps_seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait(lock, [&] { return stopping_ || steps_posted_ != steps_seen; });
    if (stopping_) return;
    steps_seen = steps_posted_;
    const RowRange& work = *work_;
    const int64_t rows = rows_, chunk = chunk_;
    lock.unlock();

    take_chunks(next_row_, rows, chunk, work);

    lock.lock();
    if (--helpers_busy_ == 0) finished_.notify_one();
  }
}
