// Device-independent bitmaps drawn onto contexts: every bit depth, both
// row orders, mirroring, pattern brushes, alpha blending, and headers that
// lie about their bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/platform/gdi_draw_support.h"

namespace {

using gditest::TProbeDC;

// A COLORREF has red in its lowest byte and blue in its third. kBack is a colour that no test
// image contains, so a pixel that still has it was not drawn on.
constexpr gdi::COLORREF kRed = gdi::RGB(255, 0, 0), kGreen = gdi::RGB(0, 255, 0), kBlue = gdi::RGB(0, 0, 255),
                        kWhite = gdi::RGB(255, 255, 255), kBack = gdi::RGB(9, 9, 9);

// An image held as the two blocks the drawing calls take, each passed with its length. Tests
// change the header or shorten a length without touching the rest.
struct TDib {
  std::vector<uint8_t> Info;  // header, masks or table
  std::vector<uint8_t> Bits;
  gdi::BITMAPINFOHEADER Header() const {
    gdi::BITMAPINFOHEADER h;
    // The bytes are copied out because a byte vector promises no alignment for a header.
    std::memcpy(&h, Info.data(), sizeof h);
    return h;
  }
  struct TSize {
    int32_t Width, Height;
  };
  // The sign of the height tells only the row order, so it is dropped here. The height must not be
  // INT32_MIN, which has no positive counterpart.
  TSize Dib() const { return {Header().biWidth, Header().biHeight < 0 ? -Header().biHeight : Header().biHeight}; }
  // One block with the pixels straight after the header and its table, as CreateDIBPatternBrushPt
  // expects.
  std::vector<uint8_t> Packed() const {
    std::vector<uint8_t> all = Info;
    all.insert(all.end(), Bits.begin(), Bits.end());
    return all;
  }
};

// Appends the value's bytes as they lie in memory, so T must be a plain type without pointers of
// its own.
template <typename T>
void Put(std::vector<uint8_t>& V, T Value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&Value);
  V.insert(V.end(), p, p + sizeof Value);
}

// A W x H image at Bits bits whose pixel (x, y) (y from the top) is Index(x, y)
// into Colors (a palette for up to 8 bits, else the colour itself packed as
// the format wants). Masks non-empty: BI_BITFIELDS.
TDib MakeDib(int32_t W, int32_t H, uint16_t Bits, bool TopDown, const std::vector<gdi::COLORREF>& Colors,
             const std::function<uint32_t(int, int)>& Index, std::vector<uint32_t> Masks = {}) {
  TDib d;
  gdi::BITMAPINFOHEADER h;
  h.biWidth = W;
  h.biHeight = TopDown ? -H : H;
  h.biBitCount = Bits;
  h.biCompression = Masks.empty() ? gdi::BI_RGB : gdi::BI_BITFIELDS;
  // The count tells the reader how long the table is. Left at 0, an 8-bit image would be taken to
  // have 256 entries, and the pixels would be looked for too far on.
  h.biClrUsed = Bits <= 8 ? static_cast<uint32_t>(Colors.size()) : 0;
  Put(d.Info, h);
  for (uint32_t m : Masks) Put(d.Info, m);
  // The table stores blue, green, red, the reverse of a COLORREF, hence the shift by 16 for the
  // first byte.
  if (Bits <= 8)
    for (gdi::COLORREF c : Colors) Put(d.Info, gdi::RGBQUAD{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0});
  // Rows are padded to a multiple of four bytes: two pixels of 24 bits are 48 bits, (48 + 31) / 32
  // = 2 words, so 8 bytes with 2 of padding.
  const size_t row = ((static_cast<size_t>(W) * Bits + 31) / 32) * 4;
  d.Bits.assign(row * static_cast<size_t>(H), 0);
  for (int y = 0; y < H; ++y) {
    // Index counts rows from the top. In a bottom-up image of height 2, row 0 is therefore stored
    // second.
    uint8_t* r = d.Bits.data() + row * static_cast<size_t>(TopDown ? y : H - 1 - y);
    for (int x = 0; x < W; ++x) {
      const uint32_t v = Index(x, y);
      switch (Bits) {
        // The leftmost pixel is in the highest bit of its byte, and with 4 bits in the high half.
        // Bits are or-ed in, which relies on the buffer starting at zero.
        case 1: r[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8)); break;
        case 4: r[x / 2] |= static_cast<uint8_t>(x % 2 != 0 ? v : v << 4); break;
        case 8: r[x] = static_cast<uint8_t>(v); break;
        case 16: std::memcpy(r + x * 2, &v, 2); break;
        // Copies the three low bytes of v, lowest first on a little-endian machine: 0xFF0000 is
        // stored as 00 00 FF, which is blue 0, green 0, red 255.
        case 24: std::memcpy(r + x * 3, &v, 3); break;
        default: std::memcpy(r + x * 4, &v, 4); break;
      }
    }
  }
  return d;
}

