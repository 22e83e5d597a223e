// Number lists, path data and transform lists of the SVG reader.
#include "formats/vector/svg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>
#include <numbers>

#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// The points the running document may still read; -1: no budget.
thread_local int64_t gPointsLeft = -1;

[[noreturn]] void PointCountExceeded() { throw EBLException("Maximum Point Count Exceeded!"); }

}  // namespace

int64_t SVGPathPointLimit() {
  // Without settings, their default.
  static const int32_t kDefault = TBLSVGParams().MaxPointCount;
  int64_t maxPoints = kDefault;
  if (BLGlobalSettings() != nullptr) maxPoints = BLGlobalSettings()->SVGParams()->MaxPointCount;
  // The setting counts half of what a path may hold: 1000 allows 2000 segments. A negative setting
  // becomes 0, and then the first segment is already refused. The 64-bit type keeps the doubling
  // from overflowing.
  return 2 * std::max<int64_t>(maxPoints, 0);
}

// The instance that finds no budget on this thread installs one. A nested instance returns early
// and shares what is left, even when that is 0, so nesting never refills the allowance.
TBLSVGPointBudget::TBLSVGPointBudget() {
  if (gPointsLeft >= 0) return;
  gPointsLeft = SVGDocumentPointFactor * SVGPathPointLimit();
  fInstalled = true;
}

// Only the installing instance takes the budget away, so the end of a nested one does not lift the
// limit for the rest of the document.
TBLSVGPointBudget::~TBLSVGPointBudget() {
  if (fInstalled) gPointsLeft = -1;
}

int64_t SVGPointsLeft() { return gPointsLeft; }

void ChargeSVGPoints(int64_t Count) {
  if (gPointsLeft < 0) return;
  // The check comes before the subtraction, so the counter stops at 0. A negative value would read
  // as "no budget" and switch the limit off. Spending exactly what is left is allowed.
  if (Count > gPointsLeft) PointCountExceeded();
  gPointsLeft -= Count;
}

