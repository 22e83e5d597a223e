// The Photoshop reader on documents built byte by byte: what no tool writes
// (float, Lab, duotone, masks, resources in odd orders, compressed channels)
// and the damaged lengths and counts a reader must survive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "layers/layers.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "tests/formats/psd_read_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using namespace psdtest;

class PSDReadCasesTest : public codectest::TCodecTest {};

// A W x H RGB document whose merged image holds Planes (one per channel,
// W*H bytes each), raw.
TDocSpec RGBDoc(uint32_t W, uint32_t H, const std::vector<Bytes>& Planes) {
  TDocSpec d;
  d.Columns = W;
  d.Rows = H;
  d.Channels = static_cast<uint16_t>(Planes.size());
  Bytes all;
  for (const Bytes& p : Planes) Cat(all, p);
  d.Image = RawChannel(all);
  return d;
}

TRGB PixelAt(TBLBitmap& B, int32_t X, int32_t Y) {
  const auto* s = static_cast<const uint8_t*>(B.GetScanline(Y)) + 3 * X;
  TRGB c;
  c.b = s[0];
  c.g = s[1];
  c.r = s[2];
  return c;
}

Bytes Resolution(uint32_t Dpi) {
  Bytes b;
  Be(b, Dpi << 16, 4);
  Be(b, 1, 2);
  Be(b, 1, 2);
  Be(b, Dpi << 16, 4);
  Be(b, 1, 2);
  Be(b, 1, 2);
  return b;
}

Bytes VersionInfo(bool HasMerged) {
  Bytes b;
  Be(b, 1, 4);
  b.push_back(HasMerged ? 1 : 0);
  Be(b, 0, 4);
  return b;
}

// A layer of W x H RGB pixels all of Value, raw, with an opaque alpha.
TLayerSpec SolidLayer(const std::string& Name, int32_t Left, int32_t Top, int32_t W, int32_t H, uint8_t Value) {
  TLayerSpec L;
  L.Name = Name;
  L.Left = Left;
  L.Top = Top;
  L.Right = Left + W;
  L.Bottom = Top + H;
  const size_t n = static_cast<size_t>(std::max(0, W) * std::max(0, H));
  L.Channels.push_back({-1, RawChannel(Bytes(n, 255))});
  for (int16_t c = 0; c < 3; ++c) L.Channels.push_back({c, RawChannel(Bytes(n, static_cast<uint8_t>(Value + c)))});
  return L;
}

// PackBits rows: 128 is a no-op header; 257 - n repeats for n above it.
TEST_F(PSDReadCasesTest, PackBitsHeader128IsANoOp) {
  for (uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    TDocSpec d;
    d.Version = version;
    d.Columns = 6;
    d.Rows = 1;
    // Per channel: a no-op, three literal bytes, a run of three; a final
    // no-op past the row end is harmless.
    std::vector<Bytes> rows;
    for (uint8_t c = 0; c < 3; ++c)
      rows.push_back({128, 2, static_cast<uint8_t>(10 + c), static_cast<uint8_t>(20 + c), static_cast<uint8_t>(30 + c),
                      0xFE, static_cast<uint8_t>(40 + c), 128});
    d.Image = PackedChannel(rows, version == 2);
    TRead r;
    Read(r, BuildPSD(d));
    ASSERT_TRUE(r.Ok);
    const uint8_t expected[6] = {10, 20, 30, 40, 40, 40};
    for (int32_t x = 0; x < 6; ++x) {
      const TRGB c = PixelAt(r.Bitmap, x, 0);
      EXPECT_EQ(c.r, expected[x]);
      EXPECT_EQ(c.g, expected[x] + 1);
      EXPECT_EQ(c.b, expected[x] + 2);
    }
  }
}

