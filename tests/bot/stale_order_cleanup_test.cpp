// The hourly clean-up of stale order rows against a real server and a scripted exchange: which
// rows it asks the exchange about, which it deletes, and that an answer that does not say plainly
// which bets the exchange holds deletes none of them.
#include "bot/stale_order_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/bot_fixture.h"
#include "common/date_time.h"
#include "exchange/scripted_io.h"
#include "support/error_lines.h"

namespace varnel {
namespace {

using testing::BotFixture;
using testing::Script;
using testing::TTestBot;

// A lay order the exchange still holds, as listCurrentOrders reports it.
nlohmann::json CurrentOrder(const std::string& bet_id) {
  return {{"betId", bet_id},
          {"marketId", "1.31001400"},
          {"selectionId", 47972},
          {"handicap", 0.0},
          {"priceSize", {{"price", 1.5}, {"size", 10.0}}},
          {"bspLiability", 0.0},
          {"side", "LAY"},
          {"status", "EXECUTABLE"},
          {"persistenceType", "LAPSE"},
          {"orderType", "LIMIT"},
          {"placedDate", "2030-01-09T10:00:00.000Z"},
          {"averagePriceMatched", 0.0},
          {"sizeMatched", 0.0},
          {"sizeRemaining", 10.0}};
}

// `order` as text, with `member` given `value`.
std::string Patched(nlohmann::json order, const char* member, const nlohmann::json& value) {
  order[member] = value;
  return order.dump();
}

class StaleOrderCleanupTest : public BotFixture {
 protected:
  // The exchange lists, of the bets asked for, those in `held`; `reply` (when set) answers
  // instead.
  void Holding(const std::set<std::string>& held,
               std::optional<Script::Reply> reply = std::nullopt) {
    Script::Instance().Set([held, reply](const std::string& body, int) {
      if (reply) return *reply;
      nlohmann::json orders = nlohmann::json::array();
      for (const nlohmann::json& id :
           testing::RequestParams(body).value("betIds", nlohmann::json::array())) {
        if (held.contains(id.get<std::string>())) orders.push_back(CurrentOrder(id));
      }
      return Script::Reply{testing::OrderListing(body, orders), ""};
    });
  }
  // Runs the bot's clean-up and waits for its lookup to end.
  void CleanUp(TTestBot& bot, bool settlement_listed) {
    bot.CleanupOrders(settlement_listed);
    ASSERT_TRUE(ServeUntil([&] { return !bot.StaleOrders->Busy(); }));
  }
  // The bet ids asked for among the current orders.
  std::vector<std::string> Requests() {
    std::vector<std::string> asked;
    for (const std::string& body : Script::Instance().Bodies()) {
      if (body.find("listCurrentOrders") == std::string::npos) continue;
      for (const nlohmann::json& id :
           testing::RequestParams(body).value("betIds", nlohmann::json::array())) {
        asked.push_back(id);
      }
    }
    return asked;
  }
  std::string Kept(std::int32_t bot = 0) {
    return Value(
        "select coalesce(string_agg(bf_id, ',' order by bf_id collate \"C\"), '') from orders "
        "where $1 = 0 or bot = $1",
        {std::to_string(bot)});
  }
};

TEST_F(StaleOrderCleanupTest, DeletesDiscardedRowsAndPlacedRowsWhoseBetsTheExchangeDoesNotHold) {
  const struct Row {
    std::int32_t bot;
    std::string bf_id;
    std::optional<std::string> profit;
    std::optional<std::string> match_time;
    bool asked;  // its bet is asked for among the current orders
    bool held;   // the exchange lists it
    bool kept;
  } rows[] = {
      {3, "new_0000000000401", std::nullopt, "2030-01-10 00:00:00", false, false, true},  // stored
      {3, "new_0000000000402", std::nullopt, "2030-01-10 00:00:01", false, false, true},
      {3, "1.401", std::string("0"), "2030-01-10 00:00:00", true, false, false},  // at the limit
      {3, "1.406", std::string("0"), "2030-01-09 20:00:00", true, true, true},    // matched, held
      {3, "1.402", std::string("0"), "2030-01-10 01:00:00", false, false, true},  // after
      {3, "del-new_0000000000403", std::nullopt, "2031-01-01 00:00:00", false, false, false},
      {3, "1.403", std::string("3.5"), "2029-01-01 00:00:00", false, false, true},  // settled
      {3, "1.404", std::string("-10"), "2030-01-10 00:00:00", false, false, true},  // a loss
      {3, "1.405", std::string("0"), "2030-01-10 00:59:59", false, false, true},    // after
      {3, "new_0000000000404", std::nullopt, std::nullopt, false, false, true},     // no match time
      {2, "new_0000000000405", std::nullopt, "2030-01-09 00:00:00", false, false, true},  // bot 2
      {2, "del-new_0000000000406", std::nullopt, "2030-01-09 00:00:00", false, false, true},
      {2, "1.407", std::string("0"), "2030-01-09 00:00:00", false, false, true},
  };
  std::set<std::string> kept;
  std::vector<std::string> asked;
  std::set<std::string> held;
  for (const Row& row : rows) {
    AddOrder(row.bot, "31001400", row.bf_id, row.profit, row.match_time);
    if (row.kept) kept.insert(row.bf_id);
    if (row.asked) asked.push_back(row.bf_id);
    if (row.held) held.insert(row.bf_id);
  }
  std::sort(asked.begin(), asked.end());
  testing::CapturedErrorLines errors;
  Holding(held);
  TTestBot& bot = NewBot(3);
  bot.CurrentHour = EncodeDateTime(2030, 1, 10, 12, 0, 0, 0);
  bot.OrdersCleanupDelay = 12;
  CleanUp(bot, true);
  EXPECT_EQ(Requests(), asked);
  // The set's byte order is the "C" collation's.
  std::string expected;
  for (const std::string& id : kept) expected += (expected.empty() ? "" : ",") + id;
  EXPECT_EQ(Kept(), expected);
  EXPECT_TRUE(errors.Lines().empty()) << errors.Text();

  // Whatever the delay, a market starting in the current hour or later can still be listed, and
  // its rows keep it from being laid again; what started before the hour goes unless held.
  for (const std::int32_t delay : {0, -5}) {
    SCOPED_TRACE(delay);
    bot.OrdersCleanupDelay = delay;
    bot.CurrentHour = EncodeDateTime(2030, 1, 10, 1, 0, 0, 0);
    CleanUp(bot, true);
    EXPECT_EQ(Kept(3),
              "1.402,1.403,1.404,1.406,new_0000000000401,new_0000000000402,"
              "new_0000000000404");
  }
}

TEST_F(StaleOrderCleanupTest, AnAnswerThatDoesNotSayPlainlyWhichBetsAreHeldDeletesNothing) {
  struct Case {
    const char* name;
    bool settlement_listed;
    std::optional<Script::Reply> reply;
    std::size_t lookups;
    std::string said;  // part of the one error line; empty: none
  };
  const std::string listing_head = R"({"jsonrpc":"2.0","result":{"currentOrders":[)";
  const std::string listing_tail = R"(],"moreAvailable":false},"id":1})";
  const Case cases[] = {
      {"the hour's settlement listing failed", false, std::nullopt, 0, ""},
      {"the lookup fails", true, Script::Reply{"", "SERVICE_BUSY"}, 1,
       "clean-up: listCurrentOrders failed: "},
      {"an order not asked for", true,
       Script::Reply{listing_head + CurrentOrder("1.999").dump() + listing_tail, ""}, 1,
       "clean-up: listCurrentOrders answered with orders not asked for"},
      {"an order without a bet id", true,
       Script::Reply{
           listing_head + R"({"marketId":"1.31001400","selectionId":47972})" + listing_tail, ""},
       1, "clean-up: listCurrentOrders answered with orders not asked for"},
      // A bet listed whose selection or side cannot be read: what is listed is not the bet's
      // summary as the exchange keeps it, and says nothing sure about the other bet either.
      {"a held bet whose side cannot be read", true,
       Script::Reply{listing_head + Patched(CurrentOrder("1.501"), "side", "lay") + listing_tail,
                     ""},
       1, "clean-up: listCurrentOrders answered with bet 1.501 without a side that can be read"},
      {"a held bet whose selection is beyond 32 bits", true,
       Script::Reply{listing_head + Patched(CurrentOrder("1.501"), "selectionId", 4295015268LL) +
                         listing_tail,
                     ""},
       1,
       "clean-up: listCurrentOrders answered with bet 1.501 without a selection id that can be "
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("delete from orders");
    AddOrder(3, "31001400", "1.501", std::string("0"), "2030-01-09 00:00:00");
    AddOrder(3, "31001400", "1.502", std::string("0"), "2030-01-09 01:00:00");
    AddOrder(3, "31001400", "del-new_0000000000501", std::nullopt, "2031-01-01 00:00:00");
    testing::CapturedErrorLines errors;
    Holding({}, c.reply);
    TTestBot& bot = NewBot(3);
    bot.CurrentHour = EncodeDateTime(2030, 1, 10, 12, 0, 0, 0);
    bot.OrdersCleanupDelay = 2;
    const std::size_t before = Script::Instance().Bodies().size();
    CleanUp(bot, c.settlement_listed);
    EXPECT_EQ(Script::Instance().Bodies().size() - before, c.lookups);
    // The discarded row goes as before; both placed rows stay for the next hour.
    EXPECT_EQ(Kept(), "1.501,1.502");
    const std::vector<std::string> lines = errors.Lines();
    if (c.said.empty()) {
      EXPECT_TRUE(lines.empty()) << errors.Text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << errors.Text();
      EXPECT_NE(lines[0].find("Bot #3 " + c.said), std::string::npos) << lines[0];
    }
    DropBot(bot);
  }
}

}  // namespace
}  // namespace varnel
