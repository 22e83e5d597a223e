// Damaged Photoshop documents: cut anywhere, or with counts, lengths and
// bounds of 0, -1 and huge. Each read must end with the aborting flag or one
// of the library's exceptions, or succeed with pixels it really decoded
// (the same picture whether fresh bitmaps start as 0x00 or 0xFF); never a
// crash, a hang or an allocation the file's bytes cannot justify. Reads go
// through the reader's entry point, merged image alone and with layers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "layers/layers.h"
#include "tests/formats/codec_fixture.h"
#include "tests/formats/psd_read_support.h"
#include "tests/formats/unwritten_pixels.h"
#include "tests/support/psd_builder.h"

namespace {

using namespace bl;
using psdbuild::TBytes;
using psdbuild::TDocument;

uint32_t Pattern(int x, int y, int c) { return uint32_t((x * 37 + y * 11 + c * 90 + 1) & 0xFF); }

// What one read gave.
struct TOutcome {
  bool threw = false;     // a library exception (not running out of memory)
  bool outOfMemory = false;
  bool aborting = false;
  int32_t width = 0, height = 0;
  TBLPixelFormat format = blNull;
  std::vector<uint8_t> merged;
  std::vector<std::string> layerShapes;  // "x,y wxh mask" per layer
  std::vector<std::vector<uint8_t>> layerPixels;
  bool Failed() const { return threw || aborting; }
};

class PsdRobust : public codectest::TCodecTest {
protected:
  // Reads Data with or without a layer list; Fill is the unwritten-pixel fill (-1: off).
  TOutcome Read(const TBytes& Data, bool WithLayers, int32_t Fill = -1) {
    struct TReset {
      ~TReset() { bl::SetUnwrittenPixelFill(-1); }
    } reset;
    bl::SetUnwrittenPixelFill(Fill);
    TOutcome out;
    auto stream = codectest::StreamOf(Data);
    params = std::make_unique<TIOParams>();
    params->SetPSD_LoadLayers(WithLayers);
    TBLBitmap bitmap;
    layers::TBLLayerList list;
    TProgressRec progress = Progress();
    try {
      ReadPSDStream(*stream, &bitmap, *params, WithLayers ? &list : nullptr, WithLayers, progress);
    } catch (const std::bad_alloc&) {
      out.outOfMemory = true;
    } catch (const std::length_error&) {
      out.outOfMemory = true;
    } catch (const std::exception&) {
      out.threw = true;
    }
    out.aborting = aborting;
    out.width = bitmap.Width();
    out.height = bitmap.Height();
    out.format = bitmap.PixelFormat();
    if (!out.Failed() && !out.outOfMemory) {
      if (out.width > 0 && out.height > 0) out.merged = filltest::PixelBytes(bitmap);
      for (int32_t i = 0; i < list.Count(); ++i) {
        layers::TBLImageLayer* layer = list.ImageLayer(i);
        if (layer == nullptr) {
          out.layerShapes.push_back("not an image layer");
          continue;
        }
        TBLBitmap& b = layer->Bitmap();
        out.layerShapes.push_back(std::to_string(layer->PosX()) + "," + std::to_string(layer->PosY()) + " " + std::to_string(b.Width()) + "x" +
                                  std::to_string(b.Height()) + (layer->IsMask() ? " mask" : ""));
        out.layerPixels.push_back(b.Width() > 0 && b.Height() > 0 ? filltest::PixelBytes(b) : std::vector<uint8_t>{});
      }
    }
    return out;
  }

  // The parameters-only read (no bitmap, no list) must not crash either.
  void ReadParams(const TBytes& Data) {
    auto stream = codectest::StreamOf(Data);
    params = std::make_unique<TIOParams>();
    TProgressRec progress = Progress();
    try {
      ReadPSDStream(*stream, nullptr, *params, nullptr, false, progress);
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "out of memory on a parameters read";
    } catch (const std::exception&) {
    }
  }

