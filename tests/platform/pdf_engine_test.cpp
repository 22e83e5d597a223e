// The PDF engine over poppler: documents from a stream with a password,
// page sizes in points after the page's own rotation, drawing into exactly
// the pixel rectangle asked for, information fields decoded to UTF-8, and
// the switch that makes the engine count as missing.
#include "platform/pdf/pdf_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/graphics.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace {

// A PDF of the given objects (numbered from 1, the first the catalog) with
// a correct cross-reference table and Trailer added to the trailer.
std::string MakePdf(const std::vector<std::string>& Objects, const std::string& Trailer = "") {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < Objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + Objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(Objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(Objects.size() + 1) + " /Root 1 0 R " + Trailer + ">>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Pages of the given media boxes and /Rotate values; each page fills its
// left half with red.
std::string PagesPdf(const std::vector<std::pair<std::string, int>>& Pages, const std::string& Info = "") {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (size_t i = 0; i < Pages.size(); ++i) {
    const size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + Pages[i].first +
                      " /Rotate " + std::to_string(Pages[i].second) + " /Contents " + std::to_string(page + 1) +
                      " 0 R >>");
    // Left half of a 200 x 100 box; enough for the sizes used here.
    const std::string content = "1 0 0 rg 0 0 100 100 re f";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(Pages.size()) + " >>";
  std::string trailer;
  if (!Info.empty()) {
    objects.push_back(Info);
    trailer = "/Info " + std::to_string(objects.size()) + " 0 R ";
  }
  return MakePdf(objects, trailer);
}

void Fill(vcl::TMemoryStream& Stream, const std::string& Bytes) {
  Stream.SetSize(0);
  Stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  Stream.SetPosition(0);
}

std::string MessageOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const vcl::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

class PdfEngine : public ::testing::Test {
protected:
  void SetUp() override {
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    ASSERT_TRUE(pdf::LoadPDFEngineModule(""));
  }
  void TearDown() override { pdf::SetPDFEngineAvailableOverride(std::nullopt); }
};

TEST_F(PdfEngine, PagesInPointsAfterTheirOwnRotation) {
  vcl::TMemoryStream stream;
  Fill(stream, PagesPdf({{"[0 0 612 792]", 0}, {"[0 0 200 100]", 90}, {"[10 20 210 120]", 180}, {"[0 0 200 100]", 270}}));
  pdf::TPdfDocument doc;
  doc.LoadFromStream(stream, "");
  ASSERT_TRUE(doc.Active());
  ASSERT_EQ(doc.PageCount(), 4);
  const double expected[][2] = {{612, 792}, {100, 200}, {200, 100}, {100, 200}};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(doc.IsPageLoaded(i));
    pdf::TPdfPage& page = doc.Pages(i);
    EXPECT_TRUE(doc.IsPageLoaded(i));
    EXPECT_DOUBLE_EQ(page.Width(), expected[i][0]) << i;
    EXPECT_DOUBLE_EQ(page.Height(), expected[i][1]) << i;
    EXPECT_EQ(&doc.Pages(i), &page);  // loaded once
  }
  doc.ClosePage(2);
  EXPECT_FALSE(doc.IsPageLoaded(2));
  EXPECT_TRUE(doc.IsPageLoaded(1));
  for (int32_t bad : {-1, 4, 1000})
    EXPECT_EQ(MessageOf([&] { doc.Pages(bad); }), "Unexpected Render Error") << bad;
  EXPECT_EQ(doc.FileVersion(), "1.4");
}

// The crop box is what is measured and drawn.
TEST_F(PdfEngine, CropBoxIsThePage) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] /CropBox [100 0 300 "
                                      "100] /Contents 4 0 R >>",
                                      "<< /Length 25 >>\nstream\n1 0 0 rg 0 0 200 100 re f\nendstream"};
  vcl::TMemoryStream stream;
  Fill(stream, MakePdf(objects));
  pdf::TPdfDocument doc;
  doc.LoadFromStream(stream, "");
  pdf::TPdfPage& page = doc.Pages(0);
  EXPECT_DOUBLE_EQ(page.Width(), 200);
  EXPECT_DOUBLE_EQ(page.Height(), 100);
  vcl::TBitmap bmp;
  bmp.SetPixelFormat(vcl::pf24bit);
  bmp.SetSize(200, 100);
  for (int32_t y = 0; y < 100; ++y) std::fill_n(static_cast<uint8_t*>(bmp.ScanLine(y)), 600, 0xFF);
  page.Draw(bmp, 200, 100, 0, {});
  // Red covers x 0..200 of the page: the crop box's left half (100..200).
  auto pixel = [&](int x, int y) {
    const uint8_t* p = static_cast<const uint8_t*>(bmp.ScanLine(y)) + 3 * x;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(pixel(50, 50), 0xFF0000u);
  EXPECT_EQ(pixel(150, 50), 0xFFFFFFu);
}

