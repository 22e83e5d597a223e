// Region copies written back when freed, the constructors that copy or
// load, the cached display bitmap and the geometry of a bitmap: canvas
// size, moved regions, crops, flips, rotations, resampling and joins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bitmap.h"
#include "bitmap/image_proc.h"
#include "bitmap/rotate_flip.h"
#include "bitmap_fixture.h"
#include "foundation/colors.h"
#include "io/file_formats.h"
#include "platform/graphics/graphics.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using testsupport::MessageOf;

// ---- Overloads that must stay unambiguous

static_assert(std::is_constructible_v<TBLBitmap, std::nullptr_t>);
static_assert(std::is_constructible_v<TBLBitmap, std::nullptr_t, TRect>);
static_assert(std::is_constructible_v<TBLBitmap, const char (&)[6], std::nullptr_t>);
static_assert(std::is_constructible_v<TBLBitmap, const char*, TIOParams*>);
static_assert(std::is_constructible_v<TBLBitmap, std::string, TIOParams*>);
static_assert(std::is_constructible_v<TBLBitmap, TBLBitmap*, TRect>);
static_assert(std::is_constructible_v<TBLBitmap, vcl::TBitmap*, TRect>);
static_assert(std::is_constructible_v<TBLBitmap, const uint8_t*, int32_t, TIOFileType>);
// A null file name does not compile rather than reach std::string.
static_assert(!std::is_constructible_v<TBLBitmap, std::nullptr_t, std::nullptr_t>);
// Copies are asked for by name, never made by conversion.
static_assert(!std::is_convertible_v<TBLBitmap*, TBLBitmap>);
static_assert(!std::is_convertible_v<vcl::TBitmap*, TBLBitmap>);

// ---- Pixels as raw values, any pixel format

uint64_t Pix(TBLBitmap& B, int32_t x, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
  const int32_t bits = B.BitCount();
  if (bits == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1u;
  const int32_t n = bits / 8;
  uint64_t v = 0;
  for (int32_t i = 0; i < n; ++i) v |= uint64_t(row[int64_t(x) * n + i]) << (8 * i);
  return v;
}

void SetPix(TBLBitmap& B, int32_t x, int32_t y, uint64_t v) {
  auto* row = static_cast<uint8_t*>(B.GetScanline(y));
  const int32_t bits = B.BitCount();
  if (bits == 1) {
    const auto mask = static_cast<uint8_t>(0x80 >> (x & 7));
    row[x >> 3] = static_cast<uint8_t>((v & 1) ? row[x >> 3] | mask : row[x >> 3] & ~mask);
    return;
  }
  const int32_t n = bits / 8;
  for (int32_t i = 0; i < n; ++i) row[int64_t(x) * n + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A value that tells pixels apart, at the format's width; never 0 for
// formats of 8 bits and more.
uint64_t Tag(int32_t x, int32_t y, int32_t Bits) {
  if (Bits == 1) return uint64_t(x * 3 + y) & 1u;
  uint64_t v = 0;
  for (int32_t i = 0; i < Bits / 8; ++i) v |= uint64_t(((x * 37 + y * 11 + i * 5 + 1) & 0xFF) | 1) << (8 * i);
  return v;
}

void Paint(TBLBitmap& B) {
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) SetPix(B, x, y, Tag(x, y, B.BitCount()));
}

// Pixel (x, y) of B holds original pixel (x - dx, y - dy) wherever that lies
// in OrigW x OrigH, and Background everywhere else. The first mismatch.
std::string CheckPlaced(TBLBitmap& B, int32_t OrigW, int32_t OrigH, int32_t dx, int32_t dy, uint64_t Background) {
  for (int32_t y = 0; y < B.Height(); ++y)
    for (int32_t x = 0; x < B.Width(); ++x) {
      const int32_t ox = x - dx, oy = y - dy;
      const bool inside = ox >= 0 && oy >= 0 && ox < OrigW && oy < OrigH;
      const uint64_t want = inside ? Tag(ox, oy, B.BitCount()) : Background;
      if (Pix(B, x, y) != want)
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(Pix(B, x, y)) +
               ", want " + std::to_string(want);
    }
  return "";
}

std::unique_ptr<TBLBitmap> Painted(int32_t W, int32_t H, TBLPixelFormat F) {
  auto b = std::make_unique<TBLBitmap>(W, H, F, blNoFill, 255);
  Paint(*b);
  b->SetModified(false);
  return b;
}

uint64_t Rgb(uint8_t r, uint8_t g, uint8_t b) { return uint64_t(b) | uint64_t(g) << 8 | uint64_t(r) << 16; }

// Sets the unwritten-pixel test fill for one scope.
struct UnwrittenFill {
  explicit UnwrittenFill(int32_t Value) { SetUnwrittenPixelFill(Value); }
  ~UnwrittenFill() { SetUnwrittenPixelFill(-1); }
};

// ---- Constructors

TEST_F(BitmapTest, ConstructorsCopyAnImageOrNothing) {
  auto src = Painted(5, 4, bl24RGB);
  src->AlphaChannel()->Fill(77);
  TBLBitmap copy(src.get());
  EXPECT_EQ(CheckPlaced(copy, 5, 4, 0, 0, 0), "");
  ASSERT_NE(copy.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(copy.GetAlpha(4, 3), 77);
  EXPECT_FALSE(copy.Modified());

  TBLBitmap none(nullptr);
  EXPECT_TRUE(none.IsEmpty());
  TBLBitmap* nothing = nullptr;
  TBLBitmap alsoNone(nothing, TRect{0, 0, 3, 3});
  EXPECT_TRUE(alsoNone.IsEmpty());
  TBLBitmap noRect(nullptr, TRect{0, 0, 3, 3});
  EXPECT_TRUE(noRect.IsEmpty());
  TBLBitmap noBuffer(static_cast<const void*>(nullptr), 10, 12);
  EXPECT_TRUE(noBuffer.IsEmpty());
}

// The inclusive rectangle, with what lies outside the source 0 and, where
// the source has alpha, transparent.
TEST_F(BitmapTest, RectangleConstructorCopiesTheInclusiveRectangle) {
  struct Case {
    TBLPixelFormat Format;
    TRect Rect;
  } cases[] = {
      {bl24RGB, {1, 1, 3, 2}},   {bl8g, {0, 0, 5, 3}},    {bl1g, {3, 1, 5, 3}},  {bl16g, {2, 0, 2, 0}},
      {bl48RGB, {-2, -1, 1, 1}}, {bl32RGB, {4, 2, 8, 6}}, {bl1g, {-3, 0, 2, 1}}, {bl8g, {7, 7, 9, 9}},
  };
  UnwrittenFill unwritten(0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << int(c.Format) << " rect " << c.Rect.Left << "," << c.Rect.Top
                                    << "," << c.Rect.Right << "," << c.Rect.Bottom);
    auto src = Painted(6, 4, c.Format);
    TBLBitmap part(src.get(), c.Rect);
    ASSERT_EQ(part.Width(), c.Rect.Right - c.Rect.Left + 1);
    ASSERT_EQ(part.Height(), c.Rect.Bottom - c.Rect.Top + 1);
    EXPECT_EQ(part.PixelFormat(), c.Format);
    EXPECT_FALSE(part.Modified());
    for (int32_t y = 0; y < part.Height(); ++y)
      for (int32_t x = 0; x < part.Width(); ++x) {
        const int32_t sx = x + c.Rect.Left, sy = y + c.Rect.Top;
        const bool on = sx >= 0 && sy >= 0 && sx < 6 && sy < 4;
        ASSERT_EQ(Pix(part, x, y), on ? Tag(sx, sy, part.BitCount()) : 0u) << x << "," << y;
      }
  }
  // An inverted or empty rectangle gives nothing.
  auto src = Painted(6, 4, bl8g);
  EXPECT_TRUE(TBLBitmap(src.get(), TRect{3, 0, 2, 3}).IsEmpty());
  EXPECT_TRUE(TBLBitmap(src.get(), TRect{0, 3, 3, 2}).IsEmpty());
}

TEST_F(BitmapTest, RectangleConstructorTakesAlphaAndPalette) {
  auto src = Painted(4, 4, bl8p);
  for (int32_t i = 0; i < 256; ++i) src->SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), 9});
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) src->SetAlpha(x, y, uint8_t(10 * x + y + 1));
  TBLBitmap part(src.get(), TRect{-1, 2, 1, 3});
  EXPECT_EQ(part.GetPalette(200), (TRGB{200, 55, 9}));
  ASSERT_NE(part.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(part.GetAlpha(0, 0), 0);  // outside the source
  EXPECT_EQ(part.GetAlpha(1, 0), 3);
  EXPECT_EQ(part.GetAlpha(2, 1), 14);
  EXPECT_FALSE(part.AlphaChannelOpt()->Full());
}

