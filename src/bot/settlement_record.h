// The settlement of a bet written onto its order row: the hour's settlement listing and the
// clean-up's second look among the settled bets record it the same way.
#pragma once

namespace varnel {

class TBFClearedOrder;
class TPgQuery;

// Posts `order`'s settlement onto `row`'s current row: the profit, the size matched (settled) as
// the bet's size, and the matched time when the summary tells it. A settlement without profit
// leaves the row as it was. With cached updates the caller applies them. Throws what Post throws.
// Returns whether it posted.
bool PostSettlement(TPgQuery& row, const TBFClearedOrder& order);

}  // namespace varnel
