#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/money_text.h"
#include "store/pg_statements.h"
#include "transport/io_manager.h"

namespace varnel {

namespace {

constexpr TMoney kMoneyOne = 10000;

TMoney ClampToMoney(__int128 value) {
  if (value > std::numeric_limits<TMoney>::max()) return std::numeric_limits<TMoney>::max();
  if (value < std::numeric_limits<TMoney>::min()) return std::numeric_limits<TMoney>::min();
  return static_cast<TMoney>(value);
}

// `numerator` / `denominator` rounded to a whole number, a quotient exactly halfway going to the
// even one. REQUIRES: `denominator` is not 0.
__int128 DivideHalfEven(__int128 numerator, __int128 denominator) {
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  __int128 quotient = numerator / denominator;         // towards zero
  const __int128 remainder = numerator % denominator;  // the sign of the numerator
  const __int128 twice = (remainder < 0 ? -remainder : remainder) * 2;
  const __int128 away = numerator < 0 ? -1 : 1;
  if (twice > denominator || (twice == denominator && quotient % 2 != 0)) quotient += away;
  return quotient;
}

// One parameter row of the bot, as a market's orders need it.
struct TParamRow {
  TMoney odds = 0;
  std::int64_t bets = 0;
  std::int64_t runner_idx = 0;
};

}  // namespace

TMoney LayStake(TMoney liability, TMoney odds) {
  if (odds == kMoneyOne) return 0;
  // Both amounts carry four decimals: liability / (odds - 1) in the same scale is
  // liability x 10 000 / (odds - 10 000), exact in 128 bits.
  return ClampToMoney(DivideHalfEven(static_cast<__int128>(liability) * kMoneyOne,
                                     static_cast<__int128>(odds) - kMoneyOne));
}

std::string OrderRefOf(TBFOperation* op) {
  const TJSONDoc* node = op->FindParamNode({boptcustomerRef});
  return node != nullptr && node->is_string() ? node->get<std::string>() : std::string();
}

TMoney RoundMoney2(TMoney amount) {
  const TMoney cents = amount / 100;
  const TMoney rest = amount % 100;
  if (rest >= 50) return (cents + 1) * 100;
  if (rest <= -50) return (cents - 1) * 100;
  return cents * 100;
}

void TVarnel::PlaceMarketBets(TBFMarket& market) {
  // A process whose row another has taken stores and sends nothing more.
  if (RowLost()) return;
  TPgQuery& params = DM->dbBotParams;
  if (params.IsEmpty()) return;
  // Read first: registering the event and the runners, and a synchronous order's answer, use the
  // store while the rows are worked through.
  std::vector<TParamRow> rows;
  for (params.First(); !params.Eof(); params.Next()) {
    TParamRow row;
    row.odds = params.FieldByName("bet_odds").AsMoney();
    row.bets = params.FieldByName("bets").AsInteger();
    row.runner_idx = params.FieldByName("runner_idx").AsInteger();
    rows.push_back(row);
  }

  const std::int32_t event_id = DM->RegisterEvent(*market.Event);
  for (const TParamRow& row : rows) {
    if (row.odds == kMoneyOne) continue;  // no stake exists
    // A row of no bets or fewer lays nothing, whatever its odds: a negative count at odds below 1
    // would make a positive size. The wallet's sharing counts the same rows (bets_per_event).
    if (row.bets <= 0) continue;
    const TMoney stake = LayStake(Liability, row.odds);
    const TMoney size = ClampToMoney(static_cast<__int128>(row.bets) * stake);
    // Odds below 1 or no liability.
    if (size <= 0) continue;
    if (row.runner_idx < 0 || row.runner_idx >= market.RunnerCount()) continue;
    const TBFRunner& runner = *market.Runners[static_cast<std::size_t>(row.runner_idx)];
    const std::int32_t runner_id = DM->RegisterRunner(runner.SelectionId, runner.RunnerName);
    const std::string ref =
        InsertOrder(event_id, runner_id, market.MarketStartTime, false, size, row.odds, market.Id);
    if (TestMode) continue;
    // Frozen since its last confirmed heartbeat (a stopped process, a suspended machine), this
    // process may have lost the row, and the process that claimed it may lay this market itself:
    // the order goes out only once the row is confirmed this process's. Lost, the row stays for the
    // other process's lookups, which find it nowhere and delete it. A store that cannot confirm
    // says nothing of whose the row is: the order waits, held by the bot, and goes once the row is
    // confirmed; left behind unsent, its row would wait as unanswered, be deleted as never placed,
    // and its market would count as bet until the list changed. A freeze after this check is
    // caught where the request is written: it carries the window in which the row stays this
    // process's.
    bool own = false;
    try {
      own = OwnRow->OwnForSend();
    } catch (const std::exception& error) {
      KeepUnsentOrder(market.Id, runner.SelectionId, size, row.odds, ref, error.what());
      continue;
    }
    if (!own) return;
    // A refused start sends nothing: the row stays as stored until the clean-up takes it.
    OrdersCtl->PlaceOrder(market.Id, runner.SelectionId, osLAY, size, row.odds, true, ref, 0,
                          OwnRow->OrderWriteBy());
  }
  --EventsAhead;
  --PendingEvents;
}

std::string TVarnel::InsertOrder(std::int32_t event_id, std::int32_t runner_id,
                                 const std::string& match_time, bool back, TMoney size, TMoney odds,
                                 const std::string& market_id) {
  // The exchange's start time in UTC, to the second: its fraction and zone letter are left out.
  const TSqlValue match =
      match_time.empty() ? SqlNull() : SqlText(std::string_view(match_time).substr(0, 19));
  const TPgNamedStatement statement = TranslateNamedParams(
      "insert into orders (event, runner, bot, bet_side, bet_odds, bet_size, match_time, market) "
      "values (:event, :runner, :bot, :bet_side, :bet_odds, :bet_size, :match_time, :market) "
      "returning bf_id");
  const TSqlParams params{{"event", SqlInt(event_id)},
                          {"runner", SqlInt(runner_id)},
                          {"bot", SqlInt(BotId)},
                          {"bet_side", SqlBool(back)},
                          {"bet_odds", SqlMoney(RoundMoney2(odds))},
                          {"bet_size", SqlMoney(RoundMoney2(size))},
                          {"match_time", match},
                          {"market", market_id.empty() ? SqlNull() : SqlText(market_id)}};
  // Durable before the order goes out: a crash right after the send must not leave an order on
  // the exchange that the store does not know. Committed with the statement itself, in one round
  // trip when nothing else is pending.
  const TPgResult result = DM->DBTran.RunCommitted(statement.Sql, params.Bind(statement.Names));
  if (result.Rows() == 0) throw std::runtime_error("Can not insert order into database.");
  return std::string(result.Value(0, 0));
}

void TVarnel::KeepOrderOp(TBFOperation* op) {
  OrderOps.insert(op);
}

void TVarnel::OnOrderResult(TBFOperation* sender) {
  if (sender == nullptr || sender->Operation != bfboPlaceOrders) return;
  const auto* report = sender->ItemCount() > 0
                           ? dynamic_cast<TBFOrderExecutionReport*>(sender->GetItem(0))
                           : nullptr;
  if (report == nullptr && sender->NotWritten()) {
    KeepUnwrittenOrder(sender);
    return;
  }
  if (report == nullptr) {
    // The run ended without a report (a connection reset, a time-out, an error page).
    const std::string error = sender->ErrorMsg;
    KeepUnansweredOrder(sender, "placeOrders ended without a report" +
                                    (error.empty() ? "" : " (" + error + ")"));
    return;
  }
  HandlePlaceResult(sender, *report);
}

void TVarnel::KeepUnansweredOrder(TBFOperation* op, const std::string& answer) {
  // The exchange may hold the order: sent again it could be a second bet on the market, and
  // discarded its bet could be left without a row. The row stays as stored, its market counted as
  // bet, and the running lookup asks the exchange for it once it has had time to place it.
  const std::string ref = OrderRefOf(op);
  FreeOrderOp(op);  // a retry waiting with it goes too
  if (!ref.empty()) UnansweredDeadlines[ref] = UnansweredDeadlineFromNow();
  ReportError("Bot #" + std::to_string(BotId) + " order " + ref,
              answer + "; the order is looked up at the exchange");
}

namespace {

// What a report that leaves the order's fate open said, for the line that tells it.
std::string UnclearAnswer(const TBFOrderExecutionReport& report) {
  if (report.TimedOut || report.InstrTimedOut) return "status TIMEOUT";
  if (report.Success) return "a success without a bet id";
  if (report.InstrSuccess) return "a failure whose instruction succeeded";
  if (report.Failed) return "a failure without an error code";
  return "neither a success nor a failure";
}

}  // namespace

void TVarnel::HandlePlaceResult(TBFOperation* op, const TBFOrderExecutionReport& report) {
  if (report.Outcome() == TBFOrderExecutionReport::TOutcome::kUnknown) {
    KeepUnansweredOrder(op, "placeOrders answered " + UnclearAnswer(report) +
                                ", which does not say whether the order was placed");
    return;
  }
  // The report goes with its operation: what the writes need is copied first. The order's own
  // reference, which a reply that leaves out its customerRef cannot change.
  const std::string sent = OrderRefOf(op);
  const std::string ref = sent.empty() ? report.Id : sent;
  if (report.Success) {
    const std::string bet_id = report.BetId;
    // Queued, the answer no longer needs its operation.
    FreeOrderOp(op);
    QueueAnswerWrite({TAnswerStep::kPlaced, ref, bet_id});
    return;
  }
  if (report.InstrErrorCode == "INVALID_PERSISTENCE_TYPE") {
    MarkEventNotInPlay(ref);
    DiscardOrder(op, report);
    return;
  }
  if (RetryOrder(op) > 0) {
    // A stopping bot sends nothing more: the row stays as stored, for the clean-up.
    if (Stopping) FreeOrderOp(op);
    return;
  }
  if (report.ErrorCode == "MARKET_SUSPENDED" && report.InstrErrorCode == "ERROR_IN_ORDER") {
    MarkEventNotInPlay(ref);
    DiscardOrder(op, report);
    return;
  }
  // Before the discard, which renames the row the error is found through.
  QueueAnswerWrite(
      {TAnswerStep::kBetError, ref, report.ErrorCode + ":" + report.InstrErrorCode, UTCNow()});
  DiscardOrder(op, report);
}

std::int32_t TVarnel::RetryOrder(TBFOperation* op) {
  const std::int32_t ticks_per_second = TicksPerSecond.load();
  const std::int64_t step = (ticks_per_second != 0 ? op->RefreshTicks / ticks_per_second : 0) +
                            static_cast<std::int64_t>(OrderRepeatDelay);
  if (step > 10 * static_cast<std::int64_t>(OrderRepeatDelay)) return 0;
  if (step > 0) {
    // The re-send goes through the bot, which first makes sure the row is still its own.
    const TBFNotifyEvent resend = BindNotify<&TVarnel::ResendOrder>(this);
    if (op->IndexOfHandler(hkRefresh, resend) < 0) {
      op->AddHandler(hkRefresh, resend, PriorityNormal);
    }
    const std::int64_t ticks = static_cast<std::int64_t>(ticks_per_second) * step;
    op->StartAutoRefresh(static_cast<std::int32_t>(std::min<std::int64_t>(
                             ticks, std::numeric_limits<std::int32_t>::max())),
                         false);
  }
  return static_cast<std::int32_t>(step);
}

void TVarnel::ResendOrder(TBFOperation* op) {
  // As the operation's own re-send: one still running is left to its answer.
  if (op->Busy()) return;
  // A transaction still open belongs to work further down this thread's stack; the next turn of
  // the retry sends it.
  if (DM->DBTran.InTransaction()) return;
  bool own = false;
  try {
    own = OwnRow->OwnForSend();
  } catch (const std::exception& error) {
    // Not known to be this process's: nothing goes out, the order is kept back, and it is tried
    // again once the row is confirmed, as long as it has tries left.
    const std::string reason =
        std::string("the bot's row could not be confirmed (") + error.what() + ")";
    if (!Unsent.TriedWithoutLeaving(OrderRefOf(op))) {
      GiveUpUnsentOrder(op, reason);
      return;
    }
    KeepBack(op, op->RefreshTicks);
    ReportError("Bot #" + std::to_string(BotId) + " order " + OrderRefOf(op),
                "not sent again: " + reason + "; it goes once the row is confirmed");
    return;
  }
  // Lost, the row's loss has freed the operation with every other.
  if (!own) return;
  op->WriteBy = OwnRow->OrderWriteBy();
  const auto kept = KeptBack.find(op);
  if (kept != KeptBack.end()) {
    // Its retries go on with the step they had: a first send's refusal waits the retry delay, as
    // any first send's does. The turn starts afresh.
    const std::int32_t step = kept->second;
    KeptBack.erase(kept);
    op->StopAutoRefresh(true);
    if (step > 0) op->StartAutoRefresh(step, false);
  } else if (op->AutoRefresh && op->RefreshTicks < TicksPerSecond.load()) {
    // The prompt re-send of an order found past its window is done once it is under way; its turns
    // go back to the cadence of a second, as for the retries it may meet.
    op->StartAutoRefresh(TicksPerSecond.load(), false);
  }
  op->Start(0);
}

void TVarnel::KeepBack(TBFOperation* op, std::int32_t step_ticks) {
  KeptBack.try_emplace(op, step_ticks);
  const TBFNotifyEvent resend = BindNotify<&TVarnel::ResendOrder>(this);
  if (op->IndexOfHandler(hkRefresh, resend) < 0) op->AddHandler(hkRefresh, resend, PriorityNormal);
  // Not every second: a store that cannot confirm is not asked, and said, that often.
  op->StopAutoRefresh(true);
  op->StartAutoRefresh(TicksPerSecond.load() * std::max(1, OrderRepeatDelay), false);
}

void TVarnel::SendKeptBackOrders() {
  for (const auto& [op, step] : KeptBack) {
    if (op->Busy()) continue;
    // The turn starts afresh and comes within two ticks; the re-send finds the row confirmed.
    op->StopAutoRefresh(true);
    op->StartAutoRefresh(1, false);
  }
}

void TVarnel::KeepUnsentOrder(const std::string& market_id, std::int32_t selection_id,
                              TMoney size, TMoney odds, const std::string& ref,
                              const std::string& error) {
  const std::string who = "Bot #" + std::to_string(BotId) + " order " + ref;
  const std::string what = "not sent: the bot's row could not be confirmed (" + error + ")";
  std::string refused;
  TBFOperation* op =
      OrdersCtl->BuildOrder(market_id, selection_id, osLAY, size, odds, true, ref, &refused);
  if (op == nullptr) {
    // As a refused start: the row stays as stored until its lookup or the clean-up takes it.
    ReportError(who, what + "; nor can the order be made (" + refused + ")");
    return;
  }
  KeepOrderOp(op);
  Unsent.TriedWithoutLeaving(ref);
  ReportError(who, what + "; it goes once the row is confirmed");
  KeepBack(op, 0);
}

void TVarnel::GiveUpUnsentOrder(TBFOperation* op, const std::string& reason) {
  const std::string ref = OrderRefOf(op);
  FreeOrderOp(op);
  // Never seen by the exchange, yet asked for as any order stored and not answered: found nowhere
  // after its deadline, its row is deleted and its market may be laid again.
  if (!ref.empty()) UnansweredDeadlines[ref] = UnansweredDeadlineFromNow();
  ReportError("Bot #" + std::to_string(BotId) + " order " + ref,
              "not sent after " + std::to_string(TUnsentOrders::kMaxTries) +
                  " tries (the last: " + reason +
                  "); given up, its stored row is left to the lookup of orders stored but not "
                  "answered");
}

void TVarnel::KeepUnwrittenOrder(TBFOperation* op) {
  const std::string who = "Bot #" + std::to_string(BotId) + " order " + OrderRefOf(op);
  const std::string what =
      "not sent: its request was still unwritten when the bot's row could no longer be sure to "
      "be this process's";
  OwnRow->MarkUnconfirmed();
  // The step of its retries, before anything below changes its turns.
  const std::int32_t step = op->RefreshTicks;
  if (Stopping) {
    // Never sent, it is the next start's to look up, which finds it nowhere and deletes it.
    FreeOrderOp(op);
    ReportError(who, what + "; stopping, its stored row is left to the next start");
    return;
  }
  if (!Unsent.TriedWithoutLeaving(OrderRefOf(op))) {
    GiveUpUnsentOrder(op, "its request found past its window");
    return;
  }
  ReportError(who, what + "; it goes again once the row is confirmed");
  // The re-send confirms the row before it sends, as a retry's does.
  const TBFNotifyEvent resend = BindNotify<&TVarnel::ResendOrder>(this);
  if (op->IndexOfHandler(hkRefresh, resend) < 0) op->AddHandler(hkRefresh, resend, PriorityNormal);
  // Confirmed at once when the store is free, so that a process that lost its row ends now,
  // before anything more of it is sent; work further down this thread's stack that holds a
  // transaction leaves it to the re-send.
  bool confirmed = false;
  if (!DM->DBTran.InTransaction()) {
    try {
      OwnRow->WriteHeartbeat();
      confirmed = true;
    } catch (const std::exception&) {
      // Nothing known: the re-send asks again, and says why it cannot send.
    }
  }
  // Lost, the loss has freed `op` with every other order.
  if (RowLost()) return;
  // Confirmed, the order goes within two ticks, once its exchange is back in the pool: the
  // connection its try made ready is kept there, and the re-send finds it unless another request
  // took it first (then the next try makes and keeps one of its own), so a slow connect no longer
  // eats the new window too. The turn starts afresh, not where an earlier cadence left it.
  // Otherwise the order is kept back until the row is confirmed, with the step its retries had.
  if (confirmed) {
    op->StopAutoRefresh(true);
    op->StartAutoRefresh(1, false);
    return;
  }
  KeepBack(op, step);
}

void TVarnel::DiscardOrder(TBFOperation* op, const TBFOrderExecutionReport& report) {
  const std::string sent = OrderRefOf(op);
  const std::string ref = sent.empty() ? report.Id : sent;
  FreeOrderOp(op);  // its refresh job goes with it
  QueueAnswerWrite({TAnswerStep::kDiscarded, ref, ""});
}

void TVarnel::MarkEventNotInPlay(const std::string& ref) {
  // Before the discard, which renames the row the event is found through.
  QueueAnswerWrite({TAnswerStep::kNotInPlay, ref, ""});
}

void TVarnel::QueueAnswerWrite(TAnswerWrite write) {
  UnwrittenAnswers.push_back(std::move(write));
  WriteAnswers();
}

void TVarnel::WriteAnswer(const TAnswerWrite& write) {
  switch (write.step) {
    case TAnswerStep::kPlaced: {
      const TPgNamedStatement statement = TranslateNamedParams(
          "update orders set bf_id = :bet_id, profit = :profit where bf_id = :ref returning bf_id");
      const TSqlParams params{
          {"bet_id", SqlText(write.text)}, {"profit", SqlInt(0)}, {"ref", SqlText(write.ref)}};
      if (DM->DBTran.RunCommitted(statement.Sql, params.Bind(statement.Names)).Rows() == 0) {
        // A live bet without its row: nothing else would ever tell.
        ReportError("Bot #" + std::to_string(BotId) + " order " + write.ref,
                    "placed as bet " + write.text + ", but no stored order has its reference");
      }
      return;
    }
    case TAnswerStep::kNotInPlay:
      ExecSQL(DM->DBConn,
              "update events set inplay = :inplay where id in "
              "(select event from orders where bf_id = :ref)",
              {{"inplay", SqlBool(false)}, {"ref", SqlText(write.ref)}});
      return;
    case TAnswerStep::kBetError:
      DM->LogOrderError(write.ref, write.text, write.time);
      return;
    case TAnswerStep::kDiscarded:
      ExecSQL(DM->DBConn, "update orders set bf_id = :discarded where bf_id = :ref",
              {{"discarded", SqlText("del-" + write.ref)}, {"ref", SqlText(write.ref)}});
      return;
  }
}

const char* TVarnel::AnswerStepName(TAnswerStep step) {
  switch (step) {
    case TAnswerStep::kPlaced:
      return "placed";
    case TAnswerStep::kNotInPlay:
      return "event not in play";
    case TAnswerStep::kBetError:
      return "final error";
    case TAnswerStep::kDiscarded:
      return "discarded";
  }
  return "?";
}

bool TVarnel::WriteAnswers() {
  while (!UnwrittenAnswers.empty()) {
    TAnswerWrite& write = UnwrittenAnswers.front();
    std::string error;
    try {
      WriteAnswer(write);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    if (error.empty()) {
      UnwrittenAnswers.pop_front();
      continue;
    }
    // Once for each write: the next cycle tries again, and the stop says what it gives up.
    if (!write.said) {
      write.said = true;
      ReportError("Bot #" + std::to_string(BotId) + " order " + write.ref,
                  std::string("answer (") + AnswerStepName(write.step) +
                      ") not written, tried again: " + error);
    }
    return false;
  }
  return true;
}

void TVarnel::LoadBotOrders(const std::string& event_ids) {
  TPgQuery& orders = DM->dbOrders;
  // Every event of the list already had an order at the last load.
  if (!BotOrdersStale && LastEventIds == event_ids && orders.Active() && !orders.IsEmpty()) return;
  orders.Params().Set("event_bf_ids", SqlText(event_ids));
  orders.Params().Set("bot", SqlInt(BotId));
  // A failed load leaves the query without rows, which the walk would take for no orders at all.
  BotOrdersStale = true;
  ReopenQuery(orders, SqlNull(), "");
  LastEventIds = JoinFieldValues(orders, "bf_id", ",");
  BotOrdersStale = false;
}

void TVarnel::CleanupOrders(bool settlement_listed) {
  if (!StaleOrders) {
    StaleOrders = std::make_unique<TStaleOrderCleanup>(*DM, BotId, OwnRow->Checks());
    // A market whose rows are gone no longer counts as bet: the next walk loads the orders again.
    StaleOrders->OnRowsDeleted = [this] { BotOrdersStale = true; };
  }
  StaleOrders->Run(CurrentHour, OrdersCleanupDelay, settlement_listed);
}

void TVarnel::FreeOrderOp(TBFOperation* op) {
  OrderOps.erase(op);
  KeptBack.erase(op);
  Unsent.Forget(OrderRefOf(op));
  // A busy operation drops its late answer; a waiting one takes its refresh job with it.
  delete op;
}

void TVarnel::FinishOrderOps() {
  if (OrderOps.empty()) {
    WriteLastAnswers();
    return;
  }
  Stopping = true;
  // Those waiting for a retry send nothing more.
  std::vector<TBFOperation*> idle;
  for (TBFOperation* op : OrderOps) {
    if (!op->Busy()) idle.push_back(op);
  }
  for (TBFOperation* op : idle) FreeOrderOp(op);

  const auto none_in_flight = [this] {
    for (const TBFOperation* op : OrderOps) {
      if (op->Busy()) return false;
    }
    return true;
  };
  // The answers come in as calls handed to the main thread; each is handled as usual.
  if (!none_in_flight()) MainThreadQueue::Instance().ServeUntil(none_in_flight, OrderReplyWait);

  // What did not answer in time is given up: its late answer is dropped, its row stays.
  std::unordered_set<TBFOperation*> left;
  left.swap(OrderOps);
  for (TBFOperation* op : left) {
    KeptBack.erase(op);
    delete op;
  }
  Stopping = false;
  WriteLastAnswers();
}

void TVarnel::WriteLastAnswers() {
  // What remains is the next start's, which asks the exchange about every order still stored as
  // new.
  if (WriteAnswers()) return;
  for (const TAnswerWrite& write : UnwrittenAnswers) {
    ReportError("Bot #" + std::to_string(BotId) + " order " + write.ref,
                std::string("answer (") + AnswerStepName(write.step) +
                    ") not written at the stop; left to the next start");
  }
  UnwrittenAnswers.clear();
}

}  // namespace varnel
