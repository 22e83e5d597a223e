// The Photoshop writer, byte by byte: header, resources, layer records,
// channel data and the PackBits rows, through a strict test-side parser.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/raster/psd.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "tests/formats/psd_write_support.h"

namespace {

using namespace bl;

// Red, green, blue (TRGB holds them the other way round).
TRGB Rgb(int R, int G, int B) { return TRGB{uint8_t(B), uint8_t(G), uint8_t(R)}; }
using psdwrite::Bytes;
using psdwrite::ParseDocument;
using psdwrite::TDocument;

class PsdWriter : public psdwrite::TPSDWriterTest {};

// A small picture whose rows and channels all differ.
void Pattern24(TBLBitmap& B, int32_t W, int32_t H) {
  ASSERT_TRUE(B.Allocate(W, H, bl24RGB, 0, 255));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      B.SetPixels_bl24RGB(x, y, Rgb(uint8_t(x * 7 + y), uint8_t(100 + x), uint8_t(200 + y * 3)));
}

std::unique_ptr<layers::TBLImageLayer> ImageLayer(int32_t W, int32_t H, TRGB Colour, int32_t X, int32_t Y,
                                                  const std::string& Name) {
  auto l = std::make_unique<layers::TBLImageLayer>();
  l->Bitmap().Allocate(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) l->Bitmap().SetPixels_bl24RGB(x, y, Colour);
  l->SetPosX(X);
  l->SetPosY(Y);
  l->SetName(Name);
  return l;
}

TEST_F(PsdWriter, PlainRGBInPsdAndPsb) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "PSB" : "PSD");
    TBLBitmap b;
    Pattern24(b, 5, 3);
    params->SetPSD_LargeDocumentFormat(large);
    params->SetDpiX(300);
    params->SetDpiY(150);
    const Bytes data = Write(b);
    ASSERT_FALSE(aborting);
    const TDocument doc = ParseDocument(data);
    EXPECT_EQ(doc.Version, large ? 2 : 1);
    EXPECT_EQ(doc.Channels, 3);
    EXPECT_EQ(doc.Rows, 3);
    EXPECT_EQ(doc.Columns, 5);
    EXPECT_EQ(doc.Depth, 8);
    EXPECT_EQ(doc.Mode, 3);
    EXPECT_TRUE(doc.ColourData.empty());
    ASSERT_EQ(doc.Resources.size(), 2u);
    EXPECT_EQ(doc.Resources[0].Id, 1005);
    EXPECT_EQ(doc.Resources[1].Id, 1057);
    EXPECT_EQ(doc.Resources[0].Data,
              (Bytes{0x01, 0x2C, 0, 0, 0, 1, 0, 1, 0x00, 0x96, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(doc.LayerSectionLength, 0u);
    // The empty layer section is 4 bytes in PSD, 8 in PSB; the row table's
    // entries 2 and 4 bytes.
    const int64_t merged = doc.Resources.back().Offset + 12 + int64_t(doc.Resources.back().Data.size());
    const int64_t tableEntry = large ? 4 : 2;
    EXPECT_EQ(doc.End, merged + (merged & 1) + (large ? 8 : 4) + 2 + 9 * tableEntry +
                           [&] {
                             int64_t n = 0;
                             for (uint32_t c : doc.MergedCounts) n += c;
                             return n;
                           }());
    EXPECT_EQ(doc.MergedCompression, 1);
    for (int c = 0; c < 3; ++c)
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) {
          const TRGB p = b.GetPixels_bl24RGB(x, y);
          EXPECT_EQ(doc.Merged[size_t(c)][size_t(y)][size_t(x)], c == 0 ? p.r : (c == 1 ? p.g : p.b));
        }
    EXPECT_TRUE(params->PSD_HasMergedImage());
  }
}

