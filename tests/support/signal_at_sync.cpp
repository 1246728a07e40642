// Loaded into the tool with LD_PRELOAD by tests: when the tool syncs a file whose name starts
// with SIGNAL_AT_SYNC_FILE followed by a dot, a temporary file that is complete but not yet
// renamed, raises the signal numbered SIGNAL_AT_SYNC_NUMBER in the process, as `kill` or a
// Ctrl-C would at that moment. Every sync then goes to the C library.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool names_temporary_of(int fd, const char* file) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return false;
  target[length] = '\0';
  const char* slash = std::strrchr(target, '/');
  const std::string name = slash ? slash + 1 : target;
  return name.rfind(std::string(file) + ".", 0) == 0;
}
}  // namespace

extern "C" int fsync(int fd) {
  const char* file = std::getenv("SIGNAL_AT_SYNC_FILE");
  const char* number = std::getenv("SIGNAL_AT_SYNC_NUMBER");
  if (file != nullptr && number != nullptr && names_temporary_of(fd, file))
    raise(std::atoi(number));
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
