/*
 * Passes calls from other threads to one serving thread through a queue under a single mutex. A
 * handing thread queues a shared record and sleeps on one condition variable; the serving thread
 * sleeps on another, runs the call, keeps its exception and marks the record done. Wake sets a
 * flag under the same mutex, so a wake-up sent while nobody waits is not lost.
 */
#include "common/main_thread.h"

namespace varnel {

MainThreadQueue& MainThreadQueue::Instance() {
  static MainThreadQueue queue;
  return queue;
}

MainThreadQueue::MainThreadQueue() : main_thread_(std::this_thread::get_id()) {}

void MainThreadQueue::SetMainThread() {
  std::lock_guard<std::mutex> guard(lock_);
  main_thread_ = std::this_thread::get_id();
}

bool MainThreadQueue::IsMainThread() const {
  std::lock_guard<std::mutex> guard(lock_);
  return main_thread_ == std::this_thread::get_id();
}

void MainThreadQueue::RunOnMainThread(std::function<void()> call) {
  if (IsMainThread()) {
    call();
    return;
  }
  auto pending = std::make_shared<PendingCall>();
  pending->call = std::move(call);
  std::unique_lock<std::mutex> lock(lock_);
  queue_.push_back(pending);
  main_wakeup_.notify_all();
  call_done_.wait(lock, [&] { return pending->done; });
  if (pending->error) std::rethrow_exception(pending->error);
}

int MainThreadQueue::RunQueued(std::unique_lock<std::mutex>& lock) {
  int ran = 0;
  while (!queue_.empty()) {
    std::shared_ptr<PendingCall> pending = std::move(queue_.front());
    queue_.pop_front();
    // Released because the call may itself use this queue, and the mutex is not recursive.
    lock.unlock();
    try {
      pending->call();
    } catch (...) {
      pending->error = std::current_exception();
    }
    pending->call = nullptr;  // free what the call captured before its owner goes on
    lock.lock();
    pending->done = true;
    call_done_.notify_all();
    ++ran;
  }
  return ran;
}

int MainThreadQueue::Serve(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  main_wakeup_.wait_for(lock, timeout, [&] { return !queue_.empty() || woken_; });
  woken_ = false;
  return RunQueued(lock);
}

bool MainThreadQueue::ServeUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    RunQueued(lock);
    lock.unlock();
    // Runs without the lock, so a call or Wake() may arrive meanwhile; the queue and woken_ are
    // therefore checked again before sleeping.
    const bool finished = done();
    lock.lock();
    if (finished) return true;
    if (!queue_.empty()) continue;
    if (woken_) {
      woken_ = false;
      continue;
    }
    // A timeout that coincides with a queued call or a wake-up goes round again; otherwise done()
    // gets one last look.
    if (main_wakeup_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() &&
        !woken_) {
      lock.unlock();
      return done();
    }
  }
}

void MainThreadQueue::Wake() {
  std::lock_guard<std::mutex> guard(lock_);
  woken_ = true;
  main_wakeup_.notify_all();
}

std::size_t MainThreadQueue::PendingForTest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

}  // namespace varnel
