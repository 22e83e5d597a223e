#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/containers.h"

namespace {

using namespace bl;

using Item = std::pair<int, char>;

std::string SortedTags(std::vector<Item> items) {
  QuickSortIndices(
      static_cast<int32_t>(items.size()), [&](int32_t i, int32_t j) { std::swap(items[i], items[j]); },
      [&](int32_t i, int32_t j) { return items[i].first < items[j].first ? -1 : items[i].first > items[j].first; });
  std::string tags;
  for (const Item& item : items) tags += item.second;
  return tags;
}

std::vector<Item> Tagged(const std::vector<int>& keys) {
  std::vector<Item> items;
  for (size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], static_cast<char>('A' + i));
  return items;
}

// The order of equal keys is part of the contract: the IPTC list is sorted
// this way and files written after the sort must match. The expected tags
// come from a separate step-by-step run of the partition.
TEST(QuickSortIndices, LeavesEqualItemsInItsOwnOrder) {
  struct Case {
    std::vector<int> keys;
    std::string tags;
  };
  const Case cases[] = {
      {{3, 1, 3, 2, 1, 3, 2, 1, 3, 2}, "EHBGJDIACF"},
      {{1, 1, 1, 1, 1}, "DECAB"},
      {{4, 2, 2, 4, 0, 3, 1, 0, 1, 0, 2, 3, 1, 3, 4, 0, 4, 1, 0, 1}, "JHSPEMRTIGBCKNLFADOQ"},
      {{2, 1}, "BA"},
      {{1, 2}, "AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(SortedTags(Tagged(c.keys)), c.tags);
}

TEST(QuickSortIndices, NothingBelowTwoItems) {
  int calls = 0;
  QuickSortIndices(1, [&](int32_t, int32_t) { ++calls; }, [&](int32_t, int32_t) { return ++calls, 0; });
  QuickSortIndices(0, [&](int32_t, int32_t) { ++calls; }, [&](int32_t, int32_t) { return ++calls, 0; });
  QuickSortIndices(-5, [&](int32_t, int32_t) { ++calls; }, [&](int32_t, int32_t) { return ++calls, 0; });
  EXPECT_EQ(calls, 0);
}

TEST(QuickSortIndices, SortsLargeAndAdversarialLists) {
  // Already sorted, reversed and all-equal lists of some size: sorted
  // result, indices always inside the list.
  for (int pattern = 0; pattern < 3; ++pattern) {
    std::vector<int> keys(20000);
    for (int i = 0; i < 20000; ++i) keys[i] = pattern == 0 ? i : pattern == 1 ? 20000 - i : 7;
    const auto n = static_cast<int32_t>(keys.size());
    QuickSortIndices(
        n,
        [&](int32_t i, int32_t j) {
          ASSERT_TRUE(i >= 0 && i < n && j >= 0 && j < n);
          std::swap(keys[i], keys[j]);
        },
        [&](int32_t i, int32_t j) { return keys.at(i) < keys.at(j) ? -1 : keys.at(i) > keys.at(j); });
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << pattern;
  }
  // A comparer that contradicts itself must not run the indices outside.
  int32_t bad = 0;
  QuickSortIndices(
      50, [&](int32_t i, int32_t j) { bad += (i < 0 || i >= 50 || j < 0 || j >= 50); },
      [&](int32_t i, int32_t j) {
        bad += (i < 0 || i >= 50 || j < 0 || j >= 50);
        return -1;
      });
  EXPECT_EQ(bad, 0);
}

TEST(ListCopy, CopyListItemsTakesCountAndPointers) {
  int a = 1, b = 2, c = 3;
  vcl::TList src, dst;
  src.Add(&a);
  src.Add(nullptr);
  src.Add(&b);
  dst.Add(&c);
  dst.Add(&c);
  dst.Add(&c);
  dst.Add(&c);
  CopyListItems(src, dst);
  ASSERT_EQ(dst.Count(), 3);
  EXPECT_EQ(dst.Items(0), &a);
  EXPECT_EQ(dst.Items(1), nullptr);
  EXPECT_EQ(dst.Items(2), &b);
  vcl::TList empty;
  CopyListItems(empty, dst);
  EXPECT_EQ(dst.Count(), 0);
}

}  // namespace