TEST_F(BitmapTest, RunTimeBitmapRectangleConstructor) {
  struct Case {
    vcl::TPixelFormat Format;
    TBLPixelFormat Expected;
  } cases[] = {{vcl::pf24bit, bl24RGB}, {vcl::pf32bit, bl24RGB}, {vcl::pfDevice, bl24RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Format));
    vcl::TBitmap vcl;
    vcl.SetPixelFormat(c.Format);
    vcl.SetSize(6, 5);
    vcl.Canvas()->Brush()->SetColor(0x0000FF);  // red
    vcl.Canvas()->FillRect(vcl::Rect(0, 0, 6, 5));
    vcl.Canvas()->Brush()->SetColor(0xFF0000);  // blue
    vcl.Canvas()->FillRect(vcl::Rect(2, 2, 4, 4));
    TBLBitmap part(&vcl, TRect{1, 1, 3, 3});
    EXPECT_EQ(vcl.PixelFormat(), c.Format);  // the caller's bitmap is never converted
    ASSERT_EQ(part.Width(), 3);
    ASSERT_EQ(part.Height(), 3);
    EXPECT_EQ(part.PixelFormat(), c.Expected);
    EXPECT_EQ(part.AlphaChannelOpt(), nullptr);
    EXPECT_FALSE(part.Modified());
    EXPECT_EQ(part.GetPixels(0, 0), (TRGB{0, 0, 255}));
    EXPECT_EQ(part.GetPixels(1, 1), (TRGB{255, 0, 0}));
    EXPECT_EQ(part.GetPixels(2, 2), (TRGB{255, 0, 0}));
    EXPECT_EQ(part.GetPixels(2, 0), (TRGB{0, 0, 255}));
  }
  // 1 bit stays 1 bit.
  vcl::TBitmap mono;
  mono.SetPixelFormat(vcl::pf1bit);
  mono.SetSize(10, 2);
  for (int32_t y = 0; y < 2; ++y) {
    auto* row = static_cast<uint8_t*>(mono.ScanLine(y));
    row[0] = 0xF8;  // columns 0..4 set, 5..9 clear
    row[1] = 0;
  }
  TBLBitmap bits(&mono, TRect{3, 0, 7, 1});
  ASSERT_EQ(bits.PixelFormat(), bl1g);
  EXPECT_TRUE(bits.GetPixels_bl1g(1, 0));
  EXPECT_FALSE(bits.GetPixels_bl1g(2, 1));
  TBLBitmap whole(&mono);
  EXPECT_EQ(whole.Width(), 10);
  EXPECT_FALSE(whole.Modified());
}

class GeometryIO : public bitmaptest::BitmapWithFormatsTest {};

