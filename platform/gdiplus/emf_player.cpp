// EMF playback: each record of an enhanced metafile becomes the drawing
// call it stands for, in the reference device's pixels.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/gdiplus/metafile_internal.h"
#include "platform/gdiplus/metafile_playback.h"
#include "platform/gdiplus/metafile_records.h"
#include "platform/rtl/unicode.h"

namespace gdiplus::metafile {

namespace {

// Type numbers as they stand in a record's first four bytes; the file format fixes them. Poly also
// relies on their spacing: the 16-bit types 85 to 89 lie exactly 83 above their 32-bit
// counterparts 2 to 6. A type without a case in Record is skipped.
enum : uint32_t {
  EMR_HEADER = 1,
  EMR_POLYBEZIER = 2,
  EMR_POLYGON = 3,
  EMR_POLYLINE = 4,
  EMR_POLYBEZIERTO = 5,
  EMR_POLYLINETO = 6,
  EMR_POLYPOLYLINE = 7,
  EMR_POLYPOLYGON = 8,
  EMR_SETWINDOWEXTEX = 9,
  EMR_SETWINDOWORGEX = 10,
  EMR_SETVIEWPORTEXTEX = 11,
  EMR_SETVIEWPORTORGEX = 12,
  EMR_EOF = 14,
  EMR_SETPIXELV = 15,
  EMR_SETMAPMODE = 17,
  EMR_SETBKMODE = 18,
  EMR_SETPOLYFILLMODE = 19,
  EMR_SETROP2 = 20,
  EMR_SETSTRETCHBLTMODE = 21,
  EMR_SETTEXTALIGN = 22,
  EMR_SETTEXTCOLOR = 24,
  EMR_SETBKCOLOR = 25,
  EMR_OFFSETCLIPRGN = 26,
  EMR_MOVETOEX = 27,
  EMR_EXCLUDECLIPRECT = 29,
  EMR_INTERSECTCLIPRECT = 30,
  EMR_SCALEVIEWPORTEXTEX = 31,
  EMR_SCALEWINDOWEXTEX = 32,
  EMR_SAVEDC = 33,
  EMR_RESTOREDC = 34,
  EMR_SETWORLDTRANSFORM = 35,
  EMR_MODIFYWORLDTRANSFORM = 36,
  EMR_SELECTOBJECT = 37,
  EMR_CREATEPEN = 38,
  EMR_CREATEBRUSHINDIRECT = 39,
  EMR_DELETEOBJECT = 40,
  EMR_ANGLEARC = 41,
  EMR_ELLIPSE = 42,
  EMR_RECTANGLE = 43,
  EMR_ROUNDRECT = 44,
  EMR_ARC = 45,
  EMR_CHORD = 46,
  EMR_PIE = 47,
  EMR_CREATEPALETTE = 49,
  EMR_LINETO = 54,
  EMR_ARCTO = 55,
  EMR_POLYDRAW = 56,
  EMR_SETARCDIRECTION = 57,
  EMR_SETMITERLIMIT = 58,
  EMR_BEGINPATH = 59,
  EMR_ENDPATH = 60,
  EMR_CLOSEFIGURE = 61,
  EMR_FILLPATH = 62,
  EMR_STROKEANDFILLPATH = 63,
  EMR_STROKEPATH = 64,
  EMR_FLATTENPATH = 65,
  EMR_WIDENPATH = 66,
  EMR_SELECTCLIPPATH = 67,
  EMR_ABORTPATH = 68,
  EMR_EXTSELECTCLIPRGN = 75,
  EMR_BITBLT = 76,
  EMR_STRETCHBLT = 77,
  EMR_SETDIBITSTODEVICE = 80,
  EMR_STRETCHDIBITS = 81,
  EMR_EXTCREATEFONTINDIRECTW = 82,
  EMR_EXTTEXTOUTA = 83,
  EMR_EXTTEXTOUTW = 84,
  EMR_POLYBEZIER16 = 85,
  EMR_POLYGON16 = 86,
  EMR_POLYLINE16 = 87,
  EMR_POLYBEZIERTO16 = 88,
  EMR_POLYLINETO16 = 89,
  EMR_POLYPOLYLINE16 = 90,
  EMR_POLYPOLYGON16 = 91,
  EMR_POLYDRAW16 = 92,
  EMR_CREATEMONOBRUSH = 93,
  EMR_CREATEDIBPATTERNBRUSHPT = 94,
  EMR_EXTCREATEPEN = 95,
  EMR_ALPHABLEND = 114,
};

// Top bit of the index in select and delete records: the remaining bits then number a stock object
// instead of a slot in the picture's object table. 0x80000005 means stock object 5.
constexpr uint32_t kStockFlag = 0x80000000;
// This bit and ETO_PDY describe how the record is laid out. Text acts on them itself and masks
// them out of the options it passes on.
constexpr uint32_t ETO_GLYPH_INDEX = 0x0010;
// The spacing array holds a horizontal and a vertical advance per character, so its entries are 8
// bytes instead of 4.
constexpr uint32_t ETO_PDY = 0x2000;
// The close flag is combined with a line or Bézier type: 3 is a line that closes, 5 a Bézier point
// that closes. A move is 6, which shares bits with both 2 and 4, so types must be compared whole
// and not tested bit by bit.
constexpr uint8_t PT_CLOSEFIGURE = 1, PT_LINETO = 2, PT_BEZIERTO = 4, PT_MOVETO = 6;

// One white 32-bit pixel with its header: the source Blit stretches when a record has no bitmap
// but its raster operation still has to paint.
struct TBlankDib {
  gdi::BITMAPINFOHEADER Header;
  uint32_t Pixel = 0x00FFFFFF;
  TBlankDib() {
    Header.biWidth = 1;
    Header.biHeight = 1;
    Header.biBitCount = 32;
  }
};

// A world transform the mapping can use: finite, invertible, and within
// a range where device coordinates stay representable.
bool UsableTransform(const gdi::XFORM& X) {
  // Widened to double so that the determinant below loses little to rounding when its two products
  // nearly cancel.
  const double v[6] = {X.eM11, X.eM12, X.eM21, X.eM22, X.eDx, X.eDy};
  for (double d : v)
    if (!std::isfinite(d) || std::fabs(d) > 1e9) return false;
  // The determinant is the factor by which areas scale; near zero, the mapping cannot be inverted.
  // Scaling both axes by 0.001 gives 1e-6 and passes, by 0.00001 gives 1e-10 and is refused.
  const double det = double(X.eM11) * X.eM22 - double(X.eM12) * X.eM21;
  return std::fabs(det) > 1e-9;
}

// Extents beyond this are clamped: a picture of 2^31 logical units a side
// maps nothing more than one of 2^27 does.
int32_t ClampExtent(int32_t V) { return std::clamp(V, -(1 << 27), 1 << 27); }

// Plays one metafile. Run walks the records and hands each to Record, which decodes it or passes
// it to a helper, and all of them draw through the device context that fPlay holds. A helper
// answers false to end playback as bad data; a record that is merely unsupported answers true and
// leaves the rest of the picture to be drawn.
class TEmfPlayer {
public:
  TEmfPlayer(const uint8_t* Data, size_t Size, const TEmfLayout& Layout, cairo_t* cr, bool AntiAlias)
      : fData(Data), fSize(Size), fLayout(Layout), fPlay(cr, AntiAlias) {}

