// The DirectDraw Surface codec of the imaging component. Ours, since this
// system has no imaging component; the component's decoder and encoder
// wrap it.
//
// Reading: the legacy header and the DX10 extension; textures, arrays,
// cube maps and volumes with their mip chains. Block-compressed BC1 (with
// its 1-bit alpha), BC2 and BC3, and uncompressed pixels described by
// channel masks (RGB, RGBA, luminance, alpha; 8 to 32 bits) or by the
// common DX10 formats (8-bit RGBA/BGRA/BGRX, R8 read as grey, A8 as black
// with its alpha, B5G6R5, B5G5R5A1). Any frame decodes to 32-bit BGRA with
// straight alpha, rows top first. Other formats (BC4 to BC7, float,
// 16 bits per channel, premultiplied alpha) are refused with a reason.
//
// Writing: uncompressed 32-bit pixels with A8R8G8B8 masks, legacy header,
// one surface, no mips.
//
// Every size in the header is checked before anything is allocated, and
// every frame's data against the bytes there are: a short file fails,
// it is never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wic {

// Largest picture of one frame, and largest side, depth and array size:
// what the decoder accepts from a header.
constexpr uint64_t DdsMaxPixels = uint64_t{1} << 29;
constexpr uint32_t DdsMaxSide = 1u << 20;
constexpr uint32_t DdsMaxDepth = 2048;
constexpr uint32_t DdsMaxArraySize = 2048;

// How a surface's pixels are stored.
enum class TDdsEncoding : uint8_t {
  None,    // not decodable (see TDdsDecoder::Error)
  BC1,     // DXT1: 8-byte blocks, colour with 1-bit alpha
  BC2,     // DXT3: 16-byte blocks, explicit 4-bit alpha
  BC3,     // DXT5: 16-byte blocks, interpolated alpha
  Masked   // uncompressed, channels given by bit masks
};

struct TDdsInfo {
  uint32_t Width = 0;      // of the top mip level
  uint32_t Height = 0;
  uint32_t Depth = 1;      // slices of a volume texture's top level, else 1
  uint32_t MipCount = 1;   // levels per surface, the top one included
  uint32_t ArraySize = 1;  // array elements (each a cube of six faces when Cube)
  bool Cube = false;
  bool Volume = false;
  bool Dx10 = false;       // the header has the DX10 extension
  uint32_t DxgiFormat = 0; // the DX10 format number, 0 for a legacy header
  uint32_t FourCC = 0;     // the legacy pixel format's code, 0 when it has none
  TDdsEncoding Encoding = TDdsEncoding::None;
  uint32_t BitsPerPixel = 0;  // of the masked layouts; 4 or 8 for BC1/BC2-3
  bool HasAlpha = false;   // the format carries alpha (BC1's punch-through counts)
  bool Srgb = false;       // the samples are sRGB-encoded (passed through as they are)
};

// Answers whether Data starts like a DDS file: "DDS " and a header size of 124.
bool IsDdsData(const uint8_t* Data, size_t Size);

class TDdsDecoder {
public:
  // Parses and checks the header of the Size bytes at Data, which must
  // stay in place while the decoder is used (nothing is copied). False,
  // with Error() giving the reason, for a file that is no DDS, is damaged,
  // has a format this codec does not decode, or whose top picture's data
  // are not all there. Info() keeps what the header told up to the fault.
  bool Open(const uint8_t* Data, size_t Size);

  bool IsOpen() const { return fOpen; }
  const TDdsInfo& Info() const { return fInfo; }
  const std::string& Error() const { return fError; }

  // Surfaces: ArraySize, times the faces of a cube map (six, or those a
  // legacy header names). Frames: every slice of
  // every mip level of every surface, in that order (surface 0 mip 0
  // slice 0 first: the top picture).
  uint32_t SurfaceCount() const;
  uint32_t FrameCount() const;
  // A frame's surface, mip level and slice; false for an index out of range.
  bool FrameAt(uint32_t Frame, uint32_t& Surface, uint32_t& Mip, uint32_t& Slice) const;

  // Whether a frame's data lie wholly within the file (Open checks only
  // the top picture's); false for an index out of range.
  bool FrameInFile(uint32_t Frame) const;

