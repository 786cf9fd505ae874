// Connections made from key/value settings, statements with bound values, and their errors.
#include "store/pg_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "store/pg_error.h"
#include "store/pg_transaction.h"
#include "support/pg_test_cluster.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"
#include "support/stopped_process.h"

namespace varnel {
namespace {

using testing::TestPgSettings;
using testing::TPgTestDatabase;

TEST(PgConnectionTest, RunsStatementsWithBoundValues) {
  TPgTestDatabase db;
  TPgConnection conn(TestPgSettings(db.Name()));
  EXPECT_FALSE(conn.Connected());
  conn.Connect();
  ASSERT_TRUE(conn.Connected());
  conn.Exec("create table t (id int primary key, name varchar)");
  // A value with quotes and a statement in it stays a value.
  const std::string name = "x'); drop table t; --";
  EXPECT_EQ(conn.Exec("insert into t values ($1, $2)", {"1", name}).AffectedRows(), 1);
  conn.Exec("insert into t values ($1, $2)", {"2", std::nullopt});
  const TPgResult result = conn.Exec("select id, name from t order by id");
  ASSERT_EQ(result.Rows(), 2);
  EXPECT_EQ(result.ColumnName(1), "name");
  EXPECT_EQ(result.Value(0, 1), name);
  EXPECT_TRUE(result.IsNull(1, 1));
  EXPECT_FALSE(result.IsNull(0, 1));
}

TEST(PgConnectionTest, ExecConnectsWhenClosed) {
  TPgTestDatabase db;
  TPgConnection conn(TestPgSettings(db.Name()));
  EXPECT_EQ(conn.Exec("select 41 + 1").Value(0, 0), "42");
  EXPECT_TRUE(conn.Connected());
}

TEST(PgConnectionTest, ServerErrorsCarryMessageAndState) {
  TPgTestDatabase db;
  TPgConnection conn(TestPgSettings(db.Name()));
  try {
    conn.Exec("select * from no_such_table");
    FAIL() << "no error";
  } catch (const TPgError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
    EXPECT_EQ(e.SqlState(), "42P01");
  }
  // The connection stays usable outside a transaction.
  EXPECT_EQ(conn.Exec("select 1").Value(0, 0), "1");
}

TEST(PgConnectionTest, DatabaseNameIsNeverReadAsConnectionSettings) {
  // Were the name expanded as a connection string, this would connect to the database postgres.
  const std::string name = "dbname=postgres";
  TPgConnection conn(TestPgSettings(name));
  try {
    conn.Connect();
    FAIL() << "connected";
  } catch (const TPgError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(conn.Connected());
}

TEST(PgConnectionTest, PasswordStaysOutOfErrors) {
  const std::string password = "s3cret-Pa55word";
  TPgConnection conn(TestPgSettings(testing::UniqueDatabaseName("absent"), password));
  try {
    conn.Connect();
    FAIL() << "connected";
  } catch (const TPgError& e) {
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
  }
}

TEST(PgConnectionTest, IdentifiersAreQuoted) {
  TPgTestDatabase db;
  TPgConnection conn(TestPgSettings(db.Name()));
  conn.Connect();
  EXPECT_EQ(conn.EscapeIdentifier("morvane"), "\"morvane\"");
  EXPECT_EQ(conn.EscapeIdentifier("a\"b; drop"), "\"a\"\"b; drop\"");
}

TEST(PgConnectionTest, StatementsAreCancelledByTheServerAfterTheirTimeOut) {
  TPgTestDatabase db;
  TPgConnection conn(TestPgSettings(db.Name()));
  EXPECT_EQ(conn.Exec("show statement_timeout").Value(0, 0), "30s");  // the default
  conn.Disconnect();
  conn.Settings().StatementTimeoutMs = 200;
  try {
    conn.Exec("select pg_sleep(60)");
    FAIL() << "the statement ran to its end";
  } catch (const TPgError& e) {
    EXPECT_EQ(e.SqlState(), "57014");
    EXPECT_NE(std::string(e.what()).find("statement timeout"), std::string::npos) << e.what();
  }
  EXPECT_EQ(conn.Exec("select 1").Value(0, 0), "1");
}

TEST(PgConnectionTest, ServerThatNeverAnswersFailsTheConnectWithinItsTimeOut) {
  // The kernel completes the handshake of a listening socket that nobody accepts from, so the
  // connection is made and the startup exchange then meets silence.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  setenv("PGPORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);

  TPgConnection conn(TPgSettings{"127.0.0.1", "silent", "postgres", ""});
  conn.Settings().ConnectTimeout = 2;  // libpq's least
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(conn.Connect(), TPgError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(conn.Connected());
  close(listener);
  testing::UseTestPgPort();
}

// A statement to a server that answers nothing fails at its own deadline, as a lost connection,
// and the next statement runs on a new connection. The server process stopped is only the test
// connection's own, on a cluster of the test's own: a stopped backend holds up what waits for
// every backend (a DROP DATABASE does), which must not touch the tests beside it.
TEST(PgConnectionTest, StalledServerFailsTheStatementAtItsDeadline) {
  if (std::getenv("VARNEL_TEST_PGDIR") == nullptr) {
    GTEST_SKIP() << "VARNEL_TEST_PGDIR is not set: no cluster may be started here";
  }
  testing::TPgTestCluster cluster;
  setenv("PGPORT", cluster.Port().c_str(), 1);
  constexpr std::int32_t kTimeoutMs = 300;
  const auto deadline = std::chrono::milliseconds(kTimeoutMs) +
                        std::chrono::milliseconds(TPgConnection::kStatementDeadlineMarginMs);
  struct Case {
    const char* name;
    const char* before_the_stall;  // run in the transaction, when given
    std::function<void(TPgConnection&, TPgTransaction&)> statement;
  };
  const Case cases[] = {
      {"a statement alone", nullptr,
       [](TPgConnection& conn, TPgTransaction&) { conn.Exec("select 1"); }},
      {"a statement in a transaction", "create temporary table t (id int)",
       [](TPgConnection&, TPgTransaction& tran) { tran.Run("insert into t values (1)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPgConnection conn(TPgSettings{"127.0.0.1", "postgres", "postgres", ""});
    conn.Settings().StatementTimeoutMs = kTimeoutMs;
    TPgTransaction tran(conn);
    const std::string backend(conn.Exec("select pg_backend_pid()").Value(0, 0));
    if (c.before_the_stall != nullptr) tran.Run(c.before_the_stall);
    {
      testing::StoppedProcess stopped(static_cast<pid_t>(std::stoi(backend)),
                                      std::chrono::seconds(30));
      const auto started = std::chrono::steady_clock::now();
      try {
        c.statement(conn, tran);
        ADD_FAILURE() << "the statement came back from a stopped server";
      } catch (const TPgError& e) {
        EXPECT_EQ(e.SqlState(), "");
        EXPECT_NE(std::string(e.what()).find("connection to the database server lost"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("statement timeout 300 ms"), std::string::npos)
            << e.what();
      }
      const auto waited = std::chrono::steady_clock::now() - started;
      EXPECT_GE(waited, deadline);
      EXPECT_LT(waited, deadline + std::chrono::seconds(10));
      EXPECT_FALSE(conn.Connected());
      EXPECT_FALSE(tran.InTransaction());
    }
    // The server goes on; the next statement connects anew, to another server process.
    tran.Run("select 1");
    EXPECT_NE(conn.Exec("select pg_backend_pid()").Value(0, 0), backend);
    tran.Commit();
  }
  testing::UseTestPgPort();
}

}  // namespace
}  // namespace varnel
