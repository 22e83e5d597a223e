// Fonts, text and the saved state of device contexts.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>

#include "platform/graphics/draw_text.h"
#include "tests/platform/gdi_draw_support.h"

namespace {

using gditest::Font;
using gditest::TProbeDC;

// Checks how logical fonts become Pango fonts, how a device context keeps, saves and restores its
// state, and where text lands on the pixels. The font tests inspect Pango descriptions directly
// and need no context. The others draw or change state through a probe's context, then query that
// context or scan the probe's pixels. Fonts, pens and brushes are made by each test or its fixture
// and have to leave the context before they can be freed.
std::string ResolvedFamily(const gdi::LOGFONTW& F) {
  PangoFontDescription* d = gdi::NewFontDescription(F);
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  PangoFont* font = pango_font_map_load_font(map, context, d);
  PangoFontDescription* real = pango_font_describe(font);
  // The family string belongs to the description, so it is copied before that is freed. The
  // default font map is borrowed and therefore not released.
  std::string family = pango_font_description_get_family(real);
  pango_font_description_free(real);
  g_object_unref(font);
  g_object_unref(context);
  pango_font_description_free(d);
  return family;
}

TEST(GdiFonts, WindowsFacesResolveToMetricCompatibleOnes) {
  const struct {
    std::u16string Face;
    std::string Family;
  } cases[] = {{u"Arial", "Liberation Sans"}, {u"Times New Roman", "Liberation Serif"},
               {u"Courier New", "Liberation Mono"}};
  // Compares what Pango actually loads, not the name asked for, so the Liberation fonts must be
  // installed where this runs.
  for (const auto& c : cases) EXPECT_EQ(ResolvedFamily(Font(c.Face, -20)), c.Family);
}

TEST(GdiFonts, HeightWeightAndStyle) {
  auto pixels = [](const gdi::LOGFONTW& f) {
    PangoFontDescription* d = gdi::NewFontDescription(f);
    // Pango sizes are scaled integers: a height of -20 is stored as 20 * PANGO_SCALE and reads
    // back as 20. The size must also be absolute, since otherwise it would count points instead of
    // pixels.
    const double px = static_cast<double>(pango_font_description_get_size(d)) / PANGO_SCALE;
    EXPECT_TRUE(pango_font_description_get_size_is_absolute(d));
    pango_font_description_free(d);
    return px;
  };
  EXPECT_DOUBLE_EQ(pixels(Font(u"Arial", -20)), 20.0);
  EXPECT_DOUBLE_EQ(pixels(Font(u"Arial", 0)), 12.0);
  // A positive height is the cell: ascent plus descent, larger than the em.
  const double cell = pixels(Font(u"Arial", 20));
  EXPECT_LT(cell, 19.0);
  EXPECT_GT(cell, 15.0);

  PangoFontDescription* d = gdi::NewFontDescription(Font(u"Arial", -12, gdi::FW_BOLD, true));
  EXPECT_EQ(pango_font_description_get_weight(d), PANGO_WEIGHT_BOLD);
  EXPECT_EQ(pango_font_description_get_style(d), PANGO_STYLE_ITALIC);
  pango_font_description_free(d);
}

TEST(GdiContextState, DefaultsAndSelection) {
  TProbeDC p(8, 8);
  gdi::LOGFONTW f;
  ASSERT_TRUE(gdi::GetCurrentLogFont(p.DC(), f));
  EXPECT_EQ(std::u16string(f.lfFaceName), u"Arial");
  EXPECT_EQ(f.lfHeight, -12);
  EXPECT_EQ(gdi::GetTextColor(p.DC()), 0u);
  EXPECT_EQ(gdi::GetBkColor(p.DC()), 0xFFFFFFu);
  EXPECT_EQ(gdi::GetBkMode(p.DC()), gdi::OPAQUE);
  EXPECT_EQ(gdi::GetTextAlign(p.DC()), gdi::TA_LEFT | gdi::TA_TOP);

  gdi::HFONT font = gdi::CreateFontIndirectW(Font(u"Courier New", -30));
  // The default font is kept so that it can be selected again below; that releases the new font
  // for deletion.
  gdi::HFONT previous = gdi::SelectObject(p.DC(), font);
  ASSERT_NE(previous, nullptr);
  ASSERT_TRUE(gdi::GetCurrentLogFont(p.DC(), f));
  EXPECT_EQ(f.lfHeight, -30);
  // Not while selected; after it is replaced, yes.
  EXPECT_FALSE(gdi::DeleteObject(font));
  EXPECT_EQ(gdi::SelectObject(p.DC(), previous), font);
  EXPECT_TRUE(gdi::DeleteObject(font));
  // The handle is stale by now, so selecting it fails and leaves the current font in place.
  EXPECT_EQ(gdi::SelectObject(p.DC(), font), nullptr);

  // An unknown mode reports 0, and a null context reports the invalid colour 0xFFFFFFFF.
  EXPECT_EQ(gdi::SetBkMode(p.DC(), 7), 0);
  EXPECT_EQ(gdi::SetTextColor(nullptr, 1), 0xFFFFFFFFu);
}

TEST(GdiContextState, SaveAndRestoreKeepTheWholeState) {
  TProbeDC p(8, 8);
  gdi::HDC dc = p.DC();
  gdi::HFONT font = gdi::CreateFontIndirectW(Font(u"Times New Roman", -40));
  gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 3, gdi::RGB(1, 2, 3));
  // SaveDC returns the new depth. Level 1 holds the untouched defaults, and everything set after
  // it must vanish when it is restored.
  ASSERT_EQ(gdi::SaveDC(dc), 1);
  gdi::HFONT oldFont = gdi::SelectObject(dc, font);
  gdi::HPEN oldPen = gdi::SelectObject(dc, pen);
  gdi::SetTextColor(dc, 0x123456);
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  gdi::SetTextAlign(dc, gdi::TA_BASELINE | gdi::TA_CENTER);
  gdi::SetViewportOrgEx(dc, 5, 6, nullptr);
  gdi::SetMapMode(dc, gdi::MM_LOMETRIC);
  gdi::MoveToEx(dc, 3, 4, nullptr);
  gdi::IntersectClipRect(dc, 0, 0, 2, 2);
  ASSERT_EQ(gdi::SaveDC(dc), 2);
  gdi::SetTextColor(dc, 0x654321);

