#include "workers/parallel_jobs.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "workers/memory_reuse.h"

namespace {

bool write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

// A job's reply: a header, the plane lengths, the text (or the reason it failed), the planes.
struct ReplyHeader {
  uint32_t done = 0;
  uint32_t plane_count = 0;
  uint64_t text_size = 0;
};

bool send_reply(int fd, const std::optional<JobOutput>& output, const std::string& problem) {
  const std::string& text = output ? output->text : problem;
  ReplyHeader header{output.has_value(), output ? uint32_t(output->planes.size()) : 0, text.size()};
  std::vector<uint64_t> lengths;
  if (output)
    for (const Plane& plane : output->planes) lengths.push_back(plane.size());
  if (!write_all(fd, &header, sizeof header) ||
      !write_all(fd, lengths.data(), lengths.size() * sizeof(uint64_t)) ||
      !write_all(fd, text.data(), text.size()))
    return false;
  if (output)
    for (const Plane& plane : output->planes)
      if (!write_all(fd, plane.data(), plane.size() * sizeof(float))) return false;
  return true;
}

// Reads a reply into `output` or `problem`; false when the worker is gone before it is whole.
bool receive_reply(int fd, std::optional<JobOutput>& output, std::string& problem) {
  ReplyHeader header;
  if (!read_all(fd, &header, sizeof header)) return false;
  std::vector<uint64_t> lengths(header.plane_count);
  std::string text(header.text_size, '\0');
  if (!read_all(fd, lengths.data(), lengths.size() * sizeof(uint64_t)) ||
      !read_all(fd, text.data(), text.size()))
    return false;
  if (!header.done) {
    problem = std::move(text);
    return true;
  }
  output.emplace();
  output->text = std::move(text);
  for (uint64_t length : lengths) {
    Plane& plane = output->planes.emplace_back(size_t(length));
    if (!read_all(fd, plane.data(), plane.size() * sizeof(float))) return false;
  }
  return true;
}

std::optional<JobOutput> run_one(const RunJob& run, int job, std::string& problem) {
  try {
    JobOutput output;
    if (run(job, output, problem)) return output;
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
  }
  return std::nullopt;
}

// A worker's life: take a job number, run the job, reply; end when the socket closes. What
// arrives is only read as a job number, never used as one, until it is one of the run's: the
// socket is the worker's only input, and anything else in it is a fault of the run.
[[noreturn]] void serve(int fd, int count, const RunJob& run) {
  int32_t job = 0;
  while (read_all(fd, &job, sizeof job)) {
    std::string problem;
    std::optional<JobOutput> output;
    if (job >= 0 && job < count)
      output = run_one(run, job, problem);
    else
      problem = "worker was sent " + std::to_string(job) + ", not a job number of the run";
    if (!send_reply(fd, output, problem)) _exit(1);
  }
  _exit(0);
}

std::string describe_end(int status) {
  if (WIFSIGNALED(status))
    return "worker killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return "worker ended with status " + std::to_string(WEXITSTATUS(status));
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  int job = -1;  // the job it runs, -1 while idle
};

// The worker processes of one run_jobs call. Ending the pool kills the workers still running,
// closes their sockets and reaps every one of them.
class WorkerPool {
 public:
  ~WorkerPool() {
    for (Worker& worker : workers_) {
      if (worker.job >= 0) kill(worker.pid, SIGKILL);
      close(worker.fd);
    }
    for (Worker& worker : workers_) reap(worker);
  }

  std::vector<Worker>& workers() { return workers_; }

  // Forks a worker that serves `run` for jobs 0 .. count - 1; false when none can be started.
  bool start(int count, const RunJob& run) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // The worker dies with the process that started it, even if that one is killed.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
      close(fds[0]);
      for (const Worker& other : workers_) close(other.fd);
      keep_freed_memory();
      serve(fds[1], count, run);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return false;
    }
    workers_.push_back({pid, fds[0], -1});
    return true;
  }

  // Waits for the worker's end and describes it.
  std::string reap(Worker& worker) {
    int status = 0;
    while (worker.pid > 0 && waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    return describe_end(status);
  }

 private:
  std::vector<Worker> workers_;
};

std::optional<JobFailure> run_here(int count, const RunJob& run, const TakeJob& take) {
  for (int job = 0; job < count; ++job) {
    std::string problem;
    std::optional<JobOutput> output = run_one(run, job, problem);
    if (!output) return JobFailure{job, problem};
    take(job, *output);
  }
  return std::nullopt;
}

// Waits until a busy worker has something to say and gives its index.
size_t wait_for_reply(const std::vector<Worker>& workers) {
  std::vector<pollfd> fds;
  std::vector<size_t> busy;
  for (size_t i = 0; i < workers.size(); ++i)
    if (workers[i].job >= 0) {
      fds.push_back({workers[i].fd, POLLIN, 0});
      busy.push_back(i);
    }
  while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
  }
  for (size_t k = 0; k < fds.size(); ++k)
    if (fds[k].revents != 0) return busy[k];
  return busy.front();
}

std::optional<JobFailure> run_in_workers(int count, int workers, const RunJob& run,
                                         const TakeJob& take) {
  // A process may be started with SIGCHLD ignored; the kernel then reaps its children itself,
  // and waitpid could not tell how a worker ended.
  signal(SIGCHLD, SIG_DFL);
  WorkerPool pool;
  // Where the system gives fewer processes or descriptors than asked for, the run makes do with
  // the workers it got, or runs in the calling process.
  while (int(pool.workers().size()) < std::min(workers, count) && pool.start(count, run)) {
  }
  if (pool.workers().empty()) return run_here(count, run, take);
  int next_job = 0, next_take = 0;
  std::map<int, JobOutput> finished;
  // Hands the worker the next job, if any; gives the failure when the worker is gone.
  auto dispatch = [&](Worker& worker) -> std::optional<JobFailure> {
    if (next_job >= count) return std::nullopt;
    worker.job = next_job++;
    const int32_t job = worker.job;
    if (write_all(worker.fd, &job, sizeof job)) return std::nullopt;
    worker.job = -1;
    return JobFailure{job, pool.reap(worker)};
  };
  for (Worker& worker : pool.workers())
    if (std::optional<JobFailure> failure = dispatch(worker)) return failure;

  while (next_take < count) {
    Worker& worker = pool.workers()[wait_for_reply(pool.workers())];
    const int job = worker.job;
    std::optional<JobOutput> output;
    std::string problem;
    if (!receive_reply(worker.fd, output, problem)) {
      worker.job = -1;
      return JobFailure{job, pool.reap(worker)};
    }
    if (!output) return JobFailure{job, problem};
    worker.job = -1;
    finished.emplace(job, std::move(*output));
    for (auto next = finished.find(next_take); next != finished.end();
         next = finished.find(next_take)) {
      take(next_take++, next->second);
      finished.erase(next);
    }
    if (std::optional<JobFailure> failure = dispatch(worker)) return failure;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JobFailure> run_jobs(int count, int workers, const RunJob& run, const TakeJob& take) {
  if (workers <= 1) return run_here(count, run, take);
  return run_in_workers(count, workers, run, take);
}
