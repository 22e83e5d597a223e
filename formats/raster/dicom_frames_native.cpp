// DICOM frames stored without compression, and RLE frames: samples into
// the bitmap by layout, then the range adjustment.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/dicom_frames_internal.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/colors.h"
#include "foundation/probe_io.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"

namespace bl {

// Neither end of the table needs a check by the caller. With 256 entries and FirstMapped 10, value
// 5 gives position -5 and reads entry 0, value 300 gives 290 and reads entry 255.
uint16_t DicomPaletteEntry(const std::vector<uint16_t>& Map, int32_t FirstMapped, int64_t Value) {
  // An empty table has to leave here: last would be -1, and clamp is undefined when its upper
  // bound lies below its lower one.
  if (Map.empty()) return 0;
  const int64_t last = static_cast<int64_t>(Map.size()) - 1;
  return Map[static_cast<size_t>(std::clamp<int64_t>(Value - FirstMapped, 0, last))];
}

// The decoders call this before they fill row Row, so the percentage starts at 0 and stays below
// 100: row 50 of 200 reports 25, row 199 reports 99. LastPercent belongs to the caller and must
// live across the whole row loop. Rows must not be 0, which MakeSampleLayout ensures for the
// height.
bool DicomRowProgress(TProgressRec& Progress, int32_t Row, int32_t Rows, int32_t& LastPercent) {
  const auto percent = static_cast<int32_t>(vcl::Trunc(static_cast<double>(Row) / Rows * 100));
  return DoProgressIfChanged(Progress, percent, LastPercent);
}

bool MakeSampleLayout(const TDicomReadContext& Context, int32_t HighBit, TDicomSampleLayout& Layout) {
  // Layout is filled before it is checked, so after a false result it holds unchecked values and
  // must not be used for decoding.
  Layout = TDicomSampleLayout{};
  Layout.Width = Context.Width;
  Layout.Height = Context.Height;
  Layout.Samples = Context.SamplesPerPixel;
  Layout.BitsAllocated = Context.BitsAllocated;
  Layout.BitsStored = Context.BitsStored;
  Layout.Signed = Context.PixelRepresentation == 1;
  Layout.LittleEndian = Context.LittleEndian;
  Layout.Planar = Context.PlanarConfiguration;
  Layout.Photometric = Context.PhotometricInterpretation;
  if (Layout.Width <= 0 || Layout.Height <= 0) return false;
  if (Layout.Samples != 1 && Layout.Samples != 3) return false;
  // Passing here does not mean that every combination decodes: 12 bits allocated with three
  // samples, for example, is turned down later by the frame decoders.
  switch (Layout.BitsAllocated) {
    case 1:
    case 8:
    case 12:
    case 16:
    case 32: break;
    default: return false;
  }
  if (Layout.BitsStored <= 0 || Layout.BitsStored > Layout.BitsAllocated) return false;
  // The stored bits end at the high bit, which must leave room for them
  // inside the sample.
  if (HighBit < Layout.BitsStored - 1 || HighBit >= Layout.BitsAllocated) return false;
  // With 16 bits allocated and 12 stored, high bit 11 gives shift 0 and high bit 15 gives shift 4;
  // the mask is 0xFFF in both cases.
  Layout.Shift = HighBit + 1 - Layout.BitsStored;
  // Shifting a 32-bit 1 by 32 is undefined, so the full mask is spelled out.
  Layout.Mask = Layout.BitsStored >= 32 ? 0xFFFFFFFFu : (1u << Layout.BitsStored) - 1;
  return true;
}

namespace {

// IsYBRFull compares the whole string and is false for this one, so subsampled frames need their
// own test wherever size or layout matters.
bool IsYBR422(const TDicomSampleLayout& L) {
  return L.Samples == 3 && L.BitsAllocated == 8 && L.Photometric == "YBR_FULL_422";
}

}  // namespace

int64_t NativeFrameBits(const TDicomSampleLayout& L) {
  const int64_t pixels = static_cast<int64_t>(L.Width) * L.Height;
  // Two pixels share one Cb and one Cr.
  if (IsYBR422(L)) return pixels * 16;
  // The result stays in bits because a frame may end inside a byte: 3 x 3 pixels of 12 bits take
  // 108 bits, which is 13.5 bytes.
  return pixels * L.Samples * L.BitsAllocated;
}

namespace {

// Samples of a byte-aligned native frame (8, 16 or 32 bits allocated).
class TSampleReader {
public:
  // Only a reference and a pointer are kept, so the layout and the data must outlive the reader.
  TSampleReader(const TDicomSampleLayout& L, const uint8_t* Data) : fL(L), fData(Data) {}
  // The index counts samples, not pixels or bytes. Nothing is checked here: DecodeNativeFrame has
  // already compared the data's size with the whole frame. Samples of 1 and 12 bits must not come
  // this way, as the default case reads four bytes.
  uint32_t Raw(int64_t i) const {
    switch (fL.BitsAllocated) {
      case 8: return fData[i];
      case 16: {
        const uint8_t* p = fData + i * 2;
        return fL.LittleEndian ? GetLE16(p) : GetBE16(p);
      }
      default: {
        const uint8_t* p = fData + i * 4;
        return fL.LittleEndian ? GetLE32(p) : GetBE32(p);
      }
    }
  }
  // With shift 4 and mask 0xFFF a raw 0xABC7 becomes 0xABC. The sign bit is not extended, so a
  // negative sample comes out as its plain bit pattern.
  uint32_t Value(int64_t i) const { return (Raw(i) >> fL.Shift) & fL.Mask; }

private:
  const TDicomSampleLayout& fL;
  const uint8_t* fData;
};

// Packed 12-bit samples: bytes a, b, c hold (b & 15) << 8 | a and c << 4 | b >> 4.
uint32_t Packed12(const uint8_t* Data, int64_t Bit) {
  const uint8_t* p = Data + (Bit >> 3);
  // Bytes 0x12 0x34 0x56 hold two samples: the one at bit 0 is 0x412, the one at bit 12 starts in
  // the upper half of the second byte and is 0x563.
  if ((Bit & 7) == 0) return p[0] | ((p[1] & 15u) << 8);
  return (p[0] >> 4) | (static_cast<uint32_t>(p[1]) << 4);
}

// An unsigned sample of fewer than 8 bits is brought to the full byte range.
uint8_t ToByte(const TDicomSampleLayout& L, uint32_t v) {
  // The shift needs BitsStored to be at most 8, which both callers ensure. With 6 bits stored, 63
  // becomes 252, as the freed low bits are filled with zeros. Signed samples keep their bits in
  // place.
  return static_cast<uint8_t>(L.Signed ? v : v << (8 - L.BitsStored));
}

void PutYCbCr(uint8_t* Out, uint8_t Y, uint8_t Cb, uint8_t Cr) {
  TRGB c;
  YCbCrToRGB(c, Y, Cb, Cr);
  Out[0] = c.b;
  Out[1] = c.g;
  Out[2] = c.r;
}

// Decodes one frame: Run picks a single method by layout, which allocates the bitmap, fills it
// through Rows and, for grey data other than one-bit, ends with a range adjustment. Those
// adjustments receive only the context and work on its bitmap, so the bitmap given here has to be
// that same one.
class TNativeDecoder {
public:
  TNativeDecoder(TDicomReadContext& C, TBLBitmap& B, const TDicomSampleLayout& L, const uint8_t* Data, int32_t Phase)
      : fC(C), fB(B), fL(L), fData(Data), fPhase(Phase), fReader(L, Data) {}

