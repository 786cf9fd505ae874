/*
 * Counts tries per order; the tenth erases the count and returns false.
 */
#include "bot/unsent_orders.h"

namespace varnel {

bool TUnsentOrders::TriedWithoutLeaving(const std::string& ref) {
  const int tries = ++tries_[ref];
  if (tries < kMaxTries) return true;
  tries_.erase(ref);
  return false;
}

}  // namespace varnel
