// WMF playback: each record of a Windows metafile becomes the drawing call
// it stands for. Parameters are 16-bit words, most of them stored in
// reverse order (y before x, bottom before top).
#include <algorithm>
#include <string>
#include <vector>

#include "platform/gdiplus/metafile_internal.h"
#include "platform/gdiplus/metafile_playback.h"
#include "platform/gdiplus/metafile_records.h"
#include "platform/rtl/unicode.h"

namespace gdiplus::metafile {

namespace {

// Record matches the whole 16-bit value. Values listed here without a case there, such as
// META_ESCAPE or META_FLOODFILL, take its default branch and are stepped over by their length.
enum : uint16_t {
  META_EOF = 0x0000,
  META_SAVEDC = 0x001E,
  META_REALIZEPALETTE = 0x0035,
  META_SETPALENTRIES = 0x0037,
  META_CREATEPALETTE = 0x00F7,
  META_SETBKMODE = 0x0102,
  META_SETMAPMODE = 0x0103,
  META_SETROP2 = 0x0104,
  META_SETRELABS = 0x0105,
  META_SETPOLYFILLMODE = 0x0106,
  META_SETSTRETCHBLTMODE = 0x0107,
  META_SETTEXTCHAREXTRA = 0x0108,
  META_RESTOREDC = 0x0127,
  META_INVERTREGION = 0x012A,
  META_PAINTREGION = 0x012B,
  META_SELECTCLIPREGION = 0x012C,
  META_SELECTOBJECT = 0x012D,
  META_SETTEXTALIGN = 0x012E,
  META_RESIZEPALETTE = 0x0139,
  META_DIBCREATEPATTERNBRUSH = 0x0142,
  META_SETLAYOUT = 0x0149,
  META_DELETEOBJECT = 0x01F0,
  META_CREATEPATTERNBRUSH = 0x01F9,
  META_SETBKCOLOR = 0x0201,
  META_SETTEXTCOLOR = 0x0209,
  META_SETTEXTJUSTIFICATION = 0x020A,
  META_SETWINDOWORG = 0x020B,
  META_SETWINDOWEXT = 0x020C,
  META_SETVIEWPORTORG = 0x020D,
  META_SETVIEWPORTEXT = 0x020E,
  META_OFFSETWINDOWORG = 0x020F,
  META_OFFSETVIEWPORTORG = 0x0211,
  META_LINETO = 0x0213,
  META_MOVETO = 0x0214,
  META_OFFSETCLIPRGN = 0x0220,
  META_FILLREGION = 0x0228,
  META_SETMAPPERFLAGS = 0x0231,
  META_SELECTPALETTE = 0x0234,
  META_CREATEPENINDIRECT = 0x02FA,
  META_CREATEFONTINDIRECT = 0x02FB,
  META_CREATEBRUSHINDIRECT = 0x02FC,
  META_POLYGON = 0x0324,
  META_POLYLINE = 0x0325,
  META_SCALEWINDOWEXT = 0x0410,
  META_SCALEVIEWPORTEXT = 0x0412,
  META_EXCLUDECLIPRECT = 0x0415,
  META_INTERSECTCLIPRECT = 0x0416,
  META_ELLIPSE = 0x0418,
  META_FLOODFILL = 0x0419,
  META_RECTANGLE = 0x041B,
  META_SETPIXEL = 0x041F,
  META_FRAMEREGION = 0x0429,
  META_ANIMATEPALETTE = 0x0436,
  META_TEXTOUT = 0x0521,
  META_POLYPOLYGON = 0x0538,
  META_EXTFLOODFILL = 0x0548,
  META_ROUNDRECT = 0x061C,
  META_PATBLT = 0x061D,
  META_ESCAPE = 0x0626,
  META_CREATEREGION = 0x06FF,
  META_ARC = 0x0817,
  META_PIE = 0x081A,
  META_CHORD = 0x0830,
  META_BITBLT = 0x0922,
  META_DIBBITBLT = 0x0940,
  META_EXTTEXTOUT = 0x0A32,
  META_STRETCHBLT = 0x0B23,
  META_DIBSTRETCHBLT = 0x0B41,
  META_SETDIBTODEV = 0x0D33,
  META_STRETCHDIB = 0x0F43,
};

// A 1 x 1 white DIB: the source of blits that only paint the destination.
struct TBlankDib {
  gdi::BITMAPINFOHEADER Header;
  // One 32-bit pixel with blue, green and red at 255. Its 4 bytes are also a whole row, so Blit
  // can pass it as the complete pixel data of the 1 x 1 bitmap.
  uint32_t Pixel = 0x00FFFFFF;
  TBlankDib() {
    Header.biWidth = 1;
    Header.biHeight = 1;
    Header.biBitCount = 32;
  }
};

// Plays one file, once. Run walks the records and hands each to Record, which reads the parameters
// through a TRecordReader and draws on the DC of fPlay. A handler returns false to end playback
// with psBadData and true to go on, also when it chose to skip the record. The data and the layout
// are borrowed, so both must outlive the player.
class TWmfPlayer {
public:
  TWmfPlayer(const uint8_t* Data, size_t Size, const TWmfLayout& Layout, cairo_t* cr, bool AntiAlias)
      : fData(Data), fSize(Size), fLayout(Layout), fPlay(cr, AntiAlias) {}

