// The start's lookup of the orders a previous process stored but never saw answered.
#include <chrono>
#include <string>
#include <vector>

#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "common/stop_request.h"
#include "store/pg_statements.h"

namespace varnel {

namespace {

constexpr char kWhere[] = "bot start";

}  // namespace

void TVarnel::SettleStoredOrders() {
  // Stored orders may have reached the exchange before the last process ended without its
  // answer. That process may still have been sending until it was gone: none of them counts as
  // never placed before the exchange has had its full time from now.
  std::vector<TStoredOrder> orders = ReadUnansweredOrders();
  UnansweredDeadlines.clear();
  for (const TStoredOrder& order : orders) {
    UnansweredDeadlines.emplace(order.ref, UnansweredDeadlineFromNow());
  }
  if (!orders.empty()) {
    StartLookup = true;
    LastLookupBegan = std::chrono::steady_clock::now();
    Lookup->Start(std::move(orders));
    // The main thread is served meanwhile (the heartbeat among its calls), and a stop request
    // ends the wait within moments: the rows then simply stay for the next start. Each of the
    // lookup's two listings is bounded by the exchange's time-out.
    ServeUntilDoneOrStopped([this] { return !Lookup->Busy(); },
                            LastLookupBegan + 2 * OrderReplyWait);
    if (Lookup->Busy()) {
      Lookup->Abandon();
      if (!StopRequested()) {
        ReportError(kWhere,
                    "the exchange did not answer the lookup of the orders stored but not "
                    "answered; " +
                        std::to_string(UnansweredDeadlines.size()) + " of them are kept");
      }
    }
    StartLookup = false;
  }
  // Discarded orders never hold a bet. Deleted only while the row is this process's, with the lock
  // that holds it; found another's, the start ends.
  if (!OwnRow->HoldForWrite()) return;
  ExecSQL(DM->DBConn,
          "delete from orders where bot = :bot and profit is null and bf_id like :discarded",
          {{"bot", SqlInt(BotId)}, {"discarded", SqlText("del-%")}});
  BotOrdersStale = true;
}

}  // namespace varnel
