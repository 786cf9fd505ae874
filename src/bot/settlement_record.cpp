/*
 * Copies a settled bet's figures onto its order row in one edit and post, for orders whose profit
 * is not zero.
 */
#include "bot/settlement_record.h"

#include "common/date_time.h"
#include "exchange/bf_order_items.h"
#include "store/pg_query.h"

namespace varnel {

bool PostSettlement(TPgQuery& row, const TBFClearedOrder& order) {
  // A settlement without profit leaves the row placed.
  if (order.Profit == 0) return false;
  row.Edit();
  row.FieldByName("profit").SetMoney(order.Profit);
  row.FieldByName("bet_size").SetMoney(order.SizeMatched);
  // Without a matched date the row keeps the match_time it had.
  if (order.MatchedDate > EmptyDate()) {
    row.FieldByName("match_time").SetDateTime(order.MatchedDate);
  }
  row.Post();
  return true;
}

}  // namespace varnel
