// The transparency of the merged image and where a document keeps its
// layers: a transparent composite is stored blended onto white and comes
// back with the white taken out; a one-layer document shows its composite,
// not its layer; 16- and 32-bit documents without a composite keep their
// layers in a tagged block after the global mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "layers/layers.h"
#include "tests/formats/psd_read_support.h"
#include "tests/formats/psd_write_support.h"

namespace {

using namespace bl;
using namespace psdtest;

class PsdTransparency : public codectest::TCodecTest {};

// One row of pixels: stored (blended) colour and alpha at 8 bits, with what
// the colour must come back as.
struct TPixelCase {
  uint32_t Stored, Alpha, Expected;
};
const TPixelCase kPixels[] = {
    {200, 0, 200},    // no cover: as stored
    {255, 128, 255},  // white at half cover stays white
    {191, 128, 128},  // 127.5, to even
    {254, 2, 128},    // 127.5 at almost no cover
    {100, 64, 0},     // darker than the white share: black
    {10, 10, 0},      // the same, far below
    {77, 255, 77},    // opaque: as stored
    {255, 1, 255},    // white at the least cover
    {200, 100, 115},  // 114.75
};
constexpr uint32_t kWidth = sizeof kPixels / sizeof kPixels[0];

// The sample of channel C at x: colours differ per channel so that a mixed
// up channel shows; the last channel is the alpha.
uint32_t Sample8(int X, int C, int Colours) {
  const TPixelCase& p = kPixels[X];
  if (C == Colours) return p.Alpha;
  return C == 0 ? p.Stored : C == 1 ? 255 - p.Stored / 3 : p.Stored / 2;
}

// A tagged block of the layer section's tail.
Bytes Block(const std::string& Key, const Bytes& Data, bool Wide = false) {
  Bytes b;
  Str(b, "8BIM");
  Str(b, Key);
  Be(b, Data.size(), Wide ? 8 : 4);
  Cat(b, Data);
  return b;
}

enum TMark { mNone, mNegativeCount, mMtrn, mMt16 };

// The merged channel after the colours is transparency where the file says
// so (a negative layer count or a tagged block), and then the white is taken
// out of grey and RGB colours at 8 and 16 bits, whichever way the rows are
// stored. Without the mark it is a saved selection and the colours stay;
// CMYK composites are left as stored.
TEST_F(PsdTransparency, WhiteIsTakenOutOfTheTransparentComposite) {
  struct TCase {
    const char* Name;
    uint16_t Mode, Depth, Compression;  // 2: deflated, read row after row
    TMark Mark;
    bool Unmatte;
  };
  const TCase cases[] = {
      {"8-bit RGB, raw, negative count", 3, 8, 0, mNegativeCount, true},
      {"8-bit RGB, PackBits, negative count", 3, 8, 1, mNegativeCount, true},
      {"8-bit RGB, ZIP, negative count", 3, 8, 2, mNegativeCount, true},
      {"8-bit RGB, PackBits, Mtrn block", 3, 8, 1, mMtrn, true},
      {"8-bit grey, PackBits, negative count", 1, 8, 1, mNegativeCount, true},
      {"8-bit grey, ZIP, negative count", 1, 8, 2, mNegativeCount, true},
      {"16-bit RGB, PackBits, Mt16 block", 3, 16, 1, mMt16, true},
      {"16-bit RGB, ZIP, negative count", 3, 16, 2, mNegativeCount, true},
      {"16-bit grey, raw, negative count", 1, 16, 0, mNegativeCount, true},
      {"8-bit RGB with a saved selection", 3, 8, 1, mNone, false},
      {"8-bit CMYK, negative count", 4, 8, 1, mNegativeCount, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int colours = c.Mode == 3 ? 3 : c.Mode == 4 ? 4 : 1;
    const uint32_t scale = c.Depth == 16 ? 257 : 1;
    auto sample = [&](int x, int, int ch) { return Sample8(x, ch, colours) * scale; };
    psdbuild::TDocument doc = psdbuild::Flat(c.Mode, c.Depth, kWidth, 2, uint16_t(colours + 1), sample,
                                             c.Compression == 2 ? 0 : c.Compression);
    if (c.Compression == 2) psdbuild::ZipMerged(doc, false);
    if (c.Mark == mNegativeCount) {
      psdbuild::TLayer layer;
      layer.Bottom = layer.Right = 1;
      for (int16_t id = -1; id < colours; ++id)
        layer.Channels.push_back(psdbuild::MakeChannel(id, 1, c.Depth, Bytes(c.Depth / 8, 0), 0));
      doc.Layers.push_back(layer);
      doc.NegativeLayerCount = true;
    } else if (c.Mark != mNone) {
      doc.ForceLayerInfo = true;
      doc.LayerSectionTail = Block(c.Mark == mMtrn ? "Mtrn" : "Mt16", {0, 0, 0, 1});
    }
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, doc.Build().Data, true, false);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Layers.Count(), 0);
    ASSERT_EQ(r.Bitmap.Width(), static_cast<int32_t>(kWidth));
    TBLBitmap* alpha = r.Bitmap.AlphaChannelOpt();
    ASSERT_EQ(alpha != nullptr, c.Mark != mNone);
    const uint32_t full = c.Depth == 16 ? 65535 : 255;
    const int step = c.Mode == 4 ? 4 : colours;
    for (int32_t y = 0; y < 2; ++y) {
      const auto* row = static_cast<const uint8_t*>(r.Bitmap.GetScanline(y));
      for (uint32_t x = 0; x < kWidth; ++x) {
        SCOPED_TRACE(x);
        if (alpha != nullptr) {
          EXPECT_EQ(static_cast<const uint8_t*>(alpha->GetScanline(y))[x], kPixels[x].Alpha);
        }
        for (int ch = 0; ch < colours; ++ch) {
          // 8-bit RGB rows are blue, green, red; 16-bit ones red, green, blue.
          const int at = step * static_cast<int>(x) + (c.Mode == 3 && c.Depth == 8 ? 2 - ch : ch);
          uint32_t got = row[at];
          if (c.Depth == 16) {
            uint16_t v;
            std::memcpy(&v, row + 2 * at, 2);
            got = v;
          }
          const uint32_t stored = sample(int(x), y, ch);
          const uint32_t want = c.Unmatte ? Unmatted(stored, kPixels[x].Alpha * scale, full) : stored;
          EXPECT_EQ(got, want) << "channel " << ch;
          // The hand-worked values pin the rule itself.
          if (c.Unmatte && ch == 0 && c.Depth == 8) {
            EXPECT_EQ(got, kPixels[x].Expected * scale);
          }
        }
      }
    }
  }
}

