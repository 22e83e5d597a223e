// The raw stream form of a bitmap (what layer records and the private
// clipboard format keep), the content hash and the quick content tests.
//
// Layout, little-endian: "TBLBITMAPRAW", version (Int32), N (Int32), N
// palette entries (B, G, R), Width, Height (Int32), PixelFormat (ordinal
// byte), Full (byte), PaletteUsed (Int32), BlackValue, WhiteValue (Double),
// the red, green and blue channel offsets (three Int32; forms of version
// 13609 and below hold 16 bytes there), EnableChannelOffset (byte),
// Contrast, BitAlignment (Int32), Height rows top first of
// BitmapRowLength(Width, bits, BitAlignment) bytes, HasAlpha (byte); with
// an alpha channel its Height rows of BitmapRowLength(Width, 8, 32) bytes
// and its Full byte.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "foundation/bit_helpers.h"
#include "foundation/hash_stream.h"
#include "platform/crypto/crypto.h"

namespace bl {

namespace {

using resample::TAccessGuard;

constexpr char kRawMagic[12] = {'T', 'B', 'L', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};
constexpr int32_t kRawVersion = 13610;
// Magic, version and N; then the fields from Width to BitAlignment.
constexpr int64_t kRawLeadBytes = 20;
constexpr int64_t kRawFieldBytes = 51;
// Older forms kept a fourth channel offset.
constexpr int32_t kRawLastLongOffsets = 13609;
// A palette never has more entries than an 8-bit index reaches.
constexpr int32_t kRawMaxPalette = 256;
// The alpha channel's rows are always stored at 32-bit alignment, the
// alignment every channel is made with.
constexpr int32_t kRawAlphaAlignment = 32;

static_assert(sizeof(TRGB) == 3, "palette entries are stored as three bytes");

// What SaveRawToBufferOrStream writes of a bitmap.
struct TRawLayout {
  int64_t RowLen = 0;
  int64_t AlphaRowLen = 0;
  bool HasAlpha = false;
  int64_t Total = 0;
};

// Where the raw form goes or comes from: Buffer when given (never beyond
// its BufferSize bytes), otherwise Stream.
class TRawCursor {
public:
  TRawCursor(uint8_t* Buffer, int64_t BufferSize, vcl::TStream* Stream)
      : fBuffer(Buffer), fBufferSize(Buffer != nullptr ? std::max<int64_t>(BufferSize, 0) : 0),
        fStream(Buffer != nullptr ? nullptr : Stream) {}

  bool HasTarget() const { return fBuffer != nullptr || fStream != nullptr; }
  vcl::TStream* Stream() const { return fStream; }
  // Bytes transferred so far.
  int64_t Done() const { return fDone; }

  // Bytes left to read; -1 when a stream cannot tell.
  int64_t Remaining() const {
    if (fBuffer != nullptr) return fBufferSize - fDone;
    if (fStream == nullptr) return 0;
    try {
      const int64_t position = fStream->Position();
      const int64_t size = fStream->Size();
      if (position < 0 || size < 0) return -1;
      return std::max<int64_t>(size - position, 0);
    } catch (const std::exception&) {
      return -1;
    }
  }

  bool RawWriteChunk(const void* Data, int64_t Count) {
    if (Count <= 0) return true;
    if (fBuffer != nullptr) {
      if (Count > fBufferSize - fDone) return false;
      std::memcpy(fBuffer + fDone, Data, static_cast<size_t>(Count));
      fDone += Count;
      return true;
    }
    if (fStream == nullptr) return false;
    const int64_t written = std::max<int64_t>(fStream->Write(Data, Count), 0);
    fDone += written;
    return written == Count;
  }

  bool RawReadChunk(void* Data, int64_t Count) {
    if (Count <= 0) return true;
    if (fBuffer != nullptr) {
      if (Count > fBufferSize - fDone) return false;
      std::memcpy(Data, fBuffer + fDone, static_cast<size_t>(Count));
      fDone += Count;
      return true;
    }
    if (fStream == nullptr) return false;
    const int64_t read = std::max<int64_t>(fStream->Read(Data, Count), 0);
    fDone += read;
    return read == Count;
  }

