// The schema script on a real server: seed rows, the wallet-sharing trigger functions, the bets per
// event, the order lookup and the order references.
#include "bot/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "store/pg_connection.h"
#include "support/pg_test_database.h"
#include "support/pg_test_settings.h"

namespace varnel {
namespace {

using testing::PgRow;
using testing::TPgTestDatabase;

std::string Text(const std::optional<std::string>& value) {
  return value ? *value : "NULL";
}

// Rows as "a|b|c" lines, NULL written out.
std::vector<std::string> Lines(const std::vector<PgRow>& rows) {
  std::vector<std::string> lines;
  for (const PgRow& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) line += (c ? "|" : "") + Text(row[c]);
    lines.push_back(line);
  }
  return lines;
}

// Sets stored values behind the triggers' back, as another process's earlier writes would have.
std::string Untriggered(const std::string& sql) {
  return "set session_replication_role = replica; " + sql +
         "; set session_replication_role = origin;";
}

TEST(SchemaSeedTest, CreatesTheCatalogueWalletsBotsAndParameters) {
  TPgTestDatabase db(kSchemaSql);
  EXPECT_EQ(db.Scalar("select string_agg(id || ':' || name, ',' order by id) from market_types"),
            "1:MATCH_ODDS,2:OVER_UNDER_05,3:OVER_UNDER_15,4:OVER_UNDER_25,5:OVER_UNDER_35,"
            "6:OVER_UNDER_45,7:OVER_UNDER_55,8:OVER_UNDER_65,9:OVER_UNDER_75,10:OVER_UNDER_85,"
            "11:WIN,12:OTHER_PLACE");
  EXPECT_EQ(db.Scalar("select count(*) from sports"), "28");
  EXPECT_EQ(Lines(db.Run("select id, bf_id, name from sports where id in (1, 9, 11, 28) "
                         "order by id")),
            (std::vector<std::string>{"1|1|Soccer", "9|10|Special Bets", "11|1477|Rugby League",
                                      "28|26420387|Mixed Martial Arts"}));
  EXPECT_EQ(Lines(db.Run("select id, bf_id, liability, available, update_time, requested, "
                         "min_liability, min_available from wallets order by id")),
            (std::vector<std::string>{"1|UK|0|0|NULL|NULL|0.001|0.1",
                                      "2|AUSTRALIAN|0|0|NULL|NULL|0.001|0.1"}));
  EXPECT_EQ(Lines(db.Run("select id, wallet, sport, name, market_type, bets_per_event, "
                         "run_interval, eventsselectwindow, orderscleanupdelay, orderrepeatdelay "
                         "from bots order by id")),
            (std::vector<std::string>{"1|1|1|1Soccer_OVER_UNDER_15|3|1|0|12|12|60",
                                      "2|1|1|1Soccer_OVER_UNDER_25|4|1|0|12|12|60",
                                      "3|1|1|1Soccer_OVER_UNDER_35|5|1|0|12|12|60",
                                      "4|1|1|1Soccer_OVER_UNDER_45|6|1|0|12|12|60",
                                      "5|1|1|1Soccer_OVER_UNDER_05|2|1|0|12|12|60",
                                      "6|1|1|1Soccer_MATCH_ODDS|1|1|0|12|12|60",
                                      "7|1|2|1Tennis_MATCH_ODDS|1|1|0|12|12|60"}));
  EXPECT_EQ(Lines(db.Run("select bot, runner_idx, bet_side, bet_odds, bets from bot_params "
                         "order by bot, runner_idx")),
            (std::vector<std::string>{"1|0|f|1.01|1", "1|1|f|1.01|1", "2|0|f|1.01|1",
                                      "2|1|f|1.01|1", "5|0|f|1.01|1", "5|1|f|1.01|1"}));
}

// --- go(): a balance write shares the funds among the wallet's waiting bots ---

struct BotSetup {
  int id;
  int wallet;
  std::string pending_events;  // SQL literal
  std::string events_ahead;
  int bets_per_event;
};

struct GoCase {
  const char* name;
  std::string wallet_values;  // SET list of wallet 1, written without naming available
  std::vector<BotSetup> bots;
  std::string write;                  // the statement that writes the wallet
  std::vector<std::string> expected;  // id|events_ahead|pending_events|liability per bot set up
};

void PrintTo(const GoCase& c, std::ostream* os) {
  *os << c.name;
}

class GoTest : public ::testing::TestWithParam<GoCase> {};

TEST_P(GoTest, SharesTheFreeFunds) {
  const GoCase& c = GetParam();
  TPgTestDatabase db(kSchemaSql);
  std::string setup = "update wallets set " + c.wallet_values + " where id = 1;";
  std::string ids;
  for (const BotSetup& bot : c.bots) {
    setup += "update bots set wallet = " + std::to_string(bot.wallet) +
             ", pending_events = " + bot.pending_events + ", events_ahead = " + bot.events_ahead +
             ", bets_per_event = " + std::to_string(bot.bets_per_event) +
             " where id = " + std::to_string(bot.id) + ";";
    ids += (ids.empty() ? "" : ",") + std::to_string(bot.id);
  }
  db.Run(Untriggered(setup));
  // Bounded: a sharing that never ends fails the case instead of hanging it.
  db.Run("set statement_timeout = '10s'; " + c.write);
  EXPECT_EQ(Lines(db.Run("select id, events_ahead, pending_events, liability from bots "
                         "where id in (" +
                         ids + ") order by id")),
            c.expected);
}

const std::string kBalance1000 = "update wallets set available = 1000 where id = 1";

INSTANTIATE_TEST_SUITE_P(
    Cases, GoTest,
    ::testing::Values(
        GoCase{"Bank1000SharedByDemand",
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}, {2, 1, "1", "0", 1}},
               kBalance1000,
               {"1|675|0|1", "2|225|0|1"}},
        GoCase{"BetsPerEventWeighTheDemand",
               // 900 bets: 600 for the bot of two bets an event, which are 300 of its events.
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "1000", "0", 2}, {2, 1, "1000", "0", 1}},
               kBalance1000,
               {"1|300|700|1", "2|300|700|1"}},
        GoCase{"AllocationIsCountedInEventsOfTheBotsBets",
               // Bank 100: a stake of 10 and a reserve of 10 leave 9 bets, which are 4 events of
               // two bets; 9 events would be 18 bets.
               "liability = 0, min_liability = 0.1, min_available = 0.1",
               {{1, 1, "12", "0", 2}},
               "update wallets set available = 100 where id = 1",
               {"1|4|8|10"}},
        GoCase{"EachBotsShareIsCutToWholeEventsOfItsBets",
               // 10 bets for a demand of 9 + 4 + 5: shares of 5, 2.2 and 2.8 bets are 1, 1 and 2
               // events, 7 bets; the 3 left make one more event of bot 1's three bets.
               "liability = 0, min_liability = 0.1, min_available = 0",
               {{1, 1, "3", "0", 3}, {2, 1, "2", "0", 2}, {3, 1, "5", "0", 1}},
               kBalance1000,
               {"1|2|1|100", "2|1|1|100", "3|2|3|100"}},
        GoCase{"AShareShortOfOneEventsBetsAllotsNothing",
               // 10 bets for a demand of 5 + 15: 2.5 bets do not make an event of five, so bot 1
               // gets none; the 3 bets that the cuts leave are 3 events of bot 2's one bet.
               "liability = 0, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 5}, {2, 1, "15", "0", 1}},
               kBalance1000,
               {"1|0|1|100", "2|10|5|100"}},
        GoCase{"ABotThatPlacesNoBetsGetsNoEvents",
               "liability = 0, min_liability = 0.1, min_available = 0",
               {{1, 1, "3", "0", 1}, {2, 1, "3", "0", 0}},
               kBalance1000,
               {"1|10|0|100", "2|0|3|100"}},
        GoCase{"UnitCutToWholeUnits",
               "liability = 0, min_liability = 0.0037, min_available = 0.1",
               {{1, 1, "500", "0", 1}},
               kBalance1000,
               {"1|300|200|3"}},
        GoCase{"UnitCutToOneDecimal",
               "liability = 0, min_liability = 0.000567, min_available = 0.1",
               {{1, 1, "5000", "0", 1}},
               kBalance1000,
               {"1|1800|3200|0.5"}},
        GoCase{"UnitCutToThreeDecimals",
               "liability = 0, min_liability = 0.0000042, min_available = 0.1",
               {{1, 1, "300000", "0", 1}},
               kBalance1000,
               {"1|225000|75000|0.004"}},
        GoCase{"UnitBelowOneThousandthAllocatesNothing",
               "liability = 0, min_liability = 0.0000009, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"LiabilityCountsInTheBank",
               "liability = 500, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "2000", "0", 1}},
               kBalance1000,
               // bank 1500: stake 1, spendable 1000 - 150
               {"1|850|1150|1"}},
        GoCase{"NullMinLiabilityGivesNoEvents",
               "liability = 0, min_liability = NULL, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"NullMinAvailableGivesNoEvents",
               "liability = 0, min_liability = 0.001, min_available = NULL",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|1"}},
        GoCase{"NoAvailableFundsChangeNothing",
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set available = 0 where id = 1",
               {"1|0|3|NULL"}},
        GoCase{"ReserveLeavingNothingChangesNothing",
               "liability = 900, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set available = 100 where id = 1",
               {"1|0|3|NULL"}},
        GoCase{"OtherWalletAndAllocatedBotsAreLeftOut",
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 2, "5", "0", 1}, {2, 1, "5", "4", 1}, {3, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|5|NULL", "2|4|5|NULL", "3|900|0|1"}},
        GoCase{"WritingOnlyRequestedRunsNoSharing",
               "liability = 0, available = 1000, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set requested = true, update_time = now() where id = 1",
               {"1|0|3|NULL"}},
        GoCase{"WhatTheCutsLeaveGoesToTheFirstIds",
               // 10 events among three equal bots: 3 each, and the tenth to bot 1.
               "liability = 0, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 1}, {2, 1, "1", "0", 1}, {3, 1, "1", "0", 1}},
               "update wallets set available = 1000 where id = 1",
               {"1|4|0|100", "2|3|0|100", "3|3|0|100"}},
        GoCase{"WhatTheCutsLeaveGoesOneEventABot",
               // 10 events among four equal bots: 2 each, and the two left to bots 1 and 2.
               "liability = 0, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 1}, {2, 1, "1", "0", 1}, {3, 1, "1", "0", 1}, {4, 1, "1", "0", 1}},
               "update wallets set available = 1000 where id = 1",
               {"1|3|0|100", "2|3|0|100", "3|2|0|100", "4|2|0|100"}},
        // Shares below one event: what the cuts leave goes out in whole events of the bots' own
        // bets, in the order of the ids, while one more event fits. A bank of 1000 makes stakes of
        // 100; the liability leaves the funds named.
        GoCase{"TwoBotsOfTwoBetsOnThreeBets",
               "liability = 700, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 2}, {2, 1, "1", "0", 2}},
               "update wallets set available = 300 where id = 1",
               {"1|1|0|100", "2|0|1|100"}},
        GoCase{"TwoBotsOfOneBetOnOneBet",
               "liability = 900, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 1}, {2, 1, "1", "0", 1}},
               "update wallets set available = 100 where id = 1",
               {"1|1|0|100", "2|0|1|100"}},
        GoCase{"ThreeBotsOfOneBetOnTwoBets",
               "liability = 800, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 1}, {2, 1, "1", "0", 1}, {3, 1, "1", "0", 1}},
               "update wallets set available = 200 where id = 1",
               {"1|1|0|100", "2|1|0|100", "3|0|1|100"}},
        GoCase{"FiveBotsOfTwoBetsOnNineBets",
               "liability = 100, min_liability = 0.1, min_available = 0",
               {{1, 1, "1", "0", 2},
                {2, 1, "1", "0", 2},
                {3, 1, "1", "0", 2},
                {4, 1, "1", "0", 2},
                {5, 1, "1", "0", 2}},
               "update wallets set available = 900 where id = 1",
               {"1|1|0|100", "2|1|0|100", "3|1|0|100", "4|1|0|100", "5|0|1|100"}},
        GoCase{"ABotWithNegativeBetsLowersNoDemand",
               // 10 bets: all for bot 1, whose demand is the only one.
               "liability = 0, min_liability = 0.1, min_available = 0",
               {{1, 1, "3", "0", 1}, {2, 1, "1", "0", -1}},
               kBalance1000,
               {"1|10|0|100", "2|0|1|100"}},
        // No balance write fails for its size: what passes the column is not written.
        GoCase{"AllotmentBeyondTheColumnIsCut",
               // A bank of 10^9 and a stake of 0.001: 9 x 10^11 bets.
               "liability = 0, min_liability = 0.000000000001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set available = 1000000000 where id = 1",
               {"1|2147483647|0|0.001"}},
        GoCase{"DemandBeyondTheColumnIsCounted",
               // 900 bets for a demand of 2 x 2147483647 bets: 450 events of two.
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "2147483647", "0", 2}},
               kBalance1000,
               {"1|450|2147483197|1"}},
        // A wallet value that is not a finite number counts no funds: the write stands and shares
        // nothing, at once.
        GoCase{"NaNMinAvailableSharesNothing",
               "liability = 0, min_liability = 0.001, min_available = 'NaN'",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"NaNMinLiabilitySharesNothing",
               "liability = 0, min_liability = 'NaN', min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"NaNLiabilitySharesNothing",
               "liability = 'NaN', min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"NaNAvailableSharesNothing",
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set available = 'NaN' where id = 1",
               {"1|0|3|NULL"}},
        GoCase{"InfiniteAvailableSharesNothing",
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set available = 'Infinity' where id = 1",
               {"1|0|3|NULL"}},
        GoCase{"NegativeInfiniteAvailableSharesNothing",
               "liability = 0, min_liability = 0.001, min_available = 0.1",
               {{1, 1, "3", "0", 1}},
               "update wallets set available = '-Infinity' where id = 1",
               {"1|0|3|NULL"}},
        GoCase{"InfiniteMinAvailableSharesNothing",
               "liability = 0, min_liability = 0.001, min_available = 'Infinity'",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"NegativeInfiniteMinAvailableSharesNothing",
               "liability = 0, min_liability = 0.001, min_available = '-Infinity'",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}},
        GoCase{"InfiniteLiabilitySharesNothing",
               // With no reserve, the infinite bank's reserve is not a number.
               "liability = 'Infinity', min_liability = 0.001, min_available = 0",
               {{1, 1, "3", "0", 1}},
               kBalance1000,
               {"1|0|3|NULL"}}),
    [](const ::testing::TestParamInfo<GoCase>& info) { return std::string(info.param.name); });

