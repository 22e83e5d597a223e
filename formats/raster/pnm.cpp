#include "formats/raster/pnm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/failure.h"
#include "foundation/bit_helpers.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/text_helpers.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// A token longer than this is kept cut (the rest is read and dropped), so
// that a crafted file cannot grow one string without limit.
constexpr size_t kMaxTokenLength = 65536;
// The probe looks at the start of a file only; headers are a few lines.
constexpr int64_t kProbeBudget = 1 << 20;
// How far a bitmap may outgrow the data behind its header: rows are padded
// to 4 bytes (a 1-pixel row of one byte takes four), and a grey sample
// widens to three channels.
constexpr int64_t kMaxExpansion = 4;
// What a header alone may claim: more lets a few bytes of a tall, thin
// picture cost seconds of rows (and wireless bitmaps are small pictures).
constexpr int64_t kUnbacked = int64_t{1} << 20;

// Hands out a stream's bytes one at a time through a block buffer; Sync
// puts the stream right after the last byte handed out.
class TPXMByteReader {
public:
  TPXMByteReader(vcl::TStream& Stream, size_t BufferSize, int64_t Budget = -1)
      : fStream(Stream), fBuffer(BufferSize), fBase(Stream.Position()), fBudget(Budget) {}

  int Get() {
    if (fNext == fEnd && !Fill()) return -1;
    return fBuffer[fNext++];
  }
  // Only right after a Get that returned a byte.
  void Unget() { --fNext; }
  int64_t Position() const { return fBase + static_cast<int64_t>(fNext); }
  void Sync() { fStream.SetPosition(Position()); }

private:
  bool Fill() {
    fBase += static_cast<int64_t>(fEnd);
    fNext = fEnd = 0;
    int64_t want = static_cast<int64_t>(fBuffer.size());
    if (fBudget >= 0) {
      want = std::min(want, fBudget - fConsumed);
      if (want <= 0) return false;
    }
    const int64_t got = fStream.Read(fBuffer.data(), want);
    if (got <= 0) return false;
    fEnd = static_cast<size_t>(got);
    fConsumed += got;
    return true;
  }

  vcl::TStream& fStream;
  std::vector<uint8_t> fBuffer;
  size_t fNext = 0;
  size_t fEnd = 0;
  int64_t fBase;  // stream position of fBuffer[0]
  int64_t fBudget;
  int64_t fConsumed = 0;
};

