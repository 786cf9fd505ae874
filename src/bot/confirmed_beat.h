// TConfirmedBeat: when the store last confirmed a heartbeat of this process in the bot's row, on
// the steady clock and on the local clock, both read before the beat's statement. Another process
// may claim the row once the store's stamp of that beat is two run intervals old on the store's
// clock; the stamp is taken after these readings, so a beat `limit` old here is at most that old
// there. A process frozen since its last beat (a stopped process, a suspended machine) cannot tell
// that from inside, so before it sends an order it asks OlderThan and, when the beat may be that
// old, confirms the row first. The order's request then carries WriteBy, so that a freeze after
// that check keeps it from being written late.
//
// The steady clock does not jump with the local one, but stops while the machine is suspended; the
// local one goes on, as the store's clock does. A beat counts as older than a limit when either
// clock says so, and a local clock set back past the beat tells nothing. Main thread only.
#pragma once

#include <chrono>

#include "common/date_time.h"
#include "transport/write_by.h"

namespace varnel {

class TConfirmedBeat {
 public:
  using Clock = std::chrono::steady_clock;

  // A heartbeat whose write began at these times is in the row, and the row is this process's.
  void Confirmed(Clock::time_point steady, TDateTime local);
  // True when no beat was confirmed, or the last one is `limit` or more old on either clock, or
  // the local clock has gone back past it (then nothing can be told).
  bool OlderThan(std::chrono::milliseconds limit, Clock::time_point steady_now,
                 TDateTime local_now) const;
  // The window within which a request sent on the strength of this beat may still be written:
  // until the beat is `limit` old on either clock, and never while the local clock reads earlier
  // than the beat. Closed when no beat was confirmed.
  TWriteBy WriteBy(std::chrono::milliseconds limit) const;
  // As if the last confirmation had come `age` earlier: a frozen process, for tests.
  void SetBackForTest(std::chrono::milliseconds age);

 private:
  bool known_ = false;
  Clock::time_point steady_{};
  TDateTime local_ = 0;
};

}  // namespace varnel
