#include "bot/varnel_bot.h"

#include <algorithm>
#include <exception>
#include <string>

#include "bot/row_debt.h"
#include "common/error_report.h"
#include "store/pg_statements.h"

namespace varnel {

namespace {

// The nearest whole second, as the column's own conversion would make it: the heartbeat's local
// time (update_time), which tells people when the bot last ran. Its age decides a claim only for a
// row without the store's time of its beat; the cycle always writes that one too.
TDateTime RoundToSecond(TDateTime value) {
  const TDateTimeParts parts = DecodeDateTime(value + 0.5 / 86400.0);
  return EncodeDateTime(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second,
                        0);
}

}  // namespace

void TVarnel::DemandWritten(std::int32_t count) {
  PendingEvents = count;
  // The write of the demand cleared the allocation: what the row holds from now on is new.
  Debt.Settled();
}

void TVarnel::Cycle(void*) {
  // A process whose row another has taken sends nothing more.
  if (RowLost()) return;
  // From its first run on, the cycle writes the heartbeat.
  CycleBeats = true;
  // Settings changed in the store take effect at the next cycle.
  ReopenQuery(DM->dbBot, SqlInt(BotId), "id");
  ReopenQuery(DM->dbBotParams, SqlInt(BotId), "id");
  TPgQuery& row = DM->dbBot;
  // A bot that never claimed its row (never started) has no claim to hold on to.
  if (!OwnRow->IsOwn(row)) {
    OwnRow->Lose();
    return;
  }
  // A spent allocation that no write has yet taken out of the row: handed back before this round
  // can read it as new. A row that no longer holds it holds nothing of the debt's.
  if (Debt.Owed()) {
    if (Debt.StillStoredIn(row)) {
      if (!OwnRow->HoldForWrite()) return;
      Debt.Pay(row, PendingEvents);
    } else {
      Debt.Settled();
    }
  }
  EventsSelectWindow = static_cast<std::int32_t>(row.FieldByName("EventsSelectWindow").AsInteger());
  OrdersCleanupDelay = static_cast<std::int32_t>(row.FieldByName("OrdersCleanupDelay").AsInteger());
  OrderRepeatDelay = static_cast<std::int32_t>(row.FieldByName("OrderRepeatDelay").AsInteger());

  // The allocation the wallet's sharing gave this bot.
  Liability = row.FieldByName("liability").AsMoney();
  EventsAhead = static_cast<std::int32_t>(row.FieldByName("events_ahead").AsInteger());

  // Events waiting while the row asks for none and holds none: the wallet would never allot them,
  // and the bot, waiting for them, would never list again. Asked for once more.
  if (PendingEvents > 0 && EventsAhead <= 0 && row.FieldByName("pending_events").AsInteger() <= 0) {
    DM->SetPendingEvents(PendingEvents);
    if (RowLost()) return;
  }

  const TDateTime previous_hour = CurrentHour;
  CurrentHour = TruncToHour(UTCNow());

  // The store answers again: answers to orders whose writes failed since are written first.
  WriteAnswers();
  LookUpUnansweredOrders();

  // From here until a write of events_ahead 0 commits, the row may hold an allocation that the
  // round has bet on: whatever fails in between (the lock, the write, the commit, the connection)
  // leaves it owed. A cycle that read none owes none, so that nothing it never read is taken away.
  if (EventsAhead > 0) {
    Debt.OweSpentAllocation(EventsAhead,
                            static_cast<std::int32_t>(row.FieldByName("pending_events").AsInteger()));
  }

  try {
    RunRound();
  } catch (...) {
    // Orders the round stored before it failed are not among those loaded: the next walk or
    // listing reloads them, so that no market with a stored order counts as free.
    BotOrdersStale = true;
    // The round may have bet a part of the allocation, which the next cycle must not take again,
    // so what is left of it is given back, and the demand with it, so that the next balance
    // written allocates again for the markets still unbet; a row another process has taken is
    // left alone, and so is one whose allocation the round never read. The heartbeat waits for a
    // round that ends well. The round's error is the one that goes on; the give-back's own is
    // said, and the debt stays for the next cycle.
    try {
      if (Debt.Owed() && OwnRow->HoldForWrite()) {
        WriteNoAllocation(row, PendingEvents);
        Debt.Settled();
      }
    } catch (const std::exception& error) {
      DM->DBTran.Rollback();
      ReportError("Bot #" + std::to_string(BotId) + " cycle",
                  std::string("allocation not given back after a failed round: ") + error.what());
    }
    throw;  // on to the scheduler
  }

  // What the round did not use of the allocation is given back, and the heartbeat written, while
  // the row is still this process's: a claim by another process waits for this write's commit.
  // The beat is stamped with the store's time too, the one every process judges its age by.
  if (!OwnRow->HoldForWrite()) return;
  const TDateTime beat = RoundToSecond(NowLocal());
  try {
    row.Edit();
    row.FieldByName("events_ahead").SetInteger(0);
    row.FieldByName("update_time").SetDateTime(beat);
    OwnRow->StampBeat(row);
    row.Post();
  } catch (...) {
    row.Cancel();
    DM->DBTran.Rollback();  // the row's lock goes with it
    throw;
  }
  Debt.Settled();
  // Orders kept back because the store could not confirm the row wait for a confirmed heartbeat:
  // one is asked for now, so that they go within moments of the store's answering again, whether
  // or not a new order's send asks for one. Failing, it says nothing: their own turns say it.
  if (!KeptBack.empty()) {
    try {
      OwnRow->WriteHeartbeat();
    } catch (const std::exception&) {
      // Asked again by the next cycle.
    }
    if (RowLost()) return;
  }

  if (previous_hour != CurrentHour) HourlyTask();
}

}  // namespace varnel
