/*
 * Implements a byte-block list, an integer map with chained buckets, a text splitter and an
 * index-based sort. The list addresses an item as block start plus index times item size, so the
 * routines that grow, insert, delete or assign replace the block or its layout and end earlier
 * item addresses. Changes to the list gather as bits in fChanged until Clear or SetChanged resets
 * them. The map keeps its entries in a deque and links them by pointer from the bucket array, so
 * both must be emptied together. The splitter rebuilds its parts from the stored text and settings
 * whenever one of its setters calls for it. Both sorts partition around a middle pivot, one by
 * moving bytes, the other through callbacks that know only indices.
 */
#include "foundation/containers.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/defs.h"

namespace bl {

namespace {

[[noreturn]] void RaiseIndexError(int32_t Index) { throw EBLException(ErrorCodeToMessage(4, Index)); }

}  // namespace

// ---------------------------------------------------------------- TBLList

TBLList::TBLList(int32_t ItemSize, TBLListValueEvent OnSetCurrentValue, TBLListValueEvent OnGetCurrentValue)
    : fItemSize(0),
      fOnSetCurrentValue(std::move(OnSetCurrentValue)),
      fOnGetCurrentValue(std::move(OnGetCurrentValue)) {
  // The size goes through SetItemSize so that zero or a negative value raises here; fCount is
  // still 0, so the empty-list condition holds.
  SetItemSize(ItemSize);
}

void TBLList::SetItemSize(int32_t Value) {
  // Only an empty list may change it, or the block would be read with the wrong stride.
  if (Value <= 0 || fCount != 0) throw EBLException(ErrorCodeToMessage(2, 999));
  fItemSize = Value;
}

// Keep must not exceed either the old or the new capacity, as the copy has no check of its own.
// The count is left to the caller. A NewCapacity of 0 leaves no block at all.
void TBLList::Reallocate(int32_t NewCapacity, int32_t Keep) {
  std::unique_ptr<uint8_t[]> block;
  if (NewCapacity > 0) block = std::make_unique<uint8_t[]>(static_cast<size_t>(NewCapacity) * fItemSize);
  if (Keep > 0) std::memcpy(block.get(), fData.get(), static_cast<size_t>(Keep) * fItemSize);
  fData = std::move(block);
  fCapacity = NewCapacity;
}

void TBLList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= fCount) RaiseIndexError(Index);
}

// Grows to double the capacity or to Value, whichever is larger: from capacity 4, a count of 5
// gives 8 and a count of 20 gives 20. A smaller count keeps the block and its capacity, so only
// the count moves.
void TBLList::SetCount(int32_t Value) {
  if (Value < 0) RaiseIndexError(Value);
  if (Value > fCapacity) {
    // The doubling is done in 64 bits because twice a capacity above 2^30 - 1 does not fit in
    // int32_t; the next line then limits it to the largest int32_t.
    int64_t capacity = std::max<int64_t>(2 * static_cast<int64_t>(fCapacity), Value);
    capacity = std::min<int64_t>(capacity, std::numeric_limits<int32_t>::max());
    Reallocate(static_cast<int32_t>(capacity), std::min(fCount, Value));
  }
  fCount = Value;
  fChanged |= blcItems;
}

int32_t TBLList::Add(const void* Item) {
  // Checked before the count is raised, since fCount + 1 would overflow.
  if (fCount == std::numeric_limits<int32_t>::max()) RaiseIndexError(fCount);
  // The item may be one of ours, and growing frees the block it is in.
  std::less<const uint8_t*> before;
  const auto* item = static_cast<const uint8_t*>(Item);
  std::unique_ptr<uint8_t[]> copy;
  // The range runs to the capacity, not the count, as the whole block is freed on growth.
  // std::less gives a total order even for pointers into unrelated blocks, which the plain
  // operators do not promise.
  if (fData && !before(item, fData.get()) && before(item, fData.get() + static_cast<int64_t>(fCapacity) * fItemSize)) {
    copy = std::make_unique<uint8_t[]>(fItemSize);
    std::memcpy(copy.get(), item, fItemSize);
    item = copy.get();
  }
  int32_t index = fCount;
  // SetCount is virtual and also sets blcItems, so an append passes through a derived class's
  // override before the bytes are written.
  SetCount(fCount + 1);
  std::memcpy(ItemAddress(index), item, fItemSize);
  return index;
}

