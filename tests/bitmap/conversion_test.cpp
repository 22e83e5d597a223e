/*
 * Checks the pixel-format conversions on small bitmaps against bytes worked out apart from the
 * library's row code. SourceImage supplies fixed pixels for each format, Expect turns them into
 * target rows and a palette by way of ColorAt, FromColor and a model of the dithers, and the table
 * test compares these with both the copying and the in-place road. The tests after the table cover
 * gray windows, alpha, storage kinds, failed allocation, thresholds, histograms and two-colour
 * reduction. Several reuse the 9 x 2 source images, so a changed sample moves expectations there
 * too.
 */
#include "bitmap/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bit_rows.h"
#include "bitmap_fixture.h"
#include "foundation/color_spaces.h"
#include "foundation/settings.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;
using testsupport::MessageOf;

// ---------------------------------------------------------------------------
// A model of every conversion, written pixel by pixel from the rules (not
// from the library's row code), over one small image per source format.
// CMYK uses the plain formulas (the fixture turns the press profile off);
// L*a*b* colours come from the colour-space routines, which have tests of
// their own.

constexpr int32_t W = 9, H = 2;

// The enum value is the index, so the order of the names must follow the enum. The names end up in
// the generated test names and in failure messages.
const char* FormatName(TBLPixelFormat f) {
  static const char* names[] = {"blNull", "bl1g",   "bl8p",    "bl8g",     "bl16g",  "bl24RGB",
                                "bl32f",  "blCMYK", "bl48RGB", "blCIELab", "bl32RGB"};
  return names[f];
}

// Gives 0 for bl1g, as 1 / 8 is cut to 0. Code that may meet a 1-bit row therefore has to go
// through BitAt and the special case in PixelBytes.
int32_t BytesPerPixel(TBLPixelFormat f) { return PixelFormatBitCounts[f] / 8; }

// Pixel bytes of one row, without padding.
int64_t PixelBytes(TBLPixelFormat f) { return f == bl1g ? (W + 7) / 8 : static_cast<int64_t>(W) * BytesPerPixel(f); }

// A linear congruential generator with a caller-held seed, so that each run sees the same
// "arbitrary" pixels. The lowest 8 bits are dropped because with a modulus of 2^32 they repeat
// after very short periods.
uint32_t Lcg(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// One source picture as the model sees it. The rows hold the bytes just as the bitmap stores them
// but without padding, so they can be copied into scanlines and compared with RowBytes directly.
struct TImage {
  TBLPixelFormat Format = blNull;
  std::vector<std::vector<uint8_t>> Rows;  // H rows of PixelBytes
  std::vector<TRGB> Palette;               // bl8p only
};

// Appends the four bytes of the float's bit pattern, lowest first. FloatAt copies them straight
// back into a float, so the two agree on a little-endian machine.
void PutFloat(std::vector<uint8_t>& row, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) row.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
// Lowest byte first, the order WordAt reads back: 0x1234 is stored as 34 12.
void PutWord(std::vector<uint8_t>& row, uint16_t v) {
  row.push_back(static_cast<uint8_t>(v));
  row.push_back(static_cast<uint8_t>(v >> 8));
}

// The first call builds the images of all formats, later calls only look one up. The vector gets
// its full size before it is filled and is not resized again, so the returned references stay
// valid. Entry 0 (blNull) keeps no rows.
const TImage& SourceImage(TBLPixelFormat f) {
  static std::vector<TImage> images;
  if (images.empty()) {
    images.resize(11);
    for (int fi = bl1g; fi <= bl32RGB; ++fi) {
      TImage& img = images[static_cast<size_t>(fi)];
      img.Format = static_cast<TBLPixelFormat>(fi);
      img.Rows.assign(H, {});
      // The seed depends on the format alone, so editing the samples of one format leaves the
      // pseudo-random bytes of the others as they were.
      uint32_t seed = 1234u + static_cast<uint32_t>(fi) * 77u;
      switch (img.Format) {
        case bl1g:
          img.Rows[0] = {0xB2, 0x80};  // 1 0 1 1 0 0 1 0 | 1
          img.Rows[1] = {0x69, 0x00};  // 0 1 1 0 1 0 0 1 | 0
          break;
        case bl8p:
          // TRGB lists blue first: {50, 100, 200} is red 200, green 100, blue 50, whose gray is
          // 117. The six entries differ, and the indexes below must stay within 0 to 5 because
          // ColorAt looks them up unchecked.
          img.Palette = {{0, 0, 0}, {255, 255, 255}, {50, 100, 200}, {77, 250, 13}, {128, 128, 128}, {253, 252, 251}};
          img.Rows[0] = {0, 1, 2, 3, 4, 5, 2, 1, 0};
          img.Rows[1] = {5, 4, 3, 2, 1, 0, 3, 3, 4};
          break;
        case bl8g:
          img.Rows[0] = {0, 255, 1, 127, 128, 254, 63, 64, 200};
          img.Rows[1] = {3, 250, 100, 13, 77, 191, 192, 32, 4};
          break;
        case bl16g: {
          // Samples on both sides of a step of the high byte: 255 gives 0 and 256 gives 1, while
          // 65280 is the lowest sample that gives 255.
          const uint16_t v[2][W] = {{0, 65535, 257, 1000, 2000, 32768, 40000, 65280, 12345},
                                    {65534, 255, 256, 30000, 50000, 1, 65000, 7777, 33333}};
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) PutWord(img.Rows[y], v[y][x]);
          break;
        }
        case bl24RGB: {
          // R, G, B; stored B, G, R.
          const uint8_t c[2][W][3] = {{{0, 0, 0}, {255, 255, 255}, {200, 100, 50}, {13, 250, 77}, {128, 128, 128},
                                       {251, 252, 253}, {255, 0, 0}, {0, 0, 255}, {64, 32, 16}},
                                      {{10, 20, 30}, {90, 180, 45}, {255, 255, 254}, {1, 2, 3}, {100, 100, 100},
                                       {222, 111, 0}, {17, 17, 200}, {5, 250, 250}, {128, 64, 192}}};
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) img.Rows[y].insert(img.Rows[y].end(), {c[y][x][2], c[y][x][1], c[y][x][0]});
          break;
        }
        // Two samples lie just short of a step, 0.999 * 255 = 254.7 and 0.0039 * 255 = 0.99. The
        // rule cuts them to 254 and 0, so a conversion that rounds to nearest fails here.
        case bl32f: {
          // Out-of-range samples (and NaN) count as the nearest limit.
          const float v[2][W] = {{0.0f, 1.0f, 0.5f, 0.25f, -0.1f, 1.25f, 0.999f, 0.0039f, 0.75f},
                                 {0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.7f, 0.8f, 1e-7f,
                                  std::numeric_limits<float>::quiet_NaN()}};
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) PutFloat(img.Rows[y], v[y][x]);
          break;
        }
        // Pixel 0 of each row is white and pixel 1 black, so both ends of the 16-bit range are
        // met. The other samples use the full 16 bits, which shows whether the low byte is kept or
        // dropped.
        case bl48RGB:
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
              for (int c = 0; c < 3; ++c)
                PutWord(img.Rows[y], x == 0 ? 65535 : (x == 1 ? 0 : static_cast<uint16_t>(Lcg(seed))));
          break;
        default:  // CMYK, L*a*b*, 32-bit RGB: arbitrary bytes, one white / black pixel
          for (int y = 0; y < H; ++y)
            for (int64_t i = 0; i < static_cast<int64_t>(W) * BytesPerPixel(img.Format); ++i)
              img.Rows[y].push_back(static_cast<uint8_t>(Lcg(seed)));
          // Written over the random bytes once the rows are full. Ink bytes are stored inverted,
          // so by the formula in ColorAt four times 255 gives 255 * 255 / 255 = 255 in each
          // channel and four zeros give black.
          if (img.Format == blCMYK) {
            std::memset(img.Rows[0].data(), 255, 4);       // no ink: white
            std::memset(img.Rows[0].data() + 4, 0, 4);     // all ink
          }
          break;
      }
    }
  }
  return images[f];
}

