// Crafted and broken metafiles: each ends with psBadData (psCutShort for
// data that ends before its end record) or draws safely, in bounded time,
// and leaves the caller's cairo context usable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/platform/metafile_render_support.h"
#include "tests/support/metafile_writer.h"

using namespace testsupport;

namespace {

constexpr uint32_t kRed = 0xFF0000;

std::vector<uint8_t> Cut(std::vector<uint8_t> V, size_t Keep) {
  V.resize(std::min(V.size(), Keep));
  return V;
}

std::vector<uint8_t> Joined(std::vector<uint8_t> V, const std::vector<uint8_t>& More) {
  V.insert(V.end(), More.begin(), More.end());
  return V;
}

// Sets the 32-bit size field of the EMF record at Offset.
std::vector<uint8_t> PatchU32(std::vector<uint8_t> V, size_t Offset, uint32_t Value) {
  for (int i = 0; i < 4; ++i) V[Offset + size_t(i)] = uint8_t(Value >> (8 * i));
  return V;
}

std::vector<uint8_t> GoodWmf() {
  TWmfWriter w;
  w.SetWindowExt(50, 50).CreateBrush(0, Rgb(255, 0, 0)).SelectObject(0).Rectangle(0, 0, 50, 50);
  return w.Finish();
}

std::vector<uint8_t> GoodEmf() {
  TEmfWriter e = TEmfWriter::Pixels(50, 50);
  e.CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1).Rectangle(0, 0, 50, 50);
  return e.Finish();
}

struct TCase {
  std::string Name;
  std::vector<uint8_t> File;
  gdiplus::TPlayStatus Expected;
};

