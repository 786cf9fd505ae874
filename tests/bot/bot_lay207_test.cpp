// The lay strategy against a real server and scripted exchanges: its listing requests, the walk of
// the market list round by round, the settlement of placed orders and the clean-up around it.
#include "bot/bot_lay207.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot_fixture.h"
#include "bot/lay_bot_factory.h"
#include "bot/store_faults.h"
#include "common/date_time.h"
#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "exchange/json_writer.h"
#include "exchange/scripted_io.h"
#include "store/pg_connection.h"
#include "support/error_lines.h"

namespace varnel {
namespace {

using testing::Script;

constexpr double kHour = 1.0 / 24.0;
constexpr char kBotName[] = "lay207";

// The strategy with a record of what it handed to the base class and of the order of its steps.
class LayBot : public TBotLay207 {
 public:
  using TBotLay207::TBotLay207;

  // The events of the markets handed to the base's order placing, in the order of the walk.
  std::vector<std::string> Placed;
  std::vector<std::string> Steps;
  // Called with each market before its orders are placed.
  std::function<void(LayBot&)> BeforeMarket;

  void PlaceMarketBets(TBFMarket& market) override {
    Placed.push_back(market.Event->Id);
    if (BeforeMarket) BeforeMarket(*this);
    TBotLay207::PlaceMarketBets(market);
  }
  bool OrdersOut() const {
    for (const TBFOperation* op : OrderOps) {
      if (op->Busy()) return true;
    }
    return false;
  }
  void HourlyTask() override {
    Steps.push_back(EventsOp->Busy() ? "hourly task after the listing" : "hourly task");
    TBotLay207::HourlyTask();
    Steps.push_back(ClearedOp->Busy() ? "settlement asked" : "settlement not asked");
  }
  void CleanupOrders(bool settlement_listed) override {
    Steps.push_back(settlement_listed ? "clean-up" : "clean-up without placed rows");
    TBotLay207::CleanupOrders(settlement_listed);
  }
  bool CleanupBusy() const { return StaleOrders != nullptr && StaleOrders->Busy(); }
  using TBotLay207::Lookup;
  using TBotLay207::LookUpUnansweredOrders;
  using TBotLay207::UnansweredDeadlines;
};

// --- The scripted exchange ---

struct Market {
  std::string id;
  std::string event;
};

// One market of each event, in the listing order, with ids shaped like the exchange's.
std::vector<Market> MarketsOf(const std::vector<std::string>& events) {
  std::vector<Market> markets;
  for (const std::string& event : events) markets.push_back({"1.2" + event, event});
  return markets;
}

struct Exchange {
  std::vector<Market> markets = {};  // in the order the exchange lists them
  bool events_fail = false;
  bool markets_fail = false;
  std::string cleared = {};  // the elements of clearedOrders
  bool cleared_fails = false;
  // From the second settlement listing on, when either is set: what the exchange settled in the
  // meantime, or that those listings fail.
  std::optional<std::string> cleared_later = std::nullopt;
  bool cleared_later_fails = false;
  std::string current = {};  // the elements of currentOrders
  bool current_fails = false;
};

std::string JsonRpc(const std::string& result) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})";
}

std::string EventJson(const std::string& id) {
  return R"({"id":")" + id + R"(","name":"Home )" + id + R"( v Away )" + id +
         R"(","countryCode":"GB","timezone":"Europe/London","openDate":"2026-12-17T19:45:00.000Z"})";
}

std::string MarketJson(const Market& market) {
  return R"({"marketId":")" + market.id +
         R"(","marketName":"Match Odds","marketStartTime":"2026-12-17T19:45:00.000Z",)"
         R"("totalMatched":1523.5,"runners":[)"
         R"({"selectionId":47972,"runnerName":"Home","handicap":0.0,"sortPriority":1},)"
         R"({"selectionId":47973,"runnerName":"Away","handicap":0.0,"sortPriority":2},)"
         R"({"selectionId":58805,"runnerName":"The Draw","handicap":0.0,"sortPriority":3}],)"
         R"("event":)" +
         EventJson(market.event) + "}";
}

std::string Method(const std::string& operation) {
  return "SportsAPING/v1.0/" + operation;
}

// Answers by the operation the request names; the market catalogue only for the events asked for.
// `settlement_listings` counts the settlement listings answered so far.
Script::Reply Answer(const Exchange& exchange, const std::string& body, int& settlement_listings) {
  const TJSONDoc request = TJSONDoc::parse(body);
  const std::string method = request.value("method", std::string());
  if (method == Method("listEvents")) {
    if (exchange.events_fail) return {"", "TOO_MUCH_DATA"};
    std::string result;
    std::set<std::string> seen;
    for (const Market& market : exchange.markets) {
      if (!seen.insert(market.event).second) continue;
      result += (result.empty() ? "" : ",") + std::string(R"({"event":)") +
                EventJson(market.event) + R"(,"marketCount":1})";
    }
    return {JsonRpc("[" + result + "]"), ""};
  }
  if (method == Method("listMarketCatalogue")) {
    if (exchange.markets_fail) return {"", "TOO_MUCH_DATA"};
    const TJSONDoc::json_pointer at("/params/filter/eventIds");
    const TJSONDoc asked = request.contains(at) ? request.at(at) : TJSONDoc::array();
    std::string result;
    for (const Market& market : exchange.markets) {
      if (std::find(asked.begin(), asked.end(), TJSONDoc(market.event)) == asked.end()) continue;
      result += (result.empty() ? "" : ",") + MarketJson(market);
    }
    return {JsonRpc("[" + result + "]"), ""};
  }
  if (method == Method("listClearedOrders")) {
    const bool later = settlement_listings++ > 0 &&
                       (exchange.cleared_later.has_value() || exchange.cleared_later_fails);
    if (later ? exchange.cleared_later_fails : exchange.cleared_fails) {
      return {"", "SERVICE_BUSY"};
    }
    // Only the bets asked for, as the exchange filters them.
    const TJSONDoc asked = request.at("params").value("betIds", TJSONDoc::array());
    TJSONDoc cleared = TJSONDoc::array();
    for (const TJSONDoc& order :
         TJSONDoc::parse("[" + (later ? *exchange.cleared_later : exchange.cleared) + "]")) {
      if (std::find(asked.begin(), asked.end(), order.at("betId")) != asked.end()) {
        cleared.push_back(order);
      }
    }
    return {JsonRpc(R"({"clearedOrders":)" + cleared.dump() + R"(,"moreAvailable":false})"), ""};
  }
  if (method == Method("listCurrentOrders")) {
    if (exchange.current_fails) return {"", "SERVICE_BUSY"};
    return {JsonRpc(R"({"currentOrders":[)" + exchange.current + R"(],"moreAvailable":false})"),
            ""};
  }
  if (method == Method("placeOrders")) {
    // Every order is placed, under a bet id made from its reference.
    const std::string ref = request.at("params").value("customerRef", std::string());
    return {testing::PlacedReply(ref, "BET-" + ref.substr(std::min<std::size_t>(4, ref.size()))),
            ""};
  }
  return {"", "UNEXPECTED_REQUEST"};
}

// One settled lay order as listClearedOrders reports it; without a matched date when `matched` is
// empty.
std::string ClearedOrderJson(const std::string& bet_id, const std::string& event,
                             const std::string& outcome, double size, double profit,
                             const std::string& matched) {
  TJSONDoc order = {{"eventTypeId", "1"},   {"eventId", event},      {"marketId", "1.2" + event},
                    {"selectionId", 47972}, {"handicap", 0.0},       {"betId", bet_id},
                    {"side", "LAY"},        {"betOutcome", outcome}, {"priceMatched", 1.5},
                    {"sizeSettled", size},  {"profit", profit}};
  if (!matched.empty()) order["lastMatchedDate"] = matched;
  return order.dump();
}

