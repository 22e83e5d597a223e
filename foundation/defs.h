// The library's lowest layer: its exception, the numbered message table,
// the enumerations and value records every other module shares, and the
// storage of the user-interface word table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/colors.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/types.h"

namespace bl {

using vcl::TColor;
using vcl::TPoint;
using vcl::TRect;

// Raised for misuse and codec failures, with a text from the message table
// or a literal text of the raising module.
class EBLException : public vcl::Exception {
public:
  using vcl::Exception::Exception;
};

// The text of a numbered message; only the low seven bits of Code count.
// Arg replaces "%d" where the text has one and is ignored otherwise
// (callers pass 999 then).
void ErrorCodeToMessage(uint8_t Code, int32_t Arg, std::string& Text);
std::string ErrorCodeToMessage(uint8_t Code, int32_t Arg);

enum TBLPixelFormat : uint8_t {
  blNull, bl1g, bl8p, bl8g, bl16g, bl24RGB, bl32f, blCMYK, bl48RGB, blCIELab, bl32RGB
};

// Bits per pixel and channels per pixel format, indexed by its ordinal.
inline constexpr std::array<int32_t, 11> PixelFormatBitCounts{0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
inline constexpr std::array<int32_t, 11> PixelFormatChannelCounts{0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

enum TResampleFilter : uint8_t {
  rfNone, rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest, rfLinear,
  rfFastLinear, rfBilinear, rfBicubic, rfProjectBW, rfProjectWB, rfWICNearestNeighbor, rfWICLinear,
  rfWICCubic, rfWICFant, rfWICCubicHQ
};

enum TFlipDir : uint8_t { fdHorizontal, fdVertical, fdNone };

enum TBLImagingEngine : uint8_t { blenAuto, blenNative, blenDLL, blenWIC, blenLegacy, blenNone };

// How a source pixel combines with a destination pixel.
enum TBLRenderOperation : uint8_t {
  bllNormal, bllAdd, bllSub, bllDiv, bllMul, bllOR, bllAND, bllXOR, bllMAX, bllMIN, bllAverage,
  bllScreen, bllNegation, bllExclusion, bllOverlay, bllHardLight, bllSoftLight, bllXFader,
  bllColorEdge, bllColorBurn, bllInverseColorDodge, bllInverseColorBurn, bllSoftDodge, bllSoftBurn,
  bllReflect, bllGlow, bllFreeze, bllEat, bllSubtractive, bllInterpolation, bllStamp, bllRed,
  bllGreen, bllBlue, bllHue, bllSaturation, bllColor, bllLuminosity, bllStereoBW, bllStereoColor,
  bllStereoColorDubois, bllStereoEven, bllStereoOdd, bllLuminosity2, bllStereoRedGreen
};

enum TBLPathAction : uint8_t {
  blpaMoveTo, blpaLineTo, blpaBezierCurveTo, blpaQuadraticCurveTo, blpaArcTo
};

// Vertical placement of text in its box.
enum TBLLayout : uint8_t { bllTop, bllBottom, bllCenter };
// The shapes at the ends of a line layer. blesArrow2 is an open arrow head.
enum TBLLineEndShape : uint8_t { blesNone, blesArrow, blesArrow2, blesCircle, blesDot, blesDecorative };
// Where a line layer shows its label; the Auto forms choose the side that
// keeps the text upright.
enum TBLLineLabelPos : uint8_t {
  bllpHide, bllpStart, bllpEnd, bllpCenter, bllpAbove, bllpBelow, bllpAutoAbove, bllpAutoBelow
};

// The language of the user-interface words.
enum TMsgLanguage : uint8_t {
  msSystem, msEnglish, msItalian, msGerman, msSpanish, msFrench, msPortuguese, msGreek, msRussian,
  msDutch, msSwedish, msPolish, msJapanese, msCzech, msFinnish, msFarsi, msChinese,
  msChineseTraditional, msDanish, msTurkish, msKorean, msHungarian, msArabic, msSerbian, msNorwegian,
  msSlovenian, msUser
};

// Pixel records. A row of pixels is an array of them, so they carry no
// padding: strides are 3, 4, 6, 4 and 3 bytes.
struct TRGB {
  uint8_t b = 0, g = 0, r = 0;

  // From a colour value, system colours resolved first.
  static TRGB FromColor(TColor Color);
  TColor ToColor() const;
  constexpr bool operator==(const TRGB& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct TRGBA {
  uint8_t b = 0, g = 0, r = 0, a = 0;

  // The colour of r, g and b; alpha is dropped.
  TColor ToColor() const;
  constexpr bool operator==(const TRGBA&) const = default;
};

// Red first, unlike TRGB.
struct TRGB48 {
  uint16_t r = 0, g = 0, b = 0;
  constexpr bool operator==(const TRGB48&) const = default;
};

// Stored inverted in bitmaps: 255 is no ink.
struct TCMYK {
  uint8_t c = 0, m = 0, y = 0, k = 0;
  constexpr bool operator==(const TCMYK&) const = default;
};

struct TCIELab {
  uint8_t l = 0;
  int8_t a = 0, b = 0;
  constexpr bool operator==(const TCIELab&) const = default;
};

static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 && sizeof(TCMYK) == 4 &&
              sizeof(TCIELab) == 3);

struct TDPoint {
  double X = 0;
  double Y = 0;

  constexpr TDPoint() = default;
  constexpr TDPoint(double AX, double AY) : X(AX), Y(AY) {}
  // Exact, as a TPoint always fits.
  constexpr TDPoint(const TPoint& P) : X(P.X), Y(P.Y) {}

  void Offset(double XOffset, double YOffset) {
    X += XOffset;
    Y += YOffset;
  }
  static constexpr TDPoint Empty() { return TDPoint(); }
  TPoint ToPoint() const;
  // Exact comparison: 0.1 + 0.2 is not 0.3.
  constexpr bool operator==(const TDPoint&) const = default;
};

struct TDRect {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;

  constexpr TDRect() = default;
  constexpr TDRect(double ALeft, double ATop, double ARight, double ABottom)
      : Left(ALeft), Top(ATop), Right(ARight), Bottom(ABottom) {}
  constexpr TDRect(const TRect& R) : Left(R.Left), Top(R.Top), Right(R.Right), Bottom(R.Bottom) {}

  // The corners share storage with the four fields.
  constexpr TDPoint TopLeft() const { return TDPoint(Left, Top); }
  constexpr TDPoint BottomRight() const { return TDPoint(Right, Bottom); }
  void SetTopLeft(const TDPoint& P) {
    Left = P.X;
    Top = P.Y;
  }
  void SetBottomRight(const TDPoint& P) {
    Right = P.X;
    Bottom = P.Y;
  }

  void Offset(double XOffset, double YOffset) {
    Left += XOffset;
    Right += XOffset;
    Top += YOffset;
    Bottom += YOffset;
  }
  void Fill(double ALeft, double ATop, double ARight, double ABottom) { *this = TDRect(ALeft, ATop, ARight, ABottom); }
  static constexpr TDRect Empty() { return TDRect(); }
  TRect ToRect() const;
  constexpr bool operator==(const TDRect&) const = default;
};

struct TBLRectangle {
  int32_t x = 0, y = 0, width = 0, height = 0;
  constexpr bool operator==(const TBLRectangle&) const = default;
};

struct TBLPointFormat {
  TBLPathAction Action = blpaMoveTo;
  bool ClosePath = false;
  double CurveX1 = 0, CurveY1 = 0, CurveX2 = 0, CurveY2 = 0;
  bool ArcLarge = false;
  bool ArcSweepCW = false;
};

struct TBLWicCodecInfo {
  std::string Name, Author, Version;
  static TBLWicCodecInfo Empty() { return TBLWicCodecInfo(); }
};

using TBLArrayOfTPoint = std::vector<TPoint>;
using TBLArrayOfDouble = std::vector<double>;
using TBLArrayOfSingle = std::vector<float>;
using TDRectArray = std::vector<TDRect>;
using TBLRectArray = std::vector<TRect>;
using TBLDPointArray = std::vector<TDPoint>;
using TBLPointFormatArray = std::vector<TBLPointFormat>;
using TBLArrayOfTRGB = std::vector<TRGB>;
using TBLArrayOfByte = std::vector<uint8_t>;
using TBLArrayOfPointer = std::vector<void*>;
using TBLArrayOfInteger = std::vector<int32_t>;
using TBLArrayOfDWord = std::vector<uint32_t>;

constexpr TDPoint MakeDPoint(double X, double Y) { return TDPoint(X, Y); }
constexpr TDRect MakeDRect(double Left, double Top, double Right, double Bottom) {
  return TDRect(Left, Top, Right, Bottom);
}
TBLPointFormat MakePointFormat(TBLPathAction Action, bool ClosePath, double CurveX1, double CurveY1,
                               double CurveX2, double CurveY2, bool ArcLarge, bool ArcSweepCW);
// Coordinates round half to even.
TPoint DPointToPoint(const TDPoint& P);
constexpr TDPoint PointToDPoint(const TPoint& P) { return TDPoint(P); }
TBLArrayOfTPoint DPointsToPoints(const TBLDPointArray& Points);
constexpr TDRect RectToDRect(const TRect& R) { return TDRect(R); }
TRect DRectToRect(const TDRect& R);

// The user-interface word table: one text per word of the pack's dialogs
// and actions, indexed by the word's ordinal, and the words the user
// customised per language. The language support fills and reads them.
inline constexpr int MsgLanguageWordCount = 951;
using TMsgLanguageWords = uint16_t;

struct TCustomizedWord {
  TMsgLanguage Language = msSystem;
  TMsgLanguageWords Word = 0;
  std::string Translation;
};

std::array<std::string, MsgLanguageWordCount>& MsgLanguageWordTable();
std::vector<TCustomizedWord>& CustomizedWords();

}  // namespace bl
