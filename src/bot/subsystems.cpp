#include "bot/subsystems.h"

#include "common/main_thread.h"
#include "common/worker_thread.h"
#include "exchange/bf_client.h"

namespace varnel {

TSubsystems::TSubsystems() {
  MainThreadQueue::Instance().SetMainThread();
  IgnoreBrokenPipe();
  job_manager_ = std::make_unique<TJobManager>();
  JobManager = job_manager_.get();
  bfObjectsInit();
}

TSubsystems::~TSubsystems() {
  bfObjectsFinal();
  // Code that runs while the scheduler winds down tests JobManager before using it.
  JobManager = nullptr;
  job_manager_.reset();
}

}  // namespace varnel
