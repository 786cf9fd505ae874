// The start's reconciliation of orders stored but never answered, against a real database and
// scripted exchange replies: what the exchange holds is written as its answer or its settlement
// would have written it, only what it does not hold is deleted, and nothing is deleted when it
// cannot be asked.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/bot_fixture.h"
#include "support/error_lines.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::BotFixture;
using testing::OrderListing;
using testing::RequestParams;
using testing::Script;
using testing::TTestBot;

constexpr char kPlaced[] = "new_0000000000101";   // the exchange holds it as a current order
constexpr char kSettled[] = "new_0000000000102";  // the exchange settled it
constexpr char kUnsent[] = "new_0000000000103";   // never reached the exchange
constexpr char kWhen[] = "2030-01-01 12:00:00";

json CurrentOrder(const std::string& bet_id, const std::string& ref) {
  return testing::CurrentLayOrder(bet_id, ref, 1.5, 10.0);
}

json SettledOrder(const std::string& bet_id, const std::string& ref) {
  return {{"betId", bet_id},
          {"eventId", "31000010"},
          {"marketId", "1.100"},
          {"selectionId", 47972},
          {"side", "LAY"},
          {"betOutcome", "WIN"},
          {"priceMatched", 1.5},
          {"sizeSettled", 5.0},
          {"profit", 4.5},
          {"lastMatchedDate", "2030-01-01T11:59:30.000Z"},
          {"settledDate", "2030-01-01T14:00:00.000Z"},
          {"customerOrderRef", ref}};
}

json Differing(json order, const std::string& name, const json& value) {
  order[name] = value;
  return order;
}

std::string Method(const std::string& body) {
  return json::parse(body).value("method", "");
}

class BotRestartOrdersTest : public BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    AddOrder(3, "31000010", kPlaced, std::nullopt, kWhen);
    AddOrder(3, "31000010", kSettled, std::nullopt, kWhen);
    AddOrder(3, "31000011", kUnsent, std::nullopt, kWhen);
    AddOrder(3, "31000011", "del-new_0000000000104", std::nullopt, kWhen);  // discarded
    AddOrder(3, "31000012", "1.555", std::string("0"), kWhen);              // placed earlier
    AddOrder(2, "31000012", "new_0000000000105", std::nullopt, kWhen);      // another bot's
  }

  std::string Orders() {
    return Value(
        "select string_agg(bf_id || '|' || coalesce(profit::text, 'NULL') || '|' || bet_size || "
        "'|' || match_time, ',' order by bf_id) from orders");
  }
};