std::vector<TCase> Cases() {
  std::vector<TCase> c;
  const std::vector<uint8_t> wmf = GoodWmf(), emf = GoodEmf();
  // The WMF header is 18 bytes; records follow. The EMF header is 108.
  c.push_back({"wmf truncated in a record", Cut(wmf, 18 + 13), gdiplus::psCutShort});
  c.push_back({"wmf record of 2 words", PatchU32(wmf, 18, 2), gdiplus::psBadData});
  c.push_back({"wmf record past the end", PatchU32(wmf, 18, 1000), gdiplus::psBadData});
  {
    TWmfWriter w;
    w.SetWindowExt(50, 50).Raw(0x0324, TBytes().U16(500).I16(0).I16(0).I16(10).I16(10).data);
    c.push_back({"wmf polygon count past its record", w.Finish(), gdiplus::psBadData});
  }
  {
    TWmfWriter w;
    w.SetWindowExt(50, 50).Raw(0x0538, TBytes().U16(2).U16(0xFFFF).U16(0xFFFF).I16(0).I16(0).data);
    c.push_back({"wmf polypolygon counts past its record", w.Finish(), gdiplus::psBadData});
  }
  {
    TWmfWriter w;
    w.SetWindowExt(50, 50).CreateBrush(0, 0).SelectObject(9);
    c.push_back({"wmf select past the table", w.Finish(), gdiplus::psBadData});
  }
  {
    TWmfWriter w;
    w.SetWindowExt(50, 50).Raw(0x0521, TBytes().U16(400).U8('a').U8('b').I16(0).I16(0).data);
    c.push_back({"wmf text longer than its record", w.Finish(), gdiplus::psBadData});
  }
  {
    // 16 bytes of pixels for a bitmap of 30000 x 30000.
    TBytes dib;
    dib.U32(40).I32(30000).I32(30000).U16(1).U16(24).U32(0).U32(0).I32(0).I32(0).U32(0).U32(0);
    for (int i = 0; i < 16; ++i) dib.U8(0xFF);
    TWmfWriter w;
    w.SetWindowExt(50, 50).StretchDib(0, 0, 50, 50, 0, 0, 30000, 30000, dib.data);
    c.push_back({"wmf bitmap bomb", w.Finish(), gdiplus::psBadData});
  }
  {
    TWmfWriter w;
    w.SetWindowExt(50, 50);
    for (int i = 0; i < 70000; ++i) w.CreateBrush(0, 0);
    c.push_back({"wmf more objects than a table holds", w.Finish(false, 0, 0, 0, 0, 96, 0), gdiplus::psBadData});
  }
  {
    TWmfWriter w;
    w.SetWindowExt(1, 1).SetWindowOrg(-32768, -32768).CreatePen(0, 32767, 0).SelectObject(0);
    w.Ellipse(-32768, -32768, 32767, 32767).RoundRect(-32768, -32768, 32767, 32767, 32767, 32767);
    c.push_back({"wmf huge shapes in a tiny window", w.Finish(), gdiplus::psDrawn});
  }
  {
    TWmfWriter w;
    w.SetWindowExt(0, 0).Words(0x0410, {0, 0, 0, 0}).Rectangle(0, 0, 10, 10);
    c.push_back({"wmf zero extents", w.Finish(), gdiplus::psDrawn});
  }
  // The data ends before the end record: cut, unless the header's size (in
  // words at 6 of the METAHEADER) says the records end there. With its end
  // record a file is whole whatever its header's size, or what follows.
  c.push_back({"wmf cut before its end record", Cut(wmf, wmf.size() - 6), gdiplus::psCutShort});
  c.push_back({"wmf cut inside its end record", Cut(wmf, wmf.size() - 2), gdiplus::psCutShort});
  {
    TWmfWriter w;
    w.SetWindowExt(50, 50).CreateBrush(0, Rgb(255, 0, 0)).SelectObject(0).Rectangle(0, 0, 50, 50);
    c.push_back({"wmf written without an end record", w.Finish(false, 0, 0, 0, 0, 96, -1, false), gdiplus::psDrawn});
  }
  c.push_back({"wmf whose header claims more than its records", PatchU32(wmf, 6, uint32_t(wmf.size() / 2 + 100)),
               gdiplus::psDrawn});
  c.push_back({"wmf whose header claims less than its records", PatchU32(wmf, 6, 9), gdiplus::psDrawn});
  c.push_back({"wmf with bytes after its end record", Joined(wmf, std::vector<uint8_t>(37, 0xAB)), gdiplus::psDrawn});

  c.push_back({"emf truncated in a record", Cut(emf, 108 + 10), gdiplus::psCutShort});
  // The same for an EMF, whose header counts bytes at 48.
  c.push_back({"emf cut before its end record", Cut(emf, emf.size() - 20), gdiplus::psCutShort});
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1).Rectangle(0, 0, 50, 50);
    c.push_back({"emf written without an end record", e.Finish(false), gdiplus::psDrawn});
  }
  c.push_back({"emf whose header claims more than its records", PatchU32(emf, 48, uint32_t(emf.size() + 400)),
               gdiplus::psDrawn});
  c.push_back({"emf with bytes after its end record", Joined(emf, std::vector<uint8_t>(40, 0xAB)), gdiplus::psDrawn});
  c.push_back({"emf record size below 8", PatchU32(emf, 108 + 4, 4), gdiplus::psBadData});
  c.push_back({"emf record size not a multiple of 4", PatchU32(emf, 108 + 4, 26), gdiplus::psBadData});
  c.push_back({"emf record past the end", PatchU32(emf, 108 + 4, 0x7FFFFFF0), gdiplus::psBadData});
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.Raw(39, TBytes().U32(70000).U32(0).U32(0).U32(0).data);
    c.push_back({"emf object index past the table", e.Finish(), gdiplus::psBadData});
  }
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.Raw(8, TBytes().I32(0).I32(0).I32(0).I32(0).U32(2).U32(3).U32(0xFFFFFFFF).U32(4).data);
    c.push_back({"emf polypolygon counts that do not add up", e.Finish(), gdiplus::psBadData});
  }
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.Raw(3, TBytes().I32(0).I32(0).I32(0).I32(0).U32(0x20000000).I32(1).I32(1).data);
    c.push_back({"emf polygon count past its record", e.Finish(), gdiplus::psBadData});
  }
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.ExtTextOut(true, 0, 0, 0, u"ab");
    std::vector<uint8_t> f = e.Finish();
    // nChars of the text record.
    f = PatchU32(f, 108 + 8 + 36, 100000);
    c.push_back({"emf text longer than its record", f, gdiplus::psBadData});
  }
  {
    TBytes dib;
    dib.U32(40).I32(100000).I32(-100000).U16(1).U16(32).U32(0).U32(0).I32(0).I32(0).U32(0).U32(0);
    for (int i = 0; i < 64; ++i) dib.U8(0x7F);
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.StretchDIBits(0, 0, 50, 50, 0, 0, 100000, 100000, dib.data);
    c.push_back({"emf bitmap bomb", e.Finish(), gdiplus::psBadData});
  }
  {
    const std::vector<uint8_t> dib = PackedDib24(2, 2, [](int, int) { return 0u; });
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.StretchDIBits(0, 0, 50, 50, 0, 0, 2, 2, dib);
    std::vector<uint8_t> f = e.Finish();
    // offBitsSrc pointing far past the record.
    f = PatchU32(f, 108 + 8 + 48, 0x7FFFFFF0);
    c.push_back({"emf bitmap offset past its record", f, gdiplus::psBadData});
  }
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    for (int i = 0; i < 5000; ++i) e.SaveDC();
    c.push_back({"emf saved states without end", e.Finish(), gdiplus::psBadData});
  }
  {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1);
    e.SetWorldTransform(nan, 0, 0, 1, 0, 0).Rectangle(0, 0, 10, 10);
    e.SetWorldTransform(0, 0, 0, 0, 0, 0).Rectangle(0, 0, 10, 10);
    e.ModifyWorldTransform(inf, 0, 0, inf, 0, 0, 2).Rectangle(0, 0, 10, 10);
    e.ModifyWorldTransform(1e-30f, 0, 0, 1e-30f, 0, 0, 2).Rectangle(0, 0, 10, 10);
    e.Raw(41, TBytes().I32(25).I32(25).U32(10).F32(nan).F32(inf).data);
    c.push_back({"emf non-finite and singular transforms", e.Finish(), gdiplus::psDrawn});
  }
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.SetMapMode(8).SetWindowExt(INT32_MAX, 1).SetViewportExt(1, INT32_MAX).SetWindowExt(0, 0);
    e.Raw(31, TBytes().I32(0).I32(0).I32(INT32_MAX).I32(1).data);
    e.CreatePen(1, 0, INT32_MAX, 0).SelectObject(1).Ellipse(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    e.Rectangle(INT32_MIN, 0, INT32_MAX, 1);
    c.push_back({"emf huge extents and coordinates", e.Finish(), gdiplus::psDrawn});
  }
  {
    // An EMF carried in a comment record is not played.
    const std::vector<uint8_t> inner = GoodEmf();
    TBytes comment;
    comment.U32(uint32_t(8 + 4 + inner.size())).U32(0x43494447).U32(0x40000004).Append(inner);
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.Raw(70, comment.data);
    c.push_back({"emf carrying another in a comment", e.Finish(), gdiplus::psDrawn});
  }
  {
    TEmfWriter e = TEmfWriter::Pixels(50, 50);
    e.EmfPlusHeader(false).CreateBrush(1, 0, Rgb(255, 0, 0)).SelectObject(1).Rectangle(0, 0, 50, 50);
    c.push_back({"emf+ only", e.Finish(), gdiplus::psNothingToDraw});
  }
  return c;
}

}  // namespace