  // A negative level counts back from the newest save, so -1 undoes only the change to 0x654321
  // and leaves level 1 on the stack.
  ASSERT_TRUE(gdi::RestoreDC(dc, -1));
  EXPECT_EQ(gdi::GetTextColor(dc), 0x123456u);
  EXPECT_EQ(gdi::GetMapMode(dc), gdi::MM_LOMETRIC);
  // A positive level is absolute: this returns to the defaults and empties the stack.
  ASSERT_TRUE(gdi::RestoreDC(dc, 1));
  gdi::LOGFONTW f;
  gdi::GetCurrentLogFont(dc, f);
  EXPECT_EQ(f.lfHeight, -12);
  EXPECT_EQ(gdi::GetTextColor(dc), 0u);
  EXPECT_EQ(gdi::GetBkMode(dc), gdi::OPAQUE);
  EXPECT_EQ(gdi::GetTextAlign(dc), 0u);
  EXPECT_EQ(gdi::GetMapMode(dc), gdi::MM_TEXT);
  // Seeded with 9 so that a call which writes nothing cannot pass for a restored 0.
  gdi::POINT org{9, 9};
  gdi::GetViewportOrgEx(dc, &org);
  EXPECT_EQ(org.x, 0);
  EXPECT_EQ(org.y, 0);
  gdi::POINT pos{9, 9};
  // MoveToEx hands back the position it replaces, which is how the restored one is read.
  gdi::MoveToEx(dc, 0, 0, &pos);
  EXPECT_EQ(pos.x, 0);
  // The clip is gone: a fill reaches the far corner.
  gdi::RECT all{0, 0, 8, 8};
  gdi::HBRUSH black = gdi::CreateSolidBrush(0);
  gdi::FillRect(dc, all, black);
  EXPECT_EQ(p.At(7, 7), 0u);
  gdi::DeleteObject(black);
  // The selected objects came back too, so both can be freed.
  EXPECT_TRUE(gdi::DeleteObject(font));
  EXPECT_TRUE(gdi::DeleteObject(pen));
  (void)oldFont;
  (void)oldPen;

  // With no saved level left, an absolute, a relative and a zero level must all fail.
  EXPECT_FALSE(gdi::RestoreDC(dc, 1));
  EXPECT_FALSE(gdi::RestoreDC(dc, -1));
  EXPECT_FALSE(gdi::RestoreDC(dc, 0));
}

TEST(GdiContextState, SavedStatesAreCapped) {
  TProbeDC p(2, 2);
  int last = 0;
  for (int i = 0; i < 5000; ++i) {
    const int level = gdi::SaveDC(p.DC());
    // SaveDC returns 0 once the cap is reached, so last keeps the deepest level that was granted.
    if (level == 0) break;
    last = level;
  }
  EXPECT_GT(last, 100);
  EXPECT_LT(last, 5000);
  // Restoring level 1 drops every level above it too, hence the next save is numbered 1 again.
  EXPECT_TRUE(gdi::RestoreDC(p.DC(), 1));
  EXPECT_EQ(gdi::SaveDC(p.DC()), 1);
}

