// The data module's creation against a real server: reading the configuration, connecting,
// creating and filling a missing database, and going on after failed statements and a restart.
#include "bot/data_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bot/config_file.h"
#include "bot/schema.h"
#include "store/pg_error.h"
#include "store/pg_statements.h"
#include "support/error_text.h"
#include "support/pg_test_cluster.h"
#include "support/pg_test_database.h"

namespace varnel {
namespace {

using testing::DatabaseExists;
using testing::DropDatabase;
using testing::TestPgServer;
using testing::TPgTestDatabase;
using testing::UniqueDatabaseName;

// Writes a configuration file into a folder of the test's own and points ConfigFileName at it.
class DataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-dm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_config_ = ConfigFileName;
    ConfigFileName = dir_ + "/varnel.conf";
    testing::UseTestPgPort();
  }
  void TearDown() override {
    ConfigFileName = saved_config_;
    std::filesystem::remove_all(dir_);
    for (const std::string& name : created_) DropDatabase(name);
  }

  // A configuration for `database` on the test server, with `extra` members appended.
  void WriteConfig(const std::string& database, const std::string& extra = "") {
    const testing::PgServer server = TestPgServer();
    nlohmann::json config = {
        {"DBHostName", server.host}, {"DBName", database}, {"DBUser", server.user}};
    std::string text = config.dump();
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    std::ofstream(ConfigFileName) << text;
  }
  // A database the module is expected to create; dropped at the end of the test.
  std::string NewDatabaseName(const std::string& prefix) {
    created_.push_back(UniqueDatabaseName(prefix));
    return created_.back();
  }
  static std::string CreationError(const std::function<void()>& create) {
    return testing::CreationError(create);
  }

  // The module creates missing databases from template1, which only one session at a time may copy.
  testing::TTemplateDatabaseLock template_lock_;
  std::string dir_;
  std::string saved_config_;
  std::vector<std::string> created_;
};

TEST_F(DataModuleTest, CreatesAndFillsAMissingDatabaseOnce) {
  // Quotes, blanks, a semicolon and capitals: the name reaches the server only as an identifier.
  const std::string name = NewDatabaseName("Varnel \"odd\"; name");
  WriteConfig(name, R"("WalletUpdateInterval": 20.5, "BotRunInterval": 3)");
  {
    Tvarneldm dm;
    EXPECT_EQ(dm.WalletId, 1);
    EXPECT_EQ(dm.WalletUpdateInterval, 20);
    EXPECT_EQ(dm.BotRunInterval, 3);
    EXPECT_TRUE(dm.DBConn.Connected());
    EXPECT_FALSE(dm.DBTran.InTransaction());
  }
  ASSERT_TRUE(DatabaseExists(name));
  EXPECT_EQ(testing::PgRun(name,
                           "select (select count(*) from bots) || '|' || "
                           "(select count(*) from sports) || '|' || "
                           "(select count(*) from bot_params)")[0][0],
            "7|28|6");

  // A second start uses the database as it is: the script does not run again.
  testing::PgRun(name,
                 "delete from bot_params where bot = 5; update bots set name = 'kept' "
                 "where id = 7");
  {
    Tvarneldm dm;
    ASSERT_TRUE(
        OpenQuery(dm.TmpQuery, "select name from bots where id = :id", {{"id", SqlInt(7)}}));
    EXPECT_EQ(dm.TmpQuery.FieldByName("name").AsString(), "kept");
  }
  EXPECT_EQ(testing::PgRun(name, "select count(*) from bot_params")[0][0], "4");
}

TEST_F(DataModuleTest, UsesAnExistingDatabaseWithoutTheScript) {
  TPgTestDatabase db;  // empty: running the script would fill it
  WriteConfig(db.Name());
  Tvarneldm dm;
  EXPECT_EQ(db.Scalar("select count(*) from pg_tables where schemaname = 'public'"), "0");
  EXPECT_EQ(dm.WalletUpdateInterval, 10);
  EXPECT_EQ(dm.BotRunInterval, 1);
}

TEST_F(DataModuleTest, ADatabaseThatCouldNotBeFilledIsDroppedAgain) {
  const std::string name = NewDatabaseName("varnel_bad_script");
  WriteConfig(name);
  const std::string error = CreationError([] {
    Tvarneldm::CreateWithSchemaForTest("create table fine (id int); select no_such_function();");
  });
  EXPECT_EQ(error, "Can not connect to the PostgresSQL server");
  EXPECT_FALSE(DatabaseExists(name));
  // The next start creates it anew, with a script that works.
  auto dm = Tvarneldm::CreateWithSchemaForTest("create table fine (id int);");
  EXPECT_TRUE(DatabaseExists(name));
  EXPECT_FALSE(OpenQuery(dm->TmpQuery, "select * from fine"));
}

