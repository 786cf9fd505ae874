// TVarnel: the bot base class. One process runs one bot: its constructor registers the bot's row
// (or loads it by id), its start claims the row, logs in to the exchange and registers the bot's
// cycle, and its stop clears the row and logs out. It also gives every strategy the order
// book-keeping: placing a market's lay orders, storing each order before it is sent, handling the
// exchange's answers with retries, loading the bot's orders and cleaning up stale ones.
//
// The bot owns its data module and its order control. Main thread only: the cycle runs as a job
// the scheduler hands to the main thread, the order answers in their operations' completions.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bot/data_module.h"
#include "bot/entry_bot.h"
#include "bot/order_lookup.h"
#include "bot/own_row_checks.h"
#include "bot/row_claim.h"
#include "bot/row_debt.h"
#include "bot/stale_order_cleanup.h"
#include "bot/unsent_orders.h"
#include "common/date_time.h"
#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_execution_report.h"
#include "exchange/bf_orders_ctl.h"

namespace varnel {

// The highest bot id: bots.id is a 16-bit serial.
inline constexpr std::int32_t kMaxBotId = 32767;

// The lay stake of one bet: `liability` / (`odds` - 1) rounded to 4 decimals, a value exactly
// halfway going to the even last digit; computed exactly on the fixed-point amounts. 0 when `odds`
// is exactly 1 (no stake exists).
TMoney LayStake(TMoney liability, TMoney odds);
// `amount` rounded to 2 decimals, a value exactly halfway going away from zero, as orders store
// their odds and size.
TMoney RoundMoney2(TMoney amount);
// The order reference an order operation was sent with (its customerRef); empty when none.
std::string OrderRefOf(TBFOperation* op);

class TVarnel : public TEntryBot {
 public:
  // A negative `bot_id` registers the bot from the other arguments; 0 or more loads that row.
  // Throws std::runtime_error with a message when the bot cannot be created.
  TVarnel(std::int32_t bot_id, const std::string& market, const std::string& sport,
          std::int16_t wallet, const std::string& name);
  // Stops a running bot first; waits, bounded, for the answers of orders still in flight.
  ~TVarnel() override;

  // TEntryBot.
  void SetTestMode(bool test_mode) override { TestMode = test_mode; }
  std::string Name() const override { return BotName; }
  // Throws std::runtime_error with a message when the bot cannot start.
  void Start() override;
  void Shutdown() override;
  int ExitStatus() const override { return RowLost() ? kExitRowLost : 0; }

  virtual void Stop();
  bool IsRunning() const;
  void LoadSettings();

  // The periodic job: reload, round, heartbeat, hourly task.
  void Cycle(void* arg);
  // The heartbeat while no cycle writes it (bot_heartbeat.cpp): from the claim to the end of the
  // stop, so that the login, the start's look-ups and the stop's wait for answers keep the row.
  void HeartbeatJob(void* arg);
  // Set once another process has taken the row over; from then on this one sends nothing more and
  // ends with kExitRowLost, leaving the row alone.
  bool RowLost() const { return OwnRow != nullptr && OwnRow->Lost(); }

  // The demand `count` and the cleared allocation have been written to the row and committed: the
  // bot counts them from now on, and owes the row no spent allocation any more.
  void DemandWritten(std::int32_t count);

  // Strategy hooks.
  virtual void HourlyTask() {}
  // The hour's clean-up of stale order rows; `settlement_listed`: the hour's settlement listing
  // answered (stale_order_cleanup.h).
  virtual void CleanupOrders(bool settlement_listed);
  virtual void PlaceMarketBets(TBFMarket& market);
  virtual void LoadBotOrders(const std::string& event_ids);
  virtual void RunRound() {}

  // Order book-keeping.
  void OnOrderResult(TBFOperation* sender);
  void HandlePlaceResult(TBFOperation* op, const TBFOrderExecutionReport& report);
  std::int32_t RetryOrder(TBFOperation* op);
  void DiscardOrder(TBFOperation* op, const TBFOrderExecutionReport& report);
  void MarkEventNotInPlay(const std::string& ref);
  // Stores the order row and returns its reference; committed before the order is sent. The row
  // keeps `market_id`, the exchange's id of the order's market: its reference alone may be
  // another installation's too.
  std::string InsertOrder(std::int32_t event_id, std::int32_t runner_id,
                          const std::string& match_time, bool back, TMoney size, TMoney odds,
                          const std::string& market_id);

