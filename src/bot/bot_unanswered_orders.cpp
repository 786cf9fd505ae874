// Orders stored but never answered, while the bot runs and at its start: looked up at the exchange
// by their references; what the exchange holds is written as its answer or its settlement would
// have written it, and a row is deleted only once the exchange has had time to place the order and
// a lookup still finds it nowhere. The rows are the bot's only while its row is this process's:
// each listing goes out once the row is confirmed this process's (the lookup asks), and each write
// or delete locks the row as this process's in the transaction that the write commits; found
// another's, nothing more is written or deleted, and the process ends as one that lost its row.
#include <exception>
#include <string>
#include <vector>

#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "store/pg_statements.h"

namespace varnel {

std::chrono::steady_clock::time_point TVarnel::UnansweredDeadlineFromNow() const {
  return std::chrono::steady_clock::now() + OrderReplyWait + PlacementMargin;
}

std::set<std::string> TVarnel::OwnedOrderRefs() const {
  std::set<std::string> refs;
  for (TBFOperation* op : OrderOps) refs.insert(OrderRefOf(op));
  for (const TAnswerWrite& write : UnwrittenAnswers) refs.insert(write.ref);
  return refs;
}

std::vector<TStoredOrder> TVarnel::ReadUnansweredOrders() {
  TPgQuery& query = DM->TmpQuery;
  OpenQuery(query,
            "select o.bf_id, o.runner, o.bet_side, o.bet_odds, o.market, e.bf_id as event_bf_id "
            "from orders o join events e on e.id = o.event "
            "where o.bot = :bot and o.profit is null and o.bf_id like :stored order by o.bf_id",
            {{"bot", SqlInt(BotId)}, {"stored", SqlText("new\\_%")}});
  const std::set<std::string> owned = OwnedOrderRefs();
  std::vector<TStoredOrder> orders;
  if (!query.IsEmpty()) {
    for (query.First(); !query.Eof(); query.Next()) {
      TStoredOrder order;
      order.ref = query.FieldByName("bf_id").AsString();
      if (owned.contains(order.ref)) continue;
      order.selection_id = static_cast<std::int32_t>(query.FieldByName("runner").AsInteger());
      order.back = query.FieldByName("bet_side").AsBoolean();
      order.odds = query.FieldByName("bet_odds").AsMoney();
      order.market = query.FieldByName("market").AsString();
      order.event = query.FieldByName("event_bf_id").AsString();
      orders.push_back(std::move(order));
    }
  }
  // Nothing of a read may stay open in the transaction.
  DM->DBTran.Commit();
  return orders;
}

void TVarnel::LookUpUnansweredOrders() {
  const auto now = std::chrono::steady_clock::now();
  if (Lookup->Busy()) {
    // Each listing is bounded by the exchange's time-out; one that never ends must not keep every
    // later lookup away.
    if (now - Lookup->Began() < 2 * OrderReplyWait + PlacementMargin) return;
    const std::size_t kept = Lookup->Orders().size();
    Lookup->Abandon();
    ReportError("Bot #" + std::to_string(BotId) + " orders",
                "the exchange did not answer the lookup of the orders stored but not answered in "
                "time; " +
                    std::to_string(kept) + " of them are kept and asked for again");
  }
  if (LastLookupBegan != std::chrono::steady_clock::time_point{} &&
      now - LastLookupBegan < LookupSpacing) {
    return;
  }
  LastLookupBegan = now;
  std::vector<TStoredOrder> orders = ReadUnansweredOrders();
  // Rows gone meanwhile (answered, settled, deleted) need no deadline any more.
  std::map<std::string, std::chrono::steady_clock::time_point> deadlines;
  for (const TStoredOrder& order : orders) {
    const auto known = UnansweredDeadlines.find(order.ref);
    // A row first seen now may hold an order sent a moment ago by nobody this process knows of:
    // it gets the full time from now.
    deadlines.emplace(order.ref, known != UnansweredDeadlines.end() ? known->second
                                                                    : UnansweredDeadlineFromNow());
  }
  UnansweredDeadlines.swap(deadlines);
  if (orders.empty()) return;
  StartLookup = false;
  Lookup->Start(std::move(orders));
}

void TVarnel::OnLookupDone() {
  // The rows are the other process's now; so are the lookup's findings.
  if (RowLost()) return;
  const std::string where =
      StartLookup ? std::string("bot start") : "Bot #" + std::to_string(BotId) + " orders";
  std::size_t kept = 0;
  for (const TStoredOrder& order : Lookup->Orders()) {
    const auto found = Lookup->Found().find(order.ref);
    const auto others = Lookup->Others().find(order.ref);
    if (others != Lookup->Others().end()) {
      // References repeat across installations on one account: the row's fate must not come
      // silently from a bet that only shares its reference.
      const std::vector<std::string>& bets = others->second;
      ReportError(
          where,
          bets.front() +
              (bets.size() > 1 ? " (and " + std::to_string(bets.size() - 1) + " more)" : "") +
              "; left to its owner");
    }
    const auto unclear = Lookup->Unclear().find(order.ref);
    if (found == Lookup->Found().end() && unclear != Lookup->Unclear().end()) {
      // Only this row waits: the others are decided by what the answer says of them.
      ++kept;
      ReportError(where, "order " + order.ref + " is kept, the exchange's answer does not say " +
                             "which bet is its (" + unclear->second + ")");
      continue;
    }
    try {
      if (found != Lookup->Found().end()) {
        // Each write commits the lock that holds the row as this process's.
        if (!OwnRow->HoldForWrite()) return;
        const TFoundOrder& bet = found->second;
        if (!bet.settled) {
          // As the answer would have been written.
          WriteAnswer({TAnswerStep::kPlaced, order.ref, bet.bet_id});
        } else {
          // As the settlement writes it; one without a matched date keeps the stored time.
          ExecSQL(DM->DBConn,
                  "update orders set bf_id = :bet_id, profit = :profit, bet_size = :size, "
                  "match_time = coalesce(cast(:match_time as timestamp), match_time) "
                  "where bf_id = :ref",
                  {{"bet_id", SqlText(bet.bet_id)},
                   {"profit", SqlMoney(bet.profit)},
                   {"size", SqlMoney(bet.size_matched)},
                   {"match_time",
                    bet.matched_date > EmptyDate() ? SqlDateTime(bet.matched_date) : SqlNull()},
                   {"ref", SqlText(order.ref)}});
        }
        UnansweredDeadlines.erase(order.ref);
        continue;
      }
      const auto deadline = UnansweredDeadlines.find(order.ref);
      if (Lookup->Succeeded() && deadline != UnansweredDeadlines.end() &&
          Lookup->Began() >= deadline->second) {
        // Only this row, and only while it is still unanswered: another process's orders and
        // rows answered meanwhile stay.
        if (!OwnRow->HoldForWrite()) return;
        ExecSQL(DM->DBConn,
                "delete from orders where bf_id = :ref and bot = :bot and profit is null",
                {{"ref", SqlText(order.ref)}, {"bot", SqlInt(BotId)}});
        // Its market no longer counts as bet: the next walk loads the bot's orders again.
        BotOrdersStale = true;
        UnansweredDeadlines.erase(deadline);
        continue;
      }
      ++kept;
    } catch (const std::exception& error) {
      // The row stays as it is; the next lookup finds the order again.
      ReportError(where, "order " + order.ref + " not written after its lookup: " + error.what());
    }
  }
  if (!Lookup->Succeeded()) {
    // Deleting now could lose the row of a live bet and lay its market again; kept, the orders
    // still count their events as bet, and a later lookup settles them.
    ReportError(where, "the exchange could not be asked for the orders stored but not answered (" +
                           Lookup->Error() + "); " + std::to_string(kept) + " of them are kept");
  }
}

}  // namespace varnel
