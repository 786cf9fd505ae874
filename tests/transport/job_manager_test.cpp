#include "transport/job_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/main_thread.h"
#include "support/error_lines.h"

namespace varnel {
namespace {

// A job that records the tick numbers at which it ran, and whatever it is told to do when it runs.
struct Recorder {
  std::vector<int>* log = nullptr;
  int* tick = nullptr;
  std::vector<int> ticks;
  std::function<void()> on_run;

  void Run(void* arg) {
    ticks.push_back(*tick);
    if (log != nullptr) log->push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
    if (on_run) on_run();
  }
  TJobMethod Method() { return BindJob<&Recorder::Run>(this); }
};

void* Arg(int value) {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(value));
}

// Drives the ticks by hand on the main thread; hand-overs from the main thread run at once.
class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { MainThreadQueue::Instance().SetMainThread(); }
  void RunTicks(int count) {
    for (int i = 0; i < count; ++i) {
      ++tick_;
      manager_.TickForTest();
    }
  }
  Recorder MakeRecorder() {
    Recorder rec;
    rec.tick = &tick_;
    rec.log = &order_;
    return rec;
  }

  TJobManager manager_{false};
  int tick_ = 0;
  std::vector<int> order_;
};

TEST_F(JobManagerTest, IntervalNRunsEveryNPlusOneTicks) {
  struct Case {
    int interval;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{1, {2, 4, 6}}, Case{3, {4, 8, 12}}, Case{5, {6, 12}}}) {
    TJobManager manager(false);
    Recorder rec = MakeRecorder();
    tick_ = 0;
    manager.SetJob(c.interval, rec.Method(), nullptr, 0, true);
    for (int i = 0; i < c.expected.back(); ++i) {
      ++tick_;
      manager.TickForTest();
    }
    EXPECT_EQ(rec.ticks, c.expected) << "interval " << c.interval;
  }
}

TEST_F(JobManagerTest, InvalidRegistrationsAreIgnored) {
  Recorder rec = MakeRecorder();
  manager_.SetJob(0, rec.Method(), nullptr, 0, true);
  manager_.SetJob(-5, rec.Method(), nullptr, 0, true);
  manager_.SetJob(3, TJobMethod{}, nullptr, 0, true);
  EXPECT_EQ(manager_.JobCountForTest(), 0u);
  TJobRec found;
  found.Interval = 99;
  found.Enabled = true;
  manager_.GetJob(found, rec.Method());
  EXPECT_EQ(found.Interval, 0);
  EXPECT_FALSE(found.Enabled);
  EXPECT_FALSE(found.Method.HasCode());
}

TEST_F(JobManagerTest, ReRegistrationKeepsCountdownAndUpdatesArgument) {
  Recorder rec = MakeRecorder();
  manager_.SetJob(3, rec.Method(), Arg(1), 0, true);
  RunTicks(2);  // countdown 3 -> 1
  manager_.SetJob(1, rec.Method(), Arg(2), 0, true);
  EXPECT_EQ(manager_.JobCountForTest(), 1u);
  TJobRec found;
  manager_.GetJob(found, rec.Method());
  EXPECT_EQ(found.Interval, 1);
  EXPECT_EQ(found.Countdown, 1);
  EXPECT_EQ(found.Arg, Arg(2));
  RunTicks(6);
  // The old countdown runs out first (tick 4), then the new interval applies.
  EXPECT_EQ(rec.ticks, (std::vector<int>{4, 6, 8}));
  EXPECT_EQ(order_, (std::vector<int>{2, 2, 2}));
}

TEST_F(JobManagerTest, SameCodeOtherObjectIsASecondJob) {
  Recorder a = MakeRecorder();
  Recorder b = MakeRecorder();
  manager_.SetJob(1, a.Method(), nullptr, 0, true);
  manager_.SetJob(1, b.Method(), nullptr, 0, true);
  EXPECT_EQ(manager_.JobCountForTest(), 2u);
  RunTicks(2);
  EXPECT_EQ(a.ticks.size(), 1u);
  EXPECT_EQ(b.ticks.size(), 1u);
}

TEST_F(JobManagerTest, PausedJobIsFrozenAndResumesItsCountdown) {
  Recorder rec = MakeRecorder();
  manager_.SetJob(3, rec.Method(), nullptr, 0, true);
  RunTicks(2);  // countdown 1
  manager_.SetJob(3, rec.Method(), nullptr, 0, false);
  RunTicks(10);
  EXPECT_TRUE(rec.ticks.empty());
  TJobRec found;
  manager_.GetJob(found, rec.Method());
  EXPECT_EQ(found.Countdown, 1);
  EXPECT_FALSE(found.Enabled);
  manager_.SetJob(3, rec.Method(), nullptr, 0, true);
  RunTicks(2);
  EXPECT_EQ(rec.ticks, (std::vector<int>{14}));
}

TEST_F(JobManagerTest, HigherPriorityRunsFirstFromTheNextTick) {
  Recorder low = MakeRecorder();
  Recorder high = MakeRecorder();
  Recorder later = MakeRecorder();
  manager_.SetJob(1, low.Method(), Arg(-128), PriorityLowest, true);
  manager_.SetJob(1, high.Method(), Arg(5), 5, true);
  RunTicks(2);
  EXPECT_EQ(order_, (std::vector<int>{5, -128}));
  order_.clear();
  manager_.SetJob(1, later.Method(), Arg(127), PriorityHighest, true);
  RunTicks(4);
  EXPECT_EQ(order_, (std::vector<int>{127, 5, -128, 127, 5, -128}));
}

