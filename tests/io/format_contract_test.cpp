// The contract every reader and writer keeps, checked over every row of
// the format table: what is saved loads back (exactly, or within a bound
// for the lossy codecs) in the pixel format the writer keeps or converts
// to; a save that fails leaves the old file whole and no temporary file;
// a cut or garbled file fails the load and shows no pixel the reader did
// not write; the parameter read agrees with the load.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/wic.h"
#include "foundation/failure.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/format_table.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "params/image_params.h"
#include "platform/graphics/colors.h"
#include "platform/rtl/streams.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/dng_builder.h"
#include "tests/support/metafile_writer.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_streams.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kWidth = 19, kHeight = 13;

// ---- The formats -----------------------------------------------------------------------------

struct TContractRow {
  TIOFileType Type = iftNone;
  std::string Name;
  std::string Ext;
  bool CanRead = false, CanWrite = false;
};

// Every format the library registers, with what it can do. The one place
// that lists them: the format table, its rows that join the registry
// (those of the imaging component only where it is available).
std::vector<TContractRow> ContractRows() {
  std::vector<TContractRow> rows;
  const bool wic = IsWICAvailable();
  const auto holds = [wic](TFormatCapability c) { return c == fcYes || (c == fcWithoutWIC && !wic); };
  for (const TFormatRow& row : FormatRows()) {
    if (row.Registration == frNone || (row.Registration == frWithWIC && !wic)) continue;
    if (!holds(row.CanRead) && !holds(row.CanWrite)) continue;
    const std::string_view exts = row.Extensions;
    std::string ext(exts.substr(0, exts.find(';')));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rows.push_back({row.Type, row.FullName, ext, holds(row.CanRead), holds(row.CanWrite)});
  }
  return rows;
}

// ---- Test pictures -----------------------------------------------------------------------------

// What a caller hands a writer: a pixel format, with the parameters a
// load of such a picture leaves.
enum TPicture { pBilevel, pTwoColours, pPalette, pGrey, pGrey16, pRGB, pRGB48, pRGBAlpha, pPictureCount };
const char* const kPictureNames[] = {"1-bit", "two colours", "palette", "grey", "16-bit grey",
                                     "RGB", "48-bit RGB", "RGB with alpha"};

constexpr TRGB Rgb(uint8_t R, uint8_t G, uint8_t B) { return TRGB{B, G, R}; }

// Sixteen colours far apart, none grey.
const TRGB kPaletteColours[16] = {
    Rgb(200, 30, 40),  Rgb(30, 180, 60),  Rgb(40, 60, 210),  Rgb(230, 200, 20), Rgb(20, 200, 210), Rgb(210, 40, 200),
    Rgb(120, 70, 20),  Rgb(250, 130, 90), Rgb(90, 250, 130), Rgb(130, 90, 250), Rgb(70, 20, 120),  Rgb(20, 120, 70),
    Rgb(160, 160, 40), Rgb(40, 160, 160), Rgb(160, 40, 160), Rgb(240, 100, 160)};

std::unique_ptr<TBLBitmap> MakePicture(TPicture P) {
  const int32_t w = kWidth, h = kHeight;
  auto b = std::make_unique<TBLBitmap>();
  switch (P) {
    case pBilevel:
      b->Allocate(w, h, bl1g, 0, 255);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) b->SetPixels_bl1g(x, y, ((x / 3) + y) % 3 == 0 || x == y);
      break;
    case pTwoColours:
    case pPalette: {
      const int32_t colours = P == pTwoColours ? 2 : 16;
      b->Allocate(w, h, bl8p, 0, 255);
      b->SetPaletteUsed(colours == 2 ? 2 : 256);
      // Two colours: red and blue, the pair that once came back black and white.
      if (colours == 2) {
        b->SetPalette(0, Rgb(255, 0, 0));
        b->SetPalette(1, Rgb(0, 0, 255));
      } else {
        for (int32_t i = 0; i < 256; ++i) b->SetPalette(i, kPaletteColours[i % 16]);
      }
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          b->SetPixels_bl8(x, y, static_cast<uint8_t>(colours == 2 ? (x < w / 2 && y < h / 2) : (x / 4 + (y / 4) * 5) % 16));
      break;
    }
    case pGrey:
      b->Allocate(w, h, bl8g, 0, 255);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) b->SetPixels_bl8(x, y, static_cast<uint8_t>(x * 12 + y * 2));
      break;
    case pGrey16:
      b->Allocate(w, h, bl16g, 0, 255);
      // The low bytes differ from the high ones: a cut to 8 bits shows.
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) b->SetPixels_bl16g(x, y, static_cast<uint16_t>(x * 3100 + y * 371 + 17));
      break;
    case pRGB:
    case pRGBAlpha:
      b->Allocate(w, h, bl24RGB, 0, 255);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          b->SetPixels_bl24RGB(x, y, Rgb(static_cast<uint8_t>(x * 13), static_cast<uint8_t>(y * 19),
                                         static_cast<uint8_t>(120 + x * 3 - y * 4)));
      if (P == pRGBAlpha) {
        TBLBitmap* alpha = b->AlphaChannel();
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) alpha->SetPixels_bl8(x, y, static_cast<uint8_t>(255 - (x * 7 + y * 5)));
      }
      break;
    case pRGB48:
      b->Allocate(w, h, bl48RGB, 0, 255);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          b->SetPixels_bl48RGB(x, y,
                               TRGB48{static_cast<uint16_t>(x * 3300 + 5), static_cast<uint16_t>(y * 5000 + 301),
                                      static_cast<uint16_t>(60000 - x * 1500 - y * 900)});
      break;
    default: break;
  }
  return b;
}

// The parameters a load of the picture leaves, which the writers follow.
void ParamsFor(TPicture P, TIOFileType Type, TIOParams& Params) {
  static const TBLPixelFormat formats[] = {bl1g, bl8p, bl8p, bl8g, bl16g, bl24RGB, bl48RGB, bl24RGB};
  Params.UpdateBitDepth(formats[P], Type);
  // A two-colour picture loads as one bit per pixel.
  if (P == pTwoColours) Params.SetBitsPerSample(1);
}

// What becomes of a picture's alpha in a format.
enum TAlpha {
  aNone,     // none comes back; the colours stay as they were
  aOnWhite,  // none comes back; the colours are blended onto white
  aBinary,   // each pixel comes back fully opaque or fully transparent
  aKept,     // it comes back as it was
};

