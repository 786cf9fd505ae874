#include "bot/varnel_bot.h"

#include "store/pg_statements.h"

namespace varnel {

namespace {

// The whole second the clock shows: the column keeps seconds, and its own conversion would round
// a later half second up, putting the heartbeat ahead of the clock.
TDateTime TruncToSecond(TDateTime value) {
  const TDateTimeParts parts = DecodeDateTime(value);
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
  row.FieldByName("update_time").SetDateTime(TruncToSecond(NowLocal()));
  row.Post();

  if (previous_hour != CurrentHour) HourlyTask();
}

}  // namespace varnel