// A colour in the model's own arithmetic. The channels are wide integers because Gray8 multiplies
// them by weights and the threshold model adds up whole rows.
struct RGB {
  int32_t r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

// i picks the word within a pixel, in the order red, green, blue for bl48RGB. Blue of pixel 2 lies
// at byte 2 * 6 + 2 * 2 = 16 of the row.
uint16_t WordAt(const TImage& img, int x, int y, int i = 0) {
  const uint8_t* p = img.Rows[y].data() + (static_cast<int64_t>(x) * BytesPerPixel(img.Format)) + 2 * i;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
float FloatAt(const TImage& img, int x, int y) {
  float v;
  std::memcpy(&v, img.Rows[y].data() + 4 * x, 4);
  return v;
}
const uint8_t* BytesAt(const TImage& img, int x, int y) {
  return img.Rows[y].data() + static_cast<int64_t>(x) * BytesPerPixel(img.Format);
}
// The leftmost pixel is the most significant bit: in 0xB2 = 10110010 pixel 0 is set and pixel 1 is
// not. Pixel 8 is the top bit of the second byte.
bool BitAt(const TImage& img, int x, int y) { return (img.Rows[y][x / 8] >> (7 - x % 8)) & 1; }

// NaN is handled before the limits, so the result does not hang on how comparisons with NaN turn
// out. The value stays a double for the scaling that follows, which is cut and not rounded.
double Unit(float v) { return std::isnan(v) ? 0 : std::min(1.0, std::max(0.0, static_cast<double>(v))); }
// The fraction is cut off: 0.5 * 255 = 127.5 gives 127. Only 1.0 and above reach 255.
int32_t FloatByte(float v) { return static_cast<int32_t>(Unit(v) * 255); }

// The weights add up to 100, so white stays 255 and a gray colour keeps its value. They are
// constants here while the library reads them from the global settings, so the tests that use the
// model need 21, 71 and 8 to be in force there.
int32_t Gray8(const RGB& c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }
// The factor 257 stretches 255 to 65535, and the weights add up to 1000. Unsigned 32-bit
// arithmetic is enough, since the largest sum is 65535 * 1000 = 65,535,000. The weights are finer
// than those of Gray8, so this gray is not just the 8-bit one times 257.
uint16_t Gray16(const RGB& c) {
  return static_cast<uint16_t>((c.r * 257u * 212u + c.g * 257u * 713u + c.b * 257u * 75u) / 1000u);
}
// The result is compared byte by byte with the library's, so precision and order of operations
// belong to the rule: sum in long double, divide by 255, and narrow to float once at the end.
float Luma(const RGB& c) { return static_cast<float>((c.r * 0.2126L + c.g * 0.7152L + c.b * 0.0722L) / 255); }

// The pixel's colour by its format's rule to 24-bit (no window).
RGB ColorAt(const TImage& img, int x, int y) {
  // The common middle step of the model: FromColor, the threshold and diffusion models and the
  // exact palette of Expect all start from this colour. Wider samples lose their low part here,
  // such as 1000 / 256 = 3 for bl16g, so pairs that keep it are handled in TargetPixel before this
  // is called.
  switch (img.Format) {
    case bl1g: {
      const int v = BitAt(img, x, y) ? 255 : 0;
      return {v, v, v};
    }
    case bl8p: {
      const TRGB& p = img.Palette[img.Rows[y][x]];
      return {p.r, p.g, p.b};
    }
    case bl8g: {
      const int v = img.Rows[y][x];
      return {v, v, v};
    }
    case bl16g: {
      const int v = WordAt(img, x, y) / 256;
      return {v, v, v};
    }
    case bl24RGB: {
      const uint8_t* p = BytesAt(img, x, y);
      return {p[2], p[1], p[0]};
    }
    case bl32f: {
      const int v = FloatByte(FloatAt(img, x, y));
      return {v, v, v};
    }
    // The fourth byte scales each of the other three, with the fraction cut: 127 under 200 gives
    // 200 * 127 / 255 = 99.
    case blCMYK: {
      const uint8_t* p = BytesAt(img, x, y);
      return {p[3] * p[0] / 255, p[3] * p[1] / 255, p[3] * p[2] / 255};
    }
    case bl48RGB: return {WordAt(img, x, y, 0) / 256, WordAt(img, x, y, 1) / 256, WordAt(img, x, y, 2) / 256};
    case blCIELab: {
      const uint8_t* p = BytesAt(img, x, y);
      TRGB c;
      // The packed value has the first stored byte lowest. RGBToCIELab in FromColor takes its
      // colour the other way round, with red in the third byte and blue lowest.
      CIELabToRGB(c, p[0] | (p[1] << 8) | (p[2] << 16));
      return {c.r, c.g, c.b};
    }
    case bl32RGB: {
      const uint8_t* p = BytesAt(img, x, y);
      return {p[2], p[1], p[0]};
    }
    default: return {};
  }
}

// Words go red, green, blue here, whereas the bytes of bl24RGB and bl32RGB go blue, green, red.
std::vector<uint8_t> Bytes48(uint16_t r, uint16_t g, uint16_t b) {
  std::vector<uint8_t> v;
  PutWord(v, r);
  PutWord(v, g);
  PutWord(v, b);
  return v;
}
std::vector<uint8_t> BytesFloat(float f) {
  std::vector<uint8_t> v;
  PutFloat(v, f);
  return v;
}
std::vector<uint8_t> BytesWord(uint16_t w) {
  std::vector<uint8_t> v;
  PutWord(v, w);
  return v;
}

// bl24RGB's rule from a colour to each target but bl1g and bl8p.
std::vector<uint8_t> FromColor(TBLPixelFormat to, const RGB& c) {
  switch (to) {
    case bl8g: return {static_cast<uint8_t>(Gray8(c))};
    case bl16g: return BytesWord(Gray16(c));
    case bl24RGB: return {static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.r)};
    case bl32f: return BytesFloat(Luma(c));
    // The largest channel becomes the fourth byte and the others are stretched relative to it: red
    // 200, green 100, blue 50 give 255, 127, 63 and 200.
    case blCMYK: {
      const int k = std::max({c.r, c.g, c.b});
      // Black has no largest channel to divide by, so it gets fixed bytes.
      if (k == 0) return {255, 255, 255, 0};
      return {static_cast<uint8_t>(c.r * 255 / k), static_cast<uint8_t>(c.g * 255 / k),
              static_cast<uint8_t>(c.b * 255 / k), static_cast<uint8_t>(k)};
    }
    case bl48RGB:
      return Bytes48(static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                     static_cast<uint16_t>(c.b * 257));
    case blCIELab: {
      TCIELab lab;
      // Red goes into bits 16 to 23 and blue into the lowest byte, unlike the stored order of
      // bl24RGB. Swapping them would give the colour of another pixel without any error.
      RGBToCIELab(lab, (c.r << 16) | (c.g << 8) | c.b);
      return {lab.l, static_cast<uint8_t>(lab.a), static_cast<uint8_t>(lab.b)};
    }
    // The fourth byte has no source in a 24-bit colour and is set to 255, not left as it was.
    case bl32RGB: return {static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.r), 255};
    default: return {};
  }
}