// A 2 x 2 image: red, green over blue, white, in each format.
TDib Quad(uint16_t Bits, bool TopDown, int Variant = 0) {
  // Pixel (x, y) takes colour y * 2 + x, so the order here is top left, top right, bottom left,
  // bottom right.
  const std::vector<gdi::COLORREF> colors{kRed, kGreen, kBlue, kWhite};
  auto index = [](int x, int y) { return static_cast<uint32_t>(y * 2 + x); };
  // Turns a function that packs one colour into the Index function MakeDib asks for.
  auto packed = [&](auto Pack) { return [=](int x, int y) { return Pack(colors[static_cast<size_t>(y * 2 + x)]); }; };
  auto rgb = [](gdi::COLORREF c, int rs, int gs, int bs, int bits) {
    const uint32_t max = (1u << bits) - 1;
    // Scales each channel from 0..255 to the bits it has and shifts it into place. With 5 bits,
    // 255 becomes 31, and red at shift 10 gives 0x7C00.
    return ((c & 0xFF) * max / 255) << rs | ((c >> 8 & 0xFF) * max / 255) << gs | ((c >> 16 & 0xFF) * max / 255) << bs;
  };
  switch (Bits) {
    case 1: {
      // Two colours: red on the diagonal, white elsewhere.
      return MakeDib(2, 2, 1, TopDown, {kWhite, kRed}, [](int x, int y) { return x == y ? 1u : 0u; });
    }
    case 4:
    case 8: return MakeDib(2, 2, Bits, TopDown, colors, index);
    case 16:
      if (Variant == 1)
        return MakeDib(2, 2, 16, TopDown, {}, packed([&](gdi::COLORREF c) {
                         // Green has six bits here and so goes up to 63. Pure red is 31 << 11 =
                         // 0xF800, a value the 5-5-5 layout would read as another colour, so the
                         // masks have to be obeyed.
                         const uint32_t r = (c & 0xFF) * 31 / 255, g = (c >> 8 & 0xFF) * 63 / 255,
                                        b = (c >> 16 & 0xFF) * 31 / 255;
                         return r << 11 | g << 5 | b;
                       }),
                       {0xF800, 0x07E0, 0x001F});
      return MakeDib(2, 2, 16, TopDown, {}, packed([&](gdi::COLORREF c) { return rgb(c, 10, 5, 0, 5); }));
    case 24: return MakeDib(2, 2, 24, TopDown, {}, packed([&](gdi::COLORREF c) { return rgb(c, 16, 8, 0, 8); }));
    default:
      // The masks put red in the lowest byte, the reverse of the usual order, so a decoder that
      // ignores them would swap red and blue.
      if (Variant == 1)
        return MakeDib(2, 2, 32, TopDown, {}, packed([&](gdi::COLORREF c) { return rgb(c, 0, 8, 16, 8); }),
                       {0xFF, 0xFF00, 0xFF0000});
      // The fourth byte is deliberately neither 0 nor 255: in a plain copy it must not act as
      // alpha.
      return MakeDib(2, 2, 32, TopDown, {}, packed([&](gdi::COLORREF c) { return rgb(c, 16, 8, 0, 8) | 0x12000000u; }));
  }
}