// The resolution resource decides DpiX/DpiY whatever the EXIF resource says
// and in either order; an empty resource does not end the list.
TEST_F(PSDReadCasesTest, ResourcesAndResolution) {
  TIOParams exifSource;
  exifSource.SetEXIF_XResolution(72);
  exifSource.SetEXIF_YResolution(72);
  exifSource.SetEXIF_Artist("Painter");
  exifSource.SetEXIF_HasEXIFData(true);
  const std::vector<uint8_t> exif = BuildEXIFBlock(exifSource, false);
  struct TCase {
    const char* Name;
    std::vector<TResourceSpec> Resources;
    int32_t Dpi;
    bool Exif;
  };
  const TCase cases[] = {
      {"resolution then EXIF", {{1005, Resolution(300)}, {1058, exif}}, 300, true},
      {"EXIF then resolution", {{1058, exif}, {1005, Resolution(300)}}, 300, true},
      {"EXIF alone", {{1058, exif}}, 96, true},
      {"after an empty resource", {{1000, {}}, {1001, {7}}, {1005, Resolution(200)}}, 200, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDocSpec d = RGBDoc(1, 1, {{1}, {2}, {3}});
    d.Resources = c.Resources;
    TRead r;
    Read(r, BuildPSD(d));
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Params.DpiX(), c.Dpi);
    EXPECT_EQ(r.Params.DpiY(), c.Dpi);
    if (c.Exif) {
      EXPECT_EQ(r.Params.EXIF_Artist(), "Painter");
    }
  }
}

// Without merged data the layers are read even when not asked for, and the
// flag never carries over to the next document read with the same
// parameters.
TEST_F(PSDReadCasesTest, NoMergedDataReadsLayers) {
  TDocSpec d = RGBDoc(4, 4, {Bytes(16, 255), Bytes(16, 255), Bytes(16, 255)});
  d.Resources = {{1057, VersionInfo(false)}};
  d.WithLayers = true;
  d.Layers = {SolidLayer("a", 0, 0, 2, 2, 10), SolidLayer("b", 1, 1, 3, 3, 50)};
  TRead r;
  Read(r, BuildPSD(d), true, false);
  ASSERT_TRUE(r.Ok);
  EXPECT_FALSE(r.Params.PSD_HasMergedImage());
  ASSERT_EQ(r.Layers.Count(), 2);
  EXPECT_EQ(PixelAt(r.Layers.ImageLayer(1)->Bitmap(), 2, 2).r, 50);
  EXPECT_TRUE(r.Bitmap.IsEmpty());

  Read(r, BuildPSD(RGBDoc(1, 1, {{1}, {2}, {3}})));
  ASSERT_TRUE(r.Ok);
  EXPECT_TRUE(r.Params.PSD_HasMergedImage());
}

// Indexed documents: the colour map, resource 1047, and no palette made
// from nothing.
TEST_F(PSDReadCasesTest, IndexedColourMapAndTransparentIndex) {
  Bytes map(768);
  for (int i = 0; i < 256; ++i) {
    map[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    map[static_cast<size_t>(i + 256)] = static_cast<uint8_t>(255 - i);
    map[static_cast<size_t>(i + 512)] = static_cast<uint8_t>(i / 2);
  }
  struct TCase {
    const char* Name;
    size_t MapBytes;
    bool Transparent;
    bool Ok;
  };
  const TCase cases[] = {
      {"map", 768, false, true}, {"map and index 5", 768, true, true}, {"longer data", 800, false, true},
      {"short map", 767, false, false}, {"no map", 0, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDocSpec d;
    d.Mode = 2;
    d.Channels = 1;
    d.Columns = 4;
    d.Rows = 1;
    d.ColorModeData = map;
    d.ColorModeData.resize(c.MapBytes, 0);
    if (c.Transparent) d.Resources = {{1047, {0, 5}}};
    d.Image = RawChannel({5, 6, 5, 255});
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, BuildPSD(d));
    ASSERT_EQ(r.Ok, c.Ok);
    if (!c.Ok) continue;
    ASSERT_EQ(r.Bitmap.PixelFormat(), bl8p);
    EXPECT_EQ(r.Bitmap.GetPalette(6).r, 6);
    EXPECT_EQ(r.Bitmap.GetPalette(6).g, 249);
    EXPECT_EQ(r.Bitmap.GetPalette(6).b, 3);
    TBLBitmap* alpha = r.Bitmap.AlphaChannelOpt();
    if (c.Transparent) {
      ASSERT_NE(alpha, nullptr);
      const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(0));
      EXPECT_EQ(Bytes(a, a + 4), (Bytes{0, 255, 0, 255}));
    } else {
      EXPECT_TRUE(alpha == nullptr || !r.Bitmap.HasAlphaChannel(true));
    }
  }
}

