// The listing kinds of operations: runs that split long id lists into parts sized by the
// exchange's limits and data weights, and order listings that page through long results.
//
// TBFListOrders lists orders by market ids, bet ids or the orders' own references and asks for
// further pages until one says plainly that there are no more; a page that says more but cannot
// be paged on from (it lists none, its next position is past the counter's range) or that lacks
// its moreAvailable flag fails the run, never ends it as whole, and so does a page past the
// paging's bound (bf_order_paging.h: as many pages as ids asked and one more, progress on every
// page, a time limit), so that every listing ends. TBFListClearedOrders
// lists settled orders; TBFListMarket lists the market catalogue of a list of events;
// TBFListMarketBook lists market books. Main thread only, like every operation; their result items
// read the projection settings below while the run is busy, so they are left alone during a run,
// and each destructor first waits for a background parse that may still be reading them.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "exchange/bf_operation.h"
#include "exchange/bf_order_paging.h"

namespace varnel {

class TBFListOrders : public TBFOperation {
 public:
  using TBFOperation::TBFOperation;
  ~TBFListOrders() override { WaitForBackgroundParse(); }

  // Bet ids replace the market ids and the order references.
  void SetBetIds(const TArrayOfKeys& ids);
  // The orders' own references (customerOrderRef) replace the bet and market ids.
  void SetCustomerOrderRefs(const TArrayOfKeys& refs);

  void ComputeParts() override;
  void SetPartParams(std::int32_t from, std::int32_t count, std::int32_t from_record) override;
  void OnPartDone(THTTPIO& io) override;

  TArrayOfKeys MarketIds;
  TArrayOfKeys BetIds;
  TArrayOfKeys CustomerOrderRefs;
  // How long a run may go on asking for further pages; set before a start.
  std::chrono::milliseconds PagingTimeLimit = TBFOrderPaging::kDefaultTimeLimit;

 private:
  TBFOrderPaging paging_;
};

class TBFListClearedOrders : public TBFListOrders {
 public:
  TBFListClearedOrders();
  TBFListClearedOrders(TBFAPINGEndpointLocationType location, TBFAPINGRequestType request_type);
  ~TBFListClearedOrders() override { WaitForBackgroundParse(); }

  void AddDefaultParams() override;

  TBFAPINGBetStatus BetStatus = bsSETTLED;
};

class TBFListMarket : public TBFOperation {
 public:
  TBFListMarket();
  TBFListMarket(TBFAPINGEndpointLocationType location, TBFAPINGRequestType request_type);
  ~TBFListMarket() override { WaitForBackgroundParse(); }

  void SetMarketProjection(std::initializer_list<TBFAPINGMarketProjection> projections);
  bool HasProjection(TBFAPINGMarketProjection projection) const {
    return (MarketProjection & (1u << projection)) != 0;
  }

  void ComputeParts() override;
  void SetPartParams(std::int32_t from, std::int32_t count, std::int32_t from_record) override;
  void ClearParams() override;

  TBFAPINGMarketProjections MarketProjection = 0;
  TArrayOfKeys EventIds;
};

class TBFListMarketBook : public TBFOperation {
 public:
  TBFListMarketBook();
  TBFListMarketBook(TBFAPINGEndpointLocationType location, TBFAPINGRequestType request_type);
  ~TBFListMarketBook() override { WaitForBackgroundParse(); }

  bool HasPriceData(TBFAPINGPriceOption option) const { return (PriceData & (1u << option)) != 0; }

  void ComputeParts() override;
  void SetPartParams(std::int32_t from, std::int32_t count, std::int32_t from_record) override;
  bool IsParamProvided(const TBFParamPath& path) override;
  void AddDefaultParams() override;
  void ClearParams() override;

  TArrayOfKeys MarketIds;
  std::int32_t BestPricesDepth = 0;
  TBFAPINGPriceOptions PriceData = 0;
  TBFAPINGOrderProjection OrderProjection = opNone;
};

}  // namespace varnel