  bool Run() {
    // The order of these tests matters. One-bit data is taken before the palette test, and 32-bit
    // and packed 12-bit data before the test of the stored bits, since Grey8 reads through
    // fReader, which cannot read packed samples. Grey8 therefore also gets 16-bit samples with 8
    // or fewer bits stored.
    if (fL.Samples == 3) return Colour();
    if (fL.BitsAllocated == 1) return OneBit();
    if (fL.IsPalette()) return Palette();
    if (fL.BitsAllocated == 32) return Float();
    if (fL.BitsAllocated == 12) return Packed();
    if (fL.BitsStored <= 8) return Grey8();
    return Grey16();
  }

private:
  bool Allocate(TBLPixelFormat Format) {
    // Size and format are compared again after the allocation because the row loops write by the
    // layout's width and height, not the bitmap's.
    return fB.Allocate(fL.Width, fL.Height, Format, blNoFill, 255) && fB.Width() == fL.Width &&
           fB.Height() == fL.Height && fB.PixelFormat() == Format;
  }
  // Runs Row(y, row) for every row with progress; false when stopped.
  template <typename F>
  bool Rows(F&& Row) {
    int32_t last = -1;
    for (int32_t y = 0; y < fL.Height; ++y) {
      // A stop leaves the remaining rows unwritten, and the callers then return before any range
      // adjustment.
      if (!DicomRowProgress(fC.Progress, y, fL.Height, last)) return false;
      Row(y, static_cast<uint8_t*>(fB.GetScanline(y)));
    }
    return true;
  }
  // Widened before the multiplication: 50000 x 50000 pixels already exceed 32 bits.
  int64_t Index(int32_t y, int32_t x) const { return static_cast<int64_t>(y) * fL.Width + x; }

