// The bot's cycle against a real database: the allocation it takes and gives back, the heartbeat,
// settings reloaded, the hourly task, and its runs on the scheduler driven tick by tick.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "bot/bot_fixture.h"
#include "bot/store_faults.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using testing::BotFixture;
using testing::TTestBot;

class BotCycleTest : public BotFixture {
 protected:
  // A started bot 3: the old heartbeats below are its own.
  TTestBot& Started() {
    TTestBot& bot = NewBot(3);
    bot.Start();
    return bot;
  }
  // The allocation the wallet's sharing would give: `events` events at `liability` each, with
  // `pending` events still waiting afterwards, and an old heartbeat.
  void Allocate(const std::optional<std::string>& liability, int pending, int events) {
    Sql("update bots set pending_events = $1, liability = cast($2 as double precision), "
        "update_time = $3 where id = 3",
        {std::to_string(pending + events), liability, LocalTimeText(-600)});
    Sql("update bots set events_ahead = $1 where id = 3", {std::to_string(events)});
  }
  std::string Allocation() {
    return Value("select pending_events || '/' || events_ahead from bots where id = $1", {"3"});
  }
};

TEST_F(BotCycleTest, TakesTheAllocationAndGivesBackWhatTheRoundLeft) {
  const struct Case {
    std::optional<std::string> liability;
    TMoney read;
    int used;
  } cases[] = {
      {std::nullopt, 0, 0},  // a new bot before any allocation
      {std::string("2.5"), 25000, 1},
      {std::string("1.23456"), 12346, 3},
      {std::string("0.00005"), 0, 0},  // halfway: to the even ten-thousandth
  };
  TTestBot& bot = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.liability.value_or("NULL"));
    Allocate(c.liability, 2, 3);
    ASSERT_EQ(Allocation(), "2/3");
    bot.Round = [&](TTestBot& b) { b.EventsAhead -= c.used; };
    const int rounds = bot.Rounds;
    bot.Cycle(nullptr);
    EXPECT_EQ(bot.Rounds, rounds + 1);
    EXPECT_EQ(bot.RoundSawEventsAhead, 3);
    EXPECT_EQ(bot.RoundSawLiability, c.read);
    EXPECT_EQ(bot.Liability, c.read);
    // Whatever the round used, nothing of the allocation is kept; the demand stays as read.
    EXPECT_EQ(Allocation(), "2/0");
    EXPECT_LE(HeartbeatAge(3), 10.0);
    EXPECT_GE(HeartbeatAge(3), -1.0);
    EXPECT_EQ(Value("select (liability is not distinct from cast($1 as double precision))::text "
                    "from bots where id = 3",
                    {c.liability}),
              "true");
  }
}

TEST_F(BotCycleTest, SettingsChangedInTheStoreTakeEffectAtTheNextCycle) {
  TTestBot& bot = Started();
  Sql("update bots set EventsSelectWindow = 6, OrdersCleanupDelay = 3, OrderRepeatDelay = 5 "
      "where id = 3");
  EXPECT_EQ(bot.OrderRepeatDelay, 60);
  bot.Cycle(nullptr);
  EXPECT_EQ(bot.EventsSelectWindow, 6);
  EXPECT_EQ(bot.OrdersCleanupDelay, 3);
  EXPECT_EQ(bot.OrderRepeatDelay, 5);
}

TEST_F(BotCycleTest, TheHourlyTaskRunsOnceForEachChangeOfTheHour) {
  TTestBot& bot = Started();
  std::string row_in_task;
  int rounds_in_task = -1;
  bot.Hourly = [&](TTestBot& b) {
    row_in_task = Allocation();
    rounds_in_task = b.Rounds;
  };
  int expected = 0;
  // The real hour may change between two steps; the cycle's own before and after tell.
  const auto cycle = [&] {
    const TDateTime before = bot.CurrentHour;
    bot.Cycle(nullptr);
    if (before != bot.CurrentHour) ++expected;
  };
  cycle();  // mostly the hour of the creation: nothing to do
  EXPECT_EQ(bot.HourlyTasks, expected);

  Allocate(std::string("1"), 1, 2);
  bot.CurrentHour -= 1.0 / 24;  // the last cycle ran in the previous hour
  const int forced = bot.HourlyTasks;
  cycle();
  EXPECT_EQ(bot.HourlyTasks, forced + 1);
  EXPECT_EQ(bot.HourlyTasks, expected);
  // After the round and the write of the row.
  EXPECT_EQ(rounds_in_task, bot.Rounds);
  EXPECT_EQ(row_in_task, "1/0");

  cycle();
  cycle();
  EXPECT_EQ(bot.HourlyTasks, expected);

  // A clock set back across the hour counts as a change as well.
  bot.CurrentHour += 1.0 / 24;
  cycle();
  EXPECT_EQ(bot.HourlyTasks, expected);
  EXPECT_GE(bot.HourlyTasks, forced + 2);
  EXPECT_DOUBLE_EQ(bot.CurrentHour, TruncToHour(bot.CurrentHour));
}

