// Colour reduction to a palette, and the row helpers of the palette
// writers.
//
// TBLQuantizer builds a palette of at most NCol entries for a bitmap and
// then maps any colour to its index. It picks one of four ways:
//   - the exact colours, in order of first appearance, when a bl24RGB image
//     has no more than NCol of them;
//   - the source palette of a bl8p image;
//   - a gray ramp for gray images;
//   - otherwise NeuQuant (a self-organising map) or a box quantizer that
//     splits the 32 x 32 x 32 colour histogram by variance, as the
//     settings' ColorReductionAlgorithm and ColorReductionQuality say.
// Everything is built by the constructor; afterwards the quantizer is only
// read, so GetRGBIndex may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "bitmap/bitmap.h"

namespace bl {

class TBLQuantizer : public vcl::TObject {
public:
  // Builds the palette into ColorMap. NCol is limited to the entries
  // ColorMap has (and NeuQuant and the box quantizer make at most 256);
  // NCol below 1 makes no palette. ColorMap entries beyond
  // those the chosen way makes stay as they were. The gray test (is every
  // pixel, or palette entry, R = G = B?) is skipped with SkipGrayTest.
  TBLQuantizer(TBLBitmap& SrcBitmap, std::span<TRGB> ColorMap, int32_t NCol, bool SkipGrayTest);
  ~TBLQuantizer() override;
  TBLQuantizer(const TBLQuantizer&) = delete;
  TBLQuantizer& operator=(const TBLQuantizer&) = delete;

  // The palette index for Color. -1 for a colour outside an exact palette;
  // the source palette's length for a colour outside a bl8p source's
  // palette; 0 when no palette was made (a source format the quantizer
  // does not reduce).
  int32_t GetRGBIndex(TRGB Color) const;

  // The source was found to be gray.
  bool GrayScale() const { return fGrayScale; }
  // Entries of the exact palette when one was made, else NCol.
  int32_t FoundColors() const { return fFoundColors; }
  // 0 NeuQuant, 1 box quantizer, -1 when neither built the palette.
  int32_t Method() const;

private:
  struct TNeuQuant;
  struct TBoxQuantizer;
  enum TKind : uint8_t { qkNone, qkExact, qkSourcePalette, qkGrayRamp, qkNeuQuant, qkBox };

  void BuildExactPalette(TBLBitmap& Source, std::span<TRGB> ColorMap);

  TKind fKind = qkNone;
  bool fGrayScale = false;
  int32_t fNCol = 0;
  int32_t fFoundColors = 0;
  // Exact palette: colour (R shl 16 or G shl 8 or B) to its first index.
  std::unordered_map<uint32_t, int32_t> fExact;
  // A bl8p source's palette, searched first entry first.
  std::vector<TRGB> fSourcePalette;
  std::unique_ptr<TNeuQuant> fNeuQuant;
  std::unique_ptr<TBoxQuantizer> fBox;
};

// The first palette entry nearest to Color (R shl 16 or G shl 8 or B) by
// city-block distance; 0 when every entry lies 1000 or more away. Count is
// limited to the entries Palette has.
int32_t NearestPaletteIndex(std::span<const TRGB> Palette, int32_t Count, uint32_t Color);

// Converts Width pixels between 1-, 4-, 8-, 24- and 32-bit layouts (1-bit
// most significant bit first, 4-bit high nibble first, 24-bit B, G, R,
// 32-bit B, G, R, x):
//   1 -> 1, 4, 8, 24;  4 -> 4, 8, 24;  8 -> 1, 8, 24;  24 -> 4, 8, 24;
//   32 -> 24.
// Indexes become Palette entries (black for an index beyond Palette);
// colours become Quantizer->GetRGBIndex (0 without a quantizer); 8 -> 1
// sets the bit of every non-zero byte. Packed
// destinations are written whole, so Dest need not be cleared. Other pairs
// write nothing. Returns the bytes of Width pixels of DestBits: (Width + 7)
// div 8, (Width + 1) div 2, Width or Width * 3, else 0.
int32_t ConvertRowBitDepth(const void* Source, void* Dest, int32_t SourceBits, const TBLQuantizer* Quantizer,
                           std::span<const TRGB> Palette, int32_t Width, int32_t DestBits);

}  // namespace bl
