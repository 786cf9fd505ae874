// The statement routines: OpenQuery, ExecSQL, ReopenQuery, FieldValues and JoinFieldValues.
#include "store/pg_statements.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bot/schema.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"

namespace varnel {
namespace {

using testing::TestPgSettings;
using testing::TPgTestDatabase;

// Each member is built on the one above it, so their order must stay. Constructing them does not
// open the connection; the first statement does.
class PgStatementsTest : public ::testing::Test {
 protected:
  TPgTestDatabase db_{kSchemaSql};
  TPgConnection conn_{TestPgSettings(db_.Name())};
  TPgTransaction tran_{conn_};
  TPgQuery query_{tran_};
};

TEST_F(PgStatementsTest, OpenQueryTellsWhetherRowsCame) {
  // False means that no rows came, not that the statement failed: the query is open afterwards, as
  // the next check shows.
  EXPECT_FALSE(
      OpenQuery(query_, "select id from sports where bf_id = :bf_id", {{"bf_id", SqlText("999")}}));
  EXPECT_TRUE(query_.Active());
  EXPECT_TRUE(OpenQuery(query_, "select id, name from sports where bf_id = :bf_id",
                        {{"bf_id", SqlText("2")}}));
  EXPECT_EQ(query_.FieldByName("name").AsString(), "Tennis");
  // An empty text leaves the query as it was.
  EXPECT_FALSE(OpenQuery(query_, "", {}));
  EXPECT_EQ(query_.FieldByName("name").AsString(), "Tennis");
}

TEST_F(PgStatementsTest, OpenQueryInsertIsKeptUntilTheNextCommit) {
  ASSERT_TRUE(OpenQuery(query_,
                        "insert into bots (name, sport, market_type, wallet) "
                        "values (:name, :sport, :market, :wallet) returning id, update_time",
                        {{"name", SqlText("1Soccer_WIN")},
                         {"sport", SqlInt(1)},
                         {"market", SqlInt(11)},
                         {"wallet", SqlInt(1)}}));
  // The schema itself puts in seven bots, so the new one gets id 8, while the other session still
  // counts 7 until a commit.
  EXPECT_EQ(query_.FieldByName("id").AsInteger(), 8);
  EXPECT_EQ(db_.Scalar("select count(*) from bots"), "7");
  // ExecSQL commits at once, and with it what the transaction held.
  EXPECT_TRUE(ExecSQL(conn_, "update wallets set requested = :requested where id = :id",
                      {{"requested", SqlBool(true)}, {"id", SqlInt(1)}}));
  EXPECT_EQ(db_.Scalar("select count(*) from bots"), "8");
  EXPECT_EQ(db_.Scalar("select requested from wallets where id = 1"), "t");
}

TEST_F(PgStatementsTest, ExecSqlWithEmptyTextSendsNothing) {
  EXPECT_TRUE(ExecSQL(conn_, ""));
  // A statement would have opened the connection, so a closed one proves that nothing was sent,
  // although the call reports success.
  EXPECT_FALSE(conn_.Connected());
}

TEST_F(PgStatementsTest, ReopenQuerySetsTheParameterAndRunsAgain) {
  query_.SetSQL("select * from bots where id = :id;");
  ReopenQuery(query_, SqlInt(1), "id");
  EXPECT_EQ(query_.FieldByName("name").AsString(), "1Soccer_OVER_UNDER_15");
  db_.Run("update bots set name = 'renamed' where id = 1");
  // With an empty name the value is ignored and the parameter stays as it was. The query runs
  // again for id 1 and picks up the new name, where a NULL bound to id would have found no row.
  ReopenQuery(query_, SqlNull(), "");
  EXPECT_EQ(query_.FieldByName("name").AsString(), "renamed");
  ReopenQuery(query_, SqlInt(6), "ID");
  EXPECT_EQ(query_.FieldByName("name").AsString(), "1Soccer_MATCH_ODDS");
}

TEST_F(PgStatementsTest, FieldValuesListsEveryRow) {
  // Has more entries than the query has rows, so the checks can tell a replaced list from one that
  // was overwritten in part or added to.
  const std::vector<std::string> initial{"a", "b", "c", "d", "e"};
  ASSERT_TRUE(OpenQuery(query_, "select id from bots where id in (2, 4, 6) order by id"));
  EXPECT_EQ(FieldValues(query_, "ID", initial), (std::vector<std::string>{"2", "4", "6"}));
  // Reading the values walks the query to its end; a caller that needs the rows again must go back
  // with First.
  EXPECT_TRUE(query_.Eof());
  // An unknown column gives an empty list here, where FieldByName would throw.
  EXPECT_TRUE(FieldValues(query_, "no_such_column", initial).empty());
  ASSERT_FALSE(OpenQuery(query_, "select id from bots where id > 100"));
  // Without rows the initial list comes back unchanged, so an empty result and an unknown column
  // have different outcomes.
  EXPECT_EQ(FieldValues(query_, "id", initial), initial);
}

TEST_F(PgStatementsTest, JoinFieldValuesJoinsWithoutTrailingSeparator) {
  db_.Run(
      "insert into events (bf_id, sport, name, shedu_time) values "
      "('27', 1, 'A', now()), ('31', 1, 'B', now())");
  ASSERT_TRUE(OpenQuery(query_, "select bf_id from events order by bf_id"));
  EXPECT_EQ(JoinFieldValues(query_, "bf_id", ","), "27,31");
  ASSERT_FALSE(OpenQuery(query_, "select bf_id from events where false"));
  // No rows give an empty text, which a caller must check for before putting it into a list in a
  // statement.
  EXPECT_EQ(JoinFieldValues(query_, "bf_id", ","), "");
}

// Each statement sent is one round trip. A read or a write committed at once needs no BEGIN and
// COMMIT around it while nothing is pending; beside pending work the read stays in the transaction
// and the write commits it.
TEST_F(PgStatementsTest, StatementsGoOutAloneUnlessWorkIsPending) {
  const std::string pending_bots = "select count(*) from bots";
  // One action, whether an uncommitted insert is waiting when it runs, and what must follow: the
  // number of statements sent and whether a transaction is still open.
  struct Case {
    const char* name;
    bool work_pending;
    std::function<void()> action;
    std::int64_t statements;
    bool in_transaction_after;
  };
  const auto read = [this] {
    EXPECT_TRUE(OpenQuery(query_, "select * from bots where id = :id", {{"id", SqlInt(1)}}));
  };
  // The leading blanks, comment and parenthesis and the capital letters must not hide that this is
  // a read. Taken for a write, it would cost more round trips or leave a transaction open.
  const auto commented_read = [this] {
    EXPECT_TRUE(OpenQuery(query_, "  /* wallet */ (SELECT * from wallets where id = 1)"));
  };
  const auto write = [this] {
    ExecSQL(conn_, "update wallets set requested = true where id = :id", {{"id", SqlInt(1)}});
  };
  const auto posted_edit = [this] {
    TPgQuery wallet(tran_, "select * from wallets where id = 1");
    wallet.SetUpdateTable("wallets", {"id"});
    wallet.Open();
    wallet.Edit();
    wallet.FieldByName("requested").SetBoolean(true);
    // Taken after Open, so the inner check pins the write alone to one statement, while the outer
    // count of 2 also includes the read.
    const std::int64_t before = conn_.StatementsSentForTest();
    wallet.Post();
    EXPECT_EQ(conn_.StatementsSentForTest() - before, 1);
  };
  const Case cases[] = {
      {"a read", false, read, 1, false},
      {"a read after a comment", false, commented_read, 1, false},
      {"a read beside pending work", true, read, 1, true},
      {"a write", false, write, 1, false},
      {"a write beside pending work", true, write, 2, false},  // the statement and COMMIT
      {"a query's edit", false, posted_edit, 2, false},        // the read and the write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the seven bots of the schema. A case that commits its insert leaves an extra bot
    // behind, which would spoil the counts of the cases after it.
    db_.Run("update wallets set requested = false; delete from bots where id > 7");
    if (c.work_pending) {
      ASSERT_TRUE(OpenQuery(query_,
                            "insert into bots (name, sport, market_type, wallet) "
                            "values ('1Soccer_WIN', 1, 11, 1) returning id"));
      ASSERT_TRUE(tran_.HoldsWork());
    }
    // Taken after the pending insert, so only what the action itself sends is counted.
    const std::int64_t before = conn_.StatementsSentForTest();
    c.action();
    EXPECT_EQ(conn_.StatementsSentForTest() - before, c.statements);
    // Of these cases only the write beside pending work ends with 8, as it commits the insert.
    // After the read beside pending work the insert is still invisible to the other session, which
    // gives 7.
    EXPECT_EQ(tran_.InTransaction(), c.in_transaction_after);
    // Pending work is kept by a read and committed by a write, never lost or committed early.
    EXPECT_EQ(db_.Scalar(pending_bots), c.work_pending && !c.in_transaction_after ? "8" : "7");
    // Drops the insert that the read left pending, so the next case starts without an open
    // transaction.
    tran_.Rollback();
  }
}

}  // namespace
}  // namespace varnel