// Depths and modes with a place in the table decode; the others, and
// merged data in a compression we do not decode, fail instead of showing
// nothing as a picture.
// Merged images whose channels each hold more than the reader takes from
// the file at a time (about a megabyte): rows of every channel are decoded
// side by side, so a row may straddle two reads of its channel. Runs and
// literals mixed; widths that are not a multiple of 16 pixels.
TEST_F(PSDReadCasesTest, MergedChannelsLargerThanAReadBlock) {
  struct TCase {
    const char* Name;
    uint16_t Mode, Depth, Channels, Compression;
    uint32_t Width, Height;
    bool Transparency;  // the channel after the colours is the merged alpha
  };
  const TCase cases[] = {
      {"8-bit RGB with transparency, PackBits", 3, 8, 4, 1, 1203, 1000, true},
      {"8-bit RGB, raw", 3, 8, 3, 0, 1203, 1000, false},
      {"8-bit RGB with a saved selection, PackBits", 3, 8, 4, 1, 1100, 1000, false},
      {"16-bit RGB, PackBits", 3, 16, 3, 1, 701, 900, false},
      {"8-bit CMYK, raw", 4, 8, 4, 0, 1111, 1000, false},
  };
  auto sample = [](int x, int y, int c) -> uint32_t {
    uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^ static_cast<uint32_t>(c) * 977u;
    h ^= h >> 15;
    // Bands of equal samples between the noise, so that PackBits has runs.
    const uint32_t v = (x / 41 + y) % 3 == 0 ? static_cast<uint32_t>(y * 7 + c * 50) : h;
    return v & 0xFFFF;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint32_t depthMax = c.Depth == 16 ? 0xFFFF : 0xFF;
    auto s = [&](int x, int y, int ch) { return sample(x, y, ch) & depthMax; };
    // A transparent composite is stored blended onto white.
    auto colour = [&](int x, int y, int ch) {
      return c.Transparency ? Unmatted(s(x, y, ch), s(x, y, 3), 255) : s(x, y, ch);
    };
    psdbuild::TDocument doc = psdbuild::Flat(c.Mode, c.Depth, c.Width, c.Height, c.Channels, s, c.Compression);
    if (c.Transparency) {
      // A negative layer count marks the extra channel as transparency.
      psdbuild::TLayer layer;
      layer.Bottom = layer.Right = 1;
      for (int16_t id = -1; id < 3; ++id) layer.Channels.push_back(psdbuild::MakeChannel(id, 1, 8, {200}, 0));
      doc.Layers.push_back(layer);
      doc.NegativeLayerCount = true;
    }
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, doc.Build().Data);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Bitmap.Width(), static_cast<int32_t>(c.Width));
    ASSERT_EQ(r.Bitmap.Height(), static_cast<int32_t>(c.Height));
    TBLBitmap* alpha = r.Bitmap.AlphaChannelOpt();
    ASSERT_EQ(alpha != nullptr, c.Transparency);
    int64_t wrong = 0;
    for (int32_t y = 0; y < r.Bitmap.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(r.Bitmap.GetScanline(y));
      const auto* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
      for (int32_t x = 0; x < r.Bitmap.Width(); ++x) {
        if (c.Mode == 4) {
          for (int ch = 0; ch < 4; ++ch) wrong += row[4 * x + ch] != s(x, y, ch);
        } else if (c.Depth == 16) {
          for (int ch = 0; ch < 3; ++ch) {
            uint16_t v;
            std::memcpy(&v, row + 6 * x + 2 * ch, 2);
            wrong += v != s(x, y, ch);
          }
        } else {
          for (int ch = 0; ch < 3; ++ch) wrong += row[3 * x + 2 - ch] != colour(x, y, ch);
        }
        if (a != nullptr) wrong += a[x] != s(x, y, 3);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(PSDReadCasesTest, ModesAndDepths) {
  struct TCase {
    const char* Name;
    uint16_t Depth, Mode, Channels;
    uint16_t Compression;
    bool Ok;
    TBLPixelFormat Native;
  };
  const TCase cases[] = {
      {"8-bit duotone", 8, 8, 1, 0, true, bl8g},
      {"8-bit multichannel", 8, 7, 2, 0, true, bl8g},
      {"16-bit duotone", 16, 8, 1, 0, true, bl16g},
      {"16-bit indexed", 16, 2, 1, 0, false, blNull},
      {"16-bit multichannel", 16, 7, 2, 0, false, blNull},
      {"32-bit grey", 32, 1, 1, 0, false, blNull},
      {"8-bit RGB, ZIP", 8, 3, 3, 2, false, blNull},
      {"RGB with two channels", 8, 3, 2, 0, false, blNull},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDocSpec d;
    d.Depth = c.Depth;
    d.Mode = c.Mode;
    d.Channels = c.Channels;
    d.Columns = 2;
    d.Rows = 2;
    if (c.Mode == 2) d.ColorModeData = Bytes(768, 0);
    Be(d.Image, c.Compression, 2);
    d.Image.resize(2 + 4 * static_cast<size_t>(c.Depth / 8) * c.Channels, 0x40);
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, BuildPSD(d));
    EXPECT_EQ(r.Ok, c.Ok);
    if (c.Ok) {
      EXPECT_EQ(r.Bitmap.PixelFormat(), c.Native);
    }
  }
}

// 32-bit samples: clamped to 0..1 (NaN 0), then the display curve.
TEST_F(PSDReadCasesTest, FloatSamples) {
  const float values[] = {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  const int n = 6;
  TDocSpec d;
  d.Depth = 32;
  d.Channels = 4;
  d.Columns = n;
  d.Rows = 1;
  d.WithLayers = true;
  d.NegativeCount = true;  // the fourth channel is the merged transparency
  d.Layers = {SolidLayer("not read", 0, 0, 1, 1, 0)};
  Bytes planes;
  for (int c = 0; c < 4; ++c)
    for (float v : values) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      Be(planes, bits, 4);
    }
  d.Image = RawChannel(planes);
  TRead r;
  r.Params.SetNativePixelFormat(true);
  Read(r, BuildPSD(d));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), bl48RGB);
  const uint16_t half = static_cast<uint16_t>(std::pow(0.5, 256.0 / 563.0) * 65535);
  const uint16_t expected[n] = {0, 0, half, 65535, 65535, 0};
  const auto* s = static_cast<const uint16_t*>(r.Bitmap.GetScanline(0));
  const auto* a = static_cast<const uint8_t*>(r.Bitmap.AlphaChannel()->GetScanline(0));
  for (int x = 0; x < n; ++x) {
    EXPECT_EQ(s[3 * x], expected[x]) << x;
    EXPECT_EQ(s[3 * x + 2], expected[x]) << x;
    EXPECT_EQ(a[x], expected[x] >> 8) << x;
  }
}

