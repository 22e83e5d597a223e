// Decoding objects of the imaging component: codec information, the
// decoder over a whole file held in memory, its frames (with reduced-size
// decoding where the codec has it), thumbnails and previews, and the
// metadata query reader over a frame's EXIF block.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/wic/wic_component.h"

namespace wic {

namespace {

// Largest file a decoder takes into memory.
constexpr uint64_t MaxFileBytes = uint64_t{1} << 32;

class TCodecInfo final : public TComObject<IWICBitmapCodecInfo> {
 public:
  TCodecInfo(const TRegisteredCodec& Codec, bool Encoder)
      : fClsid(Encoder ? Codec.EncoderClsid : Codec.DecoderClsid),
        fContainer(Codec.Container),
        fDescription(Codec.Backend->Description()) {}

  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapCodecInfo, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT GetCLSID(CLSID* Clsid) override { return Answer(Clsid, fClsid); }
  HRESULT GetContainerFormat(GUID* Container) override { return Answer(Container, fContainer); }
  HRESULT GetFriendlyName(std::string* Name) override { return Answer(Name, fDescription.FriendlyName); }
  HRESULT GetAuthor(std::string* Author) override { return Answer(Author, fDescription.Author); }
  HRESULT GetVersion(std::string* Version) override { return Answer(Version, fDescription.Version); }
  HRESULT GetFileExtensions(std::string* Extensions) override {
    return Answer(Extensions, fDescription.FileExtensions);
  }

 private:
  template <class T>
  static HRESULT Answer(T* Out, const T& Value) {
    if (Out == nullptr) return E_POINTER;
    *Out = Value;
    return S_OK;
  }
  CLSID fClsid;
  GUID fContainer;
  TCodecDescription fDescription;
};

// The file's bytes and the codec's decoder over them, shared by the
// decoder object and every frame it handed out (frames may outlive it).
// Bytes is emptied once the codec holds a copy of its own.
struct TDecodedFile {
  std::vector<uint8_t> Bytes;
  std::unique_ptr<TBackendDecoder> Decoder;
  std::mutex Lock;  // the codec's objects are used one call at a time
};

class TQueryReader final : public TComObject<IWICMetadataQueryReader> {
 public:
  explicit TQueryReader(std::vector<uint8_t> Exif) : fExif(std::move(Exif)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICMetadataQueryReader, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT GetMetadataByName(const std::string& Name, PROPVARIANT* Value) override {
    if (Value == nullptr) return E_POINTER;
    PropVariantClear(*Value);
    if (fExif.empty()) return WINCODEC_ERR_PROPERTYNOTFOUND;
    const TMetadataResolver resolver = MetadataResolver();
    if (!resolver) return WINCODEC_ERR_PROPERTYNOTFOUND;
    // The resolver is the image library's; nothing it throws may pass.
    try {
      const HRESULT result = resolver(fExif, Name, Value);
      if (FAILED(result)) PropVariantClear(*Value);
      return result;
    } catch (...) {
      PropVariantClear(*Value);
      return E_FAIL;
    }
  }

 private:
  std::vector<uint8_t> fExif;
};

class TFrame;

// Reduced-size decoding of a frame, handed out by the frame's
// QueryInterface when its codec decodes smaller.
class TSourceTransform final : public TComObject<IWICBitmapSourceTransform> {
 public:
  explicit TSourceTransform(TFrame* Frame);
  HRESULT QueryInterface(REFIID Iid, void** Object) override;
  HRESULT CopyPixels(const WICRect* Rect, uint32_t Width, uint32_t Height, WICPixelFormatGUID* Format,
                     WICBitmapTransformOptions Transform, uint32_t Stride, uint32_t BufferSize,
                     uint8_t* Buffer) override;
  HRESULT GetClosestSize(uint32_t* Width, uint32_t* Height) override;
  HRESULT GetClosestPixelFormat(WICPixelFormatGUID* Format) override;
  HRESULT DoesSupportTransform(WICBitmapTransformOptions Transform, BOOL* Supported) override;

