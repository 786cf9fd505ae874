// The real program end to end: the varnel207 binary as a child process with real signals, its own
// PostgreSQL database, and the fake exchange on loopback over verified TLS. Each test follows
// orders from the exchange's listing to the rows in the store, and checks what the exchange was
// sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_cluster.h"
#include "support/pg_test_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndMarket;
using testing::EndToEndOrder;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kGetAccountFunds;
using testing::kListClearedOrders;
using testing::kListEvents;
using testing::kListMarketCatalogue;
using testing::kPlaceOrders;
using testing::LocalNowText;
using testing::SharedStore;
using testing::TPgTestDatabase;
using testing::UtcText;
using testing::WaitForListingRounds;

// The session token the fake exchange hands out at login.
constexpr char kToken[] = "bot-session-token";

std::string StartLine(int id, const std::string& name) {
  return "Bot #" + std::to_string(id) + " " + name + " started\n";
}

// A market's start two hours from now, in whole minutes, as the exchange writes it: well inside
// the bot's selection window.
std::string MarketStart() {
  return UtcText(2h, 60s) + ".000Z";
}

// An exchange time as the store's timestamp(0) columns show it: no fraction, no zone.
std::string StoreTime(const std::string& exchange_time) {
  std::string text = exchange_time.substr(0, 19);
  text[10] = ' ';
  return text;
}

EndToEndMarket Match(const std::string& event_id, const std::string& market_id,
                     const std::string& name, const std::string& start) {
  return {event_id,     name,  market_id,
          "MATCH_ODDS", start, {{47972, "Home"}, {47973, "Away"}, {58805, "The Draw"}}};
}

EndToEndMarket Goals(const std::string& event_id, const std::string& market_id,
                     const std::string& type, const std::string& line, const std::string& start) {
  return {event_id,  "Goals " + event_id,
          market_id, type,
          start,     {{1221385, "Under " + line + " Goals"}, {1221386, "Over " + line + " Goals"}}};
}

// The reference the store gives a new order: "new_" and 13 digits.
bool IsOrderReference(const std::string& text) {
  return text.size() == 17 && text.starts_with("new_") &&
         std::all_of(text.begin() + 4, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A member of a JSON object; null when it is missing or `object` is no object.
json Member(const json& object, const std::string& key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

std::int64_t SelectionOf(const EndToEndOrder& order) {
  return order.instruction.value("selectionId", std::int64_t{0});
}

// Index of the first call of `method` in the fake's record; -1 when there is none.
int FirstIndexOf(const std::vector<Call>& calls, const std::string& method) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].method == method) return static_cast<int>(i);
  }
  return -1;
}

// SIGTERM, then: status 0, the closing line last, the bot's row cleared.
void ExpectStopsCleanly(EndToEndBot& bot, const EndToEndStore& store, int bot_id,
                        const std::string& name) {
  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << "the bot did not end after SIGTERM\n" << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
  const std::string out = bot.Child().Stdout();
  EXPECT_TRUE(out.ends_with("Bot " + name + " is now gracefully shuts down\n")) << bot.Output();
  EXPECT_EQ(store.Table("select pending_events, update_time, run_interval from bots where id = " +
                        std::to_string(bot_id)),
            "0|NULL|0");
}

// Removes a database the program created itself, whatever the test's outcome.
struct DropAtEnd {
  std::string name;
  ~DropAtEnd() {
    try {
      testing::DropDatabase(name);
    } catch (const std::exception&) {
      // Left on the run's throwaway server.
    }
  }
};

