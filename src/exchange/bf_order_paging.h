// TBFOrderPaging: the bound of an order listing's paging. A listing pages on while each page says
// more orders are available, and an exchange that always says so would be asked for ever, its
// pages held in memory and whoever waits for the listing held off with it. So a listing ends
// within a bound that follows from what it asked:
//   - a part that asks for N ids (bet ids or the orders' references) names at most N orders, and
//     every page that says more lists at least one of them not listed before: at most N pages say
//     more, and the next one must say no more;
//   - a page that says more but lists only orders the part already holds brings nothing, and the
//     page after it would not either: no progress;
//   - a part asked without ids (a time range, every order) has no such count: it may page on while
//     each page brings new orders, up to kMaxPagesWithoutIds pages;
//   - the whole run may page on for its time limit only. Each request has the exchange's time-out
//     of its own, so the run ends at most one time-out after it.
// A page past the bound fails the listing, as a failed request does: what was not yet listed is
// unknown, never "not held". The state of a part lasts until its paging ends.
//
// Owned by its listing. Main thread only: asked from the listing's completions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "exchange/json_access.h"

namespace varnel {

class TBFOrderPaging {
 public:
  // The exchange's pages hold up to 1000 orders: 100 pages are far more orders than the bots of
  // one wallet hold or settle at a time.
  static constexpr std::int32_t kMaxPagesWithoutIds = 100;
  // Pages come within moments each; five minutes of them is a listing that does not end, and the
  // hour's settlement, clean-up and the lookups all wait for their listings to end.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{300000};

  // A run begins now; the parts of the last one are forgotten.
  void Begin(std::chrono::milliseconds time_limit);
  // A page of the part whose ids start at `part_from` (`part_ids` of them; 0: asked without ids)
  // says more orders are available; `orders` is the page's list. Empty when the next page may be
  // asked for, else why not (after the operation's name, for an "Application: " error). The part
  // holds the page's orders from here on.
  std::string NextPageRefused(std::int32_t part_from, std::int32_t part_ids, TJSONValue orders);
  // The part's paging has ended: its last page came, or the run failed.
  void End(std::int32_t part_from) { parts_.erase(part_from); }

 private:
  struct TPart {
    std::int32_t pages = 0;  // pages that said more
    std::unordered_set<std::string> held;
  };
  std::map<std::int32_t, TPart> parts_;
  std::chrono::steady_clock::time_point began_{};
  std::chrono::milliseconds time_limit_ = kDefaultTimeLimit;
};

}  // namespace varnel