// The packed rows themselves, as other readers expect them.
TEST_F(PsdWriter, PackBitsRows) {
  struct TCase {
    const char* Name;
    Bytes Row;
    Bytes Packed;
  };
  Bytes ramp(300);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i * 7);
  Bytes rampPacked;
  for (size_t start = 0; start < 300; start += 128) {
    const size_t n = std::min<size_t>(128, 300 - start);
    rampPacked.push_back(uint8_t(n - 1));
    rampPacked.insert(rampPacked.end(), ramp.begin() + long(start), ramp.begin() + long(start + n));
  }
  const std::vector<TCase> cases = {
      {"200 equal bytes: runs of 128 and 72", Bytes(200, 9), {129, 9, 185, 9}},
      {"no repeats: literals of at most 128", ramp, rampPacked},
      {"two equal and one other: one literal", {5, 5, 6}, {2, 5, 5, 6}},
      {"three equal stay literal", {1, 7, 7, 7, 2}, {4, 1, 7, 7, 7, 2}},
      {"four equal are a run", {1, 7, 7, 7, 7, 2}, {0, 1, 253, 7, 0, 2}},
      {"one byte", {42}, {0, 42}},
      {"a run after a full literal", [&] {
         Bytes b(ramp.begin(), ramp.begin() + 128);
         b.insert(b.end(), 4, 3);
         return b;
       }(),
       [&] {
         Bytes b{127};
         b.insert(b.end(), ramp.begin(), ramp.begin() + 128);
         b.insert(b.end(), {253, 3});
         return b;
       }()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap b(int32_t(c.Row.size()), 1, bl8g, 0, 255);
    std::memcpy(b.GetScanline(0), c.Row.data(), c.Row.size());
    const TDocument doc = ParseDocument(Write(b));
    ASSERT_EQ(doc.MergedCounts.size(), 1u);
    const size_t start = size_t(doc.End) - doc.MergedCounts[0];
    const Bytes data = Write(b);
    EXPECT_EQ(Bytes(data.begin() + long(start), data.end()), c.Packed);
  }
}

