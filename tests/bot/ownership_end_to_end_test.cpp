// One process per bot, from its claim of the row to its exit: the real program against the fake
// exchange and its own database. A second process is refused while the first logs in slowly or
// waits, stopping, for the answers of its orders; a process whose row another has claimed ends at
// once with 217 and leaves the row alone; a stop signal during a held login or a held look-up of
// the orders a killed process left ends the program promptly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bot/schema.h"
#include "store/pg_connection.h"
#include "support/pg_test_settings.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

constexpr char kClosingLine[] = "Bot 1Soccer_OVER_UNDER_15 is now gracefully shuts down";
constexpr char kRefused[] = "Bot #1 (1Soccer_OVER_UNDER_15) already running";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class OwnershipEndToEndTest : public ::testing::Test {
 protected:
  explicit OwnershipEndToEndTest(const char* database)
      : exchange_(EndToEndConfig::kUser, EndToEndConfig::kPassword, EndToEndConfig::kAppKey),
        db_(kSchemaSql, database),
        store_(SharedStore(db_.Name())),
        config_(store_) {
    exchange_.AddMarket(SeedBotOneMarket("30081", "1.300081"));
  }

  // Starts a second process for the bot and expects it refused at once. Returns false (the test
  // has failed) when it was not.
  bool SecondProcessIsRefused() {
    EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs);
    const std::optional<int> status = second.Child().Wait(30s);
    if (!status) {
      ADD_FAILURE() << "the second process took the bot over\n" << second.Output();
      return false;
    }
    EXPECT_EQ(*status, 217) << second.Output();
    EXPECT_NE(second.Child().Stderr().find(kRefused), std::string::npos) << second.Output();
    return *status == 217;
  }

  // Tries second processes until `until` holds; returns how many were refused, and when each was
  // started, seconds after `from`.
  std::vector<double> SecondProcessesAreRefused(Clock::time_point from,
                                                const std::function<bool()>& until) {
    std::vector<double> tries;
    while (!until()) {
      tries.push_back(SecondsSince(from));
      if (!SecondProcessIsRefused()) break;
    }
    return tries;
  }

  // Sends a stop signal and expects the process to end as after any signal, within a few seconds.
  void StopsPromptly(EndToEndBot& bot) {
    bot.Child().Signal(SIGTERM);
    const Clock::time_point stopped = Clock::now();
    const std::optional<int> status = bot.Child().Wait(60s);
    const double took = SecondsSince(stopped);
    ASSERT_EQ(status, 0) << bot.Output();
    EXPECT_LT(took, 5.0) << bot.Output();
  }

  std::string Row() {
    return store_.Table(
        "select coalesce(update_time::text, 'NULL'), run_interval from bots "
        "where id = 1");
  }

  EndToEndExchange exchange_;
  TPgTestDatabase db_;
  EndToEndStore store_;
  EndToEndConfig config_;
};

class StoppingBotTest : public OwnershipEndToEndTest {
 protected:
  StoppingBotTest() : OwnershipEndToEndTest("varnel_e2e_own_stop") {}
};

TEST_F(StoppingBotTest, IsNotTakenOverWhileItWaitsForItsAnswers) {
  exchange_.HoldOrders();
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << first.Output();
  first.Child().Signal(SIGTERM);
  const Clock::time_point stopped = Clock::now();

  // Well past the two run intervals after which a row without a heartbeat may be claimed.
  const std::vector<double> tries =
      SecondProcessesAreRefused(stopped, [&] { return SecondsSince(stopped) > 7.0; });
  ASSERT_FALSE(HasFailure()) << first.Output();
  EXPECT_GE(tries.size(), 2u);
  ASSERT_TRUE(first.Running()) << first.Output();
  EXPECT_EQ(exchange_.CountOf("login"), 1u);

  // The answers come: written, the row cleared, and the first process ends as after any signal.
  exchange_.ReleaseOrders();
  ASSERT_EQ(first.Child().Wait(60s), 0) << first.Output();
  const std::map<std::string, std::string> bets = exchange_.BetIds();
  ASSERT_EQ(bets.size(), 2u);
  for (const auto& [ref, bet_id] : bets) {
    EXPECT_EQ(store_.Scalar("select profit from orders where bf_id = '" + bet_id + "'"), "0")
        << ref << "\n"
        << store_.Table("select bf_id, profit from orders");
  }
  EXPECT_EQ(Row(), "NULL|0");
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(exchange_.CountOf("login"), 1u);
}