  // The size of a mip level (never below 1); 0 x 0 for a level out of range.
  uint32_t MipWidth(uint32_t Mip) const;
  uint32_t MipHeight(uint32_t Mip) const;
  uint32_t MipDepth(uint32_t Mip) const;

  // Decodes one slice of one mip level of one surface into MipWidth x
  // MipHeight BGRA pixels (straight alpha, 255 where the format has none),
  // rows top first, Stride bytes apart (at least MipWidth * 4). False,
  // with Error() set and Dest untouched, for an index out of range, an
  // undecodable format or data past the end of the file.
  bool Decode(uint32_t Surface, uint32_t Mip, uint32_t Slice, uint8_t* Dest, size_t Stride);
  // The same for rows Top .. Top + Count - 1 only, row Top first into
  // Dest; the pixels are those Decode gives. Rows of one block row of a
  // compressed format decode together: asking them apart costs the block
  // row's decoding each time. False also for rows past the picture.
  // ThreeBytes (block formats only): BGR without the alpha byte, for a
  // slice that SliceHasAlpha answers false for.
  bool DecodeRows(uint32_t Surface, uint32_t Mip, uint32_t Slice, uint32_t Top, uint32_t Count, uint8_t* Dest,
                  size_t Stride, bool ThreeBytes = false);
  // Whether a slice's pixels may be other than opaque: the format's alpha,
  // except that a BC1 slice has it only where one of its blocks shows a
  // transparent pixel (most BC1 pictures are opaque).
  bool SliceHasAlpha(uint32_t Surface, uint32_t Mip, uint32_t Slice) const;
  // Rows that decode together: 4 for the compressed formats, else 1.
  uint32_t RowGroup() const {
    return fInfo.Encoding == TDdsEncoding::Masked || fInfo.Encoding == TDdsEncoding::None ? 1 : 4;
  }
  // The top picture into a new buffer of Width * Height * 4 bytes.
  bool DecodeTop(std::vector<uint8_t>& Pixels);

private:
  bool Fail(std::string Reason);
  bool ParseFormat(const uint8_t* PixelFormat);
  bool ParseDx10(const uint8_t* Ext);
  bool SetMasks(uint32_t Bits, const uint32_t (&Masks)[4]);
  void DecodeMasked(const uint8_t* Src, uint32_t W, uint32_t H, uint8_t* Dest, size_t Stride) const;
  // Where a slice's data start; false when they run past the file's end.
  bool SliceData(uint32_t Surface, uint32_t Mip, uint32_t Slice, uint64_t& Offset) const;
  uint64_t MipBytes(uint32_t Mip) const;    // one slice of a mip level
  uint64_t SurfaceBytes() const;            // every level of one surface

  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  size_t fDataStart = 0;
  bool fOpen = false;
  TDdsInfo fInfo;
  uint32_t fFaces = 1;  // surfaces per array element: 6 for a whole cube map
  // Masked layouts: per channel B, G, R, A the mask's shift and width.
  // A width of 0 is a missing channel (0, or 255 for alpha); luminance
  // repeats one channel into B, G and R.
  struct TChannel {
    uint32_t Shift = 0;
    uint32_t Bits = 0;
  };
  TChannel fChannels[4];
  bool fLuminance = false;
  std::string fError;
};

// Encodes Width x Height BGRA pixels (straight alpha, rows top first,
// Stride bytes apart) as an uncompressed 32-bit DDS with A8R8G8B8 masks.
// False for a size of 0 or beyond what the decoder accepts.
bool EncodeDds(uint32_t Width, uint32_t Height, const uint8_t* Pixels, size_t Stride, std::vector<uint8_t>& Out);

// The same row by row, for callers that hand the rows over in pieces:
// Initialize, WriteRows until Height rows are in, Commit.
class TDdsEncoder {
public:
  bool Initialize(uint32_t Width, uint32_t Height);
  // Appends Count rows; false past Height rows or before Initialize.
  bool WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride);
  // The file's bytes; false unless every row was written.
  bool Commit(std::vector<uint8_t>& Out);

private:
  uint32_t fWidth = 0;
  uint32_t fHeight = 0;
  uint32_t fRows = 0;
  std::vector<uint8_t> fBytes;
};

}  // namespace wic