// Passes the true length of both blocks. The defaults take the whole of a 2 x 2 image as the
// source.
int Draw(TProbeDC& P, const TDib& D, int32_t X, int32_t Y, int32_t W, int32_t H, int32_t Sx = 0, int32_t Sy = 0,
         int32_t Sw = 2, int32_t Sh = 2) {
  return gdi::StretchDIBitsEx(P.DC(), X, Y, W, H, Sx, Sy, Sw, Sh, D.Bits.data(), D.Bits.size(), D.Info.data(),
                              D.Info.size(), gdi::DIB_RGB_COLORS, gdi::SRCCOPY);
}

TEST(GdiBlit, EveryBitDepthAndRowOrder) {
  const struct {
    uint16_t Bits;
    int Variant;
  } formats[] = {{1, 0}, {4, 0}, {8, 0}, {16, 0}, {16, 1}, {24, 0}, {32, 0}, {32, 1}};
  for (const auto& f : formats) {
    for (bool topDown : {false, true}) {
      TProbeDC p(8, 8, kBack);
      const TDib d = Quad(f.Bits, topDown, f.Variant);
      // The result is the number of source lines, 2, and not the 4 lines drawn.
      EXPECT_EQ(Draw(p, d, 0, 0, 4, 4), 2) << f.Bits;
      // Each source pixel becomes a block of 2 x 2, so (1, 1) still belongs to the top left one
      // and (3, 0) to the top right. The 1-bit image has two colours only, red on the diagonal and
      // white off it.
      const gdi::COLORREF tl = f.Bits == 1 ? kRed : kRed, tr = f.Bits == 1 ? kWhite : kGreen,
                          bl = f.Bits == 1 ? kWhite : kBlue, br = f.Bits == 1 ? kRed : kWhite;
      const std::string where = std::to_string(f.Bits) + "/" + std::to_string(f.Variant) + (topDown ? " top-down" : "");
      EXPECT_EQ(p.At(0, 0), tl) << where;
      EXPECT_EQ(p.At(1, 1), tl) << where;
      EXPECT_EQ(p.At(3, 0), tr) << where;
      EXPECT_EQ(p.At(0, 3), bl) << where;
      EXPECT_EQ(p.At(3, 3), br) << where;
      EXPECT_EQ(p.At(4, 4), kBack) << where;
      // The fourth byte of the destination is kept apart.
      EXPECT_EQ(p.AlphaAt(0, 0), 0x5A) << where;
    }
  }
}

TEST(GdiBlit, MirroringAndSourceBlocks) {
  // The image is stored bottom-up, which matters for the last two cases: source row 0 is its
  // lowest row.
  const TDib d = Quad(24, false);
  const struct {
    const char* Name;
    int32_t X, Y, W, H, Sx, Sy, Sw, Sh;
    gdi::COLORREF TopLeft, BottomRight;
  } cases[] = {
      {"plain", 0, 0, 2, 2, 0, 0, 2, 2, kRed, kWhite},
      {"mirrored across", 2, 0, -2, 2, 0, 0, 2, 2, kGreen, kBlue},
      {"mirrored down", 0, 2, 2, -2, 0, 0, 2, 2, kBlue, kGreen},
      {"both", 2, 2, -2, -2, 0, 0, 2, 2, kWhite, kRed},
      {"source mirrored", 0, 0, 2, 2, 2, 0, -2, 2, kGreen, kBlue},
      // Rows of a bottom-up image count from its bottom row.
      {"bottom row", 0, 0, 2, 2, 0, 0, 1, 1, kBlue, kBlue},
      {"top row", 0, 0, 2, 2, 1, 1, 1, 1, kGreen, kGreen},
  };
  for (const auto& c : cases) {
    TProbeDC p(4, 4, kBack);
    EXPECT_GT(Draw(p, d, c.X, c.Y, c.W, c.H, c.Sx, c.Sy, c.Sw, c.Sh), 0) << c.Name;
    EXPECT_EQ(p.At(0, 0), c.TopLeft) << c.Name;
    EXPECT_EQ(p.At(1, 1), c.BottomRight) << c.Name;
    // Pixel (2, 2) lies just outside the drawn block in every case, so a mirrored draw that is off
    // by one towards it shows up here.
    EXPECT_EQ(p.At(2, 2), kBack) << c.Name;
  }
  // A top-down image counts from its top row.
  TProbeDC p(4, 4, kBack);
  Draw(p, Quad(24, true), 0, 0, 1, 1, 0, 0, 1, 1);
  EXPECT_EQ(p.At(0, 0), kRed);
}

