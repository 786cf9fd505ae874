/*
 * Checks a list that finds items by name through a hash table and can also be sorted by a
 * comparison function. Sorting moves entries to other indexes, so the tests look up the names
 * again afterwards to see that the table still leads to the right items. The list holds bare
 * pointers to items owned by each test, which must stay where they are while the list is in use.
 */
#include "common/sorted_hash_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace varnel {
namespace {

struct Item {
  std::string name;
  int key;
};

// Counts comparisons over the whole process, so a test that reads it sets it to 0 first.
int compare_calls = 0;

// By key; nil data sort first.
std::int32_t CompareKeys(void* first, void* second) {
  ++compare_calls;
  // A nil on the left gives 0 - 1 = -1, one on the right gives 1, and two give 0, so the order
  // stays consistent.
  if (first == nullptr || second == nullptr) return (first != nullptr) - (second != nullptr);
  const int a = static_cast<Item*>(first)->key;
  const int b = static_cast<Item*>(second)->key;
  // Gives -1, 0 or 1 without subtracting the keys, which could overflow.
  return (a > b) - (a < b);
}

// Each item at its index is still found, and named, under its own name.
void ExpectNamesFollowItems(const TSortedHashList& list) {
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    auto* item = static_cast<Item*>(list.Items(i));
    if (item == nullptr) continue;
    EXPECT_EQ(list.NameOfIndex(i), item->name) << i;
    // Holds only while names are unique, because with a duplicate Find leads to just one of the
    // items.
    EXPECT_EQ(list.Find(item->name), item) << item->name;
  }
}

TEST(SortedHashListTest, SortOfFewerThanTwoItemsCallsNoComparison) {
  TSortedHashList list;
  Item only{"only", 1};
  compare_calls = 0;
  list.Sort(CompareKeys);
  list.Add(only.name, &only);
  list.Sort(CompareKeys);
  // Neither the empty list nor the list of one item has a pair to compare.
  EXPECT_EQ(compare_calls, 0);
  EXPECT_EQ(list.Items(0), &only);
  EXPECT_EQ(list.Find("only"), &only);
}

TEST(SortedHashListTest, SortMovesNamesWithTheirItems) {
  std::vector<Item> items = {{"c", 3}, {"a", 1}, {"b", 2}};
  TSortedHashList list;
  // The list gets addresses of vector elements, so the vector must not grow from here on.
  for (Item& item : items) list.Add(item.name, &item);
  list.Sort(CompareKeys);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Items(0), &items[1]);
  EXPECT_EQ(list.Items(1), &items[2]);
  EXPECT_EQ(list.Items(2), &items[0]);
  ExpectNamesFollowItems(list);
}

// Many items with repeated keys, enough to grow the bucket table while adding.
TEST(SortedHashListTest, LargeShuffledListSortsAndKeepsEveryItemOnce) {
  std::vector<Item> items;
  // Keys repeat every 97 items, so each occurs 30 or 31 times.
  for (int i = 0; i < 3000; ++i) items.push_back({"id" + std::to_string(i), i % 97});
  // Shuffling moves the items themselves and has to come before their addresses are taken. The
  // fixed seed makes a failure repeatable.
  std::shuffle(items.begin(), items.end(), std::mt19937(20240305));
  TSortedHashList list;
  for (Item& item : items) list.Add(item.name, &item);
  ExpectNamesFollowItems(list);

  list.Sort(CompareKeys);
  ASSERT_EQ(list.Count(), 3000);
  std::vector<Item*> seen;
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    seen.push_back(static_cast<Item*>(list.Items(i)));
    if (i > 0) {
      EXPECT_LE(seen[i - 1]->key, seen[i]->key) << i;
    }
  }
  // Sorted by address, equal pointers become neighbours. With 3000 entries and no equal
  // neighbours, no item was lost or doubled.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  ExpectNamesFollowItems(list);
}

