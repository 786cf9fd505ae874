/*
 * Brings the store into the states that a start of bot 1 may find: orders sent but unanswered, an
 * old heartbeat, a row claimed by another process, a placed bet without profit. The first comes
 * from running the bot as a child process and killing it; the others are written straight into the
 * tables with SQL, so they need no bot process.
 */
#include "support/seed_bot_one.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

namespace varnel::testing {

using namespace std::chrono_literals;

EndToEndMarket SeedBotOneMarket(const std::string& event_id, const std::string& market_id) {
  return {event_id,
          "Goals " + event_id,
          market_id,
          "OVER_UNDER_15",
          UtcText(2h, 60s) + ".000Z",
          {{1221385, "Under 1.5 Goals"}, {1221386, "Over 1.5 Goals"}}};
}

bool KillWhileTheExchangeHoldsTheOrders(EndToEndExchange& exchange, const EndToEndConfig& config,
                                        const EndToEndStore& store) {
  // Must come before the bot starts, or an order could be answered before the kill.
  exchange.HoldOrders();
  EndToEndBot bot(config, exchange.Host(), store, kSeedBotOneArgs);
  if (!bot.WaitStarted(kSeedBotOneStartLine)) {
    ADD_FAILURE() << "the bot did not start\n" << bot.Output();
    return false;
  }
  if (!exchange.WaitForCount(kPlaceOrders, 2)) {
    ADD_FAILURE() << "the exchange never got both orders\n" << bot.Output();
    return false;
  }
  bot.Child().Signal(SIGKILL);
  const std::optional<int> status = bot.Child().Wait(30s);
  // SIGKILL is 9, so the expected status is 137. An empty optional compares unequal to it and
  // fails here too.
  if (status != 128 + SIGKILL) {
    ADD_FAILURE() << "the bot did not end by the kill\n" << bot.Output();
    return false;
  }
  return true;
}

void AgeBotOneHeartbeat(const EndToEndStore& store) {
  store.Rows(
      "update bots set update_time = update_time - interval '1 hour', "
      "beat_at = beat_at - interval '1 hour' where id = 1");
}

bool ClaimBotOneOnceStale(const EndToEndStore& store) {
  // The age test and the claim are one statement, so nothing can beat in between. "returning id"
  // gives a row only when the update matched: with a run_interval of 5 that needs a beat_at more
  // than 20 seconds old, and until then the result is empty and the attempt is repeated.
  return Eventually([&] {
    return !store
                .Rows(
                    "update bots set update_time = localtimestamp(0), "
                    "beat_at = clock_timestamp(), claimed_by = 'another process' where id = 1 "
                    "and clock_timestamp() - beat_at > run_interval * 4 * interval '1 second' "
                    "returning id")
                .empty();
  });
}

void StoreStalePlacedBet(const EndToEndStore& store, const std::string& event_id,
                         const std::string& bet_id) {
  const std::string matched = UtcText(-13h, 3600s);
  // The order finds its event through bf_id, so the event goes in first. Runner 47972 may be there
  // from an earlier call, hence "on conflict".
  store.Rows("insert into events (bf_id, sport, name, shedu_time) values ('" + event_id +
             "', 1, 'Home v Away', '" + matched +
             "');"
             "insert into runners (bf_id, name) values (47972, 'Under 1.5 Goals') "
             "on conflict (bf_id) do nothing;"
             "insert into orders (bf_id, event, runner, bot, bet_side, bet_odds, bet_size, "
             "profit, match_time) values ('" +
             bet_id + "', (select id from events where bf_id = '" + event_id +
             "'), 47972, 1, false, 3, 5, 0, '" + matched + "')");
}

}  // namespace varnel::testing
