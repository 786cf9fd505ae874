// The orders due to go out that have not left yet, and how often each has been tried.
//
// An order leaves only while the bot's row is surely this process's. A request found past its
// write-by window once its connection was ready (a slow link, a frozen process) never reached the
// exchange, and neither did one held back because the store could not confirm the row: each goes
// again once the row is confirmed. Those tries are bounded, so that a link that never connects in
// time, or a store that never confirms, cannot keep one order going round for good: once an order
// has used up its tries it is given up, and its stored row is left to the lookup of orders stored
// but not answered, which finds it nowhere and deletes it in its time, after which its market may
// be laid again.
//
// Owned by the bot, which counts each try that ends without the request leaving and forgets an
// order once its operation is freed. Main thread only.
#pragma once

#include <map>
#include <string>

namespace varnel {

class TUnsentOrders {
 public:
  // How many tries of one order may end without its request leaving.
  static constexpr int kMaxTries = 10;

  // One more try of the order `ref` ended without its request leaving. True while the order may be
  // tried again; false once it has used up its tries, and then it is forgotten.
  bool TriedWithoutLeaving(const std::string& ref);
  // The order's operation is gone (answered, given up, dropped): its count goes with it.
  void Forget(const std::string& ref) { tries_.erase(ref); }

 private:
  std::map<std::string, int> tries_;
};

}  // namespace varnel