// Every pixel format the writer takes, with the bytes each channel holds.
TEST_F(PsdWriter, ChannelBytesOfEveryPixelFormat) {
  struct TCase {
    TBLPixelFormat Format;
    int Mode, Depth, Channels;
  };
  const TCase cases[] = {{bl1g, 0, 1, 1},    {bl8p, 2, 8, 1},    {bl8g, 1, 8, 1},
                         {bl16g, 1, 16, 1},  {bl24RGB, 3, 8, 3}, {blCMYK, 4, 8, 4},
                         {bl48RGB, 3, 16, 3}, {blCIELab, 9, 8, 3}, {bl32RGB, 3, 8, 4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TBLBitmap b(10, 2, c.Format, 0, 255);
    // Raw bytes with a pattern, whatever the format.
    for (int32_t y = 0; y < 2; ++y) {
      auto* row = static_cast<uint8_t*>(b.GetScanline(y));
      for (int64_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(i * 13 + y * 5 + 1);
    }
    if (c.Format == bl8p)
      for (int i = 0; i < 256; ++i) b.SetPalette(i, Rgb(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)));
    const TDocument doc = ParseDocument(Write(b));
    ASSERT_FALSE(aborting);
    EXPECT_EQ(doc.Mode, c.Mode);
    EXPECT_EQ(doc.Depth, c.Depth);
    EXPECT_EQ(doc.Channels, c.Channels);
    ASSERT_EQ(int(doc.Merged.size()), c.Channels);
    for (int32_t y = 0; y < 2; ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      for (int ch = 0; ch < c.Channels; ++ch) {
        const Bytes& got = doc.Merged[size_t(ch)][size_t(y)];
        Bytes want;
        switch (c.Format) {
          case bl1g:
            for (int i = 0; i < 2; ++i) want.push_back(uint8_t(~row[i]));
            break;
          case bl16g:
          case bl48RGB: {
            const auto* s = reinterpret_cast<const uint16_t*>(row);
            for (int x = 0; x < 10; ++x) {
              const uint16_t v = s[x * c.Channels + ch];
              want.push_back(uint8_t(v >> 8));
              want.push_back(uint8_t(v));
            }
            break;
          }
          default:
            for (int x = 0; x < 10; ++x) {
              int at = x * c.Channels + ch;
              if ((c.Format == bl24RGB || c.Format == bl32RGB) && ch < 3) at = x * c.Channels + 2 - ch;
              uint8_t v = row[at];
              // Lab's a and b are unsigned in the file.
              if (c.Format == blCIELab && ch > 0) v = uint8_t(int8_t(v) + 128);
              want.push_back(v);
            }
        }
        EXPECT_EQ(got, want) << "channel " << ch << " row " << y;
      }
    }
    if (c.Format == bl8p) {
      ASSERT_EQ(doc.ColourData.size(), 768u);
      EXPECT_EQ(doc.ColourData[10], 10);
      EXPECT_EQ(doc.ColourData[256 + 10], 245);
      EXPECT_EQ(doc.ColourData[512 + 10], 5);
    } else {
      EXPECT_TRUE(doc.ColourData.empty());
    }
  }
}

TEST_F(PsdWriter, UnsupportedOrEmptyBitmapsWriteNothing) {
  TBLBitmap f(2, 2, bl32f, 0, 255);
  TBLBitmap empty;
  for (TBLBitmap* b : {&f, &empty}) {
    vcl::TMemoryStream s;
    TProgressRec p = Progress();
    WritePSDStream(s, *params, p, nullptr, b);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(s.Size(), 0);
  }
  vcl::TMemoryStream s;
  TProgressRec p = Progress();
  WritePSDStream(s, *params, p, nullptr, nullptr);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(s.Size(), 0);
}

TEST_F(PsdWriter, VersionInfoNamesTheWriterAndReader) {
  TBLBitmap b(2, 2, bl8g, 0, 255);
  const TDocument doc = ParseDocument(Write(b));
  const psdwrite::TResource* r = doc.Resource(1057);
  ASSERT_NE(r, nullptr);
  Bytes want = {0, 0, 0, 1, 1};
  auto name = [&](const std::string& s) {
    want.insert(want.end(), {0, 0, 0, uint8_t(s.size())});
    for (char ch : s) want.insert(want.end(), {0, uint8_t(ch)});
  };
  name("Pelmora 14.2.1 Beta");
  name("Pelmora 14.2.1 Beta 2025");
  want.insert(want.end(), {0, 0, 0, 1});
  EXPECT_EQ(r->Data, want);
}

// A pad byte goes before a block that would start at an odd position and
// after the last one, never inside a block's data.
TEST_F(PsdWriter, OddResourcesArePaddedBeforeTheNextBlock) {
  TBLBitmap b(2, 2, bl24RGB, 0, 255);
  params->SetXMP_Info("<x/>x");  // 5 bytes
  const Bytes data = Write(b);
  const TDocument doc = ParseDocument(data);
  ASSERT_EQ(doc.Resources.size(), 3u);
  EXPECT_EQ(doc.Resources[2].Id, 1060);
  EXPECT_EQ(doc.Resources[2].Data, Bytes({'<', 'x', '/', '>', 'x'}));
  const size_t end = size_t(doc.Resources[2].Offset) + 12 + 5;
  EXPECT_EQ(data[end], 0);
  EXPECT_EQ(end % 2, 1u);
}

// A transparent index is written only when it keeps the picture: every
// fully transparent pixel has it and no other pixel does.
TEST_F(PsdWriter, TransparentIndexOnlyWhereItHolds) {
  struct TCase {
    const char* Name;
    bool Alpha;
    Bytes Indices;  // four pixels
    Bytes Alphas;
    int Expected;  // -1: no resource
  };
  const TCase cases[] = {
      {"no alpha channel", false, {255, 1, 2, 3}, {}, -1},
      {"one shared index", true, {5, 1, 5, 3}, {0, 255, 0, 255}, 5},
      {"two indices are transparent", true, {5, 1, 6, 3}, {0, 255, 0, 255}, -1},
      {"the index is also visible", true, {5, 5, 5, 3}, {0, 255, 0, 255}, -1},
      {"nothing transparent", true, {5, 1, 5, 3}, {255, 255, 128, 255}, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap b(4, 1, bl8p, 0, 255);
    std::memcpy(b.GetScanline(0), c.Indices.data(), 4);
    if (c.Alpha) std::memcpy(b.AlphaChannel()->GetScanline(0), c.Alphas.data(), 4);
    const TDocument doc = ParseDocument(Write(b));
    const psdwrite::TResource* r = doc.Resource(1047);
    if (c.Expected < 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Data, (Bytes{0, uint8_t(c.Expected)}));
    }
  }
}

// The resources appear in a fixed order, each with its data.
TEST_F(PsdWriter, MetadataResourcesInOrder) {
  TBLBitmap b;
  Pattern24(b, 4, 4);
  params->IPTC_Info()->InsertStringItem(0, 2, 120, "caption");
  params->InputICCProfile()->Assign_sRGBProfile();
  TBLBitmapPtr thumb(new TBLBitmap());
  Pattern24(*thumb, 8, 6);
  params->SetEXIF_Bitmap(std::move(thumb));
  params->SetXMP_Info("<x:xmpmeta/>");
  params->SetEXIF_HasEXIFData(true);
  params->SetEXIF_ImageDescription("picture");
  const TDocument doc = ParseDocument(Write(b));
  std::vector<uint16_t> ids;
  for (const auto& r : doc.Resources) ids.push_back(r.Id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1005, 1028, 1039, 1036, 1057, 1060, 1058}));
  const Bytes& icc = doc.Resource(1039)->Data;
  ASSERT_GT(icc.size(), 128u);
  EXPECT_EQ(std::string(icc.begin() + 36, icc.begin() + 40), "acsp");
  const Bytes& t = doc.Resource(1036)->Data;
  ASSERT_GT(t.size(), 30u);
  EXPECT_EQ(psdwrite::GetBE32Of(t, 0), 1u);
  EXPECT_EQ(psdwrite::GetBE32Of(t, 4), 8u);
  EXPECT_EQ(psdwrite::GetBE32Of(t, 8), 6u);
  EXPECT_EQ(psdwrite::GetBE32Of(t, 20), t.size() - 28);
  EXPECT_EQ(t[28], 0xFF);
  EXPECT_EQ(t[29], 0xD8);
  const Bytes& exif = doc.Resource(1058)->Data;
  ASSERT_GT(exif.size(), 8u);
  EXPECT_EQ(exif[0], 'I');  // the TIFF structure, no "Exif" header
  EXPECT_EQ(doc.Resource(1060)->Data, Bytes({'<', 'x', ':', 'x', 'm', 'p', 'm', 'e', 't', 'a', '/', '>'}));
}

