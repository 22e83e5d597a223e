// The binding's reference count and start-up, the metafile picture over
// it, and the switch in the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitmap/canvas.h"
#include "bitmap/metafile.h"
#include "canvas_fixture.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/rtl/streams.h"
#include "tests/support/metafile_writer.h"

namespace {

using namespace bl;
using canvastest::TSurface;

// Each test starts from a shut-down binding and leaves one behind.
class GdiPlusBinding : public canvastest::CanvasTest {
protected:
  void SetUp() override {
    CanvasTest::SetUp();
    FinalizeGdiPlusUnit();
    InitGdiPlusUnit();
  }
  void TearDown() override {
    FinalizeGdiPlusUnit();
    InitGdiPlusUnit();
    CanvasTest::TearDown();
  }
};

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// The smallest enhanced metafile: its header record (frame 0,0 - 2000,1000
// in hundredths of a millimetre on a 1024 x 768 pixel, 320 x 240 mm
// device) and the end record.
std::vector<uint8_t> TinyEmf() {
  std::vector<uint8_t> b(108 + 20, 0);
  Put32(b, 0, 1);
  Put32(b, 4, 108);
  Put32(b, 8, 0);
  Put32(b, 12, 0);
  Put32(b, 16, 75);
  Put32(b, 20, 37);
  Put32(b, 24, 0);
  Put32(b, 28, 0);
  Put32(b, 32, 2000);
  Put32(b, 36, 1000);
  Put32(b, 40, 0x464D4520);
  Put32(b, 44, 0x10000);
  Put32(b, 48, static_cast<uint32_t>(b.size()));
  Put32(b, 52, 2);
  Put32(b, 56, 1);
  Put32(b, 72, 1024);
  Put32(b, 76, 768);
  Put32(b, 80, 320);
  Put32(b, 84, 240);
  Put32(b, 108, 14);
  Put32(b, 112, 20);
  Put32(b, 116, 0);
  Put32(b, 120, 16);
  Put32(b, 124, 20);
  return b;
}

TEST_F(GdiPlusBinding, SwitchedOffItOnlyCounts) {
  BLGlobalSettings()->SetUseGDIPlus(false);
  LoadGdiPlus();
  LoadGdiPlus();
  EXPECT_EQ(GdiPlusLoadCount(), 2);
  EXPECT_FALSE(GdiPlusStarted());
  UnloadGdiPlus(false);
  UnloadGdiPlus(false);
  UnloadGdiPlus(false);  // one too many: the count stays at 0
  EXPECT_EQ(GdiPlusLoadCount(), 0);
  EXPECT_FALSE(GdiPlusStarted());
}

TEST_F(GdiPlusBinding, SwitchedOffMetafilesHaveNoSize) {
  testsupport::ScratchFolder dir;
  dir.Write("tiny.emf", TinyEmf());
  BLGlobalSettings()->SetUseGDIPlus(false);
  TBLMetafile m(dir / "tiny.emf");
  EXPECT_EQ(m.Handle(), nullptr);
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.Height(), 0);
  EXPECT_EQ(m.Header().Type_, 0u);
  EXPECT_FALSE(GdiPlusStarted());
}

TEST_F(GdiPlusBinding, MetafilesLeaveItStartedWithCountZero) {
  testsupport::ScratchFolder dir;
  dir.Write("tiny.emf", TinyEmf());
  {
    TBLMetafile a(dir / "tiny.emf");
    vcl::TMemoryStream junk;
    const char text[] = "not a metafile at all";
    junk.WriteBuffer(text, sizeof(text));
    junk.SetPosition(0);
    TBLMetafile b(junk);
    EXPECT_EQ(GdiPlusLoadCount(), 2);
    EXPECT_TRUE(GdiPlusStarted());
    EXPECT_TRUE(a.IsEmf());
    EXPECT_FALSE(a.IsWmf());
    EXPECT_FALSE(a.IsEmfPlus());
    EXPECT_GT(a.Width(), 0);
    EXPECT_GT(a.Height(), 0);
    EXPECT_EQ(b.Handle(), nullptr);
    EXPECT_EQ(b.Width(), 0);
    // A canvas cannot draw a metafile that did not open.
    TSurface s(8, 8);
    TBLCanvas c(s.Canvas(), true, true);
    EXPECT_FALSE(c.Draw(&b, 0, 0, 8, 8));
    EXPECT_FALSE(c.Draw(nullptr, 0, 0, 8, 8));
  }
  EXPECT_EQ(GdiPlusLoadCount(), 0);
  EXPECT_TRUE(GdiPlusStarted());
  TBLMetafile missing("/nonexistent/picture.wmf");
  EXPECT_EQ(missing.Width(), 0);
}

