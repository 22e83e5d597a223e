// Playback of WMF and EMF onto a cairo context: the mapping of the
// picture's bounds onto the target, and the state both players share.
#include "platform/gdiplus/metafile_player.h"

#include <algorithm>
#include <cmath>

#include "platform/gdiplus/metafile_internal.h"
#include "platform/gdiplus/metafile_playback.h"

namespace gdiplus {

namespace metafile {

TPlayback::TPlayback(cairo_t* cr, bool AntiAlias) : fCr(cr), fDC(gdi::CreateCairoDC(cr, AntiAlias)) {
  cairo_clip_extents(cr, &fClipX1, &fClipY1, &fClipX2, &fClipY2);
  cairo_get_matrix(cr, &fMatrix);
  fPixelsPerUnit = std::fabs(fMatrix.xx * fMatrix.yy - fMatrix.xy * fMatrix.yx);
}

TPlayback::~TPlayback() {
  if (fDC != nullptr) {
    // Back to the stock objects so that every object of ours can go.
    gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::BLACK_PEN));
    gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::WHITE_BRUSH));
    gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::SYSTEM_FONT));
    gdi::DeleteDC(fDC);
  }
  for (const TObject& o : fTable) Destroy(o);
  for (const TObject& o : fGraves) Destroy(o);
}

bool TPlayback::Spend(uint64_t Work) {
  RestoreSuppressed();
  ++fRecords;
  fWork += Work;
  if (fRecords > kRecordBudget || fWork > kWorkBudget) fBad = true;
  return !fBad;
}

bool TPlayback::Cover(int64_t Left, int64_t Top, int64_t Right, int64_t Bottom) {
  auto clamp32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  gdi::POINT corners[4] = {{clamp32(Left), clamp32(Top)},
                           {clamp32(Right), clamp32(Top)},
                           {clamp32(Left), clamp32(Bottom)},
                           {clamp32(Right), clamp32(Bottom)}};
  if (!gdi::LPtoDP(fDC, corners, 4)) return CoverAll();
  double x1 = corners[0].x, x2 = x1, y1 = corners[0].y, y2 = y1;
  for (const gdi::POINT& p : corners) {
    x1 = std::min(x1, double(p.x));
    x2 = std::max(x2, double(p.x));
    y1 = std::min(y1, double(p.y));
    y2 = std::max(y2, double(p.y));
  }
  if (Far(x1, y1, x2, y2)) {
    fPathFar = true;
    Suppress(fSelected.Dashed, fSelected.Patterned);
  }
  // One device unit around for the pen.
  x1 = std::max(x1 - 1, fClipX1);
  y1 = std::max(y1 - 1, fClipY1);
  x2 = std::min(x2 + 1, fClipX2);
  y2 = std::min(y2 + 1, fClipY2);
  if (x2 > x1 && y2 > y1) fPixels += (x2 - x1) * (y2 - y1) * fPixelsPerUnit;
  if (fPixels > kPixelBudget) fBad = true;
  return !fBad;
}

bool TPlayback::Cover(const gdi::POINT* Points, size_t Count) {
  if (Count == 0) return !fBad;
  int64_t x1 = Points[0].x, x2 = x1, y1 = Points[0].y, y2 = y1;
  for (size_t i = 1; i < Count; ++i) {
    x1 = std::min<int64_t>(x1, Points[i].x);
    x2 = std::max<int64_t>(x2, Points[i].x);
    y1 = std::min<int64_t>(y1, Points[i].y);
    y2 = std::max<int64_t>(y2, Points[i].y);
  }
  return Cover(x1, y1, x2, y2);
}

bool TPlayback::CoverAll() {
  fPixels += std::max(0.0, fClipX2 - fClipX1) * std::max(0.0, fClipY2 - fClipY1) * fPixelsPerUnit;
  if (fPixels > kPixelBudget) fBad = true;
  return !fBad;
}

bool TPlayback::Far(double X1, double Y1, double X2, double Y2) const {
  const double margin = kFarPixels / std::sqrt(std::max(fPixelsPerUnit, 1e-12));
  return X1 < fClipX1 - margin || Y1 < fClipY1 - margin || X2 > fClipX2 + margin || Y2 > fClipY2 + margin;
}

bool TPlayback::DevicePoint(int32_t X, int32_t Y, double& DX, double& DY) const {
  gdi::POINT p{X, Y};
  if (!gdi::LPtoDP(fDC, &p, 1)) return false;
  DX = p.x;
  DY = p.y;
  return true;
}

void TPlayback::Position(int32_t X, int32_t Y, bool Draws) {
  double x, y;
  const bool far = !DevicePoint(X, Y, x, y) || Far(x, y, x, y);
  if (far) fPathFar = true;
  if (Draws && (far || fCurrentFar)) Suppress(fSelected.Dashed, false);
  fCurrentFar = far;
}

