/*
 * Puts the pointer list, the owning object list and the string list through edits, sorting,
 * searching, text conversion and bad calls. A typical test fills a list, changes it step by step,
 * then copies the whole of it out with Contents and compares that with a literal vector, so order,
 * length and items are checked at once. Errors are checked by type and often by exact message.
 * Ownership is checked through a counter that Counted raises in its destructor. Steps within a
 * test build on each other, so an inserted or moved call shifts the indexes and counts expected
 * further down.
 */
#include "platform/rtl/lists.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace {

using vcl::TList;
using vcl::TObjectList;
using vcl::TStringList;

// Distinct fake pointers; TList never dereferences them.
void* P(intptr_t n) { return reinterpret_cast<void*>(n * 16); }

// Reads through Count and Items, the lists' own public access, and keeps null items, so a gap left
// by an edit shows up in the comparison.
std::vector<void*> Contents(const TList& list) {
  std::vector<void*> result;
  for (int i = 0; i < list.Count(); ++i) result.push_back(list.Items(i));
  return result;
}

std::vector<std::string> Contents(const TStringList& list) {
  std::vector<std::string> result;
  for (int i = 0; i < list.Count(); ++i) result.push_back(list.Strings(i));
  return result;
}

// Records every notification as "+n", "-n" (deleted) or "~n" (extracted).
class LoggingList : public TList {
public:
  // Grows until a test clears it. Read it while the list is alive: once destruction reaches the
  // TList part, a virtual call no longer arrives at this class's Notify.
  std::vector<std::string> Log;

protected:
  // Dividing by 16 undoes P, so adding P(3) is logged as "+3" and extracting it as "~3".
  void Notify(void* Ptr, vcl::TListNotification Action) override {
    const char* sign = Action == vcl::lnAdded ? "+" : (Action == vcl::lnDeleted ? "-" : "~");
    Log.push_back(sign + std::to_string(reinterpret_cast<intptr_t>(Ptr) / 16));
  }
};

// ---------------------------------------------------------------- TList

TEST(List, IndexErrorsNameTheIndex) {
  // Three items make 0 to 2 the valid indexes. Insert also takes 3, which appends, so its failing
  // case has to use 4.
  TList list;
  list.Add(P(1));
  list.Add(P(2));
  list.Add(P(3));
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // All cases work on the one list, captured by reference. Where a call takes two indexes, the
  // message names the bad one: Exchange(0, 5) reports 5. SetCapacity(2) is refused because three
  // items are held. The huge count is one past MaxListSize, which puts the limit at 134217727.
  const Case cases[] = {
      {"Items(-1)", [&] { list.Items(-1); }, "List index out of bounds (-1)"},
      {"Items(Count)", [&] { list.Items(3); }, "List index out of bounds (3)"},
      {"SetItems", [&] { list.SetItems(3, nullptr); }, "List index out of bounds (3)"},
      {"Insert past end", [&] { list.Insert(4, P(9)); }, "List index out of bounds (4)"},
      {"Delete", [&] { list.Delete(3); }, "List index out of bounds (3)"},
      {"Exchange", [&] { list.Exchange(0, 5); }, "List index out of bounds (5)"},
      {"Move to", [&] { list.Move(0, 3); }, "List index out of bounds (3)"},
      {"Move from", [&] { list.Move(-2, 0); }, "List index out of bounds (-2)"},
      {"SetCount", [&] { list.SetCount(-1); }, "List count out of bounds (-1)"},
      {"SetCount huge", [&] { list.SetCount(TList::MaxListSize + 1); }, "List count out of bounds (134217728)"},
      {"SetCapacity", [&] { list.SetCapacity(2); }, "List capacity out of bounds (2)"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // ADD_FAILURE records the miss and goes on, so the remaining cases still run; FAIL would
      // leave the test here.
      ADD_FAILURE() << c.what << " did not raise";
    } catch (const vcl::EListError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
  }
  // Nothing of the failed calls changed the list.
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(1), P(2), P(3)}));

  TList empty;
  EXPECT_THROW(empty.First(), vcl::EListError);
  try {
    // The last index is Count - 1, so on an empty list the message names -1.
    empty.Last();
    FAIL();
  } catch (const vcl::EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (-1)");
  }
}