// One target pixel (targets other than bl1g and bl8p): the pairs with a
// formula of their own, else via the colour.
std::vector<uint8_t> TargetPixel(const TImage& img, TBLPixelFormat to, int x, int y) {
  // The pairs below are listed because they keep what an 8-bit colour would lose. A bl16g sample
  // of 1000 stays 1000 in bl48RGB, but through ColorAt it would become 3 * 257 = 771. A target
  // that is not listed for its source falls through to the last line.
  const TBLPixelFormat from = img.Format;
  if (from == bl1g) {
    const bool set = BitAt(img, x, y);
    if (to == bl16g) return BytesWord(set ? 65535 : 0);
    if (to == bl32f) return BytesFloat(set ? 1.0f : 0.0f);
  }
  if (from == bl8g) {
    const int v = img.Rows[y][x];
    if (to == bl16g) return BytesWord(static_cast<uint16_t>(v * 257));
    if (to == bl32f) return BytesFloat(static_cast<float>(v / 255.0));
    if (to == bl48RGB) return Bytes48(static_cast<uint16_t>(v * 257), static_cast<uint16_t>(v * 257), static_cast<uint16_t>(v * 257));
  }
  if (from == bl16g) {
    const uint16_t v = WordAt(img, x, y);
    if (to == bl8g) return {static_cast<uint8_t>(v >> 8)};
    if (to == bl32f) return BytesFloat(static_cast<float>(v / 65535.0));
    if (to == bl48RGB) return Bytes48(v, v, v);
  }
  if (from == bl32f) {
    const double v = Unit(FloatAt(img, x, y));
    // Scaled from the double and cut, so 0.5 gives 32767. Going through the byte 127 would give
    // 32639.
    const auto w = static_cast<uint16_t>(v * 65535);
    if (to == bl8g) return {static_cast<uint8_t>(v * 255)};
    if (to == bl16g) return BytesWord(w);
    if (to == bl48RGB) return Bytes48(w, w, w);
  }
  if (from == bl48RGB) {
    const uint32_t r = WordAt(img, x, y, 0), g = WordAt(img, x, y, 1), b = WordAt(img, x, y, 2);
    if (to == bl16g) return BytesWord(static_cast<uint16_t>((r * 212 + g * 713 + b * 75) / 1000));
    if (to == bl32f) {
      const double v = (r / 256.0 * 0.2126 + g / 256.0 * 0.7152 + b / 256.0 * 0.0722) / 255;
      // The limit is needed: a channel of 65535 / 256 is 255.996, so white comes to about 1.0039
      // before it is cut to 1.
      return BytesFloat(static_cast<float>(std::min(v, 1.0)));
    }
  }
  return FromColor(to, ColorAt(img, x, y));
}

// Expected rows of a conversion to bl1g.
std::vector<std::vector<uint8_t>> Expected1Bit(const TImage& img, TBLDitherMethod method) {
  // One flag per pixel, 1 for white. Each branch below fills only this grid, and the packing into
  // bits at the end is shared.
  std::vector<std::vector<int>> white(H, std::vector<int>(W, 0));
  if (img.Format == bl1g) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) white[y][x] = BitAt(img, x, y);
  } else if (method == blOrdered) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The gray on a scale of 0 to 63, to be measured against the matrix. The gray formats read
        // their own sample and the others go through Gray8, yet both end on the same scale: 40000
        // >> 10 is 39, as is (40000 / 256) / 4.
        int level;
        switch (img.Format) {
          case bl8g: level = img.Rows[y][x] >> 2; break;
          case bl16g: level = WordAt(img, x, y) >> 10; break;
          case bl32f: level = FloatByte(FloatAt(img, x, y)) / 4; break;
          default: level = Gray8(ColorAt(img, x, y)) / 4; break;
        }
        // The matrix repeats every 8 pixels and takes the column first, so pixel (8, 1) uses entry
        // [0][1]. The comparison is strict: a level equal to the entry stays black.
        white[y][x] = level > OrderedDitherMatrix[x % 8][y % 8];
      }
  } else if (method == blThreshold) {
    // Threshold of the mean colour: row means first, then their mean.
    int sr = 0, sg = 0, sb = 0;
    for (int y = 0; y < H; ++y) {
      int rr = 0, rg = 0, rb = 0;
      for (int x = 0; x < W; ++x) {
        const RGB c = ColorAt(img, x, y);
        rr += c.r;
        rg += c.g;
        rb += c.b;
      }
      // The division per row matters, as each one drops its fraction. Row sums of 17 and 19 over
      // nine pixels give 1 and 2, and then 3 / 2 = 1, where a single division of 36 by 18 would
      // give 2.
      sr += rr / W;
      sg += rg / W;
      sb += rb / W;
    }
    // This is the gray of the mean colour, not the mean of the pixels' grays. A pixel equal to the
    // threshold is white, so an image of one colour turns white as a whole.
    const int threshold = Gray8({sr / H, sg / H, sb / H});
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) white[y][x] = Gray8(ColorAt(img, x, y)) >= threshold;
  } else {
    // Floyd-Steinberg, left to right, white from 128, errors divided
    // toward zero.
    std::vector<std::vector<int>> err(H + 1, std::vector<int>(W + 2, 0));
    // Column x keeps its error at index x + 1, and there is one row more than the image. Shares
    // that fall left, right or below the image land in these spare cells and are lost, so no edge
    // needs a test.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int v = Gray8(ColorAt(img, x, y)) + err[y][x + 1];
        white[y][x] = v >= 128;
        const int e = v - (white[y][x] ? 255 : 0);
        // The four weights add up to 16, but each share is cut on its own, so a little of the
        // error disappears: 10 is passed on as 4, 1, 3 and 0. Dividing the weighted sum in one
        // place would give other pixels.
        err[y][x + 2] += e * 7 / 16;
        err[y + 1][x] += e * 3 / 16;
        err[y + 1][x + 1] += e * 5 / 16;
        err[y + 1][x + 2] += e * 1 / 16;
      }
  }
  // The rows start at zero and only white pixels set a bit, so the bits beyond the width stay 0,
  // as RowBytes leaves them.
  std::vector<std::vector<uint8_t>> rows(H, std::vector<uint8_t>((W + 7) / 8, 0));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (white[y][x]) rows[y][x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return rows;
}

struct TExpected {
  std::vector<std::vector<uint8_t>> Rows;
  std::vector<TRGB> Palette;  // entries to check, from 0
};

