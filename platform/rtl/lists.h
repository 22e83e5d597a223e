// The run-time's containers: TList of untyped pointers, TObjectList that can
// own its objects, and TStringList of texts with an object each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/objects.h"

namespace vcl {

enum TListNotification : uint8_t { lnAdded, lnExtracted, lnDeleted };

// Compares two items: <0, 0 or >0. A plain function converts to it as well.
using TListSortCompare = std::function<int(void* Item1, void* Item2)>;

// A list of untyped pointers. Index errors raise EListError. Lists are
// reference objects in the run-time, so they are not copied.
class TList : public TObject {
public:
  // Beyond this many items SetCount and SetCapacity fail instead of
  // attempting an allocation a damaged count asked for.
  static constexpr int MaxListSize = 0x7FFFFFF;

  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  // Clears the list; a derived class that reacts to lnDeleted clears in its
  // own destructor, since this one only reaches TList::Notify.
  ~TList() override;

  // Returns the new item's index.
  int Add(void* Item);
  // Index may be Count (appends).
  void Insert(int Index, void* Item);
  void Delete(int Index);
  // Deletes the first occurrence; returns its former index or -1.
  int Remove(void* Item);
  // Takes the first occurrence out without deleting it (lnExtracted);
  // returns Item, or nullptr when it is not in the list.
  void* Extract(void* Item);
  int IndexOf(void* Item) const;
  void Clear();

  int Count() const { return static_cast<int>(fList.size()); }
  // Growing fills with nullptr; shrinking deletes from the end.
  void SetCount(int NewCount);
  int Capacity() const { return fCapacity; }
  // Fails with EListError when below Count or above MaxListSize.
  void SetCapacity(int NewCapacity);

  void* Items(int Index) const;
  // Replacing an item reports the old one as deleted and the new one as added.
  void SetItems(int Index, void* Item);
  void* First() const;
  void* Last() const;

  void Exchange(int Index1, int Index2);
  // Takes the item at CurIndex out and puts it back at NewIndex.
  void Move(int CurIndex, int NewIndex);
  // Removes every nullptr item.
  void Pack();
  // A stable sort. The comparison may be inconsistent or raise: the list is
  // only rearranged once sorting has finished.
  void Sort(const TListSortCompare& Compare);

protected:
  // Called after an item was added, or after it left the list. nullptr
  // items are never reported, as they stand for no object.
  virtual void Notify(void* Ptr, TListNotification Action);
  // Raises EListError "List index out of bounds (Index)".
  [[noreturn]] static void Error(int Index);

private:
  void CheckIndex(int Index) const;
  void Grow();

  std::vector<void*> fList;
  int fCapacity = 0;
};

// A list of objects that frees them on Delete, Remove, SetItems, Clear and
// destruction while OwnsObjects is True. Extract never frees.
class TObjectList : public TList {
public:
  explicit TObjectList(bool AOwnsObjects = true) : fOwnsObjects(AOwnsObjects) {}
  ~TObjectList() override;

  int Add(TObject* AObject) { return TList::Add(AObject); }
  void Insert(int Index, TObject* AObject) { TList::Insert(Index, AObject); }
  int Remove(TObject* AObject) { return TList::Remove(AObject); }
  TObject* Extract(TObject* Item) { return static_cast<TObject*>(TList::Extract(Item)); }
  int IndexOf(TObject* AObject) const { return TList::IndexOf(AObject); }
  TObject* Items(int Index) const { return static_cast<TObject*>(TList::Items(Index)); }
  void SetItems(int Index, TObject* AObject) { TList::SetItems(Index, AObject); }
  TObject* First() const { return static_cast<TObject*>(TList::First()); }
  TObject* Last() const { return static_cast<TObject*>(TList::Last()); }

