// The bot's hold on its row against a real database: what its heartbeat, its cycle and its stop
// take for a row of its own, and what they do with a row another process has claimed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bot/bot_fixture.h"
#include "common/stop_request.h"
#include "support/error_lines.h"
#include "support/scoped_time_zone.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using testing::BotFixture;
using testing::ScopedTimeZone;
using testing::TTestBot;
using Clock = std::chrono::steady_clock;

class BotHeartbeatTest : public BotFixture {
 protected:
  void TearDown() override {
    BotFixture::TearDown();
    ClearStopRequestForTest();
  }

  bool HeartbeatJobRegistered(TVarnel& bot) {
    TJobRec rec;
    JobManager->GetJob(rec, BindJob<&TVarnel::HeartbeatJob>(&bot));
    return rec.Method.HasCode() && rec.Enabled;
  }
  std::string HeartbeatRow() {
    return Value(
        "select coalesce(update_time::text, 'NULL') || '|' || run_interval || '|' || "
        "coalesce(claimed_by, 'NULL') from bots where id = 3");
  }
};

TEST_F(BotHeartbeatTest, TheJobKeepsTheRowFromTheClaimToTheEndOfTheStop) {
  TTestBot& bot = NewBot(3);
  EXPECT_FALSE(HeartbeatJobRegistered(bot));
  bot.Start();
  EXPECT_TRUE(HeartbeatJobRegistered(bot));
  bot.Stop();
  EXPECT_FALSE(HeartbeatJobRegistered(bot));
  EXPECT_EQ(HeartbeatRow(), "NULL|0|NULL");
  EXPECT_EQ(bot.ExitStatus(), 0);
}