TEST_F(GeometryIO, FileAndBufferConstructorsRead) {
  // A 3 x 2 portable pixmap: red, green, blue over white, gray, black.
  const std::string ppm = std::string("P6\n3 2\n255\n") + std::string("\xFF\0\0\0\xFF\0\0\0\xFF", 9) +
                          std::string("\xFF\xFF\xFF\x80\x80\x80\0\0\0", 9);
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/geomXXXXXX.ppm";
  const int fd = mkstemps(name.data(), 4);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, ppm.data(), ppm.size()), static_cast<ssize_t>(ppm.size()));
  close(fd);
  auto check = [](TBLBitmap& B) {
    ASSERT_EQ(B.Width(), 3);
    ASSERT_EQ(B.Height(), 2);
    EXPECT_EQ(B.GetPixels(0, 0), (TRGB{0, 0, 255}));
    EXPECT_EQ(B.GetPixels(2, 0), (TRGB{255, 0, 0}));
    EXPECT_EQ(B.GetPixels(1, 1), (TRGB{0x80, 0x80, 0x80}));
    EXPECT_FALSE(B.Modified());
  };
  {
    TBLBitmap fromFile(name, nullptr);
    check(fromFile);
    EXPECT_EQ(fromFile.Filename(), name);
  }
  {
    TBLBitmap fromLiteralName(name.c_str(), nullptr);
    check(fromLiteralName);
  }
  {
    TBLBitmap fromBuffer(static_cast<const void*>(ppm.data()), static_cast<int32_t>(ppm.size()), 12);
    check(fromBuffer);
  }
  unlink(name.c_str());
  // A load that fails leaves the bitmap empty (the reader allocated the
  // image before the pixels ran out); a missing file is the stream's
  // error, as for Read.
  TBLBitmap cut(static_cast<const void*>(ppm.data()), 8, 12);
  EXPECT_TRUE(cut.IsEmpty());
  EXPECT_FALSE(cut.Modified());
  EXPECT_THROW(TBLBitmap("/nonexistent/dir/x.ppm", nullptr), vcl::EFOpenError);
}

// ---- Region copies

// Reference: what the library's own conversion makes of a colour in a
// format (for the gray target of a blended region).
uint64_t Converted(TRGB C, TBLPixelFormat F) {
  TBLBitmap one(1, 1, bl24RGB, blNoFill, 255);
  one.SetPixels_bl24RGB(0, 0, C);
  one.SetPixelFormat(F);
  return Pix(one, 0, 0);
}

// A region cut out, edited and freed lands where it was cut from; the rest
// of the source stays, and a source without alpha gets none.
TEST_F(BitmapTest, EditedRegionLandsInTheSourceWhenFreed) {
  const TRect rect{2, 1, 5, 3};
  for (TBLPixelFormat format : {bl8g, bl24RGB, bl32RGB}) {
    for (bool compositing : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << int(format) << " compositing " << compositing);
      auto src = Painted(8, 6, format);
      std::vector<std::pair<TPoint, uint64_t>> landed;
      {
        std::unique_ptr<TBLBitmap> roi = src->CreateROIBitmap(rect, blNull, compositing);
        ASSERT_EQ(roi->Width(), 4);
        ASSERT_EQ(roi->Height(), 3);
        if (!compositing) {
          ASSERT_EQ(roi->PixelFormat(), format);
          EXPECT_EQ(CheckPlaced(*roi, 8, 6, -2, -1, 0), "");
          // A fourth byte of 0 in a bl32RGB region is a colour, not
          // transparency: it is copied, not blended away.
          const uint64_t a = format == bl8g ? 0x12 : format == bl24RGB ? Rgb(0x30, 0x20, 0x10) : 0x00304050u;
          const uint64_t b = format == bl8g ? 0xFE : format == bl24RGB ? Rgb(1, 2, 3) : 0x01010101u;
          SetPix(*roi, 0, 0, a);
          SetPix(*roi, 3, 2, b);
          landed = {{{2, 1}, a}, {{5, 3}, b}};
        } else {
          ASSERT_EQ(roi->PixelFormat(), bl32RGB);
          EXPECT_EQ(Pix(*roi, 1, 1), 0u);  // starts transparent
          roi->SetPixels_bl32RGB(0, 0, TRGBA{10, 20, 30, 255});
          roi->SetPixels_bl32RGB(3, 2, TRGBA{200, 100, 50, 255});
          roi->SetPixels_bl32RGB(1, 1, TRGBA{99, 99, 99, 0});  // transparent: leaves the source
          const TRGB first{10, 20, 30}, second{200, 100, 50};
          if (format == bl8g) {
            landed = {{{2, 1}, Converted(first, bl8g)}, {{5, 3}, Converted(second, bl8g)}};
          } else {
            landed = {{{2, 1}, Rgb(30, 20, 10)}, {{5, 3}, Rgb(50, 100, 200)}};
          }
        }
      }
      for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x) {
          uint64_t want = Tag(x, y, src->BitCount());
          for (auto& [p, v] : landed)
            if (p.X == x && p.Y == y) want = v;
          uint64_t got = Pix(*src, x, y);
          // The blend writes alpha to where the target keeps it, not to the
          // fourth byte of a bl32RGB target with a separate channel.
          if (compositing && format == bl32RGB) {
            got &= 0xFFFFFF;
            want &= 0xFFFFFF;
          }
          ASSERT_EQ(got, want) << x << "," << y;
        }
      EXPECT_EQ(src->AlphaChannelOpt(), nullptr);
    }
  }
}

// Half transparent pixels follow the "over" rule; the source's own alpha
// goes into the rule and comes out of it.
TEST_F(BitmapTest, CompositingRegionBlendsOverTheSource) {
  auto src = std::make_unique<TBLBitmap>(4, 4, static_cast<TColor>(0x000000), 255);  // black
  src->AlphaChannel()->Fill(255);
  src->SetAlpha(3, 3, 0);
  {
    auto roi = src->CreateROIBitmap(TRect{3, 3, 0, 0}, blNull, true);  // ordered first
    ASSERT_EQ(roi->Width(), 4);
    roi->SetPixels_bl32RGB(1, 1, TRGBA{255, 255, 255, 128});
    roi->SetPixels_bl32RGB(3, 3, TRGBA{0, 0, 200, 64});
    EXPECT_EQ(roi->GetAlpha(1, 1), 128);  // alpha on the copy is its fourth byte
  }
  EXPECT_EQ(src->GetPixels(1, 1), (TRGB{128, 128, 128}));
  EXPECT_EQ(src->GetAlpha(1, 1), 255);
  // Over a transparent pixel the colour is the source's own, alpha 64.
  EXPECT_EQ(src->GetPixels(3, 3), (TRGB{0, 0, 200}));
  EXPECT_EQ(src->GetAlpha(3, 3), 64);
  EXPECT_EQ(src->GetPixels(0, 0), (TRGB{0, 0, 0}));
}

