#include "bot/row_claim.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <string>

#include "bot/data_module.h"
#include "common/date_time.h"
#include "common/error_report.h"
#include "store/pg_params.h"
#include "store/pg_statements.h"
#include "store/pg_value.h"

namespace varnel {

namespace {

// The row is this process's while it holds this process's mark and a heartbeat: a row whose
// heartbeat was cleared counts as given up, free for any process to claim at once.
constexpr char kOwnRowCondition[] = "claimed_by = :mark and update_time is not null";

// `value` rounded up to a whole second, for the heartbeat's local time (update_time). Its age
// counts only where the store's time of the beat is missing (a row of an earlier build): rounded
// up, it never looks older than it is there; being up to a second ahead only makes a real
// take-over wait that much longer.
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

std::string NewClaimMark() {
  std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string mark;
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int digit = 0; digit < 8; ++digit) {
      mark += kDigits[bits & 0xF];
      bits >>= 4;
    }
  }
  return mark;
}

TRowClaim::TRowClaim(Tvarneldm& dm, std::int16_t bot_id, std::function<void()> on_lost)
    : dm_(dm), bot_id_(bot_id), on_lost_(std::move(on_lost)) {}

std::chrono::seconds TRowClaim::RunInterval() const {
  return std::chrono::seconds(std::max(0, dm_.BotRunInterval));
}

bool TRowClaim::Claim(std::int32_t run_interval) {
  const std::string mark = NewClaimMark();
  // The heartbeat's age is the store's time now less the store's time of the last beat (beat_at),
  // to the microsecond: processes in other zones or with other clocks agree on it. A beat ahead of
  // the store's clock counts as live. A heartbeat without the store's time was written by an
  // earlier build: only the local time then tells its age, as that build judged it; a heartbeat
  // ahead of the local clock blocks, since nothing tells how old it is. The claim's own local time
  // is rounded to the nearest second, as the cycle writes it.
  const bool claimed = OpenQuery(
      dm_.TmpQuery,
      "update bots set run_interval = :run_interval, claimed_by = :mark, "
      "update_time = cast(cast(:now as timestamp) as timestamp(0)), beat_at = clock_timestamp() "
      "where id = :id and (update_time is null "
      "or (beat_at is not null "
      "and clock_timestamp() - beat_at > run_interval * 2 * interval '1 second') "
      "or (beat_at is null "
      "and cast(:now as timestamp) - update_time > run_interval * 2 * interval '1 second')) "
      "returning id",
      {{"run_interval", SqlInt(run_interval)},
       {"mark", SqlText(mark)},
       {"now", SqlDateTime(NowLocal())},
       {"id", SqlInt(bot_id_)}});
  // Others must see the claim at once, and nothing of a refused start may stay open.
  dm_.DBTran.Commit();
  if (claimed) {
    mark_ = mark;
    lost_ = false;
    unconfirmed_ = false;
    confirmed_ = TConfirmedBeat();
  }
  return claimed;
}

bool TRowClaim::IsOwn(TPgQuery& row) const {
  if (!Claimed()) return true;
  if (lost_) return false;
  const TPgField mark = row.FieldByName("claimed_by");
  return !mark.IsNull() && mark.AsString() == mark_ && !row.FieldByName("update_time").IsNull();
}

void TRowClaim::WriteHeartbeat() {
  // A bot that never claimed the row has no heartbeat to keep; a lost row is never written again.
  if (!Claimed() || lost_) return;
  // Taken before the write: the store's time of the beat is no earlier than these, so that the
  // window counted from them closes before the beat is two intervals old on the store's clock.
  const auto steady = std::chrono::steady_clock::now();
  const TDateTime local = NowLocal();
  const TPgResult result =
      RunCommitted(dm_,
                   std::string("update bots set update_time = cast(:now as timestamp(0)), "
                               "beat_at = clock_timestamp() where id = :id and ") +
                       kOwnRowCondition + " returning id",
                   {{"now", SqlDateTime(NextWholeSecond(local))},
                    {"id", SqlInt(bot_id_)},
                    {"mark", SqlText(mark_)}});
  if (result.Rows() < 1) {
    Lose();
    return;
  }
  confirmed_.Confirmed(steady, local);
  unconfirmed_ = false;
  // What a later write of the whole row sends back is this beat, not the one read before.
  if (dm_.dbBot.Active()) ReopenQuery(dm_.dbBot, SqlInt(bot_id_), "id");
  if (on_confirmed_) on_confirmed_();
}

