// The connection's one transaction: begun on demand, committed on request, rolled back by a failed
// statement and by its destructor.
#include "store/pg_transaction.h"

#include <gtest/gtest.h>

#include <string>

#include "store/pg_error.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"

namespace varnel {
namespace {

using testing::TestPgSettings;
using testing::TPgTestDatabase;

class PgTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.Run("create table t (id int primary key)"); }
  // Seen from another session, so only committed rows count.
  std::string Committed() { return db_.Scalar("select count(*) from t"); }

  TPgTestDatabase db_;
  TPgConnection conn_{TestPgSettings(db_.Name())};
};

TEST_F(PgTransactionTest, CommitMakesTheWorkVisible) {
  TPgTransaction tran(conn_);
  EXPECT_EQ(conn_.Transaction(), &tran);
  tran.Run("insert into t values (1)");
  EXPECT_TRUE(tran.InTransaction());
  EXPECT_EQ(Committed(), "0");
  tran.Commit();
  EXPECT_FALSE(tran.InTransaction());
  EXPECT_EQ(Committed(), "1");
  // The next statement begins the next transaction.
  tran.Run("insert into t values (2)");
  EXPECT_TRUE(tran.InTransaction());
}

TEST_F(PgTransactionTest, DestructorRollsBackWhatWasNotCommitted) {
  {
    TPgTransaction tran(conn_);
    tran.Run("insert into t values (1)");
    tran.Commit();
    tran.Run("insert into t values (2)");
  }
  EXPECT_EQ(conn_.Transaction(), nullptr);
  EXPECT_EQ(Committed(), "1");
  EXPECT_EQ(conn_.Exec("select count(*) from t").Value(0, 0), "1");
}

TEST_F(PgTransactionTest, FailedStatementRollsBackAndTheNextOneRuns) {
  TPgTransaction tran(conn_);
  tran.Run("insert into t values (1)");
  try {
    tran.Run("insert into t values (1)");
    FAIL() << "no error";
  } catch (const TPgError& e) {
    EXPECT_EQ(e.SqlState(), "23505");
    EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(tran.InTransaction());
  // Not refused as part of an aborted transaction; the first insert went with the rollback.
  tran.Run("insert into t values (2)");
  tran.Commit();
  EXPECT_EQ(db_.Scalar("select string_agg(id::text, ',') from t"), "2");
}

}  // namespace
}  // namespace varnel