class SlowLoginTest : public OwnershipEndToEndTest {
 protected:
  SlowLoginTest() : OwnershipEndToEndTest("varnel_e2e_own_login") {}
};

TEST_F(SlowLoginTest, IsNotTakenOver) {
  // Three times the two run intervals after which a silent row may be claimed.
  exchange_.Fake().SetReplyDelay("login", 6s);
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(exchange_.WaitForCount("login", 1)) << first.Output();
  const Clock::time_point login = Clock::now();
  const std::vector<double> tries = SecondProcessesAreRefused(login, [&] {
    return first.Child().Stdout().find(kSeedBotOneStartLine) != std::string::npos ||
           SecondsSince(login) > 60.0;
  });
  ASSERT_FALSE(HasFailure()) << first.Output();
  // Some of the tries came when a row without a heartbeat could have been claimed.
  ASSERT_FALSE(tries.empty());
  EXPECT_GT(tries.back(), 3.0) << tries.size() << " tries";
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
  EXPECT_EQ(exchange_.CountOf("login"), 1u);

  // The one process lays the market once, and stops as usual.
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << first.Output();
  ASSERT_EQ(first.Terminate(), 0) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(Row(), "NULL|0");
}

TEST_F(SlowLoginTest, EndsPromptlyOnAStopSignalAndGivesTheRowBack) {
  exchange_.Fake().SetReplyDelay("login", 120s);
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(exchange_.WaitForCount("login", 1)) << first.Output();
  ASSERT_NO_FATAL_FAILURE(StopsPromptly(first));
  EXPECT_NE(first.Child().Stdout().find(kClosingLine), std::string::npos) << first.Output();
  EXPECT_EQ(first.Child().Stdout().find(kSeedBotOneStartLine), std::string::npos) << first.Output();
  EXPECT_EQ(first.Child().Stderr(), "");
  EXPECT_EQ(Row(), "NULL|0");
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 0u);
}

class SlowStartLookupTest : public OwnershipEndToEndTest {
 protected:
  SlowStartLookupTest() : OwnershipEndToEndTest("varnel_e2e_own_lookup") {}

  std::string UnansweredOrders() {
    return store_.Scalar("select count(*) from orders where bf_id like 'new%' and profit is null");
  }
};

TEST_F(SlowStartLookupTest, IsNotTakenOverAndEndsPromptlyOnAStopSignalKeepingTheOrders) {
  // A killed process left its two orders stored and unanswered, for the next start to look up.
  ASSERT_TRUE(KillWhileTheExchangeHoldsTheOrders(exchange_, config_, store_));
  ASSERT_EQ(UnansweredOrders(), "2");
  // As after twice the run interval.
  testing::AgeBotOneHeartbeat(store_);
  exchange_.Fake().SetReplyDelay(kListCurrentOrders, 120s);
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(exchange_.WaitForCount(kListCurrentOrders, 1)) << first.Output();
  const Clock::time_point lookup = Clock::now();

  const std::vector<double> tries =
      SecondProcessesAreRefused(lookup, [&] { return SecondsSince(lookup) > 7.0; });
  ASSERT_FALSE(HasFailure()) << first.Output();
  EXPECT_GE(tries.size(), 2u);
  ASSERT_TRUE(first.Running()) << first.Output();

  ASSERT_NO_FATAL_FAILURE(StopsPromptly(first));
  EXPECT_EQ(first.Child().Stdout().find(kSeedBotOneStartLine), std::string::npos) << first.Output();
  // The next start looks them up again; nothing was laid meanwhile.
  EXPECT_EQ(UnansweredOrders(), "2");
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(Row(), "NULL|0");
}

class ClaimedRowTest : public OwnershipEndToEndTest {
 protected:
  ClaimedRowTest() : OwnershipEndToEndTest("varnel_e2e_own_claimed") {}
};

