// SVG numbers, number lists, path data and transform lists.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "formats/vector/svg.h"
#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "tests/support/exceptions.h"
#include "tests/support/format_settings.h"

using namespace bl;

namespace {

using testsupport::MessageOf;

// What one ParseNumberList call leaves behind: the number texts as cut from the input, and the
// offset of the first character it did not take.
struct NumberList {
  std::vector<std::string> Values;
  size_t Index;
};

// Runs ParseNumberList on a buffer of eight strings and keeps the first n, the count it returns.
// r.Index goes in as the start offset and is moved on by the call, so it is filled before the call
// and returned afterwards. Expected = -1 asks for as many numbers as follow; a fault leaves as an
// exception and no list is returned.
NumberList Numbers(std::string_view Text, size_t Index, int32_t Expected) {
  std::array<std::string, 8> values;
  NumberList r;
  r.Index = Index;
  const int32_t n = ParseNumberList(values, Text, r.Index, Expected);
  r.Values.assign(values.begin(), values.begin() + n);
  return r;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(SVGGrammar, NumbersReadWithAPointInEveryLocale) {
  // A comma is in force as the decimal sign while the table runs. "1.5" must still give 1.5 and
  // "1,5" must be refused, as SVG text does not depend on the user's locale.
  testsupport::GlobalSettings comma(testsupport::Settings(",", "."));
  const struct {
    const char* Text;
    double Value;
  } cases[] = {
      {"1.5", 1.5},   {"-2", -2},     {"+3", 3},       {".5", 0.5},    {"5.", 5},
      {"1e3", 1000},  {"1E-2", 0.01}, {"2e+2", 200},   {" 7 ", 7},     {"1e-400", 0},
      {"1,5", -1},    {"1E", -1},     {"-", -1},       {".", -1},      {"", -1},
      {"abc", -1},    {"0x10", -1},   {"inf", -1},     {"nan", -1},    {"1.5.5", -1},
      {"--1", -1},    {"1e", -1},     {"1 2", -1},
  };
  // The second argument is the fallback for text that is no number, so a row with -1 means
  // refused; no row holds a valid number whose value is -1. An underflow such as 1e-400 counts as
  // a number and gives 0.
  for (const auto& c : cases) EXPECT_EQ(SVGFloat(c.Text, -1), c.Value) << c.Text;
  // An overflow does not give the fallback 0 but an infinity with the sign of the text. Callers
  // therefore have to test for finite values themselves; the path "M1e999 0" further down shows
  // such a refusal.
  EXPECT_EQ(SVGFloat("1e999", 0), HUGE_VAL);
  EXPECT_EQ(SVGFloat("-1e999", 0), -HUGE_VAL);
}

TEST(SVGGrammar, NumberListsSplitWhereTheGrammarSays) {
  const struct {
    const char* Text;
    Texts Values;
    size_t Index;
  } cases[] = {
      {"10 20", {"10", "20"}, 5},
      {"10,20", {"10", "20"}, 5},
      {" 10\t20\r\n30 ", {"10", "20", "30"}, 11},
      {"0-5", {"0", "-5"}, 3},
      {".5.5", {".5", ".5"}, 4},
      // An exponent takes its sign in either case; a point after it
      // starts the next number.
      {"1E-5", {"1E-5"}, 4},
      {"1.0E-4 2", {"1.0E-4", "2"}, 8},
      {"1E+5", {"1E+5"}, 4},
      {"1e-5", {"1e-5"}, 4},
      {"1e+5", {"1e+5"}, 4},
      {"1e5.5", {"1e5", ".5"}, 5},
      {"2E3-1", {"2E3", "-1"}, 5},
      {"+5+6", {"5", "6"}, 4},
      // A letter ends the list on itself.
      {"10 20L30", {"10", "20"}, 5},
      {"scale", {}, 0},
  };
  // Index must land just past what was consumed: "10 20L30" stops at 5, on the L, and a trailing
  // blank is taken too, so " 10\t20\r\n30 " ends at its full length 11. A leading plus is dropped
  // from the text ("+5" gives "5") while a minus stays.
  for (const auto& c : cases) {
    const NumberList r = Numbers(c.Text, 0, -1);
    EXPECT_EQ(r.Values, c.Values) << c.Text;
    EXPECT_EQ(r.Index, c.Index) << c.Text;
  }
}

TEST(SVGGrammar, NumberListsStopAtTheExpectedCount) {
  const struct {
    const char* Text;
    size_t Start;
    int32_t Expected;
    Texts Values;
    size_t Index;
  } cases[] = {
      {"10 20 30 40", 0, 2, {"10", "20"}, 5},
      {"10 20 30 40", 5, 2, {"30", "40"}, 11},
      {"10-5", 0, 1, {"10"}, 2},
      {"1.5.5", 0, 1, {"1.5"}, 3},
      {"M10 20Z", 1, 2, {"10", "20"}, 6},
  };
  // The first two rows form a chain: two numbers from offset 0 stop at 5, on the blank, and a
  // second call from 5 reads "30" and "40" and stops at 11. An Index can thus be handed straight
  // to the next call.
  for (const auto& c : cases) {
    const NumberList r = Numbers(c.Text, c.Start, c.Expected);
    EXPECT_EQ(r.Values, c.Values) << c.Text;
    EXPECT_EQ(r.Index, c.Index) << c.Text;
  }
}

TEST(SVGGrammar, NumberListFaults) {
  // The reported index counts from one and counts characters, not bytes. In the last row the Z is
  // byte 6, but the two-byte letter before it counts once, so the message says 5. Nothing read at
  // all and too few numbers read give different messages, and a ninth number overruns the buffer
  // of eight.
  const struct {
    const char* Text;
    size_t Start;
    int32_t Expected;
    const char* Message;
  } cases[] = {
      {"1 2 3 4 5 6 7 8 9", 0, -1, "Unexpected values in tag"},
      {"", 0, 2, "No parameters found for command (Index: 1)"},
      {"L", 1, 2, "No parameters found for command (Index: 2)"},
      {"10 L", 0, 2, "Invalid params for command (Index: 4)"},
      {"10 10 0 11 20 20", 0, 7, "Invalid params for command (Index: 17)"},
      {"\xC3\xA9 1 Z", 2, 2, "Invalid params for command (Index: 5)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MessageOf([&] { Numbers(c.Text, c.Start, c.Expected); }), c.Message) << c.Text;
  // Eight is the most a list holds.
  EXPECT_EQ(Numbers("1 2 3 4 5 6 7 8", 0, -1).Values.size(), 8u);
}

// ---- Path data

namespace {

// One point and its format flattened, so that a table row can be a brace list and leave out
// trailing defaults. The control fields serve several actions: a cubic fills both pairs, a
// quadratic C1 alone, and an arc puts its radii in C1 and its axis rotation in C2X.
struct PathPoint {
  double X, Y;
  TBLPathAction Action;
  bool Close = false;
  double C1X = 0, C1Y = 0, C2X = 0, C2Y = 0;
  bool Large = false, Sweep = false;
};

// Wraps D in a path tag, parses it and joins the parallel arrays. Count starts at -1 so that a
// parse that does not set it fails the checks. The result must be true exactly when there are
// points, and both arrays must have count entries, which the loop's use of one index for both
// relies on.
std::vector<PathPoint> Path(std::string_view D) {
  TBLDPointArray points;
  TBLPointFormatArray formats;
  int32_t count = -1;
  const std::string tag = "<path d=\"" + std::string(D) + "\"/>";
  const bool ok = ParsePathData(tag, points, formats, count);
  EXPECT_EQ(ok, count > 0) << D;
  EXPECT_EQ(points.size(), static_cast<size_t>(count)) << D;
  EXPECT_EQ(formats.size(), static_cast<size_t>(count)) << D;
  std::vector<PathPoint> out;
  for (size_t i = 0; i < points.size(); ++i) {
    const TBLPointFormat& f = formats[i];
    // The braces fill PathPoint by position, so this order has to follow the order of its members.
    out.push_back({points[i].X, points[i].Y, f.Action, f.ClosePath, f.CurveX1, f.CurveY1, f.CurveX2, f.CurveY2,
                   f.ArcLarge, f.ArcSweepCW});
  }
  return out;
}

void ExpectPath(std::string_view D, const std::vector<PathPoint>& Expected) {
  const std::vector<PathPoint> got = Path(D);
  // Indexing both vectors below needs equal sizes. ASSERT leaves only this helper, so the caller
  // goes on with its next path.
  ASSERT_EQ(got.size(), Expected.size()) << D;
  for (size_t i = 0; i < got.size(); ++i) {
    const PathPoint &g = got[i], &e = Expected[i];
    EXPECT_DOUBLE_EQ(g.X, e.X) << D << " point " << i;
    EXPECT_DOUBLE_EQ(g.Y, e.Y) << D << " point " << i;
    EXPECT_EQ(g.Action, e.Action) << D << " point " << i;
    EXPECT_EQ(g.Close, e.Close) << D << " point " << i;
    EXPECT_DOUBLE_EQ(g.C1X, e.C1X) << D << " point " << i;
    EXPECT_DOUBLE_EQ(g.C1Y, e.C1Y) << D << " point " << i;
    EXPECT_DOUBLE_EQ(g.C2X, e.C2X) << D << " point " << i;
    EXPECT_DOUBLE_EQ(g.C2Y, e.C2Y) << D << " point " << i;
    EXPECT_EQ(g.Large, e.Large) << D << " point " << i;
    EXPECT_EQ(g.Sweep, e.Sweep) << D << " point " << i;
  }
}

// One-letter names let an expected row be read beside the path letters it stands for.
constexpr TBLPathAction M = blpaMoveTo, L = blpaLineTo, C = blpaBezierCurveTo, Q = blpaQuadraticCurveTo,
                        A = blpaArcTo;

}  // namespace

// Commands end as absolute points. A pair following a move without a letter becomes a line; z adds
// no point but sets Close on the last one, so "m10 20 l5 5 z" gives (10,20) and a closing (15,25).
// H and V carry over the other coordinate: after (10,10), H20 is (20,10) and V30 is (20,30).
TEST(SVGGrammar, PathCommandsBecomePointsWithFormats) {
  ExpectPath("M10 20 30 40", {{10, 20, M}, {30, 40, L}});
  ExpectPath("m10 20 l5 5 z", {{10, 20, M}, {15, 25, L, true}});
  ExpectPath("m10 20 5 5", {{10, 20, M}, {15, 25, L}});
  ExpectPath("M0-5", {{0, -5, M}});
  ExpectPath("M.5.5", {{0.5, 0.5, M}});
  ExpectPath("10 20", {{10, 20, M}});
  ExpectPath("M10,10H20V30h-5v-5", {{10, 10, M}, {20, 10, L}, {20, 30, L}, {15, 30, L}, {15, 25, L}});
  ExpectPath("M1 2C3 4 5 6 7 8", {{1, 2, M}, {7, 8, C, false, 3, 4, 5, 6}});
  // Both controls and the end are offset from the same current point (1,2), not from one another:
  // 1 1, 2 2 and 3 3 become (2,3), (3,4) and (4,5).
  ExpectPath("M1 2c1 1 2 2 3 3", {{1, 2, M}, {4, 5, C, false, 2, 3, 3, 4}});
  // A smooth cubic reflects the previous second control point, or starts
  // at the current point after anything but a cubic.
  ExpectPath("M0 0C0 10 10 10 10 0S20 -10 20 0",
             {{0, 0, M}, {10, 0, C, false, 0, 10, 10, 10}, {20, 0, C, false, 10, -10, 20, -10}});
  ExpectPath("M5 5S10 10 20 20", {{5, 5, M}, {20, 20, C, false, 5, 5, 10, 10}});
  ExpectPath("M5 5s5 5 15 15", {{5, 5, M}, {20, 20, C, false, 5, 5, 10, 10}});
  // T mirrors the previous control about the current point: (5,10) about (10,0) gives 2 * 10 - 5 =
  // 15 and 2 * 0 - 10 = -10.
  ExpectPath("M0 0Q5 10 10 0T20 0", {{0, 0, M}, {10, 0, Q, false, 5, 10}, {20, 0, Q, false, 15, -10}});
  ExpectPath("M0 0q5 10 10 0t10 0", {{0, 0, M}, {10, 0, Q, false, 5, 10}, {20, 0, Q, false, 15, -10}});
  // With no quadratic before it, T takes the current point (3,3) as its control.
  ExpectPath("M3 3T9 9", {{3, 3, M}, {9, 9, Q, false, 3, 3}});
  // Arcs: radii and flags are never offset.
  ExpectPath("M0 0A10 10 0 1 1 20 20", {{0, 0, M}, {20, 20, A, false, 10, 10, 0, 0, true, true}});
  ExpectPath("M5 5a10 8 30 0 1 20 20", {{5, 5, M}, {25, 25, A, false, 10, 8, 30, 0, false, true}});
  // Only the exact text "1" sets a flag; "1.0" and "2" both read as false.
  ExpectPath("M0 0A10 10 0 1.0 2 20 20", {{0, 0, M}, {20, 20, A, false, 10, 10, 0, 0, false, false}});
  // After a close, relative commands start from the subpath's start.
  ExpectPath("M10 10l5 0l0 5zl1 1", {{10, 10, M}, {15, 10, L}, {15, 15, L, true}, {11, 11, L}});
  // Closing a subpath that is a lone move leaves its Close unset; the relative move still counts
  // from (10,10).
  ExpectPath("M10 10zm1 1", {{10, 10, M}, {11, 11, M}});
  // Unknown letters and separators pass.
  ExpectPath("M 1 , 2 X L 3 4", {{1, 2, M}, {3, 4, L}});
  // Numbers that are no numbers read as 0.
  ExpectPath("M1E 5", {{0, 5, M}});
}

// Arc flags are one character each: minifiers and other compact writers
// run them into each other and into the end point.
TEST(SVGGrammar, ArcFlagsAreSingleCharacters) {
  // How a packed run splits: in "0 018.875 8" the rotation 0 is followed by the flags 0 and 1, and
  // 8.875 is the end x. In "3 3 0 000-6" both flags are 0, then come x = 0 and y = -6, which takes
  // the arc from (6,6) back to (6,0).
  const struct {
    const char* D;
    std::vector<PathPoint> Expected;
  } cases[] = {
      {"M0 0a10 10 0 11 20 20", {{0, 0, M}, {20, 20, A, false, 10, 10, 0, 0, true, true}}},
      {"M0 0a20 20 0 0040 0", {{0, 0, M}, {40, 0, A, false, 20, 20, 0, 0, false, false}}},
      {"M6 0a3 3 0 100 6 3 3 0 000-6z",
       {{6, 0, M}, {6, 6, A, false, 3, 3, 0, 0, true, false}, {6, 0, A, true, 3, 3, 0, 0, false, false}}},
      {"M8 8A.863.863 0 018.875 8", {{8, 8, M}, {8.875, 8, A, false, 0.863, 0.863, 0, 0, false, true}}},
      {"M0 0A4.49 4.49 0 000 11.5", {{0, 0, M}, {0, 11.5, A, false, 4.49, 4.49, 0, 0, false, false}}},
      {"M0 0a5 5 30 1,0 10,0", {{0, 0, M}, {10, 0, A, false, 5, 5, 30, 0, true, false}}},
      {"M0 0a5 5 0 01.5.5", {{0, 0, M}, {0.5, 0.5, A, false, 5, 5, 0, 0, false, true}}},
      {"M0 0A5 5 0 1 1-10 0", {{0, 0, M}, {-10, 0, A, false, 5, 5, 0, 0, true, true}}},
      // An arc repeated without its letter reads its flags the same way.
      {"M0 0a1 1 0 012 0 1 1 0 112 0",
       {{0, 0, M}, {2, 0, A, false, 1, 1, 0, 0, false, true}, {4, 0, A, false, 1, 1, 0, 0, true, true}}},
  };
  for (const auto& c : cases) ExpectPath(c.D, c.Expected);
}

TEST(SVGGrammar, PathFaults) {
  // Indexes count within the path data, not within the surrounding tag. "M0 0 Z 5 5" reports 8,
  // the place of the first 5. In "M1e308 0 l1e308 0" both numbers are finite and their sum is not,
  // so the finite check has to follow the addition of the current point.
  const struct {
    const char* D;
    const char* Message;
  } cases[] = {
      {"M", "No parameters found for command (Index: 2)"},
      {"M10", "Invalid params for command (Index: 4)"},
      {"M10 20 L", "No parameters found for command (Index: 9)"},
      // Flags that are no single "0" or "1" are read as a plain list.
      {"M0 0 a10 10 0 21 20 20", "Invalid params for command (Index: 23)"},
      {"M0 0 a10 10 0 1 1", "Invalid params for command (Index: 18)"},
      {"M0 0 a10 10 0 11", "Invalid params for command (Index: 17)"},
      // Numbers after a close have no command; the walk must not stand still.
      {"M0 0 Z 5 5", "Invalid params for command (Index: 8)"},
      {"M1e999 0", "Unexpected values in tag"},
      {"M1e308 0 l1e308 0", "Unexpected values in tag"},
      {"M0 0C0 0 0 0 -1e999 0", "Unexpected values in tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf([&] { Path(c.D); }), c.Message) << c.D;
  TBLDPointArray points;
  TBLPointFormatArray formats;
  // Starts at 7 so that the 0 expected at the end proves the parser wrote it. A path without d
  // raises, while a tag of another kind returns false with no points.
  int32_t count = 7;
  EXPECT_EQ(MessageOf([&] { ParsePathData("<path fill=\"red\"/>", points, formats, count); }), "Points not found");
  EXPECT_FALSE(ParsePathData("<rect d=\"M0 0\"/>", points, formats, count));
  EXPECT_EQ(count, 0);
}

TEST(SVGGrammar, PathsHoldAtMostTwiceMaxPointCount) {
  CreateGlobalSettings();
  TBLSVGParams& params = *BLGlobalSettings()->SVGParams();
  // The settings are shared by the whole program, so the old limit is put back before the default
  // is tried below. With a limit of 2 the fourth point still fits and the fifth raises.
  const int32_t saved = params.MaxPointCount;
  params.MaxPointCount = 2;
  EXPECT_EQ(Path("M0 0 1 1 2 2 3 3").size(), 4u);
  EXPECT_EQ(MessageOf([] { Path("M0 0 1 1 2 2 3 3 4 4"); }), "Maximum Point Count Exceeded!");
  params.MaxPointCount = saved;
  // The default holds a million points: detailed artwork, still bounded.
  std::string d = "M0 0";
  // Four characters for the start and four for each of the 999999 further pairs make 4000000; the
  // reserve spares the repeated growing. The start counts as a point, so the path holds exactly
  // one million.
  d.reserve(4000010);
  for (int i = 1; i < 1000000; ++i) d += " 1 1";
  EXPECT_EQ(Path(d).size(), 1000000u);
  EXPECT_EQ(MessageOf([&] { Path(d + " 2 2"); }), "Maximum Point Count Exceeded!");
}

// ---- Transforms

namespace {

// Rotation keeps its default. Signed tells whether a negative factor may leave a negative width or
// height.
TBLSVGTransformState Box(double X, double Y, double W, double H, bool Signed = false) {
  TBLSVGTransformState s;
  s.X = X, s.Y = Y, s.Width = W, s.Height = H, s.Signed = Signed;
  return s;
}

}  // namespace

TEST(SVGGrammar, TransformListsApplyRightToLeft) {
  // The last function acts first. "translate(10,0) scale(2)" turns x = 1 into 2 and then 12, the
  // reverse order into 11 and then 22. The quarter turn about (50,50) takes (60,50), ten to the
  // right, to (50,60), ten below. A mirrored box from 10 to 30 covers -30 to -10, so its corner is
  // -30 and its width stays 20. Names are case-sensitive: "Scale(2)" does nothing.
  const struct {
    const char* Transform;
    TBLSVGTransformState In;
    double X, Y, W, H, Rotation;
  } cases[] = {
      {"translate(10,0) scale(2)", Box(1, 1, 4, 4), 12, 2, 8, 8, 0},
      {"scale(2) translate(10,0)", Box(1, 1, 4, 4), 22, 2, 8, 8, 0},
      // A comma between functions is a separator like white space.
      {"translate(10,0),scale(2)", Box(1, 1, 4, 4), 12, 2, 8, 8, 0},
      {"translate(10,0) ,\n scale(2)", Box(1, 1, 4, 4), 12, 2, 8, 8, 0},
      {"translate(5)", Box(1, 1, 0, 0), 6, 1, 0, 0, 0},
      {"scale(3, 2)", Box(1, 1, 1, 1), 3, 2, 3, 2, 0},
      {"rotate(90 50 50)", Box(60, 50, 0, 0), 50, 60, 0, 0, 90},
      {"rotate(90)", Box(10, 0, 0, 0), 0, 10, 0, 0, 90},
      {"rotate(90, 50)", Box(10, 0, 0, 0), 0, 10, 0, 0, 90},
      {"rotate(30) rotate(60)", Box(0, 0, 0, 0), 0, 0, 0, 0, 90},
      // Negative factors keep the box where its corner went.
      {"scale(-1,1)", Box(10, 0, 20, 5), -30, 0, 20, 5, 0},
      {"scale(1,-2)", Box(0, 10, 2, 5), 0, -30, 2, 10, 0},
      {"scale(-1,1)", Box(10, 0, 20, 5, true), 10, 0, -20, 5, 0},
      {"matrix(2 0 0 3 5 7)", Box(1, 1, 1, 1), 7, 10, 2, 3, 0},
      {"matrix(0 1 -1 0 0 0)", Box(1, 0, 0, 0), 0, 1, 0, 0, 90},
      // Matrix only with six numbers; other names do nothing.
      {"matrix(2 0 0 3 5)", Box(1, 1, 1, 1), 1, 1, 1, 1, 0},
      {"skewX(30) Scale(2) translate()", Box(1, 1, 1, 1), 1, 1, 1, 1, 0},
      {"", Box(1, 2, 3, 4), 1, 2, 3, 4, 0},
      {"garbage", Box(1, 2, 3, 4), 1, 2, 3, 4, 0},
  };
  for (const auto& c : cases) {
    // The list is applied in place, so each row works on a copy. The tolerance covers the rounding
    // of sine and cosine.
    TBLSVGTransformState s = c.In;
    ApplyTransformList(c.Transform, s);
    EXPECT_NEAR(s.X, c.X, 1e-9) << c.Transform;
    EXPECT_NEAR(s.Y, c.Y, 1e-9) << c.Transform;
    EXPECT_NEAR(s.Width, c.W, 1e-9) << c.Transform;
    EXPECT_NEAR(s.Height, c.H, 1e-9) << c.Transform;
    EXPECT_NEAR(s.Rotation, c.Rotation, 1e-9) << c.Transform;
  }
}

TEST(SVGGrammar, NonFiniteTransformsAreRefused) {
  // Finite arguments can still overflow: two factors of 1e200 multiply to 1e400, beyond a double.
  // The last entry is refused for its nine numbers, one more than a list holds.
  for (const char* t : {"translate(1e999)", "scale(1e200) scale(1e200)", "rotate(1e999)",
                        "matrix(1e308 0 0 1 0 0) translate(1e308)", "translate(1 2 3 4 5 6 7 8 9)"}) {
    TBLSVGTransformState s = Box(1, 1, 1, 1);
    EXPECT_THROW(ApplyTransformList(t, s), EBLException) << t;
  }
  double x = 1e200, y = 0, w = 1, h = 1, r = 0;
  EXPECT_THROW(TransformBox("scale(1e200)", "", x, y, w, h, r, 1, 1), EBLException);
}

TEST(SVGGrammar, GeometryAppliesOwnThenActiveThenScale) {
  // Rotation starts at 99 to show that it is overwritten. For y: 2 + 20 = 22, doubled by the
  // active transform 44, times the scale 3 gives 132; for x: 11, 22, and half of that 11.
  double x = 1, y = 2, w = 3, h = 4, rotation = 99;
  TransformBox("translate(10,20)", "scale(2)", x, y, w, h, rotation, 0.5, 3);
  EXPECT_DOUBLE_EQ(x, 11);
  EXPECT_DOUBLE_EQ(y, 132);
  EXPECT_DOUBLE_EQ(w, 3);
  EXPECT_DOUBLE_EQ(h, 24);
  EXPECT_DOUBLE_EQ(rotation, 0);

  const TDPoint p = TransformPoint("rotate(90 50 50)", "translate(1,1)", TDPoint(60, 50), 1, 1);
  EXPECT_NEAR(p.X, 51, 1e-9);
  EXPECT_NEAR(p.Y, 61, 1e-9);

  // The signs of the factors survive here: -2 * 1 and 3 * 2.
  const TDPoint s = GetTransformScale("scale(-2,3)", "rotate(30)", rotation, 1, 2);
  EXPECT_DOUBLE_EQ(s.X, -2);
  EXPECT_DOUBLE_EQ(s.Y, 6);
  EXPECT_DOUBLE_EQ(rotation, 30);
  // The average uses magnitudes, (2 + 3) / 2 = 2.5; with the sign it would be 0.5.
  EXPECT_DOUBLE_EQ(GetAverageScale("scale(-2,3)", "", rotation, 1, 1), 2.5);
}

TEST(SVGGrammar, PointListsTransformPointsControlsAndArcs) {
  // The marker entry separates two runs and is no coordinate, so it has to come through unchanged.
  // Point (2,2) becomes (-4,6) by the own scale and (-3,6) by the active shift, and curve controls
  // take the same road. Arc radii are lengths: 5 and 6 become 10 and 18 by the size of the
  // factors, without the shift, and the rotation 30 in CurveX2 is no x to be moved.
  TBLDPointArray points = {{1, 1}, {BLPathMarker, BLPathMarker}, {2, 2}, {3, 3}, {4, 4}};
  TBLPointFormatArray formats(5);
  formats[2].Action = blpaBezierCurveTo;
  formats[2].CurveX1 = 1, formats[2].CurveY1 = 2, formats[2].CurveX2 = 3, formats[2].CurveY2 = 4;
  formats[3].Action = blpaArcTo;
  formats[3].CurveX1 = 5, formats[3].CurveY1 = 6, formats[3].CurveX2 = 30, formats[3].ArcSweepCW = true;
  // The fifth point lies beyond Count.
  TransformPointList("scale(-2,3)", "translate(1,0)", points, 4, true, formats, 1, 1);
  EXPECT_EQ(points[0], TDPoint(-1, 3));
  EXPECT_EQ(points[1], TDPoint(BLPathMarker, BLPathMarker));
  EXPECT_EQ(points[2], TDPoint(-3, 6));
  EXPECT_EQ(points[4], TDPoint(4, 4));
  EXPECT_DOUBLE_EQ(formats[2].CurveX1, -1);
  EXPECT_DOUBLE_EQ(formats[2].CurveY1, 6);
  EXPECT_DOUBLE_EQ(formats[2].CurveX2, -5);
  EXPECT_DOUBLE_EQ(formats[2].CurveY2, 12);
  EXPECT_DOUBLE_EQ(formats[3].CurveX1, 10);
  EXPECT_DOUBLE_EQ(formats[3].CurveY1, 18);
  EXPECT_DOUBLE_EQ(formats[3].CurveX2, 30);
  EXPECT_FALSE(formats[3].ArcSweepCW);  // one factor negative: the sweep turns
  // Both negative: the sweep stays.
  TBLDPointArray one = {{0, 0}};
  TBLPointFormatArray arc(1);
  arc[0].Action = blpaArcTo;
  arc[0].CurveX1 = arc[0].CurveY1 = 1;
  arc[0].ArcSweepCW = true;
  TransformPointList("scale(-1,-1)", "", one, 1, true, arc, 1, 1);
  EXPECT_TRUE(arc[0].ArcSweepCW);
}
