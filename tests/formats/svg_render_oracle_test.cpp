// SVG renders compared with rsvg-convert at the same size over white, on
// documents whose meaning we and SVG agree on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "formats/vector/svg_parser.h"
#include "tests/support/scratch_folder.h"

using namespace bl;

namespace {

// RGB rows, top-down, over white.
struct Rgb8 {
  // Pixels are three bytes each, red first, rows packed without padding, so px holds w * h * 3
  // bytes.
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  // No bounds check: x and y must lie inside the picture. In one 200 wide, pixel (2, 1) starts at
  // byte (1 * 200 + 2) * 3 = 606. The cast comes before the multiplication so that the offset is
  // computed in size_t, not int.
  const uint8_t* At(int x, int y) const { return px.data() + (static_cast<size_t>(y) * w + x) * 3; }
};

// Renders Svg with our parser and flattens the result over white, so that it can be compared byte
// by byte with what Reference returns. A failed parse is reported but does not stop the test. The
// size comes from the bitmap, not from W and H, so callers can check it before they pass the
// picture to Compare.
Rgb8 Ours(const std::string& Svg, int W, int H) {
  TBLSVGParser parser;
  parser.SetProcessDefines(true);
  TBLBitmap bmp;
  EXPECT_TRUE(parser.ParseSVG(Svg, bmp, W, H, false, false));
  Rgb8 out;
  out.w = bmp.Width();
  out.h = bmp.Height();
  out.px.resize(static_cast<size_t>(out.w) * out.h * 3);
  // The alpha lies in a bitmap of its own, one byte a pixel, and may be absent; every pixel then
  // counts as opaque.
  TBLBitmap* alpha = bmp.AlphaChannelOpt();
  for (int y = 0; y < out.h; ++y) {
    const uint8_t* s = static_cast<const uint8_t*>(bmp.GetScanline(y));
    const uint8_t* a = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(y)) : nullptr;
    for (int x = 0; x < out.w; ++x) {
      const int al = a != nullptr ? a[x] : 255;
      // The source rows hold blue first, so index 2 - c turns them into red, green, blue. Adding
      // 127 before the division by 255 rounds to nearest: black at alpha 128 gives (0 + 255 * 127
      // + 127) / 255 = 127.
      uint8_t* d = out.px.data() + (static_cast<size_t>(y) * out.w + x) * 3;
      // Straight alpha over white.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[3 * x + 2 - c] * al + 255 * (255 - al) + 127) / 255);
    }
  }
  return out;
}

// Renders Svg with two command line tools that must be installed: rsvg-convert draws a PNG of
// exactly W x H over white, and ImageMagick's convert unpacks it into raw bytes. The files in
// between live in the scratch folder.
Rgb8 Reference(const std::string& Svg, int W, int H) {
  testsupport::ScratchFolder dir("svg-oracle");
  dir.Write("in.svg", std::vector<uint8_t>(Svg.begin(), Svg.end()));
  testsupport::RunTool("rsvg-convert -w " + std::to_string(W) + " -h " + std::to_string(H) +
                       " -b white -o " + dir.File("ref.png") + " " + dir.File("in.svg"));
  // The rgb:- output has no header, only red, green and blue bytes in rows from the top, the very
  // layout of Rgb8::px. Depth 8 makes it one byte a channel whatever depth the PNG has.
  const std::string raw = testsupport::RunTool("convert " + dir.File("ref.png") + " -depth 8 rgb:-");
  Rgb8 out;
  out.w = W;
  out.h = H;
  out.px.assign(raw.begin(), raw.end());
  // A tool that failed or gave another size shows up here as a wrong byte count.
  EXPECT_EQ(out.px.size(), static_cast<size_t>(W) * H * 3);
  // Pads a short result with white, or cuts a long one, so that px matches w and h. Without it At
  // would point past the end of the buffer after a failed tool run, as the check above does not
  // leave the function.
  out.px.resize(static_cast<size_t>(W) * H * 3, 255);
  return out;
}

