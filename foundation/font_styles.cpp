/*
 * Carries four font styles into a logical font and back, reducing the weight to bold or normal on
 * the way.
 */
#include "foundation/font_styles.h"

namespace bl {

void FontStylesToLogFont(gdi::LOGFONTW& LF, vcl::TFontStyles Styles) {
  LF.lfWeight = Styles.Contains(vcl::fsBold) ? gdi::FW_BOLD : gdi::FW_NORMAL;
  LF.lfItalic = Styles.Contains(vcl::fsItalic) ? 1 : 0;
  LF.lfUnderline = Styles.Contains(vcl::fsUnderline) ? 1 : 0;
  LF.lfStrikeOut = Styles.Contains(vcl::fsStrikeOut) ? 1 : 0;
}

vcl::TFontStyles LogFontToFontStyles(const gdi::LOGFONTW* LF) {
  vcl::TFontStyles styles;
  if (LF == nullptr) return styles;
  // A threshold, not equality: weight 900 reads as bold and is written back as 700.
  if (LF->lfWeight >= gdi::FW_BOLD) styles.Include(vcl::fsBold);
  if (LF->lfItalic != 0) styles.Include(vcl::fsItalic);
  if (LF->lfUnderline != 0) styles.Include(vcl::fsUnderline);
  if (LF->lfStrikeOut != 0) styles.Include(vcl::fsStrikeOut);
  return styles;
}

}  // namespace bl
