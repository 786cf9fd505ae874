// Market books (listMarketBook): TBFMarketBook with its runners, TBFRunnerBook, each with its
// price ladders (TBFPriceData) and its orders (TBFBookOrder).
//
// What a runner book reads beyond its fixed fields follows the settings of its owner when that is
// a TBFListMarketBook: the ladders only when best or all offers were asked for, cut to the asked
// depth, and the orders only when an order projection was asked for. The owner's settings must not
// change while its run is busy.
//
// Parsed on the thread that reads the replies, read afterwards on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/bf_order_items.h"
#include "exchange/bf_results_item.h"

namespace varnel {

// One rung of a price ladder: the amount available at a price.
struct TBFPriceDataRec {
  TMoney Price = 0;
  TMoney Size = 0;
};

// Rungs in the order of the reply, best price first.
using TBFPriceData = std::vector<TBFPriceDataRec>;

// An order of a market book's runner: the exchange's Order type, which names its amounts
// "avgPriceMatched", "price" and "size" where the order listings' summaries use other names.
// The summary fields the two share are read as TBFOrder reads them.
class TBFBookOrder : public TBFOrder {
 public:
  using TBFOrder::TBFOrder;

  // Raises only where TBFOrder does, and for an amount beyond money's range.
  void Parse(TJSONValue data) override;

  TMoney Price = 0;
  TMoney Size = 0;
};

// A runner of a market book. Not a result item of its own; it takes the market book's owner.
// Sets no Id.
class TBFRunnerBook : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;

  // Raises for a failed strict read, a missing "ex" when offers were asked for, and a bad rung.
  void Parse(TJSONValue data) override;

  // Fills `ladder` with at most the owner's depth of rungs from `offers`.
  void ParseLadder(TBFPriceData& ladder, TJSONValue offers);
  // Replaces the orders with those of `orders`; with no array it only empties them.
  void ParseOrders(std::optional<TJSONValue> orders);
  void ClearLadders();
  void ClearOrders() { Orders.clear(); }

  std::int32_t SelectionId = 0;
  std::int32_t Status = -1;  // a TBFAPINGRunnerStatus, or -1 for a word the exchange never sends
  TMoney Handicap = 0;
  TMoney LastPriceTraded = 0;
  TMoney TotalMatched = 0;
  TBFPriceData AvailableToBack;
  TBFPriceData AvailableToLay;
  // Ownerless: a runner's orders are not result items of the operation.
  std::vector<std::unique_ptr<TBFBookOrder>> Orders;
};

class TBFMarketBook : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;

  // Raises for any failed strict read, its runners' included.
  void Parse(TJSONValue data) override;

  // Fills Runners from `runners`, one runner book per element, in array order.
  void ParseRunners(TJSONValue runners);
  void ClearRunners() { Runners.clear(); }

  bool IsMarketDataDelayed = false;
  std::int32_t Status = -1;  // a TBFAPINGMarketStatus, or -1
  std::int32_t BetDelay = 0;
  bool Inplay = false;
  std::int32_t NumberOfWinners = 0;
  std::int32_t NumberOfRunners = 0;
  std::int32_t NumberOfActiveRunners = 0;
  std::string LastMatchTime;  // as the exchange wrote it; empty when absent
  TMoney TotalMatched = 0;
  TMoney TotalAvailable = 0;
  bool CrossMatching = false;
  std::int64_t Version = 0;  // the exchange's versions pass 2^31
  std::vector<std::unique_ptr<TBFRunnerBook>> Runners;
};

}  // namespace varnel