// Lab: a and b are stored with 128 added; 16-bit samples give their high
// byte.
TEST_F(PSDReadCasesTest, LabChannels) {
  for (uint16_t depth : {8, 16}) {
    SCOPED_TRACE(depth);
    TDocSpec d;
    d.Mode = 9;
    d.Depth = depth;
    d.Columns = 2;
    d.Rows = 1;
    const uint8_t stored[3][2] = {{200, 50}, {128, 0}, {255, 130}};
    Bytes planes;
    for (const auto& ch : stored)
      for (uint8_t v : ch) {
        planes.push_back(v);
        if (depth == 16) planes.push_back(0x7F);
      }
    d.Image = RawChannel(planes);
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, BuildPSD(d));
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Bitmap.PixelFormat(), blCIELab);
    TCIELab px[2];
    std::memcpy(px, r.Bitmap.GetScanline(0), sizeof px);
    EXPECT_EQ(px[0].l, 200);
    EXPECT_EQ(px[0].a, 0);
    EXPECT_EQ(px[0].b, 127);
    EXPECT_EQ(px[1].l, 50);
    EXPECT_EQ(px[1].a, -128);
    EXPECT_EQ(px[1].b, 2);
  }
}

// A bitmap-mode document: the file's 1 is black.
TEST_F(PSDReadCasesTest, BitmapModeIsInverted) {
  TDocSpec d;
  d.Mode = 0;
  d.Depth = 1;
  d.Channels = 1;
  d.Columns = 10;
  d.Rows = 1;
  d.Image = RawChannel({0xA0, 0x40});
  TRead r;
  Read(r, BuildPSD(d));
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Bitmap.PixelFormat(), bl1g);
  const auto* s = static_cast<const uint8_t*>(r.Bitmap.GetScanline(0));
  EXPECT_EQ(s[0], 0x5F);
  EXPECT_EQ(s[1] & 0xC0, 0x80);
}

