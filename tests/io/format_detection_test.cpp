#include "io/format_detection.h"

#include <gtest/gtest.h>

#include "tests/io/io_test_support.h"
#include "tests/support/dng_builder.h"
#include "tests/support/tool_batch.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "formats/codecs/jpeg.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/wic.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/raster/pnm.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "platform/rtl/streams.h"

namespace {

namespace fs = std::filesystem;
using bl::TIOFileType;
using Bytes = std::vector<uint8_t>;

// ---- Building headers -------------------------------------------------------

void Put16(Bytes& b, size_t at, uint16_t v, bool little = true) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(little ? v : v >> 8);
  b[at + 1] = static_cast<uint8_t>(little ? v >> 8 : v);
}
void Put32(Bytes& b, size_t at, uint32_t v, bool little = true) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (little ? 8 * i : 8 * (3 - i)));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Padded(Bytes b, size_t n) {
  if (b.size() < n) b.resize(n, 0);
  return b;
}

struct IfdEntry {
  uint16_t tag, type;
  uint32_t count, value;
};

// A classic TIFF: header (order, version, first-directory offset), the
// bytes of Between from offset 8 on, then the directory with the entries;
// SHORT values sit in the first two bytes.
Bytes Tiff(const std::vector<IfdEntry>& entries, bool little = true, uint16_t version = 42,
           uint32_t ifdOffset = 8, const Bytes& between = {}) {
  Bytes b = Text(little ? "II" : "MM");
  Put16(b, 2, version, little);
  Put32(b, 4, ifdOffset, little);
  b.insert(b.end(), between.begin(), between.end());
  b.resize(ifdOffset);
  Put16(b, ifdOffset, static_cast<uint16_t>(entries.size()), little);
  size_t at = ifdOffset + 2;
  for (const IfdEntry& e : entries) {
    Put16(b, at, e.tag, little);
    Put16(b, at + 2, e.type, little);
    Put32(b, at + 4, e.count, little);
    if (e.type == 3 && e.count == 1) {
      Put16(b, at + 8, static_cast<uint16_t>(e.value), little);
      Put16(b, at + 10, 0, little);
    } else {
      Put32(b, at + 8, e.value, little);
    }
    at += 12;
  }
  Put32(b, at, 0, little);
  return Padded(b, at + 4 + 16);
}

const std::vector<IfdEntry> kPlainTags = {{256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 8}, {262, 3, 1, 2}};

Bytes BigTiff() {
  Bytes b = Text("II");
  Put16(b, 2, 43);
  Put16(b, 4, 8);
  Put16(b, 6, 0);
  Put64(b, 8, 16);
  Put64(b, 16, 2);
  size_t at = 24;
  for (uint16_t tag : {256, 257}) {
    Put16(b, at, tag);
    Put16(b, at + 2, 3);
    Put64(b, at + 4, 1);
    Put64(b, at + 12, 4);
    at += 20;
  }
  Put64(b, at, 0);
  return Padded(b, at + 8 + 16);
}

Bytes HDPhoto() {
  Bytes b = Tiff({{48129, 1, 16, 0}, {48256, 4, 1, 4}, {48257, 4, 1, 4}, {48320, 4, 1, 200}, {48321, 4, 1, 10}});
  b[2] = 0xBC;
  b[3] = 0x01;
  return b;
}

Bytes IconDirectory(uint16_t type) {
  Bytes b;
  Put16(b, 0, 0);
  Put16(b, 2, type);
  Put16(b, 4, 1);
  b.resize(22);
  b[6] = 1;   // width
  b[7] = 1;   // height
  Put32(b, 14, 48);  // data size
  Put32(b, 18, 22);  // data offset: right after the entry
  return Padded(b, 70);
}

Bytes Targa(uint8_t imageType, uint8_t depth) {
  Bytes b(18, 0);
  b[2] = imageType;
  Put16(b, 12, 2);
  Put16(b, 14, 2);
  b[16] = depth;
  return Padded(b, 18 + 12);
}

Bytes Dicom() { return Padded(Cat(Bytes(128, 0), Text("DICM")), 200); }

Bytes Pcx(uint8_t version, size_t size) {
  Bytes b(size, 0);
  b[0] = 0x0A;
  b[1] = version;
  b[2] = 1;
  b[3] = 8;
  return b;
}

Bytes Dcx() {
  Bytes b;
  Put32(b, 0, 0x3ADE68B1);
  Put32(b, 4, 12);
  Put32(b, 8, 0);
  return Cat(b, Pcx(5, 130));
}

