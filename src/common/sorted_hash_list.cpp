/*
 * Keeps entries in one array, their names packed in one string, and lookup chains threaded through
 * the entries. An entry refers to its name by offset, which stays valid when the string grows or
 * the entry moves. Chains hold array positions instead, so reordering entries or changing the
 * bucket count has to be followed by a rebuild through Rehash.
 */
#include "common/sorted_hash_list.h"

#include <utility>

namespace varnel {

namespace {
constexpr std::size_t kMinBuckets = 64;
}  // namespace

void QuickSortHashItems(std::span<THashItem> items, std::int32_t left, std::int32_t right,
                        TListSortCompare compare) {
  while (left < right) {
    std::int32_t i = left;
    std::int32_t j = right;
    // Holds the data pointer, not a position, because the swaps below may move the pivot's entry.
    void* const pivot = items[static_cast<std::size_t>(left + (right - left) / 2)].data;
    while (i <= j) {
      while (compare(pivot, items[static_cast<std::size_t>(i)].data) > 0) ++i;
      while (compare(pivot, items[static_cast<std::size_t>(j)].data) < 0) --j;
      // Both scans stop at items equal to the pivot, so a run of equal items still splits near the
      // middle. Stepping both indices even when they meet is what ends the loop.
      if (i <= j) {
        if (i != j) {
          std::swap(items[static_cast<std::size_t>(i)], items[static_cast<std::size_t>(j)]);
        }
        ++i;
        --j;
      }
    }
    // Recursing only into the smaller part keeps the depth logarithmic in the item count.
    if (j - left < right - i) {
      if (left < j) QuickSortHashItems(items, left, j, compare);
      left = i;
    } else {
      if (i < right) QuickSortHashItems(items, i, right, compare);
      right = j;
    }
  }
}

TSortedHashList::TSortedHashList() : buckets_(kMinBuckets, -1) {}

std::uint32_t TSortedHashList::HashOf(std::string_view name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string_view TSortedHashList::NameAt(std::uint32_t offset) const {
  // The cast keeps lengths of 128 to 255 from turning negative where char is signed.
  const auto length = static_cast<unsigned char>(names_[offset]);
  return std::string_view(names_).substr(offset + 1, length);
}

std::string_view TSortedHashList::NameOfIndex(std::int32_t index) const {
  return NameAt(items_[static_cast<std::size_t>(index)].name_offset);
}

void TSortedHashList::Link(std::int32_t index) {
  THashItem& item = items_[static_cast<std::size_t>(index)];
  if (item.data == nullptr) return;
  std::int32_t& bucket = buckets_[item.hash % buckets_.size()];
  item.next = bucket;
  bucket = index;
}

void TSortedHashList::Rehash(std::size_t bucket_count) {
  buckets_.assign(bucket_count, -1);
  for (std::int32_t index = 0; index < Count(); ++index) {
    items_[static_cast<std::size_t>(index)].next = -1;
    Link(index);
  }
}

std::int32_t TSortedHashList::Add(std::string_view name, void* data) {
  // Cut before hashing, so that the length fits its one-byte prefix and Find, which cuts the same
  // way, computes the same hash.
  if (name.size() > kMaxNameLength) name = name.substr(0, kMaxNameLength);
  THashItem item;
  item.hash = HashOf(name);
  item.name_offset = static_cast<std::uint32_t>(names_.size());
  item.data = data;
  names_ += static_cast<char>(name.size());
  names_ += name;
  items_.push_back(item);
  const auto index = static_cast<std::int32_t>(items_.size() - 1);
  // Keeps the chains short: on average at most one entry a bucket.
  if (items_.size() > buckets_.size()) {
    // Rehash links the new entry too, since it is already in items_. The 65th item takes 64
    // buckets to 128.
    Rehash(buckets_.size() * 2);
  } else {
    Link(index);
  }
  return index;
}

void* TSortedHashList::Find(std::string_view name) const {
  if (name.size() > kMaxNameLength) name = name.substr(0, kMaxNameLength);
  const std::uint32_t hash = HashOf(name);
  for (std::int32_t index = buckets_[hash % buckets_.size()]; index != -1;) {
    const THashItem& item = items_[static_cast<std::size_t>(index)];
    if (item.hash == hash && NameAt(item.name_offset) == name) return item.data;
    index = item.next;
  }
  return nullptr;
}

void TSortedHashList::SetCapacity(std::int32_t capacity) {
  if (capacity <= Capacity()) return;
  items_.reserve(static_cast<std::size_t>(capacity));
  // Doubles from the current count: a capacity of 1000 takes 64 buckets to 1024, so additions up
  // to it cause no rehash.
  std::size_t bucket_count = buckets_.size();
  while (bucket_count < static_cast<std::size_t>(capacity)) bucket_count *= 2;
  if (bucket_count != buckets_.size()) Rehash(bucket_count);
}

void TSortedHashList::Clear() {
  items_.clear();
  items_.shrink_to_fit();
  names_.clear();
  names_.shrink_to_fit();
  // Old chain heads would index past the emptied array, and Find needs a bucket count above zero
  // for its modulo.
  buckets_.assign(kMinBuckets, -1);
}

void TSortedHashList::Sort(TListSortCompare compare) {
  if (items_.size() < 2) return;
  QuickSortHashItems(items_, 0, Count() - 1, compare);
  Rehash(buckets_.size());
}

}  // namespace varnel