TEST(List, EditingKeepsOrder) {
  TList list;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(list.Add(P(i)), i - 1);
  list.Insert(0, P(0));
  list.Insert(list.Count(), P(6));                 // Count appends
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(0), P(1), P(2), P(3), P(4), P(5), P(6)}));

  list.Move(1, 5);                                  // 1 goes behind 5
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(0), P(2), P(3), P(4), P(5), P(1), P(6)}));
  // The target is the index the item has afterwards: P(6) leaves the end for index 0 and the
  // others each move up by one.
  list.Move(6, 0);
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(6), P(0), P(2), P(3), P(4), P(5), P(1)}));
  list.Exchange(0, 6);
  EXPECT_EQ(list.First(), P(1));
  EXPECT_EQ(list.Last(), P(6));

  // The list is now 1, 0, 2, 3, 4, 5, 6. Remove returns the index the item had, 3, and -1 once it
  // is gone; P(4) then slides down from 4 to 3.
  EXPECT_EQ(list.Remove(P(3)), 3);
  EXPECT_EQ(list.Remove(P(3)), -1);
  EXPECT_EQ(list.IndexOf(P(4)), 3);
  EXPECT_EQ(list.Extract(P(42)), nullptr);
  EXPECT_EQ(list.Count(), 6);
}

TEST(List, CountAndPackHandleNullItems) {
  TList list;
  list.Add(P(1));
  list.SetCount(4);                                 // grows with nullptr
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(1), nullptr, nullptr, nullptr}));
  EXPECT_GE(list.Capacity(), 4);
  list.SetItems(2, P(3));
  list.Add(nullptr);
  list.Add(P(5));
  // Before packing the list holds P(1), null, P(3), null, null, P(5). Pack closes the gaps without
  // reordering, and Count drops from 6 to 3.
  list.Pack();
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(1), P(3), P(5)}));
  // Has to come before SetCapacity(1), since a capacity below Count raises.
  list.SetCount(1);
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(1)}));
  list.SetCapacity(1);
  EXPECT_EQ(list.Capacity(), 1);
  list.Add(P(2));                                   // grows again past the exact capacity
  EXPECT_EQ(list.Count(), 2);
  // Clear gives the storage back as well, so Capacity falls to 0 and not just Count.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(List, NotifiesAdditionsAndRemovalsButNotReordering) {
  LoggingList list;
  list.Add(P(1));
  list.Add(nullptr);                                // nullptr stands for nothing: not reported
  list.Insert(0, P(2));
  list.Exchange(0, 1);
  list.Move(0, 2);
  // Leaves null, P(1), P(2): the null item has address 0 and sorts first. The steps below depend
  // on this order.
  list.Sort([](void* a, void* b) { return a < b ? -1 : (a > b ? 1 : 0); });
  EXPECT_EQ(list.Log, (std::vector<std::string>{"+1", "+2"}));
  list.Log.clear();

  list.SetItems(list.IndexOf(P(2)), P(3));          // old one deleted, new one added
  EXPECT_EQ(list.Extract(P(1)), P(1));
  list.Add(P(4));
  list.Remove(P(3));
  list.Add(P(5));
  list.Add(P(6));
  // The list is null, P(4), P(5), P(6) here, so this one call logs "-6", "-5", "-4". Only the null
  // item remains, and the Clear that follows has nothing to report.
  list.SetCount(1);                                 // shrinking deletes from the end
  list.Clear();
  EXPECT_EQ(list.Log, (std::vector<std::string>{"-2", "+3", "~1", "+4", "-3", "+5", "+6", "-6", "-5", "-4"}));
}