// ---- Comparing pictures ----------------------------------------------------------------------

// 16-bit samples of a bl16g or bl48RGB bitmap, or 8-bit straight R, G, B
// of any other; then its alpha when Alpha.
std::vector<int32_t> Samples(TBLBitmap& B, bool Alpha) {
  std::vector<int32_t> out;
  const TBLPixelFormat pf = B.PixelFormat();
  TBLBitmap* alpha = B.AlphaChannelOpt();
  const bool four = pf == bl32RGB && B.AlphaLocation() == iaRGBA;
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) {
      if (pf == bl16g) {
        out.push_back(B.GetPixels_bl16g(x, y));
      } else if (pf == bl48RGB) {
        const TRGB48 c = B.GetPixels_bl48RGB(x, y);
        out.insert(out.end(), {c.r, c.g, c.b});
      } else {
        const TRGB c = B.GetPixels(x, y);
        out.insert(out.end(), {c.r, c.g, c.b});
      }
      if (Alpha) out.push_back(four ? B.GetPixels_bl32RGB(x, y).a : alpha != nullptr ? alpha->GetPixels_bl8(x, y) : 255);
    }
  return out;
}

// The alpha values of a bitmap; empty when it has none or all are opaque.
std::vector<int32_t> AlphaValues(TBLBitmap& B) {
  std::vector<int32_t> out;
  bool any = false;
  const bool four = B.PixelFormat() == bl32RGB && B.AlphaLocation() == iaRGBA;
  TBLBitmap* a = B.AlphaChannelOpt();
  if (!four && a == nullptr) return out;
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) {
      const int32_t v = four ? B.GetPixels_bl32RGB(x, y).a : a->GetPixels_bl8(x, y);
      any = any || v != 255;
      out.push_back(v);
    }
  if (!any) out.clear();
  return out;
}

// The largest and the mean difference of two sample lists; the largest is
// INT32_MAX when their lengths differ.
struct TDifference {
  int32_t Max = 0;
  double Mean = 0;
};
TDifference Difference(const std::vector<int32_t>& A, const std::vector<int32_t>& B) {
  if (A.size() != B.size() || A.empty()) return {INT32_MAX, 1e9};
  TDifference d;
  double sum = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    const int32_t e = std::abs(A[i] - B[i]);
    d.Max = std::max(d.Max, e);
    sum += e;
  }
  d.Mean = sum / static_cast<double>(A.size());
  return d;
}

// What the caller's picture should come back as: converted to the pixel
// format the file keeps, its alpha as the format keeps it.
std::unique_ptr<TBLBitmap> Expected(TBLBitmap& Picture, TBLPixelFormat Out, TAlpha Alpha, bool Grey) {
  auto e = std::make_unique<TBLBitmap>();
  e->Assign(&Picture);
  if (Grey) e->SetPixelFormat(bl8g);
  if (Alpha == aOnWhite && e->AlphaChannelOpt() != nullptr) e->RemoveAlphaChannel(true, vcl::clWhite);
  if (Alpha == aNone && e->AlphaChannelOpt() != nullptr) e->RemoveAlphaChannel(false, vcl::clWhite);
  if (e->PixelFormat() != Out) e->SetPixelFormat(Out);
  return e;
}

// ---- Finding the structure of a file ------------------------------------------------------------

uint32_t BE16(const Bytes& D, size_t At) { return At + 2 <= D.size() ? uint32_t(D[At]) << 8 | D[At + 1] : 0; }
uint32_t BE32(const Bytes& D, size_t At) { return At + 4 <= D.size() ? BE16(D, At) << 16 | BE16(D, At + 2) : 0; }
uint32_t LE16(const Bytes& D, size_t At) { return At + 2 <= D.size() ? D[At] | uint32_t(D[At + 1]) << 8 : 0; }
uint32_t LE32(const Bytes& D, size_t At) { return At + 4 <= D.size() ? LE16(D, At) | LE16(D, At + 2) << 16 : 0; }

using TSplitter = std::function<std::vector<size_t>(const Bytes&)>;

// PNG: each chunk's start, the end of its length and type, and its data's end.
std::vector<size_t> PngPoints(const Bytes& D) {
  std::vector<size_t> r{8};
  for (size_t at = 8; at + 12 <= D.size();) {
    const size_t length = BE32(D, at);
    r.insert(r.end(), {at + 4, at + 8, at + 8 + length / 2, at + 8 + length});
    at += 12 + length;
    r.push_back(at);
  }
  return r;
}

// JPEG: each marker and its segment's end; the middle of the scan data.
std::vector<size_t> JpegPoints(const Bytes& D) {
  std::vector<size_t> r{2};
  for (size_t at = 2; at + 4 <= D.size();) {
    if (D[at] != 0xFF) {
      ++at;
      continue;
    }
    const uint8_t m = D[at + 1];
    if (m == 0xFF || m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      at += m == 0xFF ? 1 : 2;
      continue;
    }
    r.insert(r.end(), {at, at + 2, at + 4});
    if (m == 0xD9) break;
    const size_t end = at + 2 + BE16(D, at + 2);
    r.push_back(end);
    if (m == 0xDA) {
      size_t next = end;
      while (next + 1 < D.size() && !(D[next] == 0xFF && D[next + 1] != 0 && (D[next + 1] < 0xD0 || D[next + 1] > 0xD7)))
        ++next;
      r.insert(r.end(), {end + (next - end) / 4, end + (next - end) / 2, next - 1});
      at = next;
    } else {
      at = end;
    }
  }
  return r;
}

// GIF: the screen, the colour tables and every block and sub-block.
std::vector<size_t> GifPoints(const Bytes& D) {
  std::vector<size_t> r{6, 13};
  if (D.size() < 13) return r;
  size_t at = 13 + ((D[10] & 0x80) ? 3u << ((D[10] & 7) + 1) : 0);
  r.push_back(at);
  auto subBlocks = [&](size_t& p) {
    while (p < D.size() && D[p] != 0) {
      r.push_back(p + 1);
      p += 1 + D[p];
      r.push_back(p);
    }
    ++p;
  };
  while (at < D.size()) {
    r.push_back(at);
    if (D[at] == 0x21) {
      at += 2;
      subBlocks(at);
    } else if (D[at] == 0x2C && at + 10 <= D.size()) {
      const uint8_t flags = D[at + 9];
      at += 10;
      r.push_back(at);
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      r.push_back(at);
      ++at;  // the LZW code size
      subBlocks(at);
    } else {
      break;
    }
    r.push_back(at);
  }
  return r;
}