// A layer of W x H RGB pixels, red Colour, green and blue 1 and 2 above, with the given alpha per pixel
// (none when empty), raw.
psdbuild::TLayer FlatLayer(uint32_t W, uint32_t H, uint16_t Depth, uint32_t Colour,
                           const std::vector<uint32_t>& Alpha) {
  std::vector<int16_t> ids = {0, 1, 2};
  if (!Alpha.empty()) ids.insert(ids.begin(), -1);
  const bool withAlpha = !Alpha.empty();
  return psdbuild::MakeLayer(
      "layer", 0, 0, W, H, Depth, ids,
      [&](int x, int y, int k) {
        const int id = withAlpha ? k - 1 : k;
        if (id < 0) return Alpha[size_t(y) * W + size_t(x)];
        return Colour + uint32_t(id);
      },
      0);
}

// A one-layer document shows its merged image with the merged image's own
// transparency or opacity, whatever the layer's alpha says: the composite
// has what the layer alone lacks (masks, effects, a background).
TEST_F(PsdTransparency, OneLayerDocumentsShowTheirComposite) {
  struct TCase {
    const char* Name;
    bool CompositeTransparent;    // four channels and a negative count
    std::vector<uint32_t> Layer;  // the layer's alpha; none when empty
  };
  const TCase cases[] = {
      {"transparent composite over an opaque layer", true, {255, 255, 255, 255}},
      {"transparent composite over a layer without alpha", true, {}},
      {"opaque composite over a transparent layer", false, {0, 0, 10, 0}},
  };
  const int mergedAlpha[4] = {0, 60, 255, 255};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint16_t channels = c.CompositeTransparent ? 4 : 3;
    psdbuild::TDocument doc = psdbuild::Flat(3, 8, 4, 1, channels, [&](int x, int, int ch) {
      return ch == 3 ? uint32_t(mergedAlpha[x]) : uint32_t(255);  // white: stays white at any cover
    });
    doc.Layers.push_back(FlatLayer(4, 1, 8, 20, c.Layer));
    doc.NegativeLayerCount = c.CompositeTransparent;
    TRead r;
    Read(r, doc.Build().Data, true, false);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Layers.Count(), 0);
    ASSERT_EQ(r.Bitmap.Width(), 4);
    EXPECT_EQ(r.Bitmap.GetPixels(1, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(r.Bitmap.HasAlphaChannel(false), c.CompositeTransparent);
    for (int32_t x = 0; x < 4; ++x)
      EXPECT_EQ(r.Bitmap.GetAlpha(x, 0), c.CompositeTransparent ? mergedAlpha[x] : 255) << x;
  }
}

