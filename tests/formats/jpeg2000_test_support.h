// What the JPEG 2000 tests share: synthetic pictures, files made by the
// reference encoder, the decoder's PNM output, and the samples of a bitmap
// in one comparable form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// A sample of Bits bits at the full range of To bits, rounded (written out
// as arithmetic, not as the reader's tables): the largest value is white.
inline uint32_t Widened(uint32_t V, int32_t Bits, int32_t To) {
  const uint64_t top = (uint64_t(1) << Bits) - 1, full = (uint64_t(1) << To) - 1;
  return static_cast<uint32_t>((V * full * 2 + top) / (top * 2));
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
  uint32_t maxval = 0;
  if (magic == "P7") {
    // The decoder's form for grey or colour with alpha: named fields up to
    // ENDHDR.
    for (std::string key = token(); !key.empty() && key != "ENDHDR"; key = token()) {
      if (key == "WIDTH")
        s.width = std::stoi(token());
      else if (key == "HEIGHT")
        s.height = std::stoi(token());
      else if (key == "DEPTH")
        s.channels = std::stoi(token());
      else if (key == "MAXVAL")
        maxval = static_cast<uint32_t>(std::stoul(token()));
      else
        token();
    }
  } else if (magic == "P5" || magic == "P6") {
    s.channels = magic == "P5" ? 1 : 3;
    s.width = std::stoi(token());
    s.height = std::stoi(token());
    maxval = static_cast<uint32_t>(std::stoul(token()));
  } else {
    return s;
  }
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

// The same through the decoder's PNG output, read back by netpbm: its PNM
// writer leaves signed colour samples unlifted (clamped at 0), unlike its
// grey and every other output.
inline TSamples DecodeViaPNG(const testsupport::ScratchFolder& Dir, const std::string& File) {
  testsupport::RunTool("opj_decompress -i '" + Dir.File(File) + "' -o '" + Dir.File(File + ".png") + "'");
  const std::string pnm = testsupport::RunTool("pngtopam '" + Dir.File(File + ".png") + "'");
  return ParsePNM(std::vector<uint8_t>(pnm.begin(), pnm.end()));
}

// The same with every component, as the decoder writes them into a PNM
// file (a PAM with DEPTH 2 for grey and alpha).
inline TSamples DecodeAll(const testsupport::ScratchFolder& Dir, const std::string& File) {
  testsupport::RunTool("opj_decompress -i '" + Dir.File(File) + "' -o '" + Dir.File(File + ".pnm") + "'");
  return ParsePNM(Dir.Read(File + ".pnm"));
}

// ---- Box surgery on JP2 files

inline uint32_t BE32(const std::vector<uint8_t>& D, size_t At) {
  return uint32_t(D[At]) << 24 | uint32_t(D[At + 1]) << 16 | uint32_t(D[At + 2]) << 8 | D[At + 3];
}
inline void PutBE32(std::vector<uint8_t>& D, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) D[At + size_t(i)] = uint8_t(V >> (24 - 8 * i));
}

// Where a box of Type starts inside the header box (which starts at Jp2h).
inline size_t FindBox(const std::vector<uint8_t>& D, const char* Type, size_t& Jp2h) {
  for (size_t at = 0; at + 8 <= D.size(); at += BE32(D, at)) {
    if (std::memcmp(&D[at + 4], "jp2h", 4) == 0) {
      Jp2h = at;
      for (size_t in = at + 8; in + 8 <= at + BE32(D, at); in += BE32(D, in))
        if (std::memcmp(&D[in + 4], Type, 4) == 0) return in;
    }
    if (BE32(D, at) < 8) break;
  }
  ADD_FAILURE() << "no " << Type << " box";
  return 0;
}

// The file with its colour box's body replaced by Body; the header box's
// length follows.
inline std::vector<uint8_t> WithColourBox(const std::vector<uint8_t>& File, const std::vector<uint8_t>& Body) {
  size_t jp2h = 0;
  const size_t colr = FindBox(File, "colr", jp2h);
  if (colr == 0) return {};
  const uint32_t oldLength = BE32(File, colr);
  std::vector<uint8_t> out(File.begin(), File.begin() + long(colr));
  const uint32_t newLength = uint32_t(8 + Body.size());
  out.resize(out.size() + 8);
  PutBE32(out, colr, newLength);
  std::memcpy(&out[colr + 4], "colr", 4);
  out.insert(out.end(), Body.begin(), Body.end());
  out.insert(out.end(), File.begin() + long(colr + oldLength), File.end());
  PutBE32(out, jp2h, BE32(File, jp2h) - oldLength + newLength);
  return out;
}

inline std::vector<uint8_t> ProfileBody(const std::vector<uint8_t>& Profile) {
  std::vector<uint8_t> body = {2, 0, 0};
  body.insert(body.end(), Profile.begin(), Profile.end());
  return body;
}

}  // namespace j2ktest
