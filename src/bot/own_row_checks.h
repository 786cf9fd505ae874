// How a duty of the bot asks, at the act, whether the bot's row is still this process's: a process
// that was frozen (stopped, suspended) while another claimed the row must not act on what it asked
// before. The bot gives its duties these checks (row_claim.h); each gives the row up itself when it
// finds it another's, and throws what the store throws, when nothing is known and nothing may be
// done.
#pragma once

#include <functional>

namespace varnel {

struct TOwnRowChecks {
  // Right before a request goes out: true when the row was confirmed this process's recently
  // enough that no other process can have claimed it (TRowClaim::OwnForSend).
  std::function<bool()> for_send;
  // Right before a write or delete of order rows: locks the row in an open transaction while it is
  // still this process's, so that the write, committing that transaction, comes before any claim
  // (TRowClaim::HoldForWrite). False when it is not: nothing may be written.
  std::function<bool()> for_write;
};

}  // namespace varnel