// The layer information of a document as a block of the layer section's
// tail, keyed Key, the normal place left empty.
Bytes LayersAsBlock(const psdbuild::TDocument& WithLayers, const std::string& Key) {
  const psdbuild::TBuilt built = WithLayers.Build();
  const size_t from = built.Offset("layerinfo"), to = built.Offset("globalmask");
  Bytes info(built.Data.begin() + static_cast<long>(from), built.Data.begin() + static_cast<long>(to));
  while (info.size() % 4 != 0) info.push_back(0);
  return Block(Key, info, WithLayers.Version == 2);
}

// 16- and 32-bit documents saved without a composite keep their layers in
// the layer section's tail; they are read from there, and a document whose
// layers cannot be read fails rather than show its blank composite.
TEST_F(PsdTransparency, DeepLayersFromTheSectionTail) {
  struct TCase {
    const char* Name;
    uint16_t Depth, Version;
    const char* Key;
    bool Undecodable;  // the layers' channels in a compression nobody knows
  };
  const TCase cases[] = {
      {"16-bit PSD", 16, 1, "Lr16", false},
      {"16-bit PSB", 16, 2, "Lr16", false},
      {"32-bit PSD", 32, 1, "Lr32", false},
      {"16-bit, layers that do not decode", 16, 1, "Lr16", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    psdbuild::TDocument layered;
    layered.Version = c.Version;
    layered.Depth = c.Depth;
    layered.Columns = 4;
    layered.Rows = 2;
    psdbuild::TLayer a, b;
    if (c.Depth == 32) {
      auto one = [&](int16_t id, float v) {
        return psdbuild::MakeChannel(id, 2, 32, psdbuild::FloatPlane(2, 2, 0, [=](int, int, int) { return v; }), 0);
      };
      a.Right = a.Bottom = 2;
      for (int16_t id = -1; id < 3; ++id) a.Channels.push_back(one(id, 1.0f));
      b = a;
      b.Left = 2;
      b.Right = 4;
      b.Channels[1] = one(0, 0.0f);
    } else {
      a = FlatLayer(2, 2, 16, 0x1234, {65535, 65535, 65535, 32768});
      b = FlatLayer(2, 2, 16, 0x8000, {});
      b.Left = 2;
      b.Right = 4;
    }
    if (c.Undecodable)
      for (psdbuild::TLayer* l : {&a, &b})
        for (psdbuild::TChannel& ch : l->Channels) ch.Compression = 9;
    a.Name = "a";
    b.Name = "b";
    layered.Layers = {a, b};
    psdbuild::TDocument doc = psdbuild::Flat(
        3, c.Depth, 4, 2, 3, [](int, int, int) { return 0xFFFFu; }, 0);
    if (c.Depth == 32) doc = psdbuild::RgbFloat(4, 2, 3, [](int, int, int) { return 1.0f; });
    doc.Version = c.Version;
    doc.Resources.push_back(psdbuild::VersionInfo(false));
    doc.ForceLayerInfo = true;
    doc.LayerSectionTail = LayersAsBlock(layered, c.Key);
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, doc.Build().Data, true, false);
    ASSERT_EQ(r.Ok, !c.Undecodable);
    if (c.Undecodable) {
      EXPECT_TRUE(r.Layers.IsEmpty());
      EXPECT_TRUE(r.Bitmap.IsEmpty());
      continue;
    }
    EXPECT_FALSE(r.Params.PSD_HasMergedImage());
    ASSERT_EQ(r.Layers.Count(), 2);
    layers::TBLImageLayer* first = r.Layers.ImageLayer(0);
    layers::TBLImageLayer* second = r.Layers.ImageLayer(1);
    EXPECT_EQ(first->Name(), "a");
    EXPECT_EQ(second->PosX(), 2);
    ASSERT_EQ(first->Bitmap().PixelFormat(), bl48RGB);
    const auto* px = static_cast<const uint16_t*>(first->Bitmap().GetScanline(0));
    const auto* px2 = static_cast<const uint16_t*>(second->Bitmap().GetScanline(1));
    if (c.Depth == 16) {
      EXPECT_EQ(px[0], 0x1234);  // red, green of pixel 0
      EXPECT_EQ(px[1], 0x1235);
      EXPECT_EQ(px2[3], 0x8000);  // red, blue of pixel 1
      EXPECT_EQ(px2[5], 0x8002);
      EXPECT_EQ(first->Bitmap().GetAlpha(1, 1), 128);
      EXPECT_EQ(first->Bitmap().GetAlpha(0, 0), 255);
    } else {
      EXPECT_EQ(px[0], 65535);
      EXPECT_EQ(px2[3], 0);
      EXPECT_EQ(px2[5], 65535);
    }
  }
}

