// Support containers of the library: a value list that keeps its items
// inline in one block (TBLList, with TBLIntegerList), a chained hash map
// from integers to integers (TBLIntegerMap) and a string splitter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/lists.h"
#include "platform/rtl/objects.h"

namespace bl {

class TBLList;

// Sender and the address of the list's current value.
using TBLListValueEvent = std::function<void(TBLList* Sender, void* Value)>;
// Compares two items by their addresses: <0, 0 or >0.
using TBLListSortCompare = std::function<int(const void* Item1, const void* Item2)>;

// Bits of TBLList::Changed.
inline constexpr uint8_t blcItems = 1;
inline constexpr uint8_t blcRange = 2;
inline constexpr uint8_t blcCurrentValue = 4;

// Items of ItemSize bytes each, one after the other in one owned block.
// Growing by SetCount or Add doubles the capacity; Insert in the middle and
// Delete build a block of exactly the new count. Index errors: ExchangeItems
// and reading an item raise EBLException "Index out of bounds (%d)"; Delete
// and writing an item do nothing.
class TBLList : public vcl::TObject {
public:
  explicit TBLList(int32_t ItemSize, TBLListValueEvent OnSetCurrentValue = nullptr,
                   TBLListValueEvent OnGetCurrentValue = nullptr);
  TBLList(const TBLList&) = delete;
  TBLList& operator=(const TBLList&) = delete;
  ~TBLList() override = default;

  int32_t Count() const { return fCount; }
  int32_t Capacity() const { return fCapacity; }
  int32_t ItemSize() const { return fItemSize; }
  // A negative count raises EBLException.
  virtual void SetCount(int32_t Value);
  // Copies ItemSize bytes from Item; returns the new item's index.
  int32_t Add(const void* Item);
  // Index >= Count appends; a negative Index raises EBLException.
  void Insert(int32_t Index, const void* Item);
  virtual void Delete(int32_t Index);
  // First index whose bytes equal Item's, or -1.
  int32_t IndexOf(const void* Item) const;
  // Address of item Index (Data + Index x ItemSize).
  void* Items(int32_t Index);
  const void* Items(int32_t Index) const;
  void SetItems(int32_t Index, const void* Item);
  void ExchangeItems(int32_t I, int32_t J);
  // Copies Count, ItemSize, Changed and the items; Capacity becomes Count.
  // Nothing for nullptr.
  virtual void Assign(const TBLList* Source);
  // No items, no block, Changed 0.
  virtual void Clear();
  // A quicksort (not stable). The comparison may be inconsistent: the sort
  // then ends in some order, never outside the block.
  void Sort(const TBLListSortCompare& Compare);

  void* Data() { return fData.get(); }
  const void* Data() const { return fData.get(); }
  uint8_t Changed() const { return fChanged; }
  void SetChanged(uint8_t Value) { fChanged = Value; }
  const TBLListValueEvent& OnSetCurrentValue() const { return fOnSetCurrentValue; }
  void SetOnSetCurrentValue(TBLListValueEvent Value) { fOnSetCurrentValue = std::move(Value); }
  const TBLListValueEvent& OnGetCurrentValue() const { return fOnGetCurrentValue; }
  void SetOnGetCurrentValue(TBLListValueEvent Value) { fOnGetCurrentValue = std::move(Value); }

protected:
  void SetItemSize(int32_t Value);
  // Replaces the block with one of NewCapacity items holding the first
  // Keep items of the old one.
  void Reallocate(int32_t NewCapacity, int32_t Keep);
  // Raises EBLException "Index out of bounds (Index)" outside 0..Count-1.
  void CheckIndex(int32_t Index) const;
  uint8_t* ItemAddress(int32_t Index) const { return fData.get() + static_cast<int64_t>(Index) * fItemSize; }

private:
  void QuickSort(int32_t L, int32_t R, const TBLListSortCompare& Compare, uint8_t* Pivot);
  void SwapItems(int32_t I, int32_t J);

  int32_t fCapacity = 0;
  int32_t fCount = 0;
  int32_t fItemSize;
  std::unique_ptr<uint8_t[]> fData;
  uint8_t fChanged = 0;
  TBLListValueEvent fOnSetCurrentValue;
  TBLListValueEvent fOnGetCurrentValue;
};

// A TBLList of Integer items with a range (min, max, step) and a current
// value that report their changes through Changed and the events.
class TBLIntegerList : public TBLList {
public:
  explicit TBLIntegerList(TBLListValueEvent OnSetCurrentValue = nullptr,
                          TBLListValueEvent OnGetCurrentValue = nullptr);

  int32_t Add(int32_t Value) { return TBLList::Add(&Value); }
  void Insert(int32_t Index, int32_t Value) { TBLList::Insert(Index, &Value); }
  int32_t IndexOf(int32_t Value) const { return TBLList::IndexOf(&Value); }
  // Outside 0..Count-1 raises EBLException.
  int32_t Items(int32_t Index) const;
  // Outside 0..Count-1 does nothing.
  void SetItems(int32_t Index, int32_t Value) { TBLList::SetItems(Index, &Value); }