// The writer fills its lengths in from positions and pads from the
// document's start: a stream that already holds a longer older file, or
// that starts the document at an odd offset, gets the same bytes.
TEST_F(PsdWriter, OlderBytesBeyondAndOddStartsChangeNothing) {
  TBLBitmap b;
  Pattern24(b, 6, 4);
  params->SetXMP_Info("odd");
  layers::TBLLayerList list;
  list.Add(ImageLayer(3, 2, Rgb(1, 2, 3), 1, 1, "one"));
  const Bytes clean = Write(b, &list);
  for (const int64_t start : {0, 3}) {
    SCOPED_TRACE(start);
    vcl::TMemoryStream s;
    const Bytes junk(clean.size() * 3, 0xAB);
    s.Write(junk.data(), int64_t(junk.size()));
    s.SetPosition(start);
    TProgressRec p = Progress();
    WritePSDStream(s, *params, p, &list, &b);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(s.Position(), start + int64_t(clean.size()));
    const Bytes all = codectest::Contents(s);
    EXPECT_EQ(Bytes(all.begin() + start, all.begin() + start + long(clean.size())), clean);
    EXPECT_EQ(all.size(), junk.size());
  }
}

// Layer records: rectangle, channels, blend key, opacity, flags, mask and
// name, with every recorded length matching the data.
TEST_F(PsdWriter, LayerRecordsAndMasks) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "PSB" : "PSD");
    params->SetPSD_LargeDocumentFormat(large);
    TBLBitmap b;
    Pattern24(b, 8, 6);
    layers::TBLLayerList list;
    auto& a = list.Add(ImageLayer(4, 3, Rgb(10, 20, 30), -2, 3, "Caf\xC3\xA9"));
    a.SetOpacity(0.5);
    a.SetOperation(bllMul);
    a.SetCropped(true);
    auto mask = std::make_unique<layers::TBLImageLayer>();
    mask->Bitmap().Allocate(2, 2, bl8g, 128, 255);
    mask->SetPosX(-1);
    mask->SetPosY(4);
    mask->SetIsMask(true);
    list.Add(std::move(mask));
    auto& c = list.Add(ImageLayer(2, 5, Rgb(200, 100, 0), 5, 0, std::string(300, 'n')));
    c.SetVisible(false);
    c.SetOperation(bllAdd);  // not in the key table
    const TDocument doc = ParseDocument(Write(b, &list));
    ASSERT_FALSE(aborting);
    EXPECT_TRUE(doc.HasLayerInfo);
    EXPECT_EQ(doc.LayerCount, 2);
    ASSERT_EQ(doc.Layers.size(), 2u);

    const psdwrite::TLayerRecord& l0 = doc.Layers[0];
    EXPECT_EQ(l0.Top, 3);
    EXPECT_EQ(l0.Left, -2);
    EXPECT_EQ(l0.Bottom, 6);
    EXPECT_EQ(l0.Right, 2);
    std::vector<int> ids;
    for (const auto& ch : l0.Channels) ids.push_back(ch.Id);
    EXPECT_EQ(ids, (std::vector<int>{-1, 0, 1, 2, -2}));
    EXPECT_EQ(l0.BlendKey, "mul ");
    EXPECT_EQ(l0.Opacity, 127);
    EXPECT_EQ(l0.Clipping, 0);
    EXPECT_EQ(l0.Flags, 0);
    EXPECT_EQ(l0.Name, "Caf\xE9");  // the code page's one byte
    EXPECT_EQ(l0.MaskData.size(), 20u);
    EXPECT_EQ(psdwrite::GetBE32Of(l0.MaskData, 0), 4u);
    EXPECT_EQ(int32_t(psdwrite::GetBE32Of(l0.MaskData, 4)), -1);
    EXPECT_EQ(psdwrite::GetBE32Of(l0.MaskData, 8), 6u);
    EXPECT_EQ(psdwrite::GetBE32Of(l0.MaskData, 12), 1u);
    // 4 + 20 + 4 + 1 + 4 = 33, padded with bytes of 1 to 36.
    EXPECT_EQ(l0.ExtraLength, 36u);
    EXPECT_EQ(l0.NamePadding, Bytes(3, 1));
    EXPECT_EQ(l0.Channels[0].Rows, std::vector<Bytes>(3, Bytes(4, 255)));
    EXPECT_EQ(l0.Channels[1].Rows, std::vector<Bytes>(3, Bytes(4, 10)));
    EXPECT_EQ(l0.Channels[3].Rows, std::vector<Bytes>(3, Bytes(4, 30)));
    EXPECT_EQ(l0.Channels[4].Rows, std::vector<Bytes>(2, Bytes(2, 128)));

    const psdwrite::TLayerRecord& l1 = doc.Layers[1];
    EXPECT_EQ(l1.BlendKey, "norm");
    EXPECT_EQ(l1.Opacity, 255);
    EXPECT_EQ(l1.Clipping, 0);
    EXPECT_EQ(l1.Flags, 2);
    EXPECT_EQ(l1.Name, std::string(255, 'n'));
    // 4 + 4 + 1 + 255 = 264: no padding.
    EXPECT_EQ(l1.ExtraLength, 264u);
    EXPECT_TRUE(l1.MaskData.empty());
    ASSERT_EQ(l1.Channels.size(), 4u);
  }
}