// A file that played without end would be stopped by ctest's timeout; the
// budgets that keep every file short are checked by the statuses below.
TEST(MetafileRobustness, CraftedFilesFailCleanlyOrDrawSafely) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    for (bool aa : {true, false}) {
      gdiplus::TPlayStatus st;
      const TImage img = RenderWhole(c.File, 50, 50, aa, &st);
      EXPECT_EQ(st, c.Expected);
      if (c.Name == "emf carrying another in a comment") {
        EXPECT_NE(img.At(25, 25), kRed);
      }
    }
  }
}

TEST(MetafileRobustness, RecordBudgetEndsFilesThatWouldRunLong) {
  // More records than the budget allows, each one cheap.
  const int records = 2'000'100;
  TEmfWriter e = TEmfWriter::Pixels(10, 10);
  e.body.data.reserve(size_t(records) * 12);
  for (int i = 0; i < records; ++i) e.body.U32(18).U32(12).U32(1);
  e.records = records;
  gdiplus::TPlayStatus st;
  RenderWhole(e.Finish(), 10, 10, false, &st);
  EXPECT_EQ(st, gdiplus::psBadData);
}

TEST(MetafileRobustness, PixelBudgetEndsFilesThatCoverTheTargetOverAndOver) {
  // Rectangles over the whole picture, each cheap to encode: on a large
  // target their pixels add up past the budget long before the records
  // do. A null pen and brush keep the test itself quick.
  TEmfWriter e = TEmfWriter::Pixels(100, 100);
  e.SelectObject(0x80000000u | 8).SelectObject(0x80000000u | 5);
  for (int i = 0; i < 6000; ++i) e.Rectangle(0, 0, 100, 100);
  const std::vector<uint8_t> file = e.Finish();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2000, 2000);
  cairo_t* cr = cairo_create(s);
  EXPECT_EQ(gdiplus::PlayMetafile(file.data(), file.size(), cr, 0, 0, 2000, 2000, true), gdiplus::psBadData);
  // The same file on a small target is well within it.
  EXPECT_EQ(gdiplus::PlayMetafile(file.data(), file.size(), cr, 0, 0, 100, 100, true), gdiplus::psDrawn);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

