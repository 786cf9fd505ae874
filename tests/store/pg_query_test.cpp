// Queries: fields by name, NULL reads, and what a posted row sends to the server.
#include "store/pg_query.h"

#include <gtest/gtest.h>

#include <string>

#include "bot/schema.h"
#include "store/pg_error.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"

namespace varnel {
namespace {

using testing::TestPgSettings;
using testing::TPgTestDatabase;

// The members are built in this order because each needs the one before it: the connection takes
// the name of the new database and the transaction takes the connection. They are destroyed in
// reverse, so the connection object is gone before the database object is.
class PgQueryTest : public ::testing::Test {
 protected:
  TPgTestDatabase db_{kSchemaSql};
  TPgConnection conn_{TestPgSettings(db_.Name())};
  TPgTransaction tran_{conn_};
};

TEST_F(PgQueryTest, FieldsAreFoundWithoutRegardToCase) {
  TPgQuery bot(tran_, "select * from bots where id = :id");
  // The parameter is written :id in the text, so names of parameters ignore case just as names of
  // fields do.
  bot.Params().Set("ID", SqlInt(2));
  bot.Open();
  ASSERT_EQ(bot.RecordCount(), 1);
  EXPECT_EQ(bot.FieldByName("Name").AsString(), "1Soccer_OVER_UNDER_25");
  EXPECT_EQ(bot.FieldByName("EventsSelectWindow").AsInteger(), 12);
  EXPECT_EQ(bot.FieldByName("ORDERREPEATDELAY").AsInteger(), 60);
  // An unknown column throws instead of reading as NULL, so a misspelt name cannot pass for a
  // zero.
  EXPECT_THROW(bot.FieldByName("no_such_column"), std::runtime_error);
}

// The typed reads turn NULL into a zero value, so only IsNull can tell a stored 0 or false from no
// value at all.
TEST_F(PgQueryTest, NullReadsAsZeroFalseEmptyOrTheZeroDate) {
  TPgQuery wallet(tran_, "select * from wallets where id = :id");
  wallet.Params().Set("id", SqlInt(1));
  wallet.Open();
  EXPECT_TRUE(wallet.FieldByName("update_time").IsNull());
  EXPECT_EQ(wallet.FieldByName("update_time").AsDateTime(), 0.0);
  EXPECT_FALSE(wallet.FieldByName("requested").AsBoolean());
  EXPECT_EQ(wallet.FieldByName("requested").AsString(), "");
  TPgQuery bot(tran_, "select * from bots where id = 1");
  bot.Open();
  EXPECT_EQ(bot.FieldByName("pending_events").AsInteger(), 0);
  EXPECT_EQ(bot.FieldByName("liability").AsMoney(), 0);
  // Money is a whole number of ten-thousandths: 0.001 * 10000 = 10.
  EXPECT_EQ(wallet.FieldByName("min_liability").AsMoney(), 10);  // 0.001
}

TEST_F(PgQueryTest, RowsAreWalkedInOrder) {
  TPgQuery params(tran_, "select * from bot_params where bot = :id order by runner_idx");
  params.Params().Set("id", SqlInt(1));
  params.Open();
  ASSERT_EQ(params.RecordCount(), 2);
  EXPECT_FALSE(params.Eof());
  EXPECT_EQ(params.FieldByName("runner_idx").AsInteger(), 0);
  params.Next();
  EXPECT_EQ(params.FieldByName("runner_idx").AsInteger(), 1);
  EXPECT_FALSE(params.Eof());
  params.Next();
  // Eof turns true only when Next steps past the last row. With two rows, the first Next lands on
  // row 1 and the second one ends the walk.
  EXPECT_TRUE(params.Eof());
  // First goes back to row 0 after the end was reached, with no new Open.
  params.First();
  // Odds of 1.01 in ten-thousandths.
  EXPECT_EQ(params.FieldByName("bet_odds").AsMoney(), 10100);
  EXPECT_FALSE(params.FieldByName("bet_side").AsBoolean());
}

TEST_F(PgQueryTest, PostedEditSendsEveryColumnSoTheTriggerRuns) {
  // Another process's allocation, made after this one read the row, is what the write meets.
  TPgQuery bot(tran_, "select * from bots where id = :id");
  // Names the table that Post writes to and the key columns that find the row again.
  bot.SetUpdateTable("bots", {"id"});
  bot.Params().Set("id", SqlInt(3));
  // In the replica role ordinary triggers do not fire, so the two values are stored exactly as
  // given and the test starts from a known row.
  db_.Run(
      "set session_replication_role = replica;"
      "update bots set events_ahead = 2, pending_events = 9 where id = 3");
  bot.Open();
  // Runs after Open, so the query's buffer still holds events_ahead 2 while the stored row now has
  // 5 and 6.
  db_.Run(
      "set session_replication_role = replica;"
      "update bots set events_ahead = 5, pending_events = 6 where id = 3");
  // Only pending_events changes here; the buffered events_ahead 2 still goes with the write.
  bot.Edit();
  bot.FieldByName("pending_events").SetInteger(7);
  bot.Post();
  EXPECT_FALSE(tran_.InTransaction());  // committed at once
  // The stored pair equals 5 + 2 and 6 - 2: the buffered events_ahead 2 is applied to the row as
  // it stands in the table, and the written pending_events 7 is not what ends up stored. A write
  // that left out the unchanged column would not give this result.
  EXPECT_EQ(db_.Scalar("select events_ahead || '|' || pending_events from bots where id = 3"),
            "7|4");
  // Writing 0 clears the stored allocation and stores the written pending_events.
  bot.Edit();
  bot.FieldByName("events_ahead").SetInteger(0);
  bot.FieldByName("pending_events").SetInteger(11);
  bot.Post();
  EXPECT_EQ(db_.Scalar("select events_ahead || '|' || pending_events from bots where id = 3"),
            "0|11");
  // The query keeps the row as written, not as the trigger stored it.
  EXPECT_EQ(bot.FieldByName("pending_events").AsInteger(), 11);
}

TEST_F(PgQueryTest, EditFindsTheRowByItsKeyAsRead) {
  db_.Run("insert into runners values (100, 'Home')");
  TPgQuery runners(tran_, "select * from runners where bf_id = :bf_id");
  runners.SetUpdateTable("runners", {"bf_id"});
  runners.Params().Set("bf_id", SqlInt(100));
  runners.Open();
  runners.Edit();
  // Changes the key column itself. The update must look for the old value 100; a search for 101
  // would match no row and leave "100:Home" in place.
  runners.FieldByName("bf_id").SetInteger(101);
  runners.FieldByName("name").SetString("Away");
  runners.Post();
  EXPECT_EQ(db_.Scalar("select bf_id || ':' || name from runners"), "101:Away");
}

// The columns id and inplay are never set here, and the row still gets 1 and true from the table's
// defaults. Sending NULL for them would override those defaults.
TEST_F(PgQueryTest, InsertNamesOnlyColumnsWithValues) {
  TPgQuery events(tran_, "select * from events where (bf_id = :bf_id);");
  events.SetUpdateTable("events", {"id"});
  events.Params().Set("bf_id", SqlText("31415"));
  events.Open();
  // An empty result can still take an Insert, because the columns are known even when no row came.
  EXPECT_TRUE(events.IsEmpty());
  events.Insert();
  events.FieldByName("bf_id").SetString("31415");
  events.FieldByName("sport").SetInteger(1);
  events.FieldByName("name").SetString("Arsenal v Chelsea");
  events.FieldByName("shedu_time").SetDateTime(EncodeDateTime(2026, 12, 20, 15, 0, 0, 0));
  events.Post();
  EXPECT_EQ(db_.Scalar("select id || '|' || inplay || '|' || shedu_time from events"),
            "1|true|2026-12-20 15:00:00");
  // Runs the select again with the same bf_id, which now finds the posted row, so the checks below
  // read what the server stored.
  events.Refresh();
  ASSERT_EQ(events.RecordCount(), 1);
  EXPECT_EQ(events.FieldByName("shedu_time").AsDateTime(),
            EncodeDateTime(2026, 12, 20, 15, 0, 0, 0));
  EXPECT_TRUE(events.FieldByName("inplay").AsBoolean());
}

TEST_F(PgQueryTest, FailedPostLeavesTheRowEditableAndTheQueryUsable) {
  db_.Run("insert into runners values (100, 'Home')");
  TPgQuery runners(tran_, "select * from runners where bf_id = :bf_id");
  runners.SetUpdateTable("runners", {"bf_id"});
  runners.Params().Set("bf_id", SqlInt(100));
  runners.Open();
  runners.Insert();
  runners.FieldByName("bf_id").SetInteger(100);
  runners.FieldByName("name").SetString("Again");
  // The table already holds a runner with bf_id 100, so the server refuses the row.
  EXPECT_THROW(runners.Post(), TPgError);
  // The row being inserted is kept after the failure, so a caller can correct it and post again,
  // or drop it with Cancel as below.
  EXPECT_EQ(runners.State(), TPgQuery::TState::kInsert);
  runners.Cancel();
  // PostgreSQL refuses further statements in a failed transaction until it is rolled back, so this
  // read works only if the failed Post left none open.
  runners.Refresh();
  EXPECT_EQ(runners.FieldByName("name").AsString(), "Home");
}

TEST_F(PgQueryTest, CachedUpdatesWaitForApply) {
  // The first two orders fall before the bound of 23:00 on January 1 and the third on the next
  // day, so the query below gets two of the three.
  db_.Run(
      "insert into events (bf_id, sport, name, shedu_time) values ('1', 1, 'A v B', "
      "'2026-01-01 10:00'); insert into runners values (7, 'R');"
      "insert into orders (event, runner, bot, profit, match_time) values "
      "(1, 7, 1, 0, '2026-01-01 10:00'), (1, 7, 1, 0, '2026-01-01 11:00'),"
      "(1, 7, 1, 0, '2026-01-02 10:00')");
  TPgQuery cleared(tran_,
                   "select * from orders where\n       (bot = :bot)\n       and (profit = 0)\n"
                   "       and (match_time <= :match_time)\n;\n");
  cleared.SetUpdateTable("orders", {"bf_id"});
  // With cached updates on, Post only records the change in the query, and nothing is written
  // until ApplyUpdates.
  cleared.SetCachedUpdates(true);
  cleared.Params().Set("bot", SqlInt(1));
  cleared.Params().Set("match_time", SqlDateTime(EncodeDateTime(2026, 1, 1, 23, 0, 0, 0)));
  cleared.Open();
  ASSERT_EQ(cleared.RecordCount(), 2);
  // A posted row no longer fits "profit = 0", but the walk goes over the rows already fetched, so
  // none is skipped.
  for (cleared.First(); !cleared.Eof(); cleared.Next()) {
    cleared.Edit();
    cleared.FieldByName("profit").SetMoney(-25000);
    cleared.Post();
  }
  EXPECT_TRUE(cleared.UpdatesPending());
  // The count is taken over a separate session and would show the new profits if the posts had
  // been sent and committed.
  EXPECT_EQ(db_.Scalar("select count(*) from orders where profit <> 0"), "0");
  cleared.ApplyUpdates();
  EXPECT_FALSE(cleared.UpdatesPending());
  // -25000 ten-thousandths is -2.5, and the order outside the time bound keeps its 0.
  EXPECT_EQ(db_.Scalar("select string_agg(profit::text, ',' order by bf_id) from orders"),
            "-2.5,-2.5,0");
}

TEST_F(PgQueryTest, AReadEndsItsTransactionUnlessWorkIsPending) {
  TPgQuery bot(tran_, "select * from bots where id = 1");
  bot.Open();
  EXPECT_FALSE(tran_.InTransaction());
  // An insert run through a query waits for the next commit; a read meanwhile keeps it pending.
  TPgQuery insert(tran_, "insert into runners values (7, 'R') returning bf_id");
  // Open also runs statements that change data. The returning clause gives it rows, but the insert
  // counts as pending work and is not committed here.
  insert.Open();
  EXPECT_TRUE(tran_.HoldsWork());
  bot.Refresh();
  EXPECT_TRUE(tran_.InTransaction());
  // The other session does not see the insert until it is committed, so 0 here shows that Refresh
  // did not commit it.
  EXPECT_EQ(db_.Scalar("select count(*) from runners"), "0");
  tran_.Commit();
  EXPECT_EQ(db_.Scalar("select count(*) from runners"), "1");
}

TEST_F(PgQueryTest, ReadOnlyQueryRefusesToPost) {
  TPgQuery bot(tran_, "select * from bots where id = 1");
  bot.Open();
  bot.Edit();
  bot.FieldByName("pending_events").SetInteger(1);
  // Without SetUpdateTable there is no table to write to. Edit and the field change are accepted,
  // and the refusal comes only at Post.
  EXPECT_THROW(bot.Post(), std::runtime_error);
  // This query is never opened, so it has no row, and both starting an edit and setting a field
  // throw.
  TPgQuery closed(tran_, "select 1");
  EXPECT_THROW(closed.Edit(), std::runtime_error);
  EXPECT_THROW(closed.FieldByName("x").SetInteger(1), std::runtime_error);
}

}  // namespace
}  // namespace varnel