  bool OneBit() {
    if (!Allocate(bl1g)) return false;
    // Pixel i is bit i of the data, least significant bit first; a set bit
    // is white unless the photometric interpretation says it is black.
    const bool invert = fL.Photometric == "MONOCHROME1";
    return Rows([&](int32_t y, uint8_t* row) {
      // The loop below only sets bits, so the row must start out as zeros.
      std::memset(row, 0, static_cast<size_t>((fL.Width + 7) / 8));
      for (int32_t x = 0; x < fL.Width; ++x) {
        // Rows follow each other without padding: at width 10 and phase 0, row 1 begins at bit 10,
        // which is bit 2 of byte 1.
        const int64_t bit = fPhase + Index(y, x);
        const bool set = ((fData[bit >> 3] >> (bit & 7)) & 1) != 0;
        // The bitmap keeps its leftmost pixel in the highest bit, the reverse of the data's order,
        // hence 0x80 shifted right.
        if (set != invert) row[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
      }
    });
  }

  bool Palette() {
    // Palette indexes are table positions: they are never scaled, and the
    // colours are shown as they are, without a grey window.
    if (fC.RMap.empty() || fC.GMap.empty() || fC.BMap.empty()) return false;
    if (fL.BitsAllocated != 8 && fL.BitsAllocated != 16) return false;
    const int32_t* first = fC.PaletteFirstMapped;
    // The stored bits decide the output depth, not the allocated ones: indexes of 8 bits in 16-bit
    // samples still give a 24-bit bitmap.
    if (fL.BitsStored <= 8) {
      if (!Allocate(bl24RGB)) return false;
      return Rows([&](int32_t y, uint8_t* row) {
        for (int32_t x = 0; x < fL.Width; ++x, row += 3) {
          const uint32_t v = fReader.Value(Index(y, x));
          // Dividing by 257 takes 16-bit entries onto bytes exactly at both ends: 65535 gives 255
          // and 0 gives 0. The 24-bit row holds blue first, while the first mapped values are in
          // the order red, green, blue.
          row[0] = static_cast<uint8_t>(DicomPaletteEntry(fC.BMap, first[2], v) / 257);
          row[1] = static_cast<uint8_t>(DicomPaletteEntry(fC.GMap, first[1], v) / 257);
          row[2] = static_cast<uint8_t>(DicomPaletteEntry(fC.RMap, first[0], v) / 257);
        }
      });
    }
    if (!Allocate(bl48RGB)) return false;
    return Rows([&](int32_t y, uint8_t* row) {
      auto* out = reinterpret_cast<TRGB48*>(row);
      for (int32_t x = 0; x < fL.Width; ++x) {
        const uint32_t v = fReader.Value(Index(y, x));
        out[x] = TRGB48{DicomPaletteEntry(fC.RMap, first[0], v), DicomPaletteEntry(fC.GMap, first[1], v),
                        DicomPaletteEntry(fC.BMap, first[2], v)};
      }
    });
  }

  bool Float() {
    // Integer samples by value; other interpretations of 32-bit data are
    // not known here.
    if (fL.Photometric != "MONOCHROME2") return false;
    if (!Allocate(bl32f)) return false;
    const uint32_t sign = 1u << (fL.BitsStored - 1);
    const bool ok = Rows([&](int32_t y, uint8_t* row) {
      auto* out = reinterpret_cast<float*>(row);
      for (int32_t x = 0; x < fL.Width; ++x) {
        const uint32_t v = fReader.Value(Index(y, x));
        int64_t n = v;
        // Two's complement by hand: with 16 bits stored, 0xFFFE is 65534 - 65536 = -2. The
        // arithmetic is 64-bit because with 32 bits stored the subtracted power is 2^32.
        if (fL.Signed && (v & sign) != 0) n = static_cast<int64_t>(v) - (int64_t{1} << fL.BitsStored);
        // A float holds integers exactly up to 2^24; larger samples may be rounded.
        out[x] = static_cast<float>(n);
      }
    });
    if (!ok) return false;
    NormalizeFloat32(fC);
    return true;
  }

  bool Packed() {
    // Packed samples go to 16-bit grey even when 8 or fewer of their bits are stored.
    if (!Allocate(bl16g)) return false;
    const bool ok = Rows([&](int32_t y, uint8_t* row) {
      auto* out = reinterpret_cast<uint16_t*>(row);
      for (int32_t x = 0; x < fL.Width; ++x)
        out[x] = static_cast<uint16_t>((Packed12(fData, fPhase + Index(y, x) * 12) >> fL.Shift) & fL.Mask);
    });
    if (!ok) return false;
    AdjustRange16(fC);
    return true;
  }

  bool Grey8() {
    if (!Allocate(bl8g)) return false;
    const bool ok = Rows([&](int32_t y, uint8_t* row) {
      for (int32_t x = 0; x < fL.Width; ++x) row[x] = ToByte(fL, fReader.Value(Index(y, x)));
    });
    if (!ok) return false;
    AdjustRange8(fC);
    // Comes after the window: the inversion works on finished bytes, and done earlier it would
    // feed reversed values to the range adjustment.
    InvertMonochrome1_8(fC);
    return true;
  }

  bool Grey16() {
    if (fL.BitsAllocated != 16) return false;
    if (!Allocate(bl16g)) return false;
    const bool ok = Rows([&](int32_t y, uint8_t* row) {
      auto* out = reinterpret_cast<uint16_t*>(row);
      for (int32_t x = 0; x < fL.Width; ++x) out[x] = static_cast<uint16_t>(fReader.Value(Index(y, x)));
    });
    if (!ok) return false;
    AdjustRange16(fC);
    return true;
  }

  bool Colour() {
    if (fL.BitsAllocated != 8) return false;
    if (!Allocate(bl24RGB)) return false;
    const bool ybr = fL.IsYBRFull();
    bool ok;
    if (IsYBR422(fL)) {
      // Y1 Y2 Cb Cr give two pixels; the data has no room for an odd column.
      if (fL.Planar != 0 || fL.Width % 2 != 0) return false;
      ok = Rows([&](int32_t y, uint8_t* row) {
        // Two bytes a pixel on average, so at width 4 row 1 starts at byte 8.
        const uint8_t* in = fData + static_cast<int64_t>(y) * fL.Width * 2;
        for (int32_t x = 0; x < fL.Width; x += 2, in += 4, row += 6) {
          PutYCbCr(row, in[0], in[2], in[3]);
          PutYCbCr(row + 3, in[1], in[2], in[3]);
        }
      });
    } else if (fL.Planar == 1) {
      // Each colour has a plane of its own. In a 2 x 2 image the first pixel takes samples 0, 4
      // and 8.
      const int64_t plane = static_cast<int64_t>(fL.Width) * fL.Height;
      ok = Rows([&](int32_t y, uint8_t* row) {
        for (int32_t x = 0; x < fL.Width; ++x, row += 3) {
          const int64_t i = Index(y, x);
          const auto a = static_cast<uint8_t>(fReader.Value(i)), b = static_cast<uint8_t>(fReader.Value(plane + i)),
                     c = static_cast<uint8_t>(fReader.Value(2 * plane + i));
          if (ybr) {
            PutYCbCr(row, a, b, c);
          } else {
            // The third sample is blue and goes first, matching the order PutYCbCr writes.
            row[0] = ToByte(fL, c);
            row[1] = ToByte(fL, b);
            row[2] = ToByte(fL, a);
          }
        }
      });
    } else {
      ok = Rows([&](int32_t y, uint8_t* row) {
        for (int32_t x = 0; x < fL.Width; ++x, row += 3) {
          const int64_t i = Index(y, x) * 3;
          const auto a = static_cast<uint8_t>(fReader.Value(i)), b = static_cast<uint8_t>(fReader.Value(i + 1)),
                     c = static_cast<uint8_t>(fReader.Value(i + 2));
          if (ybr) {
            PutYCbCr(row, a, b, c);
          } else {
            row[0] = ToByte(fL, c);
            row[1] = ToByte(fL, b);
            row[2] = ToByte(fL, a);
          }
        }
      });
    }
    // Colour samples are shown as stored: a grey window would change the
    // colours.
    return ok;
  }

  TDicomReadContext& fC;
  TBLBitmap& fB;
  const TDicomSampleLayout& fL;
  const uint8_t* fData;
  // Used by OneBit and Packed alone; the other methods read whole bytes from the start of the
  // data.
  int32_t fPhase;
  TSampleReader fReader;
};

}  // namespace

bool DecodeNativeFrame(TDicomReadContext& Context, TBLBitmap& Bitmap, const TDicomSampleLayout& Layout,
                       const uint8_t* Data, int64_t Size, int32_t BitPhase) {
  const int64_t bits = NativeFrameBits(Layout);
  // The one bounds check for the whole frame, which the row loops rely on. A one-bit frame of 10 x
  // 10 at phase 4 needs 104 bits, so 13 bytes are just enough.
  if (Data == nullptr || Size < 0 || BitPhase < 0 || BitPhase > 7 || (Size * 8 - BitPhase) < bits) return false;
  // Byte-aligned samples never start inside a byte.
  if (BitPhase != 0 && Layout.BitsAllocated != 1 && Layout.BitsAllocated != 12) return false;
  return TNativeDecoder(Context, Bitmap, Layout, Data, BitPhase).Run();
}

// Has to match the conditions under which TNativeDecoder::Run reaches Grey16, so that both ways of
// reading decode the same frames.
bool IsNativeGrey16(const TDicomSampleLayout& L) {
  return L.Samples == 1 && !L.IsPalette() && L.BitsAllocated == 16 && L.BitsStored > 8;
}

TDicomRowsRead DecodeNativeGrey16Rows(TDicomReadContext& Context, TBLBitmap& Bitmap, const TDicomSampleLayout& L,
                                      vcl::TStream& Stream, bool BigEndian) {
  if (!IsNativeGrey16(L)) return TDicomRowsRead::Failed;
  if (!Bitmap.Allocate(L.Width, L.Height, bl16g, blNoFill, 255) || Bitmap.Width() != L.Width ||
      Bitmap.Height() != L.Height || Bitmap.PixelFormat() != bl16g)
    return TDicomRowsRead::Failed;
  // True when the samples' byte order differs from the machine's. The BigEndian argument decides;
  // the layout's own LittleEndian is not consulted here.
  const bool swap = BigEndian == (std::endian::native == std::endian::little);
  const auto shift = static_cast<uint32_t>(L.Shift);
  const uint32_t mask = L.Mask;
  const int64_t width = L.Width;
  int32_t last = -1;
  for (int32_t y = 0; y < L.Height; ++y) {
    if (!DicomRowProgress(Context.Progress, y, L.Height, last)) return TDicomRowsRead::Failed;
    auto* row = static_cast<uint16_t*>(Bitmap.GetScanline(y));
    // The rows read so far stay in the bitmap, but without the range adjustment.
    if (!ReadExact(Stream, row, width * 2)) return TDicomRowsRead::CutShort;
    // Each row is put in order while it is in the cache; the two loops
    // stay free of branches for the compiler to vectorise.
    if (swap) {
      for (int64_t x = 0; x < width; ++x) {
        const uint32_t v = row[x];
        // The shift binds tighter than the mask, so the swapped value is shifted first. A word
        // read as 0x3412 becomes 0x341234, is cut to 0x1234 and only then shifted and masked.
        row[x] = static_cast<uint16_t>((((v >> 8) | (v << 8)) & 0xFFFFu) >> shift & mask);
      }
    } else {
      for (int64_t x = 0; x < width; ++x) row[x] = static_cast<uint16_t>((uint32_t{row[x]} >> shift) & mask);
    }
  }
  AdjustRange16(Context);
  return TDicomRowsRead::Decoded;
}

// ---- RLE ------------------------------------------------------------------------------

bool DecodeRLEFrame(TDicomReadContext& Context, TBLBitmap& Bitmap, const TDicomSampleLayout& Layout,
                    const uint8_t* Data, int64_t Size) {
  const TDicomSampleLayout& L = Layout;
  // The header is sixteen little-endian 32-bit words: the segment count and room for 15 offsets,
  // hence the limit on count below. Segments beyond the needed ones are ignored.
  constexpr int64_t kHeader = 64;
  if (Data == nullptr || Size < kHeader) return false;
  if (L.BitsAllocated != 8 && L.BitsAllocated != 16) return false;
  const int32_t bytesPerSample = L.BitsAllocated / 8;
  // One segment per byte of a sample, most significant byte first.
  const int32_t needed = L.Samples * bytesPerSample;
  if (L.Samples == 3 && (bytesPerSample != 1 || L.IsPalette())) return false;
  const uint32_t count = GetLE32(Data);
  if (count < static_cast<uint32_t>(needed) || count > 15) return false;
  const int64_t pixels = static_cast<int64_t>(L.Width) * L.Height;
  // Comes before the segment buffers are sized, as each takes one byte a pixel however short the
  // data is.
  if (!ImageSizeBacked(L.Width, L.Height, L.Samples == 3 || L.IsPalette() ? bl24RGB : bl16g, Size, 128)) return false;

  std::vector<std::vector<uint8_t>> segments(static_cast<size_t>(needed));
  for (int32_t s = 0; s < needed; ++s) {
    // Offsets count from the start of the header, so one below 64 would point into the header
    // itself.
    const int64_t start = GetLE32(Data + 4 + 4 * s);
    int64_t end = Size;
    if (static_cast<uint32_t>(s + 1) < count) {
      const int64_t next = GetLE32(Data + 8 + 4 * s);
      // An offset that does not follow this one or lies past the data is no usable end; the
      // segment may then run to the end of the frame.
      if (next > start && next <= Size) end = next;
    }
    if (start < kHeader || start >= end) return false;
    vcl::TCustomMemoryStream in;
    // The cast only satisfies the stream's interface: the segment decoder reads and seeks but does
    // not write to it.
    in.SetPointer(const_cast<uint8_t*>(Data + start), end - start);
    std::vector<uint8_t>& out = segments[static_cast<size_t>(s)];
    out.resize(static_cast<size_t>(pixels));
    int64_t produced = 0;
    DecodeDICOMRLESegment(in, out.data(), pixels, produced);
    // A short segment fails the whole frame, before the bitmap is allocated. Surplus bytes do no
    // harm, as decoding stops at one byte a pixel.
    if (produced < pixels) return false;
  }

  // Puts a sample together from its segments: for 16-bit grey, 0x12 from segment 0 and 0x34 from
  // segment 1 give 0x1234. Colour samples are each a segment of their own, so neither the planar
  // setting nor the data's byte order plays a part.
  auto value = [&](int32_t Sample, int64_t i) -> uint32_t {
    const size_t s = static_cast<size_t>(Sample * bytesPerSample);
    const uint32_t raw = bytesPerSample == 1 ? segments[s][static_cast<size_t>(i)]
                                             : (static_cast<uint32_t>(segments[s][static_cast<size_t>(i)]) << 8) |
                                                   segments[s + 1][static_cast<size_t>(i)];
    return (raw >> L.Shift) & L.Mask;
  };
  TBLPixelFormat format = bl8g;
  if (L.Samples == 3 || L.IsPalette()) format = bl24RGB;
  else if (L.BitsStored > 8) format = bl16g;
  if (!Bitmap.Allocate(L.Width, L.Height, format, blNoFill, 255) || Bitmap.Width() != L.Width ||
      Bitmap.Height() != L.Height || Bitmap.PixelFormat() != format)
    return false;
  // Without this test a missing table would go unnoticed, since DicomPaletteEntry answers 0 for an
  // empty one.
  if (L.IsPalette() && (Context.RMap.empty() || Context.GMap.empty() || Context.BMap.empty())) return false;

  const int32_t* first = Context.PaletteFirstMapped;
  const bool ybr = L.IsYBRFull();
  int32_t last = -1;
  for (int32_t y = 0; y < L.Height; ++y) {
    if (!DicomRowProgress(Context.Progress, y, L.Height, last)) return false;
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    const int64_t base = static_cast<int64_t>(y) * L.Width;
    for (int32_t x = 0; x < L.Width; ++x) {
      const int64_t i = base + x;
      if (L.IsPalette()) {
        const uint32_t v = value(0, i);
        row[3 * x] = static_cast<uint8_t>(DicomPaletteEntry(Context.BMap, first[2], v) / 257);
        row[3 * x + 1] = static_cast<uint8_t>(DicomPaletteEntry(Context.GMap, first[1], v) / 257);
        row[3 * x + 2] = static_cast<uint8_t>(DicomPaletteEntry(Context.RMap, first[0], v) / 257);
      } else if (L.Samples == 3) {
        const auto a = static_cast<uint8_t>(value(0, i)), b = static_cast<uint8_t>(value(1, i)),
                   c = static_cast<uint8_t>(value(2, i));
        if (ybr) {
          PutYCbCr(row + 3 * x, a, b, c);
        } else {
          row[3 * x] = c;
          row[3 * x + 1] = b;
          row[3 * x + 2] = a;
        }
      } else if (format == bl16g) {
        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(value(0, i));
      } else {
        row[x] = static_cast<uint8_t>(value(0, i));
      }
    }
  }
  // Colours, from a palette or not, are shown as stored.
  if (L.IsPalette() || L.Samples == 3) return true;
  // Only grey frames get here, and they end with the same adjustments as Grey16 and Grey8.
  if (format == bl16g) {
    AdjustRange16(Context);
  } else {
    AdjustRange8(Context);
    InvertMonochrome1_8(Context);
  }
  return true;
}

}  // namespace bl
