#include "bot/order_lookup.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "bot/varnel_bot.h"
#include "common/text_utils.h"
#include "exchange/bf_order_items.h"

namespace varnel {

namespace {

std::string SideName(bool back) {
  return back ? "BACK" : "LAY";
}

// What of `order`, listed under `stored`'s reference, says it is another's bet: the first thing
// known of both that differs, as "its market 1.2 is not the order's 1.1"; empty when nothing known
// differs. `price` is the bet's limit price, 0 when the listing gives none that is a price.
std::string OtherThan(const TStoredOrder& stored, const TBFOrder& order, TMoney price,
                      const std::string& event) {
  const auto differs = [](const std::string& what, const std::string& its,
                          const std::string& ours) {
    return "its " + what + " " + CleanForeignText(its, 40) + " is not the order's " + ours;
  };
  if (order.SelectionIdKnown && order.SelectionId != stored.selection_id) {
    return differs("selection", std::to_string(order.SelectionId),
                   std::to_string(stored.selection_id));
  }
  if (order.Side != osNone && (order.Side == osBACK) != stored.back) {
    return differs("side", SideName(order.Side == osBACK), SideName(stored.back));
  }
  // A market id is the exchange's and unique: a bet on another market is never this order.
  if (!stored.market.empty() && !order.MarketId.empty() && order.MarketId != stored.market) {
    return differs("market", order.MarketId, stored.market);
  }
  if (!event.empty() && !stored.event.empty() && event != stored.event) {
    return differs("event", event, stored.event);
  }
  // Compared to the cent: orders store their odds with 2 decimals, and a real column reads back
  // with a few stray digits beyond them.
  if (price > 0 && RoundMoney2(price) != RoundMoney2(stored.odds)) {
    return differs("price", MoneyToText(price), MoneyToText(RoundMoney2(stored.odds)));
  }
  return "";
}

}  // namespace

TOrderLookup::TOrderLookup(TDone on_done, TMaySend may_send)
    : on_done_(std::move(on_done)), may_send_(std::move(may_send)) {}

TOrderLookup::~TOrderLookup() {
  // A listing still out is dropped with its operation; its late reply reaches nobody.
  current_.reset();
  cleared_.reset();
}

void TOrderLookup::Start(std::vector<TStoredOrder> orders) {
  orders_ = std::move(orders);
  found_.clear();
  unclear_.clear();
  others_.clear();
  error_.clear();
  succeeded_ = false;
  running_ = true;
  began_ = std::chrono::steady_clock::now();
  // Fresh operations: the previous ones have ended, and a listing keeps the ids it was given.
  current_ = std::make_unique<TBFListOrders>(bfboListCurrentOrders);
  current_->AddHandler(hkDone, BindNotify<&TOrderLookup::CurrentDone>(this), PriorityNormal);
  std::vector<std::string> refs;
  for (const TStoredOrder& order : orders_) refs.push_back(order.ref);
  StartListing(*current_, refs);
}

void TOrderLookup::StartListing(TBFListOrders& listing, const std::vector<std::string>& refs) {
  if (may_send_) {
    std::string refused = "the bot's row is no longer this process's";
    bool may_send = false;
    try {
      may_send = may_send_();
    } catch (const std::exception& error) {
      refused = std::string("the bot's row could not be confirmed: ") + error.what();
    }
    if (!may_send) {
      Finish(false, refused);
      return;
    }
  }
  listing.SetCustomerOrderRefs(refs);
  awaiting_ = &listing;
  listing.Start(0);
  // A listing that could not start (no pool, a busy or incomplete operation) fires no handler: it
  // ends here. One that ran synchronously has already fired and moved on.
  if (awaiting_ == &listing && !listing.Busy()) {
    awaiting_ = nullptr;
    Finish(false, "the order listing could not be started");
  }
}

bool TOrderLookup::Collect(TBFListOrders& listing, bool settled) {
  if (!listing.Succeeded()) {
    error_ = listing.ErrorMsg.empty() ? "the order listing failed" : listing.ErrorMsg;
    return false;
  }
  const std::string operation = OperationName[listing.Operation];
  std::map<std::string, const TStoredOrder*> wanted;
  for (const TStoredOrder& order : orders_) wanted.emplace(order.ref, &order);
  // The bets that may be each stored order's, by its reference: those that name the price asked,
  // and settled summaries that name no price, each bet once.
  std::map<std::string, std::map<std::string, TFoundOrder>> exact;
  std::map<std::string, std::map<std::string, TFoundOrder>> unpriced;
  const auto unclear = [&](const std::string& ref, const std::string& text) {
    unclear_.emplace(ref, operation + ": " + text);
  };
  std::string unreferenced;
  const std::int32_t count = listing.ItemCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const auto* order = dynamic_cast<const TBFOrder*>(listing.GetItem(i));
    if (order == nullptr) continue;
    // Asked by reference, the exchange lists no order without one: one it does list may be any
    // stored order's.
    if (order->CustomerOrderRef.empty()) {
      if (unreferenced.empty())
        unreferenced = "an order is listed without a reference that can be read";
      continue;
    }
    const auto stored = wanted.find(order->CustomerOrderRef);
    if (stored == wanted.end() || found_.contains(stored->first) ||
        unclear_.contains(stored->first)) {
      continue;
    }
    const std::string& ref = stored->first;
    const std::string bet = order->Id.empty() ? "an order" : "bet " + CleanForeignText(order->Id);
    TFoundOrder seen;
    seen.bet_id = order->Id;
    TMoney price = 0;
    // A price that is there but no price says neither that the bet is this order nor that it is
    // another's on the same selection and side; the row must not go as found nowhere.
    bool price_unclear = false;
    std::string event;
    if (settled) {
      const auto* cleared = dynamic_cast<const TBFClearedOrder*>(order);
      if (cleared == nullptr) continue;
      price_unclear = cleared->PriceRequestedGiven && cleared->PriceRequested <= 0;
      price = price_unclear ? 0 : cleared->PriceRequested;
      event = Trim(cleared->EventId);
      seen.settled = true;
      seen.profit = cleared->Profit;
      seen.size_matched = cleared->SizeMatched;
      seen.matched_date = cleared->MatchedDate;
    } else {
      const auto* current = dynamic_cast<const TBFCurrentOrder*>(order);
      if (current == nullptr) continue;
      // A current order always has its price.
      price_unclear = current->Price <= 0;
      price = price_unclear ? 0 : current->Price;
    }
    // Another's as soon as one thing known of it differs, whatever else cannot be read.
    if (const std::string why = OtherThan(*stored->second, *order, price, event); !why.empty()) {
      std::vector<std::string>& others = others_[ref];
      // A page listed again names the same bet twice.
      std::string said = bet + " under " + ref + " is another's: " + why;
      if (std::find(others.begin(), others.end(), said) == others.end()) {
        others.push_back(std::move(said));
      }
      continue;
    }
    if (const std::string why = UnreadableIdentity(*order); !why.empty()) {
      unclear(ref, bet + " under " + ref + " is listed " + why);
      continue;
    }
    if (!stored->second->market.empty() && order->MarketId.empty()) {
      unclear(ref, bet + " under " + ref + " is listed without a market id that can be read");
      continue;
    }
    // A row stored without its market is told apart from another event's by a settled bet's
    // event; a current order names none, and is told by the rest alone.
    if (settled && stored->second->market.empty() && event.empty()) {
      unclear(ref, bet + " under " + ref + " is listed without an event id that can be read");
      continue;
    }
    if (price_unclear) {
      unclear(ref, bet + " under " + ref + " is listed without a price that can be read");
      continue;
    }
    // A settled summary without the price asked may still be this order: the price it matched
    // at may be better than the one asked, so the rest decides, unless a bet that names the price
    // asked is listed too.
    (price == 0 ? unpriced : exact)[ref].emplace(seen.bet_id, seen);
  }
  for (const TStoredOrder& order : orders_) {
    if (unclear_.contains(order.ref) || found_.contains(order.ref)) continue;
    const auto named = exact.find(order.ref);
    const auto summarised = unpriced.find(order.ref);
    const std::map<std::string, TFoundOrder>* bets =
        named != exact.end() ? &named->second
                             : (summarised != unpriced.end() ? &summarised->second : nullptr);
    if (bets == nullptr) continue;
    if (bets->size() > 1) {
      // Two bets that both are this order by all the listing says: taking either could pin the
      // other's record on this row.
      unclear(order.ref, "bets " + CleanForeignText(bets->begin()->first) + " and " +
                             CleanForeignText(std::next(bets->begin())->first) + " under " +
                             order.ref + " both match it");
      continue;
    }
    found_.emplace(order.ref, bets->begin()->second);
  }
  if (unreferenced.empty()) return true;
  error_ = operation + ": " + unreferenced;
  return false;
}

