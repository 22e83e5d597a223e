/*
 * Checks a string-keyed dictionary that owns its values, together with its hashes, its
 * conversions, its parser and its JSON, XML and structure dumps. The table tests compare iteration
 * with an order worked out independently from the hash, and use a crude hash to crowd keys into
 * few buckets. The parsing tests go from single texts to round trips, in which a text is parsed,
 * dumped and parsed again and SameContents judges the result. The sample documents serve both
 * those round trips and the random edits near the end. Tests that depend on number formatting put
 * their own global format settings in place first.
 */
#include "foundation/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/exceptions.h"
#include "tests/support/format_settings.h"

namespace {

using bl::TBLDictionary;
using bl::TBLDictionaryValueBoolean;
using bl::TBLDictionaryValueDouble;
using bl::TBLDictionaryValueInteger;
using bl::TBLDictionaryValueWideString;
using bl::TBLStrStrEnumerator;
using testsupport::GlobalSettings;
using testsupport::Settings;

using testsupport::MessageOf;

// Counts its own destruction, to see which values a dictionary frees.
class TTracked : public vcl::TObject {
public:
  explicit TTracked(int& Freed) : fFreed(Freed) {}
  ~TTracked() override { ++fFreed; }

private:
  int& fFreed;
};

std::vector<std::string> KeysInOrder(const TBLDictionary& d) {
  std::vector<std::string> keys;
  // A fresh enumerator starts before the first entry and GetNext moves it on, so an empty
  // dictionary gives an empty list.
  TBLStrStrEnumerator e;
  while (d.GetNext(e)) keys.push_back(e.item->key);
  return keys;
}

// The order a table that folds case must iterate in: by the bucket of the
// upper-cased key, then by insertion.
std::vector<std::string> ExpectedOrder(const std::vector<std::string>& inserted, uint32_t buckets) {
  std::vector<std::pair<uint32_t, std::string>> order;
  for (const std::string& k : inserted) order.emplace_back(bl::ElfHash(vcl::UpperCase(k), buckets), k);
  // The comparison looks at the bucket alone and the sort is stable; comparing whole pairs would
  // order a bucket's keys by spelling and lose the insertion order. The keys passed in must be
  // distinct.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> keys;
  for (auto& [bucket, key] : order) keys.push_back(key);
  return keys;
}

// The value under Key, which must be of class T (a failure, not a crash, otherwise).
template <typename T>
const T& ValueAs(const TBLDictionary& d, const std::string& key) {
  // Static because a reference to it is returned. It holds a zero, false or empty value of the
  // type and also supplies the class name for the message.
  static const T missing(decltype(T::value){});
  // With true, Get answers null for a missing key instead of raising, so one null check covers
  // both a missing key and a value of another class.
  const T* v = dynamic_cast<const T*>(d.Get(key, true));
  if (v == nullptr) {
    // Records a failure without ending the test, so the caller goes on with the empty value.
    ADD_FAILURE() << "\"" << key << "\" is missing or not a " << missing.ClassName();
    return missing;
  }
  return *v;
}

// ---- Table ------------------------------------------------------------

TEST(DictionaryTable, BucketCountIsSettledOnFirstUse) {
  TBLDictionary standard;
  // The default size is checked only after an Insert, when the table has settled it.
  standard.Insert("k", 1);
  EXPECT_EQ(standard.BucketCount(), 103u);

  TBLDictionary hundred(100, false);
  EXPECT_EQ(hundred.BucketCount(), 100u);
  // A lookup counts as first use even when it finds nothing: the 100 asked for becomes 101 here.
  EXPECT_FALSE(hundred.HasKey("k"));
  EXPECT_EQ(hundred.BucketCount(), 101u);
}

TEST(DictionaryTable, ElfHashRunsOverUtf16Units) {
  // Units and not bytes are hashed: the two bytes of \xC3\xA9 are the single unit 233, and 233
  // modulo 103 is 27. The four bytes before the x form a surrogate pair, so that key hashes as
  // three units.
  const std::pair<const char*, uint32_t> cases[] = {
      {"a", 97}, {"KEY", 102}, {"ElfHashLongerKey", 50}, {"\xC3\xA9", 27}, {"\xF0\x9F\x98\x80x", 79}};
  for (auto [key, bucket] : cases) EXPECT_EQ(bl::ElfHash(key, 103), bucket) << key;
  // The same key as above falls into another bucket when the count is 101.
  EXPECT_EQ(bl::ElfHash("ElfHashLongerKey", 101), 10u);
}

TEST(DictionaryTable, KeysFoldOnlyAsciiLettersWhenNotCaseSensitive) {
  TBLDictionary folded;
  folded.Insert("Key_\xC3\xA9", 1);
  // Differs from the first key only in ASCII case, so it replaces the value 1 by 2 while the entry
  // keeps its first spelling.
  folded.Insert("kEY_\xC3\xA9", 2);
  folded.Insert("KEY_\xC3\x89", 3);  // É is not folded to é
  EXPECT_EQ(folded.Count(), 2);
  EXPECT_EQ(folded.GetInteger("key_\xC3\xA9"), 2);
  std::vector<std::string> keys = KeysInOrder(folded);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Key_\xC3\xA9"), keys.end()) << "the first spelling stays";

  // The second argument turns on case sensitivity, and then three spellings are three different
  // keys.
  TBLDictionary exact(103, true);
  exact.Insert("key", 1);
  exact.Insert("KEY", 2);
  EXPECT_EQ(exact.Count(), 2);
  EXPECT_FALSE(exact.HasKey("Key"));
}

TEST(DictionaryTable, InsertReplacesAndFreesTheOldValue) {
  // Declared before the dictionary so that it is still there when the dictionary's destructor
  // frees a value.
  int freed = 0;
  TBLDictionary d;
  d.Insert("a", std::make_unique<TTracked>(freed));
  d.Insert("b", 2);
  // Taken before the replacement to show that a replaced entry keeps its place in the iteration
  // order.
  std::vector<std::string> before = KeysInOrder(d);
  // Folds to the key "a", so the tracked object is freed at once and the count stays at 2.
  d.Insert("A", 7);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(d.Count(), 2);
  EXPECT_EQ(d.GetInteger("a"), 7);
  EXPECT_EQ(KeysInOrder(d), before);
  // A null object is refused, so a null answer from Get can only mean a missing key.
  EXPECT_THROW(d.Insert("c", std::unique_ptr<vcl::TObject>()), bl::EBLException);
}

TEST(DictionaryTable, EraseFreesOnlyWhenAsked) {
  int freed = 0;
  TBLDictionary d;
  auto owned = std::make_unique<TTracked>(freed);
  // The raw pointer is kept because Erase with false lets go of the object without freeing it,
  // leaving nobody else who knows it.
  vcl::TObject* kept = owned.get();
  d.Insert("keep", std::move(owned));
  d.Insert("drop", std::make_unique<TTracked>(freed));
  d.Insert("take", 3);

  // Erase folds case as lookup does, and frees the value because of the true.
  EXPECT_TRUE(d.Erase("DROP", true));
  EXPECT_EQ(freed, 1);
  // The key is gone by now, so the answer is false and nothing is freed twice.
  EXPECT_FALSE(d.Erase("drop", true));
  EXPECT_TRUE(d.Erase("keep", false));
  EXPECT_EQ(freed, 1);
  // Takes the released object back into ownership; otherwise it would leak.
  std::unique_ptr<vcl::TObject> handedBack(kept);
  handedBack.reset();
  EXPECT_EQ(freed, 2);

  // Extract removes the entry and passes ownership to the caller. For a missing key it answers
  // null instead of raising.
  std::unique_ptr<vcl::TObject> taken = d.Extract("take");
  ASSERT_NE(dynamic_cast<TBLDictionaryValueInteger*>(taken.get()), nullptr);
  EXPECT_EQ(d.Extract("take"), nullptr);
  EXPECT_TRUE(d.IsEmpty());
}

// Keys of one bucket keep their insertion order; buckets go in index
// order, whether the table holds a few buckets or many, and after erasing.
TEST(DictionaryTable, IterationFollowsBucketsThenChains) {
  TBLDictionary d;
  std::vector<std::string> inserted;
  TBLStrStrEnumerator e;
  // An empty table ends the iteration on the first call.
  EXPECT_FALSE(d.GetNext(e));
  for (int i = 0; i < 400; ++i) {
    // 7919 shares no factor with 1000, so the 400 numbers are all different (0, 919, 838 and so
    // on) and no Insert replaces an earlier entry, which ExpectedOrder needs.
    inserted.push_back("key" + std::to_string(i * 7919 % 1000));
    d.Insert(inserted.back(), i);
    // Looks at the order with 6, 31 and 400 entries, from nearly empty buckets to well-filled
    // ones.
    if (i == 5 || i == 30 || i == 399) {
      EXPECT_EQ(KeysInOrder(d), ExpectedOrder(inserted, 103)) << i;
    }
  }
  // Removes indexes 0, 3, 6 up to 399, which is 134 keys, so 266 survivors must keep their
  // relative order.
  for (int i = 0; i < 400; i += 3) ASSERT_TRUE(d.Erase(inserted[static_cast<size_t>(i)], true));
  std::vector<std::string> rest;
  for (int i = 0; i < 400; ++i)
    if (i % 3 != 0) rest.push_back(inserted[static_cast<size_t>(i)]);
  EXPECT_EQ(KeysInOrder(d), ExpectedOrder(rest, 103));
  EXPECT_EQ(d.Count(), static_cast<int32_t>(rest.size()));

  // The cursor is reset at the end, so it can go round again.
  TBLStrStrEnumerator cursor;
  int steps = 0;
  while (d.GetNext(cursor)) ++steps;
  EXPECT_EQ(cursor.item, nullptr);
  EXPECT_EQ(cursor.bucket, 0u);
  EXPECT_TRUE(d.GetNext(cursor));
  EXPECT_EQ(steps, d.Count());
}

uint32_t FirstLetterHash(std::string_view Key, uint32_t BucketCount) {
  // The cast to unsigned char keeps bytes above 127 from turning negative before the remainder. An
  // empty key has no first byte and goes to bucket 0.
  return Key.empty() ? 0 : static_cast<uint32_t>(static_cast<unsigned char>(Key[0])) % BucketCount;
}

// Thousands of keys in few buckets: lookups, replacement and erasure stay
// right once the table indexes its keys.
TEST(DictionaryTable, ManyKeysInFewBuckets) {
  TBLDictionary d(3, &FirstLetterHash, false);
  std::vector<std::string> inserted;
  for (int i = 0; i < 5000; ++i) {
    // Odd numbers get "a" and even ones "b", so 5000 keys share two of the three buckets, 2500 in
    // each chain.
    inserted.push_back((i % 2 ? "a" : "b") + std::to_string(i));
    d.Insert(inserted.back(), i);
  }
  EXPECT_EQ(d.Count(), 5000);
  // Looks keys up in upper case to show that folding still works in crowded chains.
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(d.GetInteger(vcl::UpperCase(inserted[static_cast<size_t>(i)])), i);
  // Replaces a4999, the last key inserted, so the count must not grow.
  d.Insert("A4999", -1);
  EXPECT_EQ(d.Count(), 5000);
  EXPECT_EQ(d.GetInteger("a4999"), -1);
  EXPECT_TRUE(d.Erase("a1", true));
  EXPECT_FALSE(d.HasKey("a1"));
  // An erased and reinserted key is a new entry and loses its old place, unlike a replaced one.
  d.Insert("a1", 1);
  std::vector<std::string> keys = KeysInOrder(d);
  EXPECT_EQ(keys.back(), "a1");  // "A" has the last bucket; a1 goes to the end of its chain
  EXPECT_EQ(keys.size(), 5000u);
  // The index over the keys has to go together with the entries, or the lookup below would still
  // find a1.
  d.Clear();
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_FALSE(d.HasKey("a1"));
}

// ---- Access and conversions -------------------------------------------

class DictionaryAccess : public ::testing::Test {
protected:
  // One value of each kind for the access tests: texts that do and do not read as numbers or
  // booleans, plain numbers, a nested dictionary and a list holding another one.
  void SetUp() override {
    d.Insert("s", "text");
    d.Insert("n", "12");
    d.Insert("f", "2.5");
    d.Insert("yes", "T");
    d.Insert("i", 42);
    d.Insert("neg", -2.75);
    d.Insert("half", 0.5);
    d.Insert("b", true);
    auto inner = std::make_unique<TBLDictionary>();
    // A dictionary converts to text or number through its "#text" entry, so "inner" reads as 7.
    inner->Insert("#text", "7");
    inner->Insert("deep", "found in a dictionary");
    d.Insert("inner", std::move(inner));
    // Created with true, the list owns its items, so the objects made with new below need no
    // further freeing.
    auto list = std::make_unique<vcl::TObjectList>(true);
    list->Add(new TBLDictionaryValueInteger(1));
    auto listed = new TBLDictionary();
    listed->Insert("listed", "found in a list");
    list->Add(listed);
    d.Insert("list", std::move(list));
  }