 private:
  TComPtr<TFrame> fFrame;
};

// A frame, a thumbnail or a preview: one picture of the codec.
class TFrame final : public TComObject<IWICBitmapFrameDecode> {
 public:
  TFrame(std::shared_ptr<TDecodedFile> File, std::unique_ptr<TBackendFrame> Picture, const TFrameInfo& Info)
      : fFile(std::move(File)),
        fPicture(std::move(Picture)),
        fInfo(Info),
        fDecodeWidth(Info.Width),
        fDecodeHeight(Info.Height) {}

  // Null when the picture has no usable size or layout.
  static TFrame* Create(std::shared_ptr<TDecodedFile> File, std::unique_ptr<TBackendFrame> Picture) {
    if (!Picture) return nullptr;
    const TFrameInfo info = Picture->Info();
    if (info.Width == 0 || info.Height == 0 || info.Width > 0x7FFFFFFFu || info.Height > 0x7FFFFFFFu ||
        RowBytes(info.Layout, info.Width) == 0 || LayoutToFormat(info.Layout) == GUID_WICPixelFormatDontCare)
      return nullptr;
    return new TFrame(std::move(File), std::move(Picture), info);
  }

  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapSource, this, Object) ||
        QueryOne(Iid, IID_IWICBitmapFrameDecode, this, Object))
      return S_OK;
    if (Iid == IID_IWICBitmapSourceTransform && SupportsReducedSize()) {
      *Object = static_cast<IWICBitmapSourceTransform*>(new TSourceTransform(this));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  HRESULT GetSize(uint32_t* Width, uint32_t* Height) override {
    if (Width == nullptr || Height == nullptr) return E_POINTER;
    *Width = fInfo.Width;
    *Height = fInfo.Height;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* Format) override {
    if (Format == nullptr) return E_POINTER;
    *Format = LayoutToFormat(fInfo.Layout);
    return S_OK;
  }
  HRESULT GetResolution(double* DpiX, double* DpiY) override {
    if (DpiX == nullptr || DpiY == nullptr) return E_POINTER;
    // A file without a (usable) resolution is taken at the screen's 96 dpi.
    auto usable = [](double Dpi) { return std::isfinite(Dpi) && Dpi > 0 ? Dpi : 96.0; };
    *DpiX = usable(fInfo.DpiX);
    *DpiY = usable(fInfo.DpiY);
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette* Palette) override {
    return Guarded([&]() -> HRESULT {
      if (Palette == nullptr) return E_POINTER;
      if (fInfo.Layout != TPixelLayout::Indexed1 && fInfo.Layout != TPixelLayout::Indexed8)
        return WINCODEC_ERR_PALETTEUNAVAILABLE;
      std::vector<uint32_t> colors;
      {
        std::lock_guard<std::mutex> lock(fFile->Lock);
        colors = fPicture->Palette();
      }
      if (colors.size() > 256) colors.resize(256);
      return Palette->InitializeCustom(colors.data(), static_cast<uint32_t>(colors.size()));
    });
  }
  HRESULT CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) override {
    return Guarded([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(fFile->Lock);
      return CopyAt(fInfo.Width, fInfo.Height, Rect, Stride, BufferSize, Buffer);
    });
  }
  HRESULT GetMetadataQueryReader(IWICMetadataQueryReader** Reader) override {
    return Guarded([&]() -> HRESULT {
      if (Reader == nullptr) return E_POINTER;
      std::vector<uint8_t> exif;
      {
        std::lock_guard<std::mutex> lock(fFile->Lock);
        exif = fPicture->Exif();
      }
      *Reader = new TQueryReader(std::move(exif));
      return S_OK;
    });
  }
  HRESULT GetThumbnail(IWICBitmapSource** Thumbnail) override {
    return Guarded([&]() -> HRESULT {
      if (Thumbnail == nullptr) return E_POINTER;
      *Thumbnail = nullptr;
      std::unique_ptr<TBackendFrame> picture;
      {
        std::lock_guard<std::mutex> lock(fFile->Lock);
        picture = fPicture->Thumbnail();
      }
      TFrame* frame = Create(fFile, std::move(picture));
      if (frame == nullptr) return WINCODEC_ERR_CODECNOTHUMBNAIL;
      *Thumbnail = frame;
      return S_OK;
    });
  }

