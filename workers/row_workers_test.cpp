#include "workers/row_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(RowWorkers, CoversEveryRowOnceOnAtMostTheGivenThreads) {
  struct Case {
    int32_t rows;
    int workers;
  };
  for (const Case& c : std::vector<Case>{{1, 1},
                                         {1, 8},
                                         {2, 2},
                                         {2, 3},
                                         {7, 3},
                                         {5, 100},
                                         {100, 1},
                                         {100, 8},
                                         {1000, 3},
                                         {4099, 7}}) {
    const int32_t rows = c.rows;
    SCOPED_TRACE(testing::Message() << rows << " rows, " << c.workers << " workers");
    // Each call writes only its own rows' counters, so a row given twice shows as a 2.
    std::vector<int> calls(size_t(rows), 0);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    bool inside = true;
    RowWorkers crew(c.workers);
    crew.for_rows(rows, [&](int32_t first, int32_t end) {
      for (int32_t row = std::max(first, 0); row < std::min(end, rows); ++row) ++calls[row];
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
      inside = inside && 0 <= first && first < end && end <= rows;
    });
    EXPECT_TRUE(inside);
    EXPECT_EQ(calls, std::vector<int>(size_t(rows), 1));
    EXPECT_LE(threads.size(), size_t(std::min(rows, c.workers)));
  }
}

TEST(RowWorkers, OneWorkerWorksInTheCallingThreadInRowOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::pair<int32_t, int32_t>> chunks;
  bool calling_thread = true;
  RowWorkers crew(1);
  crew.for_rows(50, [&](int32_t first, int32_t end) {
    calling_thread = calling_thread && std::this_thread::get_id() == caller;
    chunks.emplace_back(first, end);
  });
  EXPECT_TRUE(calling_thread);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().first, 0);
  EXPECT_EQ(chunks.back().second, 50);
  for (size_t i = 1; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i].first, chunks[i - 1].second) << "chunk " << i;
}

TEST(RowWorkers, ServeStepAfterStep) {
  // Every step is complete when for_rows returns. A helper that missed a step, or one still
  // busy with the step before, would leave rows undone or do them twice.
  RowWorkers crew(4);
  std::vector<int> calls;
  for (int step = 0; step < 300; ++step) {
    const int32_t rows = (step * 7) % 41 + 1;
    calls.assign(size_t(rows), 0);
    crew.for_rows(rows, [&](int32_t first, int32_t end) {
      for (int32_t row = first; row < end; ++row) ++calls[size_t(row)];
    });
    ASSERT_EQ(calls, std::vector<int>(size_t(rows), 1)) << "step " << step;
  }
}

TEST(RowWorkers, NoRowsNoCall) {
  RowWorkers crew(4);
  for (int32_t rows : {0, -1}) {
    int calls = 0;
    crew.for_rows(rows, [&](int32_t, int32_t) { ++calls; });
    EXPECT_EQ(calls, 0) << rows << " rows";
  }
}

TEST(RowWorkers, TwoWorkersWorkAtTheSameTime) {
  // Every call waits until two calls have begun: done one after the other, the first would
  // wait in vain. The wait is bounded so that such a fault fails instead of hanging.
  std::mutex mutex;
  std::condition_variable arrival;
  int begun = 0;
  bool met = true;
  RowWorkers crew(2);
  crew.for_rows(64, [&](int32_t, int32_t) {
    std::unique_lock<std::mutex> lock(mutex);
    ++begun;
    arrival.notify_all();
    met = arrival.wait_for(lock, std::chrono::seconds(60), [&] { return begun >= 2; }) && met;
  });
  EXPECT_TRUE(met);
}

}  // namespace
