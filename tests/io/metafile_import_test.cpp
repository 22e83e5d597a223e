// Metafile import and merge through the container: sizes and their limits,
// transparency by the key colour, backgrounds, the load and parameter
// roads, and the failures that must not pass for an image.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "../support/metafile_writer.h"
#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/settings.h"
#include "io/metafile_params.h"
#include "io/pelmora_io.h"
#include "io_test_support.h"
#include "platform/graphics/metafile_graphic.h"
#include "platform/rtl/streams.h"

namespace {

using bl::TBLBitmap;
using bl::TPelmoraIO;
using testsupport::Rgb;
using testsupport::TEmfWriter;
using testsupport::TWmfWriter;

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// 200 x 100 pixels: a red square on the left half, nothing on the right.
std::vector<uint8_t> HalfRedEmf() {
  TEmfWriter w = TEmfWriter::Pixels(200, 100);
  w.CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1).SelectObject(0x80000008);  // NULL_PEN
  w.Rectangle(0, 0, 100, 100);
  return w.Finish();
}

// A placeable WMF of 400 x 200 units at 96 per inch: a blue box on all of it.
std::vector<uint8_t> BlueWmf() {
  TWmfWriter w;
  w.SetWindowOrg(0, 0).SetWindowExt(400, 200);
  w.CreateBrush(0, Rgb(0, 0, 255)).SelectObject(0);
  w.Rectangle(0, 0, 400, 200);
  return w.Finish(true, 0, 0, 400, 200, 96);
}

struct Pixel {
  int r, g, b, a;
};

Pixel At(TBLBitmap& b, int x, int y) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  TBLBitmap* alpha = b.AlphaChannelOpt();
  const int a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y))[x] : 255;
  if (b.PixelFormat() == bl::bl32RGB) {
    const uint8_t* p = row + x * 4;
    return {p[2], p[1], p[0], b.AlphaLocation() == bl::iaRGBA ? int(p[3]) : a};
  }
  const uint8_t* p = row + x * 3;
  return {p[2], p[1], p[0], a};
}

class MetafileImport : public bltest::RegistryFixture {};

TEST(MetafileSize, LimitsAndRequests) {
  struct Case {
    int32_t mw, mh, w, h;
    bool keep;
    int32_t ow, oh;
  } cases[] = {
      {20000, 10000, -1, -1, true, 8000, 3999},   // pixel count first, then the side
      {400, 200, 200, 0, true, 400, 200},         // a zero beside a positive keeps the size
      {400, 200, -1, 100, true, 200, 100},        // one negative follows the other
      {400, 200, 100, 100, true, 100, 50},        // fitted
      {400, 200, 100, 100, false, 100, 100},      // stretched
      {50000, 50000, -1, -1, true, 8000, 8000},   // more pixels than 32 bits count
      {100000, 3, -1, -1, true, 8000, 1},         // a thin picture keeps one pixel
  };
  for (const Case& c : cases) {
    int32_t w = 0, h = 0;
    bl::LimitMetafileSize(c.mw, c.mh, c.w, c.h, c.keep, w, h);
    EXPECT_EQ(w, c.ow) << c.mw << "x" << c.mh << " asked " << c.w << "x" << c.h;
    EXPECT_EQ(h, c.oh) << c.mw << "x" << c.mh << " asked " << c.w << "x" << c.h;
  }
}

TEST_F(MetafileImport, WithAlphaLeavesUndrawnPixelsTransparentOnTheBackground) {
  bltest::TempDir dir;
  const std::string name = dir.Write("half.emf", AsString(HalfRedEmf()));
  TPelmoraIO io;
  ASSERT_TRUE(io.ImportMetafile(name, -1, -1, true, Rgb(0, 128, 0), true));
  TBLBitmap& b = *io.BLBitmap();
  ASSERT_EQ(b.Width(), 200);
  ASSERT_EQ(b.Height(), 100);
  EXPECT_EQ(b.PixelFormat(), bl::bl24RGB);
  const Pixel inside = At(b, 50, 50), outside = At(b, 150, 50);
  EXPECT_EQ(inside.r, 255);
  EXPECT_EQ(inside.a, 255);
  EXPECT_EQ(outside.g, 128);
  EXPECT_EQ(outside.a, 0);
  EXPECT_EQ(io.Params().FileType(), 10);
  EXPECT_EQ(io.Params().Filename(), name);
  EXPECT_FALSE(io.Aborting());
}