TEST(EndToEndTest, FirstStartCreatesTheStoreLaysOrdersAndTheNextStartSettlesThem) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  const std::string start = MarketStart();
  exchange.AddMarket(Match("30001", "1.234567", "Arsenal v Chelsea", start));
  const std::string database = testing::UniqueDatabaseName("varnel_e2e_first");
  DropAtEnd drop{database};
  const EndToEndStore store = SharedStore(database);
  EndToEndConfig config(store);
  const std::vector<std::string> args = {"-m", "MATCH_ODDS", "-s", "1", "-w", "1"};
  const std::string bot_name = "1Soccer_MATCH_ODDS";  // the seed row the options name

  const std::string hour_before = UtcText(0s, 3600s);
  const std::string hour_before_end = UtcText(12h, 3600s);
  auto bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, args);
  {
    // The program creates its database from template1, which one session at a time may copy.
    testing::TTemplateDatabaseLock template_lock;
    ASSERT_TRUE(bot->WaitStarted(StartLine(6, bot_name))) << bot->Output();
  }
  EXPECT_EQ(store.Scalar("select count(*) from bots"), "7");
  EXPECT_EQ(
      store.Table("select name, run_interval, update_time is not null from bots where id = 6"),
      bot_name + "|1|t");

  // The login sent the configured credentials, form-encoded, with the application key.
  const std::vector<Call> logins = exchange.CallsOf("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].params.value("username", ""), EndToEndConfig::kUser);
  EXPECT_EQ(logins[0].params.value("password", ""), EndToEndConfig::kPassword);
  EXPECT_EQ(logins[0].Header("x-application"), EndToEndConfig::kAppKey);

  // Parameter rows take effect at the next cycle: lay the home side at 3 once and the draw at 1.5
  // twice.
  store.Rows(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values "
      "(6, 0, false, 3, 1), (6, 2, false, 1.5, 2)");
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 6 and bf_id not like 'new%'") ==
           "2";
  })) << bot->Output()
      << store.Table("select * from orders");
  const std::string hour_after = UtcText(0s, 3600s);
  const std::string hour_after_end = UtcText(12h, 3600s);

  // Events, then their markets, then the orders.
  const std::vector<Call> calls = exchange.Fake().Calls();
  const int first_events = FirstIndexOf(calls, kListEvents);
  const int first_markets = FirstIndexOf(calls, kListMarketCatalogue);
  const int first_order = FirstIndexOf(calls, kPlaceOrders);
  ASSERT_GE(first_events, 0);
  EXPECT_LT(first_events, first_markets);
  EXPECT_LT(first_markets, first_order);
  const json events_filter = Member(calls[first_events].params, "filter");
  EXPECT_EQ(Member(events_filter, "eventTypeIds"), json::array({"1"}));
  EXPECT_EQ(Member(events_filter, "marketTypeCodes"), json::array({"MATCH_ODDS"}));
  // From the start of the current UTC hour to the end of the 12-hour window.
  const std::string from = Member(events_filter, "marketStartTime").value("from", "");
  EXPECT_TRUE(from == hour_before || from == hour_after) << from;
  const std::string to = Member(events_filter, "marketStartTime").value("to", "");
  EXPECT_TRUE((from == hour_before && to == hour_before_end) ||
              (from == hour_after && to == hour_after_end))
      << from << " .. " << to;
  const json markets_filter = Member(calls[first_markets].params, "filter");
  EXPECT_EQ(Member(markets_filter, "eventIds"), json::array({"30001"}));
  EXPECT_EQ(Member(markets_filter, "marketTypeCodes"), json::array({"MATCH_ODDS"}));
  for (const char* projection : {"EVENT", "MARKET_START_TIME", "RUNNER_DESCRIPTION"}) {
    const json projections = Member(calls[first_markets].params, "marketProjection");
    EXPECT_NE(std::find(projections.begin(), projections.end(), projection), projections.end())
        << projection;
  }

  // One LIMIT lay order a parameter row: stake = liability 10 (10 000 x the wallet's 0.001) /
  // (odds - 1), times the row's bets; amounts go as decimal text.
  const std::vector<EndToEndOrder> orders = exchange.Orders();
  ASSERT_EQ(orders.size(), 2u);
  std::map<std::int64_t, EndToEndOrder> by_runner;
  for (const EndToEndOrder& order : orders) by_runner[SelectionOf(order)] = order;
  ASSERT_EQ(by_runner.count(47972), 1u);
  ASSERT_EQ(by_runner.count(58805), 1u);
  const EndToEndOrder& home = by_runner[47972];
  const EndToEndOrder& draw = by_runner[58805];
  for (const EndToEndOrder* order : {&home, &draw}) {
    EXPECT_EQ(order->market_id, "1.234567");
    EXPECT_TRUE(IsOrderReference(order->customer_ref)) << order->customer_ref;
    EXPECT_EQ(order->instruction.value("orderType", ""), "LIMIT");
    EXPECT_EQ(order->instruction.value("side", ""), "LAY");
    EXPECT_EQ(Member(order->instruction, "limitOrder").value("persistenceType", ""), "PERSIST");
  }
  EXPECT_NE(home.customer_ref, draw.customer_ref);
  EXPECT_EQ(Member(home.instruction, "limitOrder").value("size", ""), "5");
  EXPECT_EQ(Member(home.instruction, "limitOrder").value("price", ""), "3");
  EXPECT_EQ(Member(draw.instruction, "limitOrder").value("size", ""), "40");
  EXPECT_EQ(Member(draw.instruction, "limitOrder").value("price", ""), "1.5");
  const Call& order_call = calls[first_order];
  EXPECT_EQ(order_call.Header("x-authentication"), kToken);
  EXPECT_EQ(order_call.Header("x-application"), EndToEndConfig::kAppKey);

  // Each row became the exchange's bet, still unsettled.
  const std::map<std::string, std::string> bet_ids = exchange.BetIds();
  ASSERT_EQ(bet_ids.size(), 2u);
  const std::string match_time = StoreTime(start);
  EXPECT_EQ(store.Table("select bf_id, runner, bet_side, bet_odds, bet_size, profit, match_time "
                        "from orders where bot = 6 order by runner"),
            bet_ids.at(home.customer_ref) + "|47972|f|3|5|0|" + match_time + "\n" +
                bet_ids.at(draw.customer_ref) + "|58805|f|1.5|40|0|" + match_time);
  EXPECT_EQ(store.Table("select bf_id, sport, name, shedu_time, inplay from events"),
            "30001|1|Arsenal v Chelsea|" + match_time + "|t");
  EXPECT_EQ(store.Table("select bf_id, name from runners order by bf_id"),
            "47972|Home\n58805|The Draw");
  EXPECT_EQ(store.Table("select available, liability from wallets where id = 1"), "10000|0");
  EXPECT_EQ(store.Scalar("select liability from bots where id = 6"), "10");

  ExpectStopsCleanly(*bot, store, 6, bot_name);
  const std::vector<Call> after_stop = exchange.Fake().Calls();
  ASSERT_FALSE(after_stop.empty());
  EXPECT_EQ(after_stop.back().method, "logout");
  EXPECT_EQ(after_stop.back().Header("x-authentication"), kToken);

  // Before the next start: an order of the last hour, placed and not yet settled, and one that
  // was stored but never sent.
  const std::string last_hour = UtcText(-3600s, 3600s).substr(0, 14);  // "yyyy-mm-ddThh:"
  store.Rows(
      "insert into orders (bf_id, event, runner, bot, bet_side, bet_odds, bet_size, profit, "
      "match_time) values "
      "('90001', (select id from events where bf_id = '30001'), 47972, 6, false, 3, 5, 0, '" +
      last_hour +
      "10:00'), "
      "('new_0000000099999', (select id from events where bf_id = '30001'), 47972, 6, false, 3, "
      "5, NULL, '" +
      start.substr(0, 19) + "')");
  exchange.SetCleared("90001", json{{"betId", "90001"},
                                    {"marketId", "1.234567"},
                                    {"selectionId", 47972},
                                    {"profit", 2.5},
                                    {"sizeSettled", 4.5},
                                    {"priceMatched", 3.0},
                                    {"lastMatchedDate", last_hour + "17:05.000Z"},
                                    {"betOutcome", "WIN"}});

  bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, args);
  ASSERT_TRUE(bot->WaitStarted(StartLine(6, bot_name))) << bot->Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select profit from orders where bf_id = '90001'") == "2.5";
  })) << bot->Output();
  EXPECT_EQ(store.Table("select profit, bet_size, match_time from orders where bf_id = '90001'"),
            "2.5|4.5|" + StoreTime(last_hour + "17:05"));
  // The start asked after the order stored but never answered, by its reference, before the
  // hour's settlement asked by bet id. The exchange holds no such order, but it may still be
  // placing it: the row stays until a lookup begun after the exchange's time-out (a minute and
  // more) finds it nowhere, and the running bot keeps asking for it meanwhile.
  EXPECT_EQ(store.Scalar("select count(*) from orders where bf_id like 'new%'"), "1");
  const std::vector<Call> cleared = exchange.CallsOf(kListClearedOrders);
  ASSERT_GE(cleared.size(), 2u);
  EXPECT_EQ(Member(cleared[0].params, "customerOrderRefs"), json::array({"new_0000000099999"}));
  EXPECT_EQ(Member(cleared[1].params, "betIds"), json::array({"90001"}));
  for (std::size_t i = 2; i < cleared.size(); ++i) {
    EXPECT_EQ(Member(cleared[i].params, "customerOrderRefs"), json::array({"new_0000000099999"}));
  }
  for (const Call& call : cleared) EXPECT_EQ(call.params.value("betStatus", ""), "SETTLED");

  // The event already has this bot's orders: it is listed again but never bet twice.
  WaitForListingRounds(exchange, 2);
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(store.Scalar("select count(*) from orders where bot = 6"), "4");

  ExpectStopsCleanly(*bot, store, 6, bot_name);
  EXPECT_EQ(exchange.CountOf("login"), 2u);
  EXPECT_EQ(exchange.CountOf("logout"), 2u);
}