class GdiText : public ::testing::Test {
protected:
  TProbeDC p{200, 80};
  void SetUp() override {
    fFont = gdi::CreateFontIndirectW(Font(u"Arial", -24));
    gdi::SelectObject(p.DC(), fFont);
    gdi::SetBkMode(p.DC(), gdi::TRANSPARENT);
  }
  void TearDown() override {
    // A stock font takes the place of fFont first, because a selected font cannot be deleted. The
    // probe itself is destroyed only after TearDown.
    gdi::SelectAnyObject(p.DC(), gdi::GetStockObject(gdi::SYSTEM_FONT));
    gdi::DeleteObject(fFont);
  }
  gdi::HFONT fFont = nullptr;
};

TEST_F(GdiText, InkLiesWithinTheExtent) {
  gdi::SIZE size;
  ASSERT_TRUE(gdi::GetTextExtentPoint32W(p.DC(), "Hxg", &size));
  EXPECT_GT(size.cx, 20);
  EXPECT_GE(size.cy, 24);
  EXPECT_LE(size.cy, 30);
  ASSERT_TRUE(gdi::ExtTextOutW(p.DC(), 10, 10, 0, nullptr, "Hxg", nullptr));
  gdi::RECT ink;
  ASSERT_TRUE(p.Ink(0xFFFFFF, ink));
  EXPECT_GE(ink.left, 10);
  EXPECT_GE(ink.top, 10);
  // Ink edges are inclusive, so the last inked column must be strictly less than 10 + size.cx.
  EXPECT_LT(ink.right, 10 + size.cx);
  EXPECT_LT(ink.bottom, 10 + size.cy);
  // The text colour, drawn aliased: only pure black and white.
  EXPECT_EQ(p.Count(0) + p.Count(0xFFFFFF), 200 * 80);
  // The fourth byte of the pixels is kept apart.
  EXPECT_EQ(p.AlphaAt(ink.left, ink.top + (ink.bottom - ink.top) / 2), 0x5A);
}

TEST_F(GdiText, AlignmentMovesTheText) {
  gdi::SIZE size;
  gdi::GetTextExtentPoint32W(p.DC(), "H", &size);
  gdi::ExtTextOutW(p.DC(), 40, 40, 0, nullptr, "H", nullptr);
  gdi::RECT base;
  // The reference ink, taken while the alignment is still left and top; later shifts are measured
  // against it.
  ASSERT_TRUE(p.Ink(0xFFFFFF, base));
  const struct {
    uint32_t Align;
    int32_t Dx, Dy;  // expected shift of the ink against TA_LEFT | TA_TOP
    bool ByBaseline;
  } cases[] = {
      {gdi::TA_RIGHT, -size.cx, 0, false},
      {gdi::TA_CENTER, -size.cx / 2, 0, false},
      {gdi::TA_BOTTOM, 0, -size.cy, false},
      {gdi::TA_BASELINE, 0, 0, true},
  };
  for (const auto& c : cases) {
    // Without this the previous "H" would widen the bounding box.
    p.Clear(0xFFFFFF);
    gdi::SetTextAlign(p.DC(), c.Align);
    gdi::ExtTextOutW(p.DC(), 40, 40, 0, nullptr, "H", nullptr);
    gdi::RECT ink;
    ASSERT_TRUE(p.Ink(0xFFFFFF, ink)) << c.Align;
    if (c.ByBaseline) {
      // An "H" stands on the baseline: its lowest row is just above y = 40.
      EXPECT_NEAR(ink.bottom, 39, 1) << c.Align;
    } else {
      // One pixel of tolerance absorbs rounding: a width of 17 gives an expected centre shift of
      // -8, and -9 to -7 pass.
      EXPECT_NEAR(ink.left - base.left, c.Dx, 1) << c.Align;
      EXPECT_NEAR(ink.top - base.top, c.Dy, 1) << c.Align;
    }
  }
}