TEST(GdiBlit, DestinationOnlyRasterOperations) {
  TProbeDC p(4, 4, gdi::RGB(10, 20, 30));
  const TDib d = Quad(24, false);
  auto op = [&](uint32_t Rop) {
    return gdi::StretchDIBitsEx(p.DC(), 0, 0, 2, 2, 0, 0, 2, 2, d.Bits.data(), d.Bits.size(), d.Info.data(),
                                d.Info.size(), gdi::DIB_RGB_COLORS, Rop);
  };
  // The source is passed but has no say in these operations. Each works on what the last one left:
  // first 255 - 10, 255 - 20 and 255 - 30, then black, then white.
  EXPECT_GT(op(gdi::DSTINVERT), 0);
  EXPECT_EQ(p.At(0, 0), gdi::RGB(245, 235, 225));
  EXPECT_GT(op(gdi::BLACKNESS), 0);
  EXPECT_EQ(p.At(1, 1), 0u);
  EXPECT_GT(op(gdi::WHITENESS), 0);
  EXPECT_EQ(p.At(1, 1), kWhite);
  EXPECT_EQ(p.At(2, 2), gdi::RGB(10, 20, 30));
}

TEST(GdiBlit, BadHeadersAndShortBuffersDrawNothing) {
  const TDib good = Quad(8, false);
  auto header = [](const TDib& D) {
    gdi::BITMAPINFOHEADER h;
    std::memcpy(&h, D.Info.data(), sizeof h);
    return h;
  };
  // Takes a copy of the good image and changes only its header, so each case is wrong in one
  // respect and the bytes behind it stay as they were.
  auto with = [&](const std::function<void(gdi::BITMAPINFOHEADER&)>& Change) {
    TDib d = good;
    gdi::BITMAPINFOHEADER h = header(d);
    Change(h);
    std::memcpy(d.Info.data(), &h, sizeof h);
    return d;
  };
  const struct {
    const char* Name;
    TDib Dib;
    // The cuts are taken off the lengths passed on, not off the data. The good image has 40 + 4 *
    // 4 = 56 bytes of header and table and 8 of pixels, so a cut of one byte is already too short.
    size_t InfoCut = 0, BitsCut = 0;
  } cases[] = {
      {"short pixels", good, 0, 1},
      {"short table", good, 1, 0},
      {"header larger than the block", with([](auto& h) { h.biSize = 4000; })},
      {"header too small", with([](auto& h) { h.biSize = 20; })},
      {"odd bit count", with([](auto& h) { h.biBitCount = 7; })},
      {"run-length compressed", with([](auto& h) { h.biCompression = 1; })},
      {"bitfields on 8 bits", with([](auto& h) { h.biCompression = gdi::BI_BITFIELDS; })},
      {"zero width", with([](auto& h) { h.biWidth = 0; })},
      {"negative width", with([](auto& h) { h.biWidth = -2; })},
      {"lowest height", with([](auto& h) { h.biHeight = INT32_MIN; })},
      {"huge image in few bytes", with([](auto& h) {
         // A row would take 2147483648 bytes and the whole image about 4.6e18, while 8 are given.
         // A size worked out in 32 bits would wrap round and might seem to fit.
         h.biWidth = 0x7FFFFFFF;
         h.biHeight = 0x7FFFFFFF;
       })},
  };
  for (const auto& c : cases) {
    TProbeDC p(4, 4, kBack);
    const TDib& d = c.Dib;
    EXPECT_EQ(gdi::StretchDIBitsEx(p.DC(), 0, 0, 4, 4, 0, 0, 2, 2, d.Bits.data(), d.Bits.size() - c.BitsCut,
                                   d.Info.data(), d.Info.size() - c.InfoCut, gdi::DIB_RGB_COLORS, gdi::SRCCOPY),
              0)
        << c.Name;
    std::vector<uint8_t> packed = d.Packed();
    // In the packed form the pixels come last, so a cut of either kind leaves the block one byte
    // short at its end.
    packed.resize(packed.size() - c.BitsCut - c.InfoCut);
    EXPECT_EQ(gdi::CreateDIBPatternBrushPt(packed.data(), packed.size(), gdi::DIB_RGB_COLORS), nullptr) << c.Name;
    // All 16 pixels of the 4 x 4 surface must be untouched: a refusal after part of the drawing
    // would fail here.
    EXPECT_EQ(p.Count(kBack), 16) << c.Name;
  }
  TProbeDC p(4, 4, kBack);
  // The same good pixels with no header at all, and then with a colour mode other than
  // DIB_RGB_COLORS.
  EXPECT_EQ(gdi::StretchDIBitsEx(p.DC(), 0, 0, 4, 4, 0, 0, 2, 2, good.Bits.data(), good.Bits.size(), nullptr, 0,
                                 gdi::DIB_RGB_COLORS, gdi::SRCCOPY),
            0);
  EXPECT_EQ(gdi::StretchDIBitsEx(p.DC(), 0, 0, 4, 4, 0, 0, 2, 2, good.Bits.data(), good.Bits.size(), good.Info.data(),
                                 good.Info.size(), gdi::DIB_PAL_COLORS, gdi::SRCCOPY),
            0);
  // A source block wholly outside the image draws nothing.
  EXPECT_EQ(Draw(p, good, 0, 0, 4, 4, 5, 5, 2, 2), 0);
  EXPECT_EQ(Draw(p, good, 0, 0, 0, 4), 0);
  EXPECT_EQ(p.Count(kBack), 16);
}