TEST(EndToEndTest, RefusedOrdersAreResentUntilPlacedOrStoredAsErrorsAndLaterCleanedUp) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_refused");
  const EndToEndStore store = SharedStore(db.Name());
  // A retry delay of 1 s: the first event's home order is refused three times, then placed.
  store.Rows(
      "update bots set OrderRepeatDelay = 1 where id = 6; "
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values "
      "(6, 0, false, 3, 1), (6, 1, false, 4, 1)");
  EndToEndConfig config(store);
  const std::string start = MarketStart();
  exchange.AddMarket(Match("30011", "1.300011", "First v Second", start));
  exchange.SetOrderAnswer([](const EndToEndOrder& order) -> json {
    const std::int64_t selection = SelectionOf(order);
    if (order.market_id == "1.300011" && selection == 47972 && order.attempt <= 3) {
      return EndToEndExchange::Refused(order, "MARKET_SUSPENDED", "ERROR_IN_ORDER");
    }
    if (order.market_id == "1.300012") {
      return selection == 47972
                 ? EndToEndExchange::Refused(order, "INSUFFICIENT_FUNDS", "ERROR_IN_ORDER")
                 : EndToEndExchange::Refused(order, "MARKET_SUSPENDED", "ERROR_IN_ORDER");
    }
    return nullptr;  // placed
  });
  const std::vector<std::string> args = {"-m", "MATCH_ODDS"};
  const std::string bot_name = "1Soccer_MATCH_ODDS";

  auto bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, args);
  ASSERT_TRUE(bot->WaitStarted(StartLine(6, bot_name))) << bot->Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 6 and bf_id not like 'new%'") ==
           "2";
  })) << bot->Output()
      << store.Table("select * from orders");

  std::vector<EndToEndOrder> home;
  std::vector<EndToEndOrder> away;
  for (const EndToEndOrder& order : exchange.Orders()) {
    (SelectionOf(order) == 47972 ? home : away).push_back(order);
  }
  ASSERT_EQ(home.size(), 4u);
  ASSERT_EQ(away.size(), 1u);
  // The same order each time, after a growing delay: each refusal lengthens the retry interval by
  // the delay, and the new interval applies once the countdown already running is over, so the
  // gaps are 1 s, 1 s, 2 s (each plus a tick).
  for (const EndToEndOrder& order : home) {
    EXPECT_EQ(order.customer_ref, home[0].customer_ref);
    EXPECT_EQ(order.instruction, home[0].instruction);
  }
  EXPECT_GE(home[1].at - home[0].at, 800ms);
  EXPECT_GE(home[2].at - home[1].at, 800ms);
  EXPECT_GE(home[3].at - home[2].at, 1800ms);
  EXPECT_EQ(Member(home[0].instruction, "limitOrder").value("size", ""), "5");
  // 10 / (4 - 1) = 3.3333, kept to cents.
  EXPECT_EQ(Member(away[0].instruction, "limitOrder").value("size", ""), "3.33");
  const std::map<std::string, std::string> bet_ids = exchange.BetIds();
  const std::string placed_rows = store.Table(
      "select bf_id, runner, bet_size, profit from orders where bot = 6 order by runner");
  EXPECT_EQ(placed_rows, bet_ids.at(home[0].customer_ref) + "|47972|5|0\n" +
                             bet_ids.at(away[0].customer_ref) + "|47973|3.33|0");
  EXPECT_EQ(store.Scalar("select count(*) from bet_errors"), "0");

  // Without a delay the first refusal is final: a suspended market marks the event as not going
  // in play, any other refusal is stored as an error; both orders are discarded. The setting is
  // changed while the bot is stopped: a running bot writes its whole row back at every cycle, so
  // a change made between its read and its write would be lost.
  ExpectStopsCleanly(*bot, store, 6, bot_name);
  store.Rows("update bots set OrderRepeatDelay = 0 where id = 6");
  exchange.AddMarket(Match("30012", "1.300012", "Third v Fourth", start));
  bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, args);
  ASSERT_TRUE(bot->WaitStarted(StartLine(6, bot_name))) << bot->Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 6 and bf_id like 'del-new_%'") ==
           "2";
  })) << bot->Output()
      << store.Table("select * from orders");
  EXPECT_EQ(store.Table("select e.bf_id, b.runner, b.bot, b.error_msg from bet_errors b "
                        "join events e on e.id = b.event"),
            "30012|47972|6|INSUFFICIENT_FUNDS:ERROR_IN_ORDER");
  // Stored in UTC.
  EXPECT_EQ(store.Scalar("select abs(extract(epoch from error_time - "
                         "(now() at time zone 'UTC'))) < 600 from bet_errors"),
            "t");
  EXPECT_EQ(store.Table("select bf_id, inplay from events order by bf_id"), "30011|t\n30012|f");
  WaitForListingRounds(exchange, 2);
  std::size_t third_event_orders = 0;
  for (const EndToEndOrder& order : exchange.Orders()) {
    if (order.market_id == "1.300012") {
      ++third_event_orders;
      EXPECT_EQ(order.attempt, 1) << order.customer_ref;
    }
  }
  EXPECT_EQ(third_event_orders, 2u);

  // The exchange lists the refused event no more; the next start cleans the discarded rows up.
  exchange.RemoveEvent("30012");
  ExpectStopsCleanly(*bot, store, 6, bot_name);
  bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, args);
  ASSERT_TRUE(bot->WaitStarted(StartLine(6, bot_name))) << bot->Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bf_id like 'del%'") == "0";
  })) << bot->Output();
  EXPECT_EQ(store.Table("select bf_id, runner, bet_size, profit from orders where bot = 6 "
                        "order by runner"),
            placed_rows);
  EXPECT_EQ(store.Scalar("select count(*) from bet_errors"), "1");
  const std::size_t sent = exchange.Orders().size();
  WaitForListingRounds(exchange, 2);
  EXPECT_EQ(exchange.Orders().size(), sent);
  ExpectStopsCleanly(*bot, store, 6, bot_name);
}

