// The real program killed while the exchange still holds its orders, and started again: the
// restart asks the exchange for the orders it stored but never saw answered, takes over what the
// exchange placed or settled, and lays nothing of that market again; when it cannot ask, it keeps
// the orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
using testing::EndToEndOrder;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kListCurrentOrders;
using testing::kPlaceOrders;
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::SeedBotOneMarket;
using testing::SharedStore;
using testing::TPgTestDatabase;
using testing::WaitForListingRounds;

constexpr char kBotName[] = "1Soccer_OVER_UNDER_15";  // the seed bot 1 with two parameter rows

// The first program laid both runners of the market and was killed while the exchange held both
// orders unanswered; the exchange then placed them. Returns the stored references, in order.
// An amount of an instruction as the exchange reports it back: a number, whether it was sent as
// a number or as text.
double Amount(const json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

class RestartEndToEndTest : public ::testing::Test {
 protected:
  RestartEndToEndTest()
      : exchange_(EndToEndConfig::kUser, EndToEndConfig::kPassword, EndToEndConfig::kAppKey),
        db_(kSchemaSql, "varnel_e2e_kill"),
        store_(SharedStore(db_.Name())),
        config_(store_) {
    exchange_.AddMarket(SeedBotOneMarket("30071", "1.300071"));
  }

  void KillWhileTheExchangeHoldsTheOrders() {
    ASSERT_TRUE(testing::KillWhileTheExchangeHoldsTheOrders(exchange_, config_, store_));

    // Stored before they were sent, and never answered.
    refs_.clear();
    for (const testing::PgRow& row :
         store_.Rows("select bf_id from orders where bot = 1 and profit is null order by bf_id")) {
      refs_.push_back(row[0].value_or("NULL"));
    }
    ASSERT_EQ(refs_.size(), 2u) << store_.Table("select * from orders");
    // Each order carried its reference for the exchange to keep with the bet.
    for (const EndToEndOrder& order : exchange_.Orders()) {
      EXPECT_EQ(order.customer_order_ref, order.customer_ref);
      EXPECT_TRUE(order.customer_order_ref == refs_[0] || order.customer_order_ref == refs_[1])
          << order.customer_order_ref;
    }
    exchange_.ReleaseOrders();
    ASSERT_TRUE(Eventually([&] { return exchange_.BetIds().size() == 2; }));
    // The killed process's heartbeat is made old, as it would be after twice the run interval.
    testing::AgeBotOneHeartbeat(store_);
  }

  // The bets the exchange placed, by the stored reference.
  std::string BetOf(const std::string& ref) { return exchange_.BetIds().at(ref); }

  EndToEndExchange exchange_;
  TPgTestDatabase db_;
  EndToEndStore store_;
  EndToEndConfig config_;
  std::vector<std::string> refs_;
};

TEST_F(RestartEndToEndTest, TheRestartTakesOverPlacedAndSettledBetsAndLaysNothingAgain) {
  ASSERT_NO_FATAL_FAILURE(KillWhileTheExchangeHoldsTheOrders());
  const std::string settled_bet = BetOf(refs_[0]);
  const std::string live_bet = BetOf(refs_[1]);
  // One bet is settled meanwhile: won, 5 of it matched, at the price it was laid at.
  json laid;
  for (const EndToEndOrder& order : exchange_.Orders()) {
    if (order.customer_ref == refs_[0]) laid = order.instruction;
  }
  exchange_.SetCleared(settled_bet, json{{"betId", settled_bet},
                                         {"priceRequested", Amount(laid["limitOrder"]["price"])},
                                         {"eventId", "30071"},
                                         {"marketId", "1.300071"},
                                         {"selectionId", laid["selectionId"]},
                                         {"side", "LAY"},
                                         {"betOutcome", "WIN"},
                                         {"priceMatched", 1.5},
                                         {"sizeSettled", 5.0},
                                         {"profit", 4.5},
                                         {"lastMatchedDate", "2030-01-01T11:59:30.000Z"},
                                         {"settledDate", "2030-01-01T14:00:00.000Z"}});

  EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine)) << second.Output();
  // Asked by the stored references.
  const std::vector<testing::Call> asked = exchange_.CallsOf(kListCurrentOrders);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].params.value("customerOrderRefs", json()), json(refs_));

  // As the settlement and the answer would have written them.
  EXPECT_EQ(store_.Table("select profit, bet_size, match_time from orders where bf_id = '" +
                         settled_bet + "'"),
            "4.5|5|2030-01-01 11:59:30");
  EXPECT_EQ(store_.Scalar("select profit from orders where bf_id = '" + live_bet + "'"), "0");
  EXPECT_EQ(store_.Scalar("select count(*) from orders where bf_id like 'new%'"), "0");

  ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange_, 2));
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << second.Output();
  EXPECT_EQ(store_.Scalar("select count(*) from orders"), "2");
  const std::optional<int> status = second.Terminate();
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 0) << second.Output();
}

