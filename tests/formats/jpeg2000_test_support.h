// What the JPEG 2000 tests share: synthetic pictures, files made by the
// reference encoder, the decoder's PNM output, and the samples of a bitmap
// in one comparable form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg2000_native.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace j2ktest {

// Channels of a picture, interleaved, row after row.
struct TSamples {
  int32_t width = 0, height = 0, channels = 0;
  std::vector<uint32_t> v;
  uint32_t At(int32_t x, int32_t y, int32_t c) const {
    return v[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                 static_cast<size_t>(channels) +
             static_cast<size_t>(c)];
  }
};

// A pattern with edges and ramps, different per channel, up to MaxVal.
inline TSamples Pattern(int32_t Width, int32_t Height, int32_t Channels, uint32_t MaxVal) {
  TSamples s{Width, Height, Channels, {}};
  for (int32_t y = 0; y < Height; ++y)
    for (int32_t x = 0; x < Width; ++x)
      for (int32_t c = 0; c < Channels; ++c) {
        const uint64_t v = (uint64_t(x) * 2654435761u + uint64_t(y) * 40503u * (c + 1) + (x ^ y) * 977u) % (MaxVal + 1);
        s.v.push_back(static_cast<uint32_t>(((x / 8 + y / 8 + c) & 1) ? v : MaxVal - v / 3));
      }
  return s;
}

// P5/P6 (grey or colour), 8 or 16 bits as MaxVal asks.
inline std::vector<uint8_t> ToPNM(const TSamples& S, uint32_t MaxVal) {
  const std::string head = std::string(S.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(S.width) + " " +
                           std::to_string(S.height) + "\n" + std::to_string(MaxVal) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  for (uint32_t v : S.v) {
    if (MaxVal > 255) out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Planar raw bytes for the encoder's -F input: each component after the
// other, big-endian words above 8 bits.
inline std::vector<uint8_t> ToRaw(const TSamples& S, int32_t Bits) {
  std::vector<uint8_t> out;
  for (int32_t c = 0; c < S.channels; ++c)
    for (int32_t y = 0; y < S.height; ++y)
      for (int32_t x = 0; x < S.width; ++x) {
        const uint32_t v = S.At(x, y, c);
        if (Bits > 8) out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
      }
  return out;
}

inline TSamples ParsePNM(const std::vector<uint8_t>& Data) {
  TSamples s;
  size_t at = 0;
  auto token = [&]() {
    while (at < Data.size() && (isspace(Data[at]) || Data[at] == '#')) {
      if (Data[at] == '#')
        while (at < Data.size() && Data[at] != '\n') ++at;
      else
        ++at;
    }
    std::string t;
    while (at < Data.size() && !isspace(Data[at])) t += static_cast<char>(Data[at++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return s;
  s.channels = magic == "P5" ? 1 : 3;
  s.width = std::stoi(token());
  s.height = std::stoi(token());
  const uint32_t maxval = static_cast<uint32_t>(std::stoul(token()));
  ++at;
  const size_t n = static_cast<size_t>(s.width) * s.height * s.channels;
  for (size_t i = 0; i < n && at < Data.size(); ++i) {
    if (maxval > 255) {
      s.v.push_back((uint32_t(Data[at]) << 8) | Data[at + 1]);
      at += 2;
    } else {
      s.v.push_back(Data[at++]);
    }
  }
  return s;
}

// The bitmap's samples: red, green, blue for colour formats, one value for
// grey ones (1 for a set bit).
inline TSamples SamplesOf(bl::TBLBitmap& B) {
  TSamples s;
  s.width = B.Width();
  s.height = B.Height();
  const bl::TBLPixelFormat pf = B.PixelFormat();
  s.channels = pf == bl::bl24RGB || pf == bl::bl48RGB ? 3 : 1;
  for (int32_t y = 0; y < s.height; ++y) {
    const auto* row = static_cast<const uint8_t*>(B.GetScanline(y));
    for (int32_t x = 0; x < s.width; ++x) switch (pf) {
        case bl::bl1g: s.v.push_back((row[x >> 3] >> (7 - (x & 7))) & 1); break;
        case bl::bl8g: s.v.push_back(row[x]); break;
        case bl::bl16g: s.v.push_back(reinterpret_cast<const uint16_t*>(row)[x]); break;
        case bl::bl24RGB:
          for (int c = 2; c >= 0; --c) s.v.push_back(row[x * 3 + c]);
          break;
        case bl::bl48RGB:
          for (int c = 0; c < 3; ++c) s.v.push_back(reinterpret_cast<const uint16_t*>(row)[x * 3 + c]);
          break;
        default: ADD_FAILURE() << "pixel format " << int(pf); return s;
      }
  }
  return s;
}

inline std::unique_ptr<vcl::TMemoryStream> StreamOf(const std::vector<uint8_t>& Data) {
  auto s = std::make_unique<vcl::TMemoryStream>();
  if (!Data.empty()) s->Write(Data.data(), static_cast<int64_t>(Data.size()));
  s->SetPosition(0);
  return s;
}

inline std::vector<uint8_t> BytesOf(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

// Reads Data through the native codec; answers whether it loaded.
inline bool NativeRead(const std::vector<uint8_t>& Data, bl::TBLBitmap& Bitmap, bl::TIOParams& Params,
                       bool ParamsOnly = false) {
  bool aborting = false;
  bl::TProgressRec p;
  bl::InitSilentProgressRec(aborting, true, p);
  auto s = StreamOf(Data);
  bl::NativeJ2KReadStream(*s, &Bitmap, Params, p, ParamsOnly);
  return !aborting;
}

// Encodes the input file In (written from InData) with opj_compress and
// Args into Out; answers Out's bytes.
inline std::vector<uint8_t> Encode(const testsupport::ScratchFolder& Dir, const std::string& In,
                                   const std::vector<uint8_t>& InData, const std::string& Out,
                                   const std::string& Args) {
  Dir.Write(In, InData);
  testsupport::RunTool("opj_compress -i '" + Dir.File(In) + "' -o '" + Dir.File(Out) + "' " + Args);
  return Dir.Read(Out);
}

// What opj_decompress makes of File, as PNM (the components of a
// subsampled image at their own sizes are not comparable this way).
inline TSamples Decode(const testsupport::ScratchFolder& Dir, const std::string& File, bool Grey) {
  const std::string out = Dir.File(File + (Grey ? ".pgm" : ".ppm"));
  testsupport::RunTool("opj_decompress -i '" + Dir.File(File) + "' -o '" + out + "'");
  return ParsePNM(Dir.Read(File + (Grey ? ".pgm" : ".ppm")));
}

}  // namespace j2ktest
