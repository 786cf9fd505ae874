/*
 * Keeps a pool of reusable exchanges and picks one for each request. Execute takes the
 * best-scoring idle exchange, or adopts a new one when none is idle, and starts it on a worker
 * thread or runs it in place. Each pooled exchange is owned by exactly one of two lists, idle or
 * running; TakeFromPool and ReturnToPool move it between them, and ReleaseRunning gives ownership
 * up. A periodic job drops exchanges that have stayed idle too long. The methods change the lists
 * without a lock, so calls must not overlap.
 */
#include "transport/io_manager.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "common/global_settings.h"
#include "common/log.h"
#include "transport/job_manager.h"

namespace varnel {

TIOManager* IOManager = nullptr;

TIOManager::TIOManager(THTTPIOClass io_class) : IOClass(io_class) {
  // Without a job manager no cleanup is scheduled, and idle exchanges then stay until Clear.
  if (JobManager != nullptr) {
    JobManager->SetJob(IOCleanupTicks.load(), BindJob<&TIOManager::Cleanup>(this), this,
                       PriorityLowest, true, false);
  }
}

TIOManager::~TIOManager() {
  // The job is bound to this object, so it is removed before anything is torn down. Runs are
  // aborted next, and only then are the idle exchanges freed.
  if (JobManager != nullptr) JobManager->RemoveJob(BindJob<&TIOManager::Cleanup>(this));
  THTTPIO::AbortRuns(this, kShutdownWait);
  Clear();
}

void TIOManager::ReserveSlots() {
  // Moving an exchange between the two lists must never allocate, so that taking it out for a
  // run and giving it back cannot fail half-way.
  const std::size_t total = idle_.size() + running_.size() + 1;
  // Each list gets room for all exchanges plus the one being added: with 3 idle and 2 running,
  // both need 6 slots. Doubling keeps repeated adoption from reallocating every time.
  if (idle_.capacity() < total) idle_.reserve(std::max(total, idle_.capacity() * 2));
  if (running_.capacity() < total) running_.reserve(std::max(total, running_.capacity() * 2));
}

// Slots are reserved before the exchange is stored, so the insertion itself does not allocate. The
// returned pointer is not owning.
THTTPIO* TIOManager::Adopt(std::unique_ptr<THTTPIO> io, bool idle) {
  ReserveSlots();
  THTTPIO* raw = io.get();
  raw->Manager = this;
  if (idle) {
    idle_.insert(idle_.begin(), std::move(io));
    raw->PoolIndex = -1;
  } else {
    running_.push_back(std::move(io));
  }
  return raw;
}

void TIOManager::Execute(const THTTPConnRec& request, THTTPIOEvent on_done, std::int32_t timeout) {
  // A negative StartDelay forces a run on the calling thread even when AsyncIO is on.
  const bool async = request.StartDelay >= 0 && AsyncIO.load();
  THTTPIO* io = FindBest(request);
  if (io == nullptr) io = Adopt(IOClass(this), !async || !on_done.HasCode());
  if (timeout > 0) io->Timeout = timeout;
  if (async) {
    io->ExecuteAsync(on_done, request);
  } else {
    io->OnDone = on_done;
    io->Execute(request);
  }
}

// An exchange still connected to the requested host and port scores 1 + 1 + 1 = 3. If its last
// request named them but ConnectHost differs, it scores 2; connected for another target, 1.
int TIOManager::Score(THTTPIO& io, const THTTPConnRec& request, std::int32_t& maximum) {
  maximum = 3;
  int score = io.IsConnected() ? 1 : 0;
  if (request.Host == io.Request.Host && request.Port == io.Request.Port) ++score;
  if (request.Host == io.ConnectHost && request.Port == io.ConnectPort) ++score;
  return score;
}

// Returns null only when nothing is idle; if all score 0, the first one is used. Ties go to the
// one nearer the front, where ReturnToPool puts the latest returned. With scores 0, 2, 2 the
// second is picked.
THTTPIO* TIOManager::FindBest(const THTTPConnRec& request) {
  THTTPIO* best = nullptr;
  int best_score = 0;
  for (std::size_t index = 0; index < idle_.size(); ++index) {
    THTTPIO* io = idle_[index].get();
    // Remembered so that TakeFromPool can usually find the exchange without a search.
    io->PoolIndex = static_cast<std::int32_t>(index);
    std::int32_t maximum = 0;
    const int score = Score(*io, request, maximum);
    if (score > best_score) {
      best = io;
      best_score = score;
      if (score >= maximum) break;
    } else if (best == nullptr) {
      best = io;
    }
  }
  return best;
}

void TIOManager::Reserve(std::int32_t count) {
  if (count > 0 && idle_.capacity() < static_cast<std::size_t>(count)) idle_.reserve(count);
}

// Puts the exchange at the front of the idle list, whether it was running or already idle. The
// insertion needs no allocation because ReserveSlots has made room for every exchange in both
// lists.
void TIOManager::ReturnToPool(THTTPIO* io) {
  auto running =
      std::find_if(running_.begin(), running_.end(),
                   [io](const std::unique_ptr<THTTPIO>& item) { return item.get() == io; });
  if (running != running_.end()) {
    std::unique_ptr<THTTPIO> owned = std::move(*running);
    running_.erase(running);
    idle_.insert(idle_.begin(), std::move(owned));
  } else {
    auto idle =
        std::find_if(idle_.begin(), idle_.end(),
                     [io](const std::unique_ptr<THTTPIO>& item) { return item.get() == io; });
    if (idle == idle_.end()) return;  // not one of ours: nothing to own
    // Moves this one to the front and shifts those before it back by one: A, B, C with C returned
    // becomes C, A, B.
    std::rotate(idle_.begin(), idle, idle + 1);
  }
  io->Manager = this;
  io->PoolIndex = -1;
}

void TIOManager::TakeFromPool(THTTPIO* io) {
  std::size_t index = static_cast<std::size_t>(io->PoolIndex);
  // The stored index comes from the last search; it must still point at this very exchange, or a
  // different one would be taken out while this one stayed idle during its run.
  if (io->PoolIndex < 0 || index >= idle_.size() || idle_[index].get() != io) {
    auto found =
        std::find_if(idle_.begin(), idle_.end(),
                     [io](const std::unique_ptr<THTTPIO>& item) { return item.get() == io; });
    // Not idle, so there is nothing to move; an exchange adopted straight into the running list
    // ends here.
    if (found == idle_.end()) return;
    index = static_cast<std::size_t>(found - idle_.begin());
  }
  std::unique_ptr<THTTPIO> owned = std::move(idle_[index]);
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(index));
  running_.push_back(std::move(owned));
}

