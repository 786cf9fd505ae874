#include "bot/stale_order_cleanup.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "bot/data_module.h"
#include "bot/request_failure.h"
#include "bot/settlement_record.h"
#include "common/error_report.h"
#include "common/text_utils.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/bf_order_items.h"
#include "store/pg_params.h"
#include "store/pg_query.h"
#include "store/pg_statements.h"
#include "store/pg_value.h"

namespace varnel {

namespace {

// A placed row without profit: profit 0 once the bet id was written, NULL for a row with a bet id
// but no answer step written after it. Rows stored but never answered ("new_") are not the
// clean-up's.
constexpr char kPlacedWithoutProfit[] =
    "bot = :bot and (profit = :zero or (profit is null and bf_id not like :stored)) "
    "and match_time <= :limit and match_time < :hour";

}  // namespace

TStaleOrderCleanup::TStaleOrderCleanup(Tvarneldm& dm, std::int32_t bot_id, TOwnRowChecks own_row)
    : dm_(dm), bot_id_(bot_id), own_row_(std::move(own_row)) {}

TStaleOrderCleanup::~TStaleOrderCleanup() {
  // A listing still out is dropped with its operation; its late reply writes and deletes nothing.
  settled_.reset();
  current_.reset();
}

bool TStaleOrderCleanup::Busy() const {
  return (current_ != nullptr && current_->Busy()) || (settled_ != nullptr && settled_->Busy());
}

TSqlParams TStaleOrderCleanup::PlacedRowParams(const std::string& bet_id) const {
  TSqlParams params = {{"bot", SqlInt(bot_id_)},
                       {"zero", SqlInt(0)},
                       {"stored", SqlText("new\\_%")},
                       {"limit", SqlDateTime(limit_)},
                       {"hour", SqlDateTime(hour_)}};
  if (!bet_id.empty()) params.Set("bet_id", SqlText(bet_id));
  return params;
}

std::string TStaleOrderCleanup::Where() const {
  return "Bot #" + std::to_string(bot_id_) + " clean-up";
}

void TStaleOrderCleanup::Run(TDateTime current_hour, std::int32_t delay_hours,
                             bool settlement_listed) {
  // Committed with the lock that holds the row as this process's.
  if (!own_row_.for_write()) return;
  ExecSQL(dm_.DBConn, "delete from orders where bot = :bot and bf_id like :pattern",
          {{"bot", SqlInt(bot_id_)}, {"pattern", SqlText("del%")}});
  if (OnRowsDeleted) OnRowsDeleted();
  if (!settlement_listed) return;
  if (Busy()) {
    // Each listing's paging is bounded in time, so the last hour's lookup is still out only when
    // it began shortly before the hour. Its late answer is dropped, deleting and writing nothing,
    // and its rows are asked for again below with this hour's.
    ReportError(Where(), "the last lookup of placed orders has not ended by the new hour; "
                         "dropped and asked again");
    awaiting_ = false;
    current_.reset();
    settled_.reset();
  }

  // To the second: the hour less whole hours, kept clear of the floating point's last bits.
  const double seconds = (current_hour - delay_hours / 24.0) * 86400.0;
  limit_ =
      static_cast<double>(static_cast<std::int64_t>(seconds < 0 ? seconds - 0.5 : seconds + 0.5)) /
      86400.0;
  // A market starting in the current hour or later can still be listed, whatever the delay says,
  // and its rows are what keeps it from being laid again.
  hour_ = current_hour;
  TPgQuery& query = dm_.TmpQuery;
  OpenQuery(
      query,
      std::string("select bf_id from orders where ") + kPlacedWithoutProfit + " order by bf_id",
      PlacedRowParams());
  std::vector<std::string> bet_ids = FieldValues(query, "bf_id", {});
  // Nothing of a read may stay open in the transaction.
  dm_.DBTran.Commit();
  std::sort(bet_ids.begin(), bet_ids.end());
  asked_ = std::move(bet_ids);
  if (asked_.empty()) return;

  // A fresh listing each time: one keeps the ids it was given.
  current_ = std::make_unique<TBFListOrders>(bfboListCurrentOrders);
  current_->AddHandler(hkDone, BindNotify<&TStaleOrderCleanup::LookupDone>(this), PriorityNormal);
  current_->SetBetIds(asked_);
  StartListing(*current_);
}

bool TStaleOrderCleanup::StartListing(TBFOperation& listing) {
  // A process frozen past another's claim asks nothing: the answer would be the other's to act on.
  try {
    if (!own_row_.for_send()) return false;
  } catch (const std::exception& error) {
    ReportError(Where(), std::string("the bot's row could not be confirmed: ") + error.what() +
                             "; placed orders kept");
    return false;
  }
  awaiting_ = true;
  listing.Start(0);
  if (awaiting_ && !listing.Busy()) {
    awaiting_ = false;
    ReportError(Where(), FailedRequestText(listing) + "; placed orders kept");
    return false;
  }
  return true;
}

std::string TStaleOrderCleanup::ListedBets(TBFOperation& listing,
                                           const std::vector<std::string>& asked,
                                           std::vector<std::string>& listed) {
  const std::int32_t count = listing.ItemCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const auto* order = dynamic_cast<const TBFOrder*>(listing.GetItem(i));
    // An order without a bet id, or one not asked for (a filter the exchange did not apply), says
    // nothing sure about the bets asked for.
    if (order == nullptr || order->Id.empty() ||
        !std::binary_search(asked.begin(), asked.end(), order->Id)) {
      return "orders not asked for or without a bet id";
    }
    // Nor does a bet whose selection or side cannot be read: the summary is not the one the
    // exchange keeps for it, and what it says of the bet cannot be taken as said.
    if (const std::string why = UnreadableIdentity(*order); !why.empty()) {
      return "bet " + CleanForeignText(order->Id) + " " + why;
    }
    listed.push_back(order->Id);
  }
  std::sort(listed.begin(), listed.end());
  return "";
}