TEST_F(PsdWriter, ExtraDataLengthsOfShortNames) {
  struct TCase {
    std::string Name;
    uint32_t Extra;
    size_t Padding;
  };
  const TCase cases[] = {{"", 12, 3}, {"abc", 12, 0}, {"abcd", 16, 3}, {"abcdefg", 16, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap b(3, 3, bl8g, 0, 255);
    layers::TBLLayerList list;
    list.Add(ImageLayer(1, 1, Rgb(9, 9, 9), 0, 0, c.Name));
    const TDocument doc = ParseDocument(Write(b, &list));
    ASSERT_EQ(doc.Layers.size(), 1u);
    EXPECT_EQ(doc.Layers[0].ExtraLength, c.Extra);
    EXPECT_EQ(doc.Layers[0].NamePadding, Bytes(c.Padding, 1));
    // The layer became grey with an opaque alpha channel.
    ASSERT_EQ(doc.Layers[0].Channels.size(), 2u);
    EXPECT_EQ(doc.Layers[0].Channels[1].Rows[0], Bytes{9});
  }
}

// Layers follow the document: converted, resampled to the size they show
// at, given alpha; a kind that cannot draw itself is left out.
TEST_F(PsdWriter, LayersAreAlignedToTheDocument) {
  TBLBitmap b(6, 6, bl48RGB, 0, 255);
  layers::TBLLayerList list;
  auto& l = list.Add(ImageLayer(2, 2, Rgb(255, 0, 0), 0, 0, "big"));
  l.SetWidth(4);
  l.SetHeight(3);
  const TDocument doc = ParseDocument(Write(b, &list));
  ASSERT_EQ(doc.Layers.size(), 1u);
  const auto& r = doc.Layers[0];
  EXPECT_EQ(r.Right - r.Left, 4);
  EXPECT_EQ(r.Bottom - r.Top, 3);
  ASSERT_EQ(r.Channels.size(), 4u);
  EXPECT_EQ(r.Channels[0].Rows[0], Bytes(8, 255));  // alpha x 257
  EXPECT_EQ(r.Channels[1].Rows[0], Bytes(8, 255));  // red, 16-bit
  EXPECT_EQ(r.Channels[2].Rows[2], Bytes(8, 0));
  EXPECT_EQ(list.ImageLayer(0)->Bitmap().PixelFormat(), bl48RGB);
}

// An indexed document's layers use its palette.
TEST_F(PsdWriter, IndexedLayersTakeTheDocumentPalette) {
  TBLBitmap b(4, 4, bl8p, 0, 255);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, Rgb(0, 0, 0));
  b.SetPalette(7, Rgb(250, 0, 0));
  b.SetPalette(9, Rgb(0, 0, 250));
  layers::TBLLayerList list;
  list.Add(ImageLayer(2, 1, Rgb(255, 10, 10), 0, 0, "red"));
  list.Add(ImageLayer(2, 1, Rgb(5, 5, 240), 0, 0, "blue"));
  const TDocument doc = ParseDocument(Write(b, &list));
  ASSERT_EQ(doc.Layers.size(), 2u);
  EXPECT_EQ(doc.Layers[0].Channels[1].Rows[0], Bytes(2, 7));
  EXPECT_EQ(doc.Layers[1].Channels[1].Rows[0], Bytes(2, 9));
}

