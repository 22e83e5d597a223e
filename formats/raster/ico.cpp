// Icon and cursor reader and probes (the writer is in ico_writer.cpp).
#include "formats/raster/ico.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/png.h"
#include "formats/raster/bmp.h"
#include "foundation/failure.h"
#include "foundation/bit_helpers.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "platform/graphics/gdi.h"
#include "platform/rtl/streams.h"
#include "platform/shell/file_icons.h"

namespace bl {

namespace {

constexpr int32_t kDirHeaderSize = 6;
constexpr int32_t kDirEntrySize = 16;
constexpr int32_t kInfoHeaderSize = 40;
constexpr int32_t kMaxRecordedEntries = 32;
// An icon's canvas of 256 rows whose picture sits in the top rows only.
constexpr int32_t kOversizedHeight = 256;
constexpr int32_t kOversizedTopRows = 66;
// What a short entry may claim beyond the bytes that back it: a 256 x 256
// picture of 32 bits, so that an entry cut short still shows its rows. The
// largest real DIB entries are that size; larger pictures come as PNG.
constexpr int64_t kUnbackedIconBytes = int64_t{256} << 10;
constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

constexpr uint16_t kIconType = 1;
constexpr uint16_t kCursorType = 2;

// The directory header's reserved word is 0 and its type the one given:
// what tells an icon or cursor file from any other bytes. Detection and
// the readers ask the same.
bool DirectoryHeaderOf(const uint8_t* Header, uint16_t Type) {
  return GetLE16(Header) == 0 && GetLE16(Header + 2) == Type;
}

struct TDirEntry {
  uint8_t Width = 0;
  uint8_t Height = 0;
  uint8_t ColorCount = 0;
  uint8_t Reserved = 0;
  uint16_t Planes = 0;    // cursor: hot spot x
  uint16_t BitCount = 0;  // cursor: hot spot y
  uint32_t Size = 0;
  uint32_t Offset = 0;
};

bool ReadDirEntry(vcl::TStream& Stream, TDirEntry& E) {
  uint8_t b[kDirEntrySize];
  if (!ReadExact(Stream, b, kDirEntrySize)) return false;
  E.Width = b[0];
  E.Height = b[1];
  E.ColorCount = b[2];
  E.Reserved = b[3];
  E.Planes = GetLE16(b + 4);
  E.BitCount = GetLE16(b + 6);
  E.Size = GetLE32(b + 8);
  E.Offset = GetLE32(b + 12);
  return true;
}

struct TInfo {
  int32_t Width = 0;
  int32_t Height = 0;  // colour and mask rows together
  uint16_t BitCount = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
};

void ParseInfo(const uint8_t* b, TInfo& H) {
  H.Width = static_cast<int32_t>(GetLE32(b + 4));
  H.Height = static_cast<int32_t>(GetLE32(b + 8));
  H.BitCount = GetLE16(b + 14);
  H.XPelsPerMeter = static_cast<int32_t>(GetLE32(b + 24));
  H.YPelsPerMeter = static_cast<int32_t>(GetLE32(b + 28));
  H.ClrUsed = GetLE32(b + 32);
}

// The entry's size. Directories lie (a width byte at odds with the picture,
// 0 for pictures that are not 256 wide, a height byte copied from the
// doubled header): the header lays out the rows, so it decides, its height
// counting the colour and the mask rows, as the system and other readers
// take it. False for a header that holds no picture.
bool EntrySize(const TInfo& Info, int32_t& Width, int32_t& Height) {
  if (Info.Width <= 0 || Info.Height <= 1) return false;
  Width = Info.Width;
  Height = Info.Height / 2;
  return true;
}

// Palette entries stored in a DIB of Bits bits: the header's colours used
// when it names fewer than the bits allow (other readers take it so, and the
// pixels follow that palette), else all of them; nothing above 8 bits.
int64_t StoredPaletteSize(const TInfo& Info, int32_t Bits) {
  if (Bits < 1 || Bits > 8) return 0;
  const int64_t all = int64_t{1} << Bits;
  return Info.ClrUsed >= 1 && Info.ClrUsed < all ? Info.ClrUsed : all;
}

// The bit counts the pixel decoding knows.
bool DecodableBits(int32_t Bits) { return Bits == 1 || Bits == 4 || Bits == 8 || Bits == 24 || Bits == 32; }

// Icon entries are stored uncompressed: the bitmap of Format and the 8-bit
// mask may outgrow the Left bytes behind the header only by the ratio of
// their pixel sizes to the entry's Bits, beyond the small allowance.
bool EntryBacked(int32_t Width, int32_t Height, TBLPixelFormat Format, int32_t Bits, bool WithMask, int64_t Left) {
  const int64_t stored = std::max(Bits, 1);
  const auto expansion = [&](int64_t Out) { return (Out + stored - 1) / stored; };
  if (!ImageSizeBacked(Width, Height, Format, Left, expansion(PixelFormatBitCount(Format)), kUnbackedIconBytes))
    return false;
  return !WithMask || ImageSizeBacked(Width, Height, bl8g, Left, expansion(8), kUnbackedIconBytes);
}

// The 1-based position of the highest set bit of a colour count, or the
// exponent of a power of two; 0 gives -1.
int32_t ColorCountBits(int32_t Count) { return HighestSetBitPosition(Count); }

// Up to Count palette entries of 4 bytes into the parameters' colour map; a
// palette cut short leaves black entries.
std::vector<TRGB> ReadPalette(vcl::TStream& Stream, int32_t Count, TIOParams& IOParams) {
  std::vector<TRGB> map(static_cast<size_t>(Count));
  std::vector<uint8_t> raw(static_cast<size_t>(Count) * 4, 0);
  (void)Stream.Read(raw.data(), static_cast<int64_t>(raw.size()));
  for (int32_t i = 0; i < Count; ++i) map[i] = TRGB{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
  IOParams.InitColorMap(Count, map.data());
  return map;
}

// Rows of a DIB block read in one piece; rows the stream does not reach
// are absent, a row cut short is padded with zeros.
class TRowBlock {
public:
  TRowBlock(vcl::TStream& Stream, int64_t RowLen, int32_t Rows, int64_t Available) : fRowLen(RowLen) {
    const int64_t want = std::min(RowLen * Rows, std::max<int64_t>(Available, 0));
    fData.resize(static_cast<size_t>(want));
    fGot = want > 0 ? std::max<int64_t>(Stream.Read(fData.data(), want), 0) : 0;
    fScratch.resize(static_cast<size_t>(RowLen), 0);
  }
  // Stored row k (0 is the image's bottom row), or nullptr when absent.
  const uint8_t* Row(int32_t k) {
    const int64_t at = fRowLen * k;
    if (at >= fGot) return nullptr;
    if (at + fRowLen <= fGot) return fData.data() + at;
    std::fill(fScratch.begin(), fScratch.end(), 0);
    std::memcpy(fScratch.data(), fData.data() + at, static_cast<size_t>(fGot - at));
    return fScratch.data();
  }
  bool Complete(int32_t Rows) const { return fGot >= fRowLen * Rows; }

private:
  int64_t fRowLen;
  int64_t fGot = 0;
  std::vector<uint8_t> fData;
  std::vector<uint8_t> fScratch;
};

inline bool AndBit(const uint8_t* MaskRow, int32_t x) {
  return MaskRow != nullptr && (MaskRow[x >> 3] & (0x80 >> (x & 7))) != 0;
}

// What the pixel decoding needs to know, shared by icons and cursors.
struct TDecode {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Bits = 0;
  bool Indices = false;                 // 1 to 8 bits kept as palette indices
  bool InvertOneBit = false;            // a 1-bit palette of white, then black
  bool TwoColours = false;              // a 1-bit palette of two colours, not black and white
  std::array<TRGB, 256> Palette{};      // unused entries black
  TRGB Background;
  TBLMask* Mask = nullptr;              // nullptr when alpha is ignored
  // Lowest image row holding alpha above 0 (32 bits), -1 for none.
  int32_t LowestAlphaRow = -1;
  // Where the directory says the entry's data ends, -1 without directory.
  int64_t DeclaredEnd = -1;
};

// The decoding state of an entry, with its palette of PaletteSize entries
// read from the stream into the parameters' colour map (none outside
// 1..256).
TDecode StartDecode(vcl::TStream& Stream, TIOParams& IOParams, int32_t Width, int32_t Height, int32_t Bits,
                    TRGB Background, int64_t PaletteSize) {
  TDecode D;
  D.Width = Width;
  D.Height = Height;
  D.Bits = Bits;
  D.Background = Background;
  IOParams.FreeColorMap();
  if (PaletteSize >= 1 && PaletteSize <= 256) {
    const std::vector<TRGB> map = ReadPalette(Stream, static_cast<int32_t>(PaletteSize), IOParams);
    std::copy(map.begin(), map.end(), D.Palette.begin());
    const bool blackWhite = map.size() == 2 && map[0] == TRGB{} && map[1] == (TRGB{255, 255, 255});
    D.InvertOneBit = Bits == 1 && map.size() == 2 && map[0] == (TRGB{255, 255, 255}) && map[1] == TRGB{};
    // Any other pair of colours (red and blue, say) would lose them in
    // black-and-white bits.
    D.TwoColours = Bits == 1 && map.size() == 2 && !blackWhite && !D.InvertOneBit;
  }
  return D;
}

// Pixels of one entry from the stream's position (at the colour rows).
// False when the file ends inside them (or the depth is one we do not
// decode): the rows that were there are decoded, every other row is zeros
// and opaque.
bool DecodePixels(vcl::TStream& Stream, TBLBitmap& Bitmap, TDecode& D) {
  const int32_t w = D.Width, h = D.Height, b = D.Bits;
  if (!DecodableBits(b)) return false;
  const int64_t rowLen = BitmapRowLength(w, b, 32);
  const int64_t maskRowLen = BitmapRowLength(w, 1, 32);
  auto left = [&] { return Stream.Size() - Stream.Position(); };
  TRowBlock colour(Stream, rowLen, h, left());
  bool whole = colour.Complete(h);
  // Up to 8 bits the AND mask is the only transparency, and every writer
  // stores it. 24 and 32-bit entries are read in full without one, when the
  // colour rows end the file and the directory says the entry ends there too
  // (writers that leave it out); a mask begun but cut short, or one the
  // directory counts in the entry's size, makes a cut file.
  const bool maskInFull = left() >= maskRowLen * h;
  std::unique_ptr<TRowBlock> andMask;
  if (b <= 8 || maskInFull) {
    andMask = std::make_unique<TRowBlock>(Stream, maskRowLen, h, left());
    whole &= andMask->Complete(h);
  } else if (whole && (left() > 0 || D.DeclaredEnd > Stream.Position())) {
    whole = false;
  }
  auto maskRow = [&](int32_t k) -> const uint8_t* { return andMask ? andMask->Row(k) : nullptr; };
  const TBLPixelFormat format = Bitmap.PixelFormat();

  // The transparency of the AND mask into the alpha mask.
  auto andToMask = [&](int32_t k, const uint8_t* m) {
    if (D.Mask == nullptr || m == nullptr) return;
    uint8_t* a = D.Mask->GetScanline(h - 1 - k);
    for (int32_t x = 0; x < w; ++x) a[x] = AndBit(m, x) ? 0 : 255;
  };

  bool allAlphaZero = true;
  for (int32_t k = 0; k < h; ++k) {
    const uint8_t* s = colour.Row(k);
    const uint8_t* m = maskRow(k);
    const int32_t y = h - 1 - k;
    if (s == nullptr) {
      // The file ended before this row: zeros (black, or the first palette
      // entry for indices), opaque; the AND mask would come after it.
      std::memset(Bitmap.GetScanline(y), 0, static_cast<size_t>(Bitmap.RowLen()));
      continue;
    }
    auto* d = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    switch (b) {
      case 1:
        if (format == bl1g) {
          const int64_t n = std::min<int64_t>(Bitmap.RowLen(), rowLen);
          for (int64_t i = 0; i < n; ++i) d[i] = D.InvertOneBit ? static_cast<uint8_t>(~s[i]) : s[i];
          // Over a white background a transparent pixel turns its bit.
          if (D.Background == TRGB{255, 255, 255})
            for (int32_t x = 0; x < w; ++x)
              if (AndBit(m, x)) d[x >> 3] ^= static_cast<uint8_t>(0x80 >> (x & 7));
        } else {
          for (int32_t x = 0; x < w; ++x) {
            const int32_t index = (s[x >> 3] >> (7 - (x & 7))) & 1;
            if (D.Indices) {
              d[x] = static_cast<uint8_t>(index);
              continue;
            }
            const TRGB& c = AndBit(m, x) ? D.Background : D.Palette[index];
            std::memcpy(d + 3 * static_cast<int64_t>(x), &c, 3);
          }
        }
        andToMask(k, m);
        break;
      case 4:
      case 8:
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t index = b == 8 ? s[x] : ((x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4));
          if (D.Indices) {
            d[x] = index;
          } else {
            const TRGB& c = AndBit(m, x) ? D.Background : D.Palette[index];
            std::memcpy(d + 3 * static_cast<int64_t>(x), &c, 3);
          }
        }
        andToMask(k, m);
        break;
      case 24:
        std::memcpy(d, s, static_cast<size_t>(3 * static_cast<int64_t>(w)));
        andToMask(k, m);
        break;
      case 32: {
        uint8_t* a = D.Mask != nullptr ? D.Mask->GetScanline(y) : nullptr;
        bool rowAlpha = false;
        for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
          d[0] = s[0], d[1] = s[1], d[2] = s[2];
          if (a != nullptr) a[x] = s[3];
          rowAlpha |= s[3] != 0;
        }
        if (rowAlpha) {
          allAlphaZero = false;
          if (D.LowestAlphaRow < y) D.LowestAlphaRow = y;
        }
        break;
      }
      default: break;
    }
  }
  if (b == 32 && allAlphaZero && D.Mask != nullptr) {
    // Alpha bytes that are all 0 carry no transparency: the AND mask does,
    // and without one the picture is opaque rather than invisible.
    D.Mask->Fill(255);
    if (andMask)
      for (int32_t k = 0; k < h; ++k) andToMask(k, maskRow(k));
  }
  return whole;
}

// A mask prepared for the entry: the caller's, or a new one.
void PrepareMask(TBLMask*& Mask, int32_t Width, int32_t Height) {
  if (Mask == nullptr) Mask = new TBLMask();
  Mask->AllocateBits(Width, Height, 8, 255, true);
  Mask->SetFull(false);
}

void FreeMask(TBLMask*& Mask) {
  delete Mask;
  Mask = nullptr;
}

// The bitmap cut to the box of its alpha above 0; the alpha channel comes
// along.
void CropToAlpha(TBLBitmap& Bitmap) {
  TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  if (alpha == nullptr) return;
  int32_t x1 = Bitmap.Width(), y1 = Bitmap.Height(), x2 = -1, y2 = -1;
  for (int32_t y = 0; y < alpha->Height(); ++y) {
    const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < alpha->Width(); ++x)
      if (a[x] != 0) {
        x1 = std::min(x1, x), x2 = std::max(x2, x);
        y1 = std::min(y1, y), y2 = std::max(y2, y);
      }
  }
  if (x2 < 0) return;
  TBLBitmap whole;
  whole.Assign(&Bitmap);
  Bitmap.AssignRect(&whole, TRect{x1, y1, x2, y2}, false);
}