  TPlayStatus Run(double ViewportW, double ViewportH, size_t& StoppedAt);

private:
  bool Record(uint16_t Function, TRecordReader& R);
  bool Points(TRecordReader& R, size_t Offset, uint32_t Count);
  // Offsets count from the start of the record's parameters. A DxOffset equal to the record's size
  // means that there are no advances.
  bool Text(TRecordReader& R, int32_t X, int32_t Y, uint32_t Options, const gdi::RECT* Rect, size_t StringOffset,
            uint32_t Length, size_t DxOffset);
  // A DibOffset at or past the record's size means that the record has no bitmap. Usage picks the
  // size of a colour table entry: 2 bytes when it is 1, else 4.
  bool Blit(TRecordReader& R, uint32_t Rop, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc,
            int32_t ySrc, int32_t wSrc, int32_t hSrc, size_t DibOffset, uint32_t Usage);
  bool CreateFont(TRecordReader& R);
  bool CreateRegion(TRecordReader& R);
  bool SelectClipRegion(uint16_t Index);

  const uint8_t* fData;
  size_t fSize;
  const TWmfLayout& fLayout;
  TPlayback fPlay;
  // Scratch space for the point records, refilled by each successful call of Points, so its
  // contents hold only until the next one.
  std::vector<gdi::POINT> fPoints;
};

// Maps the picture onto the viewport first, then loops over the records until the end record, the
// end of the data or a failure. The mapping has to stand before the first record, because
// coordinates are in the file's logical units.
TPlayStatus TWmfPlayer::Run(double ViewportW, double ViewportH, size_t& StoppedAt) {
  StoppedAt = 0;
  if (fPlay.DC() == nullptr) return psBadData;
  gdi::HDC dc = fPlay.DC();
  // The table is sized before any record runs, since the select and delete records name objects by
  // their index in it.
  fPlay.SetTableSize(fLayout.Objects, true);
  // The picture's window onto the target's viewport; the file's own
  // window records refine it.
  gdi::SetMapMode(dc, gdi::MM_ANISOTROPIC);
  // The extents are cut to whole units: a viewport 640.9 wide counts as 640.
  gdi::SetViewportExtEx(dc, int32_t(ViewportW), int32_t(ViewportH), nullptr);
  // The placeable box wins over the window found in the records. With a box from 0 to 2000 and a
  // viewport 400 wide, x = 1000 lands at 200. A box with two equal edges would give a zero extent
  // to divide by, so it falls through to the next choice.
  if (fLayout.Placeable && fLayout.BoxRight != fLayout.BoxLeft && fLayout.BoxBottom != fLayout.BoxTop) {
    gdi::SetWindowOrgEx(dc, fLayout.BoxLeft, fLayout.BoxTop, nullptr);
    gdi::SetWindowExtEx(dc, int32_t(fLayout.BoxRight) - fLayout.BoxLeft, int32_t(fLayout.BoxBottom) - fLayout.BoxTop,
                        nullptr);
  } else if (fLayout.HasWindowExt && fLayout.WindowExtX != 0 && fLayout.WindowExtY != 0) {
    gdi::SetWindowOrgEx(dc, fLayout.WindowOrgX, fLayout.WindowOrgY, nullptr);
    gdi::SetWindowExtEx(dc, fLayout.WindowExtX, fLayout.WindowExtY, nullptr);
  } else {
    // With neither a box nor a window, the window equals the viewport and one logical unit is one
    // viewport unit, until a record in the file says otherwise.
    gdi::SetWindowExtEx(dc, int32_t(ViewportW), int32_t(ViewportH), nullptr);
  }

  // The header's size of the file, in words from the METAHEADER on. Many
  // writers get it wrong, so it only decides what the records leave open.
  const uint64_t declared = uint64_t(fLayout.SizeWords) * 2;
  size_t pos = fLayout.RecordsOffset;
  while (true) {
    // Set before the record is examined, so every return below reports the offset of the record
    // that ended playback.
    StoppedAt = pos;
    // The data ends before the end record. Where the header's size ends
    // just here, the writer left the end record out (or bytes follow that
    // are none of the file's); else the file was cut, at a record's start
    // or inside one. A record that runs past data that holds all the
    // header claims has a damaged length instead.
    const bool headerEndsHere = declared == pos - fLayout.HeaderOffset;
    const bool headerClaimsMore = declared > fSize - fLayout.HeaderOffset;
    if (pos == fSize) return headerEndsHere ? psDrawn : psCutShort;
    // Six bytes are the smallest record: a 32-bit length in words and a 16-bit function. With
    // fewer left, the length is not read at all.
    const uint32_t words = fSize - pos >= 6 ? LoadU32(fData + pos) : 0;
    // The remaining bytes are halved rather than the length doubled, because twice a large 32-bit
    // length would wrap and pass the test.
    if (fSize - pos < 6 || words > (fSize - pos) / 2)
      return headerEndsHere ? psDrawn : headerClaimsMore ? psCutShort : psBadData;
    const uint16_t function = LoadU16(fData + pos + 4);
    // The length includes the record's own 3 words. A smaller one would make the parameter size
    // below wrap around, and a length of 0 would leave pos where it is forever.
    if (words < 3) return psBadData;
    if (function == META_EOF) return psDrawn;
    // The reader covers the parameters only, so offset 0 in a handler is the byte after the
    // function. A record of 7 words gives it 14 - 6 = 8 bytes.
    TRecordReader r(fData + pos + 6, size_t(words) * 2 - 6);
    // The reader is checked again after the handler, so handlers that only set one value may leave
    // the check for a short record to this line. Each record costs one unit of the budget on top
    // of what its handler spends.
    if (!fPlay.Spend(1) || !Record(function, r) || !r.Ok() || !fPlay.Ok()) return psBadData;
    pos += size_t(words) * 2;
  }
}

// Fills fPoints with Count points from Offset. Points are stored x before y, unlike most of the
// other parameters.
bool TWmfPlayer::Points(TRecordReader& R, size_t Offset, uint32_t Count) {
  const uint8_t* p = R.Items(Offset, Count, 4);
  // The bytes must be present and the budget charged before the resize, so a false count cannot
  // make the buffer larger than the record justifies.
  if (p == nullptr || !fPlay.Spend(Count)) return false;
  fPoints.resize(Count);
  for (uint32_t i = 0; i < Count; ++i)
    fPoints[i] = gdi::POINT{int16_t(LoadU16(p + 4 * i)), int16_t(LoadU16(p + 4 * i + 2))};
  return true;
}

// Draws Length bytes of ANSI text at (X, Y). The string must lie wholly in the record, otherwise
// playback ends.
bool TWmfPlayer::Text(TRecordReader& R, int32_t X, int32_t Y, uint32_t Options, const gdi::RECT* Rect,
                      size_t StringOffset, uint32_t Length, size_t DxOffset) {
  const uint8_t* s = R.Items(StringOffset, Length, 1);
  bool draw = true;
  // CoverText has two answers: false is a failure that ends playback, while draw set to false
  // skips this text and lets the file go on.
  if (s == nullptr || !fPlay.Spend(Length) || !fPlay.CoverText(X, Y, Length, draw)) return false;
  if (!draw) return true;
  const std::string text = vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(s), Length));
  std::vector<int32_t> dx;
  // The advances are optional; a record too short for them has none.
  if (Length > 0 && R.Has(DxOffset, size_t(Length) * 2)) {
    // These bytes are read directly, without the reader's own checks, so they rely on the Has test
    // above. Has does not mark the reader bad, which lets a record without advances still succeed.
    dx.resize(Length);
    for (uint32_t i = 0; i < Length; ++i) dx[i] = int16_t(LoadU16(R.Data() + DxOffset + 2 * i));
  }
  gdi::ExtTextOutW(fPlay.DC(), X, Y, Options, Rect, text, dx.empty() ? nullptr : dx.data());
  return true;
}