  // Passes over Count bytes of input.
  bool Skip(int64_t Count) {
    if (fBuffer != nullptr) {
      if (Count < 0 || Count > fBufferSize - fDone) return false;
      fDone += Count;
      return true;
    }
    uint8_t scratch[4096];
    while (Count > 0) {
      const int64_t n = std::min<int64_t>(Count, sizeof scratch);
      if (!RawReadChunk(scratch, n)) return false;
      Count -= n;
    }
    return true;
  }

  // The next Count bytes as memory, when the buffer or a memory stream has
  // them in one piece: the cursor moves past them and the caller copies
  // straight from or into them. nullptr otherwise (nothing moves).
  uint8_t* Direct(int64_t Count) {
    if (Count < 0) return nullptr;
    if (fBuffer != nullptr) {
      if (Count > fBufferSize - fDone) return nullptr;
      fDone += Count;
      return fBuffer + fDone - Count;
    }
    auto* memory = dynamic_cast<vcl::TCustomMemoryStream*>(fStream);
    if (memory == nullptr || memory->Memory() == nullptr) return nullptr;
    const int64_t position = memory->Position();
    if (position < 0 || Count > memory->Size() - position || memory->Seek(Count, vcl::soCurrent) < 0) return nullptr;
    fDone += Count;
    return static_cast<uint8_t*>(memory->Memory()) + position;
  }

  // Count zero bytes.
  bool WriteZeros(int64_t Count) {
    static const uint8_t kZeros[4096] = {};
    while (Count > 0) {
      const int64_t n = std::min<int64_t>(Count, sizeof kZeros);
      if (!RawWriteChunk(kZeros, n)) return false;
      Count -= n;
    }
    return true;
  }

  template <typename T>
  bool Put(const T& Value) {
    return RawWriteChunk(&Value, static_cast<int64_t>(sizeof(T)));
  }
  bool PutBool(bool Value) { return Put(static_cast<uint8_t>(Value ? 1 : 0)); }

