/*
 * Exercises a pixel mask of 1 or 8 bits per pixel, from storage and drawing to resizing, moving
 * and copying bitmaps through it. Small masks are built, changed by a call or two, and then
 * checked both pixel by pixel and through the bounding box that the mask keeps beside its pixels.
 * The box has inclusive bounds and may be looser than the set pixels, but it must not miss one.
 * Polygons and clipped copies are compared with slow reference calculations written here,
 * independent of the mask's own code. Set 1-bit pixels read back as a bit within their byte, so
 * checks that cover both depths compare with zero instead of one value.
 */
#include "bitmap/mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../support/exceptions.h"
#include "bitmap/bitmap.h"
#include "bitmap_fixture.h"
#include "foundation/geometry.h"

namespace {

using namespace bl;
using bitmaptest::BitmapTest;

using MaskTest = BitmapTest;

// Holds the mask's four inclusive bounds so that one comparison checks them together. A single
// pixel at (3, 4) has the box {3, 4, 3, 4}, not one of zero width.
struct TBox {
  int32_t x1, y1, x2, y2;
  bool operator==(const TBox&) const = default;
};
// Copies the bounds at the time of the call; later changes to the mask do not reach the returned
// box.
TBox BoxOf(const TBLMask& m) { return {m.X1(), m.Y1(), m.X2(), m.Y2()}; }
constexpr TBox kEmptyBox{TBLMask::EmptyBound, TBLMask::EmptyBound, 0, 0};

// The mask's pixels as 0/1 (set or not), row-major, top row first.
std::vector<int> Pixels(TBLMask& m) {
  std::vector<int> v;
  // Pixel (x, y) lands at index y * Width + x. Folding values to 0 or 1 lets masks of either depth
  // be counted and compared alike.
  for (int32_t y = 0; y < m.Height(); ++y)
    for (int32_t x = 0; x < m.Width(); ++x) v.push_back(m.GetPixel(x, y) != 0 ? 1 : 0);
  return v;
}

// The box must cover every set pixel and lie inside the mask.
void ExpectBoxCovers(TBLMask& m) {
  bool any = false;
  for (int32_t y = 0; y < m.Height(); ++y)
    for (int32_t x = 0; x < m.Width(); ++x)
      if (m.GetPixel(x, y) != 0) {
        any = true;
        // A failing ASSERT leaves this helper but not the calling test, so the first bad pixel is
        // reported once and the caller goes on.
        ASSERT_FALSE(m.IsEmpty()) << x << "," << y;
        ASSERT_TRUE(x >= m.X1() && x <= m.X2() && y >= m.Y1() && y <= m.Y2()) << x << "," << y;
      }
  // The bounds of an empty box describe no pixels, so they are left unchecked. A set pixel in a
  // mask that claims to be empty has already failed in the loop.
  if (!m.IsEmpty()) {
    EXPECT_GE(m.X1(), 0);
    EXPECT_GE(m.Y1(), 0);
    EXPECT_LT(m.X2(), m.Width());
    EXPECT_LT(m.Y2(), m.Height());
  }
  (void)any;
}

// ---- Storage, layout and single pixels

TEST_F(MaskTest, StorageIsLazyAndRowsAreBottomUp) {
  TBLMask m;
  // A fill of -1 asks for a mask with no pixel set, which needs no storage yet. Ten 1-bit pixels
  // need two bytes, rounded up to a 4-byte row.
  m.AllocateBits(10, 10, 1, -1, true);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.HasBits());
  EXPECT_EQ(m.RowLen(), 4);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(m.GetPixel(x, y), 0);
  EXPECT_FALSE(m.HasBits()) << "reading must not allocate";

  // Writing zero to a blank mask must not grow the box; the same write with 1 then starts it at
  // that one pixel.
  m.SetPixel(3, 4, 0);
  EXPECT_TRUE(m.IsEmpty());
  m.SetPixel(3, 4, 1);
  EXPECT_EQ(BoxOf(m), (TBox{3, 4, 3, 4}));
  EXPECT_TRUE(m.HasBits());

  // Bits run from the high end of each byte: x = 9 is byte 9 / 8 = 1 and bit 0x80 >> 1 = 0x40.
  // GetPixel returns that bit in place, hence 64 and not 1.
  m.SetPixel(9, 0, 1);
  EXPECT_EQ(m.GetPixel(9, 0), 64);
  // Image row 0 is the last storage row: byte 1, bit 6.
  EXPECT_EQ(m.GetBits()[9 * 4 + 1], 0x40);
  // Image row 0 of ten rows is storage row 9, so its scanline starts 9 * 4 bytes into the buffer.
  EXPECT_EQ(m.GetScanline(0), m.GetBits() + 9 * 4);
  // Reads outside the mask give 0 and writes there are dropped. The box below therefore reflects
  // (3, 4) and (9, 0) alone.
  EXPECT_EQ(m.GetPixel(-1, 0), 0);
  EXPECT_EQ(m.GetPixel(10, 0), 0);
  m.SetPixel(10, 0, 1);
  m.SetPixel(0, -1, 1);
  EXPECT_EQ(BoxOf(m), (TBox{3, 0, 9, 4}));
}

// A row takes its bits rounded up to 32, in bytes: 33 one-bit pixels need 64 bits, so 8 bytes. The
// last case tells the depths apart, since five pixels would fit in 4 bytes at a true 4 bits but
// need 8 at one byte each.
TEST_F(MaskTest, RowLengthsAreWholeWords) {
  struct {
    int32_t w, bpp;
    int64_t len;
  } cases[] = {{1, 1, 4}, {32, 1, 4}, {33, 1, 8}, {1, 8, 4},
               {4, 8, 4}, {5, 8, 8},  {0, 8, 0},  {5, 4, 8}};  // depths other than 1 and 8 are 8-bit masks
  for (auto c : cases) {
    TBLMask m;
    m.AllocateBits(c.w, 3, c.bpp, -1, true);
    EXPECT_EQ(m.RowLen(), c.len) << c.w << "x" << c.bpp;
  }
}

