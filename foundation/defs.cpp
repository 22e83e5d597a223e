/*
 * Turns message numbers into texts, rounds double-precision points and rectangles to integer ones,
 * and holds the user-interface word tables. The member conversions of the records forward to free
 * functions, so each conversion has one implementation, and the coordinates all pass through the
 * same clamping rounder. The word tables are created on first use and handed out by reference, so
 * a change made by one caller is seen by the others.
 */
#include "foundation/defs.h"

#include <cstdint>

#include "foundation/colors.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// The carried English texts; "%d" takes the argument.
const char* MessageText(uint8_t Code) {
  // The top bit is dropped first: 0x84 selects the same text as 4. Code 11 has no text of its own
  // and takes the default one.
  switch (Code & 0x7F) {
    case 0: return "Read Error";
    case 1: return "Write Error";
    case 2: return "Invalid Source";
    case 3: return "Invalid Destination";
    case 4: return "Index out of bounds (%d)";
    case 5: return "Bitmap is unavailable";
    case 6: return "Method only supported for image layers";
    case 7: return "File stream is corrupt";
    case 8: return "Error creating GDI+ object (#%d)";
    case 9: return "Unable to reposition table (%d)";
    case 10: return "Unsupported pixel format";
    case 12: return "VUDari is Unavailable";
    default: return "Unexpected Error (#%d)";
  }
}

// Coordinates beyond the 32-bit range (or NaN) are clamped instead of
// wrapping into a point far away on the other side.
int32_t RoundToInt32(double V) {
  // The negated comparison also catches NaN, which becomes 0.
  if (!(V > -2147483648.5)) return V != V ? 0 : INT32_MIN;
  // 2147483647.5 would round half to even to 2147483648, one past the largest int32_t, so the
  // clamp starts there.
  if (V >= 2147483647.5) return INT32_MAX;
  return static_cast<int32_t>(vcl::Round(V));
}

}  // namespace

void ErrorCodeToMessage(uint8_t Code, int32_t Arg, std::string& Text) {
  Text = MessageText(Code);
  size_t at = Text.find("%d");
  // Code 4 with Arg 7 gives "Index out of bounds (7)".
  if (at != std::string::npos) Text.replace(at, 2, std::to_string(Arg));
}

std::string ErrorCodeToMessage(uint8_t Code, int32_t Arg) {
  std::string text;
  ErrorCodeToMessage(Code, Arg, text);
  return text;
}

// The conversions live with the other colour routines; these forward.
TRGB TRGB::FromColor(TColor Color) { return ColorToTRGB(Color); }

TColor TRGB::ToColor() const { return RGBToColor(*this); }

TColor TRGBA::ToColor() const { return RGBToColor(TRGB{b, g, r}); }

TPoint TDPoint::ToPoint() const { return DPointToPoint(*this); }

TRect TDRect::ToRect() const { return DRectToRect(*this); }

TBLPointFormat MakePointFormat(TBLPathAction Action, bool ClosePath, double CurveX1, double CurveY1,
                               double CurveX2, double CurveY2, bool ArcLarge, bool ArcSweepCW) {
  return TBLPointFormat{Action, ClosePath, CurveX1, CurveY1, CurveX2, CurveY2, ArcLarge, ArcSweepCW};
}

TPoint DPointToPoint(const TDPoint& P) { return TPoint{RoundToInt32(P.X), RoundToInt32(P.Y)}; }

TBLArrayOfTPoint DPointsToPoints(const TBLDPointArray& Points) {
  TBLArrayOfTPoint result;
  result.reserve(Points.size());
  for (const TDPoint& p : Points) result.push_back(DPointToPoint(p));
  return result;
}

TRect DRectToRect(const TDRect& R) {
  return TRect{RoundToInt32(R.Left), RoundToInt32(R.Top), RoundToInt32(R.Right), RoundToInt32(R.Bottom)};
}

std::array<std::string, MsgLanguageWordCount>& MsgLanguageWordTable() {
  static std::array<std::string, MsgLanguageWordCount> table;
  return table;
}

std::vector<TCustomizedWord>& CustomizedWords() {
  static std::vector<TCustomizedWord> words;
  return words;
}

}  // namespace bl
