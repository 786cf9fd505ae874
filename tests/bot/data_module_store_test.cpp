// The data module's store operations against a real server: login from the configuration, the
// choice of the wallet, the bot's demand, events and runners, order errors, and the wallet's
// refresh shared by several processes.
#include "bot/data_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bot/config_file.h"
#include "bot/schema.h"
#include "bot/varnel_bot.h"
#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_client.h"
#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "store/pg_statements.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using testing::TestPgServer;
using testing::TPgTestDatabase;

// A database with the schema, a configuration file naming it, and the exchange client's globals,
// with every shared setting the module changes put back afterwards.
class DataModuleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-dms-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_config_ = ConfigFileName;
    ConfigFileName = dir_ + "/varnel.conf";
    testing::UseTestPgPort();
    const testing::PgServer server = TestPgServer();
    std::ofstream(ConfigFileName) << nlohmann::json{
        {"DBHostName", server.host},
        {"DBName", db_.Name()},
        {"DBUser", server.user}}.dump();
    MainThreadQueue::Instance().SetMainThread();
    scheduler_ = std::make_unique<TJobManager>(false);
    JobManager = scheduler_.get();
    bfObjectsInit();
  }
  void TearDown() override {
    SetSessionToken("");
    bfObjectsFinal();
    JobManager = nullptr;
    scheduler_.reset();
    DefaultLocation = saved_.location;
    DebugMode = saved_.debug;
    HTTPDumpLevel = saved_.dump_level;
    AsyncIO = saved_.async_io;
    Locale = saved_.locale;
    AccountDetailsTicks = saved_.details_ticks;
    AccountFundsTicks = saved_.funds_ticks;
    ConfigFileName = saved_config_;
    std::filesystem::remove_all(dir_);
  }

  // The bot of row 1, with its own module; its sport is changed to 2 first so that the sport the
  // module writes is told apart from a default.
  std::unique_ptr<TVarnel> NewBot() {
    db_.Run("update bots set sport = 2 where id = 1");
    return std::make_unique<TVarnel>(1, "", "1", 1, "");
  }
  // The row's columns joined by "|".
  std::string Wallet(const std::string& columns, int id = 1) {
    return db_.Scalar("select concat_ws('|', " + columns +
                      ") from wallets where id = " + std::to_string(id));
  }

  struct Settings {
    TBFAPINGEndpointLocationType location = DefaultLocation;
    bool debug = DebugMode;
    std::int32_t dump_level = HTTPDumpLevel;
    bool async_io = AsyncIO;
    std::string locale = Locale;
    std::int32_t details_ticks = AccountDetailsTicks;
    std::int32_t funds_ticks = AccountFundsTicks;
  } saved_;
  TPgTestDatabase db_{kSchemaSql};
  std::string dir_;
  std::string saved_config_;
  std::unique_ptr<TJobManager> scheduler_;
};

TDateTime At(int second, int millisecond) {
  return EncodeDateTime(2026, 3, 1, 12, 0, second, millisecond);
}

TEST_F(DataModuleStoreTest, RunnersAreRegisteredOnce) {
  db_.Run("insert into runners values (47972, 'Under 2.5 Goals')");
  Tvarneldm dm;
  EXPECT_EQ(dm.RegisterRunner(47972, "Other name"), 47972);
  EXPECT_EQ(dm.RegisterRunner(47973, "Over 2.5 Goals"), 47973);
  EXPECT_EQ(db_.Scalar("select string_agg(bf_id || ':' || name, ',' order by bf_id) from runners"),
            "47972:Under 2.5 Goals,47973:Over 2.5 Goals");
}