// Compares instead of subtracting, because the difference of two pointer-sized integers may not
// fit in an int.
int CompareAsNumbers(void* a, void* b) {
  auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(List, SortTakesFunctionsAndSurvivesInconsistentComparisons) {
  TList list;
  for (int n : {5, 3, 9, 1, 7, 3}) list.Add(P(n));
  list.Sort(CompareAsNumbers);
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(1), P(3), P(3), P(5), P(7), P(9)}));
  // Swapping the arguments reverses the order. It also shows that Sort takes a lambda as well as a
  // plain function.
  list.Sort([](void* a, void* b) { return CompareAsNumbers(b, a); });
  EXPECT_EQ(Contents(list), (std::vector<void*>{P(9), P(7), P(5), P(3), P(3), P(1)}));

  // A comparison that answers at random must leave a permutation, never
  // read or write outside the list.
  TList big;
  // The items are all different, so after the random sort a lost or doubled one must show up as a
  // mismatch in the final loop.
  for (int i = 0; i < 1000; ++i) big.Add(P(i + 1));
  // The fixed seed makes every run give the same sequence of answers, so a failure can be
  // repeated.
  std::mt19937 random(7);
  big.Sort([&](void*, void*) { return static_cast<int>(random() % 3) - 1; });
  std::vector<void*> items = Contents(big);
  std::sort(items.begin(), items.end(), [](void* a, void* b) { return CompareAsNumbers(a, b) < 0; });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(items[static_cast<size_t>(i)], P(i + 1));

  // A raising comparison leaves the list as it was.
  TList kept;
  for (int n : {3, 1, 2}) kept.Add(P(n));
  // The explicit int return type is needed: a body that only throws would be deduced as returning
  // void, which does not fit a comparison.
  EXPECT_THROW(kept.Sort([](void*, void*) -> int { throw vcl::EListError("stop"); }), vcl::EListError);
  EXPECT_EQ(Contents(kept), (std::vector<void*>{P(3), P(1), P(2)}));
}

// ---------------------------------------------------------------- TObjectList

// Counts its own destructions.
class Counted : public vcl::TObject {
public:
  // The counter is borrowed and must outlive the object, since the destructor writes to it.
  explicit Counted(int* freed) : fFreed(freed) {}
  // Overrides a virtual destructor, so a list that deletes through a TObject pointer is counted
  // too.
  ~Counted() override { ++*fFreed; }

private:
  int* fFreed;
};

TEST(ObjectList, OwningListFreesWhatLeavesItExceptExtracted) {
  int freed = 0;
  // Created on the heap because the owning list would delete it if it were still inside when the
  // list frees its items.
  auto* kept = new Counted(&freed);
  {
    TObjectList list;
    EXPECT_TRUE(list.OwnsObjects());
    for (int i = 0; i < 6; ++i) list.Add(new Counted(&freed));
    list.Add(kept);
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    list.Remove(list.Items(0));
    EXPECT_EQ(freed, 2);
    list.SetItems(0, new Counted(&freed));          // replaced one is freed
    EXPECT_EQ(freed, 3);
    // Extract hands the object back without freeing it. From here the test owns it, hence the
    // delete after the block.
    EXPECT_EQ(list.Extract(kept), kept);
    EXPECT_EQ(freed, 3);
    // Four objects are left after the Extract, so shrinking to 3 frees exactly one.
    list.SetCount(3);                               // shrinking deletes
    EXPECT_EQ(freed, 4);
    EXPECT_EQ(list.Count(), 3);
  }
  EXPECT_EQ(freed, 7);                              // the destructor freed the last three
  delete kept;
  EXPECT_EQ(freed, 8);

  freed = 0;
  std::vector<Counted> outside;
  // Without the reserve, growth could move the elements: pointers already in the list would
  // dangle, and destroying the old copies would raise the counter.
  outside.reserve(3);
  {
    TObjectList borrowed(false);
    for (int i = 0; i < 3; ++i) borrowed.Add(&outside.emplace_back(&freed));
    borrowed.Delete(0);
    borrowed.Clear();
  }
  // The vector still holds its three objects at this point, so any count above 0 could only come
  // from the list.
  EXPECT_EQ(freed, 0);

  // Clear on an owning list frees as well, and the list is usable afterwards.
  TObjectList list;
  list.Add(new Counted(&freed));
  list.Add(new Counted(&freed));
  list.Clear();
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(list.Count(), 0);
}

// ---------------------------------------------------------------- TStringList

