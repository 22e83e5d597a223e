// Documents we write, read back by our reader: every pixel format the
// writer takes, PSD and PSB, with layers and user masks, and the
// resources.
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
#include "tests/formats/psd_write_support.h"

namespace {

using namespace bl;
using psdwrite::Bytes;

class PsdWriteRoundTrip : public psdwrite::TPSDWriterTest {
protected:
  // Reads Data with layers into Out and OutLayers; false when it aborts.
  bool ReadBack(const Bytes& Data, TBLBitmap& Out, layers::TBLLayerList& OutLayers, TIOParams& P) {
    auto s = codectest::StreamOf(Data);
    P.SetNativePixelFormat(true);
    TProgressRec p = Progress();
    ReadPSDStream(*s, &Out, P, &OutLayers, true, p);
    return !aborting;
  }
};

// Bytes of every row (and of the alpha channel when there is one).
std::string RowBytes(TBLBitmap& B, bool WithAlpha) {
  std::string s;
  const size_t used = size_t((int64_t(B.Width()) * B.BitCount() + 7) / 8);
  for (int32_t y = 0; y < B.Height(); ++y) {
    const auto* r = static_cast<const char*>(B.GetScanline(y));
    s.append(r, used);
  }
  if (WithAlpha && B.AlphaChannelOpt() != nullptr) s += "|" + RowBytes(*B.AlphaChannelOpt(), false);
  return s;
}

void FillBytes(TBLBitmap& B, int Seed) {
  for (int32_t y = 0; y < B.Height(); ++y) {
    auto* r = static_cast<uint8_t*>(B.GetScanline(y));
    for (int64_t i = 0; i < B.RowLen(); ++i) r[i] = uint8_t((i * 29 + y * 7 + Seed) % 251);
  }
}

std::unique_ptr<layers::TBLImageLayer> NewLayer(TBLPixelFormat Format, int32_t W, int32_t H, int Seed) {
  auto l = std::make_unique<layers::TBLImageLayer>();
  l->Bitmap().Allocate(W, H, Format, 0, 255);
  FillBytes(l->Bitmap(), Seed);
  return l;
}

TEST_F(PsdWriteRoundTrip, EveryFormatWithLayersAndMasks) {
  const TBLPixelFormat formats[] = {bl1g, bl8p, bl8g, bl16g, bl24RGB, blCMYK, bl48RGB, blCIELab, bl32RGB};
  for (const bool large : {false, true})
    for (const TBLPixelFormat f : formats) {
      SCOPED_TRACE(std::string(large ? "PSB " : "PSD ") + std::to_string(int(f)));
      TBLBitmap b(9, 7, f, 0, 255);
      FillBytes(b, 1);
      if (f == bl8p)
        for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
      if (f == bl1g)  // keep the padding bits of each row clear
        for (int32_t y = 0; y < 7; ++y) static_cast<uint8_t*>(b.GetScanline(y))[1] &= 0x80;
      // The layers in the document's own format (bl32RGB documents have
      // bl24RGB layers, the fourth byte being the merged image's own).
      const TBLPixelFormat lf = f == bl32RGB ? bl24RGB : f;
      layers::TBLLayerList list;
      auto& a = list.Add(NewLayer(lf, 4, 3, 5));
      a.SetPosX(-1);
      a.SetPosY(2);
      a.SetName("first");
      a.SetOpacity(0.6);
      a.SetOperation(bllScreen);
      if (f == bl8p) b.CopyPaletteTo(&list.ImageLayer(0)->Bitmap());
      FillBytes(*list.ImageLayer(0)->Bitmap().AlphaChannel(), 9);
      auto mask = NewLayer(bl8g, 3, 2, 11);
      mask->SetIsMask(true);
      mask->SetPosX(0);
      mask->SetPosY(3);
      list.Add(std::move(mask));
      auto& c = list.Add(NewLayer(lf, 2, 5, 17));
      c.SetPosX(6);
      c.SetName("second");
      c.SetVisible(false);
      if (f == bl8p) b.CopyPaletteTo(&list.ImageLayer(2)->Bitmap());
      params->SetPSD_LargeDocumentFormat(large);
      const Bytes data = Write(b, &list);
      ASSERT_FALSE(aborting);

      // The merged image (a read that takes the layers leaves it out).
      TBLBitmap back;
      layers::TBLLayerList none;
      TIOParams p;
      {
        auto s = codectest::StreamOf(data);
        p.SetNativePixelFormat(true);
        TProgressRec pr = Progress();
        ReadPSDStream(*s, &back, p, nullptr, false, pr);
        ASSERT_FALSE(aborting);
      }
      TBLBitmap unused;
      layers::TBLLayerList got;
      TIOParams pl;
      ASSERT_TRUE(ReadBack(data, unused, got, pl));
      ASSERT_EQ(back.PixelFormat(), f == bl32RGB ? bl24RGB : f);
      if (f == bl32RGB) {
        // Its fourth byte comes back as the transparency.
        TBLBitmap want(&b);
        want.SetPixelFormat(bl24RGB);
        EXPECT_EQ(RowBytes(back, false), RowBytes(want, false));
      } else {
        EXPECT_EQ(RowBytes(back, false), RowBytes(b, false));
      }
      if (f == bl1g) {
        EXPECT_EQ(got.Count(), 0);  // bitmap-mode documents carry no layers
        continue;
      }
      ASSERT_EQ(got.Count(), 3);
      layers::TBLImageLayer* g0 = got.ImageLayer(0);
      layers::TBLImageLayer* gm = got.ImageLayer(1);
      layers::TBLImageLayer* g1 = got.ImageLayer(2);
      ASSERT_TRUE(g0 && gm && g1);
      EXPECT_EQ(g0->Name(), "first");
      EXPECT_EQ(g0->PosX(), -1);
      EXPECT_EQ(g0->PosY(), 2);
      EXPECT_NEAR(g0->Opacity(), 153.0 / 255, 1e-9);
      EXPECT_EQ(g0->Operation(), bllScreen);
      EXPECT_TRUE(g0->Visible());
      // (Our reader takes an indexed layer's transparency from the
      // transparent index only.)
      const bool alpha = f != bl8p;
      EXPECT_EQ(RowBytes(g0->Bitmap(), alpha), RowBytes(list.ImageLayer(0)->Bitmap(), alpha));
      EXPECT_TRUE(gm->IsMask());
      EXPECT_EQ(gm->PosX(), 0);
      EXPECT_EQ(gm->PosY(), 3);
      EXPECT_EQ(RowBytes(gm->Bitmap(), false), RowBytes(list.ImageLayer(1)->Bitmap(), false));
      EXPECT_EQ(g1->Name(), "second");
      EXPECT_FALSE(g1->Visible());
      EXPECT_EQ(g1->PosX(), 6);
      EXPECT_EQ(RowBytes(g1->Bitmap(), alpha), RowBytes(list.ImageLayer(2)->Bitmap(), alpha));
    }
}

// What the parameters carry comes back.
TEST_F(PsdWriteRoundTrip, Resources) {
  TBLBitmap b(6, 4, bl24RGB, 0, 255);
  FillBytes(b, 3);
  params->SetDpiX(300);
  params->SetDpiY(72);
  params->SetXMP_Info("<x:xmpmeta>kept</x:xmpmeta>");
  params->IPTC_Info()->InsertStringItem(0, 2, 120, "caption");
  params->InputICCProfile()->Assign_sRGBProfile();
  TBLBitmapPtr thumb(new TBLBitmap(8, 6, bl24RGB, 0x808080, 255));
  params->SetEXIF_Bitmap(std::move(thumb));
  const Bytes data = Write(b);
  TBLBitmap back;
  layers::TBLLayerList got;
  TIOParams p;
  ASSERT_TRUE(ReadBack(data, back, got, p));
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 72);
  EXPECT_EQ(p.XMP_Info(), "<x:xmpmeta>kept</x:xmpmeta>");
  ASSERT_NE(p.IPTC_Info(), nullptr);
  EXPECT_GE(p.IPTC_Info()->IndexOf(2, 120), 0);
  ASSERT_TRUE(p.InputICCProfile_Assigned());
  EXPECT_EQ(p.InputICCProfileIfAssigned()->RawLength(), params->InputICCProfileIfAssigned()->RawLength());
  ASSERT_NE(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.EXIF_Bitmap()->Width(), 8);
  EXPECT_EQ(p.EXIF_Bitmap()->Height(), 6);
  EXPECT_TRUE(p.PSD_HasMergedImage());
}

