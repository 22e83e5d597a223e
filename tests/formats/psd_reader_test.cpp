// The Photoshop reader against documents other programs write: merged
// images and layers as ImageMagick and Pillow read them, resources as
// exiftool writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/settings.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "tests/formats/psd_read_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using psdtest::Bytes;
using psdtest::TRead;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// These tests have ImageMagick or exiftool write small documents, or assemble one with the byte
// builder, read them through psdtest::Read and compare the result with what ImageMagick or Pillow
// decodes from the same file. The helpers below flatten both sides to plain byte vectors in the
// same row and sample order, so a comparison is a size check and a pass over the bytes. Pictures
// come from fixed seeds, and each test works in its own scratch folder. Inside a test the order
// matters: input picture, document, reference, then the reader.
class PSDReaderTest : public codectest::TCodecTest {};

// A picture of random pixels as a binary PPM.
void WritePPM(const ScratchFolder& Dir, const std::string& Name, int W, int H, unsigned Seed) {
  // The standard fixes the output of mt19937 for a seed, so a failing picture comes back on the
  // next run. The low byte is taken directly because the standard distributions may differ between
  // libraries.
  std::mt19937 rng(Seed);
  Bytes b;
  psdtest::Str(b, "P6 " + std::to_string(W) + " " + std::to_string(H) + " 255\n");
  for (int i = 0; i < W * H * 3; ++i) b.push_back(static_cast<uint8_t>(rng() & 0xFF));
  Dir.Write(Name, b);
}

// The bytes are copied by length, so zero bytes in binary output survive, and negative chars
// become 128 to 255.
Bytes ToolBytes(const std::string& Command) {
  const std::string s = RunTool(Command);
  return Bytes(s.begin(), s.end());
}

// The samples of a binary PNM (8 or 16 bits) after its header.
Bytes PNMSamples(const Bytes& Pnm) {
  int fields = 0;
  // Starts behind the two-byte magic number. The three fields are width, height and maximum value;
  // the header must have no comment, whose words would be counted as fields.
  size_t i = 2;
  while (fields < 3 && i < Pnm.size()) {
    while (i < Pnm.size() && isspace(Pnm[i])) ++i;
    while (i < Pnm.size() && !isspace(Pnm[i])) ++i;
    ++fields;
  }
  // i rests on the single whitespace byte that ends the header, and just that one is skipped,
  // since a first sample may itself look like whitespace. With "P5\n9 6\n65535\n" i is 12 and the
  // samples start at 13.
  return Bytes(Pnm.begin() + static_cast<std::ptrdiff_t>(i + 1), Pnm.end());
}

// Version, channels, depth and mode of a file's header.
struct THeaderFields {
  // The order is relied on by the braced values in HeaderOf and in the case table. Version 1 is
  // PSD, version 2 is PSB.
  int Version, Channels, Depth, Mode;
};
// Reads big-endian 16-bit values at the fixed offsets of the file header, so F must hold at least
// 26 bytes.
THeaderFields HeaderOf(const Bytes& F) {
  auto be16 = [&](size_t o) { return F[o] << 8 | F[o + 1]; };
  return {be16(4), be16(12), be16(22), be16(24)};
}