// The mean is in channel steps from 0 to 255, the two shares run from 0 to 1. The shares need not
// add up to 1: a pixel whose worst channel is off by 25 to 48 is in neither.
struct Diff {
  double mean = 0;
  double within24 = 0;  // share of pixels whose channels all lie within 24
  double over48 = 0;    // share of pixels with a channel off by more than 48
};

// Walks the area of A and reads the same positions in B, so B must be at least as large. An empty
// A divides zero by zero; the NaN that results fails the comparisons in the tests instead of
// passing them.
Diff Compare(const Rgb8& A, const Rgb8& B) {
  Diff d;
  size_t total = 0, close = 0, far = 0;
  uint64_t sum = 0;
  for (int y = 0; y < A.h; ++y)
    for (int x = 0; x < A.w; ++x) {
      // The largest difference among the three channels decides the pixel's class, while the sum
      // takes all three. A pixel off by 30 in red alone adds 30 to the sum and counts as neither
      // close nor far.
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        const int e = std::abs(int(A.At(x, y)[c]) - int(B.At(x, y)[c]));
        sum += static_cast<uint64_t>(e);
        worst = std::max(worst, e);
      }
      ++total;
      if (worst <= 24) ++close;
      if (worst > 48) ++far;
    }
  // The sum holds three differences a pixel, hence the factor 3. One pixel off by 30 in a single
  // channel has a mean of 10.
  d.mean = static_cast<double>(sum) / (3.0 * static_cast<double>(total));
  d.within24 = static_cast<double>(close) / static_cast<double>(total);
  d.over48 = static_cast<double>(far) / static_cast<double>(total);
  return d;
}

// The box of the pixels that are clearly not white; Right, Bottom -1 when
// there are none.
struct Box {
  // Left and top start above any coordinate so that the first ink pixel replaces them through min;
  // right and bottom start below zero for max. All four edges are inclusive.
  int l = 1 << 30, t = 1 << 30, r = -1, b = -1;
};
// Reduces a render to the extent of its ink, for pictures whose place matters more than their
// exact edge pixels. Scans every pixel, so a single stray dark one widens the box.
Box InkBox(const Rgb8& A) {
  Box box;
  for (int y = 0; y < A.h; ++y)
    for (int x = 0; x < A.w; ++x) {
      const uint8_t* p = A.At(x, y);
      // One channel below 128 is enough, so a saturated colour counts as ink as black does:
      // #3060c0 has 48 in red. Faint edge pixels do not count: black at alpha 64 over white gives
      // 191.
      if (std::min({p[0], p[1], p[2]}) < 128) {
        box.l = std::min(box.l, x);
        box.t = std::min(box.t, y);
        box.r = std::max(box.r, x);
        box.b = std::max(box.b, y);
      }
    }
  return box;
}

// The name becomes part of the test name and of the dump file names, so it must be unique and made
// of letters, digits and underscores. The size is the one both renderers are asked for.
struct Doc {
  const char* name;
  int w, h;
  const char* svg;
};