TEST_F(ClaimedRowTest, EndsWith217AndLeavesTheRowToTheOtherProcess) {
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
  ASSERT_TRUE(Eventually([&] {
    return store_.Scalar("select count(*) from orders where bf_id not like 'new%'") == "2";
  })) << first.Output();

  // Another process claims the row, writing its own time and mark, as a claim does.
  store_.Rows(
      "update bots set update_time = localtimestamp(0) + interval '30 seconds', "
      "run_interval = 3, claimed_by = 'another process' where id = 1");
  const std::string claimed = Row();
  // A market the first process would lay at its next round.
  exchange_.AddMarket(SeedBotOneMarket("30082", "1.300082"));

  const std::optional<int> status = first.Child().Wait(30s);
  ASSERT_EQ(status, 217) << first.Output();
  const std::vector<std::string> errors = NonEmptyLines(first.Child().Stderr());
  ASSERT_EQ(errors.size(), 1u) << first.Output();
  EXPECT_NE(errors[0].find("another process has taken over the bot's row"), std::string::npos)
      << errors[0];
  EXPECT_EQ(Row(), claimed) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(store_.Scalar("select count(*) from orders"), "2");
}

class FrozenBeforeItsOrdersTest : public OwnershipEndToEndTest {
 protected:
  FrozenBeforeItsOrdersTest() : OwnershipEndToEndTest("varnel_e2e_own_frozen") {}
};

// The process is held in the store of its first order until its heartbeat is old enough for a
// claim, as a process stopped or a machine suspended there would be, and another process claims
// the row meanwhile: going on, the first process sends nothing and ends with 217, leaving the row
// and its stored order to the other process.
TEST_F(FrozenBeforeItsOrdersTest, SendsNothingOnceAnotherProcessHasClaimedTheRow) {
  // Nothing to lay until the lock is in place; the start and the first cycle's clean-up done.
  exchange_.RemoveEvent("30081");
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
  const std::size_t listed = exchange_.CountOf(testing::kListEvents);
  ASSERT_TRUE(exchange_.WaitForCount(testing::kListEvents, listed + 2)) << first.Output();
  TPgConnection locker(testing::TestPgSettings(db_.Name()));
  locker.Exec("begin");
  locker.Exec("lock table orders in exclusive mode");
  exchange_.AddMarket(SeedBotOneMarket("30081", "1.300081"));
  ASSERT_TRUE(Eventually([&] {
    return store_.Scalar("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                         "and query like 'insert into orders%'") == "1";
  })) << first.Output();

  // Another process's claim, as it is made, a little after the heartbeat became two run intervals
  // old, so that its time lies clearly past every beat the frozen process counted.
  ASSERT_TRUE(testing::ClaimBotOneOnceStale(store_)) << first.Output();
  locker.Exec("commit");

  const std::optional<int> status = first.Child().Wait(30s);
  ASSERT_EQ(status, 217) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 0u) << first.Output();
  EXPECT_NE(first.Child().Stderr().find("another process has taken over the bot's row"),
            std::string::npos)
      << first.Output();
  // Never sent: the other process's lookups find it nowhere and delete it in their time.
  EXPECT_EQ(store_.Scalar("select count(*) from orders where bf_id like 'new%' and profit is null"),
            "1");
}

// The program's local clock, set by the test while it runs: libfaketime, preloaded, reads the
// offset from a file at every call. The steady clock stays real.
class FakeLocalClock {
 public:
  static constexpr char kLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

  explicit FakeLocalClock(const std::string& dir) : path_(dir + "/faketime_offset") { Set("+0"); }
  // An offset from the real time as libfaketime reads it ("+2h", "+0").
  void Set(const std::string& offset) { std::ofstream(path_, std::ios::trunc) << offset << "\n"; }
  std::map<std::string, std::string> Environment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", kLibrary},
            {"FAKETIME_TIMESTAMP_FILE", path_},
            {"FAKETIME_NO_CACHE", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            // The sanitizers' runtime then no longer comes first; it works all the same.
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                 ":verify_asan_link_order=0"}};
  }

 private:
  std::string path_;
};

class ClockSetBackTest : public OwnershipEndToEndTest {
 protected:
  ClockSetBackTest() : OwnershipEndToEndTest("varnel_e2e_own_set_back") {}
};

