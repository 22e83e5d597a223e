/*
 * Checks an integer list, a list of fixed-size records, a chained integer hash map and a string
 * splitter, mostly by running calls and comparing the outcome with standard containers. Contents
 * and BLErrorOf turn a list and a raised exception into plain values, so content and failure both
 * become simple equality checks. Sorting and splitting run as parameterised suites, where a table
 * of named cases feeds one test body. Larger inputs come from generators with fixed seeds, so a
 * failure can be repeated.
 */
#include "foundation/containers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/exceptions.h"

namespace {

using namespace bl;

// Reads through Count and Items, so comparing the result covers length and order but not capacity,
// which the tests check separately.
std::vector<int32_t> Contents(const TBLIntegerList& list) {
  std::vector<int32_t> result;
  for (int32_t i = 0; i < list.Count(); ++i) result.push_back(list.Items(i));
  return result;
}

// Runs Body and answers the message of the EBLException it raised ("" when none).
template <typename Body>
std::string BLErrorOf(Body body) {
  // Only EBLException is turned into text; another exception type escapes and fails the test.
  // Since "" stands for no exception, expecting a non-empty message also proves that something was
  // raised.
  try {
    body();
  } catch (const EBLException& e) {
    return e.Message();
  }
  return "";
}

// ---------------------------------------------------------------- lists

TEST(BLIntegerList, InsertIndexOfAndDelete) {
  TBLIntegerList list;
  list.Add(5);
  list.Add(7);
  list.Insert(0, 3);
  EXPECT_EQ(Contents(list), (std::vector<int32_t>{3, 5, 7}));
  EXPECT_EQ(list.IndexOf(7), 2);
  EXPECT_EQ(list.IndexOf(4), -1);

  // Delete ignores an index outside the list on either side, whereas the Insert at the end of this
  // test raises for a negative one.
  list.Delete(9);
  list.Delete(-1);
  EXPECT_EQ(Contents(list), (std::vector<int32_t>{3, 5, 7}));
  list.Insert(99, 8);  // past the end appends
  // The list is 3, 5, 7, 8 here. Inserting 4 at index 1 gives 3, 4, 5, 7, 8, and deleting index 0
  // leaves 4, 5, 7, 8.
  list.Insert(1, 4);
  list.Delete(0);
  EXPECT_EQ(Contents(list), (std::vector<int32_t>{4, 5, 7, 8}));
  EXPECT_EQ(BLErrorOf([&] { list.Insert(-1, 0); }), "Index out of bounds (-1)");
}

TEST(BLIntegerList, BlockSizes) {
  // Growing doubles; Insert in the middle and Delete build an exact block.
  TBLIntegerList list;
  // Capacity is recorded after each Add: the block doubles only when it is full, so the third item
  // moves it from 2 to 4 and the fourth still fits.
  std::vector<int32_t> capacities;
  for (int32_t i = 0; i < 5; ++i) {
    list.Add(i);
    capacities.push_back(list.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 4, 8}));
  // The block of 8 had room for a sixth item, yet the middle insert leaves one of exactly 6, and
  // the Delete after it one of 5.
  list.Insert(2, 42);
  EXPECT_EQ(list.Capacity(), 6);
  list.Delete(0);
  EXPECT_EQ(list.Capacity(), 5);
  EXPECT_EQ(Contents(list), (std::vector<int32_t>{1, 42, 2, 3, 4}));
  list.SetCount(20);
  EXPECT_EQ(list.Capacity(), 20);  // max(2 x 5, 20)
  // Items that SetCount adds read as zero.
  EXPECT_EQ(list.Items(19), 0);
  // Lowering the count drops the tail but keeps the block at 20.
  list.SetCount(2);
  EXPECT_EQ(list.Capacity(), 20);
  EXPECT_EQ(Contents(list), (std::vector<int32_t>{1, 42}));
  EXPECT_EQ(BLErrorOf([&] { list.SetCount(-1); }), "Index out of bounds (-1)");
  // The refused SetCount(-1) left the count as it was.
  EXPECT_EQ(list.Count(), 2);
  // Deleting down to nothing releases the block, so Data answers null rather than a pointer to an
  // empty one.
  list.Delete(1);
  list.Delete(0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Data(), nullptr);
}

