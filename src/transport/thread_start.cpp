/*
 * Hands the body to a worker thread unless an atomic flag is set; then it throws std::system_error
 * with EAGAIN before any thread is made.
 */
#include "transport/thread_start.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/worker_thread.h"

namespace varnel {

namespace {
std::atomic<bool> thread_start_fails{false};
}  // namespace

std::thread StartTransportThread(std::function<void()> body) {
  if (thread_start_fails.load()) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread start refused for a test");
  }
  return StartWorkerThread(std::move(body));
}

void SetThreadStartFailsForTest(bool fails) {
  thread_start_fails.store(fails);
}

}  // namespace varnel