TEST_F(MaskTest, FullFollowsFillsAndWrites) {
  TBLMask m8;
  m8.AllocateBits(5, 3, 8, 255, true);
  EXPECT_TRUE(m8.Full());
  // One pixel below 255 is enough to end Full. After the value is restored the test asks SyncFull,
  // which has to find the answer from the pixels again.
  m8.SetPixel(1, 1, 200);
  EXPECT_FALSE(m8.Full());
  m8.SetPixel(1, 1, 255);
  EXPECT_TRUE(m8.SyncFull());

  TBLMask m1;
  m1.AllocateBits(10, 3, 1, 255, true);
  EXPECT_TRUE(m1.Full());
  // Ten pixels fill one byte and two bits of the next, and x = 9 is the second of those two. A
  // recount that looked at whole bytes alone would miss the cleared pixel.
  m1.SetPixel(9, 2, 0);
  EXPECT_FALSE(m1.Full());
  EXPECT_FALSE(m1.SyncFull()) << "the last pixel of the partial byte counts";
  m1.SetPixel(9, 2, 1);
  EXPECT_TRUE(m1.SyncFull());
  // A fresh mask has no pixel set.
  TBLMask fresh;
  fresh.AllocateBits(4, 4, 8, -1, true);
  // Asking a mask without storage must answer false and, as the next check shows, must not
  // allocate the storage either.
  EXPECT_FALSE(fresh.SyncFull());
  EXPECT_FALSE(fresh.HasBits());
}

TEST_F(MaskTest, EmptyClearsPixelsAndBox) {
  TBLMask m;
  m.AllocateBits(8, 8, 8, -1, true);
  // Gives Empty both pixels and a box to clear, so that resetting just one of the two would be
  // noticed.
  m.SetRectangle(1, 1, 3, 3, 90);
  m.Empty();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetPixel(2, 2), 0);
  m.SetPixel(5, 6, 7);
  m.SetPixel(2, 1, 7);
  // The setters loosen the box by hand to (0, 1)-(5, 7) without touching pixels. SyncRect must
  // then shrink it to the two set pixels, (2, 1) and (5, 6).
  m.SetX1(0);
  m.SetY2(7);
  m.SyncRect();
  EXPECT_EQ(BoxOf(m), (TBox{2, 1, 5, 6}));
}

// ---- Spans and rectangles

TEST_F(MaskTest, OneBitSpansSetOnlyForAlphaOne) {
  TBLMask m;
  m.AllocateBits(20, 4, 1, -1, true);
  // Both ends are inclusive. Columns 2 to 17 cover part of byte 0, all of byte 1 and the first two
  // bits of byte 2, so partial and whole bytes are written in one span.
  m.SetRectangle(2, 1, 17, 2, 1);
  EXPECT_EQ(m.GetPixel(2, 1) != 0, true);
  EXPECT_EQ(m.GetPixel(17, 2) != 0, true);
  EXPECT_EQ(m.GetPixel(18, 2), 0);
  EXPECT_EQ(m.GetPixel(1, 1), 0);
  EXPECT_EQ(m.GetPixel(5, 0), 0);
  EXPECT_EQ(BoxOf(m), (TBox{2, 1, 17, 2}));
  // Any other value clears, 255 included.
  m.SetRectangle(4, 1, 9, 1, 255);
  for (int32_t x = 4; x <= 9; ++x) EXPECT_EQ(m.GetPixel(x, 1), 0) << x;
  // The cleared span ends at x = 9, in the middle of byte 1. Pixel 10 shares that byte and must
  // keep its bit.
  EXPECT_NE(m.GetPixel(10, 1), 0);
}

// Rows above or below the mask used to be clamped onto its first or last
// row; they are skipped now.
TEST_F(MaskTest, ShapesOutsideTheMaskPaintNothing) {
  struct {
    int32_t x1, y1, x2, y2;
  } outside[] = {{0, -5, 9, -1}, {0, 10, 9, 14}, {-8, 0, -1, 9}, {10, 0, 20, 9}};
  // The rectangles lie above, below, left and right of the mask, each touching its border from
  // outside. A bound that is off by one would paint a border row or column.
  for (int bpp : {1, 8}) {
    for (auto r : outside) {
      TBLMask m;
      m.AllocateBits(10, 10, bpp, -1, true);
      m.SetRectangle(r.x1, r.y1, r.x2, r.y2, bpp == 1 ? 1 : 255);
      // The ellipse is centred in the same rectangle and stays outside with it. For rows -5 to -1
      // the centre is row -3, and a height of 4 reaches from -5 to -1.
      m.SetEllipse(r.x1 + (r.x2 - r.x1) / 2, r.y1 + (r.y2 - r.y1) / 2, 4, 4, bpp == 1 ? 1 : 255);
      // Right and bottom polygon edges are exclusive, so one is added to make the triangle reach
      // as far as the inclusive rectangle. A vertex at x = 0 from the left-hand case still paints
      // nothing in column 0.
      const TPoint tri[] = {{r.x1, r.y1}, {r.x2 + 1, r.y1}, {r.x1, r.y2 + 1}};
      m.DrawPolygon(bpp == 1 ? 1 : 255, nullptr, tri, 3);
      const auto px = Pixels(m);
      EXPECT_EQ(std::count(px.begin(), px.end(), 1), 0) << bpp << ": " << r.x1 << "," << r.y1;
      EXPECT_TRUE(m.IsEmpty());
    }
  }
  // Partly outside: clipped, box within the mask.
  TBLMask m;
  m.AllocateBits(10, 10, 8, -1, true);
  // Columns -3 to 4 are cut to 0 to 4 and rows 7 to 30 to 7 to 9. The box must hold the cut
  // values, not those passed in.
  m.SetRectangle(-3, 7, 4, 30, 80);
  EXPECT_EQ(BoxOf(m), (TBox{0, 7, 4, 9}));
  EXPECT_EQ(m.GetPixel(0, 9), 80);
  EXPECT_EQ(m.GetPixel(4, 7), 80);
  EXPECT_EQ(m.GetPixel(5, 7), 0);
  EXPECT_EQ(m.GetPixel(0, 6), 0);
}