// Gives the rows, and for bl8p also the palette, that a conversion must produce. The method counts
// only for bl1g, and the palette stays empty for targets other than bl8p, so ExpectImage then
// checks no entries.
TExpected Expect(TBLPixelFormat from, TBLPixelFormat to, TBLDitherMethod method) {
  const TImage& img = SourceImage(from);
  TExpected e;
  if (to == bl1g) {
    e.Rows = Expected1Bit(img, method);
    return e;
  }
  e.Rows.assign(H, {});
  if (to == bl8p) {
    if (from == bl1g) {
      e.Palette = {{0, 0, 0}, {255, 255, 255}};
    } else if (from == bl8g || from == bl16g || from == bl32f) {
      // For gray sources the palette is the full ramp with entry i equal to gray i, so the index
      // of a pixel is simply its 8-bit gray.
      for (int i = 0; i < 256; ++i) e.Palette.push_back(TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
    }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int index = 0;
        switch (from) {
          case bl1g: index = BitAt(img, x, y); break;
          case bl8g: index = img.Rows[y][x]; break;
          case bl16g: index = WordAt(img, x, y) >> 8; break;
          case bl32f: index = FloatByte(FloatAt(img, x, y)); break;
          default: {
            // Few colours: the exact palette in order of first appearance.
            const RGB c = ColorAt(img, x, y);
            const TRGB t{uint8_t(c.b), uint8_t(c.g), uint8_t(c.r)};
            const auto at = std::find(e.Palette.begin(), e.Palette.end(), t);
            // Taken before the new colour is added: if none was found, the distance to the end is
            // the index the colour is about to get. The image has 18 pixels, so the index stays
            // far below 256.
            index = static_cast<int>(at - e.Palette.begin());
            if (at == e.Palette.end()) e.Palette.push_back(t);
            break;
          }
        }
        e.Rows[y].push_back(static_cast<uint8_t>(index));
      }
    return e;
  }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::vector<uint8_t> p = TargetPixel(img, to, x, y);
      e.Rows[y].insert(e.Rows[y].end(), p.begin(), p.end());
    }
  return e;
}

// Builds a fresh bitmap from the model's pixels on every call, so a test may convert it in place
// without disturbing the next one.
std::unique_ptr<TBLBitmap> MakeSource(TBLPixelFormat f) {
  const TImage& img = SourceImage(f);
  auto b = std::make_unique<TBLBitmap>(W, H, f, blNoFill, 255);
  for (int y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    // Clears the whole row, padding included, before the pixel bytes go in, since the bitmap was
    // made without a fill.
    std::memset(row, 0, static_cast<size_t>(b->RowLen()));
    std::memcpy(row, img.Rows[y].data(), img.Rows[y].size());
  }
  for (size_t i = 0; i < img.Palette.size(); ++i) b->SetPalette(static_cast<int32_t>(i), img.Palette[i]);
  return b;
}

// The pixel bits and bytes of a row (the bits of a 1-bit row beyond the
// width masked off).
std::vector<uint8_t> RowBytes(TBLBitmap& b, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
  std::vector<uint8_t> v(row, row + PixelBytes(b.PixelFormat()));
  // With W = 9 the mask is the low byte of 0xFF00 >> 1, which is 0x80 and keeps just pixel 8. A
  // width divisible by 8 must skip this step, as the mask would then be 0 and wipe the last byte.
  // The width comes from W, so the helper suits only bitmaps of that width.
  if (b.PixelFormat() == bl1g && W % 8 != 0) v.back() &= static_cast<uint8_t>(0xFF00 >> (W % 8));
  return v;
}

struct TPairCase {
  TBLPixelFormat From, To;
  TBLDitherMethod Method;
};

// Reductions to bl1g get one case per dither method. Other targets get a single case, whose
// blThreshold Expect ignores.
std::vector<TPairCase> AllPairs() {
  std::vector<TPairCase> cases;
  for (TBLPixelFormat from : bitmaptest::kAllFormats)
    for (TBLPixelFormat to : bitmaptest::kAllFormats) {
      if (from == to) continue;
      if (to == bl1g) {
        for (TBLDitherMethod m : {blOrdered, blThreshold, blDithering}) cases.push_back({from, to, m});
      } else {
        cases.push_back({from, to, blThreshold});
      }
    }
  return cases;
}

class ConversionTableTest : public BitmapTest, public ::testing::WithParamInterface<TPairCase> {
protected:
  void SetUp() override {
    BitmapTest::SetUp();
    // The model's CMYK rule is the plain formula, so its numbers hold only while the profile is
    // off.
    BLGlobalSettings()->SetUseCMYKProfile(false);
  }

  // The format is asserted first because RowBytes takes its length from it. A failed assertion
  // leaves only this helper, and the test goes on to the next road, so the road is named in each
  // message.
  void ExpectImage(TBLBitmap& b, const TExpected& e, const char* road) {
    const TPairCase& c = GetParam();
    ASSERT_EQ(b.PixelFormat(), c.To) << road;
    for (int y = 0; y < H; ++y) EXPECT_EQ(RowBytes(b, y), e.Rows[y]) << road << " row " << y;
    for (size_t i = 0; i < e.Palette.size(); ++i)
      EXPECT_EQ(b.GetPalette(static_cast<int32_t>(i)), e.Palette[i]) << road << " palette entry " << i;
  }
};

// Every pair through both roads: CopyAndConvertFormat into a second bitmap
// (the source stays exactly as it was, also where the rule goes via 24-bit)
// and SetPixelFormat on the bitmap itself.
TEST_P(ConversionTableTest, MatchesTheModel) {
  const TPairCase& c = GetParam();
  const TExpected expected = Expect(c.From, c.To, c.Method);

  // In the copying road the dither method is set on the target, in the in-place road on the bitmap
  // being converted. Each road starts from its own MakeSource, so a fault in one cannot spoil the
  // input of the other.
  auto source = MakeSource(c.From);
  TBLBitmap target(W, H, c.To, blNoFill, 255);
  target.SetDefaultDitherMethod(c.Method);
  target.CopyAndConvertFormat(*source);
  ExpectImage(target, expected, "copy");
  EXPECT_EQ(source->PixelFormat(), c.From);
  const TImage& img = SourceImage(c.From);
  for (int y = 0; y < H; ++y) EXPECT_EQ(RowBytes(*source, y), img.Rows[y]) << "source row " << y;

  auto inPlace = MakeSource(c.From);
  inPlace->SetDefaultDitherMethod(c.Method);
  inPlace->SetPixelFormat(c.To);
  ExpectImage(*inPlace, expected, "in place");
}

// GoogleTest wants a unique name of letters, digits and underscores for each case. The three bl1g
// cases of a source differ only in their method, so it is added there. The names of the methods
// are indexed by the enum value.
std::string PairName(const ::testing::TestParamInfo<TPairCase>& Info) {
  static const char* methods[] = {"Ordered", "Threshold", "Dithering"};
  std::string name = std::string(FormatName(Info.param.From)) + "_to_" + FormatName(Info.param.To);
  if (Info.param.To == bl1g) name += std::string("_") + methods[Info.param.Method];
  return name;
}

