/*
 * Pins the error texts, the pixel, point and rectangle records and the enumeration values that the
 * library's other code relies on. The message tests go through every seven-bit code, and one
 * throws the exception to show that it is caught as the platform's base class. The record tests
 * check memory layout, rounding, colour conversion and exact equality by worked values.
 */
#include "foundation/defs.h"

#include <gtest/gtest.h>

namespace {

using namespace bl;

TEST(MessageTable, EveryCodeGivesItsTextWithTheArgumentInPlace) {
  struct Case {
    int code;
    int32_t arg;
    const char* text;
  };
  // An argument of 999 marks a text that has no place for it, so the number must leave no trace.
  // Codes above 127 wrap: 132 keeps 4 in its low seven bits and gives the index message.
  const Case cases[] = {
      {0, 999, "Read Error"},
      {1, 999, "Write Error"},
      {2, 999, "Invalid Source"},
      {3, 999, "Invalid Destination"},
      {4, 7, "Index out of bounds (7)"},
      {5, 123, "Bitmap is unavailable"},
      {6, 999, "Method only supported for image layers"},
      {7, 999, "File stream is corrupt"},
      {8, 21003, "Error creating GDI+ object (#21003)"},
      {9, -1, "Unable to reposition table (-1)"},
      {10, 999, "Unsupported pixel format"},
      {11, 11020, "Unexpected Error (#11020)"},
      {12, 999, "VUDari is Unavailable"},
      // Only the low seven bits of the code count.
      {128 + 4, 3, "Index out of bounds (3)"},
      {128 + 0, 999, "Read Error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeToMessage(static_cast<uint8_t>(c.code), c.arg), c.text) << "code " << c.code;
  }
  // The argument is ten times the code, so a text showing the code instead would fail: 13 must
  // give "#130".
  for (int code = 13; code <= 127; ++code) {
    std::string text;
    ErrorCodeToMessage(static_cast<uint8_t>(code), code * 10, text);
    EXPECT_EQ(text, "Unexpected Error (#" + std::to_string(code * 10) + ")") << "code " << code;
  }
}

TEST(MessageTable, RaisedAsTheLibraryException) {
  try {
    // Caught through the base class, since handlers written for vcl::Exception must see library
    // errors too.
    throw EBLException(ErrorCodeToMessage(4, 2));
  } catch (const vcl::Exception& e) {
    EXPECT_EQ(e.Message(), "Index out of bounds (2)");
  }
}

TEST(Records, PixelRecordsHaveNoPaddingAndTheStatedFormatTables) {
  TRGB row[2] = {{1, 2, 3}, {4, 5, 6}};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
  // Three bytes per pixel without padding put the second pixel at byte 3.
  EXPECT_EQ(bytes[3], 4);  // blue of the second pixel
  EXPECT_EQ(PixelFormatBitCounts[bl48RGB], 48);
  EXPECT_EQ(PixelFormatChannelCounts[blCMYK], 4);
  EXPECT_EQ(PixelFormatBitCounts[bl32RGB], 32);
  EXPECT_EQ(PixelFormatChannelCounts[bl32f], 1);
  // Fixes the numeric values, which would shift if an enumerator were put in before these.
  EXPECT_EQ(static_cast<int>(rfWICCubicHQ), 18);
  EXPECT_EQ(static_cast<int>(bllStereoRedGreen), 44);
}

TEST(Records, RoundingToIntegerRecordsIsHalfToEven) {
  // Ties go to the even neighbour: 0.5 to 0, 1.5 and 2.5 both to 2, -0.5 to 0.
  EXPECT_EQ(DRectToRect(MakeDRect(0.5, 1.5, 2.5, -0.5)), vcl::Rect(0, 2, 2, 0));
  EXPECT_EQ(MakeDRect(0.5, 1.5, 2.5, -0.5).ToRect(), vcl::Rect(0, 2, 2, 0));
  EXPECT_EQ(DPointToPoint(MakeDPoint(-1.5, 3.5)), vcl::Point(-2, 4));
  EXPECT_TRUE(DPointsToPoints({}).empty());
  TBLArrayOfTPoint pts = DPointsToPoints({MakeDPoint(0.4, 0.6), MakeDPoint(1e12, -1e12)});
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0], vcl::Point(0, 1));
  // Far outside the integer range the coordinate is clamped, not wrapped.
  EXPECT_EQ(pts[1], vcl::Point(INT32_MAX, INT32_MIN));
  EXPECT_EQ(RectToDRect(vcl::Rect(1, 2, 3, 4)), MakeDRect(1, 2, 3, 4));
}

