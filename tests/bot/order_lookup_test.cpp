// The lookup of orders stored but never answered, on a bot against a real database and scripted
// exchange replies: a bet is the stored order's only where everything known of both agrees (its
// market above all, since another installation on the same account reuses the references); a
// bet that differs in anything known is another's, and said; an answer unclear about one order
// keeps that order's row alone.
#include "bot/order_lookup.h"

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
using testing::Script;
using testing::TTestBot;

constexpr char kRef[] = "new_0000000000601";
constexpr char kWhen[] = "2030-01-01 12:00:00";

// The bet the exchange holds under the stored order's reference, laying the same selection;
// `price` replaces its price, or is taken away when null.
json BetWithPrice(const json& price) {
  json bet = testing::CurrentLayOrder("1001", kRef, 1.5, 10.0);
  if (price.is_null()) {
    bet["priceSize"].erase("price");
  } else {
    bet["priceSize"]["price"] = price;
  }
  return bet;
}

// A settled summary under the stored order's reference, laying the same selection: `bet_id`
// settled with `profit`; `price` is its priceRequested, left out when null.
json SettledWithPrice(const std::string& bet_id, const json& price, double profit) {
  json bet = {{"betId", bet_id},         {"eventId", "31000010"}, {"marketId", "1.100"},
              {"selectionId", 47972},    {"side", "LAY"},         {"betOutcome", "LOST"},
              {"priceMatched", 1.5},     {"sizeSettled", 10.0},   {"profit", profit},
              {"customerOrderRef", kRef}};
  if (!price.is_null()) bet["priceRequested"] = price;
  return bet;
}

// `bet` with `member` given `value`, or taken away when `value` is discarded.
json With(json bet, const char* member, const json& value) {
  if (value.is_discarded()) {
    bet.erase(member);
  } else {
    bet[member] = value;
  }
  return bet;
}

class OrderLookupTest : public BotFixture {
 protected:
  // Stores bot 3's order under kRef on event 31000010 (on `market`, or without a market as an
  // earlier build stored it) and one order under each of `more` on events of their own, lets the
  // exchange answer the listings with `current` and `cleared`, and runs a lookup past the orders'
  // deadlines.
  TTestBot& LookUp(const json& current, const json& cleared,
                   const std::optional<std::string>& market = std::nullopt,
                   const std::vector<std::string>& more = {}) {
    Sql("delete from orders");
    AddOrder(3, "31000010", kRef, std::nullopt, kWhen, market);
    int event = 31000030;
    for (const std::string& ref : more) {
      ++event;
      AddOrder(3, std::to_string(event), ref, std::nullopt, kWhen, "1." + std::to_string(event));
    }
    Script::Instance().Set([current, cleared](const std::string& body, int) -> Script::Reply {
      if (testing::IsFundsRequest(body)) return {testing::EmptyFundsReply(), ""};
      const bool settled = body.find("listClearedOrders") != std::string::npos;
      return {testing::OrderListing(body, settled ? cleared : current), ""};
    });
    TTestBot& bot = NewBot(3);
    bot.LookupSpacing = std::chrono::milliseconds(0);
    bot.Start();
    // The exchange has had its time to place the order (the test moves the deadline).
    for (auto& [ref, deadline] : bot.UnansweredDeadlines) {
      deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    }
    bot.LookUpUnansweredOrders();
    EXPECT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
    return bot;
  }
  // bf_id|profit of every order row; empty when there is none.
  std::string Rows() {
    return Value(
        "select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), ','), '') "
        "from orders");
  }
};

