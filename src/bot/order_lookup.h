// TOrderLookup: asks the exchange what became of orders the store holds but never saw answered.
//
// An order's reference travels as its customerOrderRef, so the exchange finds the bet by it: first
// among the current orders, then, for those not found there, among the settled ones. A reference
// is unique only within one database: another installation on the same account sends the same
// ones, and lays the same runners (the draw, under 2.5 goals) at the same odds in other events. So
// a bet is taken as a stored order's only where everything known of both agrees: its selection,
// side and price, its market (for an order stored with one) and a settled bet's event. An order
// stored without its market (by an earlier build) needs a settled bet's event; a current order
// names none, and is told by the rest alone. A bet that differs in anything known is another's,
// left alone, and named in a note. Only a settled bet's summary may leave out the price, and a bet
// that names the price asked wins over one that does not, wherever either is listed.
//
// An answer that does not say which bet is an order's keeps that order's row alone: an order
// listed under its reference whose bet id, selection, side or a needed market or event cannot be
// read; one whose price is there but no price; two different bets that both match. Such an order
// is unclear; the lookup of the others goes on. An order listed without a reference may be any
// stored order's: it fails the whole lookup, and every row stays.
//
// Each listing is asked only once the bot's row is confirmed this process's: a lookup whose first
// answer comes to a process frozen meanwhile sends nothing more.
//
// The bot owns the lookup, which owns its two listings; freeing it drops a reply still out. Main
// thread only: the listings run on workers and end in completions on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/money_text.h"

namespace varnel {

// A stored order as far as a bet must match it.
struct TStoredOrder {
  std::string ref;
  std::int32_t selection_id = 0;
  bool back = false;
  TMoney odds = 0;  // as stored, 2 decimals
  // The exchange's id of the order's market; empty for a row stored without one (an earlier
  // build's).
  std::string market;
  // The exchange's id of the order's event.
  std::string event;
};

// What the exchange holds under a stored order's reference.
struct TFoundOrder {
  std::string bet_id;
  bool settled = false;
  TMoney profit = 0;
  TMoney size_matched = 0;
  TDateTime matched_date = 0;  // 0 or EmptyDate(): none given
};

class TOrderLookup {
 public:
  using TDone = std::function<void()>;
  // True when a listing may go out now; throws when that cannot be told.
  using TMaySend = std::function<bool()>;

  // `on_done` runs on the main thread once a started lookup has ended, however it ended; it may
  // start the next lookup but must not free this one. `may_send`, when given, is asked right before
  // each listing goes out; a listing it refuses, or cannot answer for, ends the lookup as failed.
  explicit TOrderLookup(TDone on_done, TMaySend may_send = nullptr);
  TOrderLookup(const TOrderLookup&) = delete;
  TOrderLookup& operator=(const TOrderLookup&) = delete;
  ~TOrderLookup();

  // Asks for `orders`. A lookup that cannot even start ends at once (on_done runs before this
  // returns) as failed. REQUIRES: not Busy().
  void Start(std::vector<TStoredOrder> orders);
  bool Busy() const { return running_; }
  // Gives up a lookup still running, without on_done: its late replies are dropped.
  void Abandon();

  // The last lookup, once ended. Succeeded: both listings answered and every order they list could
  // be told apart by its reference, so an order neither found nor unclear is not on the exchange
  // (as far as the exchange had placed it when the lookup began).
  bool Succeeded() const { return succeeded_; }
  const std::string& Error() const { return error_; }
  std::chrono::steady_clock::time_point Began() const { return began_; }
  const std::vector<TStoredOrder>& Orders() const { return orders_; }
  // By reference; what was found is kept also when a later listing failed.
  const std::map<std::string, TFoundOrder>& Found() const { return found_; }
  // By reference, the orders the answer did not decide, with the first reason; kept also when a
  // later listing failed.
  const std::map<std::string, std::string>& Unclear() const { return unclear_; }
  // By reference, the bets listed under it that are another's, each as a phrase for a line.
  const std::map<std::string, std::vector<std::string>>& Others() const { return others_; }

 private:
  void CurrentDone(TBFOperation* sender);
  void ClearedDone(TBFOperation* sender);
  // Collects the listing's matching bets, its unclear orders and the others' bets it passes over;
  // false with error_ set when the listing failed or lists an order without a reference. The
  // orders it does say plainly are collected all the same.
  bool Collect(TBFListOrders& listing, bool settled);
  void StartListing(TBFListOrders& listing, const std::vector<std::string>& refs);
  void Finish(bool succeeded, std::string error);

  TDone on_done_;
  TMaySend may_send_;
  std::unique_ptr<TBFListOrders> current_;
  std::unique_ptr<TBFListClearedOrders> cleared_;
  // The listing whose done handler has not run yet since it was started.
  const TBFListOrders* awaiting_ = nullptr;
  bool running_ = false;
  bool succeeded_ = false;
  std::string error_;
  std::chrono::steady_clock::time_point began_{};
  std::vector<TStoredOrder> orders_;
  std::map<std::string, TFoundOrder> found_;
  std::map<std::string, std::string> unclear_;
  std::map<std::string, std::vector<std::string>> others_;
};

}  // namespace varnel