bool TPlayback::CoverPath(bool Strokes) {
  if (fPathFar) Suppress(Strokes && fSelected.Dashed, fSelected.Patterned);
  return CoverAll();
}

void TPlayback::Suppress(bool Pen, bool Brush) {
  if (Pen && !fPenSuppressed) {
    gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::NULL_PEN));
    fPenSuppressed = true;
  }
  if (Brush && !fBrushSuppressed) {
    gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::NULL_BRUSH));
    fBrushSuppressed = true;
  }
}

void TPlayback::RestoreSuppressed() {
  if (fPenSuppressed) {
    fPenSuppressed = false;
    if (fSelected.Pen == nullptr)
      gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::BLACK_PEN));
    else if (fSelected.PenStock)
      gdi::SelectAnyObject(fDC, static_cast<gdi::HGDIOBJ>(fSelected.Pen));
    else
      gdi::SelectObject(fDC, static_cast<gdi::HPEN>(fSelected.Pen));
  }
  if (fBrushSuppressed) {
    fBrushSuppressed = false;
    if (fSelected.Brush == nullptr)
      gdi::SelectAnyObject(fDC, gdi::GetStockObject(gdi::WHITE_BRUSH));
    else if (fSelected.BrushStock)
      gdi::SelectAnyObject(fDC, static_cast<gdi::HGDIOBJ>(fSelected.Brush));
    else
      gdi::SelectObject(fDC, static_cast<gdi::HBRUSH>(fSelected.Brush));
  }
}

bool TPlayback::CoverText(int32_t X, int32_t Y, uint64_t Chars, bool& Draw) {
  gdi::LOGFONTW font;
  font.lfEscapement = 1;
  const int64_t h = gdi::GetCurrentLogFont(fDC, font) && font.lfHeight != 0
                        ? std::min<int64_t>(std::abs(int64_t(font.lfHeight)), INT32_MAX)
                        : 16;
  // The em and the width of the font on the target.
  const int32_t size = int32_t(std::max<int64_t>(h, std::min<int64_t>(std::abs(int64_t(font.lfWidth)), INT32_MAX)));
  gdi::POINT p[3] = {{0, 0}, {size, 0}, {0, size}};
  Draw = gdi::LPtoDP(fDC, p, 3);
  if (Draw) {
    // On the target, through the caller's transform too.
    double ux = double(p[1].x) - p[0].x, uy = double(p[1].y) - p[0].y;
    double vx = double(p[2].x) - p[0].x, vy = double(p[2].y) - p[0].y;
    cairo_matrix_transform_distance(&fMatrix, &ux, &uy);
    cairo_matrix_transform_distance(&fMatrix, &vx, &vy);
    const double dx = std::hypot(ux, uy), dy = std::hypot(vx, vy);
    // Glyphs squeezed tens of times one way are nothing freetype renders.
    Draw = std::max(dx, dy) <= kMaxGlyphPixels && std::min(dx, dy) * 16 >= std::max(dx, dy);
  }
  const int64_t w = int64_t(std::min<uint64_t>(Chars + 1, uint64_t(INT32_MAX))) * h;
  // Any alignment: the line on either side of the reference point; turned
  // text anywhere around it.
  if (font.lfEscapement == 0 && font.lfOrientation == 0)
    return Cover(int64_t(X) - w, int64_t(Y) - 2 * h, int64_t(X) + w, int64_t(Y) + 2 * h);
  const int64_t r = std::max(w, 2 * h);
  return Cover(int64_t(X) - r, int64_t(Y) - r, int64_t(X) + r, int64_t(Y) + r);
}

void TPlayback::SetTableSize(uint32_t Size, bool Growable) {
  fTable.assign(std::min(Size, kMaxObjects), TObject{});
  fFirstFree = 0;
  fGrowable = Growable;
}

void TPlayback::Destroy(const TObject& Object) {
  if (Object.Stock || Object.Handle == nullptr) return;
  switch (Object.Kind) {
    case okPen:
      gdi::DeleteObject(static_cast<gdi::HPEN>(Object.Handle));
      break;
    case okBrush:
      gdi::DeleteObject(static_cast<gdi::HBRUSH>(Object.Handle));
      break;
    case okFont:
      gdi::DeleteObject(static_cast<gdi::HFONT>(Object.Handle));
      break;
    default:
      break;
  }
}

bool TPlayback::AddLowest(const TObject& Object) {
  // Every slot below fFirstFree is taken, so the search starts there.
  for (; fFirstFree < fTable.size(); ++fFirstFree)
    if (fTable[fFirstFree].Kind == okNone) {
      fTable[fFirstFree++] = Object;
      return true;
    }
  if (fGrowable && fTable.size() < kMaxObjects) {
    fTable.push_back(Object);
    fFirstFree = fTable.size();
    return true;
  }
  Destroy(Object);
  fBad = true;
  return false;
}

