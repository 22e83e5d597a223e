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
  // A pen that draws dashes, a brush that fills with a pattern.
  bool Dashed = false;
  bool Patterned = false;
  void* Handle = nullptr;
  // A region: its rectangles in logical units.
  std::vector<gdi::RECT> Rects;
};

inline bool DashedStyle(uint32_t Style) {
  const uint32_t s = Style & gdi::PS_STYLE_MASK;
  return (s >= gdi::PS_DASH && s <= gdi::PS_DASHDOTDOT) || s == gdi::PS_USERSTYLE || s == gdi::PS_ALTERNATE;
}

inline TObject PenObject(gdi::HPEN Pen, uint32_t Style) {
  TObject o(okPen, false, Pen);
  o.Dashed = DashedStyle(Style);
  return o;
}

inline TObject BrushObject(gdi::HBRUSH Brush, bool Patterned) {
  TObject o(okBrush, false, Brush);
  o.Patterned = Patterned;
  return o;
}

// The four records of the arc family share their geometry: the bounding
// box and the two radial points.
enum class TArcKind : uint8_t { Arc, Chord, Pie, ArcTo };

inline void DrawArc(gdi::HDC DC, TArcKind Kind, int32_t l, int32_t t, int32_t r, int32_t b, int32_t xs, int32_t ys,
                    int32_t xe, int32_t ye) {
  switch (Kind) {
    case TArcKind::Arc: gdi::Arc(DC, l, t, r, b, xs, ys, xe, ye); break;
    case TArcKind::Chord: gdi::Chord(DC, l, t, r, b, xs, ys, xe, ye); break;
    case TArcKind::Pie: gdi::Pie(DC, l, t, r, b, xs, ys, xe, ye); break;
    case TArcKind::ArcTo: gdi::ArcTo(DC, l, t, r, b, xs, ys, xe, ye); break;
  }
}

class TPlayback {
public:
  TPlayback(cairo_t* cr, bool AntiAlias);
  ~TPlayback();
  TPlayback(const TPlayback&) = delete;
  TPlayback& operator=(const TPlayback&) = delete;

  gdi::HDC DC() const { return fDC; }
  // Also false once cairo has met an error (out of memory on a crafted
  // drawing): nothing more would be drawn.
  bool Ok() const { return fDC != nullptr && !fBad && cairo_status(fCr) == CAIRO_STATUS_SUCCESS; }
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
  // A path stroked (Strokes) or filled: the whole target.
  bool CoverPath(bool Strokes);
  void PathBegun() { fPathFar = false; }
  // Whether a pattern of device pixels (hatches, bitmap brushes) still
  // spans a few target pixels: a much finer one is beyond what cairo can
  // sample and would take its memory.
  bool PatternsFit() const { return fPixelsPerUnit >= 1.0 / 64; }
  // The current position moves to (X, Y), drawing a line there when
  // Draws.
  void Position(int32_t X, int32_t Y, bool Draws);
  // Text at (X, Y) of Chars characters in the selected font. Draw is
  // false for a font so large on the target that its glyphs alone would
  // take hundreds of megabytes: such text is not drawn.
  bool CoverText(int32_t X, int32_t Y, uint64_t Chars, bool& Draw);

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
    bool PenStock = false;
    bool Dashed = false;
    void* Brush = nullptr;
    bool BrushStock = false;
    bool Patterned = false;
    void* Font = nullptr;
  };
  bool InUse(void* Handle) const;
  // Whether device rectangle lies far outside the target (in target
  // pixels).
  bool Far(double X1, double Y1, double X2, double Y2) const;
  bool DevicePoint(int32_t X, int32_t Y, double& DX, double& DY) const;
  // A dashed pen along lines far outside the target would make cairo
  // produce dashes by the million, and a pattern over such a shape can
  // exhaust its memory: such a drawing is made without its outline or
  // its pattern fill; both come back with the next record.
  void Suppress(bool Pen, bool Brush);
  void RestoreSuppressed();
  void Bury(const TObject& Object);
  void CollectGraves();

  cairo_t* fCr;
  gdi::HDC fDC = nullptr;
  bool fBad = false;
  uint64_t fRecords = 0;
  uint64_t fWork = 0;
  double fPixels = 0;
  // The target as the context's device space sees it, and the target
  // pixels per device unit squared.
  double fClipX1 = 0, fClipY1 = 0, fClipX2 = 0, fClipY2 = 0;
  double fPixelsPerUnit = 1;
  cairo_matrix_t fMatrix;
  std::vector<TObject> fTable;
  size_t fFirstFree = 0;
  bool fPenSuppressed = false;
  bool fBrushSuppressed = false;
  bool fCurrentFar = false;
  bool fPathFar = false;
  bool fGrowable = false;
  TSelection fSelected;
  std::vector<TSelection> fSaved;
  // Deleted while selected or saved: freed once nothing refers to them.
  std::vector<TObject> fGraves;
};

}  // namespace gdiplus::metafile