  // For the transform.
  const TFrameInfo& Info() const { return fInfo; }
  bool SupportsReducedSize() {
    uint32_t w = fInfo.Width, h = fInfo.Height;
    return ClosestSize(w, h);
  }
  bool ClosestSize(uint32_t& Width, uint32_t& Height) {
    return SUCCEEDED(Guarded([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(fFile->Lock);
      return fPicture->ClosestSize(Width, Height) ? S_OK : E_FAIL;
    }));
  }
  // Rows of the picture decoded at Width x Height (a size ClosestSize
  // answers).
  HRESULT CopyReduced(uint32_t Width, uint32_t Height, const WICRect* Rect, uint32_t Stride, uint32_t BufferSize,
                      uint8_t* Buffer) {
    return Guarded([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(fFile->Lock);
      if (Width != fInfo.Width || Height != fInfo.Height) {
        uint32_t w = Width, h = Height;
        if (!fPicture->ClosestSize(w, h) || w != Width || h != Height) return E_INVALIDARG;
      }
      return CopyAt(Width, Height, Rect, Stride, BufferSize, Buffer);
    });
  }

 private:
  // Rows at the given decode size; the codec is switched to it first.
  // Called with the file's lock held.
  HRESULT CopyAt(uint32_t Width, uint32_t Height, const WICRect* Rect, uint32_t Stride, uint32_t BufferSize,
                 uint8_t* Buffer) {
    WICRect area;
    const HRESULT check = CheckCopyRequest(fInfo.Layout, Width, Height, Rect, Stride, BufferSize, Buffer, area);
    if (FAILED(check)) return check;
    if (area.Width == 0 || area.Height == 0) return S_OK;
    if (Width != fDecodeWidth || Height != fDecodeHeight) {
      if (!fPicture->SetDecodeSize(Width, Height)) return WINCODEC_ERR_BADIMAGE;
      fDecodeWidth = Width;
      fDecodeHeight = Height;
    }
    const uint32_t fullRow = RowBytes(fInfo.Layout, Width);
    if (area.X == 0 && static_cast<uint32_t>(area.Width) == Width) {
      return fPicture->CopyRows(static_cast<uint32_t>(area.Y), static_cast<uint32_t>(area.Height), Buffer, Stride)
                 ? S_OK
                 : WINCODEC_ERR_BADIMAGE;
    }
    // Part of each row: the whole row goes through a buffer of its own.
    std::vector<uint8_t> row(fullRow);
    for (int32_t y = 0; y < area.Height; ++y) {
      if (!fPicture->CopyRows(static_cast<uint32_t>(area.Y + y), 1, row.data(), fullRow)) return WINCODEC_ERR_BADIMAGE;
      CopyPixelRange(fInfo.Layout, row.data(), static_cast<uint32_t>(area.X), static_cast<uint32_t>(area.Width),
                     Buffer + size_t{Stride} * static_cast<size_t>(y));
    }
    return S_OK;
  }