TEST_F(MaskTest, EllipseIsSymmetricWithinItsBox) {
  TBLMask m;
  m.AllocateBits(30, 30, 8, -1, true);
  // Takes a centre and a full width and height: 12 - 8 to 12 + 8 across and 14 - 5 to 14 + 5 down,
  // which makes the box 17 by 11 pixels.
  m.SetEllipse(12, 14, 16, 10, 255);
  EXPECT_EQ(BoxOf(m), (TBox{4, 9, 20, 19}));
  ExpectBoxCovers(m);
  // The middle row spans the full width, the extreme rows are painted.
  EXPECT_EQ(m.GetPixel(4, 14), 255);
  EXPECT_EQ(m.GetPixel(20, 14), 255);
  EXPECT_EQ(m.GetPixel(3, 14), 0);
  EXPECT_EQ(m.GetPixel(12, 9), 255);
  EXPECT_EQ(m.GetPixel(12, 19), 255);
  EXPECT_EQ(m.GetPixel(12, 8), 0);
  // Walks the lower right quadrant, centre lines included, and compares each pixel with its mirror
  // to the left and its mirror above.
  for (int32_t dy = 0; dy <= 5; ++dy)
    for (int32_t dx = 0; dx <= 8; ++dx) {
      const int v = m.GetPixel(12 + dx, 14 + dy);
      EXPECT_EQ(m.GetPixel(12 - dx, 14 + dy), v) << dx << "," << dy;
      EXPECT_EQ(m.GetPixel(12 + dx, 14 - dy), v) << dx << "," << dy;
      // Nothing far outside the ellipse's equation.
      if (v != 0) {
        // 64 and 25 are the squared half axes 8 and 5. The slack over 1 allows for pixel rounding:
        // (8, 2) gives 1.16 and may be set, while the corner (8, 5) gives 2 and may not.
        EXPECT_LE(dx * dx / 64.0 + dy * dy / 25.0, 1.3) << dx << "," << dy;
      }
    }
}

// ---- Polygons

// Edge x on row y: xa + k * dx / dy to the nearest integer, a half toward
// xa, from the floor and ceiling of exact fractions.
int64_t EdgeX(int64_t xa, int64_t ya, int64_t xb, int64_t yb, int64_t y) {
  const int64_t k = y - ya, dx = xb - xa, dy = yb - ya;
  // C++ division truncates toward zero, so one is taken off when there is a remainder and the
  // signs differ: -5 / 4 is -1 and becomes -2.
  auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  auto ceilDiv = [&](int64_t a, int64_t b) { return -floorDiv(-a, b); };
  if (dx >= 0) return xa + ceilDiv(2 * dx * k - dy, 2 * dy);
  return xa + floorDiv(2 * dx * k + dy, 2 * dy);
}

// Pixel (px, py) is inside when an odd number of edges cross row py at or
// left of px.
bool InsideEvenOdd(const std::vector<TPoint>& poly, int32_t px, int32_t py) {
  int crossings = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    // The modulo joins the last point to the first, so callers pass the polygon without repeating
    // its start.
    TPoint a = poly[i], b = poly[(i + 1) % poly.size()];
    // A horizontal edge crosses no row and would make EdgeX divide by zero.
    if (a.Y == b.Y) continue;
    // Putting the upper end first makes dy positive and fixes the end that halves round toward,
    // whichever way round the polygon was drawn.
    if (a.Y > b.Y) std::swap(a, b);
    // Rows count from the upper end up to but not including the lower. A vertex where the outline
    // goes on downward is thus counted once, and one at a tip twice or not at all, which keeps the
    // parity right.
    if (py < a.Y || py >= b.Y) continue;
    if (EdgeX(a.X, a.Y, b.X, b.Y, py) <= px) ++crossings;
  }
  return crossings % 2 == 1;
}

// One outline for the polygon test; Pts may hold several polygons separated by marker points. Name
// appears in failure texts and, after its characters are replaced, in the test's name.
struct TPolyCase {
  const char* Name;
  std::vector<TPoint> Pts;
};

class MaskPolygon : public MaskTest, public ::testing::WithParamInterface<TPolyCase> {};

