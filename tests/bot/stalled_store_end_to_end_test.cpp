// The real program against a database server that stops answering: a SIGTERM while the bot's own
// server process is stopped ends the program within its statement's deadline, not when the server
// goes on. The server is a cluster of the test's own, and only the bot's session is stopped.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "store/pg_connection.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_cluster.h"
#include "support/stopped_process.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndStore;
using testing::Eventually;
using testing::StoppedProcess;

TEST(StalledStoreEndToEndTest, StopEndsWithinTheStatementDeadline) {
  if (std::getenv("VARNEL_TEST_PGDIR") == nullptr) {
    GTEST_SKIP() << "VARNEL_TEST_PGDIR is not set: no cluster may be started here";
  }
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  // A cluster of the test's own: a stopped server process holds up what waits for every session
  // (a DROP DATABASE does), which must not reach the tests beside this one.
  testing::TPgTestCluster cluster;
  const EndToEndStore store{"127.0.0.1", cluster.Port(), "postgres", "varnel_e2e_stalled"};
  EndToEndConfig config(store);
  EndToEndBot bot(config, exchange.Host(), store, {"-b", "1"});
  ASSERT_TRUE(bot.WaitStarted("Bot #1 1Soccer_OVER_UNDER_15 started\n")) << bot.Output();
  // Cycles run: the heartbeat is written.
  ASSERT_TRUE(Eventually([&] {
    return store.Scalar("select update_time is not null from bots where id = 1") == "t";
  })) << bot.Output();

  // The program's one session; the test's own sessions come and go with each look.
  const std::string sessions =
      "select pid from pg_stat_activity where datname = current_database() "
      "and backend_type = 'client backend' and pid <> pg_backend_pid()";
  const std::vector<testing::PgRow> rows = store.Rows(sessions);
  ASSERT_EQ(rows.size(), 1u) << store.Table(sessions);
  ASSERT_TRUE(rows[0][0].has_value());
  const pid_t backend = static_cast<pid_t>(std::stoi(*rows[0][0]));

  // Stopped between statements, so that it holds no lock that the stop's own write, on a new
  // session, would wait for: the session's state as it was when it stopped tells.
  std::optional<StoppedProcess> stopped;
  for (int attempt = 0; attempt < 200 && !stopped; ++attempt) {
    stopped.emplace(backend, 90s);
    if (store.Scalar("select state from pg_stat_activity where pid = " + std::to_string(backend)) !=
        "idle") {
      stopped.reset();
    }
  }
  ASSERT_TRUE(stopped.has_value()) << "the bot's session was never found idle";

  // The next cycle's statement, or the stop's own, meets the stalled server.
  const auto deadline = std::chrono::milliseconds(TPgSettings{}.StatementTimeoutMs +
                                                  TPgConnection::kStatementDeadlineMarginMs);
  const auto signalled = std::chrono::steady_clock::now();
  const std::optional<int> status = bot.Terminate(120s);
  const auto waited = std::chrono::steady_clock::now() - signalled;
  stopped->Continue();
  ASSERT_TRUE(status.has_value()) << bot.Output();
  // Within the deadline, plus what the stop does on a new session; the watchdog lets the server
  // go on only after 90 s.
  EXPECT_LT(waited, deadline + 20s) << bot.Output();
  EXPECT_EQ(*status, 0) << bot.Output();
}

}  // namespace
}  // namespace varnel
