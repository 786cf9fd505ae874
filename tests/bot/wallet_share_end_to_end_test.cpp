// The real program against the fake exchange, laying several bets on each event from one share of
// the wallet: what a round lays stays within the funds the share was cut from; and a bot of the
// wallet whose row another session holds stops nobody else's share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bot/schema.h"
#include "store/pg_connection.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndOrder;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kGetAccountFunds;
using testing::kPlaceOrders;
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::Reply;
using testing::SeedBotOneMarket;
using testing::SharedStore;
using testing::TPgTestDatabase;

// An amount of the wire, which may come as a number or as its text.
double Amount(const nlohmann::json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// What the exchange holds at risk for a lay order: its size times the odds less one.
double LayLiability(const EndToEndOrder& order) {
  const nlohmann::json& limit = order.instruction.at("limitOrder");
  return Amount(limit.at("size")) * (Amount(limit.at("price")) - 1.0);
}

// The fake exchange with twelve markets of bot 1 from `first_event` on, whose funds answer gives a
// balance of 100 once, after the test has said that the bot waits for events; every other answer
// has nothing to share, so one share is all the bots are ever given.
struct OneBalanceExchange {
  explicit OneBalanceExchange(int first_event) {
    for (int i = 0; i < 12; ++i) {
      const std::string event = std::to_string(first_event + i);
      exchange.AddMarket(SeedBotOneMarket(event, "1." + event));
    }
    exchange.Fake().On(kGetAccountFunds, [this](const Call&) {
      const bool give = balance_asked && !balance_given.exchange(true);
      if (!give && balance_given) ++replies_since;
      return Reply::Result(testing::AccountFundsJson(give ? 100.0 : 0.0));
    });
  }

  // Declared before the exchange, whose threads use them until it is gone.
  std::atomic<bool> balance_asked{false};
  std::atomic<bool> balance_given{false};
  std::atomic<int> replies_since{0};
  EndToEndExchange exchange{EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey};
};

TEST(WalletShareEndToEndTest, ARoundOfSeveralBetsAnEventLaysNoMoreThanTheFundsAllow) {
  OneBalanceExchange fake(30201);
  EndToEndExchange& exchange = fake.exchange;
  std::atomic<bool>& balance_asked = fake.balance_asked;
  std::atomic<bool>& balance_given = fake.balance_given;
  std::atomic<int>& replies_since = fake.replies_since;

  TPgTestDatabase db(kSchemaSql, "varnel_e2e_wallet_share");
  const EndToEndStore store = SharedStore(db.Name());
  // One lay at odds 2 on the first runner, two bets of it: each event holds two bets' liability.
  // A stake of a tenth of the bank and a reserve of a tenth leave 9 bets of 10 on a bank of 100.
  db.Run("delete from bot_params where bot = 1; "
         "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) "
         "values (1, 0, false, 2, 2); "
         "update wallets set min_liability = 0.1, min_available = 0.1 where id = 1");
  ASSERT_EQ(store.Scalar("select bets_per_event from bots where id = 1"), "2");
  EndToEndConfig config(store);

  EndToEndBot bot(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select pending_events from bots where id = 1") == "12";
  })) << bot.Output();
  balance_asked = true;

  // The share is laid and handed back: the row holds no allocation and less demand.
  ASSERT_TRUE(Eventually([&] {
    return balance_given &&
           store.Scalar("select events_ahead = 0 and pending_events < 12 from bots where id = 1") ==
               "t";
  })) << bot.Output();
  const auto sent_all_stored = [&] {
    const std::string stored = store.Scalar("select count(*) from orders where bot = 1");
    return stored != "0" && std::to_string(exchange.CountOf(kPlaceOrders)) == stored;
  };
  ASSERT_TRUE(Eventually(sent_all_stored)) << bot.Output();
  // Two more balances with nothing to share: nothing more is laid meanwhile.
  const int seen = replies_since;
  ASSERT_TRUE(Eventually([&] { return replies_since >= seen + 2; })) << bot.Output();
  ASSERT_TRUE(sent_all_stored()) << bot.Output();

  double laid = 0;
  for (const EndToEndOrder& order : exchange.Orders()) laid += LayLiability(order);
  // 90 above the reserve: 4 events of two bets of 10.
  EXPECT_LE(laid, 90.0) << bot.Output();
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 4u) << bot.Output();
  EXPECT_EQ(laid, 80.0) << bot.Output();
  EXPECT_EQ(store.Scalar("select pending_events || '|' || events_ahead || '|' || liability "
                         "from bots where id = 1"),
            "8|0|10");

  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

