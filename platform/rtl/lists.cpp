/*
 * Implements a list of raw pointers, a variant that can own its objects, and a list of texts with
 * attached objects. TList reports non-null items that enter or leave through the virtual Notify,
 * and TObjectList frees objects by overriding it. TStringList has no such hook and deletes owned
 * objects directly. Its sorted mode rests on the order CompareStrings defines: Find searches by
 * halves, AddObject inserts where Find points, and calls that could break the order are refused.
 * Both families sort through SortedOrder, which arranges positions first, so items move only once
 * the comparisons are done.
 */
#include "platform/rtl/lists.h"

#include <algorithm>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/sysutils.h"

namespace vcl {

namespace {

// A stable bottom-up merge sort of the positions 0..Count-1, where Compare
// compares two positions. It moves positions only, never reads outside them,
// so a comparison that is inconsistent (or raises) cannot corrupt anything.
std::vector<int> SortedOrder(int Count, const std::function<int(int, int)>& Compare) {
  size_t n = static_cast<size_t>(Count);
  std::vector<int> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  std::vector<int> merged(n);
  // Runs of length width are merged in pairs and width doubles each pass. Five items take three
  // passes, with widths 1, 2 and 4.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // Clamping to n handles the short tail: with n = 5, width = 2 and lo = 4, both mid and hi
      // are 5, so the right run is empty and the left one is just copied.
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      // Take from the right run only when strictly smaller: that keeps equal items in order.
      while (i < mid && j < hi) merged[k++] = Compare(order[j], order[i]) < 0 ? order[j++] : order[i++];
      while (i < mid) merged[k++] = order[i++];
      while (j < hi) merged[k++] = order[j++];
    }
    // The merged pass becomes the input of the next one, and the old input serves as scratch
    // space.
    order.swap(merged);
  }
  return order;
}

}  // namespace

// ---------------------------------------------------------------- TList

// The vector frees itself; TList::Notify has nothing to hear about.
TList::~TList() = default;

void TList::Error(int Index) { throw EListError(FillMessage(rtlconsts::SListIndexError, Index)); }

void TList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) Error(Index);
}

void TList::Grow() {
  // Small lists grow in fixed steps and larger ones by a quarter: starting from 0 the capacities
  // are 4, 8, 12, 28, 44, 60, 76, 95.
  int delta = fCapacity > 64 ? fCapacity / 4 : (fCapacity > 8 ? 16 : 4);
  int wanted = fCapacity + delta;
  // Stop at the limit; only a full list at the limit asks beyond it (and fails).
  if (fCapacity < MaxListSize) wanted = std::min(wanted, MaxListSize);
  SetCapacity(wanted);
}

// Null items are stored but not reported, here and in the other methods, so a Notify override
// called from them need not expect null. The item is already in the list when Notify runs.
int TList::Add(void* Item) {
  int index = Count();
  if (index == fCapacity) Grow();
  fList.push_back(Item);
  if (Item != nullptr) Notify(Item, lnAdded);
  return index;
}

void TList::Insert(int Index, void* Item) {
  // Index may equal Count(), which appends.
  if (Index < 0 || Index > Count()) Error(Index);
  if (Count() == fCapacity) Grow();
  fList.insert(fList.begin() + Index, Item);
  if (Item != nullptr) Notify(Item, lnAdded);
}

void TList::Delete(int Index) {
  CheckIndex(Index);
  void* item = fList[static_cast<size_t>(Index)];
  fList.erase(fList.begin() + Index);
  // Reported after removal, so an owner freeing the item never finds it still listed.
  if (item != nullptr) Notify(item, lnDeleted);
}

// Removes only the first match and returns the index it had, or -1 when the item is not listed.
int TList::Remove(void* Item) {
  int index = IndexOf(Item);
  if (index >= 0) Delete(index);
  return index;
}

// Takes the item out without the lnDeleted report, so an owning TObjectList does not free it and
// the caller becomes responsible for it. Null means the item was not found, or that null itself
// was extracted.
void* TList::Extract(void* Item) {
  int index = IndexOf(Item);
  if (index < 0) return nullptr;
  fList.erase(fList.begin() + index);
  if (Item != nullptr) Notify(Item, lnExtracted);
  return Item;
}

int TList::IndexOf(void* Item) const {
  auto it = std::find(fList.begin(), fList.end(), Item);
  return it == fList.end() ? -1 : static_cast<int>(it - fList.begin());
}

void TList::Clear() {
  // The count has to drop first, because SetCapacity refuses a capacity below Count().
  SetCount(0);
  SetCapacity(0);
}

