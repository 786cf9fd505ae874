// The start's reconciliation of the orders a previous process stored but never saw answered, and
// the release of the claimed row after a failed start.
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "common/main_thread.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/bf_order_items.h"
#include "store/pg_statements.h"

namespace varnel {

namespace {

constexpr char kWhere[] = "bot start";

// What the exchange said of one stored order.
struct TFoundOrder {
  std::string bet_id;
  bool settled = false;
  TMoney profit = 0;
  TMoney size_matched = 0;
  TDateTime matched_date = 0;
};

// Runs one listing to its end. False when it could not start, failed or did not end in time: the
// caller then knows nothing of what the exchange holds.
class TLookupRun {
 public:
  explicit TLookupRun(TBFListOrders& op) : op_(op) {
    op_.AddHandler(hkDone, BindNotify<&TLookupRun::Done>(this), PriorityNormal);
  }
  ~TLookupRun() { op_.RemoveHandler(hkDone, BindNotify<&TLookupRun::Done>(this)); }
  TLookupRun(const TLookupRun&) = delete;
  TLookupRun& operator=(const TLookupRun&) = delete;

  bool Run(std::chrono::milliseconds wait) {
    // A negative start delay runs the parts on this thread; a reply read in the background (a
    // listing of several parts) still ends on the main thread, which is served meanwhile.
    op_.Start(-1);
    if (!done_) MainThreadQueue::Instance().ServeUntil([this] { return done_; }, wait);
    return done_ && op_.Succeeded();
  }

 private:
  void Done(TBFOperation*) {
    done_ = true;
    MainThreadQueue::Instance().Wake();
  }

  TBFListOrders& op_;
  bool done_ = false;
};

// Orders of the listing whose reference is among `wanted`, by reference; the first one wins.
template <class Order>
void Collect(TBFListOrders& op, const std::set<std::string>& wanted,
             std::map<std::string, TFoundOrder>& found) {
  const std::int32_t count = op.ItemCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const auto* order = dynamic_cast<const Order*>(op.GetItem(i));
    if (order == nullptr || order->Id.empty() || !wanted.contains(order->CustomerOrderRef)) {
      continue;
    }
    TFoundOrder seen;
    seen.bet_id = order->Id;
    if constexpr (std::is_same_v<Order, TBFClearedOrder>) {
      seen.settled = true;
      seen.profit = order->Profit;
      seen.size_matched = order->SizeMatched;
      seen.matched_date = order->MatchedDate;
    }
    found.emplace(order->CustomerOrderRef, seen);
  }
}

}  // namespace

void TVarnel::SettleStoredOrders() {
  const TSqlValue bot = SqlInt(BotId);
  // Stored orders may have reached the exchange before the last process ended without its
  // answer; discarded ones never hold a bet.
  OpenQuery(DM->TmpQuery,
            "select bf_id from orders where bot = :bot and profit is null and bf_id like :stored "
            "order by bf_id",
            {{"bot", bot}, {"stored", SqlText("new\\_%")}});
  const std::vector<std::string> refs = FieldValues(DM->TmpQuery, "bf_id", {});
  DM->DBTran.Commit();

  std::map<std::string, TFoundOrder> found;
  bool known = true;
  if (!refs.empty()) {
    const std::set<std::string> wanted(refs.begin(), refs.end());
    TBFListOrders current(bfboListCurrentOrders);
    current.SetCustomerOrderRefs(refs);
    known = TLookupRun(current).Run(OrderReplyWait);
    if (known) Collect<TBFCurrentOrder>(current, wanted, found);

    std::vector<std::string> missing;
    for (const std::string& ref : refs) {
      if (!found.contains(ref)) missing.push_back(ref);
    }
    if (known && !missing.empty()) {
      TBFListClearedOrders cleared;
      cleared.BetStatus = bsSETTLED;
      cleared.SetCustomerOrderRefs(missing);
      known = TLookupRun(cleared).Run(OrderReplyWait);
      if (known) Collect<TBFClearedOrder>(cleared, wanted, found);
    }
  }

  for (const auto& [ref, order] : found) {
    if (!order.settled) {
      // As the answer would have been written.
      WriteAnswer({TAnswerStep::kPlaced, ref, order.bet_id});
      continue;
    }
    // As the settlement writes it; a settlement without a matched date keeps the stored time.
    ExecSQL(DM->DBConn,
            "update orders set bf_id = :bet_id, profit = :profit, bet_size = :size, "
            "match_time = coalesce(cast(:match_time as timestamp), match_time) where bf_id = :ref",
            {{"bet_id", SqlText(order.bet_id)},
             {"profit", SqlMoney(order.profit)},
             {"size", SqlMoney(order.size_matched)},
             {"match_time",
              order.matched_date > EmptyDate() ? SqlDateTime(order.matched_date) : SqlNull()},
             {"ref", SqlText(ref)}});
  }

  if (!known) {
    // Deleting now could lose the row of a live bet and lay its market again; kept, the orders
    // still count their events as bet, and the clean-up takes them once they are old.
    ReportError(kWhere, "the exchange could not be asked for the orders stored but not answered; " +
                            std::to_string(refs.size() - found.size()) + " of them are kept");
    ExecSQL(DM->DBConn,
            "delete from orders where bot = :bot and profit is null and bf_id like :discarded",
            {{"bot", bot}, {"discarded", SqlText("del-%")}});
    return;
  }
  // What the exchange does not hold never became a bet (orders of test mode among them), and
  // discarded orders are done with.
  ExecSQL(DM->DBConn, "delete from orders where bot = :bot and profit is null", {{"bot", bot}});
}

void TVarnel::ReleaseClaim() noexcept {
  try {
    // A statement that failed has already ended its transaction; anything else still open of the
    // failed start is given up.
    DM->DBTran.Rollback();
    ExecSQL(DM->DBConn, "update bots set update_time = null, run_interval = :none where id = :id",
            {{"none", SqlInt(0)}, {"id", SqlInt(BotId)}});
  } catch (const std::exception& error) {
    // The store is gone: the row then counts as free once its heartbeat is old.
    ReportError(kWhere, std::string("the bot's row could not be given back: ") + error.what());
  }
}

}  // namespace varnel
