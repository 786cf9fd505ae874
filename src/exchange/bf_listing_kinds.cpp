#include "exchange/bf_listing_kinds.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "exchange/bf_io.h"

namespace varnel {

namespace {

// Ids from .. from + count - 1 of `ids`, in list order. Cut to the list, so that a part sized
// from one list never reads past another, shorter one.
std::vector<std::string> Slice(const TArrayOfKeys& ids, std::int32_t from, std::int32_t count) {
  const auto size = static_cast<std::int64_t>(ids.size());
  const std::int64_t first = std::clamp<std::int64_t>(from, 0, size);
  const std::int64_t last = std::clamp<std::int64_t>(first + std::max(count, 0), first, size);
  return std::vector<std::string>(ids.begin() + first, ids.begin() + last);
}

std::int32_t Length(const TArrayOfKeys& ids) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(ids.size(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// --- TBFListOrders ---

void TBFListOrders::SetBetIds(const TArrayOfKeys& ids) {
  if (&ids == &BetIds) return;
  BetIds = ids;
  MarketIds.clear();
  CustomerOrderRefs.clear();
}

void TBFListOrders::SetCustomerOrderRefs(const TArrayOfKeys& refs) {
  if (&refs == &CustomerOrderRefs) return;
  CustomerOrderRefs = refs;
  BetIds.clear();
  MarketIds.clear();
}

void TBFListOrders::ComputeParts() {
  // Every run starts at the first page and with the ids of this run only: a run without ids or
  // whose first part carries none would otherwise send what the last run left behind.
  DeleteParams({}, {boptfromRecord, boptrecordCount});
  paging_.Begin(PagingTimeLimit);
  if (!CustomerOrderRefs.empty()) {
    TotalCount = Length(CustomerOrderRefs);
  } else if (!BetIds.empty()) {
    TotalCount = Length(BetIds);
  } else if (!MarketIds.empty()) {
    TotalCount = Length(MarketIds);
  } else {
    DeleteParams({}, {boptmarketIds, boptbetIds, boptcustomerOrderRefs});
  }
  if (TotalCount == 0) return;
  PartSize = std::min(MaxBetIds, MaxResults);
  TBFOperation::ComputeParts();
}

void TBFListOrders::SetPartParams(std::int32_t from, std::int32_t count, std::int32_t from_record) {
  if (!MarketIds.empty()) {
    SetParamArray({boptmarketIds}, Slice(MarketIds, from, count), true);
    DeleteParams({}, {boptbetIds, boptcustomerOrderRefs});
  }
  // Bet ids name the orders exactly, so with both lists set they win.
  if (!BetIds.empty()) {
    SetParamArray({boptbetIds}, Slice(BetIds, from, count), true);
    DeleteParams({}, {boptmarketIds, boptcustomerOrderRefs});
  }
  // The orders' references are set alone; the exchange would take any other list as a further
  // filter, which a part sized by one list could not keep within its limits.
  if (!CustomerOrderRefs.empty()) {
    SetParamArray({boptcustomerOrderRefs}, Slice(CustomerOrderRefs, from, count), true);
    DeleteParams({}, {boptmarketIds, boptbetIds});
  }
  if (from_record > 0) {
    // recordCount 0 asks for as many records as the exchange gives in one page.
    SetParamInts({}, {boptfromRecord, boptrecordCount}, {from_record, 0});
  } else {
    DeleteParams({}, {boptfromRecord, boptrecordCount});
  }
}

void TBFListOrders::OnPartDone(THTTPIO& io) {
  // The base handler resets the exchange and may end the run (whose done handlers may free this
  // operation), so the next page is decided and counted before it runs.
  THTTPConnRec next = io.Request;
  // The page's reader has moved the position on only for a page that says more and can be paged
  // on from (bf_io.h); a page that says more but cannot has failed the exchange, and with it the
  // run: it never ends the listing as if it were whole.
  bool more = io.ErrorLevel == elNone && ErrorCount == PendingParts && next.FromRecord > 0;
  if (more) {
    auto* page = dynamic_cast<TBFio*>(&io);
    const std::string refused =
        page == nullptr || page->JSON == nullptr
            ? std::string("reply cannot be paged on from")
            : paging_.NextPageRefused(next.PartFrom, next.PartCount, page->JSON->Value());
    if (!refused.empty()) {
      // Past the bound the page fails as a failed request does: the orders not yet listed are
      // unknown, and the listing must not pass for whole.
      io.SetError(elApplication, std::string(OperationName[Operation]) + " " + refused);
      more = false;
    }
  }
  if (more) {
    ++PendingParts;
    ++ErrorCount;
  } else {
    paging_.End(next.PartFrom);
  }
  TBFOperation::OnPartDone(io);
  if (!more) return;  // the run may be over and the operation gone
  SendPart(next);
}

// --- TBFListClearedOrders ---

TBFListClearedOrders::TBFListClearedOrders()
    : TBFListClearedOrders(DefaultLocation, DefaultRequestType) {}

TBFListClearedOrders::TBFListClearedOrders(TBFAPINGEndpointLocationType location,
                                           TBFAPINGRequestType request_type)
    : TBFListOrders(location, request_type, bfboListClearedOrders) {}

void TBFListClearedOrders::AddDefaultParams() {
  TBFListOrders::AddDefaultParams();
  SetParamStrings({}, {boptbetStatus}, {BetStatusName[BetStatus]});
}

// --- TBFListMarket ---

TBFListMarket::TBFListMarket() : TBFListMarket(DefaultLocation, DefaultRequestType) {}

TBFListMarket::TBFListMarket(TBFAPINGEndpointLocationType location,
                             TBFAPINGRequestType request_type)
    : TBFOperation(location, request_type, bfboListMarketCatalogue) {}

void TBFListMarket::SetMarketProjection(
    std::initializer_list<TBFAPINGMarketProjection> projections) {
  MarketProjection = 0;
  std::vector<std::string> names;
  names.reserve(projections.size());
  for (const TBFAPINGMarketProjection projection : projections) {
    MarketProjection |= 1u << projection;
    names.emplace_back(MarketProjectionName[projection]);
  }
  if (names.empty()) {
    DeleteParams({}, {boptmarketProjection});
  } else {
    SetParamArray({boptmarketProjection}, names, true);
  }
}

void TBFListMarket::ComputeParts() {
  // A run without event ids sends none: the last run's would otherwise go out again. Its
  // maxResults is the default, which the defaults have just written again.
  if (EventIds.empty()) {
    DeleteParams({boptfilter}, {bopteventIds});
    return;
  }
  TotalCount = Length(EventIds);
  // The exchange limits the data one request may ask for: heavier projections mean fewer events.
  std::int32_t weight = 0;
  for (std::int32_t projection = mpCOMPETITION; projection <= mpRUNNER_METADATA; ++projection) {
    if (HasProjection(static_cast<TBFAPINGMarketProjection>(projection))) {
      weight += MarketProjectionWeight[projection];
    }
  }
  PartSize = weight > 0 ? std::min(MaxWeight / weight, MaxResults) : MaxResults;
  TBFOperation::ComputeParts();
  SetParamInts({}, {boptmaxResults}, {std::min(PartSize, TotalCount)});
}

void TBFListMarket::SetPartParams(std::int32_t from, std::int32_t count, std::int32_t) {
  if (EventIds.empty()) return;
  SetParamArray({boptfilter, bopteventIds}, Slice(EventIds, from, count), true);
}

void TBFListMarket::ClearParams() {
  TBFOperation::ClearParams();
  EventIds.clear();
}

// --- TBFListMarketBook ---

TBFListMarketBook::TBFListMarketBook() : TBFListMarketBook(DefaultLocation, DefaultRequestType) {}

TBFListMarketBook::TBFListMarketBook(TBFAPINGEndpointLocationType location,
                                     TBFAPINGRequestType request_type)
    : TBFOperation(location, request_type, bfboListMarketBook) {}

void TBFListMarketBook::ComputeParts() {
  if (MarketIds.empty()) return;
  TotalCount = Length(MarketIds);
  std::int32_t weight = 0;
  if (PriceData == 0) {
    weight = NoPriceDataWeight;
  } else {
    for (std::int32_t option = poSP_AVAILABLE; option <= poEX_TRADED; ++option) {
      if (HasPriceData(static_cast<TBFAPINGPriceOption>(option))) {
        weight += PriceOptionWeight[option];
      }
    }
  }
  if (weight > 0) PartSize = std::min(MaxWeight / weight, MaxResults);
  TBFOperation::ComputeParts();
}

void TBFListMarketBook::SetPartParams(std::int32_t from, std::int32_t count, std::int32_t) {
  if (MarketIds.empty()) return;
  SetParamArray({boptmarketIds}, Slice(MarketIds, from, count), true);
}

bool TBFListMarketBook::IsParamProvided(const TBFParamPath& path) {
  return !path.empty() && path.back() == boptmarketIds && !MarketIds.empty();
}

void TBFListMarketBook::AddDefaultParams() {
  TBFOperation::AddDefaultParams();
  // The last run's market ids go before the required parameters are checked, so that a run whose
  // list was emptied is refused for want of ids, as a first run without any is, instead of
  // listing the last run's markets again.
  if (MarketIds.empty()) DeleteParams({}, {boptmarketIds});
  if (PriceData == 0) {
    DeleteParams({}, {boptpriceProjection});
  } else {
    // Without the price options themselves the exchange returns books without prices, whatever
    // else priceProjection holds: the listing would be unusable for what it is asked.
    std::vector<std::string> names;
    for (std::int32_t option = poSP_AVAILABLE; option <= poEX_TRADED; ++option) {
      if (HasPriceData(static_cast<TBFAPINGPriceOption>(option))) {
        names.emplace_back(PriceOptionName[option]);
      }
    }
    SetParamArray({boptpriceProjection, boptpriceData}, names, true);
    if ((HasPriceData(poEX_BEST_OFFERS) || HasPriceData(poEX_ALL_OFFERS)) && BestPricesDepth > 0) {
      const TBFParamPath overrides{boptpriceProjection, boptexBestOffersOverrides};
      SetParamInts(overrides, {boptbestPricesDepth, boptrollupLimit}, {BestPricesDepth, 0});
      SetParamStrings(overrides, {boptrollupModel}, {"STAKE"});
    } else {
      DeleteParams({boptpriceProjection}, {boptexBestOffersOverrides});
    }
  }
  if (OrderProjection == opNone) {
    DeleteParams({}, {boptorderProjection});
  } else {
    SetParamStrings({}, {boptorderProjection}, {OrderProjectionName[OrderProjection]});
  }
}

void TBFListMarketBook::ClearParams() {
  TBFOperation::ClearParams();
  MarketIds.clear();
}

}  // namespace varnel