// Each w and h repeats the width and height in the document, so only a viewBox brings scaling in.
// Number syntax matters in some: in compact_arcs, "a20 20 0 0040 0" is radii 20 and 20, rotation
// 0, the flags 0 and 0, then the end point 40 0. In current_colour_and_exponents, "H1.2E2" goes to
// x 120.
const Doc kDocs[] = {
    {"path_commands", 200, 160,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="160">
<path d="M10 10 L60 10 L60 40 H90 V70 L10 70 Z" fill="#3060c0" stroke="black" stroke-width="3"/>
<path d="M110 20 C130 0 170 40 190 20 S170 80 150 70 Q120 90 110 60 T110 40 Z" fill="#e08020"/>
<path d="m20 90 l40 0 l0 20 h30 v20 l-70 0 z" fill="none" stroke="#008000" stroke-width="4"/>
<path d="M110 100 q20 -20 40 0 t40 0 L190 150 L110 150 Z" fill="#a000a0"/>
</svg>)~"},
    {"arcs", 200, 160,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="160">
<path d="M20 80 A40 40 0 0 1 100 80 Z" fill="#c03030"/>
<path d="M110 60 A40 25 0 1 0 190 60 Z" fill="#3030c0"/>
<path d="M20 140 a30 20 0 0 0 60 0" fill="none" stroke="black" stroke-width="3"/>
<path d="M110 150 A35 35 0 1 1 180 150" fill="#30a030" stroke="#202020" stroke-width="2"/>
</svg>)~"},
    {"fill_rules", 220, 110,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="220" height="110">
<path d="M55 5 L85 100 L5 40 L105 40 L25 100 Z" fill="#2050a0" fill-rule="evenodd"/>
<path d="M165 5 L195 100 L115 40 L215 40 L135 100 Z" fill="#2050a0" fill-rule="nonzero"/>
</svg>)~"},
    {"groups", 200, 200,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200">
<g transform="translate(20,20)" fill="#d02020">
  <g>
    <rect x="0" y="0" width="40" height="30"/>
  </g>
  <rect x="60" y="0" width="40" height="30"/>
  <g transform="scale(2)" fill="#2020d0">
    <rect x="0" y="30" width="20" height="15"/>
    <g transform="translate(30,0)"><rect x="0" y="30" width="20" height="15" fill="#20a020"/></g>
  </g>
  <rect x="0" y="140" width="100" height="20"/>
</g>
<rect x="150" y="150" width="30" height="30" fill="black"/>
</svg>)~"},
    {"viewbox", 200, 100,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" viewBox="0 0 400 200">
<rect x="20" y="20" width="160" height="100" fill="#208080"/>
<circle cx="300" cy="100" r="60" fill="#802080"/>
<path d="M20 180 L380 140" stroke="black" stroke-width="8" fill="none"/>
</svg>)~"},
    // The viewBox is wider than the document: drawn at half size, centred
    // vertically.
    {"viewbox_centred", 200, 200,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 400 200">
<rect x="0" y="0" width="400" height="200" fill="#e0e0ff"/>
<rect x="20" y="20" width="160" height="100" fill="#208080"/>
<circle cx="300" cy="100" r="60" fill="#802080"/>
</svg>)~"},
    {"rotated_shapes", 200, 160,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="160">
<rect x="60" y="20" width="80" height="30" fill="#c04040" transform="rotate(30 60 20)"/>
<ellipse cx="50" cy="120" rx="30" ry="15" fill="#4040c0" transform="rotate(-20 50 120)"/>
<g transform="translate(150,100) rotate(45)"><rect x="-15" y="-15" width="30" height="30" fill="#40a040"/></g>
</svg>)~"},
    {"opacity", 160, 120,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="120">
<rect x="10" y="10" width="80" height="60" fill="#ff0000"/>
<rect x="50" y="40" width="80" height="60" fill="#0000ff" fill-opacity="0.5"/>
<g opacity="0.5"><rect x="100" y="10" width="50" height="30" fill="#008000"/></g>
<ellipse cx="40" cy="95" rx="30" ry="15" fill="black" opacity="0.25"/>
</svg>)~"},
    {"class_rules_and_use", 200, 120,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="200" height="120">
<style>.warn { fill: #ff2000; } .calm { fill: #2040ff; }</style>
<defs><rect id="tile" x="0" y="0" width="30" height="30" fill="#00a000"/></defs>
<rect class="warn" x="10" y="10" width="50" height="40"/>
<rect class="calm" x="70" y="10" width="50" height="40"/>
<circle class="warn" cx="160" cy="30" r="20"/>
<use xlink:href="#tile" x="10" y="70"/>
<use xlink:href="#tile" x="60" y="70"/>
<polygon points="120,110 150,60 180,110" fill="#404040"/>
<polyline points="10,115 190,115" fill="none" stroke="black" stroke-width="2"/>
</svg>)~"},
    // Syntax real writers use: percentage colours (cairo), grouped class
    // selectors, arc flags run together (minifiers), "currentColor" and
    // capital exponents.
    {"percent_colours", 120, 60,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">
<rect x="0" y="0" width="60" height="60" style="fill:rgb(18.039216%,20.392157%,80%)"/>
<rect x="60" y="0" width="60" height="60" fill="rgb(100%, 50%, 0%)"/>
</svg>)~"},
    {"grouped_selectors", 120, 60,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">
<style>.a,.b{fill:#c02020}
.c ,
.d{fill:#2020c0}</style>
<rect class="a" x="0" y="0" width="30" height="60"/>
<rect class="b" x="30" y="0" width="30" height="60"/>
<rect class="c" x="60" y="0" width="30" height="60"/>
<rect class="d" x="90" y="0" width="30" height="60"/>
</svg>)~"},
    {"compact_arcs", 120, 60,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">
<path d="M10 30a20 20 0 0040 0z" fill="#208020"/>
<path d="M90 10a20 20 0 100 40 20 20 0 000-40z" fill="#802020"/>
</svg>)~"},
    {"current_colour_and_exponents", 120, 60,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60" color="#3060c0">
<rect x="0" y="0" width="60" height="60" fill="currentColor"/>
<path d="M60 0H1.2E2V6.0E1H6.0E+1Z" fill="#c08020"/>
</svg>)~"},
    // Priority marks in rules and a use element's href without its prefix.
    {"important_and_plain_href", 120, 60,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">
<style>.a { fill: #2080c0 !important; }</style>
<defs><rect id="tile" width="30" height="30" fill="#208020"/></defs>
<rect x="0" y="0" width="40" height="60" style="fill:#c02020 !important"/>
<rect class="a" x="40" y="0" width="20" height="60"/>
<use href="#tile" x="75" y="15"/>
</svg>)~"},
    // Properties set on the root or a group reach every element below
    // that does not set its own, as attributes, in style or by class:
    // logos set the fill rule once for all their holed shapes.
    {"inherited_fill_rule", 220, 220,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="220" height="220" fill-rule="evenodd">
<style>.holed { fill-rule: evenodd; }</style>
<path d="M55 5 L85 100 L5 40 L105 40 L25 100 Z" fill="#2050a0"/>
<g fill-rule="nonzero"><path d="M165 5 L195 100 L115 40 L215 40 L135 100 Z" fill="#2050a0"/></g>
<g style="fill-rule:nonzero"><g fill="#a03020">
  <path d="M10 115 H60 V165 H10 Z M20 125 H50 V155 H20 Z" fill-rule="evenodd"/>
  <path d="M60 165 H110 V215 H60 Z M70 175 H100 V205 H70 Z" class="holed"/>
</g></g>
<g style="fill-rule: evenodd" fill="#208040"><polygon points="120,115 210,115 210,210 120,210 120,115 140,135 190,135 190,190 140,190 140,135"/></g>
</svg>)~"},
    {"inherited_paint", 200, 120,
     R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="120" style="fill:#c02020">
<rect x="5" y="5" width="40" height="40"/>
<g fill-opacity="0.4"><rect x="55" y="5" width="40" height="40"/></g>
<g stroke="#2020c0" stroke-width="6">
  <rect x="110" y="10" width="30" height="30"/>
  <rect x="155" y="10" width="30" height="30" fill="#20a020" stroke-width="2"/>
</g>
<g style="fill:none;stroke:black;stroke-width:4"><g><path d="M10 65 L190 65 L190 110 Z"/></g></g>
</svg>)~"},
};

}  // namespace

// Runs its test once for each entry of kDocs, so that one document that differs fails under its
// own name and leaves the others alone.
class SvgRenderOracle : public ::testing::TestWithParam<Doc> {
protected:
  // The limits of SVG rendering, such as the largest layer size, are kept in the global settings,
  // so these are created before a parser runs.
  void SetUp() override { CreateGlobalSettings(); }
};

// Our render comes first and its size is settled before the external tools are started. Comparison
// then works on two pictures of equal size.
TEST_P(SvgRenderOracle, MatchesReferenceRenderer) {
  const Doc& d = GetParam();
  const Rgb8 ours = Ours(d.svg, d.w, d.h);
  // These two must be assertions that end the test: Compare reads both pictures by the size of the
  // first, and a larger one of ours would run past the reference.
  ASSERT_EQ(ours.w, d.w);
  ASSERT_EQ(ours.h, d.h);
  const Rgb8 ref = Reference(d.svg, d.w, d.h);
  const Diff diff = Compare(ours, ref);
  // SVG_ORACLE_DUMP=<folder> keeps both renders as PPM files to look at.
  if (const char* dump = std::getenv("SVG_ORACLE_DUMP")) {
    // Writes both pictures whether or not the document matches, since this comes before the limits
    // are checked. The P6 form with a maximum of 255 takes px as it is, after a one-line text
    // header.
    for (int k = 0; k < 2; ++k) {
      const Rgb8& img = k == 0 ? ours : ref;
      FILE* f = fopen((std::string(dump) + "/" + d.name + (k == 0 ? "_ours.ppm" : "_ref.ppm")).c_str(), "wb");
      // The folder is not created here; if it is missing the dump is skipped and the result of the
      // test stays the same.
      if (f == nullptr) continue;
      fprintf(f, "P6 %d %d 255\n", img.w, img.h);
      fwrite(img.px.data(), 1, img.px.size(), f);
      fclose(f);
    }
  }
  // The mean catches a broad shift of colour, the share below it a small area that is quite wrong.
  // The remaining 1 percent leaves room for edges smoothed differently: 320 pixels of a 200 x 160
  // document.
  EXPECT_LE(diff.mean, 2.0) << d.name;
  EXPECT_GE(diff.within24, 0.99) << d.name;
}

// The last argument replaces the running number in the test name by the document's name, such as
// arcs, so a single document can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Documents, SvgRenderOracle, ::testing::ValuesIn(kDocs),
                         [](const auto& info) { return std::string(info.param.name); });

// A path of many points (15,000, more than the reader once held) is real
// artwork and is drawn whole, not dropped.
TEST(SvgRenderOracleLargePath, IsDrawnWhole) {
  CreateGlobalSettings();
  std::string d;
  constexpr int kPoints = 15000;
  // Coordinates run from 10 to 150, so the longest piece is like "L150.00 150.00", 14 characters
  // and the end mark.
  char buf[64];
  for (int i = 0; i < kPoints; ++i) {
    // A fine zigzag round a circle, filled.
    const double angle = 2 * 3.14159265358979 * i / kPoints, r = i % 2 == 0 ? 70 : 66;
    // Points alternate between radius 70 and 66 round the centre (80, 80). Neighbours are about
    // 0.03 px apart along the circle, so leaving out a run of them changes the outline, while the
    // full set covers a disc with a soft rim.
    std::snprintf(buf, sizeof buf, "%c%.2f %.2f", i == 0 ? 'M' : 'L', 80 + r * std::cos(angle),
                  80 + r * std::sin(angle));
    d += buf;
  }
  // The closing Z joins the last point to the first, and the point list goes into the attribute
  // unbroken.
  const std::string svg = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="160"><path d=")~" + d +
                          R"~(Z" fill="#3060c0"/></svg>)~";
  const Rgb8 ours = Ours(svg, 160, 160);
  const Rgb8 ref = Reference(svg, 160, 160);
  const Diff diff = Compare(ours, ref);
  EXPECT_LE(diff.mean, 2.0);
  EXPECT_GE(diff.within24, 0.99);
  // The box adds a check on extent that the pixel shares could blur. The rim fades between radius
  // 66 and 70, so the ink ends near 67.5, where the fill covers about 61 percent and red falls
  // below 128.
  const Box a = InkBox(ours), b = InkBox(ref);
  // A path that was dropped leaves no ink and a right edge of -1; the test ends here, before the
  // edges are compared.
  ASSERT_GE(a.r, 0);
  EXPECT_NEAR(a.l, b.l, 2);
  EXPECT_NEAR(a.t, b.t, 2);
  EXPECT_NEAR(a.r, b.r, 2);
  EXPECT_NEAR(a.b, b.b, 2);
}

// Text is compared by where its ink lies: the fonts rasterise alike, the
// glyph edges do not.
TEST(SvgRenderOracleText, InkBoxesAgree) {
  CreateGlobalSettings();
  // All are 240 x 80, the size the loop asks for. The last puts its baseline at 76 - 30 = 46,
  // inside the picture although the y of the text is negative.
  const char* docs[] = {
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="80">
<text x="10" y="40" font-family="Liberation Sans" font-size="20" fill="black">Hamburgefonts</text>
</svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="80">
<text x="30" y="60" font-family="Liberation Serif" font-size="24" font-weight="bold" fill="black">Lazy dog</text>
</svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="80">
<text x="10" y="50" font-family="Liberation Sans" font-size="28" font-weight="700">Wide Bold</text>
</svg>)~",
      // Baselines above the origin of a moved group, as graph layouts write
      // them.
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="80">
<g transform="translate(0 76)"><text x="10" y="-30" font-family="Liberation Serif" font-size="20">Node -30</text></g>
</svg>)~",
  };
  for (const char* svg : docs) {
    const Box a = InkBox(Ours(svg, 240, 80));
    const Box b = InkBox(Reference(svg, 240, 80));
    // Both renders must hold ink. Two blank pictures have the same starting box and would agree on
    // all four edges, so a missing font or an undrawn text could pass.
    ASSERT_GE(a.r, 0) << svg;
    ASSERT_GE(b.r, 0) << svg;
    // Three pixels leave room for hinting and smoothing at the glyph edges, yet a wrong baseline,
    // size or weight moves an edge further in most cases.
    EXPECT_NEAR(a.l, b.l, 3) << svg;
    EXPECT_NEAR(a.t, b.t, 3) << svg;
    EXPECT_NEAR(a.r, b.r, 3) << svg;
    EXPECT_NEAR(a.b, b.b, 3) << svg;
  }
}