// Pixels as R,G,B bytes, whatever the 8-bit format (bl24RGB or grey).
Bytes RGBOf(TBLBitmap& B) {
  // Another pixel format adds no bytes, so the comparison with a reference then fails on its size.
  Bytes out;
  for (int32_t y = 0; y < B.Height(); ++y) {
    const auto* s = static_cast<const uint8_t*>(B.GetScanline(y));
    for (int32_t x = 0; x < B.Width(); ++x) {
      if (B.PixelFormat() == bl24RGB) {
        // 24-bit scanlines hold blue first, so the three bytes are turned round.
        out.insert(out.end(), {s[3 * x + 2], s[3 * x + 1], s[3 * x]});
      } else if (B.PixelFormat() == bl1g) {
        // The leftmost pixel is the top bit of its byte: x = 10 is bit 5 of byte 1. A set bit
        // counts as white.
        const uint8_t v = (s[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        out.insert(out.end(), {v, v, v});
      }
    }
  }
  return out;
}

// Gives an empty result when the bitmap has no alpha channel, which callers can tell from an
// opaque one.
Bytes AlphaOf(TBLBitmap& B) {
  Bytes out;
  TBLBitmap* a = B.AlphaChannelOpt();
  for (int32_t y = 0; a != nullptr && y < a->Height(); ++y) {
    const auto* s = static_cast<const uint8_t*>(a->GetScanline(y));
    out.insert(out.end(), s, s + a->Width());
  }
  return out;
}

// Only the largest difference is reported, instead of one failure for each sample. The size
// assertion leaves this helper, not the test that called it.
void ExpectNear(const Bytes& A, const Bytes& B, int Tolerance, const std::string& What) {
  ASSERT_EQ(A.size(), B.size()) << What;
  int worst = 0;
  for (size_t i = 0; i < A.size(); ++i) worst = std::max(worst, std::abs(A[i] - B[i]));
  EXPECT_LE(worst, Tolerance) << What;
}

// Merged images of every mode and depth the tool writes, against its own
// reading of the composite. 16-bit files go through bl24RGB (the high byte)
// and, natively, through a 16-bit PNM.
TEST_F(PSDReaderTest, MergedImageMatchesImageMagick) {
  struct TCase {
    const char* Options;
    const char* File;
    // What the tool must have written. It is checked before the read, so a tool that picks another
    // mode or depth fails there and the case does not quietly test something else.
    THeaderFields Header;
    // The tool cannot read its own indexed files; they hold every colour
    // of the input, which is then the reference.
    bool FromInput = false;
  };
  // The extension selects PSD or PSB, also in capitals. File names must differ, because the
  // references are named after them too.
  const TCase cases[] = {
      {"-depth 8 -compress None", "rgb.psd", {1, 3, 8, 3}},
      {"-depth 8 -compress RLE", "rle.psd", {1, 3, 8, 3}},
      {"-colorspace Gray -depth 8 -compress RLE", "grey.psd", {1, 1, 8, 1}},
      {"-type Palette -depth 8", "palette.psd", {1, 1, 8, 2}, true},
      {"-monochrome -depth 1", "mono.psd", {1, 1, 1, 0}},
      {"-depth 16 -compress None", "rgb16.psd", {1, 3, 16, 3}},
      {"-depth 16 -compress RLE", "rle16.psd", {1, 3, 16, 3}},
      {"-colorspace Gray -depth 16", "grey16.psd", {1, 1, 16, 1}},
      {"-depth 8 -compress RLE", "big.psb", {2, 3, 8, 3}},
      {"-depth 8 -compress None", "Raw.PSB", {2, 3, 8, 3}},
  };
  ScratchFolder dir;
  // A width of 9 makes a 1-bit row spill one pixel into a second byte.
  WritePPM(dir, "in.ppm", 9, 6, 7);
  // Every file made (at once on every processor: ImageMagick's palettes
  // are slow), then read by one ImageMagick.
  testsupport::MagickBatch makes, reads;
  for (const TCase& c : cases) {
    makes.Add(std::string("in.ppm ") + c.Options, c.File);
    // Index [0] is the composite. The name is quoted because brackets are a pattern to the shell.
    reads.Add(testsupport::ShellQuote(c.FromInput ? std::string("in.ppm") : c.File + std::string("[0]")) + " -depth 8",
              std::string("rgb:") + c.File + ".rgb");
    // 16-bit files get a second reference at full depth, for the native read further down.
    if (c.Header.Depth == 16)
      reads.Add(testsupport::ShellQuote(c.File + std::string("[0]")) + " -depth 16",
                std::string(c.Header.Mode == 1 ? "pgm:" : "ppm:") + c.File + ".pnm");
  }
  std::string log;
  // The reads take the files made here as input, so this batch has to finish first.
  ASSERT_TRUE(makes.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(reads.Run(dir, &log)) << log;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const Bytes file = dir.Read(c.File);
    const THeaderFields h = HeaderOf(file);
    ASSERT_EQ(h.Version, c.Header.Version);
    ASSERT_EQ(h.Channels, c.Header.Channels);
    ASSERT_EQ(h.Depth, c.Header.Depth);
    ASSERT_EQ(h.Mode, c.Header.Mode);

    TRead r;
    psdtest::Read(r, file);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Params.Width(), 9);
    EXPECT_EQ(r.Params.Height(), 6);
    // The parameters report the depth of the file, even where the bitmap below has been reduced to
    // 8 bits.
    EXPECT_EQ(r.Params.BitsPerSample(), c.Header.Depth);
    EXPECT_EQ(r.Bitmap.PixelFormat(), c.Header.Depth == 1 ? bl1g : bl24RGB);
    const Bytes expected = dir.Read(c.File + std::string(".rgb"));
    // One step is allowed for 16-bit files because taking the high byte and scaling can differ:
    // 0x12F0 has the high byte 18, while 4848 / 257 rounds to 19.
    ExpectNear(RGBOf(r.Bitmap), expected, c.Header.Depth == 16 ? 1 : 0, "8-bit");

    if (c.Header.Depth == 16) {
      TRead n;
      // The reader takes this from the parameters passed in, so it is set before the read.
      n.Params.SetNativePixelFormat(true);
      psdtest::Read(n, file);
      ASSERT_TRUE(n.Ok);
      const bool grey = c.Header.Mode == 1;
      ASSERT_EQ(n.Bitmap.PixelFormat(), grey ? bl16g : bl48RGB);
      const Bytes pnm = PNMSamples(dir.Read(c.File + std::string(".pnm")));
      Bytes ours;
      for (int32_t y = 0; y < n.Bitmap.Height(); ++y) {
        const auto* s = static_cast<const uint16_t*>(n.Bitmap.GetScanline(y));
        // A 16-bit PNM stores the high byte first. The samples are already in red, green, blue
        // order here, unlike those of bl24RGB.
        for (int32_t i = 0; i < n.Bitmap.Width() * (grey ? 1 : 3); ++i)
          ours.insert(ours.end(), {static_cast<uint8_t>(s[i] >> 8), static_cast<uint8_t>(s[i])});
      }
      EXPECT_EQ(ours, pnm);
    }
  }
}

// CMYK is kept as stored (0 is full ink) in the native format.
TEST_F(PSDReaderTest, CMYKNativeKeepsTheInksInverted) {
  ScratchFolder dir;
  WritePPM(dir, "in.ppm", 5, 4, 3);
  for (const char* depth : {"8", "16"}) {
    SCOPED_TRACE(depth);
    // Both passes write the same c.psd, so each must finish with the file before the next one
    // replaces it.
    ASSERT_TRUE(dir.Run(std::string("convert in.ppm -colorspace CMYK -depth ") + depth + " c.psd"));
    const Bytes file = dir.Read("c.psd");
    ASSERT_EQ(HeaderOf(file).Mode, 4);
    TRead r;
    r.Params.SetNativePixelFormat(true);
    psdtest::Read(r, file);
    ASSERT_TRUE(r.Ok);
    // The 16-bit document also arrives as blCMYK, with one byte for each ink.
    ASSERT_EQ(r.Bitmap.PixelFormat(), blCMYK);
    Bytes ours;
    for (int32_t y = 0; y < r.Bitmap.Height(); ++y) {
      const auto* s = static_cast<const uint8_t*>(r.Bitmap.GetScanline(y));
      // ImageMagick writes 255 for full ink, so the stored values are turned over before
      // comparing.
      for (int32_t i = 0; i < r.Bitmap.Width() * 4; ++i) ours.push_back(static_cast<uint8_t>(255 - s[i]));
    }
    ExpectNear(ours, ToolBytes("convert '" + dir.File("c.psd") + "[0]' -depth 8 cmyk:-"), 1, "cmyk");
    // Without the native format the picture comes as RGB.
    TRead rgb;
    // A fresh TRead leaves the native format at its default.
    psdtest::Read(rgb, file);
    ASSERT_TRUE(rgb.Ok);
    EXPECT_EQ(rgb.Bitmap.PixelFormat(), bl24RGB);
  }
}

// Layers: names, positions (also off the canvas), blend modes, pixels and
// transparency as ImageMagick and Pillow read them.
TEST_F(PSDReaderTest, LayersMatchImageMagickAndPillow) {
  ScratchFolder dir;
  WritePPM(dir, "bg.ppm", 8, 6, 1);
  WritePPM(dir, "a.ppm", 4, 3, 2);
  WritePPM(dir, "b.ppm", 5, 2, 3);
  for (const char* name : {"layers.psd", "layers.psb"}) {
    SCOPED_TRACE(name);
    // The first picture becomes the composite, the two in parentheses the layers. The second, 5x2
    // at -2+5 on an 8x6 canvas, hangs over the left and bottom edges.
    ASSERT_TRUE(dir.Run(std::string("convert bg.ppm -depth 8 \\( a.ppm -set label First -repage +2+1 \\) "
                                    "\\( b.ppm -set label Second -repage -2+5 -set compose Multiply \\) ") +
                        "-compress RLE " + name));
    const Bytes file = dir.Read(name);
    TRead r;
    psdtest::Read(r, file, true, true);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Layers.Count(), 2);
    const std::string geometry = RunTool("identify -format '%l %g\\n' '" + dir.File(name) + "'");
    std::istringstream lines(geometry);
    std::string line;
    std::getline(lines, line);  // the composite
    for (int i = 0; i < 2; ++i) {
      std::getline(lines, line);
      layers::TBLImageLayer* l = r.Layers.ImageLayer(i);
      ASSERT_NE(l, nullptr);
      // Offsets carry their sign in the tool's output, plus included, so the second layer's line
      // is "Second 5x2-2+5".
      auto signed_ = [](int32_t v) { return (v < 0 ? "-" : "+") + std::to_string(std::abs(v)); };
      EXPECT_EQ(l->Name() + " " + std::to_string(l->Width()) + "x" + std::to_string(l->Height()) +
                    signed_(l->PosX()) + signed_(l->PosY()),
                line);
      // The values given to the tool are checked as well, so a mistake shared by tool and reader
      // does not pass.
      EXPECT_EQ(l->Name(), i == 0 ? "First" : "Second");
      EXPECT_EQ(l->PosX(), i == 0 ? 2 : -2);
      EXPECT_EQ(l->PosY(), i == 0 ? 1 : 5);
      EXPECT_EQ(l->Operation(), i == 0 ? bllNormal : bllMul);
      // Frame 0 is the composite, so layer i is frame i + 1.
      const std::string frame = "'" + dir.File(name) + "[" + std::to_string(i + 1) + "]'";
      const Bytes rgba = ToolBytes("convert " + frame + " -depth 8 rgba:-");
      Bytes rgb, alpha;
      for (size_t k = 0; k < rgba.size(); k += 4) {
        rgb.insert(rgb.end(), {rgba[k], rgba[k + 1], rgba[k + 2]});
        alpha.push_back(rgba[k + 3]);
      }
      EXPECT_EQ(RGBOf(l->Bitmap()), rgb);
      const Bytes ourAlpha = AlphaOf(l->Bitmap());
      // The alpha is compared only where the reader made one for the layer.
      if (!ourAlpha.empty()) {
        EXPECT_EQ(ourAlpha, alpha);
      }
    }
  }
  // Pillow reads version 1 only.
  const std::string pil = RunTool(
      "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + dir.File("layers.psd") +
      "'); s = lambda v: v - (1 << 32) if v >= 1 << 31 else v; "  // bounds as Pillow reads them: unsigned
      "print(';'.join('%s %d %d %d %d' % ((n,) + tuple(map(s, b))) for n, m, b, *rest in im.layers))\"");
  TRead r;
  psdtest::Read(r, dir.Read("layers.psd"), true, true);
  ASSERT_EQ(r.Layers.Count(), 2);
  std::string ours;
  for (int i = 0; i < 2; ++i) {
    const layers::TBLLayer& l = r.Layers.Items(i);
    if (i > 0) ours += ";";
    // Pillow gives left, top, right and bottom, the last two exclusive, so they are position plus
    // size: "Second -2 5 3 7".
    ours += l.Name() + " " + std::to_string(l.PosX()) + " " + std::to_string(l.PosY()) + " " +
            std::to_string(l.PosX() + l.Width()) + " " + std::to_string(l.PosY() + l.Height());
  }
  EXPECT_EQ(ours + "\n", pil);
}

