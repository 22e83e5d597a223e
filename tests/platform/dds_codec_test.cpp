// The DDS codec: ImageMagick's files (BC1, BC3, uncompressed, with and
// without mips) and hand-made BC2, DX10 and channel-mask files against
// ImageMagick's decoding; arrays, cube maps, volumes and mip chains frame
// by frame; our written files read back by ImageMagick; refusals and
// damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wic/dds_codec.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace wic;
using Bytes = std::vector<uint8_t>;

void Put32(Bytes& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * i));
}

uint32_t FourCC(const char (&S)[5]) {
  return static_cast<uint32_t>(S[0]) | static_cast<uint32_t>(S[1]) << 8 | static_cast<uint32_t>(S[2]) << 16 |
         static_cast<uint32_t>(S[3]) << 24;
}

// The header fields the tests vary; the rest as a plain writer leaves them.
struct THeader {
  uint32_t Width = 4, Height = 4, Depth = 0, Mips = 1;
  uint32_t Flags = 0x1007;  // caps, height, width, pixel format
  uint32_t PfFlags = 0x4, FourCC = 0, Bits = 0;
  uint32_t R = 0, G = 0, B = 0, A = 0;
  uint32_t Caps = 0x1000, Caps2 = 0;
  bool Dx10 = false;
  uint32_t Format = 0, Dimension = 3, Misc = 0, ArraySize = 1;
};

Bytes Make(const THeader& H, const Bytes& Data) {
  Bytes b(H.Dx10 ? 148 : 128, 0);
  std::memcpy(b.data(), "DDS ", 4);
  Put32(b, 4, 124);
  Put32(b, 8, H.Flags);
  Put32(b, 12, H.Height);
  Put32(b, 16, H.Width);
  Put32(b, 24, H.Depth);
  Put32(b, 28, H.Mips);
  Put32(b, 76, 32);
  Put32(b, 80, H.Dx10 ? 0x4 : H.PfFlags);
  Put32(b, 84, H.Dx10 ? FourCC("DX10") : H.FourCC);
  Put32(b, 88, H.Bits);
  Put32(b, 92, H.R);
  Put32(b, 96, H.G);
  Put32(b, 100, H.B);
  Put32(b, 104, H.A);
  Put32(b, 108, H.Caps);
  Put32(b, 112, H.Caps2);
  if (H.Dx10) {
    Put32(b, 128, H.Format);
    Put32(b, 132, H.Dimension);
    Put32(b, 136, H.Misc);
    Put32(b, 140, H.ArraySize);
  }
  b.insert(b.end(), Data.begin(), Data.end());
  return b;
}

THeader Masked(uint32_t W, uint32_t H, uint32_t PfFlags, uint32_t Bits, uint32_t R, uint32_t G, uint32_t B, uint32_t A) {
  THeader h;
  h.Width = W;
  h.Height = H;
  h.PfFlags = PfFlags;
  h.Bits = Bits;
  h.R = R;
  h.G = G;
  h.B = B;
  h.A = A;
  return h;
}

THeader Block(uint32_t W, uint32_t H, const char (&Code)[5]) {
  THeader h;
  h.Width = W;
  h.Height = H;
  h.FourCC = FourCC(Code);
  return h;
}

THeader Dx10(uint32_t W, uint32_t H, uint32_t Format) {
  THeader h;
  h.Width = W;
  h.Height = H;
  h.Dx10 = true;
  h.Format = Format;
  return h;
}

Bytes Cut(const Bytes& B, size_t N) { return Bytes(B.begin(), B.begin() + static_cast<ptrdiff_t>(N)); }

Bytes Noise(size_t N, uint32_t Seed) {
  Bytes b(N);
  for (auto& v : b) {
    Seed = Seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(Seed >> 24);
  }
  return b;
}

// Our decoding of the top picture, in BGRA; empty when it fails.
Bytes Ours(const Bytes& File) {
  TDdsDecoder d;
  Bytes px;
  if (!d.Open(File.data(), File.size())) {
    ADD_FAILURE() << d.Error();
    return {};
  }
  EXPECT_TRUE(d.DecodeTop(px)) << d.Error();
  return px;
}

