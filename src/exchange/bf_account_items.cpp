/*
 * Fills each account item from one reply object, member by member through the strict readers.
 */
#include "exchange/bf_account_items.h"

namespace varnel {

void TBFAccountDetails::Parse(TJSONValue data) {
  CurrencyCode = ReadJSONStr(data, "currencyCode");
  LocaleCode = ReadJSONStr(data, "localeCode");
  DiscountRate = ReadJSONCurr(data, "discountRate");
}

// A failing read raises midway: without exposureLimit the first three fields are already new and
// the last three unchanged.
void TBFAccountFunds::Parse(TJSONValue data) {
  AvailableToBetBalance = ReadJSONCurr(data, "availableToBetBalance");
  Exposure = ReadJSONCurr(data, "exposure");
  RetainedCommission = ReadJSONCurr(data, "retainedCommission");
  ExposureLimit = ReadJSONCurr(data, "exposureLimit");
  DiscountRate = ReadJSONCurr(data, "discountRate");
  PointsBalance = ReadJSONInt(data, "pointsBalance");
}

}  // namespace varnel
