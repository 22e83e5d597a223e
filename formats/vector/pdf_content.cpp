// What the builder draws on a page: images (with their soft masks and
// compressions), text in the standard fonts, polylines, ellipses and named
// shapes. Each operation appends its operators to the current page's
// content stream and adds what they refer to (image streams, fonts,
// opacity states) to the resource dictionary every page shares.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/canvas.h"
#include "bitmap/resample.h"
#include "foundation/colors.h"
#include "foundation/geometry.h"
#include "foundation/text_helpers.h"
#include "formats/codecs/ccitt.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/tiff_codecs.h"
#include "formats/vector/pdf_builder.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// The 14 fonts every PDF reader has, in the order font matching tries them.
constexpr std::array<std::string_view, 14> kStandardFonts = {
    "Times-Roman",     "Times-Bold",          "Times-Italic", "Times-BoldItalic", "Helvetica",
    "Helvetica-Bold",  "Helvetica-Oblique",   "Helvetica-BoldOblique", "Courier", "Courier-Bold",
    "Courier-Oblique", "Courier-BoldOblique", "Symbol",       "ZapfDingbats"};

// Shapes whose outline is a stroke, not an area (balloon through zoom-out).
constexpr int kFirstOpenShape = 116;
constexpr int kLastOpenShape = 122;

// Marker x that closes the sub-path it ends.
constexpr int32_t kClosingMarkerX = 1048558;

// Control-point distance of a quarter ellipse drawn as one cubic curve.
constexpr double kBezierCircle = 0.552284749831;

// Operands with two decimals and a "."; PDF has no token for a value that
// is not finite, so such a value is drawn at 0.
std::string Num(double Value) { return FormatInvariant("%f", {std::isfinite(Value) ? Value : 0.0}); }

std::string UpperAscii(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  return UpperAscii(std::string(A)) == UpperAscii(std::string(B));
}

int32_t OpacityLevel(double Opacity) {
  if (std::isnan(Opacity)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(Opacity * 255), 0.0, 255.0));
}

// A whole number from a coordinate, halves to even, kept in range so a
// wild value cannot overflow the conversion.
int32_t RoundCoord(double Value) {
  if (std::isnan(Value)) return 0;
  const double r = std::nearbyint(std::clamp(Value, double(std::numeric_limits<int32_t>::min()),
                                             double(std::numeric_limits<int32_t>::max())));
  return static_cast<int32_t>(r);
}

std::string ColorOperands(vcl::TColor Color) {
  const TRGB c = ColorToTRGB(Color);
  return Num(c.r / 255.0) + " " + Num(c.g / 255.0) + " " + Num(c.b / 255.0);
}

std::string SaveState() { return "\nq"; }
std::string RestoreState() { return "\nQ"; }
std::string Translate(double Dx, double Dy) { return "\n1. 0. 0. 1. " + Num(Dx) + " " + Num(Dy) + " cm"; }
std::string Rotate(double Degrees) {
  if (Degrees == 0) return {};
  const double a = Degrees * std::numbers::pi / 180;
  const double c = std::cos(a), s = std::sin(a);
  return "\n" + Num(c) + " " + Num(s) + " " + Num(-s) + " " + Num(c) + " 0 0 cm";
}
std::string Scale(double Sx, double Sy) { return "\n" + Num(Sx) + " 0. 0. " + Num(Sy) + " 0. 0. cm"; }
std::string FillColor(vcl::TColor Color) { return "\n" + ColorOperands(Color) + " rg"; }
std::string StrokeColor(vcl::TColor Color) { return "\n" + ColorOperands(Color) + " RG"; }
std::string LineWidthOp(double Width) { return "\n" + Num(Width) + " w"; }

TBLPDFDictionaryObject& SubDictionary(TBLPDFDictionaryObject& Resources, std::string_view Key) {
  auto* d = dynamic_cast<TBLPDFDictionaryObject*>(Resources.Find(Key));
  if (d == nullptr) throw EBLException("PDF resources lack " + std::string(Key));
  return *d;
}

// Rows of a bilevel bitmap as stored: Ceil(width / 8) bytes, most
// significant bit first, set bits white.
int32_t BilevelRowBytes(const TBLBitmap& Bitmap) { return static_cast<int32_t>((int64_t(Bitmap.Width()) + 7) / 8); }