// A lay order the exchange still holds, fully matched, as listCurrentOrders reports it.
std::string CurrentOrderJson(const std::string& bet_id, const std::string& event) {
  const TJSONDoc order = {{"betId", bet_id},
                          {"marketId", "1.2" + event},
                          {"selectionId", 47972},
                          {"handicap", 0.0},
                          {"priceSize", {{"price", 1.5}, {"size", 10.0}}},
                          {"bspLiability", 0.0},
                          {"side", "LAY"},
                          {"status", "EXECUTION_COMPLETE"},
                          {"persistenceType", "LAPSE"},
                          {"orderType", "LIMIT"},
                          {"placedDate", "2026-12-17T06:00:00.000Z"},
                          {"matchedDate", "2026-12-17T06:00:01.000Z"},
                          {"averagePriceMatched", 1.5},
                          {"sizeMatched", 10.0},
                          {"sizeRemaining", 0.0}};
  return order.dump();
}

// The database's text of a timestamp(0).
std::string PgTime(TDateTime value) {
  std::string text = DateTimeToISO(value);
  text[10] = ' ';
  return text;
}

// --- The fixture: the shared bot fixture (exchange client's globals, scripted pool, database of
// the test's own), with one lay bot at a time ---

class LayBotTest : public testing::BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    // Choosing the wallet sets these for the whole process; later tests get them back.
    saved_debug_ = DebugMode.load();
    saved_dump_ = HTTPDumpLevel.load();
    saved_locale_ = Locale;
    saved_details_ticks_ = AccountDetailsTicks.load();
    saved_funds_ticks_ = AccountFundsTicks.load();
    saved_location_ = DefaultLocation;
  }

  void TearDown() override {
    FreeBot();
    Script::Instance().Set(nullptr);
    DebugMode.store(saved_debug_);
    HTTPDumpLevel.store(saved_dump_);
    Locale = saved_locale_;
    AccountDetailsTicks.store(saved_details_ticks_);
    AccountFundsTicks.store(saved_funds_ticks_);
    DefaultLocation = saved_location_;
    BotFixture::TearDown();
  }

  struct BotRow {
    std::string sport = "1";
    std::string market = "MATCH_ODDS";
    int window = 12;
    bool params = true;  // one parameter row: runner position 0 at odds 3, one bet
  };

  // Inserts a bots row of a name of its own, with its parameter rows, then creates the bot, which
  // finds that row. The bot stores its orders without sending them, with a liability of 10 a bet.
  LayBot& NewLayBot(const BotRow& row) {
    FreeBot();
    bot_name_ = "lay207_" + std::to_string(++bots_made_);
    bot_id_ = Value(
        "insert into bots (name, sport, market_type, wallet, EventsSelectWindow) "
        "select $1, s.id, m.id, $2::smallint, $3::integer from sports s, market_types m "
        "where s.bf_id = $4 and m.name = $5 returning id",
        {bot_name_, "1", std::to_string(row.window), row.sport, row.market});
    if (row.params) {
      Sql("insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) "
          "values ($1, $2, $3, $4, $5)",
          {bot_id_, "0", "false", "3", "1"});
    }
    bot_ = std::make_unique<LayBot>(-1, row.market, row.sport, 1, bot_name_);
    bot_->SetTestMode(true);
    bot_->Liability = 10 * 10000;
    return *bot_;
  }
  LayBot& NewLayBot() { return NewLayBot(BotRow{}); }

  // The bot's row as the wallet's sharing sees it: "pending_events|events_ahead".
  std::string DemandAndAllocation() {
    return Value("select pending_events || '|' || events_ahead from bots where id = $1", {bot_id_});
  }

  void Answering(const Exchange& exchange) {
    Script::Instance().Set([exchange, listings = 0](const std::string& body, int) mutable {
      return Answer(exchange, body, listings);
    });
  }

  bool Idle() const {
    return !bot_->EventsOp->Busy() && !bot_->MarketsOp->Busy() && !bot_->ClearedOp->Busy() &&
           !bot_->CleanupBusy();
  }
  void WaitIdle() {
    ASSERT_TRUE(ServeUntil([this] { return Idle(); }));
  }

  void StartWith(const Exchange& exchange) {
    Answering(exchange);
    bot_->Start();
    WaitIdle();
  }

  // The parameters of the requests sent for `operation`, in the order they came.
  static std::vector<TJSONDoc> Requests(const std::string& operation) {
    std::vector<TJSONDoc> params;
    for (const std::string& body : Script::Instance().Bodies()) {
      const TJSONDoc request = TJSONDoc::parse(body);
      if (request.value("method", std::string()) == Method(operation)) {
        params.push_back(request.value("params", TJSONDoc::object()));
      }
    }
    return params;
  }

  // Stops and frees the bot once its listings are done. The session is the test's own, so there
  // is nothing to log out from; the next bot finds it open again.
  void FreeBot() {
    if (!bot_) return;
    ServeUntil([this] { return Idle(); });
    const std::string token = SessionToken();
    SetSessionToken("");
    bot_->Stop();
    bot_.reset();
    SetSessionToken(token);
  }

  // Rows as "a|b|c" lines.
  std::vector<std::string> Lines(const std::string& sql, const TPgValues& values = {}) {
    const TPgResult result = Sql(sql, values);
    std::vector<std::string> lines;
    for (int row = 0; row < result.Rows(); ++row) {
      std::string line;
      for (int column = 0; column < result.Columns(); ++column) {
        line += column > 0 ? "|" : "";
        line += result.IsNull(row, column) ? "NULL" : std::string(result.Value(row, column));
      }
      lines.push_back(line);
    }
    return lines;
  }
  std::string RowPendingEvents() {
    return Value("select pending_events from bots where id = $1", {bot_id_});
  }
  // A placed order (profit 0 unless given) of the current bot.
  void AddPlacedOrder(const std::string& bet_id, const std::string& event, TDateTime match_time,
                      const std::string& profit = "0") {
    AddOrder(std::stoi(bot_id_), event, bet_id, profit, PgTime(match_time));
  }
  // One error line of the bot, at `where` and with `code`, when `where` is given; none otherwise.
  void ExpectSaidOnce(const testing::CapturedErrorLines& errors, const std::string& where,
                      const std::string& code) {
    const std::vector<std::string> lines = errors.Lines();
    if (where.empty()) {
      EXPECT_TRUE(lines.empty()) << errors.Text();
      return;
    }
    EXPECT_EQ(lines.size(), 1u) << errors.Text();
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("Bot #" + bot_id_ + " " + where), std::string::npos) << line;
      EXPECT_NE(line.find(code), std::string::npos) << line;
    }
  }
  std::string OrderCount(const std::string& pattern) {
    return Value("select count(*) from orders where bot = $1 and bf_id like $2",
                 {bot_id_, pattern});
  }

  // The bots' start lines stay out of the test's output.
  testing::CoutCapture out_;
  std::unique_ptr<LayBot> bot_;
  std::string bot_id_;
  std::string bot_name_;
  int bots_made_ = 0;
  bool saved_debug_ = false;
  std::int32_t saved_dump_ = 0;
  std::string saved_locale_;
  std::int32_t saved_details_ticks_ = 0;
  std::int32_t saved_funds_ticks_ = 0;
  TBFAPINGEndpointLocationType saved_location_ = bfltUK;
};

// --- Event order ---

