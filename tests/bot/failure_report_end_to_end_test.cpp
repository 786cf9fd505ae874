// The real program tells its operator why it fails: a start whose login fails ends with 217 and
// names the reason, and a running bot whose cycle fails every time says so on standard error, with
// the time, where and why, without a line per cycle; so does a listing the exchange refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"
#include "support/text_lines.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndStore;
using testing::Eventually;
using testing::LinesWith;
using testing::LocalNowText;
using testing::SharedStore;
using testing::TPgTestDatabase;

TEST(FailureReportEndToEndTest, AFailedLoginEndsWith217AndSaysWhy) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_login");
  const EndToEndStore store = SharedStore(db.Name());
  // A password of its own, so that the test can tell it never shows.
  const std::string wrong_password = "wr0ng-pa55-4711";
  // Each case starts a bot of its own: a refused start keeps the row it claimed.
  struct Case {
    const char* name;
    std::string bot;
    std::map<std::string, std::string> config;
    std::map<std::string, std::string> environment;  // over the bot's usual one
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       "1",
       {{"BFPass", "\"" + wrong_password + "\""}},
       {},
       "Application: INVALID_USERNAME_OR_PASSWORD"},
      {"nothing listening",
       "2",
       {},
       {{"VARNEL_UK_API_HOST", "127.0.0.1:1"},
        {"VARNEL_AU_API_HOST", "127.0.0.1:1"},
        {"VARNEL_IDENTITY_HOST", "127.0.0.1:1"}},
       "Socket: 111,Connection refused"},
      // No authority is trusted, so the fake's certificate is not either.
      {"untrusted certificate",
       "3",
       {},
       {{"SSL_CERT_FILE", "/dev/null"}},
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndToEndConfig config(store, c.config);
    std::map<std::string, std::string> environment =
        testing::BotEnvironment(exchange.Host(), store);
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const testing::ProgramResult result = testing::RunProgram(
        testing::BotProgram(), {"-b", c.bot, "-c", config.Path()}, environment, 60s);
    EXPECT_EQ(result.status, 217) << result.out << result.err;
    const std::vector<std::string> reports =
        LinesWith(result.err, "Exception: Can not login to BF: ");
    ASSERT_EQ(reports.size(), 1u) << result.err;
    EXPECT_NE(reports[0].find(c.reason), std::string::npos) << reports[0];
    EXPECT_EQ(result.out.find("started"), std::string::npos) << result.out;
    for (const std::string& secret : {wrong_password, std::string(EndToEndConfig::kPassword),
                                      std::string(EndToEndConfig::kAppKey)}) {
      EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << secret;
    }
  }
}

TEST(FailureReportEndToEndTest, ACycleThatFailsEveryTimeIsReportedOnceWithTimeWhereAndWhy) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_cycle_fails");
  const EndToEndStore store = SharedStore(db.Name());
  EndToEndConfig config(store);  // a cycle every second or so
  EndToEndBot bot(config, exchange.Host(), store, {"-b", "1"});
  ASSERT_TRUE(bot.WaitStarted("Bot #1 1Soccer_OVER_UNDER_15 started\n")) << bot.Output();

  // From now on the store refuses what every cycle reads, and counts each time it refused: a
  // sequence moves on even when the statement that moved it fails.
  store.Rows(
      "create sequence refusals;"
      "alter table bot_params rename to bot_params_kept;"
      "create function refuse_params() returns setof bot_params_kept language plpgsql as $$"
      " begin perform nextval('refusals'); raise exception 'bot_params refused'; end $$;"
      "create view bot_params as select * from refuse_params();");
  ASSERT_TRUE(Eventually([&] {
    return std::stoi(store.Scalar("select last_value from refusals")) >= 5;
  })) << bot.Output();
  ASSERT_TRUE(bot.Running()) << bot.Output();

  // Five failed cycles within a few seconds: one line, with the time, where and why.
  const std::string err = bot.Child().Stderr();
  const std::vector<std::string> reports = LinesWith(err, "bot_params refused");
  ASSERT_EQ(reports.size(), 1u) << err;
  EXPECT_THAT(reports[0], ::testing::MatchesRegex(
                              "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                              "Scheduled job: .*bot_params refused.*"));
  EXPECT_EQ(LinesWith(err, "Scheduled job").size(), 1u) << err;

  // The store reads again: the cycles go on and the heartbeat moves.
  store.Rows(
      "drop view bot_params; drop function refuse_params();"
      "alter table bot_params_kept rename to bot_params;");
  const std::string restored_at = LocalNowText();
  EXPECT_TRUE(Eventually([&] {
    return store.Scalar("select update_time > '" + restored_at + "' from bots where id = 1") == "t";
  })) << bot.Output();
  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

TEST(FailureReportEndToEndTest, ACatalogueListingRefusedEveryCycleIsSaidWithinSecondsOnceAMinute) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  exchange.AddMarket(testing::SeedBotOneMarket("31900081", "1.319000081"));
  // Every cycle lists the event and asks for its catalogue, which the exchange refuses: the bot
  // never gets a market to bet on.
  exchange.RefuseMethod(testing::kListMarketCatalogue, "TOO_MUCH_DATA");
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_catalogue_refused");
  const EndToEndStore store = SharedStore(db.Name());
  EndToEndConfig config(store);  // a cycle every second or so
  EndToEndBot bot(config, exchange.Host(), store, testing::kSeedBotOneArgs);
  ASSERT_TRUE(bot.WaitStarted(testing::kSeedBotOneStartLine)) << bot.Output();

  const std::string said = "Bot #1 market catalogue: listMarketCatalogue failed: ";
  ASSERT_TRUE(exchange.WaitForCount(testing::kListMarketCatalogue, 1)) << bot.Output();
  const auto first_refusal = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !LinesWith(bot.Child().Stderr(), said).empty(); }, 30s))
      << bot.Output();
  // Several more refusals: still the one line, as long as the minute has not passed.
  const std::size_t refusals = exchange.CountOf(testing::kListMarketCatalogue);
  ASSERT_TRUE(exchange.WaitForCount(testing::kListMarketCatalogue, refusals + 4)) << bot.Output();
  const std::vector<std::string> reports = LinesWith(bot.Child().Stderr(), said);
  const auto elapsed = std::chrono::steady_clock::now() - first_refusal;
  if (elapsed < 55s) {
    ASSERT_EQ(reports.size(), 1u) << bot.Output();
  } else {
    // A machine this slow lets the minute pass: the next line may have come, but no more.
    ASSERT_LE(reports.size(), 2u) << bot.Output();
  }
  EXPECT_THAT(reports[0], ::testing::MatchesRegex(
                              "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                              "Bot #1 market catalogue: .*TOO_MUCH_DATA.*"));
  EXPECT_TRUE(exchange.Orders().empty());
  const std::optional<int> status = bot.Terminate();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

}  // namespace
}  // namespace varnel
