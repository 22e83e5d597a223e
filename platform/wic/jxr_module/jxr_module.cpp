// The HD Photo codec over jxrlib: decoder (with reduced-size decoding) and
// encoder for the imaging component. jxrlib trusts its input more than a
// viewer may: every file passes our own header and directory checks
// (jxr_container.cpp) first, and what remains is read by jxrlib only in the
// decode helper, a process of its own (jxr_decode_process.h), so that a
// fault on damaged data fails the read instead of ending the program. The
// encoder takes the caller's pixels, which it trusts, in this process.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/wic/codec_backend.h"
#include "platform/wic/jxr_module/jxr_codec.h"
#include "platform/wic/jxr_module/jxr_container.h"
#include "platform/wic/jxr_module/jxr_decode_process.h"

namespace jxrmodule {

namespace {

// ---------------------------------------------------------------------------
// Frame.

class TJxrFrame : public wic::TBackendFrame {
public:
  TJxrFrame(std::shared_ptr<TDecodeInput> Input, const TPictureInfo& Picture)
      : input(std::move(Input)), picture(Picture) {
    decodeWidth = picture.Width;
    decodeHeight = picture.Height;
  }

  wic::TFrameInfo Info() const override {
    wic::TFrameInfo info;
    info.Width = decodeWidth;
    info.Height = decodeHeight;
    info.Layout = picture.Layout;
    info.DpiX = picture.DpiX;
    info.DpiY = picture.DpiY;
    return info;
  }

  std::vector<uint8_t> Exif() const override { return BuildExifBlock(input->Data(), input->Size()); }

  // jxrlib decodes at 1/2^n of the size (1/4 and 1/16 natively, the others
  // down-sampled from those).
  bool ClosestSize(uint32_t& Width, uint32_t& Height) const override {
    uint32_t s = 1;
    while (s < 256 && ReducedSide(picture.Width, s * 2) >= Width && ReducedSide(picture.Height, s * 2) >= Height)
      s *= 2;
    Width = ReducedSide(picture.Width, s);
    Height = ReducedSide(picture.Height, s);
    return true;
  }

  bool SetDecodeSize(uint32_t Width, uint32_t Height) override {
    for (uint32_t s = 1; s <= 256; s *= 2)
      if (ReducedSide(picture.Width, s) == Width && ReducedSide(picture.Height, s) == Height) {
        if (s != scale) rows.Reset();
        scale = s;
        decodeWidth = Width;
        decodeHeight = Height;
        return true;
      }
    return false;
  }

  // The helper's rows are read as they are asked for. A caller that takes
  // them in order from the top has its rows given back behind it; one that
  // comes back to a row given back has the picture decoded again.
  bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) override {
    if (Top > decodeHeight || Count > decodeHeight - Top) {
      error = "rows out of range";
      return false;
    }
    if (Count == 0) return true;
    if (!rows.Empty() && Top < rows.FirstKept()) rows.Reset();
    if (rows.Empty()) {
      if (!RemoteDecode(*input, picture, scale, decodeWidth, decodeHeight, rows, error)) return false;
      nextRow = 0;
    }
    const size_t rowBytes = (size_t(decodeWidth) * wic::LayoutBits(picture.Layout) + 7) / 8;
    for (uint32_t y = 0; y < Count; ++y)
      if (!rows.ReadRow(Top + y, Dest + y * Stride, rowBytes)) {
        error = "the HD Photo decoder's rows cannot be read";
        return false;
      }
    const bool inOrder = Top == nextRow;
    nextRow = Top + Count;
    if (inOrder) {
      if (nextRow == decodeHeight)
        rows.Reset();
      else
        rows.Release(nextRow);
    }
    return true;
  }

  std::string Error() const override { return error; }

private:
  std::shared_ptr<TDecodeInput> input;
  TPictureInfo picture;
  uint32_t decodeWidth = 0, decodeHeight = 0;
  uint32_t scale = 1;
  TDecodedRows rows;
  uint32_t nextRow = 0;  // the row after the last one copied
  std::string error;
};

// ---------------------------------------------------------------------------
// Decoder.

class TJxrDecoder : public wic::TBackendDecoder {
public:
  // The header is read once, by the helper; frames share what it found.
  bool Open(const uint8_t* Data, size_t Size) override {
    frames = 0;
    input.reset();
    // Our own checks first: a file they refuse costs no process.
    TContainerInfo container;
    if (!CheckContainer(Data, Size, container)) {
      error = "damaged or unsupported HD Photo file";
      return false;
    }
    input = TDecodeInput::Create(Data, Size, "hd-photo-file", error);
    if (input == nullptr) return false;
    if (!RemoteReadInfo(*input, picture, error)) {
      input.reset();
      return false;
    }
    if (picture.Width != container.Width || picture.Height != container.Height) {
      input.reset();
      error = "the coded picture's size differs from the file's";
      return false;
    }
    // HD Photo files hold one picture; jxrlib's count says the same.
    frames = 1;
    return true;
  }