Bytes Wmf(bool placeable) {
  Bytes b;
  size_t at = 0;
  if (placeable) {
    Put32(b, 0, 0x9AC6CDD7);
    b.resize(22);
    at = 22;
  }
  Put16(b, at, 1);
  Put16(b, at + 2, 9);
  Put16(b, at + 4, 0x300);
  Put16(b, at + 16, 0);
  return Padded(b, at + 40);
}

Bytes Emf() {
  Bytes b(108, 0);
  Put32(b, 0, 1);
  Put32(b, 40, 0x464D4520);
  return b;
}

Bytes Psd(uint16_t version = 1, uint16_t channels = 3) {
  Bytes b = Text("8BPS");
  Put16(b, 4, version, false);
  b.resize(12);
  Put16(b, 12, channels, false);
  Put32(b, 14, 2, false);
  Put32(b, 18, 2, false);
  Put16(b, 22, 8, false);
  Put16(b, 24, 3, false);
  return Padded(b, 40);
}

Bytes Bmp() {
  Bytes b = Text("BM");
  Put32(b, 2, 62);
  Put32(b, 10, 62);
  Put32(b, 14, 40);
  return Padded(b, 62);
}

// A bitmap whose colour table holds FF D8 FF.
Bytes BmpWithJpegBytesInPalette() {
  Bytes b = Bmp();
  b[54] = 0xFF;
  b[55] = 0xD8;
  b[56] = 0xFF;
  return b;
}

Bytes JpegAt(size_t offset) {
  Bytes b(offset, 0x20);
  return Padded(Cat(b, Bytes{0xFF, 0xD8, 0xFF, 0xE0}), offset + 40);
}

Bytes Riff(const char* form) {
  Bytes b = Text("RIFF");
  Put32(b, 4, 40);
  return Padded(Cat(b, Text(form)), 48);
}

Bytes Ftyp(const std::string& major, const std::string& compatible) {
  Bytes b;
  Put32(b, 0, static_cast<uint32_t>(16 + compatible.size()), false);
  b = Cat(b, Text("ftyp" + major));
  b.resize(16);
  return Padded(Cat(b, Text(compatible)), 64);
}

Bytes Dds() {
  Bytes b = Text("DDS ");
  Put32(b, 4, 124);
  return Padded(b, 128);
}

Bytes SvgAt(size_t offset) { return Cat(Bytes(offset, ' '), Text("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")); }

Bytes ComponentHeader(const char* magic, const Bytes& payload) {
  Bytes b = Text(magic);
  b.resize(8, 0);
  Put32(b, 8, static_cast<uint32_t>(payload.size()));
  return Cat(b, payload);
}

// A stream over a vector; the position it was left at is what the tests
// look at.
struct BytesStream : vcl::TMemoryStream {
  explicit BytesStream(const Bytes& b) {
    if (!b.empty()) WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    SetPosition(0);
  }
};

// A stream that claims a size of 4 GiB and more: the bytes past the given
// ones read as zeros. Its size truncated to 32 bits would be tiny.
class HugeStream : public vcl::TStream {
public:
  HugeStream(Bytes head, int64_t size) : fHead(std::move(head)), fSize(size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0 || fPos >= fSize) return 0;
    const int64_t n = std::min(Count, fSize - fPos);
    auto* out = static_cast<uint8_t*>(Buffer);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t p = fPos + i;
      out[i] = p < static_cast<int64_t>(fHead.size()) ? fHead[static_cast<size_t>(p)] : 0;
    }
    fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    const int64_t base = Origin == vcl::soBeginning ? 0 : Origin == vcl::soCurrent ? fPos : fSize;
    if (base + Offset < 0) return -1;
    fPos = base + Offset;
    return fPos;
  }
  int64_t Size() override { return fSize; }

private:
  Bytes fHead;
  int64_t fSize;
  int64_t fPos = 0;
};

// ---- Fixture ------------------------------------------------------------------

// The registry and settings of a started program, a PDF engine that can be
// switched on, and the platform hooks that tests install.
class Detection : public bltest::RegistryFixture {
protected:

  static TIOFileType Detect(const Bytes& b) {
    BytesStream s(b);
    return bl::DetectStreamFileType(s);
  }

