// The bot's registration, loading, start with its claim of the row, stop and destruction, against
// a real database; the logout goes to the fake exchange.
#include "bot/varnel_bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot_fixture.h"
#include "exchange/bf_session.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using testing::BotFixture;
using testing::CoutCapture;
using ::testing::HasSubstr;
using testing::Script;
using testing::TTestBot;

using testing::recorded_waits;

// A local date-time in milliseconds, to measure ages with.
std::int64_t Ms(TDateTime value) {
  return std::llround(value * 86400000.0);
}

class VarnelBotTest : public BotFixture {
 protected:
  bool CycleJobRegistered(TVarnel& bot) {
    TJobRec rec;
    JobManager->GetJob(rec, BindJob<&TVarnel::Cycle>(&bot));
    return rec.Method.HasCode();
  }
  std::int32_t CycleJobInterval(TVarnel& bot) {
    TJobRec rec;
    JobManager->GetJob(rec, BindJob<&TVarnel::Cycle>(&bot));
    return rec.Interval;
  }
  // The bot's heartbeat, as the column holds it; nullopt for NULL.
  std::optional<TDateTime> Heartbeat(std::int32_t id) {
    const std::string text =
        Value("select to_char(update_time, 'YYYY-MM-DD\"T\"HH24:MI:SS') from bots where id = $1",
              {std::to_string(id)});
    if (text == "NULL" || text == "<none>") return std::nullopt;
    return ISOToDateTime(text);
  }
  std::string Counters(std::int32_t id) {
    return Value(
        "select coalesce(pending_events::text, 'NULL') || '/' || "
        "coalesce(events_ahead::text, 'NULL') from bots where id = $1",
        {std::to_string(id)});
  }
};

TEST_F(VarnelBotTest, RegistersANewBotOnceAndReusesItsRow) {
  TTestBot& first = NewBot(-1, " OVER_UNDER_55\t", " 1 ", 1, "");
  EXPECT_EQ(first.BotName, "1Soccer_OVER_UNDER_55");
  EXPECT_EQ(first.BotId, 8);  // after the seven seed rows
  EXPECT_EQ(first.SportId, 1);
  EXPECT_EQ(first.SportBfId, "1");
  EXPECT_EQ(first.SportName, "Soccer");
  EXPECT_EQ(first.MarketName, "OVER_UNDER_55");
  EXPECT_EQ(std::to_string(first.MarketTypeId),
            Value("select id from market_types where name = $1", {"OVER_UNDER_55"}));
  EXPECT_EQ(first.Wallet, 1);
  // Durable while the bot lives: others see the row.
  EXPECT_EQ(Value("select name || '|' || sport || '|' || wallet from bots where id = $1", {"8"}),
            "1Soccer_OVER_UNDER_55|1|1");
  DropBot(first);

  TTestBot& again = NewBot(-1, "OVER_UNDER_55", "1", 1, "");
  EXPECT_EQ(again.BotId, 8);
  EXPECT_EQ(Value("select count(*) from bots where name = $1", {"1Soccer_OVER_UNDER_55"}), "1");
  DropBot(again);

  // A seed row is found as it is; a name given is trimmed and kept.
  EXPECT_EQ(NewBot(-1, "MATCH_ODDS", "1", 1, "").BotId, 6);
  TTestBot& named = NewBot(-1, "MATCH_ODDS", "2", 2, "  tennis lay ");
  EXPECT_EQ(named.BotName, "tennis lay");
  EXPECT_EQ(named.BotId, 9);
  EXPECT_EQ(named.Wallet, 2);
  EXPECT_EQ(Value("select wallet from bots where id = $1", {"9"}), "2");
}