// A mask of the bitmap's size into its alpha channel.
void MaskToAlphaChannel(TBLMask& Mask, TBLBitmap& Bitmap) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (Mask.Width() != w || Mask.Height() != h || Mask.BitsPerPixel() != 8 || w < 1 || h < 1) return;
  TBLBitmap* alpha = Bitmap.AlphaChannel();
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(alpha->GetScanline(y), Mask.GetScanline(y), static_cast<size_t>(w));
  alpha->SyncFull();
}

// ---- Icon handles

// One bitmap of an icon handle as a DIB: its information header with the
// palette (the header block), and its rows.
struct THandleDib {
  gdi::BITMAPINFOHEADER Header;
  std::vector<gdi::RGBQUAD> Colors;
  std::vector<uint8_t> Bits;
  int64_t BlockSize() const { return 40 + 4 * static_cast<int64_t>(Colors.size()); }
};

// Describes Bitmap at the depth Colors asks for (2: 1 bit; up to 16: 4
// bits; up to 256: 32 bits) and fetches its rows. False when the bitmap
// cannot be read.
bool FetchHandleDib(gdi::HDC DC, gdi::HBITMAP Bitmap, int32_t ColorCount, THandleDib& Dib) {
  gdi::BITMAPINFOHEADER& h = Dib.Header;
  h = gdi::BITMAPINFOHEADER{};
  h.biBitCount = 0;
  if (gdi::GetDIBits(DC, Bitmap, 0, 0, nullptr, h, nullptr, gdi::DIB_RGB_COLORS) == 0) {
    gdi::DIBSECTIONINFO info;
    if (!gdi::GetDIBSectionInfo(Bitmap, info)) return false;
    h = gdi::BITMAPINFOHEADER{};
    h.biWidth = info.Width;
    h.biHeight = info.Height;
    h.biBitCount = info.BitCount;
  }
  if (ColorCount == 2) {
    h.biBitCount = 1;
  } else if (ColorCount >= 3 && ColorCount <= 16) {
    h.biBitCount = 4;
    h.biClrUsed = static_cast<uint32_t>(ColorCount);
  } else if (ColorCount >= 17 && ColorCount <= 256) {
    h.biBitCount = 32;
    h.biClrUsed = static_cast<uint32_t>(ColorCount);
  } else {
    h.biBitCount = static_cast<uint16_t>(h.biBitCount * std::max<uint16_t>(h.biPlanes, 1));
  }
  h.biPlanes = 1;
  // Rows come as plain RGB whatever the bitmap holds.
  h.biCompression = 0;
  h.biClrImportant = std::min(h.biClrImportant, h.biClrUsed);
  const int32_t height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  if (h.biWidth <= 0 || height <= 0) return false;
  const int64_t size = BitmapRowLength(h.biWidth, h.biBitCount, 32) * height;
  if (size <= 0 || size > UINT32_MAX) return false;
  h.biSizeImage = static_cast<uint32_t>(size);
  if (h.biBitCount <= 8) Dib.Colors.resize(h.biClrUsed != 0 ? h.biClrUsed : (size_t{1} << h.biBitCount));
  std::vector<gdi::RGBQUAD> table(256);
  Dib.Bits.assign(static_cast<size_t>(size), 0);
  if (gdi::GetDIBits(DC, Bitmap, 0, static_cast<uint32_t>(height), Dib.Bits.data(), h, table.data(),
                     gdi::DIB_RGB_COLORS) == 0)
    return false;
  for (size_t i = 0; i < Dib.Colors.size() && i < table.size(); ++i) Dib.Colors[i] = table[i];
  return true;
}