TEST(EndToEndTest, TestModeRegistersANewBotAndStoresItsOrdersButSendsNone) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_test_mode");
  const EndToEndStore store = SharedStore(db.Name());
  EndToEndConfig config(store);
  const std::string start = MarketStart();
  exchange.AddMarket(Goals("30021", "1.300021", "OVER_UNDER_25", "2.5", start));
  // A name no seed row has: the bot is registered as a new row after the seeds.
  EndToEndBot bot(config, exchange.Host(), store,
                  {"-m", "OVER_UNDER_25", "-n", " e2e tester ", "-t"});
  ASSERT_TRUE(bot.WaitStarted(StartLine(8, "e2e tester"))) << bot.Output();
  EXPECT_EQ(store.Table("select b.name, s.bf_id, m.name, b.wallet, b.run_interval from bots b "
                        "join sports s on s.id = b.sport "
                        "join market_types m on m.id = b.market_type where b.id = 8"),
            "e2e tester|1|OVER_UNDER_25|1|1");
  // Both runners at 1.01; the rows take effect at the next cycle.
  store.Rows(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds) values "
      "(8, 0, false, 1.01), (8, 1, false, 1.01)");
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 8") == "2";
  })) << bot.Output();
  // Stored as for a real order, with the reference it would have been sent with and no profit:
  // stake 10 / 0.01.
  EXPECT_EQ(store.Table("select runner, bet_side, bet_odds, bet_size, profit, match_time "
                        "from orders where bot = 8 order by runner"),
            "1221385|f|1.01|1000|NULL|" + StoreTime(start) + "\n1221386|f|1.01|1000|NULL|" +
                StoreTime(start));
  for (const testing::PgRow& row : store.Rows("select bf_id from orders where bot = 8")) {
    EXPECT_TRUE(row[0] && IsOrderReference(*row[0])) << row[0].value_or("NULL");
  }
  EXPECT_GE(exchange.FundsRequests().size(), 1u);

  // Rounds go on: nothing is sent, and the event is not bet twice.
  WaitForListingRounds(exchange, 2);
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 0u);
  EXPECT_EQ(store.Scalar("select count(*) from orders where bot = 8"), "2");
  ExpectStopsCleanly(bot, store, 8, "e2e tester");
}

