#include "transport/job_manager.h"

#include <algorithm>
#include <chrono>

#include "common/error_report.h"
#include "common/main_thread.h"

namespace varnel {

TJobManager* JobManager = nullptr;

namespace {

// Higher priority first.
int CompareJobPriority(const TJobRec& first, const TJobRec& second) {
  return static_cast<int>(second.Priority) - static_cast<int>(first.Priority);
}

}  // namespace

TJobManager::TJobManager(bool start_thread) {
  if (start_thread) thread_ = std::make_unique<ServedThread>([this] { Execute(); });
}

TJobManager::~TJobManager() {
  {
    std::lock_guard<std::mutex> guard(sleep_lock_);
    terminated_.store(true);
  }
  sleep_wakeup_.notify_all();
  // A tick in progress may still hand over its due jobs; Join serves them on the main thread, or
  // the wait would never end.
  thread_.reset();
  ClearJobs();
}

void TJobManager::SetJob(std::int32_t interval, TJobMethod method, void* arg, TPriority priority,
                         bool enabled, bool run_now) {
  if (!method.HasCode() || interval < 1) return;
  {
    std::lock_guard<std::mutex> guard(list_lock_);
    bool resort = false;
    int index = IndexOfJob(method);
    if (index < 0) {
      auto rec = std::make_unique<TJobRec>();
      rec->Countdown = interval;
      rec->Registration = ++last_registration_;
      // A new record must be sorted in, whatever priority it has.
      rec->Priority = priority;
      resort = true;
      jobs_.push_back(std::move(rec));
      index = static_cast<int>(jobs_.size()) - 1;
    }
    TJobRec& rec = *jobs_[index];
    rec.Interval = interval;
    rec.Method = method;
    rec.Arg = arg;
    rec.Enabled = enabled;
    if (rec.Priority != priority) {
      rec.Priority = priority;
      resort = true;
    }
    if (resort) ++resort_count_;
  }
  if (run_now) method(arg);
}

void TJobManager::GetJob(TJobRec& rec, TJobMethod method) const {
  rec.Interval = 0;
  rec.Method = TJobMethod{};
  rec.Enabled = false;
  if (!method.HasCode()) return;
  std::lock_guard<std::mutex> guard(list_lock_);
  int index = IndexOfJob(method);
  if (index >= 0) rec = *jobs_[index];
}

void TJobManager::RemoveJob(TJobMethod method) {
  if (!method.HasCode()) return;
  std::lock_guard<std::mutex> guard(list_lock_);
  int index = IndexOfJob(method);
  if (index >= 0) jobs_.erase(jobs_.begin() + index);
}

void TJobManager::ClearJobs() {
  std::lock_guard<std::mutex> guard(list_lock_);
  jobs_.clear();
}

std::size_t TJobManager::JobCountForTest() const {
  std::lock_guard<std::mutex> guard(list_lock_);
  return jobs_.size();
}

int TJobManager::IndexOfJob(TJobMethod method) const {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i]->Method == method) return static_cast<int>(i);
  }
  return -1;
}

void TJobManager::SortJobs() {
  // Stable, so jobs of equal priority keep the order in which they were added.
  std::stable_sort(jobs_.begin(), jobs_.end(),
                   [](const auto& a, const auto& b) { return CompareJobPriority(*a, *b) < 0; });
  resort_count_ = 0;
}

void TJobManager::Execute() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sleep_lock_);
      sleep_wakeup_.wait_for(lock, std::chrono::milliseconds(TickMs.load()),
                             [this] { return terminated_.load(); });
    }
    if (terminated_.load()) return;
    Tick();
  }
}

void TJobManager::Tick() {
  std::vector<TJobRec> due;
  {
    std::lock_guard<std::mutex> guard(list_lock_);
    if (jobs_.empty()) return;
    if (resort_count_ != 0) SortJobs();
    for (auto& rec : jobs_) {
      if (!rec->Enabled) continue;
      if (--rec->Countdown < 0) {
        due.push_back(*rec);
        rec->Countdown = rec->Interval;
      }
    }
  }
  if (!due.empty()) RunDueJobs(due);
}

void TJobManager::RunDueJobs(const std::vector<TJobRec>& due) {
  for (const TJobRec& job : due) {
    try {
      MainThreadQueue::Instance().RunOnMainThread([this, &job] { CallCurrentJob(job); });
    } catch (...) {
      // A failing job must not stop the clock: the next job and the next tick still run. Nor may
      // it fail unseen: a bot cycle that fails every time would otherwise idle for months.
      ReportCurrentException("Scheduled job");
    }
  }
}

void TJobManager::CallCurrentJob(const TJobRec& due) {
  {
    // The copy was taken at the start of the tick; since then an earlier job or a completion may
    // have removed the job and freed its object. Only the same registration, still enabled, runs.
    std::lock_guard<std::mutex> guard(list_lock_);
    int index = IndexOfJob(due.Method);
    if (index < 0) return;
    const TJobRec& current = *jobs_[index];
    if (current.Registration != due.Registration || !current.Enabled) return;
  }
  due.Method(due.Arg);
}

}  // namespace varnel
