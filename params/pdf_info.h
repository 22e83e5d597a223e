// Paper sizes and PDF date texts: what the PDF writer puts in a document
// and what the parameters read back from one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/datetime.h"

namespace bl {

// Paper sizes in points, portrait except Ledger (1224 x 792). blpAuto fits
// the page to the image; blpUnknown is any size not in the table.
enum TIOPDFPaperSize : uint8_t {
  blpA0, blpA1, blpA2, blpA3, blpA4, blpA5, blpA6, blpB5, blpLetter, blpLegal, blpLedger, blpTabloid, blpAuto,
  blpUnknown
};

// Scoped: other enumerations use the bll prefix too.
enum class TBLPageLayout : uint8_t { bllPortrait, bllLandscape };

struct TIOPDFPaperSizeInfo {
  const char* Name;
  int32_t Width;
  int32_t Height;
};

// One row per size from blpA0 to blpAuto (blpUnknown has none).
const std::array<TIOPDFPaperSizeInfo, 13>& PDFPaperSizeTable();

// The row's width and height, exchanged for bllLandscape; 0 x 0 for a
// size without a row.
void PaperSizeToDimensions(TIOPDFPaperSize Size, TBLPageLayout Layout, int32_t& Width, int32_t& Height);
// The first row with exactly these dimensions (0 x 0 is blpAuto);
// blpUnknown when none has them.
TIOPDFPaperSize PaperSizeFromDimensions(int32_t Width, int32_t Height);

// The local offset from UTC now: "+01'00'" with Separator "'", "+01:00"
// with any other; "-" west of Greenwich.
std::string PDFTimeZoneSuffix(std::string_view Separator);
// "D:yyyymmddhhnnss" and the offset of now; empty for 0.
std::string DateTimeToPDFDate(vcl::TDateTime DateTime);
// The date and time of a PDF date ("D:" optional, time zone ignored); 0 for
// an empty, short or malformed text.
vcl::TDateTime PDFDateToDateTime(std::string_view Text);

}  // namespace bl
