#include "exchange/bf_request_info.h"

#include <utility>

namespace varnel {

std::unique_ptr<TBFOpReqInfo> RequestInfo[kOperationCount];

namespace {

struct Required {
  TBFAPINGOperationParam param;
  bool allow_empty;
};

// The required parameters of an operation, in the order the check takes them. An empty filter
// passes because an absent filter means "everything"; the others need a value.
std::vector<Required> RequiredParams(TBFAPINGOperation operation) {
  switch (operation) {
    case bfboListCompetitions:
    case bfboListCountries:
    case bfboListEvents:
    case bfboListEventTypes:
    case bfboListMarketTypes:
    case bfboListVenues:
      return {{boptfilter, true}};
    case bfboListMarketCatalogue:
      return {{boptfilter, true}, {boptmaxResults, false}};
    case bfboListTimeRanges:
      return {{boptfilter, true}, {boptgranularity, false}};
    case bfboListMarketBook:
      return {{boptmarketIds, false}};
    case bfboPlaceOrders:
    case bfboReplaceOrders:
    case bfboUpdateOrders:
      return {{boptmarketId, false}, {boptinstructions, false}};
    case bfboListCurrentOrders:
    case bfboListClearedOrders:
    case bfboListMarketProfitAndLoss:
    case bfboCancelOrders:
    case bfaoGetAccountDetails:
    case bfaoGetAccountFunds:
    case bfaoGetAccountStatement:
    case bfaoListCurrencyRates:
      break;
  }
  return {};
}

}  // namespace

void BuildRequestInfo() {
  for (int op = 0; op < kOperationCount; ++op) {
    auto info = std::make_unique<TBFOpReqInfo>();
    // Every required parameter is a member of the parameter object itself: a one-step path.
    for (const Required& required : RequiredParams(static_cast<TBFAPINGOperation>(op))) {
      info->Paths.push_back(TBFParamPath{required.param});
      info->AllowEmpty.push_back(required.allow_empty);
    }
    RequestInfo[op] = std::move(info);
  }
}

void FreeRequestInfo() {
  for (std::unique_ptr<TBFOpReqInfo>& info : RequestInfo) info.reset();
}

}  // namespace varnel
