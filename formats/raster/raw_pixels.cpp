// Headerless raw pixels: the bitmap's own samples as bytes, or one text
// number per sample.
#include "formats/raster/raw_pixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/bit_helpers.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/text_helpers.h"
#include "params/buffered_streams.h"
#include "platform/rtl/streams.h"

namespace bl {

// Binary 16-bit and float samples are little-endian in the data: memory
// order on the hosts we build for.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr int32_t kBufferSize = 8192;
// Longest digit run a text sample may have; the character after it is lost.
constexpr size_t kMaxRun = 34;

enum TSampleKind { skByte, skWord, skFloat };

// What the bitmap and the parameters make of the data.
struct TLayout {
  int32_t Width = 0, Height = 0;
  int32_t Channels = 0;  // samples per pixel
  TSampleKind Kind = skByte;
  bool OneBit = false;   // bl1g: one text value per pixel, packed in the row
  int64_t FileRow = 0;   // bytes of one interleaved row in the data
  int64_t MemRow = 0;    // the bitmap's row length
  bool Planar = false;
  // Interleaved rows in the data hold red first where memory holds blue
  // first (bl24RGB), or the other way round (bl48RGB).
  bool SwapRows = false;
  int32_t Align = 8;
  TBLPixelFormat Format = blNull;
  int32_t PlaneMap[4] = {0, 1, 2, 3};  // plane k feeds channel PlaneMap[k]
};

int32_t SampleBytes(TSampleKind Kind) { return Kind == skByte ? 1 : (Kind == skWord ? 2 : 4); }

// False for what has no raw layout: no bitmap, no pixels, a format raw
// data does not carry, an alignment that is not a positive multiple of 8.
bool MakeLayout(TBLBitmap* Bitmap, TIOParams& Params, TLayout& L) {
  if (Bitmap == nullptr || Bitmap->Width() <= 0 || Bitmap->Height() <= 0) return false;
  const int32_t align = Params.BMPRAW_RowAlign();
  if (align <= 0 || align % 8 != 0) return false;
  L.Format = Bitmap->PixelFormat();
  switch (L.Format) {
    case bl1g: L.Channels = 1; L.OneBit = true; break;
    case bl8p:
    case bl8g: L.Channels = 1; break;
    case bl16g: L.Channels = 1; L.Kind = skWord; break;
    case bl24RGB: L.Channels = 3; break;
    case bl32f: L.Channels = 1; L.Kind = skFloat; break;
    case blCMYK: L.Channels = 4; break;
    case bl48RGB: L.Channels = 3; L.Kind = skWord; break;
    default: return false;
  }
  L.Width = Bitmap->Width();
  L.Height = Bitmap->Height();
  L.Align = align;
  L.MemRow = Bitmap->RowLen();
  L.FileRow = BitmapRowLength(L.Width, PixelFormatBitCount(L.Format), align);
  if (L.FileRow <= 0 || L.MemRow <= 0) return false;
  L.Planar = Params.BMPRAW_Planes() == plPlanar && (L.Format == bl24RGB || L.Format == blCMYK || L.Format == bl48RGB);
  const bool rgbData = Params.BMPRAW_ChannelOrder() == coRGB;
  if (L.Format == bl24RGB) L.SwapRows = rgbData;
  if (L.Format == bl48RGB) L.SwapRows = !rgbData;
  if (L.Planar && L.SwapRows)
    for (int32_t k = 0; k < 3; ++k) L.PlaneMap[k] = 2 - k;
  return true;
}

// Values in a row: one per pixel for bl1g, else one per sample.
int64_t RowValues(const TLayout& L) { return L.OneBit ? L.Width : int64_t{L.Width} * L.Channels; }

void SwapPixels(const TLayout& L, uint8_t* Row, int64_t Pixels) {
  if (!L.SwapRows || Pixels <= 0) return;
  if (L.Format == bl24RGB)
    SwapRB(Row, static_cast<int32_t>(Pixels));
  else
    SwapRB48(Row, static_cast<int32_t>(Pixels));
}

int32_t Percent(int64_t Done, int64_t Total) { return static_cast<int32_t>(Done * 100 / std::max<int64_t>(Total, 1)); }

// ---- Text samples -------------------------------------------------------------------

bool IsDec(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDec(c) || (c >= 'A' && c <= 'F'); }

class TTextIn {
public:
  TTextIn(vcl::TStream& Stream, bool Hex, bool Float) : fStream(Stream), fHex(Hex), fFloat(Float) {}

