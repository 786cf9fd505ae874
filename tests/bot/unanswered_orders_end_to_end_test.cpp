// The real program against an exchange that places orders without the answer reaching the bot:
// a row stored but not answered is never taken for an order that was never placed while the
// exchange may still be placing it, and the running bot asks for it until it learns its bet id.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace varnel
