// The hand-over of calls to the main thread.
//
// Every piece of the bot's state lives on the main thread; other threads (the scheduler, exchange
// workers, one-shot jobs) reach it only by handing a call over and waiting until the main thread
// has run it. The main thread serves the queue while it waits in its main loop and while it waits
// for a thread to end. Any thread may hand over; only the main thread serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace varnel {

class MainThreadQueue {
 public:
  // The process-wide queue. Its main thread is the thread that first asked for it, or the one
  // named by SetMainThread.
  static MainThreadQueue& Instance();

  MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // REQUIRES: no call is waiting in the queue. Makes the calling thread the one that serves.
  void SetMainThread();
  bool IsMainThread() const;

  // Runs `call` on the main thread and waits until it has run. An exception of the call is thrown
  // here, on the thread that handed it over. Called on the main thread itself, the call runs at
  // once: waiting for ourselves would never end.
  void RunOnMainThread(std::function<void()> call);

  // REQUIRES: main thread. Waits up to `timeout` for a call to be handed over, then runs every call
  // waiting, those handed over meanwhile included, in the order they came. Returns the number run.
  int Serve(std::chrono::milliseconds timeout);

  // REQUIRES: main thread. Serves calls until `done()` holds; `done` is checked after each wake-up,
  // so whoever makes it true must call Wake(). Returns false when `timeout` ran out first.
  bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Ends a current wait of the main thread early, so it looks at its conditions again.
  void Wake();

  // Pending calls; for tests.
  std::size_t PendingForTest() const;

 private:
  struct PendingCall {
    std::function<void()> call;
    std::exception_ptr error;
    bool done = false;
  };

  // REQUIRES: lock_ held. Runs every queued call, releasing the lock around each.
  int RunQueued(std::unique_lock<std::mutex>& lock);

  mutable std::mutex lock_;
  std::condition_variable main_wakeup_;  // the main thread waits here for calls or Wake()
  std::condition_variable call_done_;    // handing threads wait here for their call to finish
  std::deque<std::shared_ptr<PendingCall>> queue_;  // guarded by lock_
  bool woken_ = false;                              // guarded by lock_
  std::thread::id main_thread_;                     // guarded by lock_
};

}  // namespace varnel
