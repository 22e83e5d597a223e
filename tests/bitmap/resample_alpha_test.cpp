// Alpha through resampling and the geometry wrappers: alpha kept in the
// fourth bytes of bl32RGB stays there through every filter, crop, flip,
// rotation and canvas change; colours are weighted by alpha when
// resampled (the engine and the bitmap's drawing of a resized image), so
// that a shape on a transparent ground keeps its colour at its rim; images
// without alpha, or with one alpha everywhere, come out as they did; and
// the weighted results agree with Pillow's RGBA resize.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "bitmap/image_proc.h"
#include "bitmap/resample.h"
#include "bitmap/resample_internal.h"
#include "bitmap/resample_kernels.h"
#include "bitmap/resample_linear.h"
#include "bitmap/resample_wic.h"
#include "resample_reference.h"

namespace {

using namespace bl;
using namespace resampletest;

using ResampleAlphaTest = SettingsTest;

const char* FilterName(TResampleFilter f) {
  static const char* const names[] = {"None",       "Triangle",     "Hermite",     "Bell",       "BSpline",
                                      "Lanczos3",   "Mitchell",     "Nearest",     "Linear",     "FastLinear",
                                      "Bilinear",   "Bicubic",      "ProjectBW",   "ProjectWB",  "WICNearest",
                                      "WICLinear",  "WICCubic",     "WICFant",     "WICCubicHQ"};
  return f <= rfWICCubicHQ ? names[f] : "?";
}

// The filters that average colours (everything but picking and projecting).
std::vector<TResampleFilter> AveragingFilters() {
  std::vector<TResampleFilter> out;
  for (int f = rfTriangle; f <= rfWICCubicHQ; ++f)
    if (f != rfProjectBW && f != rfProjectWB && f != rfWICNearestNeighbor) out.push_back(static_cast<TResampleFilter>(f));
  return out;
}

// A Size x Size bl32RGB image with alpha in the fourth bytes: the square
// Lo..Hi-1 opaque Colour, the rest transparent over Ground (the colour
// hidden under it).
std::unique_ptr<TBLBitmap> SquareRGBA(int Size, int Lo, int Hi, TRGB Colour, TRGB Ground) {
  auto b = std::make_unique<TBLBitmap>(Size, Size, bl32RGB, 0, 255);
  b->SetAlphaLocation(iaRGBA);
  for (int y = 0; y < Size; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int x = 0; x < Size; ++x) {
      const bool in = x >= Lo && x < Hi && y >= Lo && y < Hi;
      const TRGB c = in ? Colour : Ground;
      row[x * 4 + 0] = c.b;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.r;
      row[x * 4 + 3] = in ? 255 : 0;
    }
  }
  return b;
}

// The same square as Format with the alpha in an alpha channel.
std::unique_ptr<TBLBitmap> SquareWithChannel(int Size, int Lo, int Hi, TRGB Colour, TRGB Ground, TBLPixelFormat Format) {
  auto b = SquareRGBA(Size, Lo, Hi, Colour, Ground);
  b->SetAlphaLocation(iaAlphaChannel);  // the fourth bytes into the channel
  b->SetPixelFormat(Format);
  EXPECT_TRUE(b->HasAlphaChannel(false));
  return b;
}

bool AlphaInFourthBytes(TBLBitmap& b) {
  return b.PixelFormat() == bl32RGB && b.AlphaLocation() == iaRGBA && !b.HasAlphaChannel(false);
}

// ---- Alpha kept in the fourth bytes

// A 40 x 40 opaque square 10..29 on transparent ground, shrunk to 20 x 20:
// the corner is transparent, the middle opaque, whatever the filter.
void ExpectSquareAlpha(TBLBitmap& b, const std::string& what) {
  ASSERT_EQ(b.Width(), 20) << what;
  ASSERT_EQ(b.Height(), 20) << what;
  EXPECT_EQ(b.GetAlpha(0, 0), 0) << what;
  EXPECT_EQ(b.GetAlpha(19, 19), 0) << what;
  EXPECT_EQ(b.GetAlpha(10, 10), 255) << what;
}

