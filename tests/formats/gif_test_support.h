// Small helpers of the GIF tests: GIF files assembled block by block, a
// one-call read of a frame, pixels in one form whatever the bitmap's
// format, and the oracle tools' view of a file (ImageMagick's pixels,
// giftext's parameters).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/raster/gif.h"
#include "formats/raster/gif_lzw.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/scratch_folder.h"

namespace giftest {

using Bytes = std::vector<uint8_t>;
using RGB = std::array<uint8_t, 3>;  // red, green, blue as in the file

// Low byte first, as GIF stores its 16-bit fields: 300 (0x012C) becomes 0x2C, 0x01. Bits above 16
// are dropped, so a larger or negative value wraps.
inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

inline Bytes Contents(vcl::TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return Bytes(p, p + S.Size());
}

// The LZW data of Indices (minimum code size byte, sub-blocks, terminator).
inline Bytes Lzw(int32_t Width, int32_t Height, int32_t Bits, const Bytes& Indices, bool Interlaced = false) {
  vcl::TMemoryStream s;
  // The encoder takes height before width, the reverse of this helper's parameters; swapping them
  // would still compile and break images that are not square.
  bl::EncodeGIFLZW(s, Height, Width, Bits, Indices.data(), Interlaced);
  return Contents(s);
}

// Packed table-size bits for Count entries (at least 2).
inline int TableBits(size_t Count) {
  // Starts at 1 because the format's size field cannot describe fewer than two entries. 5 colours
  // give 3, as 4 < 5 <= 8. A Count of 0 also gives 1, so callers test for an empty table
  // themselves.
  int bits = 1;
  while ((size_t{1} << bits) < Count) ++bits;
  return bits;
}

// Pads with black up to 2^Bits entries, because a reader derives the table's length from the size
// field: 3 colours at 2 bits give 4 entries, 12 bytes.
inline void PutTable(Bytes& b, const std::vector<RGB>& Table, int Bits) {
  for (size_t i = 0; i < (size_t{1} << Bits); ++i) {
    const RGB c = i < Table.size() ? Table[i] : RGB{0, 0, 0};
    b.insert(b.end(), c.begin(), c.end());
  }
}

// A GIF assembled block by block.
class Builder {
public:
  // Header with a global table when Global is not empty.
  Builder(int32_t Width, int32_t Height, const std::vector<RGB>& Global, int Background = 0,
          const std::string& Version = "GIF89a") {
    b.insert(b.end(), Version.begin(), Version.end());
    Put16(b, Width);
    Put16(b, Height);
    const int bits = TableBits(Global.size());
    // Bit 7 announces the table, bits 4-6 hold the colour resolution and bits 0-2 the table size,
    // both as bits - 1. Four colours give bits = 2 and the byte 0x91.
    b.push_back(Global.empty() ? 0 : static_cast<uint8_t>(0x80 | ((bits - 1) << 4) | (bits - 1)));
    b.push_back(static_cast<uint8_t>(Background));
    b.push_back(0);
    if (!Global.empty()) PutTable(b, Global, bits);
  }
  Builder& Control(int Disposal, int Delay, int Transparent = -1) {
    b.insert(b.end(), {0x21, 0xF9, 4});
    // Disposal starts at bit 2 and bit 0 flags transparency: disposal 2 with a transparent colour
    // gives 0x09. None is -1 because 0 is a valid index.
    b.push_back(static_cast<uint8_t>((Disposal << 2) | (Transparent >= 0 ? 1 : 0)));
    Put16(b, Delay);
    b.push_back(static_cast<uint8_t>(Transparent >= 0 ? Transparent : 0));
    b.push_back(0);
    return *this;
  }
  Builder& Comment(const std::vector<std::string>& SubBlocks) {
    b.insert(b.end(), {0x21, 0xFE});
    for (const auto& s : SubBlocks) {
      // The length is a single byte, so a string should hold 1 to 255 bytes: both 0 and 256 would
      // write a 0 here, which ends the block early.
      b.push_back(static_cast<uint8_t>(s.size()));
      b.insert(b.end(), s.begin(), s.end());
    }
    b.push_back(0);
    return *this;
  }
  Builder& Looping(int Count) {
    b.insert(b.end(), {0x21, 0xFF, 11});
    const std::string id = "NETSCAPE2.0";
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), {3, 1});
    Put16(b, Count);
    b.push_back(0);
    return *this;
  }
  Builder& Raw(const Bytes& Data) {
    b.insert(b.end(), Data.begin(), Data.end());
    return *this;
  }
  // Descriptor only; Data follows with Raw.
  Builder& Descriptor(int Left, int Top, int Width, int Height, const std::vector<RGB>& Local = {},
                      bool Interlaced = false) {
    b.push_back(0x2C);
    Put16(b, Left);
    Put16(b, Top);
    Put16(b, Width);
    Put16(b, Height);
    const int bits = TableBits(Local.size());
    // Unlike the header's byte, bit 6 means interlaced here: four local colours, interlaced, give
    // 0x80 | 1 | 0x40 = 0xC1.
    b.push_back(static_cast<uint8_t>((Local.empty() ? 0 : 0x80 | (bits - 1)) | (Interlaced ? 0x40 : 0)));
    if (!Local.empty()) PutTable(b, Local, bits);
    return *this;
  }
  Builder& Image(int Left, int Top, int Width, int Height, const Bytes& Indices, const std::vector<RGB>& Local = {},
                 bool Interlaced = false, int Bits = 8) {
    // Bits goes to the encoder alone, while the table size comes from Local, so the code size need
    // not match the table.
    Descriptor(Left, Top, Width, Height, Local, Interlaced);
    return Raw(Lzw(Width, Height, Bits, Indices, Interlaced));
  }
  Bytes Done() {
    // The trailer goes into the builder's own bytes before they are copied out, so call this once
    // and last; a second call adds a second trailer.
    b.push_back(0x3B);
    return b;
  }

  Bytes b;
};