  // Hooks for the platform's layer files, archives and vector objects:
  // "LYR!" is a layer file, "PK\3\4" an archive.
  static void InstallPlatform() {
    bl::TBLRegistryPlatform p;
    p.VectorObjectsHook = true;
    p.IsLayerStream = [](vcl::TStream& s) {
      const int64_t pos = s.Position();
      char b[4] = {};
      const bool r = s.Read(b, 4) == 4 && std::memcmp(b, "LYR!", 4) == 0;
      s.SetPosition(pos);
      return r;
    };
    p.IsArchiveStream = [](vcl::TStream& s) {
      const int64_t pos = s.Position();
      char b[4] = {};
      const bool r = s.Read(b, 4) == 4 && std::memcmp(b, "PK\3\4", 4) == 0;
      s.SetPosition(pos);
      return r;
    };
    bl::SetRegistryPlatform(std::move(p));
  }

};

// ---- One table of hand-made headers -------------------------------------------

struct HeaderCase {
  const char* name;
  std::function<Bytes()> make;
  TIOFileType expected;
};

// Every registry format with a content probe, the component stream
// headers, the weak probes with their near misses, and the order mends.
// The platform hooks and a PDF engine are present.
const HeaderCase kHeaderCases[] = {
    // Component stream headers: 12 bytes, then the image.
    {"JFIF header", [] { return ComponentHeader("JFIF", Bytes{0xFF, 0xD8, 0xFF, 0xE0}); }, 3},
    {"JFIF header without payload (12 bytes)", [] { return ComponentHeader("JFIF", {}); }, 0},
    {"PCX2 header", [] { return ComponentHeader("PCX2", Pcx(5, 10)); }, 4},
    {"older PCX header", [] { return Padded(Text(std::string("PCX\0", 4)), 5); }, 4},
    {"TIFF header", [] { return ComponentHeader("TIFF", Tiff(kPlainTags)); }, 1},
    {"GIF89a", [] { return Padded(Text("GIF89a"), 14); }, 2},
    // Too short for the GIF test; the imaging layer has no GIF decoder to
    // take it as an image of the "other" row.
    {"GIF of 13 bytes", [] { return Padded(Text("GIF89a"), 13); }, 0},
    // PCX: a weak probe on two bytes and a size.
    {"PCX version 5, 129 bytes", [] { return Pcx(5, 129); }, 4},
    {"PCX of 128 bytes", [] { return Pcx(5, 128); }, 0},
    {"PCX version 6", [] { return Pcx(6, 200); }, 0},
    // TIFF and its relatives.
    {"HD Photo", HDPhoto, 29},
    {"TIFF little-endian", [] { return Tiff(kPlainTags); }, 1},
    {"TIFF big-endian", [] { return Tiff(kPlainTags, false); }, 1},
    {"BigTIFF", BigTiff, 1},
    {"TIFF without ImageLength", [] { return Tiff({{256, 3, 1, 4}, {258, 3, 1, 8}}); }, 0},
    {"CR2 (TIFF with CR at 8)",
     [] { return Tiff(kPlainTags, true, 42, 16, Bytes{'C', 'R', 2, 0, 0, 0, 0, 0}); }, 20},
    {"ORF (IIRO)", [] { return Tiff(kPlainTags, true, 0x4F52); }, 20},
    // A DNG is not plain TIFF: the raw processor takes a real one; the
    // imaging layer has no TIFF decoder to claim a broken one as "other".
    {"DNG header without data", [] { return Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {50706, 1, 4, 0x00000401}}); }, 0},
    {"DNG", [] { return testsupport::BuildDng(testsupport::DngOptions{}); }, 20},
    {"PNG", [] { return Padded(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 30); }, 8},
    {"DICOM", Dicom, 28},
    {"ICO", [] { return IconDirectory(1); }, 6},
    {"CUR", [] { return IconDirectory(2); }, 7},
    // Targa: a weak probe on an 18-byte header.
    {"TGA true colour", [] { return Targa(2, 24); }, 11},
    {"TGA RLE grey", [] { return Targa(11, 8); }, 11},
    {"TGA image type 4", [] { return Targa(4, 24); }, 0},
    {"TGA depth 12", [] { return Targa(2, 12); }, 0},
    // PNM: a weak probe on text tokens.
    {"PPM with comment", [] { return Padded(Text("P6\n# made by hand\n4 4\n255\n"), 80); }, 12},
    {"PBM", [] { return Text("P1 2 2 0 1 1 0"); }, 12},
    {"P7 is not PNM", [] { return Text("P7\nWIDTH 4\nHEIGHT 4\n"); }, 0},
    {"PNM of width 0", [] { return Text("P5 0 4 255 "); }, 0},
    {"JP2", [] { return Padded(Bytes{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}, 40); }, 13},
    {"J2K", [] { return Padded(Bytes{0xFF, 0x4F, 0xFF, 0x51}, 40); }, 14},
    {"AVI", [] { return Riff("AVI "); }, 15},
    {"DCX", Dcx, 19},
    {"WMF", [] { return Wmf(false); }, 9},
    {"placeable WMF", [] { return Wmf(true); }, 9},
    {"EMF", Emf, 10},
    {"PSD", [] { return Psd(); }, 24},
    {"PSB", [] { return Psd(2); }, 24},
    {"PSD version 3", [] { return Psd(3); }, 0},
    {"PSD with 25 channels", [] { return Psd(1, 25); }, 0},
    {"vector objects", [] { return Padded(Text("BLV5"), 20); }, 25},
    {"layer file", [] { return Padded(Text("LYR!"), 20); }, 26},
    {"vector advanced", [] {
       Bytes b;
       Put32(b, 0, 12);
       b = Cat(b, Text("LYR!"));
       b.resize(12);
       return Padded(Cat(b, Text("BLV7")), 40);
     }, 27},
    {"BMP", Bmp, 5},
    {"BMP with FF D8 FF in its palette", BmpWithJpegBytesInPalette, 5},
    {"JPEG", [] { return JpegAt(0); }, 3},
    {"JPEG start at 149", [] { return JpegAt(149); }, 3},
    {"JPEG start at 150", [] { return JpegAt(150); }, 0},
    {"PDF", [] { return Padded(Text("%PDF-1.4\n"), 40); }, 18},
    {"PDF after a blank", [] { return Padded(Text(" %PDF-1.4\n"), 40); }, 0},
    {"SVG", [] { return Text("<?xml version=\"1.0\"?>\n<svg width=\"4\" height=\"4\"/>"); }, 31},
    {"<svg ending at byte 500", [] { return SvgAt(496); }, 31},
    {"<svg crossing byte 500", [] { return SvgAt(497); }, 0},
    {"<SVG in capitals", [] { return Text("<SVG width=\"4\"/>"); }, 0},
    {"WebP", [] { return Riff("WEBP"); }, 34},
    {"DDS", Dds, 32},
    {"HEIC", [] { return Ftyp("heic", "mif1heic"); }, 33},
    {"AVIF", [] { return Ftyp("avif", "avifmif1miaf"); }, 33},
    {"MP4 is not HEIF", [] { return Ftyp("isom", "isomiso2mp41"); }, 0},
    {"archive", [] { return Padded(Text("PK\3\4"), 40); }, 8292},
    {"empty", [] { return Bytes{}; }, 0},
    {"text", [] { return Text("hello, world\n"); }, 0},
};