// Paints the destination rectangle from the packed DIB at DibOffset, or from the blank pixel when
// there is none. All the blit records end up here.
bool TWmfPlayer::Blit(TRecordReader& R, uint32_t Rop, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst,
                      int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, size_t DibOffset, uint32_t Usage) {
  // The far corner is summed in 64 bits, so no pair of 32-bit values can overflow.
  if (!fPlay.Cover(xDst, yDst, int64_t(xDst) + wDst, int64_t(yDst) + hDst)) return false;
  if (DibOffset >= R.Size()) {
    // No bitmap: an operation on the destination alone.
    static const TBlankDib blank;
    // The single white pixel is stretched over the destination. A raster operation that ignores
    // its source is unaffected by it, and one that uses the source sees white.
    gdi::StretchDIBitsEx(fPlay.DC(), xDst, yDst, wDst, hDst, 0, 0, 1, 1, &blank.Pixel, 4, &blank.Header,
                         sizeof blank.Header, gdi::DIB_RGB_COLORS, Rop);
    return true;
  }
  // In a packed DIB the pixels follow the header and colour table directly, so this size also
  // locates them. An 8-bit DIB with a 40-byte header and no colour count has 256 entries of 4
  // bytes: 40 + 1024 = 1064.
  const size_t infoSize = PackedDibInfoSize(R.Data() + DibOffset, R.Size() - DibOffset, Usage);
  TDibView dib;
  // A bitmap we cannot take (compressed, an old header) is skipped; one
  // whose header claims more than the record holds is an error.
  if (infoSize == 0) return true;
  // The subtraction cannot wrap, because PackedDibInfoSize returns no more than the size it was
  // given.
  if (!CheckDib(R, DibOffset, infoSize, DibOffset + infoSize, R.Size() - DibOffset - infoSize, Usage, dib)) {
    // The field lies in the record, since a nonzero infoSize means at least 40 bytes of header. A
    // bitmap with compression 1 is skipped, while 0 or 3 means that CheckDib refused it for
    // another reason, and playback ends.
    const uint32_t compression = LoadU32(R.Data() + DibOffset + 16);
    return compression != 0 && compression != 3;
  }
  // Rows are charged as well as the record, so many tall bitmaps use up the budget sooner than
  // many small ones.
  if (!fPlay.Spend(uint64_t(dib.Height))) return false;
  gdi::StretchDIBitsEx(fPlay.DC(), xDst, yDst, wDst, hDst, xSrc, ySrc, wSrc, hSrc, dib.Bits, dib.BitsSize, dib.Info,
                       dib.InfoSize, Usage, Rop);
  return true;
}