TEST(BLIntegerList, IndexErrors) {
  TBLIntegerList list;
  for (int32_t v : {10, 20, 30}) list.Add(v);
  // The message carries the index that is out of range, whichever argument it was: 3 is the second
  // one here, -2 the first one below.
  EXPECT_EQ(BLErrorOf([&] { list.ExchangeItems(0, 3); }), ErrorCodeToMessage(4, 3));
  EXPECT_EQ(BLErrorOf([&] { list.ExchangeItems(-2, 1); }), "Index out of bounds (-2)");
  EXPECT_EQ(BLErrorOf([&] { (void)list.Items(3); }), "Index out of bounds (3)");
  // Writing outside the list is ignored while reading there raises. Only the exchange and the
  // write at index 1 take effect: 10, 20, 30 becomes 30, 20, 10 and then 30, 21, 10.
  list.SetItems(3, 99);  // ignored
  list.SetItems(-1, 99);
  list.ExchangeItems(0, 2);
  list.SetItems(1, 21);
  EXPECT_EQ(Contents(list), (std::vector<int32_t>{30, 21, 10}));
}

TEST(BLIntegerList, AssignCopiesExactlyAndTheNextAddGrows) {
  TBLIntegerList source;
  for (int32_t i = 0; i < 9; ++i) source.Add(i * i);
  source.SetRangeMin(-3);
  source.SetRangeMax(300);
  source.SetRangeStep(3);
  source.SetCurrentValue(12);
  // Nine adds double the block through 1, 2, 4 and 8 to 16, which lets the copy below show that it
  // takes the count and not the capacity.
  EXPECT_EQ(source.Capacity(), 16);

  TBLIntegerList list;
  list.Add(1);
  // Assign replaces the item already there and also takes over the range, the current value and
  // the change flags.
  list.Assign(&source);
  EXPECT_EQ(Contents(list), Contents(source));
  EXPECT_EQ(list.Capacity(), 9);
  EXPECT_EQ(list.Changed(), source.Changed());
  EXPECT_EQ(list.RangeMin(), -3);
  EXPECT_EQ(list.RangeMax(), 300);
  EXPECT_EQ(list.RangeStep(), 3);
  EXPECT_EQ(list.CurrentValue(), 12);
  // The copied block is full at 9, so this Add doubles it to 18.
  list.Add(81);
  EXPECT_EQ(list.Capacity(), 18);
  EXPECT_EQ(source.Count(), 9);  // the copy has its own block

  // A null source is no error and changes nothing: the nine copied items and the added one remain.
  list.Assign(nullptr);
  EXPECT_EQ(list.Count(), 10);

  // Items of another size cannot be read as integers.
  TBLList words(2);
  uint16_t w = 7;
  words.Add(&w);
  // The text of code 2 has no place for an argument, so the 999 does not show. The refusal comes
  // before the list is touched, as the count of 10 confirms.
  EXPECT_EQ(BLErrorOf([&] { list.Assign(&words); }), ErrorCodeToMessage(2, 999));
  EXPECT_EQ(list.Count(), 10);

  // Clear also resets the range, the current value and the change flags; the item size stays,
  // being fixed by the kind of list.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Changed(), 0);
  EXPECT_EQ(list.RangeMax(), 0);
  EXPECT_EQ(list.CurrentValue(), 0);
  EXPECT_EQ(list.ItemSize(), 4);
}