  // StoppedAt receives the offset of the record at which playback ended, whatever the result.
  TPlayStatus Run(size_t& StoppedAt);

private:
  // Offsets given to R, here and in the helpers, count from the byte after the record's 8-byte
  // type and size.
  bool Record(uint32_t Type, TRecordReader& R);
  // Points32 and Points16 replace the contents of fPoints, so a caller must be done with one
  // record's points before it reads more.
  bool Points32(TRecordReader& R, size_t Offset, uint32_t Count);
  bool Points16(TRecordReader& R, size_t Offset, uint32_t Count);
  bool Poly(uint32_t Type, TRecordReader& R);
  bool PolyPoly(uint32_t Type, TRecordReader& R);
  bool PolyDraw(uint32_t Type, TRecordReader& R);
  bool Text(uint32_t Type, TRecordReader& R);
  // True with Present false means there is nothing to draw; View may be used only when Present is
  // true.
  bool Dib(TRecordReader& R, size_t At, uint32_t Usage, TDibView& View, bool& Present);
  bool Blit(uint32_t Type, TRecordReader& R);
  bool PatternBrush(TRecordReader& R);
  bool ExtPen(TRecordReader& R);
  bool ClipRegion(TRecordReader& R);

  // The data and the layout are borrowed, not copied, so both must outlive the player.
  const uint8_t* fData;
  size_t fSize;
  const TEmfLayout& fLayout;
  TPlayback fPlay;
  // Scratch space for the current record's points, a member so that its memory is reused from
  // record to record.
  std::vector<gdi::POINT> fPoints;
};

TPlayStatus TEmfPlayer::Run(size_t& StoppedAt) {
  StoppedAt = 0;
  if (fPlay.DC() == nullptr) return psBadData;
  gdi::HDC dc = fPlay.DC();
  // At least one slot, even when the header claims no handles.
  fPlay.SetTableSize(std::max<uint32_t>(fLayout.Handles, 1), false);
  // GDI accepts a world transform only in advanced mode, so this comes before any record is
  // played.
  gdi::SetGraphicsMode(dc, gdi::GM_ADVANCED);
  // Millimetres to inches: 3.78 pixels per millimetre become about 96 per inch.
  gdi::SetDeviceResolution(dc, fLayout.DevicePixelsPerMmX * 25.4, fLayout.DevicePixelsPerMmY * 25.4);

  // The header has already been read into fLayout, so playback starts behind it. HeaderSize must
  // not exceed fSize, or the subtractions below would wrap; later steps keep pos in range because
  // a record's size is checked against what is left.
  size_t pos = fLayout.HeaderSize;
  while (true) {
    // Set before any check of this round, so that each return below reports the record it judged.
    StoppedAt = pos;
    // The data ends before the end record: as for a WMF, the header's byte
    // count tells a writer that left the end record out, a file cut, and a
    // record whose length is damaged apart.
    const bool headerEndsHere = fLayout.Bytes == pos;
    const bool headerClaimsMore = fLayout.Bytes > fSize;
    // With 1000 bytes of data used up, a header that counts 1000 gives a drawn picture, while one
    // that counts 1200 gives one cut short.
    if (pos == fSize) return headerEndsHere ? psDrawn : psCutShort;
    // With fewer than 8 bytes left there is no size to read; the 0 is a filler, and the next test
    // catches the case by its first half.
    const uint32_t size = fSize - pos >= 8 ? LoadU32(fData + pos + 4) : 0;
    // Say 1000 bytes of data and, at 980, a record claiming 60. A header count of 980 means the
    // picture was complete before this tail, 1200 means the file was cut, and 1000 means the
    // record's own length is wrong.
    if (fSize - pos < 8 || size > fSize - pos)
      return headerEndsHere ? psDrawn : headerClaimsMore ? psCutShort : psBadData;
    const uint32_t type = LoadU32(fData + pos);
    // A size below 8 would make size - 8 wrap, and a size of 0 would keep pos where it is and loop
    // forever.
    if (size < 8 || size % 4 != 0) return psBadData;
    // The end record's contents are not read, and data after it is ignored.
    if (type == EMR_EOF) return psDrawn;
    TRecordReader r(fData + pos + 8, size - 8);
    // Every record costs one unit of work, skipped ones too, which bounds a long run of tiny
    // records. R is checked after Record because many short cases hand their fields straight to a
    // drawing call without looking at R.Ok themselves.
    if (!fPlay.Spend(1) || !Record(type, r) || !r.Ok() || !fPlay.Ok()) return psBadData;
    pos += size;
  }
}

bool TEmfPlayer::Points32(TRecordReader& R, size_t Offset, uint32_t Count) {
  // The array is checked against the record before fPoints grows, so a false count cannot cause a
  // huge allocation.
  const uint8_t* p = R.Items(Offset, Count, 8);
  if (p == nullptr || !fPlay.Spend(Count)) return false;
  fPoints.resize(Count);
  for (uint32_t i = 0; i < Count; ++i)
    fPoints[i] = gdi::POINT{int32_t(LoadU32(p + 8 * size_t(i))), int32_t(LoadU32(p + 8 * size_t(i) + 4))};
  return true;
}

bool TEmfPlayer::Points16(TRecordReader& R, size_t Offset, uint32_t Count) {
  // Two 16-bit coordinates per point, hence 4 bytes.
  const uint8_t* p = R.Items(Offset, Count, 4);
  if (p == nullptr || !fPlay.Spend(Count)) return false;
  fPoints.resize(Count);
  // The int16_t casts keep the sign: 0xFFFF must become -1, not 65535.
  for (uint32_t i = 0; i < Count; ++i)
    fPoints[i] = gdi::POINT{int16_t(LoadU16(p + 4 * size_t(i))), int16_t(LoadU16(p + 4 * size_t(i) + 2))};
  return true;
}

// Bounds (16 bytes), count, points.
bool TEmfPlayer::Poly(uint32_t Type, TRecordReader& R) {
  // The count follows the 16-byte bounds, which are not read: the points themselves are what Cover
  // gets.
  const uint32_t count = R.U32(16);
  // Sound only because Record sends nothing but types 2 to 6 and 85 to 89 here.
  const bool small = Type >= EMR_POLYBEZIER16;
  if (!R.Ok() || !(small ? Points16(R, 20, count) : Points32(R, 20, count))) return false;
  // The limit is needed for the cast to int below, and Cover has to agree before anything is
  // drawn.
  if (count > uint32_t(INT32_MAX) || !fPlay.Cover(fPoints.data(), count)) return false;
  // Without the test, a count of 0 would index point 4294967295.
  if (count > 0) fPlay.Position(fPoints[count - 1].x, fPoints[count - 1].y, false);
  gdi::HDC dc = fPlay.DC();
  const int n = int(count);
  // Maps a 16-bit type to its 32-bit twin, so one switch serves both: 86 - 83 = 3, EMR_POLYGON.
  switch (small ? Type - (EMR_POLYBEZIER16 - EMR_POLYBEZIER) : Type) {
    case EMR_POLYBEZIER:
      gdi::PolyBezier(dc, fPoints.data(), n);
      break;
    case EMR_POLYGON:
      gdi::Polygon(dc, fPoints.data(), n);
      break;
    case EMR_POLYLINE:
      gdi::Polyline(dc, fPoints.data(), n);
      break;
    case EMR_POLYBEZIERTO:
      gdi::PolyBezierTo(dc, fPoints.data(), n);
      break;
    case EMR_POLYLINETO:
      gdi::PolylineTo(dc, fPoints.data(), n);
      break;
    default:
      break;
  }
  return true;
}

// Bounds, number of polygons, total points, the counts, the points.
bool TEmfPlayer::PolyPoly(uint32_t Type, TRecordReader& R) {
  const uint32_t polys = R.U32(16);
  const uint32_t total = R.U32(20);
  // Checked against the record before the vector of counts is allocated.
  const uint8_t* counts = R.Items(24, polys, 4);
  if (counts == nullptr || polys > uint32_t(INT32_MAX)) return false;
  std::vector<uint32_t> each(polys);
  // Summed in 64 bits: in 32 bits, two counts of 0x80000000 would wrap to 0 and match a total of
  // 0, and the drawing call would then read far beyond the points.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < polys; ++i) sum += each[i] = LoadU32(counts + 4 * size_t(i));
  if (sum != total) return false;
  // The points start where the counts end: with 3 polygons at 24 + 12 = 36.
  const size_t at = 24 + size_t(polys) * 4;
  const bool small = Type == EMR_POLYPOLYLINE16 || Type == EMR_POLYPOLYGON16;
  if (!(small ? Points16(R, at, total) : Points32(R, at, total)) || !fPlay.Cover(fPoints.data(), total)) return false;
  if (polys == 0) return true;
  if (Type == EMR_POLYPOLYLINE || Type == EMR_POLYPOLYLINE16) {
    // Takes unsigned counts as they were read, while PolyPolygon wants int and needs the copy
    // below.
    gdi::PolyPolyline(fPlay.DC(), fPoints.data(), each.data(), int(polys));
  } else {
    std::vector<int> counts32(each.begin(), each.end());
    // Each count is at most the total, which the record's size bounds.
    gdi::PolyPolygon(fPlay.DC(), fPoints.data(), counts32.data(), int(polys));
  }
  return true;
}

// Points with a type byte each: moves, lines, Bézier triples, closes.
bool TEmfPlayer::PolyDraw(uint32_t Type, TRecordReader& R) {
  const uint32_t count = R.U32(16);
  const bool small = Type == EMR_POLYDRAW16;
  if (!R.Ok() || !(small ? Points16(R, 20, count) : Points32(R, 20, count))) return false;
  // The type bytes follow the points. For 5 points they start at 20 + 20 = 40 in the 16-bit form
  // and at 20 + 40 = 60 in the 32-bit form.
  const uint8_t* types = R.Items(20 + size_t(count) * (small ? 4 : 8), count, 1);
  if (types == nullptr || !fPlay.Cover(fPoints.data(), count)) return false;
  gdi::HDC dc = fPlay.DC();
  // Where the current figure began: set by a move, and the target of the line that closes the
  // figure.
  gdi::POINT start{};
  for (uint32_t i = 0; i < count; ++i) {
    // Drops the close flag so that the type can be compared whole: 3 becomes 2, 5 becomes 4.
    const uint8_t t = types[i] & ~PT_CLOSEFIGURE;
    if (t == PT_MOVETO) {
      gdi::MoveToEx(dc, fPoints[i].x, fPoints[i].y, nullptr);
      start = fPoints[i];
    } else if (t == PT_LINETO) {
      gdi::LineTo(dc, fPoints[i].x, fPoints[i].y);
    } else if (t == PT_BEZIERTO && i + 2 < count) {
      // Takes two control points and the end point at once; the curve starts at the device
      // context's current position, which the previous step left.
      gdi::PolyBezierTo(dc, &fPoints[i], 3);
      // Leaves i on the end point, so the close flag tested below is that of the third point, and
      // the loop's own step goes on to the next segment. From i = 4 the curve uses points 4 to 6,
      // and the loop continues at 7.
      i += 2;
    } else {
      // Either an unknown type or a Bézier with fewer than three points left: with 5 points, one
      // starting at index 3 has only points 3 and 4.
      return false;
    }
    // Reads types[i] again because t has lost the flag and i may have moved on.
    if ((types[i] & PT_CLOSEFIGURE) != 0) gdi::LineTo(dc, start.x, start.y);
  }
  return true;
}

bool TEmfPlayer::Text(uint32_t Type, TRecordReader& R) {
  // Bounds, graphics mode, x and y scales, then the text record.
  const int32_t x = R.I32(28), y = R.I32(32);
  const uint32_t chars = R.U32(36);
  // Like offDx below, this counts from the record's start and must lose 8 before R can use it.
  const uint32_t offString = R.U32(40);
  const uint32_t options = R.U32(44);
  const gdi::RECT rect{R.I32(48), R.I32(52), R.I32(56), R.I32(60)};
  const uint32_t offDx = R.U32(64);
  if (!R.Ok()) return false;
  // Offsets count from the record's start, 8 bytes before R's.
  if (offString < 8 || (offDx != 0 && offDx < 8)) return false;
  const bool wide = Type == EMR_EXTTEXTOUTW;
  // The count is in characters, so the item size is what makes the check cover the whole string.
  const uint8_t* s = R.Items(offString - 8, chars, wide ? 2 : 1);
  // CoverText has two answers: a false result ends playback, while draw set to false only leaves
  // this text out.
  bool draw = true;
  if (s == nullptr || !fPlay.Spend(chars) || !fPlay.CoverText(x, y, chars, draw)) return false;
  if (!draw) return true;
  // Glyph indexes name glyphs of one font file, not characters: nothing
  // we could set them with.
  if ((options & ETO_GLYPH_INDEX) != 0) return true;
  std::string text;
  // Cleared when the text has surrogates. Two UTF-16 units then make one character, so the
  // record's advances, one per unit, would no longer line up with the converted text; the advances
  // are dropped and the text is drawn without them.
  bool oneUnitEach = true;
  if (wide) {
    std::u16string units(chars, u'\0');
    for (uint32_t i = 0; i < chars; ++i) {
      units[i] = char16_t(LoadU16(s + 2 * size_t(i)));
      if (units[i] >= 0xD800 && units[i] <= 0xDFFF) oneUnitEach = false;
    }
    text = vcl::Utf16ToUtf8(units);
  } else {
    text = vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(s), chars));
  }
  std::vector<int32_t> dx;
  // With pairs only the first number of each is used: the advances of three characters lie at 0, 8
  // and 16 of a 24-byte array, and the vertical ones are ignored.
  const size_t step = (options & ETO_PDY) != 0 ? 8 : 4;
  if (offDx != 0 && oneUnitEach && chars > 0) {
    const uint8_t* d = R.Items(offDx - 8, chars, step);
    if (d == nullptr) return false;
    dx.resize(chars);
    for (uint32_t i = 0; i < chars; ++i) dx[i] = int32_t(LoadU32(d + step * i));
  }
  // Passes on only the options that ExtTextOutW is meant to see here; any other bit in the record
  // is dropped.
  const uint32_t drawOptions = options & (gdi::ETO_OPAQUE | gdi::ETO_CLIPPED | gdi::ETO_RTLREADING);
  // The record has a rectangle field in any case, but it counts only when the text is to be
  // clipped to it or its background filled.
  const bool hasRect = (options & (gdi::ETO_OPAQUE | gdi::ETO_CLIPPED)) != 0;
  gdi::ExtTextOutW(fPlay.DC(), x, y, drawOptions, hasRect ? &rect : nullptr, text, dx.empty() ? nullptr : dx.data());
  return true;
}

