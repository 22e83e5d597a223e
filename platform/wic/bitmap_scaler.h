// The bitmap scaler of the imaging component: scales an image of 1 to 4
// channels (8-bit, 16-bit or float samples) to a new size with one of five
// interpolation modes. Ours, since this system has no imaging component:
//   0 nearest neighbour: the source pixel under the destination pixel's centre;
//   1 linear: bilinear interpolation between the two nearest centres per axis;
//   2 cubic: Catmull-Rom interpolation over four centres per axis;
//   3 Fant: the mean of the source area the destination pixel covers;
//   4 high-quality cubic: Catmull-Rom widened by the shrink factor, so a
//     shrink averages instead of skipping.
// Pixel centres are aligned ((i + 0.5) * S / D - 0.5); edges repeat the
// last pixel. Samples are rounded and clamped into their range (0..1 for
// float).
//
// Rows are pulled from and pushed to the caller one at a time, so the
// scaler needs no whole copy of either image.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace wic {

enum WICBitmapInterpolationMode : uint32_t {
  WICBitmapInterpolationModeNearestNeighbor = 0,
  WICBitmapInterpolationModeLinear = 1,
  WICBitmapInterpolationModeCubic = 2,
  WICBitmapInterpolationModeFant = 3,
  WICBitmapInterpolationModeHighQualityCubic = 4
};

enum class TSampleType : uint8_t { UInt8, UInt16, Float32 };

struct TScalerFormat {
  TSampleType Type = TSampleType::UInt8;
  int32_t Channels = 1;
};

// Row Row of the source (top row 0), Width pixels of the scaler's format;
// the pointer is used before the next call.
using TRowSource = std::function<const void*(int32_t Row)>;
// Row Row of the result, DstWidth pixels.
using TRowSink = std::function<void(int32_t Row, const void* Pixels)>;
using TScaleProgress = std::function<void(int32_t Percent)>;

class TBitmapScaler {
public:
  // False (and nothing kept) for a size below 1, channels outside 1..4 or
  // a mode outside 0..4.
  bool Initialize(int32_t SrcWidth, int32_t SrcHeight, TScalerFormat Format, int32_t DstWidth, int32_t DstHeight,
                  uint32_t Mode);
  // Writes every destination row, top to bottom. Alpha, when set, gives a
  // row of SrcWidth opacity bytes (0..255) per source row: colours are then
  // averaged weighted by opacity (a destination pixel over transparent
  // pixels only takes their plain mean). False before Initialize.
  bool Scale(const TRowSource& Source, const TRowSource& Alpha, const TRowSink& Sink,
             const TScaleProgress& Progress) const;

  int32_t DstWidth() const { return fDstWidth; }
  int32_t DstHeight() const { return fDstHeight; }

  // The weights of one axis, exposed for tests: destination pixel i reads
  // Count[i] source pixels from Index[Offset[i]] on, weights summing to 1.
  struct TAxis {
    std::vector<int32_t> Offset;
    std::vector<int32_t> Count;
    std::vector<int32_t> Index;
    std::vector<float> Weight;
  };
  static TAxis BuildAxis(int32_t S, int32_t D, uint32_t Mode);

private:
  bool fReady = false;
  int32_t fSrcWidth = 0;
  int32_t fSrcHeight = 0;
  int32_t fDstWidth = 0;
  int32_t fDstHeight = 0;
  TScalerFormat fFormat;
  uint32_t fMode = 0;
};

}  // namespace wic