// Drawing fills exactly the rectangle asked for, turned clockwise, over the
// page colour the bitmap was filled with.
TEST_F(PdfEngine, DrawsTheExactRectangleTurnedClockwise) {
  vcl::TMemoryStream stream;
  Fill(stream, PagesPdf({{"[0 0 200 100]", 0}}));
  pdf::TPdfDocument doc;
  doc.LoadFromStream(stream, "");
  pdf::TPdfPage& page = doc.Pages(0);
  struct Case {
    int32_t w, h, rotation;
    // Where red must be and where the page colour must stay (x, y).
    int redX, redY, paperX, paperY;
  };
  const Case cases[] = {
      {201, 99, 0, 10, 50, 190, 50},   // not poppler's own rounding of the size
      {100, 200, 1, 50, 10, 50, 190},  // left half turns to the top
      {200, 100, 2, 190, 50, 10, 50},  // to the right
      {100, 200, 3, 50, 190, 50, 10},  // to the bottom
      {3, 2, 0, 0, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " turned " << c.rotation);
    vcl::TBitmap bmp;
    bmp.SetPixelFormat(vcl::pf24bit);
    bmp.SetSize(c.w, c.h);
    // Page colour 0x336699 (blue first in memory).
    for (int32_t y = 0; y < c.h; ++y) {
      auto* p = static_cast<uint8_t*>(bmp.ScanLine(y));
      for (int32_t x = 0; x < c.w; ++x, p += 3) p[0] = 0x99, p[1] = 0x66, p[2] = 0x33;
    }
    page.Draw(bmp, c.w, c.h, c.rotation, {});
    EXPECT_EQ(bmp.Width(), c.w);
    EXPECT_EQ(bmp.Height(), c.h);
    auto pixel = [&](int x, int y) {
      const uint8_t* p = static_cast<const uint8_t*>(bmp.ScanLine(y)) + 3 * x;
      return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    EXPECT_EQ(pixel(c.redX, c.redY), 0xFF0000u);
    EXPECT_EQ(pixel(c.paperX, c.paperY), 0x336699u);
  }
  // Grey drawing keeps the channels equal.
  vcl::TBitmap bmp;
  bmp.SetPixelFormat(vcl::pf24bit);
  bmp.SetSize(20, 10);
  page.Draw(bmp, 20, 10, 0, {pdf::proGrayscale});
  const uint8_t* p = static_cast<const uint8_t*>(bmp.ScanLine(5)) + 3 * 2;
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_NEAR(p[0], 76, 1);
  // A bitmap that cannot take the rectangle is refused, not overrun.
  vcl::TBitmap small;
  small.SetPixelFormat(vcl::pf24bit);
  small.SetSize(10, 10);
  EXPECT_THROW(page.Draw(small, 20, 10, 0, {}), vcl::Exception);
  EXPECT_THROW(page.Draw(small, 70000, 70000, 0, {}), vcl::Exception);
}

TEST_F(PdfEngine, PasswordsAndDamage) {
  vcl::TMemoryStream stream;
  pdf::TPdfDocument doc;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const std::string good = PagesPdf({{"[0 0 200 100]", 0}});
  const Case cases[] = {
      {"empty", "", "The PDF document is empty"},
      {"not a PDF", "GIF89a and more bytes than a header", "The PDF document is damaged"},
      {"header only", "%PDF-1.4\n", "The PDF document is damaged"},
      {"no pages", MakePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}), ""},
  };
  for (const Case& c : cases) {
    Fill(stream, c.bytes);
    if (*c.message == '\0') {
      doc.LoadFromStream(stream, "");
      EXPECT_EQ(doc.PageCount(), 0) << c.what;
    } else {
      EXPECT_EQ(MessageOf([&] { doc.LoadFromStream(stream, ""); }), c.message) << c.what;
      EXPECT_FALSE(doc.Active()) << c.what;
    }
  }
  // The document is read from the stream's position on.
  const std::string prefixed = "0123456789" + good;
  Fill(stream, prefixed);
  stream.SetPosition(10);
  doc.LoadFromStream(stream, "");
  EXPECT_EQ(doc.PageCount(), 1);
}

TEST_F(PdfEngine, InformationFieldsAsUtf8) {
  // PDFDocEncoding: 0xA0 is the euro sign, 0x80 the bullet, 0xE9 e-acute;
  // with a byte-order mark UTF-16BE, surrogate pairs included.
  const std::string info =
      "<< /Title <FEFF00E920AC4E2D6587D83DDE00> /Author (caf\\351 \\240 \\200) /Subject (plain) /Keywords (a, b) "
      "/Creator (me) /Producer (it) /CreationDate (D:20240102030405+01'00') /ModDate (D:20250101000000Z) >>";
  vcl::TMemoryStream stream;
  Fill(stream, PagesPdf({{"[0 0 200 100]", 0}}, info));
  pdf::TPdfDocument doc;
  doc.LoadFromStream(stream, "");
  EXPECT_EQ(doc.Title(), "\u00E9\u20AC\u4E2D\u6587\U0001F600");
  EXPECT_EQ(doc.Author(), "caf\u00E9 \u20AC \u2022");
  EXPECT_EQ(doc.Subject(), "plain");
  EXPECT_EQ(doc.Keywords(), "a, b");
  EXPECT_EQ(doc.Creator(), "me");
  EXPECT_EQ(doc.Producer(), "it");
  EXPECT_EQ(doc.CreationDate(), "D:20240102030405+01'00'");
  EXPECT_EQ(doc.ModDate(), "D:20250101000000Z");
  // Absent fields are empty.
  Fill(stream, PagesPdf({{"[0 0 200 100]", 0}}));
  doc.LoadFromStream(stream, "");
  EXPECT_EQ(doc.Title(), "");
  EXPECT_EQ(doc.CreationDate(), "");
}