TEST(SortedHashListTest, EqualItemsSortToAnEndAndStayOnce) {
  std::vector<Item> items;
  // Equal keys are the hard case for a quicksort: a scan that doesn't stop properly at equal keys
  // may run past the range or never finish.
  for (int i = 0; i < 200; ++i) items.push_back({"same" + std::to_string(i), 7});
  TSortedHashList list;
  for (Item& item : items) list.Add(item.name, &item);
  list.Sort(CompareKeys);
  std::vector<Item*> seen;
  for (std::int32_t i = 0; i < list.Count(); ++i) seen.push_back(static_cast<Item*>(list.Items(i)));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), items.size());
  ExpectNamesFollowItems(list);
}

TEST(SortedHashListTest, DuplicateNameFindsHighestIndex) {
  Item later_sorts_first{"x", 1};
  Item earlier_sorts_last{"x", 2};
  TSortedHashList list;
  EXPECT_EQ(list.Add("x", &earlier_sorts_last), 0);
  EXPECT_EQ(list.Add("x", &later_sorts_first), 1);
  EXPECT_EQ(list.Find("x"), &later_sorts_first);

  // Sorting by key swaps the two entries. The name then has to lead to the item now at index 1, so
  // Find gives a different answer than before.
  list.Sort(CompareKeys);
  EXPECT_EQ(list.Items(1), &earlier_sorts_last);
  EXPECT_EQ(list.Find("x"), &earlier_sorts_last);
}

TEST(SortedHashListTest, NilDataCountsButIsNeverFound) {
  Item b{"b", 2};
  Item a{"a", 1};
  TSortedHashList list;
  list.Add("b", &b);
  list.Add("nil", nullptr);
  list.Add("a", &a);
  EXPECT_EQ(list.Count(), 3);
  // A nil result can mean an unknown name or an entry without data; Find alone doesn't tell them
  // apart.
  EXPECT_EQ(list.Find("nil"), nullptr);

  list.Sort(CompareKeys);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Items(0), nullptr);
  EXPECT_EQ(list.NameOfIndex(0), "nil");
  EXPECT_EQ(list.Find("nil"), nullptr);
  ExpectNamesFollowItems(list);
}

TEST(SortedHashListTest, QuickSortTouchesOnlyItsRange) {
  std::vector<Item> items = {{"a", 9}, {"b", 8}, {"c", 7}, {"d", 6}, {"e", 5}, {"f", 4}};
  std::vector<THashItem> entries(items.size());
  // Only the data pointers are filled in; the check below reads each name from its item.
  for (std::size_t i = 0; i < items.size(); ++i) entries[i].data = &items[i];
  // Both bounds are included: keys 8, 7, 6, 5 at indexes 1 to 4 become 5, 6, 7, 8. The outer 9 and
  // 4 stay although they are out of order.
  QuickSortHashItems(entries, 1, 4, CompareKeys);
  const std::vector<std::string> expected = {"a", "e", "d", "c", "b", "f"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(static_cast<Item*>(entries[i].data)->name, expected[i]) << i;
  }
}

TEST(SortedHashListTest, LongNamesKeepTheirFirst255Bytes) {
  Item item{std::string(300, 'n'), 1};
  TSortedHashList list;
  list.Add(item.name, &item);
  EXPECT_EQ(list.NameOfIndex(0), std::string(255, 'n'));
  // The name was cut on adding, so the 255-byte form finds the item.
  EXPECT_EQ(list.Find(std::string(255, 'n')), &item);
}

TEST(SortedHashListTest, ClearForgetsItemsAndCapacityGrows) {
  Item item{"k", 1};
  TSortedHashList list;
  list.SetCapacity(500);
  EXPECT_GE(list.Capacity(), 500);
  list.Add("k", &item);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Find("k"), nullptr);
  // Index 0 again: numbering restarts after Clear, and the old entry leaves no trace under the
  // same name.
  EXPECT_EQ(list.Add("k", &item), 0);
  EXPECT_EQ(list.Find("k"), &item);
}

}  // namespace
}  // namespace varnel
