/*
 * Pay clears a spent allocation through WriteNoAllocation and drops the debt only after the post
 * returns, so a throw leaves it owed.
 */
#include "bot/row_debt.h"

#include <algorithm>

namespace varnel {

void WriteNoAllocation(TPgQuery& row, std::optional<std::int32_t> demand) {
  row.Edit();
  // A demand of -3 is stored as 0; without one, pending_events keeps its value.
  if (demand) row.FieldByName("pending_events").SetInteger(std::max<std::int32_t>(0, *demand));
  row.FieldByName("events_ahead").SetInteger(0);
  try {
    row.Post();
  } catch (...) {
    row.Cancel();
    throw;
  }
}

bool TRowDebt::StillStoredIn(TPgQuery& row) const {
  return owed_ && row.FieldByName("events_ahead").AsInteger() == owed_->events &&
         row.FieldByName("pending_events").AsInteger() == owed_->pending;
}

void TRowDebt::Pay(TPgQuery& row, std::int32_t demand) {
  WriteNoAllocation(row, demand);
  owed_.reset();
}

}  // namespace varnel