TEST_F(DataModuleStoreTest, EventsAreRegisteredOnceWithTheBotsSport) {
  db_.Run(
      "insert into events (bf_id, sport, name, shedu_time) values "
      "('27', 1, 'Stored', '2026-01-01 10:00')");
  auto bot = NewBot();
  Tvarneldm& dm = *bot->DM;
  TBFEvent event(nullptr);
  event.SetId("31415");
  event.Name = "Arsenal v Chelsea";
  event.OpenDate = "2026-12-20T15:00:00";
  const std::int32_t id = dm.RegisterEvent(event);
  EXPECT_EQ(db_.Scalar("select concat_ws('|', id, bf_id, sport, name, shedu_time, inplay) "
                       "from events where bf_id = '31415'"),
            std::to_string(id) + "|31415|2|Arsenal v Chelsea|2026-12-20 15:00:00|t");
  EXPECT_EQ(dm.RegisterEvent(event), id);
  event.SetId("27");
  EXPECT_EQ(std::to_string(dm.RegisterEvent(event)),
            db_.Scalar("select id from events where bf_id = '27'"));
  EXPECT_EQ(db_.Scalar("select count(*) from events"), "2");

  event.SetId("31416");
  event.OpenDate = "20 December";
  EXPECT_THROW(dm.RegisterEvent(event), EConvertError);
  event.OpenDate = "2026-12-20T15:00:00";
  bot->SportId = 999;  // no such sport: the insert fails, and nothing is there to read back
  try {
    dm.RegisterEvent(event);
    FAIL() << "registered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can not register event 31416");
  }
  EXPECT_EQ(db_.Scalar("select count(*) from events"), "2");
}

TEST_F(DataModuleStoreTest, OrderErrorsAreRecordedForStoredOrdersOnly) {
  db_.Run(
      "insert into events (bf_id, sport, name, shedu_time) values "
      "('27', 1, 'A v B', '2026-01-01 10:00');"
      "insert into runners values (47972, 'R');"
      "insert into orders (event, runner, bot) values (1, 47972, 5)");
  Tvarneldm dm;
  struct Case {
    std::string ref;
    std::string rows;
  };
  const Case cases[] = {
      {"new_9", "<none>"},
      {"new_0000000000001", "1|47972|5|2026-01-02 03:04:05|BET_ACTION_ERROR:INVALID_ODDS"},
  };
  for (const Case& c : cases) {
    dm.LogOrderError(c.ref, "BET_ACTION_ERROR:INVALID_ODDS",
                     EncodeDateTime(2026, 1, 2, 3, 4, 5, 678));
    EXPECT_EQ(db_.Scalar("select concat_ws('|', event, runner, bot, error_time, error_msg) "
                         "from bet_errors"),
              c.rows)
        << c.ref;
  }
}

TEST_F(DataModuleStoreTest, WalletIsDueWhenStaleAndTheClaimMarksIt) {
  Tvarneldm dm;  // interval 10 s
  struct Case {
    const char* row;  // update_time, requested
    TDateTime now;
    bool due;
    const char* after;  // update_time|requested
  };
  const Case cases[] = {
      {"NULL, NULL", At(0, 0), true, "2026-03-01 12:00:00|t"},
      {"'2026-03-01 12:00:00', true", At(30, 0), false, "2026-03-01 12:00:00|t"},
      {"'2026-03-01 12:00:00', true", At(51, 0), true, "2026-03-01 12:00:51|t"},
      {"'2026-03-01 12:00:00', false", At(10, 0), false, "2026-03-01 12:00:00|f"},
      {"'2026-03-01 12:00:00', false", At(10, 100), true, "2026-03-01 12:00:10|t"},
      // A stamp ahead of the clock, as a clock set back leaves it, is as stale by as much.
      {"'2026-03-01 13:00:00', false", At(0, 0), true, "2026-03-01 12:00:00|t"},
      {"'2026-03-01 13:00:00', true", At(0, 0), true, "2026-03-01 12:00:00|t"},
      {"'2026-03-01 12:00:20', false", At(10, 0), false, "2026-03-01 12:00:20|f"},
      {"'2026-03-01 12:00:20', false", At(9, 900), true, "2026-03-01 12:00:09|t"},
      {"'2026-03-01 12:00:50', true", At(0, 0), false, "2026-03-01 12:00:50|t"},
      {"'2026-03-01 12:00:51', true", At(0, 0), true, "2026-03-01 12:00:00|t"},
  };
  for (const Case& c : cases) {
    db_.Run(std::string("update wallets set (update_time, requested) = (") + c.row +
            ") where id = 1");
    EXPECT_EQ(dm.WalletUpdateDue(c.now), c.due) << c.row;
    // The claim makes the same test, and marks the row when it holds.
    EXPECT_EQ(dm.ClaimWalletUpdate(c.now), c.due) << c.row;
    EXPECT_EQ(Wallet("update_time, requested"), c.after) << c.row;
  }
}

