#include "common/worker_thread.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "common/main_thread.h"

namespace varnel {

namespace {

// Blocks the worker signals in the calling thread for its lifetime, so that a thread created
// meanwhile inherits the blocked mask from its first instruction on.
class ScopedWorkerSignalMask {
 public:
  ScopedWorkerSignalMask() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : kTerminationSignals) sigaddset(&blocked, signal);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~ScopedWorkerSignalMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  ScopedWorkerSignalMask(const ScopedWorkerSignalMask&) = delete;
  ScopedWorkerSignalMask& operator=(const ScopedWorkerSignalMask&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

std::thread StartWorkerThread(std::function<void()> body) {
  ScopedWorkerSignalMask mask;
  return std::thread(std::move(body));
}

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

ServedThread::ServedThread(std::function<void()> body) {
  thread_ = StartWorkerThread([this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // The body's owner learns of failures through its own state; the thread must end cleanly.
    }
    finished_.store(true);
    MainThreadQueue::Instance().Wake();
  });
}

ServedThread::~ServedThread() {
  Join();
}

void ServedThread::Join() {
  if (!thread_.joinable()) return;
  MainThreadQueue& queue = MainThreadQueue::Instance();
  if (queue.IsMainThread()) {
    while (!queue.ServeUntil([this] { return Finished(); }, std::chrono::seconds(10))) {
    }
  }
  thread_.join();
}

}  // namespace varnel
