// A small writer of WMF and EMF files for test fixtures: the headers and
// one helper per record the tests draw with. Raw records (any bytes, any
// size field) let robustness tests build broken files.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Assembles Windows metafiles in memory, field by field in little-endian order. The drawing
// helpers lay out one record's parameters in a scratch buffer and hand them to Raw, which puts the
// record header in front, pads the end and appends the result to body. Meanwhile the writers keep
// the running totals that a file header needs, such as the largest record or the highest object
// index. Finish comes last: it works on a copy of body, adds the end record if asked and puts the
// header first, so the writer itself stays unchanged. Records appear in the file in the order of
// the calls.
class TBytes {
public:
  std::vector<uint8_t> data;
  TBytes& U8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  // Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12. The wider writers
  // are built on this one and inherit the order.
  TBytes& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
  TBytes& I16(int16_t v) { return U16(uint16_t(v)); }
  TBytes& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
  TBytes& I32(int32_t v) { return U32(uint32_t(v)); }
  TBytes& F32(float v) {
    uint32_t bits;
    // Copies the float's bits instead of converting its value, so 1.0f is stored as the integer
    // 0x3F800000.
    std::memcpy(&bits, &v, 4);
    return U32(bits);
  }
  TBytes& Append(const std::vector<uint8_t>& v) {
    data.insert(data.end(), v.begin(), v.end());
    return *this;
  }
  // Pads to a multiple of the whole buffer's size, not of the last field, so the result is an
  // aligned field only if the buffer began on such a boundary. Multiple must not be 0, as it is a
  // divisor.
  TBytes& Pad(size_t Multiple) {
    while (data.size() % Multiple != 0) data.push_back(0);
    return *this;
  }
  size_t size() const { return data.size(); }
};

// Red goes in the lowest byte, the COLORREF order of metafile records: Rgb(0x12, 0x34, 0x56) is
// 0x563412. Pixel values for PackedDib24 have red and blue the other way round.
inline constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) { return r | uint32_t(g) << 8 | uint32_t(b) << 16; }

// A packed 24-bit bottom-up DIB (BITMAPINFOHEADER, then rows); Pixel(x, y)
// gives 0x00RRGGBB with y counted from the top.
inline std::vector<uint8_t> PackedDib24(int32_t Width, int32_t Height, const std::function<uint32_t(int, int)>& Pixel) {
  TBytes b;
  // DIB rows take a multiple of 4 bytes: a width of 5 needs 15 bytes and gets a stride of 16.
  const uint32_t stride = (uint32_t(Width) * 3 + 3) & ~3u;
  // The 40-byte header; a positive height marks the rows as bottom-up, and with 24 bits a pixel no
  // colour table follows, so the pixels start at byte 40. The EMF helpers below count on that
  // split.
  b.U32(40).I32(Width).I32(Height).U16(1).U16(24).U32(0).U32(stride * uint32_t(Height)).I32(3780).I32(3780).U32(0).U32(0);
  // The bottom row is stored first, so y runs downwards to 0 while Pixel still sees 0 as the top.
  for (int y = Height - 1; y >= 0; --y) {
    // Row padding is measured from here, since the row's own length has to reach the stride.
    const size_t rowStart = b.size();
    for (int x = 0; x < Width; ++x) {
      const uint32_t c = Pixel(x, y);
      // Blue, green, red: the low byte of 0x00RRGGBB is blue.
      b.U8(uint8_t(c)).U8(uint8_t(c >> 8)).U8(uint8_t(c >> 16));
    }
    while (b.size() - rowStart < stride) b.U8(0);
  }
  return b.data;
}

struct TPt {
  int32_t x, y;
};