  // Fields.
  std::unique_ptr<Tvarneldm> DM;
  std::int16_t BotId = 0;
  std::string BotName;  // bots.name ("Name" is the entry's accessor)
  std::string SportName;
  std::int16_t SportId = 0;
  std::string SportBfId;
  std::string MarketName;
  std::int16_t MarketTypeId = 0;
  std::string LastEventIds;
  std::int32_t PendingEvents = 0;
  std::int32_t EventsAhead = 0;
  TMoney Liability = 0;
  bool TestMode = false;
  std::unique_ptr<TBFOrdersCtl> OrdersCtl;
  // This process's hold on the bot's row (row_claim.h): made with the bot, claimed by the start.
  // Every send, and every write of the bot's row or of its order rows, asks it first.
  std::unique_ptr<TRowClaim> OwnRow;
  TDateTime CurrentHour = 0;
  std::int32_t EventsSelectWindow = 0;
  std::int32_t OrdersCleanupDelay = 0;
  std::int32_t OrderRepeatDelay = 0;
  std::int16_t Wallet = 1;
  // How long the stop waits for the answers of orders still in flight: an exchange gives up each
  // of its waits after this long.
  std::chrono::milliseconds OrderReplyWait{90000};
  // How long beyond its request's end the exchange may still place an order (a bet delay, a slow
  // exchange): an order stored but not answered is taken for never placed only when a lookup that
  // began this long after the exchange's time-out finds it nowhere.
  std::chrono::milliseconds PlacementMargin{60000};
  // The least time between two lookups of unanswered orders while the bot runs.
  std::chrono::milliseconds LookupSpacing{15000};

  // When set, called with the milliseconds of the staggered start instead of sleeping them.
  inline static void (*StaggerWaitForTest)(std::int32_t milliseconds) = nullptr;

  // --- Stale order rows (stale_order_cleanup.h) ---
  // Made by the first clean-up; its lookup's late reply is dropped when it is freed.
  std::unique_ptr<TStaleOrderCleanup> StaleOrders;

 protected:
  // Order operations the bot holds: in flight, or waiting for a retry. The bot frees them; at its
  // end it first waits, bounded, for the replies of those in flight.
  std::unordered_set<TBFOperation*> OrderOps;
  void FreeOrderOp(TBFOperation* op);
  // Waits for the answers of orders still in flight, at most the exchange's time-out, so that an
  // order placed just before a stop gets its bet id recorded; then frees every order operation,
  // and tries once more to write the answers the store did not take.
  void FinishOrderOps();
  // The order control's announcement of an order about to start: the bot keeps it from then on.
  void KeepOrderOp(TBFOperation* op);
  // Set while the stop waits for the last answers: a refusal is then not retried.
  bool Stopping = false;

  // --- Answers to orders not yet written, and the bot's orders as a failure left them ---
  // The writes of an answer (placed, not in play, a final error, discarded) are queued in the
  // order they must happen and written at once; one that fails (a connection that has just broken,
  // a server that refuses) stays queued with those after it, and is tried again at the next
  // answer, in the next cycle once the store answers, and once more at the stop. What the stop
  // cannot write is left to the next start, which looks such orders up at the exchange.
  enum class TAnswerStep { kPlaced, kNotInPlay, kBetError, kDiscarded };
  struct TAnswerWrite {
    TAnswerStep step = TAnswerStep::kPlaced;
    std::string ref;     // the order's reference
    std::string text;    // the bet id, or the error codes joined by ":"
    TDateTime time = 0;  // of a final error, UTC
    bool said = false;   // its failure has been reported
  };
  std::deque<TAnswerWrite> UnwrittenAnswers;
  // Queues the write and writes what is queued.
  void QueueAnswerWrite(TAnswerWrite write);
  // Writes the queued answers in order up to the first that fails, which says so once. True when
  // none is left. Never throws.
  bool WriteAnswers();
  // One write; throws what the store throws.
  void WriteAnswer(const TAnswerWrite& write);
  // The stop's last try: what the store still does not take is dropped, and said.
  void WriteLastAnswers();
  static const char* AnswerStepName(TAnswerStep step);
  // Set when the loaded orders of the listed events may lack some that are stored: a load that
  // failed, or a round that failed after it may have stored orders (the cycle sets it). The next
  // load or walk reloads them first, so that a market with a stored order never counts as free.
  bool BotOrdersStale = false;
  // The allocation a round may have bet on, until a write of events_ahead 0 takes it out of the
  // row: the next cycle pays it before it reads an allocation, and lays nothing until it has.
  TRowDebt Debt;

  // --- Orders stored but never answered (bot_unanswered_orders.cpp) ---
  // A "new_" row with profit NULL that no order in flight in this process owns may hold a bet the
  // exchange placed without its answer reaching us (a killed process, a connection reset, a
  // time-out). Such rows keep their markets counted as bet; they are looked up by reference at the
  // start and then while the bot runs, taking the bet id or the settlement, and a row is deleted
  // only when a lookup that began after its deadline finds it nowhere.
  // By reference: from when a lookup that finds the order nowhere may delete its row.
  std::map<std::string, std::chrono::steady_clock::time_point> UnansweredDeadlines;
  std::unique_ptr<TOrderLookup> Lookup;
  std::chrono::steady_clock::time_point LastLookupBegan{};
  // Set while the start's lookup runs: its failure is said as the start's.
  bool StartLookup = false;
  // The cycle's turn: starts a lookup of the unanswered orders when one is due. Never throws for
  // the exchange; throws what the store throws.
  void LookUpUnansweredOrders();
  // The bot's "new_" rows with profit NULL that no order in flight or answer waiting to be written
  // owns. Throws what the store throws.
  std::vector<TStoredOrder> ReadUnansweredOrders();
  // The lookup's end: writes what was found, deletes what is due, says a failure. Never throws.
  void OnLookupDone();
  // Orders whose fate this process still learns itself: in flight, waiting for a retry, or with an
  // answer not yet written.
  std::set<std::string> OwnedOrderRefs() const;
  // The deadline of an order whose run ended now without an answer.
  std::chrono::steady_clock::time_point UnansweredDeadlineFromNow() const;
  // Frees an order operation whose answer does not say whether the exchange placed the order (no
  // report, a time-out, a report neither a success with its bet id nor a failure with an error
  // code): never sent again nor discarded, its row stays as an order stored but not answered, its
  // deadline from now, for the lookup by reference. Says `answer` in one line.
  void KeepUnansweredOrder(TBFOperation* op, const std::string& answer);