TEST_F(MetafileImport, NativePixelFormatKeepsTheAlphaInTheFourthByte) {
  bltest::TempDir dir;
  const std::string name = dir.Write("half.emf", AsString(HalfRedEmf()));
  TPelmoraIO io;
  io.SetNativePixelFormat(true);
  ASSERT_TRUE(io.ImportMetafile(name, -1, -1, true, vcl::clWhite, true));
  TBLBitmap& b = *io.BLBitmap();
  EXPECT_EQ(b.PixelFormat(), bl::bl32RGB);
  EXPECT_EQ(At(b, 50, 50).a, 255);
  EXPECT_EQ(At(b, 150, 50).a, 0);
}

TEST_F(MetafileImport, WithoutAlphaFillsTheBackground) {
  bltest::TempDir dir;
  const std::string name = dir.Write("half.emf", AsString(HalfRedEmf()));
  TPelmoraIO io;
  ASSERT_TRUE(io.ImportMetafile(name, 100, 50, false, Rgb(0, 0, 200), true));
  TBLBitmap& b = *io.BLBitmap();
  ASSERT_EQ(b.Width(), 100);
  ASSERT_EQ(b.Height(), 50);
  EXPECT_EQ(b.PixelFormat(), bl::bl24RGB);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(At(b, 20, 25).r, 255);
  EXPECT_EQ(At(b, 80, 25).b, 200);
}

TEST_F(MetafileImport, ShortFormTakesTheSettingsBackground) {
  bltest::TempDir dir;
  const std::string name = dir.Write("half.emf", AsString(HalfRedEmf()));
  {
    // No background in the settings: transparency over white.
    TPelmoraIO io;
    ASSERT_TRUE(io.ImportMetafile(name, -1, -1, true));
    const Pixel p = At(*io.BLBitmap(), 150, 50);
    EXPECT_EQ(p.a, 0);
    EXPECT_EQ(p.r + p.g + p.b, 3 * 255);
  }
  bl::BLGlobalSettings()->SetEMFBackgroundColor(Rgb(10, 20, 30));
  TPelmoraIO io;
  ASSERT_TRUE(io.ImportMetafile(name, -1, -1, true));
  EXPECT_EQ(io.BLBitmap()->AlphaChannelOpt(), nullptr);
  const Pixel p = At(*io.BLBitmap(), 150, 50);
  EXPECT_EQ(p.b, 30);
  bl::BLGlobalSettings()->SetEMFBackgroundColor(vcl::clNone);
}

TEST_F(MetafileImport, LoadsThroughTheDispatchAndReadsParameters) {
  bltest::TempDir dir;
  const std::string wmf = dir.Write("blue.wmf", AsString(BlueWmf()));
  TPelmoraIO io;
  ASSERT_TRUE(io.LoadFromFile(wmf, false));
  EXPECT_EQ(io.Params().FileType(), 9);
  EXPECT_EQ(io.BLBitmap()->Width(), 400);
  EXPECT_EQ(io.BLBitmap()->Height(), 200);
  EXPECT_EQ(At(*io.BLBitmap(), 200, 100).b, 255);

  // The content decides for a stream; the stream form leaves no name.
  const std::vector<uint8_t> emf = HalfRedEmf();
  vcl::TMemoryStream stream;
  stream.WriteBuffer(emf.data(), static_cast<int64_t>(emf.size()));
  stream.SetPosition(0);
  TPelmoraIO fromStream;
  ASSERT_TRUE(fromStream.LoadFromStream(stream, 0));
  EXPECT_EQ(fromStream.Params().FileType(), 10);
  EXPECT_EQ(fromStream.Params().Filename(), "");
  EXPECT_EQ(fromStream.BLBitmap()->Width(), 200);

  TPelmoraIO params;
  ASSERT_TRUE(params.ParamsFromFile(wmf, 0));
  EXPECT_EQ(params.Params().FileType(), 9);
  EXPECT_EQ(params.Params().Width(), 400);
  EXPECT_EQ(params.Params().Height(), 200);
}