// TIFF: the header, each directory's count, entries and link, and the
// strips or tiles.
std::vector<size_t> TiffPoints(const Bytes& D) {
  std::vector<size_t> r{4, 8};
  if (D.size() < 8) return r;
  const bool le = D[0] == 'I';
  auto u16 = [&](size_t a) { return le ? LE16(D, a) : BE16(D, a); };
  auto u32 = [&](size_t a) { return le ? LE32(D, a) : BE32(D, a); };
  size_t ifd = u32(4);
  for (int pages = 0; ifd != 0 && ifd + 2 <= D.size() && pages < 4; ++pages) {
    const size_t count = u16(ifd);
    r.insert(r.end(), {ifd, ifd + 2, ifd + 2 + 12 * (count / 2), ifd + 2 + 12 * count});
    std::vector<uint32_t> offsets, lengths;
    for (size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= D.size(); ++i) {
      const size_t e = ifd + 2 + 12 * i;
      const uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
      const bool isOffsets = tag == 273 || tag == 324, isLengths = tag == 279 || tag == 325;
      if (!isOffsets && !isLengths) continue;
      std::vector<uint32_t>& into = isOffsets ? offsets : lengths;
      const size_t size = type == 3 ? 2 : 4;
      const size_t values = n * size <= 4 ? e + 8 : u32(e + 8);
      for (uint32_t k = 0; k < n && k < 64; ++k)
        into.push_back(size == 2 ? u16(values + k * 2) : u32(values + k * 4));
    }
    for (size_t k = 0; k < offsets.size(); ++k) {
      r.push_back(offsets[k]);
      if (k < lengths.size()) r.insert(r.end(), {offsets[k] + lengths[k] / 2, offsets[k] + lengths[k]});
    }
    ifd = u32(ifd + 2 + 12 * count);
  }
  return r;
}

// RIFF: each chunk's start, header end and end.
std::vector<size_t> RiffPoints(const Bytes& D) {
  std::vector<size_t> r{4, 8, 12};
  for (size_t at = 12; at + 8 <= D.size();) {
    const size_t length = LE32(D, at + 4);
    r.insert(r.end(), {at, at + 8, at + 8 + length / 2});
    at += 8 + length + (length & 1);
  }
  return r;
}

// BMP: the file header, the info header, the palette and the pixels.
std::vector<size_t> BmpPoints(const Bytes& D) {
  const size_t info = LE32(D, 14), pixels = LE32(D, 10);
  return {2, 14, 18, 14 + info, pixels, pixels + (D.size() - std::min(pixels, D.size())) / 2};
}

// ICO: the directory, each entry, and each image's start and middle.
std::vector<size_t> IcoPoints(const Bytes& D) {
  std::vector<size_t> r{4, 6};
  const size_t count = LE16(D, 4);
  for (size_t i = 0; i < count && i < 16; ++i) {
    const size_t e = 6 + 16 * i;
    const size_t at = LE32(D, e + 12), size = LE32(D, e + 8);
    r.insert(r.end(), {e, e + 8, at, at + 40, at + size / 2});
  }
  return r;
}

// Every cut a file gets: its structure where a splitter knows it, else a
// set of fractions; always the header's first bytes and the last byte.
std::vector<size_t> CutPoints(const Bytes& File, const TSplitter& Splitter) {
  std::set<size_t> cuts;
  for (size_t c : {size_t{0}, size_t{1}, size_t{2}, size_t{4}, size_t{8}, size_t{12}, size_t{16}, size_t{32},
                   size_t{64}, size_t{128}, File.size() - 1})
    cuts.insert(c);
  if (Splitter) {
    for (size_t c : Splitter(File)) cuts.insert(c);
  } else {
    for (int i = 1; i < 16; ++i) cuts.insert(File.size() * i / 16);
  }
  std::vector<size_t> r;
  for (size_t c : cuts)
    if (c < File.size()) r.push_back(c);
  return r;
}

// ---- The expectations ------------------------------------------------------------------------------

// What a save of one picture gives back: the pixel format it loads as
// (blNull: the writer refuses it and says so), what becomes of its alpha,
// and the mean difference of a sample allowed for lossy codecs (0: every
// sample exact).
struct TKept {
  TPicture In;
  TBLPixelFormat Out;
  TAlpha Alpha = aNone;
  double Mean = 0;
  // A fault known and not fixed yet: the row is passed over and listed.
  const char* KnownFault = nullptr;
  // The parameters ask for grey: the colours come back as their grey.
  bool Grey = false;
};

struct TFacts {
  // Each picture the writer takes and what it gives back; none for a
  // format the library does not write.
  std::vector<TKept> Saves;
  // A small valid file when the library cannot write the format.
  std::function<Bytes()> Fixture;
  // Where a cut file may break; none: at fractions of its length.
  TSplitter Splitter;
  // The leading bytes that name the format; 0 for formats without a
  // signature (raw pixels), whose garbled head may still decode.
  size_t Magic = 4;
  // Why no round trip is compared, when none is.
  const char* NoRoundTrip = nullptr;
  // Set for a format whose every load and save fails in this program,
  // and why.
  const char* Unavailable = nullptr;
  // What the caller prepares before a load of a headerless format: the
  // bitmap the pixels go into.
  std::function<void(TBLBitmap&, TPicture)> PrepareLoad;
  // How a load that went on over damage tells of it, for a reader that
  // reports damage it could decode around instead of failing.
  std::function<bool(TPelmoraIO&)> DamageReported;
  // Faults known and not fixed yet (the check is passed over, the fault
  // listed): a cut file that loads with pixels it does not hold; a
  // garbled signature that still loads; a stream save that fails.
  const char* CutFault = nullptr;
  const char* SignatureFault = nullptr;
  const char* StreamSaveFault = nullptr;
  // Gaps known and not closed yet (the check is passed over, the gap
  // listed): a load of a cut or garbled file, or a save, that fails
  // without saying why.
  const char* NoLoadReasonYet = nullptr;
  const char* NoSaveReasonYet = nullptr;
};