bool IsTokenChar(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads one token and returns the byte that ended it (-1 at the end of
// the data). A "#" right after a word is left for the next token: netpbm
// allows comments anywhere in the header, also glued to a number.
int ReadToken(TPXMByteReader& Reader, std::string& Token) {
  Token.clear();
  int c = Reader.Get();
  while (c >= 0 && !IsTokenChar(c) && c != '#') c = Reader.Get();
  if (c < 0) return -1;
  if (c == '#') {
    std::string text;
    for (c = Reader.Get(); c >= 0 && c != '\n' && c != '\r'; c = Reader.Get())
      if (text.size() < kMaxTokenLength) text += static_cast<char>(c);
    Token = "#" + TrimA(text);
    return c;
  }
  for (; c >= 0 && IsTokenChar(c); c = Reader.Get())
    if (Token.size() < kMaxTokenLength) Token += static_cast<char>(c);
  if (c == '#') Reader.Unget();
  return c;
}

bool IsComment(const std::string& Token) { return !Token.empty() && Token[0] == '#'; }

bool IsPXMMagic(const std::string& Token) {
  return Token.size() == 2 && Token[0] == 'P' && Token[1] >= '1' && Token[1] <= '6';
}

int32_t HeaderNumber(const std::string& Token) { return StrToIntDefA(Token, -1); }

// Counts one row done and reports it; false when the caller asked to stop.
bool RowDone(TProgressRec& Progress, int32_t Height) {
  ++Progress.val;
  return DoProgress(Progress, static_cast<int32_t>(int64_t{Progress.val} * 100 / Height));
}

// Sample value v of 0..MaxVal as 0..Top, truncated; values above the
// maximum (a damaged file) count as the maximum.
template <typename T>
std::vector<T> ScaleTable(int32_t MaxVal, uint32_t Top) {
  std::vector<T> table(static_cast<size_t>(MaxVal) + 1);
  for (uint32_t v = 0; v <= static_cast<uint32_t>(MaxVal); ++v)
    table[v] = static_cast<T>(uint64_t{v} * Top / static_cast<uint32_t>(MaxVal));
  return table;
}

template <typename T>
T Scaled(const std::vector<T>& Table, uint32_t v) {
  return Table[std::min<size_t>(v, Table.size() - 1)];
}

struct TPXMHeader {
  std::string Magic;
  int32_t Width = -1;
  int32_t Height = -1;
  int32_t MaxVal = -1;
};

// Reads the header; comments go to Comments. The reader is left on the
// first byte of the pixel data.
void ReadHeader(TPXMByteReader& Reader, int64_t Size, TPXMHeader& Header, vcl::TStringList* Comments) {
  std::string token;
  int field = 0;  // 0 magic, 1 width, 2 height, 3 maximum value
  int last = 0;
  auto addComment = [&](const std::string& t) {
    if (Comments != nullptr) Comments->Add(t.substr(1));
  };
  while (Reader.Position() < Size) {
    last = ReadToken(Reader, token);
    if (token.empty()) break;
    if (IsComment(token)) {
      addComment(token);
      continue;
    }
    if (field == 0) {
      Header.Magic = token;
      if (Header.Magic == "P1" || Header.Magic == "P4") Header.MaxVal = 1;
    } else if (field == 1) {
      Header.Width = HeaderNumber(token);
    } else if (field == 2) {
      Header.Height = HeaderNumber(token);
    } else {
      Header.MaxVal = HeaderNumber(token);
    }
    ++field;
    const bool bitmap = Header.Magic == "P1" || Header.Magic == "P4";
    if (field == 4 || (field == 3 && bitmap)) {
      // The data starts after the byte that ends the last field; a
      // comment glued to it runs to the line end first.
      if (last == '#') {
        ReadToken(Reader, token);
        addComment(token);
      }
      return;
    }
  }
  // The header ended early: what was not read stays invalid.
  if (field < 2) Header.Width = -1;
  if (field < 3) Header.Height = -1;
  if (field < 4 && Header.Magic != "P1" && Header.Magic != "P4") Header.MaxVal = -1;
}

// ---- Pixel data

// The rows a reader did not get to are cleared, not left as the memory
// came.
void ClearRows(TBLBitmap& Bitmap, int32_t FromRow) {
  const size_t length = static_cast<size_t>(Bitmap.RowLen());
  for (int32_t y = std::max(FromRow, 0); y < Bitmap.Height(); ++y) std::memset(Bitmap.GetScanline(y), 0, length);
}

void ClearRowTail(void* Row, int64_t From, int64_t Length) {
  if (From < Length) std::memset(static_cast<uint8_t*>(Row) + From, 0, static_cast<size_t>(Length - From));
}

// P1: "0" is a white pixel, "1" a black one; comments and other
// characters are skipped. Returns the first row not filled; Short tells
// that the data ended first.
int32_t ReadPlainBitmap(TPXMByteReader& Reader, TBLBitmap& Bitmap, TProgressRec& Progress, bool& Short) {
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  for (int32_t y = 0; y < height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    std::memset(row, 0, static_cast<size_t>(Bitmap.RowLen()));
    for (int32_t x = 0; x < width;) {
      int c = Reader.Get();
      if (c < 0) {
        Short = true;
        return y + 1;
      }
      if (c == '#') {
        while (c >= 0 && c != '\n' && c != '\r') c = Reader.Get();
      } else if (c == '0' || c == '1') {
        if (c == '0') row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        ++x;
      }
    }
    if (!RowDone(Progress, height)) return y + 1;
  }
  return height;
}

// P2 and P3: one token per sample; comments between samples are skipped.
int32_t ReadPlainSamples(TPXMByteReader& Reader, TBLBitmap& Bitmap, int32_t MaxVal, bool Color,
                         TProgressRec& Progress, bool& Short) {
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  const std::vector<uint8_t> table = ScaleTable<uint8_t>(MaxVal, 255);
  std::string token;
  auto next = [&](uint8_t& Value) {
    do ReadToken(Reader, token);
    while (IsComment(token));
    if (token.empty()) return false;
    const int32_t v = StrToIntDefA(token, 0);
    Value = Scaled(table, static_cast<uint32_t>(std::max(v, 0)));
    return true;
  };
  for (int32_t y = 0; y < height; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int64_t x = 0; x < width; ++x) {
      uint8_t r, g, b;
      bool ok = next(r);
      if (ok && Color) ok = next(g) && next(b);
      if (!ok) {
        ClearRowTail(row, x * 3, Bitmap.RowLen());
        Short = true;
        return y + 1;
      }
      if (!Color) g = b = r;
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
    if (!RowDone(Progress, height)) return y + 1;
  }
  return height;
}

// The raw forms: the stream is read in blocks of whole rows (one read per
// row costs more than the pixels on large images), and Convert(Row, In)
// turns each file row In into the bitmap row. A row cut short is read as
// far as it goes, with zeros after, and Short is set.
template <typename Convert>
int32_t ReadRawRows(vcl::TStream& Stream, TBLBitmap& Bitmap, int64_t RowBytes, TProgressRec& Progress, bool& Short,
                    Convert&& ConvertRow) {
  constexpr int64_t kBlockBytes = 256 * 1024;
  const int32_t height = Bitmap.Height();
  const int64_t rowsPerBlock = std::clamp<int64_t>(kBlockBytes / RowBytes, 1, height);
  std::vector<uint8_t> block(static_cast<size_t>(rowsPerBlock * RowBytes));
  for (int32_t y = 0; y < height;) {
    const int64_t rows = std::min<int64_t>(rowsPerBlock, height - y);
    const int64_t want = rows * RowBytes;
    const int64_t got = std::max<int64_t>(Stream.Read(block.data(), want), 0);
    if (got < want) std::memset(block.data() + got, 0, static_cast<size_t>(want - got));
    const int64_t present = (got + RowBytes - 1) / RowBytes;
    for (int64_t i = 0; i < present; ++i, ++y) {
      ConvertRow(static_cast<uint8_t*>(Bitmap.GetScanline(y)), block.data() + i * RowBytes);
      if (!RowDone(Progress, height)) return y + 1;
    }
    if (got < want) {
      Short = true;
      return y;
    }
  }
  return height;
}

void ReadPixels(vcl::TStream& Stream, TPXMByteReader& Reader, TBLBitmap& Bitmap, const TPXMHeader& Header,
                bool Native, TProgressRec& Progress) {
  const int32_t width = Bitmap.Width();
  const int32_t m = Header.MaxVal;
  int32_t done = 0;
  bool shortData = false;
  switch (Header.Magic[1]) {
    case '1':
      done = ReadPlainBitmap(Reader, Bitmap, Progress, shortData);
      Reader.Sync();
      break;
    case '2':
    case '3':
      done = ReadPlainSamples(Reader, Bitmap, m, Header.Magic[1] == '3', Progress, shortData);
      Reader.Sync();
      break;
    case '4': {
      Reader.Sync();
      const int64_t rowBytes = (int64_t{width} + 7) / 8;
      // PBM's 1 is black, the bitmap's 1 white.
      done = ReadRawRows(Stream, Bitmap, rowBytes, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
        for (int64_t i = 0; i < rowBytes; ++i) Row[i] = static_cast<uint8_t>(~In[i]);
      });
      break;
    }
    case '5': {
      Reader.Sync();
      if (m < 256) {
        const std::vector<uint8_t> table = ScaleTable<uint8_t>(m, 255);
        done = ReadRawRows(Stream, Bitmap, width, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          for (int64_t x = 0; x < width; ++x) std::memset(Row + 3 * x, Scaled(table, In[x]), 3);
        });
      } else if (Native) {
        const std::vector<uint16_t> table = ScaleTable<uint16_t>(m, 65535);
        done = ReadRawRows(Stream, Bitmap, int64_t{width} * 2, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          auto* out = reinterpret_cast<uint16_t*>(Row);
          for (int64_t x = 0; x < width; ++x) out[x] = Scaled(table, GetBE16(In + 2 * x));
        });
      } else {
        const std::vector<uint8_t> table = ScaleTable<uint8_t>(m, 255);
        done = ReadRawRows(Stream, Bitmap, int64_t{width} * 2, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          for (int64_t x = 0; x < width; ++x) std::memset(Row + 3 * x, Scaled(table, GetBE16(In + 2 * x)), 3);
        });
      }
      break;
    }
    default: {  // '6'
      Reader.Sync();
      const int64_t samples = int64_t{width} * 3;
      if (m == 255) {
        done = ReadRawRows(Stream, Bitmap, samples, Progress, shortData,
                           [&](uint8_t* Row, const uint8_t* In) { CopySwapRB(Row, In, width); });
      } else if (m < 256) {
        const std::vector<uint8_t> table = ScaleTable<uint8_t>(m, 255);
        done = ReadRawRows(Stream, Bitmap, samples, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          for (int64_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) Row[3 * x + 2 - c] = Scaled(table, In[3 * x + c]);
        });
      } else if (Native) {
        // bl48RGB keeps red, green, blue in file order.
        const std::vector<uint16_t> table = ScaleTable<uint16_t>(m, 65535);
        done = ReadRawRows(Stream, Bitmap, samples * 2, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          auto* out = reinterpret_cast<uint16_t*>(Row);
          for (int64_t i = 0; i < samples; ++i) out[i] = Scaled(table, GetBE16(In + 2 * i));
        });
      } else {
        const std::vector<uint8_t> table = ScaleTable<uint8_t>(m, 255);
        const bool highByte = m == 65535;
        done = ReadRawRows(Stream, Bitmap, samples * 2, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          for (int64_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
              const uint8_t* s = In + 6 * x + 2 * c;
              Row[3 * x + 2 - c] = highByte ? s[0] : Scaled(table, GetBE16(s));
            }
        });
      }
      break;
    }
  }
  ClearRows(Bitmap, done);
  // A cut file is a failed load; the rows it had stay for a viewer to show.
  if (shortData) FailCutShort(Progress, "pixels");
}

}  // namespace