  std::shared_ptr<TDecodedFile> fFile;
  std::unique_ptr<TBackendFrame> fPicture;
  TFrameInfo fInfo;
  uint32_t fDecodeWidth, fDecodeHeight;
};

TSourceTransform::TSourceTransform(TFrame* Frame) : fFrame(Frame) {}

HRESULT TSourceTransform::QueryInterface(REFIID Iid, void** Object) {
  if (Object == nullptr) return E_POINTER;
  *Object = nullptr;
  if (QueryOne(Iid, IID_IWICBitmapSourceTransform, this, Object)) return S_OK;
  // The frame answers for the other interfaces.
  return fFrame->QueryInterface(Iid, Object);
}

HRESULT TSourceTransform::CopyPixels(const WICRect* Rect, uint32_t Width, uint32_t Height, WICPixelFormatGUID* Format,
                                     WICBitmapTransformOptions Transform, uint32_t Stride, uint32_t BufferSize,
                                     uint8_t* Buffer) {
  if (Transform != WICBitmapTransformRotate0) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  const WICPixelFormatGUID own = LayoutToFormat(fFrame->Info().Layout);
  if (Format != nullptr) {
    if (*Format != own && *Format != GUID_WICPixelFormatDontCare) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    *Format = own;
  }
  return fFrame->CopyReduced(Width, Height, Rect, Stride, BufferSize, Buffer);
}

HRESULT TSourceTransform::GetClosestSize(uint32_t* Width, uint32_t* Height) {
  if (Width == nullptr || Height == nullptr) return E_POINTER;
  uint32_t w = std::max<uint32_t>(*Width, 1), h = std::max<uint32_t>(*Height, 1);
  const TFrameInfo& info = fFrame->Info();
  if (w >= info.Width || h >= info.Height || !fFrame->ClosestSize(w, h) || w > info.Width || h > info.Height) {
    w = info.Width;
    h = info.Height;
  }
  *Width = w;
  *Height = h;
  return S_OK;
}

HRESULT TSourceTransform::GetClosestPixelFormat(WICPixelFormatGUID* Format) {
  if (Format == nullptr) return E_POINTER;
  *Format = LayoutToFormat(fFrame->Info().Layout);
  return S_OK;
}

HRESULT TSourceTransform::DoesSupportTransform(WICBitmapTransformOptions Transform, BOOL* Supported) {
  if (Supported == nullptr) return E_POINTER;
  *Supported = Transform == WICBitmapTransformRotate0 ? 1 : 0;
  return S_OK;
}

class TDecoder final : public TComObject<IWICBitmapDecoder> {
 public:
  explicit TDecoder(const TRegisteredCodec& Codec) : fCodec(Codec) {}

  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapDecoder, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }

  // The stream is read when a picture is first asked for, not here: a
  // decoder made only to learn which codec takes a file (content
  // detection asks that of every file it sees) never reads the file
  // whole. The caller keeps the stream alive while it uses the decoder.
  HRESULT Initialize(IStream* Stream, WICDecodeOptions) override {
    return Guarded([&]() -> HRESULT {
      if (Stream == nullptr) return E_POINTER;
      if (fStream || fFile) return WINCODEC_ERR_WRONGSTATE;
      if (FAILED(Stream->Seek(0, IStream::STREAM_SEEK_CUR, &fStart))) return WINCODEC_ERR_STREAMREAD;
      fStream = TComPtr<IStream>(Stream);
      return S_OK;
    });
  }
  HRESULT GetContainerFormat(GUID* Container) override {
    if (Container == nullptr) return E_POINTER;
    *Container = fCodec.Container;
    return S_OK;
  }
  HRESULT GetDecoderInfo(IWICBitmapCodecInfo** Info) override {
    if (Info == nullptr) return E_POINTER;
    *Info = CreateCodecInfoObject(fCodec, false);
    return S_OK;
  }
  HRESULT GetPreview(IWICBitmapSource** Preview) override {
    return Guarded([&]() -> HRESULT {
      if (Preview == nullptr) return E_POINTER;
      *Preview = nullptr;
      const HRESULT opened = Opened();
      if (FAILED(opened)) return opened;
      std::unique_ptr<TBackendFrame> picture;
      {
        std::lock_guard<std::mutex> lock(fFile->Lock);
        picture = fFile->Decoder->Preview();
      }
      TFrame* frame = TFrame::Create(fFile, std::move(picture));
      if (frame == nullptr) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
      *Preview = frame;
      return S_OK;
    });
  }
  HRESULT GetFrameCount(uint32_t* Count) override {
    if (Count == nullptr) return E_POINTER;
    *Count = 0;
    const HRESULT opened = Guarded([&] { return Opened(); });
    if (FAILED(opened)) return opened;
    std::lock_guard<std::mutex> lock(fFile->Lock);
    *Count = fFile->Decoder->FrameCount();
    return S_OK;
  }
  HRESULT GetFrame(uint32_t Index, IWICBitmapFrameDecode** Frame) override {
    return Guarded([&]() -> HRESULT {
      if (Frame == nullptr) return E_POINTER;
      *Frame = nullptr;
      const HRESULT opened = Opened();
      if (FAILED(opened)) return opened;
      std::unique_ptr<TBackendFrame> picture;
      {
        std::lock_guard<std::mutex> lock(fFile->Lock);
        if (Index >= fFile->Decoder->FrameCount()) return WINCODEC_ERR_FRAMEMISSING;
        picture = fFile->Decoder->Frame(Index);
      }
      TFrame* frame = TFrame::Create(fFile, std::move(picture));
      if (frame == nullptr) return WINCODEC_ERR_BADIMAGE;
      *Frame = frame;
      return S_OK;
    });
  }