TEST_F(BitmapTest, RegionCopyCarriesAlphaAndConversionsBack) {
  // Alpha edited on a plain region goes back with the pixels.
  auto src = Painted(5, 5, bl24RGB);
  src->AlphaChannel()->Fill(255);
  {
    auto roi = src->CreateROIBitmap(TRect{1, 1, 2, 2}, blNull, false);
    roi->SetAlpha(0, 0, 40);
  }
  EXPECT_EQ(src->GetAlpha(1, 1), 40);
  EXPECT_EQ(src->GetAlpha(2, 2), 255);
  EXPECT_EQ(src->GetAlpha(0, 0), 255);

  // A region in another format is converted back; a palette source gets
  // the nearest colours of its own palette (not indices of a new one).
  auto pal = Painted(4, 3, bl8p);
  for (int32_t i = 0; i < 256; ++i) pal->SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  {
    auto roi = pal->CreateROIBitmap(TRect{0, 0, 3, 2}, bl24RGB, false);
    ASSERT_EQ(roi->PixelFormat(), bl24RGB);
    roi->SetPixels_bl24RGB(1, 1, TRGB{7, 248, 3});  // entry 7 exactly
    roi->SetPixels_bl24RGB(2, 1, TRGB{101, 153, 51});  // nearest: entry 102
  }
  EXPECT_EQ(pal->GetPixels_bl8(1, 1), 7);
  EXPECT_EQ(pal->GetPixels_bl8(2, 1), 102);
  EXPECT_EQ(pal->GetPixels_bl8(0, 0), Tag(0, 0, 8));
  EXPECT_EQ(pal->GetPixels_bl8(3, 2), Tag(3, 2, 8));
  EXPECT_EQ(pal->GetPalette(102), (TRGB{102, 153, 51}));

  // A gray region of a colour image comes back gray.
  auto rgb = std::make_unique<TBLBitmap>(3, 3, static_cast<TColor>(0x0000FF), 255);
  {
    auto roi = rgb->CreateROIBitmap(TRect{0, 0, 0, 0}, bl8g, false);
    ASSERT_EQ(roi->PixelFormat(), bl8g);
    roi->SetPixels_bl8(0, 0, 200);
  }
  EXPECT_EQ(rgb->GetPixels(0, 0), (TRGB{200, 200, 200}));
  EXPECT_EQ(rgb->GetPixels(1, 0), (TRGB{0, 0, 255}));
}

TEST_F(BitmapTest, RegionReachingOutsideWritesOnlyTheInsidePart) {
  auto src = Painted(4, 4, bl8g);
  {
    auto roi = src->CreateROIBitmap(TRect{-2, -2, 1, 1}, blNull, false);
    ASSERT_EQ(roi->Width(), 4);
    EXPECT_EQ(Pix(*roi, 0, 0), 0u);
    EXPECT_EQ(Pix(*roi, 2, 2), Tag(0, 0, 8));
    roi->Fill(200);
  }
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Pix(*src, x, y), x < 2 && y < 2 ? 200u : Tag(x, y, 8));
}

// Whichever goes first cuts the link: a copy that outlives its source
// writes nothing (and touches no freed memory).
TEST_F(BitmapTest, RegionCopyOutlivingItsSourceWritesNothing) {
  auto src = Painted(4, 4, bl24RGB);
  auto first = src->CreateROIBitmap(TRect{0, 0, 1, 1}, blNull, false);
  auto second = src->CreateROIBitmap(TRect{1, 1, 2, 2}, blNull, true);
  auto inner = first->CreateROIBitmap(TRect{0, 0, 0, 0}, blNull, false);
  second->Fill(TRGBA{1, 2, 3, 255});
  src.reset();
  second.reset();
  // The middle copy still takes its own copy's write-back.
  SetPix(*inner, 0, 0, Rgb(9, 9, 9));
  inner.reset();
  EXPECT_EQ(Pix(*first, 0, 0), Rgb(9, 9, 9));
  first.reset();

  // Copies freed before the source, in either order, both land.
  auto again = Painted(4, 4, bl8g);
  auto a = again->CreateROIBitmap(TRect{0, 0, 0, 0}, blNull, false);
  auto b = again->CreateROIBitmap(TRect{3, 3, 3, 3}, blNull, false);
  SetPix(*a, 0, 0, 1);
  SetPix(*b, 0, 0, 2);
  b.reset();
  a.reset();
  EXPECT_EQ(Pix(*again, 0, 0), 1u);
  EXPECT_EQ(Pix(*again, 3, 3), 2u);
}

// ---- Canvas size

struct ResizeCase {
  int32_t OldW, OldH, NewW, NewH;
  TBLHAlign H;
  TBLVAlign V;
  int32_t Dx, Dy;
};

TEST_F(BitmapTest, ResizePlacesTheOldImageByAlignment) {
  const ResizeCase cases[] = {
      {100, 100, 200, 100, blhCenter, blvTop, 50, 0},    {100, 100, 200, 100, blhRight, blvTop, 100, 0},
      {100, 100, 200, 100, blhLeft, blvTop, 0, 0},       {100, 100, 50, 100, blhCenter, blvTop, -25, 0},
      {100, 100, 50, 100, blhRight, blvTop, -50, 0},     {100, 100, 50, 100, blhLeft, blvTop, 0, 0},
      {100, 100, 100, 160, blhLeft, blvBottom, 0, 60},   {100, 100, 100, 160, blhLeft, blvCenter, 0, 30},
      {100, 100, 100, 40, blhLeft, blvBottom, 0, -60},   {100, 100, 100, 40, blhLeft, blvCenter, 0, -30},
      {100, 100, 60, 140, blhRight, blvCenter, -40, 20}, {100, 100, 141, 59, blhCenter, blvBottom, 20, -41},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.NewW << " x " << c.NewH << " align " << int(c.H) << "," << int(c.V));
    auto b = Painted(c.OldW, c.OldH, bl24RGB);
    b->Resize(c.NewW, c.NewH, 0x123456, 255, c.H, c.V);
    ASSERT_EQ(b->Width(), c.NewW);
    ASSERT_EQ(b->Height(), c.NewH);
    EXPECT_EQ(CheckPlaced(*b, c.OldW, c.OldH, c.Dx, c.Dy, Rgb(0x56, 0x34, 0x12)), "");
    EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  }
}

