// The run-time's metafile graphic: the bytes of a WMF or EMF file kept as
// loaded, its size from its own header, drawn onto a canvas by playing its
// records aliased, as the system's device contexts draw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"

namespace vcl {

class TMetafile : public TGraphic {
public:
  // Files larger than this are refused: no real metafile comes near it.
  static constexpr int64_t kMaxSize = int64_t{256} << 20;

  // The drawing size in pixels: the metafile's own until set otherwise.
  int32_t Width() const override { return fWidth; }
  int32_t Height() const override { return fHeight; }
  void SetWidth(int32_t Value) override;
  void SetHeight(int32_t Value) override;
  bool Empty() const override { return fData.empty() || fWidth == 0 || fHeight == 0; }

  // An EMF (true) or a WMF, as loaded.
  bool Enhanced() const { return fEnhanced; }
  // A flag callers keep; untouched pixels stay as they were either way.
  bool Transparent() const { return fTransparent; }
  void SetTransparent(bool Value) { fTransparent = Value; }
  const std::vector<uint8_t>& Data() const { return fData; }

  // Both raise EInvalidGraphic for a file that cannot be read, that is too
  // large, or that holds no WMF or EMF; the metafile is then unchanged.
  void LoadFromFile(const std::string& FileName);
  void LoadFromStream(TStream& Stream);
  void Clear();

protected:
  // Plays the records so that the picture fills Rect, aliased; what lies
  // outside Rect and what the records do not draw stay as they were, and
  // so does a 32-bit pixel's fourth byte.
  void Draw(TCanvas& ACanvas, const TRect& Rect) override;

private:
  void Assign(std::vector<uint8_t> Data);
  std::vector<uint8_t> fData;
  int32_t fWidth = 0;
  int32_t fHeight = 0;
  bool fEnhanced = false;
  bool fTransparent = false;
};

}  // namespace vcl