// Whether the wallet's balance was stamped an hour ahead of the clock (which was set back since),
// rather than never written.
class WalletClaimRaceTest : public DataModuleStoreTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(WalletClaimRaceTest, OfTwoProcessesClaimingTogetherOnlyOneRequests) {
  Tvarneldm first;
  Tvarneldm second;
  const TDateTime now = NowLocal();
  if (GetParam()) {
    db_.Run("update wallets set update_time = '" + *SqlDateTime(now + 1.0 / 24) +
            "' where id = 1");
  }
  // A third session holds the row, so that both claims are under way, waiting on it, before
  // either can decide.
  TPgConnection holder(testing::TestPgSettings(db_.Name()));
  holder.Exec("begin");
  holder.Exec("select id from wallets where id = 1 for update");
  std::array<bool, 2> claimed{};
  std::array<std::string, 2> errors;
  auto claim = [&](Tvarneldm& dm, int index) {
    try {
      claimed[index] = dm.ClaimWalletUpdate(now);
    } catch (const std::exception& e) {
      errors[index] = e.what();
    }
  };
  std::thread a(claim, std::ref(first), 0);
  std::thread b(claim, std::ref(second), 1);
  TPgConnection watcher(testing::TestPgSettings(db_.Name()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (watcher.Exec("select count(*) from pg_stat_activity "
                      "where datname = current_database() and wait_event_type = 'Lock'")
                 .Value(0, 0) != "2" &&
         std::chrono::steady_clock::now() < deadline) {
  }
  holder.Exec("commit");
  a.join();
  b.join();
  EXPECT_EQ(errors[0] + errors[1], "");
  EXPECT_NE(claimed[0], claimed[1]);
  EXPECT_EQ(Wallet("requested"), "t");
}

INSTANTIATE_TEST_SUITE_P(Stamps, WalletClaimRaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StampedAnHourAhead" : "NeverWritten";
                         });

TEST_F(DataModuleStoreTest, FundsReplyIsWrittenAndSharedAmongTheWaitingBots) {
  db_.Run(
      "update wallets set requested = true where id = 1;"
      "update bots set pending_events = 3, events_ahead = 0 where id = 2");
  Tvarneldm dm;
  const std::string before = *SqlDateTime(NowLocal());
  dm.WriteWalletFunds(-255000, 1000000);  // exposure -25.5, available 100
  const std::string after = *SqlDateTime(NowLocal());
  EXPECT_EQ(Wallet("liability, available, requested"), "25.5|100|f");
  EXPECT_EQ(
      db_.Scalar("select update_time between timestamp '" + before +
                 "' - interval '1 second' and timestamp '" + after + "' from wallets where id = 1"),
      "t");
  // Bank 125.5: stake 0.1, and the 87.45 above the reserve make 874 bets, all for the one bot.
  EXPECT_EQ(db_.Scalar("select concat_ws('|', events_ahead, pending_events, liability) "
                       "from bots where id = 2"),
            "874|0|0.1");
}

TEST_F(DataModuleStoreTest, FundsOperationWithoutResultChangesNothing) {
  db_.Run(
      "update wallets set requested = true, update_time = '2026-03-01 12:00:00' "
      "where id = 1");
  Tvarneldm dm;
  ASSERT_EQ(AccountCtl->FundsOp->ItemCount(), 0);
  dm.OnWalletFunds(AccountCtl->FundsOp.get());
  EXPECT_EQ(Wallet("liability, available, update_time, requested"), "0|0|2026-03-01 12:00:00|t");
}

TEST_F(DataModuleStoreTest, PendingEventsGoToTheBotAndItsRow) {
  auto bot = NewBot();
  // An allocation made since the bot read its row is cleared by the write.
  db_.Run(
      "set session_replication_role = replica;"
      "update bots set events_ahead = 4, pending_events = 3 where id = 1");
  bot->DM->SetPendingEvents(7);
  EXPECT_EQ(bot->PendingEvents, 7);
  EXPECT_EQ(db_.Scalar("select pending_events || '|' || events_ahead from bots where id = 1"),
            "7|0");
}

TEST_F(DataModuleStoreTest, PendingEventsWrittenInsideARoundClearTheAllocationTheBotHolds) {
  // Inside a round the bot's query holds the row as the cycle read it, allocation included; the
  // demand written then (the end of the market list withdraws it) must not hand the allocation
  // to the trigger a second time, or a cycle whose closing write fails would leave it doubled.
  struct Case {
    std::int32_t pending;
    const char* row;
  };
  const Case cases[] = {{0, "0|0"}, {5, "5|0"}};
  auto bot = NewBot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    db_.Run(
        "update bots set events_ahead = 0 where id = 1;"
        "update bots set pending_events = 4 where id = 1;"
        "update bots set events_ahead = 2 where id = 1");  // an allocation of 2
    ASSERT_EQ(db_.Scalar("select pending_events || '|' || events_ahead from bots where id = 1"),
              "2|2");
    ReopenQuery(bot->DM->dbBot, SqlInt(1), "id");
    bot->DM->SetPendingEvents(c.pending);
    EXPECT_EQ(bot->PendingEvents, c.pending);
    EXPECT_EQ(db_.Scalar("select pending_events || '|' || events_ahead from bots where id = 1"),
              c.row);
  }
}