// The icon as a one-entry icon file: the colour bitmap at 32 bits and the
// mask at 1 bit. Nothing is written when the handle gives no colour bitmap.
void WriteIconHandle(gdi::HICON Icon, vcl::TStream& Stream) {
  gdi::ICONINFO info;
  if (!gdi::GetIconInfo(Icon, info)) return;
  struct TBitmapsGuard {
    gdi::ICONINFO& Info;
    ~TBitmapsGuard() {
      if (Info.hbmColor != nullptr) gdi::DeleteObject(Info.hbmColor);
      if (Info.hbmMask != nullptr) gdi::DeleteObject(Info.hbmMask);
    }
  } bitmaps{info};
  if (info.hbmColor == nullptr || info.hbmMask == nullptr) return;
  gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
  struct TDCGuard {
    gdi::HDC DC;
    ~TDCGuard() { gdi::DeleteDC(DC); }
  } dcGuard{dc};
  THandleDib colour, mask;
  if (!FetchHandleDib(dc, info.hbmMask, 2, mask) || !FetchHandleDib(dc, info.hbmColor, 256, colour)) return;

  const gdi::BITMAPINFOHEADER& h = colour.Header;
  const int64_t dataSize = colour.BlockSize() + static_cast<int64_t>(colour.Bits.size()) +
                           static_cast<int64_t>(mask.Bits.size());
  uint8_t dir[kDirHeaderSize + kDirEntrySize] = {};
  PutLE16(dir + 2, 1);
  PutLE16(dir + 4, 1);
  uint8_t* e = dir + kDirHeaderSize;
  e[0] = static_cast<uint8_t>(h.biWidth);
  e[1] = static_cast<uint8_t>(h.biHeight);
  PutLE16(e + 2, static_cast<uint32_t>(h.biPlanes * h.biBitCount));
  PutLE32(e + 8, static_cast<uint32_t>(dataSize));
  PutLE32(e + 12, kDirHeaderSize + kDirEntrySize);
  Stream.WriteBuffer(dir, sizeof dir);

  uint8_t ih[kInfoHeaderSize] = {};
  PutLE32(ih, kInfoHeaderSize);
  PutLE32(ih + 4, static_cast<uint32_t>(h.biWidth));
  PutLE32(ih + 8, static_cast<uint32_t>(h.biHeight * 2));
  PutLE16(ih + 12, h.biPlanes);
  PutLE16(ih + 14, h.biBitCount);
  PutLE32(ih + 16, h.biCompression);
  PutLE32(ih + 20, h.biSizeImage);
  PutLE32(ih + 24, static_cast<uint32_t>(h.biXPelsPerMeter));
  PutLE32(ih + 28, static_cast<uint32_t>(h.biYPelsPerMeter));
  PutLE32(ih + 32, h.biClrUsed);
  PutLE32(ih + 36, h.biClrImportant);
  Stream.WriteBuffer(ih, sizeof ih);
  for (const gdi::RGBQUAD& c : colour.Colors) {
    const uint8_t q[4] = {c.rgbBlue, c.rgbGreen, c.rgbRed, 0};
    Stream.WriteBuffer(q, 4);
  }
  Stream.WriteBuffer(colour.Bits.data(), static_cast<int64_t>(colour.Bits.size()));
  Stream.WriteBuffer(mask.Bits.data(), static_cast<int64_t>(mask.Bits.size()));
}