// Draws the outline at both depths and compares every pixel of the mask with InsideEvenOdd. The
// reference knows nothing of markers, so the points are first split into separate polygons.
TEST_P(MaskPolygon, MatchesBruteForceEvenOdd) {
  const TPolyCase& c = GetParam();
  // Sub-polygons at markers, as DrawPolygon cuts them.
  std::vector<std::vector<TPoint>> polys(1);
  for (const TPoint& p : c.Pts) {
    // A marker is recognised by X alone, which is why the alternative marker case can carry 0 in
    // Y. The marker point itself belongs to neither polygon.
    if (IsMarkerValue(p.X))
      polys.emplace_back();
    else
      polys.back().push_back(p);
  }
  for (int bpp : {1, 8}) {
    TBLMask m;
    // A width of 37 is no multiple of 8 or of 4, so 1-bit rows end inside a byte and 8-bit rows
    // end before their padding.
    m.AllocateBits(37, 29, bpp, -1, true);
    const int32_t v = bpp == 1 ? 1 : 200;
    m.DrawPolygon(v, nullptr, c.Pts.data(), static_cast<int32_t>(c.Pts.size()));
    int set = 0;
    for (int32_t y = 0; y < 29; ++y)
      for (int32_t x = 0; x < 37; ++x) {
        // Later polygons paint over earlier ones with the same value.
        bool inside = false;
        // Polygons are joined by "or", not by parity across all of them: a pixel inside two of
        // them stays set. Parity counts within one polygon.
        for (const auto& poly : polys)
          if (!poly.empty() && InsideEvenOdd(poly, x, y)) inside = true;
        ASSERT_EQ(m.GetPixel(x, y) != 0, inside) << c.Name << " bpp " << bpp << " at " << x << "," << y;
        set += inside;
      }
    // Guards against a shape that misses the mask, for which every comparison above would pass
    // without testing anything.
    EXPECT_GT(set, 0) << c.Name;
    ExpectBoxCovers(m);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MaskPolygon,
    ::testing::Values(TPolyCase{"triangle", {{3, 2}, {30, 9}, {8, 25}}},
                      TPolyCase{"steep and shallow", {{1, 1}, {35, 4}, {20, 27}, {18, 6}}},
                      TPolyCase{"half steps", {{0, 0}, {3, 2}, {9, 6}, {1, 6}}},  // x moves 1.5 per row
                      TPolyCase{"concave", {{2, 2}, {34, 2}, {34, 26}, {18, 10}, {2, 26}}},
                      TPolyCase{"self-crossing star", {{18, 1}, {26, 27}, {4, 10}, {33, 10}, {10, 27}}},
                      TPolyCase{"partly outside", {{-10, -5}, {50, 8}, {20, 40}}},
                      TPolyCase{
                          "two at a marker",
                          {{2, 2}, {12, 2}, {12, 12}, {BLPathMarker, BLPathMarker}, {20, 14}, {34, 20}, {22, 27}}},
                      TPolyCase{"alternative marker",
                                {{2, 2}, {12, 4}, {5, 12}, {BLPathMarkerAlt, 0}, {15, 15}, {30, 15}, {15, 28}}}),
    [](const ::testing::TestParamInfo<TPolyCase>& i) {
      std::string n = i.param.Name;
      // Spaces and hyphens are not allowed in googletest names, so "self-crossing star" becomes
      // "self_crossing_star". The cast matters because isalnum is undefined for negative char
      // values.
      std::replace_if(
          n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return n;
    });

TEST_F(MaskTest, PolygonThatPaintsNothingKeepsTheBox) {
  TBLMask m;
  m.AllocateBits(20, 20, 8, -1, true);
  // Gives the mask a box before the drawing. With an empty mask, a box wrongly merged with the
  // polygon's bounds would be harder to tell from a correct one.
  m.SetPixel(5, 5, 255);
  const TPoint flat[] = {{1, 9}, {15, 9}, {8, 9}};  // one row: all edges horizontal
  m.DrawPolygon(255, nullptr, flat, 3);
  EXPECT_EQ(BoxOf(m), (TBox{5, 5, 5, 5}));
  const TPoint away[] = {{100, 100}, {120, 100}, {110, 130}};
  m.DrawPolygon(255, nullptr, away, 3);
  EXPECT_EQ(BoxOf(m), (TBox{5, 5, 5, 5}));
  EXPECT_EQ(m.GetPixel(5, 5), 255);
}

// Coordinates at the ends of the integer range reach no pixel outside the
// mask and no overflow (the sanitizer build watches).
TEST_F(MaskTest, ExtremeCoordinatesStayInside) {
  for (int bpp : {1, 8}) {
    TBLMask m;
    m.AllocateBits(16, 16, bpp, -1, true);
    // The differences between these points exceed 32 bits, as from INT32_MIN to INT32_MAX, so edge
    // arithmetic has to be wider than the coordinates.
    const TPoint pts[] = {{INT32_MIN, INT32_MIN}, {INT32_MAX, 3}, {5, INT32_MAX}, {INT32_MIN, 8}};
    m.DrawPolygon(1, nullptr, pts, 4);
    ExpectBoxCovers(m);
    m.SetRectangle(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 1);
    // Value 1 sets every pixel of a 1-bit mask, which makes it full. In an 8-bit mask 1 is far
    // from 255, so there the call is made just to run it.
    EXPECT_TRUE(m.SyncFull() || bpp == 8);
    // Columns are clamped to 0 to 15 and rows 4 and 5 remain. The next call passes x1 = 3 and x2 =
    // 2, an inverted range that keeps no pixel.
    m.Intersect(INT32_MIN, 4, INT32_MAX, 5);
    EXPECT_EQ(BoxOf(m), (TBox{0, 4, 15, 5}));
    m.Intersect(3, INT32_MIN, 2, INT32_MAX);
    EXPECT_TRUE(m.IsEmpty());
    int32_t ox = INT32_MIN, oy = INT32_MAX;
    m.SetPixel(2, 2, 1);
    // Without cutting, the offsets are limited so that the content stays inside, and the limited
    // values come back through the references. From (2, 2) in a 16 by 16 mask that is at most 2 to
    // the left and 15 - 2 = 13 down.
    m.TranslateBitmap(ox, oy, false);
    EXPECT_EQ(ox, -2);
    EXPECT_EQ(oy, 13);
    m.SetEllipse(INT32_MAX, INT32_MIN, 100, 100, 1);
    ExpectBoxCovers(m);
  }
}

TEST_F(MaskTest, PolygonValuesPerPolygonAndFullAfterwards) {
  TBLMask m;
  m.AllocateBits(10, 10, 8, -1, true);
  // Two rectangles meet at y = 5. As lower edges are exclusive, they paint rows 0 to 4 and 5 to 9
  // with neither gap nor overlap, and x = 10 ends at column 9. The nine points passed below
  // include the marker.
  const TPoint pts[] = {{0, 0}, {10, 0}, {10, 5},  {0, 5}, {BLPathMarker, BLPathMarker},
                        {0, 5}, {10, 5}, {10, 10}, {0, 10}};
  // One value for each polygon between markers, in order. They take the place of the single value
  // 1 given as the first argument.
  const int32_t alphas[] = {255, 100};
  m.DrawPolygon(1, alphas, pts, 9);
  EXPECT_EQ(m.GetPixel(3, 2), 255);
  EXPECT_EQ(m.GetPixel(3, 7), 100);
  EXPECT_FALSE(m.Full());
  const int32_t full[] = {255, 255};
  m.DrawPolygon(1, full, pts, 9);
  EXPECT_TRUE(m.Full());
  EXPECT_EQ(BoxOf(m), (TBox{0, 0, 9, 9}));
}

// ---- Resizing and resampling

TEST_F(MaskTest, ResizeKeepsTopLeftAndClearsNewPixels) {
  TBLMask m;
  m.AllocateBits(10, 10, 1, 255, true);
  m.SetRectangle(0, 0, 9, 9, 1);
  // Rows of 10 and of 20 one-bit pixels both take 4 bytes, so the new columns 10 to 19 lie in what
  // was padding and must still read as clear. Since storage runs bottom-up, keeping the top rows
  // also changes where each row sits in the buffer.
  m.Resize(20, 5);
  EXPECT_EQ(m.Width(), 20);
  EXPECT_EQ(m.Height(), 5);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(m.GetPixel(x, y) != 0, x < 10) << x << "," << y;
  EXPECT_EQ(BoxOf(m), (TBox{0, 0, 9, 4}));

  TBLMask m8;
  m8.AllocateBits(6, 4, 8, -1, true);
  m8.SetPixel(5, 3, 9);
  m8.SetPixel(1, 0, 8);
  m8.Resize(3, 8);
  EXPECT_EQ(m8.GetPixel(1, 0), 8);
  EXPECT_EQ(m8.GetPixel(2, 7), 0);
  // The box is clipped to the new size, not searched anew: (1, 0)-(5, 3) becomes (1, 0)-(2, 3)
  // although (1, 0) is the one pixel left.
  EXPECT_EQ(BoxOf(m8), (TBox{1, 0, 2, 3}));
  ExpectBoxCovers(m8);
}

TEST_F(MaskTest, ResampledMaskSamplesNearestAndScalesTheBox) {
  for (int bpp : {1, 8}) {
    TBLMask m;
    m.AllocateBits(10, 10, bpp, -1, true);
    m.SetRectangle(2, 2, 8, 8, bpp == 1 ? 1 : 77);
    // Halving the size samples pixel (2x, 2y) for (x, y), and the box scales alike: 2 / 2 = 1 and
    // 8 / 2 = 4.
    auto r = m.CreateResampledMask(5, 5);
    EXPECT_EQ(BoxOf(*r), (TBox{1, 1, 4, 4})) << bpp;
    EXPECT_EQ(r->BitsPerPixel(), bpp);
    // Both sides are reduced to set or not. In a 1-bit mask the raw values differ even for equal
    // pixels, because column x and column 2x use different bits of their bytes.
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 5; ++x)
        EXPECT_EQ(r->GetPixel(x, y) != 0 ? 77 : 0, m.GetPixel(2 * x, 2 * y) != 0 ? 77 : 0) << x << "," << y;
  }
}

TEST_F(MaskTest, BitsPerPixelChangeKeepsPixelsAndBox) {
  TBLMask m;
  m.AllocateBits(11, 3, 8, -1, true);
  m.SetPixel(10, 2, 1);
  m.SetPixel(0, 0, 200);
  // Any non-zero value becomes a set bit, so 1 and 200 both survive as pixels but lose their
  // values. Going back to 8 bits turns each set bit into 255.
  m.SetBitsPerPixel(1);
  EXPECT_EQ(m.BitsPerPixel(), 1);
  EXPECT_EQ(m.RowLen(), 4);
  EXPECT_NE(m.GetPixel(10, 2), 0);
  EXPECT_NE(m.GetPixel(0, 0), 0);
  EXPECT_EQ(m.GetPixel(5, 1), 0);
  m.SetBitsPerPixel(8);
  EXPECT_EQ(m.GetPixel(10, 2), 255);
  EXPECT_EQ(m.GetPixel(5, 1), 0);
  EXPECT_EQ(BoxOf(m), (TBox{0, 0, 10, 2}));
  // A depth other than 1 and 8 counts as 8, the same rule as in AllocateBits.
  m.SetBitsPerPixel(4);
  EXPECT_EQ(m.BitsPerPixel(), 8);
}

// ---- Translation

struct TMoveCase {
  int32_t bpp, ox, oy;
  bool cut;
  int32_t wantOx, wantOy;
};

class MaskTranslate : public MaskTest, public ::testing::WithParamInterface<TMoveCase> {};

TEST_P(MaskTranslate, MovesTheBoxContent) {
  const TMoveCase c = GetParam();
  TBLMask m;
  m.AllocateBits(21, 12, c.bpp, -1, true);
  // The fixed seed gives the same content in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Content inside the box (3, 2)-(14, 8), its corners set.
  for (int32_t y = 2; y <= 8; ++y)
    for (int32_t x = 3; x <= 14; ++x)
      if (rng() % 3 != 0) m.SetPixel(x, y, c.bpp == 1 ? 1 : static_cast<int32_t>(1 + rng() % 255));
  // Setting two opposite corners pins the box to exactly (3, 2)-(14, 8), whatever the random
  // pixels are. The limits in the cases depend on it.
  m.SetPixel(3, 2, c.bpp == 1 ? 1 : 9);
  m.SetPixel(14, 8, c.bpp == 1 ? 1 : 9);
  std::vector<int> before;
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 21; ++x) before.push_back(m.GetPixel(x, y));
  int32_t ox = c.ox, oy = c.oy;
  m.TranslateBitmap(ox, oy, c.cut);
  EXPECT_EQ(ox, c.wantOx);
  EXPECT_EQ(oy, c.wantOy);
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 21; ++x) {
      // Looks back from the destination pixel to where it came from, using the offsets returned by
      // the call. Pixels with no source in the old box must be clear, which also covers the area
      // the content left.
      const int32_t sx = x - ox, sy = y - oy;
      const bool from = sx >= 3 && sx <= 14 && sy >= 2 && sy <= 8;
      const int want = from ? before[static_cast<size_t>(sy * 21 + sx)] : 0;
      // A moved 1-bit pixel usually sits at another bit of its byte, so there the set state is
      // compared; 8-bit values must match exactly.
      ASSERT_EQ(c.bpp == 1 ? m.GetPixel(x, y) != 0 : m.GetPixel(x, y), c.bpp == 1 ? want != 0 : want) << x << "," << y;
    }
  ExpectBoxCovers(m);
}

