// Drawing a PDF page on paper of a given colour: the engine paints the paper
// itself, so a bitmap still holding an earlier picture comes out exactly as
// one filled with the page colour beforehand, channels in their places.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics/graphics.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/streams.h"

namespace {

// One 200 x 100 page whose left half is red, with a correct
// cross-reference table.
std::string HalfRedPage() {
  const std::string content = "1 0 0 rg 0 0 100 100 re f";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  return out + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

class PdfPaper : public ::testing::Test {
protected:
  void SetUp() override {
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    ASSERT_TRUE(pdf::LoadPDFEngineModule(""));
  }
  void TearDown() override { pdf::SetPDFEngineAvailableOverride(std::nullopt); }
};

vcl::TBitmap& Sized(vcl::TBitmap& Bmp, int32_t W, int32_t H) {
  Bmp.SetPixelFormat(vcl::pf24bit);
  Bmp.SetSize(W, H);
  return Bmp;
}

TEST_F(PdfPaper, OverwritesAnEarlierPictureAsAFilledBitmapWould) {
  vcl::TMemoryStream stream;
  const std::string bytes = HalfRedPage();
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  pdf::TPdfDocument doc;
  doc.LoadFromStream(stream, "");
  pdf::TPdfPage& page = doc.Pages(0);
  // Red 0x99, green 0x66, blue 0x33: no two channels alike.
  const vcl::TColor paper = 0x336699;
  struct Case {
    int32_t w, h, rotation;
    pdf::TPdfRenderOptions options;
    int paperX, paperY;
  };
  const Case cases[] = {
      {200, 100, 0, {}, 150, 50},
      {100, 200, 1, {}, 50, 150},
      {201, 99, 2, {pdf::proNoSmoothPath}, 10, 50},
      {200, 100, 0, {pdf::proGrayscale}, 150, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " turned " << c.rotation);
    // An earlier picture of the same size stays in a reused bitmap.
    vcl::TBitmap stale;
    Sized(stale, c.w, c.h);
    for (int32_t y = 0; y < c.h; ++y) {
      auto* p = static_cast<uint8_t*>(stale.ScanLine(y));
      for (int32_t i = 0; i < c.w * 3; ++i) p[i] = static_cast<uint8_t>(i * 7 + y * 13);
    }
    page.DrawOnPaper(stale, c.w, c.h, c.rotation, c.options, paper);
    vcl::TBitmap filled;
    Sized(filled, c.w, c.h);
    for (int32_t y = 0; y < c.h; ++y) {
      auto* p = static_cast<uint8_t*>(filled.ScanLine(y));
      for (int32_t x = 0; x < c.w; ++x, p += 3) p[0] = 0x33, p[1] = 0x66, p[2] = 0x99;
    }
    page.Draw(filled, c.w, c.h, c.rotation, c.options);
    for (int32_t y = 0; y < c.h; ++y)
      ASSERT_EQ(std::memcmp(stale.ScanLine(y), filled.ScanLine(y), static_cast<size_t>(c.w) * 3), 0) << "row " << y;
    const auto* p = static_cast<const uint8_t*>(stale.ScanLine(c.paperY)) + 3 * c.paperX;
    if (c.options.Contains(pdf::proGrayscale)) {
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_NEAR(p[0], (0x33 * 29 + 0x66 * 150 + 0x99 * 77) / 256, 1);
    } else {
      EXPECT_EQ(p[0], 0x33);  // blue first in memory
      EXPECT_EQ(p[1], 0x66);
      EXPECT_EQ(p[2], 0x99);
    }
  }
}

// A document keeps its drawing state from page to page; what it draws
// after other papers, smoothing settings and sizes must equal what a freshly
// opened document draws.
TEST_F(PdfPaper, ADocumentDrawsEachTimeAsAFreshOneWould) {
  const std::string bytes = HalfRedPage();
  auto open = [&](pdf::TPdfDocument& Doc) {
    vcl::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    Doc.LoadFromStream(stream, "");
  };
  struct Step {
    vcl::TColor paper;
    pdf::TPdfRenderOptions options;
    int32_t w, h;
  };
  const Step steps[] = {
      {0xFFFFFF, {}, 200, 100},  {0xFFFFFF, {}, 400, 200},
      {0x336699, {}, 200, 100},  {0x336699, {pdf::proNoSmoothPath, pdf::proNoSmoothText}, 201, 99},
      {0x336699, {}, 201, 99},   {0xFFFFFF, {}, 200, 100},
  };
  pdf::TPdfDocument kept;
  open(kept);
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << std::hex << step.paper << std::dec << " " << step.w << " x " << step.h);
    vcl::TBitmap again, fresh;
    kept.Pages(0).DrawOnPaper(Sized(again, step.w, step.h), step.w, step.h, 0, step.options, step.paper);
    pdf::TPdfDocument other;
    open(other);
    other.Pages(0).DrawOnPaper(Sized(fresh, step.w, step.h), step.w, step.h, 0, step.options, step.paper);
    for (int32_t y = 0; y < step.h; ++y)
      ASSERT_EQ(std::memcmp(again.ScanLine(y), fresh.ScanLine(y), static_cast<size_t>(step.w) * 3), 0) << "row " << y;
  }
}

}  // namespace
