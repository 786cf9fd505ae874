// One-shot parallel jobs: a job method runs once on a thread of its own, then its completion runs
// on the main thread with the same argument.
//
// A TParallelJob owns itself: its thread keeps it alive and frees it when the body ends; nobody
// else holds a reference. Start jobs on the main thread; the job runs on its own thread and the
// caller must leave the job's data alone until the completion has run.
#pragma once

#include <memory>

#include "transport/job_method.h"

namespace varnel {

class TParallelJob {
 public:
  // Makes the job and starts its thread. Throws std::system_error when the thread cannot be made.
  static void Start(TJobMethod job, void* arg, TJobMethod on_done);

  TParallelJob(TJobMethod job, void* arg, TJobMethod on_done)
      : Job(job), OnDone(on_done), Arg(arg) {}

  // The call handed to the main thread.
  void CallOnDone() { OnDone(Arg); }

 private:
  void Execute();

  const TJobMethod Job;
  const TJobMethod OnDone;
  void* const Arg;
};

// Runs `job(arg)` once on a new thread, then `on_done(arg)` on the main thread; exceptions of both
// are dropped. A job without code does nothing at all.
//
// When the thread cannot be started, nothing is left waiting for ever: `on_start_failed(arg)`
// (when it has code) records the failure, then `on_done(arg)` runs, both at once on the calling
// thread, and the result is false. Otherwise the result is true.
// REQUIRES: main thread.
bool RunParallelJob(TJobMethod job, void* arg, TJobMethod on_done, TJobMethod on_start_failed = {});

}  // namespace varnel
