// SVG writing: element writers and the document writer.
#include "formats/vector/svg_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "bitmap/bitmap.h"
#include "bitmap/shape_outline.h"
#include "bitmap/view_link.h"
#include "formats/vector/svg.h"
#include "formats/vector/svg_layers.h"
#include "foundation/colors.h"
#include "foundation/files.h"
#include "foundation/geometry.h"
#include "foundation/settings.h"
#include "foundation/stream_strings.h"
#include "foundation/xml_text.h"
#include "layers/layers.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Turns shapes, pictures, text and layers into SVG markup held in strings, and assembles such
// strings into a complete document. The element writers are built from small attribute helpers
// that answer an empty string when their attribute is not needed, and an element that cannot be
// drawn comes back empty too, so callers can join the results without checks. WriteSVGStream
// collects the items, from a view's layers through WriteLayersSVG or from a single bitmap through
// ImageElement, wraps them in the svg root and sends the finished text to a stream or a file.
// Nothing is written until the whole text exists, so an empty item list leaves the target
// untouched.
constexpr std::string_view kCRLF = "\r\n";

// Rounds coordinates to whole pixels for the %d fields of the formats. A
// number that is not finite spoils the element: the writer then answers
// nothing rather than a rounding of garbage.
class TIntFields {
public:
  // Answers "0" for a bad number so that the string expression around it can run to its end; the
  // caller then throws the result away when Valid() is false.
  std::string operator()(double Value) {
    if (!std::isfinite(Value)) {
      fValid = false;
      return "0";
    }
    // The formats hold 32-bit integers; anything beyond is clamped first.
    Value = std::clamp(Value, -2147483648.0, 2147483647.0);
    return std::to_string(vcl::Round(Value));
  }
  bool Valid() const { return fValid; }

private:
  // Once false it stays false, so an element needs an instance of its own; sharing one would let a
  // bad element suppress the good ones after it.
  bool fValid = true;
};

// The code point at Pos, moving past it; -1 (past the ill-formed piece)
// for bytes that are not well-formed UTF-8.
int32_t NextCodePoint(std::string_view Text, size_t& Pos) {
  char32_t cp = 0;
  // The cast loses nothing: code points end at 0x10FFFF, which leaves -1 free as the mark for
  // ill-formed bytes.
  return vcl::NextUtf8(Text, Pos, cp) ? static_cast<int32_t>(cp) : -1;
}