TEST(BLIntegerList, ChangesAndCurrentValueEvents) {
  std::vector<int32_t> setSeen;
  int32_t getCalls = 0;
  TBLIntegerList* sender = nullptr;
  TBLIntegerList list(
      [&](TBLList* s, void* value) {
        // The handler receives the list as its base class and the value as an untyped pointer, so
        // both need casting back to what this list holds.
        sender = static_cast<TBLIntegerList*>(s);
        setSeen.push_back(*static_cast<int32_t*>(value));
      },
      nullptr);
  EXPECT_EQ(list.Changed(), 0);
  list.SetRangeStep(0);  // same value, still a change
  EXPECT_EQ(list.Changed(), blcRange);
  // Storing the value already held raises no event, unlike SetRangeStep above, which flags a
  // change even for an equal value.
  list.SetCurrentValue(0);
  EXPECT_TRUE(setSeen.empty());
  list.SetCurrentValue(6);
  EXPECT_EQ(list.Changed(), blcRange | blcCurrentValue);
  EXPECT_EQ(setSeen, (std::vector<int32_t>{6}));
  EXPECT_EQ(sender, &list);
  list.Add(1);
  // The flags add up over calls; a later kind of change does not wipe out an earlier one.
  EXPECT_EQ(list.Changed(), blcItems | blcRange | blcCurrentValue);

  // The getter may fill the value before it is read.
  list.SetOnGetCurrentValue([&](TBLList*, void* value) {
    ++getCalls;
    *static_cast<int32_t*>(value) = 77;
  });
  EXPECT_EQ(list.CurrentValue(), 77);
  EXPECT_EQ(getCalls, 1);
  // What the getter wrote counts as the current value: a comparison still seeing 6 would raise a
  // second event here.
  list.SetCurrentValue(77);  // now the same: no event
  EXPECT_EQ(setSeen.size(), 1u);
}

// A record list, for what TBLList does with items of any size.
struct Rec {
  int32_t key;
  int32_t a;
  int32_t b;
};

TEST(BLList, AddingOneOfItsOwnItemsWhileGrowing) {
  TBLList list(sizeof(Rec));
  Rec r{1, 2, 3};
  list.Add(&r);
  // The argument points into the list's own block. When that block is full, growing replaces it,
  // so the item has to be copied before the old memory goes.
  for (int i = 0; i < 6; ++i) list.Add(list.Items(list.Count() - 1));  // grows at 1, 2, 4
  // The same hazard for a middle insert, which builds a new block while its argument still lies in
  // the old one.
  list.Insert(1, list.Items(3));
  EXPECT_EQ(list.Count(), 8);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto* item = static_cast<const Rec*>(list.Items(i));
    // The items are copies of {1, 2, 3}, so the sum is 6 for each; a copy from released or shifted
    // memory would be likely to break it.
    EXPECT_EQ(item->key + item->a + item->b, 6) << i;
  }
  // Differs from the stored records only in the last field, so IndexOf must compare the whole
  // item. Among equal items it answers the first index.
  Rec missing{1, 2, 4};
  EXPECT_EQ(list.IndexOf(&missing), -1);
  EXPECT_EQ(list.IndexOf(&r), 0);
}

// One input for the sort suite; the name becomes part of the test's name.
struct SortCase {
  const char* name;
  std::vector<int32_t> values;
};

// Lets gtest print a case by its name in messages instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const SortCase& c) { return os << c.name; }

class BLListSort : public testing::TestWithParam<SortCase> {};

// Compares instead of subtracting, because INT32_MAX - INT32_MIN, a pair in the "extremes" case,
// would overflow. The bool x > y supplies 1 or 0.
int CompareInts(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a);
  int32_t y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y;
}

// Equal integers cannot be told apart, so this says nothing about whether Sort is stable.
TEST_P(BLListSort, SortsLikeTheStandardSort) {
  TBLIntegerList list;
  for (int32_t v : GetParam().values) list.Add(v);
  list.Sort(CompareInts);
  std::vector<int32_t> expected = GetParam().values;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Contents(list), expected);
}

