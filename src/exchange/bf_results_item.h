// TBFResultsItem: one parsed element of an operation's reply, the base of every result item class.
// The operation makes each item through CreateResultsItem with itself as owner and hands it one
// JSON object to read.
//
// Items are filled on the thread that reads the replies while their operation is busy, and read on
// the main thread afterwards; the operation owns them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "exchange/bf_vocabulary.h"
#include "exchange/json_access.h"

namespace varnel {

class TBFOperation;

class TBFResultsItem {
 public:
  explicit TBFResultsItem(TBFOperation* owner) : Owner(owner) {}
  virtual ~TBFResultsItem() = default;
  TBFResultsItem(const TBFResultsItem&) = delete;
  TBFResultsItem& operator=(const TBFResultsItem&) = delete;

  // Reads the item from one JSON object; a failed strict read raises. The base reads nothing.
  virtual void Parse(TJSONValue data);

  // Keeps the first 255 bytes, as the owner's result list keys items by at most that much.
  void SetId(std::string_view id);

  TBFOperation* Owner;  // not owned; cleared when the owner lets the item go
  std::string Id;
};

// A new item of the class that `kind` stands for. Never null.
std::unique_ptr<TBFResultsItem> CreateResultsItem(TBFItemKind kind, TBFOperation* owner);

}  // namespace varnel