TEST(GdiBlit, LargeSourcesAreSampledToTheDestination) {
  // 16384 x 16384 at one bit is 32 MB of pixels; drawn into 4 x 4 it must
  // not be decoded whole.
  TDib d = MakeDib(16384, 2, 1, true, {kWhite, kRed}, [](int x, int) { return x < 8192 ? 1u : 0u; });
  // Only two rows are built pixel by pixel. The header is then changed to 16384 rows and the
  // buffer grown to match, with 0xFF setting every added pixel to index 1, red.
  gdi::BITMAPINFOHEADER h;
  std::memcpy(&h, d.Info.data(), sizeof h);
  h.biHeight = -16384;
  std::memcpy(d.Info.data(), &h, sizeof h);
  // A row is 16384 / 8 = 2048 bytes, already a multiple of four, so no padding is needed. The
  // resize keeps the two rows already there.
  d.Bits.resize(16384u / 8 * 16384u, 0xFF);
  TProbeDC p(4, 4, kBack);
  EXPECT_EQ(Draw(p, d, 0, 0, 4, 4, 0, 0, 16384, 16384), 16384);
  EXPECT_EQ(p.At(0, 0), kRed);
}

TEST(GdiBlit, PatternBrushAndAlphaBlend) {
  const std::vector<uint8_t> packed = Quad(24, true).Packed();
  gdi::HBRUSH brush = gdi::CreateDIBPatternBrushPt(packed.data(), packed.size(), gdi::DIB_RGB_COLORS);
  ASSERT_NE(brush, nullptr);
  TProbeDC p(4, 4, kBack);
  gdi::RECT r{0, 0, 4, 4};
  gdi::FillRect(p.DC(), r, brush);
  // The brush repeats its 2 x 2 image from the corner of the surface, so a pixel shows the image
  // at x % 2 and y % 2: (2, 0) is red like (0, 0), (3, 3) is white and (1, 2) is green.
  EXPECT_EQ(p.At(0, 0), kRed);
  EXPECT_EQ(p.At(2, 0), kRed);
  EXPECT_EQ(p.At(3, 3), kWhite);
  EXPECT_EQ(p.At(1, 2), kGreen);
  EXPECT_TRUE(gdi::DeleteObject(brush));

  // White at half alpha, premultiplied, over black.
  TDib half = MakeDib(1, 1, 32, true, {}, [](int, int) { return 0x80808080u; });
  TProbeDC q(2, 2, 0);
  EXPECT_TRUE(gdi::AlphaBlendDIB(q.DC(), 0, 0, 1, 1, 0, 0, 1, 1, half.Bits.data(), half.Bits.size(), half.Info.data(),
                                 half.Info.size(), 255, true));
  EXPECT_NEAR(static_cast<int>(q.At(0, 0) & 0xFF), 128, 2);
  // Constant alpha only: opaque source at a quarter.
  TDib white = MakeDib(1, 1, 24, true, {}, [](int, int) { return 0xFFFFFFu; });
  // With per-pixel alpha off, the constant 64 out of 255 is the only weight, and white over black
  // comes out at 64.
  EXPECT_TRUE(gdi::AlphaBlendDIB(q.DC(), 1, 1, 1, 1, 0, 0, 1, 1, white.Bits.data(), white.Bits.size(),
                                 white.Info.data(), white.Info.size(), 64, false));
  EXPECT_NEAR(static_cast<int>(q.At(1, 1) & 0xFF), 64, 2);
  // Neither blend reaches this pixel, so it is still black.
  EXPECT_EQ(q.At(1, 0), 0u);
}

}  // namespace

