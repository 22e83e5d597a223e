// The HD Photo codec over jxrlib: decoder (with reduced-size decoding) and
// encoder for the imaging component. jxrlib trusts its input more than a
// viewer may, so every file passes our own header and directory checks
// (jxr_container.cpp) before jxrlib sees it, and reads go through a stream
// of ours that never leaves the caller's buffer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/wic/codec_backend.h"
#include "platform/wic/jxr_module/jxr_container.h"

#include <JXRGlue.h>
// jxrlib's header defines these as macros.
#undef min
#undef max

namespace jxrmodule {

namespace {

// ---------------------------------------------------------------------------
// Streams: reads bounded by the caller's buffer, writes into a vector.

struct TStream {
  WMPStream Base;  // first: jxrlib hands us back its address
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Pos = 0;
  std::vector<uint8_t>* Out = nullptr;  // set for a stream written to
};

TStream* Self(WMPStream* S) { return reinterpret_cast<TStream*>(S); }

// The object is ours: closing only forgets the pointer.
ERR StreamClose(WMPStream** S) {
  if (S != nullptr) *S = nullptr;
  return WMP_errSuccess;
}

Bool StreamEos(WMPStream* S) {
  TStream* t = Self(S);
  return t->Pos >= (t->Out != nullptr ? t->Out->size() : t->Size);
}

// A read past the end gives zeros for the missing bytes and an error, as a
// short file read does.
ERR StreamRead(WMPStream* S, void* Dest, size_t Count) {
  TStream* t = Self(S);
  const uint8_t* src = t->Out != nullptr ? t->Out->data() : t->Data;
  const size_t size = t->Out != nullptr ? t->Out->size() : t->Size;
  const size_t have = t->Pos < size ? std::min(Count, size - t->Pos) : 0;
  if (have > 0) std::memcpy(Dest, src + t->Pos, have);
  if (have < Count) {
    std::memset(static_cast<uint8_t*>(Dest) + have, 0, Count - have);
    t->Pos = size;
    return WMP_errFileIO;
  }
  t->Pos += Count;
  return WMP_errSuccess;
}

ERR StreamWrite(WMPStream* S, const void* Src, size_t Count) {
  TStream* t = Self(S);
  if (t->Out == nullptr) return WMP_errFileIO;
  try {
    if (t->Pos + Count > t->Out->size()) t->Out->resize(t->Pos + Count);
  } catch (const std::bad_alloc&) {
    return WMP_errOutOfMemory;
  }
  if (Count > 0) std::memcpy(t->Out->data() + t->Pos, Src, Count);
  t->Pos += Count;
  return WMP_errSuccess;
}

ERR StreamSetPos(WMPStream* S, size_t Pos) {
  TStream* t = Self(S);
  const size_t size = t->Out != nullptr ? t->Out->size() : t->Size;
  if (Pos > size && t->Out == nullptr) return WMP_errFileIO;
  t->Pos = Pos;
  return WMP_errSuccess;
}

ERR StreamGetPos(WMPStream* S, size_t* Pos) {
  *Pos = Self(S)->Pos;
  return WMP_errSuccess;
}

void InitStream(TStream& S) {
  std::memset(&S.Base, 0, sizeof S.Base);
  S.Base.fMem = 0;  // no peeking at a buffer behind our back
  S.Base.Close = StreamClose;
  S.Base.EOS = StreamEos;
  S.Base.Read = StreamRead;
  S.Base.Write = StreamWrite;
  S.Base.SetPos = StreamSetPos;
  S.Base.GetPos = StreamGetPos;
}

bool SameFormat(const PKPixelFormatGUID& A, const PKPixelFormatGUID& B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// ---------------------------------------------------------------------------
// Pixel formats.

enum class TFix : uint8_t { None, SwapRB, Complement };

struct TFormatRoute {
  const PKPixelFormatGUID* Source;
  wic::TPixelLayout Layout;
  TFix Fix;
};

// Formats handed out as they are (or with a byte fix). The others (fixed
// point, half and full floats, 5- and 10-bit packings, n-channel) are
// refused: jxrlib's format converter fails or faults on most of them.
const TFormatRoute Routes[] = {
    {&GUID_PKPixelFormat24bppBGR, wic::TPixelLayout::BGR24, TFix::None},
    {&GUID_PKPixelFormat24bppRGB, wic::TPixelLayout::BGR24, TFix::SwapRB},
    {&GUID_PKPixelFormat32bppBGRA, wic::TPixelLayout::BGRA32, TFix::None},
    {&GUID_PKPixelFormat32bppRGBA, wic::TPixelLayout::BGRA32, TFix::SwapRB},
    {&GUID_PKPixelFormat32bppPBGRA, wic::TPixelLayout::PBGRA32, TFix::None},
    {&GUID_PKPixelFormat32bppPRGBA, wic::TPixelLayout::PBGRA32, TFix::SwapRB},
    {&GUID_PKPixelFormat32bppBGR, wic::TPixelLayout::BGR32, TFix::None},
    {&GUID_PKPixelFormat32bppRGB, wic::TPixelLayout::BGR32, TFix::SwapRB},
    {&GUID_PKPixelFormat8bppGray, wic::TPixelLayout::Gray8, TFix::None},
    {&GUID_PKPixelFormat16bppGray, wic::TPixelLayout::Gray16, TFix::None},
    {&GUID_PKPixelFormat48bppRGB, wic::TPixelLayout::RGB48, TFix::None},
    {&GUID_PKPixelFormat64bppRGBA, wic::TPixelLayout::RGBA64, TFix::None},
    {&GUID_PKPixelFormatBlackWhite, wic::TPixelLayout::BlackWhite, TFix::None},
    // jxrlib's CMYK is ink coverage; the component's is its complement.
    {&GUID_PKPixelFormat32bppCMYK, wic::TPixelLayout::CMYK32, TFix::Complement},
};

bool FindRoute(const PKPixelFormatGUID& Format, TFormatRoute& Route) {
  for (const TFormatRoute& r : Routes)
    if (SameFormat(*r.Source, Format)) {
      Route = r;
      return true;
    }
  return false;
}

// Bits per pixel of a jxrlib format, 0 when unknown.
uint32_t FormatBits(const PKPixelFormatGUID& Format) {
  PKPixelInfo info{};
  info.pGUIDPixFmt = &Format;
  if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD))) return 0;
  return info.cbitUnit;
}

