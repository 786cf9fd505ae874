// The real program against an exchange that places orders without the answer reaching the bot:
// a row stored but not answered is never taken for an order that was never placed while the
// exchange may still be placing it, and the running bot asks for it until it learns its bet id.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndStore;
using testing::Eventually;
using testing::KillWhileTheExchangeHoldsTheOrders;
using testing::kListCurrentOrders;
using testing::kPlaceOrders;
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::SeedBotOneMarket;
using testing::SharedStore;
using testing::TPgTestDatabase;
using testing::WaitForListingRounds;

class UnansweredOrdersEndToEndTest : public ::testing::Test {
 protected:
  UnansweredOrdersEndToEndTest()
      : exchange_(EndToEndConfig::kUser, EndToEndConfig::kPassword, EndToEndConfig::kAppKey),
        db_(kSchemaSql, "varnel_e2e_unanswered"),
        store_(SharedStore(db_.Name())),
        config_(store_) {
    exchange_.AddMarket(SeedBotOneMarket("30081", "1.300081"));
  }

  // The bot's orders as "reference|profit", sorted.
  std::string Orders() {
    return store_.Scalar(
        "select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), ',' "
        "order by bf_id collate \"C\"), '') from orders where bot = 1");
  }

  // What the rows must become: the bet ids the exchange placed the orders under, profit 0.
  std::string PlacedRows() {
    std::vector<std::string> rows;
    for (const auto& [ref, bet_id] : exchange_.BetIds()) rows.push_back(bet_id + "|0");
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& row : rows) text += (text.empty() ? "" : ",") + row;
    return text;
  }

  EndToEndExchange exchange_;
  TPgTestDatabase db_;
  EndToEndStore store_;
  EndToEndConfig config_;
};

TEST_F(UnansweredOrdersEndToEndTest, OrdersTheExchangePlacesLateAreNeitherDeletedNorLaidAgain) {
  ASSERT_TRUE(KillWhileTheExchangeHoldsTheOrders(exchange_, config_, store_));
  const std::string stored = Orders();
  ASSERT_EQ(std::count(stored.begin(), stored.end(), ','), 1) << stored;
  testing::AgeBotOneHeartbeat(store_);

  // Restarted while the exchange still works on the orders: its lookups find nothing yet.
  EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine)) << second.Output();
  EXPECT_GE(exchange_.CountOf(kListCurrentOrders), 1u);
  ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange_, 2));
  EXPECT_EQ(Orders(), stored) << second.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << second.Output();

  // The exchange places them now; the running bot learns their bet ids.
  exchange_.ReleaseOrders();
  ASSERT_TRUE(Eventually([&] { return exchange_.BetIds().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Orders() == PlacedRows(); }, 90s)) << Orders() << "\n"
                                                                         << second.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << second.Output();
  const std::optional<int> status = second.Terminate();
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 0) << second.Output();
}

TEST_F(UnansweredOrdersEndToEndTest, AnOrderWhoseAnswerIsLostTakesItsBetIdWhileTheBotRuns) {
  // The exchange places every order, and each time the connection breaks before the answer.
  exchange_.DropOrderReplies(true);
  EndToEndBot bot(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << bot.Output();
  ASSERT_TRUE(Eventually([&] { return Orders() == PlacedRows(); }, 90s)) << Orders() << "\n"
                                                                         << bot.Output();
  ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange_, 2));
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << bot.Output();
  const std::string err = bot.Child().Stderr();
  EXPECT_NE(err.find("placeOrders ended without a report"), std::string::npos) << err;
  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

