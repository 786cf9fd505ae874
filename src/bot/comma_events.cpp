/*
 * Screens event ids for a comma and reports each offending id once, remembering it in said_ as
 * long as the object lives.
 */
#include "bot/comma_events.h"

#include "common/error_report.h"
#include "common/text_utils.h"

namespace varnel {

bool TCommaEvents::Holds(std::string_view event_id) {
  return event_id.find(',') != std::string_view::npos;
}

bool TCommaEvents::Skip(const std::string& event_id, std::string_view where) {
  if (!Holds(event_id)) return false;
  // insert's second is true only for a new id, so a repeat is still skipped but not reported.
  if (said_.insert(event_id).second) {
    ReportError(where, "event " + CleanForeignText(event_id) +
                           " is not laid: its id holds a comma, and the bot's orders on it could "
                           "not be told apart from none");
  }
  return true;
}

}  // namespace varnel
