/*
 * Reads DDS pictures into 32-bit BGRA or 24-bit BGR rows and writes uncompressed 32-bit BGRA
 * files. Open validates the header and records size, shape and pixel encoding; the decoding calls
 * then compute where a surface, mip level and slice lies and unpack it. The decoder keeps a
 * pointer to the caller's bytes rather than a copy, so they must outlive its use. On the writing
 * side Initialize lays down the header, WriteRows appends pixels, and Commit hands the file over
 * once the full height has arrived.
 */
#include "platform/wic/dds_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace wic {

namespace {

constexpr uint32_t HeaderSize = 124;
// The header size leaves out the four magic bytes before it, so pixels start at byte 128, or at
// 148 behind a DX10 extension.
constexpr size_t LegacyDataStart = 4 + HeaderSize;
constexpr size_t Dx10DataStart = LegacyDataStart + 20;

// Header flags, capabilities and pixel-format flags that matter here.
constexpr uint32_t DDSD_CAPS = 0x1, DDSD_HEIGHT = 0x2, DDSD_WIDTH = 0x4, DDSD_PITCH = 0x8, DDSD_PIXELFORMAT = 0x1000,
                   DDSD_DEPTH = 0x800000;
constexpr uint32_t DDSCAPS_TEXTURE = 0x1000;
constexpr uint32_t DDSCAPS2_CUBEMAP = 0x200, DDSCAPS2_ALLFACES = 0xFC00, DDSCAPS2_VOLUME = 0x200000;
constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_RGB = 0x40, DDPF_YUV = 0x200,
                   DDPF_LUMINANCE = 0x20000, DDPF_BUMPDUDV = 0x80000;

// The first character lands in the lowest byte, matching what Get32 reads from a file: "DXT1" is
// 0x31545844. The array reference makes the compiler reject literals that are not four characters
// long.
constexpr uint32_t MakeFourCC(const char (&S)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(S[0])) | static_cast<uint32_t>(static_cast<uint8_t>(S[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(S[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(S[3])) << 24;
}

// Assembling single bytes works at unaligned addresses, which block data and headers inside a
// caller's buffer may well have.
inline uint32_t Get32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}

inline void Put32(uint8_t* P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
  P[2] = static_cast<uint8_t>(V >> 16);
  P[3] = static_cast<uint8_t>(V >> 24);
}

// A code with any unprintable byte is shown as a number, since this field can also hold a plain
// format number: 36 is reported as 36, not as raw control characters.
std::string FourCCText(uint32_t Code) {
  std::string s;
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((Code >> (8 * i)) & 0xFF);
    printable = printable && c >= 0x20 && c < 0x7F;
    s += c;
  }
  return printable ? "'" + s + "'" : std::to_string(Code);
}

// The levels a full chain down to 1 x 1 x 1 has.
uint32_t ChainLength(uint32_t W, uint32_t H, uint32_t D) {
  // The bit width of the largest side counts its halvings down to 1: 256 gives 9 levels, and so
  // does 300, which runs 300, 150, 75, 37, 18, 9, 4, 2, 1.
  return static_cast<uint32_t>(std::bit_width(std::max({W, H, D})));
}

// ---- block decoding -------------------------------------------------------
// Pixels are handled as 32-bit words B | G << 8 | R << 16 | A << 24, which
// is BGRA in memory on this little-endian system.

inline uint32_t Expand565(uint32_t C) {
  // The top bits are repeated in the freed low bits so that the full range is reached: 31 becomes
  // 248 + 7 = 255, where a bare shift would stop at 248.
  const uint32_t r = (C >> 11) & 31, g = (C >> 5) & 63, b = C & 31;
  return ((b << 3) | (b >> 2)) | ((g << 2) | (g >> 4)) << 8 | ((r << 3) | (r >> 2)) << 16 | 0xFF000000u;
}

// Per channel (A * Wa + B * Wb) / (Wa + Wb), rounded; alpha stays opaque.
inline uint32_t Mix(uint32_t A, uint32_t B, uint32_t Wa, uint32_t Wb) {
  // Adding half the divisor rounds to nearest. Mixing 255 and 0 with weights 2 and 1 gives (510 +
  // 1) / 3 = 170; with weights 1 and 2 it gives 85.
  const uint32_t sum = Wa + Wb;
  uint32_t out = 0xFF000000u;
  for (int s = 0; s < 24; s += 8) {
    const uint32_t v = (((A >> s) & 0xFF) * Wa + ((B >> s) & 0xFF) * Wb + sum / 2) / sum;
    out |= v << s;
  }
  return out;
}

// The four colours of a colour block. BC1 switches to three colours and
// transparent black when the first endpoint is not above the second; the
// colour half of BC2/BC3 always has four.
inline void ColourPalette(const uint8_t* Block, bool AlwaysFour, uint32_t (&Pal)[4]) {
  // The mode test compares the packed 16-bit values, not the expanded colours, and equal endpoints
  // also select the three-colour mode. A writer can thus choose the mode by the order of its
  // endpoints.
  const uint32_t c0 = Block[0] | static_cast<uint32_t>(Block[1]) << 8;
  const uint32_t c1 = Block[2] | static_cast<uint32_t>(Block[3]) << 8;
  Pal[0] = Expand565(c0);
  Pal[1] = Expand565(c1);
  if (AlwaysFour || c0 > c1) {
    Pal[2] = Mix(Pal[0], Pal[1], 2, 1);
    Pal[3] = Mix(Pal[0], Pal[1], 1, 2);
  } else {
    Pal[2] = Mix(Pal[0], Pal[1], 1, 1);
    Pal[3] = 0;
  }
}

// The eight alpha values of a BC3 alpha block.
inline void AlphaPalette(const uint8_t* Block, uint32_t (&Pal)[8]) {
  // Endpoint order selects the mode here too. With 255 and 0 there are six steps between, the
  // first (255 * 6 + 3) / 7 = 219. With 0 and 100 there are four, 20, 40, 60 and 80, followed by
  // fixed 0 and 255.
  const uint32_t a0 = Block[0], a1 = Block[1];
  Pal[0] = a0;
  Pal[1] = a1;
  if (a0 > a1) {
    for (uint32_t i = 1; i < 7; ++i) Pal[i + 1] = (a0 * (7 - i) + a1 * i + 3) / 7;
  } else {
    for (uint32_t i = 1; i < 5; ++i) Pal[i + 1] = (a0 * (5 - i) + a1 * i + 2) / 5;
    Pal[6] = 0;
    Pal[7] = 255;
  }
}

// Each pixel takes two index bits, lowest first, from left to right and then down, so Out[4] is
// the first pixel of the second row. The other block decoders fill Out in the same order.
inline void DecodeBC1(const uint8_t* Block, uint32_t (&Out)[16]) {
  uint32_t pal[4];
  ColourPalette(Block, false, pal);
  const uint32_t idx = Get32(Block + 4);
  for (int i = 0; i < 16; ++i) Out[i] = pal[(idx >> (2 * i)) & 3];
}

// Alpha comes first as sixteen 4-bit values, the colour block after it. Multiplying by 17 spreads
// 0..15 over 0..255, so 8 becomes 136 and 15 becomes 255. The mask removes the palette's opaque
// alpha before the block's own is put in.
inline void DecodeBC2(const uint8_t* Block, uint32_t (&Out)[16]) {
  uint32_t pal[4];
  ColourPalette(Block + 8, true, pal);
  const uint32_t idx = Get32(Block + 12);
  const uint64_t alpha = static_cast<uint64_t>(Get32(Block)) | static_cast<uint64_t>(Get32(Block + 4)) << 32;
  for (int i = 0; i < 16; ++i) {
    const uint32_t a = static_cast<uint32_t>((alpha >> (4 * i)) & 15) * 17;
    Out[i] = (pal[(idx >> (2 * i)) & 3] & 0x00FFFFFFu) | a << 24;
  }
}

inline void DecodeBC3(const uint8_t* Block, uint32_t (&Out)[16]) {
  uint32_t apal[8];
  AlphaPalette(Block, apal);
  uint32_t pal[4];
  ColourPalette(Block + 8, true, pal);
  const uint32_t idx = Get32(Block + 12);
  // The 48 index bits follow the two alpha endpoints. Pixel 15 uses bits 45 to 47, so a 32-bit
  // word could not hold them.
  const uint64_t aidx = static_cast<uint64_t>(Block[2]) | static_cast<uint64_t>(Block[3]) << 8 |
                        static_cast<uint64_t>(Block[4]) << 16 | static_cast<uint64_t>(Block[5]) << 24 |
                        static_cast<uint64_t>(Block[6]) << 32 | static_cast<uint64_t>(Block[7]) << 40;
  for (int i = 0; i < 16; ++i)
    Out[i] = (pal[(idx >> (2 * i)) & 3] & 0x00FFFFFFu) | apal[(aidx >> (3 * i)) & 7] << 24;
}

// Rows Top .. Top + Count - 1 of a W x H picture of blocks at Src (the
// slice's first block) into Dest, which receives row Top first, Bytes (4:
// BGRA, 3: BGR) a pixel. Block rows cut by the range are decoded whole and
// only their wanted rows kept.
template <void (*DecodeBlock)(const uint8_t*, uint32_t (&)[16]), size_t BlockBytes, size_t Bytes>
void DecodeBlocksAs(const uint8_t* Src, uint32_t W, uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) {
  // The width is rounded up to whole blocks, because an edge block is stored in full: 6 pixels
  // take 2 blocks per row.
  const uint32_t bw = (W + 3) / 4, end = Top + Count;
  uint32_t px[16];
  for (uint32_t by = Top / 4; by * 4 < end; ++by) {
    // These bounds are rows inside the current block row. Top 2 and Count 5 take rows 2 and 3 of
    // the first block row, then rows 0 to 2 of the second.
    const uint32_t first = std::max(Top, by * 4) - by * 4, last = std::min(end - by * 4, 4u);
    const uint8_t* src = Src + static_cast<size_t>(by) * bw * BlockBytes;
    // Row `first` of this block row goes to Dest's row by * 4 + first - Top.
    uint8_t* top = Dest + static_cast<size_t>(by * 4 + first - Top) * Stride;
    for (uint32_t bx = 0; bx < bw; ++bx, src += BlockBytes) {
      DecodeBlock(src, px);
      // Trims the last block to the picture, so that a 6-pixel row writes 4 and then 2 columns and
      // does not run past the destination row.
      const uint32_t cols = std::min(4u, W - bx * 4);
      uint8_t* at = top + static_cast<size_t>(bx) * 4 * Bytes;
      for (uint32_t r = first; r < last; ++r) {
        uint8_t* d = at + (r - first) * Stride;
        if constexpr (Bytes == 4) {
          std::memcpy(d, px + r * 4, cols * 4);
        } else {
          // Four bytes stored, three kept: the next pixel's write covers
          // the fourth; the last pixel stores three, not to pass the row.
          const uint32_t* p = px + r * 4;
          uint32_t c = 0;
          for (; c + 1 < cols; ++c, d += 3) std::memcpy(d, p + c, 4);
          std::memcpy(d, p + c, 3);
        }
      }
    }
  }
}

// Chooses the compiled variant once per call, so the inner loop does not test for three or four
// bytes at each pixel.
template <void (*DecodeBlock)(const uint8_t*, uint32_t (&)[16]), size_t BlockBytes>
void DecodeBlocks(const uint8_t* Src, uint32_t W, uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride,
                  bool ThreeBytes) {
  if (ThreeBytes)
    DecodeBlocksAs<DecodeBlock, BlockBytes, 3>(Src, W, Top, Count, Dest, Stride);
  else
    DecodeBlocksAs<DecodeBlock, BlockBytes, 4>(Src, W, Top, Count, Dest, Stride);
}

// Whether a BC1 block shows a transparent pixel: three-colour mode (first
// endpoint not above the second) with an index of 3.
inline bool BC1BlockTransparent(const uint8_t* Block) {
  // Finds the answer without unpacking the pixels. Both bits of an index of 3 are set, so ANDing
  // the word with itself shifted by one leaves the pair's low bit set; indices 1 and 2 leave it
  // clear.
  const uint32_t c0 = Block[0] | static_cast<uint32_t>(Block[1]) << 8;
  const uint32_t c1 = Block[2] | static_cast<uint32_t>(Block[3]) << 8;
  if (c0 > c1) return false;
  const uint32_t idx = Get32(Block + 4);
  return (idx & (idx >> 1) & 0x55555555u) != 0;
}

// ---- masked pixels ---------------------------------------------------------

// A channel's value scaled from its mask's width to 0..255, rounded.
inline uint32_t Scale(uint32_t V, uint32_t Bits) {
  // A 5-bit 16 becomes (16 * 255 + 15) / 31 = 132, and a single set bit becomes 255. Masks may be
  // up to 32 bits wide, hence the 64-bit arithmetic. Bits must not be 0, as max would then be a
  // zero divisor; callers test for an absent channel first.
  if (Bits == 8) return V;
  const uint64_t max = (uint64_t{1} << Bits) - 1;
  return static_cast<uint32_t>((V * uint64_t{255} + max / 2) / max);
}

}  // namespace

// Needs just eight bytes, so it can serve as a quick probe; Open checks separately that the
// complete header is there.
bool IsDdsData(const uint8_t* Data, size_t Size) {
  return Data != nullptr && Size >= 8 && std::memcmp(Data, "DDS ", 4) == 0 && Get32(Data + 4) == HeaderSize;
}

// Closes the decoder as well as recording the reason, so frame and surface counts drop to 0.
// DecodeRows sets fError directly for bad arguments instead, which leaves an open file usable.
bool TDdsDecoder::Fail(std::string Reason) {
  fOpen = false;
  fError = std::move(Reason);
  return false;
}

// Resets the state of any earlier file first, because ParseFormat and SetMasks fill in just the
// fields their format needs and rely on the rest being at defaults.
bool TDdsDecoder::Open(const uint8_t* Data, size_t Size) {
  fData = Data;
  fSize = Size;
  fOpen = false;
  fInfo = TDdsInfo();
  fLuminance = false;
  for (TChannel& c : fChannels) c = TChannel();
  fError.clear();
  if (!IsDdsData(Data, Size)) return Fail("not a DDS file");
  if (Size < LegacyDataStart) return Fail("truncated header");
  // Header offsets from here on are counted after the magic bytes, so h + 8 is byte 12 of the
  // file.
  const uint8_t* h = Data + 4;
  const uint32_t flags = Get32(h + 4);
  const uint32_t height = Get32(h + 8), width = Get32(h + 12);
  const uint32_t depth = Get32(h + 20), mips = Get32(h + 24);
  const uint32_t caps2 = Get32(h + 108);

  fInfo.Width = width;
  fInfo.Height = height;
  if (width == 0 || height == 0) return Fail("zero width or height");
  if (width > DdsMaxSide || height > DdsMaxSide || uint64_t{width} * height > DdsMaxPixels)
    return Fail("picture too large (" + std::to_string(width) + " x " + std::to_string(height) + ")");

  // The legacy header's shape; a DX10 extension overrides it below.
  fInfo.Volume = (caps2 & DDSCAPS2_VOLUME) != 0 || ((flags & DDSD_DEPTH) != 0 && depth > 1);
  // A volume that states depth 0 is treated as having one slice. The depth flag alone does not
  // make a volume when the depth is 1.
  fInfo.Depth = fInfo.Volume ? std::max(depth, 1u) : 1;
  fInfo.Cube = (caps2 & DDSCAPS2_CUBEMAP) != 0;
  fFaces = 1;
  if (fInfo.Cube) {
    // A legacy cube map stores only the faces its flags name, in order.
    const int n = std::popcount(caps2 & DDSCAPS2_ALLFACES);
    // When no face bit is set, a complete cube is assumed.
    fFaces = n == 0 ? 6 : static_cast<uint32_t>(n);
  }

  fDataStart = LegacyDataStart;
  // Has to run first, since its four-character code tells whether a DX10 extension follows. If one
  // does, ParseDx10 supplies the encoding and the pixels start 20 bytes later.
  if (!ParseFormat(h + 72)) return false;
  if (fInfo.Dx10) {
    if (Size < Dx10DataStart) return Fail("truncated DX10 header");
    if (!ParseDx10(Data + LegacyDataStart)) return false;
    fDataStart = Dx10DataStart;
  }
  if (fInfo.Cube && fInfo.Volume) return Fail("corrupt header: a cube map cannot be a volume");
  if (fInfo.Depth > DdsMaxDepth) return Fail("volume too deep (" + std::to_string(fInfo.Depth) + " slices)");
  if (fInfo.Cube && fInfo.Width != fInfo.Height) return Fail("corrupt header: cube faces are not square");

  // Writers disagree on whether the mip-count flag must be set; a count
  // beyond the full chain is cut to it.
  const uint32_t chain = ChainLength(fInfo.Width, fInfo.Height, fInfo.Depth);
  // Done after ParseDx10, which may change the depth and with it the chain length. A stated count
  // of 0 becomes 1; the chain has at least one level because zero sides were refused above.
  fInfo.MipCount = std::clamp(mips, 1u, chain);

  if (fInfo.Encoding == TDdsEncoding::None) return false;  // the reason is set
  // Just the first slice of the top level has to be present. A file cut off further on still
  // opens, and FrameInFile tells which of its frames can be read.
  if (fDataStart + MipBytes(0) > Size) return Fail("truncated pixel data");
  fOpen = true;
  return true;
}

// Turns the pixel-format block into an encoding. A DX10 code merely sets a flag here, a known
// block format is recorded directly, and uncompressed pixels go through SetMasks.
bool TDdsDecoder::ParseFormat(const uint8_t* Pf) {
  const uint32_t flags = Get32(Pf + 4), fourcc = Get32(Pf + 8), bits = Get32(Pf + 12);
  const uint32_t rMask = Get32(Pf + 16), gMask = Get32(Pf + 20), bMask = Get32(Pf + 24), aMask = Get32(Pf + 28);
  if ((flags & DDPF_FOURCC) != 0) {
    fInfo.FourCC = fourcc;
    if (fourcc == MakeFourCC("DX10")) {
      fInfo.Dx10 = true;
      return true;
    }
    if (fourcc == MakeFourCC("DXT1")) {
      fInfo.Encoding = TDdsEncoding::BC1;
    } else if (fourcc == MakeFourCC("DXT3")) {
      fInfo.Encoding = TDdsEncoding::BC2;
    } else if (fourcc == MakeFourCC("DXT5")) {
      fInfo.Encoding = TDdsEncoding::BC3;
    } else if (fourcc == MakeFourCC("DXT2") || fourcc == MakeFourCC("DXT4")) {
      return Fail("unsupported format " + FourCCText(fourcc) + ": premultiplied alpha");
    } else if (fourcc == MakeFourCC("ATI1") || fourcc == MakeFourCC("ATI2") || fourcc == MakeFourCC("BC4U") ||
               fourcc == MakeFourCC("BC4S") || fourcc == MakeFourCC("BC5U") || fourcc == MakeFourCC("BC5S")) {
      return Fail("unsupported format " + FourCCText(fourcc) + ": BC4/BC5 block compression");
    } else if (fourcc == 36 || (fourcc >= 110 && fourcc <= 116)) {
      return Fail("unsupported format " + FourCCText(fourcc) + ": 16-bit or floating-point channels");
    } else {
      return Fail("unsupported format " + FourCCText(fourcc));
    }
    // BC1 stores 16 pixels in 8 bytes, which is 4 bits each; BC2 and BC3 use 16 bytes, which is 8
    // bits each.
    fInfo.BitsPerPixel = fInfo.Encoding == TDdsEncoding::BC1 ? 4 : 8;
    // For BC1 this means that alpha is possible. SliceHasAlpha looks at the blocks to find out
    // whether a slice uses it.
    fInfo.HasAlpha = true;
    return true;
  }
  if ((flags & (DDPF_YUV | DDPF_BUMPDUDV)) != 0) return Fail("unsupported format: YUV or bump-map pixels");
  const bool rgb = (flags & DDPF_RGB) != 0, lum = (flags & DDPF_LUMINANCE) != 0;
  const bool alphaOnly = !rgb && !lum && (flags & DDPF_ALPHA) != 0;
  if (!rgb && !lum && !alphaOnly) return Fail("unsupported format: no known pixel layout");
  const bool alpha = alphaOnly || (flags & DDPF_ALPHAPIXELS) != 0;
  // The order blue, green, red, alpha is that of fChannels and of the output bytes. An alpha mask
  // is dropped unless the flags announce alpha, so such pixels decode as opaque.
  uint32_t masks[4] = {0, 0, 0, alpha ? aMask : 0};
  if (rgb) {
    masks[0] = bMask;
    masks[1] = gMask;
    masks[2] = rMask;
  } else if (lum) {
    masks[0] = rMask;  // luminance lives in the red mask
  }
  // Luminance has been placed in the blue slot, and this flag makes DecodeMasked copy that value
  // to green and red.
  fLuminance = lum && !rgb;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return Fail("unsupported format: " + std::to_string(bits) + " bits per pixel");
  return SetMasks(bits, masks);
}

// Splits each mask into a shift and a bit count: 0x07E0 gives shift 5 and 6 bits. A zero mask
// leaves its channel absent, as Open reset it.
bool TDdsDecoder::SetMasks(uint32_t Bits, const uint32_t (&Masks)[4]) {
  bool any = false;
  for (int c = 0; c < 4; ++c) {
    const uint32_t m = Masks[c];
    if (m == 0) continue;
    // A shift by 32 would be undefined, so a 32-bit pixel skips the test; no 32-bit mask can
    // exceed it anyway.
    if (Bits < 32 && (m >> Bits) != 0) return Fail("corrupt pixel format: a channel mask exceeds the pixel");
    const uint32_t shift = static_cast<uint32_t>(std::countr_zero(m));
    const uint32_t width = static_cast<uint32_t>(std::popcount(m));
    // A contiguous mask moved down to bit 0 is a plain run of ones; 0x0505 fails because its bits
    // have gaps. The full-width case is separate as 1u << 32 is undefined.
    if ((m >> shift) != (width == 32 ? ~0u : (1u << width) - 1))
      return Fail("unsupported format: a channel mask is not contiguous");
    fChannels[c] = {shift, width};
    any = true;
  }
  if (!any) return Fail("corrupt pixel format: no channel masks");
  fInfo.Encoding = TDdsEncoding::Masked;
  fInfo.BitsPerPixel = Bits;
  fInfo.HasAlpha = fChannels[3].Bits != 0;
  return true;
}

// Replaces the shape taken from the legacy header, so cube, volume and face count are cleared
// before the dimension decides them anew.
bool TDdsDecoder::ParseDx10(const uint8_t* Ext) {
  const uint32_t format = Get32(Ext), dimension = Get32(Ext + 4), misc = Get32(Ext + 8), arraySize = Get32(Ext + 12);
  fInfo.DxgiFormat = format;
  if (arraySize == 0) return Fail("corrupt DX10 header: array size 0");
  if (arraySize > DdsMaxArraySize) return Fail("array too large (" + std::to_string(arraySize) + " elements)");
  fInfo.ArraySize = arraySize;
  fInfo.Cube = false;
  fInfo.Volume = false;
  fFaces = 1;
  switch (dimension) {
    case 2:  // one-dimensional
      if (fInfo.Height != 1) return Fail("corrupt DX10 header: a 1D texture with height " + std::to_string(fInfo.Height));
      fInfo.Depth = 1;
      break;
    case 3:
      fInfo.Depth = 1;
      if ((misc & 0x4) != 0) {
        fInfo.Cube = true;
        // Array elements of a cube texture are whole cubes here, so an array size of 2 makes 12
        // surfaces.
        fFaces = 6;
      }
      break;
    case 4: {
      if (arraySize != 1) return Fail("corrupt DX10 header: an array of volumes");
      // The extension has no depth field, so the value comes from the legacy header through fData,
      // which Open must already have set.
      const uint32_t depth = Get32(fData + 4 + 20);
      fInfo.Volume = true;
      fInfo.Depth = std::max(depth, 1u);
      break;
    }
    default:
      return Fail("corrupt DX10 header: resource dimension " + std::to_string(dimension));
  }

  // Arguments run blue, green, red, alpha, whereas format names list the lowest byte first.
  // R8G8B8A8 therefore passes 0x00FF0000 for blue.
  const auto masked = [&](uint32_t Bits, uint32_t B, uint32_t G, uint32_t R, uint32_t A, bool Luminance = false) {
    fLuminance = Luminance;
    const uint32_t masks[4] = {B, G, R, A};
    return SetMasks(Bits, masks);
  };
  const auto block = [&](TDdsEncoding E) {
    fInfo.Encoding = E;
    fInfo.BitsPerPixel = E == TDdsEncoding::BC1 ? 4 : 8;
    fInfo.HasAlpha = true;
    return true;
  };
  // Recorded as information; the decoding code treats sRGB and linear samples alike and does not
  // convert them.
  fInfo.Srgb = format == 29 || format == 72 || format == 75 || format == 78 || format == 91 || format == 93;
  switch (format) {
    case 27: case 28: case 29:  // R8G8B8A8
      return masked(32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
    case 87: case 90: case 91:  // B8G8R8A8
      return masked(32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000);
    case 88: case 92: case 93:  // B8G8R8X8
      return masked(32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0);
    case 60: case 61:  // R8: shown as grey
      return masked(8, 0xFF, 0, 0, 0, true);
    case 65:  // A8
      return masked(8, 0, 0, 0, 0xFF);
    case 85:  // B5G6R5
      return masked(16, 0x001F, 0x07E0, 0xF800, 0);
    case 86:  // B5G5R5A1
      return masked(16, 0x001F, 0x03E0, 0x7C00, 0x8000);
    case 70: case 71: case 72:
      return block(TDdsEncoding::BC1);
    case 73: case 74: case 75:
      return block(TDdsEncoding::BC2);
    case 76: case 77: case 78:
      return block(TDdsEncoding::BC3);
    case 79: case 80: case 81: case 82: case 83: case 84:
      return Fail("unsupported format: BC4/BC5 block compression (DXGI format " + std::to_string(format) + ")");
    case 94: case 95: case 96: case 97: case 98: case 99:
      return Fail("unsupported format: BC6H/BC7 block compression (DXGI format " + std::to_string(format) + ")");
    case 1: case 2: case 5: case 6: case 9: case 10: case 15: case 16: case 26: case 34: case 39: case 40: case 41:
    case 53: case 54: case 67:
      return Fail("unsupported format: floating-point samples (DXGI format " + std::to_string(format) + ")");
    default:
      return Fail("unsupported format: DXGI format " + std::to_string(format));
  }
}

uint32_t TDdsDecoder::SurfaceCount() const { return fOpen ? fInfo.ArraySize * fFaces : 0; }

uint32_t TDdsDecoder::FrameCount() const {
  if (!fOpen) return 0;
  uint32_t perSurface = 0;
  for (uint32_t m = 0; m < fInfo.MipCount; ++m) perSurface += MipDepth(m);
  return SurfaceCount() * perSurface;
}

// Frames are numbered by surface, then mip level, then slice. An 8 x 8 x 4 volume with 4 levels
// has depths 4, 2, 1 and 1, so frame 5 is slice 1 of level 1. The first test also covers a closed
// decoder, where the count is 0, and keeps the slice loop within the chain.
bool TDdsDecoder::FrameAt(uint32_t Frame, uint32_t& Surface, uint32_t& Mip, uint32_t& Slice) const {
  if (Frame >= FrameCount()) return false;
  uint32_t perSurface = 0;
  for (uint32_t m = 0; m < fInfo.MipCount; ++m) perSurface += MipDepth(m);
  Surface = Frame / perSurface;
  uint32_t rest = Frame % perSurface;
  for (Mip = 0; rest >= MipDepth(Mip); ++Mip) rest -= MipDepth(Mip);
  Slice = rest;
  return true;
}

// Sides halve until they reach 1 and stay there: level 3 of a 16 x 4 picture is 2 x 1. A closed
// decoder or a level out of range gives 0.
uint32_t TDdsDecoder::MipWidth(uint32_t Mip) const {
  return fOpen && Mip < fInfo.MipCount ? std::max(fInfo.Width >> Mip, 1u) : 0;
}
uint32_t TDdsDecoder::MipHeight(uint32_t Mip) const {
  return fOpen && Mip < fInfo.MipCount ? std::max(fInfo.Height >> Mip, 1u) : 0;
}
uint32_t TDdsDecoder::MipDepth(uint32_t Mip) const {
  return Mip < fInfo.MipCount ? std::max(fInfo.Depth >> Mip, 1u) : 0;
}

// Size of one slice of the level. Masked rows are taken as tightly packed; blocks are counted
// whole, so a 5 x 5 BC1 level takes 2 * 2 * 8 = 32 bytes. It does not test fOpen, because Open
// calls it before setting that.
uint64_t TDdsDecoder::MipBytes(uint32_t Mip) const {
  const uint64_t w = std::max(fInfo.Width >> Mip, 1u), h = std::max(fInfo.Height >> Mip, 1u);
  if (fInfo.Encoding == TDdsEncoding::Masked) return (w * fInfo.BitsPerPixel + 7) / 8 * h;
  const uint64_t blockBytes = fInfo.Encoding == TDdsEncoding::BC1 ? 8 : 16;
  return ((w + 3) / 4) * ((h + 3) / 4) * blockBytes;
}

uint64_t TDdsDecoder::SurfaceBytes() const {
  uint64_t total = 0;
  for (uint32_t m = 0; m < fInfo.MipCount; ++m) total += MipBytes(m) * MipDepth(m);
  return total;
}

// Surfaces are equally large and stored one after another, each with its levels from largest to
// smallest and the slices of a level together. Callers check the indices beforehand.
bool TDdsDecoder::SliceData(uint32_t Surface, uint32_t Mip, uint32_t Slice, uint64_t& Offset) const {
  uint64_t offset = fDataStart + Surface * SurfaceBytes();
  for (uint32_t m = 0; m < Mip; ++m) offset += MipBytes(m) * MipDepth(m);
  const uint64_t bytes = MipBytes(Mip);
  offset += Slice * bytes;
  Offset = offset;
  // Testing the offset first keeps the subtraction from wrapping below zero.
  return offset <= fSize && bytes <= fSize - offset;
}

bool TDdsDecoder::FrameInFile(uint32_t Frame) const {
  uint32_t surface = 0, mip = 0, slice = 0;
  uint64_t offset = 0;
  return fOpen && FrameAt(Frame, surface, mip, slice) && SliceData(surface, mip, slice, offset);
}

// Other encodings with alpha answer true without a look at their pixels; BC1 blocks are scanned.
// Data that cannot be located also answers true, so a slice is not called opaque without having
// been read.
bool TDdsDecoder::SliceHasAlpha(uint32_t Surface, uint32_t Mip, uint32_t Slice) const {
  if (!fOpen || !fInfo.HasAlpha) return false;
  if (fInfo.Encoding != TDdsEncoding::BC1) return true;
  uint64_t offset = 0;
  if (Surface >= SurfaceCount() || Mip >= fInfo.MipCount || Slice >= MipDepth(Mip) ||
      !SliceData(Surface, Mip, Slice, offset))
    return true;
  const uint8_t* block = fData + offset;
  const uint8_t* end = block + MipBytes(Mip);
  // Only the pixels of the picture count: the columns and rows of edge
  // blocks beyond it are never shown.
  const uint32_t w = MipWidth(Mip), h = MipHeight(Mip), bw = (w + 3) / 4;
  const bool partial = w % 4 != 0 || h % 4 != 0;
  for (uint32_t i = 0; block < end; block += 8, ++i) {
    if (!BC1BlockTransparent(block)) continue;
    // Without cut-off edge blocks each pixel is visible, so the first transparent block settles
    // it. Otherwise the position is checked too: at width 6 just columns 0 and 1 of the second
    // block count.
    if (!partial) return true;
    const uint32_t bx = i % bw, by = i / bw;
    const uint32_t idx = Get32(block + 4);
    for (uint32_t p = 0; p < 16; ++p)
      if (((idx >> (2 * p)) & 3) == 3 && bx * 4 + p % 4 < w && by * 4 + p / 4 < h) return true;
  }
  return false;
}

bool TDdsDecoder::Decode(uint32_t Surface, uint32_t Mip, uint32_t Slice, uint8_t* Dest, size_t Stride) {
  return DecodeRows(Surface, Mip, Slice, 0, MipHeight(Mip), Dest, Stride);
}

bool TDdsDecoder::DecodeRows(uint32_t Surface, uint32_t Mip, uint32_t Slice, uint32_t Top, uint32_t Count,
                             uint8_t* Dest, size_t Stride, bool ThreeBytes) {
  // A failed Open has already left its reason in fError, which is kept; "not open" is reported
  // when there is none.
  if (!fOpen) return fError.empty() ? Fail("not open") : false;
  if (Surface >= SurfaceCount() || Mip >= fInfo.MipCount || Slice >= MipDepth(Mip)) {
    fError = "frame out of range";
    return false;
  }
  const uint32_t w = MipWidth(Mip), h = MipHeight(Mip);
  // Comparing Count with the rows left avoids the overflow that Top + Count could cause.
  if (Top > h || Count > h - Top) {
    fError = "rows out of range";
    return false;
  }
  if (ThreeBytes && RowGroup() != 4) {
    fError = "three-byte rows are given for block formats only";
    return false;
  }
  if (Dest == nullptr || Stride < static_cast<size_t>(w) * (ThreeBytes ? 3 : 4)) {
    fError = "destination too small";
    return false;
  }
  // The whole slice must be there, whichever rows are asked for: a frame
  // decodes whole or not at all.
  uint64_t offset = 0;
  if (!SliceData(Surface, Mip, Slice, offset)) {
    fError = "truncated pixel data";
    return false;
  }
  if (Count == 0) return true;
  const uint8_t* src = fData + offset;
  switch (fInfo.Encoding) {
    case TDdsEncoding::BC1:
      DecodeBlocks<DecodeBC1, 8>(src, w, Top, Count, Dest, Stride, ThreeBytes);
      return true;
    case TDdsEncoding::BC2:
      DecodeBlocks<DecodeBC2, 16>(src, w, Top, Count, Dest, Stride, ThreeBytes);
      return true;
    case TDdsEncoding::BC3:
      DecodeBlocks<DecodeBC3, 16>(src, w, Top, Count, Dest, Stride, ThreeBytes);
      return true;
    case TDdsEncoding::Masked:
      // Masked rows can be addressed one by one, so the source pointer is moved to row Top. Block
      // formats get Top passed on, because a range may begin inside a block row.
      DecodeMasked(src + static_cast<size_t>(Top) * w * (fInfo.BitsPerPixel / 8), w, Count, Dest, Stride);
      return true;
    case TDdsEncoding::None:
      break;
  }
  fError = "undecodable format";
  return false;
}

void TDdsDecoder::DecodeMasked(const uint8_t* Src, uint32_t W, uint32_t H, uint8_t* Dest, size_t Stride) const {
  const uint32_t bytesPP = fInfo.BitsPerPixel / 8;
  const size_t rowBytes = static_cast<size_t>(W) * bytesPP;
  const TChannel& cb = fChannels[0];
  const TChannel& cg = fChannels[1];
  const TChannel& cr = fChannels[2];
  const TChannel& ca = fChannels[3];
  const auto is8 = [](const TChannel& C, uint32_t Shift) { return C.Bits == 8 && C.Shift == Shift; };
  // The common 32-bit layouts are copied or swizzled without the general
  // per-channel path.
  const bool bgr = bytesPP == 4 && !fLuminance && is8(cb, 0) && is8(cg, 8) && is8(cr, 16);
  const bool rgb = bytesPP == 4 && !fLuminance && is8(cr, 0) && is8(cg, 8) && is8(cb, 16);
  const bool alpha24 = is8(ca, 24);
  if ((bgr || rgb) && (alpha24 || ca.Bits == 0)) {
    // Without an alpha channel the fourth byte is forced to 255, whatever the file holds there.
    const uint32_t fill = alpha24 ? 0 : 0xFF000000u;
    for (uint32_t y = 0; y < H; ++y) {
      const uint8_t* s = Src + y * rowBytes;
      uint8_t* d = Dest + y * Stride;
      if (bgr && alpha24) {
        std::memcpy(d, s, rowBytes);
        continue;
      }
      for (uint32_t x = 0; x < W; ++x) {
        uint32_t v = Get32(s + x * 4);
        // Exchanges bytes 0 and 2 and leaves green and alpha in place: 0x44332211 becomes
        // 0x44112233.
        if (rgb) v = (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
        Put32(d + x * 4, v | fill);
      }
    }
    return;
  }
  for (uint32_t y = 0; y < H; ++y) {
    const uint8_t* s = Src + y * rowBytes;
    uint8_t* d = Dest + y * Stride;
    for (uint32_t x = 0; x < W; ++x, s += bytesPP, d += 4) {
      uint32_t v = 0;
      for (uint32_t i = 0; i < bytesPP; ++i) v |= static_cast<uint32_t>(s[i]) << (8 * i);
      const auto channel = [v](const TChannel& C) {
        // Handles 32 bits apart, since 1u << 32 is undefined. For B5G6R5 the pixel 0xF800 yields
        // red 31, scaled to 255, and zero for the others.
        return Scale(C.Bits == 32 ? v : (v >> C.Shift) & ((1u << C.Bits) - 1), C.Bits);
      };
      // An absent colour becomes 0 and absent alpha becomes 255, so an alpha-only picture decodes
      // to black with varying opacity.
      uint32_t b = cb.Bits ? channel(cb) : 0;
      uint32_t g, r;
      if (fLuminance) {
        g = r = b;
      } else {
        g = cg.Bits ? channel(cg) : 0;
        r = cr.Bits ? channel(cr) : 0;
      }
      d[0] = static_cast<uint8_t>(b);
      d[1] = static_cast<uint8_t>(g);
      d[2] = static_cast<uint8_t>(r);
      d[3] = static_cast<uint8_t>(ca.Bits ? channel(ca) : 255);
    }
  }
}

bool TDdsDecoder::DecodeTop(std::vector<uint8_t>& Pixels) {
  if (!fOpen) return fError.empty() ? Fail("not open") : false;
  // Decoding into a local buffer leaves Pixels untouched when it fails.
  std::vector<uint8_t> out(static_cast<size_t>(fInfo.Width) * fInfo.Height * 4);
  if (!Decode(0, 0, 0, out.data(), static_cast<size_t>(fInfo.Width) * 4)) return false;
  Pixels = std::move(out);
  return true;
}

// ---- writing ----------------------------------------------------------------

bool TDdsEncoder::Initialize(uint32_t Width, uint32_t Height) {
  // Zero sizes mark the encoder as not begun, so after a refused size WriteRows and Commit fail as
  // well.
  fWidth = fHeight = fRows = 0;
  fBytes.clear();
  if (Width == 0 || Height == 0 || Width > DdsMaxSide || Height > DdsMaxSide ||
      uint64_t{Width} * Height > DdsMaxPixels)
    return false;
  fWidth = Width;
  fHeight = Height;
  fBytes.reserve(LegacyDataStart + static_cast<size_t>(Width) * Height * 4);
  // Fields not written below stay zero, among them the mip count, which Open reads as one level.
  // The space for the pixels was reserved just before, so appending rows need not reallocate.
  fBytes.assign(LegacyDataStart, 0);
  uint8_t* p = fBytes.data();
  std::memcpy(p, "DDS ", 4);
  uint8_t* h = p + 4;
  Put32(h, HeaderSize);
  Put32(h + 4, DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT | DDSD_PITCH);
  Put32(h + 8, Height);
  Put32(h + 12, Width);
  Put32(h + 16, Width * 4);
  Put32(h + 72, 32);  // pixel format size
  Put32(h + 76, DDPF_RGB | DDPF_ALPHAPIXELS);
  Put32(h + 84, 32);
  // Masks apply to a little-endian word, so red at 0x00FF0000 is the third byte in memory. Reading
  // such a file back takes the plain row copy in DecodeMasked.
  Put32(h + 88, 0x00FF0000);
  Put32(h + 92, 0x0000FF00);
  Put32(h + 96, 0x000000FF);
  Put32(h + 100, 0xFF000000);
  Put32(h + 104, DDSCAPS_TEXTURE);
  return true;
}

bool TDdsEncoder::WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride) {
  const size_t rowBytes = static_cast<size_t>(fWidth) * 4;
  // fRows does not exceed fHeight, so the subtraction cannot wrap. A refused call appends nothing,
  // and a call with no rows may pass null pixels.
  if (fWidth == 0 || Count > fHeight - fRows || (Count > 0 && (Pixels == nullptr || Stride < rowBytes))) return false;
  // Our pixels are already B, G, R, A in memory: the masks' byte order.
  for (uint32_t y = 0; y < Count; ++y) fBytes.insert(fBytes.end(), Pixels + y * Stride, Pixels + y * Stride + rowBytes);
  fRows += Count;
  return true;
}

// Replaces the contents of Out and returns the encoder to its unbegun state, so another file needs
// Initialize again. With rows missing, nothing changes and writing can go on.
bool TDdsEncoder::Commit(std::vector<uint8_t>& Out) {
  if (fWidth == 0 || fRows != fHeight) return false;
  Out = std::move(fBytes);
  fBytes.clear();
  fWidth = fHeight = fRows = 0;
  return true;
}

bool EncodeDds(uint32_t Width, uint32_t Height, const uint8_t* Pixels, size_t Stride, std::vector<uint8_t>& Out) {
  TDdsEncoder encoder;
  // Stops at the first step that fails; Out is changed by Commit alone, so it keeps its contents
  // on failure.
  return encoder.Initialize(Width, Height) && encoder.WriteRows(Height, Pixels, Stride) && encoder.Commit(Out);
}

}  // namespace wic
