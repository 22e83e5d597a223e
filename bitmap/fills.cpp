// Filling a whole bitmap with one value.
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/colors.h"

namespace bl {

namespace {

// Trunc for a fill value; values no integer holds count as 0.
int64_t TruncFill(double Value) {
  // Written as a negated range test so that NaN, which fails both comparisons, also gives 0. The
  // limits lie just inside the 64-bit range, so the cast below is defined; it drops the fraction,
  // so 0.9 becomes 0 and -1.7 becomes -1.
  if (!(Value > -9.0e18 && Value < 9.0e18)) return 0;
  return static_cast<int64_t>(Value);
}

bool IsWhite(const TRGB& c) { return c.r == 255 && c.g == 255 && c.b == 255; }

}  // namespace

void TBLBitmap::Fill(double Value) {
  const TBLDataAccess saved = fAccess;
  // Rows are overwritten whole: file rows need not be read first.
  fAccess = {bldWrite};
  const int64_t v = TruncFill(Value);
  const int32_t width = Width();
  const int32_t height = fHeight;

  // One row built once and copied to every row; whole rows (padding
  // included) for the formats that fill bytes.
  std::vector<uint8_t> row(static_cast<size_t>(std::max<int64_t>(fRowLen, 0)), 0);
  // Places as many whole pixels as fit in both the width and the row buffer; bytes after the last
  // pixel keep the 0 they were created with.
  auto repeat = [&](const void* Pixel, size_t Size) {
    for (int64_t x = 0; x < width && static_cast<size_t>(x + 1) * Size <= row.size(); ++x)
      std::memcpy(row.data() + x * static_cast<int64_t>(Size), Pixel, Size);
  };
  switch (fPixelFormat) {
    case bl1g:
      // Tested after truncation, so 0.5 fills with clear bits while 1 or -1 sets them.
      std::memset(row.data(), v != 0 ? 0xFF : 0, row.size());
      fFull = v != 0;
      break;
    case bl8p:
    case bl8g:
      // The row takes the low 8 bits, so 256 fills with 0; fFull is decided on the whole number
      // before that narrowing.
      std::memset(row.data(), static_cast<uint8_t>(v), row.size());
      fFull = v == 255;
      break;
    case bl16g: {
      const auto w = static_cast<uint16_t>(v);
      repeat(&w, sizeof w);
      fFull = v == 65535;
      break;
    }
    case bl24RGB: {
      const TRGB c = ColorToTRGB(static_cast<TColor>(v));
      repeat(&c, sizeof c);
      fFull = IsWhite(c);
      break;
    }
    case bl32f: {
      // Uses Value itself, because v has lost the fraction: 0.5 must stay 0.5 here.
      const auto f = static_cast<float>(Value);
      repeat(&f, sizeof f);
      fFull = Value == 1.0;
      break;
    }
    case blCMYK: {
      const TRGB c = ColorToTRGB(static_cast<TColor>(v));
      TCMYK k;
      // One pixel is converted and then repeated, so the cost does not grow with the image.
      // Whether the fill is white is judged on the RGB colour, before conversion.
      ConvertColorRow(&c, blcmsBGR, &k, nullptr, 1, blcmsCMYK);
      repeat(&k, sizeof k);
      fFull = IsWhite(c);
      break;
    }
    case bl48RGB: {
      const TRGB c = ColorToTRGB(static_cast<TColor>(v));
      // 257 spreads a byte over the full 16-bit range: 255 becomes 65535 and 128 becomes 32896.
      const TRGB48 w{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
                     static_cast<uint16_t>(c.b * 257)};
      repeat(&w, sizeof w);
      fFull = IsWhite(c);
      break;
    }
    case blCIELab: {
      const TRGB c = ColorToTRGB(static_cast<TColor>(v));
      TCIELab lab;
      ConvertColorRow(&c, blcmsBGR, &lab, nullptr, 1, blcmsCIELab);
      repeat(&lab, sizeof lab);
      fFull = IsWhite(c);
      break;
    }
    case bl32RGB: {
      const TRGBA c = ColorToRGBA(static_cast<TColor>(v));
      repeat(&c, sizeof c);
      fFull = c.r == 255 && c.g == 255 && c.b == 255;
      break;
    }
    default: break;
  }
  if (fPixelFormat != blNull && !fIsVirtual && !row.empty()) {
    for (int32_t y = 0; y < height; ++y) {
      void* target = GetScanline(y);
      // A row that cannot be had ends the loop but not the method, since the saved access mode
      // must still be put back and Changed called.
      if (target == nullptr) break;
      std::memcpy(target, row.data(), row.size());
    }
    UnmapAllRows();
  }
  fAccess = saved;
  Changed();
}

}  // namespace bl