// --- go() while other sessions write their demand ---

// Many balance writes race demand writes committed from other connections, as the bots' rounds
// write them: each balance write allots at most the bets its funds allow, whatever commits while it
// shares.
TEST(GoRaceTest, NoBalanceWriteAllotsMoreThanItsFunds) {
  TPgTestDatabase db(kSchemaSql);
  // A bank of 100: stakes of 1, and 90 above the reserve. Seven bots of one or two bets an event.
  db.Run(Untriggered(
      "update wallets set liability = 0, min_liability = 0.01, min_available = 0.1 where id = 1;"
      "update bots set pending_events = 5, events_ahead = 0, bets_per_event = 1 + id % 2"));
  constexpr int kBalanceWrites = 3000;
  constexpr int kDemandWriters = 4;
  std::atomic<bool> done{false};
  std::vector<std::string> errors(kDemandWriters + 1);
  std::vector<std::thread> writers;
  for (int w = 0; w < kDemandWriters; ++w) {
    writers.emplace_back([&, w] {
      try {
        TPgConnection conn(testing::TestPgSettings(db.Name()));
        for (int i = 0; !done; ++i) {
          // A new demand clears the bot's allocation, so that it waits again.
          conn.Exec("update bots set pending_events = $1, events_ahead = 0 where id = $2",
                    {std::to_string(1 + (i + w) % 9), std::to_string(1 + (3 * i + w) % 7)});
        }
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(w)] = e.what();
      }
    });
  }
  int over = 0;
  std::string worst = "0";
  try {
    TPgConnection conn(testing::TestPgSettings(db.Name()));
    for (int i = 0; i < kBalanceWrites; ++i) {
      conn.Exec("begin");
      conn.Exec("update wallets set available = 100 where id = 1");
      // What this write allotted: the rows its own transaction changed, which it holds locked.
      const TPgResult allotted = conn.Exec(
          "select coalesce(sum(events_ahead * bets_per_event * liability), 0) from bots "
          "where xmin::text = (txid_current() % 4294967296)::text");
      conn.Exec("commit");
      const std::string value(allotted.Value(0, 0));
      if (std::stod(value) > 90) {
        ++over;
        if (std::stod(value) > std::stod(worst)) worst = value;
      }
    }
  } catch (const std::exception& e) {
    errors.back() = e.what();
  }
  done = true;
  for (std::thread& writer : writers) writer.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(over, 0) << "of " << kBalanceWrites << " balance writes, each of 90; up to " << worst;
}

