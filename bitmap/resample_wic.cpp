/*
 * Scales bitmaps with the platform scaler, row by row, converting those pixel formats that cannot
 * be interpolated as stored. A route is planned from the source format and mode; its functions
 * turn source rows into scaler rows and scaled rows into destination rows. The destination is
 * prepared only once the route and the scaler are ready, so a failure before that leaves it
 * unchanged. Colours go through one pass, and an alpha plane, when wanted, through a second with
 * its own scaler.
 */
#include "bitmap/resample_wic.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "bitmap/resample_internal.h"
#include "platform/wic/bitmap_scaler.h"

namespace bl {

namespace {

using resample::HasPixels;
using resample::TAccessGuard;

// How a pixel format goes through the scaler: the samples it hands over,
// how a bitmap row becomes such a row and back, and the format of the result.
struct TScalerRoute {
  wic::TScalerFormat Format;
  // Can differ from the source format: smooth scaling of bl1g or bl8p ends in bl24RGB.
  TBLPixelFormat Result = blNull;
  // Source row -> scaler row (Buffer has room for a row); nullptr: the
  // bitmap row as it is.
  std::function<const void*(const uint8_t* Row, std::vector<uint8_t>& Buffer)> Read;
  // Scaler row -> destination row.
  std::function<void(const uint8_t* Pixels, uint8_t* Row)> Write;
};

// Fills Route for the source's format, or returns false for a format not listed. The row functions
// capture widths and palette by value because they run after this function has returned.
bool PlanRoute(TBLBaseBitmap* Source, uint32_t Mode, int32_t DW, TScalerRoute& Route) {
  using wic::TSampleType;
  const TBLPixelFormat format = Source->PixelFormat();
  const int32_t SW = Source->Width();
  const bool nearest = Mode == wic::WICBitmapInterpolationModeNearestNeighbor;
  // Route for formats whose rows the scaler takes as stored. Only the pixel bytes are copied, so
  // any row padding stays as it is: 10 pixels of bl48RGB are 10 * 3 * 2 = 60 bytes.
  auto raw = [&](TSampleType Type, int32_t Channels, int32_t SampleSize) {
    Route.Format = {Type, Channels};
    Route.Result = format;
    const auto length = static_cast<size_t>(int64_t{DW} * Channels * SampleSize);
    Route.Write = [length](const uint8_t* Pixels, uint8_t* Row) { std::memcpy(Row, Pixels, length); };
  };
  switch (format) {
    case bl1g: {
      // Bits as 0 / 255 gray; nearest neighbour writes bits back, the
      // other modes gray 24-bit pixels.
      Route.Format = {TSampleType::UInt8, 1};
      Route.Read = [SW](const uint8_t* Row, std::vector<uint8_t>& Buffer) -> const void* {
        // The leftmost pixel is the highest bit: x = 10 tests byte 1 with mask 0x80 >> 2 = 0x20.
        for (int32_t x = 0; x < SW; ++x) Buffer[static_cast<size_t>(x)] = (Row[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
        return Buffer.data();
      };
      if (nearest) {
        Route.Result = bl1g;
        Route.Write = [DW](const uint8_t* Pixels, uint8_t* Row) {
          for (int32_t x = 0; x < DW; ++x) {
            const auto bit = static_cast<uint8_t>(0x80 >> (x & 7));
            // Bits are both set and cleared because the destination is allocated without a fill.
            // Bits past DW in the last byte keep their old value.
            if (Pixels[x] >= 128)
              Row[x >> 3] |= bit;
            else
              Row[x >> 3] &= static_cast<uint8_t>(~bit);
          }
        };
      } else {
        Route.Result = bl24RGB;
        Route.Write = [DW](const uint8_t* Pixels, uint8_t* Row) {
          for (int32_t x = 0; x < DW; ++x, Row += 3) Row[0] = Row[1] = Row[2] = Pixels[x];
        };
      }
      return true;
    }
    case bl8p:
      // Nearest neighbour only picks indices, so they can pass unchanged. Other modes mix samples,
      // and a mean of two indices would name an unrelated colour, hence the expansion through the
      // palette.
      if (nearest) {
        raw(TSampleType::UInt8, 1, 1);
      } else {
        std::vector<TRGB> palette(256);
        for (int32_t i = 0; i < 256; ++i) palette[static_cast<size_t>(i)] = Source->GetPalette(i);
        Route.Format = {TSampleType::UInt8, 3};
        Route.Result = bl24RGB;
        Route.Read = [SW, palette](const uint8_t* Row, std::vector<uint8_t>& Buffer) -> const void* {
          for (int32_t x = 0; x < SW; ++x) std::memcpy(Buffer.data() + int64_t{x} * 3, &palette[Row[x]], 3);
          return Buffer.data();
        };
        Route.Write = [DW](const uint8_t* Pixels, uint8_t* Row) { std::memcpy(Row, Pixels, static_cast<size_t>(DW) * 3); };
      }
      return true;
    case bl8g: raw(TSampleType::UInt8, 1, 1); return true;
    case bl16g: raw(TSampleType::UInt16, 1, 2); return true;
    case bl24RGB: raw(TSampleType::UInt8, 3, 1); return true;
    case bl32RGB:
    case blCMYK: raw(TSampleType::UInt8, 4, 1); return true;
    case bl48RGB: raw(TSampleType::UInt16, 3, 2); return true;
    case bl32f: raw(TSampleType::Float32, 1, 4); return true;
    case blCIELab:
      raw(TSampleType::UInt8, 3, 1);
      if (!nearest) {
        // a and b are signed: offset by 128 on the way in and back out, so
        // that they interpolate as numbers.
        Route.Read = [SW](const uint8_t* Row, std::vector<uint8_t>& Buffer) -> const void* {
          // Flipping the top bit adds 128 modulo 256: -1 (0xFF) becomes 127 and 0 becomes 128, so
          // they are neighbours again. Unflipped, they would be blended as 255 and 0. The first
          // byte of each pixel is unsigned and stays.
          for (int64_t i = 0; i < int64_t{SW} * 3; ++i) Buffer[static_cast<size_t>(i)] = i % 3 == 0 ? Row[i] : Row[i] ^ 0x80;
          return Buffer.data();
        };
        Route.Write = [DW](const uint8_t* Pixels, uint8_t* Row) {
          for (int64_t i = 0; i < int64_t{DW} * 3; ++i) Row[i] = i % 3 == 0 ? Pixels[i] : Pixels[i] ^ 0x80;
        };
      }
      return true;
    default: return false;
  }
}

bool PrepareDest(TBLBaseBitmap* Dest, int32_t DW, int32_t DH, TBLPixelFormat Format) {
  if (Dest == nullptr) return false;
  // A destination that already fits is reused whatever its class; only a TBLBitmap can be
  // reallocated.
  if (Dest->Width() == DW && Dest->Height() == DH && Dest->PixelFormat() == Format) return true;
  auto* bitmap = dynamic_cast<TBLBitmap*>(Dest);
  return bitmap != nullptr && bitmap->Allocate(DW, DH, Format, blNoFill, 255);
}

}  // namespace

bool TBLWICBitmapScaler::Resample(TBLBaseBitmap* Source, TBLBaseBitmap* SourceAlpha, TBLBaseBitmap* Dest,
                                  TBLBaseBitmap* DestAlpha, int32_t DstWidth, int32_t DstHeight, uint32_t Mode,
                                  const TBLProgressEvent& OnProgress, vcl::TObject* Sender) {
  // Source and Dest must differ, since rows are written while others are still to be read and
  // preparing Dest may reallocate it.
  if (!HasPixels(Source) || Dest == nullptr || Source == Dest || DstWidth < 1 || DstHeight < 1 ||
      Mode > wic::WICBitmapInterpolationModeHighQualityCubic)
    return false;
  TScalerRoute route;
  if (!PlanRoute(Source, Mode, DstWidth, route)) return false;
  wic::TBitmapScaler scaler;
  if (!scaler.Initialize(Source->Width(), Source->Height(), route.Format, DstWidth, DstHeight, Mode)) return false;
  if (!PrepareDest(Dest, DstWidth, DstHeight, route.Result)) return false;

  // An alpha plane of the wrong format or size is ignored, and the colours are then scaled
  // unweighted.
  const bool alpha = HasPixels(SourceAlpha) && SourceAlpha->PixelFormat() == bl8g &&
                     SourceAlpha->Width() == Source->Width() && SourceAlpha->Height() == Source->Height();
  // One buffer serves all converted rows, so a pointer returned by read holds its row only until
  // the next call. At 12 bytes per pixel it exceeds the 3 that the widest conversion writes.
  std::vector<uint8_t> buffer(static_cast<size_t>(int64_t{Source->Width()} * 4 * 3));
  int32_t last = -1;
  {
    // The guards end with this block, before the palette is copied and SourceAlpha is opened again
    // for its own pass.
    TAccessGuard readOnly(Source, {bldRead});
    TAccessGuard alphaReadOnly(alpha ? SourceAlpha : nullptr, {bldRead});
    TAccessGuard writeOnly(Dest, {bldWrite});
    const wic::TRowSource read = [&](int32_t Row) -> const void* {
      const auto* row = static_cast<const uint8_t*>(Source->GetScanline(Row));
      if (row == nullptr || !route.Read) return row;
      return route.Read(row, buffer);
    };
    wic::TRowSource readAlpha;
    if (alpha) readAlpha = [&](int32_t Row) -> const void* { return SourceAlpha->GetScanline(Row); };
    scaler.Scale(
        read, readAlpha,
        [&](int32_t Row, const void* Pixels) {
          if (auto* row = static_cast<uint8_t*>(Dest->GetScanline(Row)))
            route.Write(static_cast<const uint8_t*>(Pixels), row);
        },
        [&](int32_t Percent) { FireProgressIfChanged(Sender, Percent, last, OnProgress); });
  }
  // Only the nearest neighbour route yields bl8p, and its copied indices need the source's palette
  // to keep their colours.
  if (route.Result == bl8p) Source->CopyPaletteTo(Dest);

  // The alpha pass does not affect the return value, which reports the colours alone. It runs
  // unweighted and without progress.
  if (alpha && DestAlpha != nullptr && PrepareDest(DestAlpha, DstWidth, DstHeight, bl8g)) {
    wic::TBitmapScaler planes;
    if (planes.Initialize(Source->Width(), Source->Height(), {wic::TSampleType::UInt8, 1}, DstWidth, DstHeight, Mode)) {
      TAccessGuard readOnly(SourceAlpha, {bldRead});
      TAccessGuard writeOnly(DestAlpha, {bldWrite});
      planes.Scale([&](int32_t Row) -> const void* { return SourceAlpha->GetScanline(Row); }, wic::TRowSource(),
                   [&](int32_t Row, const void* Pixels) {
                     if (void* row = DestAlpha->GetScanline(Row)) std::memcpy(row, Pixels, static_cast<size_t>(DstWidth));
                   },
                   wic::TScaleProgress());
    }
  }
  return true;
}

void WICResample(TBLBaseBitmap* Source, TBLBaseBitmap* Dest, TBLBaseBitmap* SourceAlpha, TResampleFilter Filter,
                 vcl::TObject* Sender, const TBLProgressEvent& OnProgress) {
  // Dest must already have the wanted size, as its width and height become the target. Resample's
  // result is dropped, so a refused call passes silently.
  if (!IsWICFilter(Filter) || Dest == nullptr) return;
  TBLWICBitmapScaler scaler;
  scaler.Resample(Source, SourceAlpha, Dest, nullptr, Dest->Width(), Dest->Height(),
                  static_cast<uint32_t>(Filter - rfWICNearestNeighbor), OnProgress, Sender);
}

}  // namespace bl
