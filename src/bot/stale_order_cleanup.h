// TStaleOrderCleanup: the hourly clean-up of the bot's order rows that no longer stand for a bet.
//
// A discarded order's row ("del-...") goes at once. A placed order still without profit past the
// clean-up delay goes as never matched only when the exchange does not hold its bet: a bet matched
// but not yet settled (a long or delayed event) also shows no profit, and its row is the only
// record its settlement can be written to. So the rows about to go are first asked for among the
// current orders by their bet ids, and only those whose bets are not listed are deleted, each by
// its own id. A bet may settle between the hour's settlement listing and that lookup, and then
// shows in neither: the rows whose bets are not held are asked for once more among the settled
// bets, after the lookup; a bet settled there gets its settlement written and keeps its row, and
// only the rows found in neither are deleted. A lookup or second listing that fails, or an answer
// that does not say plainly which bets the exchange holds or has settled, deletes none of them;
// the next hour asks again. So does an hour whose settlement listing failed. An order stored but
// never answered ("new_...") is its own lookup's (bot_unanswered_orders.cpp), never the
// clean-up's.
//
// The rows and the bets are the bot's only while its row is this process's: another process that
// claimed it has its own clean-up. So each listing goes out only once the row is confirmed this
// process's, and each write or delete locks the row as this process's in the transaction that the
// write or delete commits; found another's, nothing is sent, written or deleted.
//
// The bot owns it; it owns its listings, and freeing it drops a reply still out. Main thread only:
// the listing runs on workers and ends in a completion on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bot/own_row_checks.h"
#include "common/date_time.h"
#include "store/pg_params.h"

namespace varnel {

class TBFListClearedOrders;
class TBFListOrders;
class TBFOperation;
class Tvarneldm;

class TStaleOrderCleanup {
 public:
  // `dm` must outlive the clean-up's runs; the destructor does not touch it. `own_row` holds the
  // bot's checks of its row, which every request, write and delete of the clean-up passes first.
  TStaleOrderCleanup(Tvarneldm& dm, std::int32_t bot_id, TOwnRowChecks own_row);
  TStaleOrderCleanup(const TStaleOrderCleanup&) = delete;
  TStaleOrderCleanup& operator=(const TStaleOrderCleanup&) = delete;
  ~TStaleOrderCleanup();

  // The hour's clean-up: deletes the discarded rows, then, when the hour's settlement listing
  // answered (`settlement_listed`), asks the exchange about the placed rows without profit whose
  // match time is at least `delay_hours` before `current_hour` and before that hour, records the
  // settlements of those settled since, and deletes those whose bets it neither holds nor has
  // settled once it answers. An earlier lookup still out is said, and dropped with its late
  // answer: its rows are asked for again with this hour's. Throws what the store throws; never
  // for the exchange.
  void Run(TDateTime current_hour, std::int32_t delay_hours, bool settlement_listed);
  bool Busy() const;
  // Called after each delete of order rows has committed: whoever keeps the bot's orders loaded
  // must load them again. Unset, nobody is told.
  std::function<void()> OnRowsDeleted;

  // The bet ids of the running or last lookup, sorted.
  const std::vector<std::string>& AskedForTest() const { return asked_; }

 private:
  void LookupDone(TBFOperation* sender);
  void SettledDone(TBFOperation* sender);
  // Starts `listing` once the row is confirmed this process's; one that could not start fires no
  // handler, and the rows stay for the next hour. Returns whether it runs.
  bool StartListing(TBFOperation& listing);
  // Ends a listing's wait: the bets it lists of `asked`, or false, with one line said, when it
  // failed or its answer is not plain.
  bool ListingDone(TBFOperation& listing, const char* operation,
                   const std::vector<std::string>& asked, std::vector<std::string>& listed);
  // The bet ids `listing` lists, sorted, into `listed`; what is unclear when the answer does not
  // say plainly which of `asked` (sorted) it lists (a bet id, selection or side that cannot be
  // read, an order not asked for), else empty.
  static std::string ListedBets(TBFOperation& listing, const std::vector<std::string>& asked,
                                std::vector<std::string>& listed);
  // Writes the settlements of the bets `settled_` lists onto their rows. Never throws; false when
  // the store failed or the row is another process's.
  bool WriteSettlements();
  // Deletes the rows in `unlisted_`, each only while it is still a placed row without profit past
  // the limit, all in one transaction. Never throws.
  void DeleteUnlisted();
  // The parameters of kPlacedWithoutProfit for this run, and the bet id when one is given.
  TSqlParams PlacedRowParams(const std::string& bet_id = {}) const;
  std::string Where() const;

  Tvarneldm& dm_;
  const std::int32_t bot_id_;
  const TOwnRowChecks own_row_;
  std::unique_ptr<TBFListOrders> current_;
  std::unique_ptr<TBFListClearedOrders> settled_;
  // Set from the start of a listing until its done handler has run.
  bool awaiting_ = false;
  std::vector<std::string> asked_;
  // The asked bet ids the current orders did not list, sorted.
  std::vector<std::string> unlisted_;
  TDateTime limit_ = 0;
  TDateTime hour_ = 0;
};

}  // namespace varnel