void TBLList::Insert(int32_t Index, const void* Item) {
  if (Index < 0) RaiseIndexError(Index);
  if (Index >= fCount) {
    Add(Item);
    return;
  }
  if (fCount == std::numeric_limits<int32_t>::max()) RaiseIndexError(fCount);
  const size_t size = fItemSize;
  // The new block is filled in three pieces while the old one still exists, so Item may point into
  // this list. Inserting X at 1 in A B C copies A, then X, then B C.
  auto block = std::make_unique<uint8_t[]>((static_cast<size_t>(fCount) + 1) * size);
  std::memcpy(block.get(), fData.get(), Index * size);
  std::memcpy(block.get() + Index * size, Item, size);
  std::memcpy(block.get() + (Index + 1) * size, ItemAddress(Index), (fCount - Index) * size);
  fData = std::move(block);
  ++fCount;
  // The block fits the count exactly, so the next Add has to reallocate: after growing to 4 items
  // it goes to capacity 8.
  fCapacity = fCount;
  fChanged |= blcItems;
}

void TBLList::Delete(int32_t Index) {
  if (Index < 0 || Index >= fCount) return;
  const size_t size = fItemSize;
  std::unique_ptr<uint8_t[]> block;
  // Deleting the only item skips the allocation and leaves a null block with capacity 0. Otherwise
  // the items on either side of Index are joined: deleting 1 from A B C D copies A, then the two
  // items from index 2.
  if (fCount > 1) {
    block = std::make_unique<uint8_t[]>((static_cast<size_t>(fCount) - 1) * size);
    std::memcpy(block.get(), fData.get(), Index * size);
    std::memcpy(block.get() + Index * size, ItemAddress(Index + 1), (fCount - Index - 1) * size);
  }
  fData = std::move(block);
  --fCount;
  fCapacity = fCount;
  fChanged |= blcItems;
}

int32_t TBLList::IndexOf(const void* Item) const {
  if (fItemSize == 4) {
    // Integer lists are searched on every tag a metadata reader sets: a
    // plain word compare instead of a call per item.
    uint32_t wanted;
    // Copied rather than read through an integer pointer, so Item needs no particular alignment.
    // The result is the same as the byte compare below, since equal words have equal bytes.
    std::memcpy(&wanted, Item, 4);
    const auto* base = static_cast<const uint8_t*>(Data());
    for (int32_t i = 0; i < fCount; ++i) {
      uint32_t v;
      std::memcpy(&v, base + static_cast<size_t>(i) * 4, 4);
      if (v == wanted) return i;
    }
    return -1;
  }
  for (int32_t i = 0; i < fCount; ++i)
    if (std::memcmp(ItemAddress(i), Item, fItemSize) == 0) return i;
  return -1;
}

// The address holds only until the block is replaced, for example by a growing Add, an Insert or a
// Delete. Writing through it does not set blcItems; SetItems does.
void* TBLList::Items(int32_t Index) {
  CheckIndex(Index);
  return ItemAddress(Index);
}

const void* TBLList::Items(int32_t Index) const {
  CheckIndex(Index);
  return ItemAddress(Index);
}

void TBLList::SetItems(int32_t Index, const void* Item) {
  if (Index < 0 || Index >= fCount) return;
  // memmove, because Item may be the very slot that is written.
  std::memmove(ItemAddress(Index), Item, fItemSize);
  fChanged |= blcItems;
}

// Checks no index and sets no Changed bit; callers must pass two different valid indices, as
// swap_ranges needs ranges that do not overlap.
void TBLList::SwapItems(int32_t I, int32_t J) {
  uint8_t* a = ItemAddress(I);
  std::swap_ranges(a, a + fItemSize, ItemAddress(J));
}

void TBLList::ExchangeItems(int32_t I, int32_t J) {
  CheckIndex(I);
  CheckIndex(J);
  if (I == J) return;
  SwapItems(I, J);
  fChanged |= blcItems;
}

void TBLList::Assign(const TBLList* Source) {
  if (!Source || Source == this) return;
  // Built before anything changes, so a failed allocation leaves this list as it was.
  const size_t bytes = static_cast<size_t>(Source->fCount) * Source->fItemSize;
  std::unique_ptr<uint8_t[]> block;
  if (bytes > 0) {
    block = std::make_unique<uint8_t[]>(bytes);
    std::memcpy(block.get(), Source->fData.get(), bytes);
  }
  // The item size is taken over with the bytes, because the block can only be read with the stride
  // it was written with. The event handlers stay this list's own, and none is called.
  fData = std::move(block);
  fCount = Source->fCount;
  fCapacity = fCount;
  fItemSize = Source->fItemSize;
  fChanged = Source->fChanged;
}