class HeaderTable : public Detection, public testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTable, DetectsTypeAndRestoresPosition) {
  InstallPlatform();
  pdfEngine = true;
  const Bytes content = GetParam().make();
  BytesStream s(content);
  EXPECT_EQ(bl::DetectStreamFileType(s), GetParam().expected);
  EXPECT_EQ(s.Position(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, HeaderTable, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Truncated and damaged headers: every probe stays inside the data, and
// the position comes back.
TEST_F(Detection, TruncatedAndDamagedHeadersAreHandled) {
  InstallPlatform();
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    const Bytes full = c.make();
    for (size_t n = 0; n <= std::min<size_t>(full.size(), 48); ++n) {
      BytesStream s(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
      bl::DetectStreamFileType(s);
      ASSERT_EQ(s.Position(), 0) << n;
    }
    for (size_t i = 0; i < std::min<size_t>(full.size(), 32); ++i) {
      Bytes damaged = full;
      damaged[i] ^= 0xFF;
      BytesStream s(damaged);
      bl::DetectStreamFileType(s);
      ASSERT_EQ(s.Position(), 0) << i;
    }
  }
}

// ---- Order, gates and hooks -----------------------------------------------------

// Every probe runs from the caller's position and puts it back: the last
// test of all (the archive hook) and the registry's own try routines see
// the stream where the caller left it, and so does the caller afterwards.
TEST_F(Detection, EveryProbeStartsAtTheCallersPositionAndLeavesItThere) {
  std::vector<int64_t> seen;
  bl::TBLRegistryPlatform p;
  p.IsArchiveStream = [&](vcl::TStream& s) {
    seen.push_back(s.Position());
    s.Seek(0, vcl::soEnd);  // a careless hook; the detector still restores
    return false;
  };
  bl::SetRegistryPlatform(p);
  auto row = std::make_unique<bl::TBLFileFormatInfo>();
  row->FileType = 8200;
  row->TryFunction = [&](vcl::TStream& s, TIOFileType t) {
    seen.push_back(s.Position());
    EXPECT_EQ(t, 8200);
    s.Seek(3, vcl::soCurrent);
    return false;
  };
  bl::AddFileFormat(std::move(row));

  BytesStream s(Cat(Text("prefix-"), Text("nothing anyone knows, long enough for every probe to read a while")));
  s.SetPosition(7);
  EXPECT_EQ(bl::DetectStreamFileType(s), 0);
  EXPECT_EQ(s.Position(), 7);
  EXPECT_EQ(seen, (std::vector<int64_t>{7, 7}));
}

TEST_F(Detection, ContentAfterThePositionIsDetected) {
  BytesStream s(Cat(Text("junk"), Padded(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 30)));
  s.SetPosition(4);
  EXPECT_EQ(bl::DetectStreamFileType(s), 8);
  EXPECT_EQ(s.Position(), 4);
}

// A plug-in's probe is asked after the firm signatures and before the
// engine-backed ones.
TEST_F(Detection, RegistryTryRoutinesRunInRegistryOrder) {
  for (TIOFileType t : {8300, 8301}) {
    auto row = std::make_unique<bl::TBLFileFormatInfo>();
    row->FileType = t;
    row->TryFunction = [](vcl::TStream& s, TIOFileType) {
      char b[4] = {};
      return s.Read(b, 4) == 4 && std::memcmp(b, "%PDF", 4) == 0;
    };
    bl::AddFileFormat(std::move(row));
  }
  pdfEngine = true;
  EXPECT_EQ(Detect(Padded(Text("%PDF-1.7"), 40)), 8300);
  // Firm signatures come first.
  EXPECT_EQ(Detect(Padded(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 30)), 8);
}

TEST_F(Detection, ProbeThatRaisesCountsAsNoMatch) {
  auto row = std::make_unique<bl::TBLFileFormatInfo>();
  row->FileType = 8400;
  row->TryFunction = [](vcl::TStream&, TIOFileType) -> bool { throw std::runtime_error("broken plug-in"); };
  bl::AddFileFormat(std::move(row));
  EXPECT_EQ(Detect(Riff("WEBP")), 34);
}

TEST_F(Detection, GatedProbes) {
  // Without the hooks the vector-object, layer and archive tests answer no.
  EXPECT_EQ(Detect(Padded(Text("BLV5"), 20)), 0);
  EXPECT_EQ(Detect(Padded(Text("LYR!"), 20)), 0);
  EXPECT_EQ(Detect(Padded(Text("PK\3\4"), 40)), 0);
  // PDF needs the engine.
  EXPECT_EQ(Detect(Padded(Text("%PDF-1.4\n"), 40)), 0);
  // Loaders run once; a library that appears later is made active.
  bl::SetPlugInActive(bl::blpiPDFium, true);
  EXPECT_EQ(Detect(Padded(Text("%PDF-1.4\n"), 40)), 18);
  // The WIC list "-" turns the imaging layer's tests off.
  bl::BLGlobalSettings()->SetWICFileTypes("-");
  EXPECT_EQ(Detect(Dds()), 0);
  EXPECT_EQ(Detect(Ftyp("heic", "mif1")), 0);
  bl::BLGlobalSettings()->SetWICFileTypes("");
  EXPECT_EQ(Detect(Dds()), 32);
  // So does a system without the layer; PNG is then tested by the
  // compiled-in PNG engine.
  bl::SetWICAvailableOverride(false);
  EXPECT_EQ(Detect(Dds()), 0);
  EXPECT_EQ(Detect(Padded(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 30)), 8);
}

// A camera raw with FF D8 FF early (its preview) is not taken for a JPEG.
TEST_F(Detection, CameraRawIsNotTakenForJpeg) {
  Bytes b = Padded(Text("FUJIFILMCCD-RAW "), 64);
  b[40] = 0xFF;
  b[41] = 0xD8;
  b[42] = 0xFF;
  BytesStream s(b);
  EXPECT_TRUE(bl::IsCameraRaw(s));
  EXPECT_NE(bl::DetectStreamFileType(s), 3);
  EXPECT_EQ(Detect(Cat(Text("plain text here  "), JpegAt(10))), 3);
}

// The size guards use 64 bits: a file of 4 GiB + 5 bytes is more than 13
// bytes long, although its size cut to 32 bits is 5.
TEST_F(Detection, SizeGuardsHold64BitSizes) {
  const int64_t size = (int64_t{1} << 32) + 5;
  HugeStream gif(Text("GIF89a"), size);
  EXPECT_EQ(bl::DetectStreamFileType(gif), 2);
  HugeStream pcx(Bytes{0x0A, 0x05, 0x01, 0x08}, size);
  EXPECT_EQ(bl::DetectStreamFileType(pcx), 4);
  HugeStream bmp(Text("BM"), size);
  EXPECT_EQ(bl::DetectStreamFileType(bmp), 5);
}

// ---- Probes at their edges --------------------------------------------------------

TEST_F(Detection, ProbeEdges) {
  {
    BytesStream s(Padded(IconDirectory(1), 22));
    s.SetSize(22);
    EXPECT_FALSE(bl::IsICOStream(s)) << "22 bytes";
  }
  {
    BytesStream s(IconDirectory(2));
    EXPECT_FALSE(bl::IsICOStream(s));
    EXPECT_TRUE(bl::IsCURStream(s));
    EXPECT_EQ(bl::ReadCURImageCount(s), 1);
    EXPECT_EQ(s.Position(), 0);
  }
  {
    Bytes b = IconDirectory(1);
    Put32(b, 18, 21);  // data would overlap the entry
    BytesStream s(b);
    EXPECT_FALSE(bl::IsICOStream(s));
    EXPECT_EQ(bl::ReadICOImageCount(s), 1);
    BytesStream c(IconDirectory(1));
    EXPECT_EQ(bl::ReadCURImageCount(c), -1);
  }
  {
    BytesStream s(Tiff(kPlainTags));
    s.SetSize(20);
    EXPECT_FALSE(bl::IsTIFFStream(s)) << "a TIFF of exactly 20 bytes";
  }
  {
    Bytes dng = Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {50706, 1, 4, 0x00000401}});
    BytesStream s(dng);
    EXPECT_TRUE(bl::IsRawTIFFStream(s));
    BytesStream plain(Tiff(kPlainTags));
    EXPECT_FALSE(bl::IsRawTIFFStream(plain));
    BytesStream cfa(Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {262, 3, 1, 32803}}));
    EXPECT_TRUE(bl::IsRawTIFFStream(cfa));
    BytesStream ep(Tiff({{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 8}, {37398, 1, 4, 0}}));
    EXPECT_TRUE(bl::IsRawTIFFStream(ep));
    BytesStream epLarge(Tiff({{256, 3, 1, 4000}, {257, 3, 1, 120}, {330, 4, 1, 8}, {37398, 1, 4, 0}}));
    EXPECT_FALSE(bl::IsRawTIFFStream(epLarge));
  }
  {
    // A directory count that runs past the data is unreadable.
    Bytes b = Tiff(kPlainTags);
    Put16(b, 8, 5000);
    BytesStream s(b);
    EXPECT_FALSE(bl::IsTIFFStream(s));
  }
  {
    BytesStream s(Text("P6\n# c\n4 4\n255\n"));
    EXPECT_TRUE(bl::IsPXMStream(s, true));
    BytesStream q(Text("  P6 4 4 255"));
    EXPECT_FALSE(bl::IsPXMStream(q, true)) << "the quick check wants the magic at once";
    EXPECT_TRUE(bl::IsPXMStream(q, false));
    EXPECT_EQ(q.Position(), 0);
  }
  {
    // The DCX page table bounds: an offset at the end of the data fails.
    Bytes b = Dcx();
    Put32(b, 4, static_cast<uint32_t>(b.size()));
    BytesStream s(b);
    EXPECT_FALSE(bl::IsDCXStream(s));
    BytesStream ok(Dcx());
    EXPECT_EQ(bl::ReadDCXPageCount(ok), 1);
  }
  {
    BytesStream s(JpegAt(0));
    EXPECT_EQ(bl::FindJPEGStart(s, false), 0);
    BytesStream at(JpegAt(7));
    EXPECT_EQ(bl::FindJPEGStart(at, false), -1);
    EXPECT_EQ(bl::FindJPEGStart(at, true), 7);
    at.SetPosition(2);
    EXPECT_EQ(bl::FindJPEGStart(at, true), 7) << "positions are absolute";
    EXPECT_EQ(at.Position(), 2);
  }
}