TEST(StringList, IndexErrorsAndSortedListRestrictions) {
  TStringList list;
  list.Add("b");
  list.Add("a");
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  const Case unsortedCases[] = {
      {"Strings", [&] { list.Strings(2); }, "List index out of bounds (2)"},
      {"Objects", [&] { list.Objects(-1); }, "List index out of bounds (-1)"},
      {"SetObjects", [&] { list.SetObjects(2, nullptr); }, "List index out of bounds (2)"},
      {"Delete", [&] { list.Delete(5); }, "List index out of bounds (5)"},
      {"Insert", [&] { list.Insert(3, "x"); }, "List index out of bounds (3)"},
      {"Names", [&] { list.Names(2); }, "List index out of bounds (2)"},
  };
  const Case sortedCases[] = {
      {"Insert", [&] { list.Insert(0, "x"); }, "Operation not allowed on sorted list"},
      {"SetStrings", [&] { list.SetStrings(0, "x"); }, "Operation not allowed on sorted list"},
      {"CustomSort", [&] { list.CustomSort([](TStringList*, int, int) { return 0; }); },
       "Operation not allowed on sorted list"},
  };
  // A generic lambda, because the two case arrays differ in length and so in type.
  auto run = [](const auto& cases) {
    for (const Case& c : cases) {
      try {
        c.call();
        ADD_FAILURE() << c.what << " did not raise";
      } catch (const vcl::EStringListError& e) {
        EXPECT_EQ(e.Message(), c.message) << c.what;
      }
    }
  };
  // Runs while the list is still unsorted. Once it is sorted, Insert is refused even at the valid
  // index 0, with a different message.
  run(unsortedCases);
  list.SetSorted(true);
  run(sortedCases);
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"a", "b"}));
}

// One duplicates mode with what the list must hold after "APPLE" is added to "pear", "Apple" and
// "fig", and whether that addition raises.
struct DuplicatesCase {
  vcl::TDuplicates duplicates;
  std::vector<std::string> expected;
  bool raises;
};

// Also supplies the suffix of the generated test names, so the strings must be unique and hold
// only letters, digits and underscores.
const char* DuplicatesName(vcl::TDuplicates d) {
  return d == vcl::dupIgnore ? "dupIgnore" : (d == vcl::dupAccept ? "dupAccept" : "dupError");
}

// GoogleTest finds this through the argument's namespace, so it must stay beside DuplicatesCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const DuplicatesCase& c, std::ostream* os) { *os << DuplicatesName(c.duplicates); }

class StringListDuplicates : public testing::TestWithParam<DuplicatesCase> {};