// Bytes of a decode buffer we allow at most: beyond it a file is refused
// rather than let the allocation fail somewhere inside jxrlib.
constexpr uint64_t MaxBufferBytes = uint64_t{3} << 30;

// ---------------------------------------------------------------------------
// One opened decoder of jxrlib over the caller's bytes.

class TJxrHandle {
public:
  ~TJxrHandle() { Close(); }

  bool Open(const uint8_t* Data, size_t Size, std::string& Error) {
    Close();
    InitStream(stream);
    stream.Data = Data;
    stream.Size = Size;
    if (Failed(PKImageDecode_Create_WMP(&decoder)) || decoder == nullptr) {
      decoder = nullptr;
      Error = "cannot create the decoder";
      return false;
    }
    if (Failed(decoder->Initialize(decoder, &stream.Base))) {
      Error = "not a readable HD Photo file";
      return false;
    }
    // The picture as stored: the file's transformation reaches the caller
    // as the EXIF orientation instead (jxrlib's own turning fails).
    decoder->WMP.fOrientationFromContainer = FALSE;
    decoder->WMP.oOrientationFromContainer = O_NONE;
    decoder->WMP.wmiI.oOrientation = O_NONE;
    return true;
  }

  void Close() {
    if (decoder != nullptr) {
      // A decode that failed half way leaves its codec contexts to the
      // caller; jxrlib's release ends only finished ones.
      if (failed) {
        if (decoder->WMP.ctxSC != nullptr) ImageStrDecTerm(decoder->WMP.ctxSC);
        if (decoder->WMP.ctxSC_Alpha != nullptr) ImageStrDecTerm(decoder->WMP.ctxSC_Alpha);
        decoder->WMP.ctxSC = nullptr;
        decoder->WMP.ctxSC_Alpha = nullptr;
      }
      // jxrlib's release leaves the descriptive texts it read behind.
      DESCRIPTIVEMETADATA& m = decoder->WMP.sDescMetadata;
      for (DPKPROPVARIANT* v : {&m.pvarImageDescription, &m.pvarCameraMake, &m.pvarCameraModel, &m.pvarSoftware,
                                &m.pvarDateTime, &m.pvarArtist, &m.pvarCopyright, &m.pvarRatingStars, &m.pvarRatingValue,
                                &m.pvarCaption, &m.pvarDocumentName, &m.pvarPageName, &m.pvarPageNumber,
                                &m.pvarHostComputer}) {
        FreeDescMetadata(v);
        std::memset(v, 0, sizeof *v);
      }
      // Releasing may close the stream: ours only forgets the pointer.
      PKImageDecode_Release(&decoder);
      decoder = nullptr;
    }
  }

