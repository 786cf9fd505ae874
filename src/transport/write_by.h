// TWriteBy: the window within which a request may still be written, on two clocks.
//
// A request whose sender may lose the right to send it (an order, once another process may have
// taken the bot over) carries the moment after which it must not leave, on the steady clock and on
// the local clock: the steady clock stops while the machine is suspended, the local one goes on,
// and either may be the one that tells. A local clock that reads earlier than the window's start
// has been set back, and then nothing can be told. The transport checks the window on the thread
// that writes the request, right before its first byte; it knows nothing of what the window
// stands for. A plain value; any thread.
#pragma once

#include <chrono>

#include "common/date_time.h"

namespace varnel {

struct TWriteBy {
  using Clock = std::chrono::steady_clock;

  // Unset: the request may be written whenever it is ready.
  bool Set = false;
  Clock::time_point SteadyBy{};
  TDateTime LocalFrom = 0;
  TDateTime LocalBy = 0;

  // A window that ends `limit` after `steady` and `local`, and opens at `local`.
  static TWriteBy Within(std::chrono::milliseconds limit, Clock::time_point steady,
                         TDateTime local);
  // A window already closed: the request is never written.
  static TWriteBy Closed();

  // True when an unset window, or when `steady_now` is before SteadyBy and `local_now` lies in
  // [LocalFrom, LocalBy).
  bool Allows(Clock::time_point steady_now, TDateTime local_now) const;
  // The same, asked of the clocks now.
  bool AllowsNow() const;
};

}  // namespace varnel