TEST_F(DataModuleTest, UnreachableServerIsReportedWithoutDetail) {
  // A socket folder where no server listens; the password must not show anywhere.
  std::ofstream(ConfigFileName) << R"({"DBHostName": ")" << dir_
                                << R"(", "DBName": "x", "DBPass": "s3cret-Pa55"})";
  EXPECT_EQ(CreationError([] { Tvarneldm dm; }), "Can not connect to the PostgresSQL server");
}

TEST_F(DataModuleTest, ConfigurationErrorsPassOut) {
  EXPECT_EQ(CreationError([] { Tvarneldm dm; }), "Unable to open file \"" + ConfigFileName + "\"");
  std::ofstream(ConfigFileName) << "[]";
  EXPECT_EQ(CreationError([] { Tvarneldm dm; }), "Error reading config file " + ConfigFileName);
}

TEST_F(DataModuleTest, IntervalsBelowOneSecondAreRefusedBeforeConnecting) {
  const std::string name = NewDatabaseName("varnel_interval");
  for (const std::string key : {"BotRunInterval", "WalletUpdateInterval"}) {
    WriteConfig(name, "\"" + key + "\": 0");
    const std::string error = CreationError([] { Tvarneldm dm; });
    EXPECT_NE(error.find(key), std::string::npos) << error;
    EXPECT_NE(error.find(ConfigFileName), std::string::npos) << error;
  }
  EXPECT_FALSE(DatabaseExists(name));
}

TEST_F(DataModuleTest, QueriesWriteToTheirTables) {
  TPgTestDatabase db(kSchemaSql);
  WriteConfig(db.Name());
  Tvarneldm dm;
  ReopenQuery(dm.dbBot, SqlInt(2), "id");
  dm.dbBot.Edit();
  dm.dbBot.FieldByName("pending_events").SetInteger(7);
  dm.dbBot.FieldByName("events_ahead").SetInteger(0);
  dm.dbBot.Post();
  EXPECT_EQ(db.Scalar("select pending_events || '|' || events_ahead from bots where id = 2"),
            "7|0");

  ReopenQuery(dm.dbWallet, SqlInt(1), "id");
  dm.dbWallet.Edit();
  dm.dbWallet.FieldByName("available").SetMoney(10000000);
  dm.dbWallet.FieldByName("liability").SetMoney(0);
  dm.dbWallet.Post();
  // The balance write shared the funds: bot 2, the one bot waiting, got all 900 events.
  EXPECT_EQ(db.Scalar("select events_ahead || '|' || pending_events || '|' || liability "
                      "from bots where id = 2"),
            "900|0|1");

  ReopenQuery(dm.dbRunners, SqlInt(47972), "bf_id");
  dm.dbRunners.Insert();
  dm.dbRunners.FieldByName("bf_id").SetInteger(47972);
  dm.dbRunners.FieldByName("name").SetString("Under 2.5 Goals");
  dm.dbRunners.Post();
  ReopenQuery(dm.dbBotParams, SqlInt(1), "id");
  EXPECT_EQ(dm.dbBotParams.RecordCount(), 2);
  dm.dbOrders.Params().Set("bot", SqlInt(1));
  ReopenQuery(dm.dbOrders, SqlText("1,2"), "event_bf_ids");
  EXPECT_TRUE(dm.dbOrders.IsEmpty());
  EXPECT_EQ(db.Scalar("select name from runners where bf_id = 47972"), "Under 2.5 Goals");
}

// The other parts of the bot set the stored queries' parameters by these names; a name the text
// does not use would be sent as NULL and find nothing, without an error.
struct StoredQueryCase {
  const char* name;
  TPgQuery Tvarneldm::*query;
  TSqlParams params;
  const char* column;
  std::string values;  // the column over every row, joined by ","
};