void TOrderLookup::CurrentDone(TBFOperation*) {
  awaiting_ = nullptr;
  if (!running_) return;
  if (!Collect(*current_, false)) {
    Finish(false, error_);
    return;
  }
  // An unclear order stays unclear, whatever its settled bets would say.
  std::vector<std::string> missing;
  for (const TStoredOrder& order : orders_) {
    if (!found_.contains(order.ref) && !unclear_.contains(order.ref)) {
      missing.push_back(order.ref);
    }
  }
  if (missing.empty()) {
    Finish(true, "");
    return;
  }
  cleared_ = std::make_unique<TBFListClearedOrders>();
  cleared_->BetStatus = bsSETTLED;
  cleared_->AddHandler(hkDone, BindNotify<&TOrderLookup::ClearedDone>(this), PriorityNormal);
  StartListing(*cleared_, missing);
}

void TOrderLookup::ClearedDone(TBFOperation*) {
  awaiting_ = nullptr;
  if (!running_) return;
  const bool listed = Collect(*cleared_, true);
  Finish(listed, listed ? "" : error_);
}

void TOrderLookup::Abandon() {
  if (!running_) return;
  awaiting_ = nullptr;
  current_.reset();
  cleared_.reset();
  running_ = false;
  succeeded_ = false;
  error_ = "no answer in time";
}

void TOrderLookup::Finish(bool succeeded, std::string error) {
  running_ = false;
  succeeded_ = succeeded;
  error_ = std::move(error);
  if (on_done_) on_done_();
}

}  // namespace varnel