bool TPlayback::AddAt(uint32_t Index, const TObject& Object) {
  if (Index >= fTable.size()) {
    Destroy(Object);
    fBad = true;
    return false;
  }
  // A slot reused without a delete: the old object is dropped as a delete
  // would drop it.
  if (fTable[Index].Kind != okNone) Delete(Index);
  fTable[Index] = Object;
  return true;
}

const TObject* TPlayback::At(uint32_t Index) const {
  return Index < fTable.size() && fTable[Index].Kind != okNone ? &fTable[Index] : nullptr;
}

bool TPlayback::Select(uint32_t Index) {
  if (Index >= fTable.size()) {
    fBad = true;
    return false;
  }
  const TObject& o = fTable[Index];
  if (o.Handle == nullptr) return true;  // empty slot or an object we do not draw with
  if (o.Stock) {
    gdi::SelectAnyObject(fDC, static_cast<gdi::HGDIOBJ>(o.Handle));
  } else if (o.Kind == okPen) {
    gdi::SelectObject(fDC, static_cast<gdi::HPEN>(o.Handle));
  } else if (o.Kind == okBrush) {
    gdi::SelectObject(fDC, static_cast<gdi::HBRUSH>(o.Handle));
  } else if (o.Kind == okFont) {
    gdi::SelectObject(fDC, static_cast<gdi::HFONT>(o.Handle));
  }
  if (o.Kind == okPen) {
    fSelected.Pen = o.Handle;
    fSelected.PenStock = o.Stock;
    fSelected.Dashed = o.Dashed;
  }
  if (o.Kind == okBrush) {
    fSelected.Brush = o.Handle;
    fSelected.BrushStock = o.Stock;
    fSelected.Patterned = o.Patterned;
  }
  if (o.Kind == okFont) fSelected.Font = o.Handle;
  CollectGraves();
  return true;
}

bool TPlayback::SelectStock(uint32_t Index) {
  gdi::HGDIOBJ stock = gdi::GetStockObject(int(Index));
  if (stock == nullptr) return true;  // not a stock object: ignored, as the system does
  gdi::SelectAnyObject(fDC, stock);
  if (Index <= gdi::NULL_BRUSH || Index == gdi::DC_BRUSH) {
    fSelected.Brush = stock;
    fSelected.BrushStock = true;
    fSelected.Patterned = false;
  } else if (Index <= gdi::NULL_PEN || Index == gdi::DC_PEN) {
    fSelected.Pen = stock;
    fSelected.PenStock = true;
    fSelected.Dashed = false;
  } else if (Index != gdi::DEFAULT_PALETTE) {
    fSelected.Font = stock;
  }
  CollectGraves();
  return true;
}

bool TPlayback::InUse(void* Handle) const {
  auto uses = [Handle](const TSelection& s) { return s.Pen == Handle || s.Brush == Handle || s.Font == Handle; };
  return uses(fSelected) || std::any_of(fSaved.begin(), fSaved.end(), uses);
}

void TPlayback::Bury(const TObject& Object) {
  if (Object.Handle != nullptr && !Object.Stock && InUse(Object.Handle))
    fGraves.push_back(Object);
  else
    Destroy(Object);
}

void TPlayback::CollectGraves() {
  if (fGraves.empty()) return;
  std::erase_if(fGraves, [this](const TObject& o) {
    if (InUse(o.Handle)) return false;
    Destroy(o);
    return true;
  });
}

bool TPlayback::Delete(uint32_t Index) {
  if (Index >= fTable.size()) {
    fBad = true;
    return false;
  }
  const TObject o = fTable[Index];
  fTable[Index] = TObject{};
  fFirstFree = std::min<size_t>(fFirstFree, Index);
  // In use, it stays drawn with until deselected, as on the system.
  Bury(o);
  return true;
}

bool TPlayback::Save() {
  if (fSaved.size() >= size_t(kMaxSaveDepth)) {
    fBad = true;
    return false;
  }
  if (gdi::SaveDC(fDC) == 0) return true;
  fSaved.push_back(fSelected);
  return true;
}

bool TPlayback::Restore(int32_t Level) {
  // Negative: that many states back; positive: the state saved at that
  // level. One the context does not have is ignored, as the system does.
  const int64_t depth = int64_t(fSaved.size());
  const int64_t target = Level < 0 ? depth + Level : int64_t(Level) - 1;
  if (Level == 0 || target < 0 || target >= depth) return true;
  if (!gdi::RestoreDC(fDC, Level)) return true;
  fSelected = fSaved[size_t(target)];
  fSaved.resize(size_t(target));
  CollectGraves();
  return true;
}