// The exchange places each order but answers so that the bot cannot tell whether it did: the bot
// sends neither order again, whatever its retry delay, keeps both rows, and takes their bet ids
// from the lookup by reference.
TEST_F(UnansweredOrdersEndToEndTest, AnUnclearAnswerIsNeverSentAgain) {
  using testing::Reply;
  const auto timed_out = [](const testing::Call&, const testing::EndToEndOrder& order) {
    return Reply::Result(EndToEndExchange::TimedOut(order));
  };
  const struct Case {
    const char* what;
    int repeat_delay;
    EndToEndExchange::OrderReply reply;
    const char* said;  // on standard error, for each order
  } cases[] = {
      {"TIMEOUT, retried after a second", 1, timed_out, "TIMEOUT"},
      {"TIMEOUT, never retried", 0, timed_out, "TIMEOUT"},
      {"neither result nor error", 1,
       [](const testing::Call& call, const testing::EndToEndOrder&) {
         const nlohmann::json id = nlohmann::json::parse(call.body).value("id", nlohmann::json(1));
         return Reply::Raw(testing::JSONResponse(
             nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}}.dump()));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                              EndToEndConfig::kAppKey);
    exchange.AddMarket(SeedBotOneMarket("30081", "1.300081"));
    exchange.SetOrderReply(c.reply);
    store_.Rows("delete from orders; update bots set OrderRepeatDelay = " +
                std::to_string(c.repeat_delay) + ", update_time = null where id = 1");
    EndToEndBot bot(config_, exchange.Host(), store_, kSeedBotOneArgs);
    ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
    ASSERT_TRUE(exchange.WaitForCount(kPlaceOrders, 2)) << bot.Output();
    ASSERT_TRUE(Eventually([&] { return exchange.BetIds().size() == 2; })) << bot.Output();
    const std::map<std::string, std::string> bets = exchange.BetIds();
    std::vector<std::string> placed;
    for (const auto& [ref, bet_id] : bets) placed.push_back(bet_id + "|0");
    std::sort(placed.begin(), placed.end());
    const std::string rows = placed[0] + "," + placed[1];
    EXPECT_TRUE(Eventually([&] { return Orders() == rows; }, 60s)) << Orders() << "\n"
                                                                     << bot.Output();
    ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange, 2));
    EXPECT_EQ(exchange.CountOf(kPlaceOrders), 2u) << bot.Output();
    EXPECT_EQ(Orders(), rows);
    const std::string err = bot.Child().Stderr();
    for (const auto& [ref, bet_id] : bets) {
      const std::size_t at = err.find(ref);
      EXPECT_NE(at, std::string::npos) << err;
      if (at != std::string::npos) {
        const std::size_t begin = err.rfind('\n', at) + 1;  // 0 on the first line
        const std::string line = err.substr(begin, err.find('\n', at) - begin);
        EXPECT_NE(line.find(c.said), std::string::npos) << line;
      }
    }
    const std::optional<int> status = bot.Terminate();
    ASSERT_TRUE(status.has_value()) << bot.Output();
    EXPECT_EQ(*status, 0) << bot.Output();
  }
}