  // --- Orders go out only while the row is this process's (bot_orders.cpp) ---
  // Before every send, the first and a retry's, the row is confirmed this process's
  // (TRowClaim::OwnForSend), and the request carries the window within which it may still be
  // written (TRowClaim::OrderWriteBy), checked by the transport right before the first byte, so
  // that a freeze after the check (a stopped process, a suspended machine, a slow connect) never
  // lets the order leave late.

  // The refresh of an order waiting for its retry, in place of the operation's own re-send: sent
  // only once the row is confirmed this process's (TRowClaim::OwnForSend).
  void ResendOrder(TBFOperation* op);

  // An order whose request was never written: the exchange never saw it, so it is neither looked
  // up nor discarded. Its row stays as stored, the operation waits, and once a heartbeat has
  // confirmed the row the order goes again with a new window; lost, the row goes with every order
  // to the other process. Stopping, the operation is freed and the row left to the next start's
  // lookup. Says so in one line.
  void KeepUnwrittenOrder(TBFOperation* op);
  // Orders that have not left although due, with their tries (unsent_orders.h).
  TUnsentOrders Unsent;
  // An order stored whose first send found the store unable to confirm the row: built but not
  // sent, kept as an order the bot holds (so the lookup of unanswered orders leaves its row alone),
  // and kept back until the row is confirmed (KeepBack). Says so in one line, with the store's
  // `error`.
  void KeepUnsentOrder(const std::string& market_id, std::int32_t selection_id, TMoney size,
                       TMoney odds, const std::string& ref, const std::string& error);

  // --- Orders kept back because the store could not confirm the row ---
  // Such an order waits for the row's confirmation, not for the exchange's retry delay: each
  // heartbeat the store confirms (TRowClaim::WriteHeartbeat: a send's, the heartbeat job's, the
  // one the cycle writes while orders are kept back) sends every kept order at the next turn of
  // the scheduler, on the strength of that beat, so that the early try needs nothing more of the
  // store. Until then the order's own turns ask the store at the cadence of the retries (the retry
  // delay, at least 1 s), each counted among its tries (unsent_orders.h) and said. Once it goes,
  // its retries keep the step they had, so the exchange's refusals are retried after the delays
  // they always were. By operation: the retry step it had (its refresh ticks), 0 for a first send.
  std::map<TBFOperation*, std::int32_t> KeptBack;
  // `op`'s try found the store unable to confirm the row: kept back (from now with the retry step
  // `step_ticks`, when it was not yet), its next own turn at the cadence of the retries.
  void KeepBack(TBFOperation* op, std::int32_t step_ticks);
  // The store has just confirmed the row as this process's: every order kept back goes at the
  // next turn of the scheduler.
  void SendKeptBackOrders();
  // An order that has used up its tries without leaving: freed, its stored row left to the lookup
  // of orders stored but not answered; says so in one line, with the last try's `reason`.
  void GiveUpUnsentOrder(TBFOperation* op, const std::string& reason);

 private:
  void RegisterBot(const std::string& market, const std::string& sport, std::int16_t wallet,
                   const std::string& name);
  void LoadBot(std::int32_t bot_id);
  // The current UTC time: the local time now less the offset fixed at start-up.
  static TDateTime UTCNow();

  // --- The heartbeat's turns (bot_heartbeat.cpp) ---
  // Set once the cycle has run: it then writes the heartbeat after each round that ends well, and
  // the heartbeat job leaves it to it until the stop.
  bool CycleBeats = false;
  void StartHeartbeat();
  void StopHeartbeat();
  // Another process has the row (TRowClaim's loss): says so once, drops the orders waiting for a
  // retry or an answer, drops the completions of everything in flight, and asks the process to
  // stop.
  void OnRowLost();
  // Frees every order operation at once, in flight or not; their late answers are dropped.
  void DropOrderOps();
  // Ends a start that a stop request or the loss of the row made pointless.
  void EndStartWhenAsked();

  // The start's lookup (bot_restart_orders.cpp): settles the orders stored but never answered (a
  // "new_" reference, profit NULL) with what the exchange holds under their references and gives
  // each of them its deadline from now; none is deleted yet, whatever the lookup finds, as the
  // previous process may have sent it a moment ago. A stop request ends the wait, keeping them.
  // Discarded orders are deleted.
  void SettleStoredOrders();
};

}  // namespace varnel
