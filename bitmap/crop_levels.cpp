// Bounds for cropping, histogram fitting to a preview, channel recipes
// and byte inversion (declared in bitmap/rotate_flip.h).
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/rotate_flip.h"
#include "foundation/color_spaces.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

// Red lands in bits 16 to 23, green in 8 to 15 and blue in the low byte, the layout
// WeightedGrayLevel takes apart again: 1, 2, 3 gives 0x010203.
inline int32_t Packed(const TRGB& c) { return (int32_t(c.r) << 16) | (int32_t(c.g) << 8) | c.b; }

}  // namespace

// Edges are inclusive. An empty bitmap or one without content gives Left = Top = 0 and Right =
// Bottom = -1, so callers can tell by Right < Left. The top edge is searched first; the side scans
// then start at that row, and the bottom edge is searched upwards on its own.
void FindContentBounds(TBLBitmap& Bitmap, int32_t Tolerance, double CropThreshold, TRGB Background, int32_t& Left,
                       int32_t& Top, int32_t& Right, int32_t& Bottom) {
  const int32_t W = Bitmap.Width(), H = Bitmap.Height();
  Left = 0;
  Top = 0;
  Right = -1;
  Bottom = -1;
  if (Bitmap.IsEmpty()) return;
  const int32_t bg = Packed(Background);
  auto differs = [&](int32_t x, int32_t y) { return !ColorsWithinTolerance(Tolerance, Packed(Bitmap.GetPixels(x, y)), bg); };
  // CropThreshold is a fraction of a length: 0.05 of 200 pixels asks for 10 differing ones. The
  // floor of 1 makes a threshold of 0 mean that a single differing pixel is enough.
  auto need = [&](int64_t length) { return std::max<int64_t>(1, vcl::Round(double(length) * CropThreshold)); };

  // Top (and a first Left). A picture without a single hit has no content:
  // Right and Bottom stay -1 so that nothing is cropped to a sliver.
  bool found = false;
  int64_t n = need(W);
  for (int32_t y = 0; y < H && !found; ++y) {
    int64_t count = 0;
    for (int32_t x = 0; x < W; ++x)
      if (differs(x, y) && ++count >= n) {
        Top = y;
        // This is the column where the count reached n, not that of the first differing pixel; the
        // two agree only when n is 1.
        Left = x;
        found = true;
        break;
      }
  }
  if (!found) return;

  n = need(int64_t(H) - Top);
  for (int32_t y = Top; y < H; ++y) {
    int64_t count = 0;
    for (int32_t x = 0; x < W; ++x)
      if (differs(x, y) && ++count >= n) {
        // Left can only move outwards here, since each row offers its column and the smallest one
        // wins.
        Left = std::min(Left, x);
        break;
      }
  }
  // Starting at Left, and scanning no further than Left, keeps Right from ever falling below it.
  Right = Left;
  for (int32_t y = Top; y < H; ++y) {
    int64_t count = 0;
    for (int32_t x = W - 1; x >= Left; --x)
      if (differs(x, y) && ++count >= n) {
        Right = std::max(Right, x);
        break;
      }
  }
  Bottom = H - 1;
  // The same count as in the search for Top, so the upward scan stops at the Top row at the latest
  // and Bottom cannot end above it.
  n = need(W);
  for (int32_t y = H - 1; y >= 0; --y) {
    int64_t count = 0;
    bool hit = false;
    for (int32_t x = 0; x < W; ++x)
      if (differs(x, y) && ++count >= n) {
        hit = true;
        break;
      }
    if (hit) {
      Bottom = y;
      break;
    }
  }
}

// Rect is inclusive and covers the whole bitmap when there is no alpha to look at. When no value
// exceeds Threshold the edges run past each other, to Left = Width, Top = Height and Right =
// Bottom = -1, which callers have to check for.
void GetAlphaBounds(TBLBitmap& Bitmap, int32_t Threshold, TRect& Rect) {
  const int32_t W = Bitmap.Width(), H = Bitmap.Height();
  Rect = TRect{0, 0, W - 1, H - 1};
  const bool rgba = Bitmap.AlphaLocation() == iaRGBA;
  TBLBitmap* channel = Bitmap.AlphaChannelOpt();
  if (Bitmap.IsEmpty() || (!rgba && channel == nullptr)) return;
  // One pass marks the columns and rows holding a value above Threshold;
  // the edges then move inward over the unmarked ones.
  std::vector<uint8_t> colAny(static_cast<size_t>(W), 0), rowAny(static_cast<size_t>(H), 0);
  for (int32_t y = 0; y < H; ++y) {
    // Alpha is the fourth byte of a 32-bit pixel, hence the offset 3 and step 4; a separate
    // channel holds one byte per pixel.
    const uint8_t* a = rgba ? static_cast<const uint8_t*>(Bitmap.GetScanline(y)) + 3
                            : static_cast<const uint8_t*>(channel->GetScanline(y));
    const int32_t step = rgba ? 4 : 1;
    // A channel smaller than the bitmap is read only as far as it reaches, here in width and at
    // the loop's end in height. Columns and rows beyond it stay unmarked and count as transparent.
    const int32_t w = rgba ? W : std::min(W, channel->Width());
    for (int32_t x = 0; x < w; ++x)
      if (a[int64_t(x) * step] > Threshold) {
        colAny[static_cast<size_t>(x)] = 1;
        rowAny[static_cast<size_t>(y)] = 1;
      }
    if (!rgba && y + 1 >= channel->Height()) break;
  }
  while (Rect.Left < W && !colAny[static_cast<size_t>(Rect.Left)]) ++Rect.Left;
  while (Rect.Right >= 0 && !colAny[static_cast<size_t>(Rect.Right)]) --Rect.Right;
  while (Rect.Top < H && !rowAny[static_cast<size_t>(Rect.Top)]) ++Rect.Top;
  while (Rect.Bottom >= 0 && !rowAny[static_cast<size_t>(Rect.Bottom)]) --Rect.Bottom;
}