  uint32_t FrameCount() const override { return frames; }

  std::unique_ptr<wic::TBackendFrame> Frame(uint32_t Index) override {
    if (Index >= frames) {
      error = "frame index out of range";
      return nullptr;
    }
    return std::make_unique<TJxrFrame>(input, picture);
  }

  std::string Error() const override { return error; }

  // The file lives on in the helpers' memory file.
  bool KeepsFile() const override { return true; }

private:
  uint32_t frames = 0;
  std::shared_ptr<TDecodeInput> input;
  TPictureInfo picture;
  std::string error;
};

// ---------------------------------------------------------------------------
// Encoder.

// Quantisation for an image quality of 0..1: 1 is lossless, lower values
// quantise more coarsely, reaching the strongest useful step at 0.
uint8_t QualityToQuantizer(float Quality) {
  if (Quality >= 1.0f) return 1;
  const float q = std::clamp(Quality, 0.0f, 1.0f);
  // A square keeps the high qualities fine-grained, where the eye notices.
  const float step = (1.0f - q) * (1.0f - q);
  return uint8_t(std::clamp(2.0f + std::round(step * 198.0f), 2.0f, 200.0f));
}

class TJxrEncoder : public wic::TBackendEncoder {
public:
  bool Begin(uint32_t Width, uint32_t Height, double DpiX, double DpiY, const wic::TEncoderOptions& Options) override {
    if (Width == 0 || Height == 0 || Width > MaxSide || Height > MaxSide || uint64_t{Width} * Height > MaxPixels) {
      error = "picture size out of range";
      return false;
    }
    width = Width;
    height = Height;
    dpiX = DpiX > 0 && std::isfinite(DpiX) ? DpiX : 96.0;
    dpiY = DpiY > 0 && std::isfinite(DpiY) ? DpiY : 96.0;
    options = Options;
    rows.clear();
    rowsWritten = 0;
    begun = true;
    return true;
  }

  wic::TPixelLayout SetLayout(wic::TPixelLayout Wanted) override {
    switch (Wanted) {
      case wic::TPixelLayout::BGR24:
      case wic::TPixelLayout::BGRA32:
      case wic::TPixelLayout::Gray8:
      case wic::TPixelLayout::Gray16:
      case wic::TPixelLayout::RGB48:
      case wic::TPixelLayout::BlackWhite:
      case wic::TPixelLayout::CMYK32: layout = Wanted; break;
      default: layout = wic::TPixelLayout::BGR24; break;
    }
    return layout;
  }

  bool WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride) override {
    if (!begun) {
      error = "no frame begun";
      return false;
    }
    if (Count > height - rowsWritten) {
      error = "more rows than the picture's height";
      return false;
    }
    const size_t rowBytes = RowBytes();
    try {
      if (rows.empty()) rows.reserve(rowBytes * height);
      for (uint32_t y = 0; y < Count; ++y) rows.insert(rows.end(), Pixels + y * Stride, Pixels + y * Stride + rowBytes);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      return false;
    }
    rowsWritten += Count;
    return true;
  }

  bool Commit(std::vector<uint8_t>& Out) override {
    if (!begun || rowsWritten != height) {
      error = "fewer rows than the picture's height";
      return false;
    }
    begun = false;
    if (layout == wic::TPixelLayout::CMYK32)
      for (uint8_t& b : rows) b = uint8_t(~b);
    std::vector<uint8_t> file;
    TStream stream;
    InitStream(stream);
    stream.Out = &file;
    PKImageEncode* encoder = nullptr;
    if (Failed(PKImageEncode_Create_WMP(&encoder)) || encoder == nullptr) {
      error = "cannot create the encoder";
      return false;
    }
    CWMIStrCodecParam params;
    Parameters(params);
    const PKPixelFormatGUID& format = Format();
    ERR err = encoder->Initialize(encoder, &stream.Base, &params, sizeof params);
    if (!Failed(err)) err = encoder->SetPixelFormat(encoder, format);
    if (!Failed(err)) err = encoder->SetSize(encoder, I32(width), I32(height));
    if (!Failed(err)) err = encoder->SetResolution(encoder, Float(dpiX), Float(dpiY));
    if (!Failed(err)) err = encoder->WritePixels(encoder, height, rows.data(), U32(RowBytes()));
    // Releasing closes the stream: ours only forgets the pointer.
    PKImageEncode_Release(&encoder);
    rows.clear();
    rows.shrink_to_fit();
    if (Failed(err) || file.empty()) {
      error = "encoding failed";
      return false;
    }
    Out.insert(Out.end(), file.begin(), file.end());
    return true;
  }

  std::string Error() const override { return error; }

private:
  size_t RowBytes() const { return (size_t(width) * wic::LayoutBits(layout) + 7) / 8; }

