// TCommaEvents: the listed events whose exchange id holds a comma, which the lay bot leaves alone.
//
// The bot's orders are loaded for the listed events by their ids joined with commas, and the
// store splits the text again at every comma: an event whose id holds one is never found among
// the bot's orders, so it would count as not bet and be laid again on every walk. The exchange's
// event ids are digits; one that is not cannot be kept track of, so it is never laid, and said
// once for each such event a process meets.
//
// Owned by the lay bot. Main thread only.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace varnel {

class TCommaEvents {
 public:
  // True when `event_id` cannot be looked up among the bot's orders.
  static bool Holds(std::string_view event_id);
  // True when `event_id` holds a comma; the first time for that id, says so under `where`.
  bool Skip(const std::string& event_id, std::string_view where);

 private:
  std::set<std::string> said_;
};

}  // namespace varnel