// Bitmap-mode documents carry no layers: the layer information is empty,
// and the data is inverted (the file's 1 is black).
TEST_F(PsdWriter, BitmapModeWritesNoLayers) {
  TBLBitmap b(9, 2, bl1g, 0, 255);
  static_cast<uint8_t*>(b.GetScanline(0))[0] = 0xF0;
  layers::TBLLayerList list;
  list.Add(ImageLayer(2, 2, Rgb(1, 1, 1), 0, 0, "x"));
  const TDocument doc = ParseDocument(Write(b, &list));
  EXPECT_TRUE(doc.HasLayerInfo);
  EXPECT_EQ(doc.LayerInfoLength, 0u);
  EXPECT_EQ(doc.LayerSectionLength, 8u);
  EXPECT_EQ(doc.Merged[0][0][0], 0x0F);
  EXPECT_EQ(doc.Merged[0][1], Bytes(2, 0xFF));
}

// Without a merged image the section is still there, white.
TEST_F(PsdWriter, NoMergedImageWritesWhite) {
  struct TCase {
    TBLPixelFormat Format;
    std::vector<uint8_t> White;  // per channel
  };
  const TCase cases[] = {{bl24RGB, {255, 255, 255}}, {blCIELab, {255, 128, 128}}, {bl16g, {255}},
                         {blCMYK, {255, 255, 255, 255}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TBLBitmap b(3, 2, c.Format, 0, 255);
    layers::TBLLayerList list;
    list.Add(ImageLayer(1, 1, Rgb(1, 2, 3), 0, 0, "only"));
    params->SetPSD_HasMergedImage(false);
    const TDocument doc = ParseDocument(Write(b, &list));
    EXPECT_EQ(doc.Resource(1057)->Data[4], 0);
    ASSERT_EQ(doc.Merged.size(), c.White.size());
    for (size_t ch = 0; ch < c.White.size(); ++ch)
      EXPECT_EQ(doc.Merged[ch][1], Bytes(psdwrite::RowBytesOf(3, doc.Depth), c.White[ch]));
  }
  // Without a layer in the file (none given, a bitmap-mode document, or
  // none that could be written) the bitmap is the merged image, whatever
  // was asked: a white picture would lose it.
  {
    TBLBitmap one(9, 1, bl1g, 0, 255);
    layers::TBLLayerList list;
    list.Add(ImageLayer(1, 1, Rgb(1, 2, 3), 0, 0, "dropped"));
    params->SetPSD_HasMergedImage(false);
    const TDocument doc = ParseDocument(Write(one, &list));
    EXPECT_EQ(doc.Resource(1057)->Data[4], 1);
    EXPECT_EQ(doc.Merged[0][0], Bytes(2, 0xFF));  // black, inverted
  }
  {
    TBLBitmap grey(2, 2, bl8g, 0, 255);
    layers::TBLLayerList list;
    list.Add(std::make_unique<layers::TBLImageLayer>());  // empty
    params->SetPSD_HasMergedImage(false);
    const TDocument doc = ParseDocument(Write(grey, &list));
    EXPECT_EQ(doc.Resource(1057)->Data[4], 1);
    EXPECT_EQ(doc.LayerCount, 0);
    EXPECT_EQ(doc.Merged[0][0], Bytes(2, 0));
  }
  // Without layers the bitmap is the merged image, whatever was asked.
  TBLBitmap b(2, 2, bl8g, 0, 255);
  params->SetPSD_HasMergedImage(false);
  const TDocument doc = ParseDocument(Write(b));
  EXPECT_TRUE(params->PSD_HasMergedImage());
  EXPECT_EQ(doc.Resource(1057)->Data[4], 1);
  EXPECT_EQ(doc.Merged[0][0], Bytes(2, 0));
}

// PSD row counts are 16-bit: a row that might not fit is refused before
// anything is written; PSB takes it.
// Bytes that never repeat four times: packing cannot shorten them.
void FillRamp(TBLBitmap& B) {
  for (int32_t y = 0; y < B.Height(); ++y) {
    auto* r = static_cast<uint8_t*>(B.GetScanline(y));
    for (int64_t i = 0; i < B.RowLen(); ++i) r[i] = uint8_t(i * 7 + i / 251);
  }
}

TEST_F(PsdWriter, RowsTooLongForPsd) {
  TBLBitmap b(40000, 1, bl16g, 0, 255);
  vcl::TMemoryStream s;
  TProgressRec p = Progress();
  WritePSDStream(s, *params, p, nullptr, &b);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(s.Size(), 0);
  params->SetPSD_LargeDocumentFormat(true);
  const TDocument doc = ParseDocument(Write(b));
  EXPECT_FALSE(aborting);
  EXPECT_EQ(doc.Merged[0][0].size(), 80000u);

  // A layer wider than its document is found while writing.
  params->SetPSD_LargeDocumentFormat(false);
  TBLBitmap small(4, 1, bl16g, 0, 255);
  layers::TBLLayerList list;
  auto wide = std::make_unique<layers::TBLImageLayer>();
  wide->Bitmap().Allocate(40000, 1, bl16g, 0, 255);
  FillRamp(wide->Bitmap());
  list.Add(std::move(wide));
  Write(small, &list);
  EXPECT_TRUE(aborting);
}

}  // namespace

