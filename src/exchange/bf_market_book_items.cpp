#include "exchange/bf_market_book_items.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_listing_kinds.h"

namespace varnel {

namespace {

// A money member with the default 0 when absent or not a number, as the order summaries read
// theirs; a number money cannot hold raises, so that it is never taken for a real amount of 0.
TMoney BookOrderMoney(TJSONValue data, std::string_view name) {
  const std::optional<TJSONValue> member = FindMember(data, name);
  if (!member || !member->is_number()) return 0;
  return JSONNumberToMoney(*member);
}

}  // namespace

void TBFBookOrder::Parse(TJSONValue data) {
  TBFOrder::Parse(data);
  // Only the Order type's own name counts: the summaries' "priceMatched" or
  // "averagePriceMatched" that TBFOrder looks for are no members of it.
  AvgPriceMatched = BookOrderMoney(data, "avgPriceMatched");
  Price = BookOrderMoney(data, "price");
  Size = BookOrderMoney(data, "size");
}

void TBFRunnerBook::Parse(TJSONValue data) {
  ClearLadders();
  SelectionId = ReadJSONInt(data, "selectionId");
  Status = StatusFromText(ReadJSONStr(data, "status"));
  Handicap = ReadJSONCurr(data, "handicap");
  TotalMatched = GetJSONCurr(data, "totalMatched", 0);
  LastPriceTraded = GetJSONCurr(data, "lastPriceTraded", 0);

  // Only a market-book listing says what was asked for; any other owner gets the fixed fields.
  const auto* listing = dynamic_cast<const TBFListMarketBook*>(Owner);
  if (listing == nullptr) return;
  if (listing->HasPriceData(poEX_BEST_OFFERS) || listing->HasPriceData(poEX_ALL_OFFERS)) {
    const TJSONValue ex = ReadJSONObj(data, "ex");
    ParseLadder(AvailableToBack, ReadJSONArray(ex, "availableToBack"));
    ParseLadder(AvailableToLay, ReadJSONArray(ex, "availableToLay"));
  }
  if (listing->OrderProjection > opNone) {
    // A runner without orders may leave the member out.
    simdjson::dom::object object;
    std::optional<TJSONValue> member;
    TJSONValue value;
    if (data.get(object) == simdjson::SUCCESS &&
        object.at_key("orders").get(value) == simdjson::SUCCESS && value.is_array()) {
      member = value;
    }
    ParseOrders(member);
  }
}

void TBFRunnerBook::ParseLadder(TBFPriceData& ladder, TJSONValue offers) {
  const auto* listing = dynamic_cast<const TBFListMarketBook*>(Owner);
  std::int32_t depth = listing != nullptr ? listing->BestPricesDepth : 0;
  // Depth 0 means the exchange's own default, which is what it sent.
  if (depth == 0) depth = DefaultPriceDepth;
  ladder.clear();
  simdjson::dom::array array;
  if (offers.get(array) != simdjson::SUCCESS || depth < 0) return;
  const std::size_t count = std::min(array.size(), static_cast<std::size_t>(depth));
  ladder.reserve(count);
  std::size_t index = 0;
  for (const TJSONValue rung : array) {
    if (index++ == count) break;
    ladder.push_back({ReadJSONCurr(rung, "price"), ReadJSONCurr(rung, "size")});
  }
}

void TBFRunnerBook::ParseOrders(std::optional<TJSONValue> orders) {
  ClearOrders();
  simdjson::dom::array array;
  if (!orders || orders->get(array) != simdjson::SUCCESS) return;
  for (const TJSONValue element : array) {
    auto order = std::make_unique<TBFBookOrder>(nullptr);
    order->Parse(element);
    Orders.push_back(std::move(order));
  }
}

void TBFRunnerBook::ClearLadders() {
  AvailableToBack.clear();
  AvailableToLay.clear();
}

void TBFMarketBook::Parse(TJSONValue data) {
  ClearRunners();
  SetId(ReadJSONStr(data, "marketId"));
  IsMarketDataDelayed = ReadJSONBool(data, "isMarketDataDelayed");
  Status = StatusFromText(ReadJSONStr(data, "status"));
  BetDelay = ReadJSONInt(data, "betDelay");
  Inplay = ReadJSONBool(data, "inplay");
  NumberOfWinners = ReadJSONInt(data, "numberOfWinners");
  NumberOfRunners = ReadJSONInt(data, "numberOfRunners");
  NumberOfActiveRunners = ReadJSONInt(data, "numberOfActiveRunners");
  TotalMatched = ReadJSONCurr(data, "totalMatched");
  TotalAvailable = ReadJSONCurr(data, "totalAvailable");
  CrossMatching = ReadJSONBool(data, "crossMatching");
  Version = ReadJSONInt64(data, "version");
  ParseRunners(ReadJSONArray(data, "runners"));
  LastMatchTime = GetJSONStr(data, "lastMatchTime", "");
}

void TBFMarketBook::ParseRunners(TJSONValue runners) {
  ClearRunners();
  simdjson::dom::array array;
  if (runners.get(array) != simdjson::SUCCESS) return;
  Runners.reserve(array.size());
  for (const TJSONValue element : array) {
    // Runners follow the market book's owner, whose settings say what each one carries.
    auto runner = std::make_unique<TBFRunnerBook>(Owner);
    runner->Parse(element);
    Runners.push_back(std::move(runner));
  }
}

}  // namespace varnel
