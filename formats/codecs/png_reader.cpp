// Reading PNG: the probe, the chunk pre-scan for metadata, and the decoder
// driven through the codec interface.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/png.h"
#include "formats/codecs/png_codec.h"
#include "formats/codecs/wic.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "params/buffered_streams.h"
#include "params/exif_block.h"
#include "params/metadata.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

TBLImagingEngine CurrentPNGEngine() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->ActivePNGEngine(false) : blenNone;
}

std::unique_ptr<TBLGenericPngR> CreateDecoder(TBLImagingEngine Engine) {
  if (Engine == blenNative) return NativePngAccess()->CreateObjR();
  return CreateLibPngR();
}

// ---- Chunk pre-scan

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Inflated texts and profiles larger than this are dropped: a few hundred
// bytes of zlib data may claim gigabytes.
constexpr size_t kMaxInflated = 32u * 1024 * 1024;

// Inflates Data as one zlib stream; false when it is damaged, or grows past
// kMaxInflated.
bool InflateBounded(const uint8_t* Data, size_t Length, std::vector<uint8_t>& Out) {
  Out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(Data);
  z.avail_in = static_cast<uInt>(Length);
  uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t got = sizeof(chunk) - z.avail_out;
    if (Out.size() + got > kMaxInflated) {
      rc = Z_MEM_ERROR;
      break;
    }
    Out.insert(Out.end(), chunk, chunk + got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // input ends without the stream's end
  }
  inflateEnd(&z);
  // A stream cut short still gives what it had (like a text tool would).
  return rc == Z_STREAM_END || (rc == Z_OK && !Out.empty()) || (rc == Z_BUF_ERROR && !Out.empty());
}

// The chunk's data after Skip bytes and a run of zero bytes, inflated for
// zTXt and iCCP; a zero byte is appended. The run and the data stay inside
// the chunk.
bool ChunkData(const std::vector<uint8_t>& Chunk, size_t Skip, bool Inflate, std::vector<uint8_t>& Out) {
  size_t at = std::min(Skip, Chunk.size());
  while (at < Chunk.size() && Chunk[at] == 0) ++at;
  if (Inflate) {
    if (!InflateBounded(Chunk.data() + at, Chunk.size() - at, Out)) return false;
  } else {
    Out.assign(Chunk.begin() + static_cast<std::ptrdiff_t>(at), Chunk.end());
  }
  Out.push_back(0);
  return true;
}

// The text of an iTXt chunk whose keyword ends at KeyEnd: after the
// keyword come the compression flag and method, the language tag and the
// translated keyword (each ended by a zero, either may be empty), then the
// UTF-8 text, deflated when the flag says so.
bool InternationalText(const std::vector<uint8_t>& Chunk, size_t KeyEnd, std::vector<uint8_t>& Out) {
  size_t at = KeyEnd + 1;
  if (at > Chunk.size() || Chunk.size() - at < 2 || Chunk[at] > 1 || Chunk[at + 1] != 0) return false;
  const bool compressed = Chunk[at] == 1;
  at += 2;
  for (int field = 0; field < 2; ++field) {
    const auto zero = std::find(Chunk.begin() + static_cast<std::ptrdiff_t>(at), Chunk.end(), uint8_t{0});
    if (zero == Chunk.end()) return false;
    at = static_cast<size_t>(zero - Chunk.begin()) + 1;
  }
  return ChunkData(Chunk, at, compressed, Out);
}

std::string UpToZero(const std::vector<uint8_t>& Data) {
  const auto end = std::find(Data.begin(), Data.end(), uint8_t{0});
  return std::string(Data.begin(), end);
}

bool StartsWith(const std::vector<uint8_t>& Data, std::string_view Prefix) {
  return Data.size() >= Prefix.size() && std::memcmp(Data.data(), Prefix.data(), Prefix.size()) == 0;
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text form of a raw profile: a blank line, the profile's name, its
// length, then lines of hexadecimal digits up to an empty line.
bool DecodeRawProfile(const std::vector<uint8_t>& Text, std::vector<uint8_t>& Out) {
  size_t at = 0;
  const size_t end = std::find(Text.begin(), Text.end(), uint8_t{0}) - Text.begin();
  auto nextLine = [&](std::string_view& line) {
    if (at >= end) {
      line = {};
      return false;
    }
    const size_t start = at;
    while (at < end && Text[at] != '\n' && Text[at] != '\r') ++at;
    line = std::string_view(reinterpret_cast<const char*>(Text.data()) + start, at - start);
    if (at < end) {
      const uint8_t first = Text[at++];
      if (at < end && (Text[at] == '\n' || Text[at] == '\r') && Text[at] != first) ++at;
    }
    return true;
  };
  std::string_view line;
  nextLine(line);
  if (!nextLine(line)) return false;
  const std::string name = TrimAnsiString(line);
  if (name != "exif" && name != "xmp") return false;
  nextLine(line);
  Out.clear();
  while (nextLine(line) && !line.empty()) {
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const int hi = HexValue(static_cast<uint8_t>(line[i]));
      const int lo = HexValue(static_cast<uint8_t>(line[i + 1]));
      if (hi < 0 || lo < 0) break;
      Out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  return true;
}

// EXIF data of eXIf and raw-profile chunks is a TIFF structure, with or
// without the "Exif" header of a JPEG segment before it.
void ParseEXIFData(const uint8_t* Data, size_t Length, TIOParams& IOParams) {
  if (Length == 0 || Length > static_cast<size_t>(INT32_MAX)) return;
  const bool withHeader = Length >= 4 && std::memcmp(Data, "Exif", 4) == 0;
  ParseEXIFBlock(Data, static_cast<int32_t>(Length), IOParams, withHeader);
}

bool IsTextChunk(const char* Type) {
  return std::memcmp(Type, "tEXt", 4) == 0 || std::memcmp(Type, "zTXt", 4) == 0 || std::memcmp(Type, "iTXt", 4) == 0;
}

void HandleChunk(const char* Type, const std::vector<uint8_t>& Chunk, TIOParams& IOParams) {
  const bool inflate = std::memcmp(Type, "zTXt", 4) == 0 || std::memcmp(Type, "iCCP", 4) == 0;
  std::vector<uint8_t> data;
  if (std::memcmp(Type, "eXIf", 4) == 0) {
    if (ChunkData(Chunk, 0, false, data)) ParseEXIFData(data.data(), data.size() - 1, IOParams);
  } else if (IsTextChunk(Type)) {
    static constexpr std::string_view kRawExif = "Raw profile type exif";
    static constexpr std::string_view kRawXmp = "Raw profile type xmp";
    static constexpr std::string_view kXmp{"XML:com.adobe.xmp\0", 18};
    const bool international = std::memcmp(Type, "iTXt", 4) == 0;
    const size_t keyEnd = std::find(Chunk.begin(), Chunk.end(), uint8_t{0}) - Chunk.begin();
    // The text after the keyword.
    const auto text = [&](std::vector<uint8_t>& Out) {
      return international ? InternationalText(Chunk, keyEnd, Out) : ChunkData(Chunk, keyEnd + 1, inflate, Out);
    };
    std::vector<uint8_t> decoded;
    if (StartsWith(Chunk, kRawExif)) {
      if (text(data) && DecodeRawProfile(data, decoded) && !decoded.empty())
        ParseEXIFData(decoded.data(), decoded.size(), IOParams);
    } else if (StartsWith(Chunk, kXmp)) {
      if (text(data)) IOParams.SetXMP_Info(UpToZero(data));
    } else if (StartsWith(Chunk, kRawXmp)) {
      if (text(data) && DecodeRawProfile(data, decoded))
        IOParams.SetXMP_Info(std::string(decoded.begin(), decoded.end()));
    } else {
      const std::string key(Chunk.begin(), Chunk.begin() + static_cast<std::ptrdiff_t>(keyEnd));
      if (text(data)) {
        // Keywords and tEXt/zTXt texts are 8-bit, iTXt texts UTF-8.
        std::string value = UpToZero(data);
        if (!international) value = vcl::AnsiToUtf8(value);
        if (!key.empty() && !value.empty() && IOParams.PNG_Chunks() != nullptr)
          IOParams.PNG_Chunks()->Add(vcl::AnsiToUtf8(key) + "=" + value);
      }
    }
  } else if (std::memcmp(Type, "iCCP", 4) == 0) {
    const size_t nameEnd = std::find(Chunk.begin(), Chunk.end(), uint8_t{0}) - Chunk.begin();
    if (ChunkData(Chunk, nameEnd + 1, true, data) && data.size() > 1)
      IOParams.InputICCProfile()->LoadFromBuffer(data.data(), static_cast<int32_t>(data.size() - 1));
  }
}

bool WantsChunk(const char* Type) {
  return IsTextChunk(Type) || std::memcmp(Type, "eXIf", 4) == 0 || std::memcmp(Type, "iCCP", 4) == 0;
}

// ---- Callbacks

// Keeps the first reason the decoding stopped for, then leaves by EAbort.
[[noreturn]] void StopDecoding(TBLPNGErrorInfo* Info, TBLFailureKind Kind, std::string Text, int64_t Offset = -1) {
  if (Info != nullptr && Info->Reason.Kind == blfkNone) Info->Reason = TBLFailure{Kind, std::move(Text), Offset};
  throw vcl::EAbort("");
}

void PNGReadCallback(void* Codec, uint8_t* Data, size_t Length) {
  auto* stream = static_cast<vcl::TStream*>(PngIOPtrR(Codec));
  if (stream == nullptr || stream->Read(Data, static_cast<int64_t>(Length)) < static_cast<int64_t>(Length))
    StopDecoding(static_cast<TBLPNGErrorInfo*>(PngErrorPtrR(Codec)), blfkCutShort, "the data ends early",
                 stream != nullptr ? stream->Position() : -1);
}

void PNGErrorCallback(void* Codec, const char* Message) {
  auto* info = static_cast<TBLPNGErrorInfo*>(PngErrorPtrR(Codec));
  const std::string text = Message != nullptr ? Message : "";
  if (info != nullptr) {
    if (text == "Extra compressed data") {
      info->Severity = pngesWarning;
    } else {
      info->Severity = pngesError;
      if (info->Aborting != nullptr) *info->Aborting = true;
    }
  }
  // libpng's text is the reason; a file it finds no signature in is no PNG.
  StopDecoding(info, text == "Not a PNG file" ? blfkNotThisFormat : blfkCodecFailed, "libpng: " + text);
}

void PNGWarningCallback(void*, const char*) {}

// How far the bitmap may outgrow the data left behind the header. Deflate
// shrinks at most about 1032:1 and a 1-bit palette row widens 24 times into
// the bitmap, so rows of zeros make 25,000 bitmap bytes of each file byte.
// Real pictures stay well below: an 8000 x 8000 screenshot of two windows on
// a flat desktop, stored as a two-colour palette, makes 2,200 to 2,900.
constexpr int64_t kMaxExpansion = 4096;

// Bytes of filtered image data a PNG of this header needs, and so a lower
// bound on its compressed size (deflate shrinks at most about 1032:1).
bool ImageDataPlausible(uint32_t Width, uint32_t Height, int32_t BitDepth, int32_t ColorType, int64_t Remaining) {
  static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const int channels = ColorType >= 0 && ColorType <= 6 ? kChannels[ColorType] : 0;
  if (channels == 0) return false;
  const double raw = static_cast<double>(Height) * (1.0 + std::ceil(static_cast<double>(Width) * channels * BitDepth / 8.0));
  return raw / 1100.0 <= static_cast<double>(Remaining) + 64.0;
}

// Decodes one image; throws on every failure of the codec.
void DecodeImage(TBLGenericPngR& codec, vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                 TProgressRec& Progress, TBLPNGErrorInfo& info, bool& aborting) {
  codec.Decomp_setReadFunction(&Stream, PNGReadCallback);
  codec.Decomp_readInfo();
  uint32_t width = 0, height = 0;
  int32_t bitDepth = 0, colorType = 0, interlaceType = 0, compressionType = 0, filterType = 0;
  codec.Decomp_getIHDR(width, height, bitDepth, colorType, interlaceType, compressionType, filterType);

  const int32_t textCount = codec.Decomp_getText();
  vcl::TStringList* keys = IOParams.PNG_TextKeys();
  vcl::TStringList* values = IOParams.PNG_TextValues();
  keys->Clear();
  values->Clear();
  for (int32_t i = 0; i < textCount; ++i) {
    keys->Add(codec.getTextKey());
    values->Add(codec.getTextText());
    codec.getTextNext();
  }
  IOParams.SetPNG_Background(codec.Decomp_getBackground(IOParams.PNG_Background()));

  // A 1-bit image with transparency takes the road of the deeper ones, so
  // that its transparent pixels get alpha as theirs do.
  const uint8_t* trans = nullptr;
  int32_t numTrans = 0;
  const bool oneBitTrns = bitDepth == 1 && codec.Decomp_getTRNS(trans, numTrans) != 0;
  // 16-bit RGB keeps its depth natively (bl48RGB), unless a transparent
  // colour asks for alpha, which only the 8-bit road gives.
  const bool wideRGB =
      IOParams.NativePixelFormat() && bitDepth == 16 && colorType == 2 && codec.Decomp_getTRNS(trans, numTrans) == 0;
  const bool native =
      (IOParams.NativePixelFormat() && (bitDepth == 8 || bitDepth == 16) && (colorType == 3 || colorType == 0)) ||
      wideRGB;
  const bool widened = bitDepth > 1 || oneBitTrns;
  if (native) {
    if (bitDepth == 16) codec.Decomp_setSwap();
  } else {
    if (colorType == 3 && ((bitDepth >= 2 && bitDepth <= 8) || oneBitTrns)) codec.Decomp_setExpand();
    if (colorType == 0 && ((bitDepth >= 2 && bitDepth <= 7) || oneBitTrns)) codec.Decomp_setExpand();
    if (bitDepth == 16) codec.Decomp_setStrip16();
    if (bitDepth >= 2 && bitDepth <= 7) codec.Decomp_setPacking();
    if ((colorType == 0 || colorType == 4) && widened) codec.Decomp_setGrayToRGB();
    if (widened) codec.Decomp_setBGR();
    if (widened) codec.Decomp_setTRNStoAlpha();
  }
  const int32_t passes = std::max(1, codec.Decomp_setInterlaceHandling());
  codec.Decomp_readUpdateInfo();

  IOParams.SetImageCount(1);
  IOParams.SetWidth(static_cast<int32_t>(width));
  IOParams.SetHeight(static_cast<int32_t>(height));
  IOParams.SetOriginalWidth(static_cast<int32_t>(width));
  IOParams.SetOriginalHeight(static_cast<int32_t>(height));
  IOParams.SetBitsPerSample(bitDepth);
  switch (colorType) {
    case 0: IOParams.SetSamplesPerPixel(1); break;
    case 2: IOParams.SetSamplesPerPixel(3); break;
    case 3:
      IOParams.SetSamplesPerPixel(1);
      IOParams.SetBitsPerSample(8);
      break;
    case 4: IOParams.SetSamplesPerPixel(2); break;
    case 6: IOParams.SetSamplesPerPixel(4); break;
    default: break;
  }
  IOParams.UpdateDpi(codec.Decomp_getXPixelsPerMeter() / 100.0 * 2.54, codec.Decomp_getYPixelsPerMeter() / 100.0 * 2.54);
  IOParams.FreeColorMap();
  if (colorType == 3) {
    int32_t count = 0;
    codec.Decomp_getPalette(count);
    if (count > 0) {
      IOParams.InitColorMap(count, nullptr);
      for (int32_t i = 0; i < count; ++i) {
        IOParams.ColorMap()[i] = codec.getPalette();
        codec.getPaletteNext();
      }
    }
  }
  IOParams.SetPNG_Interlaced(codec.Decomp_getInterlaceType() != 0);
  if (ParamsOnly || Bitmap == nullptr) return;

  // A header that claims far more pixels than the file could hold is
  // refused before anything is allocated.
  const int64_t remaining = Stream.Size() - Stream.Position();
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (!ImageDataPlausible(width, height, bitDepth, colorType, remaining))
    StopDecoding(&info, blfkTooLarge, "the header claims " + size + ", more than the file's data can hold");

  TBLPixelFormat format = bl24RGB;
  if (bitDepth == 1 && colorType != 3 && !oneBitTrns) format = bl1g;
  else if (native && colorType == 3) format = bl8p;
  else if (native && colorType == 0 && bitDepth == 8) format = bl8g;
  else if (native && colorType == 0 && bitDepth == 16) format = bl16g;
  else if (wideRGB) format = bl48RGB;
  const uint8_t channels = codec.Decomp_getChannels();
  const bool fourChannels = channels == 4;
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  // With alpha the bitmap takes 4 bytes a pixel; an interlaced image with
  // alpha keeps a decoded copy as large beside it, and the two share what
  // the file backs.
  const int64_t backing = fourChannels && passes > 1 ? remaining / 2 : remaining;
  if (!ImageSizeBacked(w, h, fourChannels ? bl32RGB : format, backing, kMaxExpansion))
    StopDecoding(&info, blfkTooLarge, size + " is beyond the size budget for the file's data");

  // An alpha channel left from an earlier image would survive the
  // allocation; this image brings its own or none.
  if (Bitmap->AlphaChannelOpt() != nullptr) Bitmap->RemoveAlphaChannel(false, 0);
  // Passes fill an interlaced image bit by bit, so it starts black: what a
  // damaged file never reaches stays so. Rows of a plain image are cleared
  // only when the data ends before them.
  if (!Bitmap->Allocate(w, h, format, passes > 1 ? 0 : blNoFill, 255))
    StopDecoding(&info, blfkTooLarge, "no memory for " + size);
  if (format == bl8p) {
    Bitmap->SetPaletteUsed(256);
    for (int32_t i = 0; i < IOParams.ColorMapCount() && i < 256; ++i) Bitmap->SetPalette(i, IOParams.ColorMap()[i]);
  }

  Progress.val = 0;
  Progress.per1 = 100.0 / (static_cast<double>(height) * passes);
  int32_t lastPercent = -1;

  const bool onePalette = bitDepth == 1 && colorType == 3 && format == bl24RGB && !fourChannels;
  std::vector<uint8_t> buffer;
  int64_t rowBytes = 0;
  TBLBitmap* alpha = nullptr;
  if (fourChannels) {
    rowBytes = static_cast<int64_t>(width) * 4;
    alpha = Bitmap->AlphaChannel();
    if (alpha == nullptr) throw EBLException("Cannot load PNG into alpha channel");
    alpha->SetFull(false);
  } else if (onePalette) {
    rowBytes = width / 8 + 1;
  }
  if (rowBytes > 0) buffer.resize(static_cast<size_t>(passes > 1 ? rowBytes * height : rowBytes));

  // Colours of a 1-bit palette image; a palette with fewer than two entries
  // gives black for the missing ones.
  TRGB color0, color1;
  if (onePalette) {
    if (IOParams.ColorMapCount() > 0) color0 = IOParams.ColorMap()[0];
    if (IOParams.ColorMapCount() > 1) color1 = IOParams.ColorMap()[1];
  }

  // Rows of a plain image that were decoded whole; the others are cleared
  // when the reading stops early (their alpha stays opaque).
  uint32_t rowsDone = 0;
  auto clearRowsNotDone = [&] {
    if (passes > 1) return;
    const size_t length = static_cast<size_t>(Bitmap->RowLen());
    for (uint32_t y = rowsDone; y < height; ++y) std::memset(Bitmap->GetScanline(static_cast<int32_t>(y)), 0, length);
  };
  // A palette image in its native form takes its alpha from tRNS, also when
  // the file ends early.
  auto paletteAlpha = [&] {
    if (!(native && colorType == 3)) return;
    const uint8_t* entries = nullptr;
    int32_t count = 0;
    codec.Decomp_getTRNS(entries, count);
    if (entries == nullptr || count <= 0) return;
    TBLBitmap* a = Bitmap->AlphaChannel();
    a->SetFull(false);
    for (uint32_t y = 0; y < height; ++y) {
      const auto* src = static_cast<const uint8_t*>(Bitmap->GetScanline(static_cast<int32_t>(y)));
      auto* dst = static_cast<uint8_t*>(a->GetScanline(static_cast<int32_t>(y)));
      for (uint32_t x = 0; x < width; ++x) dst[x] = src[x] < count ? entries[src[x]] : 255;
    }
  };

  try {
    bool stopped = false;
    for (int32_t pass = 0; pass < passes && !stopped; ++pass) {
      for (uint32_t y = 0; y < height; ++y) {
        auto* line = static_cast<uint8_t*>(Bitmap->GetScanline(static_cast<int32_t>(y)));
        if (fourChannels || onePalette) {
          uint8_t* row = buffer.data() + (passes > 1 ? rowBytes * y : 0);
          codec.Decomp_readRows(row, nullptr, 1, &info);
          if (fourChannels) {
            auto* a = static_cast<uint8_t*>(alpha->GetScanline(static_cast<int32_t>(y)));
            for (uint32_t x = 0; x < width; ++x) {
              line[0] = row[0];
              line[1] = row[1];
              line[2] = row[2];
              a[x] = row[3];
              line += 3;
              row += 4;
            }
          } else {
            for (uint32_t x = 0; x < width; ++x) {
              const TRGB c = (row[x >> 3] & (0x80u >> (x & 7))) != 0 ? color1 : color0;
              line[0] = c.b;
              line[1] = c.g;
              line[2] = c.r;
              line += 3;
            }
          }
        } else {
          codec.Decomp_readRows(line, nullptr, 1, &info);
        }
        rowsDone = y + 1;
        ++Progress.val;
        if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.val * Progress.per1), lastPercent)) {
          stopped = true;
          break;
        }
      }
      if (aborting) break;
    }
  } catch (...) {
    // A damaged or cut file keeps the rows decoded so far.
    clearRowsNotDone();
    paletteAlpha();
    throw;
  }
  clearRowsNotDone();
  paletteAlpha();
  buffer.clear();
  buffer.shrink_to_fit();
  if (!aborting) {
    info.Severity = pngesWarning;
    codec.Decomp_readEnd();
  }
}

}  // namespace

bool IsPNGStream(vcl::TStream& Stream) {
  const TBLImagingEngine engine = CurrentPNGEngine();
  if (engine == blenWIC) return IsWICFormatStream(Stream, iftPNG);
  if (engine != blenNative && engine != blenDLL) return false;
  std::unique_ptr<TBLGenericPngR> codec = CreateDecoder(engine);
  TStreamPositionGuard guard(Stream);
  // A short stream leaves zeros behind what it gave, which never match.
  uint8_t sig[8] = {};
  Stream.Read(sig, 8);
  return codec->sigCmp(sig, 0, 4) == 0;
}

// Refill size of a buffered stream while it jumps over a chunk at least as
// long as its buffer: the next header and a small chunk behind it, without
// copying the data skipped. Each jump lands on memory no cache holds, so
// every line more costs.
constexpr int32_t kHeaderFill = 64;

// Puts a buffered stream's refill size back when the scan ends.
class TFillSizeGuard {
public:
  explicit TFillSizeGuard(TBLBufferedReadStream* Stream) : fStream(Stream) {
    if (fStream != nullptr) fSaved = fStream->FillSize();
  }
  ~TFillSizeGuard() {
    if (fStream != nullptr) fStream->SetFillSize(fSaved);
  }
  TFillSizeGuard(const TFillSizeGuard&) = delete;
  TFillSizeGuard& operator=(const TFillSizeGuard&) = delete;
  void Set(int32_t Bytes) {
    if (fStream != nullptr) fStream->SetFillSize(Bytes);
  }

private:
  TBLBufferedReadStream* fStream;
  int32_t fSaved = 0;
};

namespace {

// Chunks behind the image data of a large file are looked for from its end.
// Image data chunks must follow one another, so in a sound file the chunks
// after the last of them form a chain that IEND closes at the end of the
// file, and one block read from there holds it; walking forward costs a
// read for every image data header (thousands in a file of 8 KB chunks).
//
// Writers cut the image data into chunks of one size, the last one shorter,
// so a block of the first chunk's size plus some room for metadata usually
// reaches back to the last one's header. Where the data from the first image
// data chunk on fits that block, the forward walk costs as little and keeps
// its road.
constexpr int64_t kTailRoom = 8 * 1024;
constexpr int64_t kMinTailBlock = 16 * 1024;
// Tried once when the first block does not reach back to the last image
// data header (large metadata behind the data, or a first chunk shorter
// than the others).
constexpr int64_t kMaxTailBlock = 1024 * 1024;

int64_t FirstTailBlock(uint32_t FirstImageDataLength) {
  return std::clamp(static_cast<int64_t>(FirstImageDataLength) + 12 + kTailRoom, kMinTailBlock, kMaxTailBlock);
}

struct TChunkSpan {
  size_t At;  // the header's offset in the block
  uint32_t Length;
};

enum TTailScan : uint8_t { tsFound, tsTooShort, tsNotClean };

bool IsChunkType(const uint8_t* p) {
  for (int i = 0; i < 4; ++i)
    if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z'))) return false;
  return true;
}

// Walks from IEND at the end of Block backwards to the last image data
// chunk; Chain gets the chunks in between, last first. Each chunk taken ends
// where the next one begins, has a type of four letters and a matching CRC.
// Anything else (no IEND at the end, a second IEND, a CRC that does not
// match) is no clean chain, and the forward walk decides as it always did.
TTailScan ScanTail(const uint8_t* Block, size_t Size, std::vector<TChunkSpan>& Chain) {
  static constexpr uint8_t kIEND[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  Chain.clear();
  if (Size < 12 || std::memcmp(Block + Size - 12, kIEND, 12) != 0) return tsNotClean;
  size_t next = Size - 12;
  for (;;) {
    // The nearest header before next whose length ends its chunk there.
    // Every byte of the block is looked at once over the whole walk, and
    // only the chunk taken has its CRC computed.
    if (next < 12) return tsTooShort;
    size_t at = next - 12;
    while (GetBE32(Block + at) != next - 12 - at || !IsChunkType(Block + at + 4)) {
      if (at == 0) return tsTooShort;
      --at;
    }
    const auto length = static_cast<uint32_t>(next - 12 - at);
    const auto crc = static_cast<uint32_t>(crc32(0, Block + at + 4, static_cast<uInt>(length) + 4));
    if (crc != GetBE32(Block + next - 4)) return tsNotClean;
    const uint8_t* type = Block + at + 4;
    if (std::memcmp(type, "IDAT", 4) == 0) return tsFound;
    // The forward walk stops at the first IEND.
    if (std::memcmp(type, "IEND", 4) == 0) return tsNotClean;
    Chain.push_back({at, length});
    next = at;
  }
}

// The chunks behind the image data whose first chunk starts at ImageData,
// from a block at the end of the stream; false when there is no clean chain
// there, and nothing has been handled then.
bool HandleChunksFromTheEnd(vcl::TStream& Stream, int64_t ImageData, int64_t Size, int64_t FirstBlock,
                            TFillSizeGuard& Fill, TIOParams& IOParams) {
  std::unique_ptr<uint8_t[]> block;
  size_t blockSize = 0;
  std::vector<TChunkSpan> chain;
  TTailScan scan = tsTooShort;
  for (const int64_t want : {FirstBlock, kMaxTailBlock}) {
    const int64_t start = std::max(ImageData, Size - want);
    blockSize = static_cast<size_t>(Size - start);
    block = std::make_unique_for_overwrite<uint8_t[]>(blockSize);
    // The refill after the jump only needs to be short: the block is read
    // straight behind it.
    Fill.Set(kHeaderFill);
    Stream.SetPosition(start);
    if (!ReadExact(Stream, block.get(), static_cast<int64_t>(blockSize))) return false;
    scan = ScanTail(block.get(), blockSize, chain);
    if (scan != tsTooShort || start == ImageData || want == kMaxTailBlock) break;
  }
  if (scan != tsFound) return false;
  std::vector<uint8_t> chunk;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const char* type = reinterpret_cast<const char*>(block.get() + it->At + 4);
    if (!WantsChunk(type)) continue;
    try {
      const uint8_t* data = block.get() + it->At + 8;
      chunk.assign(data, data + it->Length);
      HandleChunk(type, chunk, IOParams);
    } catch (const std::exception&) {
      // One damaged chunk costs only its own metadata.
    }
  }
  return true;
}

}  // namespace

void ReadPNGMetadataChunks(vcl::TStream& Stream, TIOParams& IOParams, bool FromTheEnd, bool HeaderOnly) {
  TStreamPositionGuard guard(Stream);
  // Long jumps over image data refill a buffered stream with a few bytes
  // only.
  auto* buffered = dynamic_cast<TBLBufferedReadStream*>(&Stream);
  TFillSizeGuard fill(buffered);
  const int64_t bufferSize = buffered != nullptr ? buffered->BufferSize() : 0;
  const int64_t size = Stream.Size();
  uint8_t head[8];
  if (!ReadExact(Stream, head, 8) || std::memcmp(head, kSignature, 8) != 0) return;
  std::vector<uint8_t> chunk;
  bool seenImageData = false;
  while (ReadExact(Stream, head, 8)) {
    const uint32_t length = GetBE32(head);
    char type[4];
    std::memcpy(type, head + 4, 4);
    const int64_t dataStart = Stream.Position();
    // The data and its CRC must lie inside the stream.
    if (static_cast<int64_t>(length) > size - dataStart - 4 || length > 0x7FFFFFFFu) break;
    if (std::memcmp(type, "IEND", 4) == 0) break;
    // A header read ends where the image data begin: what lies behind
    // them costs a jump to the end of the file and a walk there.
    if (HeaderOnly && std::memcmp(type, "IDAT", 4) == 0) break;
    if (!seenImageData && std::memcmp(type, "IDAT", 4) == 0) {
      seenImageData = true;
      const int64_t firstBlock = FirstTailBlock(length);
      if (FromTheEnd && size - (dataStart - 8) > firstBlock &&
          HandleChunksFromTheEnd(Stream, dataStart - 8, size, firstBlock, fill, IOParams))
        return;
    }
    if (WantsChunk(type)) {
      try {
        chunk.resize(length);
        if (!ReadExact(Stream, chunk.data(), length)) break;
        HandleChunk(type, chunk, IOParams);
      } catch (const std::exception&) {
        // One damaged chunk costs only its own metadata.
      }
    }
    fill.Set(static_cast<int64_t>(length) >= bufferSize ? kHeaderFill : 0);
    Stream.SetPosition(dataStart + static_cast<int64_t>(length) + 4);
  }
}

void ReadPNGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress, bool HeaderOnly) {
  bool ownFlag = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownFlag;
  const TBLImagingEngine engine = CurrentPNGEngine();
  if (engine == blenWIC) {
    ReadWICStream(Stream, 8, Bitmap, ParamsOnly, Progress, IOParams);
    return;
  }
  if (engine == blenNone) {
    Fail(Progress, blfkNotSupported, "no PNG codec is available");
    return;
  }
  // The plug-in's pre-conversion needs the plug-in, which this system never
  // has loaded; the stream is decoded as it is.
  std::unique_ptr<TBLGenericPngR> codec = CreateDecoder(engine);
  // Only a parameter read may stop at the header: a load's metadata is the
  // whole file's.
  ReadPNGMetadataChunks(Stream, IOParams, true, ParamsOnly && HeaderOnly);
  TBLPNGErrorInfo info;
  info.Aborting = &aborting;
  info.Severity = pngesError;
  // Only the plug-in's missing-library exception leaves the reader; it
  // comes from creating the plug-in's codec.
  if (!codec->Decomp_create(&info, PNGErrorCallback, PNGWarningCallback)) {
    Fail(Progress, blfkCodecFailed, "libpng could not be set up");
    return;
  }
  try {
    DecodeImage(*codec, Stream, Bitmap, IOParams, ParamsOnly, Progress, info, aborting);
  } catch (const std::exception& e) {
    // A warning's exception (the end of the file, extra data) keeps the image.
    aborting = info.Severity != pngesWarning;
    if (aborting) {
      const std::string what = e.what();
      if (info.Reason.Kind == blfkNone)
        info.Reason = what.empty() ? TBLFailure{blfkDamaged, "the PNG data could not be decoded", -1}
                                   : TBLFailure{blfkCodecFailed, what, -1};
      Fail(Progress, info.Reason.Kind, info.Reason.Text, info.Reason.Offset);
    }
  }
  codec->Decomp_destroy();
}

}  // namespace bl