TEST_F(BitmapTest, ResizeNewAreaAlpha) {
  // 0x1FFFFFFF: the new area is transparent, the old alpha stays.
  auto b = Painted(4, 3, bl24RGB);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) b->SetAlpha(x, y, uint8_t(10 * x + y + 1));
  b->Resize(8, 5, blWhiteTransparent, 255, blhCenter, blvBottom);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      const bool old = x >= 2 && x < 6 && y >= 2;
      EXPECT_EQ(b->GetAlpha(x, y), old ? 10 * (x - 2) + (y - 2) + 1 : 0) << x << "," << y;
    }
  EXPECT_FALSE(b->AlphaChannelOpt()->Full());

  // Without alpha: created, opaque over the old image.
  auto c = Painted(4, 3, bl8g);
  c->Resize(5, 3, blWhiteTransparent, 255, blhLeft, blvTop);
  ASSERT_NE(c->AlphaChannelOpt(), nullptr);
  EXPECT_EQ(c->GetAlpha(3, 2), 255);
  EXPECT_EQ(c->GetAlpha(4, 0), 0);
  EXPECT_EQ(CheckPlaced(*c, 4, 3, 0, 0, 255), "");

  // FillAlpha below 255 only makes a channel when the canvas grows; an
  // opaque channel that grows opaque stays Full.
  auto d = Painted(4, 3, bl24RGB);
  d->Resize(2, 3, 0.0, 100, blhLeft, blvTop);
  EXPECT_EQ(d->AlphaChannelOpt(), nullptr);
  d->Resize(3, 3, 0.0, 100, blhLeft, blvTop);
  EXPECT_EQ(d->GetAlpha(2, 1), 100);
  EXPECT_EQ(d->GetAlpha(1, 1), 255);
  EXPECT_FALSE(d->AlphaChannelOpt()->Full());
  auto e = Painted(4, 3, bl24RGB);
  e->AlphaChannel()->Fill(255);
  ASSERT_TRUE(e->AlphaChannelOpt()->Full());
  e->Resize(6, 6, 0.0, 255, blhCenter, blvCenter);
  EXPECT_TRUE(e->AlphaChannelOpt()->Full());
  EXPECT_EQ(e->GetAlpha(0, 0), 255);
}

TEST_F(BitmapTest, ResizeRefusesNegativeSizes) {
  auto b = Painted(4, 3, bl8g);
  EXPECT_EQ(MessageOf([&] { b->Resize(-1, 3, 0.0, 255, blhLeft, blvTop); }), "Invalid size");
  EXPECT_EQ(MessageOf([&] { b->Resize(4, -3, 0.0, 255, blhLeft, blvTop); }), "Invalid size");
  // The sides form: checked before anything changes.
  EXPECT_EQ(MessageOf([&] { b->Resize(0, 0, -10, 0, 0.0, 255); }), "Invalid size");
  EXPECT_EQ(MessageOf([&] { b->Resize(-9, 0, 2, 0, 0.0, 255); }), "Invalid size");
  EXPECT_EQ(MessageOf([&] { b->Resize(0, 0, INT32_MAX, 0, 0.0, 255); }), "Invalid size");
  EXPECT_EQ(CheckPlaced(*b, 4, 3, 0, 0, 0), "");
  EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  // An integer background picks the size form, not the sides form.
  b->Resize(6, 3, 0, 255, blhRight, blvTop);
  EXPECT_EQ(CheckPlaced(*b, 4, 3, 2, 0, 0), "");
}

TEST_F(BitmapTest, ResizeBySides) {
  struct Case {
    int32_t L, T, R, B;
    int32_t W, H, Dx, Dy;
  } cases[] = {
      {2, 1, 3, 0, 9, 4, 2, 1},      {-1, 0, -1, 0, 2, 3, -1, 0}, {0, -2, 0, 1, 4, 2, 0, -2},
      {1, 1, 1, 1, 6, 5, 1, 1},      {0, 0, 0, 0, 4, 3, 0, 0},    {-5, 0, 3, 0, 2, 3, 99, 99},
      {0, -3, 0, 2, 4, 2, 99, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.L << "," << c.T << "," << c.R << "," << c.B);
    auto b = Painted(4, 3, bl24RGB);
    b->Resize(c.L, c.T, c.R, c.B, 0x00FF00, 255);
    ASSERT_EQ(b->Width(), c.W);
    ASSERT_EQ(b->Height(), c.H);
    // Dx 99: everything was cut away, only new area remains.
    EXPECT_EQ(CheckPlaced(*b, c.Dx == 99 ? 0 : 4, 3, c.Dx, c.Dy, Rgb(0, 0xFF, 0)), "");
    EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  }
  // FillAlpha below 255 makes the channel; new sides get it.
  auto b = Painted(2, 2, bl8g);
  b->Resize(1, 0, 0, 1, 0.0, 0);
  EXPECT_EQ(b->GetAlpha(0, 0), 0);
  EXPECT_EQ(b->GetAlpha(1, 0), 255);
  EXPECT_EQ(b->GetAlpha(1, 2), 0);
}

// ---- Regions, flips