// The DIB a record points at through four fields at At (offBmi, cbBmi,
// offBits, cbBits; offsets from the record's start). Present false when
// the record has none; false when its fields or header do not hold.
bool TEmfPlayer::Dib(TRecordReader& R, size_t At, uint32_t Usage, TDibView& View, bool& Present) {
  const uint32_t offBmi = R.U32(At), cbBmi = R.U32(At + 4), offBits = R.U32(At + 8), cbBits = R.U32(At + 12);
  if (!R.Ok()) return false;
  Present = cbBmi != 0;
  if (!Present) return true;
  // An offset below 8 would point into the record's own type and size, and taking 8 from it would
  // wrap.
  if (offBmi < 8 || offBits < 8) return false;
  if (!CheckDib(R, offBmi - 8, cbBmi, offBits - 8, cbBits, Usage, View)) {
    // Compressed bitmaps are skipped, not refused.
    if (R.Has(offBmi - 8, 20) && cbBmi >= 20) {
      // The compression field is at byte 16 of the bitmap header. 0 (plain) and 3 (bit masks) are
      // formats CheckDib is expected to accept, so its refusal of those means damage; any other
      // value is only unsupported.
      const uint32_t compression = LoadU32(R.Data() + offBmi - 8 + 16);
      if (compression != 0 && compression != 3) {
        Present = false;
        return true;
      }
    }
    return false;
  }
  // Charged by rows, so that a small record pointing at a tall bitmap still pays for the work it
  // causes.
  return fPlay.Spend(uint64_t(View.Height));
}