// Another installation on the same account sends the same references, and lays the same runner
// at the same odds in other events. A killed process stored four orders, one a market, and none
// reached the exchange. At the restart the exchange lists under their references: for the first,
// the other installation's settled bet of another market; for the second, its own bet, settled,
// and the other's settled bet of another market; for the third, two settled bets of its own market
// that both match it; for the fourth, nothing. The first and the fourth go as never placed once the
// exchange has had its time, and their markets are laid again; the second takes its own
// settlement; the third alone is kept. Each bet passed over and the row kept are said.
TEST_F(UnansweredOrdersEndToEndTest,
       ABetOfAnotherMarketIsNeverTheRowsAndAnUnclearRowHoldsOnlyItself) {
  store_.Rows("delete from bot_params where bot = 1 and runner_idx = 1");  // one order a market
  for (const char* n : {"2", "3", "4"}) {
    exchange_.AddMarket(SeedBotOneMarket(std::string("3008") + n, std::string("1.30008") + n));
  }
  exchange_.HoldOrders();
  {
    EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
    ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
    ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 4)) << first.Output();
    first.Child().Signal(SIGKILL);
    ASSERT_EQ(first.Child().Wait(30s), 128 + SIGKILL) << first.Output();
  }
  exchange_.DropHeldOrders();
  testing::AgeBotOneHeartbeat(store_);

  std::map<std::string, std::string> ref_of;  // by market
  json laid;
  for (const testing::EndToEndOrder& order : exchange_.Orders()) {
    ref_of[order.market_id] = order.customer_order_ref;
    laid = order.instruction;
  }
  ASSERT_EQ(ref_of.size(), 4u);
  const std::string foreign = ref_of["1.300081"];
  const std::string own = ref_of["1.300082"];
  const std::string unclear = ref_of["1.300083"];
  const std::string nowhere = ref_of["1.300084"];
  const json selection = laid["selectionId"];
  const json price = laid["limitOrder"]["price"].is_string()
                         ? json(std::stod(laid["limitOrder"]["price"].get<std::string>()))
                         : laid["limitOrder"]["price"];
  const auto settled = [&](const std::string& bet_id, const std::string& ref,
                           const std::string& event_id, const std::string& market_id,
                           double profit) {
    return json{{"betId", bet_id},
                {"customerOrderRef", ref},
                {"eventId", event_id},
                {"marketId", market_id},
                {"selectionId", selection},
                {"side", "LAY"},
                {"priceRequested", price},
                {"priceMatched", price},
                {"sizeSettled", 5.0},
                {"profit", profit},
                {"betOutcome", profit > 0 ? "WON" : "LOST"},
                {"lastMatchedDate", "2030-01-01T11:59:30.000Z"}};
  };
  exchange_.SetCleared("9001", settled("9001", foreign, "39001", "1.399001", 7));
  exchange_.SetCleared("9002", settled("9002", own, "30082", "1.300082", -10));
  exchange_.SetCleared("9012", settled("9012", own, "39002", "1.399002", 7));
  // Two settled bets of its own market: nothing says which is the third's.
  exchange_.SetCleared("9003", settled("9003", unclear, "30083", "1.300083", 7));
  exchange_.SetCleared("9013", settled("9013", unclear, "30083", "1.300083", -10));

  EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine)) << second.Output();
  const std::string rows =
      "select coalesce(string_agg(o.bf_id || '|' || coalesce(o.profit::text, 'NULL'), ',' "
      "order by e.bf_id collate \"C\"), '') from orders o join events e on e.id = o.event "
      "where o.bot = 1";
  // The start's lookup took the second's own settlement, and nothing of the other installation.
  EXPECT_EQ(store_.Scalar(rows),
            foreign + "|NULL,9002|-10," + unclear + "|NULL," + nowhere + "|NULL")
      << second.Output();
  // Lookups that begin 150 s after this start find the first and the fourth nowhere.
  EXPECT_TRUE(Eventually([&] { return exchange_.CountOf(kPlaceOrders) >= 6; }, 240s))
      << store_.Scalar(rows) << "\n"
      << second.Output();
  ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange_, 2));
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 6u) << second.Output();
  const std::map<std::string, std::string> bets = exchange_.BetIds();
  std::vector<std::string> relaid;
  for (const testing::EndToEndOrder& order : exchange_.Orders()) {
    if (bets.contains(order.customer_ref)) relaid.push_back(order.market_id);
  }
  // Both are free at the same walk, which lays them in whichever order it lists them.
  std::sort(relaid.begin(), relaid.end());
  EXPECT_EQ(relaid, (std::vector<std::string>{"1.300081", "1.300084"})) << second.Output();
  std::string placed[2];
  for (const auto& [ref, bet_id] : bets) {
    for (const testing::EndToEndOrder& order : exchange_.Orders()) {
      if (order.customer_ref == ref) placed[order.market_id == "1.300081" ? 0 : 1] = bet_id;
    }
  }
  EXPECT_EQ(store_.Scalar(rows), placed[0] + "|0,9002|-10," + unclear + "|NULL," + placed[1] + "|0")
      << second.Output();

  const std::string err = second.Child().Stderr();
  for (const std::string& said :
       {"bet 9001 under " + foreign +
            " is another's: its market 1.399001 is not the order's "
            "1.300081",
        "bet 9012 under " + own + " is another's: its market 1.399002 is not the order's 1.300082",
        "order " + unclear +
            " is kept, the exchange's answer does not say which bet is its "
            "(listClearedOrders: bets 9003 and 9013 under " +
            unclear + " both match it)"}) {
    EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
  }
  const std::optional<int> status = second.Terminate();
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 0) << second.Output();
}

}  // namespace
}  // namespace varnel