std::unique_ptr<TBLPDFStreamObject> StreamFromMemory(vcl::TMemoryStream& Data) {
  return std::make_unique<TBLPDFStreamObject>(static_cast<const uint8_t*>(Data.Memory()), Data.Size());
}

// Every stored row of Bitmap (RowBytes from each) through one code stream.
template <typename Encode>
void EncodeRows(TBLBitmap& Bitmap, int32_t RowBytes, Encode&& Row) {
  for (int32_t y = 0; y < Bitmap.Height(); ++y) Row(static_cast<const uint8_t*>(Bitmap.GetScanline(y)), RowBytes);
}

std::unique_ptr<TBLPDFStreamObject> LZWStream(TBLBitmap& Bitmap, bool Colour) {
  vcl::TMemoryStream coded;
  TLZWEncoderStatePtr state;
  const int32_t w = Bitmap.Width();
  std::vector<uint8_t> swapped(Colour ? size_t(w) * 3 : 0);
  EncodeRows(Bitmap, Colour ? w * 3 : BilevelRowBytes(Bitmap), [&](const uint8_t* row, int32_t bytes) {
    if (Colour) {
      CopySwapRB(swapped.data(), row, w);
      row = swapped.data();
    }
    LZWEncodeChunk(row, bytes, coded, state);
  });
  LZWEncodeChunk(nullptr, 0, coded, state);
  auto stream = StreamFromMemory(coded);
  stream->Dict().AddItem("Filter", std::make_unique<TBLPDFNameObject>("LZWDecode"));
  return stream;
}

// The JPEG writer's colour space as a PDF image can declare it: grey is one
// component (/DeviceGray); the four-component spaces would need a decode
// array and an Adobe transform the page does not describe, so they are
// written as YCbCr, which /DeviceRGB readers decode.
class TJPEGColorSpaceForPDF {
public:
  explicit TJPEGColorSpaceForPDF(TIOParams& Params) : fParams(Params), fSaved(Params.JPEG_ColorSpace()) {
    if (fSaved == ioJPEG_CMYK || fSaved == ioJPEG_YCbCrK) fParams.SetJPEG_ColorSpace(ioJPEG_YCbCr);
  }
  ~TJPEGColorSpaceForPDF() { fParams.SetJPEG_ColorSpace(fSaved); }
  TJPEGColorSpaceForPDF(const TJPEGColorSpaceForPDF&) = delete;
  TJPEGColorSpaceForPDF& operator=(const TJPEGColorSpaceForPDF&) = delete;
  bool Grey() const { return fSaved == ioJPEG_GRAYLEV; }

private:
  TIOParams& fParams;
  TIOJPEGColorspace fSaved;
};

std::unique_ptr<TBLPDFStreamObject> ColourImageStream(TBLBitmap& Bitmap, TIOParams& IOParams,
                                                      TProgressRec& Progress) {
  std::unique_ptr<TBLPDFStreamObject> stream;
  const char* colorSpace = "DeviceRGB";
  switch (IOParams.PDF_Compression()) {
    case ioPDF_LZW:
      stream = LZWStream(Bitmap, true);
      break;
    case ioPDF_JPEG: {
      vcl::TMemoryStream jpeg;
      {
        TJPEGColorSpaceForPDF space(IOParams);
        if (space.Grey()) colorSpace = "DeviceGray";
        WriteJPEGStream(jpeg, &Bitmap, IOParams, Progress);
      }
      stream = StreamFromMemory(jpeg);
      stream->Dict().AddItem("Filter", std::make_unique<TBLPDFNameObject>("DCTDecode"));
      break;
    }
    default: {
      // Red first, as /DeviceRGB reads; the bitmap stores blue first.
      const int32_t w = Bitmap.Width(), h = Bitmap.Height();
      const size_t rowBytes = size_t(w) * 3;
      std::vector<uint8_t> pixels(rowBytes * size_t(std::max(h, 0)));
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* dst = pixels.data() + rowBytes * size_t(y);
        const auto* src = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
        std::copy(src, src + rowBytes, dst);
        SwapRB(dst, w);
      }
      stream = std::make_unique<TBLPDFStreamObject>(pixels.data(), int64_t(pixels.size()));
      break;
    }
  }
  stream->Dict().AddItem("ColorSpace", std::make_unique<TBLPDFNameObject>(colorSpace));
  stream->Dict().AddItem("BitsPerComponent", std::make_unique<TBLPDFIntegerObject>(8));
  return stream;
}