namespace {

// A kind of layer that cannot draw itself in this build.
class TUndrawable : public layers::TBLLayer {
public:
  layers::TBLLayerKind Kind() const override { return layers::bllkText; }
  std::unique_ptr<layers::TBLImageLayer> RasterizeToImageLayer() const override { return nullptr; }
};

// A kind that draws itself as a 2 x 2 grey square.
class TDrawable : public layers::TBLLayer {
public:
  layers::TBLLayerKind Kind() const override { return layers::bllkShape; }
  std::unique_ptr<layers::TBLImageLayer> RasterizeToImageLayer() const override {
    auto l = std::make_unique<layers::TBLImageLayer>();
    l->Bitmap().Allocate(2, 2, bl8g, 77, 255);
    l->SetName("drawn");
    l->SetPosX(PosX());
    return l;
  }
};

// Layers that cannot be written are left out with their masks; masks
// without a layer before them too.
TEST_F(PsdWriter, LayersLeftOut) {
  TBLBitmap b(4, 4, bl8g, 0, 255);
  layers::TBLLayerList list;
  auto orphan = std::make_unique<layers::TBLImageLayer>();
  orphan->Bitmap().Allocate(2, 2, bl8g, 0, 255);
  orphan->SetIsMask(true);
  list.Add(std::move(orphan));
  list.Add(std::make_unique<TUndrawable>());
  auto itsMask = std::make_unique<layers::TBLImageLayer>();
  itsMask->Bitmap().Allocate(2, 2, bl8g, 0, 255);
  itsMask->SetIsMask(true);
  list.Add(std::move(itsMask));
  list.Add(ImageLayer(2, 2, Rgb(1, 1, 1), 0, 0, "image"));
  list.Add(std::make_unique<layers::TBLImageLayer>());  // empty
  auto& d = list.Add(std::make_unique<TDrawable>());
  d.SetPosX(1);
  const TDocument doc = ParseDocument(Write(b, &list));
  ASSERT_FALSE(aborting);
  ASSERT_EQ(doc.Layers.size(), 2u);
  EXPECT_EQ(doc.Layers[0].Name, "image");
  EXPECT_TRUE(doc.Layers[0].MaskData.empty());
  EXPECT_EQ(doc.Layers[1].Name, "drawn");
  EXPECT_EQ(doc.Layers[1].Left, 1);
  EXPECT_EQ(doc.Layers[1].Channels[1].Rows[0], Bytes(2, 77));
}

// A target that takes fewer bytes than written is an error, never a
// silent success.
TEST_F(PsdWriter, FullTargetRaises) {
  TBLBitmap b;
  Pattern24(b, 40, 30);
  const size_t whole = Write(b).size();
  for (const int64_t limit : {int64_t(10), int64_t(100), int64_t(whole - 1)}) {
    SCOPED_TRACE(limit);
    codectest::TLimitedStream s(limit);
    TProgressRec p = Progress();
    bool failed = aborting;
    try {
      WritePSDStream(s, *params, p, nullptr, &b);
      failed = aborting;
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  }
}

// Progress goes up to 100 over the layers, then over the merged channels.
TEST_F(PsdWriter, ProgressOverLayersAndChannels) {
  TBLBitmap b;
  Pattern24(b, 4, 4);
  layers::TBLLayerList list;
  for (int i = 0; i < 4; ++i) list.Add(ImageLayer(2, 2, Rgb(i, i, i), i, 0, "l"));
  std::vector<int32_t> seen;
  TProgressRec p = Progress();
  p.OnProgress = [&](vcl::TObject*, int32_t Percent) { seen.push_back(Percent); };
  vcl::TMemoryStream s;
  WritePSDStream(s, *params, p, &list, &b);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(seen, (std::vector<int32_t>{25, 50, 75, 100, 33, 66, 100}));
}

}  // namespace