  const PKPixelFormatGUID& Format() const {
    switch (layout) {
      case wic::TPixelLayout::BGRA32: return GUID_PKPixelFormat32bppBGRA;
      case wic::TPixelLayout::Gray8: return GUID_PKPixelFormat8bppGray;
      case wic::TPixelLayout::Gray16: return GUID_PKPixelFormat16bppGray;
      case wic::TPixelLayout::RGB48: return GUID_PKPixelFormat48bppRGB;
      case wic::TPixelLayout::BlackWhite: return GUID_PKPixelFormatBlackWhite;
      case wic::TPixelLayout::CMYK32: return GUID_PKPixelFormat32bppCMYK;
      default: return GUID_PKPixelFormat24bppBGR;
    }
  }

  // Tile sizes in macroblocks for Slices divisions of Blocks macroblocks.
  static U32 Tiles(uint32_t Slices, uint32_t Blocks, U32* Sizes) {
    const uint32_t count = std::min<uint32_t>({Slices + 1, Blocks, MAX_TILES});
    for (uint32_t i = 0; i < count; ++i) Sizes[i] = (Blocks * (i + 1)) / count - (Blocks * i) / count;
    return count - 1;
  }

  void Parameters(CWMIStrCodecParam& P) const {
    std::memset(&P, 0, sizeof P);
    uint8_t quantizer = 1, overlap = 1, subsampling = 3;
    // One bit a pixel has no finer steps to give up: any quantiser above
    // 1 scrambles the bits, so a bilevel picture is always lossless.
    if (options.Lossless || layout == wic::TPixelLayout::BlackWhite) {
      quantizer = 1;
    } else if (options.UseCodecOptions) {
      quantizer = std::max<uint8_t>(options.Quality, 1);
      overlap = std::min<uint8_t>(options.Overlap, 2);
      subsampling = std::min<uint8_t>(options.Subsampling, 3);
    } else if (options.ImageQuality >= 0) {
      quantizer = QualityToQuantizer(options.ImageQuality);
      // Low qualities trade colour resolution and smoothing for size.
      if (options.ImageQuality < 0.5f) {
        overlap = 2;
        subsampling = 1;
      }
    }
    P.uiDefaultQPIndex = quantizer;
    P.uiDefaultQPIndexAlpha = 1;
    P.olOverlap = OVERLAP(overlap);
    P.bdBitDepth = BD_LONG;
    P.sbSubband = SB_ALL;
    P.bfBitstreamFormat = options.FrequencyOrder ? FREQUENCY : SPATIAL;
    P.bProgressiveMode = options.FrequencyOrder ? TRUE : FALSE;
    P.uAlphaMode = layout == wic::TPixelLayout::BGRA32 ? 2 : 0;
    switch (layout) {
      case wic::TPixelLayout::Gray8:
      case wic::TPixelLayout::Gray16:
      case wic::TPixelLayout::BlackWhite: P.cfColorFormat = Y_ONLY; break;
      case wic::TPixelLayout::CMYK32: P.cfColorFormat = CMYK; break;
      default: {
        static const COLORFORMAT formats[4] = {Y_ONLY, YUV_420, YUV_422, YUV_444};
        P.cfColorFormat = formats[subsampling];
        break;
      }
    }
    P.cNumOfSliceMinus1V = Tiles(options.VerticalTileSlices, (width + 15) / 16, P.uiTileX);
    P.cNumOfSliceMinus1H = Tiles(options.HorizontalTileSlices, (height + 15) / 16, P.uiTileY);
  }

  uint32_t width = 0, height = 0;
  double dpiX = 96, dpiY = 96;
  wic::TEncoderOptions options;
  wic::TPixelLayout layout = wic::TPixelLayout::BGR24;
  std::vector<uint8_t> rows;
  uint32_t rowsWritten = 0;
  bool begun = false;
  std::string error;
};

// ---------------------------------------------------------------------------
// The codec.

class TJxrBackend : public wic::TCodecBackend {
public:
  wic::TCodecDescription Description() const override {
    wic::TCodecDescription d;
    d.FriendlyName = "HD Photo codec";
    d.Author = "Tolvane over jxrlib";
    d.Version = "1.2";
    d.FileExtensions = ".jxr,.wdp,.hdp";
    d.CanEncode = true;
    return d;
  }

  bool Probe(const uint8_t* Data, size_t Size) const override { return IsHdPhotoHeader(Data, Size); }

  std::unique_ptr<wic::TBackendDecoder> CreateDecoder() const override { return std::make_unique<TJxrDecoder>(); }

  std::unique_ptr<wic::TBackendEncoder> CreateEncoder() const override { return std::make_unique<TJxrEncoder>(); }
};

}  // namespace

}  // namespace jxrmodule

extern "C" __attribute__((visibility("default"))) wic::TCodecBackend* tolvane_wic_jxr_backend() {
  static jxrmodule::TJxrBackend backend;
  return &backend;
}