// In a 21 by 12 mask the box can move 3 to the left, 20 - 14 = 6 to the right and 11 - 8 = 3 down.
// The cut case (-7, 5) puts columns 3 to 14 at -4 to 7 and rows 2 to 8 at 7 to 13, losing four
// columns and two rows.
INSTANTIATE_TEST_SUITE_P(Cases, MaskTranslate,
                         ::testing::Values(TMoveCase{8, -5, 0, false, -3, 0},  // limited to the left edge
                                           TMoveCase{1, -5, 0, false, -3, 0},
                                           TMoveCase{8, 9, 7, false, 6, 3},  // limited right and bottom
                                           TMoveCase{1, 4, -1, false, 4, -1},
                                           TMoveCase{1, -7, 5, true, -7, 5},  // cut on the left and bottom
                                           TMoveCase{8, 10, -4, true, 10, -4}, TMoveCase{1, 5, 1, true, 5, 1}));

TEST_F(MaskTest, TranslateFullyOutsideWithCutEmpties) {
  TBLMask m;
  m.AllocateBits(10, 10, 1, -1, true);
  m.SetRectangle(2, 2, 4, 4, 1);
  int32_t ox = 30, oy = 0;
  // Columns 2 to 4 would land at 32 to 34, beyond the ten columns, so the pixels must go and the
  // box must become empty with them.
  m.TranslateBitmap(ox, oy, true);
  EXPECT_TRUE(m.IsEmpty());
  const auto px = Pixels(m);
  EXPECT_EQ(std::count(px.begin(), px.end(), 1), 0);
}