// The first 18 bytes are required, the face name after them is not. A record that stops at 18
// gives an empty name.
bool TWmfPlayer::CreateFont(TRecordReader& R) {
  gdi::LOGFONTW font;
  font.lfHeight = R.I16(0);
  font.lfWidth = R.I16(2);
  font.lfEscapement = R.I16(4);
  font.lfOrientation = R.I16(6);
  font.lfWeight = R.I16(8);
  font.lfItalic = R.U8(10);
  font.lfUnderline = R.U8(11);
  font.lfStrikeOut = R.U8(12);
  font.lfCharSet = R.U8(13);
  font.lfOutPrecision = R.U8(14);
  font.lfClipPrecision = R.U8(15);
  font.lfQuality = R.U8(16);
  font.lfPitchAndFamily = R.U8(17);
  if (!R.Ok()) return false;
  // The face name: up to 32 bytes of the ANSI code page, ended by a zero
  // or by the record.
  std::string face;
  for (size_t i = 18; i < R.Size() && i < 18 + 32 && R.Data()[i] != 0; ++i) face.push_back(char(R.Data()[i]));
  const std::u16string wide = vcl::Utf8ToUtf16(vcl::AnsiToUtf8(face));
  // At most 31 units are copied, which leaves room in the 32-unit array for the closing zero.
  std::copy_n(wide.begin(), std::min<size_t>(wide.size(), 31), font.lfFaceName);
  gdi::HFONT handle = gdi::CreateFontIndirectW(font);
  return fPlay.AddLowest(TObject{okFont, false, handle});
}

// A region: a 22-byte header (its scan count at 10), then scans of a top,
// a bottom and pairs of left and right edges, each scan framed by its
// edge count.
bool TWmfPlayer::CreateRegion(TRecordReader& R) {
  const uint16_t scans = R.U16(10);
  if (!R.Ok()) return false;
  TObject region{okRegion, false, nullptr, {}};
  size_t at = 22;
  for (uint16_t i = 0; i < scans; ++i) {
    // The count is of single edges, two for each rectangle of the scan. All rectangles of one scan
    // share its top and bottom.
    const uint16_t edges = R.U16(at);
    const int16_t top = R.I16(at + 2), bottom = R.I16(at + 4);
    const uint8_t* pairs = R.Items(at + 6, edges / 2, 4);
    // Checked on every scan before its rectangles are stored, so a large scan count stops at the
    // end of the record.
    if (!R.Ok() || pairs == nullptr || !fPlay.Spend(edges)) return false;
    for (uint16_t k = 0; k < edges / 2; ++k)
      region.Rects.push_back(gdi::RECT{int16_t(LoadU16(pairs + 4 * k)), top, int16_t(LoadU16(pairs + 4 * k + 2)), bottom});
    // Steps over the count, top and bottom (6 bytes), the pairs, and the count repeated at the end
    // (2 bytes). With 4 edges that is 6 + 8 + 2 = 16, so a scan at 22 is followed by one at 38.
    at += 6 + size_t(edges / 2) * 4 + 2;
  }
  return fPlay.AddLowest(region);
}

