/*
 * Checks that font styles survive the way into a logical font and back, and that writing them
 * leaves the other fields, such as the height, alone.
 */
#include "foundation/font_styles.h"

#include <gtest/gtest.h>

namespace {

using vcl::TFontStyles;

TEST(FontStyles, ToAndFromALogicalFont) {
  const TFontStyles cases[] = {{},
                               {vcl::fsBold},
                               {vcl::fsItalic, vcl::fsUnderline},
                               {vcl::fsStrikeOut},
                               {vcl::fsBold, vcl::fsItalic, vcl::fsUnderline, vcl::fsStrikeOut}};
  for (const TFontStyles& styles : cases) {
    gdi::LOGFONTW lf;
    lf.lfHeight = -12;
    bl::FontStylesToLogFont(lf, styles);
    EXPECT_EQ(lf.lfWeight, styles.Contains(vcl::fsBold) ? 700 : 400);
    EXPECT_EQ(lf.lfHeight, -12);  // untouched
    EXPECT_EQ(bl::LogFontToFontStyles(&lf), styles) << styles.Bits();
  }
  gdi::LOGFONTW heavy;
  // Weights from 700 up read as bold, so 900 does and 699 does not; an italic byte of 255 counts
  // like 1.
  heavy.lfWeight = 900;
  heavy.lfItalic = 255;
  EXPECT_EQ(bl::LogFontToFontStyles(&heavy), (TFontStyles{vcl::fsBold, vcl::fsItalic}));
  heavy.lfWeight = 699;
  EXPECT_EQ(bl::LogFontToFontStyles(&heavy), (TFontStyles{vcl::fsItalic}));
  EXPECT_TRUE(bl::LogFontToFontStyles(nullptr).Empty());
}

}  // namespace