// Real icons of the installed theme (adwaita-icon-theme, a test
// dependency) that use only what we draw: paths with arcs written
// compactly, cairo's percentage colours, fill rules, fill opacity, group
// colours and classes. Each was drawn wrong by some fault once.
class SvgRenderOracleIcons : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override { CreateGlobalSettings(); }
};

// Reads the icon from the system's theme folder and renders it at a fixed size, so the result also
// depends on the installed version of the theme.
TEST_P(SvgRenderOracleIcons, MatchReferenceRenderer) {
  const std::string file = std::string("/usr/share/icons/Adwaita/scalable/") + GetParam() + ".svg";
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << file << " is missing (adwaita-icon-theme)";
  // The extra parentheses round the first iterator keep this from being read as the declaration of
  // a function.
  const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both renderers scale the icon to 48 x 48 whatever its own size. That is 2304 pixels, so the 1
  // percent allowed below is 23 of them.
  constexpr int kSide = 48;
  const Rgb8 ours = Ours(svg, kSide, kSide);
  ASSERT_EQ(ours.w, kSide);
  ASSERT_EQ(ours.h, kSide);
  const Diff diff = Compare(ours, Reference(svg, kSide, kSide));
  EXPECT_LE(diff.over48, 0.05) << file;
  EXPECT_LE(diff.mean, 1.0) << file;
  EXPECT_GE(diff.within24, 0.99) << file;
}