TEST_F(JobManagerTest, ThrowingJobDoesNotStopTheOthersAndIsReportedOnce) {
  testing::CapturedErrorLines lines;
  Recorder thrower = MakeRecorder();
  Recorder next = MakeRecorder();
  thrower.on_run = [] { throw std::runtime_error("job failed"); };
  manager_.SetJob(1, thrower.Method(), nullptr, 10, true);
  manager_.SetJob(1, next.Method(), nullptr, 0, true);
  RunTicks(4);
  EXPECT_EQ(thrower.ticks, (std::vector<int>{2, 4}));
  EXPECT_EQ(next.ticks, (std::vector<int>{2, 4}));
  // Two failures, one line: the second came within the minute.
  EXPECT_EQ(lines.Matching("Scheduled job: job failed").size(), 1u) << lines.Text();
  EXPECT_EQ(lines.Lines().size(), 1u) << lines.Text();
}

TEST_F(JobManagerTest, JobsChangingJobsWhileRunning) {
  Recorder self_removing = MakeRecorder();
  Recorder added = MakeRecorder();
  self_removing.on_run = [&] {
    manager_.RemoveJob(self_removing.Method());
    manager_.SetJob(1, added.Method(), nullptr, 0, true);  // must not deadlock on the list lock
  };
  manager_.SetJob(1, self_removing.Method(), nullptr, 0, true);
  RunTicks(6);
  EXPECT_EQ(self_removing.ticks, (std::vector<int>{2}));
  EXPECT_EQ(added.ticks, (std::vector<int>{4, 6}));
}

TEST_F(JobManagerTest, RemovedDueJobDoesNotRunEvenWhenReRegistered) {
  Recorder first = MakeRecorder();
  Recorder removed = MakeRecorder();
  Recorder paused = MakeRecorder();
  // Both fall due in the same tick; the first removes the second before its turn and at once
  // registers a new job under the same method, which must not pass for the old one.
  first.on_run = [&] {
    manager_.RemoveJob(removed.Method());
    manager_.SetJob(5, removed.Method(), nullptr, 0, true);
    manager_.SetJob(1, paused.Method(), nullptr, 0, false);
  };
  manager_.SetJob(1, first.Method(), nullptr, 100, true);
  manager_.SetJob(1, removed.Method(), nullptr, 0, true);
  manager_.SetJob(1, paused.Method(), nullptr, 0, true);
  RunTicks(2);
  EXPECT_EQ(first.ticks.size(), 1u);
  EXPECT_TRUE(removed.ticks.empty());
  EXPECT_TRUE(paused.ticks.empty());
}

TEST_F(JobManagerTest, GetJobCopiesEveryField) {
  Recorder rec = MakeRecorder();
  manager_.SetJob(4, rec.Method(), Arg(7), -3, true);
  RunTicks(1);
  TJobRec found;
  manager_.GetJob(found, rec.Method());
  EXPECT_EQ(found.Method, rec.Method());
  EXPECT_EQ(found.Interval, 4);
  EXPECT_EQ(found.Countdown, 3);
  EXPECT_EQ(found.Arg, Arg(7));
  EXPECT_EQ(found.Priority, -3);
  EXPECT_TRUE(found.Enabled);
}

TEST_F(JobManagerTest, RunNowCallsOnceOnTheCallersThreadEvenWhenPaused) {
  Recorder rec = MakeRecorder();
  manager_.SetJob(2, rec.Method(), nullptr, 0, false, true);
  EXPECT_EQ(rec.ticks.size(), 1u);
  TJobRec found;
  manager_.GetJob(found, rec.Method());
  EXPECT_EQ(found.Countdown, 2);
}

// The scheduler's own thread: jobs run on the main thread, and the destructor serves the hand-over
// of a tick in progress while it waits for the thread.
TEST(JobManagerThreadTest, JobsRunOnTheMainThreadAndShutdownServesHandOvers) {
  MainThreadQueue& queue = MainThreadQueue::Instance();
  queue.SetMainThread();
  std::atomic<int> runs{0};
  std::atomic<bool> wrong_thread{false};
  const std::thread::id main_id = std::this_thread::get_id();
  struct Job {
    std::atomic<int>* runs;
    std::atomic<bool>* wrong_thread;
    std::thread::id main_id;
    void Run(void*) {
      if (std::this_thread::get_id() != main_id) wrong_thread->store(true);
      runs->fetch_add(1);
      MainThreadQueue::Instance().Wake();
    }
  } job{&runs, &wrong_thread, main_id};
  {
    TJobManager manager;
    manager.SetJob(1, BindJob<&Job::Run>(&job), nullptr, 0, true);
    ASSERT_TRUE(queue.ServeUntil([&] { return runs.load() >= 3; }, std::chrono::seconds(30)));
    // Without serving, wait until the next run has been handed over: the destructor must serve it
    // while it waits for the thread, or that wait would never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue.PendingForTest() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no hand-over came";
      std::this_thread::yield();
    }
  }
  EXPECT_FALSE(wrong_thread.load());
  EXPECT_EQ(runs.load(), 4) << "the pending hand-over was served once, and no tick came after";
  const int after_shutdown = runs.load();
  queue.Serve(std::chrono::milliseconds(300));
  EXPECT_EQ(runs.load(), after_shutdown);
}

}  // namespace
}  // namespace varnel