  // The next sample's value as an integer (low bits of a longer hex run).
  // False when the data holds no further number.
  bool NextInt(uint64_t& Value) {
    std::string run;
    if (!NextRun(run)) return false;
    if (fHex) {
      uint64_t v = 0;
      for (char c : run) v = (v << 4) | static_cast<uint64_t>(IsDec(c) ? c - '0' : c - 'A' + 10);
      Value = v;
    } else {
      Value = static_cast<uint32_t>(StrToIntDefA(run, 0));
    }
    return true;
  }

  bool NextFloat(float& Value) {
    std::string run;
    if (!NextRun(run)) return false;
    // Beyond the float range the value stops at the largest one.
    const double d = ParseAnsiFloatDef(run, 0);
    constexpr double kMax = std::numeric_limits<float>::max();
    Value = std::isnan(d) ? 0.0f : static_cast<float>(std::clamp(d, -kMax, kMax));
    return true;
  }

  // Steps over Count bytes of the data as they stand.
  bool Skip(int64_t Count) {
    if (Count <= 0) return true;
    if (fPending >= 0) {
      fPending = -1;
      --Count;
    }
    const int64_t left = fStream.Size() - fStream.Position();
    if (Count > left) return false;
    fStream.Seek(Count, vcl::soCurrent);
    return true;
  }

private:
  int Get() {
    if (fPending >= 0) {
      const int c = fPending;
      fPending = -1;
      return c;
    }
    uint8_t b;
    return fStream.Read(&b, 1) == 1 ? b : -1;
  }

  bool Starts(int c) {
    if (fHex) return IsHex(c);
    if (IsDec(c)) return true;
    if (!fFloat || (c != '-' && c != '+' && c != '.')) return false;
    // A sign or point begins a float only before a digit (or a point).
    const int next = Get();
    fPending = next;
    return IsDec(next) || (c != '.' && next == '.');
  }

  bool Continues(int c, const std::string& Run) {
    if (fHex) return IsHex(c);
    if (IsDec(c)) return true;
    if (!fFloat) return false;
    if (c == '.' || c == 'e' || c == 'E') return true;
    return (c == '-' || c == '+') && !Run.empty() && (Run.back() == 'e' || Run.back() == 'E');
  }

  bool NextRun(std::string& Run) {
    int c;
    do {
      c = Get();
      if (c < 0) return false;
    } while (!Starts(c));
    Run.assign(1, static_cast<char>(c));
    for (;;) {
      c = Get();
      if (c < 0) return true;
      if (Run.size() == kMaxRun || !Continues(c, Run)) return true;  // c is a separator, or lost
      Run += static_cast<char>(c);
    }
  }

  vcl::TStream& fStream;
  bool fHex, fFloat;
  int fPending = -1;
};

// Reads Count values of the layout's sample type into Dest (bits for a
// bl1g row); answers how many were read.
int64_t ReadTextValues(TTextIn& In, const TLayout& L, uint8_t* Dest, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i) {
    if (L.Kind == skFloat) {
      float f;
      if (!In.NextFloat(f)) return i;
      std::memcpy(Dest + i * 4, &f, 4);
      continue;
    }
    uint64_t v;
    if (!In.NextInt(v)) return i;
    if (L.OneBit) {
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (i & 7));
      if (v != 0)
        Dest[i >> 3] |= bit;
      else
        Dest[i >> 3] &= static_cast<uint8_t>(~bit);
    } else if (L.Kind == skWord) {
      const auto w = static_cast<uint16_t>(v);
      std::memcpy(Dest + i * 2, &w, 2);
    } else {
      Dest[i] = static_cast<uint8_t>(v);
    }
  }
  return Count;
}

void AppendHex(std::string& Out, uint32_t V) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[V & 15];
    V >>= 4;
  } while (V != 0);
  for (int i = n; i < 4; ++i) Out += '0';
  while (n > 0) Out += buf[--n];
}

void AppendFloat(std::string& Out, float F) {
  // Text that does not read back as a number would shift every later
  // sample: NaN becomes 0, infinities the largest finite values.
  if (std::isnan(F)) F = 0;
  if (std::isinf(F)) F = F > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  Out += FloatToAnsiStrPoint(F);
}