// The merged image as Pillow reads it, for a version-1 file.
TEST_F(PSDReaderTest, MergedImageMatchesPillow) {
  ScratchFolder dir;
  WritePPM(dir, "in.ppm", 6, 5, 11);
  ASSERT_TRUE(dir.Run("convert in.ppm -depth 8 -compress RLE p.psd"));
  TRead r;
  psdtest::Read(r, dir.Read("p.psd"));
  ASSERT_TRUE(r.Ok);
  // The pixels go through sys.stdout.buffer, as the text layer of stdout does not take bytes.
  const Bytes pil = ToolBytes("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                              "sys.stdout.buffer.write(Image.open('" +
                              dir.File("p.psd") + "').convert('RGB').tobytes())\"");
  EXPECT_EQ(RGBOf(r.Bitmap), pil);
}

// A transparent composite as Pillow reads it (the colours as stored, on
// white, and the alpha): ours has the same alpha and those colours with the
// white taken out.
TEST_F(PSDReaderTest, TransparentCompositeAgainstPillow) {
  ScratchFolder dir;
  std::mt19937 rng(7);
  std::vector<uint32_t> samples(4 * 9 * 7);
  for (uint32_t& v : samples) v = rng() & 0xFF;
  // The samples lie plane by plane, each 7 rows of 9: x = 2, y = 1 in channel 3 is (3 * 7 + 1) * 9
  // + 2 = 200. Channel 3 is the alpha.
  psdbuild::TDocument doc = psdbuild::Flat(
      3, 8, 9, 7, 4, [&](int x, int y, int c) { return samples[static_cast<size_t>((c * 7 + y) * 9 + x)]; });
  // A negative layer count is what marks the fourth channel as the transparency of the composite,
  // and zero has no negative, so one 1x1 layer is added. Its channels are -1 for transparency and
  // 0 to 2 for the colours.
  psdbuild::TLayer layer;
  layer.Bottom = layer.Right = 1;
  for (int16_t id = -1; id < 3; ++id) layer.Channels.push_back(psdbuild::MakeChannel(id, 1, 8, {200}, 0));
  doc.Layers.push_back(layer);
  doc.NegativeLayerCount = true;
  const psdbuild::TBytes file = doc.Build().Data;
  dir.Write("t.psd", Bytes(file.begin(), file.end()));
  TRead r;
  psdtest::Read(r, dir.Read("t.psd"));
  ASSERT_TRUE(r.Ok);
  const Bytes pil =
      ToolBytes("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open('" + dir.File("t.psd") +
                "'); assert im.mode == 'RGBA'; sys.stdout.buffer.write(im.tobytes())\"");
  ASSERT_EQ(pil.size(), size_t{4 * 9 * 7});
  Bytes want, wantAlpha;
  for (size_t i = 0; i < pil.size(); i += 4) {
    // A stored 200 at alpha 128 gives (200 + 128 - 255) * 255 / 128 = 145.4, so 145. Random
    // samples may also be darker than any blend on white, such as 50 at alpha 100, which clamps to
    // 0.
    for (size_t k = 0; k < 3; ++k) want.push_back(static_cast<uint8_t>(psdtest::Unmatted(pil[i + k], pil[i + 3], 255)));
    wantAlpha.push_back(pil[i + 3]);
  }
  // A missing alpha channel fails here, since the empty result differs in size.
  EXPECT_EQ(AlphaOf(r.Bitmap), wantAlpha);
  EXPECT_EQ(RGBOf(r.Bitmap), want);
}

// Resources exiftool adds: resolution, ICC profile, IPTC, XMP and EXIF,
// whose resolution never changes the document's.
TEST_F(PSDReaderTest, ResourcesFromExiftool) {
  ScratchFolder dir;
  WritePPM(dir, "in.ppm", 4, 4, 5);
  ASSERT_TRUE(dir.Run("convert in.ppm -depth 8 r.psd"));
  TBLICC srgb;
  srgb.Assign_sRGBProfile();
  srgb.SaveToFile(dir.File("p.icc"));
  // The two Photoshop resolutions differ from each other and from the EXIF 72, so a swapped axis
  // or the wrong source shows. The profile argument is quoted to keep the shell from treating < as
  // a redirection.
  ASSERT_TRUE(dir.Run("exiftool -q -overwrite_original -Photoshop:XResolution=300 -Photoshop:YResolution=150 "
                      "'-ICC_Profile<=p.icc' -IPTC:Keywords=kiwi -XMP-dc:Title=Lemon -EXIF:Artist=Someone "
                      "-EXIF:XResolution=72 -EXIF:YResolution=72 r.psd"));
  TRead r;
  psdtest::Read(r, dir.Read("r.psd"));
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Params.DpiX(), 300);
  EXPECT_EQ(r.Params.DpiY(), 150);
  ASSERT_NE(r.Params.InputICCProfileIfAssigned(), nullptr);
  EXPECT_TRUE(r.Params.InputICCProfileIfAssigned()->IsValid());
  // The embedded profile must come back at the length of the one saved to p.icc.
  EXPECT_EQ(r.Params.InputICCProfileIfAssigned()->RawLength(), srgb.RawLength());
  ASSERT_NE(r.Params.IPTC_Info(), nullptr);
  // Record 2, dataset 25 is the IPTC keywords field.
  const int32_t keyword = r.Params.IPTC_Info()->IndexOf(2, 25);
  ASSERT_GE(keyword, 0);
  EXPECT_EQ(r.Params.IPTC_Info()->GetStrings(keyword), "kiwi");
  EXPECT_NE(r.Params.XMP_Info().find("Lemon"), std::string::npos);
  EXPECT_EQ(r.Params.EXIF_Artist(), "Someone");
  EXPECT_TRUE(r.Params.PSD_HasMergedImage());
}

}  // namespace