// --- go() beside a bot's row locked by another session ---

// True once some session of `db` waits for a lock; false after `limit`.
bool SomeSessionWaitsForALock(const TPgTestDatabase& db,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (db.Scalar("select count(*) from pg_stat_activity "
                  "where datname = current_database() and wait_event_type = 'Lock'") != "0") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A bot whose row another session holds locked (a process frozen inside its cycle's transaction, an
// operator's open transaction on the bot's parameter rows) stops no balance: the write shares among
// the other waiting bots at once, and the locked bot waits for the next balance.
TEST(GoLockTest, ABotLockedElsewhereIsLeftForTheNextBalance) {
  const struct {
    const char* what;
    const char* lock;
  } cases[] = {
      {"a frozen cycle", "select id from bots where id = 2 for update"},
      {"an operator's open edit",
       "insert into bot_params (bot, runner_idx, bet_side, bet_odds) values (2, 0, false, 1.5)"},
  };
  const std::string bots =
      "select id, events_ahead, pending_events, liability from bots where id in (1, 2, 3) "
      "order by id";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPgTestDatabase db(kSchemaSql);
    // Stakes of 100 and 10 bets, for three bots of one bet with an event each waiting.
    db.Run(Untriggered(
        "update wallets set liability = 0, min_liability = 0.1, min_available = 0 where id = 1;"
        "update bots set pending_events = 1, events_ahead = 0, bets_per_event = 1 "
        "where id in (1, 2, 3)"));
    TPgConnection holder(testing::TestPgSettings(db.Name()));
    holder.Exec("begin");
    holder.Exec(c.lock);
    TPgConnection writer(testing::TestPgSettings(db.Name()));
    // Bounded: a write that waited for the held lock fails here instead of hanging.
    writer.Exec("set lock_timeout = '5s'");
    EXPECT_NO_THROW(writer.Exec(kBalance1000));
    EXPECT_EQ(Lines(db.Run(bots)),
              (std::vector<std::string>{"1|5|0|100", "2|0|1|NULL", "3|5|0|100"}));
    holder.Exec("rollback");
    writer.Exec(kBalance1000);
    EXPECT_EQ(Lines(db.Run(bots)),
              (std::vector<std::string>{"1|5|0|100", "2|10|0|100", "3|5|0|100"}));
  }
}

// --- bot_go(): a written events_ahead above 0 is an increment ---

struct BotGoCase {
  const char* name;
  std::string stored;    // SET list written behind the trigger's back
  std::string written;   // SET list of the triggered write
  std::string expected;  // events_ahead|pending_events
};

void PrintTo(const BotGoCase& c, std::ostream* os) {
  *os << c.name;
}

class BotGoTest : public ::testing::TestWithParam<BotGoCase> {};

TEST_P(BotGoTest, AddsTheWrittenAllocation) {
  const BotGoCase& c = GetParam();
  TPgTestDatabase db(kSchemaSql);
  db.Run(Untriggered("update bots set " + c.stored + " where id = 3"));
  db.Run("update bots set " + c.written + " where id = 3");
  EXPECT_EQ(db.Scalar("select events_ahead || '|' || coalesce(pending_events::text, 'NULL') "
                      "from bots where id = 3"),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BotGoTest,
    ::testing::Values(BotGoCase{"IncrementTakenOffPending", "events_ahead = 3, pending_events = 4",
                                "events_ahead = 5, pending_events = 9", "8|0"},
                      BotGoCase{"PendingLowered", "events_ahead = 3, pending_events = 10",
                                "events_ahead = 5, pending_events = 1", "8|5"},
                      BotGoCase{"NullPendingBecomesZero", "events_ahead = 3, pending_events = NULL",
                                "events_ahead = 2", "5|0"},
                      BotGoCase{"WrittenZeroClearsAndKeepsPending",
                                "events_ahead = 3, pending_events = 4",
                                "events_ahead = 0, pending_events = 7", "0|7"},
                      BotGoCase{"WrittenNullClears", "events_ahead = 3, pending_events = 4",
                                "events_ahead = NULL, pending_events = 6", "0|6"},
                      BotGoCase{"WrittenNegativeClears", "events_ahead = 3, pending_events = 4",
                                "events_ahead = -2, pending_events = 6", "0|6"}),
    [](const ::testing::TestParamInfo<BotGoCase>& info) { return std::string(info.param.name); });

TEST(BotGoWriteTest, NullStoredAllocationStaysNull) {
  TPgTestDatabase db(kSchemaSql);
  db.Run("update bots set events_ahead = 5, pending_events = 2 where id = 3");
  EXPECT_EQ(db.Scalar("select coalesce(events_ahead::text, 'NULL') || '|' || pending_events "
                      "from bots where id = 3"),
            "NULL|0");
}

TEST(BotGoWriteTest, UpdateNotNamingEventsAheadLeavesItAlone) {
  TPgTestDatabase db(kSchemaSql);
  db.Run(Untriggered("update bots set events_ahead = 3, pending_events = 4 where id = 3"));
  db.Run("update bots set pending_events = 9 where id = 3");
  EXPECT_EQ(db.Scalar("select events_ahead || '|' || pending_events from bots where id = 3"),
            "3|9");
}

// --- update_bets_per_event() ---

TEST(BetsPerEventTest, FollowsTheParameterRows) {
  TPgTestDatabase db(kSchemaSql);
  const std::string bets = "select bets_per_event from bots where id = ";
  db.Run(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values "
      "(3, 0, false, 1.5, 2), (3, 0, false, 2.0, 1), (3, 1, false, 1.5, 2)");
  EXPECT_EQ(db.Scalar(bets + "3"), "3");

  db.Run("update bot_params set bets = 4 where bot = 3 and runner_idx = 1");
  EXPECT_EQ(db.Scalar(bets + "3"), "4");

  // Moving a row to another bot changes both bots.
  db.Run("update bot_params set bot = 4 where bot = 3 and runner_idx = 1");
  EXPECT_EQ(db.Scalar(bets + "3"), "3");
  EXPECT_EQ(db.Scalar(bets + "4"), "4");

  db.Run("delete from bot_params where bot = 3 and bet_odds = 2.0");
  EXPECT_EQ(db.Scalar(bets + "3"), "2");

  // A bot left without rows places no bets; the deletion is not refused.
  db.Run("delete from bot_params where bot = 4");
  EXPECT_EQ(db.Scalar(bets + "4"), "0");
  EXPECT_EQ(db.Scalar("select count(*) from bot_params where bot = 4"), "0");
  EXPECT_EQ(db.Scalar(bets + "1"), "1");
}

// Only the bets the bot lays count: a row of 0 bets or fewer, or at odds of 1 or below, lays
// nothing, and takes nothing off the bets laid beside it.
TEST(BetsPerEventTest, CountsOnlyTheBetsTheBotLays) {
  const struct {
    const char* what;
    const char* rows;  // (runner_idx, bet_odds, bets) of bot 3
    const char* expected;
  } cases[] = {
      {"negative bets beside positive", "(0, 1.5, 3), (0, 2.0, -2)", "3"},
      {"no bets beside positive", "(0, 1.5, 2), (0, 2.0, 0)", "2"},
      {"only negative bets", "(0, 1.5, -2), (1, 1.5, -1)", "0"},
      {"odds of 1", "(0, 1, 2), (0, 1.5, 1)", "1"},
      {"odds below 1", "(0, 0.8, 2), (0, 1.5, 1)", "1"},
      {"negative bets at odds below 1", "(0, 0.8, -2), (0, 1.5, 1)", "1"},
      {"the largest position", "(0, 1.5, 3), (1, 1.5, 2), (1, 2.0, 2), (1, 3.0, -5)", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPgTestDatabase db(kSchemaSql);
    db.Run(std::string("insert into bot_params (runner_idx, bet_odds, bets, bot, bet_side) "
                       "select *, 3, false from (values ") +
           c.rows + ") as rows");
    EXPECT_EQ(db.Scalar("select bets_per_event from bots where id = 3"), c.expected);
  }
}

// A parameter row moved between two bots takes the bots' rows in the order of their ids, as go()
// and every other writer of several bots' rows does: against a session that locks the same two in
// that order, each waits for the other only until it ends.
TEST(BetsPerEventTest, AMoveTakesItsBotsInIdOrder) {
  const struct {
    const char* what;
    int from, to;
    const char* expected;  // bets_per_event of bots `from` and `to` after the move
  } cases[] = {
      {"to a lower id", 7, 1, "0|3"},
      {"to a higher id", 1, 7, "1|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPgTestDatabase db(kSchemaSql);
    const std::string from = std::to_string(c.from);
    const std::string to = std::to_string(c.to);
    db.Run("insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values (" + from +
           ", 0, false, 1.5, 2)");
    TPgConnection locker(testing::TestPgSettings(db.Name()));
    locker.Exec("set lock_timeout = '10s'");
    locker.Exec("begin");
    locker.Exec("select id from bots where id = 1 for no key update");
    std::string move_error;
    std::thread mover([&] {
      try {
        TPgConnection conn(testing::TestPgSettings(db.Name()));
        conn.Exec("set lock_timeout = '10s'");
        conn.Exec("update bot_params set bot = " + to + " where bot = " + from +
                  " and bet_odds = 1.5");
      } catch (const std::exception& e) {
        move_error = e.what();
      }
    });
    // The move waits for bot 1; the locker then takes bot 7 as well.
    const bool waiting = SomeSessionWaitsForALock(db);
    std::string lock_error;
    try {
      if (waiting) locker.Exec("select id from bots where id = 7 for no key update");
      locker.Exec("commit");
    } catch (const std::exception& e) {
      lock_error = e.what();
      locker.Exec("rollback");
    }
    mover.join();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(lock_error, "");
    EXPECT_EQ(move_error, "");
    EXPECT_EQ(db.Scalar("select string_agg(bets_per_event::text, '|' order by id = " + to +
                        ") from bots where id in (" + from + ", " + to + ")"),
              c.expected);
  }
}

// A process writes its bot's row back whole, as it read it: a parameter row changed in between
// (an operator's edit while the bot runs) must not have its count written over by the older one,
// or the sharing would count fewer bets than the bot lays.
TEST(BetsPerEventTest, AWriteOfTheWholeRowKeepsTheCount) {
  TPgTestDatabase db(kSchemaSql);
  db.Run(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values "
      "(3, 0, false, 1.5, 3)");
  // The row as the bot read it before the edit: one bet an event.
  db.Run("update bots set bets_per_event = 1, events_ahead = 0, pending_events = 4 where id = 3");
  EXPECT_EQ(db.Scalar("select bets_per_event || '|' || pending_events from bots where id = 3"),
            "3|4");
}

TEST(BetsPerEventTest, RecomputingDoesNotTouchTheAllocation) {
  TPgTestDatabase db(kSchemaSql);
  db.Run(Untriggered("update bots set events_ahead = 3, pending_events = 4 where id = 1"));
  db.Run(
      "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values "
      "(1, 0, false, 3.0, 2)");
  EXPECT_EQ(db.Scalar("select bets_per_event || '|' || events_ahead || '|' || pending_events "
                      "from bots where id = 1"),
            "3|3|4");
}

// --- get_bot_orders() and the order references ---

class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Run(
        "insert into events (bf_id, sport, name, shedu_time) values "
        "('1', 1, 'A v B', '2026-01-01 10:00'), ('2', 1, 'C v D', '2026-01-01 11:00'), "
        "('3', 1, 'E v F', '2026-01-01 12:00'), ('10', 1, 'G v H', '2026-01-01 13:00'), "
        "('9', 1, 'I v J', '2026-01-01 14:00');"
        "insert into runners (bf_id, name) values (47972, 'Under 2.5 Goals');");
  }
  std::string EventId(const std::string& bf_id) {
    return db_.Scalar("select id from events where bf_id = '" + bf_id + "'");
  }
  void AddOrder(int bot, const std::string& bf_id, const std::string& profit = "NULL") {
    db_.Run("insert into orders (event, runner, bot, profit) values (" + EventId(bf_id) +
            ", 47972, " + std::to_string(bot) + ", " + profit + ")");
  }

  TPgTestDatabase db_{kSchemaSql};
};

TEST_F(OrdersTest, BotOrdersAreTheListedEventsWithOrdersOfTheBot) {
  AddOrder(1, "2");
  AddOrder(1, "3", "0");
  AddOrder(1, "3", "-2.5");
  AddOrder(2, "1");
  AddOrder(1, "10");
  AddOrder(1, "9");
  EXPECT_EQ(Lines(db_.Run("select * from get_bot_orders(1, '1,2,3')")),
            (std::vector<std::string>{EventId("2") + "|2", EventId("3") + "|3"}));
  // Text order: "10" before "9".
  EXPECT_EQ(Lines(db_.Run("select bf_id from get_bot_orders(1, '9,10,1')")),
            (std::vector<std::string>{"10", "9"}));
  EXPECT_TRUE(db_.Run("select * from get_bot_orders(1, NULL)").empty());
  EXPECT_TRUE(db_.Run("select * from get_bot_orders(NULL, '1,2,3')").empty());
  EXPECT_TRUE(db_.Run("select * from get_bot_orders(3, '1,2,3')").empty());
  EXPECT_TRUE(db_.Run("select * from get_bot_orders(1, '')").empty());
}

TEST_F(OrdersTest, NewOrdersGetNumberedReferences) {
  EXPECT_EQ(db_.Scalar("insert into orders (event, runner, bot) values (" + EventId("1") +
                       ", 47972, 1) returning bf_id"),
            "new_0000000000001");
  EXPECT_EQ(db_.Scalar("insert into orders (event, runner, bot) values (" + EventId("1") +
                       ", 47972, 1) returning bf_id"),
            "new_0000000000002");
}

TEST_F(OrdersTest, EventsGoInPlayByDefault) {
  EXPECT_EQ(db_.Scalar("select bool_and(inplay) from events"), "t");
}

}  // namespace
}  // namespace varnel
