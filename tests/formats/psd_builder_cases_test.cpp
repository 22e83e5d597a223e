// The test-side document builder against independent readers: what it
// writes must be a document ImageMagick and Pillow read with the pixels,
// layers and positions it was given, or the robustness and reader tests
// built on it would prove nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/psd_builder.h"
#include "tests/support/scratch_folder.h"

namespace {

using testsupport::RunTool;
using testsupport::ScratchFolder;

uint32_t Pattern(int x, int y, int c) { return uint32_t((x * 37 + y * 11 + c * 90) & 0xFF); }

std::string Interleaved(uint32_t W, uint32_t H, int Channels, const psdbuild::TSampleFn& S) {
  std::string out;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      for (int c = 0; c < Channels; ++c) out.push_back(char(S(int(x), int(y), c)));
  return out;
}

TEST(PsdBuilder, PackBitsEncodesRunsAndLiteralsThatDecodeBack) {
  const std::vector<psdbuild::TBytes> rows = {
      {},
      {7},
      {1, 1},
      {1, 2, 3, 3, 3, 3, 4},
      psdbuild::TBytes(300, 9),
      [] {
        psdbuild::TBytes r;
        for (int i = 0; i < 260; ++i) r.push_back(uint8_t(i * 7));
        return r;
      }(),
  };
  for (const auto& row : rows) {
    const psdbuild::TBytes enc = psdbuild::PackBits(row);
    psdbuild::TBytes dec;
    for (size_t i = 0; i < enc.size();) {
      const uint8_t n = enc[i++];
      ASSERT_NE(n, 128);
      if (n < 128) {
        ASSERT_LE(i + n + 1, enc.size());
        dec.insert(dec.end(), enc.begin() + long(i), enc.begin() + long(i + n + 1));
        i += n + 1;
      } else {
        ASSERT_LT(i, enc.size());
        dec.insert(dec.end(), size_t(257 - n), enc[i++]);
      }
    }
    EXPECT_EQ(dec, row) << "row of " << row.size();
  }
}

// Merged image of each writer-readable kind, raw and PackBits, PSD and PSB,
// against ImageMagick's composite.
TEST(PsdBuilder, MergedImagesReadByImageMagick) {
  struct Case {
    const char* name;
    psdbuild::TDocument doc;
    const char* map;  // ImageMagick's raw output of the composite
    int channels;
  };
  const uint32_t W = 7, H = 5;
  std::vector<Case> cases;
  cases.push_back({"rgb_rle", psdbuild::Rgb8(W, H, Pattern, 1), "rgb", 3});
  cases.push_back({"rgb_raw", psdbuild::Rgb8(W, H, Pattern, 0), "rgb", 3});
  cases.push_back({"grey_rle", psdbuild::Grey8(W, H, Pattern, 1), "gray", 1});
  {
    psdbuild::TDocument psb = psdbuild::Rgb8(W, H, Pattern, 1);
    psb.Version = 2;
    cases.push_back({"rgb_psb", psb, "rgb", 3});
  }
  ScratchFolder dir("psd-builder");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + (c.doc.Version == 2 ? ".psb" : ".psd");
    dir.Write(file, c.doc.Build().Data);
    const std::string got = RunTool("convert '" + dir / file + "[0]' -depth 8 " + c.map + ":-");
    EXPECT_EQ(got, Interleaved(W, H, c.channels, Pattern));
  }
}

// ImageMagick of this system does not read indexed documents, even its own.
TEST(PsdBuilder, IndexedDocumentReadByPillow) {
  const uint32_t W = 6, H = 4;
  auto index = [](int x, int y) { return uint8_t((x + 2 * y) % 5); };
  auto palette = [](int i) { return uint32_t(i * 40) << 16 | uint32_t(255 - i * 30) << 8 | uint32_t(i * 7); };
  ScratchFolder dir("psd-builder");
  dir.Write("p.psd", psdbuild::Indexed8(W, H, index, palette).Build().Data);
  const std::string want = Interleaved(W, H, 3, [&](int x, int y, int c) { return (palette(index(x, y)) >> (16 - 8 * c)) & 0xFF; });
  EXPECT_EQ(RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]); "
                    "sys.stdout.buffer.write(im.mode.encode()+b':'+im.convert('RGB').tobytes())\" '" +
                    dir / "p.psd" + "'"),
            "P:" + want);
}

