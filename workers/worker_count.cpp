#include "workers/worker_count.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

namespace {

constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The whole number at the start of a file ("max" and anything else unreadable give nothing).
std::optional<int64_t> read_number(const std::string& path) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// The value of "key value" (or "key: value") on its own line of a file, 0 when it is missing.
int64_t field_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    int64_t value = 0;
    if (rest >> value) return value;
  }
  return 0;
}

int64_t machine_available(const std::string& root) {
  const std::optional<std::string> meminfo = read_text(root + "/proc/meminfo");
  if (!meminfo) return kUnknown;
  const int64_t kib = field_of(*meminfo, "MemAvailable:");
  return kib > 0 ? kib * 1024 : kUnknown;
}

// A cgroup's room under its limit. Its usage counts the file cache that is not in active use,
// which the kernel drops before the limit bites, so that part counts as room.
int64_t cgroup_room(const std::string& dir, const char* limit_file, const char* usage_file,
                    const char* inactive_file_key) {
  const std::optional<int64_t> limit = read_number(dir + "/" + limit_file);
  const std::optional<int64_t> usage = read_number(dir + "/" + usage_file);
  if (!limit || !usage) return kUnknown;
  int64_t used = *usage;
  if (const std::optional<std::string> stat = read_text(dir + "/memory.stat"))
    used -= std::min(used, field_of(*stat, inactive_file_key));
  return std::max<int64_t>(0, *limit - used);
}

// The cgroup folders from the process's own up to the top of the mounted hierarchy.
std::vector<std::string> cgroup_and_ancestors(const std::string& mount, std::string path) {
  std::vector<std::string> dirs;
  while (true) {
    dirs.push_back(mount + path);
    if (path.empty() || path == "/") break;
    path.erase(path.find_last_of('/'));
  }
  return dirs;
}

// The least room of the memory cgroups in /proc/self/cgroup: the unified hierarchy ("0::path")
// and the version 1 memory controller ("N:...memory...:path").
int64_t cgroup_available(const std::string& root) {
  const std::optional<std::string> membership = read_text(root + "/proc/self/cgroup");
  if (!membership) return kUnknown;
  int64_t room = kUnknown;
  std::istringstream in(*membership);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::vector<std::string> dirs;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const std::string& dir : cgroup_and_ancestors(root + "/sys/fs/cgroup", path))
        room = std::min(room, cgroup_room(dir, "memory.max", "memory.current", "inactive_file"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      for (const std::string& dir : cgroup_and_ancestors(root + "/sys/fs/cgroup/memory", path))
        room = std::min(room, cgroup_room(dir, "memory.limit_in_bytes", "memory.usage_in_bytes",
                                          "total_inactive_file"));
    }
  }
  return room;
}

}  // namespace

int worker_count(int cpus, int64_t available_bytes) {
  const int64_t memory_bound = available_bytes / kWorkerMemory;
  return int(std::max<int64_t>(1, std::min<int64_t>(cpus, memory_bound)));
}

int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int64_t available_memory(const std::string& root) {
  return std::min(machine_available(root), cgroup_available(root));
}

int decide_worker_count() { return worker_count(allowed_cpus(), available_memory()); }
