// The account's items: TBFAccountDetails (getAccountDetails) and TBFAccountFunds
// (getAccountFunds). Every field is read strictly, so a reply missing any of them fails the
// operation's part rather than leaving the account with a made-up value. Neither sets an Id.
//
// Parsed on the thread that reads the replies, read afterwards on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "exchange/bf_results_item.h"

namespace varnel {

class TBFAccountDetails : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;

  void Parse(TJSONValue data) override;

  std::string CurrencyCode;
  std::string LocaleCode;
  TMoney DiscountRate = 0;
};

class TBFAccountFunds : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;

  void Parse(TJSONValue data) override;

  TMoney AvailableToBetBalance = 0;
  TMoney Exposure = 0;  // with the exchange's sign: negative for a liability
  TMoney RetainedCommission = 0;
  TMoney ExposureLimit = 0;
  TMoney DiscountRate = 0;
  std::int32_t PointsBalance = 0;
};

}  // namespace varnel