  template <typename T>
  bool Get(T& Value) {
    return RawReadChunk(&Value, static_cast<int64_t>(sizeof(T)));
  }
  // A Boolean is 0 or 1; anything else means the reader has lost its place.
  bool GetBool(bool& Value) {
    uint8_t b = 0;
    if (!Get(b) || b > 1) return false;
    Value = b == 1;
    return true;
  }

private:
  uint8_t* fBuffer;
  int64_t fBufferSize;
  vcl::TStream* fStream;
  int64_t fDone = 0;
};

// Sizes of the form for Bitmap as it is now.
TRawLayout RawLayoutOf(TBLBitmap& Bitmap) {
  TRawLayout layout;
  const int32_t width = Bitmap.Width();
  const int32_t height = Bitmap.Height();
  layout.RowLen = BitmapRowLength(width, Bitmap.BitCount(), Bitmap.BitAlignment());
  layout.HasAlpha = Bitmap.HasAlphaChannel(false);
  layout.AlphaRowLen = layout.HasAlpha ? BitmapRowLength(width, 8, kRawAlphaAlignment) : 0;
  layout.Total = kRawLeadBytes + 3 * static_cast<int64_t>(Bitmap.PaletteLength()) + kRawFieldBytes +
                 layout.RowLen * height + 1;
  if (layout.HasAlpha) layout.Total += layout.AlphaRowLen * height + 1;
  return layout;
}

// Bytes of Height rows of RowLen; -1 when that does not fit in 64 bits.
int64_t RowsBytes(int64_t RowLen, int32_t Height) {
  int64_t bytes = 0;
  if (RowLen < 0 || Height < 0 || __builtin_mul_overflow(RowLen, static_cast<int64_t>(Height), &bytes)) return -1;
  return bytes;
}

// Whether the input still holds Count bytes (as far as it can tell).
bool Holds(const TRawCursor& In, int64_t Count) {
  const int64_t remaining = In.Remaining();
  return Count >= 0 && (remaining < 0 || remaining >= Count);
}

// The alpha values to write: the channel itself, or, when it is not bl8g at
// the image's size, a bl8g copy made to fit (held by Holder).
TBLBitmap* AlphaToWrite(TBLBitmap& Alpha, int32_t Width, int32_t Height, std::unique_ptr<TBLBitmap>& Holder) {
  if (Alpha.PixelFormat() == bl8g && Alpha.Width() == Width && Alpha.Height() == Height) return &Alpha;
  Holder = std::make_unique<TBLBitmap>();
  if (!Holder->Allocate(Width, Height, bl8g, 255, 255)) return nullptr;
  if (!Alpha.IsEmpty()) {
    ResampleToBitmap(&Alpha, Holder.get(), rfBilinear, nullptr, nullptr);
    if (Holder->PixelFormat() != bl8g) Holder->SetPixelFormat(bl8g);
  }
  Holder->SyncFull();
  return Holder.get();
}

// Writes Height rows of Source, Length bytes each: the pixel bytes from the
// storage, the rest zeros (padding never carries old memory into a file).
bool WriteRows(TRawCursor& Out, TBLBitmap& Source, int32_t Height, int64_t Length) {
  const int64_t pixels = std::min(BitmapRowLength(Source.Width(), Source.BitCount(), 8), Length);
  const int64_t total = RowsBytes(Length, Height);
  TAccessGuard access(&Source, {bldRead});
  // Straight into a buffer or memory stream that has the room: no call per
  // row through the stream.
  if (uint8_t* to = total >= 0 ? Out.Direct(total) : nullptr; to != nullptr) {
    for (int32_t y = 0; y < Height; ++y, to += Length) {
      const auto* row = static_cast<const uint8_t*>(Source.GetScanline(y));
      // The room is taken: a row that cannot be had leaves zeros and fails.
      if (row == nullptr) {
        std::memset(to, 0, static_cast<size_t>(Length) * static_cast<size_t>(Height - y));
        return false;
      }
      std::memcpy(to, row, static_cast<size_t>(pixels));
      std::memset(to + pixels, 0, static_cast<size_t>(Length - pixels));
    }
    return true;
  }
  for (int32_t y = 0; y < Height; ++y) {
    const void* row = Source.GetScanline(y);
    if (row == nullptr || !Out.RawWriteChunk(row, pixels) || !Out.WriteZeros(Length - pixels)) return false;
  }
  return true;
}

// Reads Height rows of StreamLength bytes into Target's rows: the smaller
// length is copied, the rest of a longer own row becomes zeros.
bool ReadRows(TRawCursor& In, TBLBitmap& Target, int32_t Height, int64_t StreamLength) {
  const int64_t own = Target.RowLen();
  const int64_t take = std::min(own, StreamLength);
  const int64_t total = RowsBytes(StreamLength, Height);
  TAccessGuard access(&Target, {bldWrite});
  if (const uint8_t* from = total >= 0 ? In.Direct(total) : nullptr; from != nullptr) {
    for (int32_t y = 0; y < Height; ++y, from += StreamLength) {
      auto* row = static_cast<uint8_t*>(Target.GetScanline(y));
      if (row == nullptr) return false;
      std::memcpy(row, from, static_cast<size_t>(take));
      if (own > take) std::memset(row + take, 0, static_cast<size_t>(own - take));
    }
    return true;
  }
  for (int32_t y = 0; y < Height; ++y) {
    auto* row = static_cast<uint8_t*>(Target.GetScanline(y));
    if (row == nullptr || !In.RawReadChunk(row, take) || !In.Skip(StreamLength - take)) return false;
    if (own > take) std::memset(row + take, 0, static_cast<size_t>(own - take));
  }
  return true;
}

// Feeds Hash with one bitmap (the image or its alpha channel); with
// WithPalette its palette follows.
void HashBitmapRows(TBLHashStream& Hash, TBLBitmap& Bitmap, int32_t SampleCount, bool WithPalette) {
  const int32_t width = Bitmap.Width();
  const int32_t height = Bitmap.Height();
  const int64_t pixels = BitmapRowLength(width, Bitmap.BitCount(), 8);
  if (height > 0 && pixels > 0) {
    TAccessGuard access(&Bitmap, {bldRead});
    if (SampleCount > 0) {
      const int64_t sx = std::max(width / SampleCount, 1);
      const int64_t sy = std::max(height / SampleCount, 1);
      for (int64_t k = 0; k < SampleCount; ++k) {
        const auto r = static_cast<int32_t>(k * sy % height);
        // A byte offset within the pixel bytes, whatever the pixel size: a
        // 1-bit row is narrower than its width in bytes.
        if (const auto* row = static_cast<const uint8_t*>(Bitmap.GetRow(r)); row != nullptr)
          Hash.Write(row + k * sx % pixels, 1);
        Bitmap.FreeRow(r);
      }
    } else {
      for (int32_t r = height - 1; r >= 0; --r) {
        if (const void* row = Bitmap.GetRow(r); row != nullptr) Hash.Write(row, pixels);
        Bitmap.FreeRow(r);
      }
    }
  }
  if (WithPalette && Bitmap.PaletteLength() > 0)
    Hash.Write(Bitmap.PaletteBuffer(), static_cast<int64_t>(Bitmap.PaletteLength()) * 3);
}

// True when Test holds for the pixel bytes of every row (an empty bitmap
// passes); Test gets a row and its pixel byte count.
template <typename TTest>
bool EveryRow(TBLBitmap& Bitmap, TTest Test) {
  const int64_t length = BitmapRowLength(Bitmap.Width(), Bitmap.BitCount(), 8);
  if (length <= 0) return true;
  TAccessGuard access(&Bitmap, {bldRead});
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    if (row == nullptr || !Test(row, length)) return false;
  }
  return true;
}

bool AllBytesAre(const uint8_t* Row, int64_t Length, uint8_t Value) {
  return std::all_of(Row, Row + Length, [Value](uint8_t v) { return v == Value; });
}

template <typename T>
bool GrayEnough(T R, T G, T B, int32_t Tolerance) {
  const int32_t rb = std::abs(static_cast<int32_t>(R) - static_cast<int32_t>(B));
  const int32_t bg = std::abs(static_cast<int32_t>(B) - static_cast<int32_t>(G));
  return rb <= Tolerance && bg <= Tolerance;
}

}  // namespace

