// The heartbeat's turns and what the loss of the row does to the bot. Whose the row is, and the
// writes that keep it, are TRowClaim's (row_claim.h).
//
// The cycle writes the heartbeat after each round that ends well; before the first cycle and from
// the stop on, a job of the scheduler writes it at the same interval. Jobs run whenever the main
// thread serves its queue, which it does during the login, the start's look-ups and the stop's
// wait for answers.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "common/global_settings.h"
#include "common/main_thread.h"
#include "common/stop_request.h"
#include "transport/http_io.h"
#include "transport/job_manager.h"

namespace varnel {

void TVarnel::StartHeartbeat() {
  if (JobManager == nullptr || DM->BotRunInterval <= 0) return;
  // Twice per run interval: a busy machine stretches the scheduler's ticks, and another process
  // takes the row once the heartbeat looks two intervals old. Before the cycle in a tick where both
  // are due.
  const std::int32_t ticks = std::max(1, TicksPerSecond.load() * DM->BotRunInterval / 2);
  JobManager->SetJob(ticks, BindJob<&TVarnel::HeartbeatJob>(this), nullptr, PriorityHighest, true,
                     false);
}

void TVarnel::StopHeartbeat() {
  if (JobManager != nullptr) JobManager->RemoveJob(BindJob<&TVarnel::HeartbeatJob>(this));
}

void TVarnel::HeartbeatJob(void*) {
  if (RowLost() || CycleBeats || DM == nullptr || OwnRow == nullptr) return;
  // A transaction still open belongs to work further down this thread's stack, which serves the
  // queue while it waits; committing or breaking it here is not this job's business. The next
  // turn writes the beat.
  if (DM->DBTran.InTransaction()) return;
  OwnRow->WriteHeartbeat();
}

void TVarnel::OnRowLost() {
  ReportError("Bot #" + std::to_string(BotId) + " (" + BotName + ")",
              "another process has taken over the bot's row; this process sends nothing more, "
              "leaves the row alone and ends");
  // Nothing is retried, and no answer is waited for.
  DropOrderOps();
  // A completion still to come (a listing, the account's refresh) would send what follows it.
  THTTPIO::AbortRuns(nullptr, std::chrono::milliseconds(0));
  RequestStop();
  MainThreadQueue::Instance().Wake();
}

void TVarnel::DropOrderOps() {
  const std::vector<TBFOperation*> ops(OrderOps.begin(), OrderOps.end());
  for (TBFOperation* op : ops) FreeOrderOp(op);
}

void TVarnel::EndStartWhenAsked() {
  if (RowLost()) throw std::runtime_error("another process has taken over the bot's row");
  if (StopRequested()) throw std::runtime_error("the start was stopped");
}

}  // namespace varnel