bool TEmfPlayer::Blit(uint32_t Type, TRecordReader& R) {
  gdi::HDC dc = fPlay.DC();
  // The destination: x, y, then width and height or the source's.
  {
    // These fields are read again in the cases below; reading them here first lets one Cover call
    // stand before every kind of blit.
    const int32_t x = R.I32(16), y = R.I32(20);
    const bool sizeAfter = Type == EMR_BITBLT || Type == EMR_STRETCHBLT || Type == EMR_ALPHABLEND;
    // EMR_SETDIBITSTODEVICE has no destination size of its own: it draws unscaled, so the source
    // size at 32 and 36 serves.
    const int32_t w = sizeAfter ? R.I32(24) : Type == EMR_STRETCHDIBITS ? R.I32(64) : R.I32(32);
    const int32_t h = sizeAfter ? R.I32(28) : Type == EMR_STRETCHDIBITS ? R.I32(68) : R.I32(36);
    // The far corner is added in 64 bits: an x and a width of 2000000000 each would overflow an
    // int32_t.
    if (!R.Ok() || !fPlay.Cover(x, y, int64_t(x) + w, int64_t(y) + h)) return false;
  }
  TDibView dib;
  bool present = false;
  uint32_t usage = gdi::DIB_RGB_COLORS, rop = gdi::SRCCOPY;
  // A record without a bitmap paints its destination by the raster
  // operation alone, through a blank 1 x 1 source.
  const auto Stretch = [&](int32_t x, int32_t y, int32_t w, int32_t h, int32_t xSrc, int32_t ySrc, int32_t wSrc,
                           int32_t hSrc) {
    // Holds no state of any record, so one instance serves all of them.
    static const TBlankDib blank;
    if (present)
      gdi::StretchDIBitsEx(dc, x, y, w, h, xSrc, ySrc, wSrc, hSrc, dib.Bits, dib.BitsSize, dib.Info, dib.InfoSize,
                           usage, rop);
    else
      gdi::StretchDIBitsEx(dc, x, y, w, h, 0, 0, 1, 1, &blank.Pixel, 4, &blank.Header, sizeof blank.Header,
                           gdi::DIB_RGB_COLORS, rop);
  };
  switch (Type) {
    case EMR_BITBLT:
    case EMR_STRETCHBLT: {
      const int32_t x = R.I32(16), y = R.I32(20), w = R.I32(24), h = R.I32(28);
      rop = R.U32(32);
      const int32_t xSrc = R.I32(36), ySrc = R.I32(40);
      usage = R.U32(72);
      if (!R.Ok() || !Dib(R, 76, usage, dib, present)) return false;
      // EMR_BITBLT does not scale, so its source is as large as its destination. EMR_STRETCHBLT
      // has its own source size, behind the four bitmap fields at 76 to 91.
      int32_t wSrc = w, hSrc = h;
      if (Type == EMR_STRETCHBLT) {
        wSrc = R.I32(92);
        hSrc = R.I32(96);
        if (!R.Ok()) return false;
      }
      Stretch(x, y, w, h, xSrc, ySrc, wSrc, hSrc);
      return true;
    }
    case EMR_STRETCHDIBITS: {
      const int32_t x = R.I32(16), y = R.I32(20), xSrc = R.I32(24), ySrc = R.I32(28);
      const int32_t wSrc = R.I32(32), hSrc = R.I32(36);
      usage = R.U32(56);
      rop = R.U32(60);
      const int32_t w = R.I32(64), h = R.I32(68);
      if (!R.Ok() || !Dib(R, 40, usage, dib, present)) return false;
      Stretch(x, y, w, h, xSrc, ySrc, wSrc, hSrc);
      return true;
    }
    case EMR_SETDIBITSTODEVICE: {
      const int32_t x = R.I32(16), y = R.I32(20), xSrc = R.I32(24), ySrc = R.I32(28);
      const int32_t w = R.I32(32), h = R.I32(36);
      usage = R.U32(56);
      const uint32_t startScan = R.U32(60), scans = R.U32(64);
      if (!R.Ok() || !Dib(R, 40, usage, dib, present)) return false;
      // Bands of a larger bitmap are not drawn; the whole bitmap is.
      if (!present || startScan != 0 || scans < uint32_t(dib.Height)) return true;
      // Width and height are given for both sides, so nothing is scaled.
      gdi::StretchDIBitsEx(dc, x, y, w, h, xSrc, ySrc, w, h, dib.Bits, dib.BitsSize, dib.Info, dib.InfoSize, usage,
                           gdi::SRCCOPY);
      return true;
    }
    case EMR_ALPHABLEND: {
      const int32_t x = R.I32(16), y = R.I32(20), w = R.I32(24), h = R.I32(28);
      // The last two bytes of the blend function at 32: an alpha for the whole picture, and a
      // format whose lowest bit says that the pixels carry their own alpha.
      const uint8_t constantAlpha = R.U8(34), format = R.U8(35);
      const int32_t xSrc = R.I32(36), ySrc = R.I32(40);
      usage = R.U32(72);
      const int32_t wSrc = R.I32(92), hSrc = R.I32(96);
      if (!R.Ok() || !Dib(R, 76, usage, dib, present)) return false;
      // Unlike a raster operation, a blend has nothing to paint without a source.
      if (!present) return true;
      gdi::AlphaBlendDIB(dc, x, y, w, h, xSrc, ySrc, wSrc, hSrc, dib.Bits, dib.BitsSize, dib.Info, dib.InfoSize,
                         constantAlpha, (format & 1) != 0);
      return true;
    }
    default:
      return true;
  }
}

