#include "common/stop_request.h"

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

}  // namespace varnel