// The channel after the colours is the merged transparency only when the
// layer count is negative; in a flattened file it is a saved selection.
TEST_F(PSDReadCasesTest, ExtraMergedChannel) {
  for (bool negative : {false, true}) {
    SCOPED_TRACE(negative);
    TDocSpec d = RGBDoc(2, 1, {{1, 2}, {3, 4}, {5, 6}, {0, 128}});
    d.WithLayers = negative;
    d.NegativeCount = negative;
    if (negative) d.Layers = {SolidLayer("not read", 0, 0, 1, 1, 0)};
    TRead r;
    Read(r, BuildPSD(d));
    ASSERT_TRUE(r.Ok);
    // As transparency the channel also takes the composite's white back
    // out: red 2 at half cover is below the white's share.
    EXPECT_EQ(PixelAt(r.Bitmap, 1, 0).r, negative ? 0 : 2);
    EXPECT_EQ(r.Params.PSD_HasPremultipliedAlpha(), negative);
    TBLBitmap* alpha = r.Bitmap.AlphaChannelOpt();
    if (negative) {
      ASSERT_NE(alpha, nullptr);
      EXPECT_EQ(static_cast<const uint8_t*>(alpha->GetScanline(0))[1], 128);
    } else {
      EXPECT_EQ(alpha, nullptr);
    }
  }
}