// ---- Raw stream form

int64_t TBLBitmap::CalcRawSize() { return RawLayoutOf(*this).Total; }

int64_t TBLBitmap::SaveRawToBufferOrStream(void* Buffer, int64_t BufferSize, vcl::TStream* Stream,
                                           bool StreamHasSize) {
  const TRawLayout layout = RawLayoutOf(*this);
  // A buffer that cannot take all of it gets nothing.
  if (Buffer != nullptr && BufferSize < layout.Total) return 0;
  TRawCursor out(static_cast<uint8_t*>(Buffer), BufferSize, Stream);
  if (!out.HasTarget()) return 0;

  const int32_t width = Width();
  const int32_t height = Height();
  const int32_t paletteLength = PaletteLength();
  const bool header =
      out.RawWriteChunk(kRawMagic, sizeof kRawMagic) && out.Put(kRawVersion) && out.Put(paletteLength) &&
      out.RawWriteChunk(PaletteBuffer(), 3 * static_cast<int64_t>(paletteLength)) && out.Put(width) &&
      out.Put(height) && out.Put(static_cast<uint8_t>(PixelFormat())) && out.PutBool(fFull) &&
      out.Put(fPaletteUsed) && out.Put(fBlackValue) && out.Put(fWhiteValue) && out.Put(fChannelOffset) &&
      out.PutBool(fEnableChannelOffset) && out.Put(fContrast) && out.Put(fBitAlignment);
  if (!header) return out.Done();

  // The stream grows once to hold everything still to come, not row by
  // row. A stream that cannot grow is simply written to.
  if (vcl::TStream* stream = out.Stream(); stream != nullptr && StreamHasSize) {
    try {
      const int64_t position = stream->Position();
      const int64_t needed = position + (layout.Total - out.Done());
      if (position >= 0 && stream->Size() < needed) {
        stream->SetSize(needed);
        stream->SetPosition(position);
      }
    } catch (const std::exception&) {
    }
  }

  if (!WriteRows(out, *this, height, layout.RowLen) || !out.PutBool(layout.HasAlpha)) return out.Done();
  if (layout.HasAlpha) {
    std::unique_ptr<TBLBitmap> holder;
    TBLBitmap* alpha = AlphaToWrite(*fAlphaChannel, width, height, holder);
    if (alpha == nullptr || !WriteRows(out, *alpha, height, layout.AlphaRowLen) || !out.PutBool(alpha->Full()))
      return out.Done();
  }
  return out.Done();
}