// The clip becomes the region; an index that names no region lifts it.
bool TWmfPlayer::SelectClipRegion(uint16_t Index) {
  const TObject* o = fPlay.At(Index);
  if (o == nullptr || o->Kind != okRegion) {
    // Here an empty list lifts the clip, which is why a region without rectangles must pass one
    // zero rectangle below instead.
    gdi::SelectClipRects(fPlay.DC(), {}, gdi::RGN_COPY);
    return true;
  }
  // Regions are kept in logical units and converted when selected, with the mapping in force at
  // that moment. Selecting the same region after a window change can therefore clip elsewhere.
  std::vector<gdi::RECT> device;
  for (const gdi::RECT& r : o->Rects) {
    gdi::POINT p[2] = {{r.left, r.top}, {r.right, r.bottom}};
    if (!gdi::LPtoDP(fPlay.DC(), p, 2)) return true;
    // A negative window extent flips an axis, so a top of 0 and a bottom of 100 may map to 200 and
    // 100. Sorting the corners keeps left and top the smaller values.
    device.push_back(gdi::RECT{std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y), std::max(p[0].x, p[1].x),
                               std::max(p[0].y, p[1].y)});
  }
  // An empty region clips everything away.
  if (device.empty()) device.push_back(gdi::RECT{});
  gdi::SelectClipRects(fPlay.DC(), device, gdi::RGN_COPY);
  return true;
}