  TBLDictionary d;
};

TEST_F(DictionaryAccess, MissingKeys) {
  EXPECT_EQ(MessageOf([&] { d.Get("nothing"); }), "Key \"nothing\" not found");
  EXPECT_EQ(d.Get("nothing", true), nullptr);
  EXPECT_THROW(d.GetString("nothing"), bl::EBLException);
  EXPECT_EQ(d.GetString("nothing", "fallback"), "fallback");
  EXPECT_EQ(d.GetInteger("nothing", 5), 5);
  // -919191 as a fallback counts as no fallback at all: the call raises, where 5 above is simply
  // returned. GetDouble treats the same number alike, so neither can offer it as a real default.
  EXPECT_THROW(d.GetInteger("nothing", -919191), bl::EBLException);
  EXPECT_EQ(d.GetDouble("nothing", 1.25), 1.25);
  EXPECT_THROW(d.GetDouble("nothing", -919191.0), bl::EBLException);
  EXPECT_TRUE(d.GetBoolean("nothing", true, false));
  EXPECT_THROW(d.GetList("nothing"), bl::EBLException);
}

TEST_F(DictionaryAccess, RecursiveSearchLooksIntoDictionariesAndLists) {
  // The search stays on the top level unless recursion is asked for.
  EXPECT_FALSE(d.HasKey("deep"));
  EXPECT_TRUE(d.HasKey("DEEP", true));
  // A bool as the second argument asks for recursion, while a text there is the fallback; the last
  // call passes both.
  EXPECT_EQ(d.GetString("deep", true), "found in a dictionary");
  EXPECT_EQ(d.GetString("listed", true), "found in a list");
  EXPECT_EQ(d.GetString("missing", "none", true), "none");
}

TEST_F(DictionaryAccess, ConversionsIgnoreTheLocale) {
  // The conversions below must use a decimal point although other global settings are in force.
  GlobalSettings pinned(Settings(",", "."));
  EXPECT_EQ(d.GetString("i"), "42");
  EXPECT_EQ(d.GetString("neg"), "-2.75");
  EXPECT_EQ(d.GetString("b"), "true");
  EXPECT_EQ(d.GetString("inner"), "7");
  // A list has no text form and gives an empty string, not an error.
  EXPECT_EQ(d.GetString("list"), "");

  // The fraction is cut off towards zero: -2.75 gives -2, where rounding or flooring would give
  // -3.
  EXPECT_EQ(d.GetInteger("neg"), -2);
  EXPECT_EQ(d.GetInteger("n"), 12);
  EXPECT_EQ(d.GetInteger("inner"), 7);
  // A text that is no number raises as an integer, yet as a double it gives 0.0 further down.
  EXPECT_THROW(d.GetInteger("s"), vcl::EConvertError);
  EXPECT_EQ(MessageOf([&] { d.GetInteger("b"); }), "Value not integer");

  EXPECT_EQ(d.GetDouble("f"), 2.5);
  EXPECT_EQ(d.GetDouble("s"), 0.0);
  EXPECT_EQ(d.GetDouble("i"), 42.0);
  EXPECT_EQ(d.GetDouble("inner"), 7.0);
  EXPECT_THROW(d.GetDouble("b"), vcl::EInvalidCast);

  // "T" is accepted as true, while the unrelated word "text" is simply false.
  EXPECT_TRUE(d.GetBoolean("yes"));
  EXPECT_FALSE(d.GetBoolean("s"));
  // Any non-zero number is true; the 0.5 is not cut to an integer first.
  EXPECT_TRUE(d.GetBoolean("half"));
  EXPECT_TRUE(d.GetBoolean("i"));
  EXPECT_THROW(d.GetBoolean("list"), vcl::EInvalidCast);
  // With a fallback, a value that cannot be converted gives the fallback instead of raising.
  EXPECT_TRUE(d.GetBoolean("list", true, false));

  EXPECT_EQ(d.GetDictionary("inner")->Count(), 2);
  EXPECT_EQ(d.GetList("list")->Count(), 2);
  EXPECT_THROW(d.GetDictionary("i"), vcl::EInvalidCast);
  EXPECT_THROW(d.GetList("inner"), vcl::EInvalidCast);
}

TEST_F(DictionaryAccess, AssignCopiesDeeply) {
  // Set up with another case rule and an entry of its own, so that the test can see both being
  // replaced.
  TBLDictionary copy(103, true);
  copy.Insert("old", 1);
  copy.Assign(&d);
  EXPECT_FALSE(copy.HasKey("old"));
  EXPECT_FALSE(copy.CaseSensitive());
  // Equal dumps mean equal values in the same iteration order.
  EXPECT_EQ(copy.Dump(bl::blplJSON), d.Dump(bl::blplJSON));
  // Changes the source's nested dictionary after the copy; a shared one would show "changed" in
  // the copy too.
  d.GetDictionary("inner")->Insert("deep", "changed");
  EXPECT_EQ(copy.GetString("deep", true), "found in a dictionary");
  EXPECT_NE(copy.GetList("list"), d.GetList("list"));

  // Copying onto itself must not clear the entries before they are read.
  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), d.Count());
  TBLDictionary empty;
  copy.Assign(&empty);
  EXPECT_TRUE(copy.IsEmpty());

  int freed = 0;
  d.Insert("odd", std::make_unique<TTracked>(freed));
  // Only the known value classes can be cloned; for another one the message names the class.
  EXPECT_EQ(MessageOf([&] { copy.Assign(&d); }), "Cannot clone object \"TTracked\"");
}

