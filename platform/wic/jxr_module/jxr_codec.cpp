#include "platform/wic/jxr_module/jxr_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/wic/jxr_module/jxr_container.h"

namespace jxrmodule {

namespace {

// ---------------------------------------------------------------------------
// Streams: reads bounded by the caller's buffer, writes into a vector.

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

}  // namespace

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

uint64_t DecodeRowBytes(const TPictureInfo& Info) {
  if (Info.Layout > wic::TPixelLayout::CMYK32 || Info.SourceBits == 0 || Info.SourceBits > 128 || Info.Width == 0 ||
      Info.Width > MaxSide)
    return 0;
  const uint32_t bits = std::max<uint32_t>(Info.SourceBits, uint32_t(wic::LayoutBits(Info.Layout)));
  const uint64_t paddedWidth = (uint64_t{Info.Width} + 15) / 16 * 16;
  return (paddedWidth * bits + 7) / 8;
}

uint64_t DecodeBufferBytes(const TPictureInfo& Info) {
  if (Info.Height == 0 || Info.Height > MaxSide) return 0;
  return DecodeRowBytes(Info) * ((uint64_t{Info.Height} + 15) / 16 * 16);
}

bool ReadPictureInfo(const uint8_t* Data, size_t Size, TPictureInfo& Info, std::string& Error) {
  Info = TPictureInfo();
  TContainerInfo container;
  if (!CheckContainer(Data, Size, container)) {
    Error = "damaged or unsupported HD Photo file";
    return false;
  }
  TJxrHandle handle;
  if (!handle.Open(Data, Size, Error)) return false;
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
  PKPixelFormatGUID format{};
  TFormatRoute route{};
  if (Failed(d->GetPixelFormat(d, &format)) || !FindRoute(format, route)) {
    Error = "unsupported pixel format";
    return false;
  }
  Info.Width = uint32_t(w);
  Info.Height = uint32_t(h);
  Info.Layout = route.Layout;
  Info.SourceBits = FormatBits(format);
  if (Info.SourceBits == 0) {
    Error = "unsupported pixel format";
    return false;
  }
  // Known from the header: a picture whose buffer would be too large is
  // refused now, not only when its rows are read.
  if (DecodeBufferBytes(Info) > MaxBufferBytes) {
    Error = "picture too large";
    return false;
  }
  Float rx = 0, ry = 0;
  if (!Failed(d->GetResolution(d, &rx, &ry)) && std::isfinite(rx) && std::isfinite(ry) && rx > 0 && ry > 0) {
    Info.DpiX = rx;
    Info.DpiY = ry;
  }
  return true;
}

bool DecodePicture(const uint8_t* Data, size_t Size, const TPictureInfo& Info, uint32_t Scale, uint32_t Width,
                   uint32_t Height, uint8_t* Buffer, size_t Stride, std::string& Error) {
  // A fresh decoder for every decode: jxrlib keeps state between copies.
  TJxrHandle h;
  if (!h.Open(Data, Size, Error)) return false;
  PKImageDecode* d = h.decoder;
  PKPixelFormatGUID format{};
  TFormatRoute route{};
  if (Failed(d->GetPixelFormat(d, &format)) || !FindRoute(format, route) || route.Layout != Info.Layout ||
      d->WMP.wmiI.cWidth != Info.Width || d->WMP.wmiI.cHeight != Info.Height) {
    Error = "the file changed between reads";
    return false;
  }
  if (Scale > 1) {
    d->WMP.wmiI.cThumbnailWidth = Width;
    d->WMP.wmiI.cThumbnailHeight = Height;
    d->WMP.wmiI.bSkipFlexbits = Scale >= 4;
    d->WMP.wmiI.cROILeftX = 0;
    d->WMP.wmiI.cROITopY = 0;
    d->WMP.wmiI.cROIWidth = Info.Width;
    d->WMP.wmiI.cROIHeight = Info.Height;
  }
  // Colour and the alpha plane, when the file has one.
  d->WMP.wmiSCP.uAlphaMode = d->WMP.bHasAlpha ? 2 : 0;
  PKRect rect{0, 0, I32(Width), I32(Height)};
  const ERR err = d->Copy(d, &rect, Buffer, U32(Stride));
  if (Failed(err)) {
    h.failed = true;
    Error = "the picture data is damaged";
    return false;
  }
  for (uint32_t y = 0; y < Height; ++y) {
    uint8_t* row = Buffer + y * Stride;
    switch (route.Fix) {
      case TFix::SwapRB: {
        const size_t step = size_t(wic::LayoutBits(route.Layout)) / 8;
        for (size_t x = 0; x < Width; ++x) std::swap(row[x * step], row[x * step + 2]);
        break;
      }
      case TFix::Complement:
        for (size_t i = 0; i < size_t(Width) * 4; ++i) row[i] = uint8_t(~row[i]);
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace jxrmodule
