#include "image_io/temporary_file.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The signals that end a process by default and are sent to it from outside. Left out: those of
// the process's own timers (SIGPROF, SIGVTALRM), whose handlers profilers install, and those of
// faults in the process itself.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                  SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

// The temporary file being written and the process writing it, as the handler reads them. They
// change only while the calling thread blocks the ending signals, and the name is published
// through the pointer once it is whole; the process runs no other thread while it writes.
std::string g_name;
std::atomic<const char*> g_pending{nullptr};
std::atomic<pid_t> g_writer{0};

// Blocks the ending signals in the calling thread for the object's lifetime: one that arrives
// meanwhile is handled once the temporary file and its registration agree again.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : kEndingSignals) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &previous_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

void register_temporary(const std::string& name) {
  g_pending = nullptr;
  g_name = name;
  g_writer = getpid();
  g_pending = g_name.c_str();
}

void forget_temporary() { g_pending = nullptr; }

// Async-signal-safe: removes this process's temporary file, if any, and raises the signal again,
// which the default action, restored on entry, carries out once the handler returns.
void remove_temporary_and_end(int signal) {
  const char* name = g_pending;
  if (name != nullptr && g_writer == getpid()) unlink(name);
  raise(signal);
}

}  // namespace

void handle_signals_during_writes() {
  for (int signal : kEndingSignals) {
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

int create_temporary_file(const std::string& path, std::string& temporary) {
  const EndingSignalsBlocked blocked;
  std::string name = path + ".XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return -1;
  register_temporary(name);
  temporary = std::move(name);
  return fd;
}

bool rename_temporary_file(const std::string& temporary, const std::string& path) {
  const EndingSignalsBlocked blocked;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return false;
  forget_temporary();
  return true;
}

void remove_temporary_file(const std::string& temporary) {
  const EndingSignalsBlocked blocked;
  unlink(temporary.c_str());
  forget_temporary();
}
