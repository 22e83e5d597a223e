// Helpers of the JPEG writer and injection tests: bitmaps from test
// pictures, the writer into memory, a marker walk of our own over the
// written bytes and the picture error measures.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/formats/jpeg_test_support.h"

namespace jpegwtest {

// A bl24RGB bitmap (blue first) of a P6 picture.
inline std::unique_ptr<bl::TBLBitmap> BitmapOf(const jpegtest::TPnm& P) {
  auto b = std::make_unique<bl::TBLBitmap>();
  EXPECT_TRUE(b->Allocate(P.Width, P.Height, bl::bl24RGB, 0, 255));
  for (int32_t y = 0; y < P.Height; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    const uint8_t* src = P.Data.data() + static_cast<size_t>(y) * P.Width * 3;
    for (int32_t x = 0; x < P.Width; ++x) {
      row[3 * x] = src[3 * x + 2];
      row[3 * x + 1] = src[3 * x + 1];
      row[3 * x + 2] = src[3 * x];
    }
  }
  return b;
}

struct TWriteResult {
  std::vector<uint8_t> Bytes;
  bool Aborting = false;
};

inline std::vector<uint8_t> StreamBytes(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

inline TWriteResult Write(bl::TBLBitmap& Bitmap, bl::TIOParams& Params) {
  vcl::TMemoryStream ms;
  TWriteResult r;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(r.Aborting, true, progress);
  bl::WriteJPEGStream(ms, &Bitmap, Params, progress);
  r.Bytes = StreamBytes(ms);
  return r;
}

// One segment of a JPEG as our own walk sees it: its code and data (after
// the length field); SOS stops the walk.
struct TSeg {
  uint8_t Code = 0;
  std::vector<uint8_t> Data;
};

inline std::vector<TSeg> Segments(const std::vector<uint8_t>& J) {
  std::vector<TSeg> out;
  size_t p = 2;
  while (p + 4 <= J.size() && J[p] == 0xFF) {
    while (p + 1 < J.size() && J[p + 1] == 0xFF) ++p;
    const uint8_t code = J[p + 1];
    const size_t len = (static_cast<size_t>(J[p + 2]) << 8) | J[p + 3];
    if (len < 2 || p + 2 + len > J.size()) break;
    out.push_back({code, std::vector<uint8_t>(J.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                              J.begin() + static_cast<std::ptrdiff_t>(p + 2 + len))});
    if (code == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// The bytes from the SOS marker to the end.
inline std::vector<uint8_t> FromSOS(const std::vector<uint8_t>& J) {
  for (size_t p = 0; p + 1 < J.size(); ++p)
    if (J[p] == 0xFF && J[p + 1] == 0xDA) return std::vector<uint8_t>(J.begin() + static_cast<std::ptrdiff_t>(p), J.end());
  return {};
}

inline bool StartsWith(const std::vector<uint8_t>& D, const char* Text, size_t N) {
  return D.size() >= N && std::memcmp(D.data(), Text, N) == 0;
}

// A segment's bytes as they stand in a file.
inline std::vector<uint8_t> SegmentBytes(uint8_t Code, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> s{0xFF, Code, static_cast<uint8_t>((Data.size() + 2) >> 8),
                         static_cast<uint8_t>(Data.size() + 2)};
  s.insert(s.end(), Data.begin(), Data.end());
  return s;
}

inline std::vector<uint8_t> Bytes(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

// Peak signal-to-noise ratio and largest difference of two same-sized pictures.
inline void Compare(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B, double& Psnr, int& MaxError) {
  double sum = 0;
  MaxError = 0;
  const size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(int(A[i]) - int(B[i]));
    MaxError = std::max(MaxError, d);
    sum += double(d) * d;
  }
  const double mse = n > 0 ? sum / double(n) : 0;
  Psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

}  // namespace jpegwtest