// ihBrush, iUsage, then the DIB's four fields.
bool TEmfPlayer::PatternBrush(TRecordReader& R) {
  const uint32_t index = R.U32(0), usage = R.U32(4);
  TDibView dib;
  bool present = false;
  if (!R.Ok() || !Dib(R, 8, usage, dib, present)) return false;
  gdi::HBRUSH brush = nullptr;
  if (present && fPlay.PatternsFit()) {
    // The brush call takes a packed bitmap, with the bits directly behind the header. A record may
    // store them apart, and then a joined copy is needed.
    if (dib.Info + dib.InfoSize == dib.Bits) {
      brush = gdi::CreateDIBPatternBrushPt(dib.Info, dib.InfoSize + dib.BitsSize, usage);
    } else {
      std::vector<uint8_t> packed(dib.Info, dib.Info + dib.InfoSize);
      packed.insert(packed.end(), dib.Bits, dib.Bits + dib.BitsSize);
      brush = gdi::CreateDIBPatternBrushPt(packed.data(), packed.size(), usage);
    }
  }
  // The slot is filled even when no brush could be made, so that later records that select or
  // delete this index still find an entry.
  return fPlay.AddAt(index, brush != nullptr ? BrushObject(brush, true) : TObject{okOther, false, nullptr});
}