// The directory test shared by icons and cursors: the entry count when
// every entry passes, else -1.
int32_t ValidDirectoryCount(vcl::TStream& Stream, uint16_t Type) {
  TStreamPositionGuard guard(Stream);
  const int64_t start = guard.Start();
  if (Stream.Size() - start < 23) return -1;
  uint8_t header[kDirHeaderSize];
  if (!ReadExact(Stream, header, kDirHeaderSize)) return -1;
  const uint16_t count = GetLE16(header + 4);
  if (!DirectoryHeaderOf(header, Type) || count == 0) return -1;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t entry[16];
    if (!ReadExact(Stream, entry, 16)) return -1;
    const int64_t after = start + 6 + 16 * static_cast<int64_t>(i + 1);
    if (entry[3] != 0 || GetLE32(entry + 8) == 0 || static_cast<int64_t>(GetLE32(entry + 12)) < after) return -1;
  }
  return count;
}

}  // namespace

bool IsICOStream(vcl::TStream& Stream) { return ValidDirectoryCount(Stream, kIconType) > 0; }

int32_t ReadCURImageCount(vcl::TStream& Stream) { return ValidDirectoryCount(Stream, kCursorType); }

bool IsCURStream(vcl::TStream& Stream) { return ReadCURImageCount(Stream) >= 0; }

