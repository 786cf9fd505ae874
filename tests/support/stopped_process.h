// A process held stopped with SIGSTOP for a test, as a stalled database server is: the kernel still
// takes what is sent to it and answers the keep-alives, but nothing comes back.
//
// Continued (SIGCONT) by the destructor, or by a watchdog thread of its own once `limit` has
// passed, so that code that waits for ever fails its test instead of hanging it. Created and
// destroyed on one thread; the watchdog only continues the process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnel::testing {

class StoppedProcess {
 public:
  StoppedProcess(pid_t pid, std::chrono::seconds limit) : pid_(pid) {
    kill(pid_, SIGSTOP);
    watchdog_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(lock_);
      released_.wait_for(lock, limit, [this] { return continued_; });
      ContinueLocked();
    });
  }
  ~StoppedProcess() { Continue(); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // Lets the process go on now; nothing happens the second time.
  void Continue() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      ContinueLocked();
    }
    released_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  // REQUIRES: lock_ held.
  void ContinueLocked() {
    if (continued_) return;
    continued_ = true;
    kill(pid_, SIGCONT);
  }

  const pid_t pid_;
  std::mutex lock_;
  std::condition_variable released_;
  bool continued_ = false;  // guarded by lock_
  std::thread watchdog_;
};

}  // namespace varnel::testing