// ihPen, the DIB's four fields, then the extended pen with its dashes.
bool TEmfPlayer::ExtPen(TRecordReader& R) {
  const uint32_t index = R.U32(0);
  // The pen starts at 20, behind the index and the four bitmap fields. Those fields are not read,
  // so a pattern pen is made from its style and colour alone.
  const uint32_t style = R.U32(20), width = R.U32(24), brushStyle = R.U32(28), color = R.U32(32);
  const uint32_t entries = R.U32(40);
  if (!R.Ok()) return false;
  // Checked before the vector is sized from the same count.
  const uint8_t* d = R.Items(44, entries, 4);
  if (d == nullptr) return false;
  std::vector<uint32_t> dashes(entries);
  for (uint32_t i = 0; i < entries; ++i) dashes[i] = LoadU32(d + 4 * size_t(i));
  if (brushStyle == gdi::BS_NULL)
    return fPlay.AddAt(index, TObject{okPen, true, gdi::GetStockObject(gdi::NULL_PEN)});
  // The mask keeps the three colour bytes and clears the top one, which can hold flags: 0x02FF0000
  // becomes 0xFF0000.
  gdi::HPEN pen = gdi::ExtCreatePen(style, width, brushStyle, color & 0xFFFFFF, dashes);
  return fPlay.AddAt(index, PenObject(pen, style));
}

// cbRgnData, iMode, then RGNDATA: a 32-byte header and its rectangles in
// device pixels.
bool TEmfPlayer::ClipRegion(TRecordReader& R) {
  const uint32_t bytes = R.U32(0), mode = R.U32(4);
  if (!R.Ok()) return false;
  // An unknown mode is skipped, not treated as damage.
  if (mode < gdi::RGN_AND || mode > gdi::RGN_COPY) return true;
  // No region data: only a copy is passed on, with an empty list; the other modes leave the clip
  // as it is.
  if (bytes == 0) {
    if (mode == gdi::RGN_COPY) gdi::SelectClipRects(fPlay.DC(), {}, gdi::RGN_COPY);
    return true;
  }
  // The rectangle count is the third field of the region header, which starts at 8; the rectangles
  // follow its 32 bytes, at 40.
  const uint32_t count = R.U32(16);
  if (!R.Ok() || bytes < 32 || !R.Has(8, bytes)) return false;
  const uint8_t* p = R.Items(40, count, 16);
  // The count has to fit the record and the region's stated size as well: 3 rectangles need 3 * 16
  // + 32 = 80 bytes. The product is taken in 64 bits so that a large count cannot wrap.
  if (p == nullptr || uint64_t(count) * 16 + 32 > bytes || !fPlay.Spend(count)) return false;
  std::vector<gdi::RECT> rects(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* q = p + 16 * size_t(i);
    rects[i] = gdi::RECT{int32_t(LoadU32(q)), int32_t(LoadU32(q + 4)), int32_t(LoadU32(q + 8)), int32_t(LoadU32(q + 12))};
  }
  gdi::SelectClipRects(fPlay.DC(), rects, int(mode));
  return true;
}

