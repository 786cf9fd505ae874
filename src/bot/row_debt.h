// What the bot's row is still owed before the cycle may read a new allocation from it. A round
// bets (a part of) the allocation the wallet's sharing wrote into the row; until the row is told
// (events_ahead 0), reading it again would bet the same allocation twice, and a failed round
// also gives back the demand it still counts, so that the next balance allocates again. When the
// store refuses such a write, the debt is kept here and paid before anything else is read.
// Owned by the bot; main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "store/pg_query.h"

namespace varnel {

class TRowDebt {
 public:
  // The allocation is spent: the row must hold none.
  void OweSpentAllocation() { owed_ = true; }
  // The same, with the demand the bot counts when the debt is paid.
  void OweDemand() {
    owed_ = true;
    demand_ = true;
  }
  bool Owed() const { return owed_; }

  // Writes what is owed into `row`, the bot's row as just read, with `pending` as the demand when
  // that is owed too. Throws what the store throws, and then still owes it.
  void Pay(TPgQuery& row, std::int32_t pending);

 private:
  bool owed_ = false;
  bool demand_ = false;
};

// Writes events_ahead 0 into the bot's `row`, and, when `demand` is given, pending_events as the
// demand the bot still counts (never below 0): the wallet's sharing moved the demand into the
// allocation as it handed it out, so a row given back as read after a failed round would ask for
// nothing more while the list still waits for its events. Throws what the store throws, with the
// edit cancelled.
void WriteNoAllocation(TPgQuery& row, std::optional<std::int32_t> demand);

}  // namespace varnel
