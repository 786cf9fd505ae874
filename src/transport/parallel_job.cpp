#include "transport/parallel_job.h"

#include <system_error>

#include "common/error_report.h"
#include "common/main_thread.h"
#include "transport/thread_start.h"

namespace varnel {

void TParallelJob::Start(TJobMethod job, void* arg, TJobMethod on_done) {
  auto self = std::make_shared<TParallelJob>(job, arg, on_done);
  // The thread's closure holds the only reference, so the object goes when the body ends.
  StartTransportThread([self] { self->Execute(); }).detach();
}

void TParallelJob::Execute() {
  if (!Job.HasCode()) return;
  try {
    Job(Arg);
  } catch (...) {
    // The completion learns of a failed job from the data it shares with the job; the operator
    // learns of it here.
    ReportCurrentException("One-shot job");
  }
  if (!OnDone.HasCode()) return;
  try {
    MainThreadQueue::Instance().RunOnMainThread([this] { CallOnDone(); });
  } catch (...) {
    // A failing completion must not end this thread abnormally; the main thread has gone on.
    ReportCurrentException("One-shot job's completion");
  }
}

bool RunParallelJob(TJobMethod job, void* arg, TJobMethod on_done, TJobMethod on_start_failed) {
  if (!job.HasCode()) return true;
  try {
    TParallelJob::Start(job, arg, on_done);
    return true;
  } catch (const std::system_error&) {
    // Whoever waits for the completion would otherwise wait for ever.
  }
  try {
    if (on_start_failed.HasCode()) on_start_failed(arg);
    if (on_done.HasCode()) on_done(arg);
  } catch (...) {
    // Reported and dropped, as a completion's exception is on the worker path.
    ReportCurrentException("One-shot job's completion");
  }
  return false;
}

}  // namespace varnel