// Count values from Source as text lines.
void AppendTextValues(std::string& Out, const TLayout& L, bool Hex, const uint8_t* Source, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i) {
    if (L.Kind == skFloat) {
      float f;
      std::memcpy(&f, Source + i * 4, 4);
      AppendFloat(Out, f);
    } else {
      uint32_t v;
      if (L.OneBit) {
        v = (Source[i >> 3] >> (7 - (i & 7))) & 1;
      } else if (L.Kind == skWord) {
        uint16_t w;
        std::memcpy(&w, Source + i * 2, 2);
        v = w;
      } else {
        v = Source[i];
      }
      if (Hex)
        AppendHex(Out, v);
      else
        Out += std::to_string(v);
    }
    Out += '\n';
  }
}

// ---- Reading ------------------------------------------------------------------------

bool SkipBytes(vcl::TStream& Stream, int64_t Count) {
  if (Count <= 0) return true;
  if (Count > Stream.Size() - Stream.Position()) return false;
  Stream.Seek(Count, vcl::soCurrent);
  return true;
}

// False when the data ends before the image does.
bool ReadInterleaved(vcl::TStream& In, TTextIn* Text, TBLBitmap& Bitmap, const TLayout& L, TProgressRec& Progress) {
  const int64_t take = std::min(L.MemRow, L.FileRow);
  const int64_t values = RowValues(L);
  const int64_t pixelBytes = int64_t{L.Channels} * SampleBytes(L.Kind);
  const int64_t gap = L.FileRow - L.MemRow;
  int32_t last = -1;
  for (int32_t y = 0; y < L.Height; ++y) {
    // Padding between rows only: the last row needs none after it.
    if (y > 0 && gap > 0 && !(Text != nullptr ? Text->Skip(gap) : SkipBytes(In, gap))) return false;
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    if (Text == nullptr) {
      const int64_t got = std::max<int64_t>(In.Read(row, take), 0);
      SwapPixels(L, row, got / pixelBytes);
      if (got < take) return false;
    } else {
      const int64_t got = ReadTextValues(*Text, L, row, values);
      SwapPixels(L, row, got / L.Channels);
      if (got < values) return false;
    }
    DoProgressIfChanged(Progress, Percent(y + 1, L.Height), last);
  }
  return true;
}

// Each plane row goes to one channel of its bitmap row.
bool ReadPlanar(vcl::TStream& In, TTextIn* Text, TBLBitmap& Bitmap, const TLayout& L, TProgressRec& Progress) {
  const int32_t bps = SampleBytes(L.Kind);
  const int64_t need = int64_t{L.Width} * bps;
  const int64_t planeRow = BitmapRowLength(L.Width, bps * 8, L.Align);
  const int64_t pixelBytes = int64_t{L.Channels} * bps;
  std::vector<uint8_t> buffer(static_cast<size_t>(need));
  int32_t last = -1;
  DoProgressIfChanged(Progress, 0, last);
  for (int32_t k = 0; k < L.Channels; ++k) {
    const int64_t offset = int64_t{L.PlaneMap[k]} * bps;
    for (int32_t y = 0; y < L.Height; ++y) {
      if ((k > 0 || y > 0) && Text == nullptr && !SkipBytes(In, planeRow - need)) return false;
      const int64_t got = Text == nullptr ? std::max<int64_t>(In.Read(buffer.data(), need), 0) / bps
                                          : ReadTextValues(*Text, L, buffer.data(), L.Width);
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      for (int64_t x = 0; x < got; ++x)
        std::memcpy(row + x * pixelBytes + offset, buffer.data() + x * bps, static_cast<size_t>(bps));
      if (got < L.Width) return false;
    }
    DoProgressIfChanged(Progress, Percent(k + 1, L.Channels), last);
  }
  return true;
}

// ---- Writing ------------------------------------------------------------------------

void WriteZeros(vcl::TStream& Out, int64_t Count) {
  static const uint8_t kZeros[256] = {};
  while (Count > 0) {
    const int64_t n = std::min<int64_t>(Count, sizeof kZeros);
    Out.WriteBuffer(kZeros, n);
    Count -= n;
  }
}