// ---- Editing

TEST_F(MaskTest, NegativeIntersectAndCombine) {
  TBLMask m;
  m.AllocateBits(6, 4, 8, -1, true);
  m.SetRectangle(1, 1, 2, 2, 50);
  // Zero pixels take the value 200 and non-zero ones become 0. The box grows to the whole mask,
  // but with a hole in it and 200 below 255 the mask is not Full.
  m.Negative(200);
  EXPECT_EQ(m.GetPixel(1, 1), 0);
  EXPECT_EQ(m.GetPixel(0, 0), 200);
  EXPECT_EQ(BoxOf(m), (TBox{0, 0, 5, 3}));
  EXPECT_FALSE(m.Full());

  // Keeps columns 2 to 4 and rows 0 to 2. The three zero checks sample the left, the right and
  // below.
  m.Intersect(2, 0, 4, 2);
  EXPECT_EQ(m.GetPixel(1, 0), 0);
  EXPECT_EQ(m.GetPixel(5, 0), 0);
  EXPECT_EQ(m.GetPixel(3, 3), 0);
  EXPECT_EQ(m.GetPixel(3, 0), 200);
  EXPECT_EQ(BoxOf(m), (TBox{2, 0, 4, 2}));

  // Intersect with a rectangle over everything recomputes box and Full.
  TBLMask f;
  f.AllocateBits(4, 4, 8, 255, true);
  f.Intersect(-1, -1, 10, 10);
  EXPECT_EQ(BoxOf(f), (TBox{0, 0, 3, 3}));
  EXPECT_TRUE(f.Full());

  // Negative of an empty mask does nothing.
  TBLMask e;
  e.AllocateBits(4, 4, 1, -1, true);
  e.Negative(1);
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(e.GetPixel(0, 0), 0);
}

// The alpha is laid at every offset around the mask; only pixels under
// both change (the sanitizer build watches the edges).
TEST_F(MaskTest, CombineWithAlphaClipsAllEdges) {
  TBLBitmap alpha(4, 3, bl8g, blNoFill, 255);
  // Column 1 is 0 and the others hold 10, 70 and 130 by row. That gives values below and equal to
  // the mask's 130 as well as a column that clears.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x)
      static_cast<uint8_t*>(alpha.GetScanline(y))[x] = static_cast<uint8_t>(x == 1 ? 0 : 60 * y + 10);
  for (int bpp : {1, 8})
    for (int32_t oy = -4; oy <= 6; ++oy)
      for (int32_t ox = -5; ox <= 7; ++ox) {
        TBLMask m;
        m.AllocateBits(5, 4, bpp, bpp == 1 ? 255 : 130, true);
        m.CombineWithAlpha(alpha, ox, oy, true);
        for (int32_t y = 0; y < 4; ++y)
          for (int32_t x = 0; x < 5; ++x) {
            const int32_t ax = x - ox, ay = y - oy;
            const bool under = ax >= 0 && ay >= 0 && ax < 4 && ay < 3;
            // Pixels not under the alpha count as 255, which leaves the mask's value as it is:
            // min(130, 255) = 130. A 1-bit pixel is cleared by alpha 0 and kept by any other.
            const int a = under ? (ax == 1 ? 0 : 60 * ay + 10) : 255;
            const int want = bpp == 1 ? (a == 0 ? 0 : 1) : std::min(130, a);
            ASSERT_EQ(bpp == 1 ? (m.GetPixel(x, y) != 0) : m.GetPixel(x, y), want)
                << "bpp " << bpp << " offset " << ox << "," << oy << " pixel " << x << "," << y;
          }
      }
  TBLBitmap rgb(2, 2, bl24RGB, 0, 255);
  TBLMask m;
  // The colour bitmap is filled with 0, so taking it as alpha would clear the mask and be seen.
  m.AllocateBits(2, 2, 8, 255, true);
  m.CombineWithAlpha(rgb, 0, 0, true);
  EXPECT_EQ(m.GetPixel(0, 0), 255) << "only bl8g and bl8p alpha";
}

// ---- Copies through the mask

uint8_t* Px(TBLBitmap& b, int32_t x, int32_t y) {
  // Gives the first byte of a pixel, for formats of whole bytes per pixel. The product is widened
  // to 64 bits before the division.
  return static_cast<uint8_t*>(b.GetScanline(y)) + int64_t(x) * b.BitCount() / 8;
}

TEST_F(MaskTest, EightBitWeightBlendsWithFloor) {
  TBLBitmap src(4, 4, bl24RGB, blNoFill, 255), dst(4, 4, bl24RGB, blNoFill, 255);
  src.Fill(double(0xFFFFFF));
  dst.Fill(0);
  TBLMask m;
  m.AllocateBits(4, 4, 8, -1, true);
  m.SetRectangle(1, 1, 2, 2, 128);
  // Weight 128 moves the destination by floor((255 - 0) * 128 / 256) = 127. Pixels outside the
  // rectangle have weight 0 and keep their old value.
  m.CopyBLBitmap(dst, src, false, false, false);
  EXPECT_EQ(Px(dst, 1, 1)[0], 127);
  EXPECT_EQ(Px(dst, 2, 2)[2], 127);
  EXPECT_EQ(Px(dst, 0, 0)[0], 0);
  // Downward: white destination, black source, weight 1: 255 - 1 (floor).
  TBLBitmap g1(2, 1, bl8g, 255, 255), g0(2, 1, bl8g, 0, 255);
  TBLMask w;
  w.AllocateBits(2, 1, 8, -1, true);
  w.SetPixel(0, 0, 1);
  w.CopyBLBitmap(g1, g0, false, false, false);
  EXPECT_EQ(Px(g1, 0, 0)[0], 254);
  EXPECT_EQ(Px(g1, 1, 0)[0], 255);
}