TEST_F(RestartEndToEndTest, ALookupThatFailsKeepsTheStoredOrders) {
  ASSERT_NO_FATAL_FAILURE(KillWhileTheExchangeHoldsTheOrders());
  const std::string stored = store_.Table("select * from orders order by bf_id");
  exchange_.SetDown(true);

  EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine)) << second.Output();
  EXPECT_EQ(exchange_.CountOf(kListCurrentOrders), 1u);
  EXPECT_EQ(store_.Table("select * from orders order by bf_id"), stored);
  EXPECT_NE(second.Child().Stderr().find("the exchange could not be asked"), std::string::npos)
      << second.Output();

  // Back up, the stored orders still count their event as bet, and the running bot asks for
  // them again: they take the bet ids the exchange placed them under.
  exchange_.SetDown(false);
  ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange_, 2));
  std::vector<std::string> bets{BetOf(refs_[0]) + "|0", BetOf(refs_[1]) + "|0"};
  std::sort(bets.begin(), bets.end());
  ASSERT_TRUE(Eventually([&] {
    return store_.Scalar(
               "select string_agg(bf_id || '|' || profit, ',' order by bf_id "
               "collate \"C\") from orders") == bets[0] + "," + bets[1];
  })) << store_.Table("select * from orders")
      << second.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << second.Output();
  const std::optional<int> status = second.Terminate();
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 0) << second.Output();
}

// At the restart the exchange lists the killed process's orders under their references, with the
// right selection, side and price, but each bet id as a JSON number: nothing says which bets they
// are. The rows stay, with the lookup's failure said, past the time after which a plain "not
// found" would delete them, and the market is not laid again.
TEST_F(RestartEndToEndTest, OrdersListedWithBetIdsThatCannotBeReadAreKeptAndNotLaidAgain) {
  ASSERT_NO_FATAL_FAILURE(KillWhileTheExchangeHoldsTheOrders());
  const std::string orders =
      "select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), ',' "
      "order by bf_id collate \"C\"), '') from orders where bot = 1";
  const std::string stored = store_.Scalar(orders);
  // What the exchange holds, by reference: the bet id and the order as it was placed.
  std::map<std::string, std::pair<std::string, json>> held;
  for (const EndToEndOrder& order : exchange_.Orders()) {
    held[order.customer_order_ref] = {BetOf(order.customer_order_ref), order.instruction};
  }
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> lookups;  // guarded by lock
  exchange_.Fake().On(kListCurrentOrders, [&](const testing::Call& call) {
    {
      const std::lock_guard<std::mutex> guard(lock);
      lookups.push_back(std::chrono::steady_clock::now());
    }
    json listed = json::array();
    for (const json& ref : call.params.value("customerOrderRefs", json::array())) {
      const auto bet = held.find(ref.get<std::string>());
      if (bet == held.end()) continue;
      const json& laid = bet->second.second;
      listed.push_back({{"betId", std::stoll(bet->second.first)},
                        {"marketId", "1.300071"},
                        {"selectionId", laid["selectionId"]},
                        {"side", "LAY"},
                        {"priceSize",
                         {{"price", Amount(laid["limitOrder"]["price"])},
                          {"size", Amount(laid["limitOrder"]["size"])}}},
                        {"status", "EXECUTABLE"},
                        {"persistenceType", "PERSIST"},
                        {"orderType", "LIMIT"},
                        {"sizeMatched", 0.0},
                        {"customerOrderRef", bet->first}});
    }
    return testing::Reply::Result(json{{"currentOrders", listed}, {"moreAvailable", false}});
  });
  const auto lookups_from = [&](std::chrono::steady_clock::time_point from) {
    const std::lock_guard<std::mutex> guard(lock);
    return std::count_if(lookups.begin(), lookups.end(),
                         [&](const auto& at) { return at >= from; });
  };

  EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine)) << second.Output();
  // The start's lookup has begun by now, and with it the time the exchange has to place the
  // orders: its time-out and margin, 150 s. Two lookups asked for after that: the second began
  // after the first ended. A bot that took the listing for "not there" deletes the rows by then.
  const auto past_deadline = std::chrono::steady_clock::now() + 150s;
  ASSERT_TRUE(Eventually(
      [&] { return lookups_from(past_deadline) >= 2 || store_.Scalar(orders) != stored; }, 240s))
      << second.Output();
  // A few more cycles: rows deleted would have their market laid again by then.
  ASSERT_NO_FATAL_FAILURE(WaitForListingRounds(exchange_, 2));

  EXPECT_EQ(store_.Scalar(orders), stored) << second.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << second.Output();
  const std::string err = second.Child().Stderr();
  EXPECT_NE(err.find("an order under " + refs_[0] + " is listed without a bet id that can be read"),
            std::string::npos)
      << err;
  const std::optional<int> status = second.Terminate();
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 0) << second.Output();
}

}  // namespace
}  // namespace varnel
