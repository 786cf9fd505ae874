/*
 * Turns one time limit into an end on each of two clocks, and allows a write only while both
 * agree.
 */
#include "transport/write_by.h"

namespace varnel {

namespace {

constexpr double kMillisecondsPerDay = 86400.0 * 1000.0;

}  // namespace

TWriteBy TWriteBy::Within(std::chrono::milliseconds limit, Clock::time_point steady,
                          TDateTime local) {
  TWriteBy window;
  window.Set = true;
  window.SteadyBy = steady + limit;
  window.LocalFrom = local;
  // TDateTime counts in days: a limit of 43,200,000 ms adds 0.5.
  window.LocalBy = local + static_cast<double>(limit.count()) / kMillisecondsPerDay;
  return window;
}

TWriteBy TWriteBy::Closed() {
  TWriteBy window;
  window.Set = true;
  // No clock reading is before the minimum, so Allows fails whatever the local time.
  window.SteadyBy = Clock::time_point::min();
  return window;
}

bool TWriteBy::Allows(Clock::time_point steady_now, TDateTime local_now) const {
  if (!Set) return true;
  return steady_now < SteadyBy && local_now >= LocalFrom && local_now < LocalBy;
}

bool TWriteBy::AllowsNow() const {
  if (!Set) return true;
  return Allows(Clock::now(), NowLocal());
}

}  // namespace varnel