TEST_F(VarnelBotTest, LoadsAStoredBotById) {
  TTestBot& bot = NewBot(3);
  EXPECT_EQ(bot.BotId, 3);
  EXPECT_EQ(bot.BotName, "1Soccer_OVER_UNDER_35");
  EXPECT_EQ(bot.Name(), "1Soccer_OVER_UNDER_35");
  EXPECT_EQ(bot.SportId, 1);
  EXPECT_EQ(bot.SportBfId, "1");
  EXPECT_EQ(bot.SportName, "Soccer");
  EXPECT_EQ(bot.MarketName, "OVER_UNDER_35");
  EXPECT_EQ(bot.Wallet, 1);
  EXPECT_EQ(bot.EventsSelectWindow, 12);
  EXPECT_EQ(bot.OrdersCleanupDelay, 12);
  EXPECT_EQ(bot.OrderRepeatDelay, 60);
  EXPECT_EQ(bot.PendingEvents, 0);
  EXPECT_EQ(bot.EventsAhead, 0);
  EXPECT_EQ(bot.Liability, 0);
  EXPECT_EQ(bot.LastEventIds, "");
  EXPECT_DOUBLE_EQ(bot.CurrentHour, TruncToHour(NowLocal() - LocalTimeOffset() / 1440.0));
  EXPECT_FALSE(bot.IsRunning());
  ASSERT_NE(bot.OrdersCtl, nullptr);
  EXPECT_TRUE(bot.OrdersCtl->HandlerOwnsOps);
  EXPECT_TRUE(bot.OrdersCtl->OnOrderDone ==
              BindNotify<&TVarnel::OnOrderResult>(static_cast<TVarnel*>(&bot)));

  // The wallet comes from the row, whatever the caller passed.
  Sql("update bots set wallet = 2 where id = 4");
  EXPECT_EQ(NewBot(4, "", "1", 1, "").Wallet, 2);
}

TEST_F(VarnelBotTest, CreationErrorsNameTheirCause) {
  const struct Case {
    std::int32_t id;
    std::string market;
    std::string sport;
    std::string name;
    std::vector<std::string> setup;
    std::string error;
  } cases[] = {
      {-1, " \t", "1", "", {}, "Bad market type BF_ID."},
      {-1, "MATCH_ODDS", "  ", "", {}, "Bad sport BF_ID."},
      // The sport is looked up before the market type.
      {-1, "NO_SUCH_MARKET", "999", "", {}, "Bad sport."},
      {-1, "NO_SUCH_MARKET", "1", "", {}, "Bad market."},
      {40, "", "1", "", {}, "Can not register bot #40"},
      {0, "", "1", "", {}, "Can not register bot #0"},
      // Inserts into bots give no row back from here on.
      {-1,
       "OVER_UNDER_65",
       "1",
       "",
       {"create function skip_row() returns trigger as 'begin return null; end' "
        "language plpgsql",
        "create trigger skip_insert before insert on bots for each row "
        "execute procedure skip_row()"},
       "Can not register bot 1Soccer_OVER_UNDER_65"},
      {-1, "OVER_UNDER_75", "1", "odd one", {}, "Can not register bot odd one"},
      // A loaded row whose sport or market type is unknown.
      {5,
       "",
       "1",
       "",
       {"alter table bots drop constraint bots_sport_fkey",
        "update bots set sport = 999 where id = 5"},
       "Bad sport."},
      {5,
       "",
       "1",
       "",
       {"update bots set sport = 1 where id = 5",
        "alter table bots drop constraint bots_market_type_fkey",
        "update bots set market_type = 999 where id = 5"},
       "Bad market."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (const std::string& statement : c.setup) Sql(statement);
    const std::string count = Value("select count(*) from bots");
    EXPECT_EQ(CreationError([&] { NewBot(c.id, c.market, c.sport, 1, c.name); }), c.error);
    EXPECT_EQ(Value("select count(*) from bots"), count);
  }
}

TEST_F(VarnelBotTest, IdsAboveTheSixteenBitRangeAreRefusedBeforeWaitingOrConnecting) {
  // Any connection would first read this missing file and fail with its own message.
  ConfigFileName = dir_ + "/missing.conf";
  for (const std::int32_t id : {32768, 65537, 2147483647}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CreationError([&] { NewBot(id); }), "Can not register bot #" + std::to_string(id));
  }
  EXPECT_TRUE(recorded_waits.empty());

  // The highest id keeps the usual order: the wait, then the store.
  ConfigFileName = dir_ + "/varnel.conf";
  EXPECT_EQ(CreationError([&] { NewBot(32767); }), "Can not register bot #32767");
  EXPECT_EQ(recorded_waits, std::vector<std::int32_t>{16383500});
}