void TIOManager::ReleaseRunning(THTTPIO* io) {
  auto running =
      std::find_if(running_.begin(), running_.end(),
                   [io](const std::unique_ptr<THTTPIO>& item) { return item.get() == io; });
  if (running == running_.end()) return;
  // From here the run owns the exchange and frees it when it ends (THTTPIO::SetActive).
  [[maybe_unused]] THTTPIO* released = running->release();
  running_.erase(running);
}

void TIOManager::Clear() {
  // Only idle exchanges are freed here. Each loses its Manager first, so its destructor sees no
  // pool to refer to.
  for (std::unique_ptr<THTTPIO>& io : idle_) {
    io->Manager = nullptr;
    io.reset();
  }
  idle_.clear();
}

void TIOManager::Cleanup(void*) {
  const std::size_t count = idle_.size();
  int removed = 0;
  for (std::size_t index = 0; index < count; ++index) {
    THTTPIO* io = idle_[index].get();
    // Counts cleanup passes, not time: an exchange with IdleRounds at 2 survives this pass and is
    // removed by the next.
    --io->IdleRounds;
    if (io->IdleRounds < 1) {
      io->Manager = nullptr;
      idle_[index].reset();
      ++removed;
    }
  }
  if (removed == 0) return;
  // Freed slots are only nulled in the loop and squeezed out here in one go, so the indexes stay
  // valid while it runs.
  std::erase_if(idle_, [](const std::unique_ptr<THTTPIO>& io) { return io == nullptr; });
  if (LogAssigned()) {
    Log("IOManager cleanup: " + std::to_string(removed) + " IO removed, " +
            std::to_string(idle_.size()) + " remained.",
        true);
  }
}

// Milliseconds since local midnight, starting over each day: 01:02:03.456 gives 3723 * 1000 + 456
// = 3723456.
std::uint32_t TIOManager::GetTick() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  const long seconds = (local.tm_hour * 60L + local.tm_min) * 60L + local.tm_sec;
  return static_cast<std::uint32_t>(seconds * 1000 + now.tv_usec / 1000);
}

std::uint32_t TIOManager::TickDelta(std::uint32_t older, std::uint32_t newer) {
  if (older == newer) return 0;
  return older < newer ? newer - older : older - newer;
}

}  // namespace varnel