TEST_F(ResampleAlphaTest, FourthByteAlphaStaysThroughEveryFilterAndEntryPoint) {
  for (int fi = rfNone; fi <= rfWICCubicHQ; ++fi) {
    const auto f = static_cast<TResampleFilter>(fi);
    const bool projection = f == rfProjectBW || f == rfProjectWB;
    SCOPED_TRACE(FilterName(f));
    const TRGB red{0, 0, 255}, green{0, 255, 0};

    // ResampleToBitmap into a target of the source's format.
    auto src = SquareRGBA(40, 10, 30, red, green);
    TBLBitmap dst(20, 20, bl32RGB, 0, 255);
    ResampleToBitmap(src.get(), &dst, f, nullptr, TBLProgressEvent());
    if (projection) {
      // A 1-bit image keeps alpha in a channel, the only place it has.
      EXPECT_EQ(dst.PixelFormat(), bl1g);
      EXPECT_TRUE(dst.HasAlphaChannel(false));
    } else {
      EXPECT_TRUE(AlphaInFourthBytes(dst));
      EXPECT_EQ(dst.GetPixels(10, 10).r, 255);
    }
    ExpectSquareAlpha(dst, "ResampleToBitmap");
    EXPECT_TRUE(AlphaInFourthBytes(*src)) << "the source is left alone";

    // In place, through the bitmap and through the processing component.
    auto inPlace = SquareRGBA(40, 10, 30, red, green);
    inPlace->Resample(20, 20, f, false, false);
    if (!projection) {
      EXPECT_TRUE(AlphaInFourthBytes(*inPlace));
    }
    ExpectSquareAlpha(*inPlace, "TBLBitmap::Resample");

    auto viaProc = SquareRGBA(40, 10, 30, red, green);
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(viaProc.get());
    proc.Resample(20, 20, f, false);
    if (!projection) {
      EXPECT_TRUE(AlphaInFourthBytes(*viaProc));
    }
    ExpectSquareAlpha(*viaProc, "TPelmoraProc::Resample");
  }
}