class TWmfWriter {
public:
  // Params: the record's parameter bytes; Words overrides the size field.
  TWmfWriter& Raw(uint16_t Function, const std::vector<uint8_t>& Params, int64_t Words = -1) {
    TBytes r;
    // WMF sizes count 16-bit words: 3 for the size and function fields, plus the parameters
    // rounded up. Five parameter bytes give 3 + 3 = 6 words, which matches the 12 bytes left after
    // padding. An override of 0 or more is written as it is, and the bytes that follow do not
    // change with it.
    const uint32_t words = Words >= 0 ? uint32_t(Words) : uint32_t(3 + (Params.size() + 1) / 2);
    r.U32(words).U16(Function).Append(Params).Pad(2);
    body.Append(r.data);
    // An overridden size counts here too, so a record with a false size also raises the largest
    // record size in the file header.
    maxWords = std::max<uint32_t>(maxWords, words);
    return *this;
  }
  TWmfWriter& Words(uint16_t Function, std::initializer_list<int> Ws) {
    TBytes p;
    // Values are cut to 16 bits. The list is in file order, and WMF stores most parameters last
    // argument first, which is why the helpers below pass y before x and bottom before left.
    for (int w : Ws) p.I16(int16_t(w));
    return Raw(Function, p.data);
  }

