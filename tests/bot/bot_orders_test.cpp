// The bot's order book-keeping against a real database and scripted exchanges: the stakes and the
// orders of a market, each answer of the exchange, the retries driven tick by tick, the loading and
// clean-up of orders, and what a stopping bot does with orders still out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot_fixture.h"
#include "bot/store_faults.h"
#include "common/main_thread.h"
#include "common/stop_request.h"
#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_session.h"
#include "support/error_lines.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::BotFixture;
using testing::PlacedReply;
using testing::RefusedReply;
using testing::RequestParams;
using testing::Script;
using testing::TTestBot;

struct ParamRow {
  int runner_idx;
  std::string odds;
  int bets;
};

// A market of the exchange's catalogue with `runners` runners, selection ids from 47972.
std::unique_ptr<TBFMarket> MakeMarket(const std::string& event_id, int runners = 2,
                                      const std::string& market_id = "1.100") {
  auto market = std::make_unique<TBFMarket>(nullptr);
  market->SetId(market_id);
  market->MarketName = "Over/Under 2.5 Goals";
  market->MarketStartTime = "2030-06-01T18:45:00.000Z";
  market->Event->SetId(event_id);
  market->Event->Name = "Home v Away";
  market->Event->OpenDate = "2030-06-01T18:45:00";
  for (int i = 0; i < runners; ++i) {
    auto runner = std::make_unique<TBFRunner>(nullptr);
    runner->SelectionId = 47972 + i;
    runner->RunnerName = "Runner " + std::to_string(i + 1);
    runner->SortPriority = i + 1;
    market->Runners.push_back(std::move(runner));
  }
  return market;
}

// Answers every order with `reply`, given the order's reference and the request's index.
void Answer(std::function<std::string(const std::string& ref, int index)> reply) {
  Script::Instance().Set([reply](const std::string& body, int index) {
    return Script::Reply{reply(testing::CustomerRef(body), index), ""};
  });
}

class BotOrdersTest : public BotFixture {
 protected:
  void SetParams(const std::vector<ParamRow>& rows) {
    Sql("delete from bot_params where bot = 3");
    for (const ParamRow& row : rows) {
      Sql("insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) "
          "values (3, $1, false, $2, $3)",
          {std::to_string(row.runner_idx), row.odds, std::to_string(row.bets)});
    }
  }
  // Bot 3 with these parameter rows and a liability per bet.
  TTestBot& Bot(const std::vector<ParamRow>& rows, TMoney liability, int repeat_delay = 60) {
    SetParams(rows);
    Sql("update bots set OrderRepeatDelay = $1 where id = 3", {std::to_string(repeat_delay)});
    TTestBot& bot = NewBot(3);
    bot.Liability = liability;
    return bot;
  }
  bool Settled(TTestBot& bot) {
    return ServeUntil([&] { return !bot.AnyOrderInFlight(); });
  }
  std::string Orders() {
    return Value(
        "select coalesce(string_agg(bf_id || ':' || coalesce(profit::text, 'NULL'), ',' "
        "order by bf_id), '') from orders");
  }
  std::string InPlay(const std::string& event_bf_id) {
    return Value("select inplay::text from events where bf_id = $1", {event_bf_id});
  }
  std::string BetErrors() {
    return Value("select coalesce(string_agg(error_msg, ','), '') from bet_errors");
  }
  // While set, the store refuses every write of a bot's row: the heartbeats and the cycle's write
  // alike, or with `heartbeats_only` all but the writes of whole rows (the cycle's, and the
  // balance's, whose sharing writes the bots).
  void RefuseRowWrites(bool refuse, bool heartbeats_only = false) {
    if (refuse) {
      Sql(std::string("create function refuse_beat() returns trigger language plpgsql as "
                      "$$ begin ") +
          (heartbeats_only ? "if current_query() not like 'UPDATE \"%' then " : "if true then ") +
          "raise exception 'heartbeat refused'; end if; return new; end $$");
      Sql("create trigger refuse_beat before update on bots for each row "
          "execute function refuse_beat()");
    } else {
      Sql("drop trigger refuse_beat on bots");
      Sql("drop function refuse_beat()");
    }
  }
  // The placeOrders requests sent so far; the start's own requests (its lookups) are not orders.
  static std::size_t OrdersSent() {
    const auto bodies = Script::Instance().Bodies();
    return static_cast<std::size_t>(std::count_if(
        bodies.begin(), bodies.end(),
        [](const std::string& body) { return body.find("placeOrders") != std::string::npos; }));
  }
  // Ticks until an order is under way or `sent` orders have gone out, at most `limit` ticks, then
  // serves the answer; returns the ticks it took.
  int TickUntilSent(TTestBot& bot, std::size_t sent, int limit) {
    int ticks = 0;
    while (OrdersSent() < sent && !bot.AnyOrderInFlight() && ticks < limit) {
      scheduler_->TickForTest();
      ++ticks;
    }
    EXPECT_TRUE(Settled(bot));
    return ticks;
  }
};

TEST(BotMoney, StakesAndStoredAmounts) {
  const struct {
    TMoney liability, odds, stake;
  } stakes[] = {
      {100000, 13000, 333333},  // 10 / 0.3
      {42500, 30000, 21250},    // 4.25 / 2
      {100000, 10000, 0},       // odds 1: no stake
      {100000, 8000, -500000},  // odds 0.8
      {1, 30000, 0},            // 0.00005: halfway, to the even 0
      {3, 30000, 2},            // 0.00015 to 0.0002
      {5, 30000, 2},            // 0.00025 to 0.0002
      {7, 30000, 4},            // 0.00035 to 0.0004
      {3, -10000, -2},          // -0.00015 to -0.0002
      {1, -10000, 0},           // -0.00005 to 0
      {0, 20000, 0},
      {922337203685477580, 10001, 9223372036854775807},  // beyond money: the largest amount
  };
  for (const auto& c : stakes) {
    EXPECT_EQ(LayStake(c.liability, c.odds), c.stake) << c.liability << " / " << c.odds;
  }
  const struct {
    TMoney amount, rounded;
  } amounts[] = {
      {21250, 21300},   {21249, 21200},   {999999, 1000000},
      {-21250, -21300}, {-21249, -21200}, {150, 200},
      {149, 100},       {0, 0},           {13000, 13000},
  };
  for (const auto& c : amounts) EXPECT_EQ(RoundMoney2(c.amount), c.rounded) << c.amount;
}

