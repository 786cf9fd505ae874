// The process's request to stop, as a termination signal makes it.
//
// A signal may land on any thread at any moment, so the flag is a lock-free atomic that the signal
// handler sets and nothing else. Long waits of the main thread (the login, the start's look-ups of
// unanswered orders, the stop's wait for answers) look at it at least every few hundred
// milliseconds, so that a signal ends them within seconds instead of after the exchange's time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace varnel {

// Async-signal-safe.
void RequestStop() noexcept;
bool StopRequested() noexcept;
// For tests that run several starts in one process.
void ClearStopRequestForTest() noexcept;

// How often a long wait looks at the stop request.
inline constexpr std::chrono::milliseconds kStopPollInterval{200};

// Serves the main thread's queue until `done` holds, a stop is requested or `until` has passed,
// looking at the stop request every kStopPollInterval: the signal handler cannot wake the queue.
// True when `done` holds. REQUIRES: main thread.
bool ServeUntilDoneOrStopped(
    const std::function<bool()>& done,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

}  // namespace varnel
