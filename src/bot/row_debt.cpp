#include "bot/row_debt.h"

#include <algorithm>

namespace varnel {

void WriteNoAllocation(TPgQuery& row, std::optional<std::int32_t> demand) {
  row.Edit();
  if (demand) row.FieldByName("pending_events").SetInteger(std::max<std::int32_t>(0, *demand));
  row.FieldByName("events_ahead").SetInteger(0);
  try {
    row.Post();
  } catch (...) {
    row.Cancel();
    throw;
  }
}

void TRowDebt::Pay(TPgQuery& row, std::int32_t pending) {
  if (!owed_) return;
  WriteNoAllocation(row, demand_ ? std::optional<std::int32_t>(pending) : std::nullopt);
  owed_ = false;
  demand_ = false;
}

}  // namespace varnel
