// The format converter: every source format to every target the bridge
// asks for, on small random pictures, against a per-pixel reference of
// the documented arithmetic; refused pairs; rectangles and strides; the
// palette object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "tests/platform/wic_test_support.h"

namespace {

using namespace wic;
using wictest::Bytes;
using wictest::TMemorySource;

// Checks the format converter against a slow model that works one pixel at a time. Pixel widens a
// source pixel to 16-bit straight RGBA, Expected turns that into target bytes, and the first test
// compares the result with the converter's output for the pairs in the two tables. The Name
// strings pick the branches in both functions, and CMYK is the fall-through in each, so a format
// added to a table needs its own branch. The later tests cover same-format copies, palettes,
// refused pairs, rectangles, buffer limits and the palette object.
struct TFormat {
  const char* Name;
  const GUID* Guid;
  uint32_t Bits;
};

// Holds four formats that Targets lacks: the two indexed ones, 32bppRGBA and 64bppRGBA. Bits sizes
// the random rows, so it has to agree with the byte offsets that Pixel uses for the same name.
const TFormat Sources[] = {
    {"BlackWhite", &GUID_WICPixelFormatBlackWhite, 1},   {"1bppIndexed", &GUID_WICPixelFormat1bppIndexed, 1},
    {"8bppIndexed", &GUID_WICPixelFormat8bppIndexed, 8}, {"8bppGray", &GUID_WICPixelFormat8bppGray, 8},
    {"16bppGray", &GUID_WICPixelFormat16bppGray, 16},    {"24bppBGR", &GUID_WICPixelFormat24bppBGR, 24},
    {"32bppBGR", &GUID_WICPixelFormat32bppBGR, 32},      {"32bppBGRA", &GUID_WICPixelFormat32bppBGRA, 32},
    {"32bppPBGRA", &GUID_WICPixelFormat32bppPBGRA, 32},  {"32bppRGBA", &GUID_WICPixelFormat32bppRGBA, 32},
    {"48bppRGB", &GUID_WICPixelFormat48bppRGB, 48},      {"64bppRGBA", &GUID_WICPixelFormat64bppRGBA, 64},
    {"32bppCMYK", &GUID_WICPixelFormat32bppCMYK, 32},
};

const TFormat Targets[] = {
    {"24bppBGR", &GUID_WICPixelFormat24bppBGR, 24},     {"32bppBGRA", &GUID_WICPixelFormat32bppBGRA, 32},
    {"32bppBGR", &GUID_WICPixelFormat32bppBGR, 32},     {"BlackWhite", &GUID_WICPixelFormatBlackWhite, 1},
    {"8bppGray", &GUID_WICPixelFormat8bppGray, 8},      {"16bppGray", &GUID_WICPixelFormat16bppGray, 16},
    {"48bppRGB", &GUID_WICPixelFormat48bppRGB, 48},     {"32bppCMYK", &GUID_WICPixelFormat32bppCMYK, 32},
    {"32bppPBGRA", &GUID_WICPixelFormat32bppPBGRA, 32},
};

// The common form between the two halves of the model. Alpha is straight, not multiplied in, and
// 8-bit channels enter times 257, which maps 255 to exactly 65535.
struct TRgba {
  double R, G, B, A;  // 0..65535
};

// The leftmost pixel sits in the highest bit: in 0xA5 (10100101) X = 0 gives 1, X = 1 gives 0 and
// X = 7 gives 1.
int Bit(const Bytes& Row, uint32_t X) { return (Row[X / 8] >> (7 - X % 8)) & 1; }
double U16(const uint8_t* P) { return P[0] | P[1] << 8; }

// One source pixel as 16-bit straight RGBA, written plainly per format.
TRgba Pixel(const std::string& F, const Bytes& Row, uint32_t X, const std::vector<uint32_t>& Palette) {
  auto color = [&](uint32_t I) {
    // An index past the palette reads as opaque black. With 200 colours and random 8-bit indices,
    // the values 200 to 255 end up here.
    if (I >= Palette.size()) return TRgba{0, 0, 0, 65535};
    const uint32_t c = Palette[I];
    // Palette entries are ARGB with alpha in the top byte, so 0x80FFFFFF becomes white with alpha
    // 128 * 257 = 32896.
    return TRgba{((c >> 16) & 255) * 257.0, ((c >> 8) & 255) * 257.0, (c & 255) * 257.0, (c >> 24) * 257.0};
  };
  const uint8_t* p4 = &Row[4 * X];
  if (F == "BlackWhite") return Bit(Row, X) ? TRgba{65535, 65535, 65535, 65535} : TRgba{0, 0, 0, 65535};
  if (F == "1bppIndexed") return color(Bit(Row, X));
  if (F == "8bppIndexed") return color(Row[X]);
  if (F == "8bppGray") return {Row[X] * 257.0, Row[X] * 257.0, Row[X] * 257.0, 65535};
  if (F == "16bppGray") return {U16(&Row[2 * X]), U16(&Row[2 * X]), U16(&Row[2 * X]), 65535};
  if (F == "24bppBGR") return {Row[3 * X + 2] * 257.0, Row[3 * X + 1] * 257.0, Row[3 * X] * 257.0, 65535};
  if (F == "32bppBGR") return {p4[2] * 257.0, p4[1] * 257.0, p4[0] * 257.0, 65535};
  if (F == "32bppBGRA") return {p4[2] * 257.0, p4[1] * 257.0, p4[0] * 257.0, p4[3] * 257.0};
  if (F == "32bppRGBA") return {p4[0] * 257.0, p4[1] * 257.0, p4[2] * 257.0, p4[3] * 257.0};
  if (F == "32bppPBGRA") {
    const double a = p4[3];
    // Divides the alpha out and rounds to 8 bits before widening, so the order of rounding is part
    // of the rule. With alpha 40, a byte of 10 gives 63.75, then 64, then 16448. Random bytes can
    // exceed their alpha, as 100 with alpha 50 does (510), hence the cap at 255; zero alpha gives
    // black instead of a division by zero.
    auto s = [a](double C) { return a == 0 ? 0.0 : std::min(255.0, double(std::lround(C * 255 / a))) * 257; };
    return {s(p4[2]), s(p4[1]), s(p4[0]), a * 257};
  }
  if (F == "48bppRGB") return {U16(&Row[6 * X]), U16(&Row[6 * X + 2]), U16(&Row[6 * X + 4]), 65535};
  if (F == "64bppRGBA") return {U16(&Row[8 * X]), U16(&Row[8 * X + 2]), U16(&Row[8 * X + 4]), U16(&Row[8 * X + 6])};
  // 32bppCMYK: each byte is 255 - ink.
  auto c = [&](double V) { return double(std::lround(V * p4[3] / 255.0)) * 257; };
  // The bytes hold 255 minus ink, so a channel is simply its byte times the fourth byte over 255:
  // 200 with 128 gives 100.39, rounded to 100 and widened to 25700. CMYK has no alpha, so the
  // pixel is opaque.
  return {c(p4[0]), c(p4[1]), c(p4[2]), 65535};
}

// Undoes the widening by 257 exactly. Genuine 16-bit samples are rounded to the nearest step, not
// cut to their high byte: 385 gives 1, 386 gives 2.
long To8(double V) { return std::lround(V * 255 / 65535); }
// The weights add up to 1000, so a pixel with equal channels keeps its value. Pure red gives
// 19594.965, rounded to 19595.
long Luma(const TRgba& P) { return std::lround((299 * P.R + 587 * P.G + 114 * P.B) / 1000); }

// The target's bytes of one pixel (for BlackWhite: one byte, 0 or 1).
Bytes Expected(const std::string& T, const TRgba& P) {
  auto b = [](long V) { return uint8_t(V); };
  const long r = To8(P.R), g = To8(P.G), bl = To8(P.B), a = To8(P.A);
  if (T == "24bppBGR") return {b(bl), b(g), b(r)};
  if (T == "32bppBGRA") return {b(bl), b(g), b(r), b(a)};
  if (T == "32bppBGR") return {b(bl), b(g), b(r), 255};
  // The threshold applies to the 16-bit luma, with no dithering and alpha ignored: a grey byte of
  // 127 (32639) turns black, 128 (32896) turns white.
  if (T == "BlackWhite") return {uint8_t(Luma(P) >= 32768)};
  // Rounds twice, first the luma to 16 bits and then that to 8. Folding both into one step could
  // move a borderline value by one.
  if (T == "8bppGray") return {b(To8(double(Luma(P))))};
  if (T == "16bppGray") return {b(Luma(P) & 255), b(Luma(P) >> 8)};
  if (T == "48bppRGB") {
    // The casts lose nothing, because Pixel delivers whole numbers for every format. The bytes
    // then go out low byte first, red before blue.
    const long v[3] = {long(P.R), long(P.G), long(P.B)};
    return {b(v[0] & 255), b(v[0] >> 8), b(v[1] & 255), b(v[1] >> 8), b(v[2] & 255), b(v[2] >> 8)};
  }
  if (T == "32bppPBGRA") {
    // Multiplies the channel after its reduction to 8 bits, not the 16-bit one: 200 with alpha 128
    // gives 100.39, stored as 100.
    auto m = [a](long C) { return uint8_t(std::lround(C * a / 255.0)); };
    return {m(bl), m(g), m(r), b(a)};
  }
  // 32bppCMYK
  const long k = std::max({r, g, bl});
  // The brightest channel becomes the fourth byte and the others are scaled against it, the
  // reverse of the product in Pixel: 100 with k = 200 gives 127.5, stored as 128. Black has k = 0
  // and would divide by zero, so its colour bytes are set to 255, meaning no ink.
  auto c = [k](long C) { return k == 0 ? uint8_t(255) : uint8_t(std::lround(C * 255.0 / k)); };
  return {c(r), c(g), c(bl), b(k)};
}

Bytes Row(const Bytes& All, uint32_t Stride, uint32_t Y) {
  return Bytes(All.begin() + Stride * Y, All.begin() + Stride * (Y + 1));
}

TEST(WicConverter, EverySourceToEveryTargetMatchesTheReference) {
  auto factory = wictest::Factory();
  // A fixed seed, so a failing pixel comes back at the same place on the next run.
  std::mt19937 random(30);
  // 11 is no multiple of 8: a 1-bit row takes two bytes and leaves five bits unused, which the
  // tail check below relies on.
  const uint32_t w = 11, h = 3;
  std::vector<uint32_t> palette(200);
  for (uint32_t& c : palette) c = random();
  for (const TFormat& s : Sources) {
    const uint32_t stride = (w * s.Bits + 7) / 8;
    Bytes pixels(stride * h);
    for (uint8_t& v : pixels) v = uint8_t(random());
    // Indices past the palette's 200 colours show the missing-entry rule.
    const bool indexed = std::string(s.Name).find("Indexed") != std::string::npos;
    for (const TFormat& t : Targets) {
      // Comparing addresses is enough, since both tables point at the same GUID constants. The
      // model does not fit a plain copy: it would set the fourth byte of 32bppBGR to 255 and cap
      // premultiplied colours above their alpha.
      if (t.Guid == s.Guid) continue;  // the identity passes bytes as they are (below)
      SCOPED_TRACE(std::string(s.Name) + " -> " + t.Name);
      auto source = TComPtr<IWICBitmapSource>::Attach(
          new TMemorySource(*s.Guid, w, h, s.Bits, pixels, indexed ? palette : std::vector<uint32_t>{}));
      const uint32_t outStride = (w * t.Bits + 7) / 8;
      Bytes out;
      ASSERT_EQ(wictest::ConvertAll(factory.Get(), source.Get(), *t.Guid, outStride, out), S_OK);
      for (uint32_t y = 0; y < h; ++y) {
        const Bytes in = Row(pixels, stride, y);
        for (uint32_t x = 0; x < w; ++x) {
          const Bytes want = Expected(t.Name, Pixel(s.Name, in, x, palette));
          Bytes got;
          if (t.Bits == 1) {
            // Unpacks the bit to a byte of 0 or 1, the form in which Expected returns a BlackWhite
            // pixel.
            got = {uint8_t((out[y * outStride + x / 8] >> (7 - x % 8)) & 1)};
          } else {
            // x * Bits / 8 is a whole byte offset here, as the targets other than BlackWhite have
            // a multiple of 8 bits per pixel.
            got.assign(out.begin() + y * outStride + x * t.Bits / 8,
                       out.begin() + y * outStride + (x + 1) * t.Bits / 8);
          }
          ASSERT_EQ(got, want) << "pixel " << x << "," << y;
        }
      }
      // The tail bits of a 1-bit row are zeros.
      if (t.Bits == 1) {
        // Of 11 pixels, 8 fill the first byte and 3 the top of the second, so 0x1F covers the five
        // bits left over. The index and the mask both depend on w.
        for (uint32_t y = 0; y < h; ++y) EXPECT_EQ(out[y * outStride + 1] & 0x1F, 0);
      }
    }
  }
}

TEST(WicConverter, IdentityAndIndexedExpansionKeepBytesAndPalette) {
  auto factory = wictest::Factory();
  std::mt19937 random(7);
  for (const TFormat& s : Sources) {
    SCOPED_TRACE(s.Name);
    const uint32_t w = 13, h = 2, stride = (w * s.Bits + 7) / 8;
    Bytes pixels(stride * h);
    for (uint8_t& v : pixels) v = uint8_t(random());
    if (s.Bits == 1)  // the unused tail of each row stays clear
      for (uint32_t y = 0; y < h; ++y) pixels[y * stride + 1] &= 0xF8;
    // The palette has two colours while the 8-bit indices are random, so a same-format copy that
    // looked indices up, or refused those out of range, would fail here.
    auto source =
        TComPtr<IWICBitmapSource>::Attach(new TMemorySource(*s.Guid, w, h, s.Bits, pixels, {0xFF000000u, 0x80FFFFFFu}));
    Bytes out;
    ASSERT_EQ(wictest::ConvertAll(factory.Get(), source.Get(), *s.Guid, stride, out), S_OK);
    if (s.Bits == 1) {
      // The mask keeps the 5 pixels that a width of 13 puts in the second byte. Clearing the
      // output's tail as well means the test accepts whatever a same-format copy leaves there.
      for (uint32_t y = 0; y < h; ++y) out[y * stride + 1] &= 0xF8;
    }
    EXPECT_EQ(out, pixels);
  }
  // 1bppIndexed -> 8bppIndexed: one index per byte, the same palette.
  const std::vector<uint32_t> colors = {0xFF102030u, 0x00405060u};
  auto source = TComPtr<IWICBitmapSource>::Attach(
      new TMemorySource(GUID_WICPixelFormat1bppIndexed, 10, 1, 1, Bytes{0xA5, 0xC0}, colors));
  TComPtr<IWICFormatConverter> converter;
  ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
  ASSERT_EQ(converter->Initialize(source.Get(), GUID_WICPixelFormat8bppIndexed, WICBitmapDitherTypeNone, nullptr, 0,
                                  WICBitmapPaletteTypeCustom),
            S_OK);
  Bytes out(10);
  ASSERT_EQ(converter->CopyPixels(nullptr, 10, 10, out.data()), S_OK);
  // 0xA5 gives 1,0,1,0,0,1,0,1 and the top two bits of 0xC0 give 1,1; the other six bits lie past
  // the width of 10.
  EXPECT_EQ(out, (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));
  TComPtr<IWICPalette> palette;
  ASSERT_EQ(factory->CreatePalette(&palette), S_OK);
  ASSERT_EQ(converter->CopyPalette(palette.Get()), S_OK);
  std::vector<uint32_t> got(4);
  uint32_t actual = 0;
  ASSERT_EQ(palette->GetColors(4, got.data(), &actual), S_OK);
  // The buffer has room for four colours; actual cuts it to the number delivered, so the
  // comparison also checks the palette's length.
  got.resize(actual);
  EXPECT_EQ(got, colors);
  // A target without a palette has none to give.
  ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
  // Works on a newly created converter, because one that is initialized refuses a second
  // Initialize.
  ASSERT_EQ(converter->Initialize(source.Get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0,
                                  WICBitmapPaletteTypeCustom),
            S_OK);
  EXPECT_EQ(converter->CopyPalette(palette.Get()), WINCODEC_ERR_PALETTEUNAVAILABLE);
}

TEST(WicConverter, RefusesPairsItDoesNotConvert) {
  auto factory = wictest::Factory();
  const GUID unknown{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Covers three kinds of refusal: indexed targets from pictures that have no palette, 32bppRGBA
  // and 64bppRGBA, which the converter reads but does not produce, and a GUID it does not know on
  // either side.
  const std::pair<GUID, GUID> refused[] = {
      {GUID_WICPixelFormat8bppGray, GUID_WICPixelFormat8bppIndexed},
      {GUID_WICPixelFormat24bppBGR, GUID_WICPixelFormat1bppIndexed},
      {GUID_WICPixelFormat24bppBGR, GUID_WICPixelFormat32bppRGBA},
      {GUID_WICPixelFormat24bppBGR, GUID_WICPixelFormat64bppRGBA},
      {GUID_WICPixelFormat24bppBGR, unknown},
      {unknown, GUID_WICPixelFormat24bppBGR},
  };
  for (const auto& [from, to] : refused) {
    SCOPED_TRACE(GuidToString(from) + " -> " + GuidToString(to));
    // Starts as the wrong answer, so a CanConvert that returns S_OK without writing its result is
    // caught. The accepted pair at the end starts from 0 for the same reason.
    BOOL can = 1;
    TComPtr<IWICFormatConverter> converter;
    ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
    ASSERT_EQ(converter->CanConvert(from, to, &can), S_OK);
    EXPECT_EQ(can, 0);
    auto source = TComPtr<IWICBitmapSource>::Attach(new TMemorySource(from, 2, 2, 32, Bytes(16)));
    EXPECT_EQ(converter->Initialize(source.Get(), to, WICBitmapDitherTypeNone, nullptr, 0, WICBitmapPaletteTypeCustom),
              WINCODEC_ERR_UNSUPPORTEDOPERATION);
    uint32_t w, h;
    // A refused Initialize must leave the converter as if it had not been called, so even the size
    // is unavailable.
    EXPECT_EQ(converter->GetSize(&w, &h), WINCODEC_ERR_NOTINITIALIZED);
  }
  BOOL can = 0;
  TComPtr<IWICFormatConverter> converter;
  ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
  ASSERT_EQ(converter->CanConvert(GUID_WICPixelFormat32bppCMYK, GUID_WICPixelFormat32bppPBGRA, &can), S_OK);
  EXPECT_EQ(can, 1);
}

TEST(WicConverter, RectanglesStridesAndBufferChecks) {
  auto factory = wictest::Factory();
  std::mt19937 random(3);
  const uint32_t w = 21, h = 5;
  Bytes pixels(((w + 7) / 8) * h);
  for (uint8_t& v : pixels) v = uint8_t(random());
  auto source = TComPtr<IWICBitmapSource>::Attach(new TMemorySource(GUID_WICPixelFormatBlackWhite, w, h, 1, pixels));
  TComPtr<IWICFormatConverter> converter;
  ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
  ASSERT_EQ(converter->Initialize(source.Get(), GUID_WICPixelFormat8bppGray, WICBitmapDitherTypeNone, nullptr, 0,
                                  WICBitmapPaletteTypeCustom),
            S_OK);
  double dx = 0, dy = 0;
  ASSERT_EQ(converter->GetResolution(&dx, &dy), S_OK);
  // The two values differ, so an exchange of the axes would show.
  EXPECT_EQ(dx, 150);
  EXPECT_EQ(dy, 75);
  Bytes whole(w * h);
  ASSERT_EQ(converter->CopyPixels(nullptr, w, w * h, whole.data()), S_OK);
  // A rectangle at an odd bit offset, into rows wider than needed.
  const WICRect rect{5, 1, 9, 3};
  const uint32_t stride = 16;
  // Pixels converted from black and white are 0 or 255, so 0xEE marks bytes that were not written.
  Bytes part(stride * 3, 0xEE);
  // The last row needs just its 9 pixels, not a full stride: 16 * 2 + 9 = 41 bytes are enough, and
  // 40 are refused below.
  ASSERT_EQ(converter->CopyPixels(&rect, stride, stride * 2 + 9, part.data()), S_OK);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(part[y * stride + x], whole[(y + 1) * w + x + 5]);
    for (uint32_t x = 9; x < stride && y < 2; ++x) EXPECT_EQ(part[y * stride + x], 0xEE);  // untouched
  }
  // In order: a negative left edge, 22 columns out of 21, columns 20 and 21, a row below the last,
  // and a negative height. The stride and size passed with them are large enough, which leaves the
  // rectangle as the cause of the refusal.
  const WICRect outside[] = {{-1, 0, 2, 2}, {0, 0, 22, 1}, {20, 4, 2, 1}, {0, 5, 1, 1}, {0, 0, 1, -1}};
  for (const WICRect& r : outside) EXPECT_EQ(converter->CopyPixels(&r, 64, 1024, part.data()), E_INVALIDARG);
  EXPECT_EQ(converter->CopyPixels(&rect, 8, 1024, part.data()), E_INVALIDARG);                 // stride
  EXPECT_EQ(converter->CopyPixels(&rect, stride, stride * 2 + 8, part.data()), E_INVALIDARG);  // buffer
  EXPECT_EQ(converter->CopyPixels(&rect, stride, stride * 3, nullptr), E_POINTER);
  // Initialized once only.
  EXPECT_EQ(converter->Initialize(source.Get(), GUID_WICPixelFormat8bppGray, WICBitmapDitherTypeNone, nullptr, 0,
                                  WICBitmapPaletteTypeCustom),
            WINCODEC_ERR_WRONGSTATE);
}

TEST(WicPalette, KeepsColoursAndTellsAlpha) {
  auto factory = wictest::Factory();
  TComPtr<IWICPalette> palette;
  ASSERT_EQ(factory->CreatePalette(&palette), S_OK);
  // Count and alpha start with values an empty palette must not report, so both calls have to
  // write their results.
  uint32_t count = 9;
  ASSERT_EQ(palette->GetColorCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  BOOL alpha = 1;
  ASSERT_EQ(palette->HasAlpha(&alpha), S_OK);
  EXPECT_EQ(alpha, 0);
  const uint32_t opaque[] = {0xFF000000u, 0xFFFFFFFFu, 0xFF123456u};
  ASSERT_EQ(palette->InitializeCustom(opaque, 3), S_OK);
  ASSERT_EQ(palette->HasAlpha(&alpha), S_OK);
  EXPECT_EQ(alpha, 0);
  // An alpha of 0xFE, one step below opaque, is enough for HasAlpha.
  const uint32_t seeThrough[] = {0xFF000000u, 0xFEFFFFFFu};
  // Unlike the converter, a palette may be initialized again. The new colours replace the old
  // ones: the count below is 2, not 5.
  ASSERT_EQ(palette->InitializeCustom(seeThrough, 2), S_OK);
  ASSERT_EQ(palette->HasAlpha(&alpha), S_OK);
  EXPECT_EQ(alpha, 1);
  ASSERT_EQ(palette->GetColorCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  uint32_t one[1] = {0};
  uint32_t actual = 0;
  // A buffer shorter than the palette is no error: it is filled, and actual tells how many colours
  // were written, here 1 of 2.
  ASSERT_EQ(palette->GetColors(1, one, &actual), S_OK);
  EXPECT_EQ(actual, 1u);
  EXPECT_EQ(one[0], 0xFF000000u);
  // One colour more than an 8-bit index can address.
  std::vector<uint32_t> tooMany(257);
  EXPECT_EQ(palette->InitializeCustom(tooMany.data(), 257), E_INVALIDARG);
}

}  // namespace