// Histogram matching for one channel (0 blue, 1 green, 2 red): a level is first equalized by the
// bitmap's own cumulative counts, then replaced by the target level whose cumulative share is
// nearest. TargetCount has to be the sum of TargetHistogram, or the two scales do not meet at 255.
void MatchChannelHistogram(TBLBitmap& Bitmap, int32_t Channel, const std::array<int32_t, 256>& TargetHistogram,
                           int32_t TargetCount) {
  const TBLPixelFormat f = Bitmap.PixelFormat();
  if ((f != bl24RGB && f != bl48RGB) || Bitmap.IsEmpty() || Channel < 0 || Channel > 2 || TargetCount <= 0) return;
  const int32_t W = Bitmap.Width(), H = Bitmap.Height();
  const bool deep = f == bl48RGB;
  // Byte offset of the channel: blue, green, red in 24-bit pixels; the
  // 16-bit words run red, green, blue.
  const int32_t offset = deep ? 4 - 2 * Channel : Channel;
  const int32_t step = deep ? 6 : 3;
  auto forEach = [&](auto&& fn) {
    for (int32_t y = 0; y < H; ++y) {
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y)) + offset;
      for (int32_t x = 0; x < W; ++x) {
        uint8_t* p = row + int64_t(x) * step;
        if (deep) {
          uint16_t v;
          std::memcpy(&v, p, 2);
          // Only the high byte enters the tables, and multiplying by 257 spreads 0..255 over the
          // full 0..65535. An unchanged level 0x12 from sample 0x1234 is thus written as 0x1212.
          const uint16_t nv = static_cast<uint16_t>(fn(v / 256) * 257);
          std::memcpy(p, &nv, 2);
        } else {
          *p = static_cast<uint8_t>(fn(*p));
        }
      }
    }
  };
  std::array<int64_t, 256> hist{};
  // This counting pass writes too: 24-bit samples keep their value, 48-bit ones are already
  // reduced to their high byte repeated. The second pass reads the same level from either.
  forEach([&](int32_t v) {
    ++hist[static_cast<size_t>(v)];
    return v;
  });
  std::array<int32_t, 256> equal{};
  // Four pixels of levels 10, 10, 20 and 30 give a scale of 63.75, so the sums 2, 3 and 4 become
  // the equalized levels 127, 191 and 255.
  const double scale = 255.0 / (double(W) * H);
  int64_t sum = 0;
  for (int32_t k = 0; k < 256; ++k) {
    sum += hist[static_cast<size_t>(k)];
    equal[static_cast<size_t>(k)] = static_cast<int32_t>(vcl::Trunc(double(sum) * scale));
  }
  std::array<double, 256> target{};
  int64_t tsum = 0;
  for (int32_t j = 0; j < 256; ++j) {
    tsum += TargetHistogram[static_cast<size_t>(j)];
    target[static_cast<size_t>(j)] = (255.0 / TargetCount) * double(tsum);
  }
  std::array<int32_t, 256> map{};
  for (int32_t i = 0; i < 256; ++i) {
    // The strict comparison keeps the lowest level on a tie, so empty target levels, which repeat
    // the sum before them, are not picked. With all target pixels at level 40, inputs up to 127
    // map to 0 and those from 128 to 40.
    int32_t best = 0;
    for (int32_t j = 1; j < 256; ++j)
      if (std::fabs(i - target[static_cast<size_t>(j)]) < std::fabs(i - target[static_cast<size_t>(best)])) best = j;
    map[static_cast<size_t>(i)] = best;
  }
  forEach([&](int32_t v) { return map[static_cast<size_t>(equal[static_cast<size_t>(v)])]; });
}