  // Also takes the range and the current value of an integer list. A source
  // whose items are not 4 bytes raises EBLException "Invalid Source".
  void Assign(const TBLList* Source) override;
  // Also zeroes the range and the current value.
  void Clear() override;

  int32_t RangeMin() const { return fRangeMin; }
  int32_t RangeMax() const { return fRangeMax; }
  int32_t RangeStep() const { return fRangeStep; }
  // Each sets Changed bit 2, also for the same value.
  void SetRangeMin(int32_t Value);
  void SetRangeMax(int32_t Value);
  void SetRangeStep(int32_t Value);
  // Asks OnGetCurrentValue first, which may fill the value.
  int32_t CurrentValue();
  // A different value sets Changed bit 4 and calls OnSetCurrentValue.
  void SetCurrentValue(int32_t Value);

private:
  int32_t fRangeMin = 0;
  int32_t fRangeMax = 0;
  int32_t fRangeStep = 0;
  int32_t fCurrentValue = 0;
};

// One entry of a TBLIntegerMap chain.
struct TBLIntegerMapItem {
  int32_t key = 0;
  int32_t value = 0;
  TBLIntegerMapItem* nextitem = nullptr;
};

// Integer keys to integer values in chained buckets. A key's bucket is
// |key mod (BucketsCount - 1)|, so the last bucket stays unused. Entries
// keep their address until Clear or destruction.
class TBLIntegerMap : public vcl::TObject {
public:
  // BucketsCount below 2 raises EBLException "Index out of bounds".
  explicit TBLIntegerMap(int32_t BucketsCount);
  TBLIntegerMap(const TBLIntegerMap&) = delete;
  TBLIntegerMap& operator=(const TBLIntegerMap&) = delete;

  // True and a new entry (value 0) at the head of the key's chain when the
  // key is new; False and the existing entry otherwise.
  bool Insert(int32_t Key, TBLIntegerMapItem*& Item);
  bool Insert(int32_t Key);
  bool KeyExists(int32_t Key) const;
  int32_t KeysCount() const { return fKeysCount; }
  int32_t BucketsCount() const { return static_cast<int32_t>(fItems.size()); }
  int32_t BucketOf(int32_t Key) const;

  // Walks every entry: buckets in index order, each chain from its head.
  // IterateBegin answers whether there is a first entry; IterateNext moves
  // on and answers False past the last one. The getters give 0 when there
  // is no current entry.
  bool IterateBegin();
  bool IterateNext();
  int32_t IterateGetKey() const { return fIterateItem ? fIterateItem->key : 0; }
  int32_t IterateGetValue() const { return fIterateItem ? fIterateItem->value : 0; }

  // "bucket => chain length" with CR LF for each non-empty bucket.
  std::string DumpStats() const;
  void Clear();

private:
  std::vector<TBLIntegerMapItem*> fItems;
  // The entries' storage; a deque never moves what it holds.
  std::deque<TBLIntegerMapItem> fEntries;
  int32_t fIterateIndex = -1;
  TBLIntegerMapItem* fIterateItem = nullptr;
  int32_t fKeysCount = 0;
};

// Splits Text at every character of Delimiters (UTF-8 texts; a delimiter
// is a whole character). With BypassSpaces, white space around the parts
// is dropped. "a,b" gives a and b; "a," gives a and an empty part; ""
// gives no part.
class TBLStringSplitter : public vcl::TObject {
public:
  TBLStringSplitter(const std::string& Text, const std::string& Delimiters);
  TBLStringSplitter(const TBLStringSplitter&) = delete;
  TBLStringSplitter& operator=(const TBLStringSplitter&) = delete;

  const std::string& Text() const { return fText; }
  // Always splits again.
  void SetText(const std::string& Value);
  const std::string& Delimiters() const { return fDelimiters; }
  // These two split again only when the value changes.
  void SetDelimiters(const std::string& Value);
  bool BypassSpaces() const { return fBypassSpaces; }
  void SetBypassSpaces(bool Value);
  bool IgnoreRangeErrors() const { return fIgnoreRangeErrors; }
  void SetIgnoreRangeErrors(bool Value) { fIgnoreRangeErrors = Value; }

  int32_t Count() const { return fParts.Count(); }
  // With IgnoreRangeErrors an Index at or past Count gives ""; any other
  // index outside the parts raises vcl::EStringListError.
  std::string Strings(int32_t Index) const;

private:
  void Split();

  std::string fText;
  std::string fDelimiters;
  bool fBypassSpaces = false;
  bool fIgnoreRangeErrors = false;
  vcl::TStringList fParts;
};

// ---- Sorting by index

// Compares the items at two indices: <0, 0 or >0.
using TBLIndexCompare = std::function<int32_t(int32_t I, int32_t J)>;
using TBLIndexExchange = std::function<void(int32_t I, int32_t J)>;

// Sorts Count items the caller knows only by index. An unstable quicksort
// with a middle pivot whose index follows the pivot item through exchanges;
// callers (the IPTC list) rely on the exact order it leaves equal items in.
void QuickSortIndices(int32_t Count, const TBLIndexExchange& Exchange, const TBLIndexCompare& Compare);

// Dst gets Src's count and the same pointers.
void CopyListItems(const vcl::TList& Src, vcl::TList& Dst);

}  // namespace bl