TEST_F(BitmapTest, MoveRegion) {
  auto b = Painted(6, 4, bl8g);
  b->MoveRegion(1, 1, 2, 2, 3, 0, 9, true);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      uint64_t want = Tag(x, y, 8);
      if (x >= 1 && x <= 2 && y >= 1 && y <= 2) want = 9;
      if (x >= 3 && x <= 4 && y <= 1) want = Tag(x - 2, y + 1, 8);
      ASSERT_EQ(Pix(*b, x, y), want) << x << "," << y;
    }
  // Only the part on the image moves: columns -2 and -1 have no pixels
  // and bring none along.
  UnwrittenFill unwritten(0x5A);
  auto c = Painted(6, 4, bl24RGB);
  c->MoveRegion(-2, 0, 1, 1, 2, 2, 0.0, false);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      uint64_t want = Tag(x, y, 24);
      if (x >= 4 && y >= 2) want = Tag(x - 4, y - 2, 24);
      ASSERT_EQ(Pix(*c, x, y), want) << x << "," << y;
    }
  // A destination partly off the image keeps what lands on it; the alpha
  // channel does not move.
  auto d = Painted(4, 4, bl8g);
  d->AlphaChannel()->Fill(50);
  d->MoveRegion(0, 0, 1, 1, -1, 3, 0, false);
  EXPECT_EQ(Pix(*d, 0, 3), Tag(1, 0, 8));
  EXPECT_EQ(Pix(*d, 1, 3), Tag(1, 3, 8));
  EXPECT_EQ(d->GetAlpha(0, 3), 50);
}

TEST_F(BitmapTest, Flip) {
  for (TBLPixelFormat f : {bl1g, bl24RGB, bl48RGB}) {
    auto b = Painted(5, 3, f);
    b->Flip(fdNone);
    EXPECT_FALSE(b->Modified());
    b->Flip(fdHorizontal);
    EXPECT_TRUE(b->Modified());
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(Pix(*b, x, 1), Tag(4 - x, 1, b->BitCount()));
    b->Flip(fdVertical);
    EXPECT_EQ(Pix(*b, 0, 0), Tag(4, 2, b->BitCount()));
  }
}

// ---- Crops

TEST_F(BitmapTest, CropReachingOutsideFillsTheRest) {
  // The example of the -10 corner: the image's top-left quarter at the
  // bottom right, red elsewhere, alpha 255 outside the image.
  auto b = Painted(30, 30, bl24RGB);
  b->AlphaChannel()->Fill(77);
  b->Crop(-10, -10, 9, 9, vcl::clRed);
  ASSERT_EQ(b->Width(), 20);
  ASSERT_EQ(b->Height(), 20);
  EXPECT_EQ(CheckPlaced(*b, 10, 10, 10, 10, Rgb(255, 0, 0)), "");
  ASSERT_NE(b->AlphaChannelOpt(), nullptr);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(b->GetAlpha(x, y), x >= 10 && y >= 10 ? 77 : 255) << x << "," << y;

  // 0x1FFFFFFF: zeros under alpha 0 outside, never memory as it came; a
  // channel is made for that when the image had none.
  UnwrittenFill unwritten(0x5A);
  for (TBLPixelFormat f : {bl24RGB, bl8g, bl32RGB, bl16g}) {
    SCOPED_TRACE(int(f));
    auto t = Painted(6, 6, f);
    t->Crop(4, -2, 7, 2, 0x1FFFFFFF);
    ASSERT_EQ(t->Width(), 4);
    ASSERT_EQ(t->Height(), 5);
    EXPECT_EQ(CheckPlaced(*t, 6, 6, -4, 2, 0), "");
    ASSERT_NE(t->AlphaChannelOpt(), nullptr);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 4; ++x) ASSERT_EQ(t->GetAlpha(x, y), x < 2 && y >= 2 ? 255 : 0) << x << "," << y;
  }
  // Wholly outside: nothing but fill.
  auto o = Painted(6, 6, bl24RGB);
  o->Crop(50, 50, 53, 52, vcl::clRed);
  ASSERT_EQ(o->Width(), 4);
  EXPECT_EQ(CheckPlaced(*o, 0, 0, 0, 0, Rgb(255, 0, 0)), "");
}

TEST_F(BitmapTest, CropInsideKeepsFormatPaletteAndAlpha) {
  for (TBLPixelFormat f : bitmaptest::kAllFormats) {
    SCOPED_TRACE(int(f));
    auto b = Painted(11, 7, f);
    if (f == bl8p) b->SetPalette(5, TRGB{1, 2, 3});
    b->Crop(TRect{3, 2, 9, 4}, vcl::clRed);
    ASSERT_EQ(b->Width(), 7);
    ASSERT_EQ(b->Height(), 3);
    EXPECT_EQ(b->PixelFormat(), f);
    EXPECT_EQ(CheckPlaced(*b, 11, 7, -3, -2, 0), "");
    if (f == bl8p) {
      EXPECT_EQ(b->GetPalette(5), (TRGB{1, 2, 3}));
    }
    EXPECT_EQ(b->AlphaChannelOpt(), nullptr);
  }
  auto a = Painted(6, 6, bl24RGB);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) a->SetAlpha(x, y, uint8_t(x * 6 + y));
  a->Crop(1, 2, 3, 5, 0x1FFFFFFF);
  EXPECT_EQ(a->GetAlpha(0, 0), 8);
  EXPECT_EQ(a->GetAlpha(2, 3), 23);
  // Inverted rectangles and the whole image do nothing.
  auto n = Painted(6, 6, bl8g);
  n->Crop(3, 0, 2, 5, 0);
  n->Crop(0, 4, 5, 3, 0);
  n->Crop(0, 0, 5, 5, 0);
  EXPECT_FALSE(n->Modified());
  EXPECT_EQ(CheckPlaced(*n, 6, 6, 0, 0, 0), "");
}