// An indexed picture with transparency keeps exactly its transparent
// pixels; one whose transparent index is also shown keeps all pixels
// visible rather than hiding some.
TEST_F(PsdWriteRoundTrip, IndexedTransparency) {
  TBLBitmap b(4, 1, bl8p, 0, 255);
  const uint8_t idx[4] = {255, 3, 255, 4};
  std::memcpy(b.GetScanline(0), idx, 4);
  const uint8_t alpha[4] = {0, 255, 0, 255};
  std::memcpy(b.AlphaChannel()->GetScanline(0), alpha, 4);
  TBLBitmap back;
  layers::TBLLayerList got;
  TIOParams p;
  ASSERT_TRUE(ReadBack(Write(b), back, got, p));
  ASSERT_NE(back.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(RowBytes(*back.AlphaChannelOpt(), false), std::string("\0\xFF\0\xFF", 4));

  TBLBitmap opaque(2, 1, bl8p, 0, 255);
  const uint8_t idx2[2] = {255, 255};
  std::memcpy(opaque.GetScanline(0), idx2, 2);
  TBLBitmap back2;
  layers::TBLLayerList got2;
  TIOParams p2;
  ASSERT_TRUE(ReadBack(Write(opaque), back2, got2, p2));
  EXPECT_FALSE(back2.HasAlphaChannel(true));
}

}  // namespace
