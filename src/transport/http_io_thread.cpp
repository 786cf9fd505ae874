#include "transport/http_io_thread.h"

#include <exception>
#include <memory>

#include "common/error_report.h"
#include "common/main_thread.h"
#include "transport/thread_start.h"
#include "transport/tls_context.h"

namespace varnel {

void THTTPioThread::Start(THTTPIO* io) {
  auto self = std::make_shared<THTTPioThread>(io);
  // The closure holds the only reference: the object goes with the thread.
  StartTransportThread([self] { self->Execute(); }).detach();
}

void THTTPioThread::Execute() {
  if (IO != nullptr && !IO->Socket.Aborted()) {
    // Logged here, not by the starting thread, which must not touch the exchange any more.
    IO->Log("Thread started ...");
    // A request that continues a paged result goes at once.
    if (IO->Request.StartDelay > 0 && IO->Request.FromRecord == 0) {
      IO->Socket.SleepUnlessAborted(IO->Request.StartDelay);
    }
    try {
      IO->Transact();
    } catch (const std::exception& error) {
      IO->SetError(elSystem, error.what());
    } catch (...) {
      IO->SetError(elSystem, "unknown exception");
    }
  }
  // Nothing on this thread uses TLS any more; its state goes now, before the hand-over, so a
  // process that ends right after the completion leaves none of it behind.
  ReleaseThreadTlsState();
  if (IO == nullptr) return;
  try {
    THTTPIO* io = IO;
    MainThreadQueue::Instance().RunOnMainThread([io] { io->DoFinish(); });
  } catch (...) {
    // The completion's exception ends here, said once; the exchange is back in its pool already.
    ReportCurrentException("Exchange completion");
  }
}

}  // namespace varnel