TEST(CompareMarketsByEventTest, ComparesEventIdsAsBytes) {
  struct Case {
    std::string first;
    std::string second;
    std::int32_t result;
  };
  const Case cases[] = {
      {"123", "1234", -1},   {"1234", "124", -1}, {"123", "124", -1}, {"124", "1234", 1},
      {"30001", "30001", 0}, {"", "1", -1},       {"9", "10", 1},     {"Z1", "a1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " against " + c.second);
    TBFMarket first(nullptr);
    TBFMarket second(nullptr);
    first.Event->SetId(c.first);
    second.Event->SetId(c.second);
    EXPECT_EQ(CompareMarketsByEvent(&first, &second), c.result);
    EXPECT_EQ(CompareMarketsByEvent(&second, &first), -c.result);
  }
}

// --- Construction and the listings ---

TEST_F(LayBotTest, TheFactoryCreatesTheLayBot) {
  bot_id_ = Value(
      "insert into bots (name, sport, market_type, wallet) "
      "select $1, s.id, m.id, $2::smallint from sports s, market_types m "
      "where s.bf_id = $3 and m.name = $4 returning id",
      {kBotName, "1", "1", "OVER_UNDER_25"});
  std::unique_ptr<TEntryBot> made = CreateBotLay207(-1, "OVER_UNDER_25", "1", 1, kBotName);
  auto* lay = dynamic_cast<TBotLay207*>(made.get());
  ASSERT_NE(lay, nullptr);
  EXPECT_EQ(made->Name(), kBotName);
  EXPECT_EQ(std::to_string(lay->BotId), bot_id_);
  EXPECT_EQ(lay->MarketIndex, 0);
  EXPECT_EQ(lay->EventsOp->Operation, bfboListEvents);
  EXPECT_EQ(lay->MarketsOp->Operation, bfboListMarketCatalogue);
  EXPECT_EQ(lay->ClearedOp->Operation, bfboListClearedOrders);
  EXPECT_EQ(lay->ClearedOp->BetStatus, bsSETTLED);
  made.reset();
}

TEST_F(LayBotTest, ListingRequestsCarryTheBotsSportMarketTypeAndProjection) {
  struct Case {
    BotRow row;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {{"1", "MATCH_ODDS", 12, true}, {"30002", "30001"}},
      {{"7", "WIN", 3, true}, {"31950145", "31950144", "31950146"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.sport + " " + c.row.market);
    LayBot& bot = NewLayBot(c.row);
    StartWith({MarketsOf(c.listed)});
    EXPECT_NE(out_.Text().find("Bot #" + bot_id_ + " " + bot_name_ + " started\n"),
              std::string::npos);

    const std::vector<TJSONDoc> events = Requests("listEvents");
    ASSERT_EQ(events.size(), 1u);
    const TJSONDoc& filter = events[0].at("filter");
    EXPECT_EQ(filter.at("eventTypeIds"), TJSONDoc::array({c.row.sport}));
    EXPECT_EQ(filter.at("marketTypeCodes"), TJSONDoc::array({c.row.market}));
    EXPECT_EQ(filter.at("marketStartTime").at("from"), DateTimeToISO(bot.CurrentHour));
    EXPECT_EQ(filter.at("marketStartTime").at("to"),
              DateTimeToISO(bot.CurrentHour + c.row.window * kHour));

    const std::vector<TJSONDoc> markets = Requests("listMarketCatalogue");
    ASSERT_EQ(markets.size(), 1u);
    EXPECT_EQ(markets[0].at("filter").at("marketTypeCodes"), TJSONDoc::array({c.row.market}));
    EXPECT_FALSE(markets[0].at("filter").contains("eventTypeIds"));
    TJSONDoc listed = TJSONDoc::array();
    for (const std::string& event : c.listed) listed.push_back(event);
    EXPECT_EQ(markets[0].at("filter").at("eventIds"), listed);
    EXPECT_EQ(markets[0].at("marketProjection"),
              TJSONDoc::array({"EVENT", "MARKET_START_TIME", "RUNNER_DESCRIPTION"}));

    // The market list arrives sorted by event, every market waiting for a bet.
    std::vector<std::string> sorted = c.listed;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const std::string& event : sorted) joined += (joined.empty() ? "" : ",") + event;
    EXPECT_EQ(bot.JoinMarketEventIds(","), joined);
    EXPECT_EQ(bot.PendingEvents, static_cast<std::int32_t>(c.listed.size()));
    EXPECT_EQ(RowPendingEvents(), std::to_string(c.listed.size()));
  }
}

TEST_F(LayBotTest, ListsEventsFromTheCurrentHourToTheEndOfTheWindow) {
  struct Case {
    TDateTime hour;
    std::int32_t window;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {EncodeDateTime(2026, 12, 15, 14, 0, 0, 0), 12, "2026-12-15T14:00:00", "2026-12-16T02:00:00"},
      {EncodeDateTime(2026, 12, 31, 23, 0, 0, 0), 24, "2026-12-31T23:00:00", "2027-01-01T23:00:00"},
      {EncodeDateTime(2027, 3, 28, 0, 0, 0, 0), 1, "2027-03-28T00:00:00", "2027-03-28T01:00:00"},
  };
  LayBot& bot = NewLayBot();
  Answering(Exchange{});
  std::size_t listings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " and " + std::to_string(c.window) + " hours");
    bot.CurrentHour = c.hour;
    bot.EventsSelectWindow = c.window;
    bot.RequestMarkets();
    bot.RequestMarkets();  // the listing is out: nothing more is sent
    WaitIdle();
    const std::vector<TJSONDoc> events = Requests("listEvents");
    ASSERT_EQ(events.size(), ++listings);
    EXPECT_EQ(events.back().at("filter").at("marketStartTime"),
              TJSONDoc({{"from", c.from}, {"to", c.to}}));
  }
}

TEST_F(LayBotTest, AFailedOrEmptyListingLeavesNothingPendingAndTheNextRoundListsAgain) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::size_t market_requests;
    std::string said;  // the error line's place and request; empty: no line
  };
  const Case cases[] = {
      {"the events listing fails",
       {MarketsOf({"30001", "30002"}), true, false, "", false},
       0,
       "event listing: listEvents failed: "},
      {"no event is listed", {{}, false, false, "", false}, 0, ""},
      {"the market catalogue fails",
       {MarketsOf({"30001", "30002"}), false, true, "", false},
       1,
       "market catalogue: listMarketCatalogue failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedErrorLines errors;
    LayBot& bot = NewLayBot();
    StartWith(c.exchange);
    // A failure is said in one line with the exchange's error code; an empty listing is none.
    ExpectSaidOnce(errors, c.said, "TOO_MUCH_DATA");
    EXPECT_EQ(Requests("listEvents").size(), 1u);
    EXPECT_EQ(Requests("listMarketCatalogue").size(), c.market_requests);
    EXPECT_EQ(bot.MarketsOp->ItemCount(), 0);
    EXPECT_EQ(bot.PendingEvents, 0);
    EXPECT_EQ(RowPendingEvents(), "0");
    // Nothing is pending, so even a round without an allocation lists again.
    bot.EventsAhead = 0;
    bot.RunRound();
    EXPECT_TRUE(bot.EventsOp->Busy());
    WaitIdle();
    EXPECT_EQ(Requests("listEvents").size(), 2u);
    EXPECT_TRUE(bot.Placed.empty());
  }
}

// --- The start and the hourly settlement ---

