// What a codec of the imaging component implements: plain C++ classes that
// the component's COM-shaped objects (wic.h) wrap. Backends that stand on a
// heavy library (HEIF, HD Photo, WebP) live in modules of their own and are
// reached through TCodecBackend; this header is all a module includes of
// the tree, so it holds no GUIDs and nothing COM-shaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wic {

// Pixel layouts a backend hands out or takes in, byte order as named
// (BGR24: blue first). 16-bit samples in the machine's order. Alpha is
// straight except in PBGRA32. CMYK32 is the complement of ink coverage
// (0 = full ink), as the component's CMYK is.
enum class TPixelLayout : uint8_t {
  BlackWhite,  // 1 bit, most significant first, 1 = white
  Indexed1,    // 1 bit into the palette
  Indexed8,    // into the palette
  Gray8,
  Gray16,
  BGR24,
  BGR32,  // fourth byte unused
  BGRA32,
  PBGRA32,
  RGBA32,
  RGB48,
  RGBA64,
  CMYK32
};

// Bits per pixel of a layout.
inline int32_t LayoutBits(TPixelLayout Layout) {
  switch (Layout) {
    case TPixelLayout::BlackWhite:
    case TPixelLayout::Indexed1: return 1;
    case TPixelLayout::Indexed8:
    case TPixelLayout::Gray8: return 8;
    case TPixelLayout::Gray16: return 16;
    case TPixelLayout::BGR24: return 24;
    case TPixelLayout::RGB48: return 48;
    case TPixelLayout::RGBA64: return 64;
    default: return 32;
  }
}

struct TFrameInfo {
  uint32_t Width = 0;
  uint32_t Height = 0;
  TPixelLayout Layout = TPixelLayout::BGR24;
  double DpiX = 0;  // 0 when the file has none
  double DpiY = 0;
};

// One picture of a file: a frame, its thumbnail or the file's preview.
class TBackendFrame {
public:
  virtual ~TBackendFrame() = default;
  virtual TFrameInfo Info() const = 0;
  // Indexed layouts: the colours as 0xAARRGGBB.
  virtual std::vector<uint32_t> Palette() const { return {}; }
  // Rows Top .. Top + Count - 1 of the picture, Width pixels of the
  // layout each, into Dest (rows Stride bytes apart). The first call may
  // decode the whole picture. False, with Error() set, when decoding fails
  // or the rows are out of range.
  virtual bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) = 0;
  // The frame's EXIF block from its TIFF header on (no "Exif\0\0"); empty
  // when it has none.
  virtual std::vector<uint8_t> Exif() const { return {}; }
  // The frame's own thumbnail, null when it has none.
  virtual std::unique_ptr<TBackendFrame> Thumbnail() { return nullptr; }
  // Reduced-size decoding. ClosestSize turns a wished size into the
  // nearest the codec decodes at or above it; SetDecodeSize makes later
  // CopyRows deliver that size. Codecs without it answer False.
  virtual bool ClosestSize(uint32_t& Width, uint32_t& Height) const {
    (void)Width;
    (void)Height;
    return false;
  }
  virtual bool SetDecodeSize(uint32_t Width, uint32_t Height) {
    (void)Width;
    (void)Height;
    return false;
  }
  virtual std::string Error() const { return {}; }
};

class TBackendDecoder {
public:
  virtual ~TBackendDecoder() = default;
  // The whole file; Data stays in place while the decoder lives, unless
  // KeepsFile answers True after a successful Open. False,
  // with Error() set, for data the codec cannot open.
  virtual bool Open(const uint8_t* Data, size_t Size) = 0;
  // Whether, once opened, the decoder holds what it needs of the file
  // itself, so that the caller's bytes may go.
  virtual bool KeepsFile() const { return false; }
  virtual uint32_t FrameCount() const = 0;
  // Null, with Error() set, for an index out of range or a frame that
  // does not open.
  virtual std::unique_ptr<TBackendFrame> Frame(uint32_t Index) = 0;
  // The file's preview picture; null when it has none.
  virtual std::unique_ptr<TBackendFrame> Preview() { return nullptr; }
  virtual std::string Error() const = 0;
};

// The options an encoder's property bag takes (unset: -1 / defaults).
struct TEncoderOptions {
  float ImageQuality = -1;        // 0..1
  float CompressionQuality = -1;  // 0..1
  bool Lossless = false;
  bool UseCodecOptions = false;
  uint8_t Quality = 1;       // HD Photo: 1..255, 1 lossless
  uint8_t Overlap = 1;       // HD Photo: 0..2
  uint8_t Subsampling = 3;   // HD Photo: 0 4:0:0 .. 3 4:4:4
  uint16_t HorizontalTileSlices = 0;
  uint16_t VerticalTileSlices = 0;
  bool FrequencyOrder = true;
  uint8_t TiffCompressionMethod = 0;
  // HEIF: 0 don't care, 1 none, 2 HEVC, 3 AV1.
  uint8_t HeifCompressionMethod = 0;
};

class TBackendEncoder {
public:
  virtual ~TBackendEncoder() = default;
  // One frame: the size, resolution and options before SetLayout.
  virtual bool Begin(uint32_t Width, uint32_t Height, double DpiX, double DpiY, const TEncoderOptions& Options) = 0;
  // The layout asked for; answers the layout the codec takes (the caller
  // then sends rows in that layout).
  virtual TPixelLayout SetLayout(TPixelLayout Wanted) = 0;
  // The palette of an indexed layout, 0xAARRGGBB.
  virtual void SetPalette(const std::vector<uint32_t>& Colors) { (void)Colors; }
  // The next Count rows in the answered layout.
  virtual bool WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride) = 0;
  // Encodes the frame; the file's bytes are appended to Out. False, with
  // Error() set, when fewer rows than the height came or encoding failed.
  virtual bool Commit(std::vector<uint8_t>& Out) = 0;
  virtual std::string Error() const = 0;
};

// A codec: its names, its probe and its decoder and encoder.
struct TCodecDescription {
  std::string FriendlyName;    // "HEIF Decoder"
  std::string Author;
  std::string Version;         // the library's version
  std::string FileExtensions;  // ".heic,.heif,.avif"
  bool CanEncode = false;
};

class TCodecBackend {
public:
  virtual ~TCodecBackend() = default;
  virtual TCodecDescription Description() const = 0;
  // Whether the file's first bytes (Size of them, up to 256) are this
  // codec's.
  virtual bool Probe(const uint8_t* Data, size_t Size) const = 0;
  virtual std::unique_ptr<TBackendDecoder> CreateDecoder() const = 0;
  // Null when the codec has no encoder.
  virtual std::unique_ptr<TBackendEncoder> CreateEncoder() const { return nullptr; }
};

// A module's one export: extern "C" wic::TCodecBackend* <symbol>(), the
// backend object living as long as the process. The symbols:
//   libtolvane_wic_heif.so  tolvane_wic_heif_backend
//   libtolvane_wic_jxr.so   tolvane_wic_jxr_backend
//   libtolvane_wic_webp.so  tolvane_wic_webp_backend
using TCodecBackendEntry = TCodecBackend* (*)();

}  // namespace wic