  TWmfWriter& SetWindowOrg(int x, int y) { return Words(0x020B, {y, x}); }
  TWmfWriter& SetWindowExt(int x, int y) { return Words(0x020C, {y, x}); }
  TWmfWriter& SetMapMode(int m) { return Words(0x0103, {m}); }
  TWmfWriter& SetBkMode(int m) { return Words(0x0102, {m}); }
  TWmfWriter& SetPolyFillMode(int m) { return Words(0x0106, {m}); }
  TWmfWriter& SetTextAlign(int a) { return Words(0x012E, {a}); }
  // A colour takes 32 bits and would be cut by Words, so it goes through Raw. The temporary buffer
  // lives until the whole expression ends, long enough for Raw to copy its bytes.
  TWmfWriter& SetTextColor(uint32_t c) { return Raw(0x0209, TBytes().U32(c).data); }
  TWmfWriter& SetBkColor(uint32_t c) { return Raw(0x0201, TBytes().U32(c).data); }
  TWmfWriter& SaveDC() { return Words(0x001E, {}); }
  TWmfWriter& RestoreDC(int n) { return Words(0x0127, {n}); }
  TWmfWriter& MoveTo(int x, int y) { return Words(0x0214, {y, x}); }
  TWmfWriter& LineTo(int x, int y) { return Words(0x0213, {y, x}); }
  TWmfWriter& Rectangle(int l, int t, int r, int b) { return Words(0x041B, {b, r, t, l}); }
  TWmfWriter& Ellipse(int l, int t, int r, int b) { return Words(0x0418, {b, r, t, l}); }
  TWmfWriter& RoundRect(int l, int t, int r, int b, int w, int h) { return Words(0x061C, {h, w, b, r, t, l}); }
  // The arc, chord and pie records share this layout, so the caller picks the shape through Fn.
  TWmfWriter& Arc(uint16_t Fn, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
    return Words(Fn, {ye, xe, ys, xs, b, r, t, l});
  }
  TWmfWriter& IntersectClipRect(int l, int t, int r, int b) { return Words(0x0416, {b, r, t, l}); }
  TWmfWriter& ExcludeClipRect(int l, int t, int r, int b) { return Words(0x0415, {b, r, t, l}); }
  TWmfWriter& Poly(uint16_t Fn, const std::vector<TPt>& Pts) {
    TBytes p;
    p.U16(uint16_t(Pts.size()));
    // Unlike the scalar parameters, points are stored x first.
    for (const TPt& q : Pts) p.I16(int16_t(q.x)).I16(int16_t(q.y));
    return Raw(Fn, p.data);
  }
  TWmfWriter& Polygon(const std::vector<TPt>& Pts) { return Poly(0x0324, Pts); }
  TWmfWriter& Polyline(const std::vector<TPt>& Pts) { return Poly(0x0325, Pts); }
  TWmfWriter& PolyPolygon(const std::vector<std::vector<TPt>>& Polys) {
    TBytes p;
    p.U16(uint16_t(Polys.size()));
    // All the point counts come before the first point: a square and a triangle give 2, 4, 3 and
    // then seven points.
    for (const auto& poly : Polys) p.U16(uint16_t(poly.size()));
    for (const auto& poly : Polys)
      for (const TPt& q : poly) p.I16(int16_t(q.x)).I16(int16_t(q.y));
    return Raw(0x0538, p.data);
  }
  TWmfWriter& CreatePen(int Style, int Width, uint32_t Color) {
    // Counts creations and never goes down on DeleteObject, so the header's object count is enough
    // for every object even if none is deleted. SelectObject takes an index into the reader's
    // table, where a new object gets the lowest free slot, starting at 0.
    ++objects;
    // The pen width is stored as a point of which only x counts, hence the extra 0.
    return Raw(0x02FA, TBytes().U16(uint16_t(Style)).I16(int16_t(Width)).I16(0).U32(Color).data);
  }
  TWmfWriter& CreateBrush(int Style, uint32_t Color, int Hatch = 0) {
    ++objects;
    return Raw(0x02FC, TBytes().U16(uint16_t(Style)).U32(Color).U16(uint16_t(Hatch)).data);
  }
  TWmfWriter& CreateFont(int Height, int Weight, const std::string& Face, int Escapement = 0) {
    ++objects;
    TBytes p;
    // The escapement is written twice, the second time as the orientation, so the glyphs turn with
    // their baseline.
    p.I16(int16_t(Height)).I16(0).I16(int16_t(Escapement)).I16(int16_t(Escapement)).I16(int16_t(Weight));
    p.U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0);
    for (char c : Face) p.U8(uint8_t(c));
    // The face name ends with a zero byte; if that leaves an odd length, Raw adds one more.
    p.U8(0);
    return Raw(0x02FB, p.data);
  }
  TWmfWriter& DibPatternBrush(const std::vector<uint8_t>& Dib) {
    ++objects;
    return Raw(0x0142, TBytes().U16(5).U16(0).Append(Dib).data);
  }
  // A region of one scan per rectangle {left, top, right, bottom}.
  TWmfWriter& CreateRegion(const std::vector<std::vector<int>>& Rects) {
    ++objects;
    TBytes scans;
    // Each rectangle must have four values. It becomes a 12-byte scan: the count 2, top, bottom,
    // left, right and the count again.
    for (const auto& r : Rects)
      scans.U16(2).I16(int16_t(r[1])).I16(int16_t(r[3])).I16(int16_t(r[0])).I16(int16_t(r[2])).U16(2);
    TBytes p;
    // The region's size is its 22 fixed bytes plus the scans, so two rectangles give 22 + 24 = 46.
    p.U16(0).U16(6).U32(0).U16(uint16_t(22 + scans.size())).U16(uint16_t(Rects.size())).U16(0);
    p.I16(0).I16(0).I16(0).I16(0).Append(scans.data);
    return Raw(0x06FF, p.data);
  }
  TWmfWriter& SelectClipRegion(int i) { return Words(0x012C, {i}); }
  TWmfWriter& SelectObject(int i) { return Words(0x012D, {i}); }
  TWmfWriter& DeleteObject(int i) { return Words(0x01F0, {i}); }
  // ANSI (Windows-1252) bytes.
  TWmfWriter& TextOut(int x, int y, const std::string& Text) {
    TBytes p;
    // The count leaves out the padding: three characters are stored with a count of 3 and one
    // filler byte, so that y starts on a word boundary.
    p.U16(uint16_t(Text.size()));
    for (char c : Text) p.U8(uint8_t(c));
    p.Pad(2).I16(int16_t(y)).I16(int16_t(x));
    return Raw(0x0521, p.data);
  }
  TWmfWriter& ExtTextOut(int x, int y, int Options, const int* Rect, const std::string& Text,
                         const std::vector<int16_t>& Dx = {}) {
    TBytes p;
    p.I16(int16_t(y)).I16(int16_t(x)).U16(uint16_t(Text.size())).U16(uint16_t(Options));
    // Options is not adjusted to Rect. A reader decides from the option flags whether four
    // rectangle values stand before the text, so the caller has to keep the two in step. Rect must
    // point to four ints.
    if (Rect != nullptr)
      for (int i = 0; i < 4; ++i) p.I16(int16_t(Rect[i]));
    for (char c : Text) p.U8(uint8_t(c));
    p.Pad(2);
    for (int16_t d : Dx) p.I16(d);
    return Raw(0x0A32, p.data);
  }
  TWmfWriter& StretchDib(int x, int y, int w, int h, int xs, int ys, int ws, int hs, const std::vector<uint8_t>& Dib,
                         uint32_t Rop = 0x00CC0020) {
    TBytes p;
    // The source rectangle comes before the destination, each as height, width, y, x, and the
    // packed DIB follows directly.
    p.U32(Rop).U16(0).I16(int16_t(hs)).I16(int16_t(ws)).I16(int16_t(ys)).I16(int16_t(xs));
    p.I16(int16_t(h)).I16(int16_t(w)).I16(int16_t(y)).I16(int16_t(x)).Append(Dib);
    return Raw(0x0F43, p.data);
  }
  TWmfWriter& PatBlt(int x, int y, int w, int h, uint32_t Rop) {
    return Raw(0x061D, TBytes().U32(Rop).I16(int16_t(h)).I16(int16_t(w)).I16(int16_t(y)).I16(int16_t(x)).data);
  }

  // The file: optionally with the placeable header (box in logical units,
  // units per inch); Objects overrides the object count of the header.
  std::vector<uint8_t> Finish(bool Placeable = false, int Left = 0, int Top = 0, int Right = 0, int Bottom = 0,
                              int Inch = 96, int Objects = -1, bool WithEof = true) const {
    TBytes all;
    if (Placeable) {
      TBytes ph;
      ph.U32(0x9AC6CDD7).U16(0).I16(int16_t(Left)).I16(int16_t(Top)).I16(int16_t(Right)).I16(int16_t(Bottom));
      ph.U16(uint16_t(Inch)).U32(0);
      uint16_t sum = 0;
      // The checksum is the XOR of the ten 16-bit words before it, so it has to be computed after
      // every other field of this header is in place.
      for (size_t i = 0; i < ph.size(); i += 2) sum ^= uint16_t(ph.data[i] | ph.data[i + 1] << 8);
      ph.U16(sum);
      all.Append(ph.data);
    }
    TBytes b = body;
    // The end record is 3 words long with function 0. It is added before the header is written
    // because the file size includes it.
    if (WithEof) b.U32(3).U16(0);
    // The file size is in words and leaves out the placeable header: with no records but the end
    // it is (18 + 6) / 2 = 12. A negative Objects means the counted number.
    all.U16(1).U16(9).U16(0x0300).U32(uint32_t((18 + b.size()) / 2)).U16(uint16_t(Objects >= 0 ? Objects : objects));
    all.U32(std::max<uint32_t>(maxWords, 3)).U16(0);
    all.Append(b.data);
    return all.data;
  }

  // Finished records only, without the file header or the end record.
  TBytes body;
  // Starts at the size of the end record, which does not pass through Raw.
  uint32_t maxWords = 3;
  int objects = 0;
};

class TEmfWriter {
public:
  // Bounds in device pixels and the frame in 0.01 mm, both inclusive; the
  // reference device in pixels and millimetres.
  TEmfWriter(std::vector<int32_t> Bounds, std::vector<int32_t> Frame, int32_t DevW = 1920, int32_t DevH = 1080,
             int32_t MmW = 508, int32_t MmH = 286)
      : bounds(std::move(Bounds)), frame(std::move(Frame)), dev{DevW, DevH}, mm{MmW, MmH} {}

  // A picture of W x H pixels at 96 dpi.
  static TEmfWriter Pixels(int32_t W, int32_t H) {
    // One inch is 96 pixels or 2540 hundredths of a millimetre, so W = 96 gives a frame 2540 wide.
    // The device of 960 pixels over 254 mm has the same 96 dpi. Bounds are inclusive, hence W - 1.
    return TEmfWriter({0, 0, W - 1, H - 1}, {0, 0, W * 2540 / 96, H * 2540 / 96}, 960, 960, 254, 254);
  }

  TEmfWriter& Raw(uint32_t Type, const std::vector<uint8_t>& Payload, int64_t Size = -1) {
    TBytes r;
    // EMF sizes count bytes, including the 8 of type and size, and are multiples of 4: a payload
    // of 5 bytes gives 8 + 8 = 16. An override changes only the size field.
    r.U32(Type).U32(Size >= 0 ? uint32_t(Size) : uint32_t(8 + ((Payload.size() + 3) & ~size_t(3)))).Append(Payload).Pad(4);
    body.Append(r.data);
    ++records;
    return *this;
  }
  // Parameters are 32 bits wide and stay in natural order, x before y, unlike those of the WMF
  // writer.
  TEmfWriter& Ints(uint32_t Type, std::initializer_list<int32_t> Vs) {
    TBytes p;
    for (int32_t v : Vs) p.I32(v);
    return Raw(Type, p.data);
  }
  // Keeps handles one above the highest index used, so creating object 3 makes it 4. Indices with
  // the top bit set are stock objects, which take no slot in the table. Helpers that create an
  // object call this first; with a hand-made creation record through Raw the test has to call it
  // itself.
  TEmfWriter& Handle(uint32_t Index) {
    if (Index < 0x80000000u) handles = std::max(handles, Index + 1);
    return *this;
  }

  TEmfWriter& SetWindowExt(int x, int y) { return Ints(9, {x, y}); }
  TEmfWriter& SetWindowOrg(int x, int y) { return Ints(10, {x, y}); }
  TEmfWriter& SetViewportExt(int x, int y) { return Ints(11, {x, y}); }
  TEmfWriter& SetViewportOrg(int x, int y) { return Ints(12, {x, y}); }
  TEmfWriter& SetMapMode(int m) { return Ints(17, {m}); }
  TEmfWriter& SetBkMode(int m) { return Ints(18, {m}); }
  TEmfWriter& SetPolyFillMode(int m) { return Ints(19, {m}); }
  TEmfWriter& SetTextAlign(int a) { return Ints(22, {a}); }
  // The cast keeps the bits, and I32 turns them back into the same unsigned value.
  TEmfWriter& SetTextColor(uint32_t c) { return Ints(24, {int32_t(c)}); }
  TEmfWriter& SetBkColor(uint32_t c) { return Ints(25, {int32_t(c)}); }
  TEmfWriter& MoveTo(int x, int y) { return Ints(27, {x, y}); }
  TEmfWriter& LineTo(int x, int y) { return Ints(54, {x, y}); }
  TEmfWriter& IntersectClipRect(int l, int t, int r, int b) { return Ints(30, {l, t, r, b}); }
  TEmfWriter& ExcludeClipRect(int l, int t, int r, int b) { return Ints(29, {l, t, r, b}); }
  TEmfWriter& SaveDC() { return Ints(33, {}); }
  TEmfWriter& RestoreDC(int n) { return Ints(34, {n}); }
  TEmfWriter& Rectangle(int l, int t, int r, int b) { return Ints(43, {l, t, r, b}); }
  TEmfWriter& Ellipse(int l, int t, int r, int b) { return Ints(42, {l, t, r, b}); }
  TEmfWriter& RoundRect(int l, int t, int r, int b, int w, int h) { return Ints(44, {l, t, r, b, w, h}); }
  // Arc 45, Chord 46, Pie 47, ArcTo 55.
  TEmfWriter& Arc(uint32_t Type, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
    return Ints(Type, {l, t, r, b, xs, ys, xe, ye});
  }
  TEmfWriter& SetWorldTransform(float m11, float m12, float m21, float m22, float dx, float dy) {
    return Raw(35, TBytes().F32(m11).F32(m12).F32(m21).F32(m22).F32(dx).F32(dy).data);
  }
  TEmfWriter& ModifyWorldTransform(float m11, float m12, float m21, float m22, float dx, float dy, uint32_t Mode) {
    return Raw(36, TBytes().F32(m11).F32(m12).F32(m21).F32(m22).F32(dx).F32(dy).U32(Mode).data);
  }
  // Polygon 3, Polyline 4, PolyBezier 2, PolyBezierTo 5, PolylineTo 6;
  // the 16-bit forms are 83 higher (85 ...).
  TEmfWriter& Poly(uint32_t Type, const std::vector<TPt>& Pts) {
    TBytes p;
    // The bounds 0, 0, -1, -1 are an empty rectangle: the writer does not work out the real
    // extent.
    p.I32(0).I32(0).I32(-1).I32(-1).U32(uint32_t(Pts.size()));
    // Only the width of the coordinates depends on this; the point count stays 32 bits in both
    // forms. In the 16-bit form larger coordinates are cut.
    const bool small = Type >= 85;
    for (const TPt& q : Pts) small ? p.I16(int16_t(q.x)).I16(int16_t(q.y)) : p.I32(q.x).I32(q.y);
    return Raw(Type, p.data);
  }
  // PolyPolyline 7, PolyPolygon 8, 16-bit 90 and 91.
  TEmfWriter& PolyPoly(uint32_t Type, const std::vector<std::vector<TPt>>& Polys) {
    TBytes p;
    uint32_t total = 0;
    for (const auto& poly : Polys) total += uint32_t(poly.size());
    // The number of polygons, then the total of their points, then each count, then the points:
    // polygons of 4 and 3 points give 2, 7, 4, 3.
    p.I32(0).I32(0).I32(-1).I32(-1).U32(uint32_t(Polys.size())).U32(total);
    for (const auto& poly : Polys) p.U32(uint32_t(poly.size()));
    const bool small = Type >= 90;
    for (const auto& poly : Polys)
      for (const TPt& q : poly) small ? p.I16(int16_t(q.x)).I16(int16_t(q.y)) : p.I32(q.x).I32(q.y);
    return Raw(Type, p.data);
  }
  TEmfWriter& CreatePen(uint32_t Index, int Style, int Width, uint32_t Color) {
    Handle(Index);
    return Raw(38, TBytes().U32(Index).U32(uint32_t(Style)).I32(Width).I32(0).U32(Color).data);
  }
  TEmfWriter& ExtCreatePen(uint32_t Index, uint32_t Style, uint32_t Width, uint32_t Color,
                           const std::vector<uint32_t>& Dashes = {}) {
    Handle(Index);
    TBytes p;
    // The four zeros after the index say that there is no pattern bitmap. The zero before the
    // colour is the solid brush style, the one after it the hatch.
    p.U32(Index).U32(0).U32(0).U32(0).U32(0).U32(Style).U32(Width).U32(0).U32(Color).U32(0).U32(uint32_t(Dashes.size()));
    for (uint32_t d : Dashes) p.U32(d);
    return Raw(95, p.data);
  }
  TEmfWriter& CreateBrush(uint32_t Index, int Style, uint32_t Color, int Hatch = 0) {
    Handle(Index);
    return Raw(39, TBytes().U32(Index).U32(uint32_t(Style)).U32(Color).U32(uint32_t(Hatch)).data);
  }
  TEmfWriter& CreateFont(uint32_t Index, int Height, int Weight, const std::u16string& Face, int Escapement = 0) {
    Handle(Index);
    TBytes p;
    p.U32(Index).I32(Height).I32(0).I32(Escapement).I32(Escapement).I32(Weight);
    p.U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0);
    // The face field is always 32 UTF-16 units, filled up with zeros. A name of 32 or more units
    // is cut and has no terminator.
    for (size_t i = 0; i < 32; ++i) p.U16(i < Face.size() ? uint16_t(Face[i]) : 0);
    // The rest of an extended logical font: full name, style, script.
    for (int i = 0; i < 64 + 32 + 32; ++i) p.U16(0);
    return Raw(82, p.data);
  }
  TEmfWriter& DibPatternBrush(uint32_t Index, const std::vector<uint8_t>& Dib) {
    Handle(Index);
    TBytes p;
    // Offsets count from the start of the record: 8 bytes of header and 24 of these fields put the
    // bitmap header at 32 and the pixels at 72. Dib therefore needs a 40-byte header with no
    // colour table after it.
    p.U32(Index).U32(0).U32(32).U32(40).U32(72).U32(uint32_t(Dib.size() - 40));
    p.Append(Dib);
    return Raw(94, p.data);
  }
  // Does not touch handles; a stock object is selected by passing its index with the top bit set.
  TEmfWriter& SelectObject(uint32_t Index) { return Ints(37, {int32_t(Index)}); }
  TEmfWriter& DeleteObject(uint32_t Index) { return Ints(40, {int32_t(Index)}); }
  TEmfWriter& Path(uint32_t Type) { return Ints(Type, {}); }  // 59 begin, 60 end, 61 close, 62 fill, 63, 64
  TEmfWriter& SelectClipPath(int Mode) { return Ints(67, {Mode}); }
  // Device rectangles combined with the clip by Mode (5: copy).
  TEmfWriter& ClipRects(uint32_t Mode, const std::vector<std::vector<int32_t>>& Rects) {
    TBytes p;
    // The region data is a 32-byte header plus 16 bytes a rectangle, so two rectangles give 64.
    p.U32(uint32_t(32 + 16 * Rects.size())).U32(Mode);
    p.U32(32).U32(1).U32(uint32_t(Rects.size())).U32(uint32_t(16 * Rects.size())).I32(0).I32(0).I32(0).I32(0);
    for (const auto& r : Rects) p.I32(r[0]).I32(r[1]).I32(r[2]).I32(r[3]);
    return Raw(75, p.data);
  }
  // UTF-16 (84) or ANSI (83) text with optional advances.
  TEmfWriter& ExtTextOut(bool Wide, int x, int y, uint32_t Options, const std::u16string& Text,
                         const std::vector<int32_t>& Dx = {}, std::vector<int32_t> Rect = {0, 0, -1, -1}) {
    TBytes p;
    const uint32_t n = uint32_t(Text.size());
    // The record header takes 8 bytes and the fixed fields, up to and including the offset of the
    // advances, take 68. Rect must have exactly four values, or the text no longer starts here.
    const uint32_t offString = 8 + 68;
    // Has to agree with the padding after the text, as the advances start behind it: three wide
    // characters take 6 bytes, rounded up to 8, which puts the advances at 76 + 8 = 84.
    const uint32_t stringBytes = ((Wide ? 2 * n : n) + 3) & ~3u;
    p.I32(0).I32(0).I32(-1).I32(-1).U32(1).F32(1).F32(1).I32(x).I32(y).U32(n).U32(offString).U32(Options);
    for (int32_t v : Rect) p.I32(v);
    // An offset of 0 says that the record holds no advances.
    p.U32(Dx.empty() ? 0 : offString + stringBytes);
    // The ANSI form keeps only the low byte of each character, so its text should stay below 256.
    for (char16_t c : Text) Wide ? p.U16(uint16_t(c)) : p.U8(uint8_t(c));
    p.Pad(4);
    for (int32_t d : Dx) p.I32(d);
    return Raw(Wide ? 84 : 83, p.data);
  }
  TEmfWriter& StretchDIBits(int x, int y, int w, int h, int xs, int ys, int ws, int hs, const std::vector<uint8_t>& Dib,
                            uint32_t Rop = 0x00CC0020) {
    TBytes p;
    // The fixed fields take 72 bytes; adding or dropping one means changing this number, since the
    // bitmap offsets are built on it.
    const uint32_t offBmi = 8 + 72;
    p.I32(0).I32(0).I32(-1).I32(-1).I32(x).I32(y).I32(xs).I32(ys).I32(ws).I32(hs);
    // The destination size stands at the end of the fixed fields, apart from the destination
    // position.
    p.U32(offBmi).U32(40).U32(offBmi + 40).U32(uint32_t(Dib.size() - 40)).U32(0).U32(Rop).I32(w).I32(h);
    p.Append(Dib);
    return Raw(81, p.data);
  }
  TEmfWriter& AlphaBlend(int x, int y, int w, int h, const std::vector<uint8_t>& Dib32, uint8_t ConstantAlpha,
                         bool SourceAlpha) {
    TBytes p;
    const uint32_t offBmi = 8 + 100;
    const int32_t dw = int32_t(Dib32[4] | Dib32[5] << 8), dh = int32_t(Dib32[8] | Dib32[9] << 8);
    p.I32(0).I32(0).I32(-1).I32(-1).I32(x).I32(y).I32(w).I32(h);
    // The blend bytes are operation, flags, constant alpha and alpha format; a format of 1 says
    // that the pixels carry their own alpha. The two zeros after them are the source origin.
    p.U8(0).U8(0).U8(ConstantAlpha).U8(SourceAlpha ? 1 : 0).I32(0).I32(0);
    // The identity transform for the source, then background colour and colour usage.
    p.F32(1).F32(0).F32(0).F32(1).F32(0).F32(0).U32(0).U32(0);
    p.U32(offBmi).U32(40).U32(offBmi + 40).U32(uint32_t(Dib32.size() - 40)).I32(dw).I32(dh < 0 ? -dh : dh);
    p.Append(Dib32);
    return Raw(114, p.data);
  }
  // The EMF+ header comment that makes a dual (or EMF+ only) file.
  TEmfWriter& EmfPlusHeader(bool Dual) {
    TBytes p;
    // The comment's data is 4 bytes of identifier and one EMF+ record of 28, itself 12 bytes of
    // header and 16 of data. The low flag bit marks a dual file.
    p.U32(28 + 4).U32(0x2B464D45).U16(0x4001).U16(Dual ? 1 : 0).U32(28).U32(16).U32(0xDBC01002).U32(1).U32(96).U32(96);
    return Raw(70, p.data);
  }

  std::vector<uint8_t> Finish(bool WithEof = true) const {
    TBytes b = body;
    // The header is itself a record and counts as one.
    uint32_t n = records + 1;
    if (WithEof) {
      // The end record has no palette entries and repeats its size, 20, in its last field, so that
      // a reader can find it from the end of the file.
      b.U32(14).U32(20).U32(0).U32(16).U32(20);
      ++n;
    }
    TBytes h;
    h.U32(1).U32(108);
    for (int32_t v : bounds) h.I32(v);
    for (int32_t v : frame) h.I32(v);
    // File size and record count include the header and the end record: with nothing drawn they
    // are 108 + 20 = 128 bytes and 2 records. The handle count is cut to 16 bits.
    h.U32(0x464D4520).U32(0x10000).U32(uint32_t(108 + b.size())).U32(n).U16(uint16_t(handles)).U16(0);
    h.U32(0).U32(0).U32(0).I32(dev[0]).I32(dev[1]).I32(mm[0]).I32(mm[1]);
    // The device size again in micrometres, the last fields of the 108-byte header.
    h.U32(0).U32(0).U32(0).I32(mm[0] * 1000).I32(mm[1] * 1000);
    h.Append(b.data);
    return h.data;
  }

  // Each needs exactly four values: Finish writes whatever is there, and any other number would
  // shift the header fields that follow.
  std::vector<int32_t> bounds, frame;
  int32_t dev[2], mm[2];
  TBytes body;
  uint32_t records = 0;
  // Starts at 1 because index 0 is reserved for the metafile itself; objects are numbered from 1.
  uint32_t handles = 1;
};

}  // namespace testsupport