// ---- Tokens and probe

void ReadPXMToken(vcl::TStream& Stream, std::string& Token) {
  TPXMByteReader reader(Stream, 64);
  ReadToken(reader, Token);
  reader.Sync();
}

bool IsPXMStream(vcl::TStream& Stream, bool Quick) {
  TStreamPositionGuard guard(Stream);
  if (Quick && Stream.Size() - guard.Start() > 2) {
    char magic[2];
    if (!ReadExact(Stream, magic, 2)) return false;
    Stream.SetPosition(guard.Start());
    if (!IsPXMMagic(std::string(magic, 2))) return false;
  }
  TPXMByteReader reader(Stream, 4096, kProbeBudget);
  std::string token, magic;
  int32_t width = -1, height = -1;
  int field = 0;  // 0 magic, 1 width, 2 height, 3 maximum value
  for (int i = 0; i < 501; ++i) {
    ReadToken(reader, token);
    if (token.empty()) break;
    if (IsComment(token)) continue;
    if (field == 0) {
      magic = token;
      if (!IsPXMMagic(magic)) break;
    } else if (field == 1) {
      width = HeaderNumber(token);
    } else if (field == 2) {
      height = HeaderNumber(token);
      if (magic == "P1" || magic == "P4") break;
    } else {
      break;  // the maximum value ends the header
    }
    ++field;
  }
  return width > 0 && height > 0;
}