class PsdTransparencyWrite : public psdwrite::TPSDWriterTest {};

// Our writer stores a grey or RGB picture's transparency the way readers
// expect it: the composite blended onto white, its alpha after the colours
// and a negative layer count; reading it back gives the alpha exactly and
// the colours within what 8 or 16 bits on white can keep. Kinds without a
// white to blend onto (CMYK) and documents without layers keep the
// composite as it was, without the channel.
TEST_F(PsdTransparencyWrite, CompositeOnWhiteComesBack) {
  struct TCase {
    TBLPixelFormat Format;
    bool WithLayer;
    int Colours;   // of the document
    bool Blended;  // the extra channel is written
  };
  const TCase cases[] = {
      {bl24RGB, true, 3, true}, {bl8g, true, 1, true},    {bl48RGB, true, 3, true},
      {bl16g, true, 1, true},   {blCMYK, true, 4, false}, {bl24RGB, false, 3, false},
  };
  const int32_t w = 16, h = 3;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Format) + (c.WithLayer ? " with a layer" : " alone"));
    TBLBitmap b;
    ASSERT_TRUE(b.Allocate(w, h, bl24RGB, 0, 255));
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        b.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x * 16), uint8_t(200 - y * 60), uint8_t(x * 7 + y)});
        b.AlphaChannel()->SetPixels_bl8(x, y, uint8_t(x == 0 ? 0 : x * 17 - y));
      }
    if (c.Format != bl24RGB) b.SetPixelFormat(c.Format);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    layers::TBLLayerList list;
    if (c.WithLayer) {
      auto layer = std::make_unique<layers::TBLImageLayer>();
      layer->Bitmap().Assign(&b);
      list.Add(std::move(layer));
    }
    const Bytes file = Write(b, &list);
    ASSERT_FALSE(aborting);
    const psdwrite::TDocument doc = psdwrite::ParseDocument(file);
    ASSERT_EQ(doc.Channels, c.Colours + (c.Blended ? 1 : 0));
    if (c.WithLayer) {
      EXPECT_EQ(doc.LayerCount, c.Blended ? -1 : 1);
    }
    if (!c.Blended) continue;
    const bool deep = c.Format == bl48RGB || c.Format == bl16g;
    // The stored colours, against the picture's own by its alpha.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t a = b.AlphaChannel()->GetPixels_bl8(x, y);
        EXPECT_EQ(doc.Merged[size_t(c.Colours)][size_t(y)][size_t(deep ? 2 * x : x)], a);
        for (int k = 0; k < c.Colours && !deep; ++k) {
          const uint8_t* px = static_cast<const uint8_t*>(b.GetScanline(y)) + c.Colours * x;
          const uint32_t own = c.Colours == 3 ? px[2 - k] : px[0];
          EXPECT_EQ(doc.Merged[size_t(k)][size_t(y)][size_t(x)], (own * a + 255 * (255 - a) + 127) / 255) << x;
        }
      }
    TRead r;
    r.Params.SetNativePixelFormat(true);
    Read(r, file);
    ASSERT_TRUE(r.Ok);
    ASSERT_EQ(r.Bitmap.PixelFormat(), c.Format);
    const uint32_t full = deep ? 65535 : 255;
    for (int32_t y = 0; y < h; ++y) {
      const auto* want = static_cast<const uint8_t*>(b.GetScanline(y));
      const auto* got = static_cast<const uint8_t*>(r.Bitmap.GetScanline(y));
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t a = b.AlphaChannel()->GetPixels_bl8(x, y);
        EXPECT_EQ(r.Bitmap.AlphaChannel()->GetPixels_bl8(x, y), a) << x;
        if (a == 0) continue;  // no colour is left under no cover
        // Rounding once in the file grows by full / alpha on the way back.
        const double bound = 0.5 + 0.5 * full / (deep ? a * 257.0 : a);
        for (int k = 0; k < c.Colours; ++k) {
          const int i = c.Colours * x + k;
          const double own = deep ? reinterpret_cast<const uint16_t*>(want)[i] : want[i];
          const double back = deep ? reinterpret_cast<const uint16_t*>(got)[i] : got[i];
          EXPECT_LE(std::abs(back - own), bound) << x << "," << y << " channel " << k;
          if (a == 255) {
            EXPECT_EQ(back, own);
          }
        }
      }
    }
  }
}

}  // namespace