// Each case begins with a heartbeat written after the local clock was set back an hour, so that
// the bot's own stamps in the row reach an hour back: a stamp tells nothing of who wrote it, only
// the claim's own mark does.
TEST_F(BotHeartbeatTest, OnlyAClaimByAnotherProcessTakesTheRowAway) {
  enum class Finder { kHeartbeat, kCycle, kStop, kNewDemand };
  const struct Case {
    const char* what;
    // The SQL set clause the other writer applies to the running bot's row.
    const char* write;
    Finder finder;
    bool lost;
  } cases[] = {
      // A write of the whole row read a while ago puts back an older heartbeat of its own.
      {"an old own heartbeat, at the heartbeat", "update_time = localtimestamp(0) - interval '10 minutes'",
       Finder::kHeartbeat, false},
      {"an old own heartbeat, at the cycle", "update_time = localtimestamp(0) - interval '10 minutes'",
       Finder::kCycle, false},
      {"an old own heartbeat, at the stop", "update_time = localtimestamp(0) - interval '10 minutes'",
       Finder::kStop, false},
      // A new demand writes the whole row as the bot last read it, its heartbeat with it.
      {"an old own heartbeat, at a new demand",
       "update_time = localtimestamp(0) - interval '10 minutes'", Finder::kNewDemand, false},
      // An earlier process, taken over without knowing it yet, writes back its own row.
      {"an earlier process's row, at the heartbeat",
       "update_time = localtimestamp(0) - interval '2 hours', claimed_by = 'an earlier process'",
       Finder::kHeartbeat, true},
      {"an earlier process's row, at the cycle",
       "update_time = localtimestamp(0) - interval '2 hours', claimed_by = 'an earlier process'",
       Finder::kCycle, true},
      {"an earlier process's row, at the stop",
       "update_time = localtimestamp(0) - interval '2 hours', claimed_by = 'an earlier process'",
       Finder::kStop, true},
      // Another process's claim writes its own time and its own mark.
      {"a claim, at the heartbeat",
       "update_time = localtimestamp(0) + interval '1 minute', claimed_by = 'another process'",
       Finder::kHeartbeat, true},
      {"a claim, at the cycle",
       "update_time = localtimestamp(0) + interval '1 minute', claimed_by = 'another process'",
       Finder::kCycle, true},
      {"a claim, at the stop",
       "update_time = localtimestamp(0) + interval '1 minute', claimed_by = 'another process'",
       Finder::kStop, true},
      {"a claim, at a new demand",
       "update_time = localtimestamp(0) + interval '1 minute', claimed_by = 'another process'",
       Finder::kNewDemand, true},
      // A claim within the second of the bot's latest beat writes the very same stamp.
      {"a claim in the same second, at the heartbeat", "claimed_by = 'another process'",
       Finder::kHeartbeat, true},
      {"a claim in the same second, at the cycle", "claimed_by = 'another process'",
       Finder::kCycle, true},
      {"a claim in the same second, at the stop", "claimed_by = 'another process'", Finder::kStop,
       true},
      {"a claim in the same second, at a new demand", "claimed_by = 'another process'",
       Finder::kNewDemand, true},
      // A claim by a process started after the clock was set back: its time lies among the bot's
      // own stamps.
      {"a claim after the clock was set back, at the heartbeat",
       "update_time = localtimestamp(0) - interval '30 minutes', claimed_by = 'another process'",
       Finder::kHeartbeat, true},
      {"a claim after the clock was set back, at the cycle",
       "update_time = localtimestamp(0) - interval '30 minutes', claimed_by = 'another process'",
       Finder::kCycle, true},
      {"a claim after the clock was set back, at the stop",
       "update_time = localtimestamp(0) - interval '30 minutes', claimed_by = 'another process'",
       Finder::kStop, true},
      {"a claim after the clock was set back, at a new demand",
       "update_time = localtimestamp(0) - interval '30 minutes', claimed_by = 'another process'",
       Finder::kNewDemand, true},
      // Given back by someone: another process may claim it at once.
      {"no heartbeat, at the heartbeat", "update_time = null, claimed_by = null",
       Finder::kHeartbeat, true},
      {"no heartbeat, at the cycle", "update_time = null, claimed_by = null", Finder::kCycle,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedErrorLines errors;
    ClearStopRequestForTest();
    testing::Script::Instance().Set([](const std::string& body, int) {
      const bool funds = testing::IsFundsRequest(body);
      return testing::Script::Reply{funds ? testing::EmptyFundsReply() : "[]", ""};
    });
    TTestBot& bot = NewBot(3);
    bot.Start();
    BeatAfterClockSetBack(bot);
    Sql(std::string("update bots set ") + c.write + " where id = 3");
    const std::string row = HeartbeatRow();
    switch (c.finder) {
      case Finder::kHeartbeat:
        bot.HeartbeatJob(nullptr);
        break;
      case Finder::kCycle:
        bot.Cycle(nullptr);
        break;
      case Finder::kStop:
        bot.Stop();
        break;
      case Finder::kNewDemand:
        bot.DM->SetPendingEvents(2);
        break;
    }
    EXPECT_EQ(bot.RowLost(), c.lost);
    EXPECT_EQ(bot.ExitStatus(), c.lost ? 217 : 0);
    EXPECT_EQ(StopRequested(), c.lost);
    if (c.lost) {
      // Left as the other process wrote it; said once; nothing more of this process runs.
      EXPECT_EQ(HeartbeatRow(), row);
      EXPECT_EQ(errors.Matching("another process has taken over").size(), 1u) << errors.Text();
      EXPECT_EQ(bot.Rounds, 0);
      bot.Stop();
      bot.Cycle(nullptr);
      EXPECT_EQ(bot.Rounds, 0);
      EXPECT_EQ(HeartbeatRow(), row);
    } else if (c.finder == Finder::kStop) {
      EXPECT_EQ(HeartbeatRow(), "NULL|0|NULL");
    } else {
      // A new demand writes back the beat last read, an hour back; the others write a fresh one.
      if (c.finder != Finder::kNewDemand) {
        EXPECT_LE(HeartbeatAge(3), 10.0);
      }
      EXPECT_EQ(bot.Rounds, c.finder == Finder::kCycle ? 1 : 0);
      // The fresh heartbeat is its own as well.
      bot.HeartbeatJob(nullptr);
      bot.Cycle(nullptr);
      EXPECT_FALSE(bot.RowLost());
    }
    EXPECT_EQ(errors.Lines().size(), c.lost ? 1u : 0u) << errors.Text();
    DropBot(bot);
    if (c.lost) {
      EXPECT_EQ(HeartbeatRow(), row);
    }
    Sql("update bots set update_time = null, run_interval = 0, claimed_by = null where id = 3");
  }
}

// Two processes of one bot whose local times lie hours apart (another zone; another machine's
// clock) still agree on its heartbeat's age: the store's clock tells it. The running process writes
// its beats in the zone `writer`; a second process started in the zone `rival` tries to claim the
// row. The configuration's run interval is 1 s, so a beat is live for 2 s on the store's clock.
TEST_F(BotHeartbeatTest, ABeatsAgeIsTheSameForProcessesInEveryZone) {
  enum class Renewal { kNone, kHeartbeatJob, kCycle, kFreedByAnOperator };
  const struct Case {
    const char* what;
    const char* writer;
    const char* rival;
    Renewal renewal;
    // Seconds on the steady clock from the end of the claim to the rival's try.
    double rival_after;
    bool claimed;
  } cases[] = {
      // The rival's local time lies hours ahead of every stamp of the live bot.
      {"the claim's beat, the rival's zone ahead", "UTC0", "Asia/Kolkata", Renewal::kNone, 0,
       false},
      {"a beat of the heartbeat job, the rival's zone ahead", "UTC0", "Asia/Kolkata",
       Renewal::kHeartbeatJob, 2.4, false},
      {"a beat of the cycle, the rival's zone ahead", "UTC0", "Asia/Kolkata", Renewal::kCycle, 2.4,
       false},
      {"the claim's beat, the rival's zone behind", "Asia/Kolkata", "UTC0", Renewal::kNone, 0,
       false},
      // The bot's last beat is old, though its local time lies hours ahead of the rival's clock.
      {"an old beat, the rival's zone behind", "Asia/Kolkata", "UTC0", Renewal::kNone, 2.4, true},
      // A row whose heartbeat is cleared counts as given up, however fresh its last beat.
      {"a fresh beat freed by an operator", "UTC0", "Asia/Kolkata", Renewal::kFreedByAnOperator, 0,
       true},
  };
  const auto seconds = [](Clock::duration span) {
    return std::chrono::duration<double>(span).count();
  };
  // Tells whether the attempt said something of the case: a live beat must be under 2 s old at
  // the rival's claim, and the beat it follows past them; on a machine too busy for that, the
  // attempt is made again.
  const auto attempt = [&](const Case& c) {
    ClearStopRequestForTest();
    testing::Script::Instance().Set([](const std::string& body, int) {
      const bool funds = testing::IsFundsRequest(body);
      return testing::Script::Reply{funds ? testing::EmptyFundsReply() : "[]", ""};
    });
    TTestBot& live = NewBot(3);
    TTestBot& rival = NewBot(3);
    Clock::time_point claimed_at;
    Clock::time_point renewed_from;
    {
      ScopedTimeZone zone(c.writer);
      live.Start();
      claimed_at = Clock::now();
      renewed_from = claimed_at;
      if (c.renewal == Renewal::kHeartbeatJob || c.renewal == Renewal::kCycle) {
        std::this_thread::sleep_until(claimed_at + std::chrono::milliseconds(1200));
        renewed_from = Clock::now();
        if (c.renewal == Renewal::kCycle) {
          live.Cycle(nullptr);
        } else {
          live.HeartbeatJob(nullptr);
        }
      }
    }
    if (c.renewal == Renewal::kFreedByAnOperator) {
      Sql("update bots set update_time = null where id = 3");
    }
    std::this_thread::sleep_until(claimed_at + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(c.rival_after)));
    const Clock::time_point tried = Clock::now();
    std::string error;
    {
      ScopedTimeZone zone(c.rival);
      error = CreationError([&] { rival.Start(); });
    }
    const Clock::time_point answered = Clock::now();
    bool told = true;
    if (!c.claimed) {
      told = seconds(answered - renewed_from) < 1.9 &&
             (renewed_from == claimed_at || seconds(tried - claimed_at) > 2.1);
    }
    if (told) {
      EXPECT_EQ(error, c.claimed ? "<created>" : "Bot #3 (1Soccer_OVER_UNDER_35) already running");
      EXPECT_EQ(rival.IsRunning(), c.claimed);
      if (!c.claimed) {
        // The live bot goes on, its row its own.
        live.Cycle(nullptr);
        EXPECT_FALSE(live.RowLost());
      }
    }
    DropBot(rival);
    DropBot(live);
    Sql("update bots set update_time = null, run_interval = 0, claimed_by = null where id = 3");
    return told;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedErrorLines errors;
    bool told = false;
    for (int a = 0; a < 5 && !told; ++a) told = attempt(c);
    EXPECT_TRUE(told) << "the machine was too busy to tell in every attempt";
  }
}

}  // namespace
}  // namespace varnel