// The picture saved in another format, as bytes.
Bytes SavedAs(TPicture P, TIOFileType Type) {
  TPelmoraIO io;
  io.BLBitmap()->Assign(MakePicture(P).get());
  ParamsFor(P, Type, io.Params());
  testsupport::ScratchFolder folder("tolvane-contract-file");
  io.SaveToFile(folder / "saved", Type);
  EXPECT_FALSE(io.Aborting()) << "type " << Type;
  return folder.Read("saved");
}

// Every picture kept as it is, in the given output formats.
std::vector<TKept> Lossless(const std::map<TPicture, std::pair<TBLPixelFormat, TAlpha>>& Outs) {
  std::vector<TKept> r;
  for (const auto& [in, out] : Outs) r.push_back({in, out.first, out.second, 0});
  return r;
}

const std::map<TIOFileType, TFacts>& Expectations() {
  static const std::map<TIOFileType, TFacts> facts = [] {
    std::map<TIOFileType, TFacts> f;
    // TIFF keeps every form; two colours come back as RGB.
    f[iftTIFF].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl8p, aNone}},
                           {pGrey, {bl8g, aNone}}, {pGrey16, {bl16g, aNone}}, {pRGB, {bl24RGB, aNone}},
                           {pRGB48, {bl48RGB, aNone}}, {pRGBAlpha, {bl24RGB, aKept}}});
    f[iftTIFF].Splitter = TiffPoints;
    // GIF: up to 256 colours, one of them transparent.
    f[iftGIF].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl8p, aNone}}, {pPalette, {bl8p, aNone}},
                           {pGrey, {bl8p, aNone}}, {pGrey16, {bl8p, aNone}}, {pRGB, {bl8p, aNone}},
                           {pRGB48, {bl8p, aNone}}, {pRGBAlpha, {bl8p, aBinary}}});
    f[iftGIF].Splitter = GifPoints;
    // JPEG: lossy; grey or colour, alpha blended onto white.
    f[iftJPEG].Saves = {{pBilevel, bl8g, aNone, 6},      {pTwoColours, bl24RGB, aNone, 12}, {pPalette, bl24RGB, aNone, 20},
                  {pGrey, bl8g, aNone, 2},         {pGrey16, bl8g, aNone, 2},        {pRGB, bl24RGB, aNone, 4},
                  {pRGB48, bl24RGB, aNone, 4},     {pRGBAlpha, bl24RGB, aOnWhite, 4}};
    f[iftJPEG].Splitter = JpegPoints;
    // A scan cut short decodes with a warning, as the codec reports it.
    f[iftJPEG].DamageReported = [](TPelmoraIO& IO) { return IO.Params().JPEG_WarningTot() > 0; };
    // PCX: one bit or 24 bits.
    f[iftPCX].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl24RGB, aNone}},
                           {pGrey, {bl24RGB, aNone}}, {pGrey16, {bl24RGB, aNone}}, {pRGB, {bl24RGB, aNone}},
                           {pRGB48, {bl24RGB, aNone}}, {pRGBAlpha, {bl24RGB, aNone}}});
    f[iftPCX].Magic = 1;
    // BMP: palettes up to 256 colours, alpha blended onto white.
    f[iftBMP].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl1g, aNone}}, {pPalette, {bl8p, aNone}},
                           {pGrey, {bl8p, aNone}}, {pGrey16, {bl8p, aNone}}, {pRGB, {bl24RGB, aNone}},
                           {pRGB48, {bl24RGB, aNone}}, {pRGBAlpha, {bl24RGB, aOnWhite}}});
    f[iftBMP].Splitter = BmpPoints;
    f[iftBMP].Magic = 2;
    // Raw pixels: the bitmap's own format, into a bitmap the caller sized
    // (with its palette).
    f[iftBMPRAW].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl8p, aNone}}, {pPalette, {bl8p, aNone}},
                            {pGrey, {bl8g, aNone}}, {pGrey16, {bl16g, aNone}}, {pRGB, {bl24RGB, aNone}},
                            {pRGB48, {bl48RGB, aNone}}, {pRGBAlpha, {bl24RGB, aNone}}});
    f[iftBMPRAW].Magic = 0;
    f[iftBMPRAW].PrepareLoad = [](TBLBitmap& B, TPicture P) {
      const std::unique_ptr<TBLBitmap> picture = MakePicture(P);
      B.Allocate(kWidth, kHeight, picture->PixelFormat(), 0, 255);
      if (picture->PixelFormat() == bl8p) {
        B.SetPaletteUsed(picture->PaletteUsed());
        for (int32_t i = 0; i < picture->PaletteUsed(); ++i) B.SetPalette(i, picture->GetPalette(i));
      }
    };
    // ICO: the 24-bit form, or 32 bits for a picture with alpha.
    f[iftICO].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl24RGB, aNone}},
                           {pGrey, {bl24RGB, aNone}}, {pGrey16, {bl24RGB, aNone}}, {pRGB, {bl24RGB, aNone}},
                           {pRGB48, {bl24RGB, aNone}}, {pRGBAlpha, {bl24RGB, aKept}}});
    f[iftICO].Splitter = IcoPoints;
    // A cursor is an icon file that says so.
    f[iftCUR].Fixture = [] {
      Bytes ico = SavedAs(pRGB, iftICO);
      if (ico.size() > 2) ico[2] = 2;
      return ico;
    };
    f[iftCUR].Splitter = IcoPoints;
    f[iftPNG].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl8p, aNone}},
                           {pGrey, {bl8g, aNone}}, {pGrey16, {bl16g, aNone}}, {pRGB, {bl24RGB, aNone}},
                           {pRGB48, {bl48RGB, aNone}}, {pRGBAlpha, {bl24RGB, aKept}}});
    f[iftPNG].Splitter = PngPoints;
    // DICOM: grey of 1, 8 and 16 bits and 24-bit colour; an 8-bit grey
    // picture is stretched to its full range.
    f[iftDICOM].Saves = {{pBilevel, bl1g},         {pTwoColours, blNull}, {pPalette, blNull},
                   {pGrey, bl8g, aNone, 10}, {pGrey16, bl16g},      {pRGB, bl24RGB},
                   {pRGB48, blNull},         {pRGBAlpha, bl24RGB}};
    f[iftDICOM].Magic = 132;
    f[iftWMF].Fixture = [] {
      testsupport::TWmfWriter w;
      w.SetWindowOrg(0, 0).SetWindowExt(kWidth, kHeight);
      w.CreateBrush(0, testsupport::Rgb(0, 0, 255)).SelectObject(0);
      w.Rectangle(0, 0, kWidth, kHeight);
      return w.Finish(true, 0, 0, kWidth, kHeight, 96);
    };
    f[iftEMF].Fixture = [] {
      testsupport::TEmfWriter w = testsupport::TEmfWriter::Pixels(kWidth, kHeight);
      w.CreateBrush(1, 0, testsupport::Rgb(255, 0, 0)).SelectObject(1).SelectObject(0x80000008);
      w.Rectangle(0, 0, kWidth, kHeight);
      return w.Finish();
    };
    // Targa: no one-bit form; alpha kept.
    f[iftTGA].Saves = Lossless({{pBilevel, {bl24RGB, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl24RGB, aNone}},
                            {pGrey, {bl24RGB, aNone}}, {pGrey16, {bl24RGB, aNone}}, {pRGB, {bl24RGB, aNone}},
                            {pRGB48, {bl24RGB, aNone}}, {pRGBAlpha, {bl24RGB, aKept}}});
    f[iftTGA].Magic = 0;
    // PNM: bits and samples from the parameters; a palette asked for in
    // one sample is written grey, so it is compared as grey.
    f[iftPXM].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl1g, aNone}}, {pGrey, {bl24RGB, aNone}},
                            {pGrey16, {bl24RGB, aNone}}, {pRGB, {bl24RGB, aNone}}, {pRGB48, {bl48RGB, aNone}},
                            {pRGBAlpha, {bl24RGB, aNone}}});
    f[iftPXM].Saves.push_back({pPalette, bl24RGB, aNone, 0, nullptr, true});
    f[iftPXM].Magic = 2;
    f[iftWBMP].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl1g, aNone}}, {pPalette, {bl1g, aNone}},
                            {pGrey, {bl1g, aNone}}, {pGrey16, {bl1g, aNone}}, {pRGB, {bl1g, aNone}},
                            {pRGB48, {bl1g, aNone}}, {pRGBAlpha, {bl1g, aNone}}});
    f[iftWBMP].Magic = 0;
    // JPEG 2000 at its default rate: near-lossless; alpha blended onto white.
    for (TIOFileType t : {iftJP2, iftJ2K}) {
      // One-bit samples, once garbled by the irreversible wavelet, come back exact.
      f[t].Saves = {{pBilevel, bl1g, aNone, 0},
                    {pTwoColours, bl24RGB, aNone, 0},
                    {pPalette, bl24RGB, aNone, 3},
                    {pGrey, bl8g, aNone, 2},          {pGrey16, bl16g, aNone, 1},       {pRGB, bl24RGB, aNone, 1},
                    {pRGB48, bl48RGB, aNone, 1},      {pRGBAlpha, bl24RGB, aOnWhite, 1}};
    }
    f[iftPS].NoRoundTrip = "PostScript is written, never read";
    f[iftPDF].NoRoundTrip = "a PDF loads as its page, rendered at the page's size";
    f[iftDCX].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl24RGB, aNone}},
                            {pGrey, {bl24RGB, aNone}}, {pGrey16, {blNull, aNone}}, {pRGB, {bl24RGB, aNone}},
                            {pRGB48, {blNull, aNone}}, {pRGBAlpha, {bl24RGB, aNone}}});
    f[iftRAW].Fixture = [] {
      testsupport::DngOptions o;
      o.Width = 32;
      o.Height = 24;
      return testsupport::BuildDng(o);
    };
    f[iftRAW].Splitter = TiffPoints;
    f[iftPSD].Saves = Lossless({{pBilevel, {bl1g, aNone}}, {pTwoColours, {bl8p, aNone}}, {pPalette, {bl8p, aNone}},
                            {pGrey, {bl8g, aNone}}, {pGrey16, {bl16g, aNone}}, {pRGB, {bl24RGB, aNone}},
                            {pRGB48, {bl48RGB, aNone}}});
    // A transparent composite is stored blended onto white in 8 bits: below
    // full cover a colour comes back within 255 / (2 alpha) of itself.
    f[iftPSD].Saves.push_back({pRGBAlpha, bl24RGB, aKept, 0.5});
    f[iftBLV].Unavailable = "vector objects need a hook this program never installs";
    f[iftALL].Unavailable = "vector objects need a hook this program never installs";
    f[iftBLN].Saves = Lossless({{pBilevel, {bl24RGB, aNone}}, {pTwoColours, {bl24RGB, aNone}}, {pPalette, {bl24RGB, aNone}},
                            {pGrey, {bl24RGB, aNone}}, {pGrey16, {bl24RGB, aNone}}, {pRGB, {bl24RGB, aNone}},
                            {pRGB48, {bl24RGB, aNone}}, {pRGBAlpha, {bl24RGB, aKept}}});
    f[iftSVG].Saves = Lossless({{pBilevel, {bl32RGB, aNone}}, {pTwoColours, {bl32RGB, aNone}}, {pPalette, {bl32RGB, aNone}},
                            {pGrey, {bl32RGB, aNone}}, {pGrey16, {bl32RGB, aNone}}, {pRGB, {bl32RGB, aNone}},
                            {pRGB48, {bl32RGB, aNone}}, {pRGBAlpha, {bl32RGB, aKept}}});
    f[iftSVG].Magic = 5;
    // HD Photo: near-lossless at its default quality.
    f[iftHDP].Saves = {{pBilevel, bl1g, aNone, 0},  {pTwoColours, bl24RGB, aNone, 1}, {pPalette, bl24RGB, aNone, 2},
                   {pGrey, bl8g, aNone, 1},
                   {pGrey16, bl16g, aNone, 1},       {pRGB, bl24RGB, aNone, 2},
                   {pRGB48, bl48RGB, aNone, 2},    {pRGBAlpha, bl32RGB, aKept, 2}};
    // DDS: 32-bit BGRA.
    // A palette picture once came back fully transparent.
    f[iftDDS].Saves = Lossless({{pBilevel, {bl32RGB, aNone}}, {pTwoColours, {bl32RGB, aNone}}, {pPalette, {bl32RGB, aNone}},
                            {pGrey, {bl32RGB, aNone}}, {pRGB, {bl32RGB, aNone}}, {pRGBAlpha, {bl32RGB, aKept}}});
    f[iftDDS].Saves.push_back({pGrey16, bl32RGB, aNone, 0.5});
    f[iftDDS].Saves.push_back({pRGB48, bl32RGB, aNone, 0.5});
    f[iftDDS].Splitter = [](const Bytes&) { return std::vector<size_t>{4, 76, 88, 124, 128}; };
    // HEIF: lossy, with alpha.
    f[iftHEIF].Saves = {{pBilevel, bl32RGB, aNone, 2},  {pTwoColours, bl32RGB, aNone, 15}, {pPalette, bl32RGB, aNone, 25},
                   {pGrey, bl32RGB, aNone, 1},     {pGrey16, bl32RGB, aNone, 1},      {pRGB, bl32RGB, aNone, 6},
                   {pRGB48, bl32RGB, aNone, 6},    {pRGBAlpha, bl32RGB, aKept, 6}};
    f[iftWebP].Fixture = [] { return SavedAs(pRGB, iftWebP); };
    f[iftWebP].Splitter = RiffPoints;
    // Any picture the desktop codecs decode: here a DDS.
    f[iftWIC].Fixture = [] { return SavedAs(pRGB, iftDDS); };
    return f;
  }();
  return facts;
}