// ---- PNM

void ReadPXMStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly) {
  try {
    IOParams.PXM_Comments()->Clear();
    const int64_t size = Stream.Size();
    TPXMByteReader reader(Stream, 65536);
    TPXMHeader header;
    ReadHeader(reader, size, header, IOParams.PXM_Comments());
    // A maximum value of 0 would divide by zero, one above 65535 does not
    // fit the 16-bit samples.
    if (!IsPXMMagic(header.Magic) || header.Width <= 0 || header.Height <= 0 || header.MaxVal < 1 ||
        header.MaxVal > 65535) {
      if (!IsPXMMagic(header.Magic))
        Fail(Progress, blfkNotThisFormat, "no P1 to P6 magic number");
      else
        Fail(Progress, blfkDamaged,
             "size " + PixelSizeText(header.Width, header.Height) + " or maximum " + std::to_string(header.MaxVal) +
                 " out of range");
      return;
    }
    const char kind = header.Magic[1];
    const bool wide = header.MaxVal > 255;
    const bool native = IOParams.NativePixelFormat();
    TBLPixelFormat format = bl24RGB;
    int32_t bitsPerSample = wide ? 16 : 8;
    int32_t samples = 1;
    switch (kind) {
      case '1':
      case '4':
        format = bl1g;
        bitsPerSample = 1;
        break;
      case '2': bitsPerSample = 8; break;
      case '3':
        bitsPerSample = 8;
        samples = 3;
        break;
      case '5':
        if (wide && native) format = bl16g;
        break;
      default:
        samples = 3;
        if (wide && native) format = bl48RGB;
        break;
    }
    // A few header bytes may not claim a bitmap of gigabytes.
    if (!ImageSizeBacked(header.Width, header.Height, format, size - reader.Position(), kMaxExpansion, kUnbacked)) {
      FailBeyondBudget(Progress, header.Width, header.Height);
      return;
    }

    IOParams.FreeColorMap();
    IOParams.SetWidth(header.Width);
    IOParams.SetHeight(header.Height);
    IOParams.SetOriginalWidth(header.Width);
    IOParams.SetOriginalHeight(header.Height);
    IOParams.UpdateDpi(dpiResetToDefault);
    IOParams.SetImageCount(1);
    IOParams.SetBitsPerSample(bitsPerSample);
    IOParams.SetSamplesPerPixel(samples);
    Progress.per1 = 100.0 / header.Height;
    Progress.val = 0;
    if (ParamsOnly) return;

    if (Bitmap == nullptr || !Bitmap->Allocate(header.Width, header.Height, format, blNoFill, 255)) {
      FailNoMemory(Progress, header.Width, header.Height);
      return;
    }
    if (Bitmap->HasAlphaChannel(false)) Bitmap->RemoveAlphaChannel(false, vcl::clWhite);
    ReadPixels(Stream, reader, *Bitmap, header, native, Progress);
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

namespace {

// Each line of the comments as "\n# line\n"; line breaks inside a line
// start a comment line of their own, so that no text leaks into the header.
std::string CommentBlock(const vcl::TStringList& Comments) {
  std::string block;
  for (int i = 0; i < Comments.Count(); ++i) {
    const std::string& line = Comments.Strings(i);
    block += "\n# ";
    for (char c : line) block += (c == '\n' || c == '\r') ? std::string("\n# ") : std::string(1, c);
    block += '\n';
  }
  return block;
}

// Bitmap itself, or a copy of it in Format that Holder keeps.
TBLBitmap* InFormat(TBLBitmap* Bitmap, TBLPixelFormat Format, std::unique_ptr<TBLBitmap>& Holder) {
  if (Bitmap->PixelFormat() == Format) return Bitmap;
  Holder = std::make_unique<TBLBitmap>();
  if (!CopyBitmapImage(*Bitmap, *Holder, false)) return nullptr;
  Holder->SetPixelFormat(Format);
  return Holder->PixelFormat() == Format ? Holder.get() : nullptr;
}

enum class TPXMForm { P4, P5, P6Wide, P6 };

}  // namespace

void WritePXMStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) {
    SetAborting(Progress);
    return;
  }
  const TBLPixelFormat pf = Bitmap->PixelFormat();
  const int32_t bps = IOParams.BitsPerSample(), spp = IOParams.SamplesPerPixel();
  TPXMForm form;
  TBLPixelFormat source;
  if ((bps == 1 && spp == 1) || pf == bl1g) {
    form = TPXMForm::P4;
    source = bl1g;
  } else if ((bps == 8 || bps == 16) && spp == 1) {
    // Sixteen-bit grey, as a 16-bit PGM loads, stays grey (at 8 bits).
    form = TPXMForm::P5;
    source = bl24RGB;
  } else if (pf == bl48RGB || (bps == 16 && spp == 3 && pf == bl24RGB)) {
    form = TPXMForm::P6Wide;
    source = pf;
  } else if ((bps == 8 && spp == 3) || pf == bl24RGB) {
    form = TPXMForm::P6;
    source = bl24RGB;
  } else {
    throw EBLException(ErrorCodeToMessage(10, 0));
  }

  std::unique_ptr<TBLBitmap> copy;
  TBLBitmap* image = InFormat(Bitmap, source, copy);
  if (image == nullptr) {
    SetAborting(Progress);
    return;
  }
  bool dummy = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : dummy;
  const int32_t width = image->Width(), height = image->Height();
  Progress.per1 = 100.0 / height;
  Progress.val = 0;

  static const char* const kMagic[] = {"P4 ", "P5 ", "P6 ", "P6 "};
  std::string header = kMagic[static_cast<int>(form)];
  header += CommentBlock(*IOParams.PXM_Comments());
  header += IntToStrA(width) + " " + IntToStrA(height);
  if (form == TPXMForm::P5 || form == TPXMForm::P6) header += " 255";
  if (form == TPXMForm::P6Wide) header += " 65535";
  header += '\n';
  SafeStreamWrite(Stream, aborting, header.data(), static_cast<int64_t>(header.size()));

  int64_t rowBytes = 0;
  switch (form) {
    case TPXMForm::P4: rowBytes = (int64_t{width} + 7) / 8; break;
    case TPXMForm::P5: rowBytes = width; break;
    case TPXMForm::P6Wide: rowBytes = int64_t{width} * 6; break;
    case TPXMForm::P6: rowBytes = int64_t{width} * 3; break;
  }
  std::vector<uint8_t> out(static_cast<size_t>(rowBytes));
  // The pad bits after the last pixel of a PBM row are written as 0.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
  for (int32_t y = 0; y < height && !aborting; ++y) {
    const auto* row = static_cast<const uint8_t*>(image->GetScanline(y));
    switch (form) {
      case TPXMForm::P4:
        for (int64_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(~row[i]);
        out[rowBytes - 1] &= lastMask;
        break;
      case TPXMForm::P5: ConvertColorRow(row, blcmsBGR, out.data(), &IOParams, width, blcmsGray8); break;
      case TPXMForm::P6Wide:
        if (source == bl48RGB) {
          const auto* in = reinterpret_cast<const uint16_t*>(row);
          for (int64_t i = 0; i < int64_t{width} * 3; ++i) {
            out[2 * i] = static_cast<uint8_t>(in[i] >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(in[i]);
          }
        } else {
          // v x 257 is v in both bytes.
          for (int64_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) out[6 * x + 2 * c] = out[6 * x + 2 * c + 1] = row[3 * x + 2 - c];
        }
        break;
      case TPXMForm::P6: CopySwapRB(out.data(), row, width); break;
    }
    SafeStreamWrite(Stream, aborting, out.data(), rowBytes);
    RowDone(Progress, height);
  }
}

// ---- WBMP

int32_t ReadWBMPInteger(vcl::TStream& Stream) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (Stream.Read(&b, 1) != 1) return -1;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
  return -1;  // a fifth byte is announced: no size this reader takes
}

void ReadWBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    bool ParamsOnly) {
  try {
    const int32_t type = ReadWBMPInteger(Stream);
    const int32_t fixed = ReadWBMPInteger(Stream);
    const int32_t width = ReadWBMPInteger(Stream);
    const int32_t height = ReadWBMPInteger(Stream);
    constexpr int32_t kMaxSide = 10000000;
    const int64_t rowBytes = (int64_t{width} + 7) / 8;
    if (type != 0 || fixed != 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        !ImageSizeBacked(width, height, bl1g, Stream.Size() - Stream.Position(), kMaxExpansion, kUnbacked)) {
      if (type != 0 || fixed != 0)
        Fail(Progress, blfkNotSupported, "WBMP type " + std::to_string(type));
      else
        FailBeyondBudget(Progress, width, height);
      return;
    }
    IOParams.SetBitsPerSample(1);
    IOParams.SetSamplesPerPixel(1);
    IOParams.SetWidth(width);
    IOParams.SetHeight(height);
    IOParams.SetOriginalWidth(width);
    IOParams.SetOriginalHeight(height);
    IOParams.UpdateDpi(dpiResetToDefault);
    IOParams.SetImageCount(1);
    IOParams.FreeColorMap();
    if (ParamsOnly) return;

    if (Bitmap == nullptr || !Bitmap->Allocate(width, height, bl1g, blNoFill, 255)) {
      FailNoMemory(Progress, width, height);
      return;
    }
    if (Bitmap->HasAlphaChannel(false)) Bitmap->RemoveAlphaChannel(false, vcl::clWhite);
    Progress.per1 = 100.0 / height;
    Progress.val = 0;
    // WBMP's 1 is white, as in the bitmap: rows go in unchanged.
    bool shortData = false;
    const int32_t done =
        ReadRawRows(Stream, *Bitmap, rowBytes, Progress, shortData, [&](uint8_t* Row, const uint8_t* In) {
          std::memcpy(Row, In, static_cast<size_t>(rowBytes));
        });
    ClearRows(*Bitmap, done);
    // A cut file is a failed load; the rows it had stay for a viewer to show.
    if (shortData) FailCutShort(Progress, "pixels");
  } catch (const std::exception& e) {
    FailByException(Progress, e);
  }
}