bool TBLBitmap::LoadRawFromBufferOrStream(const void* Buffer, int64_t BufferSize, vcl::TStream* Stream) {
  // Whatever goes wrong, the caller never sees part of an image.
  struct TEmptyOnFailure {
    TBLBitmap& Bitmap;
    bool Succeeded = false;
    ~TEmptyOnFailure() {
      if (Succeeded) return;
      Bitmap.FreeImage(true);
      Bitmap.Changed();
    }
  } guard{*this};

  TRawCursor in(static_cast<uint8_t*>(const_cast<void*>(Buffer)), BufferSize, Stream);
  char magic[sizeof kRawMagic];
  int32_t version = 0;
  int32_t count = 0;
  if (!in.RawReadChunk(magic, sizeof magic) || std::memcmp(magic, kRawMagic, sizeof magic) != 0 ||
      !in.Get(version) || version < 0 || !in.Get(count) || count < 0 || count > kRawMaxPalette)
    return false;
  std::vector<TRGB> palette(static_cast<size_t>(count));
  int32_t width = 0, height = 0, paletteUsed = 0, contrast = 0, alignment = 0;
  uint8_t format = 0;
  bool full = false, enableOffsets = false;
  double blackValue = 0, whiteValue = 0;
  int32_t offsets[4] = {};
  const int64_t offsetBytes = version <= kRawLastLongOffsets ? 16 : 12;
  if (!in.RawReadChunk(palette.data(), 3 * static_cast<int64_t>(count)) || !in.Get(width) || !in.Get(height) ||
      !in.Get(format) || !in.GetBool(full) || !in.Get(paletteUsed) || !in.Get(blackValue) || !in.Get(whiteValue) ||
      !in.RawReadChunk(offsets, offsetBytes) || !in.GetBool(enableOffsets) || !in.Get(contrast) ||
      !in.Get(alignment))
    return false;
  if (width <= 0 || height <= 0 || format <= blNull || format > bl32RGB || paletteUsed < 0 ||
      paletteUsed > kRawMaxPalette || !std::isfinite(blackValue) || !std::isfinite(whiteValue) || alignment <= 0 ||
      alignment % 8 != 0)
    return false;
  const auto pixelFormat = static_cast<TBLPixelFormat>(format);
  const int64_t rowLen = BitmapRowLength(width, PixelFormatBitCount(pixelFormat), alignment);
  const int64_t rowsBytes = RowsBytes(rowLen, height);
  // The rows and the HasAlpha byte must be there before any storage is
  // taken for them.
  if (rowsBytes < 0 || rowsBytes == INT64_MAX || !Holds(in, rowsBytes + 1)) return false;

  // Rows at another alignment would be copied over by SetBitAlignment only
  // to be overwritten.
  if (alignment != BitAlignment()) FreeImage(true);
  SetBitAlignment(alignment);
  try {
    if (!Allocate(width, height, pixelFormat, blNoFill, 255)) return false;
  } catch (const EBLException&) {
    // The storage does not take this format (a run-time bitmap).
    return false;
  }
  if (Width() != width || Height() != height || PixelFormat() != pixelFormat) return false;
  if (!ReadRows(in, *this, height, rowLen)) return false;

  bool hasAlpha = false;
  if (!in.GetBool(hasAlpha)) return false;
  if (hasAlpha) {
    const int64_t alphaRowLen = BitmapRowLength(width, 8, kRawAlphaAlignment);
    const int64_t alphaBytes = RowsBytes(alphaRowLen, height);
    if (alphaBytes < 0 || alphaBytes == INT64_MAX || !Holds(in, alphaBytes + 1)) return false;
    if (fAlphaChannel != nullptr && (fAlphaChannel->PixelFormat() != bl8g || fAlphaChannel->Width() != width ||
                                     fAlphaChannel->Height() != height))
      fAlphaChannel.reset();
    TBLBitmap* alpha = AlphaChannel();
    bool alphaFull = false;
    if (alpha == nullptr || alpha->Width() != width || alpha->Height() != height ||
        !ReadRows(in, *alpha, height, alphaRowLen) || !in.GetBool(alphaFull))
      return false;
    alpha->SetFull(alphaFull);
  } else {
    fAlphaChannel.reset();
  }

  if (count > 0 || pixelFormat == bl8p) {
    // An index image keeps 256 entries whatever the form held.
    if (pixelFormat == bl8p && palette.size() < 256) palette.resize(256);
    fRGBPalette = std::move(palette);
    SyncTBitmapPalette();
  } else {
    fRGBPalette.clear();
  }
  fFull = full;
  fPaletteUsed = paletteUsed;
  fBlackValue = blackValue;
  fWhiteValue = whiteValue;
  std::copy(offsets, offsets + 3, fChannelOffset);
  fEnableChannelOffset = enableOffsets;
  fContrast = contrast;
  guard.Succeeded = true;
  SetModified(false);
  return true;
}