TEST(DictionaryAssign, NestedDictionariesKeepTheirTable) {
  TBLDictionary source;
  // The bucket count, hash and case rule all differ from the defaults, so a clone built with
  // defaults would show at once. With folding, "x" and "X" would also shrink to one entry.
  auto inner = std::make_unique<TBLDictionary>(11, &FirstLetterHash, true);
  inner->Insert("x", 1);
  inner->Insert("X", 2);
  source.Insert("inner", std::move(inner));
  TBLDictionary copy;
  copy.Assign(&source);
  TBLDictionary* cloned = copy.GetDictionary("inner");
  EXPECT_EQ(cloned->BucketCount(), 11u);
  EXPECT_EQ(cloned->HashFunction(), &FirstLetterHash);
  EXPECT_TRUE(cloned->CaseSensitive());
  EXPECT_EQ(cloned->Count(), 2);
}

// ---- Dumps ------------------------------------------------------------

TEST(DictionaryDump, JsonIsCompactAndUsesAPoint) {
  GlobalSettings pinned(Settings(",", "."));
  TBLDictionary d;
  d.Insert("a", 1);
  d.Insert("b", "x\"y");
  // The quote inside the text is escaped and no blanks are written between the parts.
  EXPECT_EQ(d.Dump(bl::blplJSON), R"({"a":1,"b":"x\"y"})");

  TBLDictionary numbers;
  numbers.Insert("h", 0.5);
  numbers.Insert("w", 2.0);
  numbers.Insert("t", false);
  numbers.Insert("l", std::make_unique<vcl::TObjectList>(true));
  // The order is that of the buckets, h, l, t, w, and not that of insertion. 2.0 keeps its ".0" so
  // that it reads back as a double; GetString below drops it.
  EXPECT_EQ(numbers.Dump(bl::blplJSON), R"({"h":0.5,"l":[],"t":false,"w":2.0})");
  EXPECT_EQ(numbers.GetString("w"), "2");
}

TEST(DictionaryDump, XmlAndStructureForms) {
  TBLDictionary d;
  d.Insert("a", 1);
  auto inner = std::make_unique<TBLDictionary>();
  inner->Insert("t", "x\"y");
  auto list = std::make_unique<vcl::TObjectList>(true);
  list->Add(new TBLDictionaryValueBoolean(true));
  list->Add(new TBLDictionaryValueDouble(1.5));
  inner->Insert("l", std::move(list));
  d.Insert("b", std::move(inner));

  // A list is one element per item, as repeated elements read back.
  EXPECT_EQ(d.Dump(bl::blplXML), "<a>1</a><b><l>true</l><l>1.5</l><t>x&quot;y</t></b>");
  // Names the class of each value and indents two blanks per level, with texts escaped as in JSON.
  EXPECT_EQ(d.Dump(bl::blplStructure),
            "\"a\":\r\n"
            "  TBLDictionaryValueInteger(1)\r\n"
            "\"b\":\r\n"
            "  TBLDictionary(\r\n"
            "    \"l\":\r\n"
            "      TObjectList(\r\n"
            "        TBLDictionaryValueBoolean(true)\r\n"
            "        TBLDictionaryValueDouble(1.5)\r\n"
            "      )\r\n"
            "    \"t\":\r\n"
            "      TBLDictionaryValueWideString(\"x\\\"y\")\r\n"
            "  )\r\n");
}

// ---- Parser -----------------------------------------------------------

TEST(DictionaryParse, DuplicateKeysBecomeLists) {
  TBLDictionary d;
  ASSERT_TRUE(d.Parse(R"({"a":1,"a":2,"A":"three"})"));
  // The second "a" turns the entry into a list of both values. "A" folds to the same key and is
  // appended, so the list has three items and not a list inside a list.
  vcl::TObjectList* list = d.GetList("a");
  ASSERT_EQ(list->Count(), 3);
  // The items keep their own kinds: two integers and a text.
  EXPECT_EQ(dynamic_cast<TBLDictionaryValueInteger*>(list->Items(0))->value, 1);
  EXPECT_EQ(dynamic_cast<TBLDictionaryValueInteger*>(list->Items(1))->value, 2);
  EXPECT_EQ(dynamic_cast<TBLDictionaryValueWideString*>(list->Items(2))->value, "three");
}