namespace {

void WriteWBMPInteger(vcl::TStream& Stream, bool& Aborting, uint32_t Value) {
  uint8_t bytes[5];
  int n = 0;
  do {
    bytes[n++] = static_cast<uint8_t>(Value & 0x7F);
    Value >>= 7;
  } while (Value != 0);
  uint8_t out[5];
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(bytes[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
  SafeStreamWrite(Stream, Aborting, out, n);
}

}  // namespace

void WriteWBMPStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TProgressRec& Progress) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) {
    SetAborting(Progress);
    return;
  }
  std::unique_ptr<TBLBitmap> copy;
  TBLBitmap* image = InFormat(Bitmap, bl1g, copy);
  if (image == nullptr) {
    SetAborting(Progress);
    return;
  }
  // The sizes are multi-byte integers: every image is written whole, at
  // its own size.
  bool dummy = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : dummy;
  const int32_t width = image->Width(), height = image->Height();
  WriteWBMPInteger(Stream, aborting, 0);
  WriteWBMPInteger(Stream, aborting, 0);
  WriteWBMPInteger(Stream, aborting, static_cast<uint32_t>(width));
  WriteWBMPInteger(Stream, aborting, static_cast<uint32_t>(height));
  Progress.per1 = 100.0 / height;
  Progress.val = 0;
  const int64_t rowBytes = (int64_t{width} + 7) / 8;
  std::vector<uint8_t> out(static_cast<size_t>(rowBytes));
  // The pad bits after the last pixel are written as 0.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
  for (int32_t y = 0; y < height && !aborting; ++y) {
    std::memcpy(out.data(), image->GetScanline(y), out.size());
    out.back() &= lastMask;
    SafeStreamWrite(Stream, aborting, out.data(), rowBytes);
    RowDone(Progress, height);
  }
}

}  // namespace bl