// ImageMagick's decoding of File, turned into BGRA.
Bytes Theirs(const testsupport::ScratchFolder& Dir, const Bytes& File, const std::string& Name = "x.dds") {
  Dir.Write(Name, File);
  const std::string out = testsupport::RunTool("convert '" + Dir / Name + "' -depth 8 rgba:-");
  Bytes px(out.begin(), out.end());
  for (size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  return px;
}

// The largest difference of any sample; 999 for a size mismatch or nothing.
int MaxDiff(const Bytes& A, const Bytes& B) {
  if (A.size() != B.size() || A.empty()) return 999;
  int worst = 0;
  for (size_t i = 0; i < A.size(); ++i) worst = std::max(worst, std::abs(int{A[i]} - int{B[i]}));
  return worst;
}

TEST(DdsCodec, ProbeWantsMagicAndHeaderSize) {
  const Bytes good = Make(Block(4, 4, "DXT1"), Bytes(8));
  EXPECT_TRUE(IsDdsData(good.data(), good.size()));
  EXPECT_FALSE(IsDdsData(good.data(), 7));
  EXPECT_FALSE(IsDdsData(nullptr, 0));
  Bytes b = good;
  b[3] = 'X';
  EXPECT_FALSE(IsDdsData(b.data(), b.size()));
  b = good;
  Put32(b, 4, 128);
  EXPECT_FALSE(IsDdsData(b.data(), b.size()));
}

// ImageMagick writes BC1, BC3 and uncompressed files, with and without
// mips; ours must decode each as ImageMagick does (blocks within 2 of its
// rounding), report the chain it wrote, and find every level's data.
TEST(DdsCodec, ImageMagickFilesDecodeAsImageMagickDoes) {
  testsupport::ScratchFolder dir;
  const struct {
    uint32_t W, H;
    bool Alpha;
    const char* Compression;
    const char* Mipmaps;  // the define's value, or "" for the writer's default
    uint32_t MipCount;
    bool Exact;
  } cases[] = {
      {37, 29, true, "dxt1", "0", 1, false},  {37, 29, true, "dxt5", "0", 1, false},
      {37, 29, true, "none", "0", 1, true},   {37, 29, false, "none", "0", 1, true},
      {37, 29, false, "dxt1", "0", 1, false}, {64, 32, true, "dxt5", "", 7, false},
      {64, 32, false, "dxt1", "3", 4, false}, {64, 32, true, "none", "", 7, true},
      {16, 64, true, "dxt1", "", 7, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.W) + "x" + std::to_string(c.H) + " " + c.Compression +
                             (c.Alpha ? " alpha" : "") + " mipmaps=" + c.Mipmaps;
    // Smooth colour with noise, and alpha in steps that include 0 and 255.
    Bytes rgba = Noise(static_cast<size_t>(c.W) * c.H * 4, c.W * 7 + c.H);
    for (uint32_t i = 0; i < c.W * c.H; ++i) {
      rgba[i * 4 + 0] = static_cast<uint8_t>((i % c.W) * 255 / c.W / 2 + rgba[i * 4 + 0] / 2);
      rgba[i * 4 + 3] = c.Alpha ? static_cast<uint8_t>(std::min(255u, (i % c.W) * 300 / c.W)) : 255;
    }
    dir.Write("src.rgba", rgba);
    std::string cmd = "convert -size " + std::to_string(c.W) + "x" + std::to_string(c.H) + " -depth 8 rgba:'" +
                      dir / "src.rgba" + "'" + (c.Alpha ? "" : " -alpha off") + " -define dds:compression=" +
                      c.Compression;
    if (*c.Mipmaps != 0) cmd += std::string(" -define dds:mipmaps=") + c.Mipmaps;
    testsupport::RunTool(cmd + " '" + dir / "im.dds" + "'");
    const Bytes file = dir.Read("im.dds");

    TDdsDecoder d;
    ASSERT_TRUE(d.Open(file.data(), file.size())) << what << ": " << d.Error();
    EXPECT_EQ(d.Info().Width, c.W) << what;
    EXPECT_EQ(d.Info().Height, c.H) << what;
    EXPECT_EQ(d.Info().MipCount, c.MipCount) << what;
    EXPECT_EQ(d.FrameCount(), c.MipCount) << what;
    Bytes ours;
    ASSERT_TRUE(d.DecodeTop(ours)) << what << ": " << d.Error();
    const int diff = MaxDiff(ours, Theirs(dir, file));
    EXPECT_LE(diff, c.Exact ? 0 : 2) << what;

    // The last level ends exactly at the end of the file: one byte less
    // and it fails (when it is the top picture, the file does not open).
    const uint32_t last = c.MipCount - 1;
    Bytes px(static_cast<size_t>(d.MipWidth(last)) * d.MipHeight(last) * 4);
    EXPECT_TRUE(d.Decode(0, last, 0, px.data(), d.MipWidth(last) * 4)) << what;
    TDdsDecoder shorter;
    const bool opened = shorter.Open(file.data(), file.size() - 1);
    EXPECT_EQ(opened, last > 0) << what;
    if (opened) {
      EXPECT_FALSE(shorter.Decode(0, last, 0, px.data(), d.MipWidth(last) * 4)) << what;
    }
    EXPECT_NE(shorter.Error().find("truncated"), std::string::npos) << what;
  }
}

// BC2 has no ImageMagick writer: blocks made here, with every alpha nibble,
// endpoints in both orders (BC2 colour is always four-colour) and a size
// that cuts the last blocks.
TEST(DdsCodec, HandMadeBc2MatchesImageMagick) {
  testsupport::ScratchFolder dir;
  const uint32_t w = 9, h = 6;  // 3 x 2 blocks, the last column and row cut
  Bytes data;
  const Bytes noise = Noise(6 * 8, 99);
  for (int b = 0; b < 6; ++b) {
    // Alpha: nibbles 0..15 in order, shifted per block.
    for (int i = 0; i < 8; ++i) {
      const int lo = (2 * i + b) & 15, hi = (2 * i + 1 + b) & 15;
      data.push_back(static_cast<uint8_t>(lo | hi << 4));
    }
    data.insert(data.end(), noise.begin() + b * 8, noise.begin() + b * 8 + 8);
  }
  // The first block has its endpoints in BC1's three-colour order and
  // every index 3.
  data[8] = 0x10, data[9] = 0x00, data[10] = 0x00, data[11] = 0xF8;
  data[12] = data[13] = data[14] = data[15] = 0xFF;
  const Bytes file = Make(Block(w, h, "DXT3"), data);
  const Bytes ours = Ours(file);
  EXPECT_LE(MaxDiff(ours, Theirs(dir, file)), 2);
  // Index 3 is a third of the way from blue to red, not transparent black;
  // the alpha nibbles of the top row are 0, 1, 2, 3.
  ASSERT_EQ(ours.size(), size_t{w} * h * 4);
  EXPECT_EQ((Bytes{ours[0], ours[1], ours[2], ours[3]}), (Bytes{44, 0, 170, 0}));
  EXPECT_EQ(ours[3 * 4 + 3], 3 * 17);
}

// BC1 blocks with endpoints in both orders: the three-colour blocks give
// transparent black at index 3, as ImageMagick decodes them.
TEST(DdsCodec, HandMadeBc1PunchThroughMatchesImageMagick) {
  testsupport::ScratchFolder dir;
  Bytes data = Noise(4 * 8, 5);
  data[0] = 0x00, data[1] = 0x10, data[2] = 0x00, data[3] = 0xF8;  // c0 < c1
  data[4] = data[5] = data[6] = data[7] = 0xFF;                    // all index 3
  data[8] = 0x1F, data[9] = 0x00, data[10] = 0x1F, data[11] = 0x00;  // c0 == c1
  const Bytes file = Make(Block(8, 7, "DXT1"), data);
  const Bytes ours = Ours(file);
  ASSERT_EQ(ours.size(), size_t{8} * 7 * 4);
  EXPECT_EQ(ours[3], 0);
  EXPECT_EQ(ours[0] | ours[1] | ours[2], 0);
  EXPECT_LE(MaxDiff(ours, Theirs(dir, file)), 2);
}

// Legacy channel-mask layouts ImageMagick reads, from random pixels. Its
// widening of 4-, 5- and 6-bit channels may round the other way.
TEST(DdsCodec, MaskedLayoutsMatchImageMagick) {
  testsupport::ScratchFolder dir;
  const struct {
    const char* Name;
    THeader H;
    int Tolerance;
  } cases[] = {
      {"R5G6B5", Masked(5, 3, 0x40, 16, 0xF800, 0x07E0, 0x001F, 0), 1},
      {"A1R5G5B5", Masked(5, 3, 0x41, 16, 0x7C00, 0x03E0, 0x001F, 0x8000), 1},
      {"A4R4G4B4", Masked(5, 3, 0x41, 16, 0x0F00, 0x00F0, 0x000F, 0xF000), 1},
      {"R8G8B8", Masked(5, 3, 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), 0},
      {"X8R8G8B8", Masked(5, 3, 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0), 0},
      {"A8R8G8B8", Masked(5, 3, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), 0},
      {"L8", Masked(5, 3, 0x20000, 8, 0xFF, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    const Bytes file = Make(c.H, Noise(5 * 3 * c.H.Bits / 8, c.H.Bits + c.H.A));
    EXPECT_LE(MaxDiff(Ours(file), Theirs(dir, file)), c.Tolerance) << c.Name;
  }
}

// Layouts ImageMagick does not read (or reads ignoring some of the masks),
// against values worked out by hand: each channel's bits scaled to 0..255.
TEST(DdsCodec, OtherMaskedLayoutsScaleEachChannel) {
  const struct {
    const char* Name;
    THeader H;
    Bytes Pixel;     // one pixel's bytes
    Bytes Expected;  // B, G, R, A
    bool Alpha;
  } cases[] = {
      {"A8L8", Masked(1, 1, 0x20001, 16, 0xFF, 0, 0, 0xFF00), {0x40, 0x80}, {0x40, 0x40, 0x40, 0x80}, true},
      {"L16", Masked(1, 1, 0x20000, 16, 0xFFFF, 0, 0, 0), {0x00, 0x80}, {0x80, 0x80, 0x80, 255}, false},
      {"A8", Masked(1, 1, 0x2, 8, 0, 0, 0, 0xFF), {0x33}, {0, 0, 0, 0x33}, true},
      {"R3G3B2", Masked(1, 1, 0x40, 8, 0xE0, 0x1C, 0x03, 0), {0b10101101}, {0x55, 0x6D, 0xB6, 255}, false},
      {"A2R10G10B10", Masked(1, 1, 0x41, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000), {0xFF, 0x03, 0x00, 0x80},
       {0xFF, 0x00, 0x00, 0xAA}, true},
      {"G16R16", Masked(1, 1, 0x40, 32, 0xFFFF, 0xFFFF0000, 0, 0), {0xFF, 0xFF, 0x00, 0x00}, {0, 0, 0xFF, 255}, false},
      {"A8B8G8R8", Masked(1, 1, 0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), {1, 2, 3, 4}, {3, 2, 1, 4}, true},
      {"alpha mask without its flag", Masked(1, 1, 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), {1, 2, 3, 4},
       {1, 2, 3, 255}, false},
  };
  for (const auto& c : cases) {
    const Bytes file = Make(c.H, c.Pixel);
    TDdsDecoder d;
    ASSERT_TRUE(d.Open(file.data(), file.size())) << c.Name << ": " << d.Error();
    EXPECT_EQ(d.Info().HasAlpha, c.Alpha) << c.Name;
    Bytes px;
    ASSERT_TRUE(d.DecodeTop(px)) << c.Name;
    EXPECT_EQ(px, c.Expected) << c.Name;
  }
}

// ImageMagick reads no DX10 header: each DX10 file is checked against a
// legacy twin ImageMagick reads (the same pixel bytes; for the red-first
// formats, the same pixels in A8R8G8B8, since ImageMagick takes every
// 32-bit file with alpha for that order).
TEST(DdsCodec, Dx10FormatsDecodeLikeTheirLegacyTwins) {
  testsupport::ScratchFolder dir;
  const THeader argb = Masked(6, 5, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  const struct {
    uint32_t Format;
    THeader Legacy;
    bool SwapRedBlue, Alpha, Srgb;
    int Tolerance;
  } cases[] = {
      {28, argb, true, true, false, 0},
      {29, argb, true, true, true, 0},
      {87, argb, false, true, false, 0},
      {91, argb, false, true, true, 0},
      {88, Masked(6, 5, 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0), false, false, false, 0},
      {85, Masked(6, 5, 0x40, 16, 0xF800, 0x07E0, 0x001F, 0), false, false, false, 1},
      {86, Masked(6, 5, 0x41, 16, 0x7C00, 0x03E0, 0x001F, 0x8000), false, true, false, 1},
      {61, Masked(6, 5, 0x20000, 8, 0xFF, 0, 0, 0), false, false, false, 0},
      {71, Block(6, 5, "DXT1"), false, true, false, 2},
      {72, Block(6, 5, "DXT1"), false, true, true, 2},
      {74, Block(6, 5, "DXT3"), false, true, false, 2},
      {77, Block(6, 5, "DXT5"), false, true, false, 2},
  };
  for (const auto& c : cases) {
    const bool bc = c.Legacy.FourCC != 0;
    const Bytes data = Noise(bc ? (c.Format == 71 || c.Format == 72 ? 4 * 8 : 4 * 16) : 6 * 5 * c.Legacy.Bits / 8,
                             c.Format);
    Bytes twin = data;
    if (c.SwapRedBlue)
      for (size_t i = 0; i + 3 < twin.size(); i += 4) std::swap(twin[i], twin[i + 2]);
    const Bytes legacy = Make(c.Legacy, twin);
    const Bytes dx10 = Make(Dx10(6, 5, c.Format), data);
    TDdsDecoder d;
    ASSERT_TRUE(d.Open(dx10.data(), dx10.size())) << c.Format << ": " << d.Error();
    EXPECT_TRUE(d.Info().Dx10);
    EXPECT_EQ(d.Info().DxgiFormat, c.Format);
    EXPECT_EQ(d.Info().HasAlpha, c.Alpha) << c.Format;
    EXPECT_EQ(d.Info().Srgb, c.Srgb) << c.Format;
    const Bytes ours = Ours(dx10);
    EXPECT_EQ(ours, Ours(legacy)) << c.Format;
    EXPECT_LE(MaxDiff(ours, Theirs(dir, legacy)), c.Tolerance) << c.Format;
  }
  // A8 has no twin ImageMagick reads: colour black, alpha as stored.
  const Bytes a8 = Make(Dx10(3, 1, 65), {0, 0x7F, 0xFF});
  EXPECT_EQ(Ours(a8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 0xFF}));
}

// Pixel data of flat 4 x 4 BC1 blocks in one colour per frame, so that a
// frame's colour shows where its data were taken from.
Bytes FlatBlocks(uint32_t W, uint32_t H, uint16_t Colour) {
  Bytes b;
  for (uint32_t i = 0; i < std::max(1u, (W + 3) / 4) * std::max(1u, (H + 3) / 4); ++i)
    b.insert(b.end(), {static_cast<uint8_t>(Colour), static_cast<uint8_t>(Colour >> 8), 0, 0, 0, 0, 0, 0});
  return b;
}

// The top-left pixel of a frame as 0xAARRGGBB.
uint32_t FirstPixel(TDdsDecoder& D, uint32_t Surface, uint32_t Mip, uint32_t Slice) {
  Bytes px(static_cast<size_t>(D.MipWidth(Mip)) * D.MipHeight(Mip) * 4, 0x5A);
  if (!D.Decode(Surface, Mip, Slice, px.data(), D.MipWidth(Mip) * 4)) return 0x5A5A5A5A;
  return px[0] | px[1] << 8 | px[2] << 16 | static_cast<uint32_t>(px[3]) << 24;
}

uint32_t Expand(uint16_t C) {
  const uint32_t r = C >> 11, g = (C >> 5) & 63, b = C & 31;
  return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2));
}

// Arrays, cube maps and volumes: frames come surface by surface, each
// surface's levels in order, a volume level's slices within it.
TEST(DdsCodec, FramesOfArraysCubesAndVolumes) {
  const struct {
    const char* Name;
    THeader H;
    uint32_t Surfaces, Mips;
    std::vector<uint32_t> Slices;  // per level
  } cases[] = {
      {"DX10 array of 3, 3 levels",
       [] {
         THeader h = Dx10(8, 4, 71);
         h.ArraySize = 3;
         h.Mips = 3;
         return h;
       }(),
       3, 3, {1, 1, 1}},
      {"legacy cube, full chain",
       [] {
         THeader h = Block(4, 4, "DXT1");
         h.Caps2 = 0x200 | 0xFC00;
         h.Mips = 3;
         return h;
       }(),
       6, 3, {1, 1, 1}},
      {"legacy cube with two faces",
       [] {
         THeader h = Block(4, 4, "DXT1");
         h.Caps2 = 0x200 | 0x400 | 0x4000;
         return h;
       }(),
       2, 1, {1}},
      {"DX10 cube array of 2",
       [] {
         THeader h = Dx10(4, 4, 71);
         h.ArraySize = 2;
         h.Misc = 4;
         return h;
       }(),
       12, 1, {1}},
      {"legacy volume, 4 slices",
       [] {
         THeader h = Block(8, 8, "DXT1");
         h.Flags |= 0x800000;
         h.Depth = 4;
         h.Caps2 = 0x200000;
         h.Mips = 4;
         return h;
       }(),
       1, 4, {4, 2, 1, 1}},
      {"DX10 volume, 2 slices",
       [] {
         THeader h = Dx10(4, 4, 71);
         h.Dimension = 4;
         h.Depth = 2;
         h.Mips = 2;
         return h;
       }(),
       1, 2, {2, 1}},
      {"mip count beyond the chain is cut",
       [] {
         THeader h = Block(4, 2, "DXT1");
         h.Mips = 12;
         return h;
       }(),
       1, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    // Each slice of each level of each surface gets its own colour.
    Bytes data;
    std::vector<uint16_t> colours;
    for (uint32_t s = 0; s < c.Surfaces; ++s)
      for (uint32_t m = 0; m < c.Mips; ++m)
        for (uint32_t z = 0; z < c.Slices[m]; ++z) {
          const uint16_t colour = static_cast<uint16_t>(0x0841 * (colours.size() + 1) + 0x1000);
          colours.push_back(colour);
          const Bytes blocks = FlatBlocks(std::max(c.H.Width >> m, 1u), std::max(c.H.Height >> m, 1u), colour);
          data.insert(data.end(), blocks.begin(), blocks.end());
        }
    const Bytes file = Make(c.H, data);
    TDdsDecoder d;
    ASSERT_TRUE(d.Open(file.data(), file.size())) << c.Name << ": " << d.Error();
    EXPECT_EQ(d.SurfaceCount(), c.Surfaces) << c.Name;
    EXPECT_EQ(d.Info().MipCount, c.Mips) << c.Name;
    ASSERT_EQ(d.FrameCount(), colours.size()) << c.Name;
    for (uint32_t f = 0; f < d.FrameCount(); ++f) {
      uint32_t s = 0, m = 0, z = 0;
      ASSERT_TRUE(d.FrameAt(f, s, m, z)) << c.Name;
      EXPECT_EQ(FirstPixel(d, s, m, z), Expand(colours[f])) << c.Name << " frame " << f;
    }
    uint32_t s, m, z;
    EXPECT_FALSE(d.FrameAt(d.FrameCount(), s, m, z)) << c.Name;
    Bytes px(64 * 4);
    EXPECT_FALSE(d.Decode(c.Surfaces, 0, 0, px.data(), 64 * 4)) << c.Name;
    EXPECT_FALSE(d.Decode(0, c.Mips, 0, px.data(), 64 * 4)) << c.Name;
    EXPECT_FALSE(d.Decode(0, 0, c.Slices[0], px.data(), 64 * 4)) << c.Name;
    // Without the last frame's data, only that frame fails.
    TDdsDecoder cut;
    ASSERT_TRUE(cut.Open(file.data(), file.size() - 1)) << c.Name;
    ASSERT_TRUE(cut.FrameAt(d.FrameCount() - 1, s, m, z));
    EXPECT_EQ(FirstPixel(cut, s, m, z), 0x5A5A5A5Au) << c.Name;
    EXPECT_EQ(FirstPixel(cut, 0, 0, 0), Expand(colours[0])) << c.Name;
  }
}

// Decoding into a wider buffer leaves the bytes past each row alone.
TEST(DdsCodec, DecodeKeepsToItsRowsInAStridedBuffer) {
  for (const THeader& h : {Block(5, 3, "DXT5"), Masked(5, 3, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)}) {
    const Bytes file = Make(h, Noise(h.FourCC ? 2 * 16 : 5 * 3 * 4, 3));
    TDdsDecoder d;
    ASSERT_TRUE(d.Open(file.data(), file.size()));
    Bytes tight, wide(7 * 4 * 3, 0xEE);
    ASSERT_TRUE(d.DecodeTop(tight));
    ASSERT_TRUE(d.Decode(0, 0, 0, wide.data(), 7 * 4));
    for (int y = 0; y < 3; ++y) {
      EXPECT_TRUE(std::equal(tight.begin() + y * 20, tight.begin() + y * 20 + 20, wide.begin() + y * 28));
      EXPECT_TRUE(std::all_of(wide.begin() + y * 28 + 20, wide.begin() + y * 28 + 28, [](uint8_t v) { return v == 0xEE; }));
    }
    EXPECT_FALSE(d.Decode(0, 0, 0, wide.data(), 4 * 4)) << "a stride shorter than a row";
  }
}

// Any run of rows decodes to the same pixels as the whole picture, into
// the run's own rows only: runs inside a block row, across block rows, at
// the ragged bottom, in every encoding.
TEST(DdsCodec, RowRunsDecodeAsTheWholePicture) {
  const uint32_t w = 7, h = 11;  // neither side a whole number of blocks
  const std::vector<THeader> headers = {Block(w, h, "DXT1"), Block(w, h, "DXT3"), Block(w, h, "DXT5"),
                                        Masked(w, h, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                                        Masked(w, h, 0x40, 16, 0xF800, 0x7E0, 0x1F, 0)};
  const struct {
    uint32_t Top, Count;
  } runs[] = {{0, 11}, {0, 1}, {1, 2}, {3, 2}, {2, 7}, {4, 4}, {8, 3}, {10, 1}, {5, 0}, {11, 0}};
  for (const THeader& head : headers) {
    const size_t data = head.FourCC ? ((w + 3) / 4) * ((h + 3) / 4) * (head.FourCC == FourCC("DXT1") ? 8u : 16u)
                                    : size_t{w} * h * head.Bits / 8;
    const Bytes file = Make(head, Noise(data, 11));
    TDdsDecoder d;
    ASSERT_TRUE(d.Open(file.data(), file.size())) << d.Error();
    EXPECT_EQ(d.RowGroup(), head.FourCC ? 4u : 1u);
    Bytes whole;
    ASSERT_TRUE(d.DecodeTop(whole));
    for (const auto& run : runs) {
      const size_t stride = w * 4 + 4;
      Bytes out(stride * (run.Count + 1), 0xEE);
      ASSERT_TRUE(d.DecodeRows(0, 0, 0, run.Top, run.Count, out.data(), stride)) << d.Error();
      for (uint32_t r = 0; r < run.Count; ++r) {
        const auto* want = whole.data() + (run.Top + r) * w * 4;
        EXPECT_TRUE(std::equal(want, want + w * 4, out.data() + r * stride)) << "row " << run.Top + r;
        EXPECT_EQ(out[r * stride + w * 4], 0xEE) << "past the row";
      }
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(run.Count * stride), out.end(),
                              [](uint8_t v) { return v == 0xEE; }))
          << "past the run " << run.Top << "+" << run.Count;
    }
    // Block formats also give three-byte rows: the same colours, and not a
    // byte written past a row.
    for (const auto& run : runs) {
      if (!head.FourCC) {
        Bytes out(w * 3);
        EXPECT_FALSE(d.DecodeRows(0, 0, 0, run.Top, run.Count, out.data(), w * 3, true)) << "masked, three bytes";
        break;
      }
      const size_t stride = w * 3 + 1;
      Bytes out(stride * (run.Count + 1), 0xEE);
      ASSERT_TRUE(d.DecodeRows(0, 0, 0, run.Top, run.Count, out.data(), stride, true)) << d.Error();
      for (uint32_t r = 0; r < run.Count; ++r) {
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t c = 0; c < 3; ++c)
            ASSERT_EQ(out[r * stride + x * 3 + c], whole[((run.Top + r) * w + x) * 4 + c]) << x << "," << run.Top + r;
        EXPECT_EQ(out[r * stride + w * 3], 0xEE) << "past the row";
      }
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(run.Count * stride), out.end(),
                              [](uint8_t v) { return v == 0xEE; }));
    }
    Bytes out(w * 4 * 2);
    EXPECT_FALSE(d.DecodeRows(0, 0, 0, 10, 2, out.data(), w * 4)) << "rows past the picture";
    EXPECT_FALSE(d.DecodeRows(0, 0, 0, 12, 0, out.data(), w * 4)) << "a start past the picture";
  }
}