INSTANTIATE_TEST_SUITE_P(AllPairs, ConversionTableTest, ::testing::ValuesIn(AllPairs()), PairName);

// A few spot values of the model itself, worked out by hand, so that the
// table does not rest on the model alone.
TEST(ConversionModelTest, SpotValues) {
  EXPECT_EQ(Gray8({200, 100, 50}), 117);           // (4200 + 7100 + 400) / 100
  EXPECT_EQ(Gray16({200, 100, 50}), 30184);        // 257 * (42400 + 71300 + 3750) / 1000
  const TExpected e = Expect(bl16g, bl8g, blThreshold);
  EXPECT_EQ(e.Rows[0][3], 1000 >> 8);
  const TExpected f = Expect(bl32f, bl8g, blThreshold);
  EXPECT_EQ(f.Rows[0][4], 0);    // -0.1
  EXPECT_EQ(f.Rows[0][5], 255);  // 1.25
  EXPECT_EQ(f.Rows[1][8], 0);    // NaN
  // White in bl8g is 255 >> 2 = 63: white except where the matrix holds 63.
  const TExpected o = Expect(bl8g, bl1g, blOrdered);
  EXPECT_EQ(o.Rows[0][0] & 0x40, 0x40);  // (1, 0): 255 gives 63 > 48
}

// ---------------------------------------------------------------------------

class ConversionTest : public BitmapTest {};

uint8_t* Row(TBLBitmap& b, int32_t y) { return static_cast<uint8_t*>(b.GetScanline(y)); }

// Copies the two bytes instead of casting the pointer, so the position needs no alignment. x
// counts 16-bit samples.
uint16_t WordOf(TBLBitmap& b, int32_t x, int32_t y) {
  uint16_t v;
  std::memcpy(&v, Row(b, y) + 2 * x, 2);
  return v;
}

void SetWord(TBLBitmap& b, int32_t x, int32_t y, uint16_t v) { std::memcpy(Row(b, y) + 2 * x, &v, 2); }

TEST_F(ConversionTest, BitExpansionTableExpandsMostSignificantBitFirst) {
  // The table holds 24 bytes for each byte value, three equal channels for each of eight pixels.
  // For 0x80 the first three bytes are 0xFF and the other 21 are 0.
  for (int b : {0x00, 0xFF, 0x80, 0x01, 0xA5}) {
    for (int j = 0; j < 8; ++j) {
      const uint8_t expected = (b >> (7 - j)) & 1 ? 0xFF : 0x00;
      for (int k = 0; k < 3; ++k) EXPECT_EQ(BitExpansionTable[24 * b + 3 * j + k], expected) << b << " " << j;
    }
  }
}

// The window of the target: at or below black 0, above white 255, between
// by position; both values are 0 afterwards.
TEST_F(ConversionTest, GrayWindowOfTheTargetAppliesOnceAndIsCleared) {
  TBLBitmap b(4, 1, bl16g, blNoFill, 255);
  const uint16_t samples[4] = {1000, 3000, 3001, 2000};
  for (int x = 0; x < 4; ++x) SetWord(b, x, 0, samples[x]);
  b.SetBlackValue(1000);
  b.SetWhiteValue(3000);
  b.SetPixelFormat(bl24RGB);
  // The middle sample 2000 sits at half of the window, and 0.5 * 255 + 0.5 = 128. The sample at
  // white itself gives 255.5, cut to 255.
  const uint8_t expected[4] = {0, 255, 255, 128};
  for (int x = 0; x < 4; ++x)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(Row(b, 0)[3 * x + k], expected[x]) << x;
  EXPECT_EQ(b.BlackValue(), 0);
  EXPECT_EQ(b.WhiteValue(), 0);

  // Into another bitmap: the target's window, and the source's stays.
  TBLBitmap gray(2, 1, bl8g, blNoFill, 255);
  Row(gray, 0)[0] = 10;
  Row(gray, 0)[1] = 15;
  // The source has a window of its own, 10 to 20, to show which one counts: under it the pixel of
  // 10 would be 0 and not 85.
  gray.SetBlackValue(10);
  gray.SetWhiteValue(20);
  TBLBitmap colour(2, 1, bl24RGB, blNoFill, 255);
  // A black value of 0 still makes a window as long as the white value is set.
  colour.SetBlackValue(0);
  colour.SetWhiteValue(30);
  colour.CopyAndConvertFormat(gray);
  // Floor(((10 - 15) / 30 + 0.5) * 255 + 0.5) = 85, and 15 gives 128.
  EXPECT_EQ(Row(colour, 0)[0], 85);
  EXPECT_EQ(Row(colour, 0)[3], 128);
  // The source's window has to survive this call, while the target's is used up. The second
  // conversion below relies on both.
  EXPECT_EQ(gray.BlackValue(), 10);
  EXPECT_EQ(colour.WhiteValue(), 0);
  // Without a target window the source's applies the GetRow24 way:
  // Trunc((15 - 10) / 10 * 255) = 127.
  colour.CopyAndConvertFormat(gray);
  EXPECT_EQ(Row(colour, 0)[0], 0);
  EXPECT_EQ(Row(colour, 0)[3], 127);
}

TEST_F(ConversionTest, GetRow24PerFormat) {
  std::vector<uint8_t> dest(3 * 10, 0xEE);
  TBLBitmap bits(10, 1, bl1g, blNoFill, 255);
  Row(bits, 0)[0] = 0x81;
  Row(bits, 0)[1] = 0x40;
  EXPECT_EQ(GetRow24(bits, 0, dest.data(), false), dest.data());
  const uint8_t levels[10] = {255, 0, 0, 0, 0, 0, 0, 255, 0, 255};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(dest[3 * x + 1], levels[x]) << x;

  TBLBitmap colour(2, 1, bl24RGB, blNoFill, 255);
  Row(colour, 0)[0] = 7;
  // With the last argument false a 24-bit row is not copied: the result points into the bitmap and
  // dest still holds the bytes of the 1-bit row. Callers must therefore read through the returned
  // pointer and not through their buffer.
  EXPECT_EQ(GetRow24(colour, 0, dest.data(), false), Row(colour, 0));
  EXPECT_EQ(dest[0], 255);
  GetRow24(colour, 0, dest.data(), true);
  EXPECT_EQ(dest[0], 7);

  TBLBitmap gray(3, 1, bl16g, blNoFill, 255);
  SetWord(gray, 0, 0, 100);
  SetWord(gray, 1, 0, 250);
  SetWord(gray, 2, 0, 0xAB00);
  GetRow24(gray, 0, dest.data(), false);
  EXPECT_EQ(dest[6], 0xAB);
  gray.SetBlackValue(100.7);  // limits truncated: 100 .. 300
  gray.SetWhiteValue(300.2);
  GetRow24(gray, 0, dest.data(), false);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(dest[3], 191);  // Trunc(150 / 200 * 255)
  EXPECT_EQ(dest[6], 255);

  TBLBitmap other(2, 1, bl48RGB, blNoFill, 255);
  std::fill(dest.begin(), dest.end(), 0xEE);
  // For bl48RGB the buffer comes back untouched, which the 0xEE shows. A row number beyond the
  // bitmap, as in the last check, also returns the buffer and not null.
  EXPECT_EQ(GetRow24(other, 0, dest.data(), true), dest.data());
  EXPECT_EQ(dest[0], 0xEE);
  EXPECT_EQ(GetRow24(colour, 5, dest.data(), true), dest.data());
}