// The parameter is the path below the scalable folder without its extension; the test adds both.
INSTANTIATE_TEST_SUITE_P(Adwaita, SvgRenderOracleIcons,
                         ::testing::Values("legacy/user-info-symbolic", "emotes/face-smile-symbolic",
                                           "legacy/accessories-calculator-symbolic",
                                           "mimetypes/package-x-generic-symbolic",
                                           "actions/selection-mode-symbolic", "legacy/preferences-color-symbolic",
                                           "legacy/system-software-install-symbolic",
                                           "apps/help-contents-symbolic", "legacy/accessories-dictionary-symbolic",
                                           "legacy/preferences-desktop-font-symbolic",
                                           "actions/bookmark-new-symbolic", "status/network-wired-offline-symbolic",
                                           "ui/checkbox-symbolic", "actions/mail-mark-important-symbolic",
                                           "status/battery-level-70-charging-symbolic",
                                           "actions/action-unavailable-symbolic"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Drops the folder. If there is no slash, find gives npos, and npos + 1
                           // wraps to 0, which keeps the whole name. Two icons of the same file
                           // name in different folders would get the same test name, which
                           // GoogleTest refuses.
                           name = name.substr(name.find('/') + 1);
                           // GoogleTest takes only letters, digits and underscores here, so
                           // legacy/user-info-symbolic ends as user_info_symbolic.
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });
