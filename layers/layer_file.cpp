/*
 * Writes a list of layers to a stream and reads it back: a header, an optional thumbnail, then one
 * length-prefixed record for a layer. Saving builds the header and the records in memory with
 * TWriter, so that a length is known before its bytes go out. Loading checks the header first,
 * then takes one record at a time into a buffer, which TReader walks and ParseLayer turns into a
 * layer. The layers gather in a list of their own, and the caller's list changes once the last
 * record has been accepted. PutLayer and ParseLayer have to name the same fields in the same
 * order, since nothing in a record labels them.
 */
#include "layers/layer_file.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "foundation/probe_io.h"
#include "layers/layers.h"
#include "platform/rtl/exceptions.h"

namespace layers {

namespace {

// Eight characters without a closing zero, so it is compared by length and not as a C string.
constexpr char kMagic[8] = {'B', 'L', 'L', 'A', 'Y', 'E', 'R', 'S'};
constexpr uint32_t kFlagThumbnail = 1;
constexpr uint32_t kFlagBackground = 2;
// ReadLayerFileHeader refuses a header with a bit outside this mask, so a new flag has to be added
// here as well.
constexpr uint32_t kKnownFlags = kFlagThumbnail | kFlagBackground;
// Texts longer than this are no description, name or label.
constexpr uint32_t kMaxText = 1u << 20;
// How image layers keep their pixels.
enum : uint8_t { kPixelsLeftOut, kPixelsEmpty, kPixelsRaw, kPixelsZlib };
// Layer flags.
enum : uint8_t {
  // kKnownLayerFlags is the sum 1 + 2 + 4 + 8 + 16; ParseLayer refuses a record with a higher bit
  // set, so a sixth flag has to raise it to 63.
  kVisible = 1, kCropped = 2, kIsMask = 4, kUseResampleFilter = 8, kSelected = 16, kKnownLayerFlags = 31
};
// The smallest record: kind, common numbers, three empty texts.
constexpr uint32_t kMinRecord = 1 + 16 + 8 + 1 + 1 + 1 + 4 + 8 + 12 + 12;
// Pixels a file may ask to be drawn beyond the ones it brings: the shown
// sizes of vector layers and of image layers shown at another size than
// their bitmap's, added up. A few bytes must not make the merge draw
// gigabytes.
constexpr int64_t kMaxDrawnPixels = int64_t{1} << 25;
// Pixels of a background the file leaves out and the reader makes white.
constexpr int64_t kMaxUnfilledCanvas = int64_t{1} << 27;

// ---- Writing -------------------------------------------------------------------

class TWriter {
public:
  // Grows as the Put calls append; SaveLayersToStream takes its size for the length word ahead of
  // a record.
  std::vector<uint8_t> Bytes;

  template <typename T>
  void Put(T V) {
    // The value is copied as it lies in memory, so the machine's byte order and the size of T are
    // part of the format. Callers go through the fixed-width methods below for that reason.
    uint8_t b[sizeof(T)];
    std::memcpy(b, &V, sizeof(T));
    Bytes.insert(Bytes.end(), b, b + sizeof(T));
  }
  void U8(uint8_t V) { Put(V); }
  void I32(int32_t V) { Put(V); }
  void U32(uint32_t V) { Put(V); }
  void U64(uint64_t V) { Put(V); }
  void F64(double V) { Put(V); }
  void Color(bl::TColor V) { Put(static_cast<uint32_t>(V)); }
  void Text(const std::string& S) {
    // Cut to kMaxText bytes because TReader::Text refuses a longer one, which would make the whole
    // record unreadable.
    const size_t n = std::min<size_t>(S.size(), kMaxText);
    U32(static_cast<uint32_t>(n));
    Bytes.insert(Bytes.end(), S.begin(), S.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Raw(const void* Data, size_t Count) {
    const auto* p = static_cast<const uint8_t*>(Data);
    Bytes.insert(Bytes.end(), p, p + Count);
  }
};

// Color() casts to 32 bits and TReader::Color casts back; a wider colour type would lose its upper
// part on the way.
static_assert(sizeof(bl::TColor) == 4, "colours are stored in four bytes");

// GetFont reads these six values in this order. The style set goes out as one byte of bits, of
// which the reader accepts the values 0 to 15.
void PutFont(TWriter& W, const vcl::TFont& F) {
  W.Text(F.Name());
  W.I32(F.Height());
  W.Color(F.Color());
  W.U8(static_cast<uint8_t>(F.Style().Bits()));
  W.I32(F.PixelsPerInch());
  W.I32(F.Orientation());
}

// Stores the base points with the rectangle they belong to, not their place after a move or
// resize; GetPoints hands both back through RestoreBase. Takes 16 bytes for the rectangle, 4 for
// the count and 16 for a point, so a line of two points takes 52.
void PutPoints(TWriter& W, const TBLPointsLayer& L) {
  const bl::TRect& b = L.BaseRect();
  W.I32(b.Left);
  W.I32(b.Top);
  W.I32(b.Right);
  W.I32(b.Bottom);
  W.U32(static_cast<uint32_t>(L.BasePoints().size()));
  for (const bl::TDPoint& p : L.BasePoints()) {
    W.F64(p.X);
    W.F64(p.Y);
  }
}

// The raw form of Bitmap, deflated when Level is 1 to 9.
bool PutPixels(TWriter& W, bl::TBLBitmap& Bitmap, int32_t Level) {
  // A bitmap without pixels is one byte with no size after it, and it counts as a success: an
  // image layer may be empty.
  if (Bitmap.IsEmpty() || Bitmap.PixelFormat() == bl::blNull || Bitmap.Width() <= 0 || Bitmap.Height() <= 0) {
    W.U8(kPixelsEmpty);
    return true;
  }
  vcl::TMemoryStream raw;
  const int64_t size = Bitmap.CalcRawSize();
  // Both the returned count and the stream's size have to agree with CalcRawSize, because that
  // number is stored ahead of the bytes and the reader steps over the data by it.
  if (Bitmap.SaveRawToBufferOrStream(nullptr, 0, &raw, true) != size || raw.Size() != size) return false;
  if (Level < 1) {
    W.U8(kPixelsRaw);
    W.U64(static_cast<uint64_t>(size));
    W.Raw(raw.Memory(), static_cast<size_t>(size));
    return true;
  }
  // zlib's uLong has 32 bits on some platforms, where the casts below would cut a larger size
  // short.
  if (static_cast<uint64_t>(size) > std::numeric_limits<uLong>::max()) return false;
  // compressBound gives the worst case for this size, so compress2 does not run out of room.
  // packedSize goes in as the room there is and comes out as the bytes used.
  uLongf packedSize = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, static_cast<const Bytef*>(raw.Memory()), static_cast<uLong>(size),
                Level) != Z_OK)
    return false;
  // The unpacked size comes first, then the packed one. GetPixels needs the first to limit what it
  // inflates and the second to know how far to step.
  W.U8(kPixelsZlib);
  W.U64(static_cast<uint64_t>(size));
  W.U64(packedSize);
  W.Raw(packed.data(), packedSize);
  return true;
}

// Writes one record without its length word: the part common to the kinds, then the kind's own
// part. False means that the pixels could not be packed or that the kind is not one of the cases,
// and W then holds half a record that must not be used.
bool PutLayer(TWriter& W, TBLLayer& L, bool LeaveOutPixels, int32_t Level) {
  W.U8(static_cast<uint8_t>(L.Kind()));
  W.I32(L.PosX());
  W.I32(L.PosY());
  W.I32(L.Width());
  W.I32(L.Height());
  W.F64(L.Opacity());
  W.U8(static_cast<uint8_t>(L.Operation()));
  W.U8(static_cast<uint8_t>((L.Visible() ? kVisible : 0) | (L.Cropped() ? kCropped : 0) | (L.IsMask() ? kIsMask : 0) |
                            (L.UseResampleFilter() ? kUseResampleFilter : 0) | (L.Selected() ? kSelected : 0)));
  W.U8(static_cast<uint8_t>(L.ResampleFilter()));
  W.I32(L.Transparency());
  W.F64(L.Rotate());
  W.Color(L.BorderColor());
  W.I32(L.BorderWidth());
  W.Color(L.FillColor());
  W.Text(L.Name());
  W.Text(L.Hint());
  W.Text(L.URL());
  switch (L.Kind()) {
    case bllkImage: {
      auto& image = static_cast<TBLImageLayer&>(L);
      // The common part above already holds the width and height, from which LoadLayersFromStream
      // can make a white canvas when its list has no image to keep.
      if (LeaveOutPixels) {
        W.U8(kPixelsLeftOut);
        return true;
      }
      return PutPixels(W, image.Bitmap(), Level);
    }
    case bllkShape: {
      const auto& shape = static_cast<const TBLShapeLayer&>(L);
      W.U8(static_cast<uint8_t>(shape.Shape()));
      W.I32(shape.ShapeModifier());
      return true;
    }
    case bllkLine: {
      const auto& line = static_cast<const TBLLineLayer&>(L);
      PutPoints(W, line);
      W.I32(line.LineWidth());
      W.Color(line.LineColor());
      W.U8(line.StartShape());
      W.U8(line.EndShape());
      W.U8(line.LabelPosition());
      W.Text(line.LabelText());
      PutFont(W, line.LabelFont());
      W.Color(line.LabelFillColor());
      W.Color(line.LabelBorderColor());
      W.I32(line.LabelBorderWidth());
      W.U8(line.LabelShape());
      W.U8(line.LabelAlignment());
      W.U8(line.RulerMode());
      return true;
    }
    case bllkPolyline: {
      const auto& poly = static_cast<const TBLPolylineLayer&>(L);
      PutPoints(W, poly);
      // The formats carry a count of their own, since a polyline may have none; ParseLayer accepts
      // 0 or exactly the number of points.
      const bl::TBLPointFormatArray& formats = poly.BaseFormats();
      W.U32(static_cast<uint32_t>(formats.size()));
      for (const bl::TBLPointFormat& f : formats) {
        W.U8(f.Action);
        // Three yes/no values share a byte: a closed path with a clockwise sweep gives 1 + 4 = 5.
        // With the action byte and four doubles a format takes 34 bytes, the number ParseLayer
        // divides by.
        W.U8(static_cast<uint8_t>((f.ClosePath ? 1 : 0) | (f.ArcLarge ? 2 : 0) | (f.ArcSweepCW ? 4 : 0)));
        W.F64(f.CurveX1);
        W.F64(f.CurveY1);
        W.F64(f.CurveX2);
        W.F64(f.CurveY2);
      }
      W.U8(poly.PolylineClosed() ? 1 : 0);
      W.U8(poly.AspectRatioLocked() ? 1 : 0);
      return true;
    }
    case bllkAngle: {
      const auto& angle = static_cast<const TBLAngleLayer&>(L);
      PutPoints(W, angle);
      W.I32(angle.LineWidth());
      W.Color(angle.LineColor());
      W.Text(angle.LabelText());
      W.I32(angle.LabelDecimalPlaces());
      PutFont(W, angle.LabelFont());
      return true;
    }
    case bllkText: {
      const auto& text = static_cast<const TBLTextLayer&>(L);
      W.Text(text.Text());
      PutFont(W, text.Font());
      W.U8(text.Layout());
      W.U8(text.Alignment());
      W.U8(text.BorderShape());
      W.F64(text.BorderRotate());
      W.U8(text.EnableFormatting() ? 1 : 0);
      return true;
    }
  }
  // Reached by a kind without a case above; the save then fails instead of writing a record
  // without its own part.
  return false;
}

// A small picture of the merged layers; empty when it cannot be had.
void MakeThumbnail(const TBLLayerList& List, int32_t Width, int32_t Height, int32_t MaxSide, bl::TBLBitmap& Out) {
  // A canvas too large to merge for a thumbnail gets none.
  constexpr int64_t kMaxCanvas = int64_t{1} << 26;
  // Returning here leaves Out empty, which the caller reads as no thumbnail. The product is taken
  // in 64 bits, as 50000 by 50000 already passes the 32-bit range.
  if (MaxSide < 2 || Width <= 0 || Height <= 0 || int64_t{Width} * Height > kMaxCanvas) return;
  bl::TBLBitmap canvas;
  if (!canvas.Allocate(Width, Height, bl::bl24RGB, bl::blWhiteTransparent, 255)) return;
  if (!MergeLayers(List, canvas)) return;
  // The longer side shrinks to MaxSide and a small canvas is not enlarged. 4000 by 3000 with a
  // MaxSide of 200 gives a scale of 0.05 and a picture of 200 by 150. For 4000 by 5 the height
  // rounds to 0, which the maximum below lifts to 1.
  const double scale = std::min(1.0, static_cast<double>(MaxSide) / std::max(Width, Height));
  const int32_t w = std::max(1, static_cast<int32_t>(std::lround(Width * scale)));
  const int32_t h = std::max(1, static_cast<int32_t>(std::lround(Height * scale)));
  if (!Out.Allocate(w, h, bl::bl24RGB, bl::blNoFill, 255)) return;
  bl::ResampleToBitmap(&canvas, &Out, bl::rfTriangle, nullptr, bl::TBLProgressEvent());
}

// A read or write that gives up records why, and answers False.
bool Refused(bl::TProgressRec& Progress, bl::TBLFailureKind Kind, std::string Text, int64_t Offset = -1) {
  bl::Fail(Progress, Kind, std::move(Text), Offset);
  return false;
}

// Gives False when the caller wants to stop. The flag is looked at before and after DoProgress,
// since the progress handler may be what sets it. The percentage is cut down, so 3 of 8 reports
// 37, and the 64-bit product keeps a large count from overflowing.
bool Report(bl::TProgressRec& Progress, int32_t Done, int32_t Total) {
  if (Progress.Aborting != nullptr && *Progress.Aborting) return false;
  if (Total > 0) bl::DoProgress(Progress, static_cast<int32_t>(int64_t{Done} * 100 / Total));
  return Progress.Aborting == nullptr || !*Progress.Aborting;
}

// ---- Reading -------------------------------------------------------------------

// A cursor over bytes already read; every read checks what remains.
class TReader {
public:
  // Borrows the bytes: they have to outlive the reader and stay where they are while it is in use.
  TReader(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}
  // Cannot wrap below zero, because fPos advances after a check against this same value.
  size_t Remaining() const { return fSize - fPos; }
  bool AtEnd() const { return fPos == fSize; }

  template <typename T>
  bool Get(T& V) {
    // A failed read leaves V and the cursor as they were, so callers can chain reads with || and
    // give up at the first False.
    if (Remaining() < sizeof(T)) return false;
    // Copied instead of read through a cast pointer, since a field may lie at an address its type
    // is not aligned for.
    std::memcpy(&V, fData + fPos, sizeof(T));
    fPos += sizeof(T);
    return true;
  }
  bool Text(std::string& S) {
    uint32_t n = 0;
    // The length is held against the bytes really left before the string is made, so a false
    // length costs no memory.
    if (!Get(n) || n > kMaxText || n > Remaining()) return false;
    S.assign(reinterpret_cast<const char*>(fData + fPos), n);
    fPos += n;
    return true;
  }
  bool Color(bl::TColor& C) {
    uint32_t v = 0;
    if (!Get(v)) return false;
    C = static_cast<bl::TColor>(v);
    return true;
  }
  // An enumeration stored in a byte, at most Last.
  template <typename E>
  bool Enum(E& V, uint8_t Last) {
    // Last is the highest value a caller accepts and V keeps its default on failure. When an
    // enumeration gains a value, the Last passed for it in ParseLayer has to follow, or records
    // with the new value are refused.
    uint8_t b = 0;
    if (!Get(b) || b > Last) return false;
    V = static_cast<E>(b);
    return true;
  }
  // Gives a pointer into the record and not a copy, good for as long as the record's buffer is.
  // Null when fewer than Count bytes are left, with the cursor unmoved.
  const uint8_t* Take(size_t Count) {
    if (Count > Remaining()) return nullptr;
    const uint8_t* p = fData + fPos;
    fPos += Count;
    return p;
  }

private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

// Bytes left in the stream from its position; -1 when it cannot tell.
int64_t StreamRemaining(vcl::TStream& Stream) {
  const int64_t size = Stream.Size();
  const int64_t position = Stream.Position();
  if (size < 0 || position < 0) return -1;
  // A position past the end counts as nothing left, not as a negative number, which callers would
  // take for a stream that cannot tell.
  return std::max<int64_t>(size - position, 0);
}

template <typename T>
bool ReadValue(vcl::TStream& Stream, T& V) {
  // A short read fails, though the bytes that did arrive have been consumed, so the stream then
  // stands inside the value.
  return Stream.Read(&V, sizeof(T)) == static_cast<int64_t>(sizeof(T));
}

// Count bytes of the stream, when they are there.
bool ReadBytes(vcl::TStream& Stream, uint64_t Count, std::vector<uint8_t>& Out) {
  // Compared before the resize, so that a length of gigabytes in a short stream takes no memory.
  // The buffer keeps its old content on this refusal.
  const int64_t remaining = StreamRemaining(Stream);
  if (remaining < 0 || Count > static_cast<uint64_t>(remaining)) return false;
  Out.resize(static_cast<size_t>(Count));
  // With a Count of 0 the stream is not asked at all, as the empty vector may have a null data
  // pointer.
  return Count == 0 || Stream.Read(Out.data(), static_cast<int64_t>(Count)) == static_cast<int64_t>(Count);
}

// Reads the whole font before setting any of it, so a record that ends early leaves F unchanged.
bool GetFont(TReader& R, vcl::TFont& F) {
  std::string name;
  int32_t height = 0, ppi = 0, orientation = 0;
  bl::TColor color = 0;
  uint8_t style = 0;
  if (!R.Text(name) || !R.Get(height) || !R.Color(color) || !R.Get(style) || style > 15 || !R.Get(ppi) ||
      !R.Get(orientation))
    return false;
  F.SetName(name);
  F.SetHeight(height);
  F.SetColor(color);
  F.SetStyle(vcl::TFontStyles::FromBits(style));
  F.SetPixelsPerInch(ppi);
  F.SetOrientation(orientation);
  return true;
}

// Stored doubles can hold NaN or infinity, and GetPoints and ParseLayer refuse a coordinate that
// is either.
bool FiniteValue(double V) { return std::isfinite(V); }

// Fills L with its base points and rectangle. MaxCount is the most points the kind can have: 2 for
// a line, 3 for an angle, and no limit but the record's length for a polyline.
bool GetPoints(TReader& R, TBLPointsLayer& L, uint32_t MaxCount) {
  bl::TRect b;
  uint32_t count = 0;
  // A point is two doubles, 16 bytes, so the count is held to what the record can still contain
  // before the array is made. With 40 bytes left, 40 / 16 = 2, and a count of 3 is refused. An
  // empty rectangle passes, a reversed one does not.
  if (!R.Get(b.Left) || !R.Get(b.Top) || !R.Get(b.Right) || !R.Get(b.Bottom) || b.Right < b.Left ||
      b.Bottom < b.Top || !R.Get(count) || count > MaxCount || count > R.Remaining() / 16)
    return false;
  bl::TBLDPointArray points(count);
  for (bl::TDPoint& p : points)
    if (!R.Get(p.X) || !R.Get(p.Y) || !FiniteValue(p.X) || !FiniteValue(p.Y)) return false;
  L.RestoreBase(std::move(points), b);
  return true;
}

// A zlib stream read as the raw bytes it packs, front to back (the raw
// bitmap reader asks no more of its stream): Size is the unpacked size the
// record gives.
class TInflateStream : public vcl::TStream {
public:
  // Packed is borrowed and has to outlive the stream. zlib takes a non-const pointer for its
  // input, hence the cast. fZ starts zeroed, which tells inflateInit to use its own allocator.
  TInflateStream(const uint8_t* Packed, uInt PackedSize, int64_t Size) : fSize(Size) {
    fZ.next_in = const_cast<Bytef*>(Packed);
    fZ.avail_in = PackedSize;
    fReady = inflateInit(&fZ) == Z_OK;
  }
  // inflateEnd may run on a state that inflateInit did set up, and not on one it failed to.
  ~TInflateStream() override {
    if (fReady) inflateEnd(&fZ);
  }
  // A copy would share zlib's inner state, and both destructors would then release it.
  TInflateStream(const TInflateStream&) = delete;
  TInflateStream& operator=(const TInflateStream&) = delete;

  bool Ready() const { return fReady; }

  // Gives fewer bytes than asked when the packed data ends or is damaged, and 0 once the stated
  // size has been handed out.
  int64_t Read(void* Buffer, int64_t Count) override {
    if (!fReady || Count <= 0) return 0;
    // Holds the output to the size the record states, even when the packed data would inflate to
    // more.
    Count = std::min(Count, fSize - fPos);
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count && !fEnded) {
      // zlib counts the room in a 32-bit uInt, so a large request goes in rounds of at most 1 GiB;
      // one of 2.5 GiB takes at least three.
      const uInt chunk = static_cast<uInt>(std::min<int64_t>(Count - done, int64_t{1} << 30));
      fZ.next_out = out + done;
      fZ.avail_out = chunk;
      const int rc = inflate(&fZ, Z_NO_FLUSH);
      // Counted before the result code is looked at, so that bytes inflated ahead of an error or
      // of the stream's end are not lost.
      done += chunk - fZ.avail_out;
      if (rc == Z_STREAM_END) fEnded = true;
      else if (rc != Z_OK) break;
      if (fZ.avail_out == chunk && fZ.avail_in == 0) break;  // nothing more comes
    }
    fPos += done;
    return done;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    // Answers the question where the stream stands and refuses a real move, since inflating runs
    // forward and cannot go back.
    return Offset == 0 && Origin == vcl::soCurrent ? fPos : -1;
  }
  int64_t Size() override { return fSize; }

private:
  z_stream fZ{};
  int64_t fSize = 0;
  int64_t fPos = 0;
  bool fReady = false;
  bool fEnded = false;
};

// How tells the caller which form the record used. For the two forms without pixels the layer
// keeps the bitmap NewLayer gave it; ParseLayer then treats a left-out one apart, while an empty
// one is a finished image.
bool GetPixels(TReader& R, TBLImageLayer& L, uint8_t& How) {
  if (!R.Get(How)) return false;
  switch (How) {
    case kPixelsLeftOut:
    case kPixelsEmpty: return true;
    case kPixelsRaw: {
      uint64_t size = 0;
      // Compared in 64 bits before the cast to size_t, which could otherwise cut a huge size down
      // to one that fits.
      if (!R.Get(size) || size > R.Remaining()) return false;
      const uint8_t* data = R.Take(static_cast<size_t>(size));
      return data != nullptr && L.Bitmap().LoadRawFromBufferOrStream(data, static_cast<int64_t>(size), nullptr);
    }
    case kPixelsZlib: {
      uint64_t size = 0, packedSize = 0;
      if (!R.Get(size) || !R.Get(packedSize) || packedSize > R.Remaining()) return false;
      // The first limit below in numbers: with 1000 packed bytes, size / 1032 may be at most 1001,
      // so a stated size of 1034064 or more is refused. The limit of uInt is there because zlib
      // counts its input in that type.
      const uint8_t* packed = R.Take(static_cast<size_t>(packedSize));
      // zlib packs at best about 1032 to 1, and the picture is held to what
      // its stored bytes back as every reader's is: a larger claim is a lie,
      // and no memory is taken for it.
      if (packed == nullptr || size == 0 || size / 1032 > packedSize + 1 ||
          size > static_cast<uint64_t>(bl::BackedBytes(static_cast<int64_t>(packedSize), 1032)) ||
          packedSize > std::numeric_limits<uInt>::max())
        return false;
      // Unpacked straight into the bitmap: the picture is in memory once.
      TInflateStream raw(packed, static_cast<uInt>(packedSize), static_cast<int64_t>(size));
      return raw.Ready() && L.Bitmap().LoadRawFromBufferOrStream(nullptr, 0, &raw);
    }
    default: return false;
  }
}

// One record; PixelsLeftOut tells an image layer saved without pixels.
std::unique_ptr<TBLLayer> ParseLayer(TReader& R, bool& PixelsLeftOut) {
  // Set before the first return, so a record that fails does not leave the value of an earlier
  // one.
  PixelsLeftOut = false;
  TBLLayerKind kind = bllkImage;
  // Null is the one answer for a bad record, whatever the reason, and the half-built layer is
  // freed with its pointer. Reading starts with the kind, because it decides which class the
  // remaining fields are set on.
  if (!R.Enum(kind, bllkText)) return nullptr;
  std::unique_ptr<TBLLayer> layer = NewLayer(kind);
  if (layer == nullptr) return nullptr;
  int32_t x = 0, y = 0, w = 0, h = 0, transparency = 0, borderWidth = 0;
  double opacity = 0, rotate = 0;
  bl::TBLRenderOperation operation = bl::bllNormal;
  uint8_t flags = 0;
  bl::TResampleFilter filter = bl::rfNone;
  bl::TColor border = 0, fill = 0;
  std::string name, hint, url;
  // The order of this chain is the file format: it follows PutLayer field by field, and swapping
  // two reads would misread existing files. The values wait in locals until the kind's own part
  // has been read.
  if (!R.Get(x) || !R.Get(y) || !R.Get(w) || !R.Get(h) || w < 0 || h < 0 || !R.Get(opacity) ||
      !R.Enum(operation, bl::bllStereoRedGreen) || !R.Get(flags) || (flags & ~kKnownLayerFlags) != 0 ||
      !R.Enum(filter, bl::rfWICCubicHQ) || !R.Get(transparency) || !R.Get(rotate) || !R.Color(border) ||
      !R.Get(borderWidth) || !R.Color(fill) || !R.Text(name) || !R.Text(hint) || !R.Text(url))
    return nullptr;

  // The kind's own part first: setting points or a label position moves,
  // sizes or turns the layer, which the common part then puts right.
  switch (kind) {
    case bllkImage: {
      auto& image = static_cast<TBLImageLayer&>(*layer);
      uint8_t how = 0;
      if (!GetPixels(R, image, how)) return nullptr;
      PixelsLeftOut = how == kPixelsLeftOut;
      break;
    }
    case bllkShape: {
      auto& shape = static_cast<TBLShapeLayer&>(*layer);
      bl::TBLShape s = bl::blsRectangle;
      int32_t modifier = 0;
      if (!R.Enum(s, bl::blsRoundRect) || !R.Get(modifier)) return nullptr;
      shape.SetShape(s);
      shape.SetShapeModifier(modifier);
      break;
    }
    case bllkLine: {
      auto& line = static_cast<TBLLineLayer&>(*layer);
      int32_t lineWidth = 0, labelBorderWidth = 0;
      bl::TColor lineColor = 0, labelFill = 0, labelBorder = 0;
      bl::TBLLineEndShape startShape = bl::blesNone, endShape = bl::blesNone;
      bl::TBLLineLabelPos position = bl::bllpCenter;
      bl::TBLShape labelShape = bl::blsRectangle;
      bl::TBLAlignment alignment = bl::bljCenter;
      TBLRulerMode ruler = blrmNone;
      std::string label;
      // GetPoints and GetFont write straight into the layer, while the other values are set once
      // the whole chain has passed. That does no harm on a failure, as the layer is dropped then.
      if (!GetPoints(R, line, 2) || !R.Get(lineWidth) || !R.Color(lineColor) || !R.Enum(startShape, bl::blesDecorative) ||
          !R.Enum(endShape, bl::blesDecorative) || !R.Enum(position, bl::bllpAutoBelow) || !R.Text(label) ||
          !GetFont(R, line.LabelFont()) || !R.Color(labelFill) || !R.Color(labelBorder) || !R.Get(labelBorderWidth) ||
          !R.Enum(labelShape, bl::blsRoundRect) || !R.Enum(alignment, bl::bljJustify) || !R.Enum(ruler, blrmLabel))
        return nullptr;
      line.SetLineWidth(lineWidth);
      line.SetLineColor(lineColor);
      line.SetStartShape(startShape);
      line.SetEndShape(endShape);
      line.SetLabelPosition(position);
      line.SetLabelText(label);
      line.SetLabelFillColor(labelFill);
      line.SetLabelBorderColor(labelBorder);
      line.SetLabelBorderWidth(labelBorderWidth);
      line.SetLabelShape(labelShape);
      line.SetLabelAlignment(alignment);
      line.SetRulerMode(ruler);
      break;
    }
    case bllkPolyline: {
      auto& poly = static_cast<TBLPolylineLayer&>(*layer);
      uint32_t count = 0;
      // A format takes 34 bytes: two single bytes and four doubles. With 100 bytes left, 100 / 34
      // = 2, so a count of 3 is refused before the array is made. A count that is neither 0 nor
      // the number of points would leave points without a format.
      if (!GetPoints(R, poly, std::numeric_limits<uint32_t>::max()) || !R.Get(count) ||
          (count != 0 && count != poly.BasePoints().size()) || count > R.Remaining() / 34)
        return nullptr;
      bl::TBLPointFormatArray formats(count);
      for (bl::TBLPointFormat& f : formats) {
        uint8_t bits = 0;
        if (!R.Enum(f.Action, bl::blpaArcTo) || !R.Get(bits) || bits > 7 || !R.Get(f.CurveX1) || !R.Get(f.CurveY1) ||
            !R.Get(f.CurveX2) || !R.Get(f.CurveY2) || !FiniteValue(f.CurveX1) || !FiniteValue(f.CurveY1) ||
            !FiniteValue(f.CurveX2) || !FiniteValue(f.CurveY2))
          return nullptr;
        f.ClosePath = (bits & 1) != 0;
        f.ArcLarge = (bits & 2) != 0;
        f.ArcSweepCW = (bits & 4) != 0;
      }
      uint8_t closed = 0, locked = 0;
      if (!R.Get(closed) || closed > 1 || !R.Get(locked) || locked > 1) return nullptr;
      // Comes after GetPoints, which has already restored the points these formats belong to.
      poly.RestoreBaseFormats(std::move(formats));
      poly.SetPolylineClosed(closed != 0);
      poly.SetAspectRatioLocked(locked != 0);
      break;
    }
    case bllkAngle: {
      auto& angle = static_cast<TBLAngleLayer&>(*layer);
      int32_t lineWidth = 0, decimals = 0;
      bl::TColor lineColor = 0;
      std::string label;
      if (!GetPoints(R, angle, 3) || !R.Get(lineWidth) || !R.Color(lineColor) || !R.Text(label) ||
          !R.Get(decimals) || !GetFont(R, angle.LabelFont()))
        return nullptr;
      angle.SetLineWidth(lineWidth);
      angle.SetLineColor(lineColor);
      angle.SetLabelText(label);
      angle.SetLabelDecimalPlaces(decimals);
      break;
    }
    case bllkText: {
      auto& text = static_cast<TBLTextLayer&>(*layer);
      std::string s;
      bl::TBLLayout layout = bl::bllTop;
      bl::TBLAlignment alignment = bl::bljLeft;
      bl::TBLShape shape = bl::blsRectangle;
      double borderRotate = 0;
      uint8_t formatting = 0;
      if (!R.Text(s) || !GetFont(R, text.Font()) || !R.Enum(layout, bl::bllCenter) ||
          !R.Enum(alignment, bl::bljJustify) || !R.Enum(shape, bl::blsRoundRect) || !R.Get(borderRotate) ||
          !R.Get(formatting) || formatting > 1)
        return nullptr;
      text.SetText(s);
      text.SetLayout(layout);
      text.SetAlignment(alignment);
      text.SetBorderShape(shape);
      text.SetBorderRotate(borderRotate);
      text.SetEnableFormatting(formatting != 0);
      break;
    }
  }
  // Leftover bytes mean that the record was not what its kind said, so it is refused. It also
  // means that a field cannot be added to the end of a record without a check of the version.
  if (!R.AtEnd()) return nullptr;

  layer->SetPosX(x);
  layer->SetPosY(y);
  // An image layer shows its bitmap's size unless another one was given.
  auto* image = dynamic_cast<TBLImageLayer*>(layer.get());
  // A record of 400 by 300 with a bitmap of 800 by 600 gets its size set here; one whose size is
  // the bitmap's does not. A layer without pixels gets it too, since the white canvas made in
  // LoadLayersFromStream takes its size from the layer.
  if (image == nullptr || PixelsLeftOut || image->Bitmap().Width() != w || image->Bitmap().Height() != h) {
    layer->SetWidth(w);
    layer->SetHeight(h);
  }
  layer->SetOpacity(opacity);
  layer->SetOperation(operation);
  layer->SetVisible((flags & kVisible) != 0);
  layer->SetCropped((flags & kCropped) != 0);
  layer->SetIsMask((flags & kIsMask) != 0);
  layer->SetUseResampleFilter((flags & kUseResampleFilter) != 0);
  layer->SetSelected((flags & kSelected) != 0);
  layer->SetResampleFilter(filter);
  layer->SetTransparency(transparency);
  layer->SetRotate(rotate);
  layer->SetBorderColor(border);
  layer->SetBorderWidth(borderWidth);
  layer->SetFillColor(fill);
  layer->SetName(name);
  layer->SetHint(hint);
  layer->SetURL(url);
  return layer;
}

// What a layer asks to be drawn beyond the pixels it brings (see
// kMaxDrawnPixels). A background without pixels is drawn from the
// target's own.
int64_t DrawnPixels(const TBLLayer& Layer, bool PixelsLeftOut) {
  // Widened before multiplying, since two 32-bit sides can pass the 32-bit range.
  const int64_t shown = int64_t{Layer.Width()} * Layer.Height();
  if (PixelsLeftOut) return 0;
  if (const auto* image = dynamic_cast<const TBLImageLayer*>(&Layer)) {
    const bl::TBLBitmap& b = image->Bitmap();
    // An image shown at its own size asks for nothing extra. One of 100 by 100 shown at 2000 by
    // 2000 counts in full as 4000000: eight such layers stay below kMaxDrawnPixels, and the ninth,
    // at 36000000, passes it.
    if (b.IsEmpty() || (b.Width() == Layer.Width() && b.Height() == Layer.Height())) return 0;
  }
  return shown;
}

// Copies Source's settings and (unless PixelsLeftOut) pixels into Target,
// which stays the same object.
void TakeInto(TBLImageLayer& Target, TBLImageLayer& Source, bool PixelsLeftOut) {
  // Comes before the size is compared below, because that comparison is against the new bitmap's
  // size.
  if (!PixelsLeftOut) Target.Bitmap().Assign(&Source.Bitmap());
  Target.SetPosX(Source.PosX());
  Target.SetPosY(Source.PosY());
  // Kept pixels keep the size they are shown at.
  if (!PixelsLeftOut &&
      (Target.Bitmap().Width() != Source.Width() || Target.Bitmap().Height() != Source.Height())) {
    Target.SetWidth(Source.Width());
    Target.SetHeight(Source.Height());
  }
  // The settings are copied one by one, so a setting added to the common part of a record needs a
  // line here too, or the background would lose it on loading.
  Target.SetOpacity(Source.Opacity());
  Target.SetOperation(Source.Operation());
  Target.SetVisible(Source.Visible());
  Target.SetCropped(Source.Cropped());
  Target.SetIsMask(Source.IsMask());
  Target.SetUseResampleFilter(Source.UseResampleFilter());
  Target.SetSelected(Source.Selected());
  Target.SetResampleFilter(Source.ResampleFilter());
  Target.SetTransparency(Source.Transparency());
  Target.SetRotate(Source.Rotate());
  Target.SetBorderColor(Source.BorderColor());
  Target.SetBorderWidth(Source.BorderWidth());
  Target.SetFillColor(Source.FillColor());
  Target.SetName(Source.Name());
  Target.SetHint(Source.Hint());
  Target.SetURL(Source.URL());
}

}  // namespace

// ---- Header --------------------------------------------------------------------

bool ReadLayerFileHeader(vcl::TStream& Stream, TBLLayerFileHeader& Header, bl::TBLBitmap* Thumbnail,
                         bool* ThumbnailRead, bl::TBLFailure* Why) {
  // Cleared first so that a refusal leaves it False. Header likewise is filled at the very end and
  // stays as it was on failure.
  if (ThumbnailRead != nullptr) *ThumbnailRead = false;
  // The stream need not begin with the layer file, so the offsets in refusals count from here:
  // version at 8, layer count at 12, compression at 16, flags at 20, canvas size at 24,
  // description length at 32.
  const int64_t start = Stream.Position();
  // Each refusal says why; a field that is not there is a file cut short.
  auto refuse = [&](bl::TBLFailureKind Kind, const char* Text, int64_t At) {
    if (Why != nullptr) *Why = bl::TBLFailure{Kind, Text, At};
    return false;
  };
  // Points at where the stream stands after the failed read, unlike the other refusals, which
  // point at the field at fault.
  auto cut = [&](const char* What) { return refuse(bl::blfkCutShort, What, Stream.Position()); };
  try {
    char magic[sizeof kMagic];
    int32_t version = 0, count = 0, compression = 0;
    uint32_t flags = 0;
    const int64_t got = Stream.Read(magic, sizeof magic);
    // The bytes that arrived are compared before their number is checked. A stream holding just
    // "BLL" matches so far and is reported as cut short, while one starting with "BM" is another
    // format. An empty stream counts as cut short.
    if (got > 0 && std::memcmp(magic, kMagic, static_cast<size_t>(got)) != 0)
      return refuse(bl::blfkNotThisFormat, "no layer file signature", start);
    if (got != static_cast<int64_t>(sizeof magic)) return cut("the data ends inside the signature");
    if (!ReadValue(Stream, version)) return cut("the data ends inside the header");
    if (version < 1) return refuse(bl::blfkDamaged, "a layer file version below 1", start + 8);
    if (version > LayerFileVersion)
      return refuse(bl::blfkNotSupported, "a layer file version newer than this reader", start + 8);
    if (!ReadValue(Stream, count)) return cut("the data ends inside the header");
    if (count < 0) return refuse(bl::blfkDamaged, "a negative layer count", start + 12);
    if (!ReadValue(Stream, compression)) return cut("the data ends inside the header");
    // -1 stands for pixels stored unpacked and 1 to 9 for zlib levels; the writer does not produce
    // 0. The value is information for the caller, as a record says itself how its pixels are kept.
    if (!(compression == -1 || (compression >= 1 && compression <= 9)))
      return refuse(bl::blfkDamaged, "an unknown compression", start + 16);
    if (!ReadValue(Stream, flags)) return cut("the data ends inside the header");
    if ((flags & ~kKnownFlags) != 0) return refuse(bl::blfkDamaged, "unknown header flags", start + 20);
    TBLLayerFileHeader h;
    h.Version = version;
    h.LayerCount = count;
    h.Compression = compression;
    h.HasThumbnail = (flags & kFlagThumbnail) != 0;
    h.HasBackground = (flags & kFlagBackground) != 0;
    // Older versions have neither a canvas size nor a description, and h keeps its defaults for
    // them.
    if (version >= LayerFileSizedVersion) {
      uint32_t length = 0;
      std::vector<uint8_t> text;
      if (!ReadValue(Stream, h.Width) || !ReadValue(Stream, h.Height)) return cut("the data ends inside the header");
      if (h.Width < 0 || h.Height < 0) return refuse(bl::blfkDamaged, "a negative canvas size", start + 24);
      if (!ReadValue(Stream, length)) return cut("the data ends inside the header");
      if (length > kMaxText) return refuse(bl::blfkDamaged, "a description too long to be one", start + 32);
      if (!ReadBytes(Stream, length, text)) return cut("the data ends inside the description");
      h.Description.assign(text.begin(), text.end());
    }
    // Every record takes its length word and the smallest record at least.
    const int64_t remaining = StreamRemaining(Stream);
    if (remaining < 0) return refuse(bl::blfkIOError, "the stream cannot tell its size", -1);
    // A record takes at least 4 + 64 = 68 bytes, so a header that counts 1000 layers needs 68000
    // bytes after it. This stops a false count before a caller loops or allocates by it.
    if (static_cast<uint64_t>(count) * (4 + kMinRecord) > static_cast<uint64_t>(remaining))
      return refuse(bl::blfkCutShort, "the data ends before the layers the header counts", Stream.Size());
    // Without a Thumbnail to fill, the stream is left in front of the thumbnail's length word, and
    // a caller that goes on to the records has to step over it, as LoadLayersFromStream does.
    if (Thumbnail != nullptr && h.HasThumbnail) {
      uint64_t length = 0;
      std::vector<uint8_t> raw;
      const int64_t at = Stream.Position();
      if (!ReadValue(Stream, length) || !ReadBytes(Stream, length, raw))
        return cut("the data ends inside the thumbnail");
      // Read into a bitmap of its own first, so that the caller's keeps its content when the
      // stored one does not read.
      bl::TBLBitmap picture;
      if (!picture.LoadRawFromBufferOrStream(raw.data(), static_cast<int64_t>(raw.size()), nullptr))
        return refuse(bl::blfkDamaged, "a thumbnail that does not read", at);
      Thumbnail->Assign(&picture);
      if (ThumbnailRead != nullptr) *ThumbnailRead = true;
    }
    Header = std::move(h);
    return true;
  } catch (const std::bad_alloc&) {
    return refuse(bl::blfkTooLarge, "out of memory", -1);
  } catch (const vcl::Exception& e) {
    if (Why != nullptr) *Why = bl::TBLFailure{bl::blfkIOError, e.Message(), -1};
    return false;
  }
}

bool IsLayerFileStream(vcl::TStream& Stream) {
  // The position is put back whatever the answer, so the caller can try another format or load
  // from the same place. The whole header is checked and not just the signature, so a cut or
  // damaged one gives False.
  const int64_t position = Stream.Position();
  TBLLayerFileHeader header;
  const bool result = ReadLayerFileHeader(Stream, header, nullptr);
  Stream.SetPosition(position);
  return result;
}

void LayerListCanvas(const TBLLayerList& List, int32_t& Width, int32_t& Height) {
  if (const TBLImageLayer* base = List.ImageLayer(0); base != nullptr && base->Width() > 0 && base->Height() > 0) {
    Width = base->Width();
    Height = base->Height();
    return;
  }
  // Without a sized image at the bottom, the canvas reaches from 0 to the furthest right and
  // bottom edge. Layers at 50 with width 100 and at -30 with width 60 give 150. Starting at 1
  // keeps an empty list from giving a canvas of no size, and 64 bits hold position plus width
  // before the cut to 32.
  int64_t w = 1, h = 1;
  for (int32_t i = 0; i < List.Count(); ++i) {
    const TBLLayer& l = List.Items(i);
    w = std::max(w, int64_t{l.PosX()} + l.Width());
    h = std::max(h, int64_t{l.PosY()} + l.Height());
  }
  Width = static_cast<int32_t>(std::min<int64_t>(w, std::numeric_limits<int32_t>::max()));
  Height = static_cast<int32_t>(std::min<int64_t>(h, std::numeric_limits<int32_t>::max()));
}

// ---- Writing -------------------------------------------------------------------

bool SaveLayersToStream(vcl::TStream& Stream, const TBLLayerList& List, const TBLLayerFileWriteOptions& Options,
                        bl::TProgressRec& Progress) {
  try {
    // Brings the option into the values the header check accepts: 0 or less becomes -1, and 20
    // becomes 9.
    const int32_t level = Options.Compression < 1 ? -1 : std::min(Options.Compression, 9);
    const int32_t version = std::clamp(Options.Version, 1, LayerFileVersion);
    // Holds positions in List, in rising order. With layers 1 and 3 selected it is {1, 3}; its
    // front is not 0, so the file is marked as having no background.
    std::vector<int32_t> chosen;
    for (int32_t i = 0; i < List.Count(); ++i)
      if (!Options.SelectedOnly || List.Items(i).Selected()) chosen.push_back(i);
    const bool background = !chosen.empty() && chosen.front() == 0;
    int32_t width = 0, height = 0;
    // Measured on the whole list even when only selected layers are saved, so they keep their
    // place on the same canvas.
    LayerListCanvas(List, width, height);

    bl::TBLBitmap thumbnail;
    if (Options.Thumbnail) {
      if (Options.SelectedOnly) {
        // The thumbnail shows what the file holds; the layers are only
        // borrowed for the merge.
        TBLLayerList shown;
        for (int32_t i : chosen)
          if (std::unique_ptr<TBLImageLayer> copy = List.Items(i).RasterizeToImageLayer()) shown.Add(std::move(copy));
        MakeThumbnail(shown, width, height, Options.ThumbnailSize, thumbnail);
      } else {
        MakeThumbnail(List, width, height, Options.ThumbnailSize, thumbnail);
      }
    }
    // A thumbnail that could not be made does not fail the save: the flag stays off and the file
    // goes without one.
    const bool withThumbnail = !thumbnail.IsEmpty();

    TWriter head;
    head.Raw(kMagic, sizeof kMagic);
    head.I32(version);
    head.I32(static_cast<int32_t>(chosen.size()));
    head.I32(level);
    head.U32((withThumbnail ? kFlagThumbnail : 0) | (background ? kFlagBackground : 0));
    if (version >= LayerFileSizedVersion) {
      head.I32(width);
      head.I32(height);
      head.Text(Options.Description);
    }
    if (withThumbnail) {
      vcl::TMemoryStream raw;
      const int64_t size = thumbnail.CalcRawSize();
      if (thumbnail.SaveRawToBufferOrStream(nullptr, 0, &raw, true) != size)
        return Refused(Progress, bl::blfkTooLarge, "no memory for the thumbnail");
      head.U64(static_cast<uint64_t>(size));
      head.Raw(raw.Memory(), static_cast<size_t>(size));
    }
    // Nothing has reached the stream before this point, so the refusals above leave it untouched.
    // After it, a failure or a stop leaves the part already written in place. An exception from
    // the stream other than std::bad_alloc goes on to the caller.
    Stream.WriteBuffer(head.Bytes.data(), static_cast<int64_t>(head.Bytes.size()));

    const int32_t total = static_cast<int32_t>(chosen.size());
    for (int32_t n = 0; n < total; ++n) {
      const int32_t i = chosen[static_cast<size_t>(n)];
      TWriter record;
      // Tested by position in List and not by n: the reader accepts missing pixels in the first
      // record of a file marked with a background, which is where layer 0 lands when it is chosen.
      if (!PutLayer(record, List.Items(i), i == 0 && Options.SkipBackgroundPixels, level))
        return Refused(Progress, bl::blfkTooLarge, "the pixels of layer " + std::to_string(i) + " could not be packed");
      // The length word has 32 bits; a larger record would be stored with a cut length, and the
      // records after it could not be found.
      if (record.Bytes.size() > std::numeric_limits<uint32_t>::max())
        return Refused(Progress, bl::blfkTooLarge, "layer " + std::to_string(i) + " is larger than a record holds");
      const uint32_t length = static_cast<uint32_t>(record.Bytes.size());
      Stream.WriteBuffer(&length, sizeof length);
      Stream.WriteBuffer(record.Bytes.data(), static_cast<int64_t>(record.Bytes.size()));
      // Stopping is not recorded as a failure: the caller gets False and knows its own flag.
      if (!Report(Progress, n + 1, total)) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return Refused(Progress, bl::blfkTooLarge, "out of memory");
  }
}

// ---- Reading -------------------------------------------------------------------

bool LoadLayersFromStream(vcl::TStream& Stream, TBLLayerList& List, bool Append, bl::TProgressRec& Progress) {
  try {
    TBLLayerFileHeader header;
    bl::TBLFailure why;
    if (!ReadLayerFileHeader(Stream, header, nullptr, nullptr, &why))
      return Refused(Progress, why.Kind, why.Text, why.Offset);
    if (header.HasThumbnail) {
      uint64_t length = 0;
      // Measured before the length word is read, hence the 8 bytes taken off below: with 108 bytes
      // remaining, a thumbnail of up to 100 fits.
      const int64_t remaining = StreamRemaining(Stream);
      if (!ReadValue(Stream, length) || remaining < 8 || length > static_cast<uint64_t>(remaining - 8))
        return Refused(Progress, bl::blfkCutShort, "the data ends inside the thumbnail", Stream.Position());
      Stream.Seek(static_cast<int64_t>(length), vcl::soCurrent);
    }
    // Everything is read before the list is touched.
    TBLLayerList read;
    bool backgroundLeftOut = false;
    // Sums over the whole file, so that many modest layers are held to the same limit as one huge
    // layer.
    int64_t drawn = 0;
    // Reused for the records in turn. The TReader is made anew in each round because the next read
    // may move or overwrite these bytes.
    std::vector<uint8_t> bytes;
    for (int32_t n = 0; n < header.LayerCount; ++n) {
      uint32_t length = 0;
      // The place of the record's length word, given as the offset in the refusals of this round.
      const int64_t at = Stream.Position();
      const std::string which = "layer record " + std::to_string(n);
      if (!ReadValue(Stream, length)) return Refused(Progress, bl::blfkCutShort, "the data ends before " + which, at);
      if (length < kMinRecord) return Refused(Progress, bl::blfkDamaged, which + " is too short to be one", at);
      if (!ReadBytes(Stream, length, bytes))
        return Refused(Progress, bl::blfkCutShort, "the data ends inside " + which, at);
      TReader reader(bytes.data(), bytes.size());
      bool leftOut = false;
      std::unique_ptr<TBLLayer> layer = ParseLayer(reader, leftOut);
      if (layer == nullptr) return Refused(Progress, bl::blfkDamaged, which + " does not read", at);
      // Only the background may come without its pixels.
      if (leftOut && !(n == 0 && header.HasBackground))
        return Refused(Progress, bl::blfkDamaged, which + " has no pixels and is not the background", at);
      if (n == 0) backgroundLeftOut = leftOut;
      drawn += DrawnPixels(*layer, leftOut);
      // Checked after each layer, which also keeps the sum from overflowing: two 32-bit sides give
      // less than 2 to the 62nd, added to a sum still within the limit.
      if (drawn > kMaxDrawnPixels)
        return Refused(Progress, bl::blfkTooLarge, "the layers ask to be drawn far larger than the pixels they bring",
                       at);
      read.Add(std::move(layer));
      // On a stop the layers read so far go with their own list, and List is as it was.
      if (!Report(Progress, n + 1, header.LayerCount)) return false;
    }

    const bool hasBackground = header.HasBackground && !read.IsEmpty();
    if (Append) {
      // Appended layers bring what they hold; a background without pixels
      // has nothing to add.
      if (hasBackground && backgroundLeftOut) read.Delete(0);
      while (!read.IsEmpty()) List.Add(read.Extract(0));
      return true;
    }
    // Either pointer may be null, which decides between three cases: the file's background goes
    // into List's own image, it becomes the bottom layer itself, or List's layer 0 stays under the
    // new ones.
    TBLImageLayer* target = List.ImageLayer(0);
    TBLImageLayer* source = hasBackground ? read.ImageLayer(0) : nullptr;
    if (source != nullptr && target != nullptr) {
      while (List.Count() > 1) List.Delete(List.Count() - 1);
      // The object in List is filled and not replaced, so pointers to it stay good. When the file
      // left the pixels out, it keeps its own and takes just the settings and position. The
      // record's layer is then deleted, or it would be added a second time below.
      TakeInto(*target, *source, backgroundLeftOut);
      read.Delete(0);
    } else if (source != nullptr) {
      if (backgroundLeftOut) {
        // Made here from the size alone: held to what a canvas no layer
        // fills may take. A failure leaves the list as it was.
        const int32_t w = source->Width(), h = source->Height();
        // Taken in 64 bits. 10000 by 10000 passes the limit of 134217728 pixels, and 12000 by
        // 12000, at 144000000, does not.
        if (int64_t{w} * h > kMaxUnfilledCanvas) {
          bl::FailBeyondBudget(Progress, w, h);
          return false;
        }
        // A background of no width or height is not a failure here: it goes into the list without
        // a bitmap being made for it.
        if (w > 0 && h > 0 && !source->Bitmap().Allocate(w, h, bl::bl24RGB, bl::blWhiteTransparent, 255)) {
          bl::FailNoMemory(Progress, w, h);
          return false;
        }
      }
      // Cleared after the canvas has been made, the last step that can refuse. The source still
      // belongs to the read list and moves over with the other layers below.
      List.Clear();
    } else {
      // No background in the file: List's layer 0 stays under the layers.
      while (List.Count() > 1) List.Delete(List.Count() - 1);
    }
    while (!read.IsEmpty()) List.Add(read.Extract(0));
    return true;
  } catch (const std::bad_alloc&) {
    return Refused(Progress, bl::blfkTooLarge, "out of memory");
  } catch (const vcl::Exception& e) {
    // Turns an exception from the stream or a layer into a recorded failure, so that callers see
    // False here, unlike in SaveLayersToStream.
    bl::FailByException(Progress, e);
    return false;
  }
}

}  // namespace layers