  bool OwnsObjects() const { return fOwnsObjects; }
  void SetOwnsObjects(bool Value) { fOwnsObjects = Value; }

protected:
  void Notify(void* Ptr, TListNotification Action) override;

private:
  bool fOwnsObjects;
};

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStringList;
// Compares the items at Index1 and Index2 of List: <0, 0 or >0.
using TStringListSortCompare = std::function<int(TStringList* List, int Index1, int Index2)>;

// A list of UTF-8 texts, each with an optional object. When Sorted, the
// list keeps its order, Find searches binarily and Duplicates applies.
// Comparison ignores ASCII case unless CaseSensitive, which compares bytes.
// Index errors raise EStringListError.
class TStringList : public TPersistent {
public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) : fOwnsObjects(AOwnsObjects) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  // Copies the texts and objects of another TStringList; this list's own
  // settings stay. Objects are shared, so at most one of the two may own them.
  void Assign(const TPersistent* Source) override;

  // On a sorted list the text goes to its place; Duplicates decides about a
  // text already there: dupIgnore returns the existing index and adds
  // nothing (AObject is not stored either), dupError raises.
  int Add(const std::string& S);
  int AddObject(const std::string& S, TObject* AObject);
  void AddStrings(const TStringList& Strings);
  // Not allowed on a sorted list. Index may be Count (appends).
  void Insert(int Index, const std::string& S);
  void InsertObject(int Index, const std::string& S, TObject* AObject);
  // Frees the item's object when OwnsObjects.
  void Delete(int Index);
  void Clear();

  int Count() const { return static_cast<int>(fList.size()); }
  const std::string& Strings(int Index) const;
  // Not allowed on a sorted list.
  void SetStrings(int Index, const std::string& S);
  TObject* Objects(int Index) const;
  // When OwnsObjects, the object replaced is freed.
  void SetObjects(int Index, TObject* AObject);

  int IndexOf(std::string_view S) const;
  int IndexOfObject(const TObject* AObject) const;
  // Sorted: binary search; Index is the first match, or where S would go.
  // Unsorted: linear search; Index is the first match, or Count.
  bool Find(std::string_view S, int& Index) const;

  // Sorts by CompareStrings. Nothing to do on a sorted list.
  void Sort();
  // Not allowed on a sorted list, whose order the comparison would break.
  void CustomSort(const TStringListSortCompare& Compare);
  int CompareStrings(std::string_view S1, std::string_view S2) const;

  bool Sorted() const { return fSorted; }
  // Switching on sorts the list.
  void SetSorted(bool Value);
  bool CaseSensitive() const { return fCaseSensitive; }
  // A sorted list is sorted again under the new comparison.
  void SetCaseSensitive(bool Value);
  TDuplicates Duplicates() const { return fDuplicates; }
  void SetDuplicates(TDuplicates Value) { fDuplicates = Value; }
  bool OwnsObjects() const { return fOwnsObjects; }
  void SetOwnsObjects(bool Value) { fOwnsObjects = Value; }

  // Every line followed by LineBreak ("\n" by default, as on Linux).
  std::string Text() const;
  // Replaces the contents with the lines of Value, split at "\r\n", "\n"
  // or "\r". A break at the end does not start another line.
  void SetText(std::string_view Value);
  const std::string& LineBreak() const { return fLineBreak; }
  void SetLineBreak(std::string Value) { fLineBreak = std::move(Value); }

  // "name=value" items. Names: the text before the first separator, or ""
  // when there is none; ValueFromIndex: the text after it, or "".
  char NameValueSeparator() const { return fNameValueSeparator; }
  void SetNameValueSeparator(char Value) { fNameValueSeparator = Value; }
  std::string Names(int Index) const;
  std::string ValueFromIndex(int Index) const;
  int IndexOfName(std::string_view Name) const;
  // "" when no item has the name.
  std::string Values(std::string_view Name) const;
  // Adds or replaces "Name=Value"; an empty Value deletes the item. Replacing
  // follows SetStrings, so it is not allowed on a sorted list.
  void SetValues(std::string_view Name, std::string_view Value);

private:
  struct TStringItem {
    std::string fString;
    TObject* fObject = nullptr;
  };

  void CheckIndex(int Index) const;
  void InsertItem(int Index, const std::string& S, TObject* AObject);
  void SortBy(const std::function<int(int, int)>& Compare);

  std::vector<TStringItem> fList;
  bool fSorted = false;
  bool fCaseSensitive = false;
  bool fOwnsObjects = false;
  TDuplicates fDuplicates = dupIgnore;
  char fNameValueSeparator = '=';
  std::string fLineBreak = "\n";
};

}  // namespace vcl