TEST_F(BotOrdersTest, PlacesOneLayOrderPerParameterRow) {
  const struct Case {
    TMoney liability;
    std::string odds;
    int bets;
    std::string stored;  // bet_odds|bet_size
    std::string size;    // as sent
    std::string price;
  } cases[] = {
      {100000, "1.3", 3, "1.30|100.00", "100", "1.3"},
      {42500, "3", 1, "3.00|2.13", "2.12", "3"},
      {30000, "3", 1, "3.00|1.50", "1.5", "3"},
      {100000, "11", 1, "11.00|1.00", "1", "11"},
  };
  Answer([](const std::string& ref, int index) {
    return PlacedReply(ref, "BET-" + std::to_string(index));
  });
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.odds);
    TTestBot& bot = Bot({{1, c.odds, c.bets}}, c.liability);
    bot.EventsAhead = 2;
    bot.PendingEvents = 5;
    const std::string event_id = "3100010" + std::to_string(index);
    auto market = MakeMarket(event_id);
    bot.PlaceMarketBets(*market);
    EXPECT_EQ(bot.EventsAhead, 1);
    EXPECT_EQ(bot.PendingEvents, 4);
    ASSERT_TRUE(Settled(bot));
    EXPECT_EQ(bot.OrderOpCount(), 0u);

    const auto bodies = Script::Instance().Bodies();
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(index + 1));
    const nlohmann::json params = testing::RequestParams(bodies.back());
    EXPECT_EQ(params.at("marketId"), "1.100");
    EXPECT_EQ(params.at("customerRef").get<std::string>().substr(0, 4), "new_");
    EXPECT_EQ(params.at("customerRef").get<std::string>().size(), 17u);
    const nlohmann::json& instruction = params.at("instructions").at(0);
    EXPECT_EQ(instruction.at("orderType"), "LIMIT");
    EXPECT_EQ(instruction.at("side"), "LAY");
    EXPECT_EQ(instruction.at("selectionId"), 47973);  // runner_idx 1: the second runner
    EXPECT_EQ(instruction.at("limitOrder").at("size"), c.size);
    EXPECT_EQ(instruction.at("limitOrder").at("price"), c.price);
    EXPECT_EQ(instruction.at("limitOrder").at("persistenceType"), "PERSIST");

    const std::string bet_id = "BET-" + std::to_string(index);
    EXPECT_EQ(Value("select round(bet_odds::numeric, 2) || '|' || round(bet_size::numeric, 2) "
                    "from orders where bf_id = $1",
                    {bet_id}),
              c.stored);
    EXPECT_EQ(Value("select o.bot || '|' || o.bet_side || '|' || o.runner || '|' || "
                    "o.match_time || '|' || o.profit || '|' || e.bf_id || '|' || e.sport "
                    "from orders o join events e on e.id = o.event where o.bf_id = $1",
                    {bet_id}),
              "3|false|47973|2030-06-01 18:45:00|0|" + event_id + "|1");
    DropBot(bot);
    ++index;
  }
}

TEST_F(BotOrdersTest, WorksThroughTheRowsInOrderAndSkipsThoseWithoutAStake) {
  const struct Case {
    std::string what;
    std::vector<ParamRow> rows;
    TMoney liability;
  } cases[] = {
      {"odds of exactly 1", {{0, "1", 1}}, 100000},
      {"odds below 1", {{0, "0.8", 1}}, 100000},
      {"no bets", {{0, "2", 0}}, 100000},
      {"negative bets", {{0, "2", -2}}, 100000},
      {"negative bets at odds below 1", {{0, "0.8", -2}}, 100000},
      {"no liability", {{0, "2", 1}}, 0},
      {"position past the runners", {{2, "2", 1}}, 100000},
      {"negative position", {{-1, "2", 1}}, 100000},
  };
  Answer([](const std::string& ref, int) { return PlacedReply(ref, "B-" + ref); });
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTestBot& bot = Bot(c.rows, c.liability);
    const std::string event_id = "3100020" + std::to_string(index++);
    auto market = MakeMarket(event_id);
    bot.PlaceMarketBets(*market);
    // The event is registered and the market counts as worked through.
    EXPECT_EQ(Value("select count(*) from events where bf_id = $1", {event_id}), "1");
    EXPECT_EQ(bot.EventsAhead, -1);
    EXPECT_EQ(bot.PendingEvents, -1);
    EXPECT_EQ(Value("select count(*) from orders"), "0");
    EXPECT_EQ(bot.OrderOpCount(), 0u);
    DropBot(bot);
  }
  EXPECT_TRUE(Script::Instance().Bodies().empty());

  // Without parameter rows nothing happens at all.
  TTestBot& bare = Bot({}, 100000);
  auto market = MakeMarket("31000299");
  bare.PlaceMarketBets(*market);
  EXPECT_EQ(Value("select count(*) from events where bf_id = $1", {"31000299"}), "0");
  EXPECT_EQ(bare.EventsAhead, 0);
  EXPECT_EQ(bare.PendingEvents, 0);
  DropBot(bare);

  // Rows in the order the query gives them; skipped ones in between change nothing.
  TTestBot& bot = Bot({{0, "2", 2}, {1, "1", 1}, {1, "4", 1}}, 60000);
  auto both = MakeMarket("31000300", 2, "1.300");
  bot.PlaceMarketBets(*both);
  ASSERT_TRUE(Settled(bot));
  const auto bodies = Script::Instance().Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> sent;
  for (const std::string& body : bodies) {
    const nlohmann::json params = testing::RequestParams(body);
    const nlohmann::json& instruction = params.at("instructions").at(0);
    sent.push_back(std::to_string(instruction.at("selectionId").get<int>()) + "@" +
                   instruction.at("limitOrder").at("price").get<std::string>() + "x" +
                   instruction.at("limitOrder").at("size").get<std::string>());
  }
  // Both are out at the same time; the exchange may see them in either order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"47972@2x12", "47973@4x2"}));
  // Each row keeps its market: its reference alone may be another installation's too.
  EXPECT_EQ(Value("select string_agg(runner || '@' || bet_odds || ' on ' || market, ',' "
                  "order by runner) from orders"),
            "47972@2 on 1.300,47973@4 on 1.300");
}