int32_t ReadICOImageCount(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t header[6];
  if (!ReadExact(Stream, header, 6)) return 0;
  return GetLE16(header + 4);
}

void ReadICOStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, int32_t Flag, bool ParamsOnly,
                   TBLMask*& Mask, TProgressRec& Progress, bool LastFlag) {
  const int32_t canvasMode = Flag;
  const bool ignoreAlpha = LastFlag;
  try {
    const int64_t start = Stream.Position();
    const int64_t streamSize = Stream.Size();
    TDirEntry entry;
    int32_t count = 1;
    bool smallEntries = true;  // some directory entry has a width byte
    if (!IOParams.IsResource()) {
      uint8_t header[kDirHeaderSize];
      if (!ReadExact(Stream, header, kDirHeaderSize)) return FailCutShort(Progress, "directory header");
      if (GetLE16(header) == 0x4D42) {
        // A plain bitmap under the icon's name.
        Stream.SetPosition(start);
        ReadBMPStream(Stream, Bitmap, streamSize - start, IOParams, Progress, ParamsOnly, false, Mask, ignoreAlpha);
        return;
      }
      // A cursor's directory is an icon's with hot spots in place of the
      // planes and bit count, which this read does not need: both load.
      if (!DirectoryHeaderOf(header, kIconType) && !DirectoryHeaderOf(header, kCursorType))
        return Fail(Progress, blfkNotThisFormat, "no icon directory", start);
      count = GetLE16(header + 4);
      const int32_t index = IOParams.ICO_ImageIndex();
      if (index < 0 || index >= count)
        return Fail(Progress, blfkNotSupported,
                    "no entry " + std::to_string(index) + " among " + std::to_string(count) + " entries");
      IOParams.SetImageCount(count);
      IOParams.ICO_Sizes().fill(TIOICOSize{0, 0});
      smallEntries = false;
      for (int32_t i = 0; i < std::min(count, kMaxRecordedEntries); ++i) {
        TDirEntry e;
        if (!ReadDirEntry(Stream, e)) return FailCutShort(Progress, "directory");
        if (e.Reserved != 0 && e.Width != e.Height) return Fail(Progress, blfkDamaged, "a directory entry with a reserved byte set");
        IOParams.ICO_Sizes()[i] = TIOICOSize{e.Width == 0 ? 256 : e.Width, e.Height == 0 ? 256 : e.Height};
        IOParams.ICO_BitCount()[i] =
            e.BitCount != 0 ? e.BitCount : e.ColorCount != 0 ? ColorCountBits(e.ColorCount) : 24;
        smallEntries |= e.Width != 0;
      }
      // The entries are fixed-size: the wanted one is read in place, so a
      // load of every entry reads the directory once, not once per entry.
      Stream.SetPosition(start + kDirHeaderSize + int64_t{kDirEntrySize} * index);
      if (!ReadDirEntry(Stream, entry)) return FailCutShort(Progress, "directory");
      // The entry's data has to hold at least its information header.
      if (start + static_cast<int64_t>(entry.Offset) + kInfoHeaderSize > streamSize)
        return Fail(Progress, blfkDamaged, "an entry's offset points past the file's end");
      Stream.SetPosition(start + entry.Offset);
    }

    uint8_t raw[kInfoHeaderSize];
    if (!ReadExact(Stream, raw, kInfoHeaderSize)) return FailCutShort(Progress, "entry header");
    if (std::memcmp(raw, kPNGSignature, sizeof kPNGSignature) == 0) {
      Stream.Seek(-kInfoHeaderSize, vcl::soCurrent);
      // A parameters-only read leaves the bitmap alone here as well: it may
      // be the picture on show.
      ReadPNGStream(Stream, Bitmap, IOParams, ParamsOnly || Bitmap == nullptr, Progress);
      IOParams.SetImageCount(count);
      IOParams.SetICO_Format(blifPNG);
      return;
    }
    IOParams.SetICO_Format(blifICO);
    TInfo info;
    ParseInfo(raw, info);
    if (IOParams.IsResource()) {
      IOParams.SetImageIndex(0);
      IOParams.ICO_Sizes()[0] = TIOICOSize{info.Width, info.Height / 2};
    }
    IOParams.UpdateDpi(info.XPelsPerMeter * 2.54 / 100, info.YPelsPerMeter * 2.54 / 100);

    int32_t bits = info.BitCount != 0 ? info.BitCount : entry.BitCount != 0 ? entry.BitCount
                                                                            : ColorCountBits(entry.ColorCount);
    if (bits <= 0) return Fail(Progress, blfkDamaged, "no bit depth");
    IOParams.SetBitsPerSample(bits > 8 ? 8 : bits);
    IOParams.SetSamplesPerPixel(bits > 8 ? (bits == 32 ? 4 : 3) : 1);

    int32_t width = 0, height = 0;
    if (!EntrySize(info, width, height)) return Fail(Progress, blfkDamaged, "an entry size out of range");
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.SetOriginalWidth(width);
    IOParams.SetOriginalHeight(height);

    TDecode D = StartDecode(Stream, IOParams, width, height, bits, IOParams.ICO_Background(),
                            StoredPaletteSize(info, bits));
    if (!IOParams.IsResource()) D.DeclaredEnd = start + static_cast<int64_t>(entry.Offset) + entry.Size;
    if (ParamsOnly || Bitmap == nullptr) {
      // An entry of a depth no load decodes is not described as readable.
      if (!DecodableBits(bits)) Fail(Progress, blfkNotSupported, std::to_string(bits) + " bits per pixel");
      return;
    }

    TBLPixelFormat format = bits == 1 && !D.TwoColours ? bl1g : bl24RGB;
    if (IOParams.NativePixelFormat()) {
      switch (bits) {
        case 1: format = D.TwoColours ? bl8p : bl1g; break;
        case 4:
        case 8: format = bl8p; break;
        case 24:
        case 32: format = bl24RGB; break;
        default: throw EBLException(ErrorCodeToMessage(10, 0));
      }
    }
    // An entry of a depth we do not decode would hand back pixels nobody
    // wrote.
    if (!DecodableBits(bits)) return Fail(Progress, blfkNotSupported, std::to_string(bits) + " bits per pixel");
    if (!EntryBacked(width, height, format, bits, !ignoreAlpha, streamSize - Stream.Position()))
      return FailBeyondBudget(Progress, width, height);
    Bitmap->RemoveAlphaChannel(false, 0);
    if (!Bitmap->Allocate(width, height, format, blNoFill, 255)) return FailNoMemory(Progress, width, height);
    if (format == bl8p) {
      for (int32_t i = 0; i < (1 << bits) && i < Bitmap->PaletteLength(); ++i) Bitmap->SetPalette(i, D.Palette[i]);
      Bitmap->SetPaletteUsed(1 << bits);
      D.Indices = true;
    }
    if (!ignoreAlpha) {
      PrepareMask(Mask, width, height);
      D.Mask = Mask;
    }
    // A cut file keeps the rows it had, for a viewer to show, and fails.
    const bool whole = DecodePixels(Stream, *Bitmap, D);
    if (!whole) FailCutShort(Progress, "pixels");
    if (!ignoreAlpha && Mask != nullptr && Mask->SyncFull()) FreeMask(Mask);

    // A large system icon may draw a small picture in the corner of its
    // 256 x 256 canvas.
    const bool oversized = bits == 32 && height == kOversizedHeight && !smallEntries && D.LowestAlphaRow >= 0 &&
                           D.LowestAlphaRow < kOversizedTopRows;
    if (oversized && canvasMode == 1)
      return Fail(Progress, blfkNotSupported, "a small picture on a large canvas, refused by the canvas setting");
    if (oversized && canvasMode == 2) {
      if (Mask != nullptr) {
        MaskToAlphaChannel(*Mask, *Bitmap);
        // The alpha is the bitmap's now; the mask would fit no pixel after
        // the crop.
        FreeMask(Mask);
      }
      CropToAlpha(*Bitmap);
    }
  } catch (const EBLException&) {
    throw;
  } catch (const std::exception& e) {
    // A stream or bitmap that fails under the reader ends the read as bad
    // input does.
    FailByException(Progress, e);
  }
}

