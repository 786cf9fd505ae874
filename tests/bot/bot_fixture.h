// A bot on a database of its own, with the exchange client's globals, a scheduler that ticks only
// when the test says so, and a pool of exchanges whose replies the test scripts. The staggered
// start is recorded rather than slept. The identity host
// (the logout of a stopping bot) is the fake exchange on loopback; a session token is set, so the
// start needs no login. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/config_file.h"
#include "bot/schema.h"
#include "bot/varnel_bot.h"
#include "common/date_time.h"
#include "common/main_thread.h"
#include "exchange/bf_client.h"
#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "exchange/scripted_io.h"
#include "store/pg_connection.h"
#include "support/error_text.h"
#include "support/fake_exchange.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"
#include "support/test_ca.h"
#include "transport/io_manager.h"
#include "transport/job_manager.h"

namespace varnel::testing {

// A bot whose round and hourly task the test sees.
class TTestBot : public TVarnel {
 public:
  using TVarnel::TVarnel;

  void RunRound() override {
    ++Rounds;
    RoundSawEventsAhead = EventsAhead;
    RoundSawLiability = Liability;
    if (Round) Round(*this);
  }
  void HourlyTask() override {
    ++HourlyTasks;
    if (Hourly) Hourly(*this);
  }

  using TVarnel::Lookup;
  using TVarnel::LookUpUnansweredOrders;
  using TVarnel::UnansweredDeadlines;

  std::size_t OrderOpCount() const { return OrderOps.size(); }
  bool AnyOrderInFlight() const {
    for (const TBFOperation* op : OrderOps) {
      if (op->Busy()) return true;
    }
    return false;
  }
  // The one order operation's auto-refresh interval in ticks; -1 without exactly one.
  std::int32_t OnlyOrderRefreshTicks() const {
    return OrderOps.size() == 1 ? (*OrderOps.begin())->RefreshTicks : -1;
  }

  int Rounds = 0;
  int HourlyTasks = 0;
  std::int32_t RoundSawEventsAhead = -1;
  TMoney RoundSawLiability = -1;
  std::function<void(TTestBot&)> Round;
  std::function<void(TTestBot&)> Hourly;
};

// The staggered waits the bots asked for, instead of sleeping them. Main thread only.
inline std::vector<std::int32_t> recorded_waits;
inline void RecordWait(std::int32_t milliseconds) {
  recorded_waits.push_back(milliseconds);
}

// Standard output captured while the object lives.
class CoutCapture {
 public:
  CoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

inline std::string JsonRpcResult(const nlohmann::json& result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"result", result}, {"id", 1}}.dump();
}

// A placeOrders reply for the order `ref`: placed with `bet_id`, or refused with the report's and
// the instruction's error codes.
inline std::string PlacedReply(const std::string& ref, const std::string& bet_id) {
  return JsonRpcResult({{"customerRef", ref},
                        {"status", "SUCCESS"},
                        {"marketId", "1.100"},
                        {"instructionReports", {{{"status", "SUCCESS"}, {"betId", bet_id}}}}});
}
inline std::string RefusedReply(const std::string& ref, const std::string& error,
                                const std::string& instruction_error) {
  return JsonRpcResult(
      {{"customerRef", ref},
       {"status", "FAILURE"},
       {"errorCode", error},
       {"marketId", "1.100"},
       {"instructionReports", {{{"status", "FAILURE"}, {"errorCode", instruction_error}}}}});
}

// The request's parameters, as the exchange would read them.
inline nlohmann::json RequestParams(const std::string& body) {
  return nlohmann::json::parse(body).at("params");
}
inline std::string CustomerRef(const std::string& body) {
  return RequestParams(body).value("customerRef", "");
}

// One of the bot's lay orders as listCurrentOrders reports it: unmatched, `size` at `price`, under
// the customer reference `ref`.
inline nlohmann::json CurrentLayOrder(const std::string& bet_id, const std::string& ref,
                                      double price, double size) {
  return {{"betId", bet_id},
          {"marketId", "1.100"},
          {"selectionId", 47972},
          {"priceSize", {{"price", price}, {"size", size}}},
          {"side", "LAY"},
          {"status", "EXECUTABLE"},
          {"persistenceType", "PERSIST"},
          {"orderType", "LIMIT"},
          {"placedDate", "2030-01-01T10:00:00.000Z"},
          {"sizeMatched", 0.0},
          {"sizeRemaining", size},
          {"customerOrderRef", ref}};
}

