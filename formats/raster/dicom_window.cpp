// DICOM value windowing and range adjustment of decoded frames.
//
// Windows are kept in rescaled (modality) units throughout: a window the
// file gives is in those units already, and every window derived here (from
// the smallest/largest pixel values, from BitsStored or from the samples) is
// rescaled before it meets the samples. Samples are masked to BitsStored as
// they are read, since the bits above may hold overlays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "formats/raster/dicom_internal.h"

namespace bl {

namespace {

// Bits that carry the value in a sample of ContainerBits; a BitsStored of 0
// or beyond the container means the whole container.
int32_t StoredBits(const TDicomReadContext& Context, int32_t ContainerBits) {
  const int32_t bits = Context.BitsStored;
  return (bits < 1 || bits > ContainerBits) ? ContainerBits : bits;
}

int32_t SignedSample(const TDicomReadContext& Context, uint32_t Sample, int32_t ContainerBits) {
  const int32_t bits = StoredBits(Context, ContainerBits);
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  const uint32_t value = Sample & mask;
  if (Context.PixelRepresentation == 1 && (value & (uint32_t{1} << (bits - 1))) != 0)
    return int32_t(value) - int32_t(mask) - 1;
  return int32_t(value);
}

bool IsUnset(double Value) { return Value == kDicomUnsetWindow; }

// The rescale with values no file can make sensible (NaN, infinities)
// replaced by the identity's.
double Slope(const TDicomReadContext& Context) {
  return std::isfinite(Context.RescaleSlope) ? Context.RescaleSlope : 1.0;
}
double Intercept(const TDicomReadContext& Context) {
  return std::isfinite(Context.RescaleIntercept) ? Context.RescaleIntercept : 0.0;
}

void SetRangeAdjusted(TDicomReadContext& Context) {
  if (Context.IOParams != nullptr) Context.IOParams->SetDICOM_RangeAdjusted(true);
}

// Trunc of a value that may lie far outside any integer range: limited
// first so the result stays exact and the conversion defined.
double TruncClamped(double Value) {
  constexpr double kLimit = 1e15;
  return std::trunc(std::clamp(Value, -kLimit, kLimit));
}

// The samples of a bitmap as rows of SamplesPerRow values of Bytes each;
// zero rows when the bitmap does not hold that layout.
struct TSamples {
  TBLBitmap* Bitmap = nullptr;
  int32_t Rows = 0;
  int64_t PerRow = 0;
};

TSamples Samples16(TDicomReadContext& Context) {
  TSamples s;
  TBLBitmap* bitmap = Context.Bitmap;
  if (bitmap == nullptr || bitmap->PixelFormat() != bl16g || bitmap->Width() <= 0) return s;
  s.Bitmap = bitmap;
  s.Rows = bitmap->Height();
  s.PerRow = bitmap->Width();
  return s;
}

TSamples Samples8(TDicomReadContext& Context) {
  TSamples s;
  TBLBitmap* bitmap = Context.Bitmap;
  if (bitmap == nullptr || bitmap->Width() <= 0) return s;
  const TBLPixelFormat format = bitmap->PixelFormat();
  if (format != bl8g && format != bl24RGB) return s;
  const int64_t channels = format == bl24RGB ? 3 : 1;
  // Samples per pixel beyond what the row holds are never read.
  const int64_t spp = std::clamp<int64_t>(Context.SamplesPerPixel, 1, channels);
  s.Bitmap = bitmap;
  s.Rows = bitmap->Height();
  s.PerRow = int64_t{bitmap->Width()} * spp;
  return s;
}

uint16_t* Row16(const TSamples& S, int32_t Y) { return static_cast<uint16_t*>(S.Bitmap->GetScanline(Y)); }
uint8_t* Row8(const TSamples& S, int32_t Y) { return static_cast<uint8_t*>(S.Bitmap->GetScanline(Y)); }

// The smallest and largest sample value with the sign of the stored bits
// applied, as SignedSample gives them. Sign extension by shifts keeps the
// loop free of branches, so that it runs over whole vectors of samples.
template <typename TSample>
void SampleBounds(const TDicomReadContext& Context, const TSamples& S, TSample* (*Row)(const TSamples&, int32_t),
                  int32_t ContainerBits, int32_t& Lowest, int32_t& Highest) {
  const int32_t bits = StoredBits(Context, ContainerBits);
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  const bool isSigned = Context.PixelRepresentation == 1;
  const int32_t shift = 32 - bits;
  int32_t lowest = std::numeric_limits<int32_t>::max();
  int32_t highest = std::numeric_limits<int32_t>::min();
  for (int32_t y = 0; y < S.Rows; ++y) {
    const TSample* row = Row(S, y);
    int32_t low = lowest, high = highest;
    if (isSigned) {
      for (int64_t x = 0; x < S.PerRow; ++x) {
        const int32_t v = static_cast<int32_t>(uint32_t{row[x]} << shift) >> shift;
        low = std::min(low, v);
        high = std::max(high, v);
      }
    } else {
      for (int64_t x = 0; x < S.PerRow; ++x) {
        const auto v = static_cast<int32_t>(row[x] & mask);
        low = std::min(low, v);
        high = std::max(high, v);
      }
    }
    lowest = low;
    highest = high;
  }
  Lowest = lowest;
  Highest = highest;
}

// The window from the samples' own range, rescaled.
template <typename TSample>
void WindowFromSamples(TDicomReadContext& Context, const TSamples& S, TSample* (*Row)(const TSamples&, int32_t),
                       int32_t ContainerBits) {
  int32_t lowest = 0, highest = 0;
  SampleBounds(Context, S, Row, ContainerBits, lowest, highest);
  if (lowest > highest) lowest = highest = 0;
  const double slope = Slope(Context), intercept = Intercept(Context);
  const double a = slope * lowest + intercept, b = slope * highest + intercept;
  const double low = std::min(a, b);
  const double width = std::max(a, b) - low + 1;
  Context.WindowWidth = width;
  Context.WindowCenter = low + width / 2;
}

// Rewrites every sample through a table of what Map makes of each value of
// the stored bits: Map sees the sample with its sign applied (Read), so
// the result is that of Map on each sample, at one table read a sample.
template <typename TSample, typename TRead, typename TMap>
void MapSamples(const TDicomReadContext& Context, const TSamples& S, TSample* (*Row)(const TSamples&, int32_t),
                TRead Read, int32_t ContainerBits, TMap Map) {
  const int32_t bits = StoredBits(Context, ContainerBits);
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  std::vector<TSample> table(size_t{mask} + 1);
  for (uint32_t v = 0; v <= mask; ++v) table[v] = Map(Read(static_cast<TSample>(v)));
  const TSample* t = table.data();
  for (int32_t y = 0; y < S.Rows; ++y) {
    TSample* row = Row(S, y);
    for (int64_t x = 0; x < S.PerRow; ++x) row[x] = t[row[x] & mask];
  }
}

// Steps shared by both sample sizes once the first one decided what to
// drop: the smallest/largest pixel values, BitsStored, or the samples.
template <typename TSample>
void CompleteWindow(TDicomReadContext& Context, const TSamples& S, TSample* (*Row)(const TSamples&, int32_t),
                    int32_t ContainerBits) {
  const TBLDICOMWindowingStrategy strategy = BLGlobalSettings()->DICOMWindowingStrategy();
  const double slope = Slope(Context), intercept = Intercept(Context);
  auto unset = [&] { return IsUnset(Context.WindowCenter) || IsUnset(Context.WindowWidth); };
  // The stored range [Low, High] rescaled into the window.
  auto windowOver = [&](double Low, double High) {
    const double a = slope * Low + intercept, b = slope * High + intercept;
    const double low = std::min(a, b), high = std::max(a, b);
    Context.WindowCenter = (low + high + 1) / 2;
    Context.WindowWidth = high - low + 1;
  };
  constexpr int32_t kAbsent = 2147483647;
  if (unset() && strategy == blwsUseProvidedPixelRanges && Context.SmallestImagePixelValue != kAbsent &&
      Context.LargestImagePixelValue != kAbsent)
    windowOver(Context.SmallestImagePixelValue, Context.LargestImagePixelValue);
  if (unset() && strategy == blwsCalculateFromBitsStored) {
    const int32_t bits = StoredBits(Context, ContainerBits);
    const double span = std::ldexp(1.0, bits);
    const double low = Context.PixelRepresentation == 1 ? -span / 2 : 0.0;
    windowOver(low, low + span - 1);
  }
  if (unset() || (Context.WindowCenter == 0 && Context.WindowWidth == 0))
    WindowFromSamples(Context, S, Row, ContainerBits);
}

// A window the file or the caller gave that cannot be used counts as none.
void DropUnusableWindow(TDicomReadContext& Context) {
  if (!std::isfinite(Context.WindowCenter) || !std::isfinite(Context.WindowWidth) || Context.WindowWidth <= 0) {
    Context.WindowCenter = kDicomUnsetWindow;
    Context.WindowWidth = kDicomUnsetWindow;
  }
}

void CalcWindow16(TDicomReadContext& Context, const TSamples& S) {
  DropUnusableWindow(Context);
  CompleteWindow(Context, S, Row16, 16);
}

void CalcWindow8(TDicomReadContext& Context, const TSamples& S) {
  DropUnusableWindow(Context);
  // 8-bit images by default show their own range, whatever the file says.
  if (BLGlobalSettings()->DICOMWindowingStrategy() == blwsCalculateFromActualPixels) {
    Context.WindowCenter = kDicomUnsetWindow;
    Context.WindowWidth = kDicomUnsetWindow;
  }
  CompleteWindow(Context, S, Row8, 8);
}

// The window's bounds and divisor.
struct TWindowMap {
  double Lo, Hi, Divisor;
};

TWindowMap WindowBounds(const TDicomReadContext& Context) {
  const double c = Context.WindowCenter, w = Context.WindowWidth;
  TWindowMap m;
  m.Lo = TruncClamped((c - 0.5) - (w - 1) / 2);
  m.Hi = TruncClamped((w - 1) / 2 + (c - 0.5));
  m.Divisor = m.Hi - m.Lo;
  if (m.Divisor == 0) m.Divisor = 2;
  return m;
}

template <typename TSample, typename TRead>
void WindowTo(TDicomReadContext& Context, const TSamples& S, TSample* (*Row)(const TSamples&, int32_t), TRead Read,
              int32_t ContainerBits, double Top) {
  const TWindowMap m = WindowBounds(Context);
  const double slope = Slope(Context), intercept = Intercept(Context);
  MapSamples(Context, S, Row, Read, ContainerBits, [&](int32_t Sample) {
    double v = slope * Sample + intercept;
    v = std::isnan(v) ? m.Lo : std::clamp(v, m.Lo, m.Hi);
    return TSample(std::clamp(std::trunc((v - m.Lo) / m.Divisor * Top), 0.0, Top));
  });
  SetRangeAdjusted(Context);
}

// Samples shifted (signed data) and scaled by the slope in place, limited
// to the sample size; then the centre moves into sample units and the
// bitmap's black and white values take the window.
template <typename TSample, typename TRead>
void BlackWhite(TDicomReadContext& Context, const TSamples& S, TSample* (*Row)(const TSamples&, int32_t), TRead Read,
                int32_t ContainerBits, bool Rewrite) {
  const int32_t bits = StoredBits(Context, ContainerBits);
  const double a = std::ldexp(1.0, bits - 1);
  const double slope = Slope(Context), intercept = Intercept(Context);
  const bool isSigned = Context.PixelRepresentation == 1;
  const double top = std::ldexp(1.0, ContainerBits) - 1;
  if (Rewrite) {
    MapSamples(Context, S, Row, Read, ContainerBits, [&](int32_t Sample) {
      double c = Sample;
      if (isSigned) c = c < a ? a + c : c - a;
      return TSample(std::clamp(std::trunc(c * slope), 0.0, top));
    });
    SetRangeAdjusted(Context);
  }
  // Samples now hold slope x (stored + shift): the window's centre, in
  // rescaled units, moves by the shift scaled the same way, less the
  // intercept.
  const double offset = isSigned ? a * slope - intercept : -intercept;
  if (Context.IOParams != nullptr) Context.IOParams->SetDICOM_WindowCenterOffset(offset);
  Context.WindowCenter += offset;
  if (S.Bitmap != nullptr) {
    S.Bitmap->SetBlackValue(Context.WindowCenter - Context.WindowWidth * 0.5);
    S.Bitmap->SetWhiteValue(Context.WindowWidth * 0.5 + Context.WindowCenter - 1);
  }
}

TBLDicomRange RangeMode(const TDicomReadContext& Context) {
  return Context.IOParams != nullptr ? Context.IOParams->DICOM_Range() : bldrAdjust;
}

}  // namespace

int32_t SignedSample16(const TDicomReadContext& Context, uint16_t Sample) { return SignedSample(Context, Sample, 16); }
int32_t SignedSample8(const TDicomReadContext& Context, uint8_t Sample) { return SignedSample(Context, Sample, 8); }

void AdjustRange16(TDicomReadContext& Context) {
  const TSamples s = Samples16(Context);
  if (s.Bitmap == nullptr) return;
  CalcWindow16(Context, s);
  auto read = [&](uint16_t v) { return SignedSample16(Context, v); };
  if (RangeMode(Context) == bldrSetBlackWhite) {
    InvertMonochrome1_16(Context, int32_t(std::ldexp(1.0, StoredBits(Context, 16))) - 1);
    BlackWhite(Context, s, Row16, read, 16, Context.PixelRepresentation == 1 || Slope(Context) != 1);
  } else {
    WindowTo(Context, s, Row16, read, 16, 65535.0);
    InvertMonochrome1_16(Context, 65535);
  }
}

void AdjustRange8(TDicomReadContext& Context) {
  const TSamples s = Samples8(Context);
  if (s.Bitmap == nullptr) return;
  CalcWindow8(Context, s);
  auto read = [&](uint8_t v) { return SignedSample8(Context, v); };
  if (RangeMode(Context) == bldrSetBlackWhite)
    BlackWhite(Context, s, Row8, read, 8, true);
  else
    WindowTo(Context, s, Row8, read, 8, 255.0);
}

void InvertMonochrome1_8(TDicomReadContext& Context) {
  if (Context.PhotometricInterpretation != "MONOCHROME1") return;
  const TSamples s = Samples8(Context);
  if (s.Bitmap == nullptr) return;
  for (int32_t y = 0; y < s.Rows; ++y) {
    uint8_t* row = Row8(s, y);
    for (int64_t x = 0; x < s.PerRow; ++x) row[x] = uint8_t(255 - row[x]);
  }
  SetRangeAdjusted(Context);
}

void InvertMonochrome1_16(TDicomReadContext& Context, int32_t Max) {
  if (Context.PhotometricInterpretation != "MONOCHROME1") return;
  const TSamples s = Samples16(Context);
  if (s.Bitmap == nullptr) return;
  for (int32_t y = 0; y < s.Rows; ++y) {
    uint16_t* row = Row16(s, y);
    // Samples above Max (overlay bits, bad data) end at 0, not wrapped.
    for (int64_t x = 0; x < s.PerRow; ++x) row[x] = uint16_t(std::clamp<int32_t>(Max - row[x], 0, 65535));
  }
  SetRangeAdjusted(Context);
}

void NormalizeFloat32(TDicomReadContext& Context) {
  TBLBitmap* bitmap = Context.Bitmap;
  if (bitmap == nullptr || bitmap->PixelFormat() != bl32f || bitmap->Width() <= 0) return;
  const int32_t width = bitmap->Width();
  const double slope = Slope(Context), intercept = Intercept(Context);
  // Bounds of the rescaled values (they are what gets clamped); values
  // that are no numbers take no part.
  double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
  for (int32_t y = 0; y < bitmap->Height(); ++y) {
    const auto* row = static_cast<const float*>(bitmap->GetScanline(y));
    for (int32_t x = 0; x < width; ++x) {
      const double v = slope * row[x] + intercept;
      if (!std::isfinite(v)) continue;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  if (lowest > highest) lowest = highest = 0;
  double range = highest - lowest;
  if (range == 0) range = 2;
  for (int32_t y = 0; y < bitmap->Height(); ++y) {
    auto* row = static_cast<float*>(bitmap->GetScanline(y));
    for (int32_t x = 0; x < width; ++x) {
      const double v = slope * row[x] + intercept;
      row[x] = std::isnan(v) ? 0.0f : float((std::clamp(v, lowest, highest) - lowest) / range);
    }
  }
  SetRangeAdjusted(Context);
}

void ScaleToBitsStored16(TDicomReadContext& Context) {
  const TSamples s = Samples16(Context);
  if (s.Bitmap == nullptr) return;
  const int32_t bits = StoredBits(Context, 16);
  const int64_t top = (int64_t{1} << bits) - 1;
  const bool isSigned = Context.PixelRepresentation == 1;
  // Signed results stay within what BitsStored can hold.
  const int64_t low = isSigned ? -(int64_t{1} << (bits - 1)) : 0;
  const int64_t high = isSigned ? (int64_t{1} << (bits - 1)) - 1 : top;
  for (int32_t y = 0; y < s.Rows; ++y) {
    uint16_t* row = Row16(s, y);
    for (int64_t x = 0; x < s.PerRow; ++x) {
      const int64_t v = isSigned ? top * int16_t(row[x]) / 16383 : top * row[x] / 65535;
      row[x] = uint16_t(std::clamp(v, low, high));
    }
  }
  SetRangeAdjusted(Context);
}

void ShiftSignedToZero16(TDicomReadContext& Context) {
  const TSamples s = Samples16(Context);
  if (s.Bitmap == nullptr) return;
  int32_t lowest = 0;
  for (int32_t y = 0; y < s.Rows; ++y) {
    const uint16_t* row = Row16(s, y);
    for (int64_t x = 0; x < s.PerRow; ++x) lowest = std::min<int32_t>(lowest, int16_t(row[x]));
  }
  if (lowest == 0) return;
  for (int32_t y = 0; y < s.Rows; ++y) {
    uint16_t* row = Row16(s, y);
    for (int64_t x = 0; x < s.PerRow; ++x) row[x] = uint16_t(int32_t(int16_t(row[x])) - lowest);
  }
  SetRangeAdjusted(Context);
}

void FlipVertical(TBLBitmap& Bitmap) {
  const int32_t height = Bitmap.Height();
  const int64_t length = Bitmap.RowLen();
  if (height < 2 || length <= 0) return;
  // A mapped-row bitmap may keep one row valid at a time: both rows go
  // through buffers of their own.
  std::vector<uint8_t> upper(static_cast<size_t>(length)), lower(upper.size());
  for (int32_t i = 0; i < height / 2; ++i) {
    std::memcpy(upper.data(), Bitmap.GetScanline(i), upper.size());
    std::memcpy(lower.data(), Bitmap.GetScanline(height - 1 - i), lower.size());
    std::memcpy(Bitmap.GetScanline(i), lower.data(), lower.size());
    std::memcpy(Bitmap.GetScanline(height - 1 - i), upper.data(), upper.size());
  }
}

}  // namespace bl
