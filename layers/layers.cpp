#include "layers/layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/resample.h"
#include "foundation/blend_modes.h"

namespace layers {

namespace {

// Installed once by the SVG format, from a static initializer of another
// source: built on first use, so that the order in which sources are
// initialised cannot wipe an installation made before this one. Read on
// every call, so guarded (the mutex is constant-initialised).
std::mutex gSVGFormsLock;
TLayerSVGForms& SVGForms() {
  static TLayerSVGForms forms;
  return forms;
}

[[noreturn]] void RaiseNoSVGForms() { throw bl::EBLException("SVG layer forms are not available"); }

}  // namespace

void SetLayerSVGForms(TLayerSVGForms Forms) {
  std::lock_guard<std::mutex> lock(gSVGFormsLock);
  SVGForms() = std::move(Forms);
}

std::string TBLLayer::AsSVG() const {
  std::function<std::string(const TBLLayer&)> write;
  {
    std::lock_guard<std::mutex> lock(gSVGFormsLock);
    write = SVGForms().Write;
  }
  if (!write) RaiseNoSVGForms();
  return write(*this);
}

void TBLLayer::SetAsSVG(const std::string& Value) {
  if (Value.empty()) return;
  std::function<void(TBLLayer&, const std::string&)> read;
  {
    std::lock_guard<std::mutex> lock(gSVGFormsLock);
    read = SVGForms().Read;
  }
  if (!read) RaiseNoSVGForms();
  read(*this, Value);
}

void TBLLayer::SetRotate(double Value) { fRotate = std::isfinite(Value) ? Value : 0; }

void TBLLayer::AssignSettings(const TBLLayer& Source) {
  fPosX = Source.fPosX;
  fPosY = Source.fPosY;
  fWidth = Source.Width();
  fHeight = Source.Height();
  fOpacity = Source.fOpacity;
  fOperation = Source.fOperation;
  fVisible = Source.fVisible;
  fCropped = Source.fCropped;
  fIsMask = Source.fIsMask;
  fSelected = Source.fSelected;
  fUseResampleFilter = Source.fUseResampleFilter;
  fResampleFilter = Source.fResampleFilter;
  fName = Source.fName;
  fTransparency = Source.fTransparency;
  fRotate = Source.fRotate;
  fHint = Source.fHint;
  fURL = Source.fURL;
  fBorderColor = Source.fBorderColor;
  fBorderWidth = Source.fBorderWidth;
  fFillColor = Source.fFillColor;
}

TBLImageLayer::TBLImageLayer() : fBitmap(std::make_unique<bl::TBLBitmap>()) {}

TBLImageLayer::~TBLImageLayer() = default;

int32_t TBLImageLayer::Width() const { return fSizeSet ? TBLLayer::Width() : fBitmap->Width(); }

void TBLImageLayer::SetWidth(int32_t Value) {
  if (!fSizeSet) TBLLayer::SetHeight(fBitmap->Height());
  fSizeSet = true;
  TBLLayer::SetWidth(Value);
}

int32_t TBLImageLayer::Height() const { return fSizeSet ? TBLLayer::Height() : fBitmap->Height(); }

void TBLImageLayer::SetHeight(int32_t Value) {
  if (!fSizeSet) TBLLayer::SetWidth(fBitmap->Width());
  fSizeSet = true;
  TBLLayer::SetHeight(Value);
}

std::unique_ptr<TBLImageLayer> TBLImageLayer::RasterizeToImageLayer() const {
  auto copy = std::make_unique<TBLImageLayer>();
  copy->Bitmap().Assign(fBitmap.get());
  copy->AssignSettings(*this);
  copy->fSizeSet = fSizeSet;
  return copy;
}

std::unique_ptr<TBLLayer> NewLayer(TBLLayerKind Kind) {
  switch (Kind) {
    case bllkImage: return std::make_unique<TBLImageLayer>();
    case bllkShape: return std::make_unique<TBLShapeLayer>();
    case bllkLine: return std::make_unique<TBLLineLayer>();
    case bllkPolyline: return std::make_unique<TBLPolylineLayer>();
    case bllkAngle: return std::make_unique<TBLAngleLayer>();
    case bllkText: return std::make_unique<TBLTextLayer>();
  }
  return nullptr;
}

TBLImageLayer* TBLLayerList::ImageLayer(int32_t Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return dynamic_cast<TBLImageLayer*>(fItems[static_cast<size_t>(Index)].get());
}

TBLLayer& TBLLayerList::Add(std::unique_ptr<TBLLayer> Layer) {
  fItems.push_back(std::move(Layer));
  return *fItems.back();
}

TBLLayer& TBLLayerList::Insert(int32_t Index, std::unique_ptr<TBLLayer> Layer) {
  return **fItems.insert(fItems.begin() + Index, std::move(Layer));
}

void TBLLayerList::Delete(int32_t Index) { fItems.erase(fItems.begin() + Index); }

std::unique_ptr<TBLLayer> TBLLayerList::Extract(int32_t Index) {
  std::unique_ptr<TBLLayer> layer = std::move(fItems[static_cast<size_t>(Index)]);
  fItems.erase(fItems.begin() + Index);
  return layer;
}


// ---- The merge ---------------------------------------------------------------

namespace {

// A layer's pixels brought to its shown size and to the format the merge
// reads (bl24RGB for layers, bl8g for masks). Copies are made only where the
// layer's own bitmap does not fit; the caller's bitmaps are only read.
struct TPixels {
  std::unique_ptr<TBLImageLayer> Rasterized;
  std::unique_ptr<bl::TBLBitmap> Copy;
  bl::TBLBitmap* Bitmap = nullptr;
  bl::TBLBitmap* Alpha = nullptr;
  int32_t X = 0, Y = 0, W = 0, H = 0;
};

// False when the layer has nothing to show. Raises on lack of memory.
bool PreparePixels(TBLLayer& Layer, bl::TBLPixelFormat Format, TPixels& Out) {
  TBLImageLayer* image = Layer.Kind() == bllkImage ? dynamic_cast<TBLImageLayer*>(&Layer) : nullptr;
  if (image == nullptr) {
    Out.Rasterized = Layer.RasterizeToImageLayer();
    image = Out.Rasterized.get();
    if (image == nullptr) return false;
  }
  bl::TBLBitmap* bmp = &image->Bitmap();
  const int32_t w = image->Width(), h = image->Height();
  if (w <= 0 || h <= 0 || bmp->IsEmpty() || bmp->PixelFormat() == bl::blNull) return false;
  if (bmp->PixelFormat() != Format) {
    // Also moves alpha kept in the fourth byte of bl32RGB into a channel.
    Out.Copy = bl::ConvertedCopy(*bmp, Format);
    bmp = Out.Copy.get();
  }
  if (w != bmp->Width() || h != bmp->Height()) {
    auto sized = std::make_unique<bl::TBLBitmap>();
    if (!sized->Allocate(w, h, Format, bl::blNoFill, 255)) throw std::bad_alloc();
    const bl::TResampleFilter filter = Layer.UseResampleFilter() ? Layer.ResampleFilter() : bl::rfNone;
    bl::ResampleToBitmap(bmp, sized.get(), filter, nullptr, bl::TBLProgressEvent());
    if (sized->PixelFormat() != Format) bl::ConvertPixelFormatInPlace(*sized, Format);
    Out.Copy = std::move(sized);
    bmp = Out.Copy.get();
  }
  Out.Bitmap = bmp;
  bl::TBLBitmap* alpha = bmp->AlphaChannelOpt();
  // A channel of another size than its image cannot be trusted row for row.
  if (alpha != nullptr && alpha->Width() == w && alpha->Height() == h && alpha->PixelFormat() == bl::bl8g)
    Out.Alpha = alpha;
  Out.X = image->PosX();
  Out.Y = image->PosY();
  Out.W = w;
  Out.H = h;
  return true;
}

struct TDrawLayer {
  TPixels Pixels;
  TPixels Mask;
  bool HasMask = false;
  float Opacity = 1;
  bl::TBLRenderOperation Operation = bl::bllNormal;
};

inline uint8_t ToByte(float v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

bool ReadsFromManyThreads(const bl::TBLBitmap* Bitmap) {
  return Bitmap == nullptr || (Bitmap->Location() == bl::blMemory && !Bitmap->IsVirtual());
}

// Columns X0..X1-1 of canvas rows Y0..Y1-1 of one layer, already clipped to
// the canvas and the layer.
void DrawRows(const TDrawLayer& L, bl::TBLBitmap& Target, bl::TBLBitmap& TargetAlpha, int32_t X0, int32_t X1,
              int32_t Y0, int32_t Y1) {
  const TPixels& p = L.Pixels;
  const TPixels& m = L.Mask;
  const bl::TBLBlendProc proc = bl::BlendProc(L.Operation);
  const bool normal = L.Operation == bl::bllNormal;
  constexpr float kInv255 = 1.0f / 255.0f;
  const float opacity = L.Opacity * kInv255 * kInv255;
  // The columns where the mask covers the canvas row.
  const int64_t mx0 = L.HasMask ? std::max<int64_t>(X0, m.X) : 0;
  const int64_t mx1 = L.HasMask ? std::min<int64_t>(X1, static_cast<int64_t>(m.X) + m.W) : 0;
  for (int32_t y = Y0; y < Y1; ++y) {
    auto* dst = static_cast<bl::TRGB*>(Target.GetScanline(y));
    auto* dstA = static_cast<uint8_t*>(TargetAlpha.GetScanline(y));
    const auto* src = static_cast<const bl::TRGB*>(p.Bitmap->GetScanline(y - p.Y));
    const uint8_t* srcA = p.Alpha ? static_cast<const uint8_t*>(p.Alpha->GetScanline(y - p.Y)) : nullptr;
    const uint8_t* mask = nullptr;
    if (L.HasMask && y >= m.Y && static_cast<int64_t>(y) < static_cast<int64_t>(m.Y) + m.H && mx0 < mx1)
      mask = static_cast<const uint8_t*>(m.Bitmap->GetScanline(y - m.Y));
    if (dst == nullptr || dstA == nullptr || src == nullptr) continue;
    if (normal && L.Opacity >= 1 && srcA == nullptr && mask == nullptr) {
      // An opaque layer covers what lies below, transparent or not.
      const auto n = static_cast<size_t>(X1 - X0);
      std::memcpy(dst + X0, src + (static_cast<int64_t>(X0) - p.X), n * sizeof(bl::TRGB));
      std::memset(dstA + X0, 255, n);
      continue;
    }
    for (int32_t x = X0; x < X1; ++x) {
      // Both differences stay below the layer's (the mask's) width.
      const int64_t sx = static_cast<int64_t>(x) - p.X;
      const uint32_t as = srcA ? srcA[sx] : 255;
      const uint32_t ms = mask && x >= mx0 && x < mx1 ? mask[static_cast<int64_t>(x) - m.X] : 255;
      const uint32_t w = as * ms;
      if (w == 0) continue;
      const float a = opacity * static_cast<float>(w);
      if (!(a > 0)) continue;
      const bl::TRGB& s = src[sx];
      bl::TRGB& d = dst[x];
      bl::TRGB b = d;
      if (normal)
        b = s;
      else
        proc(s, b, y);
      const uint8_t ab8 = dstA[x];
      if (ab8 == 255) {
        // Over an opaque canvas the colour only mixes.
        if (w == 65025 && L.Opacity >= 1) {
          d = b;
        } else {
          const float k = 1 - a;
          d.r = ToByte(a * b.r + k * d.r);
          d.g = ToByte(a * b.g + k * d.g);
          d.b = ToByte(a * b.b + k * d.b);
        }
        continue;
      }
      // Where the canvas is (partly) transparent the layer's own colour
      // shows through the blend in proportion.
      const float ab = ab8 * kInv255;
      const float ao = a + ab * (1 - a);
      const float under = ab * (1 - a) / ao;
      const float over = a / ao;
      const float mixS = 1 - ab;
      auto channel = [&](uint8_t cs, uint8_t bb, uint8_t cb) {
        return ToByte(over * (mixS * cs + ab * bb) + under * cb);
      };
      d.r = channel(s.r, b.r, d.r);
      d.g = channel(s.g, b.g, d.g);
      d.b = channel(s.b, b.b, d.b);
      dstA[x] = ToByte(ao * 255);
    }
  }
}

void DrawLayer(const TDrawLayer& L, bl::TBLBitmap& Target, bl::TBLBitmap& TargetAlpha) {
  const TPixels& p = L.Pixels;
  const int32_t x0 = static_cast<int32_t>(std::max<int64_t>(0, p.X));
  const int32_t y0 = static_cast<int32_t>(std::max<int64_t>(0, p.Y));
  const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(Target.Width(), static_cast<int64_t>(p.X) + p.W));
  const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(Target.Height(), static_cast<int64_t>(p.Y) + p.H));
  if (x0 >= x1 || y0 >= y1) return;
  // Rows are independent; memory rows may be read and written from several
  // threads at once, file rows may not.
  const int64_t work = static_cast<int64_t>(x1 - x0) * (y1 - y0);
  unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  if (work < (1 << 20) || !ReadsFromManyThreads(&Target) || !ReadsFromManyThreads(&TargetAlpha) ||
      !ReadsFromManyThreads(p.Bitmap) || !ReadsFromManyThreads(p.Alpha) ||
      (L.HasMask && !ReadsFromManyThreads(L.Mask.Bitmap)))
    threads = 1;
  if (threads == 1) {
    DrawRows(L, Target, TargetAlpha, x0, x1, y0, y1);
    return;
  }
  std::vector<std::thread> pool;
  const int32_t rows = y1 - y0;
  try {
    for (unsigned t = 1; t < threads; ++t) {
      const int32_t a = y0 + static_cast<int32_t>(static_cast<int64_t>(rows) * t / threads);
      const int32_t b = y0 + static_cast<int32_t>(static_cast<int64_t>(rows) * (t + 1) / threads);
      pool.emplace_back([&L, &Target, &TargetAlpha, x0, x1, a, b] { DrawRows(L, Target, TargetAlpha, x0, x1, a, b); });
    }
  } catch (const std::system_error&) {
    // Fewer threads than wished: the rows of those not started are drawn below.
  }
  const int32_t firstEnd = y0 + static_cast<int32_t>(static_cast<int64_t>(rows) / threads);
  DrawRows(L, Target, TargetAlpha, x0, x1, y0, firstEnd);
  const unsigned started = static_cast<unsigned>(pool.size()) + 1;
  if (started < threads)
    DrawRows(L, Target, TargetAlpha, x0, x1, y0 + static_cast<int32_t>(static_cast<int64_t>(rows) * started / threads),
             y1);
  for (auto& t : pool) t.join();
}

// Whether an image layer's rectangle meets the canvas at all; layers wholly
// off it need no conversion.
bool Overlaps(const TBLLayer& Layer, const bl::TBLBitmap& Target) {
  const int64_t x = Layer.PosX(), y = Layer.PosY();
  return x < Target.Width() && y < Target.Height() && x + Layer.Width() > 0 && y + Layer.Height() > 0;
}

}  // namespace