TEST_F(BotRestartOrdersTest, StoredOrdersTakeWhatTheExchangeHoldsAndOnlyUnknownOnesGo) {
  const std::string placed_row = std::string("1.555|0|10|") + kWhen;
  const std::string other_bot_row = std::string("new_0000000000105|NULL|10|") + kWhen;
  const struct Case {
    std::string what;
    bool current_fails;
    bool settled_fails;
    json current;
    json settled;
    std::vector<std::vector<std::string>> asked;  // customerOrderRefs of each request
    std::string orders;
  } cases[] = {
      {"current, settled and unknown",
       false,
       false,
       {CurrentOrder("1001", kPlaced), CurrentOrder("9999", "somebody else's")},
       {SettledOrder("1002", kSettled)},
       {{kPlaced, kSettled, kUnsent}, {kSettled, kUnsent}},
       // Not found is not yet "never placed": the exchange may still be placing it.
       std::string("1.555|0|10|") + kWhen + ",1001|0|10|" + kWhen +
           ",1002|4.5|5|2030-01-01 11:59:30,new_0000000000103|NULL|10|" + kWhen + "," +
           other_bot_row},
      {"bets under the same references that are not these orders",
       false,
       false,
       {Differing(CurrentOrder("1001", kPlaced), "selectionId", 11111),
        Differing(CurrentOrder("1003", kUnsent), "side", "BACK")},
       {Differing(SettledOrder("1002", kSettled), "priceRequested", 3.25),
        Differing(SettledOrder("1004", kPlaced), "side", "BACK")},
       {{kPlaced, kSettled, kUnsent}, {kPlaced, kSettled, kUnsent}},
       placed_row + ",new_0000000000101|NULL|10|" + kWhen + ",new_0000000000102|NULL|10|" + kWhen +
           ",new_0000000000103|NULL|10|" + kWhen + "," + other_bot_row},
      // The summary leaves out the price asked; the lay was matched at better odds than asked.
      {"settled at another price, without the price asked",
       false,
       false,
       json::array(),
       {Differing(SettledOrder("1002", kSettled), "priceMatched", 1.4)},
       {{kPlaced, kSettled, kUnsent}, {kPlaced, kSettled, kUnsent}},
       placed_row + ",1002|4.5|5|2030-01-01 11:59:30,new_0000000000101|NULL|10|" + kWhen +
           ",new_0000000000103|NULL|10|" + kWhen + "," + other_bot_row},
      {"all held as current",
       false,
       false,
       {CurrentOrder("1001", kPlaced), CurrentOrder("1002", kSettled),
        CurrentOrder("1003", kUnsent)},
       json::array(),
       {{kPlaced, kSettled, kUnsent}},
       placed_row + ",1001|0|10|" + kWhen + ",1002|0|10|" + kWhen + ",1003|0|10|" + kWhen + "," +
           other_bot_row},
      {"the current listing fails",
       true,
       false,
       json::array(),
       json::array(),
       {{kPlaced, kSettled, kUnsent}},
       placed_row + ",new_0000000000101|NULL|10|" + kWhen + ",new_0000000000102|NULL|10|" + kWhen +
           ",new_0000000000103|NULL|10|" + kWhen + "," + other_bot_row},
      {"the settled listing fails",
       false,
       true,
       {CurrentOrder("1001", kPlaced)},
       json::array(),
       {{kPlaced, kSettled, kUnsent}, {kSettled, kUnsent}},
       placed_row + ",1001|0|10|" + kWhen + ",new_0000000000102|NULL|10|" + kWhen +
           ",new_0000000000103|NULL|10|" + kWhen + "," + other_bot_row},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script::Instance().Set([&c](const std::string& body, int) -> Script::Reply {
      if (testing::IsFundsRequest(body)) return {testing::EmptyFundsReply(), ""};
      const bool cleared = Method(body).ends_with("listClearedOrders");
      if (cleared ? c.settled_fails : c.current_fails) return {"", "connection reset"};
      return {OrderListing(body, cleared ? c.settled : c.current), ""};
    });
    ::testing::internal::CaptureStderr();
    TTestBot& bot = NewBot(3);
    bot.Start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Orders(), c.orders);

    // The order listings asked; a new login's account requests go by the same pool.
    std::vector<std::string> bodies = Script::Instance().Bodies();
    std::erase_if(bodies, [](const std::string& body) {
      return Method(body).find("Orders") == std::string::npos;
    });
    ASSERT_EQ(bodies.size(), c.asked.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const json params = RequestParams(bodies[i]);
      EXPECT_EQ(Method(bodies[i]), i == 0 ? "SportsAPING/v1.0/listCurrentOrders"
                                          : "SportsAPING/v1.0/listClearedOrders");
      EXPECT_EQ(params.value("customerOrderRefs", json()), json(c.asked[i])) << i;
      EXPECT_FALSE(params.contains("betIds")) << i;
      if (i == 1) {
        EXPECT_EQ(params.value("betStatus", ""), "SETTLED");
      }
    }
    const bool failed = c.current_fails || c.settled_fails;
    // The line is written at most once a minute for the same text; the first failing case's is
    // the one to see.
    if (c.current_fails) {
      EXPECT_NE(err.find("bot start: the exchange could not be asked"), std::string::npos) << err;
    }
    if (!failed) {
      // Each order under whose reference another's bet was passed over says so, in one line;
      // nothing else is said.
      const auto count = [&err](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = err.find(part); at != std::string::npos;
             at = err.find(part, at + 1)) {
          ++n;
        }
        return n;
      };
      EXPECT_EQ(count("\n"), c.what.starts_with("bets under the same references") ? 3u : 0u) << err;
      EXPECT_EQ(count(" is another's: "), count("\n")) << err;
    }
    EXPECT_TRUE(bot.IsRunning());

    DropBot(bot);
    Sql("delete from orders where bot = 3 and bf_id <> '1.555'");
    for (const char* ref : {kPlaced, kSettled, kUnsent, "del-new_0000000000104"}) {
      AddOrder(3, ref == std::string(kUnsent) ? "31000011" : "31000010", ref, std::nullopt, kWhen);
    }
  }
}

