#include "bot/stale_order_cleanup.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "bot/data_module.h"
#include "bot/request_failure.h"
#include "common/error_report.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/bf_order_items.h"
#include "store/pg_params.h"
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

TStaleOrderCleanup::TStaleOrderCleanup(Tvarneldm& dm, std::int32_t bot_id)
    : dm_(dm), bot_id_(bot_id) {}

TStaleOrderCleanup::~TStaleOrderCleanup() {
  // A lookup still out is dropped with its listing; its late reply deletes nothing.
  current_.reset();
}

bool TStaleOrderCleanup::Busy() const {
  return current_ != nullptr && current_->Busy();
}

std::string TStaleOrderCleanup::Where() const {
  return "Bot #" + std::to_string(bot_id_) + " clean-up";
}

void TStaleOrderCleanup::Run(TDateTime current_hour, std::int32_t delay_hours,
                             bool settlement_listed) {
  ExecSQL(dm_.DBConn, "delete from orders where bot = :bot and bf_id like :pattern",
          {{"bot", SqlInt(bot_id_)}, {"pattern", SqlText("del%")}});
  if (!settlement_listed || Busy()) return;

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
      {{"bot", SqlInt(bot_id_)},
       {"zero", SqlInt(0)},
       {"stored", SqlText("new\\_%")},
       {"limit", SqlDateTime(limit_)},
       {"hour", SqlDateTime(hour_)}});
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
  awaiting_ = true;
  current_->Start(0);
  // A listing that could not start fires no handler: the rows stay for the next hour.
  if (awaiting_ && !current_->Busy()) {
    awaiting_ = false;
    ReportError(Where(), FailedRequestText(*current_) + "; placed orders kept");
  }
}

bool TStaleOrderCleanup::HeldBets(std::vector<std::string>& held) const {
  const std::int32_t count = current_->ItemCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const auto* order = dynamic_cast<const TBFOrder*>(current_->GetItem(i));
    // An order without a bet id, or one not asked for (a filter the exchange did not apply), says
    // nothing sure about the bets asked for.
    if (order == nullptr || order->Id.empty()) return false;
    if (!std::binary_search(asked_.begin(), asked_.end(), order->Id)) return false;
    held.push_back(order->Id);
  }
  std::sort(held.begin(), held.end());
  return true;
}

void TStaleOrderCleanup::LookupDone(TBFOperation* /*sender*/) {
  awaiting_ = false;
  if (!current_->Succeeded()) {
    ReportError(Where(), FailedRequestText(*current_) + "; placed orders kept");
    return;
  }
  std::vector<std::string> held;
  if (!HeldBets(held)) {
    ReportError(Where(),
                "listCurrentOrders answered with orders not asked for or without a bet id; "
                "placed orders kept");
    return;
  }
  DeleteUnheld(held);
}

void TStaleOrderCleanup::DeleteUnheld(const std::vector<std::string>& held) {
  const std::string sql =
      std::string("delete from orders where bf_id = :bet_id and ") + kPlacedWithoutProfit;
  for (const std::string& bet_id : asked_) {
    if (std::binary_search(held.begin(), held.end(), bet_id)) continue;
    try {
      ExecSQL(dm_.DBConn, sql,
              {{"bet_id", SqlText(bet_id)},
               {"bot", SqlInt(bot_id_)},
               {"zero", SqlInt(0)},
               {"stored", SqlText("new\\_%")},
               {"limit", SqlDateTime(limit_)},
               {"hour", SqlDateTime(hour_)}});
    } catch (const std::exception& error) {
      // What is left stays for the next hour's clean-up.
      ReportError(Where(), std::string("placed orders not deleted: ") + error.what());
      return;
    }
  }
}

}  // namespace varnel