TEST_F(ConversionTest, SameFormatOrOtherSizeLeavesTheTargetAlone) {
  TBLBitmap source(3, 2, bl8g, 10, 255);
  // The fill of 99 differs from the source's 10, so even a plain copy between equal formats would
  // show.
  TBLBitmap same(3, 2, bl8g, 99, 255);
  same.CopyAndConvertFormat(source);
  EXPECT_EQ(Row(same, 1)[2], 99);
  TBLBitmap other(4, 2, bl24RGB, 0, 255);
  other.CopyAndConvertFormat(source);
  EXPECT_EQ(Row(other, 0)[0], 0);
}

// A 1-bit save of a colour image must not degrade the open image: the
// reductions read the source and write only the new bitmap.
TEST_F(ConversionTest, Make1BitCopyNeverChangesTheSource) {
  BLGlobalSettings()->SetUseCMYKProfile(false);
  for (TBLPixelFormat f : {blCMYK, blCIELab, bl32RGB, bl48RGB, bl16g, bl32f}) {
    for (bool inPlace : {false, true}) {
      auto source = MakeSource(f);
      // The source asks for error diffusion while a new bitmap starts with the threshold, so the
      // two values of inPlace are held against different models.
      source->SetDefaultDitherMethod(blDithering);
      TRGB c0, c1;
      std::unique_ptr<TBLBitmap> copy = Make1BitCopy(*source, c0, c1, inPlace);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->PixelFormat(), bl1g);
      EXPECT_EQ(source->PixelFormat(), f) << FormatName(f);
      for (int y = 0; y < H; ++y) EXPECT_EQ(RowBytes(*source, y), SourceImage(f).Rows[y]) << FormatName(f);
      // In place follows the source's method (here the error diffusion),
      // otherwise the new bitmap's threshold.
      const TExpected e = Expect(f, bl1g, inPlace ? blDithering : blThreshold);
      for (int y = 0; y < H; ++y) EXPECT_EQ(RowBytes(*copy, y), e.Rows[y]) << FormatName(f) << " " << inPlace;
    }
  }
}

// The error diffusion fills the whole target and keeps the mean level: a
// uniform gray of 64 gives about one white pixel in four.
TEST_F(ConversionTest, ErrorDiffusionKeepsTheMeanLevel) {
  TBLBitmap gray(64, 64, bl8g, 64, 255);
  TBLBitmap bits(64, 64, bl1g, 0, 255);
  bits.SetDefaultDitherMethod(blDithering);
  bits.CopyAndConvertFormat(gray);
  std::array<int64_t, 256> hist;
  // A rectangle of four zeros stands for the whole bitmap. In a 1-bit histogram entry 1 is the
  // number of white pixels.
  GetGrayHistogram(bits, 0, 0, 0, 0, hist);
  const double share = static_cast<double>(hist[1]) / (64 * 64);
  // 64 / 255 of 4096 pixels is 1028 white ones. The tolerance of 0.01 allows about 41 either way,
  // for the errors lost at the edges and in the integer shares.
  EXPECT_NEAR(share, 64.0 / 255, 0.01);
}

// A storage switch that cannot get memory keeps the image and says so.
TEST_F(ConversionTest, FailedStorageKeepsTheImageAndRaises) {
  TBLBitmap b(20, 10, bl24RGB, 0x336699, 255);
  b.SetMinFileSize(INT64_MAX);
  // The failures are switched on only after b has its pixels, since otherwise they could hit its
  // own allocation. They stay on for the threshold call further down, which must fail in the same
  // way.
  bitmaptest::HookLog().FailBlocks = true;
  bitmaptest::HookLog().FailFragmentsAbove = 0;
  bitmaptest::HookLog().FailFiles = true;
  EXPECT_EQ(MessageOf([&] { b.SetPixelFormat(bl48RGB); }), "Not enough memory to convert the pixel format");
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
  EXPECT_EQ(b.Width(), 20);
  EXPECT_EQ(b.Height(), 10);
  // The last row is read to show that the old storage is still there, not just the old format and
  // size.
  ASSERT_NE(Row(b, 9), nullptr);
  EXPECT_EQ(Row(b, 9)[0], 0x33);  // TColor 0x336699: blue 0x33, green 0x66, red 0x99
  EXPECT_EQ(Row(b, 9)[2], 0x99);
  TProgressRec progress;
  EXPECT_EQ(MessageOf([&] { ThresholdTo1BitInPlace(b, 128, progress); }),
            "Not enough memory to convert the pixel format");
  EXPECT_EQ(b.PixelFormat(), bl24RGB);
}

TEST_F(ConversionTest, InPlaceConversionKeepsAlphaSettingsAndEvents) {
  TBLBitmap b(5, 3, bl24RGB, 0xFFFFFF, 200);
  int changes = 0;
  b.SetOnChanged([&](vcl::TObject*) { ++changes; });
  b.SetDefaultDitherMethod(blOrdered);
  b.SetPixelFormat(bl16g);
  EXPECT_EQ(b.PixelFormat(), bl16g);
  EXPECT_EQ(WordOf(b, 4, 2), 65535);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*b.AlphaChannelOpt(), 2)[4], 200);
  EXPECT_EQ(b.DefaultDitherMethod(), blOrdered);
  EXPECT_GT(changes, 0);

  // Into another bitmap the source's alpha channel is copied; without one
  // none is made.
  TBLBitmap plain(2, 1, bl24RGB, blNoFill, 255);
  TBLBitmap copy(2, 1, bl8g, blNoFill, 255);
  copy.CopyAndConvertFormat(plain);
  EXPECT_EQ(copy.AlphaChannelOpt(), nullptr);
  TBLBitmap withAlpha(2, 1, bl24RGB, blNoFill, 255);
  // AlphaChannel() creates the channel if there is none, while AlphaChannelOpt() only reports it
  // and may answer null. Using the first one in a check would make the channel it looks for.
  withAlpha.AlphaChannel();
  Row(*withAlpha.AlphaChannel(), 0)[1] = 9;
  TBLBitmap target(2, 1, bl8g, blNoFill, 255);
  target.CopyAndConvertFormat(withAlpha);
  ASSERT_NE(target.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Row(*target.AlphaChannelOpt(), 0)[1], 9);
}

