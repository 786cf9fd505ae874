#include "bot/varnel_bot.h"

#include "store/pg_statements.h"

namespace varnel {

namespace {

// The nearest whole second, as the column's own conversion would make it. Cut to the second, the
// heartbeat would look up to a second older than it is, and a second process could find a live
// bot's row free; rounded, it is at most half a second ahead, which only blocks a little longer.
TDateTime RoundToSecond(TDateTime value) {
  const TDateTimeParts parts = DecodeDateTime(value + 0.5 / 86400.0);
  return EncodeDateTime(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second,
                        0);
}

}  // namespace

void TVarnel::Cycle(void*) {
  // Settings changed in the store take effect at the next cycle.
  ReopenQuery(DM->dbBot, SqlInt(BotId), "id");
  ReopenQuery(DM->dbBotParams, SqlInt(BotId), "id");
  TPgQuery& row = DM->dbBot;
  EventsSelectWindow = static_cast<std::int32_t>(row.FieldByName("EventsSelectWindow").AsInteger());
  OrdersCleanupDelay = static_cast<std::int32_t>(row.FieldByName("OrdersCleanupDelay").AsInteger());
  OrderRepeatDelay = static_cast<std::int32_t>(row.FieldByName("OrderRepeatDelay").AsInteger());

  // The allocation the wallet's sharing gave this bot.
  Liability = row.FieldByName("liability").AsMoney();
  EventsAhead = static_cast<std::int32_t>(row.FieldByName("events_ahead").AsInteger());

  const TDateTime previous_hour = CurrentHour;
  CurrentHour = TruncToHour(UTCNow());

  RunRound();

  // What the round did not use of the allocation is given back, and the heartbeat written.
  row.Edit();
  row.FieldByName("events_ahead").SetInteger(0);
  row.FieldByName("update_time").SetDateTime(RoundToSecond(NowLocal()));
  row.Post();

  if (previous_hour != CurrentHour) HourlyTask();
}

}  // namespace varnel