// ---- Failures -------------------------------------------------------------------------------------

// Whether a load reported its failure as the contract asks: False or
// Aborting, or an exception; a failure says why as well, unless the
// format's gap is listed.
bool FailureReported(TPelmoraIO& IO, bool Returned, bool Raised, const TFacts& Facts) {
  const bool failed = Raised || !Returned || IO.Aborting();
  if (failed && Facts.NoLoadReasonYet == nullptr) {
    EXPECT_TRUE(IO.LastFailure().Kind != blfkNone) << "a failed load gave no reason";
  }
  return failed;
}

// ---- The fixture ------------------------------------------------------------------------------------

class FormatContract : public testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    // A damaged metafile header may claim any size: it is drawn small.
    BLGlobalSettings()->SetMaxImageEMFSize(256);
    BLGlobalSettings()->SetMaxImageEMFMatrixSize(256 * 256);
  }
  void TearDown() override { RunStaticFinalization(); }

  testsupport::ScratchFolder dir{"tolvane-contract"};
};

// A file of each format to damage and to read parameters of: the RGB
// picture as the library writes it, or the format's fixture.
Bytes SampleFile(const TContractRow& Row, const TFacts& Facts) {
  return Facts.Fixture ? Facts.Fixture() : SavedAs(pRGB, Row.Type);
}