TEST_F(ResampleAlphaTest, FourthByteAlphaStaysThroughTheGeometryWrappers) {
  const TRGB red{0, 0, 255}, green{0, 255, 0};
  struct Case {
    const char* name;
    std::function<void(TBLBitmap&)> op;
    int w, h;
    // Pixels and the alpha each must have afterwards.
    std::vector<std::array<int, 3>> alpha;
  };
  const Case cases[] = {
      {"crop inside", [](TBLBitmap& b) { b.Crop(5, 5, 24, 24, TColor(0)); }, 20, 20, {{0, 0, 0}, {10, 10, 255}}},
      {"crop reaching out, filled",
       [](TBLBitmap& b) { b.Crop(-5, 10, 14, 29, TColor(0xFF0000)); },
       20,
       20,
       {{0, 0, 255}, {4, 0, 255}, {5, 0, 0}, {19, 5, 255}}},
      {"crop reaching out, transparent",
       [](TBLBitmap& b) { b.Crop(-5, 10, 14, 29, TColor(0x1FFFFFFF)); },
       20,
       20,
       {{0, 0, 0}, {5, 0, 0}, {19, 5, 255}}},
      {"crop to alpha", [](TBLBitmap& b) { ASSERT_TRUE(b.CropAlpha(0)); }, 20, 20, {{0, 0, 255}, {19, 19, 255}}},
      {"flip", [](TBLBitmap& b) { b.Flip(fdHorizontal); }, 40, 40, {{0, 0, 0}, {20, 20, 255}}},
      {"rotate 90", [](TBLBitmap& b) { b.Rotate(90, blrNone, TColor(0)); }, 40, 40, {{0, 0, 0}, {20, 20, 255}}},
      {"rotate 30 onto transparent",
       [](TBLBitmap& b) { b.Rotate(30, blrBilinear, TColor(0x1FFFFFFF)); },
       -1,
       -1,
       {{0, 0, 0}}},
      {"rotate 30 smooth", [](TBLBitmap& b) { b.Rotate(30, blrFast, TColor(0)); }, -1, -1, {{0, 0, 0}}},
      {"canvas grown, transparent",
       [](TBLBitmap& b) { b.Resize(60, 40, 0, 0, blhCenter, blvTop); },
       60,
       40,
       {{0, 0, 0}, {30, 20, 255}, {59, 20, 0}}},
      {"canvas grown, opaque",
       [](TBLBitmap& b) { b.Resize(60, 40, 0, 255, blhLeft, blvTop); },
       60,
       40,
       {{0, 0, 0}, {20, 20, 255}, {59, 20, 255}}},
      {"canvas shrunk", [](TBLBitmap& b) { b.Resize(20, 20, 0, 255, blhCenter, blvCenter); }, 20, 20,
       {{0, 0, 255}, {19, 19, 255}}},
      {"canvas by sides", [](TBLBitmap& b) { b.Resize(5, 0, -10, 0, 0, 0); }, 35, 40,
       {{0, 20, 0}, {14, 20, 0}, {15, 20, 255}, {34, 20, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = SquareRGBA(40, 10, 30, red, green);
    c.op(*b);
    EXPECT_TRUE(AlphaInFourthBytes(*b));
    if (c.w > 0) {
      EXPECT_EQ(b->Width(), c.w);
      EXPECT_EQ(b->Height(), c.h);
    }
    for (const auto& [x, y, a] : c.alpha) EXPECT_EQ(b->GetAlpha(x, y), a) << x << "," << y;
    if (c.w < 0) {
      // A turned square: opaque in the middle.
      EXPECT_EQ(b->GetAlpha(b->Width() / 2, b->Height() / 2), 255);
    }
  }
}

// ---- Colours weighted by alpha

// What a pixel of a bl24RGB / bl32RGB / bl8g / bl48RGB image and its alpha
// shows over white, per channel (the least of them).
int OverWhite(TBLBitmap& b, int x, int y) {
  const int a = b.GetAlpha(x, y);
  const TRGB c = b.GetPixels(x, y);
  int least = 255;
  for (int v : {int(c.r), int(c.g), int(c.b)}) least = std::min(least, (v * a + 255 * (255 - a) + 127) / 255);
  return least;
}

// A white square on transparent black, 9 x 9 shrunk to 4 x 4 (and a
// larger one shrunk to 11 x 11): every rim pixel, drawn over white, stays white.
// Unweighted, the rim takes on the black hidden under the ground (191 for
// a quarter covered pixel).
TEST_F(ResampleAlphaTest, WhiteShapeOnTransparentBlackShrinksWithoutGreyRim) {
  const TRGB white{255, 255, 255}, black{0, 0, 0};
  struct Layout {
    const char* name;
    bool fourth;
    TBLPixelFormat format;
  };
  const Layout layouts[] = {{"fourth bytes", true, bl32RGB},   {"24-bit + channel", false, bl24RGB},
                            {"32-bit + channel", false, bl32RGB}, {"gray + channel", false, bl8g},
                            {"48-bit + channel", false, bl48RGB}, {"palette + channel", false, bl8p}};
  struct Size {
    int S, Lo, Hi, D;
  };
  for (const Layout& l : layouts)
    for (TResampleFilter f : AveragingFilters())
      for (const Size s : {Size{9, 3, 9, 4}, Size{30, 7, 22, 11}}) {
        SCOPED_TRACE(testing::Message() << l.name << " " << FilterName(f) << " " << s.S << " -> " << s.D);
        auto src = l.fourth ? SquareRGBA(s.S, s.Lo, s.Hi, white, black)
                            : SquareWithChannel(s.S, s.Lo, s.Hi, white, black, l.format);
        TBLBitmap dst(s.D, s.D, src->PixelFormat(), 0, 255);
        ResampleToBitmap(src.get(), &dst, f, nullptr, TBLProgressEvent());
        if (l.fourth) {
          EXPECT_TRUE(AlphaInFourthBytes(dst));
        }
        int seen = 0;
        for (int y = 0; y < s.D; ++y)
          for (int x = 0; x < s.D; ++x) {
            const int a = dst.GetAlpha(x, y);
            if (a > 0 && a < 255) ++seen;
            EXPECT_GE(OverWhite(dst, x, y), 254) << x << "," << y << " alpha " << a;
          }
        EXPECT_GT(seen, 0) << "no rim pixel to look at";
      }
}

// The image view's road: the bitmap drawn shrunk onto a white bitmap.
TEST_F(ResampleAlphaTest, DrawingAShrunkImageWeightsColoursByAlpha) {
  const TRGB white{255, 255, 255}, black{0, 0, 0};
  for (bool fourth : {true, false})
    for (TResampleFilter f : {rfFastLinear, rfLanczos3, rfTriangle, rfBilinear, rfBicubic, rfWICFant})
      for (bool part : {false, true}) {
        SCOPED_TRACE(testing::Message() << (fourth ? "fourth bytes " : "channel ") << FilterName(f)
                                        << (part ? " part" : " whole"));
        auto src = fourth ? SquareRGBA(30, 7, 22, white, black) : SquareWithChannel(30, 7, 22, white, black, bl24RGB);
        TBLBitmap dest(12, 12, TColor(0xFFFFFF), 255);
        // The whole image into 10 x 10, or its right half into 5 x 10.
        const int xSrc = part ? 15 : 0, dxSrc = part ? 15 : 30, dxDst = part ? 5 : 10;
        src->RenderToTBLBitmapEx(&dest, 1, 1, dxDst, 10, xSrc, 0, dxSrc, 30, true, 255, f, bllNormal, 1.0);
        for (int y = 0; y < 12; ++y)
          for (int x = 0; x < 12; ++x) {
            const TRGB c = dest.GetPixels(x, y);
            EXPECT_GE(std::min({c.r, c.g, c.b}), 253) << x << "," << y;
          }
      }
}

// Colours hidden under transparent pixels do not reach the result: two
// images that differ only there resample alike. Where the resulting alpha
// is 0 the colour is 0 (the platform scaler keeps the plain mean there;
// the fast linear filter's colour and gray samples lie apart, so its
// colours are divided by alpha taken the colours' way).
TEST_F(ResampleAlphaTest, HiddenColoursDoNotReachTheResult) {
  const TRGB orange{0, 128, 255};
  for (bool fourth : {false, true})
    for (TResampleFilter f : AveragingFilters()) {
      SCOPED_TRACE(testing::Message() << FilterName(f) << (fourth ? " fourth bytes" : " channel"));
      std::vector<Plane> results;
      for (const TRGB junk : {TRGB{200, 10, 90}, TRGB{0, 255, 17}}) {
        auto src = fourth ? SquareRGBA(30, 7, 22, orange, junk) : SquareWithChannel(30, 7, 22, orange, junk, bl24RGB);
        TBLBitmap dst(11, 10, src->PixelFormat(), 0, 255);
        ResampleToBitmap(src.get(), &dst, f, nullptr, TBLProgressEvent());
        Plane p(11, 10, 4);
        for (int y = 0; y < 10; ++y)
          for (int x = 0; x < 11; ++x) {
            const TRGB c = dst.GetPixels(x, y);
            const int a = dst.GetAlpha(x, y);
            p.at(x, y, 0) = c.r;
            p.at(x, y, 1) = c.g;
            p.at(x, y, 2) = c.b;
            p.at(x, y, 3) = a;
            if (a == 0 && !IsWICFilter(f) && f != rfFastLinear) {
              EXPECT_EQ(c.r + c.g + c.b, 0) << x << "," << y;
            }
            if (a == 0) p.at(x, y, 0) = p.at(x, y, 1) = p.at(x, y, 2) = 0;
          }
        results.push_back(p);
      }
      EXPECT_EQ(MaxDiff(results[0], results[1]), 0);
    }
}

// Alpha of one value everywhere weighs every colour alike: the colours
// come out as without alpha, bit for bit.
TEST_F(ResampleAlphaTest, UniformAlphaLeavesColoursAsWithout) {
  for (TResampleFilter f : AveragingFilters())
    for (int level : {255, 128, 0}) {
      SCOPED_TRACE(testing::Message() << FilterName(f) << " alpha " << level);
      auto plain = RandomBitmap(23, 17, bl24RGB, 5);
      TBLBitmap expected(9, 31, bl24RGB, 0, 255);
      ResampleToBitmap(plain.get(), &expected, f, nullptr, TBLProgressEvent());
      const Plane want = ReadPlane(expected);

      auto withChannel = RandomBitmap(23, 17, bl24RGB, 5);
      withChannel->AlphaChannel()->Fill(static_cast<double>(level));
      TBLBitmap got(9, 31, bl24RGB, 0, 255);
      ResampleToBitmap(withChannel.get(), &got, f, nullptr, TBLProgressEvent());
      EXPECT_EQ(MaxDiff(ReadPlane(got), want), 0);

      // The same colours with the alpha in the fourth bytes.
      auto rgba = std::make_unique<TBLBitmap>(23, 17, bl32RGB, 0, 255);
      rgba->SetAlphaLocation(iaRGBA);
      const Plane colours = ReadPlane(*plain);
      Plane p(23, 17, 4);
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 23; ++x) {
          for (int c = 0; c < 3; ++c) p.at(x, y, c) = colours.at(x, y, c);
          p.at(x, y, 3) = level;
        }
      WritePlane(*rgba, p);
      TBLBitmap got32(9, 31, bl32RGB, 0, 255);
      ResampleToBitmap(rgba.get(), &got32, f, nullptr, TBLProgressEvent());
      ASSERT_TRUE(AlphaInFourthBytes(got32));
      const Plane g = ReadPlane(got32);
      Plane colour(9, 31, 3);
      for (int y = 0; y < 31; ++y)
        for (int x = 0; x < 9; ++x) {
          for (int c = 0; c < 3; ++c) colour.at(x, y, c) = g.at(x, y, c);
          EXPECT_EQ(g.at(x, y, 3), level) << x << "," << y;
        }
      EXPECT_EQ(MaxDiff(colour, want), 0);
    }
}

// The weighted road shares its work out in bands like the plain one: the
// result does not depend on the thread count.
TEST_F(ResampleAlphaTest, WeightedResultsDoNotDependOnThreads) {
  auto src = RandomBitmap(301, 211, bl24RGB, 8);
  WritePlane(*src->AlphaChannel(), RandomPlane(301, 211, 1, 255, 9));
  auto rgba = RandomBitmap(301, 211, bl32RGB, 10);
  rgba->SetAlphaLocation(iaRGBA);
  for (TResampleFilter f : {rfLanczos3, rfFastLinear, rfBilinear})
    for (TBLBitmap* s : {src.get(), rgba.get()}) {
      SCOPED_TRACE(FilterName(f));
      std::vector<Plane> results;
      for (int threads : {1, 4}) {
        BLGlobalSettings()->SetImageProcMaxThreads(threads);
        BLGlobalSettings()->SetImageProcThreadsMinSize(1);
        TBLBitmap dst(97, 233, s->PixelFormat(), 0, 255);
        ResampleToBitmap(s, &dst, f, nullptr, TBLProgressEvent());
        results.push_back(ReadPlane(dst));
        if (dst.AlphaChannelOpt() != nullptr) results.push_back(ReadPlane(*dst.AlphaChannelOpt()));
      }
      ASSERT_EQ(results.size() % 2, 0u);
      const size_t half = results.size() / 2;
      for (size_t i = 0; i < half; ++i) EXPECT_EQ(MaxDiff(results[i], results[i + half]), 0);
    }
}

// The fourth-bytes road weights and picks its colours in vector lanes, the
// alpha-channel road one sample at a time: on the same random pixels
// (every alpha, widths that leave every tail length) both give the same
// colours and the same alpha, bit for bit.
TEST_F(ResampleAlphaTest, FourthBytesAndAlphaChannelWeightTheSame) {
  for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 19, 33}) {
    const int height = 7;
    auto rgba = RandomBitmap(width, height, bl32RGB, 20 + width);
    rgba->SetAlphaLocation(iaRGBA);
    auto channel = std::make_unique<TBLBitmap>();
    channel->Assign(rgba.get());
    channel->SetAlphaLocation(iaAlphaChannel);  // the fourth bytes into the channel
    channel->SetPixelFormat(bl24RGB);
    ASSERT_TRUE(channel->HasAlphaChannel(false));
    for (TResampleFilter f : {rfLanczos3, rfBilinear, rfBicubic, rfTriangle}) {
      SCOPED_TRACE(testing::Message() << FilterName(f) << " width " << width);
      const int dw = std::max(1, width * 2 / 3), dh = 5;
      TBLBitmap fourth(dw, dh, bl32RGB, 0, 255), split(dw, dh, bl24RGB, 0, 255);
      ResampleToBitmap(rgba.get(), &fourth, f, nullptr, TBLProgressEvent());
      ResampleToBitmap(channel.get(), &split, f, nullptr, TBLProgressEvent());
      ASSERT_TRUE(AlphaInFourthBytes(fourth));
      ASSERT_NE(split.AlphaChannelOpt(), nullptr);
      for (int y = 0; y < dh; ++y) {
        const auto* a = static_cast<const uint8_t*>(fourth.GetScanline(y));
        const auto* b = static_cast<const uint8_t*>(split.GetScanline(y));
        const auto* alpha = static_cast<const uint8_t*>(split.AlphaChannelOpt()->GetScanline(y));
        for (int x = 0; x < dw; ++x) {
          EXPECT_EQ(a[x * 4], b[x * 3]) << x << "," << y;
          EXPECT_EQ(a[x * 4 + 1], b[x * 3 + 1]) << x << "," << y;
          EXPECT_EQ(a[x * 4 + 2], b[x * 3 + 2]) << x << "," << y;
          EXPECT_EQ(a[x * 4 + 3], alpha[x]) << x << "," << y;
        }
      }
    }
  }
}

