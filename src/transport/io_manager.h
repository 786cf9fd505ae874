// The pool of idle exchanges: picks the idle exchange most likely to reuse an open connection to
// the requested server (or makes a new one), runs the request synchronously or on a worker, and
// frees exchanges that have stayed idle too long.
//
// The pool owns every exchange it made: those idle in its list and those out on an asynchronous
// run. Main thread only; a worker touches only its own exchange, which is in no list meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/http_conn_rec.h"
#include "transport/http_io.h"

namespace varnel {

// How a pool makes its exchanges: the exchange client's kind, or THTTPIO itself.
using THTTPIOClass = std::unique_ptr<THTTPIO> (*)(TIOManager* manager);

template <class T>
std::unique_ptr<THTTPIO> MakeIO(TIOManager* manager) {
  return std::make_unique<T>(manager);
}

class TIOManager {
 public:
  // Registers the clean-up job with the scheduler (JobManager), when there is one.
  explicit TIOManager(THTTPIOClass io_class);
  // Removes the clean-up job, gives up the runs still in flight (their completions are dropped,
  // their sockets stopped, and the wait for them is bounded) and frees the idle exchanges. May run
  // inside a completion of one of its own exchanges, synchronous or not: that run is not waited
  // for, and its exchange is freed once the completion returns (or here, when it was idle).
  ~TIOManager();
  TIOManager(const TIOManager&) = delete;
  TIOManager& operator=(const TIOManager&) = delete;

  // Runs `request` on the best idle exchange or a new one; `on_done` gets the finished exchange.
  // A `timeout` above 0 replaces the chosen exchange's own, for its later runs as well.
  void Execute(const THTTPConnRec& request, THTTPIOEvent on_done, std::int32_t timeout);

  THTTPIO* FindBest(const THTTPConnRec& request);
  int Score(THTTPIO& io, const THTTPConnRec& request, std::int32_t& maximum);
  void Reserve(std::int32_t count);
  // Puts an exchange of this pool back at the front of the idle list.
  void ReturnToPool(THTTPIO* io);
  // Takes an exchange out of the idle list for a run.
  void TakeFromPool(THTTPIO* io);
  void Clear();
  // The periodic clean-up job; the argument is not read.
  void Cleanup(void* arg);

  // The idle list, most recently returned first.
  std::size_t IdleCount() const { return idle_.size(); }
  THTTPIO* IdleAt(std::size_t index) const { return idle_[index].get(); }
  std::size_t RunningCount() const { return running_.size(); }

  // Milliseconds since local midnight by the local clock. Only diagnostic timings use it, so a
  // span across midnight need not measure right.
  static std::uint32_t GetTick();
  // 0 for equal ticks, else their distance.
  static std::uint32_t TickDelta(std::uint32_t older, std::uint32_t newer);

  // How long the destructor waits for runs in flight.
  static constexpr std::chrono::milliseconds kShutdownWait{10000};

 private:
  friend class THTTPIO;
  // Hands a running exchange over to itself: the pool is going and the run frees it at its end.
  void ReleaseRunning(THTTPIO* io);
  THTTPIO* Adopt(std::unique_ptr<THTTPIO> io, bool idle);
  void ReserveSlots();

  const THTTPIOClass IOClass;
  std::vector<std::unique_ptr<THTTPIO>> idle_;     // Idle, most recently returned first
  std::vector<std::unique_ptr<THTTPIO>> running_;  // out on asynchronous runs
};

// The process's one pool, of the exchange client's kind; made and freed by the exchange client.
extern TIOManager* IOManager;

}  // namespace varnel