TEST(DictionaryParse, ScalarKinds) {
  GlobalSettings pinned(Settings(",", "."));
  TBLDictionary d;
  ASSERT_TRUE(d.Parse(R"({"d":1.5,"i":15,"cap":True,"t":true,"f":false,"e":1E-5,"e2":2e20,)"
                      R"("big":3000000000,"nan":NAN,"inf":-INF,"hex":$10,"none":,"n":-7})"));
  EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(d, "d").value, 1.5);
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(d, "i").value, 15);
  // The words true and false are matched in lower case only; True is not recognised and reads as
  // the integer 0.
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(d, "cap").value, 0);
  EXPECT_TRUE(ValueAs<TBLDictionaryValueBoolean>(d, "t").value);
  EXPECT_FALSE(ValueAs<TBLDictionaryValueBoolean>(d, "f").value);
  EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(d, "e").value, 1e-5);
  EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(d, "e2").value, 2e20);
  // 3000000000 exceeds the 32-bit range, so the value becomes a double instead of wrapping.
  EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(d, "big").value, 3e9);
  EXPECT_TRUE(std::isnan(ValueAs<TBLDictionaryValueDouble>(d, "nan").value));
  EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(d, "inf").value, -std::numeric_limits<double>::infinity());
  // A dollar sign introduces hexadecimal digits, so $10 is 16.
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(d, "hex").value, 16);
  // A missing value before the comma reads as the integer 0 and does not abort the parse.
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(d, "none").value, 0);
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(d, "n").value, -7);
}

TEST(DictionaryParse, MergesAndKeepsWhatCameBeforeAFault) {
  TBLDictionary d;
  d.Insert("kept", 1);
  // Parse adds to what the dictionary holds and skips white space before the opening brace.
  EXPECT_TRUE(d.Parse("  \r\n\t{ \"a\" : [ 1 , { \"b\" : \"c\" } ] }"));
  EXPECT_EQ(d.GetInteger("kept"), 1);
  EXPECT_EQ(d.GetString("b", true), "c");

  TBLDictionary partial;
  // The colon after "y" is missing. Parse answers false there, keeps the finished "x" and does not
  // reach "z".
  EXPECT_FALSE(partial.Parse(R"({"x":1,"y" 2,"z":3})"));
  EXPECT_EQ(partial.GetInteger("x"), 1);
  EXPECT_FALSE(partial.HasKey("z"));

  // None of these has an object or an element at the start, so nothing may be stored, not even
  // from the valid object after the x.
  for (const char* text : {"", "   ", "x{\"a\":1}", "[1,2]", "\"a\""}) {
    TBLDictionary none;
    EXPECT_FALSE(none.Parse(text)) << text;
    EXPECT_TRUE(none.IsEmpty()) << text;
  }

  bl::TBLDictionaryParser parser("{\"a\":1}");
  // Used directly, the parser hands back a new dictionary owned by the caller instead of filling
  // an existing one.
  std::unique_ptr<TBLDictionary> fresh = parser.Parse();
  EXPECT_FALSE(parser.Aborted());
  EXPECT_EQ(parser.Lang(), bl::blplJSON);
  EXPECT_EQ(fresh->GetInteger("a"), 1);
}

TEST(DictionaryParse, XmlElementsAttributesAndText) {
  TBLDictionary d;
  ASSERT_TRUE(d.Parse("<r x=\"1\"><c>t</c></r>"));
  TBLDictionary* r = d.GetDictionary("r");
  // An attribute is a text entry directly in its element's dictionary, while child elements and
  // text go one level down into "#content".
  EXPECT_EQ(r->GetString("x"), "1");
  EXPECT_TRUE(r->HasKey("#content"));
  TBLDictionary* c = r->GetDictionary("#content")->GetDictionary("c");
  // The text of c is reached through its own "#content", under "#text".
  EXPECT_EQ(c->GetDictionary("#content")->GetString("#text"), "t");
  EXPECT_EQ(d.GetString("r", true), "t");

  TBLDictionary mixed;
  // Either quote may enclose an attribute, an empty one is kept, and white space between elements
  // at the top level is no fault.
  ASSERT_TRUE(mixed.Parse("<a k='v' empty=\"\" />  <b>one <i/> two</b><b>2</b>"));
  EXPECT_EQ(mixed.GetDictionary("a")->GetString("k"), "v");
  EXPECT_EQ(mixed.GetDictionary("a")->GetString("empty"), "");
  vcl::TObjectList* bs = mixed.GetList("b");
  ASSERT_EQ(bs->Count(), 2);
  // The text on both sides of the <i/> is joined into one entry, with the blank before and the
  // blank after it both kept.
  EXPECT_EQ(dynamic_cast<TBLDictionary*>(bs->Items(0))->GetString("#text", true), "one  two");
}

// A close tag must close the element open at that point: one naming
// another element, one without its ">" and one that closes nothing are
// faults, and none of their characters turns into text.
TEST(DictionaryParse, XmlCloseTagsMustMatchTheirElement) {
  const char* const malformed[] = {
      "<a><b>1</b></c>",       // closes an element never opened
      "<a><b>1</a></b>",       // crossed
      "<a>1</A>",              // names compare exactly
      "<a>1</a",               // no ">"
      "<a>1</a x>",            // more than the name
      "<a>1</a></a>",          // closes nothing
      "<a>1</a>text</b>",
      "<a><b>1</b>",           // never closed
      "<a:b>1</a:c>",
  };
  for (const char* text : malformed) {
    TBLDictionary d;
    EXPECT_FALSE(d.Parse(text)) << text;
    // A closing tag taken for text would leave its ">" in the dump, so none may appear, whatever
    // the failed parse kept.
    EXPECT_EQ(d.Dump(bl::blplJSON).find('>'), std::string::npos) << text << " gave " << d.Dump(bl::blplJSON);
  }
  // The element that was read before the fault keeps its text.
  TBLDictionary d;
  // Here b is complete before </c> fails, so its "1" must be there, and a must have gained no text
  // from the faulty tag.
  EXPECT_FALSE(d.Parse("<a><b>1</b></c>"));
  EXPECT_EQ(d.GetDictionary("a")->GetDictionary("#content")->GetString("b", true), "1");
  EXPECT_FALSE(d.GetDictionary("a")->GetDictionary("#content")->HasKey("#text"));

  // Well-formed texts with matching tags, blanks before ">" and prefixes.
  for (const char* text : {"<a><b>1</b></a>", "<a>1</a >", "<x:a><x:b/></x:a>", "<a><a>1</a></a>"}) {
    // The last text nests an element inside one of the same name, where each closing tag must
    // close the inner one first.
    TBLDictionary ok;
    EXPECT_TRUE(ok.Parse(text)) << text;
  }
}

// A metadata packet gathered to hold many XML features at once: processing instructions before and
// after, a comment, prefixed names, attributes spread over lines, repeated elements, named and
// numeric entities and a value ending in a backslash. It also serves as one of the round-trip
// documents.
const char* const kXmp =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tolvane 1.0\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <!-- written by hand for the tests -->\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    tiff:Orientation=\"6\" tiff:XResolution=\"300/1\">\n"
    "   <dc:creator>\n"
    "    <rdf:Seq>\n"
    "     <rdf:li>Ann O&apos;Neil</rdf:li>\n"
    "     <rdf:li>Bo &amp; Co</rdf:li>\n"
    "    </rdf:Seq>\n"
    "   </dc:creator>\n"
    "   <dc:title>\n"
    "    <rdf:Alt>\n"
    "     <rdf:li xml:lang=\"x-default\">1 &lt; 2 &#x2014; &quot;caf&#233;&quot;</rdf:li>\n"
    "    </rdf:Alt>\n"
    "   </dc:title>\n"
    "   <tiff:Make>C:\\Camera\\</tiff:Make>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

