// The bot's hold on its row, from the claim to the exit.
//
// Another process may take the row over only when its heartbeat is older than twice the run
// interval, and then writes its own time into it. So the row is this process's while its
// update_time lies between this process's claim and the latest heartbeat this process wrote: a
// claim by another lies after it, while a write of the whole row read a while ago (every write of
// the row sends every column) puts back one of this process's own, older heartbeats. An earlier
// process that had been taken over without knowing it yet writes back one of its own, before the
// claim: that process goes on, and this one gives way. No column is added for this: the tables stay
// as every process version knows them.
//
// A write of the whole row must not make it look older than it is, or another process would claim
// it while this one is alive: the heartbeat job reads the row again after each beat, so that what
// such a write sends back is the latest heartbeat (the cycle's own write does the same for it).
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
#include "common/date_time.h"
#include "common/error_report.h"
#include "common/global_settings.h"
#include "common/main_thread.h"
#include "common/stop_request.h"
#include "store/pg_params.h"
#include "store/pg_statements.h"
#include "store/pg_value.h"
#include "transport/http_io.h"
#include "transport/job_manager.h"

namespace varnel {

namespace {

// Heartbeats are whole seconds; half a second keeps two renderings of the same second (the text
// the store returns and the date-time it was made from) from telling them apart, and is far below
// the two run intervals by which another process's claim comes later.
constexpr double kSameBeat = 0.5 / 86400.0;

// The condition on the row that holds while it is this process's, for statements that bind
// :claimed and :latest to ClaimedAt and LatestBeat.
constexpr char kOwnRowCondition[] =
    "update_time between cast(:claimed as timestamp) - interval '0.5 second' "
    "and cast(:latest as timestamp) + interval '0.5 second'";

// `value` rounded up to a whole second. The stored heartbeat then never looks older than it is,
// so a beat that comes late on a busy machine still has its full two intervals; being up to a
// second ahead only makes a real take-over wait that much longer.
TDateTime NextWholeSecond(TDateTime value) {
  const TDateTimeParts parts = DecodeDateTime(value + 0.999 / 86400.0);
  return EncodeDateTime(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second,
                        0);
}

// Runs one statement alone and committed at once, apart from the data module's queries, and
// returns its rows.
TPgResult RunCommitted(Tvarneldm& dm, const std::string& text, const TSqlParams& params) {
  const TPgNamedStatement statement = TranslateNamedParams(text);
  return dm.DBTran.RunCommitted(statement.Sql, params.Bind(statement.Names));
}

}  // namespace

bool TVarnel::RowIsOwn(const TPgField& update_time) const {
  if (update_time.IsNull()) return false;
  const TDateTime beat = update_time.AsDateTime();
  return beat >= ClaimedAt - kSameBeat && beat <= LatestBeat + kSameBeat;
}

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
  if (RowLost || CycleBeats || DM == nullptr) return;
  // A transaction still open belongs to work further down this thread's stack, which serves the
  // queue while it waits; committing or breaking it here is not this job's business. The next
  // turn writes the beat.
  if (DM->DBTran.InTransaction()) return;
  WriteHeartbeat();
}

void TVarnel::WriteHeartbeat() {
  // A bot that never claimed the row has no heartbeat to keep.
  if (LatestBeat == 0) return;
  // Taken before the write: the beat it stores is no older than these.
  const auto steady = std::chrono::steady_clock::now();
  const TDateTime local = NowLocal();
  const TPgResult result =
      RunCommitted(*DM,
                   std::string("update bots set update_time = cast(:now as timestamp(0)) "
                               "where id = :id and ") +
                       kOwnRowCondition + " returning update_time",
                   {{"now", SqlDateTime(NextWholeSecond(local))},
                    {"id", SqlInt(BotId)},
                    {"claimed", SqlDateTime(ClaimedAt)},
                    {"latest", SqlDateTime(LatestBeat)}});
  if (result.Rows() < 1 || result.IsNull(0, 0)) {
    LoseRow();
    return;
  }
  const TDateTime beat = TextToDateTime(result.Value(0, 0));
  LatestBeat = std::max(LatestBeat, beat);
  ClaimedAt = std::min(ClaimedAt, beat);  // a clock set back
  ConfirmedBeat.Confirmed(steady, local);
  RowUnconfirmed = false;
  // What a later write of the whole row sends back is this beat, not the one read before.
  if (DM->dbBot.Active()) ReopenQuery(DM->dbBot, SqlInt(BotId), "id");
}

bool TVarnel::RowOwnForSend() {
  if (RowLost) return false;
  // A bot that never claimed its row has none to lose.
  if (LatestBeat == 0) return true;
  // Another process may claim the row once its heartbeat is two run intervals old. Half of that is
  // left as the margin for the time from this check to the request's leaving, however slow the
  // machine: a beat confirmed less than one interval ago needs no new one.
  const std::chrono::milliseconds limit = std::chrono::seconds(std::max(0, DM->BotRunInterval));
  if (!RowUnconfirmed &&
      !ConfirmedBeat.OlderThan(limit, std::chrono::steady_clock::now(), NowLocal())) {
    return true;
  }
  WriteHeartbeat();
  return !RowLost;
}

bool TVarnel::LockOwnRow() {
  // Lost once, lost for good: a write of the whole row since may have put back an old heartbeat of
  // this process over the other's claim, which must not make the row look like this one's again.
  if (RowLost) {
    DM->DBTran.Rollback();
    return false;
  }
  const TPgNamedStatement statement =
      TranslateNamedParams("select update_time from bots where id = :id for update");
  const TPgResult result =
      DM->DBTran.Run(statement.Sql, TSqlParams{{"id", SqlInt(BotId)}}.Bind(statement.Names));
  const TDateTime beat =
      result.Rows() < 1 || result.IsNull(0, 0) ? 0 : TextToDateTime(result.Value(0, 0));
  if (beat == 0 || beat < ClaimedAt - kSameBeat || beat > LatestBeat + kSameBeat) {
    DM->DBTran.Rollback();
    return false;
  }
  return true;
}

bool TVarnel::HoldOwnRowForWrite() {
  // A bot that never claimed its row has no claim to keep.
  if (LatestBeat == 0) return !RowLost;
  if (LockOwnRow()) return true;
  LoseRow();
  return false;
}

void TVarnel::LoseRow() {
  if (RowLost) return;
  RowLost = true;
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

void TVarnel::ClearOwnRow() {
  // A bot that never claimed the row has nothing of it to give back.
  if (RowLost || LatestBeat == 0) return;
  const TPgResult result =
      RunCommitted(*DM,
                   std::string("update bots set pending_events = 0, events_ahead = 0, "
                               "update_time = null, run_interval = 0 where id = :id and ") +
                       kOwnRowCondition + " returning id",
                   {{"id", SqlInt(BotId)},
                    {"claimed", SqlDateTime(ClaimedAt)},
                    {"latest", SqlDateTime(LatestBeat)}});
  if (result.Rows() < 1) LoseRow();
}

void TVarnel::ReleaseOwnRow() noexcept {
  try {
    // A statement that failed has already ended its transaction; anything else still open of the
    // failed start is given up.
    DM->DBTran.Rollback();
    ClearOwnRow();
  } catch (const std::exception& error) {
    // The store is gone: the row then counts as free once its heartbeat is old.
    ReportError("bot start", std::string("the bot's row could not be given back: ") + error.what());
  }
}

void TVarnel::EndStartWhenAsked() {
  if (RowLost) throw std::runtime_error("another process has taken over the bot's row");
  if (StopRequested()) throw std::runtime_error("the start was stopped");
}

}  // namespace varnel