TEST_F(MaskTest, OneBitCopyTakesThePaletteOfIndexedImages) {
  TBLBitmap src(3, 2, bl8p, blNoFill, 255), dst(3, 2, bl8p, blNoFill, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) {
      src.SetPixels_bl8(x, y, 5);
      dst.SetPixels_bl8(x, y, 0);
    }
  // The index is copied as a number, so its palette entry has to come along or pixel (2, 1) would
  // show another colour.
  src.SetPalette(5, TRGB{1, 2, 3});
  TBLMask m;
  m.AllocateBits(3, 2, 1, -1, true);
  m.SetPixel(2, 1, 1);
  m.CopyBLBitmap(dst, src, false, false, false);
  EXPECT_EQ(Px(dst, 2, 1)[0], 5);
  EXPECT_EQ(Px(dst, 1, 1)[0], 0);
  EXPECT_EQ(dst.GetPalette(5), (TRGB{1, 2, 3}));
}

// Sizes and box for a copy through a 12 by 10 mask. With dstOnly the destination's pixel (0, 0)
// stands for the box's corner instead of the mask's, and srcOnly does the same for the source.
struct TClipCase {
  int32_t sw, sh, dw, dh;  // source and destination sizes
  TBox box;
  bool dstOnly, srcOnly;
};

class MaskCopyClip : public MaskTest, public ::testing::WithParamInterface<TClipCase> {};

// Reference: every mask pixel of the box whose source and destination
// pixels both exist is copied (and its alpha written); nothing else.
TEST_P(MaskCopyClip, CopiesOnlyWhereBothPixelsExist) {
  const TClipCase c = GetParam();
  for (int bpp : {1, 8}) {
    for (TBLPixelFormat fmt : {bl24RGB, bl8g, bl1g, bl16g}) {
      if (bpp == 8 && fmt == bl16g) continue;  // not copied with weights
      TBLBitmap src(c.sw, c.sh, fmt, blNoFill, 255), dst(c.dw, c.dh, fmt, blNoFill, 255);
      bitmaptest::WriteRows(src, 3);
      bitmaptest::WriteRows(dst, 5);
      // Source alpha is 90, while destination pixels that are not copied are expected at 255. One
      // check per pixel thus shows whether alpha was written.
      src.AlphaChannel()->Fill(90);
      TBLBitmap before;
      before.Assign(&dst);
      TBLMask m;
      m.AllocateBits(12, 10, bpp, bpp == 1 ? 255 : 255, true);
      // The setters change the box without touching pixels, so a case can place it beyond the mask
      // and leave the clipping to the copy.
      m.SetX1(c.box.x1);
      m.SetY1(c.box.y1);
      m.SetX2(c.box.x2);
      m.SetY2(c.box.y2);
      m.CopyBLBitmap(dst, src, c.dstOnly, c.srcOnly, true);
      const int32_t sox = c.srcOnly ? c.box.x1 : 0, soy = c.srcOnly ? c.box.y1 : 0;
      const int32_t dox = c.dstOnly ? c.box.x1 : 0, doy = c.dstOnly ? c.box.y1 : 0;
      const int32_t bits = src.BitCount();
      for (int32_t dy = 0; dy < c.dh; ++dy)
        for (int32_t dx = 0; dx < c.dw; ++dx) {
          // Goes from destination to mask coordinates and from there to source coordinates. With a
          // box corner of (6, 5) and both flags set, destination (1, 2) is mask (7, 7) and source
          // (1, 2) again.
          const int32_t x = dx + dox, y = dy + doy, sx = x - sox, sy = y - soy;
          const bool copied = x >= c.box.x1 && x <= c.box.x2 && y >= c.box.y1 && y <= c.box.y2 && x < 12 && y < 10 &&
                              sx >= 0 && sy >= 0 && sx < c.sw && sy < c.sh;
          // One-bit images have no byte of their own per pixel and are compared through
          // GetPixels_bl1g.
          if (bits == 1) {
            ASSERT_EQ(dst.GetPixels_bl1g(dx, dy), copied ? src.GetPixels_bl1g(sx, sy) : before.GetPixels_bl1g(dx, dy))
                << dx << "," << dy;
          } else {
            for (int32_t i = 0; i < bits / 8; ++i) {
              const int d = Px(before, dx, dy)[i];
              int want = d;
              // Weight 255 of an 8-bit mask: d + floor((s - d) * 255 / 256).
              if (copied) want = bpp == 1 ? Px(src, sx, sy)[i] : d + ((Px(src, sx, sy)[i] - d) * 255 >> 8);
              ASSERT_EQ(Px(dst, dx, dy)[i], want)
                  << "format " << int(fmt) << " bpp " << bpp << " at " << dx << "," << dy << " byte " << i;
            }
          }
          ASSERT_EQ(dst.AlphaChannel()->GetPixels_bl8(dx, dy), copied ? 90 : 255) << dx << "," << dy;
        }
    }
  }
}

// The second case copies columns 2 to 4 and rows 1 to 3, where the 5 by 4 source ends. With both
// flags set, a 4 by 3 source and a 2 by 5 destination share 2 by 3 pixels.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskCopyClip,
    ::testing::Values(TClipCase{12, 10, 12, 10, {2, 1, 9, 8}, false, false},
                      TClipCase{5, 4, 12, 10, {2, 1, 9, 8}, false, false},  // source smaller: its right and bottom
                      TClipCase{12, 10, 4, 3, {2, 1, 9, 8}, false, false},  // destination smaller
                      TClipCase{3, 2, 12, 10, {2, 1, 9, 8}, false, true},   // source is the box's corner
                      TClipCase{12, 10, 3, 9, {2, 1, 9, 8}, true, false},   // destination is the box's corner
                      TClipCase{4, 3, 2, 5, {6, 5, 11, 9}, true, true},
                      TClipCase{12, 10, 12, 10, {-3, -2, 20, 15}, false, false},  // box set beyond the mask
                      TClipCase{2, 2, 2, 2, {9, 8, 11, 9}, false, false}));       // nothing overlaps

