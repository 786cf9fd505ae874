// One process per bot, from its claim of the row to its exit: the real program against the fake
// exchange and its own database. A second process is refused while the first logs in slowly or
// waits, stopping, for the answers of its orders; a process whose row another has claimed ends at
// once with 217 and leaves the row alone; a stop signal during a held login or a held look-up of
// the orders a killed process left ends the program promptly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndMarket;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kPlaceOrders;
using testing::SharedStore;
using testing::TPgTestDatabase;
using testing::UtcText;

constexpr char kStartLine[] = "Bot #1 1Soccer_OVER_UNDER_15 started\n";  // seed bot 1: two rows
constexpr char kClosingLine[] = "Bot 1Soccer_OVER_UNDER_15 is now gracefully shuts down";
constexpr char kRefused[] = "Bot #1 (1Soccer_OVER_UNDER_15) already running";
const std::vector<std::string> kArgs = {"-b", "1"};

EndToEndMarket Goals(const std::string& event_id, const std::string& market_id) {
  return {event_id,
          "Goals " + event_id,
          market_id,
          "OVER_UNDER_15",
          UtcText(2h, 60s) + ".000Z",
          {{1221385, "Under 1.5 Goals"}, {1221386, "Over 1.5 Goals"}}};
}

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
    exchange_.AddMarket(Goals("30081", "1.300081"));
  }

  // Starts a second process for the bot and expects it refused at once. Returns false (the test
  // has failed) when it was not.
  bool SecondProcessIsRefused() {
    EndToEndBot second(config_, exchange_.Host(), store_, kArgs);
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
  EndToEndBot first(config_, exchange_.Host(), store_, kArgs);
  ASSERT_TRUE(first.WaitStarted(kStartLine)) << first.Output();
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
  EndToEndBot first(config_, exchange_.Host(), store_, kArgs);
  ASSERT_TRUE(exchange_.WaitForCount("login", 1)) << first.Output();
  const Clock::time_point login = Clock::now();
  const std::vector<double> tries = SecondProcessesAreRefused(login, [&] {
    return first.Child().Stdout().find(kStartLine) != std::string::npos ||
           SecondsSince(login) > 60.0;
  });
  ASSERT_FALSE(HasFailure()) << first.Output();
  // Some of the tries came when a row without a heartbeat could have been claimed.
  ASSERT_FALSE(tries.empty());
  EXPECT_GT(tries.back(), 3.0) << tries.size() << " tries";
  ASSERT_TRUE(first.WaitStarted(kStartLine)) << first.Output();
  EXPECT_EQ(exchange_.CountOf("login"), 1u);

  // The one process lays the market once, and stops as usual.
  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << first.Output();
  ASSERT_EQ(first.Terminate(), 0) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(Row(), "NULL|0");
}

TEST_F(SlowLoginTest, EndsPromptlyOnAStopSignalAndGivesTheRowBack) {
  exchange_.Fake().SetReplyDelay("login", 120s);
  EndToEndBot first(config_, exchange_.Host(), store_, kArgs);
  ASSERT_TRUE(exchange_.WaitForCount("login", 1)) << first.Output();
  first.Child().Signal(SIGTERM);
  const Clock::time_point stopped = Clock::now();
  const std::optional<int> status = first.Child().Wait(60s);
  const double took = SecondsSince(stopped);
  ASSERT_EQ(status, 0) << first.Output();
  EXPECT_LT(took, 5.0) << first.Output();
  EXPECT_NE(first.Child().Stdout().find(kClosingLine), std::string::npos) << first.Output();
  EXPECT_EQ(first.Child().Stdout().find(kStartLine), std::string::npos) << first.Output();
  EXPECT_EQ(first.Child().Stderr(), "");
  EXPECT_EQ(Row(), "NULL|0");
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 0u);
}

class SlowStartLookupTest : public OwnershipEndToEndTest {
 protected:
  SlowStartLookupTest() : OwnershipEndToEndTest("varnel_e2e_own_lookup") {}

  // A killed process leaves its two orders stored and unanswered, for the next start to look up.
  void KillWhileTheExchangeHoldsTheOrders() {
    exchange_.HoldOrders();
    EndToEndBot killed(config_, exchange_.Host(), store_, kArgs);
    ASSERT_TRUE(killed.WaitStarted(kStartLine)) << killed.Output();
    ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << killed.Output();
    killed.Child().Signal(SIGKILL);
    ASSERT_EQ(killed.Child().Wait(30s), 128 + SIGKILL);
    // As after twice the run interval.
    store_.Rows("update bots set update_time = update_time - interval '1 hour' where id = 1");
  }

  std::string UnansweredOrders() {
    return store_.Scalar("select count(*) from orders where bf_id like 'new%' and profit is null");
  }
};

TEST_F(SlowStartLookupTest, IsNotTakenOverAndEndsPromptlyOnAStopSignalKeepingTheOrders) {
  ASSERT_NO_FATAL_FAILURE(KillWhileTheExchangeHoldsTheOrders());
  ASSERT_EQ(UnansweredOrders(), "2");
  exchange_.Fake().SetReplyDelay(testing::kListCurrentOrders, 120s);
  EndToEndBot first(config_, exchange_.Host(), store_, kArgs);
  ASSERT_TRUE(exchange_.WaitForCount(testing::kListCurrentOrders, 1)) << first.Output();
  const Clock::time_point lookup = Clock::now();

  const std::vector<double> tries =
      SecondProcessesAreRefused(lookup, [&] { return SecondsSince(lookup) > 7.0; });
  ASSERT_FALSE(HasFailure()) << first.Output();
  EXPECT_GE(tries.size(), 2u);
  ASSERT_TRUE(first.Running()) << first.Output();

  first.Child().Signal(SIGTERM);
  const Clock::time_point stopped = Clock::now();
  const std::optional<int> status = first.Child().Wait(60s);
  const double took = SecondsSince(stopped);
  ASSERT_EQ(status, 0) << first.Output();
  EXPECT_LT(took, 5.0) << first.Output();
  EXPECT_EQ(first.Child().Stdout().find(kStartLine), std::string::npos) << first.Output();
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
  EndToEndBot first(config_, exchange_.Host(), store_, kArgs);
  ASSERT_TRUE(first.WaitStarted(kStartLine)) << first.Output();
  ASSERT_TRUE(Eventually([&] {
    return store_.Scalar("select count(*) from orders where bf_id not like 'new%'") == "2";
  })) << first.Output();

  // Another process claims the row, writing its own time, as a claim does.
  store_.Rows(
      "update bots set update_time = localtimestamp(0) + interval '30 seconds', "
      "run_interval = 3 where id = 1");
  const std::string claimed = Row();
  // A market the first process would lay at its next round.
  exchange_.AddMarket(Goals("30082", "1.300082"));

  const std::optional<int> status = first.Child().Wait(30s);
  ASSERT_EQ(status, 217) << first.Output();
  const std::vector<std::string> errors = NonEmptyLines(first.Child().Stderr());
  ASSERT_EQ(errors.size(), 1u) << first.Output();
  EXPECT_NE(errors[0].find("another process has taken over the bot's row"), std::string::npos)
      << errors[0];
  EXPECT_EQ(Row(), claimed);
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u);
  EXPECT_EQ(store_.Scalar("select count(*) from orders"), "2");
}

}  // namespace
}  // namespace varnel