 private:
  // Reads the file and opens the codec on it, once; the answer of the
  // first attempt stays.
  HRESULT Opened() {
    if (fFile) return S_OK;
    if (FAILED(fOpenResult)) return fOpenResult;
    if (!fStream) return WINCODEC_ERR_NOTINITIALIZED;
    fOpenResult = Open();
    fStream.Reset();
    return fOpenResult;
  }
  HRESULT Open() {
    auto file = std::make_shared<TDecodedFile>();
    if (FAILED(fStream->Seek(static_cast<int64_t>(fStart), IStream::STREAM_SEEK_SET, nullptr)))
      return WINCODEC_ERR_STREAMREAD;
    // Codecs take whole files: everything from the stream's position on.
    const HRESULT read = ReadRest(*fStream.Get(), file->Bytes);
    if (FAILED(read)) return read;
    file->Decoder = fCodec.Backend->CreateDecoder();
    if (!file->Decoder) return WINCODEC_ERR_COMPONENTNOTFOUND;
    try {
      if (!file->Decoder->Open(file->Bytes.data(), file->Bytes.size())) return WINCODEC_ERR_BADIMAGE;
      // A codec with a copy of its own: ours would only add to the peak.
      if (file->Decoder->KeepsFile()) std::vector<uint8_t>().swap(file->Bytes);
    } catch (...) {
      return WINCODEC_ERR_BADIMAGE;
    }
    fFile = std::move(file);
    return S_OK;
  }

  static HRESULT ReadRest(IStream& Stream, std::vector<uint8_t>& Bytes) {
    uint64_t position = 0, size = 0;
    if (FAILED(Stream.Seek(0, IStream::STREAM_SEEK_CUR, &position))) return WINCODEC_ERR_STREAMREAD;
    constexpr uint32_t Chunk = 1u << 20;
    // The size the stream tells is read at once; reading then goes on to
    // the end in case the stream holds more.
    if (SUCCEEDED(Stream.GetSize(&size)) && size > position && size - position <= MaxFileBytes) {
      Bytes.resize(static_cast<size_t>(size - position));
      size_t at = 0;
      while (at < Bytes.size()) {
        const uint32_t ask = static_cast<uint32_t>(std::min<size_t>(Bytes.size() - at, Chunk));
        uint32_t got = 0;
        if (FAILED(Stream.Read(Bytes.data() + at, ask, &got)) || got > ask) {
          Bytes.clear();
          return WINCODEC_ERR_STREAMREAD;
        }
        if (got == 0) break;
        at += got;
      }
      Bytes.resize(at);
      if (at < size - position) return S_OK;
    }
    // Whatever follows (or all of a stream that tells no size) comes in
    // pieces; the buffer grows only when there is more.
    std::vector<uint8_t> piece;
    for (;;) {
      if (piece.empty()) piece.resize(Chunk);
      uint32_t got = 0;
      if (FAILED(Stream.Read(piece.data(), Chunk, &got)) || got > Chunk) {
        Bytes.clear();
        return WINCODEC_ERR_STREAMREAD;
      }
      if (got == 0) break;
      if (Bytes.size() + got > MaxFileBytes) {
        Bytes.clear();
        return WINCODEC_ERR_STREAMREAD;
      }
      Bytes.insert(Bytes.end(), piece.begin(), piece.begin() + got);
    }
    return S_OK;
  }

  TRegisteredCodec fCodec;
  TComPtr<IStream> fStream;
  uint64_t fStart = 0;
  HRESULT fOpenResult = S_OK;
  std::shared_ptr<TDecodedFile> fFile;
};

}  // namespace

IWICBitmapCodecInfo* CreateCodecInfoObject(const TRegisteredCodec& Codec, bool Encoder) {
  return new TCodecInfo(Codec, Encoder);
}

IWICBitmapDecoder* CreateDecoderObject(const TRegisteredCodec& Codec) { return new TDecoder(Codec); }

}  // namespace wic