// Layers with positions, names, blend modes, opacity, alpha and a user mask:
// ImageMagick lists each with its geometry and label; Pillow, which misreads
// user masks, sees the same document without the mask.
TEST(PsdBuilder, LayeredDocumentReadByImageMagickAndPillow) {
  const uint32_t W = 8, H = 6;
  psdbuild::TDocument doc = psdbuild::Rgb8(W, H, Pattern, 1);
  doc.Layers.push_back(psdbuild::MakeLayer("back", 0, 0, W, H, 8, {-1, 0, 1, 2}, [](int x, int y, int k) { return k == 0 ? 255u : Pattern(x, y, k - 1); }));
  psdbuild::TLayer top = psdbuild::MakeLayer("top", 2, 1, 3, 2, 8, {-1, 0, 1, 2}, [](int, int, int k) { return k == 0 ? 200u : 50u * k; });
  top.BlendKey = "mul ";
  top.Opacity = 128;
  psdbuild::AddMask(top, 2, 1, 3, 2, [](int x, int) { return uint8_t(x * 100); });
  doc.Layers.push_back(top);
  doc.Channels = 3;
  doc.NegativeLayerCount = false;
  ScratchFolder dir("psd-builder");
  dir.Write("l.psd", doc.Build().Data);
  doc.Layers[1].HasMask = false;
  doc.Layers[1].Channels.pop_back();
  dir.Write("nomask.psd", doc.Build().Data);
  EXPECT_EQ(RunTool("identify -format '%l %g|' '" + dir / "l.psd" + "'"), " 8x6+0+0|back 8x6+0+0|top 3x2+2+1|");
  EXPECT_EQ(RunTool("convert '" + dir / "l.psd[2]" + "' -alpha off -depth 8 rgb:-"), Interleaved(3, 2, 3, [](int, int, int c) { return 50u * (c + 1); }));
  // The same as PSB: 64-bit lengths, 32-bit row counts.
  psdbuild::TDocument psb = doc;
  psb.Version = 2;
  dir.Write("l.psb", psb.Build().Data);
  EXPECT_EQ(RunTool("identify -format '%l %g|' '" + dir / "l.psb" + "'"), " 8x6+0+0|back 8x6+0+0|top 3x2+2+1|");
  EXPECT_EQ(RunTool("convert '" + dir / "l.psb[2]" + "' -alpha off -depth 8 rgb:-"), Interleaved(3, 2, 3, [](int, int, int c) { return 50u * (c + 1); }));
  EXPECT_EQ(RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]); "
                    "print(im.size, [(l[0], l[2]) for l in im.layers])\" '" +
                    dir / "nomask.psd" + "'"),
            "(8, 6) [('back', (0, 0, 8, 6)), ('top', (2, 1, 5, 3))]\n");
}

TEST(PsdBuilder, MarksPointAtTheirPieces) {
  psdbuild::TDocument doc = psdbuild::Rgb8(3, 2, Pattern, 1);
  doc.Resources.push_back(psdbuild::Resolution(300, 150));
  doc.Layers.push_back(psdbuild::MakeLayer("a", 0, 0, 3, 2, 8, {0, 1, 2}, Pattern));
  const psdbuild::TBuilt b = doc.Build();
  EXPECT_EQ(b.Offset("header"), 0u);
  EXPECT_EQ(b.Offset("len colormode"), 26u);
  EXPECT_EQ(std::string(b.Data.begin() + long(b.Offset("resource 0")), b.Data.begin() + long(b.Offset("resource 0") + 4)), "8BIM");
  const size_t ch = b.Offset("channel 0.1");
  EXPECT_EQ(b.Data[ch] * 256 + b.Data[ch + 1], 1);
  EXPECT_EQ(b.Offset("channel 0.1 row 0"), ch + 2 + 2 * 2);  // after the code and two 16-bit counts
  EXPECT_LT(b.Offset("merged row 5"), b.Data.size());
  EXPECT_FALSE(b.Has("merged row 6"));
}

}  // namespace