TEST(WalletShareEndToEndTest, SharesBelowOneEventStillLayWhatTheFundsAllow) {
  OneBalanceExchange fake(30301);
  EndToEndExchange& exchange = fake.exchange;
  std::atomic<int>& replies_since = fake.replies_since;

  TPgTestDatabase db(kSchemaSql, "varnel_e2e_wallet_share");
  const EndToEndStore store = SharedStore(db.Name());
  // Bots 1 and 2 each lay two bets of 10 an event and wait for 12 events; a reserve of seven
  // tenths leaves 30, three bets: a share of three quarters of an event each.
  db.Run("delete from bot_params where bot in (1, 2); "
         "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) "
         "values (1, 0, false, 2, 2), (2, 0, false, 2, 2); "
         "update bots set pending_events = 12, events_ahead = 0 where id = 2; "
         "update wallets set min_liability = 0.1, min_available = 0.7 where id = 1");
  EndToEndConfig config(store);

  EndToEndBot bot(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select pending_events from bots where id = 1") == "12";
  })) << bot.Output();
  fake.balance_asked = true;

  // What the shares leave is one event of bot 1, the first by id: one order of two bets.
  ASSERT_TRUE(Eventually([&] { return exchange.CountOf(kPlaceOrders) > 0; })) << bot.Output();
  const int seen = replies_since;
  ASSERT_TRUE(Eventually([&] { return replies_since >= seen + 2; })) << bot.Output();
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 1u) << bot.Output();
  double laid = 0;
  for (const EndToEndOrder& order : exchange.Orders()) laid += LayLiability(order);
  EXPECT_EQ(laid, 20.0) << bot.Output();
  EXPECT_EQ(store.Scalar("select string_agg(concat_ws('|', id, pending_events, events_ahead), ' ' "
                         "order by id) from bots where id in (1, 2)"),
            "1|11|0 2|12|0");

  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

// Bot 2 of the same wallet waits for events while an operator's transaction holds its row (an edit
// of its parameter rows, left open): the program's balance writes share among the others at once,
// and bot 1 lays its markets.
TEST(WalletShareEndToEndTest, ABotWhoseRowIsHeldStopsNoOtherBotOfTheWallet) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  for (int i = 0; i < 3; ++i) {
    const std::string event = std::to_string(30401 + i);
    exchange.AddMarket(SeedBotOneMarket(event, "1." + event));
  }
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_wallet_share");
  const EndToEndStore store = SharedStore(db.Name());
  db.Run("update bots set pending_events = 5, events_ahead = 0 where id = 2");
  TPgConnection operator_session(testing::TestPgSettings(db.Name()));
  operator_session.Exec("begin");
  operator_session.Exec(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds) values (2, 0, false, 1.5)");
  EndToEndConfig config(store);

  EndToEndBot bot(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
  // Both runners of the three markets, well within a statement's time-out of 30 s.
  EXPECT_TRUE(Eventually([&] { return exchange.CountOf(kPlaceOrders) >= 6; }, 20s))
      << bot.Output();
  EXPECT_EQ(store.Scalar("select pending_events || '|' || events_ahead from bots where id = 2"),
            "5|0");
  operator_session.Exec("rollback");

  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

}  // namespace
}  // namespace varnel