bool TStaleOrderCleanup::ListingDone(TBFOperation& listing, const char* operation,
                                     const std::vector<std::string>& asked,
                                     std::vector<std::string>& listed) {
  awaiting_ = false;
  if (!listing.Succeeded()) {
    ReportError(Where(), FailedRequestText(listing) + "; placed orders kept");
    return false;
  }
  if (const std::string unclear = ListedBets(listing, asked, listed); !unclear.empty()) {
    ReportError(Where(),
                std::string(operation) + " answered with " + unclear + "; placed orders kept");
    return false;
  }
  return true;
}

void TStaleOrderCleanup::LookupDone(TBFOperation* /*sender*/) {
  std::vector<std::string> held;
  if (!ListingDone(*current_, "listCurrentOrders", asked_, held)) return;
  unlisted_.clear();
  std::set_difference(asked_.begin(), asked_.end(), held.begin(), held.end(),
                      std::back_inserter(unlisted_));
  if (unlisted_.empty()) return;
  // A bet that settled after the hour's settlement listing answered is no longer among the
  // current orders either: asked once more among the settled bets, after the lookup, so that
  // whatever settled before it is seen there.
  settled_ = std::make_unique<TBFListClearedOrders>();
  settled_->AddHandler(hkDone, BindNotify<&TStaleOrderCleanup::SettledDone>(this), PriorityNormal);
  settled_->SetBetIds(unlisted_);
  StartListing(*settled_);
}

void TStaleOrderCleanup::SettledDone(TBFOperation* /*sender*/) {
  std::vector<std::string> settled;
  if (!ListingDone(*settled_, "listClearedOrders", unlisted_, settled)) return;
  // A settlement that could not be written keeps every row: its bet's row is its only record.
  if (!settled.empty() && !WriteSettlements()) return;
  DeleteUnlisted();
}

bool TStaleOrderCleanup::WriteSettlements() {
  const std::string sql =
      std::string("select * from orders where bf_id = :bet_id and ") + kPlacedWithoutProfit;
  TPgQuery rows(dm_.DBTran);
  rows.SetUpdateTable("orders", {"bf_id"});
  try {
    const std::int32_t count = settled_->ItemCount();
    for (std::int32_t i = 0; i < count; ++i) {
      const auto* order = dynamic_cast<const TBFClearedOrder*>(settled_->GetItem(i));
      if (order == nullptr) continue;
      // Only while the row is still a placed row without profit: the hour's listing may have
      // written it meanwhile.
      OpenQuery(rows, sql, PlacedRowParams(order->Id));
      if (!rows.IsEmpty()) {
        // Posted in the transaction of the lock that holds the row as this process's: a claim
        // made since the answer came finds nothing written.
        if (!own_row_.for_write()) return false;
        PostSettlement(rows, *order);
        // A settlement without profit posts nothing, and the lock goes with this.
        dm_.DBTran.Commit();
      }
      rows.Close();
    }
  } catch (const std::exception& error) {
    dm_.DBTran.Rollback();
    ReportError(Where(),
                std::string("settlements not written: ") + error.what() + "; placed orders kept");
    return false;
  }
  return true;
}

void TStaleOrderCleanup::DeleteUnlisted() {
  // A row whose settlement was just written has its profit now, which the condition keeps; one
  // settled without profit has nothing to record and goes, as a bet that never matched.
  const TPgNamedStatement statement = TranslateNamedParams(
      std::string("delete from orders where bf_id = :bet_id and ") + kPlacedWithoutProfit);
  try {
    // In the transaction of the lock that holds the row as this process's: a claim made since the
    // answer came finds every row still there.
    if (!own_row_.for_write()) return;
    for (const std::string& bet_id : unlisted_) {
      dm_.DBTran.Run(statement.Sql, PlacedRowParams(bet_id).Bind(statement.Names));
    }
    dm_.DBTran.Commit();
    if (OnRowsDeleted) OnRowsDeleted();
  } catch (const std::exception& error) {
    dm_.DBTran.Rollback();
    // They stay for the next hour's clean-up.
    ReportError(Where(), std::string("placed orders not deleted: ") + error.what());
  }
}

}  // namespace varnel