TEST_F(BotCycleTest, RunsEveryIntervalPlusOneTickUntilStopped) {
  WriteConfig({{"BotRunInterval", 2}});
  TTestBot& bot = Started();
  for (int tick = 1; tick <= 20; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(bot.Rounds, 0);
  scheduler_->TickForTest();
  EXPECT_EQ(bot.Rounds, 1);
  for (int tick = 1; tick <= 21; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(bot.Rounds, 2);

  bot.Stop();
  for (int tick = 1; tick <= 100; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(bot.Rounds, 2);
}

TEST_F(BotCycleTest, AFailedRoundStillGivesBackTheAllocationAndItsErrorGoesOn) {
  // The round may have used a part of the allocation before it failed: the next cycle must not
  // take the whole of it again, and the events the bot still counts are asked for again. The
  // heartbeat waits for a round that ends well.
  struct Case {
    const char* name;
    bool write_refused;  // the store refuses to take the allocation back as well
    std::string allocation;
  };
  const Case cases[] = {
      {"the allocation is given back", false, "2/0"},
      {"the store refuses to take it back", true, "1/2"},
  };
  TTestBot& bot = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three events asked for, two of them allocated.
    Allocate(std::string("2"), 1, 2);
    bot.PendingEvents = 3;
    testing::StderrCapture err;
    bot.Round = [&](TTestBot& b) {
      --b.EventsAhead;  // one event bet before the failure
      --b.PendingEvents;
      if (c.write_refused) {
        Sql("create function refuse_bot_write() returns trigger language plpgsql as $$ begin "
            "raise exception 'bots refused'; end $$");
        Sql("create trigger refuse_bot_write before update on bots for each row "
            "execute function refuse_bot_write()");
      }
      throw std::runtime_error("round failed");
    };
    try {
      bot.Cycle(nullptr);
      ADD_FAILURE() << "the round's error did not go on";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "round failed");
    }
    if (c.write_refused) {
      Sql("drop trigger refuse_bot_write on bots");
      Sql("drop function refuse_bot_write()");
      // The write's own error is not lost without a word.
      EXPECT_EQ(err.LinesWith("bots refused"), 1);
    }
    EXPECT_EQ(Allocation(), c.allocation);
    EXPECT_GT(HeartbeatAge(3), 300.0);
  }

  // Once the store answers, the next cycle gives back what the refused write could not, before its
  // round can take the allocation that the failed round was betting on.
  bot.Round = nullptr;
  bot.Cycle(nullptr);
  EXPECT_EQ(bot.RoundSawEventsAhead, 0);
  EXPECT_EQ(Allocation(), "2/0");
  EXPECT_LE(HeartbeatAge(3), 10.0);

  // Run by the scheduler, which drops the error and runs the cycle again.
  Allocate(std::string("2"), 1, 2);
  bot.PendingEvents = 3;
  bot.Round = [](TTestBot&) { throw std::runtime_error("round failed"); };
  const int rounds = bot.Rounds;
  for (int tick = 1; tick <= 11; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(bot.Rounds, rounds + 1);
  EXPECT_EQ(Allocation(), "3/0");
  EXPECT_GT(HeartbeatAge(3), 300.0);
  bot.Round = nullptr;
  for (int tick = 1; tick <= 11; ++tick) scheduler_->TickForTest();
  EXPECT_EQ(bot.Rounds, rounds + 2);
  EXPECT_LE(HeartbeatAge(3), 10.0);
}

TEST_F(BotCycleTest, EventsWaitingWithNothingAskedInTheRowAreAskedForAgain) {
  // The demand the bot counts and the one in its row never disagree past a cycle: a row that holds
  // neither a demand nor an allocation while the bot still counts events waiting would never be
  // allocated anything, and the bot, waiting for an allocation, would never list again.
  struct Case {
    const char* name;
    int row_pending;
    int row_allocation;
    std::int32_t counted;
    std::string after;
  };
  const Case cases[] = {
      {"nothing asked, events waiting", 0, 0, 3, "3/0"},
      {"an allocation to lay", 0, 2, 3, "0/0"},
      {"a smaller demand", 1, 0, 3, "1/0"},
      {"nothing waiting", 0, 0, 0, "0/0"},
  };
  TTestBot& bot = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("update bots set events_ahead = 0, pending_events = $1 where id = 3",
        {std::to_string(c.row_pending + c.row_allocation)});
    if (c.row_allocation > 0) {
      Sql("update bots set events_ahead = $1 where id = 3", {std::to_string(c.row_allocation)});
    }
    bot.PendingEvents = c.counted;
    bot.Cycle(nullptr);
    EXPECT_EQ(bot.RoundSawEventsAhead, c.row_allocation);
    EXPECT_EQ(Allocation(), c.after);
  }
}

TEST_F(BotCycleTest, ASpentAllocationIsPaidOnlyWhileTheRowStillHoldsIt) {
  // The closing write after a round that read two events fails as far as the bot can tell. When a
  // write of events_ahead 0 committed all the same (its answer lost with the connection), the
  // sharing may have allotted anew since, and the next cycle lays that allocation, which is no
  // debt; otherwise the row still holds the spent one, which goes back before it can be read.
  struct Case {
    const char* name;
    bool committed;
    std::int32_t next_round_saw;
    std::string after;
  };
  const Case cases[] = {
      {"nothing committed", false, 0, "3/0"},
      {"the write committed, then a new allocation came", true, 1, "2/0"},
  };
  TTestBot& bot = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allocate(std::string("2"), 3, 2);
    bot.PendingEvents = 5;
    bot.Round = [&](TTestBot& b) {
      b.EventsAhead -= 2;
      b.PendingEvents -= 2;
      if (c.committed) Sql("update bots set events_ahead = 0 where id = 3");
      Sql("create function refuse_bot_write() returns trigger language plpgsql as $$ begin "
          "raise exception 'bots refused'; end $$");
      Sql("create trigger refuse_bot_write before update on bots for each row "
          "execute function refuse_bot_write()");
    };
    EXPECT_ANY_THROW(bot.Cycle(nullptr));
    Sql("drop trigger refuse_bot_write on bots");
    Sql("drop function refuse_bot_write()");
    if (c.committed) Sql("update bots set events_ahead = 1 where id = 3");

    bot.Round = nullptr;
    bot.Cycle(nullptr);
    EXPECT_EQ(bot.RoundSawEventsAhead, c.next_round_saw);
    EXPECT_EQ(Allocation(), c.after);
  }
}

}  // namespace
}  // namespace varnel
