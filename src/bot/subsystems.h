// The process-wide parts that exist before the bot and outlive it: the main thread's call queue,
// the scheduler and the exchange client's globals. Made in order at start-up and released
// in reverse order, the scheduler last, since everything else may still hand jobs to it.
#pragma once

#include <memory>

#include "transport/job_manager.h"

namespace varnel {

class TSubsystems {
 public:
  // REQUIRES: main thread; one instance at a time.
  TSubsystems();
  ~TSubsystems();
  TSubsystems(const TSubsystems&) = delete;
  TSubsystems& operator=(const TSubsystems&) = delete;

 private:
  std::unique_ptr<TJobManager> job_manager_;
};

}  // namespace varnel