// A reply of listCurrentOrders or listClearedOrders (by the request `body`) holding `orders`, with
// no further page.
inline std::string OrderListing(const std::string& body, const nlohmann::json& orders) {
  const bool cleared = body.find("listClearedOrders") != std::string::npos;
  return JsonRpcResult(
      {{cleared ? "clearedOrders" : "currentOrders", orders}, {"moreAvailable", false}});
}
// The account's funds request, and a reply with an empty balance: a bot that logs in asks for it,
// and says a reply without a balance as a failure.
inline bool IsFundsRequest(const std::string& body) {
  return body.find("getAccountFunds") != std::string::npos;
}
inline std::string EmptyFundsReply() {
  return JsonRpcResult(AccountFundsJson(0.0));
}
// An exchange that holds none of the bot's orders: every order listing finds nothing.
inline Script::Reply NoOrdersHeld(const std::string& body, int) {
  return {OrderListing(body, nlohmann::json::array()), ""};
}

class BotFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TrustTestCA(); }

  void SetUp() override {
    MainThreadQueue::Instance().SetMainThread();
    recorded_waits.clear();
    TVarnel::StaggerWaitForTest = &RecordWait;
    fake_.PointClientHere();
    scheduler_ = std::make_unique<TJobManager>(false);
    JobManager = scheduler_.get();
    bfObjectsInit();
    client_pool_ = IOManager;
    pool_ = std::make_unique<TIOManager>(&MakeIO<ScriptedIO>);
    IOManager = pool_.get();
    SetSessionToken("bot-session-token");
    AppKey = "bot-app-key";
    Script::Instance().Set(nullptr);

    char pattern[] = "/tmp/varnel-bot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_config_ = ConfigFileName;
    ConfigFileName = dir_ + "/varnel.conf";
    WriteConfig();
    conn_ = std::make_unique<TPgConnection>(TestPgSettings(db_.Name()));
  }

  void TearDown() override {
    // The bots first: they stop while the exchange client still exists.
    while (!bots_.empty()) bots_.pop_back();
    Script::Instance().Release();
    IOManager = client_pool_;
    pool_.reset();
    SetSessionToken("");
    bfObjectsFinal();
    JobManager = nullptr;
    scheduler_.reset();
    ConfigFileName = saved_config_;
    std::filesystem::remove_all(dir_);
    TVarnel::StaggerWaitForTest = nullptr;
  }

  // The configuration file: the test database, the fake exchange's credentials, and `extra`.
  void WriteConfig(const nlohmann::json& extra = nlohmann::json::object()) {
    const PgServer server = TestPgServer();
    nlohmann::json config = {{"DBHostName", server.host}, {"DBName", db_.Name()},
                             {"DBUser", server.user},     {"BFAppKey", "bot-app-key"},
                             {"BFUser", "bot-user"},      {"BFPass", "bot-password"}};
    config.update(extra);
    std::ofstream(ConfigFileName) << config.dump();
  }

  // A bot kept until the end of the test (or DropBot), freed before the exchange client.
  TTestBot& NewBot(std::int32_t id, const std::string& market = "", const std::string& sport = "1",
                   std::int16_t wallet = 1, const std::string& name = "") {
    bots_.push_back(std::make_unique<TTestBot>(id, market, sport, wallet, name));
    return *bots_.back();
  }
  void DropBot(TTestBot& bot) {
    for (auto it = bots_.begin(); it != bots_.end(); ++it) {
      if (it->get() == &bot) {
        bots_.erase(it);
        return;
      }
    }
  }
  static std::string CreationError(const std::function<void()>& create) {
    return testing::CreationError(create);
  }

  // Statements of the test itself, on a connection of its own; values always as parameters.
  TPgResult Sql(const std::string& sql, const TPgValues& values = {}) {
    return conn_->Exec(sql, values);
  }
  // The first column of the first row; "NULL" for a NULL, "<none>" without a row.
  std::string Value(const std::string& sql, const TPgValues& values = {}) {
    const TPgResult result = Sql(sql, values);
    if (result.Rows() == 0) return "<none>";
    if (result.IsNull(0, 0)) return "NULL";
    return std::string(result.Value(0, 0));
  }
  // Every column of the bots row, joined, to tell whether anything of it changed.
  std::string BotRow(std::int32_t id) {
    return Value("select b::text from bots b where id = $1", {std::to_string(id)});
  }
  // Another process's claim of bot `id`'s row as a claim writes it: its own mark, and the time
  // `time_sql` (an SQL expression; by default the time the row holds, as a claim within the same
  // second writes it).
  void ClaimAsAnotherProcess(std::int32_t id, const std::string& time_sql = "update_time") {
    Sql("update bots set claimed_by = 'another process', update_time = " + time_sql +
            " where id = cast($1 as smallint)",
        {std::to_string(id)});
  }
  // One heartbeat of `bot` written after the local clock was set back an hour: the row keeps the
  // time the clock then read, an hour before the beats written until then.
  void BeatAfterClockSetBack(TTestBot& bot) {
    Sql("create function set_back_beat() returns trigger language plpgsql as "
        "$$ begin new.update_time := new.update_time - interval '1 hour'; return new; end $$");
    Sql("create trigger set_back_beat before update on bots for each row "
        "execute function set_back_beat()");
    bot.HeartbeatJob(nullptr);
    Sql("drop trigger set_back_beat on bots");
    Sql("drop function set_back_beat()");
  }
  // The local time `seconds` from now, as the bot writes its heartbeat.
  static std::string LocalTimeText(double seconds) {
    return DateTimeToISO(NowLocal() + seconds / 86400.0);
  }
  // Seconds between the local time now and the bot's heartbeat; a large value for NULL.
  double HeartbeatAge(std::int32_t id) {
    const std::string text =
        Value("select to_char(update_time, 'YYYY-MM-DD\"T\"HH24:MI:SS') from bots where id = $1",
              {std::to_string(id)});
    if (text == "NULL" || text == "<none>") return 1e9;
    return (NowLocal() - ISOToDateTime(text)) * 86400.0;
  }

  // An event and a runner and an order row of `bot`, made by the test; `market` is the exchange's
  // id of the order's market, left out as by an earlier build when not given.
  std::string AddOrder(std::int32_t bot, const std::string& event_bf_id, const std::string& bf_id,
                       const std::optional<std::string>& profit,
                       const std::optional<std::string>& match_time,
                       const std::optional<std::string>& market = std::nullopt) {
    Sql("insert into events (bf_id, sport, name, shedu_time) values ($1, 1, $1, $2) "
        "on conflict (bf_id) do nothing",
        {event_bf_id, "2030-01-01 12:00:00"});
    Sql("insert into runners (bf_id, name) values (47972, 'Under 2.5 Goals') "
        "on conflict (bf_id) do nothing");
    Sql("insert into orders (bf_id, event, runner, bot, bet_side, bet_odds, bet_size, profit, "
        "match_time) select $1, id, 47972, cast($2 as smallint), false, 1.5, 10, "
        "cast($3 as double precision), cast($4 as timestamp) from events "
        "where bf_id = $5",
        {bf_id, std::to_string(bot), profit, match_time, event_bf_id});
    if (market) Sql("update orders set market = $1 where bf_id = $2", {*market, bf_id});
    return bf_id;
  }

  static bool ServeUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return MainThreadQueue::Instance().ServeUntil(done, timeout);
  }

  TPgTestDatabase db_{kSchemaSql, "varnel_bot"};
  FakeExchange fake_;
  std::unique_ptr<TJobManager> scheduler_;
  TIOManager* client_pool_ = nullptr;
  std::unique_ptr<TIOManager> pool_;
  std::unique_ptr<TPgConnection> conn_;
  std::string dir_;
  std::string saved_config_;
  std::vector<std::unique_ptr<TTestBot>> bots_;
};

}  // namespace varnel::testing
