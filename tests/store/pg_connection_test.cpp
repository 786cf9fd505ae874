// Connections made from key/value settings, statements with bound values, and their errors.
#include "store/pg_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "store/pg_error.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"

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

}  // namespace
}  // namespace varnel