TEST_F(PdfEngine, MissingEngineSwitch) {
  EXPECT_TRUE(pdf::PDFEngineLoaded());
  EXPECT_FALSE(pdf::PDFEngineVersion().empty());
  pdf::SetPDFEngineAvailableOverride(false);
  EXPECT_FALSE(pdf::PDFEngineLoaded());
  EXPECT_FALSE(pdf::LoadPDFEngineModule(""));
  EXPECT_EQ(pdf::PDFEngineVersion(), "");
  vcl::TMemoryStream stream;
  Fill(stream, PagesPdf({{"[0 0 200 100]", 0}}));
  pdf::TBLPdfViewer viewer;
  EXPECT_EQ(MessageOf([&] { viewer.LoadFromStream(stream, ""); }),
            "A required library file (libpoppler-cpp.so.0) was not found");
  EXPECT_EQ(viewer.PageCount(), 0);
  pdf::SetPDFEngineAvailableOverride(std::nullopt);
  EXPECT_TRUE(pdf::PDFEngineLoaded());
  stream.SetPosition(0);
  viewer.LoadFromStream(stream, "");
  EXPECT_EQ(viewer.PageCount(), 1);
}

// Documents on several threads at once draw what they draw alone.
TEST_F(PdfEngine, ThreadsDrawAsAlone) {
  const std::string bytes = PagesPdf({{"[0 0 200 100]", 0}, {"[0 0 200 100]", 90}});
  auto render = [&](int32_t index, std::vector<uint8_t>& out) {
    vcl::TMemoryStream stream;
    Fill(stream, bytes);
    pdf::TPdfDocument doc;
    doc.LoadFromStream(stream, "");
    pdf::TPdfPage& page = doc.Pages(index);
    const int32_t w = static_cast<int32_t>(page.Width() * 2), h = static_cast<int32_t>(page.Height() * 2);
    vcl::TBitmap bmp;
    bmp.SetPixelFormat(vcl::pf24bit);
    bmp.SetSize(w, h);
    for (int32_t y = 0; y < h; ++y) std::fill_n(static_cast<uint8_t*>(bmp.ScanLine(y)), 3 * w, 0xFF);
    page.Draw(bmp, w, h, 0, {});
    for (int32_t y = 0; y < h; ++y) {
      const auto* p = static_cast<const uint8_t*>(bmp.ScanLine(y));
      out.insert(out.end(), p, p + 3 * w);
    }
  };
  std::vector<uint8_t> alone[2];
  render(0, alone[0]);
  render(1, alone[1]);
  std::vector<std::vector<uint8_t>> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        std::vector<uint8_t> out;
        render(static_cast<int32_t>(i % 2), out);
        if (round == 0) results[i] = out;
        else if (out != results[i]) results[i].clear();
      }
    });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], alone[i % 2]) << i;
}

// The pages of one load draw from one time budget: once it has run out,
// the next page is not drawn at all and says it went over time, so a
// document of many slow pages costs no more than one; without a total the
// pages draw on their own budgets.
TEST_F(PdfEngine, PagesShareTheDocumentsTotalRenderTime) {
  vcl::TMemoryStream stream;
  Fill(stream, PagesPdf({{"[0 0 200 100]", 0}, {"[0 0 200 100]", 0}}));
  pdf::TPdfDocument doc;
  doc.LoadFromStream(stream, "");
  auto draw = [&](int32_t Index) {
    vcl::TBitmap bmp;
    bmp.SetPixelFormat(vcl::pf24bit);
    bmp.SetSize(20, 10);
    return MessageOf([&] { doc.Pages(Index).DrawOnPaper(bmp, 20, 10, 0, {}, 0xFFFFFF); });
  };
  doc.SetTotalRenderTime(60000);
  EXPECT_EQ(draw(0), "(nothing raised)");
  doc.SetTotalRenderTime(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(draw(1), pdf::kPdfOverTimeMessage);
  EXPECT_EQ(draw(0), pdf::kPdfOverTimeMessage);
  doc.SetTotalRenderTime(0);
  EXPECT_EQ(draw(1), "(nothing raised)");
}

}  // namespace