TEST_F(BotOrdersTest, TestModeStoresTheOrderAndSendsNothing) {
  TTestBot& bot = Bot({{0, "1.5", 1}}, 100000);
  bot.SetTestMode(true);
  auto market = MakeMarket("31000400");
  bot.PlaceMarketBets(*market);
  EXPECT_EQ(bot.OrderOpCount(), 0u);
  EXPECT_TRUE(Script::Instance().Bodies().empty());
  EXPECT_EQ(Value("select count(*) from orders where bf_id like $1 and profit is null and "
                  "bet_size = 20",
                  {"new\\_%"}),
            "1");
}

TEST_F(BotOrdersTest, EachAnswerOfTheExchangeLeavesTheRowAsItsCaseSays) {
  const struct Case {
    std::string what;
    int repeat_delay;
    std::string reply_kind;  // "placed", "refused" or "failed"
    std::string error;
    std::string instruction_error;
    std::string bf_id;  // "REF" for the reference, "del-REF" discarded, else the bet id
    std::string profit;
    std::string inplay;
    std::string bet_errors;
  } cases[] = {
      {"placed", 60, "placed", "", "", "BET-9", "0", "true", ""},
      {"persistence refused, never retried", 60, "refused", "", "INVALID_PERSISTENCE_TYPE",
       "del-REF", "NULL", "false", ""},
      {"suspended market, no retries", 0, "refused", "MARKET_SUSPENDED", "ERROR_IN_ORDER",
       "del-REF", "NULL", "false", ""},
      {"suspended market, another instruction error", 0, "refused", "MARKET_SUSPENDED",
       "RUNNER_REMOVED", "del-REF", "NULL", "true", "MARKET_SUSPENDED:RUNNER_REMOVED"},
      {"instruction error alone", 0, "refused", "", "INVALID_BET_SIZE", "del-REF", "NULL", "true",
       ":INVALID_BET_SIZE"},
      {"codes compared exactly", 0, "refused", "market_suspended", "ERROR_IN_ORDER", "del-REF",
       "NULL", "true", "market_suspended:ERROR_IN_ORDER"},
      {"failed run", 60, "failed", "", "", "REF", "NULL", "true", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("delete from bet_errors");
    Script::Instance().Set([&c](const std::string& body, int) {
      const std::string ref = testing::CustomerRef(body);
      if (c.reply_kind == "failed") return Script::Reply{"", "Connection reset by peer"};
      if (c.reply_kind == "placed") return Script::Reply{PlacedReply(ref, c.bf_id), ""};
      return Script::Reply{RefusedReply(ref, c.error, c.instruction_error), ""};
    });
    TTestBot& bot = Bot({{0, "2", 1}}, 50000, c.repeat_delay);
    const std::string event_id = "3100050" + std::to_string(index++);
    auto market = MakeMarket(event_id);
    bot.PlaceMarketBets(*market);
    ASSERT_TRUE(ServeUntil([&] { return bot.OrderOpCount() == 0; }));
    const auto bodies = Script::Instance().Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string ref = testing::CustomerRef(bodies[0]);
    std::string bf_id = c.bf_id;
    if (bf_id == "REF") bf_id = ref;
    if (bf_id == "del-REF") bf_id = "del-" + ref;
    EXPECT_EQ(Orders(), bf_id + ":" + c.profit);
    EXPECT_EQ(InPlay(event_id), c.inplay);
    EXPECT_EQ(BetErrors(), c.bet_errors);
    if (!c.bet_errors.empty()) {
      // Stored with the order's event, runner and bot, at the current UTC time.
      EXPECT_EQ(Value("select b.bot || '|' || b.runner || '|' || e.bf_id from bet_errors b "
                      "join events e on e.id = b.event"),
                "3|47972|" + event_id);
      const TDateTime stored = ISOToDateTime(
          Value("select to_char(error_time, 'YYYY-MM-DD\"T\"HH24:MI:SS') from bet_errors"));
      const TDateTime utc = NowLocal() - LocalTimeOffset() / 1440.0;
      EXPECT_LT(std::abs(stored - utc) * 86400.0, 10.0);
    }
    DropBot(bot);
    Sql("delete from orders");
  }
}

// An answer that does not say whether the exchange placed the order: sent again it could make a
// second bet on the market, discarded it could leave a live bet without its row. The row stays as
// an order stored but not answered, and the lookup by its reference takes the bet id.
TEST_F(BotOrdersTest, AnAnswerThatDoesNotSayWhetherTheOrderWasPlacedIsLookedUpNeverSentAgain) {
  using nlohmann::json;
  const auto report = [](const std::string& ref, const std::string& status,
                         const json& instruction) -> std::string {
    json result = {{"customerRef", ref}, {"status", status}, {"marketId", "1.100"}};
    result["instructionReports"] =
        instruction.is_null() ? json::array() : json::array({instruction});
    return testing::JsonRpcResult(result);
  };
  const struct Case {
    std::string what;
    std::function<std::string(const std::string& ref)> reply;
  } cases[] = {
      {"time-out of the report",
       [&](const std::string& ref) { return report(ref, "TIMEOUT", json()); }},
      {"time-out of the report and the instruction",
       [&](const std::string& ref) {
         return report(ref, "TIMEOUT", {{"status", "TIMEOUT"}, {"orderStatus", "PENDING"}});
       }},
      {"time-out of the instruction",
       [&](const std::string& ref) {
         return report(ref, "SUCCESS", {{"status", "TIMEOUT"}});
       }},
      {"success without a bet id",
       [&](const std::string& ref) {
         return report(ref, "SUCCESS", {{"status", "SUCCESS"}});
       }},
      {"failure without error codes",
       [&](const std::string& ref) {
         return report(ref, "FAILURE", {{"status", "FAILURE"}});
       }},
      {"neither result nor error",
       [](const std::string&) { return std::string(R"({"jsonrpc":"2.0","id":1})"); }},
  };
  const auto place_orders = [] {
    int count = 0;
    for (const std::string& body : Script::Instance().Bodies()) {
      count += body.find("placeOrders") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  int index = 0;
  for (const Case& c : cases) {
    for (const int repeat_delay : {0, 1}) {
      SCOPED_TRACE(c.what + ", OrderRepeatDelay " + std::to_string(repeat_delay));
      Script::Instance().Set([&c](const std::string& body, int) -> Script::Reply {
        if (body.find("placeOrders") != std::string::npos) {
          return {c.reply(testing::CustomerRef(body)), ""};
        }
        // The exchange holds the order under the reference the bot asks for.
        json held = json::array();
        const json refs = RequestParams(body).value("customerOrderRefs", json::array());
        if (body.find("listCurrentOrders") != std::string::npos && !refs.empty()) {
          held.push_back(
              testing::CurrentLayOrder("BET-91", refs.at(0).get<std::string>(), 2.0, 5.0));
        }
        return {testing::OrderListing(body, held), ""};
      });
      Sql("delete from orders");
      TTestBot& bot = Bot({{0, "2", 1}}, 50000, repeat_delay);
      testing::StderrCapture err;
      const std::string event_id = "3100170" + std::to_string(index++);
      auto market = MakeMarket(event_id);
      bot.PlaceMarketBets(*market);
      ASSERT_TRUE(Settled(bot));
      ASSERT_EQ(place_orders(), 1);
      const std::string ref = testing::CustomerRef(Script::Instance().Bodies()[0]);
      // Far past any retry the delay would bring.
      for (int tick = 0; tick < 300; ++tick) {
        scheduler_->TickForTest();
        if (bot.AnyOrderInFlight()) {
          ASSERT_TRUE(Settled(bot));
        }
      }
      EXPECT_EQ(place_orders(), 1);
      EXPECT_EQ(bot.OrderOpCount(), 0u);
      EXPECT_EQ(Orders(), ref + ":NULL");
      EXPECT_EQ(InPlay(event_id), "true");
      EXPECT_EQ(BetErrors(), "");
      EXPECT_EQ(err.LinesWith(ref), 1) << err.Text();
      // Its deadline runs from the answer: the lookup may delete the row only after it.
      ASSERT_TRUE(bot.UnansweredDeadlines.contains(ref));
      EXPECT_GT(bot.UnansweredDeadlines[ref], std::chrono::steady_clock::now());

      bot.LookupSpacing = 0ms;
      bot.LookUpUnansweredOrders();
      ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
      EXPECT_EQ(Orders(), "BET-91:0");
      EXPECT_EQ(place_orders(), 1);
      DropBot(bot);
    }
  }
}

TEST_F(BotOrdersTest, RefusalsAreRetriedAfterGrowingDelaysThenDiscarded) {
  Answer([](const std::string& ref, int) {
    return RefusedReply(ref, "MARKET_SUSPENDED", "ERROR_IN_ORDER");
  });
  TTestBot& bot = Bot({{0, "2", 1}}, 50000, 1);
  auto market = MakeMarket("31000600");
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Settled(bot));

  std::vector<int> gaps;            // ticks from one handled refusal to the next send
  std::vector<std::int32_t> steps;  // the retry interval in ticks after each refusal
  int ticks = 0;
  while (bot.OrderOpCount() > 0 && gaps.size() < 20) {
    if (ticks == 0) steps.push_back(bot.OnlyOrderRefreshTicks());
    scheduler_->TickForTest();
    ++ticks;
    if (bot.AnyOrderInFlight()) {
      gaps.push_back(ticks);
      ticks = 0;
      ASSERT_TRUE(Settled(bot));
    }
    ASSERT_LT(ticks, 1000);
  }
  EXPECT_EQ(gaps, (std::vector<int>{11, 11, 21, 31, 41, 51, 61, 71, 81, 91}));
  EXPECT_EQ(steps, (std::vector<std::int32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // Eleven sends of the very same request.
  const auto bodies = Script::Instance().Bodies();
  ASSERT_EQ(bodies.size(), 11u);
  for (const std::string& body : bodies) EXPECT_EQ(body, bodies[0]);
  // The suspended market's last refusal marks the event and stores no error.
  const std::string ref = testing::CustomerRef(bodies[0]);
  EXPECT_EQ(Orders(), "del-" + ref + ":NULL");
  EXPECT_EQ(InPlay("31000600"), "false");
  EXPECT_EQ(BetErrors(), "");
  // Nothing more is sent.
  for (int tick = 0; tick < 200; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(Script::Instance().Bodies().size(), 11u);
}

TEST_F(BotOrdersTest, ARetriedOrderThatGetsThroughIsRecorded) {
  Answer([](const std::string& ref, int index) {
    return index < 2 ? RefusedReply(ref, "", "ERROR_IN_MATCHER") : PlacedReply(ref, "BET-3");
  });
  TTestBot& bot = Bot({{0, "2", 1}}, 50000, 2);
  auto market = MakeMarket("31000700");
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Settled(bot));
  int ticks = 0;
  while (bot.OrderOpCount() > 0 && ticks < 1000) {
    scheduler_->TickForTest();
    ++ticks;
    if (bot.AnyOrderInFlight()) {
      ASSERT_TRUE(Settled(bot));
    }
  }
  EXPECT_EQ(ticks, 21 + 21);  // D and D again, each plus one tick
  EXPECT_EQ(Orders(), "BET-3:0");
  EXPECT_EQ(BetErrors(), "");
  EXPECT_EQ(InPlay("31000700"), "true");
}

// A process frozen between storing an order and sending it (a stopped process, a suspended machine)
// may find, when it goes on, that another process has claimed the row and may lay the same market:
// before anything goes out, the first send and a retry's alike, the row is confirmed this process's
// by a heartbeat written only while it is; otherwise nothing is sent and the process ends with 217.
TEST_F(BotOrdersTest, AProcessThatHasLostItsRowSendsNothingItHadPrepared) {
  enum class Send { kFirst, kRetry };
  const struct Case {
    const char* what;
    Send send;
    const char* write;  // the SQL set clause found applied to the row when the order goes out
    bool lost;
  } cases[] = {
      {"claimed by another process, first send", Send::kFirst,
       "update_time = localtimestamp(0) + interval '1 minute', claimed_by = 'another process'",
       true},
      {"claimed in the same second, first send", Send::kFirst, "claimed_by = 'another process'",
       true},
      {"claimed after the clock was set back, first send", Send::kFirst,
       "update_time = localtimestamp(0) - interval '30 minutes', claimed_by = 'another process'",
       true},
      {"an earlier process's row, first send", Send::kFirst,
       "update_time = localtimestamp(0) - interval '2 hours', claimed_by = 'an earlier process'",
       true},
      {"given up, first send", Send::kFirst, "update_time = null, claimed_by = null", true},
      {"still its own, first send", Send::kFirst,
       "update_time = localtimestamp(0) - interval '10 minutes'", false},
      {"claimed by another process, retry", Send::kRetry,
       "update_time = localtimestamp(0) + interval '1 minute', claimed_by = 'another process'",
       true},
      {"claimed in the same second, retry", Send::kRetry, "claimed_by = 'another process'", true},
      {"claimed after the clock was set back, retry", Send::kRetry,
       "update_time = localtimestamp(0) - interval '30 minutes', claimed_by = 'another process'",
       true},
      {"given up, retry", Send::kRetry, "update_time = null, claimed_by = null", true},
      {"still its own, retry", Send::kRetry,
       "update_time = localtimestamp(0) - interval '10 minutes'", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearStopRequestForTest();
    Sql("delete from orders");
    Sql("update bots set update_time = null, run_interval = 0, claimed_by = null where id = 3");
    SetSessionToken("bot-session-token");
    Answer([](const std::string& ref, int request) {
      return request == 0 ? RefusedReply(ref, "", "ERROR_IN_MATCHER") : PlacedReply(ref, "BET-5");
    });
    TTestBot& bot = Bot({{0, "2", 1}}, 50000, 1);
    bot.Start();
    // Its own heartbeats reach back an hour: only a claim or a row given up is another's.
    BeatAfterClockSetBack(bot);
    testing::CapturedErrorLines errors;
    auto market = MakeMarket("3100180" + std::to_string(index++));
    std::size_t sent_before = 0;
    if (c.send == Send::kRetry) {
      bot.PlaceMarketBets(*market);
      ASSERT_TRUE(Settled(bot));
      ASSERT_EQ(bot.OrderOpCount(), 1u);
      sent_before = 1;
    }
    // Frozen here: meanwhile the heartbeat has grown old and the row may have been claimed.
    bot.OwnRow->SetBackConfirmedBeatForTest(std::chrono::hours(1));
    Sql(std::string("update bots set ") + c.write + " where id = 3");
    const std::string row = BotRow(3);
    if (c.send == Send::kFirst) {
      bot.PlaceMarketBets(*market);
    } else {
      for (int tick = 0; tick < 30 && !bot.RowLost() && bot.OrderOpCount() > 0; ++tick) {
        scheduler_->TickForTest();
        if (bot.AnyOrderInFlight()) {
          ASSERT_TRUE(Settled(bot));
        }
      }
    }
    ASSERT_TRUE(Settled(bot));
    const auto bodies = Script::Instance().Bodies();
    EXPECT_EQ(bot.RowLost(), c.lost);
    EXPECT_EQ(bot.ExitStatus(), c.lost ? 217 : 0);
    if (c.lost) {
      EXPECT_EQ(bodies.size(), sent_before);
      EXPECT_EQ(bot.OrderOpCount(), 0u);
      // The row left as the other process has it; the order stored, for its lookups.
      EXPECT_EQ(BotRow(3), row);
      EXPECT_EQ(Value("select count(*) from orders where bf_id like 'new\\_%' and profit is null"),
                "1");
      EXPECT_EQ(errors.Matching("another process has taken over").size(), 1u) << errors.Text();
    } else {
      EXPECT_EQ(bodies.size(), sent_before + 1);
      // Confirmed by a fresh heartbeat before it went out.
      EXPECT_LE(HeartbeatAge(3), 10.0);
      EXPECT_EQ(errors.Lines().size(), 0u) << errors.Text();
    }
    DropBot(bot);
  }
  ClearStopRequestForTest();
}

// A store that cannot confirm the row says nothing of whose it is: nothing goes out while it cannot.
// The order, whether its first send or a retry met the failure, waits held by the bot (so the
// lookup of unanswered orders leaves its row alone), said, and goes out once the store confirms the
// row. A store that never confirms gets a bounded number of tries: then the order is given up,
// said once, and its row left to the lookup.
TEST_F(BotOrdersTest, AStoreThatCannotConfirmTheRowSendsNothingUntilItDoes) {
  const auto refuse_beats = [this](bool refuse) { RefuseRowWrites(refuse); };
  const struct Case {
    const char* what;
    bool retry;         // the first send is refused, and its retry meets the failure
    int refused_ticks;  // the scheduler's ticks while the store refuses
    bool given_up;
  } cases[] = {
      {"the first send", false, 30, false},
      {"a retry", true, 30, false},
      // With a retry delay of 1 s, a try every 11 ticks.
      {"the first send, never confirmed", false, 11 * TUnsentOrders::kMaxTries + 11, true},
  };
  // The start's own requests (the lookups a start makes) are not orders.
  const auto orders_sent = [] {
    const auto bodies = Script::Instance().Bodies();
    return std::count_if(bodies.begin(), bodies.end(), [](const std::string& body) {
      return body.find("placeOrders") != std::string::npos;
    });
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("delete from orders");
    // Answered on the exchange's worker, one at a time.
    auto orders_answered = std::make_shared<std::atomic<int>>(0);
    Answer([&c, orders_answered](const std::string& ref, int) {
      if (ref.empty()) return std::string("[]");  // not an order
      return c.retry && (*orders_answered)++ == 0 ? RefusedReply(ref, "", "ERROR_IN_MATCHER")
                                                  : PlacedReply(ref, "BET-6");
    });
    TTestBot& bot = Bot({{0, "2", 1}}, 50000, 1);
    bot.Start();
    testing::CapturedErrorLines errors;
    auto market = MakeMarket("3100190" + std::to_string(index++));
    if (c.retry) {
      bot.PlaceMarketBets(*market);
      ASSERT_TRUE(Settled(bot));
      ASSERT_EQ(orders_sent(), 1);
    }
    const auto sent_before = orders_sent();
    bot.OwnRow->SetBackConfirmedBeatForTest(std::chrono::hours(1));
    refuse_beats(true);
    if (!c.retry) {
      EXPECT_NO_THROW(bot.PlaceMarketBets(*market));
      EXPECT_EQ(bot.EventsAhead, -1);
    }
    for (int tick = 0; tick < c.refused_ticks; ++tick) scheduler_->TickForTest();
    refuse_beats(false);
    EXPECT_EQ(orders_sent(), sent_before);
    EXPECT_FALSE(bot.RowLost());
    EXPECT_EQ(Value("select count(*) from orders where bf_id like 'new\\_%' and profit is null"),
              "1");
    const std::string ref = Value("select bf_id from orders");
    EXPECT_GE(errors.Matching(ref).size(), 1u) << errors.Text();
    if (c.given_up) {
      EXPECT_EQ(bot.OrderOpCount(), 0u);
      EXPECT_EQ(errors.Matching("given up").size(), 1u) << errors.Text();
      EXPECT_EQ(bot.UnansweredDeadlines.count(ref), 1u);
    } else {
      EXPECT_EQ(bot.OrderOpCount(), 1u);
      // Held by the bot: the lookup of unanswered orders does not ask for it.
      bot.LookUpUnansweredOrders();
      EXPECT_EQ(bot.UnansweredDeadlines.count(ref), 0u);
      EXPECT_EQ(orders_sent(), sent_before);
      for (int tick = 0; tick < 30 && bot.OrderOpCount() > 0; ++tick) {
        scheduler_->TickForTest();
        if (bot.AnyOrderInFlight()) {
          ASSERT_TRUE(Settled(bot));
        }
      }
      EXPECT_EQ(orders_sent(), sent_before + 1);
      EXPECT_EQ(Orders(), "BET-6:0");
    }
    DropBot(bot);
  }
}

// An order kept back because the store could not confirm the row waits for the row's confirmation,
// not for the retry delay: once the store answers again, the cycle's write confirms the row and the
// order goes within moments, whether its first send or a retry met the failure. The retry delay
// stays for the exchange's refusals: the next refusal is retried after the delay its step gives.
TEST_F(BotOrdersTest, AnOrderTheStoreKeptBackGoesOnceTheRowIsConfirmed) {
  const struct Case {
    const char* what;
    bool retry;                       // the first send is refused, and its retry meets the failure
    bool heartbeats_only;             // the cycle's writes of the whole row still go through
    std::int32_t step_after_refusal;  // the retry's ticks once the order, sent, is refused
  } cases[] = {
      // As any first send's refusal: the delay D.
      {"the first send", false, false, 600},
      // As the second refusal's: 2D.
      {"a retry", true, false, 1200},
      {"the first send, the heartbeats refused", false, true, 600},
      {"a retry, the heartbeats refused", true, true, 1200},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("delete from orders");
    // Answered on the exchange's worker, one at a time: refused until the last order.
    const int refusals = c.retry ? 2 : 1;
    auto orders_answered = std::make_shared<std::atomic<int>>(0);
    Answer([refusals, orders_answered](const std::string& ref, int) {
      if (ref.empty()) return std::string("[]");  // not an order
      return (*orders_answered)++ < refusals ? RefusedReply(ref, "", "ERROR_IN_MATCHER")
                                             : PlacedReply(ref, "BET-7");
    });
    // The default retry delay: 60 s, 600 ticks.
    TTestBot& bot = Bot({{0, "2", 1}}, 50000, 60);
    bot.Start();
    testing::CapturedErrorLines errors;
    auto market = MakeMarket("3100195" + std::to_string(index++));
    if (c.retry) {
      bot.PlaceMarketBets(*market);
      ASSERT_TRUE(Settled(bot));
      ASSERT_EQ(OrdersSent(), 1u);
      ASSERT_EQ(bot.OnlyOrderRefreshTicks(), 600);
      // Up to shortly before the retry's turn.
      for (int tick = 0; tick < 580; ++tick) scheduler_->TickForTest();
      ASSERT_EQ(OrdersSent(), 1u);
    }
    const std::size_t sent_before = OrdersSent();
    bot.OwnRow->SetBackConfirmedBeatForTest(std::chrono::hours(1));
    // 15 s of refused writes, the retry's turn among them.
    RefuseRowWrites(true, c.heartbeats_only);
    if (!c.retry) bot.PlaceMarketBets(*market);
    for (int tick = 0; tick < 150; ++tick) scheduler_->TickForTest();
    RefuseRowWrites(false);
    ASSERT_EQ(OrdersSent(), sent_before);
    ASSERT_EQ(bot.OrderOpCount(), 1u);
    const std::string ref = Value("select bf_id from orders");
    ASSERT_GE(errors.Matching(ref + ": not sent").size(), 1u) << errors.Text();
    // A cycle (11 ticks) confirms the row, and the order goes at the next turn of the scheduler.
    EXPECT_LE(TickUntilSent(bot, sent_before + 1, 700), 11 + 3);
    EXPECT_EQ(OrdersSent(), sent_before + 1);
    // Refused again, it waits for the exchange's delay.
    EXPECT_EQ(bot.OnlyOrderRefreshTicks(), c.step_after_refusal);
    const int gap = TickUntilSent(bot, sent_before + 2, 2000);
    EXPECT_GE(gap, 590);
    EXPECT_LE(gap, 610);
    EXPECT_EQ(Orders(), "BET-7:0");
    EXPECT_EQ(bot.OrderOpCount(), 0u);
    DropBot(bot);
  }
}

TEST_F(BotOrdersTest, TheOrderRowIsCommittedBeforeTheOrderIsSent) {
  Answer([](const std::string& ref, int) { return PlacedReply(ref, "BET-1"); });
  Script::Instance().Hold();
  TTestBot& bot = Bot({{0, "2", 1}}, 50000);
  auto market = MakeMarket("31000800");
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Script::Instance().WaitForRequests(1));
  // Another session sees the row while the exchange has the order.
  const std::string ref = testing::CustomerRef(Script::Instance().Bodies()[0]);
  EXPECT_EQ(Value("select count(*) from orders where bf_id = $1 and profit is null", {ref}), "1");
  EXPECT_FALSE(bot.DM->DBTran.InTransaction());
  Script::Instance().Release();
  ASSERT_TRUE(ServeUntil([&] { return bot.OrderOpCount() == 0; }));
  EXPECT_EQ(Orders(), "BET-1:0");
}

TEST_F(BotOrdersTest, ARefusedStartLeavesTheRowStoredAndNothingWaits) {
  TTestBot& bot = Bot({{0, "2", 1}}, 50000);
  bot.Start();
  bot.OrderReplyWait = std::chrono::hours(1);
  auto market = MakeMarket("31000900", 2, "");  // no market id: the request cannot be made
  bot.PlaceMarketBets(*market);
  EXPECT_EQ(bot.OrderOpCount(), 0u);
  EXPECT_EQ(bot.EventsAhead, -1);
  EXPECT_EQ(
      Value("select count(*) from orders where bf_id like $1 and profit is null", {"new\\_%"}),
      "1");
  DropBot(bot);  // would wait an hour for an answer it expected
  EXPECT_TRUE(Script::Instance().Bodies().empty());
  EXPECT_EQ(Value("select count(*) from orders where bf_id like $1", {"new\\_%"}), "1");
}

TEST_F(BotOrdersTest, TheStopWaitsForTheAnswerOfAnOrderInFlight) {
  Answer([](const std::string& ref, int) { return PlacedReply(ref, "BET-42"); });
  TTestBot& bot = Bot({{0, "2", 1}}, 50000);
  bot.Start();
  Script::Instance().Hold();
  auto market = MakeMarket("31001000");
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Script::Instance().WaitForRequests(1));
  ASSERT_TRUE(bot.AnyOrderInFlight());
  // Handed to the main thread, this runs only while the stop serves it, that is while it waits.
  std::thread releaser(
      [] { MainThreadQueue::Instance().RunOnMainThread([] { Script::Instance().Release(); }); });
  bot.Stop();
  releaser.join();
  EXPECT_EQ(bot.OrderOpCount(), 0u);
  EXPECT_EQ(Orders(), "BET-42:0");
  EXPECT_EQ(Value("select coalesce(update_time::text, 'NULL') from bots where id = 3"), "NULL");
  EXPECT_FALSE(IsLoggedIn());
}

TEST_F(BotOrdersTest, TheStopGivesUpAnAnswerThatDoesNotCome) {
  Answer([](const std::string& ref, int) { return PlacedReply(ref, "BET-43"); });
  TTestBot& bot = Bot({{0, "2", 1}}, 50000);
  bot.Start();
  Script::Instance().Hold();
  auto market = MakeMarket("31001100");
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Script::Instance().WaitForRequests(1));
  const std::string ref = testing::CustomerRef(Script::Instance().Bodies()[0]);
  bot.OrderReplyWait = 200ms;
  DropBot(bot);
  EXPECT_EQ(Orders(), ref + ":NULL");
  EXPECT_FALSE(IsLoggedIn());
  // The late answer finds no bot and changes nothing.
  Script::Instance().Release();
  ASSERT_TRUE(ServeUntil([&] { return pool_->RunningCount() == 0; }));
  EXPECT_EQ(Orders(), ref + ":NULL");
}

TEST_F(BotOrdersTest, TheStopFreesOrdersWaitingForARetryAndRetriesNoMore) {
  Answer([](const std::string& ref, int) { return RefusedReply(ref, "", "ERROR_IN_MATCHER"); });
  TTestBot& bot = Bot({{0, "2", 1}}, 50000, 1);
  bot.Start();
  bot.OrderReplyWait = std::chrono::hours(1);
  auto market = MakeMarket("31001200");
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Settled(bot));
  ASSERT_EQ(bot.OrderOpCount(), 1u);
  ASSERT_EQ(bot.OnlyOrderRefreshTicks(), 10);
  const std::string ref = testing::CustomerRef(Script::Instance().Bodies()[0]);
  bot.Stop();
  EXPECT_EQ(bot.OrderOpCount(), 0u);
  for (int tick = 0; tick < 50; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(Script::Instance().Bodies().size(), 1u);
  EXPECT_EQ(Orders(), ref + ":NULL");
  EXPECT_EQ(BetErrors(), "");

  // A refusal that comes in while the stop waits is not retried either.
  SetSessionToken("bot-session-token");
  Sql("delete from orders");
  TTestBot& next = Bot({{0, "2", 1}}, 50000, 1);
  next.Start();
  Script::Instance().Hold();
  auto again = MakeMarket("31001201");
  next.PlaceMarketBets(*again);
  ASSERT_TRUE(Script::Instance().WaitForRequests(2));
  std::thread releaser(
      [] { MainThreadQueue::Instance().RunOnMainThread([] { Script::Instance().Release(); }); });
  next.Stop();
  releaser.join();
  EXPECT_EQ(next.OrderOpCount(), 0u);
  for (int tick = 0; tick < 50; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(Script::Instance().Bodies().size(), 2u);
  EXPECT_EQ(Orders(), testing::CustomerRef(Script::Instance().Bodies()[1]) + ":NULL");
}

TEST_F(BotOrdersTest, AnAnswerMetByABrokenStoreSessionIsWrittenOnceTheStoreAnswers) {
  const struct Case {
    std::string what;
    int repeat_delay;
    std::string error;  // none: placed
    std::string instruction_error;
    std::string bf_id;  // "del-REF" discarded, else the bet id
    std::string profit;
    std::string inplay;
    std::string bet_errors;
    bool at_once;  // a later write of the same answer meets the store again
  } cases[] = {
      {"placed", 60, "", "", "BET-61", "0", "true", "", false},
      {"persistence refused", 60, "", "INVALID_PERSISTENCE_TYPE", "del-REF", "NULL", "false", "",
       true},
      {"refused for good", 0, "MARKET_SUSPENDED", "RUNNER_REMOVED", "del-REF", "NULL", "true",
       "MARKET_SUSPENDED:RUNNER_REMOVED", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("delete from bet_errors");
    Script::Instance().Set([&c](const std::string& body, int) {
      const std::string ref = testing::CustomerRef(body);
      if (c.instruction_error.empty()) return Script::Reply{PlacedReply(ref, c.bf_id), ""};
      return Script::Reply{RefusedReply(ref, c.error, c.instruction_error), ""};
    });
    TTestBot& bot = Bot({{0, "2", 1}}, 50000, c.repeat_delay);
    Script::Instance().Hold();
    const std::string event_id = "3100150" + std::to_string(index++);
    auto market = MakeMarket(event_id);
    testing::StderrCapture err;
    bot.PlaceMarketBets(*market);
    ASSERT_TRUE(Script::Instance().WaitForRequests(1));
    const std::string ref = testing::CustomerRef(Script::Instance().Bodies()[0]);
    // The answer comes back to a bot whose store session has just ended.
    testing::EndServerSession(bot.DM->DBConn, *conn_);
    Script::Instance().Release();
    // Handled all the same: the operation is not kept, the failed write is kept instead and said.
    ASSERT_TRUE(ServeUntil([&] { return bot.OrderOpCount() == 0; }, 10s));
    const std::string bf_id = c.bf_id == "del-REF" ? "del-" + ref : c.bf_id;
    EXPECT_EQ(Orders(), c.at_once ? bf_id + ":" + c.profit : ref + ":NULL");
    EXPECT_EQ(err.LinesWith(ref), 1);

    bot.Cycle(nullptr);
    EXPECT_EQ(Orders(), bf_id + ":" + c.profit);
    EXPECT_EQ(InPlay(event_id), c.inplay);
    EXPECT_EQ(BetErrors(), c.bet_errors);
    EXPECT_EQ(err.LinesWith(ref), 1);
    DropBot(bot);
    Sql("delete from orders");
  }
}

// A live bet whose row has gone (deleted by hand, or by another process) would otherwise leave no
// trace at all.
TEST_F(BotOrdersTest, APlacedAnswerWithoutItsRowIsSaid) {
  Script::Instance().Set([](const std::string& body, int) {
    return Script::Reply{PlacedReply(testing::CustomerRef(body), "BET-81"), ""};
  });
  TTestBot& bot = Bot({{0, "2", 1}}, 50000, 60);
  Script::Instance().Hold();
  auto market = MakeMarket("31001601");
  testing::StderrCapture err;
  bot.PlaceMarketBets(*market);
  ASSERT_TRUE(Script::Instance().WaitForRequests(1));
  const std::string ref = testing::CustomerRef(Script::Instance().Bodies()[0]);
  Sql("delete from orders");
  Script::Instance().Release();
  ASSERT_TRUE(ServeUntil([&] { return bot.OrderOpCount() == 0; }, 10s));
  EXPECT_EQ(err.LinesWith("BET-81"), 1);
  EXPECT_EQ(err.LinesWith(ref), 1);
}

TEST_F(BotOrdersTest, AnAnswerTheStoreKeepsRefusingIsTriedOnceMoreAtTheStop) {
  const struct Case {
    std::string what;
    bool taken_at_the_stop;
  } cases[] = {{"the store takes it at the stop", true}, {"refused to the end", false}};
  Answer([](const std::string& ref, int) { return PlacedReply(ref, "BET-71"); });
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSessionToken("bot-session-token");
    Sql("alter table orders add constraint refuse_bet_ids check (bf_id not like 'BET-%') "
        "not valid");
    TTestBot& bot = Bot({{0, "2", 1}}, 50000);
    bot.Start();
    auto market = MakeMarket("3100160" + std::to_string(index++));
    testing::StderrCapture err;
    bot.PlaceMarketBets(*market);
    ASSERT_TRUE(ServeUntil([&] { return bot.OrderOpCount() == 0; }, 10s));
    const std::string ref = testing::CustomerRef(Script::Instance().Bodies().back());
    EXPECT_EQ(Orders(), ref + ":NULL");
    // Tried again in the next cycle, still refused, and said only once.
    bot.Cycle(nullptr);
    EXPECT_EQ(Orders(), ref + ":NULL");
    EXPECT_EQ(err.LinesWith(ref), 1);

    if (c.taken_at_the_stop) Sql("alter table orders drop constraint refuse_bet_ids");
    bot.Stop();
    EXPECT_EQ(Orders(), c.taken_at_the_stop ? "BET-71:0" : ref + ":NULL");
    // What the stop could not write is said to be left to the next start.
    EXPECT_EQ(err.LinesWith(ref), c.taken_at_the_stop ? 1 : 2);
    if (!c.taken_at_the_stop) Sql("alter table orders drop constraint refuse_bet_ids");
    DropBot(bot);
    EXPECT_EQ(Orders(), c.taken_at_the_stop ? "BET-71:0" : ref + ":NULL");
    Sql("delete from orders");
  }
}

TEST_F(BotOrdersTest, LoadsTheEventsWithOrdersAndReloadsOnlyWhenTheListDiffers) {
  AddOrder(3, "31001301", "new_0000000000301", std::nullopt, "2030-01-01 12:00:00");
  AddOrder(3, "31001302", "del-new_0000000000302", std::nullopt, "2030-01-01 12:00:00");
  AddOrder(2, "31001304", "new_0000000000304", std::nullopt, "2030-01-01 12:00:00");
  Sql("insert into events (bf_id, sport, name, shedu_time) values ($1, 1, $1, $2)",
      {"31001303", "2030-01-01 12:00:00"});
  TTestBot& bot = NewBot(3);

  bot.LoadBotOrders("31001302,31001301");
  EXPECT_EQ(bot.LastEventIds, "31001301,31001302");
  // Every event of the list had an order: the same list again is not reloaded.
  bot.LoadBotOrders("31001301,31001302");
  EXPECT_EQ(bot.LastEventIds, "31001301,31001302");
  Sql("delete from orders where bf_id = $1", {"del-new_0000000000302"});
  bot.LoadBotOrders("31001301,31001302");
  EXPECT_EQ(bot.LastEventIds, "31001301,31001302");
  EXPECT_EQ(bot.DM->dbOrders.RecordCount(), 2);

  // With an event without an order of this bot, every call loads afresh.
  const std::string list = "31001301,31001302,31001303,31001304";
  bot.LoadBotOrders(list);
  EXPECT_EQ(bot.LastEventIds, "31001301");
  AddOrder(3, "31001303", "new_0000000000303", std::nullopt, "2030-01-01 12:00:00");
  bot.LoadBotOrders(list);
  EXPECT_EQ(bot.LastEventIds, "31001301,31001303");
  EXPECT_EQ(bot.DM->dbOrders.RecordCount(), 2);

  bot.LoadBotOrders("31009999");
  EXPECT_EQ(bot.LastEventIds, "");
  EXPECT_EQ(bot.DM->dbOrders.RecordCount(), 0);
  bot.LoadBotOrders("");
  EXPECT_EQ(bot.LastEventIds, "");
}

}  // namespace
}  // namespace varnel