// The fourth-bytes road weights each source row as it reads it and divides
// each destination row as it writes it, four bytes a pixel together; the
// alpha-channel road resamples a weighted copy and the alpha plane apart.
// Both give the same bytes for the kernel and area filters at every kind
// of size: shrinks by whole ratios (rows a whole number of vector steps
// long and not) and by odd ratios, enlargements by 2, 4 and odd ratios,
// one axis each way; alpha that varies, and alpha of one value (no
// weighting); with and without the vector routes, on 1 and 4 threads.
TEST_F(ResampleAlphaTest, FourthBytesAgreeWithTheChannelRoadAtEverySize) {
  struct Size {
    int W, H, DW, DH;
  };
  const Size sizes[] = {{80, 60, 20, 15}, {82, 60, 41, 15}, {83, 61, 29, 17}, {31, 23, 62, 46},
                        {13, 9, 52, 36},  {31, 23, 50, 41}, {61, 13, 20, 39}, {2, 3, 7, 1}};
  for (const Size& s : sizes)
    // Random alpha; transparent rows, opaque rows, then random ones; one
    // value; one value of 255.
    for (int alphaKind : {0, 1, 2, 3})
      for (TResampleFilter f : {rfLanczos3, rfBicubic, rfBilinear, rfMitchell, rfTriangle, rfBSpline})
        for (bool avx2 : {true, false}) {
          SCOPED_TRACE(testing::Message() << FilterName(f) << " " << s.W << "x" << s.H << " to " << s.DW << "x" << s.DH
                                          << " alpha " << alphaKind << (avx2 ? "" : " no avx2"));
          auto rgba = RandomBitmap(s.W, s.H, bl32RGB, 40 + s.W);
          rgba->SetAlphaLocation(iaRGBA);
          for (int y = 0; y < s.H && alphaKind != 0; ++y) {
            auto* row = static_cast<uint8_t*>(rgba->GetScanline(y));
            const int band = y * 3 / s.H;
            for (int x = 0; x < s.W; ++x) {
              uint8_t& a = row[x * 4 + 3];
              if (alphaKind == 1 && band < 2) a = band == 0 ? 0 : 255;
              if (alphaKind == 2) a = 77;
              if (alphaKind == 3) a = 255;
            }
          }
          auto channel = std::make_unique<TBLBitmap>();
          channel->Assign(rgba.get());
          channel->SetAlphaLocation(iaAlphaChannel);
          channel->SetPixelFormat(bl24RGB);
          const bool was = resample::AllowAvx2(avx2);
          for (int threads : {1, 4}) {
            BLGlobalSettings()->SetImageProcMaxThreads(threads);
            BLGlobalSettings()->SetImageProcThreadsMinSize(1);
            TBLBitmap fourth(s.DW, s.DH, bl32RGB, 0, 255), split(s.DW, s.DH, bl24RGB, 0, 255);
            ResampleToBitmap(rgba.get(), &fourth, f, nullptr, TBLProgressEvent());
            ResampleToBitmap(channel.get(), &split, f, nullptr, TBLProgressEvent());
            ASSERT_TRUE(AlphaInFourthBytes(fourth));
            ASSERT_NE(split.AlphaChannelOpt(), nullptr);
            int wrong = 0;
            for (int y = 0; y < s.DH; ++y) {
              const auto* a = static_cast<const uint8_t*>(fourth.GetScanline(y));
              const auto* b = static_cast<const uint8_t*>(split.GetScanline(y));
              const auto* alpha = static_cast<const uint8_t*>(split.AlphaChannelOpt()->GetScanline(y));
              for (int x = 0; x < s.DW; ++x)
                wrong += (a[x * 4] != b[x * 3]) + (a[x * 4 + 1] != b[x * 3 + 1]) + (a[x * 4 + 2] != b[x * 3 + 2]) +
                         (a[x * 4 + 3] != alpha[x]);
            }
            EXPECT_EQ(wrong, 0) << threads << " threads";
          }
          resample::AllowAvx2(was);
        }
}