TEST_F(MaskTest, AlphaCopyFollowsTheMaskWeights) {
  TBLBitmap src(3, 1, bl24RGB, 0, 255), dst(3, 1, bl24RGB, 0, 255);
  src.AlphaChannel()->Fill(100);
  TBLMask m;
  m.AllocateBits(3, 1, 8, -1, true);
  m.SetPixel(0, 0, 60);
  m.SetPixel(1, 0, 200);
  m.SetPixel(2, 0, 0);
  // Writing 0 does not widen the box, so pixel 2 is brought into it by hand. Otherwise the copy
  // would skip it and its alpha would not become 0.
  m.SetX2(2);
  // The written alpha is the smaller of weight and source alpha: min(60, 100) = 60, min(200, 100)
  // = 100 and min(0, 100) = 0.
  m.CopyBLBitmap(dst, src, false, false, true);
  ASSERT_NE(dst.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(dst.AlphaChannel()->GetPixels_bl8(0, 0), 60);
  EXPECT_EQ(dst.AlphaChannel()->GetPixels_bl8(1, 0), 100);
  EXPECT_EQ(dst.AlphaChannel()->GetPixels_bl8(2, 0), 0);
  EXPECT_FALSE(dst.AlphaChannel()->Full());
  // No alpha on either side: none is made.
  TBLBitmap a(2, 1, bl24RGB, 0, 255), b(2, 1, bl24RGB, 0, 255);
  m.CopyBLBitmap(b, a, false, false, true);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

// ---- From bitmaps, feathering, anti-aliasing

TEST_F(MaskTest, AssignFromBitmaps) {
  TBLBitmap white(5, 3, bl24RGB, blNoFill, 255);
  white.Fill(double(0xFFFFFF));
  TBLMask m;
  // With false the mask takes the bitmap's size. White has gray 255, and 255 / 4 gives the 63
  // expected below.
  m.Assign(white, false);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  EXPECT_EQ(m.GetPixel(4, 2), 63) << "colour images give a quarter of their gray";
  EXPECT_EQ(BoxOf(m), (TBox{0, 0, 4, 2}));

  TBLBitmap bits(9, 2, bl1g, 0, 255);
  bits.SetPixels_bl1g(8, 1, true);
  m.Assign(bits, false);
  EXPECT_EQ(m.BitsPerPixel(), 1);
  EXPECT_NE(m.GetPixel(8, 1), 0);
  EXPECT_EQ(m.GetPixel(7, 1), 0);

  TBLBitmap gray16(4, 4, bl16g, 0, 255);
  gray16.SetPixels_bl16g(0, 2, 0xFFFF);  // sampled for (0, 1)
  TBLMask a;
  a.AllocateBits(2, 2, 8, -1, true);
  // With true the mask keeps its own 2 by 2 size and samples the 4 by 4 bitmap, so (0, 1) reads
  // (0, 2). The largest 16-bit gray becomes 255.
  a.Assign(gray16, true);
  EXPECT_EQ(a.Width(), 2);
  EXPECT_EQ(a.BitsPerPixel(), 8);
  EXPECT_EQ(a.GetPixel(0, 1), 255);
  EXPECT_EQ(a.GetPixel(1, 1), 0);

  TBLMask copy;
  copy.Assign(a);
  EXPECT_EQ(Pixels(copy), Pixels(a));
  EXPECT_EQ(BoxOf(copy), BoxOf(a));
}

TEST_F(MaskTest, FeatheringSoftensEdgesWithinTheGrownBox) {
  TBLMask m;
  m.AllocateBits(40, 40, 8, -1, true);
  m.SetRectangle(15, 15, 34, 34, 255);
  m.ApplyFeathering(2);
  EXPECT_EQ(m.GetPixel(24, 24), 255);
  // This pixel lies on the left edge, half surrounded by set pixels, so a middling value is
  // expected. The limits are wide on purpose and do not fix the exact filter.
  const int edge = m.GetPixel(15, 19);
  EXPECT_GT(edge, 60);
  EXPECT_LT(edge, 200);
  EXPECT_GT(m.GetPixel(13, 19), 0);
  EXPECT_GT(m.GetPixel(19, 13), 0);
  EXPECT_EQ(m.GetPixel(2, 2), 0);
  // The box must grow, since pixels outside the old square are now set, but by no more than ten
  // columns.
  EXPECT_LT(m.X1(), 15);
  EXPECT_GE(m.X1(), 15 - 10);
  ExpectBoxCovers(m);
  // 1-bit masks are not feathered.
  TBLMask b;
  b.AllocateBits(10, 10, 1, -1, true);
  b.SetRectangle(3, 3, 6, 6, 1);
  const auto before = Pixels(b);
  b.ApplyFeathering(2);
  EXPECT_EQ(Pixels(b), before);
}

TEST_F(MaskTest, AntiAliasingGivesSoftEdgesAndNoneDoesNothing) {
  TBLMask m;
  m.AllocateBits(16, 16, 1, -1, true);
  const TPoint tri[] = {{1, 1}, {15, 4}, {3, 14}};
  m.DrawPolygon(1, nullptr, tri, 3);
  const auto before = Pixels(m);
  // With rfNone the mask must stay as it is; rfTriangle then turns it into an 8-bit mask, because
  // soft edges need values between 0 and 255.
  m.ApplyAntiAliasing(rfNone);
  EXPECT_EQ(Pixels(m), before);
  m.ApplyAntiAliasing(rfTriangle);
  EXPECT_EQ(m.BitsPerPixel(), 8);
  int soft = 0, full = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      const int v = m.GetPixel(x, y);
      soft += v > 0 && v < 255;
      full += v == 255;
    }
  EXPECT_GT(soft, 0);
  EXPECT_GT(full, 0);
  ExpectBoxCovers(m);
}

TEST_F(MaskTest, ShapeSelectsTheBoxItIsFittedTo) {
  TBLMask m;
  m.AllocateBits(4, 4, 8, 0, true);
  // The corner (0, 0) stays clear while the box still spans all four columns and rows. The box is
  // the rectangle given, not the tight bounds of the pixels.
  m.SetShape(0, 0, 3, 3, TBLShape{}, false, 0, 0, false);
  EXPECT_EQ(m.GetPixel(1, 1), 255);
  EXPECT_EQ(m.GetPixel(0, 0), 0);
  EXPECT_EQ(BoxOf(m), (TBox{0, 0, 3, 3}));
  ExpectBoxCovers(m);
}

}  // namespace
