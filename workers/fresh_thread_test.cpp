#include "workers/fresh_thread.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {
int threads_of_this_process() {
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}
}  // namespace

TEST(FreshThread, RunsTheWorkOnceOnAThreadThatHasEndedWhenItReturns) {
  const int threads_before = threads_of_this_process();
  int runs = 0;
  std::thread::id worker;
  int threads_during = 0;
  run_on_fresh_thread([&] {
    ++runs;
    worker = std::this_thread::get_id();
    threads_during = threads_of_this_process();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GT(threads_during, threads_before);
  EXPECT_EQ(threads_of_this_process(), threads_before);
}

TEST(FreshThread, WhatTheWorkThrowsReachesTheCaller) {
  EXPECT_THROW(run_on_fresh_thread([] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(run_on_fresh_thread([] { throw std::runtime_error("failed"); }), std::runtime_error);
}
