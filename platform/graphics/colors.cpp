/*
 * Keeps a table of 31 system colours in memory and turns colour values and colour names into plain
 * RGB or TColor values. GetSysColor and SetSysColor read and write the one shared table, so a
 * colour set there shows in the next lookup. ColorToRGB sends negative colours through that table
 * and passes others on. IdentToColor searches a separate constant list and returns the listed
 * value unresolved, so a caller that needs the RGB behind a system colour calls ColorToRGB on the
 * result.
 */
#include "platform/graphics/colors.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/rtl/sysutils.h"

namespace vcl {

namespace {

// A plain light scheme, the one a fresh desktop shows.
std::array<TColor, 31>& Scheme() {
  // The position in this list is the system colour index, so entries cannot be reordered or
  // dropped without changing what every index means. Values hold blue in the high byte: entry 13,
  // 0xD77800, is red 0x00, green 0x78, blue 0xD7. Being local to the function, the array is built
  // at the first call, so initialisers in other source files can use it already.
  static std::array<TColor, 31> scheme{
      0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
      0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0,
      0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
      0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0};
  // Handed out by reference, because SetSysColor writes through the same call that GetSysColor
  // reads through.
  return scheme;
}


// CSS writes red first; a TColor holds it in the low byte.
constexpr TColor Web(uint32_t RRGGBB) {
  // Swaps the outer bytes and leaves green in place: 0xFF8C00 becomes 0x00 << 16, 0x8C00 and 0xFF,
  // together 0x008CFF. The masks drop everything above 24 bits, so the result is not negative and
  // ColorToRGB returns it as it stands.
  return static_cast<TColor>(((RRGGBB & 0xFF) << 16) | (RRGGBB & 0xFF00) | ((RRGGBB >> 16) & 0xFF));
}

// One name and the colour it stands for. Several names may share a value, as clWebAqua and
// clWebCyan do, so a value does not lead back to a single name.
struct TColorIdent {
  // A view of a string literal, which lives as long as the program; nothing is copied or freed.
  std::string_view Name;
  // Stored as the constant is declared, so a system colour stays a reference to the scheme and
  // follows later SetSysColor calls once it is resolved.
  TColor Value;
};

// Searched from the top by IdentToColor, which takes the first match. The order therefore matters
// only if a name is listed twice. The array has no stated size, so a new entry needs no other
// change. The web colours are written in CSS order and go through Web; a bare CSS number here
// would swap red and blue.
const TColorIdent ColorIdents[] = {
    {"clBlack", clBlack},
    {"clMaroon", clMaroon},
    {"clGreen", clGreen},
    {"clOlive", clOlive},
    {"clNavy", clNavy},
    {"clPurple", clPurple},
    {"clTeal", clTeal},
    {"clGray", clGray},
    {"clSilver", clSilver},
    {"clRed", clRed},
    {"clLime", clLime},
    {"clYellow", clYellow},
    {"clBlue", clBlue},
    {"clFuchsia", clFuchsia},
    {"clAqua", clAqua},
    {"clWhite", clWhite},
    {"clLtGray", clLtGray},
    {"clDkGray", clDkGray},
    {"clMoneyGreen", clMoneyGreen},
    {"clSkyBlue", clSkyBlue},
    {"clCream", clCream},
    {"clMedGray", clMedGray},
    {"clNone", clNone},
    {"clDefault", clDefault},
    {"clScrollBar", clScrollBar},
    {"clBackground", clBackground},
    {"clActiveCaption", clActiveCaption},
    {"clInactiveCaption", clInactiveCaption},
    {"clMenu", clMenu},
    {"clWindow", clWindow},
    {"clWindowFrame", clWindowFrame},
    {"clMenuText", clMenuText},
    {"clWindowText", clWindowText},
    {"clCaptionText", clCaptionText},
    {"clActiveBorder", clActiveBorder},
    {"clInactiveBorder", clInactiveBorder},
    {"clAppWorkSpace", clAppWorkSpace},
    {"clHighlight", clHighlight},
    {"clHighlightText", clHighlightText},
    {"clBtnFace", clBtnFace},
    {"clBtnShadow", clBtnShadow},
    {"clGrayText", clGrayText},
    {"clBtnText", clBtnText},
    {"clInactiveCaptionText", clInactiveCaptionText},
    {"clBtnHighlight", clBtnHighlight},
    {"cl3DDkShadow", cl3DDkShadow},
    {"cl3DLight", cl3DLight},
    {"clInfoText", clInfoText},
    {"clInfoBk", clInfoBk},
    {"clHotLight", clHotLight},
    {"clGradientActiveCaption", clGradientActiveCaption},
    {"clGradientInactiveCaption", clGradientInactiveCaption},
    {"clMenuHighlight", clMenuHighlight},
    {"clMenuBar", clMenuBar},
    {"clWebAliceBlue", Web(0xF0F8FF)},
    {"clWebAntiqueWhite", Web(0xFAEBD7)},
    {"clWebAqua", Web(0x00FFFF)},
    {"clWebAquamarine", Web(0x7FFFD4)},
    {"clWebAzure", Web(0xF0FFFF)},
    {"clWebBeige", Web(0xF5F5DC)},
    {"clWebBisque", Web(0xFFE4C4)},
    {"clWebBlack", Web(0x000000)},
    {"clWebBlanchedAlmond", Web(0xFFEBCD)},
    {"clWebBlue", Web(0x0000FF)},
    {"clWebBlueViolet", Web(0x8A2BE2)},
    {"clWebBrown", Web(0xA52A2A)},
    {"clWebBurlyWood", Web(0xDEB887)},
    {"clWebCadetBlue", Web(0x5F9EA0)},
    {"clWebChartreuse", Web(0x7FFF00)},
    {"clWebChocolate", Web(0xD2691E)},
    {"clWebCoral", Web(0xFF7F50)},
    {"clWebCornflowerBlue", Web(0x6495ED)},
    {"clWebCornsilk", Web(0xFFF8DC)},
    {"clWebCrimson", Web(0xDC143C)},
    {"clWebCyan", Web(0x00FFFF)},
    {"clWebDarkBlue", Web(0x00008B)},
    {"clWebDarkCyan", Web(0x008B8B)},
    {"clWebDarkGoldenrod", Web(0xB8860B)},
    {"clWebDarkGray", Web(0xA9A9A9)},
    {"clWebDarkGreen", Web(0x006400)},
    {"clWebDarkGrey", Web(0xA9A9A9)},
    {"clWebDarkKhaki", Web(0xBDB76B)},
    {"clWebDarkMagenta", Web(0x8B008B)},
    {"clWebDarkOliveGreen", Web(0x556B2F)},
    {"clWebDarkOrange", Web(0xFF8C00)},
    {"clWebDarkOrchid", Web(0x9932CC)},
    {"clWebDarkRed", Web(0x8B0000)},
    {"clWebDarkSalmon", Web(0xE9967A)},
    {"clWebDarkSeaGreen", Web(0x8FBC8F)},
    {"clWebDarkSlateBlue", Web(0x483D8B)},
    {"clWebDarkSlateGray", Web(0x2F4F4F)},
    {"clWebDarkSlateGrey", Web(0x2F4F4F)},
    {"clWebDarkTurquoise", Web(0x00CED1)},
    {"clWebDarkViolet", Web(0x9400D3)},
    {"clWebDeepPink", Web(0xFF1493)},
    {"clWebDeepSkyBlue", Web(0x00BFFF)},
    {"clWebDimGray", Web(0x696969)},
    {"clWebDimGrey", Web(0x696969)},
    {"clWebDodgerBlue", Web(0x1E90FF)},
    {"clWebFirebrick", Web(0xB22222)},
    {"clWebFloralWhite", Web(0xFFFAF0)},
    {"clWebForestGreen", Web(0x228B22)},
    {"clWebFuchsia", Web(0xFF00FF)},
    {"clWebGainsboro", Web(0xDCDCDC)},
    {"clWebGhostWhite", Web(0xF8F8FF)},
    {"clWebGold", Web(0xFFD700)},
    {"clWebGoldenrod", Web(0xDAA520)},
    {"clWebGray", Web(0x808080)},
    {"clWebGreen", Web(0x008000)},
    {"clWebGreenYellow", Web(0xADFF2F)},
    {"clWebGrey", Web(0x808080)},
    {"clWebHoneydew", Web(0xF0FFF0)},
    {"clWebHotPink", Web(0xFF69B4)},
    {"clWebIndianRed", Web(0xCD5C5C)},
    {"clWebIndigo", Web(0x4B0082)},
    {"clWebIvory", Web(0xFFFFF0)},
    {"clWebKhaki", Web(0xF0E68C)},
    {"clWebLavender", Web(0xE6E6FA)},
    {"clWebLavenderBlush", Web(0xFFF0F5)},
    {"clWebLawnGreen", Web(0x7CFC00)},
    {"clWebLemonChiffon", Web(0xFFFACD)},
    {"clWebLightBlue", Web(0xADD8E6)},
    {"clWebLightCoral", Web(0xF08080)},
    {"clWebLightCyan", Web(0xE0FFFF)},
    {"clWebLightGoldenrodYellow", Web(0xFAFAD2)},
    {"clWebLightGray", Web(0xD3D3D3)},
    {"clWebLightGreen", Web(0x90EE90)},
    {"clWebLightGrey", Web(0xD3D3D3)},
    {"clWebLightPink", Web(0xFFB6C1)},
    {"clWebLightSalmon", Web(0xFFA07A)},
    {"clWebLightSeaGreen", Web(0x20B2AA)},
    {"clWebLightSkyBlue", Web(0x87CEFA)},
    {"clWebLightSlateGray", Web(0x778899)},
    {"clWebLightSlateGrey", Web(0x778899)},
    {"clWebLightSteelBlue", Web(0xB0C4DE)},
    {"clWebLightYellow", Web(0xFFFFE0)},
    {"clWebLime", Web(0x00FF00)},
    {"clWebLimeGreen", Web(0x32CD32)},
    {"clWebLinen", Web(0xFAF0E6)},
    {"clWebMagenta", Web(0xFF00FF)},
    {"clWebMaroon", Web(0x800000)},
    {"clWebMediumAquamarine", Web(0x66CDAA)},
    {"clWebMediumBlue", Web(0x0000CD)},
    {"clWebMediumOrchid", Web(0xBA55D3)},
    {"clWebMediumPurple", Web(0x9370DB)},
    {"clWebMediumSeaGreen", Web(0x3CB371)},
    {"clWebMediumSlateBlue", Web(0x7B68EE)},
    {"clWebMediumSpringGreen", Web(0x00FA9A)},
    {"clWebMediumTurquoise", Web(0x48D1CC)},
    {"clWebMediumVioletRed", Web(0xC71585)},
    {"clWebMidnightBlue", Web(0x191970)},
    {"clWebMintCream", Web(0xF5FFFA)},
    {"clWebMistyRose", Web(0xFFE4E1)},
    {"clWebMoccasin", Web(0xFFE4B5)},
    {"clWebNavajoWhite", Web(0xFFDEAD)},
    {"clWebNavy", Web(0x000080)},
    {"clWebOldLace", Web(0xFDF5E6)},
    {"clWebOlive", Web(0x808000)},
    {"clWebOliveDrab", Web(0x6B8E23)},
    {"clWebOrange", Web(0xFFA500)},
    {"clWebOrangeRed", Web(0xFF4500)},
    {"clWebOrchid", Web(0xDA70D6)},
    {"clWebPaleGoldenrod", Web(0xEEE8AA)},
    {"clWebPaleGreen", Web(0x98FB98)},
    {"clWebPaleTurquoise", Web(0xAFEEEE)},
    {"clWebPaleVioletRed", Web(0xDB7093)},
    {"clWebPapayaWhip", Web(0xFFEFD5)},
    {"clWebPeachPuff", Web(0xFFDAB9)},
    {"clWebPeru", Web(0xCD853F)},
    {"clWebPink", Web(0xFFC0CB)},
    {"clWebPlum", Web(0xDDA0DD)},
    {"clWebPowderBlue", Web(0xB0E0E6)},
    {"clWebPurple", Web(0x800080)},
    {"clWebRebeccaPurple", Web(0x663399)},
    {"clWebRed", Web(0xFF0000)},
    {"clWebRosyBrown", Web(0xBC8F8F)},
    {"clWebRoyalBlue", Web(0x4169E1)},
    {"clWebSaddleBrown", Web(0x8B4513)},
    {"clWebSalmon", Web(0xFA8072)},
    {"clWebSandyBrown", Web(0xF4A460)},
    {"clWebSeaGreen", Web(0x2E8B57)},
    {"clWebSeaShell", Web(0xFFF5EE)},
    {"clWebSienna", Web(0xA0522D)},
    {"clWebSilver", Web(0xC0C0C0)},
    {"clWebSkyBlue", Web(0x87CEEB)},
    {"clWebSlateBlue", Web(0x6A5ACD)},
    {"clWebSlateGray", Web(0x708090)},
    {"clWebSlateGrey", Web(0x708090)},
    {"clWebSnow", Web(0xFFFAFA)},
    {"clWebSpringGreen", Web(0x00FF7F)},
    {"clWebSteelBlue", Web(0x4682B4)},
    {"clWebTan", Web(0xD2B48C)},
    {"clWebTeal", Web(0x008080)},
    {"clWebThistle", Web(0xD8BFD8)},
    {"clWebTomato", Web(0xFF6347)},
    {"clWebTurquoise", Web(0x40E0D0)},
    {"clWebViolet", Web(0xEE82EE)},
    {"clWebWheat", Web(0xF5DEB3)},
    {"clWebWhite", Web(0xFFFFFF)},
    {"clWebWhiteSmoke", Web(0xF5F5F5)},
    {"clWebYellow", Web(0xFFFF00)},
    {"clWebYellowGreen", Web(0x9ACD32)},
};

}  // namespace

// Takes the bare index, not a colour with its high bits set; ColorToRGB strips those before it
// calls here.
TColor GetSysColor(int Index) {
  // The negative test has to come before the conversion to size_t, which would turn -1 into a huge
  // position. An index of 31 or more yields black instead of reading past the array.
  if (Index < 0 || Index >= static_cast<int>(Scheme().size())) return clBlack;
  return Scheme()[static_cast<size_t>(Index)];
}

// The change holds for this process's table only and nothing is repainted from here. An index
// outside 0..30 is ignored without notice.
void SetSysColor(int Index, TColor Value) {
  // The mask keeps each entry a plain 24-bit colour, so ColorToRGB needs one lookup and no loop.
  // Storing 0xFF00000F, for instance, leaves 0x00000F, a dark red, and not a reference to entry
  // 15.
  if (Index >= 0 && Index < static_cast<int>(Scheme().size())) Scheme()[static_cast<size_t>(Index)] = Value & 0xFFFFFF;
}

// The sign bit tells a system colour from a plain one.
TColor ColorToRGB(TColor Color) {
  // The low byte is the index: 0xFF00000F is negative and gives 15, which starts out as 0xF0F0F0.
  // The byte can reach 255, and GetSysColor answers black for 31 and up.
  if (Color < 0) return GetSysColor(Color & 0xFF);
  // No mask is applied here, so bits above the low 24 survive in a non-negative colour.
  return Color;
}

// Color is written only on success, so a caller can put a default in it beforehand and ignore the
// result.
bool IdentToColor(std::string_view Ident, TColor& Color) {
  // A linear walk over the whole list; a name that is not listed costs a comparison with each
  // entry.
  for (const TColorIdent& c : ColorIdents) {
    // SameText decides what counts as equal, and it is given the whole name, so a prefix such as
    // clWeb finds nothing.
    if (SameText(c.Name, Ident)) {
      Color = c.Value;
      return true;
    }
  }
  // Numbers written as text end up here too, since only listed names are recognised.
  return false;
}

}  // namespace vcl