TEST(EndToEndTest, SecondProcessForARunningBotEndsWith217AndLeavesItsRowAlone) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_second");
  const EndToEndStore store = SharedStore(db.Name());
  // The running process cycles every 2 s; a second one that took the row over would write 1.
  EndToEndConfig config(store, {{"BotRunInterval", "2"}});
  EndToEndConfig second_config(store);
  exchange.AddMarket(Goals("30031", "1.300031", "OVER_UNDER_15", "1.5", MarketStart()));
  // In test mode the first process's orders stay unplaced: a second process that got as far as
  // starting would delete them.
  EndToEndBot bot(config, exchange.Host(), store, {"-b", "1", "-t"});
  const std::string bot_name = "1Soccer_OVER_UNDER_15";
  ASSERT_TRUE(bot.WaitStarted(StartLine(1, bot_name))) << bot.Output();
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bot = 1 and profit is null") == "2";
  })) << bot.Output();
  const std::string orders = store.Table("select * from orders order by bf_id");

  const testing::ProgramResult second =
      testing::RunProgram(testing::BotProgram(), {"-b", "1", "-c", second_config.Path()},
                          testing::BotEnvironment(exchange.Host(), store), 60s);
  EXPECT_EQ(second.status, 217) << second.out << second.err;
  EXPECT_NE(second.err.find("Bot #1 (" + bot_name + ") already running"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("started"), std::string::npos) << second.out;
  EXPECT_EQ(exchange.CountOf("login"), 1u);
  EXPECT_EQ(store.Scalar("select run_interval from bots where id = 1"), "2");
  EXPECT_EQ(store.Table("select * from orders order by bf_id"), orders);

  // The first process goes on: its heartbeat keeps advancing.
  ASSERT_TRUE(bot.Running()) << bot.Output();
  const std::string after_second = LocalNowText();
  EXPECT_TRUE(Eventually([&] {
    return store.Scalar("select update_time > '" + after_second + "' from bots where id = 1") ==
           "t";
  })) << bot.Output();
  EXPECT_EQ(store.Scalar("select run_interval from bots where id = 1"), "2");
  ExpectStopsCleanly(bot, store, 1, bot_name);
}