// Layer records: masks follow their layer hidden; layers off the canvas
// stay; empty, zero-size and undecodable layers go, with their masks; a
// compressed channel never shifts the ones after it.
TEST_F(PSDReadCasesTest, LayerRecords) {
  TDocSpec d = RGBDoc(4, 4, {Bytes(16, 1), Bytes(16, 2), Bytes(16, 3)});
  d.WithLayers = true;
  d.NegativeCount = true;
  TLayerSpec masked = SolidLayer("masked", 1, 1, 2, 2, 10);
  masked.Mask = true;
  masked.MaskLeft = 0, masked.MaskTop = 0, masked.MaskRight = 3, masked.MaskBottom = 1;
  masked.Channels.push_back({-2, RawChannel({9, 8, 7})});
  masked.Key = "scrn";
  masked.Opacity = 51;
  masked.Flags = 2;
  TLayerSpec zip = SolidLayer("zip", 0, 0, 2, 2, 20);
  zip.Channels[2].second = {0, 4, 0x78, 0x9C, 1, 2, 3};  // a compression code nobody knows
  TLayerSpec empty = SolidLayer("empty", 3, 3, 0, 0, 30);
  empty.Mask = true;
  empty.MaskRight = 2, empty.MaskBottom = 2;
  empty.Channels.push_back({-2, RawChannel({1, 2, 3, 4})});
  TLayerSpec inverted = SolidLayer("inverted", 2, 2, 2, 2, 40);
  inverted.Right = 1;  // right before left
  TLayerSpec off = SolidLayer("off", -5, 6, 3, 1, 50);
  off.Key = "lum ";
  d.Layers = {masked, zip, empty, inverted, off};
  TRead r;
  Read(r, BuildPSD(d), true, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Layers.Count(), 3);
  const layers::TBLImageLayer* layer = r.Layers.ImageLayer(0);
  EXPECT_EQ(layer->Name(), "masked");
  EXPECT_FALSE(layer->Visible());
  EXPECT_EQ(layer->Operation(), bllScreen);
  EXPECT_NEAR(layer->Opacity(), 0.2, 1e-9);
  EXPECT_EQ(layer->Width(), 2);
  layers::TBLImageLayer* mask = r.Layers.ImageLayer(1);
  EXPECT_TRUE(mask->IsMask());
  EXPECT_FALSE(mask->Visible());
  EXPECT_EQ(mask->PosX(), 0);
  EXPECT_EQ(mask->Width(), 3);
  EXPECT_EQ(mask->Bitmap().PixelFormat(), bl8g);
  EXPECT_EQ(static_cast<const uint8_t*>(mask->Bitmap().GetScanline(0))[2], 7);
  layers::TBLImageLayer* last = r.Layers.ImageLayer(2);
  EXPECT_EQ(last->Name(), "off");
  EXPECT_EQ(last->PosX(), -5);
  EXPECT_EQ(last->PosY(), 6);
  EXPECT_EQ(last->Operation(), bllLuminosity);
  EXPECT_EQ(PixelAt(last->Bitmap(), 2, 0).g, 51);
  EXPECT_EQ(static_cast<const uint8_t*>(last->Bitmap().AlphaChannel()->GetScanline(0))[0], 255);
}

// Masks of a 16-bit document hold 16-bit samples; the mask layer keeps
// their high bytes.
TEST_F(PSDReadCasesTest, SixteenBitMask) {
  TDocSpec d;
  d.Depth = 16;
  d.Columns = 2;
  d.Rows = 1;
  d.Image = RawChannel(Bytes(12, 0x11));
  d.WithLayers = true;
  TLayerSpec l;
  l.Name = "deep";
  l.Right = 2;
  l.Bottom = 1;
  for (int16_t c = 0; c < 3; ++c) l.Channels.push_back({c, RawChannel({0x12, 0x34, 0x56, 0x78})});
  l.Mask = true;
  l.MaskRight = 2;
  l.MaskBottom = 1;
  l.Channels.push_back({-2, RawChannel({0xAB, 0xCD, 0x01, 0x02})});
  d.Layers = {l};
  TRead r;
  r.Params.SetNativePixelFormat(true);
  Read(r, BuildPSD(d), true, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Layers.Count(), 2);
  EXPECT_EQ(r.Layers.ImageLayer(0)->Bitmap().PixelFormat(), bl48RGB);
  EXPECT_EQ(static_cast<const uint16_t*>(r.Layers.ImageLayer(0)->Bitmap().GetScanline(0))[3], 0x5678);
  TBLBitmap& mask = r.Layers.ImageLayer(1)->Bitmap();
  ASSERT_EQ(mask.Width(), 2);
  const auto* m = static_cast<const uint8_t*>(mask.GetScanline(0));
  EXPECT_EQ(m[0], 0xAB);
  EXPECT_EQ(m[1], 0x01);
}

