#include "workers/parallel_jobs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

namespace {

// No child of this process is left, running or unreaped.
void expect_no_children() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Job k reads an input made before the call and finishes later the lower its number, so the
// workers finish out of order.
struct OutOfOrderJobs {
  int count;
  Plane input;
  explicit OutOfOrderJobs(int n) : count(n), input(size_t(n)) {
    for (int k = 0; k < n; ++k) input[size_t(k)] = 0.5f * float(k);
  }
  bool run(int job, JobOutput& output, std::string&) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * (count - job)));
    output.text = "job " + std::to_string(job) + "\n";
    output.planes = {Plane(size_t(job), input[size_t(job)]), Plane{float(job)}};
    return true;
  }
};

TEST(RunJobs, TakesEveryOutputInJobOrderWhateverTheWorkers) {
  for (int count : {1, 2, 5, 9})
    for (int workers : {1, 2, 3, 8}) {
      const OutOfOrderJobs jobs(count);
      std::vector<int> taken;
      std::string text;
      const std::optional<JobFailure> failure = run_jobs(
          count, workers,
          [&](int job, JobOutput& output, std::string& problem) {
            return jobs.run(job, output, problem);
          },
          [&](int job, JobOutput& output) {
            taken.push_back(job);
            text += output.text;
            ASSERT_EQ(output.planes.size(), 2u);
            EXPECT_EQ(output.planes[0], Plane(size_t(job), 0.5f * float(job)));
            EXPECT_EQ(output.planes[1], Plane{float(job)});
          });
      SCOPED_TRACE(std::to_string(count) + " jobs, " + std::to_string(workers) + " workers");
      EXPECT_FALSE(failure.has_value());
      std::string expected_text;
      std::vector<int> expected_order;
      for (int k = 0; k < count; ++k) {
        expected_order.push_back(k);
        expected_text += "job " + std::to_string(k) + "\n";
      }
      EXPECT_EQ(taken, expected_order);
      EXPECT_EQ(text, expected_text);
      expect_no_children();
    }
}

// A run of six jobs in which job 3 fails as `fail` makes it. With `hang`, job 0 waits for good
// instead of finishing, and the failure must end the run all the same.
void run_with_failing_job(int workers, bool hang, const std::function<void(std::string&)>& fail,
                          const std::string& problem) {
  std::vector<int> taken;
  const std::optional<JobFailure> failure = run_jobs(
      6, workers,
      [&](int job, JobOutput&, std::string& reason) {
        if (job == 0 && hang) pause();
        if (job != 3) return true;
        fail(reason);
        return false;
      },
      [&](int job, JobOutput&) { taken.push_back(job); });
  SCOPED_TRACE(std::to_string(workers) + " workers, " + problem);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->job, 3);
  EXPECT_EQ(failure->problem, problem);
  // Only jobs before the failed one may have been taken, and in order.
  EXPECT_LE(taken.size(), 3u);
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], int(i));
  if (hang) {
    EXPECT_TRUE(taken.empty());
  }
  expect_no_children();
}

TEST(RunJobs, AFailedJobStopsTheRunWithItsReason) {
  for (int workers : {1, 2, 4}) {
    run_with_failing_job(
        workers, false, [](std::string& reason) { reason = "cannot allocate the sparse matrix"; },
        "cannot allocate the sparse matrix");
    run_with_failing_job(
        workers, false, [](std::string&) { throw std::bad_alloc(); }, "out of memory");
  }
  run_with_failing_job(
      4, true, [](std::string& reason) { reason = "no room"; }, "no room");
}

TEST(RunJobs, AWorkerThatDiesStopsTheRunAndNoWorkerIsLeft) {
  for (int workers : {2, 4})
    for (bool hang : {false, true}) {
      run_with_failing_job(
          workers, hang, [](std::string&) { raise(SIGKILL); },
          "worker killed by signal 9 (Killed)");
      run_with_failing_job(
          workers, hang, [](std::string&) { _exit(3); }, "worker ended with status 3");
    }
}

TEST(RunJobs, WithoutRoomForAWorkerTheJobsRunInTheCallingProcess) {
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    // No descriptor left above the lowest free one: a worker's socket pair cannot be made.
    const int lowest_free = dup(0);
    close(lowest_free);
    const rlimit limit{rlim_t(lowest_free), rlim_t(lowest_free)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    std::vector<int> taken;
    bool all_here = true;
    const std::optional<JobFailure> failure = run_jobs(
        3, 4,
        [](int, JobOutput& output, std::string&) {
          output.text = std::to_string(getpid());
          return true;
        },
        [&](int job, JobOutput& output) {
          taken.push_back(job);
          all_here = all_here && output.text == std::to_string(getpid());
        });
    _exit(!failure && taken == std::vector<int>{0, 1, 2} && all_here ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A worker runs only job numbers of the run that it is sent. Here console text reaches a
// worker's socket, as it would when the socket took a closed standard output: the text
// buffered for it is flushed before the worker starts.
void run_with_text_in_a_socket() {
  std::fflush(stdout);
  close(STDOUT_FILENO);
  std::fputs("Marrowlight", stdout);  // no line break: it stays in the buffer
  const std::optional<JobFailure> failure = run_jobs(
      2, 2,
      [](int job, JobOutput&, std::string&) {
        if (job != 0 && job != 1) _exit(3);
        return true;
      },
      [](int, JobOutput&) {});
  const bool refused = failure && failure->job == 0 &&
                       failure->problem.find("not a job number of the run") != std::string::npos;
  _exit(refused ? 0 : 1);
}

TEST(RunJobs, AWorkerRunsOnlyTheJobNumbersOfTheRun) {
  EXPECT_EXIT(run_with_text_in_a_socket(), testing::ExitedWithCode(0), "");
}

TEST(RunJobs, WorkersEndWithTheProcessThatStartedThem) {
  // This process adopts orphans, so the workers of a killed run come back here to be reaped.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    // Each of two workers reports its process id, then waits for good.
    run_jobs(
        2, 2,
        [&](int, JobOutput&, std::string&) {
          const pid_t self = getpid();
          if (write(pids[1], &self, sizeof self) != sizeof self) _exit(1);
          pause();
          return true;
        },
        [](int, JobOutput&) {});
    _exit(0);
  }
  close(pids[1]);
  pid_t workers[2];
  ASSERT_EQ(read(pids[0], &workers[0], sizeof workers[0]), ssize_t(sizeof workers[0]));
  ASSERT_EQ(read(pids[0], &workers[1], sizeof workers[1]), ssize_t(sizeof workers[1]));
  close(pids[0]);

  ASSERT_EQ(kill(run, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (pid_t worker : workers) {
    EXPECT_EQ(waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  expect_no_children();
}

}  // namespace