void TBLList::Clear() {
  fData.reset();
  fCapacity = 0;
  fCount = 0;
  fChanged = 0;
}

void TBLList::Sort(const TBLListSortCompare& Compare) {
  if (fCount < 2) return;
  // The pivot is compared as a copy: the middle slot changes as items are exchanged.
  auto pivot = std::make_unique<uint8_t[]>(fItemSize);
  QuickSort(0, fCount - 1, Compare, pivot.get());
  fChanged |= blcItems;
}

// One pivot buffer serves the whole recursion: each pass loads it afresh and is done with it
// before recursing.
void TBLList::QuickSort(int32_t L, int32_t R, const TBLListSortCompare& Compare, uint8_t* Pivot) {
  while (L < R) {
    int32_t i = L;
    int32_t j = R;
    std::memcpy(Pivot, ItemAddress(L + (R - L) / 2), fItemSize);
    do {
      // The bounds only matter for an inconsistent comparison.
      while (i < R && Compare(ItemAddress(i), Pivot) < 0) ++i;
      while (j > L && Compare(ItemAddress(j), Pivot) > 0) --j;
      // Both scans stop at items equal to the pivot, so equal items may be exchanged and lose
      // their order. Stepping both indices after each exchange makes the loop end; then L..j and
      // i..R are the parts still to sort.
      if (i <= j) {
        if (i != j) SwapItems(i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    // Recursing into the smaller side keeps the stack depth logarithmic.
    if (j - L < R - i) {
      if (L < j) QuickSort(L, j, Compare, Pivot);
      L = i;
    } else {
      if (i < R) QuickSort(i, R, Compare, Pivot);
      R = j;
    }
  }
}

// ---------------------------------------------------------- TBLIntegerList

TBLIntegerList::TBLIntegerList(TBLListValueEvent OnSetCurrentValue, TBLListValueEvent OnGetCurrentValue)
    : TBLList(sizeof(int32_t), std::move(OnSetCurrentValue), std::move(OnGetCurrentValue)) {
  TBLIntegerList::Clear();
}

int32_t TBLIntegerList::Items(int32_t Index) const {
  int32_t value;
  std::memcpy(&value, TBLList::Items(Index), sizeof(value));
  return value;
}

void TBLIntegerList::Assign(const TBLList* Source) {
  if (!Source || Source == this) return;
  // Items of another size would be read past the block as integers.
  if (Source->ItemSize() != sizeof(int32_t)) throw EBLException(ErrorCodeToMessage(2, 999));
  // The base copy also takes the source's Changed bits, so the fields below are set directly: the
  // setters would add bits and could call the event. A plain list of 4-byte items leaves the range
  // and current value as they were.
  TBLList::Assign(Source);
  if (const auto* source = dynamic_cast<const TBLIntegerList*>(Source)) {
    fRangeMin = source->fRangeMin;
    fRangeMax = source->fRangeMax;
    fRangeStep = source->fRangeStep;
    fCurrentValue = source->fCurrentValue;
  }
}

void TBLIntegerList::Clear() {
  // Must come before SetItemSize, which raises while the list still holds items.
  TBLList::Clear();
  fRangeMin = 0;
  fRangeMax = 0;
  fRangeStep = 0;
  fCurrentValue = 0;
  SetItemSize(sizeof(int32_t));
}

void TBLIntegerList::SetRangeMin(int32_t Value) {
  fRangeMin = Value;
  SetChanged(Changed() | blcRange);
}

void TBLIntegerList::SetRangeMax(int32_t Value) {
  fRangeMax = Value;
  SetChanged(Changed() | blcRange);
}

void TBLIntegerList::SetRangeStep(int32_t Value) {
  fRangeStep = Value;
  SetChanged(Changed() | blcRange);
}

int32_t TBLIntegerList::CurrentValue() {
  // The handler gets the field's own address, so what it writes is both returned and kept. Changed
  // is not touched.
  if (OnGetCurrentValue()) OnGetCurrentValue()(this, &fCurrentValue);
  return fCurrentValue;
}

void TBLIntegerList::SetCurrentValue(int32_t Value) {
  // This also ends the recursion when a handler sets the value that is already stored, since the
  // field is written before the event is called.
  if (Value == fCurrentValue) return;
  fCurrentValue = Value;
  SetChanged(Changed() | blcCurrentValue);
  if (OnSetCurrentValue()) OnSetCurrentValue()(this, &fCurrentValue);
}

// ----------------------------------------------------------- TBLIntegerMap

TBLIntegerMap::TBLIntegerMap(int32_t BucketsCount) {
  if (BucketsCount < 2) RaiseIndexError(BucketsCount);
  fItems.assign(static_cast<size_t>(BucketsCount), nullptr);
}

// With 11 buckets the divisor is 10, so key -23 leaves -3 and lands in bucket 3, the same as key
// 23. The constructor's minimum of 2 buckets keeps the divisor at 1 or more.
int32_t TBLIntegerMap::BucketOf(int32_t Key) const {
  // The remainder's magnitude is below the divisor, so negating it cannot overflow.
  int32_t r = Key % (BucketsCount() - 1);
  return r < 0 ? -r : r;
}

bool TBLIntegerMap::Insert(int32_t Key, TBLIntegerMapItem*& Item) {
  // A reference to the bucket slot, so assigning head below relinks the chain itself. The new
  // entry takes the old head as its nextitem before it becomes the head.
  TBLIntegerMapItem*& head = fItems[BucketOf(Key)];
  for (TBLIntegerMapItem* p = head; p; p = p->nextitem) {
    if (p->key == Key) {
      Item = p;
      return false;
    }
  }
  fEntries.push_back(TBLIntegerMapItem{Key, 0, head});
  head = &fEntries.back();
  ++fKeysCount;
  Item = head;
  return true;
}

bool TBLIntegerMap::Insert(int32_t Key) {
  TBLIntegerMapItem* item = nullptr;
  return Insert(Key, item);
}

bool TBLIntegerMap::KeyExists(int32_t Key) const {
  for (const TBLIntegerMapItem* p = fItems[BucketOf(Key)]; p; p = p->nextitem)
    if (p->key == Key) return true;
  return false;
}

bool TBLIntegerMap::IterateBegin() {
  // Index -1 with no current item means "before the first bucket", so IterateNext finds the first
  // entry with the same search it uses later.
  fIterateIndex = -1;
  fIterateItem = nullptr;
  return IterateNext();
}

bool TBLIntegerMap::IterateNext() {
  if (fIterateItem && fIterateItem->nextitem) {
    fIterateItem = fIterateItem->nextitem;
    return true;
  }
  const int32_t buckets = BucketsCount();
  // Past the last entry the index stays equal to the bucket count, so further calls keep answering
  // false until IterateBegin or Clear.
  while (fIterateIndex < buckets) {
    ++fIterateIndex;
    if (fIterateIndex < buckets && fItems[fIterateIndex]) {
      fIterateItem = fItems[fIterateIndex];
      return true;
    }
  }
  fIterateItem = nullptr;
  return false;
}

std::string TBLIntegerMap::DumpStats() const {
  std::string text;
  for (size_t bucket = 0; bucket < fItems.size(); ++bucket) {
    int32_t length = 0;
    for (const TBLIntegerMapItem* p = fItems[bucket]; p; p = p->nextitem) ++length;
    if (length > 0) text += std::to_string(bucket) + " => " + std::to_string(length) + "\r\n";
  }
  return text;
}

void TBLIntegerMap::Clear() {
  // The bucket heads and the iterator point into fEntries and must be reset with it. The number of
  // buckets stays, so keys map as before.
  std::fill(fItems.begin(), fItems.end(), nullptr);
  fEntries.clear();
  fKeysCount = 0;
  fIterateIndex = -1;
  fIterateItem = nullptr;
}

// ------------------------------------------------------- TBLStringSplitter

namespace {

bool IsWhite(char C) { return C == ' ' || (C >= '\t' && C <= '\r'); }

// The characters of a UTF-8 text, each as its bytes: a byte and the
// continuation bytes after it.
std::vector<std::string> CharactersOf(const std::string& S) {
  std::vector<std::string> result;
  for (size_t i = 0; i < S.size();) {
    // A character takes at most four bytes in UTF-8, which bounds the scan; at least one byte is
    // always taken, so the loop moves on even over malformed text.
    size_t n = 1;
    while (n < 4 && i + n < S.size() && (static_cast<uint8_t>(S[i + n]) & 0xC0) == 0x80) ++n;
    result.push_back(S.substr(i, n));
    i += n;
  }
  return result;
}

}  // namespace

TBLStringSplitter::TBLStringSplitter(const std::string& Text, const std::string& Delimiters)
    : fText(Text), fDelimiters(Delimiters) {
  Split();
}

void TBLStringSplitter::SetText(const std::string& Value) {
  fText = Value;
  Split();
}

void TBLStringSplitter::SetDelimiters(const std::string& Value) {
  if (Value == fDelimiters) return;
  fDelimiters = Value;
  Split();
}

void TBLStringSplitter::SetBypassSpaces(bool Value) {
  if (Value == fBypassSpaces) return;
  fBypassSpaces = Value;
  Split();
}

std::string TBLStringSplitter::Strings(int32_t Index) const {
  // Only the upper end is covered here; a negative index still goes to fParts.
  if (fIgnoreRangeErrors && Index >= fParts.Count()) return std::string();
  return fParts.Strings(Index);
}

// Works on the UTF-8 bytes: a delimiter's first byte never occurs inside
// another character, so matching whole byte sequences finds exactly the
// delimiter characters, and the parts keep the text's bytes unchanged.
void TBLStringSplitter::Split() {
  fParts.Clear();
  const std::vector<std::string> delimiters = CharactersOf(fDelimiters);
  const std::string& text = fText;
  // With fBypassSpaces, end leaves out trailing white space, and everything below treats it as the
  // end of the text. A text of white space alone then has end 0 and gives no part.
  size_t end = text.size();
  if (fBypassSpaces)
    while (end > 0 && IsWhite(text[end - 1])) --end;

  auto delimiterAt = [&](size_t i) -> size_t {
    for (const std::string& d : delimiters)
      if (d.size() <= end - i && text.compare(i, d.size(), d) == 0) return d.size();
    return 0;
  };
  auto addPart = [&](size_t from, size_t to) {
    // Trims every byte below 33, which is wider than IsWhite as it takes in the other control
    // characters too.
    if (fBypassSpaces) {
      while (from < to && static_cast<uint8_t>(text[from]) < 33) ++from;
      while (to > from && static_cast<uint8_t>(text[to - 1]) < 33) --to;
    }
    fParts.Add(text.substr(from, to - from));
  };
  auto skipWhite = [&](size_t& i) {
    if (fBypassSpaces)
      while (i < end && IsWhite(text[i])) ++i;
  };

  size_t i = 0;
  skipWhite(i);
  size_t start = i;
  bool lastWasDelimiter = false;
  while (i < end) {
    if (size_t length = delimiterAt(i)) {
      addPart(start, i);
      i += length;
      // Also skips delimiters that are white space themselves: splitting "a  b" at a space gives a
      // and b with fBypassSpaces, but a, an empty part and b without it.
      skipWhite(i);
      start = i;
      lastWasDelimiter = true;
    } else {
      ++i;
      lastWasDelimiter = false;
    }
  }
  // What follows the last delimiter becomes the last part. If nothing follows, a text ending in a
  // delimiter still gets an empty part, so "a," gives two.
  if (start < end)
    addPart(start, end);
  else if (!text.empty() && lastWasDelimiter)
    fParts.Add(std::string());
}

// ---- Sorting by index

namespace {

// The pivot is known only by its index P, so P must follow the item when it is exchanged. For 3 1
// 2, P is 1; exchanging 0 and 1 gives 1 3 2 and moves P to 0, where the pivot now is.
void SortRange(int32_t L, int32_t R, const TBLIndexExchange& Exchange, const TBLIndexCompare& Compare) {
  while (L < R) {
    int32_t I = L;
    int32_t J = R;
    int32_t P = L + (R - L) / 2;
    do {
      // The bounds only matter for a comparer that contradicts itself; a
      // consistent one stops at the pivot.
      while (I < R && Compare(I, P) < 0) ++I;
      while (J > L && Compare(J, P) > 0) --J;
      if (I <= J) {
        if (I == P)
          P = J;
        else if (J == P)
          P = I;
        Exchange(I, J);
        ++I;
        --J;
      }
    } while (I <= J);
    // The parts are disjoint, so which one is sorted first does not change
    // the result; recursing into the smaller one bounds the stack depth.
    if (J - L < R - I) {
      if (L < J) SortRange(L, J, Exchange, Compare);
      L = I;
    } else {
      if (I < R) SortRange(I, R, Exchange, Compare);
      R = J;
    }
  }
}

}  // namespace

// With fewer than two items neither callback is called.
void QuickSortIndices(int32_t Count, const TBLIndexExchange& Exchange, const TBLIndexCompare& Compare) {
  if (Count < 2) return;
  SortRange(0, Count - 1, Exchange, Compare);
}

void CopyListItems(const vcl::TList& Src, vcl::TList& Dst) {
  // The count is set first so that each index exists when it is written.
  Dst.SetCount(Src.Count());
  for (int i = 0; i < Src.Count(); ++i) Dst.SetItems(i, Src.Items(i));
}

}  // namespace bl