namespace {

bool Finite(double V) { return std::isfinite(V); }

// A transform cairo accepts: finite, invertible, and not so extreme that
// its inverse overflows.
bool UsableMatrix(const cairo_matrix_t& M) {
  const double det = M.xx * M.yy - M.xy * M.yx;
  return Finite(M.xx) && Finite(M.yy) && Finite(M.xy) && Finite(M.yx) && Finite(M.x0) && Finite(M.y0) &&
         std::fabs(det) > 1e-12 && std::fabs(det) < 1e24;
}

// Maps the rectangle (SrcX, SrcY, SrcW, SrcH) of the picture's space onto
// (X, Y, W, H) of cr's user space; false when that cannot be done sanely.
bool MapPicture(cairo_t* cr, double SrcX, double SrcY, double SrcW, double SrcH, double X, double Y, double W,
                double H) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  cairo_matrix_t local;
  cairo_matrix_init_translate(&local, X, Y);
  cairo_matrix_scale(&local, W / SrcW, H / SrcH);
  cairo_matrix_translate(&local, -SrcX, -SrcY);
  cairo_matrix_t total;
  cairo_matrix_multiply(&total, &local, &m);
  if (!UsableMatrix(local) || !UsableMatrix(total)) return false;
  cairo_set_matrix(cr, &total);
  return true;
}

// A context of our own over the caller's target, with the caller's
// transform and clip: whatever error cairo meets while drawing a crafted
// file stays in it, and the caller's context never ends in an error
// state. nullptr when the caller's clip has no rectangle form (then the
// caller's context is drawn on).
cairo_t* OwnContext(cairo_t* cr) {
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  if (clip->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(clip);
    return nullptr;
  }
  cairo_t* own = cairo_create(cairo_get_group_target(cr));
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  cairo_set_matrix(own, &m);
  for (int i = 0; i < clip->num_rectangles; ++i) {
    const cairo_rectangle_t& r = clip->rectangles[i];
    cairo_rectangle(own, r.x, r.y, r.width, r.height);
  }
  cairo_clip(own);
  cairo_rectangle_list_destroy(clip);
  if (cairo_status(own) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(own);
    return nullptr;
  }
  return own;
}

}  // namespace

}  // namespace metafile

using namespace metafile;

TPlayStatus PlayMetafile(const uint8_t* Data, size_t Size, cairo_t* cr, double X, double Y, double Width, double Height,
                         bool AntiAlias, size_t* StoppedAt) {
  size_t stopped = 0;
  if (StoppedAt != nullptr) *StoppedAt = 0;
  if (Data == nullptr || cr == nullptr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return psBadData;
  if (!Finite(X) || !Finite(Y) || !Finite(Width) || !Finite(Height)) return psBadData;

  TEmfLayout emf;
  TWmfLayout wmf;
  const bool isEmf = FindEmfLayout(Data, Size, emf);
  if (!isEmf && !FindWmfLayout(Data, Size, wmf)) return psBadData;
  if (isEmf && emf.EmfPlus && !emf.EmfPlusDual) return psNothingToDraw;
  // Nothing to cover: nothing drawn, and nothing wrong with the data.
  if (Width == 0 || Height == 0) return psDrawn;

  TPlayStatus status;
  cairo_t* own = OwnContext(cr);
  if (own != nullptr) cr = own;
  cairo_save(cr);
  if (isEmf) {
    double sx, sy, sw, sh;
    EmfPictureRect(emf, sx, sy, sw, sh);
    if (!(sw > 0)) sw = 1;
    if (!(sh > 0)) sh = 1;
    // A picture that cannot be mapped onto the target is not drawn, and
    // that is no success.
    status = MapPicture(cr, sx, sy, sw, sh, X, Y, Width, Height) ? PlayEmf(Data, Size, emf, cr, AntiAlias, stopped)
                                                                 : psBadData;
  } else {
    // The logical window is mapped by the context's viewport, whose extent
    // is the target's size in whole units, so that one device pixel stays
    // about one pixel of the target.
    const double vw = std::clamp(std::round(std::fabs(Width)), 1.0, 1e6);
    const double vh = std::clamp(std::round(std::fabs(Height)), 1.0, 1e6);
    status = MapPicture(cr, 0, 0, vw, vh, X, Y, Width, Height)
                 ? PlayWmf(Data, Size, wmf, cr, AntiAlias, vw, vh, stopped)
                 : psBadData;
  }
  cairo_restore(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) status = psBadData;
  if (own != nullptr) cairo_destroy(own);
  if (StoppedAt != nullptr) *StoppedAt = stopped;
  return status;
}

}  // namespace gdiplus