TEST_F(VarnelBotTest, StoredBotsAboveOneWaitTheirTurn) {
  const struct Case {
    std::int32_t id;
    std::vector<std::int32_t> waits;
    std::string error;
  } cases[] = {
      {-1, {}, "<created>"},    {0, {}, "Can not register bot #0"},       {1, {}, "<created>"},
      {2, {1000}, "<created>"}, {10, {5000}, "Can not register bot #10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    recorded_waits.clear();
    EXPECT_EQ(CreationError([&] { DropBot(NewBot(c.id, "MATCH_ODDS")); }), c.error);
    EXPECT_EQ(recorded_waits, c.waits);
  }
  // Before anything else: a missing configuration fails only after the wait.
  ConfigFileName = dir_ + "/missing.conf";
  recorded_waits.clear();
  EXPECT_NE(CreationError([&] { NewBot(2); }).find("missing.conf"), std::string::npos);
  EXPECT_EQ(recorded_waits, std::vector<std::int32_t>{1000});
}

TEST_F(VarnelBotTest, CreationLeavesTheCountersOfTheRowAlone) {
  Sql("update bots set pending_events = 5, events_ahead = 0 where id = 3");
  Sql("update bots set events_ahead = 2 where id = 3");  // the trigger takes them off pending
  const std::string before = BotRow(3);
  ASSERT_EQ(Counters(3), "3/2");
  NewBot(3);
  EXPECT_EQ(BotRow(3), before);
}

// The rows here hold only the local time of their heartbeat, as an earlier build writes it, and no
// time of the store's: their age is judged on the local clock, as that build judged it.
TEST_F(VarnelBotTest, TheStartClaimsTheRowOnlyWhenItsHeartbeatIsOld) {
  WriteConfig({{"BotRunInterval", 3}});
  Script::Instance().Set(&testing::NoOrdersHeld);
  const struct Case {
    std::string what;
    std::optional<double> heartbeat;  // seconds from now, cut to the second as the column holds it
    int run_interval;
    bool starts;
  } cases[] = {
      {"never written", std::nullopt, 5, true},
      {"after a clean stop", std::nullopt, 0, true},
      {"stale", -60, 10, true},
      {"live", -5, 10, false},
      {"just written", 0, 1, false},
      {"old for a one second interval", -10, 1, true},
      {"ahead of the local clock", 30, 1, false},
      {"one second old for a one second interval", -1, 1, false},
      {"three seconds old for a one second interval", -3, 1, true},
  };
  // The heartbeat ages while the start runs: its age at the claim lies somewhere between its age
  // when written and when the start returned. When the limit lies between the two, the attempt
  // says nothing of the case (the machine was too busy) and is made again.
  constexpr int kAttempts = 10;
  const auto attempt = [&](const Case& c) {
    SetSessionToken("bot-session-token");
    Sql("update bots set pending_events = 4, events_ahead = 0, update_time = $1, "
        "run_interval = $2 where id = 3",
        {c.heartbeat ? std::optional<std::string>(LocalTimeText(*c.heartbeat)) : std::nullopt,
         std::to_string(c.run_interval)});
    Sql("update bots set events_ahead = 1 where id = 3");
    AddOrder(3, "31000001", "new_0000000000077", std::nullopt, "2030-01-01 12:00:00");
    const std::string created_from = BotRow(3);
    TTestBot& bot = NewBot(3);
    EXPECT_EQ(BotRow(3), created_from);  // creating changes nothing

    // Written again now, so that only the start lies between the heartbeat and the claim.
    const TDateTime written = NowLocal();
    std::optional<TDateTime> heartbeat;
    if (c.heartbeat) {
      heartbeat = ISOToDateTime(DateTimeToISO(written + *c.heartbeat / 86400.0));
      Sql("update bots set update_time = $1 where id = 3", {DateTimeToISO(*heartbeat)});
    }
    const std::string before = BotRow(3);
    const std::string error = CreationError([&] { bot.Start(); });
    const TDateTime returned = NowLocal();
    const auto clean_up = [&] {
      DropBot(bot);
      Sql("delete from orders");
    };
    if (heartbeat) {
      const std::int64_t limit = 2000 * static_cast<std::int64_t>(c.run_interval);
      const bool surely_old = Ms(written) - Ms(*heartbeat) > limit;
      const bool surely_live = Ms(returned) - Ms(*heartbeat) <= limit;
      if (!surely_old && !surely_live) {
        clean_up();
        return false;
      }
      EXPECT_EQ(surely_old, c.starts) << "the case's heartbeat does not give its answer";
    }
    if (c.starts) {
      EXPECT_EQ(error, "<created>");
      EXPECT_EQ(Value("select run_interval from bots where id = $1", {"3"}), "3");
      // The claim's own heartbeat, to the second, from some moment of the start.
      const std::optional<TDateTime> claimed = Heartbeat(3);
      EXPECT_TRUE(claimed.has_value());
      EXPECT_GE(Ms(claimed.value_or(0)), Ms(written) - 1000);
      EXPECT_LE(Ms(claimed.value_or(0)), Ms(returned) + 1000);
      EXPECT_EQ(Counters(3), "0/0");
      // Unanswered, the stored order stays until a lookup after its deadline finds it nowhere.
      EXPECT_EQ(Value("select count(*) from orders where bot = $1", {"3"}), "1");
      EXPECT_TRUE(bot.IsRunning());
      EXPECT_EQ(CycleJobInterval(bot), 30);
    } else {
      EXPECT_EQ(error, "Bot #3 (1Soccer_OVER_UNDER_35) already running");
      EXPECT_EQ(BotRow(3), before);
      EXPECT_EQ(Value("select count(*) from orders where bot = $1", {"3"}), "1");
      EXPECT_FALSE(bot.IsRunning());
      EXPECT_FALSE(CycleJobRegistered(bot));
      EXPECT_TRUE(IsLoggedIn());
    }
    clean_up();
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool told = false;
    for (int a = 0; a < kAttempts && !told; ++a) told = attempt(c);
    EXPECT_TRUE(told) << "the start took too long to tell in every attempt";
  }
}

// Sleeps until the clock is `fraction` into one of its seconds (the local clock's seconds start
// where the system clock's do). A position of the clock, not an event, is what is waited for.
void SleepUntilSecondFraction(std::chrono::milliseconds fraction) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  auto at = floor<seconds>(now) + fraction;
  if (at <= now) at += seconds(1);
  std::this_thread::sleep_until(at);
}