// Draws from -range to range, both included: a range of 3 allows just seven different values, so
// 1000 draws are full of duplicates.
std::vector<int32_t> RandomValues(size_t n, int32_t range, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> dist(-range, range);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Yields 0, step, 2 * step and so on; a step of -1 gives a descending run.
std::vector<int32_t> Sequence(int32_t n, int32_t step) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

// The generator at the end names each test after its case, so names must be unique and made of
// letters, digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Cases, BLListSort,
                         testing::Values(SortCase{"empty", {}}, SortCase{"one", {4}},
                                         SortCase{"two", {9, -9}},
                                         SortCase{"equal", std::vector<int32_t>(100, 5)},
                                         SortCase{"ascending", Sequence(300, 1)},
                                         SortCase{"descending", Sequence(300, -1)},
                                         SortCase{"extremes", {INT32_MAX, INT32_MIN, 0, INT32_MIN, -1}},
                                         SortCase{"random", RandomValues(1000, 1000000, 1)},
                                         SortCase{"duplicates", RandomValues(1000, 3, 2)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BLList, AnInconsistentComparisonStaysInsideTheBlock) {
  TBLIntegerList list;
  std::vector<int32_t> values = RandomValues(2000, 50, 3);
  for (int32_t v : values) list.Add(v);
  std::mt19937 rng(4);
  // Answers -1, 0 or 1 at random, whatever the items are. No order can satisfy that, so the test
  // asks only that Sort ends and keeps the same set of values.
  list.Sort([&](const void*, const void*) { return static_cast<int>(rng() % 3) - 1; });
  std::vector<int32_t> after = Contents(list);
  std::sort(after.begin(), after.end());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(after, values);  // a permutation, nothing lost or invented
}

// ---------------------------------------------------------- integer map

constexpr int32_t kBuckets = 262144;

TEST(BLIntegerMap, InsertFindsTheEntryOfAKeyAlreadyThere) {
  TBLIntegerMap map(kBuckets);
  TBLIntegerMapItem* first = nullptr;
  TBLIntegerMapItem* second = nullptr;
  EXPECT_TRUE(map.Insert(10, first));
  EXPECT_EQ(first->key, 10);
  EXPECT_EQ(first->value, 0);
  first->value = 33;
  // A second Insert of the key answers false but still hands back the existing entry with its
  // value intact, which lets callers count or update in one call.
  EXPECT_FALSE(map.Insert(10, second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->value, 33);
  EXPECT_EQ(map.KeysCount(), 1);
  EXPECT_FALSE(map.Insert(10));
  EXPECT_TRUE(map.KeyExists(10));
  EXPECT_FALSE(map.KeyExists(10 + kBuckets - 1));  // same bucket, other key
}

TEST(BLIntegerMap, Buckets) {
  TBLIntegerMap map(kBuckets);
  // Keys are reduced modulo 262143, one less than the bucket count, and the sign is dropped, so 5,
  // 262148 and -5 share bucket 5. The remainder must be taken before negating, since -INT32_MIN
  // overflows; INT32_MIN lands in bucket 8192 and INT32_MAX in 8191.
  struct {
    int32_t key;
    int32_t bucket;
  } cases[] = {{5, 5}, {5 + 262143, 5}, {-5, 5}, {262142, 262142}, {262143, 0},
               {INT32_MAX, INT32_MAX % 262143}, {INT32_MIN, -(INT32_MIN % 262143)}};
  for (const auto& c : cases) EXPECT_EQ(map.BucketOf(c.key), c.bucket) << c.key;

  EXPECT_TRUE(map.Insert(5));
  EXPECT_TRUE(map.Insert(5 + 262143));
  EXPECT_TRUE(map.Insert(-5));
  // Each line gives a bucket and its chain length; empty buckets are left out.
  EXPECT_EQ(map.DumpStats(), "5 => 3\r\n");

  // One bucket is left unused by the modulus, so a count of 1 would leave none and is refused.
  EXPECT_EQ(BLErrorOf([] { TBLIntegerMap bad(1); }), "Index out of bounds (1)");
  TBLIntegerMap two(2);  // one usable bucket
  for (int32_t k : {-7, 0, 7, INT32_MIN}) EXPECT_TRUE(two.Insert(k));
  EXPECT_EQ(two.DumpStats(), "0 => 4\r\n");
}

TEST(BLIntegerMap, IterationOrderAndDumpStats) {
  TBLIntegerMap map(5);  // keys mod 4
  // 1, 5 and 9 leave remainder 1 and share a chain; 2 is alone in bucket 2.
  for (int32_t k : {1, 5, 2, 9}) map.Insert(k);
  std::vector<int32_t> keys;
  for (bool more = map.IterateBegin(); more; more = map.IterateNext()) keys.push_back(map.IterateGetKey());
  // Buckets in order; a chain starts with its newest entry.
  EXPECT_EQ(keys, (std::vector<int32_t>{9, 5, 1, 2}));
  // Past the end IterateNext keeps answering false and the key reads as 0, so that 0 must not be
  // taken for a stored key.
  EXPECT_FALSE(map.IterateNext());
  EXPECT_EQ(map.IterateGetKey(), 0);
  EXPECT_EQ(map.DumpStats(), "1 => 3\r\n2 => 1\r\n");

  // Clear leaves the map usable: the same key can be inserted as new afterwards.
  map.Clear();
  EXPECT_EQ(map.KeysCount(), 0);
  EXPECT_FALSE(map.KeyExists(5));
  EXPECT_FALSE(map.IterateBegin());
  EXPECT_EQ(map.DumpStats(), "");
  EXPECT_TRUE(map.Insert(5));
}

TEST(BLIntegerMap, AgreesWithAStandardMap) {
  TBLIntegerMap map(kBuckets);
  std::map<int32_t, int32_t> expected;
  std::mt19937 rng(7);
  std::vector<TBLIntegerMapItem*> items;
  for (int i = 0; i < 50000; ++i) {
    // Colour-like keys with many repeats, and a few far-apart ones.
    int32_t key = (i % 10 == 0) ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 20000);
    TBLIntegerMapItem* item = nullptr;
    // The standard map is asked before the increment below, because expected[key] creates the
    // entry it looks for.
    EXPECT_EQ(map.Insert(key, item), expected.count(key) == 0);
    ++item->value;
    ++expected[key];
    // Pointers are gathered during the inserts and read only after the last one, so an entry that
    // moved while the map filled up would show.
    items.push_back(item);
  }
  EXPECT_EQ(map.KeysCount(), static_cast<int32_t>(expected.size()));
  for (TBLIntegerMapItem* item : items) EXPECT_EQ(item->value, expected[item->key]);  // addresses kept

  std::map<int32_t, int32_t> seen;
  for (bool more = map.IterateBegin(); more; more = map.IterateNext()) {
    // emplace answers false for a key met before, so iteration may visit each entry only once.
    EXPECT_TRUE(seen.emplace(map.IterateGetKey(), map.IterateGetValue()).second);
  }
  EXPECT_EQ(seen, expected);
}

// ------------------------------------------------------------ splitter

struct SplitCase {
  // One splitter input with its settings and the parts it must give.
  const char* name;
  std::string text;
  std::string delimiters;
  bool bypassSpaces;
  std::vector<std::string> parts;
};

std::ostream& operator<<(std::ostream& os, const SplitCase& c) { return os << c.name; }

class BLStringSplitterCases : public testing::TestWithParam<SplitCase> {};

TEST_P(BLStringSplitterCases, Parts) {
  const SplitCase& c = GetParam();
  TBLStringSplitter splitter(c.text, c.delimiters);
  splitter.SetBypassSpaces(c.bypassSpaces);
  // The setting was changed after construction, so the parts read here must follow the new value.
  std::vector<std::string> parts;
  for (int32_t i = 0; i < splitter.Count(); ++i) parts.push_back(splitter.Strings(i));
  EXPECT_EQ(parts, c.parts);
}

// A delimiter opens a part after it, so "a," gives a and an empty part and "," gives two empty
// ones, while empty text gives none. Each character of the delimiter string separates by itself.
// Bypassing trims the ends of a part but keeps a part that becomes empty, as "a, ,b" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, BLStringSplitterCases,
    testing::Values(
        SplitCase{"two", "a,b", ",", false, {"a", "b"}},
        SplitCase{"trailing_delimiter", "a,", ",", false, {"a", ""}},
        SplitCase{"empty_text", "", ",", false, {}},
        SplitCase{"only_delimiter", ",", ",", false, {"", ""}},
        SplitCase{"empty_middle", "a,,b", ",", false, {"a", "", "b"}},
        SplitCase{"no_delimiters", "a,b", "", false, {"a,b"}},
        SplitCase{"any_delimiter_separates", "a;b,c d", ";, ", false, {"a", "b", "c", "d"}},
        SplitCase{"spaces_kept", " a , b ", ",", false, {" a ", " b "}},
        SplitCase{"spaces_bypassed", " a , b ", ",", true, {"a", "b"}},
        SplitCase{"white_space_kinds", "\tx\r\n,\fy\v ", ",", true, {"x", "y"}},
        SplitCase{"bypassed_trailing_delimiter", "a,  ", ",", true, {"a", ""}},
        SplitCase{"bypassed_empty_middle", "a, ,b", ",", true, {"a", "", "b"}},
        SplitCase{"blank_text_bypassed", "   ", ",", true, {}},
        SplitCase{"blank_text_kept", " ", ",", false, {" "}},
        SplitCase{"control_characters_trimmed", "\x01" "a\x02,b", ",", true, {"a", "b"}},
        // Skipping the white space after a delimiter also skips space delimiters.
        SplitCase{"space_as_delimiter_bypassed", "1  2 3", " ", true, {"1", "2", "3"}},
        SplitCase{"utf8_delimiter", "\xCE\xB1\xC2\xB7\xCE\xB2\xC2\xB7", "\xC2\xB7", false,
                  {"\xCE\xB1", "\xCE\xB2", ""}},
        // \xC3\xA8 shares its first byte with the delimiter \xC3\xA9 and must stay whole.
        SplitCase{"utf8_shared_lead_byte", "a\xC3\xA8" "b\xC3\xA9" "c", "\xC3\xA9", false,
                  {"a\xC3\xA8" "b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BLStringSplitter, SettingsSplitAgain) {
  TBLStringSplitter splitter("a b;c", ";");
  // Counts follow the settings: with ";" the parts are "a b" and "c", and adding the blank as a
  // delimiter makes three.
  EXPECT_EQ(splitter.Count(), 2);
  splitter.SetDelimiters("; ");
  EXPECT_EQ(splitter.Count(), 3);
  splitter.SetText("x;y; z ");
  EXPECT_EQ(splitter.Count(), 5);  // x, y, "", z, ""
  splitter.SetBypassSpaces(true);
  // Must stop the test on failure, since index 2 below exists only with three parts.
  ASSERT_EQ(splitter.Count(), 3);  // the blank after "; " is skipped, not split at
  EXPECT_EQ(splitter.Strings(2), "z");
}

TEST(BLStringSplitter, IndexErrors) {
  TBLStringSplitter splitter("a,b", ",");
  EXPECT_THROW((void)splitter.Strings(2), vcl::EStringListError);
  splitter.SetIgnoreRangeErrors(true);
  // Ignoring range errors covers indexes past the end, which then give an empty text; a negative
  // index still raises.
  EXPECT_EQ(splitter.Strings(2), "");
  EXPECT_EQ(splitter.Strings(1000), "");
  EXPECT_THROW((void)splitter.Strings(-1), vcl::EStringListError);
}

}  // namespace
