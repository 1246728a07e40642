#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Work on rows [first, end) of a plane.
using RowRange = std::function<void(int32_t first, int32_t end)>;

// Up to `workers` threads that share out the rows of one step at a time: the thread that calls
// for_rows and up to workers - 1 helpers. The helpers start with the object and wait between
// steps, since starting a thread costs as much as filtering many rows, and are joined when it
// goes out of scope. With one worker there are no helpers and every step runs in the calling
// thread.
class RowWorkers {
 public:
  explicit RowWorkers(int workers);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;

  // Calls `work` on chunks of consecutive rows that together cover [0, rows) once each, each
  // thread taking the next free chunk until none is left; returns once every chunk is done.
  // With one worker the chunks run in row order. `work` may write only what belongs to its
  // own rows, and must not throw.
  void for_rows(int32_t rows, const RowRange& work);

 private:
  void help();

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable posted_, finished_;
  // The step being shared out; set under the mutex while no helper works on a step.
  const RowRange* work_ = nullptr;
  int64_t rows_ = 0, chunk_ = 0;
  // 64 bits: every thread takes one chunk past the last row before it stops.
  std::atomic<int64_t> next_row_{0};
  uint64_t steps_posted_ = 0;
  std::size_t helpers_busy_ = 0;
  bool stopping_ = false;
};
