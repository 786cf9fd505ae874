// TBFOrderExecutionReport: the reply of placeOrders (and of cancelOrders, replaceOrders and
// updateOrders) as one result item. Only the first instruction report is read, since the order
// control sends one instruction per operation.
//
// Texts are kept exactly as received. The item's Id is the report's customer reference, so the
// bot can match the reply to its own order; without one it is the bet id.
//
// A report says plainly what became of the order only as a success with its bet id or as a failure
// with an error code; anything else (a time-out, a success without a bet id, a failure without a
// code, a reply that is no report) leaves the order's fate open: see Outcome().
//
// Parsed on the thread that reads the replies, read afterwards on the main thread.
#pragma once

#include <string>

#include "exchange/bf_results_item.h"

namespace varnel {

class TBFOrderExecutionReport : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;

  // Raises EJSONError only when the first instruction report is no object.
  void Parse(TJSONValue data) override;

  // What the report says of the first instruction's order.
  enum class TOutcome {
    kPlaced,   // success, with the bet id
    kRefused,  // failure, with an error code: the exchange holds nothing
    kUnknown,  // anything else: the exchange may hold the order
  };
  TOutcome Outcome() const;

  // Status SUCCESS with at least one instruction report.
  bool Success = false;
  bool TimedOut = false;
  // Status FAILURE.
  bool Failed = false;
  // The report's errorCode when its status is neither SUCCESS nor TIMEOUT.
  std::string ErrorCode;
  bool InstrSuccess = false;
  bool InstrTimedOut = false;
  std::string InstrErrorCode;
  // Set only when the first instruction succeeded.
  std::string BetId;
};

}  // namespace varnel