TEST_F(GdiPlusBinding, FinalizeShutsDownOnce) {
  // A user of the interface outside the binding keeps it alive: after the
  // binding's shut-down, repeated, its objects still come.
  uintptr_t own = 0;
  gdiplus::GdiplusStartupInput input;
  ASSERT_EQ(gdiplus::GdiplusStartup(&own, &input, nullptr), gdiplus::Ok);
  LoadGdiPlus();
  ASSERT_TRUE(GdiPlusStarted());
  FinalizeGdiPlusUnit();
  FinalizeGdiPlusUnit();
  EXPECT_FALSE(GdiPlusStarted());
  EXPECT_EQ(GdiPlusLoadCount(), 0);
  gdiplus::GpPen* pen = nullptr;
  EXPECT_EQ(gdiplus::GdipCreatePen1(0xFF000000, 1, gdiplus::UnitPixel, &pen), gdiplus::Ok);
  if (pen != nullptr) gdiplus::GdipDeletePen(pen);
  gdiplus::GdiplusShutdown(own);
}

TEST_F(GdiPlusBinding, CanvasHoldsOneReference) {
  TSurface s(8, 8);
  {
    TBLCanvas c(s.Canvas(), true, true);
    EXPECT_TRUE(c.UseGDIPlus());
    EXPECT_NE(c.Graphics(), nullptr);
    EXPECT_EQ(GdiPlusLoadCount(), 1);
  }
  EXPECT_EQ(GdiPlusLoadCount(), 0);
  {
    TBLCanvas c(s.Canvas(), true, false);  // the run-time road takes none
    EXPECT_EQ(GdiPlusLoadCount(), 0);
  }
  // A failed canvas gives its reference back.
  vcl::TBitmap empty;
  EXPECT_THROW(TBLCanvas(empty.Canvas(), true, true), EBLException);
  EXPECT_EQ(GdiPlusLoadCount(), 0);
}

std::unique_ptr<vcl::TMemoryStream> StreamOf(const std::vector<uint8_t>& Bytes) {
  auto m = std::make_unique<vcl::TMemoryStream>();
  m->WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  m->SetPosition(0);
  return m;
}

TEST_F(GdiPlusBinding, CanvasDrawsMetafilesOfEachKind) {
  // A red rectangle in the middle of a 40 x 20 picture, as EMF and as
  // placeable WMF, stretched over an 80 x 40 canvas.
  testsupport::TEmfWriter emf = testsupport::TEmfWriter::Pixels(40, 20);
  emf.CreateBrush(1, 0, testsupport::Rgb(255, 0, 0)).SelectObject(1).Rectangle(10, 5, 30, 15);
  testsupport::TWmfWriter wmf;
  wmf.CreateBrush(0, testsupport::Rgb(255, 0, 0)).SelectObject(0).Rectangle(10, 5, 30, 15);
  struct Case {
    std::vector<uint8_t> Bytes;
    bool Wmf;
  } cases[] = {{emf.Finish(), false}, {wmf.Finish(true, 0, 0, 40, 20, 96), true}};
  for (const Case& k : cases) {
    auto stream = StreamOf(k.Bytes);
    TBLMetafile m(*stream);
    ASSERT_NE(m.Handle(), nullptr) << k.Wmf;
    EXPECT_EQ(m.IsWmf(), k.Wmf);
    EXPECT_EQ(m.IsEmf(), !k.Wmf);
    EXPECT_NEAR(m.Width(), 40, 1) << k.Wmf;
    EXPECT_NEAR(m.Height(), 20, 1) << k.Wmf;
    TSurface s(80, 40);
    TBLCanvas c(s.Canvas(), true, true);
    EXPECT_TRUE(c.Draw(&m, 0, 0, 80, 40)) << k.Wmf;
    EXPECT_EQ(s.Rgb(40, 20), 0xFF0000u) << k.Wmf;
    EXPECT_EQ(s.Rgb(5, 5), 0xFFFFFFu) << k.Wmf;
  }
  // EMF+ only: nothing this system draws, and no success for it.
  testsupport::TEmfWriter plus = testsupport::TEmfWriter::Pixels(40, 20);
  plus.EmfPlusHeader(false);
  auto stream = StreamOf(plus.Finish());
  TBLMetafile m(*stream);
  if (m.Handle() != nullptr) {
    EXPECT_TRUE(m.IsEmfPlus());
    EXPECT_FALSE(m.IsEmfPlusDual());
    TSurface s(80, 40);
    TBLCanvas c(s.Canvas(), true, true);
    EXPECT_FALSE(c.Draw(&m, 0, 0, 80, 40));
  }
}

}  // namespace
