/*
 * Gives result items a do-nothing default parse and length-capped ids.
 */
#include "exchange/bf_results_item.h"

#include "common/sorted_hash_list.h"

namespace varnel {

void TBFResultsItem::Parse(TJSONValue) {}

void TBFResultsItem::SetId(std::string_view id) {
  // Shorter ids, even empty, stay whole.
  Id.assign(id.substr(0, TSortedHashList::kMaxNameLength));
}

}  // namespace varnel