TEST_F(OrderLookupTest, ACurrentOrderWhosePriceCannotBeReadKeepsTheRowUnanswered) {
  json without_price_size = BetWithPrice(1.5);
  without_price_size.erase("priceSize");
  const std::string kept = std::string(kRef) + "|NULL";
  const struct Case {
    const char* what;
    json current;
    std::string row;  // bf_id|profit after a lookup past the deadline; empty: deleted
  } cases[] = {
      {"the price asked", BetWithPrice(1.5), "1001|0"},
      // Another's bet under the same reference: this order is found nowhere, and goes.
      {"another price", BetWithPrice(2.5), ""},
      {"no priceSize", without_price_size, kept},
      {"no price in priceSize", BetWithPrice(json()), kept},
      {"the price as text", BetWithPrice("1.5"), kept},
      {"a price of 0", BetWithPrice(0), kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedErrorLines errors;
    TTestBot& bot = LookUp(json::array({c.current}), json::array());
    ASSERT_FALSE(bot.Lookup->Busy());

    EXPECT_EQ(Value("select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), "
                    "','), '') from orders"),
              c.row);
    const bool unclear = c.row == kept;
    EXPECT_TRUE(bot.Lookup->Succeeded()) << bot.Lookup->Error();
    const std::vector<std::string> said = errors.Matching("Bot #3 orders: ");
    if (unclear) {
      EXPECT_EQ(said.size(), 1u) << errors.Text();
      EXPECT_NE(said.empty() ? std::string::npos : said[0].find("bet 1001 under " + std::string(kRef) +
                             " is listed without a price that can be read"),
                std::string::npos)
          << errors.Text();
    } else if (c.row.empty()) {
      ASSERT_EQ(said.size(), 1u) << errors.Text();
      EXPECT_NE(said[0].find("bet 1001 under " + std::string(kRef) +
                             " is another's: its price 2.5 is not the order's 1.5"),
                std::string::npos)
          << said[0];
    } else {
      EXPECT_TRUE(errors.Lines().empty()) << errors.Text();
    }
    DropBot(bot);
  }
}

// What the exchange lists under the stored order's reference decides the row only when it says
// plainly which bet is the order: a bet id, selection or side that cannot be read, a price asked
// that is there but no price, or two bets that both match keep the row unanswered, with one line
// that says why; a bet that names the price asked wins over a summary without it, wherever each
// is listed.
TEST_F(OrderLookupTest, AnOrderThatCannotBeToldToBeTheStoredOnesKeepsTheRow) {
  const json discarded = json(json::value_t::discarded);
  const json ours = BetWithPrice(1.5);
  const std::string ref = kRef;
  const std::string kept = ref + "|NULL";
  const std::string no_bet_id = "an order under " + ref + " is listed without a bet id";
  const std::string no_selection = "bet 1001 under " + ref + " is listed without a selection id";
  const std::string no_side = "bet 1001 under " + ref + " is listed without a side";
  const std::string no_price = " under " + ref + " is listed without a price that can be read";
  const json settled_ours = SettledWithPrice("2001", 1.5, 4.5);
  const struct Case {
    const char* what;
    json current;
    json cleared;
    std::string row;   // bf_id|profit after the lookup; empty: deleted
    std::string said;  // part of the one line said; empty: none
  } cases[] = {
      {"a bet id that is a number",
       json::array({With(ours, "betId", 310000000001)}),
       {},
       kept,
       no_bet_id},
      {"no bet id", json::array({With(ours, "betId", discarded)}), {}, kept, no_bet_id},
      {"a blank bet id", json::array({With(ours, "betId", " ")}), {}, kept, no_bet_id},
      {"a null bet id", json::array({With(ours, "betId", nullptr)}), {}, kept, no_bet_id},
      {"the selection as text",
       json::array({With(ours, "selectionId", "47972")}),
       {},
       kept,
       no_selection},
      {"no selection", json::array({With(ours, "selectionId", discarded)}), {}, kept, no_selection},
      // Its low 32 bits are the stored selection.
      {"a selection beyond 32 bits",
       json::array({With(ours, "selectionId", 4295015268LL)}),
       {},
       kept,
       no_selection},
      {"no side", json::array({With(ours, "side", discarded)}), {}, kept, no_side},
      {"the side in small letters", json::array({With(ours, "side", "lay")}), {}, kept, no_side},
      // Asked by reference, an order listed without one may be any stored order.
      {"no reference",
       json::array({With(ours, "customerOrderRef", discarded)}),
       {},
       kept,
       "an order is listed without a reference that can be read"},
      {"two current bets that both match",
       json::array({ours, testing::CurrentLayOrder("1002", kRef, 1.5, 10.0)}),
       {},
       kept,
       "bets 1001 and 1002 under " + ref + " both match it"},
      {"another's bet on another selection, then the order's",
       json::array(
           {With(testing::CurrentLayOrder("1002", kRef, 1.5, 10.0), "selectionId", 47973), ours}),
       {},
       "1001|0",
       "bet 1002 under " + ref + " is another's: its selection 47973 is not the order's 47972"},
      // Settled bets: a foreign summary listed first whose price asked is no price.
      {"a price asked of 0",
       {},
       json::array({SettledWithPrice("2000", 0, -10), settled_ours}),
       kept,
       "bet 2000" + no_price},
      {"a price asked of -0.0",
       {},
       json::array({SettledWithPrice("2000", -0.0, -10), settled_ours}),
       kept,
       "bet 2000" + no_price},
      {"a price asked below money's step",
       {},
       json::array({SettledWithPrice("2000", 0.00004, -10), settled_ours}),
       kept,
       "bet 2000" + no_price},
      {"the least price asked money holds",
       {},
       json::array(
           {SettledWithPrice("2000", json::parse("-922337203685477.5808"), -10), settled_ours}),
       kept,
       "bet 2000" + no_price},
      {"a price asked as text",
       {},
       json::array({SettledWithPrice("2000", "1.5", -10), settled_ours}),
       kept,
       "bet 2000" + no_price},
      {"a summary without the price listed first",
       {},
       json::array({SettledWithPrice("2000", nullptr, -10), settled_ours}),
       "2001|4.5",
       ""},
      {"a summary without the price listed last",
       {},
       json::array({settled_ours, SettledWithPrice("2000", nullptr, -10)}),
       "2001|4.5",
       ""},
      {"two summaries without the price",
       {},
       json::array(
           {SettledWithPrice("2000", nullptr, -10), SettledWithPrice("2001", nullptr, 4.5)}),
       kept,
       "bets 2000 and 2001 under " + ref + " both match it"},
      {"a settled bet id that is a number",
       {},
       json::array({With(settled_ours, "betId", 2001)}),
       kept,
       no_bet_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedErrorLines errors;
    TTestBot& bot = LookUp(c.current.is_null() ? json::array() : c.current,
                           c.cleared.is_null() ? json::array() : c.cleared);
    EXPECT_EQ(Rows(), c.row);
    // Only an order that may be any stored order's fails the whole lookup.
    EXPECT_EQ(bot.Lookup->Succeeded(), c.said.find("without a reference") == std::string::npos)
        << bot.Lookup->Error();
    // Said by the start's lookup, and again by the running one while the row waits.
    if (c.said.empty()) {
      EXPECT_TRUE(errors.Lines().empty()) << errors.Text();
    } else {
      EXPECT_EQ(errors.Matching("Bot #3 orders: ").size(), c.row == kept ? 1u : 0u)
          << errors.Text();
      EXPECT_FALSE(errors.Matching(c.said).empty()) << errors.Text();
      EXPECT_EQ(errors.Matching(c.said).size(), errors.Lines().size()) << errors.Text();
    }
    DropBot(bot);
  }
}

// References repeat across installations on one account, and a runner such as under 2.5 goals
// keeps its selection in every event: a bet of another market, or a settled bet of another event,
// matches the stored order on runner, side and price and is still never the order's. Passed over,
// it is said in one line; the order it is not goes as found nowhere, or takes its own bet.
TEST_F(OrderLookupTest, ABetOfAnotherMarketOrEventIsNeverTheStoredOrders) {
  const json discarded = json(json::value_t::discarded);
  const std::string ref = kRef;
  const std::string kept = ref + "|NULL";
  const json ours = BetWithPrice(1.5);
  const json foreign = With(testing::CurrentLayOrder("1002", kRef, 1.5, 10.0), "marketId", "1.200");
  const json settled_ours = SettledWithPrice("2001", 1.5, -10);
  const json settled_foreign =
      With(With(SettledWithPrice("2002", 1.5, 7), "marketId", "1.200"), "eventId", "31000020");
  const std::string market_said =
      " under " + ref + " is another's: its market 1.200 is not the order's 1.100";
  const std::string event_said =
      " under " + ref + " is another's: its event 31000020 is not the order's 31000010";
  const std::optional<std::string> stored_market = "1.100";
  const std::optional<std::string> no_market;
  const struct Case {
    const char* what;
    std::optional<std::string> market;  // the stored order's
    json current;
    json cleared;
    std::string row;   // bf_id|profit after the lookup; empty: deleted
    std::string said;  // part of the one line said; empty: none
  } cases[] = {
      {"a current bet of another market",
       stored_market,
       json::array({foreign}),
       {},
       "",
       "bet 1002" + market_said},
      {"a settled bet of another market",
       stored_market,
       {},
       json::array({settled_foreign}),
       "",
       "bet 2002" + market_said},
      {"the order's settled bet beside another market's",
       stored_market,
       {},
       json::array({settled_foreign, settled_ours}),
       "2001|-10",
       "bet 2002" + market_said},
      {"the order's current bet beside another market's",
       stored_market,
       json::array({foreign, ours}),
       {},
       "1001|0",
       "bet 1002" + market_said},
      // The market decides, whatever the summary says of the price asked.
      {"another market's settled bet without the price asked",
       stored_market,
       {},
       json::array({With(settled_foreign, "priceRequested", discarded), settled_ours}),
       "2001|-10",
       "bet 2002" + market_said},
      {"a current bet without a market",
       stored_market,
       json::array({With(ours, "marketId", discarded)}),
       {},
       kept,
       "bet 1001 under " + ref + " is listed without a market id that can be read"},
      // Stored by an earlier build, without its market: a settled bet's event tells.
      {"a settled bet of another event, order without market",
       no_market,
       {},
       json::array({settled_foreign}),
       "",
       "bet 2002" + event_said},
      {"the order's settled bet beside another event's, order without market",
       no_market,
       {},
       json::array({settled_ours, settled_foreign}),
       "2001|-10",
       "bet 2002" + event_said},
      {"a settled bet without an event, order without market",
       no_market,
       {},
       json::array({With(settled_ours, "eventId", discarded)}),
       kept,
       "bet 2001 under " + ref + " is listed without an event id that can be read"},
      {"a settled bet with a blank event, order without market",
       no_market,
       {},
       json::array({With(settled_ours, "eventId", " ")}),
       kept,
       "bet 2001 under " + ref + " is listed without an event id that can be read"},
      // A current order names no event: without the stored market, the rest tells.
      {"a current bet of another market, order without market",
       no_market,
       json::array({foreign}),
       {},
       "1002|0",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedErrorLines errors;
    TTestBot& bot = LookUp(c.current.is_null() ? json::array() : c.current,
                           c.cleared.is_null() ? json::array() : c.cleared, c.market);
    EXPECT_EQ(Rows(), c.row);
    EXPECT_TRUE(bot.Lookup->Succeeded()) << bot.Lookup->Error();
    // Said by the start's lookup, and again by the running one while the row waits.
    if (c.said.empty()) {
      EXPECT_TRUE(errors.Lines().empty()) << errors.Text();
    } else {
      EXPECT_FALSE(errors.Matching(c.said).empty()) << errors.Text();
      EXPECT_EQ(errors.Matching(c.said).size(), errors.Lines().size()) << errors.Text();
    }
    DropBot(bot);
  }
}

// An answer unclear about one order keeps that order's row alone: another order found nowhere
// goes, and one found takes its bet. An order listed without a reference may be any of them, and
// keeps them all.
TEST_F(OrderLookupTest, AnAnswerUnclearAboutOneOrderKeepsThatRowAlone) {
  const std::string ref = kRef;
  constexpr char kNowhere[] = "new_0000000000602";
  constexpr char kSettled[] = "new_0000000000603";
  const json two_bets =
      json::array({BetWithPrice(1.5), testing::CurrentLayOrder("1002", kRef, 1.5, 10.0)});
  json settled = With(With(SettledWithPrice("2003", 1.5, 4.5), "customerOrderRef", kSettled),
                      "marketId", "1.31000032");
  settled["eventId"] = "31000032";
  json unreferenced = BetWithPrice(1.5);
  unreferenced.erase("customerOrderRef");
  const struct Case {
    const char* what;
    json current;
    std::string rows;  // bf_id|profit of every row after the lookup
    std::string said;  // part of the one line said
  } cases[] = {
      {"two bets that both match one order", two_bets, "2003|4.5," + ref + "|NULL",
       "order " + ref +
           " is kept, the exchange's answer does not say which bet is its "
           "(listCurrentOrders: bets 1001 and 1002 under " +
           ref + " both match it)"},
      {"a bet whose price cannot be read", json::array({BetWithPrice(json())}),
       "2003|4.5," + ref + "|NULL",
       "bet 1001 under " + ref + " is listed without a price that can be read"},
      {"an order without a reference", json::array({unreferenced}),
       ref + "|NULL," + kNowhere + "|NULL," + kSettled + "|NULL",
       "an order is listed without a reference that can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedErrorLines errors;
    TTestBot& bot =
        LookUp(c.current, json::array({settled}), std::string("1.100"), {kNowhere, kSettled});
    EXPECT_EQ(Value("select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), "
                    "',' order by bf_id), '') from orders"),
              c.rows);
    const std::vector<std::string> said = errors.Matching("Bot #3 orders: ");
    EXPECT_EQ(said.size(), 1u) << errors.Text();
    EXPECT_NE(said.empty() ? std::string::npos : said[0].find(c.said), std::string::npos)
        << errors.Text();
    DropBot(bot);
  }
}

}  // namespace
}  // namespace varnel
