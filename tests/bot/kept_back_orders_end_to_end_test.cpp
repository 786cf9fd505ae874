// The real program while its store refuses the heartbeats and markets arrive: each order says it is
// not sent, and goes within moments of the store's answering again, not at the retry delay (the
// default 60 s), which stays for the exchange's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"
#include "support/text_lines.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kPlaceOrders;
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::LinesWith;
using testing::SeedBotOneMarket;
using testing::SharedStore;
using testing::TPgTestDatabase;

TEST(KeptBackOrdersEndToEndTest, AnOrderKeptBackGoesWithinMomentsOfTheStoreAnsweringAgain) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_kept_back");
  const EndToEndStore store = SharedStore(db.Name());
  ASSERT_EQ(store.Scalar("select orderrepeatdelay from bots where id = 1"), "60");
  EndToEndConfig config(store);
  EndToEndBot bot(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
  // Cycles run: the cycle writes the row.
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select update_time is not null from bots where id = 1") == "t";
  })) << bot.Output();

  // Every write of the bot's row but the program's writes of whole rows (the cycle's, and the
  // balance's, whose sharing writes the bots) is refused: the heartbeats that confirm the row
  // before an order goes.
  db.Run(
      "create function refuse_beat() returns trigger language plpgsql as $$ begin "
      "if current_query() not like 'UPDATE \"%' then "
      "raise exception 'heartbeat refused'; end if; return new; end $$; "
      "create trigger refuse_beat before update on bots for each row "
      "execute function refuse_beat()");
  for (int i = 0; i < 3; ++i) {
    const std::string event = std::to_string(30801 + i);
    exchange.AddMarket(SeedBotOneMarket(event, "1." + event));
  }
  // Two orders a market, each kept back and said.
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 1") == "6" &&
           LinesWith(bot.Output(), "not sent: the bot's row could not be confirmed").size() >= 6;
  })) << bot.Output();
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 0u) << bot.Output();

  db.Run("drop trigger refuse_beat on bots; drop function refuse_beat()");
  const auto answered_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return exchange.CountOf(kPlaceOrders) >= 6; }, 90s)) << bot.Output();
  const auto waited = std::chrono::steady_clock::now() - answered_at;
  // A cycle or two: far within the retry delay.
  EXPECT_LT(waited, 10s) << bot.Output();
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 6u) << bot.Output();
  EXPECT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 1 and profit = 0") == "6";
  })) << bot.Output();

  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

}  // namespace
}  // namespace varnel
