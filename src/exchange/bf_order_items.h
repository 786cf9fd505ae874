// Order summaries of the exchange: TBFOrder (the base of a market book runner's orders, which read
// their own member names in TBFBookOrder) and its two listing forms, TBFCurrentOrder
// (listCurrentOrders) and TBFClearedOrder (listClearedOrders).
//
// Every member is read with a default, so a summary with missing or mistyped members still reads;
// where the current and the cleared summary name a value differently, the field takes the first of
// the two members that is usable. Parsed on the thread that reads the replies, read afterwards on
// the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "exchange/bf_results_item.h"

namespace varnel {

class TBFOrder : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;

  // Raises only for a matched date that is no date-time, or a money number beyond money's range.
  void Parse(TJSONValue data) override;

  std::string MarketId;
  // The reference the order was placed with (the instruction's customerOrderRef); empty when none.
  std::string CustomerOrderRef;
  // 0 unless SelectionIdKnown: a selection id that is absent, no number, or no whole number
  // within the field's range cannot be read, and no other selection may stand in for it.
  std::int32_t SelectionId = 0;
  bool SelectionIdKnown = false;
  std::string PlacedDate;  // as the exchange wrote it
  bool Persist = false;
  TBFAPINGPriceSide Side = osNone;
  // 0 while nothing is matched; EmptyDate() when matched but the summary names no date.
  TDateTime MatchedDate = 0;
  TMoney SizeCancelled = 0;
  TMoney AvgPriceMatched = 0;
  TMoney SizeMatched = 0;
};

// What of the order's identity (bet id, selection, side) cannot be read, as a phrase ("without a
// side that can be read"); empty when all of it can. An order missing any of them cannot be told
// to be, or not to be, a given bet.
std::string UnreadableIdentity(const TBFOrder& order);

class TBFCurrentOrder : public TBFOrder {
 public:
  using TBFOrder::TBFOrder;

  void Parse(TJSONValue data) override;

  // The order's limit price; 0 when the summary gives none that can be read (no priceSize, no
  // price in it, or a price that is not a number).
  TMoney Price = 0;
  TMoney Size = 0;
  bool Complete = false;  // status EXECUTION_COMPLETE
  TMoney SizeRemaining = 0;
  TMoney SizeLapsed = 0;
  TMoney SizeVoided = 0;
};

class TBFClearedOrder : public TBFOrder {
 public:
  using TBFOrder::TBFOrder;

  void Parse(TJSONValue data) override;

  std::string EventId;  // untrimmed
  bool Won = false;     // betOutcome WON (or WIN)
  TMoney Profit = 0;
  // The limit price the order was placed at; 0 when the summary does not say, or says it in a
  // form that is no amount (PriceRequestedGiven tells the two apart).
  TMoney PriceRequested = 0;
  bool PriceRequestedGiven = false;  // the summary has the member, whatever it holds
};

}  // namespace varnel