TEST(EndToEndTest, TwoProcessesOnOneWalletShareItAndAskForTheBalanceOncePerInterval) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_wallet");
  const EndToEndStore store = SharedStore(db.Name());
  store.Rows(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values "
      "(6, 0, false, 3, 1)");
  EndToEndConfig config(store);  // WalletUpdateInterval 1
  const std::string start = MarketStart();
  exchange.AddMarket(Goals("30051", "1.300051", "OVER_UNDER_15", "1.5", start));
  exchange.AddMarket(Match("30051", "1.300052", "Goals 30051", start));

  EndToEndBot goals(config, exchange.Host(), store, {"-b", "1"});
  EndToEndBot match(config, exchange.Host(), store, {"-m", "MATCH_ODDS"});
  ASSERT_TRUE(goals.WaitStarted(StartLine(1, "1Soccer_OVER_UNDER_15"))) << goals.Output();
  ASSERT_TRUE(match.WaitStarted(StartLine(6, "1Soccer_MATCH_ODDS"))) << match.Output();
  // Each process asks once as it logs in; from here on the wallet row decides who asks.
  const auto window_start = std::chrono::steady_clock::now() + 1s;
  constexpr int kWindowSeconds = 8;
  const auto window_end = window_start + std::chrono::seconds(kWindowSeconds);

  // The balance written by either process is shared among both bots.
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select count(*) from orders where bf_id not like 'new%'") == "3";
  })) << goals.Output()
      << match.Output() << store.Table("select * from orders");
  EXPECT_EQ(store.Table("select bot, runner, bet_size, profit from orders order by bot, runner"),
            "1|1221385|1000|0\n1|1221386|1000|0\n6|47972|5|0");
  for (const EndToEndOrder& order : exchange.Orders()) {
    EXPECT_EQ(order.market_id, SelectionOf(order) == 47972 ? "1.300052" : "1.300051");
  }

  // The measuring window is a span of time, not a wait for something to happen.
  std::this_thread::sleep_until(window_end);
  int in_window = 0;
  for (const auto& at : exchange.FundsRequests()) {
    if (at >= window_start && at < window_end) ++in_window;
  }
  // Each request needs the stored balance to be over a second old, and writing it makes it new:
  // at most one a second whoever asks. Both processes asking at every 1.1 s refresh would make
  // about 14.
  ::testing::Test::RecordProperty("balance_requests_in_window", in_window);
  EXPECT_LE(in_window, kWindowSeconds + 2);
  EXPECT_GE(in_window, 3);
  ASSERT_TRUE(goals.Running()) << goals.Output();
  ASSERT_TRUE(match.Running()) << match.Output();
  ExpectStopsCleanly(goals, store, 1, "1Soccer_OVER_UNDER_15");
  ExpectStopsCleanly(match, store, 6, "1Soccer_MATCH_ODDS");
}