TEST_P(StringListDuplicates, ApplyOnlyToSortedLists) {
  const DuplicatesCase& c = GetParam();
  TStringList list;
  list.SetDuplicates(c.duplicates);
  list.SetSorted(true);
  for (const char* s : {"pear", "Apple", "fig"}) list.Add(s);
  // A fake pointer is enough because this list does not own its objects. It shows whether the new
  // entry was stored or the old one came back.
  auto* marker = reinterpret_cast<vcl::TObject*>(P(1));
  if (c.raises) {
    try {
      list.AddObject("APPLE", marker);
      FAIL();
    } catch (const vcl::EStringListError& e) {
      EXPECT_EQ(e.Message(), "String list does not allow duplicates");
    }
  } else {
    // With dupAccept the new text goes behind its equal, at index 1; with dupIgnore index 0 comes
    // back, where "Apple" already sits.
    int index = list.AddObject("APPLE", marker);
    EXPECT_EQ(list.Strings(index), c.duplicates == vcl::dupIgnore ? "Apple" : "APPLE");
    // Ignored: the existing item's index comes back and nothing is stored.
    EXPECT_EQ(list.Objects(index) == marker, c.duplicates == vcl::dupAccept);
  }
  EXPECT_EQ(Contents(list), c.expected);

  // An unsorted list accepts anything, whatever Duplicates says.
  TStringList unsorted;
  unsorted.SetDuplicates(c.duplicates);
  unsorted.Add("x");
  EXPECT_EQ(unsorted.Add("x"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StringListDuplicates,
    testing::Values(DuplicatesCase{vcl::dupIgnore, {"Apple", "fig", "pear"}, false},
                    DuplicatesCase{vcl::dupAccept, {"Apple", "APPLE", "fig", "pear"}, false},
                    DuplicatesCase{vcl::dupError, {"Apple", "fig", "pear"}, true}),
    [](const testing::TestParamInfo<DuplicatesCase>& info) { return DuplicatesName(info.param.duplicates); });

TEST(StringList, FindAndIndexOfFollowCaseSensitivity) {
  TStringList list;
  for (const char* s : {"delta", "Bravo", "alpha", "Charlie", "abc", "ABD", "Zulu", "echo"}) list.Add(s);
  list.SetSorted(true);
  EXPECT_EQ(Contents(list),
            (std::vector<std::string>{"abc", "ABD", "alpha", "Bravo", "Charlie", "delta", "echo", "Zulu"}));
  int index = -1;
  EXPECT_TRUE(list.Find("ABC", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(list.Find("zULU", index));
  EXPECT_EQ(index, 7);
  // "charles" sorts just before "Charlie", which is at 4. "zz" sorts after everything, so its
  // place is 8, the Count.
  EXPECT_FALSE(list.Find("charles", index));
  EXPECT_EQ(index, 4);                              // where it would go
  EXPECT_FALSE(list.Find("zz", index));
  EXPECT_EQ(index, 8);
  EXPECT_EQ(list.IndexOf("BRAVO"), 3);
  EXPECT_EQ(list.Add("bravo"), 3);                  // dupIgnore: the one already there

  // Case-sensitive: byte order (capitals first) and exact matches only.
  list.SetCaseSensitive(true);
  // Changing the case rule on a sorted list reorders it at once, with no call to Sort.
  EXPECT_EQ(Contents(list),
            (std::vector<std::string>{"ABD", "Bravo", "Charlie", "Zulu", "abc", "alpha", "delta", "echo"}));
  EXPECT_EQ(list.IndexOf("ABC"), -1);
  EXPECT_EQ(list.IndexOf("abc"), 4);
  EXPECT_FALSE(list.Find("bravo", index));
  // "Bravo" no longer counts as a duplicate, so the text is stored, between "alpha" at 5 and
  // "delta", which was at 6.
  EXPECT_EQ(list.Add("bravo"), 6);

  // Unsorted lists search linearly.
  TStringList plain;
  for (const char* s : {"one", "Two", "three"}) plain.Add(s);
  EXPECT_EQ(plain.IndexOf("TWO"), 1);
  EXPECT_TRUE(plain.Find("three", index));
  EXPECT_EQ(index, 2);
  // A miss in an unsorted list gives Count, the place where Add would put the text.
  EXPECT_FALSE(plain.Find("four", index));
  EXPECT_EQ(index, 3);
}

TEST(StringList, SortIsStableAndCustomSortUsesIndices) {
  TStringList list;
  auto* first = reinterpret_cast<vcl::TObject*>(P(1));
  auto* second = reinterpret_cast<vcl::TObject*>(P(2));
  list.AddObject("b", nullptr);
  list.AddObject("A", first);
  list.AddObject("a", second);
  // "A" and "a" compare equal here, so only stability keeps "A" first; the objects tell which
  // entry is which.
  list.Sort();
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(list.Objects(0), first);                // objects travel with their texts
  EXPECT_EQ(list.Objects(1), second);
  // Sort orders the items once and does not switch Sorted on, which is why CustomSort is still
  // allowed below.
  EXPECT_FALSE(list.Sorted());

  // The comparison gets indexes and reads the texts through the list. All three texts have one
  // character, so the length difference is 0 and the second term decides: descending byte order,
  // "b", "a", "A".
  list.CustomSort([](TStringList* l, int a, int b) {
    return static_cast<int>(l->Strings(b).size()) - static_cast<int>(l->Strings(a).size()) +
           (l->Strings(a) < l->Strings(b) ? 1 : (l->Strings(a) > l->Strings(b) ? -1 : 0));
  });
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"b", "a", "A"}));
}

TEST(StringList, NamesAndValues) {
  TStringList list;
  list.SetText("Width=640\nheight=480\nnote\nempty=\n=nameless\n");
  EXPECT_EQ(list.Names(0), "Width");
  EXPECT_EQ(list.ValueFromIndex(1), "480");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "");
  EXPECT_EQ(list.Values("WIDTH"), "640");           // names ignore case like everything else
  EXPECT_EQ(list.Values("note"), "");               // an item without "=" has no name
  EXPECT_EQ(list.IndexOfName("empty"), 3);
  // An empty name matches "=nameless", whose name is empty, and not the earlier "note", which has
  // no separator at all.
  EXPECT_EQ(list.Values(""), "nameless");

  list.SetValues("height", "600");                  // replaced in place
  list.SetValues("depth", "24");                    // appended
  // Setting an empty value removes the item, whereas "empty=" loaded through SetText stays in the
  // list.
  list.SetValues("Width", "");                      // deleted
  EXPECT_EQ(Contents(list),
            (std::vector<std::string>{"height=600", "note", "empty=", "=nameless", "depth=24"}));

  // Items already stored are not rewritten. "height=600" contains no ':' and so has no name any
  // more, which is why its lookup below gives an empty string.
  list.SetNameValueSeparator(':');
  list.SetValues("mode", "fast");
  EXPECT_EQ(list.Values("MODE"), "fast");
  EXPECT_EQ(list.Values("height"), "");
}