// ---- Files: content and extension -----------------------------------------------

class TempFolder {
public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/detect_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = name.data();
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(fPath, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string File(const std::string& name) const { return (fPath / name).string(); }
  std::string Write(const std::string& name, const Bytes& b) const {
    std::ofstream out(File(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return File(name);
  }
  const fs::path& Path() const { return fPath; }

private:
  fs::path fPath;
};

const Bytes kPng = Padded(Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 30);

TEST_F(Detection, DetectFileTypeModes) {
  TempFolder dir;
  struct Case {
    const char* name;
    Bytes content;
    TIOFileType mode0, mode1, mode2;
  };
  const Case cases[] = {
      {"right.png", kPng, 8, 8, 8},
      {"misnamed.jpg", kPng, 8, 0, 8},     // content wins in mode 2
      {"unknown.png", Text("nothing"), 0, 0, 8},
      {"noext", kPng, 8, 0, 8},
      {"noext2", Text("nothing"), 0, 0, 0},
      {"icon.cur", IconDirectory(1), 6, 7, 6},   // icons and cursors share a layout
      {"cursor.ico", IconDirectory(2), 7, 6, 7},
      {"plain.cr2", Tiff(kPlainTags), 20, 20, 20},  // a raw extension over TIFF content
      {"raw.dng", Tiff({{256, 3, 1, 4}, {257, 3, 1, 4}, {50706, 1, 4, 0x401}}), 0, 0, 20},
      {"real.dng", testsupport::BuildDng(testsupport::DngOptions{}), 20, 20, 20},
      {"movie.avi", Riff("AVI "), 15, 15, 15},
      {"movie.xyz", Riff("AVI "), 15, 0, 15},
      {"image.wbmp", Bytes{0, 0, 4, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 16},
      {"empty.png", Bytes{}, 0, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write(c.name, c.content);
    EXPECT_EQ(bl::DetectFileType(file, 0), c.mode0);
    EXPECT_EQ(bl::DetectFileType(file, 1), c.mode1);
    EXPECT_EQ(bl::DetectFileType(file, 2), c.mode2);
  }
  EXPECT_EQ(bl::DetectFileType("", 2), 0);
  EXPECT_EQ(bl::DetectFileType(dir.File("missing.png"), 2), 0);
}

TEST_F(Detection, PlugInRowWinsByExtension) {
  TempFolder dir;
  auto row = std::make_unique<bl::TBLFileFormatInfo>();
  row->FileType = 8500;
  row->Extensions = "XPNG";
  bl::AddFileFormat(std::move(row));
  const std::string file = dir.Write("a.xpng", kPng);
  for (int mode : {0, 1, 2}) EXPECT_EQ(bl::DetectFileType(file, mode), 8500);
}

// A file the detector cannot open is judged by its extension alone.
TEST_F(Detection, UnreadableFileFallsBackToExtension) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempFolder dir;
  const std::string file = dir.Write("locked.png", kPng);
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(bl::DetectFileType(file, 0), 0);
  EXPECT_EQ(bl::DetectFileType(file, 2), 8);
}

// ---- Files written by other programs ----------------------------------------------

// An 8 x 8 orange pixmap, the source every tool starts from.
Bytes SourcePixmap() {
  Bytes b = Text("P6\n8 8\n255\n");
  for (int i = 0; i < 64; ++i) b.insert(b.end(), {0xFF, 0x80, 0x00});
  return b;
}

struct ToolCase {
  const char* tool;
  const char* command;  // writes "out" + the extension of file
  const char* file;
  TIOFileType mode0, mode2;
};

// One file per format and tool. Where a tool cannot read the pixmap, the
// command converts it first.
const ToolCase kToolCases[] = {
    {"convert", "convert src.ppm out.png", "out.png", 8, 8},
    {"convert", "convert src.ppm out.gif", "out.gif", 2, 2},
    {"convert", "convert src.ppm out.jpg", "out.jpg", 3, 3},
    {"convert", "convert src.ppm out.bmp", "out.bmp", 5, 5},
    {"convert", "convert src.ppm out.tif", "out.tif", 1, 1},
    {"convert", "convert src.ppm out.pcx", "out.pcx", 4, 4},
    {"convert", "convert src.ppm out.dcx", "out.dcx", 19, 19},
    {"convert", "convert src.ppm out.tga", "out.tga", 11, 11},
    {"convert", "convert src.ppm out.psd", "out.psd", 24, 24},
    {"convert", "convert src.ppm out.ico", "out.ico", 6, 6},
    {"convert", "convert src.ppm out.dds", "out.dds", 32, 32},
    {"convert", "convert src.ppm out.wbmp", "out.wbmp", 0, 16},
    {"pnmtopnm", "pnmtopnm -plain src.ppm > out.ppm", "out.ppm", 12, 12},
    {"ppmtopgm", "ppmtopgm src.ppm > out.pgm", "out.pgm", 12, 12},
    {"ppmtopcx", "ppmtopcx src.ppm > out.pcx", "out.pcx", 4, 4},
    {"pamtotga", "pamtotga src.ppm > out.tga", "out.tga", 11, 11},
    {"ppmtobmp", "ppmtobmp src.ppm > out.bmp", "out.bmp", 5, 5},
    {"pnmtotiff", "pnmtotiff src.ppm > out.tif", "out.tif", 1, 1},
    {"pnmtopng", "pnmtopng src.ppm > out.png", "out.png", 8, 8},
    {"tiffcp", "pnmtotiff src.ppm > in.tif && tiffcp -8 in.tif out.tif", "out.tif", 1, 1},
    {"tiffcrop", "pnmtotiff src.ppm > in.tif && tiffcrop -z 1,1,4,4 in.tif out.tif", "out.tif", 1, 1},
    {"img2dcm", "convert src.ppm in.jpg && img2dcm in.jpg out.dcm", "out.dcm", 28, 28},
    {"cwebp", "cwebp -quiet src.ppm -o out.webp", "out.webp", 34, 34},
    {"opj_compress", "opj_compress -n 1 -i src.ppm -o out.jp2", "out.jp2", 13, 13},
    {"opj_compress", "opj_compress -n 1 -i src.ppm -o out.j2k", "out.j2k", 14, 14},
    {"heif-enc", "pnmtopng src.ppm > in.png && heif-enc in.png -o out.heic", "out.heic", 33, 33},
    {"JxrEncApp", "JxrEncApp -i src.ppm -o out.jxr", "out.jxr", 29, 29},
    {"icotool", "pnmtopng src.ppm > in.png && icotool -c -o out.ico in.png", "out.ico", 6, 6},
    {"icotool", "pnmtopng src.ppm > in.png && icotool -c --cursor -X 1 -Y 1 -o out.cur in.png", "out.cur", 7, 7},
};

TEST_F(Detection, FilesWrittenByOtherToolsAreRecognised) {
  // Every case in a folder of its own; ImageMagick's files made by one
  // convert per processor (its GIF and WBMP writers are slow), the other
  // tools' started from one shell, several at once.
  testsupport::ScratchFolder dir("detect-tools");
  const Bytes src = SourcePixmap();
  const size_t count = std::size(kToolCases);
  testsupport::ShellBatch installed, others;
  testsupport::MagickBatch magick;
  for (size_t k = 0; k < count; ++k) {
    const ToolCase& c = kToolCases[k];
    const std::string sub = "c" + std::to_string(k);
    std::filesystem::create_directory(dir.File(sub));
    dir.Write(sub + "/src.ppm", src);
    installed.Add(std::string("command -v '") + c.tool + "' || true");
    const std::string command = c.command;
    const std::string simple = std::string("convert src.ppm ") + c.file;
    if (command == simple)
      magick.Add(sub + "/src.ppm", sub + "/" + c.file);
    else
      others.Add("cd " + sub + " && " + command);
  }
  std::string log;
  ASSERT_TRUE(installed.Run(dir, &log)) << log;
  for (size_t k = 0; k < count; ++k)
    ASSERT_FALSE(installed.Output(k).empty()) << kToolCases[k].tool << " is missing; scripts/install-deps installs it";
  ASSERT_TRUE(magick.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(others.Run(dir, &log, 0)) << log;
  for (size_t k = 0; k < count; ++k) {
    const ToolCase& c = kToolCases[k];
    SCOPED_TRACE(std::string(c.command));
    const std::string file = dir.File("c" + std::to_string(k) + "/" + c.file);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(bl::DetectFileType(file, 0), c.mode0);
    EXPECT_EQ(bl::DetectFileType(file, 2), c.mode2);
    vcl::TFileStream stream(file, vcl::fmOpenRead);
    stream.SetPosition(0);
    bl::DetectStreamFileType(stream);
    EXPECT_EQ(stream.Position(), 0);
  }
}

}  // namespace