namespace {

// An error in a cairo context is permanent, and later drawing on it does nothing. Sizes far beyond
// what cairo can represent must therefore be dealt with before they reach the caller's context.
TEST(GdiBlit, ExtremeStretchesLeaveACallersContextUsable) {
  const TDib one = MakeDib(1, 1, 24, true, {}, [](int, int) { return 0xFF0000u; });  // red
  const TDib big = MakeDib(64, 64, 24, true, {}, [](int, int) { return 0x0000FFu; });
  // The first two cases stretch one red pixel across the whole surface, either from far outside it
  // or from its corner. The 1 x 1 cases are the other extreme, with 64 x 64 pixels squeezed into
  // one.
  const struct {
    const TDib* Dib;
    int32_t X, Y, W, H;
    bool Covers;  // the whole 20 x 20 surface ends up in the image's colour
  } cases[] = {
      {&one, -1000000000, -1000000000, 2000000000, 2000000000, true},
      {&one, 0, 0, INT32_MAX, INT32_MAX, true},
      {&big, -2000000000, -2000000000, INT32_MAX, INT32_MAX, false},
      {&one, 0, 0, 1, 1, false},
      {&big, 5, 5, 1, 1, false},
  };
  for (const auto& c : cases) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 20, 20);
    cairo_t* cr = cairo_create(s);
    gdi::HDC dc = gdi::CreateCairoDC(cr, true);
    const TDib& d = *c.Dib;
    // The result is not checked, since what counts here is the state the context is left in.
    gdi::StretchDIBitsEx(dc, c.X, c.Y, c.W, c.H, 0, 0, d.Dib().Width, d.Dib().Height, d.Bits.data(), d.Bits.size(),
                         d.Info.data(), d.Info.size(), gdi::DIB_RGB_COLORS, gdi::SRCCOPY);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS) << c.X << " " << c.W;
    cairo_surface_flush(s);
    // The surface keeps the same pixel block for its whole life, so this pointer also serves for
    // the check after the second flush.
    const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
    if (c.Covers) {
      EXPECT_EQ(px[0] & 0xFFFFFF, 0xFF0000u);
    }
    // Drawing goes on afterwards.
    gdi::SelectAnyObject(dc, gdi::GetStockObject(gdi::WHITE_BRUSH));
    gdi::SelectAnyObject(dc, gdi::GetStockObject(gdi::NULL_PEN));
    // With no pen the white brush alone paints the rectangle, and a pixel well inside it shows
    // that the context still draws.
    gdi::Rectangle(dc, 0, 0, 5, 5);
    cairo_surface_flush(s);
    // The stride is in bytes and px counts pixels: 80 / 4 + 1 = 21 is pixel (1, 1).
    EXPECT_EQ(px[1 * cairo_image_surface_get_stride(s) / 4 + 1] & 0xFFFFFF, 0xFFFFFFu);
    // The device context goes first because it draws through cr. The test made cr and the surface
    // itself and releases both afterwards.
    gdi::DeleteDC(dc);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
}

}  // namespace
