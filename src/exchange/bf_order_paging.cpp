/*
 * Decides, page by page, whether an order listing may ask for another page. Each part keeps a page
 * count and the identities of its orders, and a page is tested for new orders first, then against
 * the page bound, then against the run's time. Begin comes first, since it starts the clock for
 * all parts.
 */
#include "exchange/bf_order_paging.h"

#include <optional>
#include <string>

namespace varnel {

namespace {

// What tells one order from another: its bet id; an order whose bet id is not text is told apart by
// the whole of what the page says of it.
std::string OrderIdentity(TJSONValue order) {
  const std::optional<TJSONValue> bet_id = FindMember(order, "betId");
  // The prefixes keep a bet id from ever matching the minified text of an order without one.
  if (bet_id && bet_id->is_string()) return "id:" + std::string(bet_id->get_string().value());
  return "json:" + simdjson::minify(order);
}

std::string Duration(std::chrono::milliseconds span) {
  return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                  : std::to_string(span.count()) + " ms";
}

}  // namespace

void TBFOrderPaging::Begin(std::chrono::milliseconds time_limit) {
  parts_.clear();
  time_limit_ = time_limit;
  began_ = std::chrono::steady_clock::now();
}

std::string TBFOrderPaging::NextPageRefused(std::int32_t part_from, std::int32_t part_ids,
                                            TJSONValue orders) {
  TPart& part = parts_[part_from];
  ++part.pages;
  bool progress = false;
  if (orders.is_array()) {
    const simdjson::dom::array listed = orders.get_array().value();
    for (TJSONValue order : listed) {
      // Every order is inserted, even once progress is known, because later pages are compared
      // with the full set.
      if (part.held.insert(OrderIdentity(order)).second) progress = true;
    }
  }
  if (!progress) return "reply says more orders are available but lists only orders already listed";
  const char* const still = "reply still says more orders are available after ";
  // For two ids, pages one and two may say more and the third is refused; without ids the
  // hundredth is already refused.
  if (part_ids > 0 && part.pages > part_ids) {
    return still + std::to_string(part.pages) + " pages for " + std::to_string(part_ids) +
           (part_ids == 1 ? " id asked" : " ids asked");
  }
  if (part_ids <= 0 && part.pages >= kMaxPagesWithoutIds) {
    return still + std::to_string(part.pages) + " pages";
  }
  if (std::chrono::steady_clock::now() - began_ >= time_limit_) {
    return still + Duration(time_limit_) + " of paging";
  }
  return {};
}

}  // namespace varnel
