// The start's lookup of the orders a previous process stored but never saw answered, and the
// release of the claimed row after a failed start.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "common/main_thread.h"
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
    // ends the wait within moments: the rows then simply stay for the next start.
    const auto bound = LastLookupBegan + 2 * OrderReplyWait;
    while (Lookup->Busy() && !StopRequested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= bound) break;
      MainThreadQueue::Instance().ServeUntil(
          [this] { return !Lookup->Busy() || StopRequested(); },
          std::min<std::chrono::milliseconds>(
              kStopPollInterval, std::chrono::duration_cast<std::chrono::milliseconds>(bound - now)));
    }
    if (Lookup->Busy()) {
      Lookup->Abandon();
      if (!StopRequested()) {
        ReportError(kWhere, "the exchange did not answer the lookup of the orders stored but not "
                            "answered; " + std::to_string(UnansweredDeadlines.size()) +
                                " of them are kept");
      }
    }
    StartLookup = false;
  }
  // Discarded orders never hold a bet.
  ExecSQL(DM->DBConn, "delete from orders where bot = :bot and profit is null and bf_id like :discarded",
          {{"bot", SqlInt(BotId)}, {"discarded", SqlText("del-%")}});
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