namespace {

// "+" is missing here on purpose of the callers' logic: it counts as a separator, and
// ParseNumberList takes it into a number only after an exponent mark. ParsePathData also uses this
// test to tell a number from a command letter.
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E'; }

bool IsSeparator(char c) { return c == ' ' || c == ',' || c == '\r' || c == '\n' || c == '\t' || c == '+'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]: the forms a
// number text may take; anything else (hex, "inf", "nan", "1E") is not one.
bool IsNumberText(std::string_view S) {
  size_t p = 0;
  if (p < S.size() && (S[p] == '+' || S[p] == '-')) ++p;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" fail.
  size_t digits = 0;
  while (p < S.size() && IsDigit(S[p])) ++p, ++digits;
  if (p < S.size() && S[p] == '.') {
    ++p;
    while (p < S.size() && IsDigit(S[p])) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < S.size() && (S[p] == 'e' || S[p] == 'E')) {
    ++p;
    if (p < S.size() && (S[p] == '+' || S[p] == '-')) ++p;
    size_t expDigits = 0;
    while (p < S.size() && IsDigit(S[p])) ++p, ++expDigits;
    if (expDigits == 0) return false;
  }
  return p == S.size();
}

// The "C" locale, for reading numbers with "." whatever the user's locale.
locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process, so callers must not free it.
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// Empty or malformed text gives Default. The grammar check has to come first because strtod by
// itself would accept a valid prefix, or forms such as "0x10" and "inf".
double SVGFloat(std::string_view Text, double Default) {
  const std::string s = vcl::Trim(Text);
  if (!IsNumberText(s)) return Default;
  // strtod_l gives +-HUGE_VAL on overflow, which is what callers must see.
  return strtod_l(s.c_str(), nullptr, CLocale());
}

// Reads numbers as text from Index on and leaves Index at the first character not taken. Expected
// is the exact count wanted, or -1 for as many as there are, up to eight. Slots past the returned
// count keep their old content. "10-5.5.5" read with -1 gives "10", "-5.5" and ".5": the minus
// ends the first number and the second point ends the next.
int32_t ParseNumberList(std::array<std::string, 8>& Values, std::string_view Text, size_t& Index,
                        int32_t Expected) {
  const size_t start = Index;
  int32_t count = 0;
  std::string current;
  bool pending = false;
  size_t p = Index;
  // Stores the number that just ended; true when the list is complete.
  auto store = [&]() {
    // Guards the fixed array: with Expected at -1 nothing else stops a ninth number.
    if (count >= 8) throw EBLException("Unexpected values in tag");
    Values[static_cast<size_t>(count++)] = current;
    current.clear();
    pending = false;
    return Expected != -1 && count == Expected;
  };
  bool done = false;
  while (p < Text.size()) {
    const char c = Text[p];
    if (IsNumberChar(c)) {
      // An exponent takes its sign whichever case its mark is in (writers
      // that print doubles the Java way write "1.0E-4"), and a point after
      // an exponent starts the next number as a second point does.
      const bool exponent = !current.empty() && (current.back() == 'e' || current.back() == 'E');
      const bool splits = (c == '.' && current.find_first_of(".eE") != std::string::npos) ||
                          (c == '-' && !current.empty() && !exponent);
      // When this completes the list, p still stands on the character that starts the next number.
      // With two expected, "1-2-3" stops at the second minus, and ParsePathData then repeats the
      // command from there.
      if (splits && store()) {
        done = true;
        break;
      }
      current += c;
      pending = true;
      ++p;
      continue;
    }
    // A "+" right after an exponent mark belongs to the number ("1e+5"),
    // as the "-" does.
    if (c == '+' && pending && (current.back() == 'e' || current.back() == 'E')) {
      current += c;
      ++p;
      continue;
    }
    if (pending && store()) {
      done = true;
      break;
    }
    // A character that is neither number nor separator ends the list unread, so a following
    // command letter is left for ParsePathData.
    if (!IsSeparator(c)) {
      done = true;
      break;
    }
    ++p;
  }
  // The last number has no character after it to end it, so it is stored here.
  if (!done && pending) store();
  // Index moves before the checks below can throw. A caller that wants to try a reading and go
  // back must pass a copy, as ReadArcNumbers does.
  Index = p;
  if (Expected != -1) {
    // No progress means the text ended or something else stood right at the start. Separators
    // alone do move Index, so "M L" gets the second message instead.
    if (Index == start)
      throw EBLException("No parameters found for command (Index: " +
                         std::to_string(SVGMessagePosition(Text, Index)) + ")");
    if (count != Expected)
      throw EBLException("Invalid params for command (Index: " + std::to_string(SVGMessagePosition(Text, Index)) +
                         ")");
  }
  return count;
}

// ---- Path data

namespace {

enum TSegmentKind { skMove, skLine, skHorizontal, skVertical, skCubic, skSmoothCubic, skQuadratic, skSmoothQuadratic,
                    skArc };

// Working state of one path. Points and Formats refer to the caller's arrays and hold one entry
// each per segment, Count in all. Start is the last move's target, where a close returns to, and
// Previous tells the smooth curves whether there is a control point to mirror.
struct TPathState {
  TPathState(TBLDPointArray& APoints, TBLPointFormatArray& AFormats) : Points(APoints), Formats(AFormats) {}
  TBLDPointArray& Points;
  TBLPointFormatArray& Formats;
  int32_t Count = 0;
  int64_t Limit = 0;
  TDPoint Start;
  TDPoint Current;
  TBLPathAction Previous = blpaMoveTo;
};

[[noreturn]] void UnexpectedValues() { throw EBLException("Unexpected values in tag"); }

// Appends one segment. Texts the command does not have are passed empty and read as 0. Curve holds
// the first control point and then the second; for an arc it holds the two radii and the axis
// rotation.
void AddPathSegment(TSegmentKind Kind, std::string_view XText, std::string_view YText,
                    const std::array<std::string_view, 4>& Curve, bool Relative, TPathState& State) {
  if (State.Count >= State.Limit) PointCountExceeded();
  double x = SVGFloat(XText, 0), y = SVGFloat(YText, 0);
  double c[4];
  for (size_t i = 0; i < 4; ++i) c[i] = SVGFloat(Curve[i], 0);
  const TDPoint cur = State.Current;
  if (Relative) {
    x += cur.X;
    y += cur.Y;
    // Only coordinates the command really carries are offset. A smooth curve computes its first
    // control point below in absolute terms, and an arc's radii and angle are not positions, so
    // none of these may be shifted.
    if (Kind == skCubic || Kind == skQuadratic) {
      c[0] += cur.X;
      c[1] += cur.Y;
    }
    if (Kind == skCubic || Kind == skSmoothCubic) {
      c[2] += cur.X;
      c[3] += cur.Y;
    }
  }
  TBLPointFormat f;
  switch (Kind) {
    case skMove:
      f.Action = blpaMoveTo;
      break;
    case skLine:
      f.Action = blpaLineTo;
      break;
    case skHorizontal:
      f.Action = blpaLineTo;
      // The missing coordinate was read as 0, so an absolute "H" would jump to the top without
      // this.
      y = cur.Y;
      break;
    case skVertical:
      f.Action = blpaLineTo;
      x = cur.X;
      break;
    case skCubic:
      f.Action = blpaBezierCurveTo;
      f.CurveX1 = c[0], f.CurveY1 = c[1], f.CurveX2 = c[2], f.CurveY2 = c[3];
      break;
    case skSmoothCubic: {
      f.Action = blpaBezierCurveTo;
      TDPoint first = cur;
      // The first control point mirrors the previous cubic's second one through the current point:
      // at (10,10) with (8,6) before, it becomes (12,14). After any other kind of segment it is
      // the current point itself.
      if (State.Previous == blpaBezierCurveTo && State.Count > 0) {
        const TBLPointFormat& prev = State.Formats[static_cast<size_t>(State.Count - 1)];
        first = TDPoint(2 * cur.X - prev.CurveX2, 2 * cur.Y - prev.CurveY2);
      }
      f.CurveX1 = first.X, f.CurveY1 = first.Y, f.CurveX2 = c[2], f.CurveY2 = c[3];
      break;
    }
    case skQuadratic:
      f.Action = blpaQuadraticCurveTo;
      f.CurveX1 = c[0], f.CurveY1 = c[1];
      break;
    case skSmoothQuadratic: {
      f.Action = blpaQuadraticCurveTo;
      TDPoint control = cur;
      if (State.Previous == blpaQuadraticCurveTo && State.Count > 0) {
        const TBLPointFormat& prev = State.Formats[static_cast<size_t>(State.Count - 1)];
        // The mirrored point is stored as this segment's own control point, so a run of "T"
        // commands mirrors each from the one before. At (10,0) with a control point of (5,10), the
        // next is (15,-10).
        control = TDPoint(2 * cur.X - prev.CurveX1, 2 * cur.Y - prev.CurveY1);
      }
      f.CurveX1 = control.X, f.CurveY1 = control.Y;
      break;
    }
    case skArc:
      f.Action = blpaArcTo;
      // The two arc flags are not set here; ParsePathData fills them in once the segment is
      // appended.
      f.CurveX1 = c[0], f.CurveY1 = c[1], f.CurveX2 = c[2];
      break;
  }
  // A number that overflows, here or through the offsets, drops the path.
  for (double v : {x, y, f.CurveX1, f.CurveY1, f.CurveX2, f.CurveY2})
    if (!std::isfinite(v)) UnexpectedValues();
  // Both arrays grow together and only after every check has passed, so Count - 1 is the index of
  // the latest segment in each.
  State.Points.push_back(TDPoint(x, y));
  State.Formats.push_back(f);
  ++State.Count;
  if (Kind == skMove) State.Start = TDPoint(x, y);
  State.Current = TDPoint(x, y);
  State.Previous = f.Action;
}

// Numbers is how many values one repetition of the command takes. ParsePathData handles Z by its
// letter, before Kind is looked at.
struct TCommand {
  char Letter;
  int32_t Numbers;
  TSegmentKind Kind;
};

// Returns null for anything that is not a command, which is how ParsePathData passes over spaces
// and commas between commands.
const TCommand* FindCommand(char Upper) {
  static constexpr TCommand kCommands[] = {
      {'M', 2, skMove},      {'L', 2, skLine},         {'H', 1, skHorizontal},     {'V', 1, skVertical},
      {'C', 6, skCubic},     {'S', 4, skSmoothCubic},  {'Q', 4, skQuadratic},      {'T', 2, skSmoothQuadratic},
      {'A', 7, skArc},       {'Z', 0, skMove},
  };
  for (const TCommand& c : kCommands)
    if (c.Letter == Upper) return &c;
  return nullptr;
}

// An arc's flags are one character each, so minifiers write them without
// separators ("a3 3 0 100 6": flags 1 and 0, then 0 6). Reads the seven
// numbers that way; false, Index untouched, when the flags are not single
// "0" or "1" characters or no end point follows them, and the caller reads
// a plain list as before.
bool ReadArcNumbers(std::array<std::string, 8>& Values, std::string_view Text, size_t& Index) {
  size_t p = Index;
  // Too few numbers here throw directly, since this read is outside the try below. On a later
  // false return Values already holds these three, and the caller's plain read overwrites them.
  ParseNumberList(Values, Text, p, 3);
  std::array<std::string, 2> flags;
  for (std::string& flag : flags) {
    while (p < Text.size() && IsSeparator(Text[p])) ++p;
    if (p >= Text.size() || (Text[p] != '0' && Text[p] != '1')) return false;
    flag = std::string(1, Text[p++]);
  }
  // A missing end point is reported as the plain list reports it.
  std::array<std::string, 8> end;
  try {
    ParseNumberList(end, Text, p, 2);
  } catch (const EBLException&) {
    return false;
  }
  Values[3] = flags[0];
  Values[4] = flags[1];
  Values[5] = end[0];
  Values[6] = end[1];
  Index = p;
  return true;
}

}  // namespace

// Walks the "d" attribute, turning each command or repetition into one segment. A tag without
// "<path" returns false with the arrays untouched; an empty "d" throws. Otherwise the arrays are
// refilled from scratch. If parsing throws midway they keep the segments read so far while Count
// stays 0.
bool ParsePathData(std::string_view TagText, TBLDPointArray& Points, TBLPointFormatArray& Formats, int32_t& Count) {
  Count = 0;
  if (TagText.find("<path") == std::string_view::npos) return false;
  const std::string d = GetTagAttribute(TagText, "d");
  if (d.empty()) throw EBLException("Points not found");
  Points.clear();
  Formats.clear();
  TPathState state(Points, Formats);
  // A path over either limit is refused before it has grown past it.
  state.Limit = SVGPathPointLimit();
  const int64_t left = SVGPointsLeft();
  if (left >= 0) state.Limit = std::min(state.Limit, left);
  // Data that opens with a number is read as an absolute move.
  char command = 'M';
  size_t pos = 0;
  std::array<std::string, 8> v;
  while (pos < d.size()) {
    const char c = d[pos];
    char candidate;
    bool repeated = false;
    // A number where a command could stand repeats the last command. pos is not advanced, because
    // ParseNumberList must still read this character.
    if (IsNumberChar(c)) {
      candidate = command;
      repeated = true;
    } else {
      candidate = c;
      ++pos;
    }
    const char upper = candidate >= 'a' && candidate <= 'z' ? static_cast<char>(candidate - 'a' + 'A') : candidate;
    const TCommand* cmd = FindCommand(upper);
    if (cmd == nullptr) continue;
    command = candidate;
    const bool relative = candidate != upper;
    if (cmd->Letter == 'Z') {
      // Numbers after a close have no command to take them; without this
      // the walk would stand still on them.
      if (repeated)
        throw EBLException("Invalid params for command (Index: " + std::to_string(SVGMessagePosition(d, pos)) + ")");
      // The close is a mark on the last segment, not a segment of its own, so it adds nothing to
      // Count. A path of one point has nothing to close.
      if (state.Count > 1) Formats[static_cast<size_t>(state.Count - 1)].ClosePath = true;
      // What follows a close starts from the subpath's first point: after "M10 10 h5 z", a
      // relative "l1 1" ends at (11,11).
      state.Current = state.Start;
      continue;
    }
    // Arcs try the compact flag form first and fall back to a plain list of seven. This works only
    // because a failed attempt leaves pos where it was.
    if (cmd->Kind != skArc || !ReadArcNumbers(v, d, pos)) ParseNumberList(v, d, pos, cmd->Numbers);
    const std::string_view none;
    switch (cmd->Kind) {
      case skMove:
        AddPathSegment(skMove, v[0], v[1], {none, none, none, none}, relative, state);
        // Further pairs after a move are lines, so "M0 0 10 0" gives a move and a line; the case
        // is kept so that relative stays relative.
        command = relative ? 'l' : 'L';
        break;
      case skLine:
      case skSmoothQuadratic:
        AddPathSegment(cmd->Kind, v[0], v[1], {none, none, none, none}, relative, state);
        break;
      case skHorizontal:
        AddPathSegment(skHorizontal, v[0], none, {none, none, none, none}, relative, state);
        break;
      case skVertical:
        AddPathSegment(skVertical, none, v[0], {none, none, none, none}, relative, state);
        break;
      case skCubic:
        // The end point comes last in the text but first in the call, hence the indexes 4 and 5
        // before 0 to 3.
        AddPathSegment(skCubic, v[4], v[5], {v[0], v[1], v[2], v[3]}, relative, state);
        break;
      case skSmoothCubic:
        AddPathSegment(skSmoothCubic, v[2], v[3], {none, none, v[0], v[1]}, relative, state);
        break;
      case skQuadratic:
        AddPathSegment(skQuadratic, v[2], v[3], {v[0], v[1], none, none}, relative, state);
        break;
      case skArc: {
        AddPathSegment(skArc, v[5], v[6], {v[0], v[1], v[2], none}, relative, state);
        TBLPointFormat& f = Formats[static_cast<size_t>(state.Count - 1)];
        f.ArcLarge = v[3] == "1";
        f.ArcSweepCW = v[4] == "1";
        break;
      }
    }
  }
  Count = state.Count;
  // Charged once, when the whole path has been read; a path that throws earlier costs nothing.
  // Count cannot exceed the budget here, because Limit was lowered to it above.
  ChargeSVGPoints(Count);
  return Count > 0;
}

// ---- Transforms

namespace {

enum TTransformKind { tkNone, tkTranslate, tkScale, tkRotate, tkMatrix };

// One function of a transform list, its numbers read once.
struct TTransformFunction {
  TTransformKind Kind = tkNone;
  int32_t Count = 0;
  std::array<double, 8> Values{};
};

TTransformFunction ReadTransformFunction(std::string_view Name, std::string_view Arguments) {
  TTransformFunction f;
  if (Name == "translate")
    f.Kind = tkTranslate;
  else if (Name == "scale")
    f.Kind = tkScale;
  else if (Name == "rotate")
    f.Kind = tkRotate;
  else if (Name == "matrix")
    f.Kind = tkMatrix;
  std::array<std::string, 8> texts;
  size_t index = 0;
  // The numbers are read (and a ninth refused) whatever the name.
  f.Count = ParseNumberList(texts, Arguments, index, -1);
  // NAN marks a text that is not a valid number, such as "1e", so that Arg can use the default for
  // its place. An overflow gives infinity instead, which passes Arg and is caught by the finite
  // check in ApplyFunction.
  for (size_t i = 0; i < static_cast<size_t>(f.Count); ++i) f.Values[i] = SVGFloat(texts[i], NAN);
  // A function without numbers, or a matrix without exactly six, is turned into one that does
  // nothing.
  if (f.Count == 0 || (f.Kind == tkMatrix && f.Count != 6)) f.Kind = tkNone;
  return f;
}

double Arg(const TTransformFunction& F, size_t I, double Default) {
  return I < static_cast<size_t>(F.Count) && !std::isnan(F.Values[I]) ? F.Values[I] : Default;
}

void ApplyFunction(const TTransformFunction& F, TBLSVGTransformState& S) {
  // Width and height follow a scale factor, unsigned unless asked.
  auto scaleSize = [&S](double Sx, double Sy) {
    S.Width *= S.Signed ? Sx : std::fabs(Sx);
    S.Height *= S.Signed ? Sy : std::fabs(Sy);
    // X has been mapped already and now marks the box's far edge when the factor is negative, so
    // it moves back by the new width. Under a scale of -1, a box at 10 with width 20 gets X = -10
    // and then -30, covering -30 to -10.
    if (Sx < 0) S.X -= S.Width;
    if (Sy < 0) S.Y -= S.Height;
  };
  switch (F.Kind) {
    case tkNone:
      return;
    case tkTranslate:
      S.X += Arg(F, 0, 0);
      S.Y += Arg(F, 1, 0);
      break;
    case tkScale: {
      const double sx = Arg(F, 0, 1);
      // A single number scales both axes.
      const double sy = Arg(F, 1, sx);
      S.X *= sx;
      S.Y *= sy;
      scaleSize(sx, sy);
      break;
    }
    case tkRotate: {
      const double a = Arg(F, 0, 0);
      // The centre counts only when both its coordinates are given; otherwise the turn is about
      // the origin.
      const bool centred = F.Count == 3;
      const double cx = centred ? Arg(F, 1, 0) : 0, cy = centred ? Arg(F, 2, 0) : 0;
      const double r = a * std::numbers::pi / 180, cs = std::cos(r), sn = std::sin(r);
      // Both offsets are taken before X is overwritten, since Y needs the old X too. rotate(90 10
      // 10) takes (20,10) to (10,20). Width and height stay as they are, and the angle adds up in
      // degrees in Rotation.
      const double dx = S.X - cx, dy = S.Y - cy;
      S.Rotation += a;
      S.X = cx + cs * dx - sn * dy;
      S.Y = cy + sn * dx + cs * dy;
      break;
    }
    case tkMatrix: {
      const double a = Arg(F, 0, 1), b = Arg(F, 1, 0), c = Arg(F, 2, 0), d = Arg(F, 3, 1), e = Arg(F, 4, 0),
                   f = Arg(F, 5, 0);
      const double x = S.X, y = S.Y;
      S.X = a * x + c * y + e;
      S.Y = b * x + d * y + f;
      double tx, ty, sx, sy, angle;
      // The translation is already in X and Y through e and f, so only the scales and the angle
      // are used from the decomposition.
      DecomposeTransformMatrix(a, b, c, d, e, f, tx, ty, sx, sy, angle);
      scaleSize(sx, sy);
      S.Rotation += angle;
      break;
    }
  }
  // Checked after every function, so an overflow stops the list at once instead of turning into
  // NaN in a later step.
  if (!std::isfinite(S.X) || !std::isfinite(S.Y) || !std::isfinite(S.Width) || !std::isfinite(S.Height) ||
      !std::isfinite(S.Rotation))
    UnexpectedValues();
}

bool IsNameSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

// The functions of a list in the order they apply: right to left.
std::vector<TTransformFunction> ReadTransformList(std::string_view Text) {
  // Scans backwards, so the rightmost function lands first in the list. "translate(5 0) scale(2)"
  // yields scale, then translate, and x = 3 becomes 6 and then 11.
  std::vector<TTransformFunction> list;
  // The mode says what is being gathered to the left of the last bracket: Arguments after a ")",
  // Name after a "(", and Idle before any bracket is met.
  enum { Idle, Arguments, Name } mode = Idle;
  size_t argsEnd = 0, argsStart = 0, nameEnd = 0;
  auto flush = [&](size_t NameStart) {
    std::string_view name = Text.substr(NameStart, nameEnd - NameStart);
    // Functions may be separated by white space and a comma.
    while (!name.empty() && IsNameSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsNameSpace(name.back())) name.remove_suffix(1);
    TTransformFunction f = ReadTransformFunction(name, Text.substr(argsStart, argsEnd - argsStart));
    if (f.Kind != tkNone) list.push_back(f);
  };
  for (size_t i = Text.size(); i-- > 0;) {
    const char c = Text[i];
    if (c == ')') {
      // A ")" ends the name of the function to its right. That function must be flushed before
      // argsEnd is overwritten for the next one.
      if (mode == Name) flush(i + 1);
      mode = Arguments;
      argsEnd = i;
    } else if (c == '(') {
      if (mode == Arguments) {
        argsStart = i + 1;
      } else if (mode == Name) {
        // A second "(": what was gathered as a name becomes the arguments.
        argsStart = i + 1;
        // In "scale(2(3)" the "3" is given up and the text between the two opening brackets is
        // used, which gives scale(2).
        argsEnd = nameEnd;
      } else {
        // An opening bracket with no closing one gets an empty argument range, so the function has
        // no numbers and is dropped by flush.
        argsStart = argsEnd = i;
      }
      mode = Name;
      nameEnd = i;
    }
  }
  // The leftmost name has no ")" before it and runs from the start of the text.
  if (mode == Name) flush(0);
  return list;
}

void ApplyFunctions(const std::vector<TTransformFunction>& List, TBLSVGTransformState& State) {
  for (const TTransformFunction& f : List) ApplyFunction(f, State);
}

// The two lists of an element read once: its own transform, then the
// active transforms of its groups.
std::vector<TTransformFunction> ReadBothLists(std::string_view OwnTransform, std::string_view ActiveTransforms) {
  std::vector<TTransformFunction> list = ReadTransformList(OwnTransform);
  std::vector<TTransformFunction> active = ReadTransformList(ActiveTransforms);
  // The element's own functions must act before those of its groups, so the active ones go behind
  // them.
  list.insert(list.end(), active.begin(), active.end());
  return list;
}

// Runs the list on a position and size, then applies the caller's scale on top. The arguments are
// written only after the final check, so they keep their values when this throws. Rotation is
// output only, and ScaleX and ScaleY do not change it.
void Geometry(const std::vector<TTransformFunction>& List, double& X, double& Y, double& Width, double& Height,
              double& Rotation, bool Signed, double ScaleX, double ScaleY) {
  TBLSVGTransformState s;
  s.X = X, s.Y = Y, s.Width = Width, s.Height = Height, s.Signed = Signed;
  ApplyFunctions(List, s);
  s.X *= ScaleX, s.Width *= ScaleX;
  s.Y *= ScaleY, s.Height *= ScaleY;
  if (!std::isfinite(s.X) || !std::isfinite(s.Y) || !std::isfinite(s.Width) || !std::isfinite(s.Height))
    UnexpectedValues();
  X = s.X, Y = s.Y, Width = s.Width, Height = s.Height, Rotation = s.Rotation;
}

}  // namespace

void ApplyTransform(std::string_view Name, std::string_view Arguments, TBLSVGTransformState& State) {
  // An unknown name leaves State as it was, though its arguments are still read and more than
  // eight numbers throw.
  ApplyFunction(ReadTransformFunction(Name, Arguments), State);
}

void ApplyTransformList(std::string_view Text, TBLSVGTransformState& State) {
  ApplyFunctions(ReadTransformList(Text), State);
}

void TransformGeometry(std::string_view OwnTransform, std::string_view ActiveTransforms, double& X, double& Y,
                       double& Width, double& Height, double& Rotation, bool Signed, double ScaleX, double ScaleY) {
  Rotation = 0;
  Geometry(ReadBothLists(OwnTransform, ActiveTransforms), X, Y, Width, Height, Rotation, Signed, ScaleX, ScaleY);
}

void TransformBox(std::string_view OwnTransform, std::string_view ActiveTransforms, double& X, double& Y,
                  double& Width, double& Height, double& Rotation, double ScaleX, double ScaleY) {
  TransformGeometry(OwnTransform, ActiveTransforms, X, Y, Width, Height, Rotation, false, ScaleX, ScaleY);
}

TDPoint TransformPoint(std::string_view OwnTransform, std::string_view ActiveTransforms, const TDPoint& Point,
                       double ScaleX, double ScaleY) {
  double x = Point.X, y = Point.Y, w = 0, h = 0, rotation = 0;
  // With a size of zero the shift for mirrored boxes is zero too, so the point is mapped exactly.
  TransformGeometry(OwnTransform, ActiveTransforms, x, y, w, h, rotation, false, ScaleX, ScaleY);
  return TDPoint(x, y);
}

TDPoint GetTransformScale(std::string_view OwnTransform, std::string_view ActiveTransforms, double& Rotation,
                          double ScaleX, double ScaleY) {
  // A signed unit box comes out with the scale factors as its size: scale(-2 3) returns (-2,3),
  // the minus telling that the axis is mirrored.
  double x = 0, y = 0, w = 1, h = 1;
  TransformGeometry(OwnTransform, ActiveTransforms, x, y, w, h, Rotation, true, ScaleX, ScaleY);
  return TDPoint(w, h);
}

double GetAverageScale(std::string_view OwnTransform, std::string_view ActiveTransforms, double& Rotation,
                       double ScaleX, double ScaleY) {
  const TDPoint s = GetTransformScale(OwnTransform, ActiveTransforms, Rotation, ScaleX, ScaleY);
  // The signs are dropped before averaging, or a mirrored axis would cancel the other: -2 and 4
  // give 3, not 1.
  return (std::fabs(s.X) + std::fabs(s.Y)) / 2;
}

// Changes the points, and with WithFormats their curve data, in place. An overflow throws midway
// and leaves the earlier points already transformed.
void TransformPointList(std::string_view OwnTransform, std::string_view ActiveTransforms, TBLDPointArray& Points,
                        int32_t Count, bool WithFormats, TBLPointFormatArray& Formats, double ScaleX,
                        double ScaleY) {
  // The lists are read once for all points.
  const std::vector<TTransformFunction> list = ReadBothLists(OwnTransform, ActiveTransforms);
  auto transform = [&](double& X, double& Y) {
    double w = 0, h = 0, rotation = 0;
    Geometry(list, X, Y, w, h, rotation, false, ScaleX, ScaleY);
  };
  // Count is held to the range the arrays really cover, and a negative one means no points. The
  // clamp to 0 must precede the cast, which would turn a negative value into a huge one.
  size_t n = std::min(static_cast<size_t>(std::max(Count, 0)), Points.size());
  if (WithFormats) n = std::min(n, Formats.size());
  double sx = 1, sy = 1;
  if (WithFormats) {
    // Arc radii need the scale factors rather than a mapped position, so these are taken once from
    // a signed unit box.
    double x = 0, y = 0, w = 1, h = 1, rotation = 0;
    Geometry(list, x, y, w, h, rotation, true, ScaleX, ScaleY);
    sx = w, sy = h;
  }
  for (size_t i = 0; i < n; ++i) {
    TDPoint& p = Points[i];
    // Marker entries are not coordinates to map; they and their formats stay unchanged.
    if (IsMarkerDPoint(p)) continue;
    transform(p.X, p.Y);
    if (!WithFormats) continue;
    TBLPointFormat& f = Formats[i];
    switch (f.Action) {
      case blpaBezierCurveTo:
      case blpaQuadraticCurveTo:
        transform(f.CurveX1, f.CurveY1);
        transform(f.CurveX2, f.CurveY2);
        break;
      case blpaArcTo:
        // Radii are lengths, so they are scaled by magnitude and never translated.
        f.CurveX1 *= std::fabs(sx);
        f.CurveY1 *= std::fabs(sy);
        // Mirroring one axis reverses the direction of the sweep. Mirroring both amounts to a half
        // turn and keeps it.
        if ((sx < 0) != (sy < 0)) f.ArcSweepCW = !f.ArcSweepCW;
        // The radii do not pass through Geometry, which checks the other coordinates, so they need
        // a check of their own.
        if (!std::isfinite(f.CurveX1) || !std::isfinite(f.CurveY1)) UnexpectedValues();
        break;
      default:
        break;
    }
  }
}

}  // namespace bl