// A BC1 slice has alpha only where a block in three-colour mode shows
// index 3 on a pixel of the picture; the other block formats always have it.
TEST(DdsCodec, AlphaOnlyWhereABc1BlockShowsIt) {
  // Colour endpoints and indices of one block (pixel 0 in the lowest bits).
  const auto block = [](uint16_t C0, uint16_t C1, uint32_t Indices) {
    return Bytes{uint8_t(C0), uint8_t(C0 >> 8), uint8_t(C1), uint8_t(C1 >> 8),
                 uint8_t(Indices), uint8_t(Indices >> 8), uint8_t(Indices >> 16), uint8_t(Indices >> 24)};
  };
  const Bytes four = block(0xF800, 0x001F, 0xFFFFFFFF);   // four colours: index 3 is a colour
  const Bytes three = block(0x001F, 0xF800, 0xAAAAAAAA);  // three colours, index 2 only
  const Bytes clear = block(0x001F, 0xF800, 3u << 10);    // index 3 on pixel 5 (column 1, row 1)
  const Bytes corner = block(0x001F, 0xF800, 3u << 30);   // index 3 on pixel 15 (column 3, row 3)
  const auto join = [](std::initializer_list<Bytes> Blocks) {
    Bytes all;
    for (const Bytes& b : Blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  };
  const struct {
    const char* Name;
    uint32_t W, H;
    Bytes Blocks;
    bool Alpha;
  } cases[] = {
      {"four-colour blocks", 8, 4, join({four, four}), false},
      {"three-colour blocks without index 3", 8, 4, join({four, three}), false},
      {"a transparent pixel in the second block", 8, 4, join({four, clear}), true},
      {"index 3 only beyond a 7 x 3 picture's edge", 7, 3, join({four, corner}), false},
      {"index 3 on the last pixel of an 8 x 4 picture", 8, 4, join({four, corner}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file = Make(Block(c.W, c.H, "DXT1"), c.Blocks);
    TDdsDecoder d;
    ASSERT_TRUE(d.Open(file.data(), file.size())) << d.Error();
    EXPECT_TRUE(d.Info().HasAlpha);
    EXPECT_EQ(d.SliceHasAlpha(0, 0, 0), c.Alpha);
    // The opaque ones decode as their four-byte pixels say.
    Bytes pixels;
    ASSERT_TRUE(d.DecodeTop(pixels));
    bool opaque = true;
    for (size_t i = 3; i < pixels.size(); i += 4) opaque = opaque && pixels[i] == 255;
    EXPECT_EQ(opaque, !c.Alpha);
  }
  const Bytes bc3 = Make(Block(4, 4, "DXT5"), Bytes(16, 0xFF));
  TDdsDecoder d;
  ASSERT_TRUE(d.Open(bc3.data(), bc3.size()));
  EXPECT_TRUE(d.SliceHasAlpha(0, 0, 0));
}

// What is refused, and why: each answer names the fault.
TEST(DdsCodec, RefusesWithAReason) {
  const auto with = [](THeader H, auto Change) {
    Change(H);
    return H;
  };
  const Bytes bc1 = Bytes(8);
  const struct {
    const char* Name;
    Bytes File;
    const char* Reason;
  } cases[] = {
      {"no magic", Bytes{'D', 'D', 'S', '!'}, "not a DDS"},
      {"header cut", Cut(Make(Block(4, 4, "DXT1"), {}), 100), "truncated header"},
      {"zero width", Make(Block(0, 4, "DXT1"), bc1), "zero width"},
      {"zero height", Make(Block(4, 0, "DXT1"), bc1), "zero width"},
      {"too many pixels", Make(Block(65536, 16384, "DXT1"), bc1), "too large"},
      {"side too long", Make(Block(0x200000, 1, "DXT1"), bc1), "too large"},
      {"BC4", Make(Block(4, 4, "ATI1"), bc1), "BC4/BC5"},
      {"BC5", Make(Block(4, 4, "BC5U"), bc1), "BC4/BC5"},
      {"premultiplied", Make(Block(4, 4, "DXT2"), Bytes(16)), "premultiplied"},
      {"float FourCC", Make(with(Block(4, 4, "DXT1"), [](THeader& h) { h.FourCC = 116; }), Bytes(256)), "floating-point"},
      {"unknown FourCC", Make(Block(4, 4, "ABCD"), bc1), "'ABCD'"},
      {"BC7", Make(Dx10(4, 4, 98), Bytes(16)), "BC6H/BC7"},
      {"float DXGI", Make(Dx10(4, 4, 2), Bytes(256)), "floating-point"},
      {"other DXGI", Make(Dx10(4, 4, 24), Bytes(64)), "DXGI format 24"},
      {"DX10 cut", Cut(Make(Dx10(4, 4, 71), {}), 140), "truncated DX10"},
      {"array size 0", Make(with(Dx10(4, 4, 71), [](THeader& h) { h.ArraySize = 0; }), bc1), "array size 0"},
      {"array too large", Make(with(Dx10(4, 4, 71), [](THeader& h) { h.ArraySize = 5000; }), bc1), "array too large"},
      {"1D with height", Make(with(Dx10(4, 4, 71), [](THeader& h) { h.Dimension = 2; }), bc1), "1D texture"},
      {"bad dimension", Make(with(Dx10(4, 4, 71), [](THeader& h) { h.Dimension = 7; }), bc1), "resource dimension"},
      {"array of volumes", Make(with(Dx10(4, 4, 71), [](THeader& h) { h.Dimension = 4; h.ArraySize = 2; }), bc1), "array of volumes"},
      {"volume too deep", Make(with(Dx10(4, 4, 71), [](THeader& h) { h.Dimension = 4; h.Depth = 5000; }), bc1), "too deep"},
      {"cube not square", Make(with(Block(8, 4, "DXT1"), [](THeader& h) { h.Caps2 = 0xFE00; }), Bytes(96)), "not square"},
      {"cube volume", Make(with(Block(4, 4, "DXT1"), [](THeader& h) { h.Caps2 = 0x200000 | 0xFE00; h.Depth = 2; }), Bytes(96)), "cube map cannot be a volume"},
      {"12 bits", Make(Masked(4, 4, 0x40, 12, 0xF00, 0xF0, 0xF, 0), Bytes(24)), "12 bits"},
      {"mask past the pixel", Make(Masked(4, 4, 0x40, 16, 0xF0000, 0xF0, 0xF, 0), Bytes(32)), "exceeds"},
      {"split mask", Make(Masked(4, 4, 0x40, 16, 0xF00F, 0xF0, 0xF00, 0), Bytes(32)), "not contiguous"},
      {"no masks", Make(Masked(4, 4, 0x40, 32, 0, 0, 0, 0), Bytes(64)), "no channel masks"},
      {"YUV", Make(Masked(4, 4, 0x200, 16, 0, 0, 0, 0), Bytes(32)), "YUV"},
      {"no layout", Make(Masked(4, 4, 0, 32, 0xFF, 0, 0, 0), Bytes(64)), "no known pixel layout"},
      {"BC1 data short", Make(Block(8, 4, "DXT1"), Bytes(15)), "truncated pixel data"},
      {"masked data short", Make(Masked(3, 3, 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), Bytes(26)), "truncated pixel data"},
  };
  for (const auto& c : cases) {
    TDdsDecoder d;
    EXPECT_FALSE(d.Open(c.File.data(), c.File.size())) << c.Name;
    EXPECT_NE(d.Error().find(c.Reason), std::string::npos) << c.Name << ": " << d.Error();
    EXPECT_FALSE(d.IsOpen()) << c.Name;
    EXPECT_EQ(d.FrameCount(), 0u) << c.Name;
    Bytes px;
    EXPECT_FALSE(d.DecodeTop(px)) << c.Name;
    EXPECT_TRUE(px.empty()) << c.Name;
  }
}

// Sizes the data cannot back: block-compressed pixels grow at most eight
// times (half a byte a pixel of BC1 into four), so every frame handed out
// must have its bytes in the file; a header that claims more is refused
// before any pixel buffer exists, and a file that holds its data loads
// however flat its blocks.
TEST(DdsCodec, SizesTheDataCannotBackAreRefused) {
  const auto with = [](THeader H, auto Change) {
    Change(H);
    return H;
  };
  const struct {
    const char* Name;
    Bytes File;
    bool Opens;       // the header and the first frame's data
    uint32_t Frames;  // frames the header describes
    uint32_t InFile;  // of them, those whose data the file holds
  } cases[] = {
      {"BC1 16384 x 16384 in 16 bytes", Make(Block(16384, 16384, "DXT1"), Bytes(16)), false, 0, 0},
      {"BC3 4096 x 4096 a byte short", Make(Block(4096, 4096, "DXT5"), Bytes(4096 * 4096 - 1)), false, 0, 0},
      {"cube of 2048 with one face", Make(with(Block(2048, 2048, "DXT1"), [](THeader& h) { h.Caps2 = 0xFE00; }),
                                          Bytes(2048 * 2048 / 2)), true, 6, 1},
      {"array of 2048 with one slice",
       Make(with(Dx10(1024, 1024, 71), [](THeader& h) { h.ArraySize = 2048; }), Bytes(1024 * 1024 / 2)), true, 2048,
       1},
      {"BC1 4096 x 4096 of flat blocks", Make(Block(4096, 4096, "DXT1"), Bytes(4096 * 4096 / 2)), true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDdsDecoder d;
    ASSERT_EQ(d.Open(c.File.data(), c.File.size()), c.Opens) << d.Error();
    if (!c.Opens) {
      EXPECT_NE(d.Error().find("truncated pixel data"), std::string::npos) << d.Error();
      continue;
    }
    uint32_t inFile = 0;
    for (uint32_t f = 0; f < d.FrameCount(); ++f) inFile += d.FrameInFile(f) ? 1 : 0;
    EXPECT_EQ(d.FrameCount(), c.Frames);
    EXPECT_EQ(inFile, c.InFile);
  }
  // The flat file decodes whole.
  TDdsDecoder flat;
  const Bytes& file = cases[4].File;
  ASSERT_TRUE(flat.Open(file.data(), file.size()));
  Bytes px;
  ASSERT_TRUE(flat.DecodeTop(px));
  EXPECT_EQ(px.size(), size_t{4096} * 4096 * 4);
}

// Every cut of a few valid files, and bytes of their headers overwritten:
// each ends in a refusal or a decode of only in-range data (the sanitizer
// build watches the reads).
TEST(DdsCodec, CutAndDamagedFilesFailCleanly) {
  THeader cube = Block(8, 8, "DXT5");
  cube.Caps2 = 0xFE00;
  cube.Mips = 4;
  THeader array = Dx10(5, 3, 87);
  array.ArraySize = 2;
  array.Mips = 2;
  const Bytes files[] = {Make(Block(9, 5, "DXT1"), Noise(6 * 8, 1)), Make(cube, Noise(6 * 4 * 16 * 2, 2)),
                         Make(array, Noise(2 * (15 + 2) * 4, 3)),
                         Make(Masked(3, 2, 0x20001, 16, 0xFF, 0, 0, 0xFF00), Noise(12, 4))};
  for (const Bytes& file : files) {
    for (size_t n = 0; n < file.size(); ++n) {
      const Bytes cut = Cut(file, n);
      TDdsDecoder d;
      if (!d.Open(cut.data(), cut.size())) continue;
      // Opened: the top picture is whole; later frames may fail.
      Bytes px;
      EXPECT_TRUE(d.DecodeTop(px)) << "cut at " << n;
      for (uint32_t f = 0; f < d.FrameCount(); ++f) {
        uint32_t s, m, z;
        ASSERT_TRUE(d.FrameAt(f, s, m, z));
        Bytes frame(static_cast<size_t>(d.MipWidth(m)) * d.MipHeight(m) * 4);
        (void)d.Decode(s, m, z, frame.data(), d.MipWidth(m) * 4);
      }
    }
    for (size_t at = 4; at < std::min<size_t>(file.size(), 148); ++at)
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        Bytes bad = file;
        bad[at] = v;
        TDdsDecoder d;
        if (!d.Open(bad.data(), bad.size())) {
          EXPECT_FALSE(d.Error().empty());
          continue;
        }
        Bytes px;
        if (d.DecodeTop(px)) {
          EXPECT_EQ(px.size(), size_t{d.Info().Width} * d.Info().Height * 4);
        }
        if (d.FrameCount() > 0) {
          uint32_t s, m, z;
          ASSERT_TRUE(d.FrameAt(d.FrameCount() - 1, s, m, z));
          Bytes frame(static_cast<size_t>(d.MipWidth(m)) * d.MipHeight(m) * 4);
          (void)d.Decode(s, m, z, frame.data(), d.MipWidth(m) * 4);
        }
      }
  }
}

// Our files: A8R8G8B8 masks, read back by ImageMagick exactly, and by us.
TEST(DdsCodec, WrittenFilesReadBackExactly) {
  testsupport::ScratchFolder dir;
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{37u, 29u}, std::pair{64u, 3u}}) {
    const Bytes bgra = Noise(size_t{w} * h * 4, w * h);
    Bytes file;
    ASSERT_TRUE(EncodeDds(w, h, bgra.data(), w * 4, file));
    EXPECT_EQ(file.size(), 128 + bgra.size());
    EXPECT_EQ(Theirs(dir, file), bgra) << w << "x" << h;
    EXPECT_EQ(Ours(file), bgra) << w << "x" << h;
    const std::string info = testsupport::RunTool("identify -format '%w %h %[channels]' '" + dir / "x.dds" + "'");
    EXPECT_EQ(info.substr(0, info.find(' ', info.find(' ') + 1)), std::to_string(w) + " " + std::to_string(h));
  }
}

TEST(DdsCodec, EncoderTakesRowsInPiecesAndChecksItsCalls) {
  const uint32_t w = 3, h = 4;
  const Bytes bgra = Noise(w * h * 4, 8);
  // Rows from a strided buffer, handed over in two pieces.
  Bytes strided(h * 20, 0xCC);
  for (uint32_t y = 0; y < h; ++y) std::copy_n(bgra.begin() + y * 12, 12, strided.begin() + y * 20);
  TDdsEncoder e;
  Bytes out;
  EXPECT_FALSE(e.WriteRows(1, strided.data(), 20)) << "before Initialize";
  ASSERT_TRUE(e.Initialize(w, h));
  EXPECT_FALSE(e.WriteRows(1, strided.data(), 8)) << "stride shorter than a row";
  ASSERT_TRUE(e.WriteRows(1, strided.data(), 20));
  EXPECT_FALSE(e.Commit(out)) << "rows missing";
  ASSERT_TRUE(e.WriteRows(3, strided.data() + 20, 20));
  EXPECT_FALSE(e.WriteRows(1, strided.data(), 20)) << "past the last row";
  ASSERT_TRUE(e.Commit(out));
  EXPECT_EQ(Ours(out), bgra);

  for (auto [W, H] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{1u << 21, 1u}, std::pair{1u << 15, 1u << 15}})
    EXPECT_FALSE(e.Initialize(W, H)) << W << "x" << H;
  EXPECT_FALSE(EncodeDds(2, 2, nullptr, 8, out));
}

}  // namespace