TEST(EndToEndTest, BotRidesOutAStoreRestartAndAnExchangeOutage) {
  if (std::getenv("VARNEL_TEST_PGDIR") == nullptr) {
    GTEST_SKIP() << "VARNEL_TEST_PGDIR is not set: no cluster may be started or restarted here";
  }
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  // A cluster of this test's own: stopping the shared one would break the tests beside it.
  testing::TPgTestCluster cluster;
  const EndToEndStore store{"127.0.0.1", cluster.Port(), "postgres", "varnel_e2e_restart"};
  EndToEndConfig config(store);
  const std::string start = MarketStart();
  exchange.AddMarket(Goals("30061", "1.300061", "OVER_UNDER_15", "1.5", start));
  EndToEndBot bot(config, exchange.Host(), store, {"-b", "1"});
  const std::string bot_name = "1Soccer_OVER_UNDER_15";
  ASSERT_TRUE(bot.WaitStarted(StartLine(1, bot_name))) << bot.Output();
  const std::string placed_count =
      "select count(*) from orders where bot = 1 and bf_id not like 'new%'";
  ASSERT_TRUE(Eventually([&] { return store.Scalar(placed_count) == "2"; })) << bot.Output();
  const std::string rows_before = store.Table("select * from orders order by bf_id");

  // The store goes away for several cycles; meanwhile the exchange lists a new event.
  cluster.Stop();
  const auto stopped_at = std::chrono::steady_clock::now();
  exchange.AddMarket(Goals("30062", "1.300062", "OVER_UNDER_15", "1.5", start));
  // The outage's length is the scenario itself: about four of the bot's cycles.
  std::this_thread::sleep_until(stopped_at + 4500ms);
  ASSERT_TRUE(bot.Running()) << bot.Output();
  cluster.Start();
  const std::string restarted_at = LocalNowText();
  EXPECT_TRUE(Eventually([&] {
    return store.Scalar("select update_time > '" + restarted_at + "' from bots where id = 1") ==
           "t";
  })) << bot.Output();
  ASSERT_TRUE(Eventually([&] { return store.Scalar(placed_count) == "4"; }))
      << bot.Output() << store.Table("select * from orders order by bf_id");
  const std::string rows_after_store = store.Table("select * from orders order by bf_id");
  EXPECT_NE(rows_after_store.find(rows_before), std::string::npos) << rows_before << "\n---\n"
                                                                   << rows_after_store;

  // The exchange fails every call for several listings; a new event comes up meanwhile.
  exchange.SetDown(true);
  const std::size_t listed = exchange.CountOf(kListEvents);
  ASSERT_TRUE(exchange.WaitForCount(kListEvents, listed + 3)) << bot.Output();
  exchange.AddMarket(Goals("30063", "1.300063", "OVER_UNDER_15", "1.5", start));
  ASSERT_TRUE(exchange.WaitForCount(kListEvents, listed + 4)) << bot.Output();
  ASSERT_TRUE(bot.Running()) << bot.Output();
  exchange.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return store.Scalar(placed_count) == "6"; }))
      << bot.Output() << store.Table("select * from orders order by bf_id");
  EXPECT_EQ(store.Scalar("select count(*) from orders"), "6");
  const std::string rows_after_exchange = store.Table("select * from orders order by bf_id");
  EXPECT_EQ(rows_after_exchange.substr(0, rows_after_store.size()), rows_after_store);
  EXPECT_EQ(store.Table("select e.bf_id, count(*) from orders o join events e on e.id = o.event "
                        "group by e.bf_id order by e.bf_id"),
            "30061|2\n30062|2\n30063|2");
  ExpectStopsCleanly(bot, store, 1, bot_name);
  EXPECT_EQ(exchange.CountOf("logout"), 1u);
}

}  // namespace
}  // namespace varnel