void WriteInterleaved(vcl::TStream& Out, bool TextForm, bool Hex, TBLBitmap& Bitmap, const TLayout& L,
                      TProgressRec& Progress) {
  const int64_t take = std::min(L.MemRow, L.FileRow);
  const int64_t gap = L.FileRow - L.MemRow;
  // The caller's bitmap is never touched: rows that need their channels
  // exchanged are exchanged in a copy.
  std::vector<uint8_t> copy(L.SwapRows ? static_cast<size_t>(L.MemRow) : 0);
  std::string text;
  int32_t last = -1;
  for (int32_t y = 0; y < L.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    if (L.SwapRows) {
      std::memcpy(copy.data(), row, copy.size());
      SwapPixels(L, copy.data(), L.Width);
      row = copy.data();
    }
    if (TextForm) {
      text.clear();
      AppendTextValues(text, L, Hex, row, RowValues(L));
      Out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    } else {
      Out.WriteBuffer(row, take);
    }
    WriteZeros(Out, gap);
    DoProgressIfChanged(Progress, Percent(y + 1, L.Height), last);
  }
}

void WritePlanar(vcl::TStream& Out, bool TextForm, bool Hex, TBLBitmap& Bitmap, const TLayout& L,
                 TProgressRec& Progress) {
  const int32_t bps = SampleBytes(L.Kind);
  const int64_t need = int64_t{L.Width} * bps;
  const int64_t planeRow = BitmapRowLength(L.Width, bps * 8, L.Align);
  const int64_t pixelBytes = int64_t{L.Channels} * bps;
  std::vector<uint8_t> buffer(static_cast<size_t>(need));
  std::string text;
  int32_t last = -1;
  DoProgressIfChanged(Progress, 0, last);
  for (int32_t k = 0; k < L.Channels; ++k) {
    const int64_t offset = int64_t{L.PlaneMap[k]} * bps;
    for (int32_t y = 0; y < L.Height; ++y) {
      const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      for (int64_t x = 0; x < L.Width; ++x)
        std::memcpy(buffer.data() + x * bps, row + x * pixelBytes + offset, static_cast<size_t>(bps));
      if (TextForm) {
        text.clear();
        AppendTextValues(text, L, Hex, buffer.data(), L.Width);
        Out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
      } else {
        Out.WriteBuffer(buffer.data(), need);
        WriteZeros(Out, planeRow - need);
      }
    }
    DoProgressIfChanged(Progress, Percent(k + 1, L.Channels), last);
  }
}

}  // namespace

void ReadBMPRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TLayout layout;
  if (!MakeLayout(Bitmap, IOParams, layout) || IOParams.BMPRAW_HeaderSize() < 0) {
    Fail(Progress, blfkNotSupported, "this raw pixel layout");
    return;
  }
  const TIOBMPRAWDataFormat form = IOParams.BMPRAW_DataFormat();
  if (form == dfTextHex && layout.Kind == skFloat) throw EBLException("Format unsupported");
  try {
    TBLBufferedReadStream in(Stream, kBufferSize);
    bool whole = SkipBytes(in, IOParams.BMPRAW_HeaderSize());
    if (whole) {
      TTextIn text(in, form == dfTextHex, layout.Kind == skFloat);
      TTextIn* textIn = form == dfBinary ? nullptr : &text;
      whole = layout.Planar ? ReadPlanar(in, textIn, *Bitmap, layout, Progress)
                            : ReadInterleaved(in, textIn, *Bitmap, layout, Progress);
    }
    if (!whole) FailCutShort(Progress, "pixels");
  } catch (const std::exception& e) {
    // A stream that fails under the reader ends the read as short data does.
    FailByException(Progress, e);
  }
}

void WriteBMPRAWStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TLayout layout;
  if (!MakeLayout(Bitmap, IOParams, layout)) {
    // Nothing to write is no success.
    Fail(Progress, blfkNotSupported, "this raw pixel layout");
    return;
  }
  const TIOBMPRAWDataFormat form = IOParams.BMPRAW_DataFormat();
  try {
    TBLBufferedWriteStream out(Stream, kBufferSize);
    if (layout.Planar)
      WritePlanar(out, form != dfBinary, form == dfTextHex, *Bitmap, layout, Progress);
    else
      WriteInterleaved(out, form != dfBinary, form == dfTextHex, *Bitmap, layout, Progress);
    out.Flush();
  } catch (const std::exception& e) {
    // A stream that takes no more bytes ends the write, and says so.
    FailByException(Progress, e);
  }
}

}  // namespace bl