TEST_F(DataModuleTest, StoredQueriesTakeTheirParametersByName) {
  TPgTestDatabase db(kSchemaSql);
  db.Run(
      "insert into events (bf_id, sport, name, shedu_time) values "
      "('1', 1, 'A v B', '2026-01-01 10:00'), ('2', 1, 'C v D', '2026-01-01 11:00'), "
      "('3', 1, 'E v F', '2026-01-01 12:00');"
      "insert into runners (bf_id, name) values (47972, 'Under 2.5 Goals');"
      "insert into orders (event, runner, bot, profit, match_time) values "
      "((select id from events where bf_id = '2'), 47972, 1, NULL, '2026-01-01 11:00'), "
      "((select id from events where bf_id = '3'), 47972, 1, 0, '2026-01-01 12:00'), "
      "((select id from events where bf_id = '3'), 47972, 1, 0, '2026-01-02 12:00'), "
      "((select id from events where bf_id = '1'), 47972, 2, 0, '2026-01-01 10:00')");
  WriteConfig(db.Name());
  Tvarneldm dm;
  const StoredQueryCase cases[] = {
      {"dbWallet", &Tvarneldm::dbWallet, {{"id", SqlInt(2)}}, "bf_id", "AUSTRALIAN"},
      {"dbBot", &Tvarneldm::dbBot, {{"id", SqlInt(3)}}, "name", "1Soccer_OVER_UNDER_35"},
      {"dbEvents", &Tvarneldm::dbEvents, {{"bf_id", SqlText("2")}}, "name", "C v D"},
      {"dbOrders",
       &Tvarneldm::dbOrders,
       {{"bot", SqlInt(1)}, {"event_bf_ids", SqlText("1,2,3")}},
       "bf_id",
       "2,3"},
      {"dbRunners", &Tvarneldm::dbRunners, {{"bf_id", SqlInt(47972)}}, "name", "Under 2.5 Goals"},
      {"dbClearedOrders",
       &Tvarneldm::dbClearedOrders,
       {{"bot", SqlInt(1)}, {"match_time", SqlDateTime(EncodeDateTime(2026, 1, 1, 23, 0, 0, 0))}},
       "match_time",
       "2026-01-01 12:00:00"},
      {"dbBotParams", &Tvarneldm::dbBotParams, {{"id", SqlInt(5)}}, "bot", "5,5"},
  };
  for (const StoredQueryCase& c : cases) {
    TPgQuery& query = dm.*c.query;
    query.Params() = c.params;
    query.Open();
    EXPECT_EQ(JoinFieldValues(query, c.column, ","), c.values) << c.name;
  }
}

TEST_F(DataModuleTest, FailedStatementLeavesTheModuleUsable) {
  TPgTestDatabase db(kSchemaSql);
  WriteConfig(db.Name());
  Tvarneldm dm;
  // Work not yet committed goes with the failed statement's rollback.
  ASSERT_TRUE(OpenQuery(dm.TmpQuery,
                        "insert into runners (bf_id, name) values (:id, :name) returning bf_id",
                        {{"id", SqlInt(1)}, {"name", SqlText("lost")}}));
  try {
    OpenQuery(dm.TmpQuery, "select 1 / :zero", {{"zero", SqlInt(0)}});
    FAIL() << "no error";
  } catch (const TPgError& e) {
    EXPECT_NE(std::string(e.what()).find("division by zero"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(OpenQuery(dm.TmpQuery, "select count(*) as n from runners"));
  EXPECT_EQ(dm.TmpQuery.FieldByName("n").AsInteger(), 0);
  EXPECT_TRUE(ExecSQL(dm.DBConn, "insert into runners values (:id, :name)",
                      {{"id", SqlInt(2)}, {"name", SqlText("kept")}}));
  // A failed post of a row that exists already is followed by the lookup that finds it.
  ReopenQuery(dm.dbRunners, SqlInt(2), "bf_id");
  dm.dbRunners.Insert();
  dm.dbRunners.FieldByName("bf_id").SetInteger(2);
  dm.dbRunners.FieldByName("name").SetString("again");
  EXPECT_THROW(dm.dbRunners.Post(), TPgError);
  ReopenQuery(dm.dbRunners, SqlInt(2), "bf_id");
  EXPECT_EQ(dm.dbRunners.FieldByName("name").AsString(), "kept");
}

TEST_F(DataModuleTest, ServerRestartCostsOneStatement) {
  if (std::getenv("VARNEL_TEST_PGDIR") == nullptr) {
    GTEST_SKIP() << "VARNEL_TEST_PGDIR is not set: no cluster may be started or restarted here";
  }
  // A cluster of this test's own: restarting the shared one would break the tests beside it.
  testing::TPgTestCluster cluster;
  setenv("PGPORT", cluster.Port().c_str(), 1);
  nlohmann::json config = {{"DBHostName", "127.0.0.1"}, {"DBName", "morvane"}};
  std::ofstream(ConfigFileName) << config.dump();
  Tvarneldm dm;  // creates the database on the private cluster
  ASSERT_TRUE(OpenQuery(dm.TmpQuery, "select count(*) as n from bots"));
  EXPECT_EQ(dm.TmpQuery.FieldByName("n").AsInteger(), 7);

  cluster.Restart();
  // The statement that meets the dropped connection reports the server's message ...
  try {
    OpenQuery(dm.TmpQuery, "select count(*) as n from bots");
    FAIL() << "the dropped connection went unnoticed";
  } catch (const TPgError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  // ... and the next one runs on a new connection.
  ASSERT_TRUE(OpenQuery(dm.TmpQuery, "select count(*) as n from bots"));
  EXPECT_EQ(dm.TmpQuery.FieldByName("n").AsInteger(), 7);
  EXPECT_TRUE(ExecSQL(dm.DBConn, "update wallets set requested = true where id = :id",
                      {{"id", SqlInt(1)}}));
}

}  // namespace
}  // namespace varnel
