/*
 * Runs one-shot jobs on real threads and checks where the job and its completion run, and what
 * becomes of failures in either. A shared Probe is the meeting point: the job's thread records
 * into it and counts, then its completion, handed to the main thread's queue, counts as well. The
 * test's thread registers as the main thread in SetUp, so it has to serve that queue before a
 * handed-over completion can run. A global switch makes thread starts fail on demand and must be
 * off again before the next test.
 */
#include "transport/parallel_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/main_thread.h"
#include "support/error_lines.h"
#include "transport/thread_start.h"

namespace varnel {
namespace {

using std::chrono::seconds;

// Records where and with what the job and its completion ran.
struct Probe {
  // The test's thread polls these counters while a job's thread may be counting, so they are
  // atomic.
  std::atomic<int> jobs{0};
  std::atomic<int> completions{0};
  std::atomic<int> start_failures{0};
  std::thread::id job_thread;
  std::thread::id done_thread;
  void* job_arg = nullptr;
  void* done_arg = nullptr;
  bool job_throws = false;
  bool done_throws = false;
  // Lets two jobs prove they run at once: each waits for the other to arrive.
  std::mutex lock;
  std::condition_variable arrived;
  int waiting = 0;
  bool rendezvous = false;
  bool ran_alone = false;  // guarded by lock

  // The first block gives the lock back before the rendezvous takes it again, since a std::mutex
  // must not be locked twice by one thread. It is needed at all because two jobs may share one
  // probe.
  void Job(void* arg) {
    {
      std::lock_guard<std::mutex> guard(lock);
      job_thread = std::this_thread::get_id();
      job_arg = arg;
    }
    if (rendezvous) {
      std::unique_lock<std::mutex> guard(lock);
      ++waiting;
      arrived.notify_all();
      // The first job sleeps with waiting at 1; the second raises it to 2 and both pass. Run one
      // after the other, the first would give up after 20 s and set ran_alone. That is less than
      // the 30 s the test serves, so the failure shows in the flag and not as a missing
      // completion.
      if (!arrived.wait_for(guard, seconds(20), [this] { return waiting == 2; })) ran_alone = true;
    }
    // Copied now because the probe may be gone once the job has been counted.
    const bool fail = job_throws;
    // The last touch of the probe: a test without completion may end as soon as it sees this.
    jobs.fetch_add(1);
    if (fail) throw std::runtime_error("job failed");
  }
  void Done(void* arg) {
    done_thread = std::this_thread::get_id();
    done_arg = arg;
    // Counted before the wake, so that whoever looks again finds the new number, and before the
    // throw, so that a failing completion counts too.
    completions.fetch_add(1);
    MainThreadQueue::Instance().Wake();
    if (done_throws) throw std::runtime_error("completion failed");
  }
  void StartFailed(void*) { start_failures.fetch_add(1); }
};

class ParallelJob : public ::testing::Test {
 protected:
  void SetUp() override { MainThreadQueue::Instance().SetMainThread(); }
  // The switch outlives a test that leaves it on, and later tests would then get no thread.
  void TearDown() override { SetThreadStartFailsForTest(false); }
  // Serves the queue instead of sleeping, because completions run on this thread. False means that
  // 30 s went by first.
  bool ServeUntilCompletions(int count) {
    return MainThreadQueue::Instance().ServeUntil([&] { return probe.completions.load() >= count; },
                                                  seconds(30));
  }
  Probe probe;
  int arg = 0;
};

TEST_F(ParallelJob, JobRunsOnItsOwnThreadAndCompletionOnMainThread) {
  EXPECT_TRUE(RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe)));
  ASSERT_TRUE(ServeUntilCompletions(1));
  EXPECT_EQ(probe.jobs.load(), 1);
  EXPECT_NE(probe.job_thread, std::this_thread::get_id());
  EXPECT_EQ(probe.done_thread, std::this_thread::get_id());
  EXPECT_EQ(probe.job_arg, &arg);
  EXPECT_EQ(probe.done_arg, &arg);
}

