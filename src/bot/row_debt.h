// What the bot's row is still owed before the cycle may read a new allocation from it. A round
// bets (a part of) the allocation the wallet's sharing wrote into the row; until a write of
// events_ahead 0 commits, the row still holds it, and reading it again would bet it twice. So the
// debt stands from before the round until such a write commits (the cycle's closing write, a
// failed round's give-back, a new demand), whatever fails in between: the lock, the write, the
// commit or the store's connection. The next cycle pays it before it reads an allocation.
//
// The wallet's sharing allots only to a row with a demand and no allocation, and its allotment
// takes the events off the demand. So while the spent allocation is stored, the row holds it and
// the demand exactly as read; a row that differs has had a write of ours commit (whose answer may
// have been lost with the connection), and what it holds is new: the payment leaves it alone.
// Owned by the bot; main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "store/pg_query.h"

namespace varnel {

class TRowDebt {
 public:
  // The cycle read `events` (above 0) of allocation with `pending` events still asked for, and
  // its round may bet on it from now on.
  void OweSpentAllocation(std::int32_t events, std::int32_t pending) {
    owed_ = Spent{events, pending};
  }
  // A write of events_ahead 0 into the row committed: the spent allocation is gone from it.
  void Settled() { owed_.reset(); }
  bool Owed() const { return owed_.has_value(); }

  // Whether `row`, the bot's row as read, still holds the spent allocation: the allocation and the
  // demand as the spending cycle read them. A row that differs had a write of ours commit since
  // (its answer lost with the connection), and what it holds now is new, never the debt's. A new
  // allocation that happens to match in both is taken for the spent one: given back, it is only
  // allotted again at the next balance, while taken for new it could be bet twice.
  bool StillStoredIn(TPgQuery& row) const;
  // Writes events_ahead 0 into `row`, with `demand` (the events the bot still counts) as its
  // demand, since the sharing took the allocation off the demand as it gave it. Throws what the
  // store throws, and then still owes it. REQUIRES: StillStoredIn(row), the row locked.
  void Pay(TPgQuery& row, std::int32_t demand);

 private:
  struct Spent {
    std::int32_t events;
    std::int32_t pending;
  };
  std::optional<Spent> owed_;
};

// Writes events_ahead 0 into the bot's `row`, and, when `demand` is given, pending_events as the
// demand the bot still counts (never below 0): the wallet's sharing moved the demand into the
// allocation as it handed it out, so a row given back as read after a failed round would ask for
// nothing more while the list still waits for its events. Throws what the store throws, with the
// edit cancelled.
void WriteNoAllocation(TPgQuery& row, std::optional<std::int32_t> demand);

}  // namespace varnel
