// The scheduler of periodic jobs.
//
// A thread of its own keeps the time: it sleeps one tick, counts the enabled jobs down under the
// list lock, and hands each job that fell due to the main thread, higher priority first, waiting
// until it has run. Jobs therefore always run on the main thread, one at a time, never under the
// lock, so a job may add, change or remove jobs freely. A job with interval N runs every N + 1
// ticks.
//
// The public operations are for the main thread. `JobManager` is the one instance; it is null
// before start-up and after shutdown, and code that may run during shutdown tests it first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/global_settings.h"
#include "common/worker_thread.h"
#include "transport/job_method.h"

namespace varnel {

struct TJobRec {
  TJobMethod Method;
  std::int32_t Interval = 0;   // ticks, at least 1
  std::int32_t Countdown = 0;  // ticks left; frozen while disabled
  void* Arg = nullptr;
  TPriority Priority = 0;
  bool Enabled = false;
  // Which registration this record belongs to: a due copy runs only while the very same
  // registration is still there, never a later job that happens to reuse the method's address.
  std::uint64_t Registration = 0;
};

class TJobManager {
 public:
  // With `start_thread` false no thread ticks; a test drives the ticks with TickForTest.
  explicit TJobManager(bool start_thread = true);
  // Stops the thread, serving its last hand-overs while waiting for it, and frees every job.
  ~TJobManager();
  TJobManager(const TJobManager&) = delete;
  TJobManager& operator=(const TJobManager&) = delete;

  // Adds the job, or updates the one with this method (its countdown is kept). A method without
  // code or an interval below 1 is ignored. `run_now` calls it once at once, on this thread.
  void SetJob(std::int32_t interval, TJobMethod method, void* arg, TPriority priority, bool enabled,
              bool run_now = false);
  // Fills `rec` with a copy of the job; when absent: Interval 0, no code, Enabled false.
  void GetJob(TJobRec& rec, TJobMethod method) const;
  void RemoveJob(TJobMethod method);
  void ClearJobs();

  // One tick as the scheduler thread runs it: count down, then hand the due jobs over and wait.
  // REQUIRES: not the main thread, unless no job can fall due (a hand-over from the main thread to
  // itself runs at once).
  void TickForTest() { Tick(); }
  std::size_t JobCountForTest() const;

 private:
  void Execute();
  void Tick();
  void RunDueJobs(const std::vector<TJobRec>& due);
  // On the main thread: runs `due` only when its registration still exists and is enabled.
  void CallCurrentJob(const TJobRec& due);
  // REQUIRES: list_lock_ held.
  int IndexOfJob(TJobMethod method) const;
  // REQUIRES: list_lock_ held.
  void SortJobs();

  mutable std::mutex list_lock_;
  std::vector<std::unique_ptr<TJobRec>> jobs_;  // guarded by list_lock_
  std::int32_t resort_count_ = 0;               // guarded by list_lock_
  std::uint64_t last_registration_ = 0;         // guarded by list_lock_

  std::atomic<bool> terminated_{false};
  std::mutex sleep_lock_;
  std::condition_variable sleep_wakeup_;
  std::unique_ptr<ServedThread> thread_;
};

// The one scheduler, created at start-up before the exchange client and the bot, freed after them.
extern TJobManager* JobManager;

}  // namespace varnel
