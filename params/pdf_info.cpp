/*
 * Turns paper sizes into dimensions and back, and date-times into PDF date texts and back. Both
 * size lookups use one constant table whose row order must match TIOPDFPaperSize, because the enum
 * value is the row index. Writing a date appends a zone suffix worked out from the system clock,
 * while reading takes digits at fixed positions and leaves the zone alone.
 */
#include "params/pdf_info.h"

#include <cstdlib>
#include <ctime>

#include "params/exif_dates.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

constexpr std::array<TIOPDFPaperSizeInfo, 13> kPaperSizes{{
    {"A0", 2380, 3368},
    {"A1", 1684, 2380},
    {"A2", 1190, 1684},
    {"A3", 842, 1190},
    {"A4", 595, 842},
    {"A5", 421, 595},
    {"A6", 297, 421},
    {"B5", 501, 709},
    {"US Letter", 612, 792},
    {"US Legal", 612, 1008},
    {"US Ledger", 1224, 792},
    {"US Tabloid", 792, 1224},
    {"Auto", 0, 0},
}};

// Minutes to add to local time to get UTC, at this moment; 0 when the
// system cannot tell.
int32_t CurrentUTCBiasMinutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff counts seconds east of UTC, so the sign is turned: 3600 gives -60, which the suffix
  // prints as +01'00'.
  return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

}  // namespace

const std::array<TIOPDFPaperSizeInfo, 13>& PDFPaperSizeTable() { return kPaperSizes; }

void PaperSizeToDimensions(TIOPDFPaperSize Size, TBLPageLayout Layout, int32_t& Width, int32_t& Height) {
  Width = 0;
  Height = 0;
  // blpUnknown is 13, the table's size, so it stops here and leaves 0 x 0.
  if (Size >= kPaperSizes.size()) return;
  Width = kPaperSizes[Size].Width;
  Height = kPaperSizes[Size].Height;
  if (Layout == TBLPageLayout::bllLandscape) std::swap(Width, Height);
}

TIOPDFPaperSize PaperSizeFromDimensions(int32_t Width, int32_t Height) {
  for (size_t i = 0; i < kPaperSizes.size(); ++i)
    if (kPaperSizes[i].Width == Width && kPaperSizes[i].Height == Height) return static_cast<TIOPDFPaperSize>(i);
  return blpUnknown;
}

std::string PDFTimeZoneSuffix(std::string_view Separator) {
  const int32_t bias = CurrentUTCBiasMinutes();
  // Hours and minutes come from the positive value: a bias of -330 gives 5 and 30.
  const int32_t magnitude = std::abs(bias);
  const std::string sign = bias > 0 ? "-" : "+";
  if (Separator == "'") return sign + vcl::Format("%.2d'%.2d'", {magnitude / 60, magnitude % 60});
  return sign + vcl::Format("%.2d:%.2d", {magnitude / 60, magnitude % 60});
}

std::string DateTimeToPDFDate(vcl::TDateTime DateTime) {
  if (DateTime == 0) return "";
  uint16_t year, month, day, hour, minute, second, ms;
  vcl::DecodeDate(DateTime, year, month, day);
  vcl::DecodeTime(DateTime, hour, minute, second, ms);
  return vcl::Format("D:%.4d%.2d%.2d%.2d%.2d%.2d", {year, month, day, hour, minute, second}) +
         PDFTimeZoneSuffix("'");
}

vcl::TDateTime PDFDateToDateTime(std::string_view Text) {
  std::string text = vcl::Trim(Text);
  // The colon alone is tested. "D:20240131" becomes "20240131", which puts the year at position 0.
  if (text.size() > 2 && text[1] == ':') text.erase(0, 2);
  if (text.empty()) return 0;
  return DateTimeFromDigitFields(text, {0, 4, 6, 8, 10, 12});
}

}  // namespace bl