// ---- Against Pillow's RGBA resize

// Pillow's resize of straight RGBA (it multiplies by alpha, resamples and
// divides, in 8 bits) on the same pixels, for several jobs in one run.
// Rows of R, G, B, A from the top.
struct PillowJob {
  std::vector<uint8_t> Rgba;
  int W, H, DW, DH;
  const char* Filter;
};

std::vector<std::vector<uint8_t>> PillowResize(const std::vector<PillowJob>& Jobs) {
  EXPECT_EQ(access("/usr/bin/python3", X_OK), 0);
  std::string dir = "/tmp/blresalphaXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {};
  std::string jobs;
  for (size_t i = 0; i < Jobs.size(); ++i) {
    const PillowJob& j = Jobs[i];
    std::ofstream f(dir + "/src" + std::to_string(i) + ".rgba", std::ios::binary);
    f.write(reinterpret_cast<const char*>(j.Rgba.data()), static_cast<std::streamsize>(j.Rgba.size()));
    jobs += " " + std::to_string(j.W) + "," + std::to_string(j.H) + "," + std::to_string(j.DW) + "," +
            std::to_string(j.DH) + "," + j.Filter;
  }
  const std::string command =
      "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
      "d = sys.argv[1]\n"
      "for i, job in enumerate(sys.argv[2:]):\n"
      "    w, h, dw, dh, f = job.split(',')\n"
      "    s = Image.frombytes('RGBA', (int(w), int(h)), open(d + '/src%d.rgba' % i, 'rb').read())\n"
      "    r = s.resize((int(dw), int(dh)), getattr(Image.Resampling, f))\n"
      "    open(d + '/out%d.rgba' % i, 'wb').write(r.tobytes())\" " +
      dir + jobs;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < Jobs.size(); ++i) {
    std::ifstream f(dir + "/out" + std::to_string(i) + ".rgba", std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove((dir + "/src" + std::to_string(i) + ".rgba").c_str());
    std::remove((dir + "/out" + std::to_string(i) + ".rgba").c_str());
  }
  rmdir(dir.c_str());
  return out;
}

