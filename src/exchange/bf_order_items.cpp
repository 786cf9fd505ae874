#include "exchange/bf_order_items.h"

#include <optional>
#include <string_view>

namespace varnel {
namespace {

// The member's text exactly as received, when it is text. Flags and words are compared untrimmed.
std::optional<std::string_view> RawText(TJSONValue obj, std::string_view name) {
  simdjson::dom::object object;
  std::string_view text;
  if (obj.get(object) != simdjson::SUCCESS || object.at_key(name).get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return text;
}

bool TextIs(TJSONValue obj, std::string_view name, std::string_view expected) {
  const std::optional<std::string_view> text = RawText(obj, name);
  return text && *text == expected;
}

// A defaulted money member, except that a number money cannot hold raises: an order amount that
// silently became its default would be mistaken for a real one.
TMoney OrderMoney(TJSONValue obj, std::string_view name, TMoney fallback) {
  simdjson::dom::object object;
  TJSONValue member;
  if (obj.get(object) != simdjson::SUCCESS ||
      object.at_key(name).get(member) != simdjson::SUCCESS) {
    return fallback;
  }
  if (!member.is_number()) return fallback;
  return JSONNumberToMoney(member);
}

constexpr std::size_t kISODateTimeLength = 19;  // "yyyy-mm-ddThh:mm:ss"

}  // namespace

void TBFOrder::Parse(TJSONValue data) {
  if (Id.empty()) SetId(GetJSONStr(data, "betId", ""));
  MarketId = GetJSONStr(data, "marketId", "");
  CustomerOrderRef = GetJSONStr(data, "customerOrderRef", "");
  const std::optional<std::int32_t> selection = FindJSONInt32(data, "selectionId");
  SelectionId = selection.value_or(0);
  SelectionIdKnown = selection.has_value();
  PlacedDate = GetJSONStr(data, "placedDate", "");
  Persist = TextIs(data, "persistenceType", "PERSIST");
  const std::optional<std::string_view> side = RawText(data, "side");
  Side = !side ? osNone : *side == "LAY" ? osLAY : *side == "BACK" ? osBACK : osNone;

  // Current orders name these "averagePriceMatched" and "sizeMatched", cleared ones
  // "priceMatched" and "sizeSettled"; the first name of each pair wins when both are usable.
  SizeCancelled = OrderMoney(data, "sizeCancelled", 0);
  AvgPriceMatched = OrderMoney(data, "priceMatched", OrderMoney(data, "averagePriceMatched", 0));
  SizeMatched = OrderMoney(data, "sizeMatched", OrderMoney(data, "sizeSettled", 0));

  // An order with nothing matched has no matched date worth reading, so a malformed one is not
  // even looked at.
  if (SizeMatched == 0) {
    MatchedDate = 0;
    return;
  }
  const std::string last = GetJSONStr(data, "lastMatchedDate", "0001-01-01T00:00:00");
  const std::string date = GetJSONStr(data, "matchedDate", last);
  // The fraction of a second and the zone are dropped.
  MatchedDate = ISOToDateTime(std::string_view(date).substr(0, kISODateTimeLength));
}

std::string UnreadableIdentity(const TBFOrder& order) {
  if (order.Id.empty()) return "without a bet id that can be read";
  if (!order.SelectionIdKnown) return "without a selection id that can be read";
  if (order.Side == osNone) return "without a side that can be read";
  return "";
}

void TBFCurrentOrder::Parse(TJSONValue data) {
  TBFOrder::Parse(data);
  // The exchange's current-order summary carries the order's limit price and size inside its
  // "priceSize" object.
  const std::optional<TJSONValue> price_size = GetJSONObj(data, "priceSize");
  Price = price_size ? OrderMoney(*price_size, "price", 0) : 0;
  Size = price_size ? OrderMoney(*price_size, "size", 0) : 0;
  Complete = TextIs(data, "status", "EXECUTION_COMPLETE");
  SizeRemaining = OrderMoney(data, "sizeRemaining", 0);
  SizeLapsed = OrderMoney(data, "sizeLapsed", 0);
  SizeVoided = OrderMoney(data, "sizeVoided", 0);
}

void TBFClearedOrder::Parse(TJSONValue data) {
  TBFOrder::Parse(data);
  EventId = std::string(RawText(data, "eventId").value_or(""));
  Profit = OrderMoney(data, "profit", 0);
  PriceRequested = OrderMoney(data, "priceRequested", 0);
  PriceRequestedGiven = FindMember(data, "priceRequested").has_value();
  // The exchange settles a bet as "WON" or "LOST"; "WIN" is kept as won for replies recorded in
  // that older form.
  Won = TextIs(data, "betOutcome", "WON") || TextIs(data, "betOutcome", "WIN");
}

}  // namespace varnel