// Preview is cropped in place and stays so for the caller; Image receives its colour distribution,
// one channel at a time.
void AutoAdjustColorsFromPreview(TBLBitmap& Preview, TBLBitmap& Image) {
  if (Preview.PixelFormat() != bl24RGB || Preview.IsEmpty() || Image.IsEmpty()) return;
  auto crop = [&](int32_t l, int32_t t, int32_t r, int32_t b) {
    TBLBitmap part;
    part.AssignRect(&Preview, TRect{l, t, r, b}, false);
    if (!part.IsEmpty()) Preview.AssignImage(&part);
  };
  const double ratio = double(Image.Width()) / Image.Height();
  // Rows the preview has beyond the image's proportions are taken as bars above and below. A 160 x
  // 120 preview of a 1000 x 500 image should be 80 high, so 20 rows go at each end and rows 20 to
  // 99 remain.
  const int64_t excess = Preview.Height() - vcl::Trunc(Preview.Width() / ratio);
  if (excess > 0) {
    const auto half = static_cast<int32_t>(excess / 2);
    crop(0, half, Preview.Width() - 1, Preview.Height() - half - 1);
  }
  int32_t l, t, r, b;
  FindContentBounds(Preview, 16, 0, TRGB{}, l, t, r, b);
  // Also stops for a preview without content (all dark).
  if (l >= r || t >= b) return;
  crop(l, t, r, b);

  // The order blue, green, red is the channel numbering of MatchChannelHistogram. Counting comes
  // after both crops so that borders do not weigh in.
  std::array<std::array<int32_t, 256>, 3> hist{};
  for (int32_t y = 0; y < Preview.Height(); ++y) {
    const auto* p = static_cast<const TRGB*>(Preview.GetScanline(y));
    for (int32_t x = 0; x < Preview.Width(); ++x) {
      ++hist[0][p[x].b];
      ++hist[1][p[x].g];
      ++hist[2][p[x].r];
    }
  }
  const int64_t count = int64_t(Preview.Width()) * Preview.Height();
  if (count > INT32_MAX) return;
  for (int32_t c = 0; c < 3; ++c)
    MatchChannelHistogram(Image, c, hist[static_cast<size_t>(c)], static_cast<int32_t>(count));
}

// The first three characters name the source of the new blue, green and red, in that order: "BGR"
// changes nothing, "RGB" swaps red and blue, "0" clears a channel. An unknown character returns
// before a pixel is touched.
void ApplyChannelDisposition(TBLBitmap& Bitmap, const std::string& Disposition, vcl::TObject* Sender,
                             const TBLProgressEvent& OnProgress) {
  if (Disposition.size() < 3) return;
  // Source per new channel: 0 blue, 1 green, 2 red, 3 zero.
  int32_t from[3];
  for (int32_t i = 0; i < 3; ++i) {
    switch (std::toupper(static_cast<unsigned char>(Disposition[static_cast<size_t>(i)]))) {
      case 'B': from[i] = 0; break;
      case 'G': from[i] = 1; break;
      case 'R': from[i] = 2; break;
      case '0': from[i] = 3; break;
      default: return;
    }
  }
  const TBLPixelFormat f = Bitmap.PixelFormat();
  if ((f != bl24RGB && f != bl48RGB) || Bitmap.IsEmpty()) return;
  const int32_t W = Bitmap.Width(), H = Bitmap.Height();
  int32_t last = -1;
  for (int32_t y = 0; y < H; ++y) {
    if (f == bl24RGB) {
      auto* p = static_cast<TRGB*>(Bitmap.GetScanline(y));
      for (int32_t x = 0; x < W; ++x) {
        // All old values are saved first, since a later channel may need one that is already
        // overwritten. Index 3 is the zero source.
        const uint8_t old[4] = {p[x].b, p[x].g, p[x].r, 0};
        p[x].b = old[from[0]];
        p[x].g = old[from[1]];
        p[x].r = old[from[2]];
      }
    } else {
      auto* p = static_cast<TRGB48*>(Bitmap.GetScanline(y));
      for (int32_t x = 0; x < W; ++x) {
        const uint16_t old[4] = {p[x].b, p[x].g, p[x].r, 0};
        p[x].b = old[from[0]];
        p[x].g = old[from[1]];
        p[x].r = old[from[2]];
      }
    }
    FireProgressIfChanged(Sender, static_cast<int32_t>(vcl::Trunc(double(y) / H * 100)), last, OnProgress);
  }
}

// The coefficients are percentages and the result is not clamped, so it stays within 0..255 when
// they are non-negative and add up to at most 100. With 21, 71, 8 the colour 0xFF8000 gives 14443
// / 100 = 144.
int32_t WeightedGrayLevel(int32_t CoefR, int32_t CoefG, int32_t CoefB, uint32_t Color) {
  const auto r = int32_t((Color >> 16) & 0xFF), g = int32_t((Color >> 8) & 0xFF), b = int32_t(Color & 0xFF);
  return (CoefR * r + CoefG * g + CoefB * b) / 100;
}

void InvertBytes(void* Buffer, int32_t Count) {
  if (Buffer == nullptr || Count <= 0) return;
  auto* p = static_cast<uint8_t*>(Buffer);
  for (int32_t i = 0; i < Count; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

// Works on raw bytes whatever the format: in a palette bitmap the indices are complemented, not
// the colours. A second call restores the data.
void InvertBitmapData(TBLBitmap& Bitmap) {
  if (Bitmap.IsEmpty()) return;
  const int64_t len = Bitmap.RowLen();
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    auto* p = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int64_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(~p[i]);
  }
}

}  // namespace bl