struct ReadResult {
  bool Aborting = false;
  int32_t Frames = 0;
  std::unique_ptr<bl::TBLBitmap> Bitmap = std::make_unique<bl::TBLBitmap>();
  std::unique_ptr<bl::TBLMask> Mask;
  std::unique_ptr<bl::TIOParams> Params = std::make_unique<bl::TIOParams>();

  // Red, green, blue of pixel (x, y) whatever the format.
  RGB Pixel(int32_t x, int32_t y) const {
    auto& bmp = *Bitmap;
    switch (bmp.PixelFormat()) {
      case bl::bl1g: {
        const uint8_t v = bmp.GetPixels_bl1g(x, y) ? 255 : 0;
        return {v, v, v};
      }
      case bl::bl8p: {
        const bl::TRGB c = bmp.GetPalette(bmp.GetPixels_bl8(x, y));
        return {c.r, c.g, c.b};
      }
      default: {
        // Taken for each remaining format, so those must store three bytes per pixel, blue first;
        // the order is turned round to red, green, blue.
        const auto* row = static_cast<const uint8_t*>(bmp.GetScanline(y));
        return {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
      }
    }
  }
  bool Transparent(int32_t x, int32_t y) const { return Mask != nullptr && Mask->GetPixel(x, y) == 0; }
  // "r g b" (alpha 0 shows as "-") for each pixel, rows in order.
  Bytes Rgba() const {
    // Four bytes per pixel, the fourth 0 or 255: the layout MagickRgba returns, so the two can be
    // compared directly.
    Bytes out;
    for (int32_t y = 0; y < Bitmap->Height(); ++y)
      for (int32_t x = 0; x < Bitmap->Width(); ++x) {
        const RGB c = Pixel(x, y);
        out.insert(out.end(), c.begin(), c.end());
        out.push_back(Transparent(x, y) ? 0 : 255);
      }
    return out;
  }
};

inline ReadResult ReadFrom(vcl::TStream& S, int32_t Index, bool Native = false, bool ParamsOnly = false,
                           bool NoMask = false) {
  ReadResult r;
  bl::TProgressRec progress;
  progress.Aborting = &r.Aborting;
  r.Params->SetGIF_ImageIndex(Index);
  r.Params->SetNativePixelFormat(Native);
  // Starts null so that a read which yields no mask leaves r.Mask empty; a mask the reader hands
  // over is owned by the result from the reset below.
  bl::TBLMask* mask = nullptr;
  bl::ReadGIFStream(S, r.Bitmap.get(), r.Frames, ParamsOnly, mask, NoMask, progress, *r.Params);
  r.Mask.reset(mask);
  return r;
}

inline ReadResult Read(const Bytes& Data, int32_t Index = 0, bool Native = false, bool ParamsOnly = false,
                       bool NoMask = false) {
  vcl::TMemoryStream s;
  if (!Data.empty()) s.Write(Data.data(), static_cast<int64_t>(Data.size()));
  // Writing left the position at the end; without the rewind the reader would find no data.
  s.SetPosition(0);
  return ReadFrom(s, Index, Native, ParamsOnly, NoMask);
}

// The parameters giftext prints for each image: the last graphic control
// before it and the descriptor.
struct ToolFrame {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int Disposal = 0, Delay = 0, Transparent = -1;
  bool Interlaced = false;
};
struct ToolInfo {
  int ScreenWidth = 0, ScreenHeight = 0;
  std::vector<ToolFrame> Frames;
};

// What giftext printed.
inline ToolInfo ParseGifText(const std::string& out) {
  ToolInfo info;
  // Collects values until the interlace line, which completes a frame. It is then reset, so a
  // frame without a graphic control gets delay 0 and transparent index -1 instead of its
  // predecessor's values.
  ToolFrame pending;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int a, b, c, d;
    if (sscanf(line.c_str(), " Screen Size - Width = %d, Height = %d", &a, &b) == 2) {
      info.ScreenWidth = a;
      info.ScreenHeight = b;
    } else if (sscanf(line.c_str(), " Disposal Mode: %d", &a) == 1) {
      pending.Disposal = a;
    } else if (sscanf(line.c_str(), " DelayTime: %d", &a) == 1) {
      pending.Delay = a;
    } else if (sscanf(line.c_str(), " Transparent Index: %d", &a) == 1) {
      pending.Transparent = a;
    } else if (sscanf(line.c_str(), " Image Size - Left = %d, Top = %d, Width = %d, Height = %d", &a, &b, &c, &d) ==
               4) {
      pending.Left = a;
      pending.Top = b;
      pending.Width = c;
      pending.Height = d;
    } else if (line.find("Image is Interlaced") != std::string::npos ||
               line.find("Image is Non Interlaced") != std::string::npos) {
      // Both accepted lines contain "Interlaced", so the flag is decided by the absence of "Non
      // Interlaced".
      pending.Interlaced = line.find("Non Interlaced") == std::string::npos;
      info.Frames.push_back(pending);
      pending = ToolFrame{};
    }
  }
  return info;
}

inline ToolInfo GifText(const testsupport::ScratchFolder& Dir, const std::string& Name) {
  std::string out;
  EXPECT_TRUE(Dir.Run("giftext '" + Name + "'", &out)) << out;
  return ParseGifText(out);
}

// ImageMagick's pixels of frame n: r, g, b, a per pixel.
inline Bytes MagickRgba(const testsupport::ScratchFolder& Dir, const std::string& Name, int Frame) {
  const std::string out = "frame" + std::to_string(Frame) + ".rgba";
  std::string log;
  // The suffix "[n]" selects one frame, and -depth 8 with rgba: writes headerless bytes, four per
  // pixel: a 3 x 2 frame gives 24.
  EXPECT_TRUE(Dir.Run("convert '" + Name + "[" + std::to_string(Frame) + "]' -depth 8 rgba:" + out, &log)) << log;
  return Dir.Read(out);
}

}  // namespace giftest