TEST_F(LayBotTest, StartAsksForSettledResultsBeforeTheFirstListing) {
  struct Case {
    const char* name;
    bool placed_before_the_hour;
    std::vector<std::string> steps_at_start;
    std::vector<std::string> steps_at_end;
    std::size_t settlement_requests;
  };
  const Case cases[] = {
      {"a placed order matched before the current hour",
       true,
       {"hourly task", "settlement asked"},
       {"hourly task", "settlement asked", "clean-up"},
       1},
      {"no placed order up to the current hour",
       false,
       {"hourly task", "clean-up", "settlement not asked"},
       {"hourly task", "clean-up", "settlement not asked"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    const TDateTime hour = bot.CurrentHour;
    // Placed after the current hour: not asked for yet. A discarded order: the clean-up's.
    const std::string later = bot_id_ + "242604946";
    AddPlacedOrder(later, "30002", hour + 2 * kHour);
    AddPlacedOrder("del-new_000000000" + bot_id_, "30003", hour + 2 * kHour);
    const std::string earlier = bot_id_ + "242604945";
    if (c.placed_before_the_hour) AddPlacedOrder(earlier, "30001", hour - kHour);
    Answering({MarketsOf({"30004"})});
    bot.Start();
    EXPECT_EQ(bot.Steps, c.steps_at_start);
    EXPECT_TRUE(bot.EventsOp->Busy());  // the listing was asked for after the settlement
    WaitIdle();
    EXPECT_EQ(bot.Steps, c.steps_at_end);
    const std::vector<TJSONDoc> settlements = Requests("listClearedOrders");
    ASSERT_EQ(settlements.size(), c.settlement_requests);
    if (!settlements.empty()) {
      EXPECT_EQ(settlements[0].at("betIds"), TJSONDoc::array({earlier}));
      EXPECT_EQ(settlements[0].at("betStatus"), "SETTLED");
    }
    EXPECT_EQ(OrderCount("del%"), "0");
    EXPECT_EQ(OrderCount(later), "1");
    EXPECT_EQ(Requests("listMarketCatalogue").size(), 1u);
  }
}

TEST_F(LayBotTest, StoresSettledResultsThenCleansUp) {
  struct Case {
    const char* name;
    bool fails;
  };
  const Case cases[] = {{"answered", false}, {"failed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    const TDateTime hour = bot.CurrentHour;
    const std::string two_before = PgTime(hour - 2 * kHour);
    const std::string three_before = PgTime(hour - 3 * kHour);
    const std::string two_after = PgTime(hour + 2 * kHour);
    // Bet ids of this bot's own: the table is shared by the cases.
    const auto bet = [&](int n) { return bot_id_ + "00" + std::to_string(n); };
    // Asked for: placed, unsettled, matched up to the current hour; bet 4 is also past the
    // clean-up delay. Not asked for: bet 5 starts later, bet 6 is settled already.
    AddPlacedOrder(bet(3), "30003", hour - 2 * kHour);
    AddPlacedOrder(bet(1), "30001", hour - 2 * kHour);
    AddPlacedOrder(bet(4), "30004", hour - 13 * kHour);
    AddPlacedOrder(bet(2), "30002", hour - 2 * kHour);
    AddPlacedOrder(bet(5), "30005", hour + 2 * kHour);
    AddPlacedOrder(bet(6), "30006", hour - 3 * kHour, "7");
    const std::string matched = DateTimeToISO(hour - 3 * kHour) + ".000Z";
    Exchange exchange;
    exchange.cleared_fails = c.fails;
    exchange.cleared = ClearedOrderJson(bet(3), "30003", "WON", 10, 0, matched) + "," +
                       ClearedOrderJson(bet(1), "30001", "LOST", 10, -5, matched) + "," +
                       ClearedOrderJson(bet(2), "30002", "WON", 2.5, 2.5, "");
    Answering(exchange);
    bot.Start();
    // The clean-up waits for the answer.
    EXPECT_EQ(OrderCount(bet(4)), "1");
    WaitIdle();
    const std::vector<TJSONDoc> settlements = Requests("listClearedOrders");
    // Bet 4, past the delay and not held, is asked for once more among the settled bets.
    ASSERT_EQ(settlements.size(), c.fails ? 1u : 2u);
    EXPECT_EQ(settlements[0].at("betIds"), TJSONDoc::array({bet(1), bet(2), bet(3), bet(4)}));
    if (!c.fails) {
      EXPECT_EQ(settlements[1].at("betIds"), TJSONDoc::array({bet(4)}));
    }
    // Profit -5 with a matched date: profit, settled size and matched time. Without a matched
    // date the time stays; profit 0 leaves the row as it was; bet 4, not in the answer, is left
    // to the clean-up that follows the answer.
    const std::vector<std::string> answered = {
        bet(1) + "|-5|10|" + three_before, bet(2) + "|2.5|2.5|" + two_before,
        bet(3) + "|0|10|" + two_before, bet(5) + "|0|10|" + two_after,
        bet(6) + "|7|10|" + three_before};
    // Without the hour's settlements no placed row goes, not even one past the delay.
    const std::vector<std::string> unanswered = {
        bet(1) + "|0|10|" + two_before, bet(2) + "|0|10|" + two_before,
        bet(3) + "|0|10|" + two_before, bet(4) + "|0|10|" + PgTime(hour - 13 * kHour),
        bet(5) + "|0|10|" + two_after,  bet(6) + "|7|10|" + three_before};
    EXPECT_EQ(Lines("select bf_id, profit, bet_size, match_time from orders where bot = $1 "
                    "order by bf_id",
                    {bot_id_}),
              c.fails ? unanswered : answered);
    EXPECT_EQ(bot.Steps,
              (std::vector<std::string>{"hourly task", "settlement asked",
                                        c.fails ? "clean-up without placed rows" : "clean-up"}));
  }
}

TEST_F(LayBotTest, ThePlacedRowOfABetWhoseSettlementIsNotRecordedStays) {
  // What the settlement listing asked after the lookup of current orders answers.
  enum class Later { kAsFirst, kSettled, kSettledWithoutProfit, kFails };
  struct Case {
    const char* name;
    bool cleared_fails;  // the hour's settlement listing fails (SERVICE_BUSY)
    bool held;           // the exchange lists the bet among its current orders
    bool current_fails;  // the clean-up's lookup of current orders fails
    bool kept;
    std::vector<std::string> said;  // parts of the error lines written, one line each
    Later later = Later::kAsFirst;
  };
  const Case cases[] = {
      {"the settlement listing fails",
       true,
       false,
       false,
       true,
       {"settlement listing: listClearedOrders failed: ", "SERVICE_BUSY"}},
      {"the bet is matched but not yet settled", false, true, false, true, {}},
      {"the lookup of current orders fails",
       false,
       false,
       true,
       true,
       {"clean-up: listCurrentOrders failed: ", "SERVICE_BUSY"}},
      {"the bet is neither settled nor held", false, false, false, false, {}},
      {"the bet settles between the settlement listing and the lookup",
       false,
       false,
       false,
       true,
       {},
       Later::kSettled},
      // Nothing to record: it goes as a bet that never matched, rather than being asked for hourly.
      {"the bet settles without profit between the settlement listing and the lookup",
       false,
       false,
       false,
       false,
       {},
       Later::kSettledWithoutProfit},
      {"the second settlement listing fails",
       false,
       false,
       false,
       true,
       {"clean-up: listClearedOrders failed: ", "SERVICE_BUSY"},
       Later::kFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedErrorLines errors;
    LayBot& bot = NewLayBot();
    const TDateTime hour = bot.CurrentHour;
    // Past the clean-up delay of 12 hours, and another well within it.
    const std::string old_bet = bot_id_ + "0071";
    const std::string recent_bet = bot_id_ + "0072";
    AddPlacedOrder(old_bet, "30071", hour - 13 * kHour);
    AddPlacedOrder(recent_bet, "30072", hour - 2 * kHour);
    Exchange exchange;
    exchange.cleared_fails = c.cleared_fails;
    exchange.current_fails = c.current_fails;
    if (c.held) exchange.current = CurrentOrderJson(old_bet, "30071");
    const std::string matched = DateTimeToISO(hour - 13 * kHour) + ".000Z";
    const std::string loss = ClearedOrderJson(old_bet, "30071", "LOST", 10, -10, matched);
    if (c.later == Later::kSettled) exchange.cleared_later = loss;
    if (c.later == Later::kSettledWithoutProfit) {
      exchange.cleared_later = ClearedOrderJson(old_bet, "30071", "WON", 10, 0, matched);
    }
    exchange.cleared_later_fails = c.later == Later::kFails;
    StartWith(exchange);

    const std::vector<TJSONDoc> lookups = Requests("listCurrentOrders");
    const std::vector<TJSONDoc> settlements = Requests("listClearedOrders");
    if (c.cleared_fails) {
      EXPECT_TRUE(lookups.empty());
      EXPECT_EQ(settlements.size(), 1u);
    } else {
      // Exactly the rows about to go are asked for; those the exchange does not hold are asked
      // for once more among the settled bets, after the lookup.
      ASSERT_EQ(lookups.size(), 1u);
      EXPECT_EQ(lookups[0].at("betIds"), TJSONDoc::array({old_bet}));
      EXPECT_EQ(settlements.size(), c.held || c.current_fails ? 1u : 2u);
      if (settlements.size() == 2) {
        EXPECT_EQ(settlements[1].at("betIds"), TJSONDoc::array({old_bet}));
      }
    }
    EXPECT_EQ(OrderCount(old_bet), c.kept ? "1" : "0");
    if (c.later == Later::kSettled) {
      // Its settlement is written where the hour's listing would have written it.
      EXPECT_EQ(
          Lines("select profit, bet_size, match_time from orders where bf_id = $1", {old_bet}),
          (std::vector<std::string>{"-10|10|" + PgTime(hour - 13 * kHour)}));
    }
    EXPECT_EQ(OrderCount(recent_bet), "1");
    if (c.said.empty()) {
      ExpectSaidOnce(errors, "", "");
    } else {
      ExpectSaidOnce(errors, c.said[0], c.said[1]);
    }
    if (!c.kept) continue;

    // The next hour the bet has settled: its loss is recorded on the row that was kept.
    exchange = Exchange{};
    exchange.cleared = loss;
    Answering(exchange);
    bot.CurrentHour = hour + kHour;
    bot.HourlyTask();
    WaitIdle();
    EXPECT_EQ(Lines("select profit from orders where bf_id = $1", {old_bet}),
              (std::vector<std::string>{"-10"}));
  }
}

// A listing of the hour still out when the next hour comes (it began shortly before; its paging is
// bounded in time) is said in one line and asked again for the new hour, never waited for in
// silence: waited for, the new hour would pass without its settlement and clean-up. The late
// answer of the dropped listing is not acted on; the new one records the settlement.
TEST_F(LayBotTest, AListingStillOutAtTheNextHourIsSaidAndAskedAgain) {
  const struct Case {
    const char* name;
    bool hourly;         // the hour's settlement listing; else the clean-up's lookup
    const char* method;  // what is asked again
    const char* where;
    const char* said;
  } cases[] = {
      {"the settlement listing", true, "listClearedOrders", "settlement listing",
       "the last listing has not ended by the new hour; dropped and asked again"},
      {"the clean-up's lookup", false, "listCurrentOrders", "clean-up",
       "the last lookup of placed orders has not ended by the new hour; dropped and asked again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    StartWith(Exchange{});
    testing::CapturedErrorLines errors;
    const TDateTime hour = bot.CurrentHour;
    const std::string bet = bot_id_ + "0081";
    AddPlacedOrder(bet, "30081", hour - 13 * kHour);
    Exchange exchange;
    exchange.cleared = ClearedOrderJson(bet, "30081", "LOST", 10, -10, "");
    Answering(exchange);
    Script::Instance().Hold();
    const auto next_hour = [&] { c.hourly ? bot.HourlyTask() : bot.CleanupOrders(true); };
    next_hour();
    ASSERT_TRUE(Script::Instance().WaitForRequests(1));
    bot.CurrentHour = hour + kHour;
    next_hour();
    EXPECT_TRUE(Script::Instance().WaitForRequests(2));
    Script::Instance().Release();
    WaitIdle();
    EXPECT_EQ(Requests(c.method).size(), 2u);
    EXPECT_EQ(Lines("select profit from orders where bf_id = $1", {bet}),
              (std::vector<std::string>{"-10"}));
    ExpectSaidOnce(errors, c.where, c.said);
  }
}

// --- The walk ---

struct Round {
  std::int32_t allocation;
  std::vector<std::string> placed;  // the events of the markets bet, in order
  std::int32_t market_index;
  std::int32_t pending;
  bool lists_again;
  std::optional<std::int32_t> pending_before = std::nullopt;
};

struct WalkCase {
  const char* name;
  std::vector<std::string> listed;   // one market of each event, in the listing order
  std::vector<std::string> ordered;  // events with an order of the bot
  std::int32_t pending;              // after the listing
  std::vector<Round> rounds;
};

TEST_F(LayBotTest, WalksTheMarketListRoundByRound) {
  const WalkCase cases[] = {
      {"five markets without orders, two a round",
       {"30004", "30002", "30005", "30001", "30003"},
       {},
       5,
       {{2, {"30001", "30002"}, 2, 3, false},
        {2, {"30003", "30004"}, 4, 1, false},
        {2, {"30005"}, 0, 0, true}}},
      {"a round without an allocation examines nothing",
       {"30001", "30002", "30003"},
       {},
       3,
       {{0, {}, 0, 3, false},
        {2, {"30001", "30002"}, 2, 1, false},
        {0, {}, 2, 1, false},
        {-1, {}, 2, 1, false},
        {1, {"30003"}, 0, 0, true}}},
      {"every listed event has an order: a round without an allocation lists again",
       {"30001", "30002"},
       {"30002", "30001"},
       0,
       {{0, {}, 0, 0, true}}},
      {"markets whose events have orders are skipped and cost nothing",
       {"30001", "30002", "30003", "30004", "30005"},
       {"30002", "30004"},
       3,
       {{2, {"30001", "30003"}, 3, 1, false}, {2, {"30005"}, 0, 0, true}}},
      {"ten markets, three with orders",
       {"30007", "30003", "30010", "30001", "30006", "30002", "30009", "30005", "30008", "30004"},
       {"30003", "30006", "30009"},
       7,
       {{10, {"30001", "30002", "30004", "30005", "30007", "30008", "30010"}, 0, 0, true}}},
      {"more markets bet than were pending",
       {"30001", "30002", "30003"},
       {},
       3,
       {{3, {"30001", "30002", "30003"}, 0, -1, true, 2}}},
      {"event ids sort as bytes",
       {"124", "1234", "123"},
       {},
       3,
       {{3, {"123", "1234", "124"}, 0, 0, true}}},
      {"the search for an event's order ignores letter case",
       {"ev7", "EV7", "30001"},
       {"ev7"},
       2,
       // EV7's market is found under ev7's order; the list is then done with one event counted.
       {{5, {"30001"}, 0, 0, true}}},
  };
  int bet = 0;
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    for (const std::string& event : c.ordered) {
      AddPlacedOrder("3124260" + std::to_string(bet++), event, bot.CurrentHour + 24 * kHour);
    }
    StartWith({MarketsOf(c.listed)});
    EXPECT_EQ(bot.PendingEvents, c.pending);
    EXPECT_EQ(RowPendingEvents(), std::to_string(c.pending));
    EXPECT_EQ(bot.MarketIndex, 0);
    int number = 0;
    for (const Round& round : c.rounds) {
      SCOPED_TRACE("round " + std::to_string(++number));
      bot.Placed.clear();
      if (round.pending_before) bot.PendingEvents = *round.pending_before;
      bot.EventsAhead = round.allocation;
      const std::size_t listings = Requests("listEvents").size();
      bot.RunRound();
      EXPECT_EQ(bot.Placed, round.placed);
      EXPECT_EQ(bot.MarketIndex, round.market_index);
      EXPECT_EQ(bot.PendingEvents, round.pending);
      EXPECT_EQ(bot.EventsAhead, round.allocation - static_cast<std::int32_t>(round.placed.size()));
      EXPECT_EQ(bot.EventsOp->Busy(), round.lists_again);
      WaitIdle();
      EXPECT_EQ(Requests("listEvents").size(), listings + (round.lists_again ? 1 : 0));
    }
  }
}

TEST_F(LayBotTest, TheEndOfTheListWithEventsStillPendingCountsTheListAsDone) {
  struct Case {
    const char* name;
    std::vector<Market> markets;
    std::vector<std::string> ordered;
    bool params;
    std::int32_t pending;  // after the listing
    std::int32_t allocation;
    std::vector<std::string> placed;
  };
  const std::vector<Market> two_of_one_event = {
      {"1.100003", "30002"}, {"1.100002", "30001"}, {"1.100001", "30001"}};
  const Case cases[] = {
      {"an event with two markets and an order",
       two_of_one_event,
       {"30001"},
       true,
       2,
       2,
       {"30002"}},
      {"the allocation runs out on the last market",
       two_of_one_event,
       {"30001"},
       true,
       2,
       1,
       {"30002"}},
      {"a bot without parameter rows",
       MarketsOf({"30001", "30002"}),
       {},
       false,
       2,
       2,
       {"30001", "30002"}},
  };
  int bet = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotRow row;
    row.params = c.params;
    LayBot& bot = NewLayBot(row);
    for (const std::string& event : c.ordered) {
      AddPlacedOrder("3124260" + std::to_string(bet++), event, bot.CurrentHour + 24 * kHour);
    }
    StartWith({c.markets});
    ASSERT_EQ(bot.PendingEvents, c.pending);
    bot.EventsAhead = c.allocation;
    bot.RunRound();
    EXPECT_EQ(bot.Placed, c.placed);
    // Nothing is left to walk: the demand is withdrawn in the bot and its row, and the next
    // listing is asked for at once.
    EXPECT_EQ(bot.MarketIndex, 0);
    EXPECT_EQ(bot.PendingEvents, 0);
    EXPECT_EQ(RowPendingEvents(), "0");
    EXPECT_TRUE(bot.EventsOp->Busy());
    WaitIdle();
    EXPECT_EQ(Requests("listEvents").size(), 2u);
    EXPECT_GE(Requests("listMarketCatalogue").size(), 2u);
  }
}

// --- A round that fails ---

TEST_F(LayBotTest, AFailedRoundNeverLaysAgainAMarketItAlreadyLaid) {
  struct Case {
    const char* name;
    bool end_session;    // the bot's store session ends just before the second market
    bool refuse_second;  // the store refuses the second market's second order, sent its first
    std::vector<std::string> laid;  // market:selection of every order sent, sorted
  };
  const Case cases[] = {
      {"the store session ends before the second market",
       true,
       false,
       {"1.230001:47972", "1.230001:47973", "1.230002:47972", "1.230002:47973", "1.230003:47972",
        "1.230003:47973"}},
      {"the store refuses the second market's second order",
       false,
       true,
       {"1.230001:47972", "1.230001:47973", "1.230002:47972", "1.230003:47972", "1.230003:47973"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    bot.SetTestMode(false);
    // Two orders a market, at a liability of 10 each.
    Sql("insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) "
        "values ($1, 1, false, 4, 1)",
        {bot_id_});
    Sql("update bots set liability = 10 where id = $1", {bot_id_});
    StartWith({MarketsOf({"30001", "30002", "30003"})});
    ASSERT_EQ(RowPendingEvents(), "3");
    const auto allocate = [&] {
      Sql("update bots set events_ahead = 0 where id = $1", {bot_id_});
      Sql("update bots set events_ahead = 3 where id = $1", {bot_id_});
    };

    allocate();
    bool ended = false;
    bot.BeforeMarket = [&](LayBot& b) {
      if (!c.end_session || ended || b.Placed.size() != 2) return;
      ended = true;
      testing::EndServerSession(b.DM->DBConn, *conn_);
    };
    if (c.refuse_second) {
      Sql("create function refuse_order() returns trigger language plpgsql as $$ begin "
          "if new.runner = 47973 and new.event = (select id from events where bf_id = '30002') "
          "then raise exception 'the store refuses this order'; end if; return new; end $$");
      Sql("create trigger refuse_order before insert on orders for each row "
          "execute function refuse_order()");
    }
    // The round's error goes on to the scheduler.
    EXPECT_ANY_THROW(bot.Cycle(nullptr));
    ASSERT_TRUE(ServeUntil([&] { return !bot.OrdersOut(); }));
    if (c.refuse_second) {
      Sql("drop trigger refuse_order on orders");
      Sql("drop function refuse_order()");
    }

    // Every later walk counts the markets with a stored order as bet: the rest of this list, then
    // the next listing, which has the market that failed before it stored anything.
    for (int cycle = 0; cycle < 2; ++cycle) {
      allocate();
      bot.Cycle(nullptr);
      ASSERT_TRUE(ServeUntil([&] { return !bot.OrdersOut(); }));
      WaitIdle();
    }
    EXPECT_GE(Requests("listMarketCatalogue").size(), 2u);
    std::vector<std::string> laid;
    for (const TJSONDoc& order : Requests("placeOrders")) {
      laid.push_back(order.at("marketId").get<std::string>() + ":" +
                     std::to_string(order.at("instructions").at(0).at("selectionId").get<int>()));
    }
    std::sort(laid.begin(), laid.end());
    EXPECT_EQ(laid, c.laid);
    // One row for each order sent, each with its bet id.
    EXPECT_EQ(
        Value("select count(*) from orders where bot = $1 and bf_id like $2", {bot_id_, "BET-%"}),
        std::to_string(c.laid.size()));
    EXPECT_EQ(Value("select count(*) from orders where bot = $1", {bot_id_}),
              std::to_string(c.laid.size()));
  }
}

TEST_F(LayBotTest, AFailedLoadOfTheBotsOrdersLeavesNoMarketWithAnOrderFree) {
  LayBot& bot = NewLayBot();
  AddPlacedOrder("3124269", "30001", bot.CurrentHour + 24 * kHour);
  StartWith({MarketsOf({"30001", "30002", "30003"})});
  ASSERT_EQ(bot.PendingEvents, 2);
  // The list is handled again while the bot's store session has just ended: the load fails.
  testing::EndServerSession(bot.DM->DBConn, *conn_);
  EXPECT_ANY_THROW(bot.OnMarketsListed(bot.MarketsOp.get()));
  // The walk loads them again before it bets anything.
  bot.EventsAhead = 3;
  bot.RunRound();
  EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30002", "30003"}));
}

TEST_F(LayBotTest, AMarketThatKeepsFailingDoesNotHoldUpTheWalk) {
  LayBot& bot = NewLayBot();
  StartWith({MarketsOf({"30001", "30002", "30003"})});
  ASSERT_EQ(bot.PendingEvents, 3);
  // The store will not take the first market's event.
  Sql("create function refuse_event() returns trigger language plpgsql as $$ begin "
      "if new.bf_id = '30001' then raise exception 'the store refuses this event'; end if; "
      "return new; end $$");
  Sql("create trigger refuse_event before insert on events for each row "
      "execute function refuse_event()");
  Sql("update bots set events_ahead = 3 where id = $1", {bot_id_});
  EXPECT_ANY_THROW(bot.Cycle(nullptr));
  Sql("update bots set events_ahead = 3 where id = $1", {bot_id_});
  bot.Cycle(nullptr);
  EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002", "30003"}));
}

TEST_F(LayBotTest, AFailedRoundGivesBackTheDemandSoTheNextAllocationLaysTheRest) {
  struct Case {
    const char* name;
    bool give_back_refused;  // the store refuses the write of the bot's row after the round too
  };
  const Case cases[] = {
      {"the demand is given back at once", false},
      {"the store takes the demand back only at the next cycle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    // Three events for the funds: a stake of 1 from a bank of 1000, all but 3 kept in reserve.
    Sql("update wallets set liability = 0, min_liability = 0.001, min_available = 0.997 "
        "where id = 1");
    const auto balance_written = [&] { bot.DM->WriteWalletFunds(0, 1000 * 10000); };
    StartWith({MarketsOf({"30001", "30002", "30003"})});
    balance_written();
    ASSERT_EQ(DemandAndAllocation(), "0|3");

    // The store refuses the second market's order, once.
    Sql("create function refuse_order() returns trigger language plpgsql as $$ begin "
        "if new.event = (select id from events where bf_id = '30002') "
        "then raise exception 'the store refuses this order'; end if; return new; end $$");
    Sql("create trigger refuse_order before insert on orders for each row "
        "execute function refuse_order()");
    if (c.give_back_refused) {
      Sql("create function refuse_bot_write() returns trigger language plpgsql as $$ begin "
          "raise exception 'bots refused'; end $$");
      Sql("create trigger refuse_bot_write before update on bots for each row "
          "execute function refuse_bot_write()");
    }
    {
      testing::StderrCapture err;
      EXPECT_ANY_THROW(bot.Cycle(nullptr));
      EXPECT_EQ(err.LinesWith("bots refused"), c.give_back_refused ? 1 : 0);
    }
    Sql("drop trigger refuse_order on orders");
    Sql("drop function refuse_order()");
    if (c.give_back_refused) {
      Sql("drop trigger refuse_bot_write on bots");
      Sql("drop function refuse_bot_write()");
      // What the round left of the allocation is still stored.
      ASSERT_EQ(DemandAndAllocation(), "0|3");
    }
    ASSERT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002"}));

    // The store answers again: the first cycle bets nothing on what the failed round left, and
    // the bot asks again for the two events it still counts.
    bot.Cycle(nullptr);
    WaitIdle();
    EXPECT_EQ(bot.Placed.size(), 2u);
    EXPECT_EQ(DemandAndAllocation(), "2|0");

    // Each balance written allocates again: the rest of the list, then the market that failed,
    // which the next listing brings back.
    for (int cycle = 0; cycle < 2; ++cycle) {
      balance_written();
      bot.Cycle(nullptr);
      WaitIdle();
    }
    EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002", "30003", "30002"}));
    EXPECT_EQ(Lines("select e.bf_id, count(*) from orders o join events e on e.id = o.event "
                    "where o.bot = $1 group by e.bf_id order by e.bf_id",
                    {bot_id_}),
              (std::vector<std::string>{"30001|1", "30002|1", "30003|1"}));
    EXPECT_EQ(DemandAndAllocation(), "0|0");
  }
}

// Another session holding a key-share lock on a bots row while the object lives, and, when `end`
// names pg_cancel_backend or pg_terminate_backend, a thread that ends with it the session
// `victim_pid` once that session waits for a lock, which only the held one can make it do.
class KeyShareHeld {
 public:
  KeyShareHeld(const std::string& database, const std::string& bot_id, const char* end,
               const std::string& victim_pid)
      : holder_(testing::TestPgSettings(database)) {
    holder_.Exec("begin");
    holder_.Exec("select id from bots where id = cast($1 as smallint) for key share", {bot_id});
    if (end == nullptr) return;
    ender_ = std::thread([this, database, end, victim_pid] {
      TPgConnection other(testing::TestPgSettings(database));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        ended_ = other
                     .Exec(std::string("select ") + end +
                               "(pid) from pg_stat_activity where pid = cast($1 as integer) "
                               "and wait_event_type = 'Lock'",
                           {victim_pid})
                     .Rows() > 0;
        if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~KeyShareHeld() { Release(); }
  KeyShareHeld(const KeyShareHeld&) = delete;
  KeyShareHeld& operator=(const KeyShareHeld&) = delete;

  // Lets the lock go once the thread is done; true when the thread ended the wait.
  bool Release() {
    if (ender_.joinable()) ender_.join();
    if (holder_.Connected()) holder_.Exec("commit");
    return ended_;
  }

 private:
  TPgConnection holder_;
  std::thread ender_;
  std::atomic<bool> ended_{false};
};

TEST_F(LayBotTest, AnAllocationWhoseClosingWriteFailsIsNeverLaidAgain) {
  // The wallet's share is one event; after the round laid it, the cycle's closing write of the
  // row, which hands the spent allocation back as events_ahead 0 with the heartbeat, fails once.
  // The lock before the write is kept waiting by another session's key-share lock, which plain
  // updates pass, until the wait is cancelled, times out, or the bot's session is ended.
  struct Case {
    const char* name;
    bool write_refused;
    const char* lock_ended_by;  // with the lock held: how its wait ends; none for a time-out
  };
  const Case cases[] = {
      {"the closing write is refused", true, nullptr},
      {"the lock before it is cancelled", false, "pg_cancel_backend"},
      {"the lock before it times out", false, nullptr},
      {"the session ends while it waits for the lock", false, "pg_terminate_backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    Sql("update wallets set liability = 0, min_liability = 0.001, min_available = 0.999 "
        "where id = 1");
    const auto balance_written = [&] { bot.DM->WriteWalletFunds(0, 1000 * 10000); };
    StartWith({MarketsOf({"30001", "30002", "30003"})});
    balance_written();
    ASSERT_EQ(DemandAndAllocation(), "2|1");

    {
      std::unique_ptr<KeyShareHeld> held;
      const bool timed_out = !c.write_refused && c.lock_ended_by == nullptr;
      if (c.write_refused) {
        // A sequence counts outside the transaction that the refusal rolls back: refused once.
        Sql("create sequence closing_writes");
        Sql("create function refuse_closing_write() returns trigger language plpgsql as $$ "
            "begin if old.events_ahead > 0 and new.events_ahead = 0 then "
            "if nextval('closing_writes') = 1 then raise exception 'closing write refused'; "
            "end if; end if; return new; end $$");
        Sql("create trigger refuse_closing_write before update on bots for each row "
            "execute function refuse_closing_write()");
      } else {
        if (timed_out) bot.DM->DBConn.Exec("set lock_timeout = 300");
        const std::string pid(bot.DM->DBConn.Exec("select pg_backend_pid()").Value(0, 0));
        held = std::make_unique<KeyShareHeld>(db_.Name(), bot_id_, c.lock_ended_by, pid);
      }
      testing::StderrCapture err;
      EXPECT_ANY_THROW(bot.Cycle(nullptr));
      if (c.write_refused) {
        Sql("drop trigger refuse_closing_write on bots");
        Sql("drop function refuse_closing_write()");
        Sql("drop sequence closing_writes");
      } else {
        EXPECT_EQ(held->Release(), !timed_out);
      }
      if (timed_out) bot.DM->DBConn.Exec("set lock_timeout = 0");
    }
    ASSERT_EQ(bot.Placed, std::vector<std::string>{"30001"});

    // The store answers again: what the round spent is handed back before anything is read as
    // new, and the demand the bot still counts stays asked for.
    for (int cycle = 0; cycle < 2; ++cycle) {
      bot.Cycle(nullptr);
      WaitIdle();
    }
    EXPECT_EQ(bot.Placed, std::vector<std::string>{"30001"});
    EXPECT_EQ(DemandAndAllocation(), "2|0");

    // The next balance allocates afresh, and the walk goes on from the next market.
    balance_written();
    bot.Cycle(nullptr);
    WaitIdle();
    EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002"}));
  }
}

TEST_F(LayBotTest, ACycleThatReadNoAllocationLeavesANewOneAlone) {
  // The closing write of a cycle that read no allocation fails once; the balance written then
  // allocates the three events asked for. That allocation is the bot's to lay, not a debt.
  LayBot& bot = NewLayBot();
  Sql("update wallets set liability = 0, min_liability = 0.001, min_available = 0.997 "
      "where id = 1");
  StartWith({MarketsOf({"30001", "30002", "30003"})});
  ASSERT_EQ(RowPendingEvents(), "3");

  Sql("create sequence closing_writes");
  Sql("create function refuse_closing_write() returns trigger language plpgsql as $$ begin "
      "if nextval('closing_writes') = 1 then raise exception 'closing write refused'; end if; "
      "return new; end $$");
  Sql("create trigger refuse_closing_write before update on bots for each row "
      "execute function refuse_closing_write()");
  {
    testing::StderrCapture err;
    EXPECT_ANY_THROW(bot.Cycle(nullptr));
  }
  Sql("drop trigger refuse_closing_write on bots");
  Sql("drop function refuse_closing_write()");
  Sql("drop sequence closing_writes");
  bot.DM->WriteWalletFunds(0, 1000 * 10000);
  ASSERT_EQ(DemandAndAllocation(), "0|3");

  bot.Cycle(nullptr);
  WaitIdle();
  EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002", "30003"}));
}

TEST_F(LayBotTest, ARefusedWriteOfTheDemandLeavesTheBotListingAndLaying) {
  // The write of the demand after the market listing is refused once: the bot must not count
  // events that its row does not ask for, or it would wait for an allocation that never comes and
  // never list again.
  LayBot& bot = NewLayBot();
  Sql("update wallets set liability = 0, min_liability = 0.001, min_available = 0.997 "
      "where id = 1");
  Sql("create sequence demand_writes");
  Sql("create function refuse_demand() returns trigger language plpgsql as $$ begin "
      "if new.pending_events > 0 then if nextval('demand_writes') = 1 then "
      "raise exception 'demand refused'; end if; end if; return new; end $$");
  Sql("create trigger refuse_demand before update on bots for each row "
      "execute function refuse_demand()");
  {
    testing::StderrCapture err;
    StartWith({MarketsOf({"30001", "30002", "30003"})});
    EXPECT_EQ(err.LinesWith("demand refused"), 1);
  }
  ASSERT_EQ(RowPendingEvents(), "0");
  EXPECT_EQ(bot.PendingEvents, 0);

  for (int cycle = 0; cycle < 4 && bot.Placed.empty(); ++cycle) {
    bot.DM->WriteWalletFunds(0, 1000 * 10000);
    bot.Cycle(nullptr);
    WaitIdle();
  }
  EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002", "30003"}));
  EXPECT_GE(Requests("listEvents").size(), 2u);
  Sql("drop trigger refuse_demand on bots");
  Sql("drop function refuse_demand()");
  Sql("drop sequence demand_writes");
}

TEST_F(LayBotTest, AnEventIsLaidOnceInAWalk) {
  // A market or an event laid earlier in the walk counts as bet, as one with a stored order does:
  // an event's allocation lays one of its markets, once.
  struct Case {
    const char* name;
    std::vector<Market> markets;
    std::vector<std::int32_t> allocations;  // one round each
    std::vector<std::string> placed;
  };
  const Case cases[] = {
      {"a market listed twice",
       {{"1.230001", "30001"}, {"1.230001", "30001"}, {"1.230002", "30002"}},
       {3},
       {"30001", "30002"}},
      {"an event with two markets of the type",
       {{"1.100001", "30001"}, {"1.100002", "30001"}, {"1.230002", "30002"}},
       {2},
       {"30001", "30002"}},
      {"the event's second market comes in the next round",
       {{"1.100001", "30001"}, {"1.100002", "30001"}, {"1.230002", "30002"}},
       {1, 1},
       {"30001", "30002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayBot& bot = NewLayBot();
    StartWith({c.markets});
    for (const std::int32_t allocation : c.allocations) {
      bot.EventsAhead = allocation;
      bot.RunRound();
      WaitIdle();
    }
    EXPECT_EQ(bot.Placed, c.placed);
    EXPECT_EQ(Lines("select e.bf_id, count(*) from orders o join events e on e.id = o.event "
                    "where o.bot = $1 group by e.bf_id order by e.bf_id",
                    {bot_id_}),
              (std::vector<std::string>{"30001|1", "30002|1"}));
  }
}

// The bot's orders are loaded by the listed events' ids joined with commas, which the store splits
// again: an event whose id holds a comma would never be found among them and be laid on every
// walk. It is never laid, and said once; the other events of the list are laid as usual.
TEST_F(LayBotTest, AnEventWhoseIdHoldsACommaIsNeverLaid) {
  testing::CapturedErrorLines errors;
  LayBot& bot = NewLayBot();
  StartWith({MarketsOf({"30,071", "30072"})});
  // The event that can be laid is all the bot asks an allocation for.
  EXPECT_EQ(bot.PendingEvents, 1);
  for (int walk = 0; walk < 3; ++walk) {
    SCOPED_TRACE(walk);
    bot.EventsAhead = 2;
    bot.RunRound();
    WaitIdle();
  }
  // Each walk ended its list and asked for the next.
  EXPECT_GE(Requests("listMarketCatalogue").size(), 4u);
  EXPECT_EQ(bot.Placed, std::vector<std::string>{"30072"});
  EXPECT_EQ(Lines("select e.bf_id, count(*) from orders o join events e on e.id = o.event "
                  "where o.bot = $1 group by e.bf_id order by e.bf_id",
                  {bot_id_}),
            std::vector<std::string>{"30072|1"});
  ExpectSaidOnce(errors, "market catalogue", "event 30,071 is not laid: its id holds a comma");
}

TEST_F(LayBotTest, AMarketWhoseRowTheBotDeletedIsLaidAgain) {
  // The bot's orders loaded for a list stay while the list stays the same; a row the bot itself
  // deletes (never placed, or discarded) would leave its market counted as bet for good. Each such
  // delete has the next load read them again.
  const struct Case {
    const char* what;
    std::function<void(LayBot& bot, const std::string& ref)> remove;
  } cases[] = {
      {"found nowhere by the lookup of unanswered orders after its deadline",
       [this](LayBot& bot, const std::string& ref) {
         bot.UnansweredDeadlines[ref] = std::chrono::steady_clock::now();
         bot.LookUpUnansweredOrders();
         ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
       }},
      {"discarded, then cleaned up",
       [this](LayBot& bot, const std::string& ref) {
         Sql("update orders set bf_id = 'del-' || bf_id where bf_id = $1", {ref});
         bot.CleanupOrders(true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayBot& bot = NewLayBot();
    StartWith({MarketsOf({"30001", "30002"})});
    bot.EventsAhead = 2;
    bot.RunRound();
    WaitIdle();
    ASSERT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002"}));
    ASSERT_EQ(bot.PendingEvents, 0);
    const std::string ref = Value(
        "select o.bf_id from orders o join events e on e.id = o.event "
        "where o.bot = $1 and e.bf_id = '30001'",
        {bot_id_});
    c.remove(bot, ref);
    ASSERT_EQ(OrderCount("%"), "1");
    // The same list again: its first event has no order any more.
    bot.RunRound();
    WaitIdle();
    EXPECT_EQ(bot.PendingEvents, 1);
    bot.EventsAhead = 1;
    bot.RunRound();
    WaitIdle();
    EXPECT_EQ(bot.Placed, (std::vector<std::string>{"30001", "30002", "30001"}));
  }
}

}  // namespace
}  // namespace varnel