TEST(DictionaryParse, XmpPacket) {
  TBLDictionary d;
  ASSERT_TRUE(d.Parse(kXmp));
  // The two processing instructions share a name and so become a list, as repeated elements do.
  vcl::TObjectList* packets = d.GetList("xpacket");
  ASSERT_EQ(packets->Count(), 2);
  EXPECT_EQ(dynamic_cast<TBLDictionary*>(packets->Items(0))->GetString("begin"), "\xEF\xBB\xBF");
  EXPECT_EQ(dynamic_cast<TBLDictionary*>(packets->Items(1))->GetString("end"), "w");

  EXPECT_EQ(d.GetDictionary("x:xmpmeta")->GetString("x:xmptk"), "Tolvane 1.0");
  // The attribute lies several levels down and is stored as text, so this combines a recursive
  // search with a conversion.
  EXPECT_EQ(d.GetInteger("tiff:Orientation", true), 6);
  EXPECT_EQ(d.GetString("tiff:XResolution", true), "300/1");
  // A backslash has no special meaning in XML, so the one before the closing tag stays too.
  EXPECT_EQ(d.GetString("tiff:Make", true), "C:\\Camera\\");

  // Two rdf:li elements make a list. The title below has a single one, which stays a dictionary,
  // so callers must be ready for both.
  vcl::TObjectList* creators = d.GetDictionary("dc:creator", true)->GetList("rdf:li", true);
  ASSERT_EQ(creators->Count(), 2);
  EXPECT_EQ(dynamic_cast<TBLDictionary*>(creators->Items(0))->GetString("#text", true), "Ann O'Neil");
  EXPECT_EQ(dynamic_cast<TBLDictionary*>(creators->Items(1))->GetString("#text", true), "Bo & Co");

  TBLDictionary* title = d.GetDictionary("dc:title", true)->GetDictionary("rdf:li", true);
  EXPECT_EQ(title->GetString("xml:lang"), "x-default");
  // Numeric entities come out as UTF-8: &#x2014; as three bytes and &#233; as two.
  EXPECT_EQ(title->GetString("#text", true), "1 < 2 \xE2\x80\x94 \"caf\xC3\xA9\"");
}

// ---- Round trips ------------------------------------------------------

const char* const kAwkwardTexts[] = {
    "C:\\dir\\",          // a trailing backslash once swallowed every later entry
    "\\",
    "\\\"",
    "say \"hi\"",
    "a\\\"b",
    "literal \\n and \\u0041",
    "line\nbreak\ttab\rreturn\b\f",
    "\x01\x1F control",
    "  blanks at both ends  ",
    "markup <a href=\"x\">&amp;</a> & > <",
    "caf\xC3\xA9 \xF0\x9F\x98\x80",
    "",
};

TEST(DictionaryRoundTrip, TextsSurviveJsonAndXml) {
  for (const char* text : kAwkwardTexts) {
    TBLDictionary d;
    d.Insert("v", text);
    // A neighbour for the awkward text: if its end were misread, this entry would be swallowed or
    // damaged.
    d.Insert("w", 1);
    // The same text as a key, since keys need the same escaping as values.
    d.Insert(text, "as a key");

    TBLDictionary json;
    ASSERT_TRUE(json.Parse(d.Dump(bl::blplJSON))) << d.Dump(bl::blplJSON);
    EXPECT_EQ(json.Count(), 3) << text;
    EXPECT_EQ(json.GetString("v"), text);
    EXPECT_EQ(json.GetInteger("w"), 1) << text;
    EXPECT_EQ(json.GetString(text), "as a key");

    if (*text == 0) continue;  // an XML element with no text has no "#text"
    // XML gets the text as a value only, in a dictionary of its own.
    TBLDictionary one;
    one.Insert("v", text);
    TBLDictionary xml;
    ASSERT_TRUE(xml.Parse(one.Dump(bl::blplXML))) << one.Dump(bl::blplXML);
    EXPECT_EQ(xml.GetString("v"), text);
  }
}

TEST(DictionaryRoundTrip, NumbersKeepKindAndValue) {
  GlobalSettings pinned(Settings(",", "."));
  // Chosen for risky spellings: tiny and huge exponents, 3e9 beyond the integer range, 2.0 that
  // could be mistaken for an integer, many digits, and 0.1, which has no exact binary form.
  const double doubles[] = {1e-5, 1e20, -2.5e-300, 3e9, 2.0, -0.125, 123456789012345.0, 0.1};
  TBLDictionary d;
  for (size_t i = 0; i < std::size(doubles); ++i) d.Insert("d" + std::to_string(i), doubles[i]);
  d.Insert("nan", std::numeric_limits<double>::quiet_NaN());
  d.Insert("inf", std::numeric_limits<double>::infinity());
  // The digits of the lowest integer without their sign, 2147483648, do not fit in 32 bits, so the
  // sign has to be taken into account when reading them.
  d.Insert("imin", std::numeric_limits<int32_t>::min());
  d.Insert("imax", std::numeric_limits<int32_t>::max());

  TBLDictionary back;
  ASSERT_TRUE(back.Parse(d.Dump(bl::blplJSON))) << d.Dump(bl::blplJSON);
  for (size_t i = 0; i < std::size(doubles); ++i) {
    // ValueAs also checks the class, so a double that came back as an integer fails even when the
    // number is equal.
    EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(back, "d" + std::to_string(i)).value, doubles[i]);
  }
  // NaN is unequal to itself, so EXPECT_EQ cannot be used here.
  EXPECT_TRUE(std::isnan(ValueAs<TBLDictionaryValueDouble>(back, "nan").value));
  EXPECT_EQ(ValueAs<TBLDictionaryValueDouble>(back, "inf").value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(back, "imin").value, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ValueAs<TBLDictionaryValueInteger>(back, "imax").value, std::numeric_limits<int32_t>::max());
}

TEST(DictionaryRoundTrip, NestedAndEmptyListsAndObjects) {
  const char* text = R"({"e":[],"o":{},"m":[[],[1,[2,"x"]],{"k":[]},[[]]],"s":["a"]})";
  TBLDictionary d;
  ASSERT_TRUE(d.Parse(text));
  EXPECT_EQ(d.GetList("e")->Count(), 0);
  EXPECT_TRUE(d.GetDictionary("o")->IsEmpty());
  vcl::TObjectList* m = d.GetList("m");
  ASSERT_EQ(m->Count(), 4);
  // The empty list in m stays an item, and the last item, [[]], is a list with one empty list in
  // it; neither may collapse.
  EXPECT_EQ(dynamic_cast<vcl::TObjectList*>(m->Items(0))->Count(), 0);
  EXPECT_EQ(dynamic_cast<vcl::TObjectList*>(m->Items(3))->Count(), 1);

  // Comparing a second dump with the first catches anything that reading back would lose or
  // reorder.
  std::string once = d.Dump(bl::blplJSON);
  TBLDictionary again;
  ASSERT_TRUE(again.Parse(once));
  EXPECT_EQ(again.Dump(bl::blplJSON), once);
}