// Decodes one record. Values GDI would refuse, such as zero extents or singular transforms, are
// ignored with true; false is for records that do not hold together or that fPlay turns down.
// Cases that use a field in a decision, or create an object from it, check R.Ok first, and the
// simple setters leave that to Run.
bool TEmfPlayer::Record(uint32_t Type, TRecordReader& R) {
  gdi::HDC dc = fPlay.DC();
  switch (Type) {
    case EMR_HEADER:
      return true;
    case EMR_POLYBEZIER:
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYBEZIERTO:
    case EMR_POLYLINETO:
    case EMR_POLYBEZIER16:
    case EMR_POLYGON16:
    case EMR_POLYLINE16:
    case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16:
      return Poly(Type, R);
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYGON:
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON16:
      return PolyPoly(Type, R);
    case EMR_POLYDRAW:
    case EMR_POLYDRAW16:
      return PolyDraw(Type, R);
    case EMR_SETWINDOWEXTEX:
    case EMR_SETVIEWPORTEXTEX: {
      // Clamping cannot turn a nonzero extent into 0, so the test below still sees just the zeros
      // of the file: 2147483647 becomes 134217728.
      const int32_t x = ClampExtent(R.I32(0)), y = ClampExtent(R.I32(4));
      if (!R.Ok()) return false;
      // A zero extent would make the mapping singular: ignored, as the
      // system refuses it.
      if (x == 0 || y == 0) return true;
      if (Type == EMR_SETWINDOWEXTEX)
        gdi::SetWindowExtEx(dc, x, y, nullptr);
      else
        gdi::SetViewportExtEx(dc, x, y, nullptr);
      return true;
    }
    case EMR_SETWINDOWORGEX:
      gdi::SetWindowOrgEx(dc, R.I32(0), R.I32(4), nullptr);
      return true;
    case EMR_SETVIEWPORTORGEX:
      gdi::SetViewportOrgEx(dc, R.I32(0), R.I32(4), nullptr);
      return true;
    case EMR_SCALEVIEWPORTEXTEX:
    case EMR_SCALEWINDOWEXTEX: {
      const int32_t xNum = R.I32(0), xDen = R.I32(4), yNum = R.I32(8), yDen = R.I32(12);
      if (!R.Ok()) return false;
      // A zero denominator would divide by zero, and a zero numerator would make the extent zero.
      if (xNum == 0 || xDen == 0 || yNum == 0 || yDen == 0) return true;
      if (Type == EMR_SCALEWINDOWEXTEX)
        gdi::ScaleWindowExtEx(dc, xNum, xDen, yNum, yDen, nullptr);
      else
        gdi::ScaleViewportExtEx(dc, xNum, xDen, yNum, yDen, nullptr);
      return true;
    }
    case EMR_SETPIXELV:
      gdi::SetPixelV(dc, R.I32(0), R.I32(4), R.U32(8) & 0xFFFFFF);
      return true;
    case EMR_SETMAPMODE:
      gdi::SetMapMode(dc, int(R.U32(0)));
      return true;
    case EMR_SETBKMODE:
      gdi::SetBkMode(dc, int(R.U32(0)));
      return true;
    case EMR_SETPOLYFILLMODE:
      gdi::SetPolyFillMode(dc, int(R.U32(0)));
      return true;
    case EMR_SETROP2:
      gdi::SetROP2(dc, int(R.U32(0)));
      return true;
    case EMR_SETSTRETCHBLTMODE:
      gdi::SetStretchBltMode(dc, int(R.U32(0)));
      return true;
    case EMR_SETTEXTALIGN:
      gdi::SetTextAlign(dc, R.U32(0));
      return true;
    case EMR_SETTEXTCOLOR:
      gdi::SetTextColor(dc, R.U32(0) & 0xFFFFFF);
      return true;
    case EMR_SETBKCOLOR:
      gdi::SetBkColor(dc, R.U32(0) & 0xFFFFFF);
      return true;
    case EMR_OFFSETCLIPRGN:
      gdi::OffsetClipRgn(dc, R.I32(0), R.I32(4));
      return true;
    case EMR_MOVETOEX: {
      const int32_t x = R.I32(0), y = R.I32(4);
      if (!R.Ok()) return false;
      fPlay.Position(x, y, false);
      gdi::MoveToEx(dc, x, y, nullptr);
      return true;
    }
    case EMR_LINETO: {
      const int32_t x = R.I32(0), y = R.I32(4);
      if (!R.Ok()) return false;
      // The true tells fPlay that something is drawn up to this point, where the move above passes
      // false.
      fPlay.Position(x, y, true);
      gdi::LineTo(dc, x, y);
      return true;
    }
    case EMR_EXCLUDECLIPRECT:
    case EMR_INTERSECTCLIPRECT:
    case EMR_RECTANGLE:
    case EMR_ELLIPSE: {
      const int32_t l = R.I32(0), t = R.I32(4), r = R.I32(8), b = R.I32(12);
      if (!R.Ok()) return false;
      // Only the two shapes paint; changing the clip needs no Cover.
      if ((Type == EMR_RECTANGLE || Type == EMR_ELLIPSE) && !fPlay.Cover(l, t, r, b)) return false;
      if (Type == EMR_EXCLUDECLIPRECT)
        gdi::ExcludeClipRect(dc, l, t, r, b);
      else if (Type == EMR_INTERSECTCLIPRECT)
        gdi::IntersectClipRect(dc, l, t, r, b);
      else if (Type == EMR_RECTANGLE)
        gdi::Rectangle(dc, l, t, r, b);
      else
        gdi::Ellipse(dc, l, t, r, b);
      return true;
    }
    case EMR_ROUNDRECT: {
      const int32_t l = R.I32(0), t = R.I32(4), r = R.I32(8), b = R.I32(12), w = R.I32(16), h = R.I32(20);
      if (!R.Ok() || !fPlay.Cover(l, t, r, b)) return false;
      gdi::RoundRect(dc, l, t, r, b, w, h);
      return true;
    }
    case EMR_ARC:
    case EMR_CHORD:
    case EMR_PIE:
    case EMR_ARCTO: {
      const int32_t l = R.I32(0), t = R.I32(4), r = R.I32(8), b = R.I32(12);
      // Two points whose directions from the ellipse's centre mark where the arc starts and ends;
      // they need not lie on the ellipse.
      const int32_t xs = R.I32(16), ys = R.I32(20), xe = R.I32(24), ye = R.I32(28);
      if (!R.Ok() || !fPlay.Cover(l, t, r, b)) return false;
      DrawArc(dc,
              Type == EMR_ARC     ? TArcKind::Arc
              : Type == EMR_CHORD ? TArcKind::Chord
              : Type == EMR_PIE   ? TArcKind::Pie
                                  : TArcKind::ArcTo,
              l, t, r, b, xs, ys, xe, ye);
      return true;
    }
    case EMR_ANGLEARC: {
      const int32_t x = R.I32(0), y = R.I32(4);
      const uint32_t radius = R.U32(8);
      const float start = R.F32(12), sweep = R.F32(16);
      // The radius is unsigned and may reach 4294967295, so the box around the circle is worked
      // out in 64 bits.
      if (!R.Ok() || !fPlay.Cover(int64_t(x) - radius, int64_t(y) - radius, int64_t(x) + radius, int64_t(y) + radius))
        return false;
      // Angles that are not finite, or a radius too large for int, skip the arc without ending
      // playback.
      if (std::isfinite(start) && std::isfinite(sweep) && radius <= uint32_t(INT32_MAX))
        gdi::AngleArc(dc, x, y, radius, start, sweep);
      return true;
    }
    case EMR_SAVEDC:
      return fPlay.Save();
    case EMR_RESTOREDC:
      return fPlay.Restore(R.I32(0));
    case EMR_SETWORLDTRANSFORM:
    case EMR_MODIFYWORLDTRANSFORM: {
      const gdi::XFORM x{R.F32(0), R.F32(4), R.F32(8), R.F32(12), R.F32(16), R.F32(20)};
      // Only the modify record has a mode. Reading one from a set record, which ends at 24, would
      // run past its end and make a good record count as damaged.
      const uint32_t mode = Type == EMR_MODIFYWORLDTRANSFORM ? R.U32(24) : 0;
      if (!R.Ok()) return false;
      // Comes before the check of the matrix: a reset does not use the matrix, so whatever the
      // record holds there must not matter.
      if (Type == EMR_MODIFYWORLDTRANSFORM && mode == gdi::MWT_IDENTITY) {
        gdi::ModifyWorldTransform(dc, nullptr, gdi::MWT_IDENTITY);
        return true;
      }
      // A singular or non-finite transform is ignored (the system refuses
      // it); so is a product that would become one.
      if (!UsableTransform(x)) return true;
      if (Type == EMR_SETWORLDTRANSFORM) {
        gdi::SetWorldTransform(dc, x);
        return true;
      }
      if (mode != gdi::MWT_LEFTMULTIPLY && mode != gdi::MWT_RIGHTMULTIPLY) return true;
      // Kept because two usable transforms can have an unusable product. Scaling by 0.0001 has a
      // determinant of 1e-8 and passes; applied twice it gives 1e-16, and the earlier transform is
      // put back.
      gdi::XFORM before;
      if (!gdi::GetWorldTransform(dc, before)) return true;
      gdi::ModifyWorldTransform(dc, &x, mode);
      gdi::XFORM after;
      if (gdi::GetWorldTransform(dc, after) && !UsableTransform(after)) gdi::SetWorldTransform(dc, before);
      return true;
    }
    case EMR_SELECTOBJECT: {
      const uint32_t index = R.U32(0);
      if (!R.Ok()) return false;
      return (index & kStockFlag) != 0 ? fPlay.SelectStock(index & ~kStockFlag) : fPlay.Select(index);
    }
    case EMR_DELETEOBJECT: {
      const uint32_t index = R.U32(0);
      if (!R.Ok()) return false;
      // Stock objects are not deleted.
      return (index & kStockFlag) != 0 || fPlay.Delete(index);
    }
    case EMR_CREATEPEN: {
      const uint32_t index = R.U32(0), style = R.U32(4);
      // The width is stored as a point: its x is used, and its y at 12 is passed over, which puts
      // the colour at 16.
      const int32_t width = R.I32(8);
      const uint32_t color = R.U32(16);
      if (!R.Ok()) return false;
      // A negative width is taken as 0.
      return fPlay.AddAt(index, PenObject(gdi::CreatePen(style, std::max(width, 0), color & 0xFFFFFF), style));
    }
    case EMR_CREATEBRUSHINDIRECT: {
      const uint32_t index = R.U32(0), style = R.U32(4), color = R.U32(8) & 0xFFFFFF, hatch = R.U32(12);
      if (!R.Ok()) return false;
      if (style == gdi::BS_NULL) return fPlay.AddAt(index, TObject{okBrush, true, gdi::GetStockObject(gdi::NULL_BRUSH)});
      // An unknown hatch, or patterns that no longer fit, falls back to a solid brush in the
      // hatch's colour, so the area is still filled.
      const bool hatched = style == gdi::BS_HATCHED && hatch <= uint32_t(gdi::HS_DIAGCROSS) && fPlay.PatternsFit();
      gdi::HBRUSH brush = hatched ? gdi::CreateHatchBrush(int(hatch), color) : gdi::CreateSolidBrush(color);
      return fPlay.AddAt(index, BrushObject(brush, hatched));
    }
    case EMR_CREATEMONOBRUSH:
    case EMR_CREATEDIBPATTERNBRUSHPT:
      return PatternBrush(R);
    case EMR_EXTCREATEPEN:
      return ExtPen(R);
    case EMR_CREATEPALETTE: {
      const uint32_t index = R.U32(0);
      // Palettes have no effect here, but the index must be taken so that records that select or
      // delete it still find an entry.
      return R.Ok() && fPlay.AddAt(index, TObject{okOther, false, nullptr});
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
      const uint32_t index = R.U32(0);
      gdi::LOGFONTW font;
      font.lfHeight = R.I32(4);
      font.lfWidth = R.I32(8);
      font.lfEscapement = R.I32(12);
      font.lfOrientation = R.I32(16);
      font.lfWeight = R.I32(20);
      font.lfItalic = R.U8(24);
      font.lfUnderline = R.U8(25);
      font.lfStrikeOut = R.U8(26);
      font.lfCharSet = R.U8(27);
      font.lfOutPrecision = R.U8(28);
      font.lfClipPrecision = R.U8(29);
      font.lfQuality = R.U8(30);
      font.lfPitchAndFamily = R.U8(31);
      // The face name is a fixed field of 32 UTF-16 units; the whole field must be there even when
      // the name is short.
      const uint8_t* face = R.Items(32, 32, 2);
      if (!R.Ok() || face == nullptr) return false;
      for (int i = 0; i < 31; ++i) font.lfFaceName[i] = char16_t(LoadU16(face + 2 * i));
      // A file may fill all 32 units, so the last one is always replaced by the terminator.
      font.lfFaceName[31] = 0;
      return fPlay.AddAt(index, TObject{okFont, false, gdi::CreateFontIndirectW(font)});
    }
    case EMR_SETARCDIRECTION:
      gdi::SetArcDirection(dc, int(R.U32(0)));
      return true;
    case EMR_SETMITERLIMIT: {
      // Writers store it as a float or as an integer.
      const float asFloat = R.F32(0);
      const uint32_t asInt = R.U32(0);
      if (!R.Ok()) return false;
      // Both reads take the same four bytes. A limit of 10 stored as a float reads as 10; stored
      // as an integer, its bits make a float of about 1.4e-44, which fails the range test, and the
      // integer 10 is used, capped at 10000.
      const float limit = std::isfinite(asFloat) && asFloat >= 1 && asFloat <= 1e4f ? asFloat : float(std::min(asInt, 10000u));
      // A stored 0 leaves the current limit unchanged.
      if (limit >= 1) gdi::SetMiterLimit(dc, limit, nullptr);
      return true;
    }
    case EMR_BEGINPATH:
      fPlay.PathBegun();
      gdi::BeginPath(dc);
      return true;
    case EMR_ENDPATH:
      gdi::EndPath(dc);
      return true;
    case EMR_CLOSEFIGURE:
      gdi::CloseFigure(dc);
      return true;
    case EMR_FILLPATH:
      if (!fPlay.CoverAll()) return false;
      gdi::FillPath(dc);
      return true;
    case EMR_STROKEANDFILLPATH:
      if (!fPlay.CoverPath(true)) return false;
      gdi::StrokeAndFillPath(dc);
      return true;
    case EMR_STROKEPATH:
      if (!fPlay.CoverPath(true)) return false;
      gdi::StrokePath(dc);
      return true;
    case EMR_FLATTENPATH:
      gdi::FlattenPath(dc);
      return true;
    case EMR_WIDENPATH:
      gdi::WidenPath(dc);
      return true;
    case EMR_ABORTPATH:
      gdi::AbortPath(dc);
      return true;
    case EMR_SELECTCLIPPATH:
      gdi::SelectClipPath(dc, int(R.U32(0)));
      return true;
    case EMR_EXTSELECTCLIPRGN:
      return ClipRegion(R);
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case EMR_STRETCHDIBITS:
    case EMR_SETDIBITSTODEVICE:
    case EMR_ALPHABLEND:
      return Blit(Type, R);
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW:
      return Text(Type, R);
    default:
      // Comments (EMF+ and embedded pictures included), palettes, regions,
      // gradients and anything unknown: skipped by their size.
      return true;
  }
}

}  // namespace

// Plays the picture once onto cr. The player lives only for this call, so objects, saved states
// and the work already spent do not carry over to another playback. StoppedAt is written on
// success too.
TPlayStatus PlayEmf(const uint8_t* Data, size_t Size, const TEmfLayout& Layout, cairo_t* cr, bool AntiAlias,
                    size_t& StoppedAt) {
  TEmfPlayer player(Data, Size, Layout, cr, AntiAlias);
  return player.Run(StoppedAt);
}

}  // namespace gdiplus::metafile
