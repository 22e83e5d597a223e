// Photoshop channels compressed with ZIP (code 2) and ZIP with prediction
// (code 3): layers and merged images give the pixels of the same document
// stored raw, at 8, 16 and 32 bits, in PSD and PSB; ImageMagick reads our
// fixtures and we read its files alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "tests/formats/psd_read_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/psd_builder.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using psdbuild::TDocument;
using psdbuild::TLayer;
using testsupport::ScratchFolder;

class PsdZip : public codectest::TCodecTest {};

uint32_t Sample(int x, int y, int c, uint16_t Depth) {
  const uint32_t v = uint32_t(x * 37 + y * 11 + c * 90 + 1);
  return Depth == 16 ? (v * 263) & 0xFFFF : v & 0xFF;
}

float FloatSample(int x, int y, int c) { return float((x + 3 * y + c) % 9) / 8.0f; }

// A document of Depth bits: a merged image and two layers, one with
// transparency at an offset and one plain.
TDocument Document(uint16_t Depth, uint16_t Version) {
  constexpr uint32_t W = 7, H = 4;
  TDocument d = Depth == 32 ? psdbuild::RgbFloat(W, H, 3, FloatSample, 0)
                            : psdbuild::Flat(3, Depth, W, H, 3, [=](int x, int y, int c) { return Sample(x, y, c, Depth); }, 0);
  d.Version = Version;
  const auto layerSample = [=](int x, int y, int k) {
    if (Depth == 32) return psdbuild::FloatBits(FloatSample(x + 1, y, k));
    return k == 0 ? uint32_t(Depth == 16 ? (x * 9000 + y * 3000) & 0xFFFF : (x * 40 + y * 9) & 0xFF) : Sample(y, x, k, Depth);
  };
  d.Layers.push_back(psdbuild::MakeLayer("alpha", 2, 1, 5, 3, Depth, {-1, 0, 1, 2}, layerSample, 0));
  d.Layers.push_back(psdbuild::MakeLayer("plain", 0, 0, W, H, Depth, {0, 1, 2}, layerSample, 0));
  d.NegativeLayerCount = true;
  return d;
}

// Every channel of the document in ZIP form.
TDocument Zipped(TDocument D, bool Predicted) {
  for (TLayer& layer : D.Layers)
    for (psdbuild::TChannel& c : layer.Channels) psdbuild::Zip(c, D.Depth, Predicted);
  psdbuild::ZipMerged(D, Predicted);
  return D;
}

// The merged pixels and each layer's place and pixels, in the file's own
// depth.
struct TPixels {
  bool ok = false;
  std::vector<uint8_t> merged;
  std::vector<std::string> layers;
  std::vector<std::vector<uint8_t>> layerPixels;
};

TPixels Pixels(const psdbuild::TBytes& Data, bool WithLayers) {
  psdtest::TRead r;
  r.Params.SetNativePixelFormat(true);
  psdtest::Read(r, Data, WithLayers, WithLayers);
  TPixels p;
  p.ok = r.Ok;
  if (!r.Ok) return p;
  if (!r.Bitmap.IsEmpty()) p.merged = filltest::PixelBytes(r.Bitmap);
  for (int32_t i = 0; i < r.Layers.Count(); ++i) {
    layers::TBLImageLayer* layer = r.Layers.ImageLayer(i);
    p.layers.push_back(layer->Name() + " " + std::to_string(layer->PosX()) + "," + std::to_string(layer->PosY()) + " " +
                       std::to_string(layer->Bitmap().Width()) + "x" + std::to_string(layer->Bitmap().Height()) + " " +
                       std::to_string(layer->Bitmap().PixelFormat()));
    p.layerPixels.push_back(filltest::PixelBytes(layer->Bitmap()));
  }
  return p;
}

TEST_F(PsdZip, ZipChannelsGiveThePixelsOfRawOnes) {
  for (uint16_t depth : {8, 16, 32})
    for (uint16_t version : {1, 2})
      for (bool predicted : {false, true}) {
        SCOPED_TRACE(std::to_string(depth) + " bits, version " + std::to_string(version) +
                     (predicted ? ", with prediction" : ""));
        const TDocument raw = Document(depth, version);
        const psdbuild::TBytes zip = Zipped(raw, predicted).Build().Data;
        for (bool withLayers : {false, true}) {
          const TPixels want = Pixels(raw.Build().Data, withLayers);
          ASSERT_TRUE(want.ok);
          const TPixels got = Pixels(zip, withLayers);
          ASSERT_TRUE(got.ok) << (withLayers ? "layers" : "merged");
          EXPECT_EQ(got.merged, want.merged);
          EXPECT_EQ(got.layers, want.layers);
          EXPECT_EQ(got.layerPixels, want.layerPixels);
          if (withLayers) {
            EXPECT_EQ(got.layers.size(), 2u);
          } else {
            EXPECT_FALSE(got.merged.empty());
          }
        }
        // The stream may run on past the rows it holds; what comes after
        // them is not read.
        TDocument longer = Zipped(raw, predicted);
        longer.Layers[1].Channels[0].Data.insert(longer.Layers[1].Channels[0].Data.end(), {1, 2, 3});
        EXPECT_EQ(Pixels(longer.Build().Data, true).layerPixels, Pixels(raw.Build().Data, true).layerPixels);
      }
}