// Texts of the writer that escaped only the quote still read as they did,
// wherever that reading was unambiguous.
TEST(DictionaryRoundTrip, OldTextsStillLoad) {
  struct Case {
    const char* json;
    const char* value;
  };
  // A backslash that forms no valid escape makes the parser take the whole text as it stands, so
  // the \n in C:\new\dir is not a line break. A raw tab has the same effect: the \n after it stays
  // a backslash and an n.
  const Case cases[] = {
      {R"({"v":"say \"hi\"","w":1})", "say \"hi\""},
      {R"({"v":"C:\dir\file","w":1})", "C:\\dir\\file"},
      {R"({"v":"C:\new\dir","w":1})", "C:\\new\\dir"},  // \d is no escape: the whole text is old
      {R"({"v":"a\\"b","w":1})", "a\\\"b"},             // old form of a backslash before a quote
      {"{\"v\":\"raw\ttab \\n\",\"w\":1}", "raw\ttab \\n"},
      {"{'v':\"single-quoted key\",\"w\":1}", "single-quoted key"},
  };
  for (const Case& c : cases) {
    TBLDictionary d;
    ASSERT_TRUE(d.Parse(c.json)) << c.json;
    EXPECT_EQ(d.GetString("v"), c.value) << c.json;
    // Proves that the value before it ended at the right quote and the parse went on.
    EXPECT_EQ(d.GetInteger("w"), 1) << c.json;
  }

  // The old XML writer put a backslash before a quote; XML keeps it.
  TBLDictionary xml;
  // Before the quote the backslash is ordinary XML text, so both characters are kept.
  ASSERT_TRUE(xml.Parse(R"(<v>x\"y</v>)"));
  EXPECT_EQ(xml.GetString("v"), "x\\\"y");
}

// Valid documents of both forms, plain and awkward.
const char* const kDocuments[] = {
    R"({})",
    R"({"a":1,"b":-2147483648,"c":2147483647,"d":0.5,"e":-0.0,"f":1e300,"g":true,"h":false})",
    R"({"s":"","t":"tab\there \"q\" back\\slash \u0000 \u00e9 \ud83d\ude00","u":"C:\\dir\\"})",
    R"({"l":[],"m":[1,"two",3.5,[],{},[[{"deep":[true]}]]],"o":{"p":{"q":{}}}})",
    R"({"a":1,"a":{"x":2},"A":[3],"B":[],"b":[4]})",
    R"({"#text":"t","#content":{"x":"y"},"":{"":""}," ":"blank key","<&>":"markup"})",
    "<a/>",
    "<a></a>",
    "<a>text</a>",
    "<a x=\"1\" y='two' z=\"\">  padded  <b/>tail</a>",
    "<r><i>1</i><i>2</i><i k=\"v\"/><j/><i><i>nested</i></i></r>",
    "<?xml version=\"1.0\"?><r><!-- note --><c>&lt;&amp;&gt;&quot;&apos;&#233;&#x1F600;</c></r><?pi a=\"b\"?>",
    "<a>&#32;ends in blanks&#32;</a><b>&#0;&#9;&#10;&#13;</b>",
    "<n:s-p.x_y a:b=\"c\"/>",
    "<=\"nameless\" k=\"v\"/><>text</>",
    "<#text/>outer<#content>x</#content><a #content=\"attribute\"/>",
    "<a/><A>case folds into a list</A>",
    "<?\?><!-- the text comes first -->",
    "<!---->text before <a/>",
    kXmp,
};

// Parse -> write -> parse gives the same dictionary in both forms. XML
// written from any dictionary reads back (its kinds and shape become XML's)
// and from then on stays the same.
TEST(DictionaryRoundTrip, VariedDocumentsReadBackTheSame) {
  for (const char* text : kDocuments) {
    TBLDictionary d;
    ASSERT_TRUE(d.Parse(text)) << text;
    // The parser already knows the form from the text when constructed; no Parse is needed to ask
    // for it.
    const bool xml = bl::TBLDictionaryParser(text).Lang() == bl::blplXML;

    const std::string json = d.Dump(bl::blplJSON);
    TBLDictionary fromJson;
    ASSERT_TRUE(fromJson.Parse(json)) << json;
    // JSON keeps kinds and shape, so documents of both forms must come back equal after one pass.
    EXPECT_TRUE(bl::SameContents(d, fromJson)) << text << "\n" << json;

    const std::string written = d.Dump(bl::blplXML);
    TBLDictionary fromXml;
    ASSERT_TRUE(fromXml.Parse(written)) << text << "\n" << written;
    // An XML source must come back equal at once. A JSON one changes on its first pass through
    // XML, numbers becoming texts for instance, so only the first and second readings are
    // compared.
    if (xml) {
      EXPECT_TRUE(bl::SameContents(d, fromXml)) << text << "\n" << written;
      EXPECT_EQ(written, fromXml.Dump(bl::blplXML)) << text;
    } else {
      TBLDictionary again;
      ASSERT_TRUE(again.Parse(fromXml.Dump(bl::blplXML))) << text;
      EXPECT_TRUE(bl::SameContents(fromXml, again)) << text << "\n" << written;
    }
  }
}

TEST(DictionaryRoundTrip, SameContentsComparesValuesNotOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Kind counts as well as value: 1, 1.0, "1" and true all differ. NaN matches NaN and 0.0 differs
  // from -0.0, so a plain == on doubles would give the wrong answer for both. Order matters in
  // lists but not among keys.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", R"({"b":"x","a":1})", true},
      {R"({"a":1})", R"({"A":1})", true},  // keys fold, as the dictionaries look them up
      {R"({"a":NAN})", R"({"a":NAN})", true},
      {R"({"a":{"b":[1,{"c":2.5}]}})", R"({"a":{"b":[1,{"c":2.5}]}})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":0.0})", R"({"a":-0.0})", false},
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({"a":true})", R"({"a":1})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":[1]})", R"({"a":[1,1]})", false},
      {R"({"a":{"b":[1,{"c":2.5}]}})", R"({"a":{"b":[1,{"c":2.25}]}})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":{}})", R"({"a":[]})", false},
  };
  for (const Case& c : cases) {
    TBLDictionary a, b;
    ASSERT_TRUE(a.Parse(c.a)) << c.a;
    ASSERT_TRUE(b.Parse(c.b)) << c.b;
    EXPECT_EQ(bl::SameContents(a, b), c.same) << c.a << " / " << c.b;
    // Asked both ways because a one-way lookup would pass {"a":1} against {"a":1,"b":1}.
    EXPECT_EQ(bl::SameContents(b, a), c.same) << c.b << " / " << c.a;
  }
  // Two keys of a case-sensitive table may find one entry of a folding one.
  TBLDictionary sensitive(103, true), folding;
  // Both tables hold two entries, and "a" and "A" each find the folding table's "a" with an equal
  // value. Equal counts and successful lookups are therefore not enough; "b" is left without a
  // partner.
  sensitive.Insert("a", 1);
  sensitive.Insert("A", 1);
  folding.Insert("a", 1);
  folding.Insert("b", 1);
  EXPECT_FALSE(bl::SameContents(sensitive, folding));
  EXPECT_FALSE(bl::SameContents(folding, sensitive));
}