// Two decimals after any leading zeros of the fraction, cut (not rounded),
// trailing zeros dropped; "." whatever the locale.
std::string CutDecimalText(double Value) {
  const bool negative = Value < 0;
  // Large enough for the longest double in fixed form: 309 digits, the point and 15 places, so the
  // result of to_chars needs no check.
  char buf[512];
  // Fifteen places absorb the binary error of values such as 0.29 before
  // the cut.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(Value), std::chars_format::fixed, 15);
  const std::string text(buf, res.ptr);
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  size_t keep = 2;
  // Below 1 the two digits count from the first nonzero one, so small values do not vanish:
  // 0.00456 has its first at index 2, keeps four places and gives 0.0045, while 1.239 gives 1.23.
  // A fraction of zeros keeps nothing.
  if (whole == "0") {
    const size_t first = fraction.find_first_not_of('0');
    keep = first == std::string::npos ? 0 : first + 2;
  }
  fraction.resize(std::min(keep, fraction.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string result = whole;
  if (!fraction.empty()) result += "." + fraction;
  // A tiny negative value may have been cut to "0", which takes no sign.
  if (negative && result != "0") result.insert(0, "-");
  return result;
}

// Count must not exceed the size of Points; PolylineElement clamps it first. Points (1,2) and
// (3,4) give "1,2 3,4", the last blank being dropped.
std::string PointsText(const TBLDPointArray& Points, int32_t Count, TIntFields& I) {
  std::string text;
  for (int32_t i = 0; i < Count; ++i) {
    const TDPoint& p = Points[static_cast<size_t>(i)];
    text += I(p.X) + "," + I(p.Y) + " ";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

int32_t Clamp32(int64_t Value) { return static_cast<int32_t>(std::clamp<int64_t>(Value, INT32_MIN, INT32_MAX)); }

// Brings a caller's count into 0..Size, so a negative count means no points and one that is too
// large means the whole array.
int32_t ClampCount(int32_t Count, size_t Size) {
  return static_cast<int32_t>(std::clamp<int64_t>(Count, 0, static_cast<int64_t>(Size)));
}

// The escaped text of a comment: no "--" inside (the blanks of the comment
// form keep a trailing "-" away from its end mark).
std::string CommentText(std::string_view Text) {
  std::string text = EscapeXMLText(Text);
  size_t pos = 0;
  while ((pos = text.find("--", pos)) != std::string::npos) {
    // Parts the two dashes and resumes at the second, which may begin another pair: "---" becomes
    // "- --" and then "- - -".
    text.insert(pos + 1, " ");
    pos += 2;
  }
  return text;
}

// True at the first pixel whose alpha is not 255. Alpha is read from the fourth byte of the pixel
// when the bitmap carries it there, otherwise from the separate alpha bitmap; with neither, the
// picture counts as opaque.
bool HasTransparency(TBLBitmap& Bitmap) {
  const int32_t w = Bitmap.Width();
  const int32_t h = Bitmap.Height();
  if (Bitmap.PixelFormat() == bl32RGB && Bitmap.AlphaLocation() == iaRGBA) {
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
      for (int32_t x = 0; x < w; ++x)
        if (row[static_cast<size_t>(x) * 4 + 3] != 255) return true;
    }
    return false;
  }
  TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  if (alpha == nullptr) return false;
  // The alpha bitmap may differ in size from the picture, so just the area they share is read.
  const int32_t aw = std::min(w, alpha->Width());
  const int32_t ah = std::min(h, alpha->Height());
  for (int32_t y = 0; y < ah; ++y) {
    const auto* row = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < aw; ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

// "image/<type>;base64,<data>" of the bitmap saved as FileType; empty when
// it does not save.
std::string ImageDataText(TBLBitmap& Bitmap, TIOFileType FileType) {
  vcl::TMemoryStream data;
  if (!Bitmap.Write(data, FileType, nullptr) || data.Size() <= 0) return std::string();
  const auto* bytes = static_cast<const uint8_t*>(data.Memory());
  const int64_t size = data.Size();
  std::string encoded;
  // Base64 turns each started group of three bytes into four characters: 4 bytes make 2 groups and
  // 8 characters.
  encoded.reserve(static_cast<size_t>((size + 2) / 3 * 4));
  char group[4];
  for (int64_t i = 0; i < size; i += 3) {
    // The last group may hold one or two bytes; its real length is passed so that the encoder does
    // not read past the data, and it still fills four characters.
    Base64EncodeGroup(bytes + i, group, static_cast<int32_t>(std::min<int64_t>(3, size - i)));
    encoded.append(group, 4);
  }
  return TBLBitmap::Base64ImageText(FileType, encoded);
}

// Reports through the caller's flag that no document was produced. The flag is optional, hence the
// null check.
void SetAborting(TProgressRec& Progress) {
  if (Progress.Aborting != nullptr) *Progress.Aborting = true;
}

// Takes the error code as an argument because errno may change between the failing call and this
// one.
[[noreturn]] void RaiseCreateError(const std::string& FileName, int Error) {
  throw vcl::EFCreateError(vcl::Format(vcl::rtlconsts::SFCreateErrorEx, {FileName, vcl::SysErrorMessage(Error)}));
}

// The handle stays the caller's: SaveTextToFile closes it itself, after success and after failure.
void WriteAll(int Handle, const std::string& Text) {
  vcl::THandleStream stream(Handle);
  stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
}

// A new file is created directly; an existing one is replaced by a
// complete temporary file of the same folder, so a failed write leaves it
// whole.
void SaveTextToFile(const std::string& FileName, const std::string& Text) {
  struct stat st {};
  const bool exists = ::stat(FileName.c_str(), &st) == 0;
  if (!exists || !S_ISREG(st.st_mode)) {
    // A new name, or something that is not a plain file (a device, a
    // pipe), which is written in place.
    auto file = std::make_unique<vcl::TFileStream>(FileName, vcl::fmCreate);
    try {
      file->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    } catch (...) {
      // Closes the file before it is deleted by name.
      file.reset();
      // No half document stays behind under a name this write created.
      if (!exists) vcl::DeleteFile(FileName);
      throw;
    }
    return;
  }
  std::string folder = vcl::ExtractFilePath(FileName);
  // A bare file name has no folder part. The temporary file must lie in the folder of the target,
  // because rename cannot move a file across file systems.
  if (folder.empty()) folder = "./";
  std::string work;
  const int fd = CreateTempFile(".~" + vcl::ExtractFileName(FileName), folder, ".tmp", work);
  if (fd < 0) RaiseCreateError(FileName, errno);
  try {
    ::fchmod(fd, st.st_mode & 07777);
    WriteAll(fd, Text);
  } catch (...) {
    ::close(fd);
    // The old document has not been touched yet, so removing the temporary file restores the state
    // before the call.
    vcl::DeleteFile(work);
    throw;
  }
  ::close(fd);
  // The switch to the new document: on POSIX rename replaces the name in one step, so a reader
  // finds either the old text or the new one.
  if (std::rename(work.c_str(), FileName.c_str()) != 0) {
    // Saved first, since deleting the temporary file can overwrite errno.
    const int error = errno;
    vcl::DeleteFile(work);
    RaiseCreateError(FileName, error);
  }
}

}  // namespace

// ---- Pieces

std::string EscapeXMLText(std::string_view Text) {
  // Serves both element text and attribute values, which is why both kinds of quote are in the
  // set. The callback adds the character with code 176.
  static constexpr TXMLEscapeRules kRules{"\"<>'&", [](uint32_t c, size_t, size_t) { return c == 176; }, true};
  return EscapeXMLChars(Text, kRules);
}

// No title gives no element, so the element writers can append the result unconditionally.
std::string TitleElement(std::string_view Title) {
  if (Title.empty()) return std::string();
  return "<title>" + EscapeXMLText(Title) + "</title>";
}

// Begins with a blank so that it can follow the tag name directly; an empty Id leaves no attribute
// behind.
std::string IdAttribute(std::string_view Id) {
  if (Id.empty()) return std::string();
  return " id=\"" + EscapeXMLText(Id) + "\"";
}

// SVG turns clockwise for positive angles while Angle counts the other way, hence the sign change:
// 30 around (50, 40) gives rotate(-30 50 40). The angle is rounded to whole degrees.
std::string RotateAttribute(int32_t CenterX, int32_t CenterY, double Angle) {
  if (Angle == 0 || !std::isfinite(Angle)) return std::string();
  TIntFields I;
  return " transform=\"rotate(" + I(-Angle) + " " + std::to_string(CenterX) + " " + std::to_string(CenterY) + ")\"";
}

std::string OpacityAttribute(double Opacity) {
  // Not a number is no opacity at all; the infinities are taken at their
  // end of the scale.
  if (std::isnan(Opacity) || Opacity == -HUGE_VAL) Opacity = 0;
  if (Opacity == HUGE_VAL) Opacity = 1;
  // Accepts two scales: values from 10 up are taken as 0..255. So 128 becomes 0.50196 and is
  // written as 0.5, and 255 becomes 1, which needs no attribute because it is SVG's default.
  if (Opacity >= 10) Opacity /= 255;
  if (Opacity == 1) return std::string();
  return " opacity=\"" + CutDecimalText(Opacity) + "\"";
}

// Element goes in as it is and must be finished markup; the URL is escaped here and must arrive
// unescaped.
std::string LinkWrap(const std::string& Element, std::string_view URL) {
  if (URL.empty()) return Element;
  return "<a href=\"" + EscapeXMLText(URL) + "\">" + Element + "</a>";
}

// ---- Elements

std::string LineElement(const TDPoint& P1, const TDPoint& P2, int32_t Width, std::string_view Id,
                        std::string_view Title, double Opacity, TColor Color) {
  TIntFields I;
  std::string s = "<line" + IdAttribute(Id) + " x1=\"" + I(P1.X) + "\" y1=\"" + I(P1.Y) + "\" x2=\"" + I(P2.X) +
                  "\" y2=\"" + I(P2.Y) + "\" stroke=\"" + ColorToHtmlHex(Color, true) + "\" stroke-width=\"" +
                  std::to_string(Width) + "px\"" + OpacityAttribute(Opacity) + ">" + TitleElement(Title) +
                  "</line>";
  // Asked after the text is built, because a bad coordinate is noticed only while its field is
  // being formatted.
  return I.Valid() ? s : std::string();
}

// Writes a polygon, with fill, when Closed, otherwise a polyline without fill. A nonzero Angle
// changes the coordinates themselves, so the markup carries no transform.
std::string PolylineElement(const TBLDPointArray& Points, int32_t Count, std::string_view Id,
                            std::string_view Title, double Opacity, const TPoint& Center, double Angle,
                            TColor FillColor, TColor StrokeColor, int32_t StrokeWidth, bool Closed) {
  (void)Center;  // the points are turned themselves: no rotate attribute
  Count = ClampCount(Count, Points.size());
  if (Count == 0) return std::string();
  // A copy, since the fitting and turning below work in place and the caller's points must stay as
  // they are.
  TBLDPointArray points(Points.begin(), Points.begin() + Count);
  if (Angle != 0) {
    // Checked ahead of the geometry, because a NaN or infinity would spread from one point to the
    // bounds and from there to the others. Without a turn, TIntFields catches such points by
    // itself.
    if (!std::isfinite(Angle)) return std::string();
    for (const TDPoint& p : points)
      if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return std::string();
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    // The bounds must be taken before the first fit overwrites the coordinates; the last fit uses
    // them to bring the turned points back to the original box.
    GetDPointsBounds(points, Count, minX, minY, maxX, maxY);
    // Turned in a square so that the turn does not shear a flat box.
    FitDPointsInRect(points, Count, false, 0, 0, 1000, 1000);
    RotateDPointsAroundCentroid(points, Angle);
    FitDPointsInRect(points, Count, false, minX, minY, maxX, maxY);
  }
  TIntFields I;
  const std::string pointsText = PointsText(points, Count, I);
  const std::string stroke = "\" stroke=\"" + ColorToHtmlHex(StrokeColor, true) + "\" stroke-width=\"" +
                             std::to_string(StrokeWidth) + "px\"";
  std::string s;
  if (Closed)
    s = "<polygon" + IdAttribute(Id) + " points=\"" + pointsText + stroke + " fill=\"" +
        ColorToHtmlHex(FillColor, true) + "\"" + OpacityAttribute(Opacity) + ">" + TitleElement(Title) +
        "</polygon>";
  else
    s = "<polyline" + IdAttribute(Id) + " points=\"" + pointsText + stroke + " fill=\"none\"" +
        OpacityAttribute(Opacity) + ">" + TitleElement(Title) + "</polyline>";
  return I.Valid() ? s : std::string();
}

// Splits the list at its marker points and writes one element per run of ordinary points. Points A
// B marker C D give two elements, A B and C D.
std::string IntPolylineElement(const std::vector<TPoint>& Points, int32_t Count, std::string_view Id,
                               std::string_view Title, double Opacity, TColor FillColor, TColor StrokeColor,
                               int32_t StrokeWidth, bool Closed) {
  Count = ClampCount(Count, Points.size());
  std::string result;
  TBLDPointArray run;
  const TPoint noCenter{};
  for (int32_t i = 0; i < Count; ++i) {
    const TPoint& p = Points[static_cast<size_t>(i)];
    if (IsMarkerPoint(p)) {
      // A marker whose X is BLPathMarkerAlt closes the run it ends even when Closed is false.
      const bool closed = Closed || p.X == BLPathMarkerAlt;
      // Two markers in a row, or a marker at the start, leave an empty run, for which
      // PolylineElement answers an empty string.
      result += PolylineElement(run, static_cast<int32_t>(run.size()), Id, Title, Opacity, noCenter, 0, FillColor,
                                StrokeColor, StrokeWidth, closed);
      run.clear();
    } else {
      run.push_back(TDPoint{static_cast<double>(p.X), static_cast<double>(p.Y)});
    }
  }
  // The points after the last marker have no marker to close them, so Closed alone decides.
  if (!run.empty())
    result += PolylineElement(run, static_cast<int32_t>(run.size()), Id, Title, Opacity, noCenter, 0, FillColor,
                              StrokeColor, StrokeWidth, Closed);
  return result;
}

// Builds the d attribute from the two parallel arrays: a point is the end of its segment, and the
// format at the same index gives the command and the curve data. A move to (0,0) and a line to
// (10,0) with ClosePath give "M 0,0 L 10,0 Z".
std::string PathElement(const TBLDPointArray& Points, const TBLPointFormatArray& PointFormats, int32_t Count,
                        std::string_view Id, std::string_view Title, double Opacity, TColor FillColor,
                        TColor StrokeColor, int32_t StrokeWidth) {
  // The arrays may differ in length; the shorter one limits the count, so both can be indexed
  // without further checks.
  Count = ClampCount(Count, std::min(Points.size(), PointFormats.size()));
  if (Count < 2) return std::string();
  TIntFields I;
  std::string d;
  for (int32_t i = 0; i < Count; ++i) {
    const TDPoint& p = Points[static_cast<size_t>(i)];
    const TBLPointFormat& f = PointFormats[static_cast<size_t>(i)];
    const std::string point = I(p.X) + "," + I(p.Y);
    switch (f.Action) {
      case blpaMoveTo: d += "M " + point + " "; break;
      case blpaLineTo: d += "L " + point + " "; break;
      case blpaBezierCurveTo:
        d += "C " + I(f.CurveX1) + "," + I(f.CurveY1) + " " + I(f.CurveX2) + "," + I(f.CurveY2) + " " + point + " ";
        break;
      case blpaQuadraticCurveTo: d += "Q " + I(f.CurveX1) + "," + I(f.CurveY1) + " " + point + " "; break;
      case blpaArcTo:
        // Here the curve fields hold other things than control points: the first pair is the two
        // radii and CurveX2 is the rotation of the ellipse's axis, in the order SVG's arc command
        // expects.
        d += "A " + I(f.CurveX1) + "," + I(f.CurveY1) + " " + I(f.CurveX2) + " " + (f.ArcLarge ? "1" : "0") + " " +
             (f.ArcSweepCW ? "1" : "0") + " " + point;
        break;
    }
    // The closing mark comes after the segment of its point, so that segment is still drawn before
    // the figure closes.
    if (f.ClosePath) d += "Z ";
  }
  while (!d.empty() && d.back() == ' ') d.pop_back();
  std::string s = "<path" + IdAttribute(Id) + " d=\"" + d + "\" stroke=\"" + ColorToHtmlHex(StrokeColor, true) +
                  "\" stroke-width=\"" + std::to_string(StrokeWidth) + "px\" fill=\"" +
                  ColorToHtmlHex(FillColor, true) + "\"" + OpacityAttribute(Opacity) + ">" + TitleElement(Title) +
                  "</path>";
  return I.Valid() ? s : std::string();
}

// Uses a native ellipse or rect when the shape is one of those and is not turned; the rest becomes
// an outline written as a polygon.
std::string ShapeElement(TBLShape Shape, int32_t X, int32_t Y, int32_t Width, int32_t Height, std::string_view Id,
                         std::string_view Title, int32_t ShapeParameter, double Opacity, double Angle,
                         TColor FillColor, TColor StrokeColor, int32_t StrokeWidth) {
  // With neither a visible stroke nor a fill there is nothing to draw. ImageElement relies on this
  // to leave out a border of width 0 or colour clNone.
  const bool strokeVisible = StrokeWidth != 0 && StrokeColor != vcl::clNone;
  if (!strokeVisible && FillColor == vcl::clNone) return std::string();
  if (!std::isfinite(Angle)) return std::string();
  // 64 bits: a box at the edge of the integer range must not wrap.
  const int32_t centerX = Clamp32(int64_t{X} + Width / 2);
  const int32_t centerY = Clamp32(int64_t{Y} + Height / 2);
  if (Angle != 0 || (Shape != blsEllipse && Shape != blsRectangle && Shape != blsRoundRect)) {
    std::vector<TDPoint> outline;
    // A shape of no height has no ratio; 0 is passed instead of dividing by zero.
    const double aspect = Height != 0 ? static_cast<double>(Width) / Height : 0;
    const int32_t count = BuildShapeOutlineD(Shape, X, Y, Width, Height, ShapeParameter, aspect,
                                             static_cast<double>(vcl::Round(-Angle)), outline);
    // The outline has already been turned by BuildShapeOutlineD, so the angle passed on is 0;
    // passing Angle would turn it twice.
    return PolylineElement(outline, count, Id, Title, Opacity, TPoint{centerX, centerY}, 0, FillColor, StrokeColor,
                           StrokeWidth, true);
  }
  const std::string paint = " stroke=\"" + ColorToHtmlHex(StrokeColor, true) + "\" stroke-width=\"" +
                            std::to_string(StrokeWidth) + "px\" fill=\"" + ColorToHtmlHex(FillColor, true) + "\"" +
                            RotateAttribute(centerX, centerY, Angle) + OpacityAttribute(Opacity) + ">" +
                            TitleElement(Title);
  if (Shape == blsEllipse)
    return "<ellipse" + IdAttribute(Id) + " cx=\"" + std::to_string(centerX) + "px\" cy=\"" +
           std::to_string(centerY) + "px\" rx=\"" + std::to_string(Width / 2) + "px\" ry=\"" +
           std::to_string(Height / 2) + "px\"" + paint + "</ellipse>";
  const std::string box = " x=\"" + std::to_string(X) + "px\" y=\"" + std::to_string(Y) + "px\" width=\"" +
                          std::to_string(Width) + "px\" height=\"" + std::to_string(Height) + "px\"";
  if (Shape == blsRoundRect) return "<rect" + IdAttribute(Id) + box + " rx=\"20px\" ry=\"20px\"" + paint + "</rect>";
  return "<rect" + IdAttribute(Id) + box + paint + "</rect>";
}

// Embeds the picture as a data URI, turned by a transform around the centre of its box, and
// follows it with a rectangle for the border. The box sets the displayed size, whatever the
// bitmap's own size is.
std::string ImageElement(TBLBitmap& Bitmap, TIOFileType FileType, int32_t X, int32_t Y, int32_t Width,
                         int32_t Height, std::string_view Id, std::string_view Title, double Opacity, double Angle,
                         TColor BorderColor, int32_t BorderWidth) {
  // A bitmap of one pixel or less in either direction counts as no picture, in line with the 1 x 1
  // placeholder that WriteLayersSVG passes over.
  if (Bitmap.Width() <= 1 || Bitmap.Height() <= 1) return std::string();
  if (!std::isfinite(Angle)) return std::string();
  // Without a given type the format depends on whether a pixel has an alpha other than 255.
  if (FileType <= 0) FileType = HasTransparency(Bitmap) ? 8 : 3;
  const std::string data = ImageDataText(Bitmap, FileType);
  if (data.empty()) return std::string();
  const int32_t centerX = Clamp32(int64_t{X} + Width / 2);
  const int32_t centerY = Clamp32(int64_t{Y} + Height / 2);
  std::string s = "<image" + IdAttribute(Id) + " x=\"" + std::to_string(X) + "px\" y=\"" + std::to_string(Y) +
                  "px\" width=\"" + std::to_string(Width) + "px\" height=\"" + std::to_string(Height) +
                  "px\" xlink:href=\"data:" + data + "\"" + RotateAttribute(centerX, centerY, Angle) +
                  OpacityAttribute(Opacity) + " alt=\"" + EscapeXMLText(Title) + "\">" + TitleElement(Title) +
                  "</image>";
  // The border gets no id or title, so those of the image are not repeated. When Angle is not 0 it
  // is a polygon with turned points instead of a rect with a transform.
  return s + ShapeElement(blsRectangle, X, Y, Width, Height, "", "", 0, Opacity, Angle, vcl::clNone, BorderColor,
                          BorderWidth);
}

// Writes one line of text. The anchor and the baseline tell the viewer which edge of the text x
// and y refer to, so the text needs no measuring here.
std::string TextElement(std::string_view Text, const vcl::TFont& Font, int32_t Left, int32_t Top, int32_t Width,
                        int32_t Height, std::string_view Id, std::string_view Title, double Opacity,
                        int32_t Margin, const TPoint& Center, double Angle, TBLLayout Layout,
                        TBLAlignment Alignment) {
  if (!std::isfinite(Angle)) return std::string();
  int64_t x = 0;
  std::string anchor;
  switch (Alignment) {
    case bljLeft:
      anchor = "start";
      x = int64_t{Left} + Margin;
      break;
    case bljRight:
      anchor = "end";
      // The x coordinate must match the anchor: with Left 10, Width 100 and Margin 5,
      // right-aligned text ends at 105. Centred text uses the middle, 60, and ignores the margin.
      x = int64_t{Left} + Width - Margin;
      break;
    default:
      anchor = "middle";
      x = int64_t{Left} + Width / 2;
      break;
  }
  // Computed in 64 bits and printed as such, so a box near the end of the integer range does not
  // wrap.
  int64_t y = 0;
  std::string baseline;
  switch (Layout) {
    case bllTop:
      baseline = " dominant-baseline=\"text-before-edge\"";
      y = int64_t{Top} + Margin;
      break;
    case bllBottom:
      baseline = " dominant-baseline=\"baseline\"";
      y = int64_t{Top} + Height - Margin;
      break;
    default:
      baseline = " dominant-baseline=\"middle\"";
      y = int64_t{Top} + Height / 2;
      break;
  }
  const std::string name = EscapeXMLText(Font.Name());
  // A name with a blank is put in single quotes because the attribute itself stands in double
  // quotes.
  const std::string family =
      (Font.Name().find(' ') != std::string::npos ? "'" + name + "'" : name) + ", Arial, Helvetica";
  std::string optional;
  if (Font.Style().Contains(vcl::fsItalic)) optional += " font-style=\"italic\"";
  if (Font.Style().Contains(vcl::fsBold)) optional += " font-weight=\"bold\"";
  optional += RotateAttribute(Center.X, Center.Y, Angle) + OpacityAttribute(Opacity);
  return "<text" + IdAttribute(Id) + " x=\"" + std::to_string(x) + "px\" y=\"" + std::to_string(y) +
         "px\" text-anchor=\"" + anchor + "\"" + baseline + " font-family=\"" + family + "\" font-size=\"" +
         std::to_string(Font.Size()) + "pt\" fill=\"" + ColorToHtmlHex(Font.Color(), true) + "\"" + optional + ">" +
         EscapeXMLText(Text) + TitleElement(Title) + "</text>";
}

// Breaks Text into lines that fit Rect and writes a text element per line. Words gather in word,
// finished words in line; a blank or line break moves word into line, or writes line first when
// the two together are too wide.
std::string TextBlockElement(std::string_view Text, const vcl::TFont& Font, const TRect& Rect, std::string_view Id,
                             std::string_view Title, double Opacity, int32_t Margin, double Angle,
                             TBLLayout Layout, TBLAlignment Alignment) {
  // The bitmap is never drawn to the output; its canvas serves to measure text in the given font.
  TBLBitmap scratch;
  scratch.Allocate(100, 100, bl24RGB, 0xFFFFFF, 255);
  TBLCanvas* canvas = scratch.BLCanvas();
  if (canvas != nullptr) {
    vcl::TFont* f = canvas->Font();
    f->SetPixelsPerInch(Font.PixelsPerInch());
    f->SetName(Font.Name());
    f->SetHeight(Font.Height());
    f->SetStyle(Font.Style());
    f->SetColor(Font.Color());
  }
  // Shared by the two lambdas: measure fills it and writeLine moves y down by its height. It holds
  // the text measured last, which may be longer than the line being written.
  TSize extent{};
  const auto measure = [&](const std::string& s) {
    extent = canvas != nullptr ? canvas->TextExtent(s) : TSize{};
    return int64_t{extent.cx};
  };

  const std::string whole = vcl::Trim(Text);
  const TPoint center{Clamp32((int64_t{Rect.Left} + Rect.Right) / 2), Clamp32((int64_t{Rect.Top} + Rect.Bottom) / 2)};
  const int64_t rectWidth = int64_t{Rect.Right} - Rect.Left;
  const int64_t limit = int64_t{Rect.Right} - Margin;
  int64_t y = int64_t{Rect.Top} + Margin;
  std::string result;
  const auto writeLine = [&](const std::string& line) {
    if (whole.empty()) return;
    // The whole text fits on one line, so it gets the full rectangle and TextElement applies
    // Layout and Margin.
    if (line == whole) {
      result += TextElement(line, Font, Rect.Left, Rect.Top, Clamp32(rectWidth),
                            Clamp32(int64_t{Rect.Bottom} - Rect.Top), Id, Title, Opacity, Margin, center, Angle, Layout,
                            Alignment);
    } else {
      // One of several lines: placed from the top at y, with the margin already taken off the
      // position and width, hence the 0 for Margin. The height may turn negative below the
      // rectangle, which does no harm because bllTop does not read it.
      result += TextElement(line, Font, Clamp32(int64_t{Rect.Left} + Margin), Clamp32(y),
                            Clamp32(rectWidth - 2 * int64_t{Margin}), Clamp32(Rect.Bottom - y), Id, Title, Opacity, 0,
                            center, Angle, bllTop, Alignment);
    }
    y += extent.cy;
  };

  std::string text(Text);
  // The added blank ends the last word, which would otherwise stay in word and be lost.
  text += ' ';
  std::string word;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // A character is a whole UTF-8 sequence (or one stray byte).
    NextCodePoint(text, pos);
    const std::string ch = text.substr(start, pos - start);
    const bool last = pos >= text.size();
    if (ch == " " || ch == "\r" || ch == "\n") {
      // A separator with no word before it adds nothing, so runs of blanks shrink to one. It also
      // makes CR LF a single break: the CR moves the word into line and the LF writes it.
      const std::string candidate = line + (!line.empty() && !word.empty() ? " " : "") + word;
      // A line that is still empty is not too wide, otherwise a blank line would be written before
      // the first word.
      const bool tooWide = measure(candidate) + Rect.Left >= limit && !line.empty();
      if (ch == "\n") {
        // The break goes after the word it follows, not before it.
        if (tooWide) {
          writeLine(line);
          writeLine(word);
        } else {
          writeLine(candidate);
        }
        line.clear();
      } else if (tooWide) {
        writeLine(line);
        line = word;
      } else {
        line = candidate;
      }
      word.clear();
      // The added blank is not a line break, so what has gathered in line is written here.
      if (last && !line.empty()) writeLine(line);
    } else {
      // Tested before the character is added, and only when word holds something, so a piece has
      // at least one character however narrow the rectangle is. The character that did not fit
      // starts the next piece.
      if (!word.empty() && measure(word + ch) + Rect.Left >= limit) {
        // An over-long word is cut; no blank line goes before it.
        if (!line.empty()) writeLine(line);
        writeLine(word);
        line.clear();
        word.clear();
      }
      word += ch;
    }
  }
  return result;
}

// ---- Documents

void WriteLayersSVG(layers::TBLLayerList& Layers, std::vector<std::string>& Items, TRect& Bounds,
                    TProgressRec& Progress) {
  // The layer walk reads each layer's installed SVG form; this makes sure
  // the source that installs the forms is part of the program.
  LinkLayerSVGForms();
  const int32_t count = Layers.Count();
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  // The first layer sets the bounds and the later ones widen them. Hidden layers and masks count
  // as well, though the loop below does not write them. With no layers the bounds stay 0.
  for (int32_t i = 0; i < count; ++i) {
    const layers::TBLLayer& layer = Layers.Items(i);
    const int64_t l = layer.PosX();
    const int64_t t = layer.PosY();
    const int64_t r = l + layer.Width();
    const int64_t b = t + layer.Height();
    if (i == 0 || l < left) left = l;
    if (i == 0 || t < top) top = t;
    if (i == 0 || r > right) right = r;
    if (i == 0 || b > bottom) bottom = b;
  }
  Bounds = TRect{Clamp32(left), Clamp32(top), Clamp32(right), Clamp32(bottom)};

  for (int32_t i = 0; i < count; ++i) {
    // The share of layers already done: with four layers it reports 0, 25, 50 and 75.
    DoProgress(Progress, static_cast<int32_t>(vcl::Round(static_cast<double>(i) / count * 100)));
    const layers::TBLLayer& layer = Layers.Items(i);
    if (i == 0) {
      // A view without a picture holds a 1 x 1 placeholder as its layer 0.
      const layers::TBLImageLayer* image = Layers.ImageLayer(0);
      if (image != nullptr && image->Bitmap().Width() <= 1 && image->Bitmap().Height() <= 1) continue;
    }
    if (!layer.Visible() || layer.IsMask()) continue;
    std::string svg = layer.AsSVG();
    if (!svg.empty()) Items.push_back(std::move(svg));
  }
}

void WriteSVGStream(const std::string& FileName, vcl::TStream* Stream, TBLViewLink* View, TBLBitmap* Bitmap,
                    TIOFileType FileType, const std::string& Title, TProgressRec& Progress) {
  std::vector<std::string> items;
  TRect box{};
  // A view's layer list takes precedence; Bitmap is used only when there is no list, not when the
  // list yields no items.
  layers::TBLLayerList* list = View != nullptr ? View->Layers() : nullptr;
  if (list != nullptr) {
    WriteLayersSVG(*list, items, box, Progress);
  } else if (Bitmap != nullptr) {
    std::string image = ImageElement(*Bitmap, FileType, 0, 0, Bitmap->Width(), Bitmap->Height(), "", "", 1, 0,
                                     vcl::clNone, 1);
    if (!image.empty()) items.push_back(std::move(image));
    box = TRect{0, 0, Bitmap->Width(), Bitmap->Height()};
  }
  if (items.empty()) {
    // Nothing to write: the flag is set and the call returns before a file is created or replaced.
    SetAborting(Progress);
    return;
  }

  const auto w = std::to_string(int64_t{box.Right} - box.Left);
  const auto h = std::to_string(int64_t{box.Bottom} - box.Top);
  // The viewBox starts at the corner of the box, so items keep their own coordinates: a box from
  // -10 to 90 across and 0 to 50 down gives "-10 0 100 50". The xlink namespace must be declared
  // because ImageElement writes xlink:href.
  std::string text = "<svg width=\"" + w + "px\" height=\"" + h + "px\" viewBox=\"" + std::to_string(box.Left) + " " +
                     std::to_string(box.Top) + " " + w + " " + h +
                     "\" version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" "
                     "xmlns:xlink=\"http://www.w3.org/1999/xlink\">";
  text += kCRLF;
  const std::string attribution = BLGlobalSettings() != nullptr ? BLGlobalSettings()->AttributionStr() : "";
  if (!attribution.empty()) {
    text += "<!-- " + CommentText(attribution) + " -->";
    text += kCRLF;
  }
  if (!Title.empty()) {
    text += TitleElement(Title);
    text += kCRLF;
  }
  for (const std::string& item : items) {
    text += item;
    text += kCRLF;
  }
  text += "</svg>";
  text += kCRLF;

  if (Stream != nullptr)
    Stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  else
    SaveTextToFile(FileName, text);
}

}  // namespace bl