std::unique_ptr<TBLPDFStreamObject> CCITTStream(TBLBitmap& Bitmap, TProgressRec& Progress, bool G4) {
  vcl::TMemoryStream coded;
  uint8_t pending = 0;
  int32_t pendingBits = 0;
  std::vector<uint8_t> refRow;
  bool localAbort = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : localAbort;
  const int32_t w = Bitmap.Width();
  // The encoders take a set bit as black, the bitmap a set bit as white:
  // /BlackIs1 true gives the bitmap's bits back as they were.
  auto encode = [&](const uint8_t* row, int32_t width) {
    if (G4)
      CCITTEncodeG4Row(row, width, coded, pending, pendingBits, refRow, aborting, 1);
    else
      CCITTEncodeG3Row2D(row, width, coded, pending, pendingBits, refRow, aborting, 1);
  };
  EncodeRows(Bitmap, BilevelRowBytes(Bitmap), [&](const uint8_t* row, int32_t) { encode(row, w); });
  encode(nullptr, 0);
  auto stream = StreamFromMemory(coded);
  TBLPDFDictionaryObject& dict = stream->Dict();
  dict.AddItem("Filter", std::make_unique<TBLPDFNameObject>("CCITTFaxDecode"));
  auto parms = std::make_unique<TBLPDFDictionaryObject>();
  parms->AddItem("K", std::make_unique<TBLPDFIntegerObject>(G4 ? -1 : 1));
  parms->AddItem("BlackIs1", std::make_unique<TBLPDFBooleanObject>(true));
  parms->AddItem("Columns", std::make_unique<TBLPDFIntegerObject>(w));
  parms->AddItem("Rows", std::make_unique<TBLPDFIntegerObject>(Bitmap.Height()));
  parms->AddItem("EndOfLine", std::make_unique<TBLPDFBooleanObject>(false));
  parms->AddItem("Uncompressed", std::make_unique<TBLPDFBooleanObject>(true));
  parms->AddItem("EncodedByteAlign", std::make_unique<TBLPDFBooleanObject>(false));
  parms->AddItem("EndOfBlock", std::make_unique<TBLPDFBooleanObject>(false));
  dict.AddItem("DecodeParms", std::move(parms));
  return stream;
}

std::unique_ptr<TBLPDFStreamObject> BilevelImageStream(TBLBitmap& Bitmap, TIOParams& IOParams,
                                                       TProgressRec& Progress) {
  // A bilevel image has no DCT road; two-dimensional fax keeps it small,
  // and the caller learns which compression was used.
  if (IOParams.PDF_Compression() == ioPDF_JPEG) IOParams.SetPDF_Compression(ioPDF_G3FAX2D);
  const int32_t rowBytes = BilevelRowBytes(Bitmap);
  const int32_t h = Bitmap.Height();
  std::unique_ptr<TBLPDFStreamObject> stream;
  switch (IOParams.PDF_Compression()) {
    case ioPDF_RLE: {
      const int64_t all = int64_t(rowBytes) * h;
      std::vector<uint8_t> rows(static_cast<size_t>(all));
      EncodeRows(Bitmap, rowBytes, [&, y = int64_t(0)](const uint8_t* row, int32_t bytes) mutable {
        std::copy(row, row + bytes, rows.begin() + y++ * bytes);
      });
      std::vector<uint8_t> coded(static_cast<size_t>(RunLengthEncodedMaxSize(all)));
      const int32_t n = RunLengthEncode(rows.data(), Int64ToInt32Checked(all), coded.data());
      stream = std::make_unique<TBLPDFStreamObject>(coded.data(), n);
      auto filters = std::make_unique<TBLPDFArrayObject>();
      filters->AddItem(std::make_unique<TBLPDFNameObject>("RunLengthDecode"));
      stream->Dict().AddItem("Filter", std::move(filters));
      break;
    }
    case ioPDF_G4FAX: stream = CCITTStream(Bitmap, Progress, true); break;
    case ioPDF_G3FAX2D: stream = CCITTStream(Bitmap, Progress, false); break;
    case ioPDF_LZW: stream = LZWStream(Bitmap, false); break;
    default:
      stream = std::make_unique<TBLPDFStreamObject>();
      EncodeRows(Bitmap, rowBytes, [&](const uint8_t* row, int32_t bytes) { stream->AddContent(row, bytes); });
      break;
  }
  stream->Dict().AddItem("ColorSpace", std::make_unique<TBLPDFNameObject>("DeviceGray"));
  stream->Dict().AddItem("BitsPerComponent", std::make_unique<TBLPDFIntegerObject>(1));
  return stream;
}