const TFacts* FactsOf(const TContractRow& Row) {
  auto it = Expectations().find(Row.Type);
  return it == Expectations().end() ? nullptr : &it->second;
}

std::string FileExt(const TContractRow& Row) { return Row.Ext.empty() ? "dat" : Row.Ext; }

// A save through the dispatcher; True when it reported failure (Aborting
// or an exception). Failure, when given, receives the reason it gave.
bool SaveFails(TPicture P, TIOFileType Type, const std::function<void(TPelmoraIO&)>& Save,
               TBLFailure* Failure = nullptr) {
  TPelmoraIO io;
  io.BLBitmap()->Assign(MakePicture(P).get());
  ParamsFor(P, Type, io.Params());
  bool raised = false;
  try {
    Save(io);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    raised = true;
  }
  if (Failure != nullptr) *Failure = io.LastFailure();
  return raised || io.Aborting();
}

// A save that fails says why, unless the format's gap is listed.
void ExpectSaveFailsWithReason(TPicture P, TIOFileType Type, const TFacts& Facts,
                               const std::function<void(TPelmoraIO&)>& Save, const std::string& What) {
  TBLFailure failure;
  EXPECT_TRUE(SaveFails(P, Type, Save, &failure)) << What << " succeeded";
  if (Facts.NoSaveReasonYet == nullptr) {
    EXPECT_TRUE(failure.Kind != blfkNone) << What << " failed without a reason";
  }
}

// The outcome of one load through the dispatcher.
struct TLoad {
  bool Returned = false, Raised = false, FailureReported = false, Reported = false;
  int32_t Width = 0, Height = 0;
  std::vector<int32_t> Samples;
  bool Failed() const { return FailureReported; }
};

TLoad LoadBytes(const Bytes& Data, TIOFileType Type, const TFacts& Facts, TBLBitmap& Into) {
  TLoad r;
  if (Facts.PrepareLoad) Facts.PrepareLoad(Into, pRGB);
  auto io = TPelmoraIO::CreateFromBitmap(&Into);
  vcl::TMemoryStream s;
  if (!Data.empty()) s.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  s.SetPosition(0);
  try {
    r.Returned = io->LoadFromStream(s, Type);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    r.Raised = true;
  }
  r.FailureReported = FailureReported(*io, r.Returned, r.Raised, Facts);
  r.Reported = Facts.DamageReported && Facts.DamageReported(*io);
  r.Width = Into.Width();
  r.Height = Into.Height();
  if (!r.Failed()) r.Samples = Samples(Into, true);
  return r;
}

// A damaged copy of a file: it fails, or (when Whole is given) it may
// still give the whole picture; either way no pixel the reader did not
// write comes out.
void ExpectDamageHandled(const Bytes& Damaged, TIOFileType Type, const TFacts& Facts, const TLoad* Whole,
                         const std::string& What) {
  SCOPED_TRACE(What);
  TLoad load;
  const auto loads = filltest::LoadWithBothFills([&](TBLBitmap& b) {
    load = LoadBytes(Damaged, Type, Facts, b);
    return load.Failed();
  });
  filltest::ExpectSameBothTimes(loads);
  if (load.Reported) return;
  if (Whole == nullptr) {
    EXPECT_TRUE(load.Failed()) << "the damaged file loaded";
  } else if (!load.Failed()) {
    EXPECT_EQ(load.Width, Whole->Width);
    EXPECT_EQ(load.Height, Whole->Height);
    EXPECT_TRUE(load.Samples == Whole->Samples) << "a cut file loaded with pixels the whole file does not have";
  }
}

// ---- The contract -----------------------------------------------------------------------------------

