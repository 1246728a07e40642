/*
 * Tests run_on_fresh_thread: the work runs once, on a thread other than the caller's that has
 * ended by return, and what it throws reaches the caller. Threads are identified by kernel thread
 * id and looked up under /proc/self/task.
 */
#include "workers/fresh_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {
pid_t this_thread() { return pid_t(syscall(SYS_gettid)); }

bool thread_exists(pid_t thread) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(thread));
}
}  // namespace

TEST(FreshThread, RunsTheWorkOnceOnAThreadThatHasEndedWhenItReturns) {
  int runs = 0;
  pid_t worker = 0;
  run_on_fresh_thread([&] {
    ++runs;
    worker = this_thread();
    EXPECT_TRUE(thread_exists(worker));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_NE(worker, this_thread());
  // The entry is gone because the call joins the thread before returning.
  EXPECT_FALSE(thread_exists(worker));
}

TEST(FreshThread, WhatTheWorkThrowsReachesTheCaller) {
  EXPECT_THROW(run_on_fresh_thread([] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(run_on_fresh_thread([] { throw std::runtime_error("failed"); }), std::runtime_error);
}