  PKImageDecode* decoder = nullptr;
  bool failed = false;  // a decode ended in an error

private:
  TStream stream;
};

// ---------------------------------------------------------------------------
// Frame.

class TJxrFrame : public wic::TBackendFrame {
public:
  TJxrFrame(const uint8_t* Data, size_t Size) : data(Data), size(Size) {}

  bool Open(std::string& Error) {
    TContainerInfo container;
    if (!CheckContainer(data, size, container)) {
      Error = "damaged or unsupported HD Photo file";
      return false;
    }
    if (!handle.Open(data, size, Error)) return false;
    I32 w = 0, h = 0;
    PKImageDecode* d = handle.decoder;
    if (Failed(d->GetSize(d, &w, &h)) || w <= 0 || h <= 0 || uint32_t(w) > MaxSide || uint32_t(h) > MaxSide ||
        uint64_t(w) * uint64_t(h) > MaxPixels) {
      Error = "picture size out of range";
      return false;
    }
    // jxrlib writes as many pixels as the coded picture holds: it must be
    // the size the buffers are made for.
    if (d->WMP.wmiI.cWidth != size_t(w) || d->WMP.wmiI.cHeight != size_t(h) || uint32_t(w) != container.Width ||
        uint32_t(h) != container.Height) {
      Error = "the coded picture's size differs from the file's";
      return false;
    }
    width = uint32_t(w);
    height = uint32_t(h);
    decodeWidth = width;
    decodeHeight = height;
    PKPixelFormatGUID format{};
    if (Failed(d->GetPixelFormat(d, &format)) || !FindRoute(format, route)) {
      Error = "unsupported pixel format";
      return false;
    }
    sourceBits = FormatBits(format);
    if (sourceBits == 0) {
      Error = "unsupported pixel format";
      return false;
    }
    // Known from the header: a picture whose buffer would be too large is
    // refused now, not only when its rows are read.
    if (BufferBytes() > MaxBufferBytes) {
      Error = "picture too large";
      return false;
    }
    Float rx = 0, ry = 0;
    if (!Failed(d->GetResolution(d, &rx, &ry)) && std::isfinite(rx) && std::isfinite(ry) && rx > 0 && ry > 0) {
      dpiX = rx;
      dpiY = ry;
    }
    return true;
  }

  wic::TFrameInfo Info() const override {
    wic::TFrameInfo info;
    info.Width = decodeWidth;
    info.Height = decodeHeight;
    info.Layout = route.Layout;
    info.DpiX = dpiX;
    info.DpiY = dpiY;
    return info;
  }

  std::vector<uint8_t> Exif() const override { return BuildExifBlock(data, size); }

  // jxrlib decodes at 1/2^n of the size (1/4 and 1/16 natively, the others
  // down-sampled from those).
  bool ClosestSize(uint32_t& Width, uint32_t& Height) const override {
    uint32_t scale = 1;
    while (scale < 256 && Reduced(width, scale * 2) >= Width && Reduced(height, scale * 2) >= Height) scale *= 2;
    Width = Reduced(width, scale);
    Height = Reduced(height, scale);
    return true;
  }

  bool SetDecodeSize(uint32_t Width, uint32_t Height) override {
    for (uint32_t scale = 1; scale <= 256; scale *= 2)
      if (Reduced(width, scale) == Width && Reduced(height, scale) == Height) {
        if (scale != this->scale) pixels.clear();
        this->scale = scale;
        decodeWidth = Width;
        decodeHeight = Height;
        return true;
      }
    return false;
  }

  bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) override {
    if (Top > decodeHeight || Count > decodeHeight - Top) {
      error = "rows out of range";
      return false;
    }
    if (pixels.empty() && !Decode()) return false;
    const size_t rowBytes = (size_t(decodeWidth) * wic::LayoutBits(route.Layout) + 7) / 8;
    for (uint32_t y = 0; y < Count; ++y) std::memcpy(Dest + y * Stride, pixels.data() + (Top + y) * stride, rowBytes);
    return true;
  }

  std::string Error() const override { return error; }

private:
  static uint32_t Reduced(uint32_t Side, uint32_t Scale) { return (Side + Scale - 1) / Scale; }

  // The decode buffer's row and whole size: rows and columns padded to
  // whole macroblocks.
  uint64_t BufferRowBytes() const {
    const uint32_t bits = std::max<uint32_t>(sourceBits, uint32_t(wic::LayoutBits(route.Layout)));
    const uint64_t paddedWidth = (uint64_t{width} + 15) / 16 * 16;
    return (paddedWidth * bits + 7) / 8;
  }
  uint64_t BufferBytes() const { return BufferRowBytes() * ((uint64_t{height} + 15) / 16 * 16); }

  bool Decode() {
    const uint64_t rowBytes = BufferRowBytes();
    const uint64_t total = BufferBytes();
    if (total > MaxBufferBytes) {
      error = "picture too large";
      return false;
    }
    stride = size_t(rowBytes);
    std::vector<uint8_t> buffer;
    try {
      buffer.assign(size_t(total), 0);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      return false;
    }
    // A fresh decoder for every decode: jxrlib keeps state between copies.
    TJxrHandle h;
    if (!h.Open(data, size, error)) return false;
    PKImageDecode* d = h.decoder;
    if (scale > 1) {
      d->WMP.wmiI.cThumbnailWidth = decodeWidth;
      d->WMP.wmiI.cThumbnailHeight = decodeHeight;
      d->WMP.wmiI.bSkipFlexbits = scale >= 4;
      d->WMP.wmiI.cROILeftX = 0;
      d->WMP.wmiI.cROITopY = 0;
      d->WMP.wmiI.cROIWidth = width;
      d->WMP.wmiI.cROIHeight = height;
    }
    // Colour and the alpha plane, when the file has one.
    d->WMP.wmiSCP.uAlphaMode = d->WMP.bHasAlpha ? 2 : 0;
    PKRect rect{0, 0, I32(decodeWidth), I32(decodeHeight)};
    const ERR err = d->Copy(d, &rect, buffer.data(), U32(stride));
    if (Failed(err)) {
      h.failed = true;
      error = "the picture data is damaged";
      return false;
    }
    const size_t pixelsPerRow = decodeWidth;
    for (uint32_t y = 0; y < decodeHeight; ++y) {
      uint8_t* row = buffer.data() + y * stride;
      switch (route.Fix) {
        case TFix::SwapRB: {
          const size_t step = size_t(wic::LayoutBits(route.Layout)) / 8;
          for (size_t x = 0; x < pixelsPerRow; ++x) std::swap(row[x * step], row[x * step + 2]);
          break;
        }
        case TFix::Complement:
          for (size_t i = 0; i < pixelsPerRow * 4; ++i) row[i] = uint8_t(~row[i]);
          break;
        default: break;
      }
    }
    pixels = std::move(buffer);
    return true;
  }

  const uint8_t* data;
  size_t size;
  TJxrHandle handle;
  TFormatRoute route{};
  uint32_t sourceBits = 0;
  uint32_t width = 0, height = 0;
  uint32_t decodeWidth = 0, decodeHeight = 0;
  uint32_t scale = 1;
  double dpiX = 0, dpiY = 0;
  std::vector<uint8_t> pixels;
  size_t stride = 0;
  std::string error;
};

// ---------------------------------------------------------------------------
// Decoder.

class TJxrDecoder : public wic::TBackendDecoder {
public:
  bool Open(const uint8_t* Data, size_t Size) override {
    data = Data;
    size = Size;
    frames = 0;
    TJxrFrame probe(Data, Size);
    if (!probe.Open(error)) return false;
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
    auto frame = std::make_unique<TJxrFrame>(data, size);
    if (!frame->Open(error)) return nullptr;
    return frame;
  }

  std::string Error() const override { return error; }

private:
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t frames = 0;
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
    if (options.Lossless) {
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