TEST_F(GdiText, OpaqueBackgroundAndClippedRectangle) {
  gdi::SetBkMode(p.DC(), gdi::OPAQUE);
  gdi::SetBkColor(p.DC(), gdi::RGB(0, 0, 255));
  gdi::SetTextColor(p.DC(), gdi::RGB(255, 0, 0));
  gdi::SIZE size;
  gdi::GetTextExtentPoint32W(p.DC(), "Ab", &size);
  gdi::ExtTextOutW(p.DC(), 5, 5, 0, nullptr, "Ab", nullptr);
  // The cell is filled with the background colour.
  EXPECT_EQ(p.At(5, 5), gdi::RGB(0, 0, 255));
  // The cell covers size.cx by size.cy pixels from (5, 5), so this is its last pixel; the next
  // check looks just beyond its right edge.
  EXPECT_EQ(p.At(5 + size.cx - 1, 5 + size.cy - 1), gdi::RGB(0, 0, 255));
  EXPECT_EQ(p.At(5 + size.cx + 1, 5), 0xFFFFFFu);
  EXPECT_GT(p.Count(gdi::RGB(255, 0, 0)), 20);

  // ETO_OPAQUE | ETO_CLIPPED: the rectangle is filled, nothing leaves it.
  p.Clear(0xFFFFFF);
  // Transparent mode shows that the fill comes from ETO_OPAQUE and not from the background mode.
  gdi::SetBkMode(p.DC(), gdi::TRANSPARENT);
  gdi::RECT r{100, 10, 120, 20};
  gdi::ExtTextOutW(p.DC(), 100, 5, gdi::ETO_OPAQUE | gdi::ETO_CLIPPED, &r, "WWWWW", nullptr);
  gdi::RECT ink;
  ASSERT_TRUE(p.Ink(0xFFFFFF, ink));
  EXPECT_EQ(ink.left, 100);
  EXPECT_EQ(ink.top, 10);
  // The rectangle's right and bottom are exclusive while ink edges are inclusive, so 120 and 20
  // become 119 and 19.
  EXPECT_EQ(ink.right, 119);
  EXPECT_EQ(ink.bottom, 19);
}

TEST_F(GdiText, CharacterAdvancesAndCurrentPosition) {
  const int32_t dx[3] = {30, 30, 30};
  gdi::ExtTextOutW(p.DC(), 0, 0, 0, nullptr, "iii", dx);
  // Three narrow strokes 30 pixels apart.
  int runs = 0;
  // Row 15 crosses the stems of the letters. A run starts at a '#' with none before it, so
  // "##..##" counts as 2.
  const std::string row = p.Row(15, 0);
  for (size_t i = 0; i < row.size(); ++i)
    if (row[i] == '#' && (i == 0 || row[i - 1] != '#')) ++runs;
  EXPECT_EQ(runs, 3) << row;

  gdi::SetTextAlign(p.DC(), gdi::TA_UPDATECP);
  gdi::MoveToEx(p.DC(), 10, 40, nullptr);
  // With TA_UPDATECP the coordinates passed here are ignored: the text starts at the current
  // position (10, 40) and moves it right by its width.
  gdi::ExtTextOutW(p.DC(), 0, 0, 0, nullptr, "ab", nullptr);
  gdi::SIZE size;
  gdi::GetTextExtentPoint32W(p.DC(), "ab", &size);
  gdi::POINT pos;
  gdi::MoveToEx(p.DC(), 0, 0, &pos);
  EXPECT_NEAR(pos.x, 10 + size.cx, 1);
  EXPECT_EQ(pos.y, 40);
}

TEST(GdiTextRobustness, BadTextAndHandles) {
  TProbeDC p(20, 20);
  gdi::SIZE size;
  EXPECT_FALSE(gdi::GetTextExtentPoint32W(nullptr, "a", &size));
  EXPECT_FALSE(gdi::ExtTextOutW(nullptr, 0, 0, 0, nullptr, "a", nullptr));
  // Invalid UTF-8 and an empty text draw or measure without harm.
  EXPECT_TRUE(gdi::ExtTextOutW(p.DC(), 0, 0, 0, nullptr, std::string("\xff\xfe\x80", 3), nullptr));
  EXPECT_TRUE(gdi::GetTextExtentPoint32W(p.DC(), "", &size));
  EXPECT_EQ(size.cx, 0);
  // An empty text still has the height of a line.
  EXPECT_GT(size.cy, 0);
  // Absurd font heights are clamped.
  gdi::HFONT huge = gdi::CreateFontIndirectW(Font(u"Arial", INT32_MIN));
  gdi::HFONT old = gdi::SelectObject(p.DC(), huge);
  EXPECT_TRUE(gdi::ExtTextOutW(p.DC(), 0, 0, 0, nullptr, "x", nullptr));
  gdi::SelectObject(p.DC(), old);
  gdi::DeleteObject(huge);
}

}  // namespace