TEST_F(FormatContract, EveryFormatHasItsExpectations) {
  const std::vector<TContractRow> rows = ContractRows();
  ASSERT_FALSE(rows.empty());
  for (const TContractRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TFacts* facts = FactsOf(row);
    ASSERT_NE(facts, nullptr) << "format " << row.Type << " (" << row.Name << ") has no expectations";
    if (facts->Unavailable != nullptr) continue;
    if (row.CanWrite && facts->NoRoundTrip == nullptr) {
      // Every picture is decided for every writer, once.
      std::set<int> pictures;
      for (const TKept& k : facts->Saves) pictures.insert(k.In);
      EXPECT_EQ(pictures.size(), size_t{pPictureCount});
      EXPECT_EQ(facts->Saves.size(), size_t{pPictureCount});
    }
    if (row.CanRead && !row.CanWrite) {
      EXPECT_TRUE(facts->Fixture) << "a read-only format needs a fixture";
    }
  }
}

// A format this program cannot serve fails every load and save, and says so.
TEST_F(FormatContract, UnavailableFormatsFailEveryLoadAndSave) {
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr || facts->Unavailable == nullptr) continue;
    SCOPED_TRACE(row.Name + std::string(": ") + facts->Unavailable);
    vcl::TMemoryStream s;
    EXPECT_TRUE(SaveFails(pRGB, row.Type, [&](TPelmoraIO& io) { io.SaveToStream(s, row.Type); }));
    const std::string name = dir / ("unavailable." + FileExt(row));
    EXPECT_TRUE(SaveFails(pRGB, row.Type, [&](TPelmoraIO& io) { io.SaveToFile(name, row.Type); }));
    EXPECT_FALSE(std::filesystem::exists(name));
    TBLBitmap b;
    EXPECT_TRUE(LoadBytes(SavedAs(pRGB, iftPNG), row.Type, *facts, b).Failed());
  }
}

TEST_F(FormatContract, SavedPicturesLoadBack) {
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr || !row.CanWrite || !row.CanRead || facts->NoRoundTrip != nullptr) continue;
    for (const TKept& kept : facts->Saves) {
      SCOPED_TRACE(row.Name + ", " + kPictureNames[kept.In]);
      if (kept.KnownFault != nullptr) continue;
      const std::string name = dir / ("round." + FileExt(row));
      std::filesystem::remove(name);
      if (kept.Out == blNull) {
        // A picture the format cannot hold is refused, and no file is left.
        EXPECT_TRUE(SaveFails(kept.In, row.Type, [&](TPelmoraIO& io) { io.SaveToFile(name, row.Type); }));
        EXPECT_FALSE(std::filesystem::exists(name));
        continue;
      }
      ASSERT_FALSE(SaveFails(kept.In, row.Type, [&](TPelmoraIO& io) { io.SaveToFile(name, row.Type); }));
      TPelmoraIO back;
      // The pixels as the file holds them, not widened or narrowed to 24 bits.
      back.Params().SetNativePixelFormat(true);
      if (facts->PrepareLoad) facts->PrepareLoad(*back.BLBitmap(), kept.In);
      ASSERT_TRUE(back.LoadFromFile(name, row.Type));
      TBLBitmap& b = *back.BLBitmap();
      ASSERT_EQ(b.Width(), kWidth);
      ASSERT_EQ(b.Height(), kHeight);
      EXPECT_EQ(b.PixelFormat(), kept.Out);
      const std::unique_ptr<TBLBitmap> picture = MakePicture(kept.In);
      const std::unique_ptr<TBLBitmap> expected = Expected(*picture, kept.Out, kept.Alpha, kept.Grey);
      const std::vector<int32_t> alpha = AlphaValues(b);
      switch (kept.Alpha) {
        case aNone:
        case aOnWhite: EXPECT_TRUE(alpha.empty()) << "alpha the picture did not have"; break;
        case aKept: EXPECT_FALSE(alpha.empty()) << "the alpha was lost"; break;
        case aBinary:
          ASSERT_FALSE(alpha.empty()) << "the alpha was lost";
          EXPECT_TRUE(std::all_of(alpha.begin(), alpha.end(), [](int32_t v) { return v == 0 || v == 255; }));
          break;
      }
      const bool compareAlpha = kept.Alpha == aKept;
      std::vector<int32_t> want = Samples(*expected, compareAlpha), got = Samples(b, compareAlpha);
      // A transparent pixel of a one-bit alpha has no colour to compare.
      if (kept.Alpha == aBinary && alpha.size() * 3 == got.size())
        for (size_t i = 0; i < alpha.size(); ++i)
          if (alpha[i] == 0)
            for (size_t k = 0; k < 3; ++k) want[i * 3 + k] = got[i * 3 + k];
      const TDifference d = Difference(want, got);
      if (kept.Mean == 0)
        EXPECT_EQ(d.Max, 0) << "a lossless format changed samples";
      else
        EXPECT_LE(d.Mean, kept.Mean) << "largest difference " << d.Max;
    }
  }
}

// A save that fails half-way, into a file or a stream, says so; a file
// save leaves the old file whole, and a new name absent, with no
// temporary file beside them.
TEST_F(FormatContract, AFailedSaveKeepsTheOldFile) {
  // A full disk, as the process's file size limit: writes past it fail.
  struct TFileLimit {
    explicit TFileLimit(rlim_t Bytes) {
      getrlimit(RLIMIT_FSIZE, &old);
      previous = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = old;
      limit.rlim_cur = Bytes;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~TFileLimit() {
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, previous);
    }
    rlimit old{};
    void (*previous)(int) = nullptr;
  };
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr || !row.CanWrite || facts->Unavailable != nullptr) continue;
    SCOPED_TRACE(row.Name);
    const int64_t size = static_cast<int64_t>(SavedAs(pRGB, row.Type).size());
    ASSERT_GT(size, 1);
    const int64_t half = size / 2;
    if (facts->StreamSaveFault == nullptr) {
      vcl::TMemoryStream whole;
      EXPECT_FALSE(SaveFails(pRGB, row.Type, [&](TPelmoraIO& io) { io.SaveToStream(whole, row.Type); }));
      testsupport::TLimitedStream full(half);
      ExpectSaveFailsWithReason(pRGB, row.Type, *facts, [&](TPelmoraIO& io) { io.SaveToStream(full, row.Type); },
                                "a stream save cut at " + std::to_string(half) + " of " + std::to_string(size) + " bytes");
    }

    testsupport::ScratchFolder folder("tolvane-contract-save");
    const std::string ext = FileExt(row);
    const std::string old = folder / ("old." + ext), fresh = folder / ("new." + ext);
    folder.Write("old." + ext, {'o', 'l', 'd'});
    {
      TFileLimit limit(static_cast<rlim_t>(half));
      ExpectSaveFailsWithReason(pRGB, row.Type, *facts, [&](TPelmoraIO& io) { io.SaveToFile(old, row.Type); },
                                "a save over the old file on a full disk");
      ExpectSaveFailsWithReason(pRGB, row.Type, *facts, [&](TPelmoraIO& io) { io.SaveToFile(fresh, row.Type); },
                                "a save to a new file on a full disk");
    }
    EXPECT_EQ(folder.Read("old." + ext), (Bytes{'o', 'l', 'd'}));
    for (const auto& e : std::filesystem::directory_iterator(folder.path))
      EXPECT_EQ(e.path().filename().string(), "old." + ext) << "left behind";
  }
}

TEST_F(FormatContract, CutAndGarbledFilesFail) {
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr || !row.CanRead || facts->Unavailable != nullptr) continue;
    SCOPED_TRACE(row.Name);
    const Bytes file = SampleFile(row, *facts);
    ASSERT_FALSE(file.empty());
    TBLBitmap wholeBitmap;
    const TLoad whole = LoadBytes(file, row.Type, *facts, wholeBitmap);
    ASSERT_FALSE(whole.Failed()) << "the whole file does not load";
    const std::vector<size_t> points = CutPoints(file, facts->Splitter);
    for (size_t cut : points) {
      const Bytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::string what = "cut at " + std::to_string(cut) + " of " + std::to_string(file.size());
      if (facts->CutFault != nullptr) {
        SCOPED_TRACE(what);
        filltest::ExpectSameBothTimes(
            filltest::LoadWithBothFills([&](TBLBitmap& b) { return LoadBytes(part, row.Type, *facts, b).Failed(); }));
      } else {
        ExpectDamageHandled(part, row.Type, *facts, &whole, what);
      }
    }
    // The signature garbled: no reader takes the file for its own.
    if (facts->Magic > 0 && facts->SignatureFault == nullptr) {
      Bytes garbled = file;
      for (size_t i = 0; i < facts->Magic && i < garbled.size(); ++i)
        garbled[i] = static_cast<uint8_t>(~garbled[i] ^ 0x5A);
      ExpectDamageHandled(garbled, row.Type, *facts, nullptr, "signature garbled");
    }
    // Bytes at each structural point garbled: the pixels may be wrong then,
    // but never unwritten.
    uint32_t seed = 12345;
    for (size_t at : points) {
      Bytes garbled = file;
      for (size_t i = at; i < at + 8 && i < garbled.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        garbled[i] = static_cast<uint8_t>(seed >> 16);
      }
      SCOPED_TRACE("garbled at " + std::to_string(at));
      filltest::ExpectSameBothTimes(
          filltest::LoadWithBothFills([&](TBLBitmap& b) { return LoadBytes(garbled, row.Type, *facts, b).Failed(); }));
    }
  }
}

TEST_F(FormatContract, TheParameterReadAgreesWithTheLoad) {
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr || !row.CanRead || facts->Unavailable != nullptr || facts->PrepareLoad) continue;
    SCOPED_TRACE(row.Name);
    dir.Write("params." + FileExt(row), SampleFile(row, *facts));
    const std::string name = dir / ("params." + FileExt(row));
    TPelmoraIO params;
    ASSERT_TRUE(params.ParamsFromFile(name, row.Type));
    TPelmoraIO load;
    ASSERT_TRUE(load.LoadFromFile(name, row.Type));
    EXPECT_EQ(params.Params().Width(), load.BLBitmap()->Width());
    EXPECT_EQ(params.Params().Height(), load.BLBitmap()->Height());
    EXPECT_EQ(params.Params().ImageCount(), load.Params().ImageCount());
    EXPECT_EQ(ReadFrameCount(name), std::max(1, load.Params().ImageCount()));
  }
}

// A file of several frames: the parameter read, the load and the frame
// count agree on how many there are.
TEST_F(FormatContract, TheFrameCountsAgree) {
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr || !row.CanRead || !row.CanWrite || facts->Unavailable != nullptr ||
        !TPelmoraMIO::IsMultiImageWriteType(row.Type))
      continue;
    SCOPED_TRACE(row.Name);
    TPelmoraMIO mio;
    for (int i = 0; i < 3; ++i) mio.BLMBitmap()->AppendImage(MakePicture(pRGB).get());
    const std::string name = dir / ("frames." + FileExt(row));
    mio.SaveToFile(name, row.Type, false);
    ASSERT_FALSE(mio.Aborting());
    TPelmoraIO params;
    ASSERT_TRUE(params.ParamsFromFile(name, row.Type));
    TPelmoraIO load;
    ASSERT_TRUE(load.LoadFromFile(name, row.Type));
    EXPECT_EQ(params.Params().ImageCount(), 3);
    EXPECT_EQ(load.Params().ImageCount(), 3);
    EXPECT_EQ(ReadFrameCount(name), 3);
    TPelmoraMIO frames;
    ASSERT_TRUE(frames.LoadFromFile(name, row.Type));
    EXPECT_EQ(frames.BLMBitmap()->Count(), 3);
  }
}

// The faults the contract found and that are not fixed yet.
TEST_F(FormatContract, KnownFaults) {
  std::string list;
  for (const TContractRow& row : ContractRows()) {
    const TFacts* facts = FactsOf(row);
    if (facts == nullptr) continue;
    for (const TKept& k : facts->Saves)
      if (k.KnownFault != nullptr) list += row.Name + ", " + kPictureNames[k.In] + ": " + k.KnownFault + "\n";
    for (const char* fault : {facts->CutFault, facts->SignatureFault, facts->StreamSaveFault})
      if (fault != nullptr) list += row.Name + ": " + fault + "\n";
    if (facts->NoLoadReasonYet != nullptr) list += row.Name + ": a failed load gives no reason: " + facts->NoLoadReasonYet + "\n";
    if (facts->NoSaveReasonYet != nullptr) list += row.Name + ": a failed save gives no reason: " + facts->NoSaveReasonYet + "\n";
  }
  if (!list.empty()) GTEST_SKIP() << list;
}

}  // namespace