TEST_F(DataModuleStoreTest, WalletChoiceSetsTheClientUp) {
  struct Case {
    std::int16_t wallet;
    TBFAPINGEndpointLocationType location;
    const char* bf_id;
  };
  const Case cases[] = {{2, bfltAU, "AUSTRALIAN"}, {1, bfltUK, "UK"}};
  for (const Case& c : cases) {
    auto dm = std::make_unique<Tvarneldm>();
    dm->SetWallet(c.wallet);
    EXPECT_EQ(dm->WalletId, c.wallet);
    EXPECT_EQ(DefaultLocation, c.location);
    EXPECT_EQ(dm->dbWallet.FieldByName("bf_id").AsString(), c.bf_id);
    EXPECT_FALSE(DebugMode);
    EXPECT_EQ(HTTPDumpLevel, 2);
    EXPECT_TRUE(AsyncIO);
    EXPECT_EQ(Locale, "EN");
    EXPECT_EQ(AccountDetailsTicks, -1);
    EXPECT_EQ(AccountFundsTicks, 100);
    TBFOperation& funds = *AccountCtl->FundsOp;
    const TBFNotifyEvent timer = BindNotify<&Tvarneldm::OnWalletTimer>(dm.get());
    const TBFNotifyEvent done = BindNotify<&Tvarneldm::OnWalletFunds>(dm.get());
    EXPECT_GE(funds.IndexOfHandler(hkRefresh, timer), 0);
    EXPECT_GE(funds.IndexOfHandler(hkDone, done), 0);
    // The module takes its handlers with it.
    dm.reset();
    EXPECT_EQ(funds.IndexOfHandler(hkRefresh, timer), -1);
    EXPECT_EQ(funds.IndexOfHandler(hkDone, done), -1);
  }
  Tvarneldm dm;
  try {
    dm.SetWallet(3);
    FAIL() << "wallet 3 taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bad wallet #3");
  }
  EXPECT_EQ(dm.WalletId, 1);
}

TEST_F(DataModuleStoreTest, LoginWithAnOpenSessionNeedsNoFile) {
  Tvarneldm dm;
  std::filesystem::remove(ConfigFileName);
  SetSessionToken("open-session");
  EXPECT_TRUE(dm.LoginFromConfig());
  SetSessionToken("");
  // Without a session the file is read, and its error passes on.
  EXPECT_THROW(dm.LoginFromConfig(), std::runtime_error);
}

TEST_F(DataModuleStoreTest, ReadsLeaveTheSessionIdle) {
  Tvarneldm dm;
  ASSERT_TRUE(OpenQuery(dm.TmpQuery, "select pg_backend_pid() as pid"));
  const std::string state_sql =
      "select state from pg_stat_activity where pid = " + dm.TmpQuery.FieldByName("pid").AsString();
  ReopenQuery(dm.dbBot, SqlInt(1), "id");
  EXPECT_EQ(db_.Scalar(state_sql), "idle");
  // An insert waits for the module's next commit, and a read does not end its transaction.
  OpenQuery(dm.TmpQuery, "insert into runners values (1, 'R') returning bf_id");
  ReopenQuery(dm.dbBot, SqlInt(1), "id");
  EXPECT_EQ(db_.Scalar(state_sql), "idle in transaction");
  dm.DBTran.Commit();
  EXPECT_EQ(db_.Scalar(state_sql), "idle");
}

}  // namespace
}  // namespace varnel
