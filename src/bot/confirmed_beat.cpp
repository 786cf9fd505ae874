/*
 * Keeps one beat as a pair of clock readings and judges its age on both, turning the local clock's
 * fractional days into milliseconds.
 */
#include "bot/confirmed_beat.h"

namespace varnel {

namespace {

constexpr double kMillisecondsPerDay = 86400.0 * 1000.0;

}  // namespace

void TConfirmedBeat::Confirmed(Clock::time_point steady, TDateTime local) {
  known_ = true;
  steady_ = steady;
  local_ = local;
}

bool TConfirmedBeat::OlderThan(std::chrono::milliseconds limit, Clock::time_point steady_now,
                               TDateTime local_now) const {
  if (!known_) return true;
  if (steady_now - steady_ >= limit) return true;
  const double local_age_ms = (local_now - local_) * kMillisecondsPerDay;
  // With a limit of 2000 ms, a local age of 1500 is still fresh and 2500 is old; -1, a clock set
  // back, counts as old too.
  return local_age_ms < 0 || local_age_ms >= static_cast<double>(limit.count());
}

TWriteBy TConfirmedBeat::WriteBy(std::chrono::milliseconds limit) const {
  if (!known_) return TWriteBy::Closed();
  return TWriteBy::Within(limit, steady_, local_);
}

void TConfirmedBeat::SetBackForTest(std::chrono::milliseconds age) {
  steady_ -= age;
  local_ -= static_cast<double>(age.count()) / kMillisecondsPerDay;
}

}  // namespace varnel
