#include "io/gif_compose.h"

#include <algorithm>
#include <cstring>

#include "bitmap/mask.h"
#include "foundation/colors.h"
#include "foundation/probe_io.h"

namespace bl {

std::unique_ptr<TBLBitmap> NewMemoryBitmap() {
  auto bitmap = std::make_unique<TBLBitmap>();
  bitmap->SetLocation(blMemory);
  return bitmap;
}

namespace {

std::unique_ptr<TBLBitmap> CopyOf(const TBLBitmap* Source) {
  if (Source == nullptr) return nullptr;
  auto copy = NewMemoryBitmap();
  copy->Assign(const_cast<TBLBitmap*>(Source));
  return copy;
}

double ColorValue(TRGB Color) { return static_cast<double>(RGBToColor(Color)); }

// LZW gives at most about 2,730 pixels per byte, of 3 bytes each here.
constexpr int64_t kCanvasBytesPerDataByte = 2731 * 3;

// The canvas at least Width x Height, the old content at the top left, new
// pixels in the background colour and opaque. A canvas made for a first
// frame with a transparent index starts transparent: what that frame leaves
// uncovered or transparent was never painted.
bool GrowCanvas(TGIFComposition& State, int32_t Width, int32_t Height, const TGIFFramePlacement& Placement) {
  if (Width < 1 || Height < 1) return true;
  const TRGB Background = Placement.Background;
  TBLBitmap* canvas = State.Canvas.get();
  const bool empty = canvas == nullptr || canvas->IsEmpty();
  // The size it would get: a screen one frame makes wide and another tall
  // may be far more than the file can back.
  const int32_t newWidth = empty ? Width : std::max(Width, canvas->Width());
  const int32_t newHeight = empty ? Height : std::max(Height, canvas->Height());
  if (!ImageSizeBacked(newWidth, newHeight, bl24RGB, Placement.DataBytes, kCanvasBytesPerDataByte)) return false;
  if (empty) {
    if (!State.Canvas) State.Canvas = NewMemoryBitmap();
    if (!State.Canvas->Allocate(Width, Height, bl24RGB, ColorValue(Background), 255)) return false;
    const bool clear = State.Index < 0 && Placement.Transparent;
    State.Canvas->AlphaChannel()->Fill(clear ? 0 : 255);
    if (clear) State.Canvas->AlphaChannel()->SetFull(false);
    return true;
  }
  if (canvas->PixelFormat() != bl24RGB) canvas->SetPixelFormat(bl24RGB);
  if (canvas->Width() >= Width && canvas->Height() >= Height) return true;
  canvas->Resize(newWidth, newHeight, ColorValue(Background), 255, blhLeft, blvTop);
  return canvas->Width() >= Width && canvas->Height() >= Height;
}

uint8_t MaskValue(const TBLMask& Mask, const uint8_t* Row, int32_t x) {
  if (Mask.BitsPerPixel() == 8) return Row[x];
  return (Row[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
}

// Frame (bl24RGB) over the canvas at X, Y, clipped to it.
void DrawFrame(TBLBitmap& Canvas, TBLBitmap& Frame, const TBLMask* Mask, int32_t X, int32_t Y) {
  const int32_t x0 = std::max(0, X), y0 = std::max(0, Y);
  const int32_t x1 = std::min<int64_t>(Canvas.Width(), int64_t{X} + Frame.Width());
  const int32_t y1 = std::min<int64_t>(Canvas.Height(), int64_t{Y} + Frame.Height());
  if (x0 >= x1 || y0 >= y1) return;
  // A mask of another size than the frame fits no pixel: the frame is opaque.
  if (Mask != nullptr && (Mask->Width() != Frame.Width() || Mask->Height() != Frame.Height() ||
                          (Mask->BitsPerPixel() != 1 && Mask->BitsPerPixel() != 8)))
    Mask = nullptr;
  TBLBitmap* alpha = Canvas.AlphaChannel();
  for (int32_t y = y0; y < y1; ++y) {
    const auto* src = static_cast<const TRGB*>(Frame.GetScanline(y - Y)) + (x0 - X);
    auto* dst = static_cast<TRGB*>(Canvas.GetScanline(y)) + x0;
    auto* dstAlpha = static_cast<uint8_t*>(alpha->GetScanline(y)) + x0;
    const int32_t n = x1 - x0;
    if (Mask == nullptr) {
      std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(TRGB));
      std::memset(dstAlpha, 255, static_cast<size_t>(n));
      continue;
    }
    const uint8_t* maskRow = const_cast<TBLMask*>(Mask)->GetScanline(y - Y);
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t a = MaskValue(*Mask, maskRow, x0 - X + i);
      if (a == 0) continue;
      if (a == 255) {
        dst[i] = src[i];
      } else {
        auto mix = [a](uint8_t s, uint8_t d) { return static_cast<uint8_t>((s * a + d * (255 - a) + 127) / 255); };
        dst[i].r = mix(src[i].r, dst[i].r);
        dst[i].g = mix(src[i].g, dst[i].g);
        dst[i].b = mix(src[i].b, dst[i].b);
      }
      dstAlpha[i] = std::max(dstAlpha[i], a);
    }
  }
  alpha->SetFull(false);
}

}  // namespace

TGIFComposition TGIFComposition::Clone() const {
  TGIFComposition copy;
  copy.Canvas = CopyOf(Canvas.get());
  copy.Restore = CopyOf(Restore.get());
  copy.Index = Index;
  copy.Pending = Pending;
  copy.PendingX = PendingX;
  copy.PendingY = PendingY;
  copy.PendingWidth = PendingWidth;
  copy.PendingHeight = PendingHeight;
  copy.MaxFormat = MaxFormat;
  return copy;
}

bool ComposeGIFFrame(TGIFComposition& State, TBLBitmap& Frame, const TBLMask* Mask, int32_t FrameIndex,
                     const TGIFFramePlacement& Placement) {
  const TBLPixelFormat format = Frame.PixelFormat();
  if (State.Index < 0 || format > State.MaxFormat) State.MaxFormat = format;

  // The previous frame's disposal first: the snapshot below must see the
  // canvas as the next frame would have seen it without this one.
  if (State.Pending == ioGIF_RestorePrev && State.Restore != nullptr) {
    State.Canvas = CopyOf(State.Restore.get());
  } else if (State.Pending == ioGIF_DrawBackground && State.Canvas != nullptr && !State.Canvas->IsEmpty() &&
             State.PendingWidth > 0 && State.PendingHeight > 0) {
    const int32_t x1 = State.PendingX, y1 = State.PendingY;
    const int32_t x2 = static_cast<int32_t>(std::min<int64_t>(int64_t{x1} + State.PendingWidth - 1, INT32_MAX));
    const int32_t y2 = static_cast<int32_t>(std::min<int64_t>(int64_t{y1} + State.PendingHeight - 1, INT32_MAX));
    State.Canvas->FillRect(x1, y1, x2, y2, ColorValue(Placement.Background));
    State.Canvas->AlphaFillRect(x1, y1, x2, y2, 0, false);
  }
  State.Pending = ioGIF_None;

  const int32_t fullWidth = std::max(Placement.ScreenWidth, Frame.Width());
  const int32_t fullHeight = std::max(Placement.ScreenHeight, Frame.Height());
  int32_t width = fullWidth, height = fullHeight;
  if (Placement.BoundToFrames) {
    width = static_cast<int32_t>(std::min<int64_t>(fullWidth, int64_t{Placement.X} + Frame.Width()));
    height = static_cast<int32_t>(std::min<int64_t>(fullHeight, int64_t{Placement.Y} + Frame.Height()));
    if (Frame.IsEmpty()) width = height = 0;
  }
  if (!GrowCanvas(State, width, height, Placement)) return false;

  if (Placement.Action == ioGIF_RestorePrev) State.Restore = CopyOf(State.Canvas.get());

  if (!Frame.IsEmpty() && State.Canvas != nullptr && !State.Canvas->IsEmpty()) {
    if (Frame.PixelFormat() != bl24RGB) Frame.SetPixelFormat(bl24RGB);
    DrawFrame(*State.Canvas, Frame, Mask, Placement.X, Placement.Y);
  }

  State.Index = FrameIndex;
  State.Pending = Placement.Action;
  State.PendingX = Placement.X;
  State.PendingY = Placement.Y;
  State.PendingWidth = Frame.Width();
  State.PendingHeight = Frame.Height();
  return true;
}

}  // namespace bl