// Soft shapes on a transparent ground that hides loud noise: colours that
// change slowly where alpha is above 0 and alpha that changes slowly, so
// that filters whose sampling positions differ a little from Pillow's stay
// close to it, while a colour from under the ground would stand out.
std::vector<uint8_t> SoftShapes(int W, int H) {
  std::vector<uint8_t> p(static_cast<size_t>(W) * H * 4);
  uint32_t noise = 99;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* q = p.data() + (static_cast<size_t>(y) * W + x) * 4;
      const double dx = x - W * 0.45, dy = y - H * 0.55;
      const double d = std::sqrt(dx * dx + dy * dy);
      const double a = std::clamp((W * 0.35 - d) * 16, 0.0, 255.0);
      noise = noise * 1664525u + 1013904223u;
      if (a <= 0) {
        q[0] = static_cast<uint8_t>(noise >> 24);
        q[1] = static_cast<uint8_t>(noise >> 16);
        q[2] = static_cast<uint8_t>(noise >> 8);
      } else {
        q[0] = static_cast<uint8_t>(40 + x * 2);
        q[1] = static_cast<uint8_t>(200 - y);
        q[2] = static_cast<uint8_t>(90 + (x + y) / 2);
      }
      q[3] = static_cast<uint8_t>(std::lround(a));
    }
  return p;
}