TEST_F(MetafileImport, FailuresSetAborting) {
  bltest::TempDir dir;
  const std::string good = dir.Write("half.emf", AsString(HalfRedEmf()));
  TEmfWriter plusOnly = TEmfWriter::Pixels(50, 50);
  plusOnly.EmfPlusHeader(false);
  plusOnly.CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1).Rectangle(0, 0, 50, 50);
  std::vector<uint8_t> truncated = HalfRedEmf();
  truncated.resize(truncated.size() - 30);
  struct Case {
    const char* what;
    std::string file;
    int32_t w, h;
    bl::TBLFailureKind why;
  } cases[] = {
      {"nothing asked for", good, 0, 0, bl::blfkNotSupported},
      {"drawing only in records nothing here draws", dir.Write("plus.emf", AsString(plusOnly.Finish())), -1, -1,
       bl::blfkNotSupported},
      {"a record cut short", dir.Write("cut.emf", AsString(truncated)), -1, -1, bl::blfkCutShort},
      {"no metafile", dir.Write("junk.emf", std::string(300, 'x')), -1, -1, bl::blfkNotThisFormat},
      {"no file", dir.File("missing.emf"), -1, -1, bl::blfkIOError},
  };
  for (const Case& c : cases) {
    TPelmoraIO io;
    EXPECT_FALSE(io.ImportMetafile(c.file, c.w, c.h, false, vcl::clWhite, true)) << c.what;
    EXPECT_TRUE(io.Aborting()) << c.what;
    EXPECT_EQ(io.LastFailure().Kind, c.why) << c.what << ": " << bl::FailureText(io.LastFailure());
  }
}

