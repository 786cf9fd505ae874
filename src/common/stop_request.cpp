/*
 * Keeps one process-wide stop flag and cuts the main thread's long waits into short slices,
 * between which the flag and the deadline are tested.
 */
#include "common/stop_request.h"

#include <algorithm>

#include "common/main_thread.h"

namespace varnel {

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flag");

}  // namespace

void RequestStop() noexcept {
  stop_requested.store(true);
}

bool StopRequested() noexcept {
  return stop_requested.load();
}

void ClearStopRequestForTest() noexcept {
  stop_requested.store(false);
}

bool ServeUntilDoneOrStopped(const std::function<bool()>& done,
                             std::chrono::steady_clock::time_point until) {
  MainThreadQueue& queue = MainThreadQueue::Instance();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (StopRequested() || now >= until) return false;
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on zero; 750 ms left waits
    // one 200 ms slice.
    queue.ServeUntil(done, std::min(kStopPollInterval,
                                    std::chrono::ceil<std::chrono::milliseconds>(until - now)));
  }
  return true;
}

}  // namespace varnel
