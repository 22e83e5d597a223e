// The header a WMF or EMF reports: kind, resolution and bounds, pinned
// against the sizes the independent converters give the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>

#include "platform/gdiplus/metafile_player.h"
#include "tests/support/metafile_writer.h"
#include "tests/support/scratch_folder.h"

using namespace testsupport;

namespace {

// The width and height of the converter's SVG.
bool SvgSize(const std::string& Svg, double& W, double& H) {
  std::smatch m;
  static const std::regex size(R"re(<svg[^>]*?width="([0-9.]+)"[^>]*?height="([0-9.]+)")re");
  if (!std::regex_search(Svg, m, size)) return false;
  W = std::stod(m[1]);
  H = std::stod(m[2]);
  return true;
}

std::vector<uint8_t> PlainWmf(int W, int H) {
  TWmfWriter w;
  w.SetWindowOrg(0, 0).SetWindowExt(W, H).CreatePen(0, 1, 0).SelectObject(0).CreateBrush(0, Rgb(0, 0, 255)).SelectObject(1);
  w.Rectangle(0, 0, W, H);
  return w.Finish();
}

std::vector<uint8_t> PlaceableWmf(int L, int T, int R, int B, int Inch) {
  TWmfWriter w;
  w.SetWindowOrg(L, T).SetWindowExt(R - L, B - T).CreatePen(0, 1, 0).SelectObject(0).Rectangle(L + 5, T + 5, R - 5, B - 5);
  return w.Finish(true, L, T, R, B, Inch);
}

// An EMF of W x H pixels on a reference device of DevW x DevH pixels and
// MmW x MmH millimetres, with bounds and frame that agree.
std::vector<uint8_t> SizedEmf(int W, int H, int DevW, int DevH, int MmW, int MmH, int PlusKind = 0) {
  const int frameW = int(std::lround(double(W) * MmW * 100 / DevW));
  const int frameH = int(std::lround(double(H) * MmH * 100 / DevH));
  TEmfWriter e({0, 0, W, H}, {0, 0, frameW, frameH}, DevW, DevH, MmW, MmH);
  if (PlusKind != 0) e.EmfPlusHeader(PlusKind == 2);
  e.CreatePen(1, 0, 1, 0).SelectObject(1).Rectangle(2, 2, W - 2, H - 2);
  return e.Finish();
}

struct THeaderCase {
  const char* Name;
  std::vector<uint8_t> File;
  bool Emf;
  uint32_t Type;
  float Dpi;
  int32_t X, Y, Width, Height;
  // Whether the converter's size is ours: it takes a placeable box in
  // its own units and crops a plain file to what it draws.
  bool CompareWithConverter;
};

}  // namespace

TEST(MetafileHeader, KindsResolutionsAndSizesAgreeWithTheConverters) {
  const THeaderCase cases[] = {
      {"plain", PlainWmf(300, 200), false, gdiplus::MetafileTypeWmf, 96, 0, 0, 300, 200, true},
      {"placeable-twips", PlaceableWmf(0, 0, 300, 200, 1440), false, gdiplus::MetafileTypeWmfPlaceable, 1440, 0, 0,
       300, 200, true},
      {"placeable-offset", PlaceableWmf(10, 20, 310, 220, 600), false, gdiplus::MetafileTypeWmfPlaceable, 600, 10, 20,
       300, 200, true},
      {"emf-96dpi", SizedEmf(100, 50, 960, 960, 254, 254), true, gdiplus::MetafileTypeEmf, 96, 0, 0, 100, 50, true},
      {"emf-screen", SizedEmf(200, 100, 1920, 1080, 508, 286), true, gdiplus::MetafileTypeEmf, 96, 0, 0, 200, 100,
       true},
      {"emf-300dpi", SizedEmf(300, 150, 3000, 3000, 254, 254), true, gdiplus::MetafileTypeEmf, 300, 0, 0, 300, 150,
       true},
      {"emf-plus-dual", SizedEmf(120, 80, 960, 960, 254, 254, 2), true, gdiplus::MetafileTypeEmfPlusDual, 96, 0, 0,
       120, 80, false},
      {"emf-plus-only", SizedEmf(120, 80, 960, 960, 254, 254, 1), true, gdiplus::MetafileTypeEmfPlusOnly, 96, 0, 0,
       120, 80, false},
  };
  ScratchFolder folder;
  for (const THeaderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    gdiplus::MetafileHeader h;
    ASSERT_TRUE(gdiplus::ReadMetafileHeader(c.File.data(), c.File.size(), h));
    EXPECT_EQ(h.Type_, c.Type);
    EXPECT_NEAR(h.DpiX, c.Dpi, 0.5);
    EXPECT_NEAR(h.DpiY, c.Dpi, 1.5);
    EXPECT_EQ(h.X, c.X);
    EXPECT_EQ(h.Y, c.Y);
    EXPECT_EQ(h.Width, c.Width);
    EXPECT_EQ(h.Height, c.Height);
    if (!c.CompareWithConverter) continue;
    const std::string in = folder.File(std::string(c.Name) + (c.Emf ? ".emf" : ".wmf"));
    const std::string out = folder.File(std::string(c.Name) + ".svg");
    folder.Write(std::string(c.Name) + (c.Emf ? ".emf" : ".wmf"), c.File);
    RunTool(c.Emf ? "emf2svg-conv -i '" + in + "' -o '" + out + "'" : "wmf2svg -o '" + out + "' '" + in + "'");
    const std::vector<uint8_t> svgBytes = folder.Read(std::string(c.Name) + ".svg");
    double w = 0, h2 = 0;
    ASSERT_TRUE(SvgSize(std::string(svgBytes.begin(), svgBytes.end()), w, h2));
    // The converters count an inclusive right/bottom edge one way or the
    // other: one pixel either side.
    EXPECT_NEAR(w, c.Width, 1.0);
    EXPECT_NEAR(h2, c.Height, 1.0);
  }
}