  // The rule every damaged input is held to. MustFail: the input cannot be
  // read whole, so success would mean pixels nobody decoded.
  void ExpectSound(const TBytes& Data, bool WithLayers, bool MustFail, const std::string& What) {
    SCOPED_TRACE(What + (WithLayers ? " (with layers)" : " (merged)"));
    const TOutcome a = Read(Data, WithLayers, 0x00);
    EXPECT_FALSE(a.outOfMemory) << "an allocation the file cannot justify";
    if (a.outOfMemory) return;
    if (MustFail) {
      EXPECT_TRUE(a.Failed()) << "a damaged document loaded as whole";
    }
    if (a.Failed()) return;
    EXPECT_TRUE((a.width > 0 && a.height > 0) || !a.layerShapes.empty()) << "success with nothing decoded";
    for (const std::string& s : a.layerShapes) EXPECT_EQ(s.find("x0"), std::string::npos) << "an empty layer kept: " << s;
    const TOutcome b = Read(Data, WithLayers, 0xFF);
    EXPECT_EQ(a.Failed(), b.Failed());
    EXPECT_EQ(a.merged, b.merged) << "merged pixels the reader never wrote";
    EXPECT_EQ(a.layerShapes, b.layerShapes);
    EXPECT_EQ(a.layerPixels, b.layerPixels) << "layer pixels the reader never wrote";
  }
};

// Small documents of each road through the reader.
std::vector<std::pair<std::string, TDocument>> Documents() {
  std::vector<std::pair<std::string, TDocument>> docs;
  docs.push_back({"rgb packbits", psdbuild::Rgb8(5, 3, Pattern, 1)});
  docs.push_back({"grey raw", psdbuild::Grey8(5, 3, Pattern, 0)});
  docs.push_back({"rgb16 packbits", psdbuild::Flat(3, 16, 3, 2, 3, [](int x, int y, int c) { return uint32_t(x * 9000 + y * 700 + c * 13); })});
  docs.push_back({"float raw", psdbuild::RgbFloat(3, 2, 3, [](int x, int y, int c) { return float(x + y + c) / 8.0f; })});
  {
    TDocument d = psdbuild::Indexed8(4, 3, [](int x, int y) { return uint8_t((x + y) % 3); }, [](int i) { return uint32_t(i * 0x203040); });
    d.Resources.push_back(psdbuild::TransparentIndex(1));
    docs.push_back({"indexed 1047", d});
  }
  for (uint16_t version : {1, 2}) {
    TDocument d = psdbuild::Rgb8(6, 4, Pattern, 1);
    d.Version = version;
    d.Resources.push_back(psdbuild::Resolution(300, 300));
    d.Resources.push_back(psdbuild::VersionInfo(true));
    d.Layers.push_back(psdbuild::MakeLayer("back", 0, 0, 6, 4, 8, {-1, 0, 1, 2}, [](int x, int y, int k) { return k == 0 ? 255u : Pattern(x, y, k); }));
    psdbuild::TLayer top = psdbuild::MakeLayer("top", 1, 1, 3, 2, 8, {0, 1, 2, -1}, Pattern, 0);
    psdbuild::AddMask(top, 2, 1, 2, 2, [](int x, int) { return uint8_t(x * 90 + 10); });
    d.Layers.push_back(top);
    d.NegativeLayerCount = true;
    docs.push_back({version == 1 ? "layered psd" : "layered psb", d});
  }
  {
    TDocument d = psdbuild::Rgb8(4, 3, Pattern, 1);
    d.Resources.push_back(psdbuild::VersionInfo(false));
    d.Layers.push_back(psdbuild::MakeLayer("only", 0, 0, 4, 3, 8, {0, 1, 2}, Pattern));
    d.WriteMerged = false;
    docs.push_back({"layers only", d});
  }
  {
    // ZIP: layers with prediction, the merged image without; a 16-bit
    // PSB with prediction throughout; floats with their byte planes.
    TDocument d = psdbuild::Rgb8(5, 3, Pattern, 0);
    psdbuild::TLayer layer = psdbuild::MakeLayer("zip", 1, 0, 4, 3, 8, {-1, 0, 1, 2}, Pattern, 0);
    for (psdbuild::TChannel& c : layer.Channels) psdbuild::Zip(c, 8, true);
    d.Layers.push_back(layer);
    d.NegativeLayerCount = true;
    psdbuild::ZipMerged(d, false);
    docs.push_back({"zip", d});
    TDocument wide = psdbuild::Flat(3, 16, 4, 3, 3, [](int x, int y, int c) { return uint32_t(x * 9000 + y * 700 + c * 13); }, 0);
    wide.Version = 2;
    psdbuild::TLayer layer16 = psdbuild::MakeLayer("zip16", 0, 0, 4, 3, 16, {0, 1, 2}, [](int x, int y, int c) { return uint32_t(x * 20000 + y + c); }, 0);
    for (psdbuild::TChannel& c : layer16.Channels) psdbuild::Zip(c, 16, true);
    wide.Layers.push_back(layer16);
    psdbuild::ZipMerged(wide, true);
    docs.push_back({"zip16 psb", wide});
    TDocument floats = psdbuild::RgbFloat(3, 2, 3, [](int x, int y, int c) { return float(x + y + c) / 8.0f; });
    psdbuild::ZipMerged(floats, true);
    docs.push_back({"zip float", floats});
  }
  return docs;
}

// Every cut of each document, at every piece boundary, one byte either side
// and in the middle of every row: a cut the merged read needs must fail; the
// layered read needs everything before the merged image.
TEST_F(PsdRobust, CutsAtEveryBoundaryAndInsideRowsFail) {
  for (const auto& [name, doc] : Documents()) {
    const psdbuild::TBuilt built = doc.Build();
    const size_t size = built.Data.size();
    std::vector<size_t> cuts = {0, 1, 4, 12, 25, 26, size - 1};
    for (const auto& [mark, at] : built.Marks)
      for (size_t c : {at, at + 1, at + 2, at + 3, at == 0 ? 0 : at - 1})
        if (c < size) cuts.push_back(c);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const bool layered = !doc.Layers.empty();
    const size_t layersNeed = layered && built.Has("merged") ? built.Offset("merged") : size;
    for (size_t cut : cuts) {
      const TBytes data = built.Cut(cut);
      const std::string what = name + " cut at " + std::to_string(cut) + " of " + std::to_string(size);
      ReadParams(data);
      // Documents without merged data are read through their layers either way.
      if (built.Has("merged")) ExpectSound(data, false, true, what);
      if (layered) ExpectSound(data, true, cut < layersNeed, what);
    }
  }
}

// Which reads of a corrupted document must fail: a read with layers never
// touches the merged image, so damage there (or a canvas too large for any
// merged image) leaves the layers readable.
enum TMustFail { kNeither, kMerged, kBoth };

// One field of a document replaced by a wrong value.
struct TCorruption {
  const char* name;
  std::function<void(TDocument&)> edit;
  TMustFail mustFail;
};

TDocument Layered(uint16_t Version = 1) {
  TDocument d = psdbuild::Rgb8(6, 4, Pattern, 1);
  d.Version = Version;
  d.Layers.push_back(psdbuild::MakeLayer("a", 0, 0, 6, 4, 8, {-1, 0, 1, 2}, [](int x, int y, int k) { return k == 0 ? 200u : Pattern(x, y, k); }));
  psdbuild::TLayer b = psdbuild::MakeLayer("b", 1, 1, 3, 2, 8, {0, 1, 2}, Pattern, 0);
  psdbuild::AddMask(b, 1, 1, 3, 2, [](int x, int) { return uint8_t(x * 60); });
  d.Layers.push_back(b);
  return d;
}

constexpr uint32_t kHuge = 0x7FFFFFFF;
constexpr uint32_t kMinusOne = 0xFFFFFFFF;

const std::vector<TCorruption>& Corruptions() {
  static const std::vector<TCorruption> table = {
      // Header: sizes and shapes out of range (must abort); a huge size with
      // tiny data must not allocate the declared picture.
      {"rows 0", [](TDocument& d) { d.Rows = 0; }, kBoth},
      {"columns 0", [](TDocument& d) { d.Columns = 0; }, kBoth},
      {"rows -1", [](TDocument& d) { d.Rows = kMinusOne; }, kBoth},
      {"rows and columns huge", [](TDocument& d) { d.Rows = kHuge, d.Columns = kHuge; }, kMerged},
      {"rows huge", [](TDocument& d) { d.Rows = kHuge; }, kMerged},
      {"channels 0", [](TDocument& d) { d.Channels = 0; }, kBoth},
      {"channels 25", [](TDocument& d) { d.Channels = 25; }, kBoth},
      {"channels 0xFFFF", [](TDocument& d) { d.Channels = 0xFFFF; }, kBoth},
      {"depth 0", [](TDocument& d) { d.Depth = 0; }, kBoth},
      {"depth 64", [](TDocument& d) { d.Depth = 64; }, kBoth},
      {"mode 10", [](TDocument& d) { d.Mode = 10; }, kBoth},
      {"version 0", [](TDocument& d) { d.Version = 0; }, kBoth},
      {"version 3", [](TDocument& d) { d.Version = 3; }, kBoth},
      {"signature", [](TDocument& d) { d.Signature = "8BPX"; }, kBoth},
      // Sections whose lengths run past the end.
      {"colour mode length huge", [](TDocument& d) { d.ColorModeLengthOverride = kHuge; }, kBoth},
      {"colour mode length -1", [](TDocument& d) { d.ColorModeLengthOverride = kMinusOne; }, kBoth},
      {"resources length huge", [](TDocument& d) { d.ResourcesLengthOverride = kHuge; }, kBoth},
      {"resources length -1", [](TDocument& d) { d.ResourcesLengthOverride = kMinusOne; }, kBoth},
      {"resource size huge",
       [](TDocument& d) {
         d.Resources.push_back(psdbuild::Resolution(72, 72));
         d.Resources.back().SizeOverride = kHuge;
       },
       kNeither},
      {"resource size -1",
       [](TDocument& d) {
         d.Resources.push_back(psdbuild::Resource(1060, TBytes{'x', 'm'}));
         d.Resources.back().SizeOverride = kMinusOne;
       },
       kNeither},
      {"resource size 1 beyond the section",
       [](TDocument& d) {
         d.Resources.push_back(psdbuild::Resource(1028, TBytes{0x1c, 2, 5, 0, 8}));
         d.Resources.back().SizeOverride = 9;
       },
       kNeither},
      {"layer section length huge", [](TDocument& d) { d.LayerSectionLengthOverride = kHuge; }, kBoth},
      {"layer section length -1", [](TDocument& d) { d.LayerSectionLengthOverride = kMinusOne; }, kBoth},
      {"layer info length huge", [](TDocument& d) { d.LayerInfoLengthOverride = kHuge; }, kBoth},
      {"layer info length past the section", [](TDocument& d) { d.LayerInfoLengthOverride = 100000; }, kBoth},
      // Layer counts, records and channels.
      {"layer count -32768", [](TDocument& d) { d.LayerCountOverride = -32768; }, kNeither},
      {"layer count 32767", [](TDocument& d) { d.LayerCountOverride = 32767; }, kNeither},
      {"layer count 3 of 2", [](TDocument& d) { d.LayerCountOverride = 3; }, kNeither},
      {"layer bounds huge",
       [](TDocument& d) {
         d.Layers[0].Top = -int32_t(kHuge), d.Layers[0].Bottom = int32_t(kHuge);
         d.Layers[0].Left = -int32_t(kHuge), d.Layers[0].Right = int32_t(kHuge);
       },
       kNeither},
      {"layer bounds upside down", [](TDocument& d) { std::swap(d.Layers[0].Top, d.Layers[0].Bottom); }, kNeither},
      {"layer of zero width", [](TDocument& d) { d.Layers[1].Right = d.Layers[1].Left; }, kNeither},
      {"mask bounds huge", [](TDocument& d) { d.Layers[1].MaskBottom = int32_t(kHuge), d.Layers[1].MaskRight = int32_t(kHuge); }, kNeither},
      {"mask bounds upside down", [](TDocument& d) { std::swap(d.Layers[1].MaskTop, d.Layers[1].MaskBottom); }, kNeither},
      {"mask data length huge", [](TDocument& d) { d.Layers[1].MaskData = TBytes(4, 0xFF); }, kNeither},
      {"channel count 0xFFFF", [](TDocument& d) { d.Layers[0].ChannelCountOverride = 0xFFFF; }, kNeither},
      {"channel count 0",
       [](TDocument& d) {
         d.Layers[0].ChannelCountOverride = 0;
       },
       kNeither},
      {"channel length 0", [](TDocument& d) { d.Layers[0].Channels[1].LengthOverride = 0; }, kNeither},
      {"channel length 1", [](TDocument& d) { d.Layers[0].Channels[1].LengthOverride = 1; }, kNeither},
      {"channel length huge", [](TDocument& d) { d.Layers[0].Channels[1].LengthOverride = kHuge; }, kNeither},
      {"channel length -1", [](TDocument& d) { d.Layers[0].Channels[2].LengthOverride = kMinusOne; }, kNeither},
      {"channel id 0x7FFF", [](TDocument& d) { d.Layers[0].Channels[1].Id = 0x7FFF; }, kNeither},
      {"channel id -32768", [](TDocument& d) { d.Layers[0].Channels[1].Id = -32768; }, kNeither},
      {"channel compression 9", [](TDocument& d) { d.Layers[0].Channels[1].Compression = 9; }, kNeither},
      {"channel row counts huge", [](TDocument& d) { d.Layers[0].Channels[1].RowCounts = std::vector<uint32_t>(4, 0xFFFF); }, kNeither},
      {"channel row counts 0", [](TDocument& d) { d.Layers[0].Channels[1].RowCounts = std::vector<uint32_t>(4, 0); }, kNeither},
      {"extra data length huge", [](TDocument& d) { d.Layers[0].ExtraLengthOverride = kHuge; }, kNeither},
      {"extra data length 0", [](TDocument& d) { d.Layers[1].ExtraLengthOverride = 0; }, kNeither},
      {"blend signature", [](TDocument& d) { d.Layers[0].BlendSignature = "XXXX"; }, kNeither},
      // The merged image.
      {"merged compression 2", [](TDocument& d) { d.MergedCompression = 2; }, kMerged},
      {"merged compression 0xFFFF", [](TDocument& d) { d.MergedCompression = 0xFFFF; }, kMerged},
      {"merged row counts huge", [](TDocument& d) { d.MergedRowCounts = std::vector<uint32_t>(12, 0xFFFF); }, kMerged},
      {"merged row counts 0", [](TDocument& d) { d.MergedRowCounts = std::vector<uint32_t>(12, 0); }, kMerged},
      {"merged row counts 1", [](TDocument& d) { d.MergedRowCounts = std::vector<uint32_t>(12, 1); }, kMerged},
      {"merged raw data short", [](TDocument& d) { d.MergedCompression = 0, d.MergedBody = TBytes(10, 7); }, kMerged},
      // ZIP data that cannot give the rows.
      {"merged zip stream cut",
       [](TDocument& d) {
         psdbuild::ZipMerged(d, true);
         d.MergedBody->resize(d.MergedBody->size() / 2);
       },
       kMerged},
      {"merged zip of too few rows",
       [](TDocument& d) {
         d.Merged.pop_back();
         psdbuild::ZipMerged(d, false);
       },
       kMerged},
      {"merged zip not a stream", [](TDocument& d) { d.MergedCompression = 3, d.MergedBody = TBytes(40, 0xAB); }, kMerged},
      {"merged zip under a huge canvas",
       [](TDocument& d) {
         psdbuild::ZipMerged(d, false);
         d.Rows = d.Columns = 60000;
       },
       kMerged},
      {"layer zip stream cut",
       [](TDocument& d) {
         psdbuild::Zip(d.Layers[0].Channels[1], 8, true);
         d.Layers[0].Channels[1].Data.resize(d.Layers[0].Channels[1].Data.size() - 3);
       },
       kNeither},
      {"layer zip stream empty", [](TDocument& d) { d.Layers[0].Channels[2].Compression = 2, d.Layers[0].Channels[2].Data.clear(); }, kNeither},
  };
  return table;
}

TEST_F(PsdRobust, WrongCountsLengthsAndBoundsNeverLoadWhatWasNotDecoded) {
  for (uint16_t version : {1, 2})
    for (const TCorruption& c : Corruptions()) {
      TDocument d = Layered(version);
      c.edit(d);
      const TBytes data = d.Build().Data;
      const std::string what = std::string(c.name) + (version == 2 ? " psb" : " psd");
      ReadParams(data);
      ExpectSound(data, false, c.mustFail != kNeither, what);
      ExpectSound(data, true, c.mustFail == kBoth, what);
    }
}

// PackBits rows that overrun, run short, or end in a header: the row
// table says how many bytes the row has, whatever they decode to.
TEST_F(PsdRobust, PackBitsRowsThatDoNotFitTheirRowFail) {
  struct TRowCase {
    const char* name;
    TBytes row;  // the first row of channel 0 (4 pixels)
  };
  const std::vector<TRowCase> cases = {
      {"literal longer than the row", {0x7F, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"run longer than the row", {0x81, 9}},
      {"literal cut by the row end", {0x05, 1, 2}},
      {"run header without its byte", {0x01, 1, 2, 0xFE}},
      {"too short", {0x01, 1, 2}},
      {"empty", {}},
  };
  for (const TRowCase& c : cases) {
    TDocument d = psdbuild::Rgb8(4, 2, Pattern, 1);
    std::vector<TBytes> rows = d.EncodeRows(d.Merged[0]);
    rows[0] = c.row;
    d.Merged[0].EncodedRows = rows;
    const TBytes data = d.Build().Data;
    const TOutcome out = Read(data, false, 0x00);
    // An overlong row may be cut at the row end; a short one must fail.
    const bool overlong = std::string(c.name).find("longer") != std::string::npos;
    if (!overlong) {
      EXPECT_TRUE(out.Failed()) << c.name;
    }
    ExpectSound(data, false, !overlong, c.name);
  }
}

// A row count table claiming rows far larger than what follows: the reader
// reads them from the file or fails; it must not trust the counts.
TEST_F(PsdRobust, PsbRowCountsOfFourBytesBeyondTheFile) {
  TDocument d = psdbuild::Rgb8(4, 2, Pattern, 1);
  d.Version = 2;
  d.MergedRowCounts = std::vector<uint32_t>(6, 0x7FFFFFFF);
  ExpectSound(d.Build().Data, false, true, "psb row counts 2^31-1");
}

// Layers partly or wholly off the canvas are legal: they load with their
// positions. A layer of zero size goes, with the mask that follows it.
TEST_F(PsdRobust, LayersOffTheCanvasStayAndEmptyOnesGo) {
  TDocument d = psdbuild::Rgb8(4, 3, Pattern, 1);
  d.Layers.push_back(psdbuild::MakeLayer("left", -3, -2, 4, 3, 8, {0, 1, 2}, Pattern));
  d.Layers.push_back(psdbuild::MakeLayer("far", 100, 50, 2, 1, 8, {0, 1, 2}, Pattern));
  psdbuild::TLayer zero;
  zero.Name = "zero";
  zero.Top = zero.Bottom = 1;
  zero.Left = zero.Right = 1;
  for (int16_t id : {0, 1, 2}) zero.Channels.push_back(psdbuild::MakeChannel(id, 0, 8, {}, 1));
  psdbuild::AddMask(zero, 0, 0, 2, 2, [](int, int) { return uint8_t(7); });
  d.Layers.push_back(zero);
  d.Layers.push_back(psdbuild::MakeLayer("last", 1, 1, 1, 1, 8, {0, 1, 2}, Pattern));
  const TOutcome out = Read(d.Build().Data, true, 0x00);
  ASSERT_FALSE(out.Failed());
  EXPECT_EQ(out.layerShapes, (std::vector<std::string>{"-3,-2 4x3", "100,50 2x1", "1,1 1x1"}));
  ExpectSound(d.Build().Data, true, false, "layers off the canvas");
}

// Modes and depths with no decoding (16-bit indexed, 32-bit grey, 16-bit
// multichannel) give no pixels: the load fails instead of succeeding with
// an image nobody wrote.
TEST_F(PsdRobust, CombinationsWithoutDecodingFail) {
  struct TCombo {
    uint16_t mode, depth, channels;
  };
  for (const TCombo& c : std::vector<TCombo>{{2, 16, 1}, {1, 32, 1}, {7, 16, 2}, {4, 32, 4}, {0, 8, 1}, {5, 8, 3}, {6, 8, 3}}) {
    TDocument d = psdbuild::Flat(c.mode, c.depth, 3, 2, c.channels, Pattern, 0);
    if (c.mode == 2) d.ColorModeData = psdbuild::ColorMap([](int i) { return uint32_t(i); });
    const std::string what = "mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth);
    ExpectSound(d.Build().Data, false, true, what);
    ExpectSound(d.Build().Data, true, true, what);
    // The parameters fail as well: no file dialog calls it readable.
    psdtest::TRead r;
    psdtest::Read(r, d.Build().Data, false, false, /*WithBitmap*/ false);
    EXPECT_FALSE(r.Ok) << what;
    EXPECT_EQ(r.Params.Width(), 3) << what;
  }
  psdtest::TRead fine;
  psdtest::Read(fine, psdbuild::Flat(3, 16, 3, 2, 3, Pattern, 0).Build().Data, false, false, /*WithBitmap*/ false);
  EXPECT_TRUE(fine.Ok);
}

// An indexed document needs its 768-byte map; without it there is no
// palette to show the indices with.
TEST_F(PsdRobust, IndexedWithoutColourMapFails) {
  for (size_t mapSize : {size_t(0), size_t(767), size_t(12)}) {
    TDocument d = psdbuild::Indexed8(3, 2, [](int x, int) { return uint8_t(x); }, [](int i) { return uint32_t(i * 3); });
    d.ColorModeData.resize(mapSize);
    ExpectSound(d.Build().Data, false, true, "map of " + std::to_string(mapSize));
  }
}

// A ZIP channel (which this reader does not decode) is skipped by its
// recorded length: the channels after it still land where they belong.
TEST_F(PsdRobust, UndecodableChannelDoesNotMisalignTheNextLayer) {
  TDocument d = psdbuild::Rgb8(3, 2, Pattern, 1);
  psdbuild::TLayer zip = psdbuild::MakeLayer("zip", 0, 0, 3, 2, 8, {0, 1, 2}, Pattern);
  for (auto& ch : zip.Channels) {
    ch.Compression = 4;  // a compression code nobody knows
    ch.Data = TBytes{0x78, 0x9C, 0x01, 0x02, 0x03};
  }
  d.Layers.push_back(zip);
  d.Layers.push_back(psdbuild::MakeLayer("plain", 0, 0, 2, 1, 8, {0, 1, 2}, [](int x, int, int c) { return uint32_t(10 * c + x + 1); }));
  const TOutcome out = Read(d.Build().Data, true, 0x00);
  ASSERT_FALSE(out.Failed());
  ASSERT_EQ(out.layerShapes, (std::vector<std::string>{"0,0 2x1"}));
  // bl24RGB stores blue, green, red.
  EXPECT_EQ(out.layerPixels[0], (std::vector<uint8_t>{21, 11, 1, 22, 12, 2}));
}

// 32-bit samples outside 0..1 and NaN read as clamped values, the same
// both times (no undefined conversion of out-of-range floats).
TEST_F(PsdRobust, FloatSamplesOutOfRangeAreClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {-1.0f, 2.0f, nan, inf, -inf, 1.0f, 0.0f};
  TDocument d = psdbuild::RgbFloat(uint32_t(values.size()), 1, 3, [&](int x, int, int) { return values[size_t(x)]; });
  const TOutcome out = Read(d.Build().Data, false, 0x00);
  ASSERT_FALSE(out.Failed());
  EXPECT_EQ(out.format, bl24RGB);
  std::vector<uint8_t> want;
  for (uint8_t v : {0, 255, 0, 255, 0, 255, 0}) want.insert(want.end(), 3, v);
  EXPECT_EQ(out.merged, want);
  ExpectSound(d.Build().Data, false, false, "floats out of range");
}

}  // namespace

namespace {

// One parameter object read twice, as the component does: a document saying
// it has no merged image must not make the next one, which says nothing,
// skip its merged image.
TEST_F(PsdRobust, NoMergedDataFlagDoesNotLeakIntoTheNextRead) {
  TDocument layersOnly = psdbuild::Rgb8(3, 2, Pattern, 1);
  layersOnly.Resources.push_back(psdbuild::VersionInfo(false));
  layersOnly.Layers.push_back(psdbuild::MakeLayer("only", 0, 0, 3, 2, 8, {0, 1, 2}, Pattern));
  const TDocument flat = psdbuild::Rgb8(4, 3, [](int, int, int c) { return uint32_t(40 + c); }, 1);
  TIOParams shared;
  for (const TDocument* doc : {static_cast<const TDocument*>(&layersOnly), &flat}) {
    auto stream = codectest::StreamOf(doc->Build().Data);
    TBLBitmap bitmap;
    TProgressRec progress = Progress();
    ReadPSDStream(*stream, &bitmap, shared, nullptr, false, progress);
    if (doc == &flat) {
      EXPECT_FALSE(aborting);
      EXPECT_TRUE(shared.PSD_HasMergedImage());
      ASSERT_EQ(bitmap.Width(), 4);
      ASSERT_EQ(bitmap.Height(), 3);
      EXPECT_EQ(static_cast<const uint8_t*>(bitmap.GetScanline(2))[0], 42);  // blue of the last row
    }
  }
}

}  // namespace

namespace {

// Fewer channels than the mode has colours, in the merged image and in a
// layer: whatever the reader makes of it, no colour it never read shows.
TEST_F(PsdRobust, TooFewChannelsForTheModeLeaveNothingUnwritten) {
  struct TFew {
    uint16_t mode, depth, channels;
  };
  for (const TFew& c : std::vector<TFew>{{3, 8, 1}, {3, 8, 2}, {4, 8, 3}, {9, 8, 2}, {3, 16, 2}, {3, 32, 1}, {4, 16, 1}}) {
    const std::string what = "mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth) + " with " + std::to_string(c.channels);
    TDocument d = psdbuild::Flat(c.mode, c.depth, 3, 2, c.channels, Pattern, c.depth == 32 ? 0 : 1);
    ExpectSound(d.Build().Data, false, false, what + " merged");
    std::vector<int16_t> ids;
    for (int16_t i = 0; i < int16_t(c.channels); ++i) ids.push_back(i);
    ids.push_back(-1);
    d.Layers.push_back(psdbuild::MakeLayer("few", 0, 0, 3, 2, c.depth, ids, Pattern, c.depth == 32 ? 0 : 1));
    ExpectSound(d.Build().Data, true, false, what + " layer");
  }
}

}  // namespace

namespace {

int64_t PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Sizes a reader could allocate (a few GB) announced by a file of a few
// hundred bytes: nothing that large may be allocated and filled. The peak
// resident size of the process shows it (the fill touches every page).
TEST_F(PsdRobust, LargeDeclaredSizesWithLittleDataAllocateLittle) {
  std::vector<std::pair<std::string, TDocument>> cases;
  for (uint16_t compression : {0, 1}) {
    TDocument d = psdbuild::Rgb8(4, 2, Pattern, compression);
    d.Rows = d.Columns = 30000;
    cases.push_back({"canvas 30000 x 30000, compression " + std::to_string(compression), d});
  }
  {
    TDocument d = psdbuild::Rgb8(4, 2, Pattern, 1);
    psdbuild::TLayer big = psdbuild::MakeLayer("big", 0, 0, 4, 2, 8, {0, 1, 2}, Pattern, 1);
    big.Bottom = big.Right = 30000;
    d.Layers.push_back(big);
    cases.push_back({"layer 30000 x 30000", d});
  }
  {
    TDocument d = psdbuild::Rgb8(4, 2, Pattern, 1);
    psdbuild::TLayer masked = psdbuild::MakeLayer("masked", 0, 0, 4, 2, 8, {0, 1, 2}, Pattern, 1);
    psdbuild::AddMask(masked, 0, 0, 4, 2, [](int, int) { return uint8_t(5); });
    masked.MaskBottom = masked.MaskRight = 30000;
    d.Layers.push_back(masked);
    cases.push_back({"mask 30000 x 30000", d});
  }
  for (const auto& [name, doc] : cases) {
    const int64_t before = PeakResidentKiB();
    ExpectSound(doc.Build().Data, !doc.Layers.empty(), false, name);
    EXPECT_LT(PeakResidentKiB() - before, 256 * 1024) << name << ": the peak grew by that many KiB";
  }
}

}  // namespace