bool MergeLayers(const TBLLayerList& Layers, bl::TBLBitmap& Target) {
  try {
    // Everything that may fail for memory is made before the target is
    // touched, so that a failed merge leaves it as it was.
    std::vector<TDrawLayer> draw;
    for (int32_t i = 0; i < Layers.Count(); ++i) {
      TBLLayer& layer = Layers.Items(i);
      if (layer.IsMask() || !layer.Visible()) continue;
      if (layer.Kind() == bllkImage && !Overlaps(layer, Target)) continue;
      TDrawLayer d;
      if (!PreparePixels(layer, bl::bl24RGB, d.Pixels)) continue;
      // A mask belongs to the layer right before it, shown or not.
      if (i + 1 < Layers.Count() && Layers.Items(i + 1).IsMask())
        d.HasMask = PreparePixels(Layers.Items(i + 1), bl::bl8g, d.Mask);
      // A rasterised vector layer carries its effective opacity already.
      d.Opacity = static_cast<float>(d.Pixels.Rasterized ? d.Pixels.Rasterized->EffectiveOpacity()
                                                          : layer.EffectiveOpacity());
      d.Operation = layer.Operation();
      if (d.Opacity <= 0) continue;
      draw.push_back(std::move(d));
    }
    if (Target.IsEmpty() || Target.PixelFormat() == bl::blNull) return true;
    if (Target.PixelFormat() != bl::bl24RGB) bl::ConvertPixelFormatInPlace(Target, bl::bl24RGB);
    bl::TBLBitmap* alpha = Target.AlphaChannel();
    if (alpha == nullptr) return false;
    if (alpha->Width() != Target.Width() || alpha->Height() != Target.Height() || alpha->PixelFormat() != bl::bl8g) {
      Target.SyncAlphaChannel(false, false);
      alpha = Target.AlphaChannelOpt();
      if (alpha == nullptr) return false;
    }
    for (const TDrawLayer& d : draw) DrawLayer(d, Target, *alpha);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const vcl::Exception&) {
    return false;
  }
}

}  // namespace layers