TEST_F(BitmapTest, CropToAlphaAndToContent) {
  auto b = Painted(10, 10, bl24RGB);
  b->AlphaChannel()->Fill(0);
  for (int32_t y = 2; y <= 7; ++y)
    for (int32_t x = 3; x <= 5; ++x) b->SetAlpha(x, y, 200);
  b->SetAlpha(0, 0, 20);  // at or below MaxAlpha: not content
  TRect r;
  ASSERT_TRUE(b->CropAlpha(r, 20));
  EXPECT_EQ(r, (TRect{3, 2, 5, 7}));
  EXPECT_EQ(CheckPlaced(*b, 10, 10, -3, -2, 0), "");
  EXPECT_EQ(b->GetAlpha(0, 0), 200);
  auto clear = Painted(4, 4, bl24RGB);
  clear->AlphaChannel()->Fill(0);
  clear->SetModified(false);
  EXPECT_FALSE(clear->CropAlpha(0));
  EXPECT_EQ(clear->Width(), 4);
  EXPECT_FALSE(clear->Modified());

  // Content: what differs from white.
  TBLBitmap page(12, 9, static_cast<TColor>(0xFFFFFF), 255);
  page.FillRect(4, 3, 6, 7, 0x000000);
  const TRect found = page.AutoCrop(10, vcl::clWhite, 0);
  EXPECT_EQ(found, (TRect{4, 3, 6, 7}));
  EXPECT_EQ(page.Width(), 3);
  EXPECT_EQ(page.Height(), 5);
  EXPECT_EQ(page.GetPixels(1, 1), (TRGB{0, 0, 0}));
  // All background: nothing to crop to.
  TBLBitmap blank(5, 5, static_cast<TColor>(0xFFFFFF), 255);
  EXPECT_LT(blank.AutoCrop(10, vcl::clWhite, 0).Right, 0);
  EXPECT_EQ(blank.Width(), 5);
  // 0x1FFFFFFF: by the alpha above Tolerance.
  auto alpha = Painted(6, 6, bl8g);
  alpha->AlphaChannel()->Fill(5);
  alpha->SetAlpha(4, 1, 90);
  EXPECT_EQ(alpha->AutoCrop(5, 0x1FFFFFFF, 0), (TRect{4, 1, 4, 1}));
  EXPECT_EQ(Pix(*alpha, 0, 0), Tag(4, 1, 8));
}

// ---- Rotation

TEST_F(BitmapTest, QuarterTurnsWithSmoothingAreExact) {
  for (TBLPixelFormat f : {bl24RGB, bl1g}) {
    for (double angle : {90.0, -90.0, 450.0, 180.0}) {
      SCOPED_TRACE(testing::Message() << int(f) << " " << angle);
      auto b = Painted(5, 3, f);
      b->RotateEx(angle, blrBilinear, 0, nullptr, nullptr);
      auto want = Painted(5, 3, f);
      RotateBitmap(*want, angle, true, TRGB{}, nullptr, nullptr);
      ASSERT_EQ(b->Width(), want->Width());
      ASSERT_EQ(b->Height(), want->Height());
      EXPECT_EQ(b->Width(), std::fmod(std::abs(angle), 180.0) == 0 ? 5 : 3);
      for (int32_t y = 0; y < b->Height(); ++y)
        for (int32_t x = 0; x < b->Width(); ++x) ASSERT_EQ(Pix(*b, x, y), Pix(*want, x, y));
      EXPECT_TRUE(b->Modified());
    }
  }
  auto same = Painted(5, 3, bl24RGB);
  same->Rotate(0, blrBilinear, 0);
  EXPECT_FALSE(same->Modified());
}

// Which engine turns the image: compared with the engine run directly.
TEST_F(BitmapTest, RotationRouting) {
  enum Engine { Smooth, Shears, General };
  struct Case {
    TBLPixelFormat Format;
    double Angle;
    TBLAntialiasMode Mode;
    Engine Expected;
  } cases[] = {
      {bl24RGB, 30, blrBilinear, Smooth},  {bl24RGB, 30.5, blrBicubic, Smooth}, {bl24RGB, 90.5, blrBilinear, Smooth},
      {bl24RGB, 30, blrFast, Shears},      {bl24RGB, 270, blrBicubic, Shears},  {bl1g, 30, blrBilinear, Shears},
      {bl24RGB, 30, blrNone, General},     {bl8g, 30, blrBilinear, General},    {bl48RGB, 45, blrFast, General},
      {bl1g, 30, blrNone, General},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Format) << " " << c.Angle << " mode " << int(c.Mode));
    auto b = Painted(9, 6, c.Format);
    b->RotateEx(c.Angle, c.Mode, 0x0000FF, nullptr, nullptr);
    auto want = Painted(9, 6, c.Format);
    TPelmoraProc proc(nullptr);
    proc.SetAttachedBitmap(want.get());
    switch (c.Expected) {
      case Smooth: proc.RotateAntialias(c.Angle, c.Mode, 0x0000FF); break;
      case Shears: RotateBitmap(*want, c.Angle, true, TRGB{0, 0, 255}, nullptr, nullptr); break;
      case General: proc.Rotate(c.Angle, 0x0000FF); break;
    }
    ASSERT_EQ(b->Width(), want->Width());
    ASSERT_EQ(b->Height(), want->Height());
    for (int32_t y = 0; y < b->Height(); ++y)
      for (int32_t x = 0; x < b->Width(); ++x) ASSERT_EQ(Pix(*b, x, y), Pix(*want, x, y)) << x << "," << y;
  }
}

TEST_F(BitmapTest, RotationTurnsAlphaAlongWithTransparentCorners) {
  // 0x1FFFFFFF makes a channel: opaque where the image lands, clear in
  // the uncovered corners.
  for (TBLAntialiasMode mode : {blrNone, blrFast, blrBilinear}) {
    SCOPED_TRACE(int(mode));
    auto b = Painted(20, 10, bl24RGB);
    b->RotateEx(30, mode, 0x1FFFFFFF, nullptr, nullptr);
    ASSERT_NE(b->AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b->AlphaChannelOpt()->Width(), b->Width());
    EXPECT_EQ(b->AlphaChannelOpt()->Height(), b->Height());
    EXPECT_EQ(b->GetAlpha(0, 0), 0);
    EXPECT_EQ(b->GetAlpha(b->Width() / 2, b->Height() / 2), 255);
  }
  // Progress reaches the caller's handler with the caller's Sender.
  auto p = Painted(20, 10, bl24RGB);
  vcl::TObject sender;
  int32_t calls = 0;
  bool rightSender = true;
  p->RotateEx(
      30, blrBilinear, 0,
      [&](vcl::TObject* Sender, int32_t) {
        ++calls;
        rightSender = rightSender && Sender == &sender;
      },
      &sender);
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(rightSender);
}

