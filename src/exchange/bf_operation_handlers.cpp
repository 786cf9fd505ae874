// An operation's done and refresh handlers, and its periodic refresh job.
#include <algorithm>
#include <string>
#include <vector>

#include "common/error_report.h"
#include "exchange/bf_operation.h"
#include "exchange/bf_run_link.h"
#include "transport/job_manager.h"

namespace varnel {

std::int32_t TBFOperation::IndexOfHandler(TBFHandlerKind kind, TBFNotifyEvent handler) const {
  const std::vector<TBFHandlerRec>& list = handlers_[kind];
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Method == handler) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void TBFOperation::AddHandler(TBFHandlerKind kind, TBFNotifyEvent handler, TPriority priority) {
  if (!handler.HasCode() || IndexOfHandler(kind, handler) >= 0) return;
  std::vector<TBFHandlerRec>& list = handlers_[kind];
  list.push_back(TBFHandlerRec{handler, priority, ++last_handler_serial_});
  // Stable, so that handlers of equal priority keep the order in which they came.
  std::stable_sort(list.begin(), list.end(), [](const TBFHandlerRec& a, const TBFHandlerRec& b) {
    return a.Priority > b.Priority;
  });
}

void TBFOperation::RemoveHandler(TBFHandlerKind kind, TBFNotifyEvent handler) {
  const std::int32_t index = IndexOfHandler(kind, handler);
  if (index >= 0) handlers_[kind].erase(handlers_[kind].begin() + index);
}

bool TBFOperation::FireHandlers(TBFHandlerKind kind) {
  // A handler may add or remove handlers, or free the operation: the firing walks a copy, skips a
  // handler removed meanwhile, and stops when the operation is gone.
  const std::vector<TBFHandlerRec> snapshot = handlers_[kind];
  if (snapshot.empty()) return false;
  // Named now: a handler may free the operation and raise afterwards.
  const char* const name = OperationName[Operation];
  TBFRunLink* link = link_;
  link->Hold();
  const TBFLinkHold hold(link);
  for (const TBFHandlerRec& rec : snapshot) {
    if (link->op == nullptr) break;
    const std::int32_t index = IndexOfHandler(kind, rec.Method);
    if (index < 0 || handlers_[kind][static_cast<std::size_t>(index)].Serial != rec.Serial) {
      continue;
    }
    try {
      rec.Method(this);
    } catch (...) {
      // One broken handler must not cost the later ones their turn (the last one often frees the
      // operation), nor reach whoever started a synchronous run, nor go unseen.
      ReportCurrentException(std::string("Operation ") + name +
                             (kind == hkDone ? ", done handler" : ", refresh handler"));
    }
  }
  return true;
}

void TBFOperation::RefreshJob(void*) {
  if (!FireHandlers(hkRefresh)) Start(0);
}

void TBFOperation::StartAutoRefresh(std::int32_t ticks, bool run_now) {
  if (JobManager == nullptr) return;
  if (ticks == 0) ticks = RefreshTicks;
  if (ticks < 1) return;
  if (AutoRefresh && RefreshTicks == ticks) return;
  RefreshTicks = ticks;
  AutoRefresh = true;
  JobManager->SetJob(RefreshTicks, BindJob<&TBFOperation::RefreshJob>(this), this, JobPriority,
                     true, run_now);
}

void TBFOperation::StopAutoRefresh(bool remove) {
  if (JobManager == nullptr || !AutoRefresh) return;
  if (remove) {
    JobManager->RemoveJob(BindJob<&TBFOperation::RefreshJob>(this));
    RefreshTicks = 0;
  } else {
    JobManager->SetJob(RefreshTicks, BindJob<&TBFOperation::RefreshJob>(this), this, JobPriority,
                       false, false);
  }
  AutoRefresh = false;
}

}  // namespace varnel
