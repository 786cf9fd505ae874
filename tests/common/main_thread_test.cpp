/*
 * Checks the queue through which worker threads have calls run on the main thread. A worker hands
 * a call over and waits; the main thread runs it while it serves the queue, and an exception goes
 * back to the worker. The main thread must therefore keep serving as long as workers may call, or
 * both sides wait for ever.
 */
#include "common/main_thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/worker_thread.h"

namespace varnel {
namespace {

class MainThreadTest : public ::testing::Test {
 protected:
  // The queue is one shared instance, so each test first declares its own thread the main one.
  void SetUp() override { queue_.SetMainThread(); }
  MainThreadQueue& queue_ = MainThreadQueue::Instance();
};

TEST_F(MainThreadTest, HandedOverCallsRunOnTheMainThreadInOrderAndErrorsGoBack) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<int> finished{0};
  std::string error_seen;
  ServedThread worker([&] {
    for (int i = 0; i < 3; ++i) {
      // `i` is captured by value, the rest by reference; the locals outlive the calls because Join
      // comes before the test ends.
      queue_.RunOnMainThread([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), main_id);
        order.push_back(i);
      });
    }
    try {
      queue_.RunOnMainThread([] { throw std::runtime_error("from the main thread"); });
    } catch (const std::exception& error) {
      error_seen = error.what();
    }
    finished.store(1);
  });
  // A plain join would block the main thread while the worker waits for it.
  worker.Join();  // serves the calls while it waits
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(error_seen, "from the main thread");
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(MainThreadTest, ServeWakesAsSoonAsACallArrives) {
  std::atomic<bool> ran{false};
  std::thread worker = StartWorkerThread([&] { queue_.RunOnMainThread([&] { ran.store(true); }); });
  // Each wait is an hour long; only the hand-over (or a stale wake-up) can end it.
  while (!ran.load()) queue_.Serve(std::chrono::hours(1));
  worker.join();
}

TEST_F(MainThreadTest, CallFromTheMainThreadRunsAtOnce) {
  bool ran = false;
  // Queuing this call would hang, as the thread that has to serve it would be the one waiting.
  queue_.RunOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(queue_.PendingForTest(), 0u);
}

TEST_F(MainThreadTest, ServeReturnsAfterItsWaitWhenNothingCame) {
  EXPECT_EQ(queue_.Serve(std::chrono::milliseconds(20)), 0);
}

TEST_F(MainThreadTest, WorkerThreadsHaveTheTerminationSignalsBlocked) {
  std::vector<int> blocked;
  std::thread worker = StartWorkerThread([&] {
    sigset_t mask;
    // With a null set nothing is changed; the call just reads the thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGPIPE}) {
      if (sigismember(&mask, signal) == 1) blocked.push_back(signal);
    }
  });
  // After the join the vector can be read without a lock.
  worker.join();
  EXPECT_EQ(blocked.size(), 6u);
  sigset_t main_mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &main_mask);
  // A new thread inherits its creator's mask, so blocking signals for the worker must not leave
  // them blocked here.
  EXPECT_EQ(sigismember(&main_mask, SIGTERM), 0) << "the main thread keeps receiving signals";
}

}  // namespace
}  // namespace varnel
