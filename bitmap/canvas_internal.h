// Helpers shared by the canvas's source files; not for other modules.
#pragma once

#include <cstdint>

#include "platform/gdiplus/gdiplus.h"

namespace bl::canvas_detail {

// "Error creating GDI+ object (#Number)".
[[noreturn]] void RaiseGdiPlusObject(int32_t Number);
// Round (halves to even), Trunc and Ceil clamped to 32 bits; NaN gives 0.
int32_t RoundInt(double v);
int32_t TruncInt(double v);
int32_t CeilInt(double v);

// Owners of the interface's short-lived objects.
struct TPathHolder {
  gdiplus::GpPath* Path = nullptr;
  TPathHolder() = default;
  explicit TPathHolder(gdiplus::GpFillMode Mode) { gdiplus::GdipCreatePath(Mode, &Path); }
  ~TPathHolder() {
    if (Path != nullptr) gdiplus::GdipDeletePath(Path);
  }
  TPathHolder(const TPathHolder&) = delete;
  TPathHolder& operator=(const TPathHolder&) = delete;
};

struct TBrushHolder {
  gdiplus::GpBrush* Brush = nullptr;
  TBrushHolder() = default;
  ~TBrushHolder() {
    if (Brush != nullptr) gdiplus::GdipDeleteBrush(Brush);
  }
  TBrushHolder(const TBrushHolder&) = delete;
  TBrushHolder& operator=(const TBrushHolder&) = delete;
};

struct TPenHolder {
  gdiplus::GpPen* Pen = nullptr;
  TPenHolder() = default;
  ~TPenHolder() {
    if (Pen != nullptr) gdiplus::GdipDeletePen(Pen);
  }
  TPenHolder(const TPenHolder&) = delete;
  TPenHolder& operator=(const TPenHolder&) = delete;
};

struct TImageHolder {
  gdiplus::GpImage* Image = nullptr;
  TImageHolder() = default;
  ~TImageHolder() {
    if (Image != nullptr) gdiplus::GdipDisposeImage(Image);
  }
  TImageHolder(const TImageHolder&) = delete;
  TImageHolder& operator=(const TImageHolder&) = delete;
};

}  // namespace bl::canvas_detail
