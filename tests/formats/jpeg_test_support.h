// Helpers of the JPEG tests: synthetic pictures, files made by cjpeg,
// pixels decoded by djpeg (the same library) and loads through the reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "foundation/progress.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace jpegtest {

// A decoded PNM: P5 (Channels 1) or P6 (Channels 3, red first).
struct TPnm {
  int32_t Width = 0, Height = 0, Channels = 0;
  std::vector<uint8_t> Data;
  const uint8_t* Row(int32_t y) const { return Data.data() + static_cast<size_t>(y) * Width * Channels; }
};

inline std::vector<uint8_t> PnmBytes(const TPnm& P) {
  std::string head = (P.Channels == 1 ? "P5\n" : "P6\n") + std::to_string(P.Width) + " " + std::to_string(P.Height) +
                     "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), P.Data.begin(), P.Data.end());
  return out;
}

// Parses a binary P5 or P6 with maxval 255; an empty result when it is not one.
inline TPnm ParsePnm(const std::vector<uint8_t>& Bytes) {
  TPnm p;
  size_t i = 0;
  auto token = [&]() {
    while (i < Bytes.size()) {
      if (Bytes[i] == '#') {
        while (i < Bytes.size() && Bytes[i] != '\n') ++i;
      } else if (isspace(Bytes[i])) {
        ++i;
      } else {
        break;
      }
    }
    std::string t;
    while (i < Bytes.size() && !isspace(Bytes[i])) t += static_cast<char>(Bytes[i++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return p;
  p.Channels = magic == "P5" ? 1 : 3;
  p.Width = std::stoi(token());
  p.Height = std::stoi(token());
  if (std::stoi(token()) != 255) return TPnm{};
  ++i;  // the one white-space byte before the samples
  const size_t n = static_cast<size_t>(p.Width) * p.Height * p.Channels;
  if (Bytes.size() < i + n) return TPnm{};
  p.Data.assign(Bytes.begin() + static_cast<std::ptrdiff_t>(i), Bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
  return p;
}

// A picture with edges, gradients and colour in every region, so that
// every block has AC energy and a wrong swap or shift shows.
inline TPnm TestPicture(int32_t Width, int32_t Height, int32_t Channels = 3) {
  TPnm p{Width, Height, Channels, std::vector<uint8_t>(static_cast<size_t>(Width) * Height * Channels)};
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x) {
      uint8_t* px = p.Data.data() + (static_cast<size_t>(y) * Width + x) * Channels;
      const int r = (x * 255) / std::max(1, Width - 1);
      const int g = (y * 255) / std::max(1, Height - 1);
      const int b = ((x / 7 + y / 5) % 2) ? 220 : 30;
      if (Channels == 1) {
        px[0] = static_cast<uint8_t>((r + g + b) / 3);
      } else {
        px[0] = static_cast<uint8_t>(r);
        px[1] = static_cast<uint8_t>(g);
        px[2] = static_cast<uint8_t>(b);
      }
    }
  return p;
}

// cjpeg with Args on Picture; the file's bytes.
inline std::vector<uint8_t> CJpeg(const testsupport::ScratchFolder& Folder, const TPnm& Picture,
                                  const std::string& Args) {
  Folder.Write("cjpeg-in.pnm", PnmBytes(Picture));
  std::string out;
  EXPECT_TRUE(Folder.Run("cjpeg " + Args + " -outfile cjpeg-out.jpg cjpeg-in.pnm", &out)) << Args << "\n" << out;
  return Folder.Read("cjpeg-out.jpg");
}

// djpeg -pnm with Args (such as "-scale 1/4") on Jpeg; its pixels.
inline TPnm DJpeg(const testsupport::ScratchFolder& Folder, const std::vector<uint8_t>& Jpeg,
                  const std::string& Args = "") {
  Folder.Write("djpeg-in.jpg", Jpeg);
  std::string out;
  EXPECT_TRUE(Folder.Run("djpeg -pnm " + Args + " -outfile djpeg-out.pnm djpeg-in.jpg", &out)) << Args << "\n" << out;
  return ParsePnm(Folder.Read("djpeg-out.pnm"));
}

struct TLoad {
  std::unique_ptr<bl::TBLBitmap> Bitmap = std::make_unique<bl::TBLBitmap>();
  std::unique_ptr<bl::TIOParams> Params = std::make_unique<bl::TIOParams>(nullptr);
  bool Aborting = false;
  int32_t Rows = 0;
};

// The dispatcher's load through the reader (or parameters only).
inline TLoad ReadJpeg(const std::vector<uint8_t>& Jpeg, bool ParamsOnly = false, bool NativePixelFormat = false,
                      const std::function<void(bl::TIOParams&)>& Prepare = nullptr) {
  TLoad l;
  l.Params->SetNativePixelFormat(NativePixelFormat);
  if (Prepare) Prepare(*l.Params);
  vcl::TMemoryStream ms;
  ms.Write(Jpeg.data(), static_cast<int64_t>(Jpeg.size()));
  ms.SetPosition(0);
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(l.Aborting, true, progress);
  l.Rows = bl::ReadJPEGStream(ms, nullptr, l.Bitmap.get(), *l.Params, progress, ParamsOnly, false, true, false, true,
                              true, -1, NativePixelFormat);
  return l;
}

// The scans of Jpeg (its SOS markers; cjpeg output holds no FF DA elsewhere).
inline int32_t ScanCount(const std::vector<uint8_t>& Jpeg) {
  int32_t n = 0;
  for (size_t i = 0; i + 1 < Jpeg.size(); ++i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] == 0xDA) ++n;
  return n;
}

// Jpeg with its last scan repeated until it has Scans scans. The library
// takes a repeated refinement scan with a warning and decodes on, so the
// file stays a valid picture whose cost grows with every scan.
inline std::vector<uint8_t> WithRepeatedLastScan(const std::vector<uint8_t>& Jpeg, int32_t Scans) {
  size_t last = Jpeg.size();
  for (size_t i = Jpeg.size() - 2; i > 0; --i)
    if (Jpeg[i] == 0xFF && Jpeg[i + 1] == 0xDA) {
      last = i;
      break;
    }
  const std::vector<uint8_t> scan(Jpeg.begin() + static_cast<std::ptrdiff_t>(last), Jpeg.end() - 2);  // up to EOI
  std::vector<uint8_t> out(Jpeg.begin(), Jpeg.end() - 2);
  for (int32_t n = ScanCount(Jpeg); n < Scans; ++n) out.insert(out.end(), scan.begin(), scan.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace jpegtest