std::unique_ptr<TBLPDFStreamObject> SoftMaskStream(TBLBitmap& Alpha) {
  const int32_t w = Alpha.Width(), h = Alpha.Height();
  std::vector<uint8_t> rows(size_t(std::max(w, 0)) * size_t(std::max(h, 0)));
  for (int32_t y = 0; y < h; ++y) {
    const auto* src = static_cast<const uint8_t*>(Alpha.GetScanline(y));
    std::copy(src, src + w, rows.begin() + int64_t(y) * w);
  }
  auto stream = std::make_unique<TBLPDFStreamObject>(rows.data(), int64_t(rows.size()));
  TBLPDFDictionaryObject& dict = stream->Dict();
  dict.AddItem("Type", std::make_unique<TBLPDFNameObject>("XObject"));
  dict.AddItem("Subtype", std::make_unique<TBLPDFNameObject>("Image"));
  dict.AddItem("ColorSpace", std::make_unique<TBLPDFNameObject>("DeviceGray"));
  dict.AddItem("BitsPerComponent", std::make_unique<TBLPDFIntegerObject>(8));
  dict.AddItem("Width", std::make_unique<TBLPDFIntegerObject>(w));
  dict.AddItem("Height", std::make_unique<TBLPDFIntegerObject>(h));
  return stream;
}

// The font the rectangle form measures with: the caller's, at the size in
// pixels (the extents are then taken as points).
class TTextMeasure {
public:
  TTextMeasure(const vcl::TFont& Font, double FontSize) {
    fBitmap.SetPixelFormat(vcl::pf24bit);
    fBitmap.SetSize(100, 100);
    vcl::TFont* f = fBitmap.Canvas()->Font();
    f->SetName(Font.Name());
    f->SetStyle(Font.Style());
    f->SetColor(Font.Color());
    f->SetPixelsPerInch(Font.PixelsPerInch());
    f->SetOrientation(Font.Orientation());
    f->SetHeight(-static_cast<int32_t>(std::clamp(std::trunc(FontSize), -1e6, 1e6)));
  }
  // An empty text measures a line's height too, so a blank line moves the
  // next one down as far as a written one would.
  vcl::TSize Extent(const std::string& Text) {
    const vcl::TSize s = fBitmap.Canvas()->TextExtent(Text);
    fLastHeight = s.cy;
    return s;
  }
  int32_t LastHeight() const { return fLastHeight; }

private:
  vcl::TBitmap fBitmap;
  int32_t fLastHeight = 0;
};

