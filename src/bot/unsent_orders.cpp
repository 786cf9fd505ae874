#include "bot/unsent_orders.h"

namespace varnel {

bool TUnsentOrders::TriedWithoutLeaving(const std::string& ref) {
  const int tries = ++tries_[ref];
  if (tries < kMaxTries) return true;
  tries_.erase(ref);
  return false;
}

int TUnsentOrders::Tries(const std::string& ref) const {
  const auto found = tries_.find(ref);
  return found == tries_.end() ? 0 : found->second;
}

}  // namespace varnel