bool IconHandleToBitmap(gdi::HICON Icon, TBLBitmap* Bitmap, int32_t Mode) {
  if (Bitmap == nullptr) return false;
  vcl::TMemoryStream stream;
  try {
    WriteIconHandle(Icon, stream);
  } catch (const std::exception&) {
    // What was written stays; the reader decides whether it is an icon.
  }
  stream.SetPosition(0);
  Bitmap->RemoveAlphaChannel(false, 0);
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TBLMask* mask = nullptr;
  ReadICOStream(stream, Bitmap, params, Mode, false, mask, progress, false);
  const std::unique_ptr<TBLMask> owned(mask);
  if (owned != nullptr) MaskToAlphaChannel(*owned, *Bitmap);
  return !aborting;
}

void ReadCURStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly, TBLMask*& Mask,
                   TProgressRec& Progress, bool LastFlag) {
  const bool ignoreAlpha = LastFlag;
  try {
    const int64_t start = Stream.Position();
    const int64_t streamSize = Stream.Size();
    TDirEntry entry;
    if (IOParams.IsResource()) {
      uint8_t hot[4];
      if (!ReadExact(Stream, hot, 4)) return FailCutShort(Progress, "hot spot");
      IOParams.SetCUR_XHotSpot(GetLE16(hot));
      IOParams.SetCUR_YHotSpot(GetLE16(hot + 2));
    } else {
      uint8_t header[kDirHeaderSize];
      if (!ReadExact(Stream, header, kDirHeaderSize)) return FailCutShort(Progress, "directory header");
      // An icon's directory has no hot spots to give.
      if (!DirectoryHeaderOf(header, kCursorType))
        return Fail(Progress, blfkNotThisFormat, "no cursor directory", start);
      const int32_t count = GetLE16(header + 4);
      const int32_t index = IOParams.CUR_ImageIndex();
      if (index < 0 || index >= count)
        return Fail(Progress, blfkNotSupported,
                    "no entry " + std::to_string(index) + " among " + std::to_string(count) + " entries");
      IOParams.SetImageCount(count);
      // As for icons: the wanted entry is read in place.
      Stream.SetPosition(start + kDirHeaderSize + int64_t{kDirEntrySize} * index);
      if (!ReadDirEntry(Stream, entry)) return FailCutShort(Progress, "directory");
      IOParams.SetCUR_XHotSpot(entry.Planes);
      IOParams.SetCUR_YHotSpot(entry.BitCount);
      if (start + static_cast<int64_t>(entry.Offset) + kInfoHeaderSize > streamSize)
        return Fail(Progress, blfkDamaged, "an entry's offset points past the file's end");
      Stream.SetPosition(start + entry.Offset);
    }

    uint8_t raw[kInfoHeaderSize];
    if (!ReadExact(Stream, raw, kInfoHeaderSize)) return FailCutShort(Progress, "entry header");
    TInfo info;
    ParseInfo(raw, info);
    // As for icons, the header decides the size.
    int32_t width = 0, height = 0;
    if (!EntrySize(info, width, height)) return Fail(Progress, blfkDamaged, "an entry size out of range");
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.SetOriginalWidth(width);
    IOParams.SetOriginalHeight(height);
    IOParams.SetSamplesPerPixel(1);
    IOParams.UpdateDpi(info.XPelsPerMeter * 2.54 / 100, info.YPelsPerMeter * 2.54 / 100);

    const int32_t bits = info.BitCount != 0 ? info.BitCount : ColorCountBits(entry.ColorCount);
    if (bits <= 0) return Fail(Progress, blfkDamaged, "no bit depth");
    IOParams.SetBitsPerSample(bits);

    // The palette the header lays out, whatever colour count the directory
    // gives.
    const int64_t paletteSize = StoredPaletteSize(info, bits);
    TDecode D = StartDecode(Stream, IOParams, width, height, bits, IOParams.CUR_Background(), paletteSize);
    if (!IOParams.IsResource()) D.DeclaredEnd = start + static_cast<int64_t>(entry.Offset) + entry.Size;
    if (ParamsOnly || Bitmap == nullptr) {
      if (!DecodableBits(bits)) Fail(Progress, blfkNotSupported, std::to_string(bits) + " bits per pixel");
      return;
    }

    // Black and white of one bit each stay bits; anything else is painted
    // in colour (a 1-bit cursor with a one-colour palette, or with two
    // colours, would not fit a 1-bit bitmap).
    const TBLPixelFormat format = paletteSize == 2 && bits == 1 && !D.TwoColours ? bl1g : bl24RGB;
    if (!DecodableBits(bits)) return Fail(Progress, blfkNotSupported, std::to_string(bits) + " bits per pixel");
    if (!EntryBacked(width, height, format, bits, !ignoreAlpha, streamSize - Stream.Position()))
      return FailBeyondBudget(Progress, width, height);
    Bitmap->RemoveAlphaChannel(false, 0);
    if (!Bitmap->Allocate(width, height, format, blNoFill, 255)) return FailNoMemory(Progress, width, height);
    if (!ignoreAlpha) {
      PrepareMask(Mask, width, height);
      D.Mask = Mask;
    }
    if (!DecodePixels(Stream, *Bitmap, D)) FailCutShort(Progress, "pixels");
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

bool LoadShellFileIcon(const std::string& FileName, TBLBitmap* Bitmap) {
  gdi::HICON icon = nullptr;
  try {
    icon = shell::LoadFileIcon(FileName);
  } catch (const std::exception&) {
    // A desktop database that cannot be read gives no icon.
  }
  const bool result = IconHandleToBitmap(icon, Bitmap, 0);
  if (icon != nullptr) gdi::DestroyIcon(icon);
  return result;
}

}  // namespace bl