// At the deepest nesting the parser takes, in every shape, what it read
// writes and reads back the same in both forms, one level more is refused,
// and what a failed parse leaves can still be written.
TEST(DictionaryRoundTrip, AtTheDepthLimit) {
  using Shape = std::string (*)(int);
  struct Case {
    const char* name;
    Shape shape;
    int expected;  // deepest n taken, 0 where not pinned
  };
  // Each shape writes a text nested n deep; objects with n = 3 gives {"a":{"a":{"a":1}}}. The
  // pinned numbers follow from a limit of 512: the root is one level and an element with content
  // two, so 255 elements with text need 511 and 256 would need 513. An empty innermost element
  // takes a single level, which makes 1 + 2 * 255 + 1 = 512 and allows 256.
  const Case cases[] = {
      {"objects",
       [](int n) {
         std::string s;
         for (int i = 1; i < n; ++i) s += "{\"a\":";
         s += "{\"a\":1}";
         return s + std::string(static_cast<size_t>(n - 1), '}');
       },
       512},
      {"arrays",
       [](int n) {
         return "{\"r\":" + std::string(static_cast<size_t>(n - 1), '[') + std::string(static_cast<size_t>(n - 1), ']') +
                "}";
       },
       512},
      {"repeated key after a deep value",
       [](int n) {
         std::string s;
         for (int i = 1; i < n; ++i) s += "{\"a\":";
         s += "{\"a\":1}";
         for (int i = 1; i < n; ++i) s += ",\"a\":2}";
         return s;
       },
       0},
      {"repeated key before a deep value",
       [](int n) {
         std::string s;
         for (int i = 1; i < n; ++i) s += "{\"a\":1,\"a\":";
         s += "{\"a\":1}";
         return s + std::string(static_cast<size_t>(n - 1), '}');
       },
       0},
      {"elements with text",
       [](int n) {
         std::string s;
         for (int i = 0; i < n; ++i) s += "<a>";
         s += "x";
         for (int i = 0; i < n; ++i) s += "</a>";
         return s;
       },
       255},
      {"empty innermost element",
       [](int n) {
         std::string s;
         for (int i = 1; i < n; ++i) s += "<a k=\"v\">";
         s += "<?p q=\"r\"?><a/>";
         for (int i = 1; i < n; ++i) s += "</a>";
         return s;
       },
       256},
      {"repeated element after a deep one",
       [](int n) {
         std::string s;
         for (int i = 0; i < n; ++i) s += "<a>";
         s += "x";
         for (int i = 0; i < n; ++i) s += "</a><a/>";
         return s;
       },
       0},
      {"repeated element before a deep one",
       [](int n) {
         std::string s;
         for (int i = 0; i < n; ++i) s += "<a/><a>";
         s += "x";
         for (int i = 0; i < n; ++i) s += "</a>";
         return s;
       },
       0},
  };
  const int limit = bl::TBLDictionaryParser::MaxDepth;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int deepest = 0;
    // Goes one past the limit so that a refusal is met, and stops at the first one, which leaves
    // the last accepted depth in deepest.
    for (int n = 1; n <= limit + 1; ++n) {
      TBLDictionary d;
      const bool taken = d.Parse(c.shape(n));
      // Whatever a parse leaves, taken or not, can be written.
      std::string json;
      ASSERT_NO_THROW(json = d.Dump(bl::blplJSON)) << n;
      if (!taken) break;
      deepest = n;
    }
    // Guards against a shape that fails from the start, for which the checks below would prove
    // little.
    ASSERT_GT(deepest, 1);
    ASSERT_LE(deepest, limit);
    if (c.expected != 0) {
      EXPECT_EQ(deepest, c.expected);
    }

    TBLDictionary d;
    // Builds the deepest accepted text again, because the loop's last dictionary may come from the
    // refused one.
    const std::string text = c.shape(deepest);
    ASSERT_TRUE(d.Parse(text));
    // The shapes begin with either "<" or "{", so the first character tells the form.
    const bool xml = text[0] == '<';
    TBLDictionary fromJson;
    ASSERT_TRUE(fromJson.Parse(d.Dump(bl::blplJSON)));
    EXPECT_TRUE(bl::SameContents(d, fromJson));
    if (xml) {
      TBLDictionary fromXml;
      ASSERT_TRUE(fromXml.Parse(d.Dump(bl::blplXML)));
      EXPECT_TRUE(bl::SameContents(d, fromXml));
    } else {
      // In XML each object becomes an element of two levels: at this depth
      // the writer refuses rather than write what would not read back.
      EXPECT_THROW(d.Dump(bl::blplXML), bl::EBLException);
    }
  }
}

// A dictionary built deeper than the parser reads is not written in a form
// the parser reads; the listing for people is still written.
TEST(DictionaryDump, RefusesWhatWouldNotReadBack) {
  const int limit = bl::TBLDictionaryParser::MaxDepth;
  // Builds a given number of dictionaries, one inside the other under "a", with a text in the
  // innermost: chain(3) is {"a":{"a":{"v":"leaf"}}}.
  auto chain = [](int levels) {
    auto root = std::make_unique<TBLDictionary>();
    TBLDictionary* at = root.get();
    for (int i = 1; i < levels; ++i) {
      auto next = std::make_unique<TBLDictionary>();
      // Insert takes the ownership away, so the raw pointer is fetched first for stepping down
      // into the new level.
      TBLDictionary* raw = next.get();
      at->Insert("a", std::move(next));
      at = raw;
    }
    at->Insert("v", "leaf");
    return root;
  };
  std::unique_ptr<TBLDictionary> fits = chain(limit);
  TBLDictionary back;
  ASSERT_TRUE(back.Parse(fits->Dump(bl::blplJSON)));
  EXPECT_TRUE(bl::SameContents(*fits, back));

  // Merging a repeated key into a dictionary already at the limit fails
  // rather than push the old value a level down into a list.
  std::unique_ptr<TBLDictionary> full = chain(limit);
  EXPECT_FALSE(full->Parse("{\"a\":1}"));
  // The failed merge must leave the dictionary no deeper than before, so it can still be written.
  EXPECT_NO_THROW(full->Dump(bl::blplJSON));
  // With one level to spare, the old value may move down into the list, which then holds it and
  // the 1.
  std::unique_ptr<TBLDictionary> roomy = chain(limit - 1);
  EXPECT_TRUE(roomy->Parse("{\"a\":1}"));
  EXPECT_EQ(roomy->GetList("a")->Count(), 2);

  std::unique_ptr<TBLDictionary> deep = chain(limit + 1);
  EXPECT_THROW(deep->Dump(bl::blplJSON), bl::EBLException);
  EXPECT_THROW(deep->Dump(bl::blplXML), bl::EBLException);
  EXPECT_FALSE(deep->Dump(bl::blplStructure).empty());

  // In XML, dictionaries that are no elements take two levels each: the
  // deepest chain written reads back.
  int written = 0;
  // Grows the chain until the writer refuses; each one written must also read back down to its
  // leaf.
  for (int levels = 2; levels <= limit; ++levels) {
    try {
      std::string xml = chain(levels)->Dump(bl::blplXML);
      TBLDictionary fromXml;
      ASSERT_TRUE(fromXml.Parse(xml)) << levels;
      EXPECT_EQ(fromXml.GetString("v", true), "leaf");
      written = levels;
    } catch (const bl::EBLException&) {
      break;
    }
  }
  // At two levels per dictionary about half the limit can be written: with a limit of 512 the
  // result must lie between 255 and 257.
  EXPECT_GE(written, limit / 2 - 1);
  EXPECT_LE(written, limit / 2 + 1);
}

// ---- Hostile input ----------------------------------------------------

TEST(DictionaryHostile, NestingIsCapped) {
  // Repeats the opening part, then puts the inner text once, then repeats the closing part. An
  // empty closing part gives text that is never closed.
  auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const int limit = bl::TBLDictionaryParser::MaxDepth;
  TBLDictionary ok;
  // The object put around the outside adds one level to the limit - 1 inside it, which reaches the
  // limit exactly.
  EXPECT_TRUE(ok.Parse(nested(limit - 1, "{\"a\":", "1", "}").insert(0, "{\"r\":") + "}"));
  const TBLDictionary* level = ok.GetDictionary("r");
  // "r" is the first of the limit - 1 inner objects, so limit - 2 further steps lead to the
  // innermost.
  for (int i = 0; i < limit - 2; ++i) level = level->GetDictionary("a");
  EXPECT_EQ(level->GetInteger("a"), 1);
  EXPECT_TRUE(TBLDictionary().Parse("{\"r\":" + nested(limit - 1, "[", "", "]") + "}"));
  // An element is two levels (its attributes and its content).
  EXPECT_TRUE(TBLDictionary().Parse(nested((limit - 1) / 2, "<a>", "x", "</a>")));
  EXPECT_TRUE(TBLDictionary().Parse(nested((limit - 2) / 2, "<a>", "<a/>", "</a>")));

  // The first four go just over the limit in each form. The others open 200000 levels, where a
  // parser recursing without a cap could exhaust the call stack.
  const std::string deep[] = {
      "{\"r\":" + nested(limit, "[", "", "]") + "}",
      nested(limit + 1, "{\"a\":", "1", "}"),
      nested((limit + 1) / 2, "<a>", "x", "</a>"),
      nested(limit / 2, "<a>", "<a/>", "</a>"),
      "{\"r\":" + nested(200000, "[", "", ""),
      nested(200000, "{\"a\":", "", ""),
      nested(200000, "<a>", "", ""),
  };
  for (const std::string& text : deep) {
    TBLDictionary d;
    // Reports the size only, as the longest of these texts has a million characters.
    EXPECT_FALSE(d.Parse(text)) << text.size();
  }
}