// The JPEG thumbnail resource: always the EXIF thumbnail; in thumbnail
// mode the picture itself, without reading the merged data.
TEST_F(PSDReadCasesTest, ThumbnailResource) {
  testsupport::ScratchFolder dir;
  ASSERT_TRUE(dir.Run("convert -size 8x6 xc:red t.jpg"));
  Bytes thumb(28, 0);
  Cat(thumb, dir.Read("t.jpg"));
  TDocSpec d = RGBDoc(40, 30, {});
  d.Channels = 3;
  d.Resources = {{1036, thumb}};
  d.Image = {0, 3};  // merged data we never decode
  const Bytes file = BuildPSD(d);
  TRead full;
  Read(full, file);
  EXPECT_FALSE(full.Ok);
  ASSERT_NE(full.Params.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(full.Params.EXIF_Bitmap()->Width(), 8);
  TRead t;
  t.Params.SetGetThumbnail(true);
  Read(t, file);
  ASSERT_TRUE(t.Ok);
  EXPECT_EQ(t.Bitmap.Width(), 8);
  EXPECT_EQ(t.Bitmap.Height(), 6);
  EXPECT_GT(PixelAt(t.Bitmap, 3, 3).r, 240);
  EXPECT_EQ(t.Params.Width(), 40);
}

// A named layer alone receives pixels and the merged image is not read.
TEST_F(PSDReadCasesTest, SelectLayer) {
  TDocSpec d = RGBDoc(4, 4, {Bytes(16, 1), Bytes(16, 2), Bytes(16, 3)});
  d.WithLayers = true;
  d.Layers = {SolidLayer("one", 0, 0, 2, 2, 10), SolidLayer("two", 1, 1, 2, 2, 20),
              SolidLayer("three", 0, 0, 1, 1, 30)};
  TRead r;
  r.Params.SetPSD_SelectLayer("two");
  Read(r, BuildPSD(d), true, true);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Layers.Count(), 1);
  EXPECT_EQ(r.Layers.Items(0).Name(), "two");
  EXPECT_EQ(PixelAt(r.Layers.ImageLayer(0)->Bitmap(), 0, 0).r, 20);
  EXPECT_TRUE(r.Bitmap.IsEmpty());

  TRead none;
  none.Params.SetPSD_SelectLayer("four");
  Read(none, BuildPSD(d), true, true);
  EXPECT_FALSE(none.Ok);
}

// A parameter read stops before any channel data: damaged pixels do not
// matter to it, while a load fails on them.
TEST_F(PSDReadCasesTest, ParametersOnlyNeverTouchChannelData) {
  TDocSpec d = RGBDoc(300, 200, {});
  d.Channels = 3;
  d.Resources = {{1005, Resolution(150)}};
  d.WithLayers = true;
  d.Layers = {SolidLayer("a", 0, 0, 2, 2, 1)};
  d.Layers[0].Channels[1].second.resize(3);  // a cut channel
  d.Image = {0, 1, 0, 5};                     // row counts of rows that are not there
  const Bytes file = BuildPSD(d);
  TRead p;
  Read(p, file, false, false, false);
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Params.Width(), 300);
  EXPECT_EQ(p.Params.Height(), 200);
  EXPECT_EQ(p.Params.DpiX(), 150);
  EXPECT_EQ(p.Params.SamplesPerPixel(), 3);
  TRead l;
  Read(l, file);
  EXPECT_FALSE(l.Ok);
}