TEST_F(BotRestartOrdersTest, WithoutStoredOrdersTheExchangeIsNotAsked) {
  Sql("delete from orders where bf_id like 'new%'");
  Script::Instance().Set(&testing::NoOrdersHeld);
  NewBot(3).Start();
  EXPECT_TRUE(Script::Instance().Bodies().empty());
  EXPECT_EQ(Orders(), std::string("1.555|0|10|") + kWhen);
}

// A row the exchange does not hold is deleted only by a lookup that began after the exchange has
// had its full time to place the order; until then, and whenever the lookup fails, it stays.
TEST_F(BotRestartOrdersTest, AnOrderFoundNowhereGoesOnlyOnceItsDeadlineHasPassed) {
  const std::string placed_row = std::string("1.555|0|10|") + kWhen;
  const std::string other_bot_row = std::string("new_0000000000105|NULL|10|") + kWhen;
  const std::string stored_rows = ",new_0000000000101|NULL|10|" + std::string(kWhen) +
                                  ",new_0000000000102|NULL|10|" + kWhen +
                                  ",new_0000000000103|NULL|10|" + kWhen;
  bool listing_fails = false;
  Script::Instance().Set([&](const std::string& body, int) -> Script::Reply {
    if (listing_fails) return {"", "connection reset"};
    return testing::NoOrdersHeld(body, 0);
  });
  TTestBot& bot = NewBot(3);
  bot.LookupSpacing = std::chrono::milliseconds(0);
  const auto look_up = [&] {
    bot.LookUpUnansweredOrders();
    ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
  };
  ::testing::internal::CaptureStderr();
  bot.Start();
  EXPECT_EQ(Orders(), placed_row + stored_rows + "," + other_bot_row) << "the start deletes none";
  look_up();
  EXPECT_EQ(Orders(), placed_row + stored_rows + "," + other_bot_row) << "before the deadline";

  // The deadlines pass (the exchange's time-out is a minute and more; the test moves them).
  for (auto& [ref, deadline] : bot.UnansweredDeadlines) {
    deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
  listing_fails = true;
  look_up();
  EXPECT_EQ(Orders(), placed_row + stored_rows + "," + other_bot_row) << "a failed lookup";

  // Stored after the last look-up began: nobody knows yet whether it was sent.
  AddOrder(3, "31000013", "new_0000000000106", std::nullopt, kWhen);
  listing_fails = false;
  look_up();
  EXPECT_EQ(Orders(), placed_row + "," + other_bot_row + ",new_0000000000106|NULL|10|" + kWhen);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not be asked"), std::string::npos) << err;
}

// A lookup while running that has not ended within its bound is given up, and said, and the orders
// are asked for again at once: they stay, and nobody waits for the lookup in silence.
TEST_F(BotRestartOrdersTest, ARunningLookupThatDoesNotEndInTimeIsSaidAndAskedAgain) {
  Script::Instance().Set(&testing::NoOrdersHeld);
  TTestBot& bot = NewBot(3);
  bot.Start();
  const std::string rows = Orders();
  testing::CapturedErrorLines errors;
  bot.LookupSpacing = std::chrono::milliseconds(0);
  // The bound is the exchange's time-out twice and a margin; the test has it pass at once.
  bot.OrderReplyWait = std::chrono::milliseconds(0);
  bot.PlacementMargin = std::chrono::milliseconds(0);
  const std::size_t asked = Script::Instance().Bodies().size();
  Script::Instance().Hold();
  bot.LookUpUnansweredOrders();
  ASSERT_TRUE(Script::Instance().WaitForRequests(asked + 1));
  bot.LookUpUnansweredOrders();
  EXPECT_TRUE(Script::Instance().WaitForRequests(asked + 2));
  Script::Instance().Release();
  ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
  EXPECT_EQ(Orders(), rows);
  const std::vector<std::string> said = errors.Matching(
      "Bot #3 orders: the exchange did not answer the lookup of the orders stored but not "
      "answered in time; 3 of them are kept and asked for again");
  EXPECT_EQ(said.size(), 1u) << errors.Text();
}

}  // namespace
}  // namespace varnel
