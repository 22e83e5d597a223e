#include "bitmap/blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bitmap/bitmap.h"

namespace bl {

namespace {

// Normalised weights in 16.16 fixed point, summing to exactly 65536 so a
// flat area stays flat.
std::vector<int32_t> GaussianKernel(double Sigma, int32_t& Reach) {
  Reach = std::max<int32_t>(1, static_cast<int32_t>(std::ceil(3 * Sigma)));
  std::vector<double> w(static_cast<size_t>(2 * Reach + 1));
  double sum = 0;
  for (int32_t i = -Reach; i <= Reach; ++i) {
    w[static_cast<size_t>(i + Reach)] = std::exp(-(double(i) * i) / (2 * Sigma * Sigma));
    sum += w[static_cast<size_t>(i + Reach)];
  }
  std::vector<int32_t> k(w.size());
  int32_t total = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    k[i] = static_cast<int32_t>(std::lround(w[i] / sum * 65536));
    total += k[i];
  }
  k[static_cast<size_t>(Reach)] += 65536 - total;
  return k;
}

// One pass over n samples at Src with stride Step, into Dst (same stride).
void BlurLine(const uint8_t* Src, uint8_t* Dst, int64_t Step, int32_t n, const std::vector<int32_t>& k,
              int32_t Reach) {
  for (int32_t i = 0; i < n; ++i) {
    int64_t acc = 0;
    for (int32_t j = -Reach; j <= Reach; ++j) {
      const int32_t p = std::clamp(i + j, 0, n - 1);
      acc += int64_t(k[static_cast<size_t>(j + Reach)]) * Src[p * Step];
    }
    Dst[i * Step] = static_cast<uint8_t>(std::clamp<int64_t>((acc + 32768) >> 16, 0, 255));
  }
}

}  // namespace

void GaussianBlurGray(TBLBitmap& Bitmap, TRect R, double Radius) {
  if (Bitmap.PixelFormat() != bl8g || !(Radius > 0) || Bitmap.IsEmpty()) return;
  R.Left = std::max(R.Left, 0);
  R.Top = std::max(R.Top, 0);
  R.Right = std::min(R.Right, Bitmap.Width() - 1);
  R.Bottom = std::min(R.Bottom, Bitmap.Height() - 1);
  if (R.Left > R.Right || R.Top > R.Bottom) return;
  const int32_t w = R.Right - R.Left + 1;
  const int32_t h = R.Bottom - R.Top + 1;
  int32_t reach = 0;
  const std::vector<int32_t> k = GaussianKernel(Radius, reach);

  // The rectangle is worked on in a private copy, so rows of any storage
  // are touched once to read and once to write.
  std::vector<uint8_t> plane(static_cast<size_t>(int64_t(w) * h));
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(R.Top + y));
    std::copy_n(row + R.Left, w, plane.data() + int64_t(y) * w);
  }
  std::vector<uint8_t> tmp(plane.size());
  for (int32_t y = 0; y < h; ++y)
    BlurLine(plane.data() + int64_t(y) * w, tmp.data() + int64_t(y) * w, 1, w, k, reach);
  for (int32_t x = 0; x < w; ++x) BlurLine(tmp.data() + x, plane.data() + x, w, h, k, reach);
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(R.Top + y));
    std::copy_n(plane.data() + int64_t(y) * w, w, row + R.Left);
  }
}

}  // namespace bl
