// A hash list of named items: each item is a name and an untyped data pointer, kept in the order of
// addition, with an index from name to item.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Orders two items' data: negative when the first sorts before the second, 0 when they are equal,
// positive when it sorts after. Nil data reach it too when the list holds any.
using TListSortCompare = std::int32_t (*)(void* first, void* second);

// One entry of the list. Entries are moved whole when sorting, so names are never copied or hashed
// again.
struct THashItem {
  std::uint32_t hash = 0;         // of the name, computed once when the item is added
  std::uint32_t name_offset = 0;  // where the name lies in the list's name store
  std::int32_t next = -1;         // next entry in the same bucket; -1 ends the chain
  void* data = nullptr;
};

// Sorts entries `left` to `right` (inclusive) in place by the comparison of their data; the pivot's
// data is always the first argument. Not stable.
// REQUIRES: 0 <= left and right < items.size() whenever left < right.
void QuickSortHashItems(std::span<THashItem> items, std::int32_t left, std::int32_t right,
                        TListSortCompare compare);

// A hash list of named items that can also be sorted by its items' data; sorting moves every item
// together with its name. The list does not own the data: the owner frees the items' objects before
// clearing it. No lock of its own: one thread at a time.
class TSortedHashList {
 public:
  // Names are short texts: only their first 255 bytes are kept and compared.
  static constexpr std::size_t kMaxNameLength = 255;

  TSortedHashList();

  // Appends an item, without looking for an existing one of the same name; returns its index.
  // Items with nil data are kept and counted but never found by name.
  std::int32_t Add(std::string_view name, void* data);

  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }

  // REQUIRES: 0 <= index < Count().
  void* Items(std::int32_t index) const { return items_[static_cast<std::size_t>(index)].data; }
  // REQUIRES: 0 <= index < Count().
  std::string_view NameOfIndex(std::int32_t index) const;

  // The data of the item of that name, the one with the highest index when several share it; nil
  // when there is none.
  void* Find(std::string_view name) const;

  std::int32_t Capacity() const { return static_cast<std::int32_t>(items_.capacity()); }
  // Makes room ahead of a batch of additions; never shrinks.
  void SetCapacity(std::int32_t capacity);

  // Forgets every item and name.
  void Clear();

  // Sorts the items into ascending order of `compare` and rebuilds the buckets, so that of several
  // items with one name the one that sorts last is found. Fewer than two items: nothing happens
  // and `compare` is not called.
  void Sort(TListSortCompare compare);

 private:
  static std::uint32_t HashOf(std::string_view name);
  std::string_view NameAt(std::uint32_t offset) const;
  // Links every entry with data into its bucket, in index order, so chains run highest index first.
  void Rehash(std::size_t bucket_count);
  void Link(std::int32_t index);

  std::vector<THashItem> items_;
  std::vector<std::int32_t> buckets_;  // first entry of each chain, -1 when empty
  std::string names_;                  // each name as a length byte and its bytes
};

}  // namespace varnel