TEST_F(PsdZip, DamagedStreamsFailTheLoad) {
  const TDocument raw = Document(8, 1);
  struct TCase {
    const char* what;
    bool layers;
    std::function<void(TDocument&)> damage;
  };
  const std::vector<TCase> cases = {
      {"merged stream of too few rows", false, [](TDocument& d) { d.MergedBody->resize(d.MergedBody->size() / 2); }},
      {"merged checksum wrong", false, [](TDocument& d) { d.MergedBody->back() ^= 1; }},
      {"layer stream cut", true,
       [](TDocument& d) { d.Layers[1].Channels[2].Data.resize(d.Layers[1].Channels[2].Data.size() - 6); }},
      {"layer data not deflate", true, [](TDocument& d) { d.Layers[0].Channels[1].Data.assign(30, 0x55); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TDocument d = Zipped(raw, true);
    c.damage(d);
    EXPECT_FALSE(Pixels(d.Build().Data, c.layers).ok);
  }
}

// ImageMagick (which decodes both ZIP forms at 8 and 16 bits) reads our
// fixtures, and writes ZIP layers of its own with -compress zip; every
// layer we read is the one it reads, in colour and alpha.
TEST_F(PsdZip, LayersMatchImageMagick) {
  ScratchFolder dir("psd-zip");
  std::vector<std::string> files;
  for (uint16_t depth : {8, 16})
    for (bool predicted : {false, true}) {
      const std::string name = "ours" + std::to_string(depth) + (predicted ? "p" : "") + ".psd";
      dir.Write(name, Zipped(Document(depth, 1), predicted).Build().Data);
      files.push_back(name);
    }
  testsupport::MagickBatch make;
  for (const char* depth : {"8", "16"}) {
    const std::string name = std::string("magick") + depth + ".psd";
    make.Add("-size 6x5 gradient:red-blue \\( -size 6x5 gradient:white-black \\) -alpha off -compose copy-opacity "
             "-composite -depth " + std::string(depth) + " -compress zip",
             name);
    files.push_back(name);
  }
  std::string log;
  ASSERT_TRUE(make.Run(dir, &log)) << log;
  testsupport::MagickBatch dump;
  for (const std::string& f : files) {
    dump.Add(f + "[1] -depth 16 -endian MSB", "rgba:" + f + ".rgba");
    dump.Add(f + "[1] -format '%X %Y %w %h'", "info:" + f + ".info");
  }
  ASSERT_TRUE(dump.Run(dir, &log)) << log;

  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const psdbuild::TBytes data = dir.Read(f);
    if (f.rfind("magick", 0) == 0) {
      // Its layers are ZIP-compressed: the first channel's code, found
      // through the lengths of the sections before it.
      size_t p = 26;
      const auto be32 = [&](size_t at) { return uint32_t(data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3]); };
      p += 4 + be32(p);  // colour mode data
      p += 4 + be32(p);  // resources
      p += 4 + 4 + 2;    // section length, layer information length, count
      const uint16_t channels = uint16_t(data[p + 16] << 8 | data[p + 17]);
      p += 18 + 6 * size_t(channels) + 8 + 4;
      p += 4 + be32(p);
      ASSERT_EQ(data[p] << 8 | data[p + 1], 2) << "ImageMagick did not write ZIP";
    }
    psdtest::TRead r;
    r.Params.SetNativePixelFormat(true);
    psdtest::Read(r, data, true, true);
    ASSERT_TRUE(r.Ok);
    ASSERT_GE(r.Layers.Count(), 1);
    layers::TBLImageLayer* layer = r.Layers.ImageLayer(0);
    TBLBitmap& b = layer->Bitmap();
    int x0 = 0, y0 = 0, w = 0, h = 0;
    const psdbuild::TBytes info = dir.Read(f + ".info");
    ASSERT_EQ(std::sscanf(std::string(info.begin(), info.end()).c_str(), "%d %d %d %d", &x0, &y0, &w, &h), 4);
    EXPECT_EQ(layer->PosX(), x0);
    EXPECT_EQ(layer->PosY(), y0);
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    const psdbuild::TBytes rgba = dir.Read(f + ".rgba");
    ASSERT_EQ(rgba.size(), size_t(w) * h * 8);
    TBLBitmap* alpha = b.AlphaChannelOpt();
    ASSERT_NE(alpha, nullptr);
    const bool sixteen = b.PixelFormat() == bl48RGB;
    ASSERT_TRUE(sixteen || b.PixelFormat() == bl24RGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* m = rgba.data() + (size_t(y) * w + x) * 8;
        const auto want = [&](int c) { return uint16_t(m[2 * c] << 8 | m[2 * c + 1]); };
        const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
        for (int c = 0; c < 3; ++c) {
          uint16_t got;
          if (sixteen) {
            std::memcpy(&got, row + 6 * x + 2 * c, 2);
          } else {
            got = uint16_t(row[3 * x + 2 - c] * 257);  // stored blue, green, red
          }
          ASSERT_EQ(got, want(c)) << "channel " << c << " at " << x << "," << y;
        }
        // The alpha channel holds 8 bits: the high byte of 16.
        ASSERT_EQ(static_cast<const uint8_t*>(alpha->GetScanline(y))[x], want(3) >> 8) << x << "," << y;
      }
  }
}

}  // namespace