bool IsBlankText(const std::string& S) {
  return std::all_of(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

}  // namespace

// ---------------------------------------------------------------- helpers

void TBLPDFBuilder::AppendContent(const std::string& Text) {
  // Drawing needs a page; without one the text would have nowhere to go.
  if (fPageIndex < 0 || size_t(fPageIndex) >= fContentStreams.size()) throw EBLException("Invalid page");
  fContentStreams[size_t(fPageIndex)]->AddContent(Text.data(), int64_t(Text.size()));
}

namespace {

// The page height that flips top-down positions into PDF space.
double PageHeight(const std::vector<TDPoint>& Sizes, int32_t PageIndex) {
  if (PageIndex < 0 || size_t(PageIndex) >= Sizes.size()) throw EBLException("Invalid page");
  return Sizes[size_t(PageIndex)].Y;
}

// Names the opacity state of Opacity ("GSF"/"GSS" and the level), adding
// its entry the first time the level is used; later uses keep the first
// opacity.
std::string OpacityState(TBLPDFDictionaryObject& Resources, std::array<bool, 256>& Used, const char* Prefix,
                         const char* Key, double Opacity) {
  const int32_t level = OpacityLevel(Opacity);
  const std::string name = std::string(Prefix) + std::to_string(level);
  if (!Used[size_t(level)]) {
    auto state = std::make_unique<TBLPDFDictionaryObject>();
    // Out-of-range values would make an invalid entry; keep it readable.
    const double value = std::isnan(Opacity) ? 0 : std::clamp(Opacity, 0.0, 1.0);
    state->AddItem(Key, std::make_unique<TBLPDFRealObject>(value));
    SubDictionary(Resources, "ExtGState").AddItem(name, std::move(state));
    Used[size_t(level)] = true;
  }
  return "\n/" + name + " gs";
}

}  // namespace

// ---------------------------------------------------------------- images

void TBLPDFBuilder::AddImage(double X, double Y, int32_t Width, int32_t Height, TBLBitmap& Bitmap, double Rotation,
                             double Opacity, TIOParams& IOParams, TProgressRec& Progress) {
  const double pageHeight = PageHeight(fPagesSizes, fPageIndex);
  // An image without pixels has nothing to show, and an image object of
  // width or height 0 is one readers reject.
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return;
  CalcResampleSize(Width, Height, Bitmap.Width(), Bitmap.Height(), false);
  const double yFlipped = pageHeight - Y;

  // Rows are read as 1-bit or 3-byte pixels; any other format is drawn
  // from a 24-bit copy (its alpha channel comes along).
  std::unique_ptr<TBLBitmap> converted;
  TBLBitmap* source = &Bitmap;
  if (Bitmap.PixelFormat() != bl1g && Bitmap.PixelFormat() != bl24RGB) {
    converted = std::make_unique<TBLBitmap>(&Bitmap);
    converted->SetPixelFormat(bl24RGB);
    source = converted.get();
  }
  TBLBitmap& bmp = *source;
  const bool bilevel = bmp.PixelFormat() == bl1g;

  // The soft mask first, so it takes the lower name.
  int32_t maskNumber = 0;
  if (!bilevel && bmp.HasAlphaChannel(true)) {
    auto mask = SoftMaskStream(*bmp.AlphaChannel());
    maskNumber = Register(mask.get());
    mask->FlushToCache(fSpill);
    fImages.push_back(std::move(mask));
  }

  IOParams.SetBitsPerSample(bilevel ? 1 : 8);
  IOParams.SetSamplesPerPixel(bilevel ? 1 : 3);
  auto image = bilevel ? BilevelImageStream(bmp, IOParams, Progress) : ColourImageStream(bmp, IOParams, Progress);
  TBLPDFDictionaryObject& dict = image->Dict();
  dict.InsertItem(0, "Type", new TBLPDFNameObject("XObject"));
  dict.InsertItem(1, "Subtype", new TBLPDFNameObject("Image"));
  dict.AddItem("Width", std::make_unique<TBLPDFIntegerObject>(bmp.Width()));
  dict.AddItem("Height", std::make_unique<TBLPDFIntegerObject>(bmp.Height()));
  if (maskNumber != 0 && bmp.HasAlphaChannel(false))
    dict.AddItem("SMask", std::make_unique<TBLPDFRefObject>(maskNumber, 0));
  const int32_t imageNumber = Register(image.get());
  image->FlushToCache(fSpill);
  const std::string name = "lm" + std::to_string(fImages.size());
  fImages.push_back(std::move(image));

  std::string block = SaveState();
  block += Translate(X + Width / 2.0, yFlipped - Height / 2.0);
  block += Rotate(Rotation);
  block += Scale(Width, Height);
  block += Translate(-0.5, -0.5);
  block += OpacityState(*fResources, fUsedFillTransps, "GSF", "ca", Opacity);
  block += "\n/" + name + " Do";
  block += RestoreState();
  AppendContent(block);
  SubDictionary(*fResources, "XObject").AddItem(name, std::make_unique<TBLPDFRefObject>(imageNumber, 0));
}

void TBLPDFBuilder::AddImage(double X, double Y, int32_t Width, int32_t Height, TBLBitmap& Bitmap, double Rotation,
                             double Opacity, TIOPDFCompression Compression) {
  TIOParams params;
  params.SetPDF_Compression(Compression);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  AddImage(X, Y, Width, Height, Bitmap, Rotation, Opacity, params, progress);
}

// ---------------------------------------------------------------- text

std::string PDFStandardFontName(const std::string& FontName, vcl::TFontStyles Style, bool AnyToHelvetica) {
  if (Style.Empty()) {
    for (std::string_view name : kStandardFonts)
      if (SameTextAscii(FontName, name)) return std::string(name);
  }
  if ((AnyToHelvetica && SameTextAscii(FontName, "Symbol")) || SameTextAscii(FontName, "ZapfDingbats"))
    return FontName;
  const bool bold = Style.Contains(vcl::fsBold), italic = Style.Contains(vcl::fsItalic);
  const std::string upper = UpperAscii(FontName);
  auto pick = [&](const char* boldItalic, const char* boldOnly, const char* italicOnly, const char* plain) {
    return std::string(bold && italic ? boldItalic : bold ? boldOnly : italic ? italicOnly : plain);
  };
  if (upper.rfind("TIMES", 0) == 0) return pick("Times-BoldItalic", "Times-Bold", "Times-Italic", "Times-Roman");
  if (upper.find("COURIER") != std::string::npos)
    return pick("Courier-BoldOblique", "Courier-Bold", "Courier-Oblique", "Courier");
  if (AnyToHelvetica || upper == "HELVETICA" || upper == "ARIAL")
    return pick("Helvetica-BoldOblique", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica");
  return {};
}

void TBLPDFBuilder::AddText(double X, double Y, const std::string& Text, double FontSize, const std::string& FontName,
                            double Rotation, vcl::TColor FillColorValue, double FillOpacity,
                            vcl::TColor BorderColor, double BorderOpacity, TBLPDFRenderingMode RenderingMode,
                            double LineWidth) {
  const double pageHeight = PageHeight(fPagesSizes, fPageIndex);

  auto addFont = [&](std::string_view Name) {
    const std::string key = "F" + std::to_string(fFonts.size());
    fFonts.emplace_back(Name);
    auto font = std::make_unique<TBLPDFDictionaryObject>();
    font->AddItem("Type", std::make_unique<TBLPDFNameObject>("Font"));
    font->AddItem("Subtype", std::make_unique<TBLPDFNameObject>("Type1"));
    font->AddItem("BaseFont", std::make_unique<TBLPDFNameObject>(std::string(Name)));
    font->AddItem("Encoding", std::make_unique<TBLPDFNameObject>("WinAnsiEncoding"));
    SubDictionary(*fResources, "Font").AddItem(key, std::move(font));
    return int32_t(fFonts.size() - 1);
  };
  int32_t fontNumber = -1;
  for (size_t i = 0; i < fFonts.size() && fontNumber < 0; ++i)
    if (SameTextAscii(fFonts[i], FontName)) fontNumber = int32_t(i);
  if (fontNumber < 0) {
    if (std::find(kStandardFonts.begin(), kStandardFonts.end(), FontName) != kStandardFonts.end()) {
      fontNumber = addFont(FontName);
    } else {
      // Other names fall back on the first font; there must be one, or
      // /F0 would name nothing.
      if (fFonts.empty()) addFont("Helvetica");
      fontNumber = 0;
    }
  }

  const double baseline = pageHeight - (Y + FontSize);
  std::string block = SaveState();
  block += Translate(X, baseline);
  block += Rotate(Rotation);
  block += FillColor(FillColorValue);
  block += OpacityState(*fResources, fUsedFillTransps, "GSF", "ca", FillOpacity);
  block += StrokeColor(BorderColor);
  block += OpacityState(*fResources, fUsedStrokeTransps, "GSS", "CA", BorderOpacity);
  block += LineWidthOp(LineWidth);
  // The fonts use WinAnsiEncoding: the text goes out in that code page,
  // characters it lacks as "?".
  block += "\nBT\n/F" + std::to_string(fontNumber) + " " + Num(FontSize) + " Tf\n" +
           std::to_string(int(RenderingMode)) + " Tr\n(" + PDFEscapeString(vcl::Utf8ToAnsi(Text)) + ") Tj\nET";
  block += RestoreState();
  AppendContent(block);
}

void TBLPDFBuilder::AddText(double X, double Y, const std::string& Text, double FontSize, const vcl::TFont& Font,
                            double Rotation, double Opacity) {
  AddText(X, Y, Text, FontSize, PDFStandardFontName(Font.Name(), Font.Style(), true), Rotation, Font.Color(),
          Opacity, Font.Color(), Opacity, blpdfFillText, 1);
}

void TBLPDFBuilder::AddText(const vcl::TRect& Rect, const std::string& Text, double FontSize, const vcl::TFont& Font,
                            double Rotation, double Opacity) {
  TTextMeasure measure(Font, FontSize);
  double y = Rect.Top;
  auto emit = [&](const std::string& Line) {
    if (!IsBlankText(Line)) AddText(Rect.Left, y, Line, FontSize, Font, Rotation, Opacity);
    y += measure.LastHeight();
  };
  auto tooWide = [&](const std::string& S) { return int64_t(measure.Extent(S).cx) + Rect.Left >= Rect.Right; };

  const std::string text = Text + " ";
  std::string line, word;
  size_t pos = 0;
  while (pos < text.size()) {
    // Whole characters, so a word broken between them stays valid UTF-8.
    const size_t start = pos;
    char32_t cp = 0;
    vcl::NextUtf8(text, pos, cp);
    const std::string ch = text.substr(start, pos - start);
    const bool last = pos >= text.size();
    if (cp == ' ' || cp == '\r' || cp == '\n') {
      std::string candidate = line.empty() ? word : word.empty() ? line : line + " " + word;
      if (tooWide(candidate) && !line.empty()) {
        emit(line);
        line = word;
      } else {
        line = std::move(candidate);
      }
      word.clear();
      // A line feed ends the line it stands in, blank or not.
      if (cp == '\n') {
        emit(line);
        line.clear();
      }
      if (last && !line.empty()) emit(line);
    } else {
      if (!word.empty() && tooWide(word + ch)) {
        if (!line.empty()) {
          emit(line);
          line.clear();
        }
        emit(word);
        word.clear();
      }
      word += ch;
    }
  }
}

// ---------------------------------------------------------------- paths

void TBLPDFBuilder::AddLinePath(const std::vector<TDPoint>& Points, bool Closed, vcl::TColor LineColor,
                                double LineWidth, double LineOpacity, TBLPDFEndingCap EndingCap, bool Filled,
                                vcl::TColor FillColorValue, double FillOpacity) {
  const double pageHeight = PageHeight(fPagesSizes, fPageIndex);
  // No line colour or width: the outline is there but invisible.
  if (LineColor == vcl::clNone || LineWidth == 0) LineOpacity = 0;

  std::string block = SaveState();
  block += StrokeColor(LineColor);
  block += OpacityState(*fResources, fUsedStrokeTransps, "GSS", "CA", LineOpacity);
  block += LineWidthOp(LineWidth);
  for (size_t i = 0; i < Points.size(); ++i) {
    const std::string xy = Num(Points[i].X) + " " + Num(pageHeight - Points[i].Y);
    block += i == 0 ? "\n" + xy + " m " : xy + " l ";
  }
  block += "\n" + std::to_string(int(EndingCap)) + " J";
  if (Filled && FillColorValue != vcl::clNone) {
    block += FillColor(FillColorValue);
    block += OpacityState(*fResources, fUsedFillTransps, "GSF", "ca", FillOpacity);
    if (Closed) block += "\nh";
    block += "\nB";
  } else {
    if (Closed) block += "\nh";
    block += "\nS";
  }
  block += RestoreState();
  AppendContent(block);
}

void TBLPDFBuilder::AddLinePath(const vcl::TPoint* Points, int32_t PointCount, bool Closed, vcl::TColor LineColor,
                                double LineWidth, double LineOpacity, TBLPDFEndingCap EndingCap, bool Filled,
                                vcl::TColor FillColorValue, double FillOpacity) {
  if (Points == nullptr || PointCount <= 0) return;
  std::vector<TDPoint> run;
  // A marker with nothing collected before it (two in a row, or one at the
  // start) draws nothing: an empty path would only paint a stray operator.
  auto draw = [&](bool close) {
    if (!run.empty())
      AddLinePath(run, close, LineColor, LineWidth, LineOpacity, EndingCap, Filled, FillColorValue, FillOpacity);
    run.clear();
  };
  for (int32_t i = 0; i < PointCount; ++i) {
    const vcl::TPoint& p = Points[i];
    if (IsMarkerPoint(p)) {
      draw(Closed || p.X == kClosingMarkerX);
    } else {
      run.push_back(TDPoint(p.X, p.Y));
      if (i == PointCount - 1) draw(Closed);
    }
  }
}

void TBLPDFBuilder::AddEllipse(double X1, double Y1, double X2, double Y2, vcl::TColor LineColor, double LineWidth,
                               double LineOpacity, bool Filled, vcl::TColor FillColorValue, double FillOpacity) {
  const double pageHeight = PageHeight(fPagesSizes, fPageIndex);
  const double y1 = pageHeight - Y1, y2 = pageHeight - Y2;
  if (LineColor == vcl::clNone || LineWidth == 0) LineOpacity = 0;
  const double rx = std::fabs(X2 - X1) * kBezierCircle / 2, ry = std::fabs(Y2 - Y1) * kBezierCircle / 2;
  const double cx = (X1 + X2) / 2, cy = (y1 + y2) / 2;
  auto curve = [](double ax, double ay, double bx, double by, double ex, double ey) {
    return "\n" + Num(ax) + " " + Num(ay) + " " + Num(bx) + " " + Num(by) + " " + Num(ex) + " " + Num(ey) + " c";
  };

  std::string block = SaveState();
  block += StrokeColor(LineColor);
  block += OpacityState(*fResources, fUsedStrokeTransps, "GSS", "CA", LineOpacity);
  block += LineWidthOp(LineWidth);
  block += "\n" + Num(X1) + " " + Num(cy) + " m";
  block += curve(X1, cy + ry, cx - rx, y1, cx, y1);
  block += curve(cx + rx, y1, X2, cy + ry, X2, cy);
  block += curve(X2, cy - ry, cx + rx, y2, cx, y2);
  block += curve(cx - rx, y2, X1, cy - ry, X1, cy);
  if (Filled && FillColorValue != vcl::clNone) {
    block += FillColor(FillColorValue);
    block += OpacityState(*fResources, fUsedFillTransps, "GSF", "ca", FillOpacity);
    block += "\nB";
  } else {
    block += "\nh\nS";
  }
  block += RestoreState();
  AppendContent(block);
}

void TBLPDFBuilder::AddShape(double X1, double Y1, double X2, double Y2, TBLShape Shape, int32_t Angle,
                             vcl::TColor LineColor, double LineWidth, double LineOpacity, bool Filled,
                             vcl::TColor FillColorValue, double FillOpacity) {
  if (Shape == blsEllipse) {
    AddEllipse(X1, Y1, X2, Y2, LineColor, LineWidth, LineOpacity, Filled, FillColorValue, FillOpacity);
    return;
  }
  const double w = X2 - X1, h = Y2 - Y1;
  // The outline generator takes the box's proportion as a whole number; a
  // flat box has none and fills the box.
  const double ratio = h != 0 && std::isfinite(w / h) ? double(RoundCoord(w / h)) : 0;
  std::vector<TDPoint> outline;
  BuildShapeOutline(Shape, RoundCoord(X1), RoundCoord(Y1), RoundCoord(w), RoundCoord(h), 0, ratio, Angle, outline);
  const bool open = int(Shape) >= kFirstOpenShape && int(Shape) <= kLastOpenShape;
  AddLinePath(outline, !open, LineColor, LineWidth, LineOpacity, blpdfButtCaps, Filled, FillColorValue, FillOpacity);
}

}  // namespace bl