TEST(MetafileHeader, CopiesTheFilesOwnHeaderRecords) {
  const std::vector<uint8_t> emf = SizedEmf(100, 50, 960, 960, 254, 254);
  gdiplus::MetafileHeader h;
  ASSERT_TRUE(gdiplus::ReadMetafileHeader(emf.data(), emf.size(), h));
  EXPECT_EQ(0, std::memcmp(h.Header, emf.data(), 108));
  EXPECT_EQ(h.Size, emf.size());
  EXPECT_EQ(h.Version, 0x10000u);

  const std::vector<uint8_t> wmf = PlaceableWmf(0, 0, 300, 200, 1440);
  ASSERT_TRUE(gdiplus::ReadMetafileHeader(wmf.data(), wmf.size(), h));
  EXPECT_EQ(0, std::memcmp(h.Header, wmf.data(), 22 + 18));
  EXPECT_EQ(h.Header[40], 0);
  EXPECT_EQ(h.Size, wmf.size() - 22);
  EXPECT_EQ(h.Version, 0x300u);
}

TEST(MetafileHeader, RefusesWhatIsNoMetafileAndOddHeadersStaySane) {
  // Not a metafile: false and a zero header.
  const std::vector<std::vector<uint8_t>> refused = {
      {},
      {1, 0, 9, 0},
      std::vector<uint8_t>(200, 0),
      // A METAHEADER of a wrong size in words.
      TBytes().U16(1).U16(8).U16(0x300).U32(9).U16(0).U32(3).U16(0).data,
  };
  for (const auto& bytes : refused) {
    gdiplus::MetafileHeader h;
    h.Width = 7;
    EXPECT_FALSE(gdiplus::ReadMetafileHeader(bytes.data(), bytes.size(), h));
    EXPECT_EQ(h.Width, 0);
    EXPECT_EQ(h.Type_, 0u);
  }
  // A reference device of zero millimetres: the screen's resolution, no
  // division by zero.
  TEmfWriter e({0, 0, 99, 99}, {0, 0, 2646, 2646}, 1000, 1000, 0, 0);
  const std::vector<uint8_t> emf = e.Finish();
  gdiplus::MetafileHeader h;
  ASSERT_TRUE(gdiplus::ReadMetafileHeader(emf.data(), emf.size(), h));
  EXPECT_NEAR(h.DpiX, 96, 0.01);
  EXPECT_EQ(h.Width, 100);
  // An empty frame falls back to the bounds.
  TEmfWriter empty({5, 6, 45, 36}, {0, 0, 0, 0});
  const std::vector<uint8_t> emf2 = empty.Finish();
  ASSERT_TRUE(gdiplus::ReadMetafileHeader(emf2.data(), emf2.size(), h));
  EXPECT_EQ(h.X, 5);
  EXPECT_EQ(h.Width, 40);
  EXPECT_EQ(h.Height, 30);
  // A plain file without a window extent has no size of its own.
  TWmfWriter w;
  w.Rectangle(0, 0, 10, 10);
  const std::vector<uint8_t> wmf = w.Finish();
  ASSERT_TRUE(gdiplus::ReadMetafileHeader(wmf.data(), wmf.size(), h));
  EXPECT_EQ(h.Type_, gdiplus::MetafileTypeWmf);
  EXPECT_EQ(h.Width, 0);
}