// A bitmap whose pixels live in a run-time bitmap converts for real: into
// the run-time bitmap when it can hold the format, else into memory.
TEST_F(ConversionTest, RunTimeBitmapStorageConvertsEveryPair) {
  BLGlobalSettings()->SetUseCMYKProfile(false);
  for (TBLPixelFormat from : {bl1g, bl8g, bl24RGB, bl32RGB}) {
    for (TBLPixelFormat to : bitmaptest::kAllFormats) {
      if (to == from) continue;
      // The same conversion in ordinary storage serves as the expected result, so this test
      // compares the two storages and leaves the rules to the table test.
      auto reference = MakeSource(from);
      reference->SetDefaultDitherMethod(blDithering);
      reference->SetPixelFormat(to);

      auto b = MakeSource(from);
      b->SetDefaultDitherMethod(blDithering);
      ASSERT_TRUE(b->SetLocation(blTBitmap)) << FormatName(from);
      b->SetPixelFormat(to);
      // A run-time bitmap tells bl8g from bl8p by its colour table, so a
      // palette of 256 grays reads back as bl8g.
      EXPECT_EQ(b->PixelFormat(), from == bl8g && to == bl8p ? bl8g : to) << FormatName(from) << " to " << FormatName(to);
      const bool vclHolds = to == bl1g || to == bl8p || to == bl8g || to == bl24RGB || to == bl32RGB;
      EXPECT_EQ(b->Location(), vclHolds ? blTBitmap : blMemory) << FormatName(from) << " " << FormatName(to);
      for (int y = 0; y < H; ++y)
        EXPECT_EQ(RowBytes(*b, y), RowBytes(*reference, y)) << FormatName(from) << " to " << FormatName(to);
    }
  }
  // Ordered dither of a 24-bit run-time bitmap keeps near-white white,
  // like DitherTo1BitOrdered; pixel (7, 0) meets matrix entry 63.
  TBLBitmap white(8, 8, bl24RGB, 0xFDFEFC, 255);
  white.SetDefaultDitherMethod(blOrdered);
  ASSERT_TRUE(white.SetLocation(blTBitmap));
  white.SetPixelFormat(bl1g);
  EXPECT_NE(GetRowBit(Row(white, 0), 7), 0);
  // Ordinary storage does not lift near-white: even full white reaches only level 63, which is not
  // above the entry of 63, so this pixel stays black. The two storages differ here on purpose of
  // the test.
  TBLBitmap memory(8, 8, bl24RGB, 0xFFFFFF, 255);
  memory.SetDefaultDitherMethod(blOrdered);
  memory.SetPixelFormat(bl1g);
  EXPECT_EQ(GetRowBit(Row(memory, 0), 7), 0);
}

TEST_F(ConversionTest, FileStorageGivesTheSameResult) {
  BLGlobalSettings()->SetUseCMYKProfile(false);
  for (TBLPixelFormat from : {bl1g, bl16g, bl24RGB, blCMYK, bl48RGB})
    for (TBLPixelFormat to : {bl8p, bl8g, bl24RGB, blCIELab, bl1g}) {
      if (from == to) continue;
      auto source = MakeSource(from);
      source->SetMinFileSize(0);
      ASSERT_TRUE(source->SetLocation(blFile));
      // Starts empty so that the limit can be set before Allocate chooses the storage. With a
      // limit of 0 even these few bytes go to a file.
      TBLBitmap target;
      target.SetMinFileSize(0);
      ASSERT_TRUE(target.Allocate(W, H, to, blNoFill, 255));
      ASSERT_EQ(target.Location(), blFile);
      target.CopyAndConvertFormat(*source);
      // Neither bitmap is given a dither method, so the bl1g cases also pin the threshold as the
      // default one.
      const TExpected e = Expect(from, to, blThreshold);
      for (int y = 0; y < H; ++y) EXPECT_EQ(RowBytes(target, y), e.Rows[y]) << FormatName(from) << FormatName(to);
      source->SetPixelFormat(to);
      EXPECT_EQ(source->Location(), blFile);
      for (int y = 0; y < H; ++y) EXPECT_EQ(RowBytes(*source, y), e.Rows[y]) << FormatName(from) << FormatName(to);
    }
}

TEST_F(ConversionTest, ThresholdsMeanAndMaximumEntropy) {
  // One gray level: no threshold scores, -2 is returned and all is white.
  TBLBitmap flat(10, 3, bl8g, 90, 255);
  // Left empty, as ConvertTo1BitThreshold gives it size and format. As third argument -2 asks for
  // the entropy threshold, -1 for the mean, and a value such as 41 is used as it is. The result is
  // the threshold that was applied.
  TBLBitmap bits;
  TProgressRec progress;
  EXPECT_EQ(ConvertTo1BitThreshold(flat, bits, -2, progress), -2);
  ASSERT_EQ(bits.PixelFormat(), bl1g);
  std::array<int64_t, 256> hist;
  GetGrayHistogram(bits, 0, 0, 0, 0, hist);
  EXPECT_EQ(hist[1], 30);

  // Two clusters, 30 .. 39 and 200 .. 209: the entropy threshold lies
  // between them and splits them.
  TBLBitmap two(10, 2, bl8g, blNoFill, 255);
  for (int x = 0; x < 10; ++x) {
    Row(two, 0)[x] = static_cast<uint8_t>(30 + x);
    Row(two, 1)[x] = static_cast<uint8_t>(200 + x);
  }
  const int32_t t = ConvertTo1BitThreshold(two, bits, -2, progress);
  // Pixels at or above the threshold turn white, so each value from 40 to 200 gives the same
  // split: 39 stays black and 200 turns white. The test accepts this range instead of one exact
  // score.
  EXPECT_GE(t, 40);
  EXPECT_LE(t, 200);
  GetGrayHistogram(bits, 0, 0, 0, 0, hist);
  EXPECT_EQ(hist[1], 10);
  EXPECT_EQ(GetRowBit(Row(bits, 0), 0), 0);

  // The mean: (34 + 204) / 2 = 119.
  EXPECT_EQ(ConvertTo1BitThreshold(two, bits, -1, progress), 119);
  EXPECT_EQ(ConvertTo1BitThreshold(two, bits, 41, progress), 41);

  // A 1-bit source is copied and answers -1.
  TBLBitmap source(9, 1, bl1g, 0, 255);
  Row(source, 0)[0] = 0x5A;
  // The threshold of 100 plays no part here, and the pixels arrive unchanged.
  EXPECT_EQ(ConvertTo1BitThreshold(source, bits, 100, progress), -1);
  EXPECT_EQ(Row(bits, 0)[0], 0x5A);

  // In place, with progress per row.
  std::vector<int32_t> seen;
  progress.OnProgress = [&](vcl::TObject*, int32_t per) { seen.push_back(per); };
  // The calls above wrote only to bits, so two still has its 8-bit pixels and the mean is 119
  // again.
  EXPECT_EQ(ThresholdTo1BitInPlace(two, -1, progress), 119);
  EXPECT_EQ(two.PixelFormat(), bl1g);
  EXPECT_EQ((std::vector<int32_t>{40, 80}), seen);  // Trunc(row * 100 / 2.5)
}

TEST_F(ConversionTest, DitherTo1BitOrderedForcesNearWhiteWhite) {
  TBLBitmap b(8, 8, bl24RGB, 0xFFFFFF, 255);
  TProgressRec progress;
  DitherTo1BitOrdered(b, progress);
  ASSERT_EQ(b.PixelFormat(), bl1g);
  // By the plain comparison one pixel of the 8 x 8 block would be black, as level 63 is not above
  // the entry of 63.
  for (int y = 0; y < 8; ++y) EXPECT_EQ(Row(b, y)[0], 0xFF) << y;
  TBLBitmap gray(8, 8, bl8g, 0, 255);
  DitherTo1BitOrdered(gray, progress);  // not 24-bit: left alone
  EXPECT_EQ(gray.PixelFormat(), bl8g);
}