TEST(DictionaryHostile, MalformedTextFailsCleanly) {
  const char* texts[] = {
      "{\"a", "{\"a\":\"unterminated", "{\"a\":[1,2", "{\"a\":1,,}", "{\"a\" 1}", "{:1}", "{\"a\":1}}}",
      "{\"a\":\"\\", "{\"a\":\"\\u12\"}", "{\"a\":\"\\uD800\"}", "<a", "<a b>", "<a b=>", "<a b=\"c>",
      "<a></b>", "<!-- open", "<?pi", "<a/", "<\"x\">", "< >", "<a>&#xFFFFFFFFF;&#0;&#55296;&bogus;</a>",
      "{\"\xFF\xFE\":\"\xC3\"}",
  };
  for (const char* text : texts) {
    TBLDictionary d;
    // Whether a text is accepted is left open. What counts is that the call returns and, when it
    // succeeds, that the JSON written from it can be parsed.
    bool ok = d.Parse(text);
    TBLDictionary again;
    if (ok) {
      EXPECT_TRUE(again.Parse(d.Dump(bl::blplJSON))) << text;
    }
    // Runs after refused texts as well, so a partly filled dictionary must be fit for writing.
    d.Dump(bl::blplXML);
    d.Dump(bl::blplStructure);
  }
  TBLDictionary lone;
  // The x separates the two halves of a surrogate pair, so neither has a partner and each turns
  // into the replacement character U+FFFD.
  ASSERT_TRUE(lone.Parse("{\"a\":\"\\uD800x\\uDC00\"}"));
  EXPECT_EQ(lone.GetString("a"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

// Random cuts and changes of valid documents: the parser may fail but never
// crash, and whatever it accepted dumps to JSON that reads back the same.
TEST(DictionaryHostile, FuzzedDocumentsNeverCrash) {
  TBLDictionary sample;
  sample.Insert("text", "C:\\dir\\ \"q\" \n\x01");
  sample.Insert("n", 3);
  sample.Insert("x", 1e-5);
  sample.Insert("b", true);
  // Adds nested lists and a repeated key to the values above, so that the sample covers more of
  // the writer.
  ASSERT_TRUE(sample.Parse(R"({"list":[[],[1,{"in":"\\"}],{}],"obj":{"k":"v","k":2}})"));
  std::vector<std::string> seeds = {sample.Dump(bl::blplJSON), sample.Dump(bl::blplXML)};
  // The documents join the two dumps, so edits start from valid text in both forms.
  seeds.insert(seeds.end(), std::begin(kDocuments), std::end(kDocuments));
  // Mostly characters with a meaning in JSON or XML, so an edit is likely to hit the syntax and
  // not just the content.
  const std::string alphabet = "{}[]<>/?=:,\"'\\ \t\n!-&#;xu0aE.aA";

  std::mt19937 random(20240607);
  // Draws an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for an
  // unsigned zero.
  auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  int accepted = 0;
  for (int round = 0; round < 6000; ++round) {
    // Takes the seeds in turn, so each gets about the same number of the 6000 rounds.
    std::string text = seeds[static_cast<size_t>(round) % seeds.size()];
    int edits = 1 + static_cast<int>(pick(4));
    // An edit can cut the text down to nothing, and pick needs a non-empty one, so the loop stops
    // there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = pick(text.size());
      switch (pick(5)) {
        case 0: text.resize(at); break;
        case 1: text[at] = alphabet[pick(alphabet.size())]; break;
        case 2: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        // Removes one to eight characters; near the end erase takes only what is left.
        case 3: text.erase(at, 1 + pick(8)); break;
        default: text[at] = static_cast<char>(pick(256)); break;
      }
    }
    TBLDictionary d;
    // A refusal is a fine outcome here; only accepted texts go on to the comparisons.
    if (!d.Parse(text)) continue;
    ++accepted;
    std::string json = d.Dump(bl::blplJSON);
    TBLDictionary back;
    ASSERT_TRUE(back.Parse(json)) << text << "\n" << json;
    // Beyond equal contents, the second dump must match the first byte for byte.
    ASSERT_EQ(back.Dump(bl::blplJSON), json) << text;
    ASSERT_TRUE(bl::SameContents(d, back)) << text << "\n" << json;
    std::string xml = d.Dump(bl::blplXML);
    TBLDictionary fromXml;
    ASSERT_TRUE(fromXml.Parse(xml)) << text << "\n" << xml;
    // As with the fixed documents, a JSON text takes on XML's kinds first, so it is compared from
    // its first XML reading onwards.
    if (bl::TBLDictionaryParser(text).Lang() == bl::blplXML) {
      ASSERT_TRUE(bl::SameContents(d, fromXml)) << text << "\n" << xml;
    } else {
      TBLDictionary again;
      ASSERT_TRUE(again.Parse(fromXml.Dump(bl::blplXML)));
      ASSERT_TRUE(bl::SameContents(again, fromXml)) << text << "\n" << xml;
    }
    d.Dump(bl::blplStructure);
  }
  // Without this the test would also pass if the parser refused everything and none of the checks
  // above ran.
  EXPECT_GT(accepted, 100);
}

// ---- StringMurmurHash -------------------------------------------------

TEST(StringMurmurHash, KnownValuesAndItsSkippedUnits) {
  // The value is too large for a signed 32-bit literal, so it is written unsigned and cast.
  const int32_t seed = static_cast<int32_t>(0x9747B28Cu);
  EXPECT_EQ(bl::StringMurmurHash(u"abc", seed), 0x1C94221Bu);
  EXPECT_EQ(bl::StringMurmurHash(u"abcdefgh", seed), 0xA70E64B7u);
  EXPECT_EQ(bl::StringMurmurHash(u"", seed), 0x106E08D9u);
  // The narrow overload must agree with the UTF-16 one.
  EXPECT_EQ(bl::StringMurmurHash("abc", seed), 0x1C94221Bu);
  // Units 3, 4, 7 and 8 never enter the main loop.
  EXPECT_EQ(bl::StringMurmurHash(u"abXYefZW", seed), 0xA70E64B7u);
  // Here the fifth unit differs, which does enter the hash, so the result has to change.
  EXPECT_NE(bl::StringMurmurHash(u"abcdxfgh", seed), 0xA70E64B7u);
  EXPECT_NE(bl::StringMurmurHash(u"abc", 0), 0x1C94221Bu);
  // The narrow text is UTF-8 and must hash as the same UTF-16 units, the last character being a
  // surrogate pair there.
  EXPECT_EQ(bl::StringMurmurHash("caf\xC3\xA9 \xF0\x9F\x98\x80", seed), bl::StringMurmurHash(u"caf\u00E9 \U0001F600", seed));
}

}  // namespace