// Offsets are in bytes from the first parameter. Handlers with several fields read them all, check
// the reader once and only then draw, so a short record does not draw with the zeros that failed
// reads return.
bool TWmfPlayer::Record(uint16_t Function, TRecordReader& R) {
  gdi::HDC dc = fPlay.DC();
  switch (Function) {
    case META_SAVEDC:
      return fPlay.Save();
    case META_RESTOREDC:
      // Read as signed, because the count is normally negative: 0xFFFF is -1, the most recently
      // saved state.
      return fPlay.Restore(R.I16(0));
    case META_SETBKMODE:
      gdi::SetBkMode(dc, R.U16(0));
      return true;
    case META_SETMAPMODE: {
      // The fixed map modes would undo the mapping onto the target; only
      // the two that keep the window and viewport apply.
      const uint16_t mode = R.U16(0);
      if (mode == gdi::MM_ISOTROPIC || mode == gdi::MM_ANISOTROPIC) gdi::SetMapMode(dc, mode);
      return true;
    }
    case META_SETROP2:
      gdi::SetROP2(dc, R.U16(0));
      return true;
    case META_SETPOLYFILLMODE:
      gdi::SetPolyFillMode(dc, R.U16(0));
      return true;
    case META_SETSTRETCHBLTMODE:
      gdi::SetStretchBltMode(dc, R.U16(0));
      return true;
    case META_SETTEXTALIGN:
      gdi::SetTextAlign(dc, R.U16(0));
      return true;
    case META_SETBKCOLOR:
      // The top byte of a COLORREF can mark a palette reference, so only the 24 colour bits are
      // kept, here and in the other colour records.
      gdi::SetBkColor(dc, R.U32(0) & 0xFFFFFF);
      return true;
    case META_SETTEXTCOLOR:
      gdi::SetTextColor(dc, R.U32(0) & 0xFFFFFF);
      return true;
    case META_SETWINDOWORG:
      gdi::SetWindowOrgEx(dc, R.I16(2), R.I16(0), nullptr);
      return true;
    case META_SETWINDOWEXT: {
      const int16_t y = R.I16(0), x = R.I16(2);
      // A zero extent would leave nothing to divide by when mapping, so the previous extent stays
      // in force.
      if (x != 0 && y != 0) gdi::SetWindowExtEx(dc, x, y, nullptr);
      return true;
    }
    case META_OFFSETWINDOWORG:
      gdi::OffsetWindowOrgEx(dc, R.I16(2), R.I16(0), nullptr);
      return true;
    case META_SCALEWINDOWEXT: {
      // Each denominator is stored before its numerator, and y before x. A ratio of 1 to 2 halves
      // the window extent and so doubles what is drawn afterwards.
      const int16_t yDen = R.I16(0), yNum = R.I16(2), xDen = R.I16(4), xNum = R.I16(6);
      if (R.Ok() && xNum != 0 && xDen != 0 && yNum != 0 && yDen != 0) gdi::ScaleWindowExtEx(dc, xNum, xDen, yNum, yDen, nullptr);
      return true;
    }
    case META_SETVIEWPORTORG:
    case META_SETVIEWPORTEXT:
    case META_OFFSETVIEWPORTORG:
    case META_SCALEVIEWPORTEXT:
      // The viewport is the target's: a file's own would move the picture
      // off it.
      return true;
    case META_MOVETO:
      if (!R.Ok()) return false;
      fPlay.Position(R.I16(2), R.I16(0), false);
      gdi::MoveToEx(dc, R.I16(2), R.I16(0), nullptr);
      return true;
    case META_LINETO:
      if (!R.Ok()) return false;
      fPlay.Position(R.I16(2), R.I16(0), true);
      gdi::LineTo(dc, R.I16(2), R.I16(0));
      return true;
    case META_EXCLUDECLIPRECT:
    case META_INTERSECTCLIPRECT: {
      const int16_t b = R.I16(0), r = R.I16(2), t = R.I16(4), l = R.I16(6);
      if (!R.Ok()) return false;
      if (Function == META_EXCLUDECLIPRECT)
        gdi::ExcludeClipRect(dc, l, t, r, b);
      else
        gdi::IntersectClipRect(dc, l, t, r, b);
      return true;
    }
    case META_OFFSETCLIPRGN:
      gdi::OffsetClipRgn(dc, R.I16(2), R.I16(0));
      return true;
    case META_RECTANGLE:
    case META_ELLIPSE: {
      const int16_t b = R.I16(0), r = R.I16(2), t = R.I16(4), l = R.I16(6);
      // Cover is asked before the shape is drawn, and its refusal ends playback. The other box
      // shapes, the polygons and the blits follow the same order.
      if (!R.Ok() || !fPlay.Cover(l, t, r, b)) return false;
      if (Function == META_RECTANGLE)
        gdi::Rectangle(dc, l, t, r, b);
      else
        gdi::Ellipse(dc, l, t, r, b);
      return true;
    }
    case META_ROUNDRECT: {
      // The size of the corner ellipse comes first, height before width, ahead of the box.
      const int16_t h = R.I16(0), w = R.I16(2), b = R.I16(4), r = R.I16(6), t = R.I16(8), l = R.I16(10);
      if (!R.Ok() || !fPlay.Cover(l, t, r, b)) return false;
      gdi::RoundRect(dc, l, t, r, b, w, h);
      return true;
    }
    case META_ARC:
    case META_PIE:
    case META_CHORD: {
      // The end point is stored before the start point, while DrawArc takes the start first.
      const int16_t ye = R.I16(0), xe = R.I16(2), ys = R.I16(4), xs = R.I16(6);
      const int16_t b = R.I16(8), r = R.I16(10), t = R.I16(12), l = R.I16(14);
      if (!R.Ok() || !fPlay.Cover(l, t, r, b)) return false;
      DrawArc(dc, Function == META_ARC ? TArcKind::Arc : Function == META_PIE ? TArcKind::Pie : TArcKind::Chord, l, t,
              r, b, xs, ys, xe, ye);
      return true;
    }
    case META_SETPIXEL: {
      const uint32_t color = R.U32(0);
      const int16_t y = R.I16(4), x = R.I16(6);
      if (!R.Ok()) return false;
      gdi::SetPixelV(dc, x, y, color & 0xFFFFFF);
      return true;
    }
    case META_POLYGON:
    case META_POLYLINE: {
      const uint16_t count = R.U16(0);
      // The order matters: Points fills the buffer that Cover then measures.
      if (!R.Ok() || !Points(R, 2, count) || !fPlay.Cover(fPoints.data(), count)) return false;
      if (Function == META_POLYGON)
        gdi::Polygon(dc, fPoints.data(), count);
      else
        gdi::Polyline(dc, fPoints.data(), count);
      return true;
    }
    case META_POLYPOLYGON: {
      const uint16_t polygons = R.U16(0);
      // The point counts of all polygons come first and the points follow in one run. Counts of 3
      // and 4 occupy bytes 2 to 5, so the 7 points start at offset 6 and take 28 bytes.
      const uint8_t* counts = R.Items(2, polygons, 2);
      if (counts == nullptr) return false;
      std::vector<int> perPolygon(polygons);
      uint64_t total = 0;
      // Summed in 64 bits, so the total cannot wrap to a small number that would pass the checks
      // while the separate counts still ask for more points.
      for (uint16_t i = 0; i < polygons; ++i) total += perPolygon[i] = LoadU16(counts + 2 * i);
      if (total > UINT32_MAX || !Points(R, 2 + size_t(polygons) * 2, uint32_t(total)) ||
          !fPlay.Cover(fPoints.data(), fPoints.size()))
        return false;
      if (polygons > 0) gdi::PolyPolygon(dc, fPoints.data(), perPolygon.data(), polygons);
      return true;
    }
    case META_TEXTOUT: {
      const uint16_t length = R.U16(0);
      // The string is padded to a whole word, and the position follows it. A length of 5 takes 6
      // bytes, which puts y at 8 and x at 10.
      const size_t padded = (size_t(length) + 1) & ~size_t(1);
      const int16_t y = R.I16(2 + padded), x = R.I16(4 + padded);
      if (!R.Ok()) return false;
      return Text(R, x, y, 0, nullptr, 2, length, R.Size());
    }
    case META_EXTTEXTOUT: {
      const int16_t y = R.I16(0), x = R.I16(2);
      const uint16_t length = R.U16(4), options = R.U16(6);
      if (!R.Ok()) return false;
      size_t offset = 8;
      gdi::RECT rect;
      // The rectangle is present only when one of these two options is set. Without them the
      // string starts at 8 instead of 16.
      const bool hasRect = (options & (gdi::ETO_OPAQUE | gdi::ETO_CLIPPED)) != 0;
      if (hasRect) {
        // This rectangle is stored left, top, right, bottom, not reversed like the boxes of the
        // shape records.
        rect = gdi::RECT{R.I16(8), R.I16(10), R.I16(12), R.I16(14)};
        offset = 16;
      }
      if (!R.Ok()) return false;
      const size_t padded = (size_t(length) + 1) & ~size_t(1);
      // The advances start after the padded string. With a rectangle and a length of 3, the string
      // is at 16 and the advances are at 20.
      return Text(R, x, y, options, hasRect ? &rect : nullptr, offset, length, offset + padded);
    }
    case META_CREATEPENINDIRECT: {
      const uint16_t style = R.U16(0);
      // The width is stored as a point and only its x is used, so the colour is read from 6, past
      // the unused y at 4.
      const int16_t width = R.I16(2);
      const uint32_t color = R.U32(6);
      if (!R.Ok()) return false;
      return fPlay.AddLowest(PenObject(gdi::CreatePen(style, std::max<int16_t>(width, 0), color & 0xFFFFFF), style));
    }
    case META_CREATEBRUSHINDIRECT: {
      const uint16_t style = R.U16(0);
      const uint32_t color = R.U32(2) & 0xFFFFFF;
      const uint16_t hatch = R.U16(6);
      if (!R.Ok()) return false;
      if (style == gdi::BS_NULL)
        return fPlay.AddLowest(TObject{okBrush, true, gdi::GetStockObject(gdi::NULL_BRUSH)});
      // PatternsFit is asked only for a valid hatch. When any of the three tests fails, the brush
      // becomes a solid one of the same colour.
      const bool hatched = style == gdi::BS_HATCHED && hatch <= gdi::HS_DIAGCROSS && fPlay.PatternsFit();
      gdi::HBRUSH brush = hatched ? gdi::CreateHatchBrush(hatch, color) : gdi::CreateSolidBrush(color);
      return fPlay.AddLowest(BrushObject(brush, hatched));
    }
    case META_DIBCREATEPATTERNBRUSH: {
      const uint16_t style = R.U16(0), usage = R.U16(2);
      if (!R.Ok()) return false;
      gdi::HBRUSH brush = nullptr;
      // The older form holds a device-dependent bitmap; it gets a slot but
      // draws nothing.
      if (style != gdi::BS_PATTERN && R.Size() > 4 && fPlay.PatternsFit()) {
        // The DIB starts after the style and usage words, at offset 4.
        const size_t infoSize = PackedDibInfoSize(R.Data() + 4, R.Size() - 4, usage);
        TDibView dib;
        if (infoSize != 0 && CheckDib(R, 4, infoSize, 4 + infoSize, R.Size() - 4 - infoSize, usage, dib))
          brush = gdi::CreateDIBPatternBrushPt(R.Data() + 4, R.Size() - 4, usage);
      }
      // A brush that could not be made still takes a slot. Without it, later objects would land in
      // other slots than the ones the file's select and delete records name.
      return fPlay.AddLowest(brush != nullptr ? BrushObject(brush, true) : TObject{okOther, false, nullptr});
    }
    case META_CREATEFONTINDIRECT:
      return CreateFont(R);
    case META_CREATEREGION:
      return CreateRegion(R);
    case META_SELECTCLIPREGION: {
      const uint16_t index = R.U16(0);
      return R.Ok() && SelectClipRegion(index);
    }
    case META_CREATEPALETTE:
    case META_CREATEPATTERNBRUSH:
      // Objects we do not draw with still take their slot.
      return fPlay.AddLowest(TObject{okOther, false, nullptr});
    case META_SELECTOBJECT: {
      const uint16_t index = R.U16(0);
      if (!R.Ok()) return false;
      // Selecting a region clips to it, as selecting it as the clip does.
      const TObject* o = fPlay.At(index);
      if (o != nullptr && o->Kind == okRegion) return SelectClipRegion(index);
      return fPlay.Select(index);
    }
    case META_DELETEOBJECT: {
      const uint16_t index = R.U16(0);
      return R.Ok() && fPlay.Delete(index);
    }
    case META_PATBLT: {
      const uint32_t rop = R.U32(0);
      const int16_t h = R.I16(4), w = R.I16(6), y = R.I16(8), x = R.I16(10);
      if (!R.Ok()) return false;
      // The record's own size as the DIB offset tells Blit that there is no bitmap, and the 1 x 1
      // source matches its blank pixel.
      return Blit(R, rop, x, y, w, h, 0, 0, 1, 1, R.Size(), gdi::DIB_RGB_COLORS);
    }
    case META_DIBBITBLT: {
      const uint32_t rop = R.U32(0);
      // Without a bitmap the record has one reserved word more and
      // nothing after the destination.
      if (R.Size() == 18) {
        // Here the reserved word sits at 8, which moves the destination to 10. A record with a
        // bitmap cannot be this short, as a DIB header alone needs 40 bytes from offset 16.
        const int16_t h = R.I16(10), w = R.I16(12), y = R.I16(14), x = R.I16(16);
        return R.Ok() && Blit(R, rop, x, y, w, h, 0, 0, 1, 1, R.Size(), gdi::DIB_RGB_COLORS);
      }
      const int16_t ySrc = R.I16(4), xSrc = R.I16(6), h = R.I16(8), w = R.I16(10), y = R.I16(12), x = R.I16(14);
      if (!R.Ok()) return false;
      // This record does not scale, so the destination's width and height serve for the source
      // too.
      return Blit(R, rop, x, y, w, h, xSrc, ySrc, w, h, 16, gdi::DIB_RGB_COLORS);
    }
    case META_DIBSTRETCHBLT: {
      const uint32_t rop = R.U32(0);
      if (R.Size() == 22) {
        // The reserved word is at 12, after the four source words, so the destination starts at 14
        // instead of 12.
        const int16_t h = R.I16(14), w = R.I16(16), y = R.I16(18), x = R.I16(20);
        return R.Ok() && Blit(R, rop, x, y, w, h, 0, 0, 1, 1, R.Size(), gdi::DIB_RGB_COLORS);
      }
      const int16_t hSrc = R.I16(4), wSrc = R.I16(6), ySrc = R.I16(8), xSrc = R.I16(10);
      const int16_t h = R.I16(12), w = R.I16(14), y = R.I16(16), x = R.I16(18);
      if (!R.Ok()) return false;
      return Blit(R, rop, x, y, w, h, xSrc, ySrc, wSrc, hSrc, 20, gdi::DIB_RGB_COLORS);
    }
    case META_STRETCHDIB: {
      const uint32_t rop = R.U32(0);
      const uint16_t usage = R.U16(4);
      const int16_t hSrc = R.I16(6), wSrc = R.I16(8), ySrc = R.I16(10), xSrc = R.I16(12);
      const int16_t h = R.I16(14), w = R.I16(16), y = R.I16(18), x = R.I16(20);
      // Unlike the two DIB blits above, this record has no form without a bitmap, so one that ends
      // at its parameters is malformed.
      if (!R.Ok() || R.Size() <= 22) return false;
      return Blit(R, rop, x, y, w, h, xSrc, ySrc, wSrc, hSrc, 22, usage);
    }
    case META_SETDIBTODEV: {
      const uint16_t usage = R.U16(0), scans = R.U16(2), startScan = R.U16(4);
      const int16_t yDib = R.I16(6), xDib = R.I16(8), h = R.I16(10), w = R.I16(12), y = R.I16(14), x = R.I16(16);
      if (!R.Ok() || R.Size() <= 18) return false;
      // Bands of a larger bitmap are not drawn; the whole bitmap is.
      if (startScan != 0 || scans < h) return true;
      // The source rectangle has the destination's size, so the bitmap is copied without scaling.
      return Blit(R, gdi::SRCCOPY, x, y, w, h, xDib, yDib, w, h, 18, usage);
    }
    default:
      // Palettes, regions, escapes, flood fills, device-dependent blits and
      // anything unknown: skipped by their size.
      return true;
  }
}

}  // namespace

// Plays the records described by Layout onto cr with a player that lives for this call only. The
// layout's header and record offsets must lie within Size, because Run subtracts them from it
// without checking.
TPlayStatus PlayWmf(const uint8_t* Data, size_t Size, const TWmfLayout& Layout, cairo_t* cr, bool AntiAlias,
                    double ViewportW, double ViewportH, size_t& StoppedAt) {
  TWmfPlayer player(Data, Size, Layout, cr, AntiAlias);
  return player.Run(ViewportW, ViewportH, StoppedAt);
}

}  // namespace gdiplus::metafile
