// The stop of the real program against the fake exchange: with nothing in flight, a stop signal
// ends the program within seconds, its row cleared, however long the exchange keeps the logout
// unanswered.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "bot/schema.h"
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
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::SeedBotOneMarket;
using testing::SharedStore;
using testing::TPgTestDatabase;

constexpr char kClosingLine[] = "Bot 1Soccer_OVER_UNDER_15 is now gracefully shuts down";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class UnansweredLogoutTest : public ::testing::Test {
 protected:
  UnansweredLogoutTest()
      : exchange_(EndToEndConfig::kUser, EndToEndConfig::kPassword, EndToEndConfig::kAppKey),
        db_(kSchemaSql, "varnel_e2e_stop_logout"),
        store_(SharedStore(db_.Name())),
        config_(store_) {
    exchange_.AddMarket(SeedBotOneMarket("30091", "1.300091"));
    // Until the fake goes at the test's end: far past any stop's wait.
    exchange_.Fake().SetReplyDelay("logout", 1h);
  }

  std::string Row() {
    return store_.Table(
        "select coalesce(update_time::text, 'NULL'), run_interval from bots where id = 1");
  }

  EndToEndExchange exchange_;
  TPgTestDatabase db_;
  EndToEndStore store_;
  EndToEndConfig config_;
};

TEST_F(UnansweredLogoutTest, TheStopEndsWithinSecondsAndClearsTheRow) {
  const struct {
    const char* name;
    bool second_signal;  // another stop signal 5 s after the first, as an impatient user sends
  } cases[] = {{"one stop signal", false}, {"a second stop signal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logouts = exchange_.CountOf("logout");
    EndToEndBot bot(config_, exchange_.Host(), store_, kSeedBotOneArgs);
    ASSERT_TRUE(bot.WaitStarted(kSeedBotOneStartLine)) << bot.Output();
    // Nothing in flight: the market's two orders are answered and their bet ids written.
    ASSERT_TRUE(Eventually([&] {
      return store_.Scalar("select count(*) from orders where bf_id not like 'new%'") == "2";
    })) << bot.Output();

    bot.Child().Signal(SIGTERM);
    const Clock::time_point stopped = Clock::now();
    std::optional<int> status;
    if (c.second_signal) {
      status = bot.Child().Wait(5s);
      if (!status) bot.Child().Signal(SIGTERM);
    }
    // Bounded, so that a stop that waits minutes fails here instead of holding up the suite; the
    // child is killed when it is still running.
    if (!status) status = bot.Child().Wait(40s);
    const double took = SecondsSince(stopped);
    ASSERT_TRUE(status.has_value()) << "still running " << took << " s after the stop signal\n"
                                    << bot.Output();
    EXPECT_EQ(*status, 0) << bot.Output();
    // The logout's few seconds and a generous margin for a slow machine.
    EXPECT_LT(took, 30.0) << bot.Output();
    EXPECT_EQ(exchange_.CountOf("logout"), logouts + 1) << bot.Output();
    EXPECT_NE(bot.Child().Stdout().find(kClosingLine), std::string::npos) << bot.Output();
    // Said in one line, with the network's error.
    const std::string errors = bot.Child().Stderr();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << bot.Output();
    EXPECT_NE(errors.find("Bot #1 logout: not confirmed; the session is left to expire: Socket: "),
              std::string::npos)
        << bot.Output();
    EXPECT_EQ(Row(), "NULL|0");
  }
}

}  // namespace
}  // namespace varnel