// ---- Hashing

void TBLBitmap::GetHash(int32_t Algorithm, int32_t SampleCount, std::string& Hash, bool IncludeAlpha) {
  // No algorithm identifier is wider than 16 bits; 0 is none, refused by
  // the stream with its own message.
  const auto algorithm = static_cast<uint16_t>(Algorithm >= 0 && Algorithm <= 0xFFFF ? Algorithm : 0);
  TBLHashStream hash(algorithm, false);
  const bool withPalette = PixelFormat() == bl8p;
  HashBitmapRows(hash, *this, SampleCount, withPalette);
  if (IncludeAlpha && fAlphaChannel != nullptr) HashBitmapRows(hash, *fAlphaChannel, SampleCount, withPalette);
  Hash = hash.GetHash();
}

bool TBLBitmap::Equals(TBLBitmap* Bitmap) {
  if (Bitmap == this) return true;
  if (Bitmap == nullptr || !IsSize(Bitmap->Width(), Bitmap->Height(), Bitmap->PixelFormat())) return false;
  const bool alpha = HasAlphaChannel(false);
  if (alpha != Bitmap->HasAlphaChannel(false)) return false;
  std::string mine, theirs;
  GetHash(crypto::CALG_MD5, 0, mine, false);
  Bitmap->GetHash(crypto::CALG_MD5, 0, theirs, false);
  if (mine != theirs) return false;
  if (!alpha) return true;
  fAlphaChannel->GetHash(crypto::CALG_MD5, 0, mine, false);
  Bitmap->fAlphaChannel->GetHash(crypto::CALG_MD5, 0, theirs, false);
  return mine == theirs;
}

// ---- Content tests

bool TBLBitmap::SyncFull() {
  fFull = EveryRow(*this, [](const uint8_t* Row, int64_t Length) { return AllBytesAre(Row, Length, 255); });
  return fFull;
}

bool TBLBitmap::IsAllBlack() {
  return EveryRow(*this, [](const uint8_t* Row, int64_t Length) { return AllBytesAre(Row, Length, 0); });
}

bool TBLBitmap::IsBlank() {
  if (IsEmpty()) return true;
  uint8_t first = 0;
  {
    TAccessGuard access(this, {bldRead});
    const auto* row = static_cast<const uint8_t*>(GetScanline(0));
    if (row == nullptr) return false;
    first = row[0];
  }
  return EveryRow(*this, [first](const uint8_t* Row, int64_t Length) { return AllBytesAre(Row, Length, first); });
}

bool TBLBitmap::IsGrayScale(int32_t Tolerance) {
  const TBLPixelFormat format = PixelFormat();
  if (format == bl8p) {
    const TRGB* palette = PaletteBuffer();
    for (int32_t i = 0; i < PaletteLength(); ++i)
      if (!GrayEnough(palette[i].r, palette[i].g, palette[i].b, Tolerance)) return false;
    return true;
  }
  if (format != bl24RGB && format != bl32RGB && format != bl48RGB) return true;
  const int32_t width = Width();
  return EveryRow(*this, [format, width, Tolerance](const uint8_t* Row, int64_t) {
    for (int32_t x = 0; x < width; ++x) {
      bool gray = true;
      if (format == bl24RGB) {
        TRGB p;
        std::memcpy(&p, Row + static_cast<int64_t>(x) * 3, sizeof p);
        gray = GrayEnough(p.r, p.g, p.b, Tolerance);
      } else if (format == bl32RGB) {
        TRGBA p;
        std::memcpy(&p, Row + static_cast<int64_t>(x) * 4, sizeof p);
        gray = GrayEnough(p.r, p.g, p.b, Tolerance);
      } else {
        TRGB48 p;
        std::memcpy(&p, Row + static_cast<int64_t>(x) * 6, sizeof p);
        gray = GrayEnough(p.r, p.g, p.b, Tolerance);
      }
      if (!gray) return false;
    }
    return true;
  });
}

}  // namespace bl
