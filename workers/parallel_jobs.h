#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_io/plane.h"

// What a job hands back: the console text it would print and the planes it made.
struct JobOutput {
  std::string text;
  std::vector<Plane> planes;
};

// The job that stopped a run, and why.
struct JobFailure {
  int job = 0;
  std::string problem;
};

// Does job `job` into `output`; false, with a reason in `problem`, when it cannot be done.
using RunJob = std::function<bool(int job, JobOutput& output, std::string& problem)>;
// Takes a finished job's output over, in the calling process.
using TakeJob = std::function<void(int job, JobOutput& output)>;

// Runs jobs 0 .. count - 1 on `workers` worker processes and hands each output to `take` in
// job order: job k's as soon as jobs 0 .. k are done, however the workers finish. With one
// worker, or when no worker process can be started, the jobs run in the calling process, one
// after another.
//
// Worker processes are forked from the calling process, so a job reads everything the caller
// had made before the call; what it makes travels back through a socket. Processes, not
// threads: the sparse solver's BLAS may not be entered by two threads of one process at once.
//
// The first job that fails, or whose worker dies, stops the run: nothing more is taken, every
// worker is ended and reaped before the call returns, and the failure is returned. A worker
// also ends when the calling process does, however that ends. SIGCHLD gets its default action
// before the first worker starts: while it is ignored, how a worker ended cannot be learned.
std::optional<JobFailure> run_jobs(int count, int workers, const RunJob& run, const TakeJob& take);