// The pixels as bl32RGB with alpha in the fourth bytes or as bl24RGB with
// an alpha channel.
std::unique_ptr<TBLBitmap> FromRgba(const std::vector<uint8_t>& P, int W, int H, bool Fourth) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl32RGB, 0, 255);
  b->SetAlphaLocation(iaRGBA);
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int x = 0; x < W; ++x) {
      const uint8_t* q = P.data() + (static_cast<size_t>(y) * W + x) * 4;
      row[x * 4 + 0] = q[2];
      row[x * 4 + 1] = q[1];
      row[x * 4 + 2] = q[0];
      row[x * 4 + 3] = q[3];
    }
  }
  if (!Fourth) {
    b->SetAlphaLocation(iaAlphaChannel);
    b->SetPixelFormat(bl24RGB);
  }
  return b;
}

// Pairs whose kernels are the same: the platform scaler's Fant mode is
// Pillow's BOX (area mean), its high-quality cubic is Pillow's BICUBIC
// (Catmull-Rom widened by the shrink factor), both with centred pixels;
// its linear mode enlarging is Pillow's BILINEAR. Their sampling matches,
// so they agree within the rounding of Pillow's 8-bit premultiplied
// samples and its truncating division away from the edges (Pillow drops
// taps outside the image where the scaler repeats the edge pixel). The kernel filters
// rfTriangle and rfLanczos3 share Pillow's BILINEAR and LANCZOS kernels but
// put the first and last pixels on the corners, so they are held to the
// looser bound that this shift allows on these slowly changing pixels.
TEST_F(ResampleAlphaTest, AgreesWithPillowOnRgbaResize) {
  struct Case {
    TResampleFilter f;
    const char* pillow;
    int W, H, DW, DH;
    int colourTolerance, alphaTolerance, border;
  };
  const Case cases[] = {
      {rfWICFant, "BOX", 64, 48, 16, 12, 3, 1, 0},
      {rfWICFant, "BOX", 66, 51, 22, 17, 3, 1, 0},
      {rfWICCubicHQ, "BICUBIC", 64, 48, 21, 16, 3, 1, 2},
      {rfWICLinear, "BILINEAR", 48, 40, 96, 80, 3, 1, 2},
      {rfTriangle, "BILINEAR", 64, 48, 21, 16, 10, 24, 0},
      {rfLanczos3, "LANCZOS", 64, 48, 21, 16, 10, 24, 0},
  };
  std::vector<PillowJob> jobs;
  for (const Case& c : cases) jobs.push_back({SoftShapes(c.W, c.H), c.W, c.H, c.DW, c.DH, c.pillow});
  const std::vector<std::vector<uint8_t>> results = PillowResize(jobs);
  ASSERT_EQ(results.size(), jobs.size());
  for (size_t i = 0; i < std::size(cases); ++i)
    for (bool fourth : {true, false}) {
      const Case& c = cases[i];
      SCOPED_TRACE(testing::Message() << FilterName(c.f) << " ~ " << c.pillow << " " << c.W << "x" << c.H << " -> "
                                      << c.DW << "x" << c.DH << (fourth ? " fourth bytes" : " channel"));
      const std::vector<uint8_t>& pixels = jobs[i].Rgba;
      const std::vector<uint8_t>& pillow = results[i];
      ASSERT_EQ(pillow.size(), static_cast<size_t>(c.DW) * c.DH * 4);
      auto src = FromRgba(pixels, c.W, c.H, fourth);
      TBLBitmap dst(c.DW, c.DH, src->PixelFormat(), 0, 255);
      ResampleToBitmap(src.get(), &dst, c.f, nullptr, TBLProgressEvent());
      int compared = 0, worstColour = 0, worstAlpha = 0;
      for (int y = c.border; y < c.DH - c.border; ++y)
        for (int x = c.border; x < c.DW - c.border; ++x) {
          const uint8_t* q = pillow.data() + (static_cast<size_t>(y) * c.DW + x) * 4;
          const TRGB got = dst.GetPixels(x, y);
          worstAlpha = std::max(worstAlpha, std::abs(dst.GetAlpha(x, y) - q[3]));
          // Colours under little alpha are barely seen and, multiplied by
          // it in 8 bits and divided again, rough in Pillow and here alike.
          if (q[3] < 128) continue;
          for (int ch = 0; ch < 3; ++ch) {
            const int mine = ch == 0 ? got.r : ch == 1 ? got.g : got.b;
            worstColour = std::max(worstColour, std::abs(mine - q[ch]));
          }
          ++compared;
        }
      EXPECT_LE(worstColour, c.colourTolerance);
      EXPECT_LE(worstAlpha, c.alphaTolerance);
      EXPECT_GT(compared, c.DW * c.DH / 12);
    }
}

}  // namespace