void TList::SetCount(int NewCount) {
  if (NewCount < 0 || NewCount > MaxListSize)
    throw EListError(FillMessage(rtlconsts::SListCountError, NewCount));
  if (NewCount > fCapacity) SetCapacity(NewCount);
  if (NewCount > Count()) {
    // New slots are null and therefore not reported.
    fList.resize(static_cast<size_t>(NewCount), nullptr);
    return;
  }
  // One at a time from the end, each reported; a Notify may shrink the list itself.
  while (Count() > NewCount) Delete(Count() - 1);
}

// Keeps fCapacity between Count() and MaxListSize. The vector may allocate more than was asked, so
// fCapacity records the requested figure and Grow works from that, not from the vector.
void TList::SetCapacity(int NewCapacity) {
  if (NewCapacity < Count() || NewCapacity > MaxListSize)
    throw EListError(FillMessage(rtlconsts::SListCapacityError, NewCapacity));
  size_t wanted = static_cast<size_t>(NewCapacity);
  if (wanted > fList.capacity()) {
    fList.reserve(wanted);
  } else if (wanted < fList.capacity()) {
    // reserve never shrinks; a copy made to measure does.
    std::vector<void*> smaller;
    smaller.reserve(wanted);
    smaller.assign(fList.begin(), fList.end());
    fList.swap(smaller);
  }
  fCapacity = NewCapacity;
}

void* TList::Items(int Index) const {
  CheckIndex(Index);
  return fList[static_cast<size_t>(Index)];
}

void TList::SetItems(int Index, void* Item) {
  CheckIndex(Index);
  void* old = fList[static_cast<size_t>(Index)];
  // Without this check, storing the same pointer again would report it as deleted, and an owning
  // list would free an object it still holds.
  if (old == Item) return;
  fList[static_cast<size_t>(Index)] = Item;
  if (old != nullptr) Notify(old, lnDeleted);
  if (Item != nullptr) Notify(Item, lnAdded);
}

void* TList::First() const { return Items(0); }

// On an empty list this asks for index -1 and First for index 0, so both raise EListError.
void* TList::Last() const { return Items(Count() - 1); }

void TList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  // Both items stay listed, so there is nothing to report.
  std::swap(fList[static_cast<size_t>(Index1)], fList[static_cast<size_t>(Index2)]);
}

void TList::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(CurIndex);
  CheckIndex(NewIndex);
  // The item stays in the list throughout, so nothing is reported.
  void* item = fList[static_cast<size_t>(CurIndex)];
  // NewIndex is the final position, counted after the removal: Move(0, 2) on A B C D gives B C D
  // and then B C A D.
  fList.erase(fList.begin() + CurIndex);
  fList.insert(fList.begin() + NewIndex, item);
}

// Drops the null slots and keeps the order of the rest. The capacity stays as it was, and nulls
// are not reported.
void TList::Pack() { std::erase(fList, nullptr); }

void TList::Sort(const TListSortCompare& Compare) {
  if (Count() < 2) return;
  // Sorted on a copy: the comparison may look at (or even change) the list meanwhile.
  std::vector<void*> items(fList);
  std::vector<int> order =
      SortedOrder(static_cast<int>(items.size()), [&](int a, int b) {
        return Compare(items[static_cast<size_t>(a)], items[static_cast<size_t>(b)]);
      });
  std::vector<void*> sorted;
  // Reserving fCapacity as well keeps the new buffer as roomy as fCapacity claims.
  sorted.reserve(std::max(items.size(), static_cast<size_t>(fCapacity)));
  for (int i : order) sorted.push_back(items[static_cast<size_t>(i)]);
  fList.swap(sorted);
  fCapacity = std::max(fCapacity, Count());
}

void TList::Notify(void* /*Ptr*/, TListNotification /*Action*/) {}

// ---------------------------------------------------------------- TObjectList

// Cleared here, not in ~TList, so that our Notify frees the objects.
TObjectList::~TObjectList() { Clear(); }

// Frees only on lnDeleted; an extracted object survives. The cast from void* adjusts nothing, so
// items must have been stored as TObject pointers.
void TObjectList::Notify(void* Ptr, TListNotification Action) {
  TList::Notify(Ptr, Action);
  if (fOwnsObjects && Action == lnDeleted) delete static_cast<TObject*>(Ptr);
}

// ---------------------------------------------------------------- TStringList

TStringList::~TStringList() { Clear(); }

void TStringList::Assign(const TPersistent* Source) {
  // Clear below would empty the source if it were this same list.
  if (Source == this) return;
  if (const auto* other = dynamic_cast<const TStringList*>(Source)) {
    Clear();
    // Only texts and object pointers come over. Sorting, duplicate handling, case sensitivity and
    // ownership stay as set on this list.
    AddStrings(*other);
    return;
  }
  TPersistent::Assign(Source);
}

void TStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw EStringListError(FillMessage(rtlconsts::SListIndexError, Index));
}

int TStringList::CompareStrings(std::string_view S1, std::string_view S2) const {
  if (!fCaseSensitive) return CompareText(S1, S2);
  int c = S1.compare(S2);  // char_traits compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Sets Index even when the text is missing: to the insertion point in a sorted list, to Count() in
// an unsorted one. In a sorted a, c, e, looking for "d" moves lo to 2 and stops there, so Index is
// 2 and the result is false.
bool TStringList::Find(std::string_view S, int& Index) const {
  if (!fSorted) {
    for (int i = 0; i < Count(); ++i) {
      if (CompareStrings(fList[static_cast<size_t>(i)].fString, S) == 0) {
        Index = i;
        return true;
      }
    }
    Index = Count();
    return false;
  }
  // Lower bound: the first item not below S.
  int lo = 0, hi = Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (CompareStrings(fList[static_cast<size_t>(mid)].fString, S) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  Index = lo;
  return lo < Count() && CompareStrings(fList[static_cast<size_t>(lo)].fString, S) == 0;
}

int TStringList::IndexOf(std::string_view S) const {
  int index = -1;
  // Find fills index on a miss too, so its result decides, not the index.
  return Find(S, index) ? index : -1;
}

int TStringList::IndexOfObject(const TObject* AObject) const {
  for (int i = 0; i < Count(); ++i)
    if (fList[static_cast<size_t>(i)].fObject == AObject) return i;
  return -1;
}

int TStringList::Add(const std::string& S) { return AddObject(S, nullptr); }

// An unsorted list appends and ignores fDuplicates. A sorted one consults it when an equal text
// exists; with dupIgnore the existing index is returned and AObject is not stored, so it remains
// the caller's.
int TStringList::AddObject(const std::string& S, TObject* AObject) {
  int index = Count();
  if (fSorted && Find(S, index)) {
    if (fDuplicates == dupIgnore) return index;
    if (fDuplicates == dupError) throw EStringListError(rtlconsts::SDuplicateString);
    // After the equal texts already there, as a stable sort would place it.
    while (index < Count() && CompareStrings(fList[static_cast<size_t>(index)].fString, S) == 0) ++index;
  }
  InsertItem(index, S, AObject);
  return index;
}

void TStringList::AddStrings(const TStringList& Strings) {
  if (&Strings == this) {
    // Adding to fList while iterating over it would invalidate the iterators, hence the copy.
    std::vector<TStringItem> copy(fList);
    for (const TStringItem& item : copy) AddObject(item.fString, item.fObject);
    return;
  }
  for (const TStringItem& item : Strings.fList) AddObject(item.fString, item.fObject);
}

void TStringList::Insert(int Index, const std::string& S) { InsertObject(Index, S, nullptr); }

void TStringList::InsertObject(int Index, const std::string& S, TObject* AObject) {
  // A text placed at a chosen position could break the order that Find's binary search depends on.
  if (fSorted) throw EStringListError(rtlconsts::SSortedListError);
  if (Index < 0 || Index > Count()) throw EStringListError(FillMessage(rtlconsts::SListIndexError, Index));
  InsertItem(Index, S, AObject);
}

// Does no checking: callers pass an index from 0 to Count() and, in a sorted list, one that keeps
// the order. The temporary copies S before the vector shifts, so S may refer to a text in this
// list.
void TStringList::InsertItem(int Index, const std::string& S, TObject* AObject) {
  fList.insert(fList.begin() + Index, TStringItem{S, AObject});
}

void TStringList::Delete(int Index) {
  CheckIndex(Index);
  TObject* object = fList[static_cast<size_t>(Index)].fObject;
  fList.erase(fList.begin() + Index);
  if (fOwnsObjects) delete object;
}

void TStringList::Clear() {
  // Emptied first, so an object's destructor never sees a half-cleared list.
  std::vector<TStringItem> old;
  old.swap(fList);
  if (fOwnsObjects)
    for (TStringItem& item : old) delete item.fObject;
}

// The reference points into the list and holds only until the list is next changed.
const std::string& TStringList::Strings(int Index) const {
  CheckIndex(Index);
  return fList[static_cast<size_t>(Index)].fString;
}

void TStringList::SetStrings(int Index, const std::string& S) {
  if (fSorted) throw EStringListError(rtlconsts::SSortedListError);
  CheckIndex(Index);
  fList[static_cast<size_t>(Index)].fString = S;
}

TObject* TStringList::Objects(int Index) const {
  CheckIndex(Index);
  return fList[static_cast<size_t>(Index)].fObject;
}

void TStringList::SetObjects(int Index, TObject* AObject) {
  CheckIndex(Index);
  TObject*& slot = fList[static_cast<size_t>(Index)].fObject;
  TObject* old = slot;
  slot = AObject;
  // The slot already holds the new pointer when the old object dies. Setting the same object again
  // must not delete it.
  if (fOwnsObjects && old != AObject) delete old;
}

void TStringList::SortBy(const std::function<int(int, int)>& Compare) {
  int count = Count();
  if (count < 2) return;
  // Compare gets positions in fList, which is not rearranged until the order is complete, so a
  // position means the same item throughout.
  std::vector<int> order = SortedOrder(count, Compare);
  // A comparison that added or deleted items leaves an order that no longer fits.
  if (Count() != count) return;
  std::vector<TStringItem> sorted;
  sorted.reserve(fList.size());
  // Each position occurs once in order, so no text is moved from twice.
  for (int i : order) sorted.push_back(std::move(fList[static_cast<size_t>(i)]));
  fList.swap(sorted);
}

void TStringList::Sort() {
  if (fSorted) return;  // kept in order already
  SortBy([this](int a, int b) {
    return CompareStrings(fList[static_cast<size_t>(a)].fString, fList[static_cast<size_t>(b)].fString);
  });
}

void TStringList::CustomSort(const TStringListSortCompare& Compare) {
  if (fSorted) throw EStringListError(rtlconsts::SSortedListError);
  SortBy([this, &Compare](int a, int b) { return Compare(this, a, b); });
}

void TStringList::SetSorted(bool Value) {
  if (Value == fSorted) return;
  // Sort returns at once when fSorted is set, so the flag may only change afterwards.
  if (Value) Sort();
  fSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (Value == fCaseSensitive) return;
  fCaseSensitive = Value;
  if (fSorted) {
    // The flag is lowered so that Sort really runs. The order does depend on case: "B" comes
    // before "a" by bytes but after it when case is ignored.
    fSorted = false;
    Sort();
    fSorted = true;
  }
}

// Each item is followed by a line break, the last one included, so a and b with "\n" give
// "a\nb\n". An empty list gives an empty text.
std::string TStringList::Text() const {
  size_t size = 0;
  for (const TStringItem& item : fList) size += item.fString.size() + fLineBreak.size();
  std::string result;
  result.reserve(size);
  for (const TStringItem& item : fList) {
    result += item.fString;
    result += fLineBreak;
  }
  return result;
}

void TStringList::SetText(std::string_view Value) {
  // The old texts are released before Value is read, so Value must not be a view into this list.
  Clear();
  size_t start = 0;
  while (start < Value.size()) {
    size_t end = start;
    while (end < Value.size() && Value[end] != '\r' && Value[end] != '\n') ++end;
    Add(std::string(Value.substr(start, end - start)));
    // "\r\n" is one break; a lone "\r" or "\n" is one as well.
    if (end < Value.size() && Value[end] == '\r') ++end;
    // A final break adds no empty item, so "a\n" gives one item, while "a\n\nb" gives three with
    // an empty one in the middle.
    if (end < Value.size() && Value[end] == '\n') ++end;
    start = end;
  }
}

std::string TStringList::Names(int Index) const {
  const std::string& s = Strings(Index);
  size_t pos = s.find(fNameValueSeparator);
  return pos == std::string::npos ? std::string() : s.substr(0, pos);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string& s = Strings(Index);
  size_t pos = s.find(fNameValueSeparator);
  // Splits at the first separator only: with '=' as separator, "a=b=c" has the value "b=c".
  return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

// Scans in order even when the list is sorted, because sorting compares whole lines and not names.
// Lines without a separator have no name and are skipped, even when Name is empty.
int TStringList::IndexOfName(std::string_view Name) const {
  for (int i = 0; i < Count(); ++i) {
    std::string_view s = fList[static_cast<size_t>(i)].fString;
    size_t pos = s.find(fNameValueSeparator);
    if (pos != std::string_view::npos && CompareStrings(s.substr(0, pos), Name) == 0) return i;
  }
  return -1;
}

// A missing name and a name with nothing after the separator both give an empty text; IndexOfName
// tells them apart.
std::string TStringList::Values(std::string_view Name) const {
  int index = IndexOfName(Name);
  return index < 0 ? std::string() : ValueFromIndex(index);
}

// An empty Value removes the line, along with its object if the list owns objects. Otherwise the
// first line with that name is replaced and keeps its object, or a new line is added.
void TStringList::SetValues(std::string_view Name, std::string_view Value) {
  int index = IndexOfName(Name);
  if (Value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string line(Name);
  line += fNameValueSeparator;
  line += Value;
  if (index < 0)
    Add(line);
  else
    SetStrings(index, line);
}

}  // namespace vcl