// The machine's clock is set back two hours while the process runs, so that the claim's own
// heartbeat lies ahead of every one written since. The process is then held in the store of an
// order until its heartbeat is old enough for a claim, and a process started since claims the row
// at its clock's time, which lies among the first one's own stamps. Going on, the first process
// sends nothing and ends with 217.
TEST_F(ClockSetBackTest, AClaimAmongTheProcesssOwnStampsStillEndsItSendingNothing) {
  ASSERT_TRUE(std::filesystem::exists(FakeLocalClock::kLibrary)) << "libfaketime is needed";
  exchange_.RemoveEvent("30081");
  FakeLocalClock clock(config_.Dir());
  // Ahead first, and set back to the real time later: the test's certificates are valid from the
  // real time on.
  clock.Set("+2h");
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs, clock.Environment());
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
  clock.Set("+0");
  // The wallet's balance, stamped ahead, is asked for again at once: this test is about the row.
  store_.Rows("update wallets set update_time = null");
  // A first market laid after the step: its send confirms the row with a beat of the new time.
  exchange_.AddMarket(SeedBotOneMarket("30081", "1.300081"));
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << first.Output();
  ASSERT_TRUE(Eventually([&] {
    return store_.Scalar("select count(*) from orders where bf_id not like 'new%'") == "2";
  })) << first.Output();

  TPgConnection locker(testing::TestPgSettings(db_.Name()));
  locker.Exec("begin");
  locker.Exec("lock table orders in exclusive mode");
  exchange_.AddMarket(SeedBotOneMarket("30082", "1.300082"));
  ASSERT_TRUE(Eventually([&] {
    return store_.Scalar("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                         "and query like 'insert into orders%'") == "1";
  })) << first.Output();
  ASSERT_TRUE(testing::ClaimBotOneOnceStale(store_)) << first.Output();
  const std::string claimed = Row();
  locker.Exec("commit");

  const std::optional<int> status = first.Child().Wait(30s);
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << first.Output();
  ASSERT_EQ(status, 217) << first.Output();
  EXPECT_NE(first.Child().Stderr().find("another process has taken over the bot's row"),
            std::string::npos)
      << first.Output();
  EXPECT_EQ(Row(), claimed);
  EXPECT_EQ(store_.Scalar("select count(*) from orders where bf_id like 'new%' and profit is null"),
            "1");
}

class OtherLocalTimeTest : public OwnershipEndToEndTest {
 protected:
  OtherLocalTimeTest() : OwnershipEndToEndTest("varnel_e2e_own_other_time") {}
};

// A second process for a running bot is refused however its local time differs from the first
// one's, another zone or a clock a few seconds ahead (past the two run intervals after which a
// silent row may be claimed), while the first goes on laying new markets; no market is laid twice.
TEST_F(OtherLocalTimeTest, ASecondProcessIsRefusedWhateverItsZoneOrClock) {
  ASSERT_TRUE(std::filesystem::exists(FakeLocalClock::kLibrary)) << "libfaketime is needed";
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs, {{"TZ", "UTC0"}});
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine)) << first.Output();
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << first.Output();

  FakeLocalClock ahead(config_.Dir());
  ahead.Set("+5");
  std::map<std::string, std::string> clock_ahead = ahead.Environment();
  clock_ahead["TZ"] = "UTC0";
  const struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"a zone 5.5 hours ahead", {{"TZ", "Asia/Kolkata"}}},
      {"a clock 5 seconds ahead", clock_ahead},
  };
  int markets = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A market the first process lays while the second one starts.
    ++markets;
    exchange_.AddMarket(
        SeedBotOneMarket(std::to_string(30081 + markets), "1.3000" + std::to_string(81 + markets)));
    EndToEndBot second(config_, exchange_.Host(), store_, kSeedBotOneArgs, c.env);
    const std::optional<int> status = second.Child().Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second process took the bot over\n"
                                    << second.Output() << "\n--- the first one:\n"
                                    << first.Output();
    EXPECT_EQ(*status, 217) << second.Output();
    EXPECT_NE(second.Child().Stderr().find(kRefused), std::string::npos) << second.Output();
  }

  // The first process lays each market once, its two runners one order each, and goes on.
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2 * markets)) << first.Output();
  ASSERT_TRUE(first.Running()) << first.Output();
  std::map<std::string, int> laid;
  for (const testing::EndToEndOrder& order : exchange_.Orders()) {
    ++laid[order.market_id + " " + order.instruction.value("selectionId", nlohmann::json()).dump()];
  }
  EXPECT_EQ(laid.size(), static_cast<std::size_t>(2 * markets));
  for (const auto& [runner, count] : laid) EXPECT_EQ(count, 1) << runner;
  ASSERT_EQ(first.Terminate(), 0) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), static_cast<std::size_t>(2 * markets));
  EXPECT_EQ(Row(), "NULL|0");
}

}  // namespace
}  // namespace varnel