// Canvases the picture cannot back: a few records that claim 8000 x 8000
// (the settings' largest raster) are refused before the raster exists, on
// every road; the same picture at a size the caller asks for, and a
// picture within the floor every file may claim, still draw.
TEST_F(MetafileImport, CanvasesThePictureCannotBackAreRefused) {
  bltest::TempDir dir;
  auto emf = [](int32_t W, int32_t H) {
    TEmfWriter w = TEmfWriter::Pixels(W, H);
    w.CreateBrush(1, 0, Rgb(0, 0, 255)).SelectObject(1);
    w.Rectangle(0, 0, W, H);
    return w.Finish();
  };
  auto wmf = [](int W, int H) {
    TWmfWriter w;
    w.SetWindowOrg(0, 0).SetWindowExt(W, H);
    w.CreateBrush(0, Rgb(0, 0, 255)).SelectObject(0);
    w.Rectangle(0, 0, W, H);
    return w.Finish(true, 0, 0, W, H, 96);
  };
  const std::string bigEmf = dir.Write("big.emf", AsString(emf(8000, 8000)));
  struct Case {
    const char* what;
    std::string file;
    int32_t w, h;        // asked for
    int32_t outW, outH;  // drawn; 0 for a refusal
  } cases[] = {
      {"EMF of one rectangle claiming 8000 x 8000", bigEmf, -1, -1, 0, 0},
      {"WMF of one rectangle claiming 8000 x 8000", dir.Write("big.wmf", AsString(wmf(8000, 8000))), -1, -1, 0, 0},
      {"the 8000 x 8000 EMF at a size asked for", bigEmf, 800, 600, 600, 600},
      {"EMF of one rectangle on 4000 x 3000", dir.Write("floor.emf", AsString(emf(4000, 3000))), -1, -1, 4000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    TPelmoraIO io;
    const bool loaded = io.ImportMetafile(c.file, c.w, c.h, false, vcl::clWhite, true);
    if (c.outW == 0) {
      EXPECT_FALSE(loaded);
      EXPECT_TRUE(io.Aborting());
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
      // Through the dispatcher as well.
      TPelmoraIO viaLoad;
      EXPECT_FALSE(viaLoad.LoadFromFile(c.file, false));
      continue;
    }
    ASSERT_TRUE(loaded);
    EXPECT_EQ(io.BLBitmap()->Width(), c.outW);
    EXPECT_EQ(io.BLBitmap()->Height(), c.outH);
    EXPECT_EQ(At(*io.BLBitmap(), c.outW / 2, c.outH / 2).b, 255);
  }

  // The aliased road: the same rule.
  const std::vector<uint8_t> big = emf(8000, 8000);
  vcl::TMemoryStream stream;
  stream.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
  stream.SetPosition(0);
  vcl::TMetafile meta;
  meta.LoadFromStream(stream);
  TPelmoraIO io;
  EXPECT_FALSE(io.ImportMetafile(meta, -1, -1, false, vcl::clWhite, true));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(MetafileImport, WithoutTheDrawingInterfaceNothingIsImported) {
  bltest::TempDir dir;
  const std::string name = dir.Write("half.emf", AsString(HalfRedEmf()));
  bl::BLGlobalSettings()->SetUseGDIPlus(false);
  TPelmoraIO io;
  EXPECT_FALSE(io.ImportMetafile(name, -1, -1, false, vcl::clWhite, true));
  EXPECT_TRUE(io.Aborting());
  bl::BLGlobalSettings()->SetUseGDIPlus(true);
}

TEST_F(MetafileImport, QueuedImportKeepsTransparencyAndBackground) {
  bltest::TempDir dir;
  const std::string name = dir.Write("half.emf", AsString(HalfRedEmf()));
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  EXPECT_TRUE(io->ImportMetafile(name, -1, -1, true, Rgb(0, 128, 0), true));
  io->WaitThreads(false);
  EXPECT_FALSE(io->Aborting());
  const Pixel outside = At(bitmap, 150, 50);
  EXPECT_EQ(outside.a, 0);
  EXPECT_EQ(outside.g, 128);
}

// Counts the work phases, so a refused call shows it pairs them.
class CountingIO : public TPelmoraIO {
public:
  void StartWork(bl::TBLIOWorkType WorkType) override {
    ++starts;
    TPelmoraIO::StartWork(WorkType);
  }
  void FinishWork(bl::TBLIOWorkType WorkType) override {
    ++finishes;
    TPelmoraIO::FinishWork(WorkType);
  }
  int starts = 0, finishes = 0;
};

TEST_F(MetafileImport, MergeDrawsAtTheRequestedSizeClippedToTheImage) {
  bltest::TempDir dir;
  const std::string wmf = dir.Write("blue.wmf", AsString(BlueWmf()));
  {
    TPelmoraIO io;
    io.BLBitmap()->Allocate(300, 300, vcl::clWhite, 255);
    io.MergeMetafile(wmf, 10, 10, -1, 100);
    EXPECT_FALSE(io.Aborting());
    TBLBitmap& b = *io.BLBitmap();
    EXPECT_EQ(At(b, 10 + 150, 10 + 50).b, 255);
    EXPECT_EQ(At(b, 10 + 150, 10 + 50).r, 0);
    // 200 x 100: nothing right of x 210 or below y 110.
    EXPECT_EQ(At(b, 10 + 230, 60).r, 255);
    EXPECT_EQ(At(b, 60, 10 + 120).r, 255);
  }
  {
    // Hanging over the top-left corner: the part inside is drawn.
    TPelmoraIO io;
    io.BLBitmap()->Allocate(300, 300, vcl::clWhite, 255);
    io.MergeMetafile(wmf, -100, -50, 400, 200);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(At(*io.BLBitmap(), 0, 0).r, 0);
    EXPECT_EQ(At(*io.BLBitmap(), 250, 120).b, 255);
    EXPECT_EQ(At(*io.BLBitmap(), 250, 200).r, 255);
  }
  {
    // Wholly outside, or nothing asked for: refused, phases paired.
    CountingIO io;
    io.BLBitmap()->Allocate(300, 300, vcl::clWhite, 255);
    io.MergeMetafile(wmf, 1000, 1000, 400, 200);
    EXPECT_TRUE(io.Aborting());
    io.MergeMetafile(wmf, 0, 0, 0, 100);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.starts, io.finishes);
    EXPECT_EQ(At(*io.BLBitmap(), 0, 0).r, 255);
  }
}

TEST_F(MetafileImport, AliasedRoadImportsWithTransparency) {
  const std::vector<uint8_t> emf = HalfRedEmf();
  vcl::TMemoryStream stream;
  stream.WriteBuffer(emf.data(), static_cast<int64_t>(emf.size()));
  stream.SetPosition(0);
  vcl::TMetafile meta;
  meta.LoadFromStream(stream);
  TPelmoraIO io;
  ASSERT_TRUE(io.ImportMetafile(meta, -1, -1, true, Rgb(0, 0, 90), true));
  TBLBitmap& b = *io.BLBitmap();
  ASSERT_EQ(b.Width(), 200);
  EXPECT_EQ(io.Params().FileType(), 10);
  EXPECT_EQ(At(b, 50, 50).r, 255);
  EXPECT_EQ(At(b, 50, 50).a, 255);
  EXPECT_EQ(At(b, 150, 50).b, 90);
  EXPECT_EQ(At(b, 150, 50).a, 0);
  // One side of 0 is a request for nothing on this road.
  EXPECT_FALSE(io.ImportMetafile(meta, 100, 0, true, Rgb(0, 0, 90), true));
  EXPECT_TRUE(io.Aborting());
}

// A file cut anywhere before its end record fails as cut short, where its
// data ends, never as a partial picture; one with its end record and all
// its records loads whatever its header's size says or follows the end
// record, and so does one whose header's size says its records end where
// they do without an end record.
TEST_F(MetafileImport, CutFilesFailAndWholeOnesLoad) {
  // Little-endian 32 bits at Offset.
  auto patched = [](std::vector<uint8_t> V, size_t Offset, uint32_t Value) {
    for (int i = 0; i < 4; ++i) V[Offset + size_t(i)] = uint8_t(Value >> (8 * i));
    return V;
  };
  auto cut = [](std::vector<uint8_t> V, size_t Keep) {
    V.resize(Keep);
    return V;
  };
  auto joined = [](std::vector<uint8_t> V, size_t Count) {
    V.insert(V.end(), Count, 0xAB);
    return V;
  };
  // The placeable header is 22 bytes, the METAHEADER's size in words at
  // 22 + 6; the EMF header counts the file's bytes at 48.
  const std::vector<uint8_t> wmf = BlueWmf(), emf = HalfRedEmf();
  TWmfWriter noEnd;
  noEnd.SetWindowOrg(0, 0).SetWindowExt(400, 200).CreateBrush(0, Rgb(0, 0, 255)).SelectObject(0);
  noEnd.Rectangle(0, 0, 400, 200);
  TEmfWriter noEmfEnd = TEmfWriter::Pixels(200, 100);
  noEmfEnd.CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1).SelectObject(0x80000008).Rectangle(0, 0, 100, 100);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int32_t type;
    bool loads;
    int64_t endsAt;  // the offset a cut file reports
  } cases[] = {
      {"wmf cut before its end record", cut(wmf, wmf.size() - 6), 9, false, int64_t(wmf.size()) - 6},
      {"wmf cut inside its last drawing record", cut(wmf, wmf.size() - 10), 9, false, int64_t(wmf.size()) - 20},
      {"wmf cut inside its header", cut(wmf, 30), 9, false, 0},
      {"wmf cut inside its placeable header", cut(wmf, 10), 9, false, 0},
      {"wmf whose header claims more", patched(wmf, 22 + 6, uint32_t(wmf.size())), 9, true, -1},
      {"wmf whose header claims less", patched(wmf, 22 + 6, 20), 9, true, -1},
      {"wmf with bytes after its end record", joined(wmf, 50), 9, true, -1},
      {"wmf written without an end record", noEnd.Finish(true, 0, 0, 400, 200, 96, -1, false), 9, true, -1},
      {"emf cut before its end record", cut(emf, emf.size() - 20), 10, false, int64_t(emf.size()) - 20},
      {"emf cut inside its header", cut(emf, 60), 10, false, 0},
      {"emf whose header claims more", patched(emf, 48, uint32_t(emf.size() * 2)), 10, true, -1},
      {"emf with bytes after its end record", joined(emf, 64), 10, true, -1},
      {"emf written without an end record", noEmfEnd.Finish(false), 10, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vcl::TMemoryStream stream;
    stream.WriteBuffer(c.file.data(), static_cast<int64_t>(c.file.size()));
    stream.SetPosition(0);
    TPelmoraIO io;
    const bool loaded = io.LoadFromStream(stream, c.type);
    EXPECT_EQ(loaded, c.loads) << bl::FailureText(io.LastFailure());
    EXPECT_EQ(io.Aborting(), !c.loads);
    if (c.loads) {
      // The whole picture: the blue box, or the red half.
      const Pixel p = At(*io.BLBitmap(), 20, 20);
      EXPECT_EQ(c.type == 9 ? p.b : p.r, 255);
    } else {
      EXPECT_EQ(io.LastFailure().Kind, bl::blfkCutShort) << bl::FailureText(io.LastFailure());
      EXPECT_EQ(io.LastFailure().Offset, c.endsAt);
    }
  }
}

TEST_F(MetafileImport, ParametersOfSomethingThatIsNoMetafileAreBadData) {
  TPelmoraIO io;
  vcl::TMemoryStream stream;
  const std::string junk(200, 'x');
  stream.WriteBuffer(junk.data(), static_cast<int64_t>(junk.size()));
  stream.SetPosition(0);
  EXPECT_ANY_THROW(io.ReadMetafileParams(stream));
  stream.SetPosition(0);
  EXPECT_FALSE(io.ParamsFromStream(stream, 10));
}

}  // namespace
