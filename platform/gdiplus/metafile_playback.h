// The state both players keep while they turn records into drawing calls
// on one device context: the metafile's object table, what is selected
// (so that an object deleted while in use outlives its use, as the system
// has it), the saved states and the budgets.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/gdiplus/metafile_internal.h"
#include "platform/graphics/gdi_draw.h"

namespace gdiplus::metafile {

enum TObjectKind : uint8_t { okNone, okPen, okBrush, okFont, okRegion, okOther };

struct TObject {
  TObject() = default;
  TObject(TObjectKind K, bool S, void* H, std::vector<gdi::RECT> R = {})
      : Kind(K), Stock(S), Handle(H), Rects(std::move(R)) {}

  TObjectKind Kind = okNone;
  // Stock objects are the system's: never deleted.
  bool Stock = false;
  void* Handle = nullptr;
  // A region: its rectangles in logical units.
  std::vector<gdi::RECT> Rects;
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
  // The target pixels a drawing within the logical rectangle (or within
  // the points' bounds) may touch, counted against the pixel budget: a few
  // cheap records must not fill a large target over and over without end.
  bool Cover(int64_t Left, int64_t Top, int64_t Right, int64_t Bottom);
  bool Cover(const gdi::POINT* Points, size_t Count);
  // A drawing whose bounds are not known here (paths): the whole target.
  bool CoverAll();
  // Text at (X, Y) of Chars characters in the selected font.
  bool CoverText(int32_t X, int32_t Y, uint64_t Chars);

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
  double fPixels = 0;
  // The target as the context's device space sees it, and the target
  // pixels per device unit squared.
  double fClipX1 = 0, fClipY1 = 0, fClipX2 = 0, fClipY2 = 0;
  double fPixelsPerUnit = 1;
  std::vector<TObject> fTable;
  size_t fFirstFree = 0;
  bool fGrowable = false;
  TSelection fSelected;
  std::vector<TSelection> fSaved;
  // Deleted while selected or saved: freed once nothing refers to them.
  std::vector<TObject> fGraves;
};

}  // namespace gdiplus::metafile