// ---- Resampling

TEST_F(BitmapTest, ResampleSizes) {
  auto b = Painted(100, 80, bl24RGB);
  b->Resample(50, -1, rfNone, false, false);
  EXPECT_EQ(b->Width(), 50);
  EXPECT_EQ(b->Height(), 40);
  // ShrinkOnly leaves a growth alone but still reports a change.
  b->SetModified(false);
  b->Resample(200, -1, rfFastLinear, false, true);
  EXPECT_EQ(b->Width(), 50);
  EXPECT_TRUE(b->Modified());
  b->Resample(20, 30, rfNone, false, true);  // both smaller
  EXPECT_EQ(b->Width(), 20);
  EXPECT_EQ(b->Height(), 30);
  b->Resample(100, 100, rfNone, true, false);  // fitted into the box
  EXPECT_EQ(b->Width(), 67);
  EXPECT_EQ(b->Height(), 100);
  b->Resample(1.5, rfNone);
  EXPECT_EQ(b->Width(), 100);  // 100.5 to even
  EXPECT_EQ(b->Height(), 150);
  b->SetModified(false);
  b->Resample(0.0, rfNone);
  b->Resample(100, 150, rfNone, false, false);
  EXPECT_FALSE(b->Modified());
  TBLBitmap empty;
  empty.Resample(10, 10, rfNone, false, false);
  empty.Resample(2.0, rfNone);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.Modified());
}

// ---- Cached display bitmap

TEST_F(BitmapTest, TempBitmapIsCachedPerIdAndSize) {
  auto b = std::make_unique<TBLBitmap>(100, 80, static_cast<TColor>(0x0000FF), 255);
  vcl::TBitmap* t = b->GetAsTempBitmap(1, 0, 0, 0.5);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Width(), 50);
  EXPECT_EQ(t->Height(), 40);
  EXPECT_EQ(t->PixelFormat(), vcl::pf24bit);
  EXPECT_EQ(b->GetAsTempBitmap(1, 0, 0, 0.5), t);
  // The box caps the scaled size (fitted, enlarging up to the box).
  t = b->GetAsTempBitmap(1, 60, 60, 1.0);
  EXPECT_EQ(t->Width(), 60);
  EXPECT_EQ(t->Height(), 48);
  t = b->GetAsTempBitmap(1, 150, 150, 2.0);
  EXPECT_EQ(t->Width(), 150);
  EXPECT_EQ(t->Height(), 120);
  t = b->GetAsTempBitmap(1, 150, 150, 0.25);
  EXPECT_EQ(t->Width(), 25);
  // Another ID makes a new one at the own size.
  b->FillRect(0, 0, 99, 79, 0x00FF00);
  t = b->GetAsTempBitmap(2, 0, 0, 1.0);
  EXPECT_EQ(t->Width(), 100);
  const auto* row = static_cast<const uint8_t*>(t->ScanLine(3));
  EXPECT_EQ(row[3 * 5 + 1], 255);
  EXPECT_EQ(row[3 * 5 + 2], 0);
}

// ---- Processing component roads

TEST_F(BitmapTest, JoinUsesThisBitmapForAMissingSource) {
  auto b = Painted(4, 3, bl24RGB);
  auto other = std::make_unique<TBLBitmap>(2, 3, static_cast<TColor>(0x00FF00), 255);
  EXPECT_EQ(b->JoinBitmaps(nullptr, other.get(), false, 0, false, 0.99, false, 1.0), 0);
  ASSERT_EQ(b->Width(), 6);
  ASSERT_EQ(b->Height(), 3);
  EXPECT_EQ(Pix(*b, 3, 2), Tag(3, 2, 24));
  EXPECT_EQ(Pix(*b, 5, 2), Rgb(0, 255, 0));
  // This bitmap on both sides.
  auto twice = Painted(3, 2, bl24RGB);
  twice->JoinBitmaps(twice.get(), nullptr, true, 0, false, 0.99, false, 1.0);
  ASSERT_EQ(twice->Height(), 4);
  EXPECT_EQ(Pix(*twice, 2, 3), Tag(2, 1, 24));
  // Two other bitmaps, directly.
  auto joined = std::make_unique<TBLBitmap>();
  joined->JoinBitmaps(other.get(), b.get(), false, 0, false, 0.99, false, 1.0);
  EXPECT_EQ(joined->Width(), 8);
  EXPECT_TRUE(joined->Modified());
}

TEST_F(BitmapTest, RotatedAndPerspectiveCropsGoToTheProcessingComponent) {
  auto b = Painted(12, 10, bl24RGB);
  auto want = Painted(12, 10, bl24RGB);
  b->Crop(TRect{2, 2, 8, 6}, 20.0, blrBilinear);
  TPelmoraProc proc(nullptr);
  proc.SetAttachedBitmap(want.get());
  proc.CropRotated(TRect{2, 2, 8, 6}, 20.0, blrBilinear);
  ASSERT_EQ(b->Width(), want->Width());
  ASSERT_EQ(b->Height(), want->Height());
  EXPECT_EQ(Pix(*b, 1, 1), Pix(*want, 1, 1));
  EXPECT_TRUE(b->Modified());

  const TDPoint quad[4] = {{1, 1}, {9, 2}, {10, 8}, {0, 7}};
  auto c = Painted(12, 10, bl24RGB);
  auto cw = Painted(12, 10, bl24RGB);
  c->Crop(std::span<const TDPoint>(quad));
  proc.SetAttachedBitmap(cw.get());
  proc.CropPerspective(quad);
  ASSERT_EQ(c->Width(), cw->Width());
  EXPECT_EQ(Pix(*c, 2, 2), Pix(*cw, 2, 2));
  // Fewer than four corners name no quadrilateral.
  auto d = Painted(12, 10, bl24RGB);
  d->Crop(std::span<const TDPoint>(quad, 3));
  EXPECT_EQ(d->Width(), 12);
  EXPECT_FALSE(d->Modified());
}

}  // namespace