TEST_F(ConversionTest, MeanColorAndHistogram) {
  TBLBitmap b(3, 2, bl24RGB, blNoFill, 255);
  const uint8_t rows[2][9] = {{0, 0, 10, 0, 0, 20, 0, 0, 31}, {0, 0, 100, 0, 0, 100, 30, 60, 100}};
  for (int y = 0; y < 2; ++y) std::memcpy(Row(b, y), rows[y], 9);
  int32_t r, g, bl;
  GetMeanColor(b, r, g, bl);
  EXPECT_EQ(r, (61 / 3 + 300 / 3) / 2);  // row means first: 20 and 100
  EXPECT_EQ(g, (0 + 60 / 3) / 2);
  EXPECT_EQ(bl, (0 + 30 / 3) / 2);
  TBLBitmap empty;
  // There are no rows to average, and the answer is a middle gray of 128.
  GetMeanColor(empty, r, g, bl);
  EXPECT_EQ(r, 128);

  // bl1g counts white in entry 1 and the rest in entry 0, over a
  // rectangle that starts and ends inside bytes.
  TBLBitmap bits(20, 3, bl1g, 0, 255);
  for (int x = 0; x < 20; x += 2) SetRowBit(Row(bits, 1), x, true);
  std::array<int64_t, 256> hist;
  GetGrayHistogram(bits, 3, 1, 19, 2, hist);
  // Right and bottom are exclusive: columns 3 to 18 of row 1 alone, 16 pixels, half of them white.
  EXPECT_EQ(hist[1], 8);  // even columns 4 .. 18
  EXPECT_EQ(hist[0], 8);
  GetGrayHistogram(bits, 0, 0, 0, 0, hist);
  EXPECT_EQ(hist[1], 10);
  EXPECT_EQ(hist[0], 50);
  GetGrayHistogram(bits, -5, -5, 500, 500, hist);  // limited to the bitmap
  EXPECT_EQ(hist[0] + hist[1], 60);

  TBLBitmap words(2, 1, bl16g, blNoFill, 255);
  SetWord(words, 0, 0, 0x1234);
  SetWord(words, 1, 0, 0x12FF);
  GetGrayHistogram(words, 0, 0, 0, 0, hist);
  // Both samples share the high byte 0x12, so 16-bit gray is counted by its upper 8 bits.
  EXPECT_EQ(hist[0x12], 2);
}

TEST_F(ConversionTest, TwoColorsBecomeOneBitDarkerFirst) {
  // White met first: the bits are inverted so that black is Color0.
  TBLBitmap b(10, 2, bl24RGB, 0xFFFFFF, 255);
  std::memset(Row(b, 1) + 6, 0, 6);  // pixels 2 and 3 of row 1 black
  TRGB c0, c1;
  std::unique_ptr<TBLBitmap> bits = TwoColorTo1Bit(b, c0, c1);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(c0, (TRGB{0, 0, 0}));
  EXPECT_EQ(c1, (TRGB{255, 255, 255}));
  EXPECT_EQ(Row(*bits, 0)[0], 0xFF);
  EXPECT_EQ(Row(*bits, 0)[1] & 0xC0, 0xC0);
  // Pixels 2 and 3 are the bits 0x20 and 0x10, and 0xFF without them is 0xCF.
  EXPECT_EQ(Row(*bits, 1)[0], 0xCF);
  EXPECT_EQ(Row(*bits, 0)[1] & 0x3F, 0);  // nothing beyond the last pixel

  // A tie of grays keeps the colour met first as Color0.
  TBLBitmap tie(2, 1, bl24RGB, blNoFill, 255);
  const uint8_t px[6] = {100, 0, 0, 0, 0, 100};  // blue 100 and red 100: grays 8 and 21
  std::memcpy(Row(tie, 0), px, 6);
  bits = TwoColorTo1Bit(tie, c0, c1);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(c0, (TRGB{100, 0, 0}));

  // One colour: nothing, but Make1BitCopy still gives a bitmap.
  TBLBitmap one(4, 4, bl24RGB, 0x808080, 255);
  EXPECT_EQ(TwoColorTo1Bit(one, c0, c1), nullptr);
  std::unique_ptr<TBLBitmap> made = Make1BitCopy(one, c0, c1, false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->PixelFormat(), bl1g);

  // Three colours in the first row: the scan stops after it; Color1 is the
  // last new colour met.
  TBLBitmap three(3, 2, bl24RGB, blNoFill, 255);
  // Only row 0 is filled. The answer must be settled there, so the undefined bytes of row 1 do not
  // matter.
  const uint8_t row0[9] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  std::memcpy(Row(three, 0), row0, 9);
  EXPECT_EQ(TwoColorTo1Bit(three, c0, c1), nullptr);
  // The two colours are written even when the result is null, so callers must judge by the pointer
  // and not by the colours.
  EXPECT_EQ(c0, (TRGB{1, 1, 1}));
  EXPECT_EQ(c1, (TRGB{3, 3, 3}));
}

TEST_F(ConversionTest, RunTimeBitmapHelpers) {
  vcl::TBitmap source;
  source.SetPixelFormat(vcl::pf1bit);
  source.SetSize(10, 2);
  static_cast<uint8_t*>(source.ScanLine(0))[0] = 0x80;
  // Bit 0x40 of the second byte is pixel 8 + 1 = 9, the last one of the row, so the clone and the
  // expansion are checked up to the right edge.
  static_cast<uint8_t*>(source.ScanLine(1))[1] = 0x40;
  std::unique_ptr<vcl::TBitmap> clone = CloneTBitmap(source);
  EXPECT_EQ(clone->PixelFormat(), vcl::pf1bit);
  EXPECT_EQ(clone->Width(), 10);
  EXPECT_EQ(static_cast<uint8_t*>(clone->ScanLine(1))[1], 0x40);

  vcl::TBitmap expanded;
  TProgressRec progress;
  ExpandTBitmap1To24(source, expanded, progress);
  EXPECT_EQ(expanded.PixelFormat(), vcl::pf24bit);
  const auto* e0 = static_cast<const uint8_t*>(expanded.ScanLine(0));
  const auto* e1 = static_cast<const uint8_t*>(expanded.ScanLine(1));
  EXPECT_EQ(e0[0], 255);
  EXPECT_EQ(e0[3], 0);
  EXPECT_EQ(e1[27], 255);  // pixel 9

  vcl::TBitmap gray;
  expanded.ScanLine(1);
  static_cast<uint8_t*>(expanded.ScanLine(1))[0] = 50;   // B
  static_cast<uint8_t*>(expanded.ScanLine(1))[1] = 100;  // G
  static_cast<uint8_t*>(expanded.ScanLine(1))[2] = 200;  // R
  TBitmap24ToGray8(expanded, gray);
  EXPECT_EQ(gray.PixelFormat(), vcl::pf8bit);
  // With a gray ramp as palette the stored index is the gray itself, so the two bytes below can be
  // compared with gray values.
  EXPECT_TRUE(IsGrayPalette(gray));
  EXPECT_EQ(static_cast<uint8_t*>(gray.ScanLine(1))[0], 117);
  EXPECT_EQ(static_cast<uint8_t*>(gray.ScanLine(0))[0], 255);
}

}  // namespace
