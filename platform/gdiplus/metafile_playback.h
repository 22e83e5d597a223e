// The state both players keep while they turn records into drawing calls
// on one device context: the metafile's object table, what is selected
// (so that an object deleted while in use outlives its use, as the system
// has it), the saved states and the budgets.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gdiplus/metafile_internal.h"
#include "platform/graphics/gdi_draw.h"

namespace gdiplus::metafile {

enum TObjectKind : uint8_t { okNone, okPen, okBrush, okFont, okOther };

struct TObject {
  TObjectKind Kind = okNone;
  // Stock objects are the system's: never deleted.
  bool Stock = false;
  void* Handle = nullptr;
};

class TPlayback {
public:
  TPlayback(cairo_t* cr, bool AntiAlias);
  ~TPlayback();
  TPlayback(const TPlayback&) = delete;
  TPlayback& operator=(const TPlayback&) = delete;

  gdi::HDC DC() const { return fDC; }
  bool Ok() const { return fDC != nullptr && !fBad; }
  void Fail() { fBad = true; }

  // One more record, Work more units (points, characters, rows); false
  // (and failed) once a budget is spent.
  bool Spend(uint64_t Work);

  // The table: Size slots, Growable up to kMaxObjects (WMF).
  void SetTableSize(uint32_t Size, bool Growable);
  // WMF: the lowest free slot; EMF: the given one. False (failed) when the
  // slot is out of the table or, for EMF, still in use.
  bool AddLowest(const TObject& Object);
  bool AddAt(uint32_t Index, const TObject& Object);
  // Frees the handle of an object that found no slot.
  static void Destroy(const TObject& Object);

  bool Select(uint32_t Index);
  bool SelectStock(uint32_t Index);
  bool Delete(uint32_t Index);
  const TObject* At(uint32_t Index) const;

  bool Save();
  bool Restore(int32_t Level);

private:
  struct TSelection {
    void* Pen = nullptr;
    void* Brush = nullptr;
    void* Font = nullptr;
  };
  bool InUse(void* Handle) const;
  void Bury(const TObject& Object);
  void CollectGraves();

  gdi::HDC fDC = nullptr;
  bool fBad = false;
  uint64_t fRecords = 0;
  uint64_t fWork = 0;
  std::vector<TObject> fTable;
  size_t fFirstFree = 0;
  bool fGrowable = false;
  TSelection fSelected;
  std::vector<TSelection> fSaved;
  // Deleted while selected or saved: freed once nothing refers to them.
  std::vector<TObject> fGraves;
};

}  // namespace gdiplus::metafile