void TRowClaim::StampBeat(TPgQuery& row) {
  // The store's time read by the lock of this transaction (HoldForWrite), so that the write commits
  // this time or nothing, with no round trip of its own; it comes after every earlier beat of this
  // process and before the commit, so it makes the beat look, if anything, older. A bot that never
  // claimed its row took no lock and reads the time apart.
  if (!Claimed()) {
    const TPgResult now = dm_.DBTran.Run("select clock_timestamp()");
    row.FieldByName("beat_at").SetString(now.Value(0, 0));
    return;
  }
  row.FieldByName("beat_at").SetString(locked_at_);
}

bool TRowClaim::OwnForSend() {
  if (lost_) return false;
  // A bot that never claimed its row has none to lose.
  if (!Claimed()) return true;
  // Another process may claim the row once its heartbeat is two run intervals old. Half of that is
  // left as the margin for the time from this check to the request's leaving, however slow the
  // machine: a beat confirmed less than one interval ago needs no new one.
  if (!unconfirmed_ &&
      !confirmed_.OlderThan(RunInterval(), std::chrono::steady_clock::now(), NowLocal())) {
    return true;
  }
  WriteHeartbeat();
  return !lost_;
}

TWriteBy TRowClaim::OrderWriteBy() const {
  // A bot that never claimed its row has none to lose.
  if (!Claimed()) return TWriteBy{};
  return confirmed_.WriteBy(2 * RunInterval());
}

bool TRowClaim::LockOwn() {
  // Lost once, lost for good.
  if (lost_) {
    dm_.DBTran.Rollback();
    return false;
  }
  const TPgNamedStatement statement = TranslateNamedParams(
      std::string("select clock_timestamp() from bots where id = :id and ") + kOwnRowCondition +
      " for update");
  const TPgResult result = dm_.DBTran.Run(
      statement.Sql, TSqlParams{{"id", SqlInt(bot_id_)}, {"mark", SqlText(mark_)}}.Bind(
                         statement.Names));
  if (result.Rows() < 1) {
    dm_.DBTran.Rollback();
    return false;
  }
  locked_at_ = result.Value(0, 0);
  return true;
}

bool TRowClaim::HoldForWrite() {
  // A bot that never claimed its row has no claim to keep.
  if (!Claimed()) return !lost_;
  if (LockOwn()) return true;
  Lose();
  return false;
}

void TRowClaim::Lose() {
  if (lost_) return;
  lost_ = true;
  if (on_lost_) on_lost_();
}

void TRowClaim::Clear() {
  // A bot that never claimed the row has nothing of it to give back.
  if (lost_ || !Claimed()) return;
  const TPgResult result =
      RunCommitted(dm_,
                   std::string("update bots set pending_events = 0, events_ahead = 0, "
                               "update_time = null, beat_at = null, run_interval = 0, "
                               "claimed_by = null "
                               "where id = :id and ") +
                       kOwnRowCondition + " returning id",
                   {{"id", SqlInt(bot_id_)}, {"mark", SqlText(mark_)}});
  if (result.Rows() < 1) Lose();
}

void TRowClaim::Release() noexcept {
  try {
    // A statement that failed has already ended its transaction; anything else still open of the
    // failed start is given up.
    dm_.DBTran.Rollback();
    Clear();
  } catch (const std::exception& error) {
    // The store is gone: the row then counts as free once its heartbeat is old.
    ReportError("bot start", std::string("the bot's row could not be given back: ") + error.what());
  }
}

TOwnRowChecks TRowClaim::Checks() {
  return {[this] { return OwnForSend(); }, [this] { return HoldForWrite(); }};
}

}  // namespace varnel