TEST(Records, PointAndRectMethods) {
  TDPoint p = vcl::Point(2, 3);
  p.Offset(0.5, -1);
  EXPECT_EQ(p, MakeDPoint(2.5, 2));
  EXPECT_EQ(TDPoint::Empty(), MakeDPoint(0, 0));
  // Equality is exact.
  EXPECT_NE(MakeDPoint(0.1 + 0.2, 0), MakeDPoint(0.3, 0));

  TDRect r = vcl::Rect(1, 2, 3, 4);
  r.Offset(10, 20);
  EXPECT_EQ(r, MakeDRect(11, 22, 13, 24));
  EXPECT_EQ(r.TopLeft(), MakeDPoint(11, 22));
  EXPECT_EQ(r.BottomRight(), MakeDPoint(13, 24));
  // Only the right and bottom edges move; they may end up before the left and top ones, as nothing
  // swaps them back.
  r.SetBottomRight(MakeDPoint(0, 0));
  EXPECT_EQ(r, MakeDRect(11, 22, 0, 0));
  r.Fill(1, 1, 1, 1);
  // Zero width and height do not make a rectangle equal to Empty, because the coordinates
  // themselves are compared.
  EXPECT_NE(r, TDRect::Empty());
}

TEST(Records, ColourConversionsAndEquality) {
  // Red is the low byte of a colour value, so 0x0000FF is pure red.
  TRGB red = TRGB::FromColor(0x0000FF);
  EXPECT_EQ(red.r, 255);
  EXPECT_EQ(red.g, 0);
  EXPECT_EQ(red.b, 0);
  EXPECT_EQ(red.ToColor(), 0x0000FF);
  EXPECT_EQ(TRGB::FromColor(0x123456).ToColor(), 0x123456);
  // System colours resolve through the scheme before they become pixels.
  EXPECT_EQ(TRGB::FromColor(vcl::clWindow), TRGB::FromColor(vcl::ColorToRGB(vcl::clWindow)));
  // A system colour is a code and not a pixel value, so it does not survive the round trip.
  EXPECT_NE(TRGB::FromColor(vcl::clWindow).ToColor(), vcl::clWindow);

  TRGBA a{1, 2, 3, 4};
  TRGBA b{1, 2, 3, 5};
  EXPECT_NE(a, b);
  EXPECT_EQ(a.ToColor(), b.ToColor());
  // The fields run blue, green, red, alpha, so 1, 2, 3 becomes 0x010203. Alpha counts for equality
  // but is dropped from the colour.
  EXPECT_EQ(a.ToColor(), 0x010203);
  EXPECT_NE((TRGB{1, 2, 3}), (TRGB{1, 2, 4}));
}

TEST(Records, PointFormatAndCodecInfo) {
  TBLPointFormat f = MakePointFormat(blpaArcTo, true, 1, 2, 3, 4, true, false);
  EXPECT_EQ(f.Action, blpaArcTo);
  EXPECT_TRUE(f.ClosePath);
  EXPECT_EQ(f.CurveY2, 4);
  EXPECT_TRUE(f.ArcLarge);
  EXPECT_FALSE(f.ArcSweepCW);
  EXPECT_TRUE(TBLWicCodecInfo::Empty().Name.empty());
}

}  // namespace
