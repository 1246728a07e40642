#include "workers/fresh_thread.h"

#include <exception>
#include <system_error>
#include <thread>

void run_on_fresh_thread(const std::function<void()>& work) {
  std::exception_ptr thrown;
  const auto run = [&] {
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  std::thread thread;
  try {
    thread = std::thread(run);
  } catch (const std::system_error&) {
    run();  // no thread to be had, as under a tight address-space limit
  }
  if (thread.joinable()) thread.join();
  if (thrown) std::rethrow_exception(thrown);
}