TEST(StringList, TextSplitsEveryLineBreakStyle) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  // A break ends a line and does not open another: "one\n" is one line, and "\n" alone is one
  // empty line, while empty text gives none.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\rthree\nfour", {"one", "two", "three", "four"}},
      {"a\n\nb\r\n\r\n", {"a", "", "b", ""}},
      {"\n", {""}},
      {"a\n\rb", {"a", "", "b"}},                   // "\n\r" is two breaks
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetText(c.text);
    EXPECT_EQ(Contents(list), c.lines) << '"' << c.text << '"';
  }

  TStringList list;
  // The length is passed because a view built from the bare literal would stop at the NUL; 5
  // covers x, NUL, y, the newline and z.
  list.SetText(std::string_view("x\0y\nz", 5));     // NUL is an ordinary byte
  EXPECT_EQ(Contents(list), (std::vector<std::string>{std::string("x\0y", 3), "z"}));

  list.SetText("b\r\na\r\n");
  EXPECT_EQ(list.Text(), "b\na\n");                 // every line ends with LineBreak
  // Changes only how Text joins the lines; the stored items carry no breaks, so nothing has to be
  // loaded again.
  list.SetLineBreak("\r\n");
  EXPECT_EQ(list.Text(), "b\r\na\r\n");
  list.Clear();
  EXPECT_EQ(list.Text(), "");

  // SetText on a sorted list goes through Add: sorted, duplicates ignored.
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.SetText("pear\nfig\nPEAR\napple");
  EXPECT_EQ(Contents(sorted), (std::vector<std::string>{"apple", "fig", "pear"}));
}

TEST(StringList, OwnedObjectsAreFreedWhenTheyLeave) {
  int freed = 0;
  auto* kept = new Counted(&freed);
  {
    TStringList list(true);
    list.AddObject("a", new Counted(&freed));
    list.AddObject("b", new Counted(&freed));
    list.AddObject("c", new Counted(&freed));
    list.AddObject("d", nullptr);
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    list.SetObjects(0, kept);                       // "b"'s object replaced and freed
    EXPECT_EQ(freed, 2);
    // Without a check for the same object, the list would free it and then keep a dangling
    // pointer.
    list.SetObjects(0, kept);                       // the same object again: kept
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(list.IndexOfObject(kept), 0);
    list.SetObjects(0, nullptr);                    // replacing frees, whoever passed it in
    EXPECT_EQ(freed, 3);
    // The list has just deleted this object, so the pointer must not be used again.
    kept = nullptr;
    // Of the three entries only "c" still has an object; the other two hold null, so the count
    // rises by one.
    list.Clear();
    EXPECT_EQ(freed, 4);
    list.AddObject("e", new Counted(&freed));
  }
  EXPECT_EQ(freed, 5);

  // Not owning (the default): nothing is freed.
  Counted local(&freed);
  {
    TStringList list;
    list.AddObject("x", &local);
    list.Delete(0);
    list.AddObject("y", &local);
  }
  // The object is on the stack and still alive here. Its own destructor raises the counter only
  // after this check.
  EXPECT_EQ(freed, 5);
}

TEST(StringList, AssignAndAddStringsCopyTextsAndObjects) {
  TStringList source;
  auto* object = reinterpret_cast<vcl::TObject*>(P(3));
  source.AddObject("b", object);
  source.Add("a");
  source.Add("b");

  TStringList target;
  target.SetSorted(true);                           // the target's own rules apply
  target.Add("old");
  // Replaces "old", then applies the target's sorting and duplicate rules: of the two "b" items
  // the first one stays, together with its object.
  target.Assign(&source);
  EXPECT_EQ(Contents(target), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(target.Objects(1), object);

  // Adding a list to itself must stop after the three items it began with, although the list grows
  // during the call. It is unsorted, so the repeats are accepted.
  source.AddStrings(source);
  EXPECT_EQ(Contents(source), (std::vector<std::string>{"b", "a", "b", "b", "a", "b"}));
  EXPECT_THROW(target.Assign(nullptr), vcl::EConvertError);
}

}  // namespace