TEST_F(ParallelJob, JobWithoutCodeDoesNothing) {
  // A method without code is no failed start, so the result is still true. Serving for 200 ms
  // gives a stray completion time to show itself.
  EXPECT_TRUE(RunParallelJob(TJobMethod{}, &arg, BindJob<&Probe::Done>(&probe)));
  EXPECT_EQ(MainThreadQueue::Instance().Serve(std::chrono::milliseconds(200)), 0);
  EXPECT_EQ(probe.completions.load(), 0);
}

TEST_F(ParallelJob, FailingJobStillGetsItsCompletion) {
  probe.job_throws = true;
  RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe));
  ASSERT_TRUE(ServeUntilCompletions(1));
  EXPECT_EQ(probe.done_arg, &arg);
}

TEST_F(ParallelJob, FailingCompletionLeavesTheMainThreadServing) {
  probe.done_throws = true;
  RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe));
  ASSERT_TRUE(ServeUntilCompletions(1));
  // The second round is the proof: the count can reach 2 only if the queue is still served after
  // the first completion threw.
  probe.done_throws = false;
  RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe));
  ASSERT_TRUE(ServeUntilCompletions(2));
}

// Waits until `count` lines are there: the job's thread reports after the main thread is done.
bool WaitForLines(const testing::CapturedErrorLines& lines, std::size_t count) {
  // Sleeping between looks is enough, as the job's thread needs nothing from this one to write its
  // line.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (lines.Lines().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ParallelJob, FailuresOfTheJobOrOfTheCompletionAreReported) {
  struct Case {
    const char* name;
    bool job_throws;
    bool done_throws;
    bool start_fails;
    const char* line;
  };
  const Case cases[] = {
      {"job", true, false, false, "One-shot job: job failed"},
      {"completion", false, true, false, "One-shot job's completion: completion failed"},
      {"completion without a thread", false, true, true,
       "One-shot job's completion: completion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedErrorLines lines;
    // A fresh probe for each case, so the completion count starts at zero again.
    Probe local;
    local.job_throws = c.job_throws;
    local.done_throws = c.done_throws;
    SetThreadStartFailsForTest(c.start_fails);
    RunParallelJob(BindJob<&Probe::Job>(&local), &arg, BindJob<&Probe::Done>(&local));
    SetThreadStartFailsForTest(false);
    ASSERT_TRUE(MainThreadQueue::Instance().ServeUntil(
        [&] { return local.completions.load() >= 1; }, seconds(30)));
    // Once its line is there, the job's thread has nothing more to say.
    ASSERT_TRUE(WaitForLines(lines, 1));
    const std::vector<std::string> written = lines.Lines();
    // Exactly one line: a failure on one side must not be reported for the other side too.
    ASSERT_EQ(written.size(), 1u) << lines.Text();
    EXPECT_NE(written[0].find(c.line), std::string::npos) << written[0];
  }
}

TEST_F(ParallelJob, WithoutCompletionTheJobStillRuns) {
  RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, TJobMethod{});
  // Without a completion nothing is handed over to end the wait, so the queue is served in slices
  // of 10 ms, up to 3000 of them or about 30 s, with a look at the counter between them.
  for (int i = 0; i < 3000 && probe.jobs.load() == 0; ++i) {
    MainThreadQueue::Instance().Serve(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(probe.jobs.load(), 1);
  EXPECT_EQ(probe.completions.load(), 0);
}

TEST_F(ParallelJob, TwoJobsRunAtTheSameTime) {
  probe.rendezvous = true;
  RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe));
  RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe));
  ASSERT_TRUE(ServeUntilCompletions(2));
  std::lock_guard<std::mutex> guard(probe.lock);
  EXPECT_FALSE(probe.ran_alone);
}

TEST_F(ParallelJob, ThreadThatCannotStartStillEndsInItsCompletion) {
  SetThreadStartFailsForTest(true);
  EXPECT_FALSE(RunParallelJob(BindJob<&Probe::Job>(&probe), &arg, BindJob<&Probe::Done>(&probe),
                              BindJob<&Probe::StartFailed>(&probe)));
  // Nothing is served before these checks, so the failure method and the completion must both have
  // run inside the call, on the caller's thread.
  EXPECT_EQ(probe.jobs.load(), 0);
  EXPECT_EQ(probe.start_failures.load(), 1);
  EXPECT_EQ(probe.completions.load(), 1);
  EXPECT_EQ(probe.done_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace varnel