// Headers the reader refuses, and lengths, counts and bounds that claim
// more than the file holds: a failure, never a crash or a huge allocation.
TEST_F(PSDReadCasesTest, BadHeadersAndLengths) {
  const TDocSpec good = RGBDoc(2, 2, {Bytes(4, 1), Bytes(4, 2), Bytes(4, 3)});
  auto patched = [&](size_t Offset, std::vector<uint8_t> Value) {
    Bytes f = BuildPSD(good);
    std::copy(Value.begin(), Value.end(), f.begin() + static_cast<std::ptrdiff_t>(Offset));
    return f;
  };
  TDocSpec layered = good;
  layered.WithLayers = true;
  layered.Layers = {SolidLayer("a", 0, 0, 2, 2, 1)};
  const Bytes layeredFile = BuildPSD(layered);
  // Offsets in the layered file: 34 section length, 38 info length, 42
  // count, 44 first record, 62 its first channel length.
  auto patchedLayered = [&](size_t Offset, std::vector<uint8_t> Value) {
    Bytes f = layeredFile;
    std::copy(Value.begin(), Value.end(), f.begin() + static_cast<std::ptrdiff_t>(Offset));
    return f;
  };
  TDocSpec bigRows = good;
  bigRows.Rows = 0x7FFFFFFF;
  bigRows.Columns = 0x7FFFFFFF;
  TDocSpec packedHuge = bigRows;
  packedHuge.Image = {0, 1, 0x40, 0, 0x40, 0};
  struct TCase {
    const char* Name;
    Bytes File;
  };
  const TCase cases[] = {
      {"version 3", patched(4, {0, 3})},
      {"25 channels", patched(12, {0, 25})},
      {"no rows", patched(14, {0, 0, 0, 0})},
      {"rows above 2^31", patched(14, {0x80, 0, 0, 0})},
      {"depth 7", patched(22, {0, 7})},
      {"colour data past the end", patched(26, {0x7F, 0, 0, 0})},
      {"resources past the end", patched(30, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"huge raw image", BuildPSD(bigRows)},
      {"huge packed image", BuildPSD(packedHuge)},
      {"layer section past the end", patchedLayered(34, {0x7F, 0xFF, 0xFF, 0xFF})},
      {"layer info past its section", patchedLayered(38, {0x7F, 0xFF, 0xFF, 0xFF})},
      {"32767 layers", patchedLayered(42, {0x7F, 0xFF})},
      {"channel length past the end", patchedLayered(64, {0x7F, 0xFF, 0xFF, 0xFF})},
      {"2^31 - 1 columns", patched(18, {0x7F, 0xFF, 0xFF, 0xFF})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRead r;
    Read(r, c.File, true, true);
    EXPECT_FALSE(r.Ok);
    // Layers read before the damage may stay, but none without pixels.
    for (int32_t i = 0; i < r.Layers.Count(); ++i) EXPECT_FALSE(r.Layers.ImageLayer(i)->Bitmap().IsEmpty());
  }
  TRead ok;
  Read(ok, layeredFile, true, true);
  EXPECT_TRUE(ok.Ok);
  EXPECT_EQ(ok.Layers.Count(), 1);
}

// Every cut of a small layered PSB with a mask and packed rows fails
// cleanly.
TEST_F(PSDReadCasesTest, EveryCutFails) {
  TDocSpec d;
  d.Version = 2;
  d.Columns = 3;
  d.Rows = 2;
  d.Resources = {{1005, Resolution(72)}};
  std::vector<Bytes> rows(6, Bytes{0xFE, 7});
  d.Image = PackedChannel(rows, true);
  d.WithLayers = true;
  TLayerSpec l = SolidLayer("layer", 1, 0, 2, 2, 9);
  l.Mask = true;
  l.MaskRight = 1, l.MaskBottom = 1;
  l.Channels.push_back({-2, RawChannel({4})});
  d.Layers = {l};
  const Bytes file = BuildPSD(d);
  for (bool layers : {false, true}) {
    TRead whole;
    Read(whole, file, true, layers);
    ASSERT_TRUE(whole.Ok);
    for (size_t n = 0; n < file.size(); ++n) {
      TRead r;
      Read(r, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)), true, layers);
      // With the layers loaded the merged image is not needed: a cut inside
      // it does not matter then.
      if (!layers || n < file.size() - 2 - 6 * 4 - 12) {
        EXPECT_FALSE(r.Ok) << n;
      }
    }
  }
}

}  // namespace