TEST_F(VarnelBotTest, ALiveBotWithAOneSecondIntervalIsNeverTakenOver) {
  using namespace std::chrono;
  Script::Instance().Set(&testing::NoOrdersHeld);
  // The live bot writes its heartbeat late in a second, where cutting it to the second would make
  // it look nearly a second older. After each heartbeat a rival tries to claim the row until the
  // live bot's next cycle is due (the scheduler's 11 ticks) and a little longer. Until 1.5 s after
  // the heartbeat the row is at most 2 s old, rounded to the second, so every claim made by then
  // must fail; a claim that succeeds later says nothing. A run tells only when some refused claim
  // came so late that a heartbeat cut to the second would have let it in; on a busy machine none
  // may, and the run is made again.
  enum class Outcome { kNotTold, kNeverTakenOver, kTakenOver };
  std::string taken;
  const auto run = [&] {
    TTestBot& live = NewBot(3);  // the configuration's BotRunInterval is 1
    TTestBot& rival = NewBot(3);
    Outcome outcome = Outcome::kNotTold;
    for (int beat = 0; beat < 5 && outcome != Outcome::kTakenOver; ++beat) {
      SleepUntilSecondFraction(milliseconds(930));
      const std::int64_t called = Ms(NowLocal());
      if (beat == 0) {
        live.Start();
      } else {
        live.Cycle(nullptr);
      }
      const std::int64_t returned = Ms(NowLocal());
      const std::int64_t cut_lets_in_after = returned - returned % 1000 + 2000;
      while (Ms(NowLocal()) < called + 1400) {
        const std::int64_t tried = Ms(NowLocal());
        const bool claimed = CreationError([&] { rival.Start(); }) == "<created>";
        const std::int64_t answered = Ms(NowLocal());
        if (claimed) {
          if (answered <= called + 1500) {
            taken = "taken over within " + std::to_string(answered - called) + " ms of heartbeat " +
                    std::to_string(beat);
            outcome = Outcome::kTakenOver;
          }
          break;
        }
        if (answered <= called + 1500 && tried > cut_lets_in_after) {
          outcome = Outcome::kNeverTakenOver;
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
      // Taken too late to blame the live bot: the beats before still count, no later one can.
      if (rival.IsRunning()) break;
    }
    if (outcome == Outcome::kNeverTakenOver) {
      EXPECT_TRUE(live.IsRunning());
    }
    DropBot(rival);
    DropBot(live);
    return outcome;
  };
  constexpr int kRuns = 4;
  Outcome outcome = Outcome::kNotTold;
  for (int r = 0; r < kRuns && outcome == Outcome::kNotTold; ++r) outcome = run();
  EXPECT_EQ(taken, "");
  // A machine that never let a try come late enough in a heartbeat cannot tell either way.
  if (outcome == Outcome::kNotTold)
    GTEST_SKIP() << "no run came late enough in a heartbeat to tell";
}

TEST_F(VarnelBotTest, ASecondProcessForTheSameBotChangesNothingOfTheFirst) {
  // No cycle runs here to renew the first bot's heartbeat: a long interval keeps its claim live
  // however slowly a loaded machine takes the steps below.
  WriteConfig({{"BotRunInterval", 60}});
  TTestBot& first = NewBot(3);
  // A second process made while the first has not started yet.
  TTestBot& early = NewBot(3);
  first.Start();
  EXPECT_EQ(CreationError([&] { early.Start(); }),
            "Bot #3 (1Soccer_OVER_UNDER_35) already running");
  DropBot(early);

  // The wallet's sharing gives the running bot an allocation; it has an order not yet placed.
  Sql("update bots set pending_events = 4 where id = 3");
  Sql("update bots set events_ahead = 2 where id = 3");
  AddOrder(3, "31000002", "new_0000000000078", std::nullopt, "2030-01-01 12:00:00");
  const std::string before = BotRow(3);
  ASSERT_EQ(Counters(3), "2/2");

  TTestBot& late = NewBot(3);
  EXPECT_EQ(BotRow(3), before);
  EXPECT_EQ(CreationError([&] { late.Start(); }), "Bot #3 (1Soccer_OVER_UNDER_35) already running");
  EXPECT_EQ(BotRow(3), before);
  DropBot(late);
  EXPECT_EQ(BotRow(3), before);
  EXPECT_EQ(Value("select count(*) from orders where bf_id = $1", {"new_0000000000078"}), "1");
  EXPECT_TRUE(first.IsRunning());
  EXPECT_TRUE(IsLoggedIn());
}

TEST_F(VarnelBotTest, StartWritesItsLineAndStopClearsTheRow) {
  TTestBot& bot = NewBot(3);
  {
    CoutCapture out;
    bot.Start();
    EXPECT_EQ(out.Text(), "Bot #3 1Soccer_OVER_UNDER_35 started\n");
  }
  EXPECT_TRUE(bot.IsRunning());
  EXPECT_EQ(CycleJobInterval(bot), 10);

  bot.Stop();
  EXPECT_EQ(Value("select coalesce(pending_events::text, 'NULL') || '|' || "
                  "coalesce(update_time::text, 'NULL') || '|' || run_interval "
                  "from bots where id = $1",
                  {"3"}),
            "0|NULL|0");
  EXPECT_FALSE(bot.IsRunning());
  EXPECT_FALSE(CycleJobRegistered(bot));
  EXPECT_FALSE(IsLoggedIn());
  bool logged_out = false;
  for (const testing::Call& call : fake_.Calls())
    logged_out = logged_out || call.method == "logout";
  EXPECT_TRUE(logged_out);

  // Another process may start the bot at once.
  SetSessionToken("bot-session-token");
  TTestBot& next = NewBot(3);
  EXPECT_EQ(CreationError([&] { next.Start(); }), "<created>");
  EXPECT_TRUE(next.IsRunning());
}

TEST_F(VarnelBotTest, FreeingARunningBotStopsIt) {
  TTestBot& bot = NewBot(3);
  bot.Start();
  ASSERT_NE(Value("select update_time from bots where id = $1", {"3"}), "NULL");
  DropBot(bot);
  EXPECT_EQ(Value("select coalesce(update_time::text, 'NULL') || '|' || run_interval "
                  "from bots where id = $1",
                  {"3"}),
            "NULL|0");
  EXPECT_FALSE(IsLoggedIn());
}

TEST_F(VarnelBotTest, AStartThatFailsAfterItsClaimGivesTheRowBack) {
  const struct Case {
    std::string what;
    std::function<void()> breaks;  // makes the start fail after the claim
    std::function<void()> mends;
    std::string error;
  } cases[] = {
      {"a failed login",
       [this] {
         SetSessionToken("");
         WriteConfig({{"BFUser", "somebody else"}});
       },
       [this] { WriteConfig(); }, "Can not login to BF: Application: INVALID_USERNAME_OR_PASSWORD"},
      {"a database error", [this] { Sql("alter table orders rename to orders_gone"); },
       [this] { Sql("alter table orders_gone rename to orders"); },
       "relation \"orders\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSessionToken("bot-session-token");
    AddOrder(3, "31000003", "new_0000000000079", std::nullopt, "2030-01-01 12:00:00");
    c.breaks();
    TTestBot& bot = NewBot(3);
    EXPECT_THAT(CreationError([&] { bot.Start(); }), HasSubstr(c.error));
    EXPECT_EQ(Value("select coalesce(update_time::text, 'NULL') || '|' || run_interval "
                    "from bots where id = $1",
                    {"3"}),
              "NULL|0");
    EXPECT_FALSE(CycleJobRegistered(bot));
    EXPECT_FALSE(bot.IsRunning());
    DropBot(bot);
    // A new start at once meets the same error, not a row that looks live.
    TTestBot& again = NewBot(3);
    EXPECT_THAT(CreationError([&] { again.Start(); }), HasSubstr(c.error));
    DropBot(again);
    c.mends();
    EXPECT_EQ(Value("select count(*) from orders where bot = $1", {"3"}), "1");
    Sql("delete from orders");
  }
}

TEST_F(VarnelBotTest, TheStartDeletesOnlyTheBotsDiscardedOrders) {
  const std::string when = "2030-01-01 12:00:00";
  AddOrder(3, "31000004", "new_0000000000080", std::nullopt, when);      // stored
  AddOrder(3, "31000004", "del-new_0000000000081", std::nullopt, when);  // discarded
  AddOrder(3, "31000004", "1.234567", std::string("0"), when);           // placed
  AddOrder(3, "31000004", "1.234568", std::string("2.5"), when);         // settled
  AddOrder(2, "31000004", "new_0000000000082", std::nullopt, when);      // another bot's
  Script::Instance().Set(&testing::NoOrdersHeld);  // the exchange holds none of them
  NewBot(3).Start();
  // The stored one may still be placed by the exchange: only a later lookup can tell.
  EXPECT_EQ(Value("select string_agg(bf_id, ',' order by bf_id) from orders"),
            "1.234567,1.234568,new_0000000000080,new_0000000000082");
}

}  // namespace
}  // namespace varnel
