/*
 * Checks worker sizing against chosen inputs: worker_count with set CPU and byte counts,
 * allowed_cpus against the process's own affinity, and available_memory against a temporary folder
 * laid out like /proc and /sys. Each FakeSystem writes only the files a case needs, so cgroup
 * files that are absent read as no limit.
 */
#include "workers/worker_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace {

constexpr int64_t kGiB = int64_t(1) << 30;

TEST(WorkerCount, OnePerCpuAsFarAsTheMemoryGoesAndNeverNone) {
  struct Case {
    int cpus;
    int64_t available;
    int workers;
  };
  // Memory bounds by whole workers: 3 * kWorkerMemory + 1 bytes hold 3, one byte short of that
  // holds 2, and half a worker's memory gives 0, which is raised to the floor of 1.
  for (auto [cpus, available, workers] : std::vector<Case>{{8, 24 * kGiB, 8},
                                                           {2, 24 * kGiB, 2},
                                                           {1, 24 * kGiB, 1},
                                                           {8, 3 * kWorkerMemory + 1, 3},
                                                           {8, 3 * kWorkerMemory - 1, 2},
                                                           {8, kWorkerMemory / 2, 1},
                                                           {8, 0, 1}})
    EXPECT_EQ(worker_count(cpus, available), workers) << cpus << " CPUs, " << available;
}

TEST(WorkerCount, CountsTheCpusOfTheAffinity) {
  cpu_set_t set;
  // The affinity is read again here, so the expected count matches whatever machine runs the test.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(allowed_cpus(), CPU_COUNT(&set));
}

// A stand-in for /proc and /sys with the files that available_memory reads.
class FakeSystem {
 public:
  // The path is appended to the temporary folder, and its parent folders are made first so that
  // deep cgroup paths can be written.
  void file(const std::string& path, const std::string& text) {
    const std::filesystem::path full = dir_.path() + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  int64_t available() const { return available_memory(dir_.path()); }

 private:
  TempDir dir_;
};

// MemAvailable of 16777216 kB times 1024 gives exactly 16 GiB.
const std::string kMeminfo =
    "MemTotal:       24682156 kB\nMemFree:        20000000 kB\n"
    "MemAvailable:   16777216 kB\n";  // 16 GiB

TEST(AvailableMemory, TheMachinesAvailableMemoryWithoutACgroupLimit) {
  FakeSystem system;
  system.file("/proc/meminfo", kMeminfo);
  EXPECT_EQ(system.available(), 16 * kGiB);
  // Unlimited cgroups of both kinds leave it as it is.
  system.file("/proc/self/cgroup", "0::/user/session\n4:memory:/jobs/a\n");
  // "max" is not a number, so this cgroup gives no limit, and its ancestors have no files; the
  // version 1 limit is near the int64 maximum, so the 16 GiB stays the smaller.
  system.file("/sys/fs/cgroup/user/session/memory.max", "max\n");
  system.file("/sys/fs/cgroup/user/session/memory.current", "1000\n");
  system.file("/sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "9223372036854771712\n");
  system.file("/sys/fs/cgroup/memory/jobs/a/memory.usage_in_bytes", "1000\n");
  EXPECT_EQ(system.available(), 16 * kGiB);
}

TEST(AvailableMemory, TheRoomUnderACgroupLimitAndItsAncestors) {
  struct Case {
    std::string name, cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    int64_t available;
  };
  const std::string v2 = "/sys/fs/cgroup/run/job";
  const std::string v1 = "/sys/fs/cgroup/memory/run/job";
  // 4 GiB minus (3 GiB less 1 GiB inactive) gives 2 GiB; the parent's 3 GiB minus 1 GiB gives 2
  // GiB; the v1 line matches "cpu,memory" and reads total_inactive_file, so 2 GiB minus (1 GiB -
  // 1024) gives 1 GiB + 1024; 1000 minus 5000 clamps to 0; a 64 GiB limit loses to 16 GiB.
  for (const Case& c : std::vector<Case>{
           {"v2 limit, inactive file cache counts as room",
            "0::/run/job\n",
            {{v2 + "/memory.max", std::to_string(4 * kGiB) + "\n"},
             {v2 + "/memory.current", std::to_string(3 * kGiB) + "\n"},
             {v2 + "/memory.stat", "anon 100\ninactive_file " + std::to_string(kGiB) + "\n"}},
            2 * kGiB},
           {"v2 limit of the parent",
            "0::/run/job\n",
            {{v2 + "/memory.max", "max\n"},
             {v2 + "/memory.current", "0\n"},
             {"/sys/fs/cgroup/run/memory.max", std::to_string(3 * kGiB) + "\n"},
             {"/sys/fs/cgroup/run/memory.current", std::to_string(kGiB) + "\n"}},
            2 * kGiB},
           {"v1 memory controller among others",
            "12:pids:/x\n4:cpu,memory:/run/job\n",
            {{v1 + "/memory.limit_in_bytes", std::to_string(2 * kGiB) + "\n"},
             {v1 + "/memory.usage_in_bytes", std::to_string(kGiB) + "\n"},
             {v1 + "/memory.stat", "inactive_file 5\ntotal_inactive_file 1024\n"}},
            kGiB + 1024},
           {"usage beyond the limit leaves no room",
            "0::/run/job\n",
            {{v2 + "/memory.max", "1000\n"}, {v2 + "/memory.current", "5000\n"}},
            0},
           {"a limit above the machine's memory",
            "0::/run/job\n",
            {{v2 + "/memory.max", std::to_string(64 * kGiB) + "\n"},
             {v2 + "/memory.current", "0\n"}},
            16 * kGiB}}) {
    // A new folder for each case keeps one case's files out of the next.
    FakeSystem system;
    system.file("/proc/meminfo", kMeminfo);
    system.file("/proc/self/cgroup", c.cgroup);
    for (const auto& [path, text] : c.files) system.file(path, text);
    EXPECT_EQ(system.available(), c.available) << c.name;
  }
}

}  // namespace
