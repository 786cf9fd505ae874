// When the bot's last confirmed heartbeat counts as too old to send an order without confirming the
// row again: on either clock, and whenever the local clock has gone back.
#include "bot/confirmed_beat.h"

#include <gtest/gtest.h>

#include <chrono>

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = TConfirmedBeat::Clock;

TEST(ConfirmedBeatTest, IsOlderThanTheLimitWhenEitherClockSaysSo) {
  const Clock::time_point steady = Clock::time_point{} + 1000h;
  const TDateTime local = EncodeDateTime(2030, 1, 1, 12, 0, 0, 0);
  const auto seconds = [](double value) { return value / 86400.0; };
  const struct Case {
    const char* what;
    std::chrono::milliseconds steady_age;
    double local_age;  // seconds
    bool older;
  } cases[] = {
      {"just confirmed", 0ms, 0, false},
      {"younger on both", 999ms, 0.999, false},
      {"the limit on the steady clock", 1000ms, 0.5, true},
      {"the limit on the local clock", 500ms, 1.0, true},
      // The local clock goes on while the machine is suspended; the steady one does not.
      {"a suspended machine", 10ms, 3600, true},
      // The local clock jumps; the steady one does not.
      {"the local clock set forward", 5000ms, 0.1, true},
      {"the local clock set back", 10ms, -60, true},
  };
  for (const Case& c : cases) {
    TConfirmedBeat beat;
    beat.Confirmed(steady, local);
    EXPECT_EQ(beat.OlderThan(1000ms, steady + c.steady_age, local + seconds(c.local_age)), c.older)
        << c.what;
  }
}

TEST(ConfirmedBeatTest, NothingConfirmedIsAlwaysTooOld) {
  const TConfirmedBeat beat;
  const TDateTime local = EncodeDateTime(2030, 1, 1, 12, 0, 0, 0);
  EXPECT_TRUE(beat.OlderThan(1h, Clock::now(), local));
  EXPECT_FALSE(beat.WriteBy(1h).Allows(Clock::now(), local));
}

// A request sent on the strength of a beat may be written exactly while the beat is younger than
// the limit: the same test on both clocks, the local clock set back included.
TEST(ConfirmedBeatTest, WriteByWindowIsWhereTheBeatIsYoungerThanTheLimit) {
  const Clock::time_point steady = Clock::time_point{} + 1000h;
  const TDateTime local = EncodeDateTime(2030, 1, 1, 12, 0, 0, 0);
  TConfirmedBeat beat;
  beat.Confirmed(steady, local);
  const TWriteBy window = beat.WriteBy(2000ms);
  for (const auto steady_age : {0ms, 1999ms, 2000ms, 5000ms}) {
    for (const double local_age : {-1.0, 0.0, 1.99, 2.01, 3600.0}) {
      const Clock::time_point steady_now = steady + steady_age;
      const TDateTime local_now = local + local_age / 86400.0;
      EXPECT_EQ(window.Allows(steady_now, local_now),
                !beat.OlderThan(2000ms, steady_now, local_now))
          << steady_age.count() << " ms, " << local_age << " s";
    }
  }
}

TEST(ConfirmedBeatTest, SetBackMakesBothClocksOlder) {
  const Clock::time_point steady = Clock::time_point{} + 1000h;
  const TDateTime local = EncodeDateTime(2030, 1, 1, 12, 0, 0, 0);
  TConfirmedBeat beat;
  beat.Confirmed(steady, local);
  beat.SetBackForTest(2s);
  EXPECT_TRUE(beat.OlderThan(1500ms, steady, local));
  EXPECT_FALSE(beat.OlderThan(2500ms, steady, local));
}

}  // namespace
}  // namespace varnel