TEST(MetafileRobustness, CallersContextAndArgumentsAreChecked) {
  const std::vector<uint8_t> emf = GoodEmf();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
  cairo_t* cr = cairo_create(s);
  cairo_matrix_t before;
  cairo_get_matrix(cr, &before);
  EXPECT_EQ(gdiplus::PlayMetafile(nullptr, 0, cr, 0, 0, 10, 10, true), gdiplus::psBadData);
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), nullptr, 0, 0, 10, 10, true), gdiplus::psBadData);
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), cr, 0, 0, NAN, 10, true), gdiplus::psBadData);
  // A target of no size draws nothing and is no error; nor is an absurd
  // scale, which must not put the context into an error state.
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), cr, 0, 0, 0, 10, true), gdiplus::psDrawn);
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), cr, 0, 0, 1e-300, 1e-300, true), gdiplus::psBadData);
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), cr, 1e300, 0, 1e300, 1e300, true), gdiplus::psBadData);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  // The caller's transform is given back.
  cairo_translate(cr, 3, 4);
  cairo_get_matrix(cr, &before);
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), cr, 0, 0, 5, 5, true), gdiplus::psDrawn);
  cairo_matrix_t after;
  cairo_get_matrix(cr, &after);
  EXPECT_EQ(after.x0, before.x0);
  EXPECT_EQ(after.y0, before.y0);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

TEST(MetafileRobustness, TheCallersClipAndGroupHold) {
  // Playback draws through a context of its own; the caller's clip and
  // group still bound it.
  const std::vector<uint8_t> emf = GoodEmf();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 50, 50);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_rectangle(cr, 0, 0, 25, 50);
  cairo_clip(cr);
  cairo_push_group(cr);
  EXPECT_EQ(gdiplus::PlayMetafile(emf.data(), emf.size(), cr, 0, 0, 50, 50, false), gdiplus::psDrawn);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  const TImage img = FromSurface(s);
  EXPECT_EQ(img.At(10, 25), kRed);
  EXPECT_EQ(img.At(40, 25), 0xFFFFFFu);
  cairo_surface_destroy(s);
}
