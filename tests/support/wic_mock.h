// A recording stand-in for the imaging component's factory: decoders,
// frames (with reduced-size decoding when asked), converters, palettes,
// encoders, frame encoders and option bags that answer from a test's
// configuration and write down every call the bridge makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/codecs/wic.h"
#include "platform/wic/wic.h"

namespace testsupport::wicmock {

using namespace wic;

// Lets a test script what the bridge gets from the imaging layer and then inspect what it asked
// for. TMockInstall registers a creator, and the factories it makes share one TMockConfig as input
// and one TMockLog as output. The factory searches the config when a decoder or encoder is
// requested, so a test fills it in before that, and the objects made carry copies of their setups.
// For reading, rows go from a TMockImage through a frame, and through a converter if one is used,
// into the caller's buffer. For writing, rows gather in the log until the encoder's Commit puts
// them into its stream.
inline int32_t LayoutBits(const GUID& Format) {
  if (Format == GUID_WICPixelFormat1bppIndexed || Format == GUID_WICPixelFormatBlackWhite) return 1;
  if (Format == GUID_WICPixelFormat8bppIndexed || Format == GUID_WICPixelFormat8bppGray) return 8;
  if (Format == GUID_WICPixelFormat16bppGray) return 16;
  if (Format == GUID_WICPixelFormat24bppBGR || Format == GUID_WICPixelFormat24bppRGB) return 24;
  if (Format == GUID_WICPixelFormat48bppRGB) return 48;
  if (Format == GUID_WICPixelFormat64bppRGBA) return 64;
  // Layouts not named above count as 32 bits, which covers the BGR, BGRA, PBGRA and RGBA ones used
  // below. A new layout of another width needs its own line, or the strides computed from it come
  // out wrong.
  return 32;
}

// A picture a frame, thumbnail or preview hands out: rows packed without
// padding in the layout Format.
struct TMockImage {
  uint32_t Width = 0, Height = 0;
  GUID Format = GUID_WICPixelFormat24bppBGR;
  std::vector<uint8_t> Pixels;
  std::vector<uint32_t> Palette;  // 0xAARRGGBB
  double DpiX = 96, DpiY = 96;
  // Rounds up to whole bytes and no further: 10 pixels at 1 bit take 2 bytes, 5 pixels at 24 bits
  // take 15, not 16.
  uint32_t Stride() const { return (Width * static_cast<uint32_t>(LayoutBits(Format)) + 7) / 8; }

  // Pixel bytes from a function of (x, y, byte index).
  template <class F>
  static TMockImage Make(uint32_t W, uint32_t H, const GUID& Layout, F Byte) {
    TMockImage image;
    image.Width = W;
    image.Height = H;
    image.Format = Layout;
    // Zero for the 1-bit layouts, as 1 / 8 is 0. Byte then gets the index of the packed byte as
    // its x and 0 as its byte index. At 24 bits, i = 7 means x = 2, byte 1.
    const uint32_t bytes = static_cast<uint32_t>(LayoutBits(Layout) / 8);
    image.Pixels.resize(size_t{image.Stride()} * H);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t i = 0; i < image.Stride(); ++i)
        image.Pixels[size_t{y} * image.Stride() + i] = Byte(bytes > 0 ? i / bytes : i, y, bytes > 0 ? i % bytes : 0);
    return image;
  }
};

struct TMockFrameSetup {
  TMockImage Image;
  // Offers reduced-size decoding (24bppBGR, nearest pixel).
  bool Scalable = false;
  // With false there is no reader at all; with true and empty Metadata there is a reader that
  // finds nothing. The bridge meets two different errors.
  bool HasQueryReader = true;
  // Makes the full-size CopyPixels fail while size, format and resolution still answer, like a
  // picture whose header is good and whose data is not.
  bool FailRows = false;
  std::map<std::string, PROPVARIANT> Metadata;
  std::optional<TMockImage> Thumbnail;
};

// The order in the config matters when a decoder is sought by stream, because the first match
// wins: a setup with an empty Magic hides those after it.
struct TMockDecoderSetup {
  CLSID Clsid;
  GUID Container;
  std::string Name = "Mock Decoder", Author = "Tests", Version = "1.2.3", Extensions = ".mck";
  // The stream must start with these bytes (nothing: any stream).
  std::string Magic;
  std::vector<TMockFrameSetup> Frames;
  std::optional<TMockImage> Preview;
};

struct TMockEncoderSetup {
  GUID Container;
  std::string Name = "Mock Encoder", Author = "Encoders Inc.", Version = "4.5";
  // SetPixelFormat answers this layout instead of the one asked for.
  std::optional<GUID> AnswerFormat;
  // The call still appears in the log, but it fails before anything reaches the stream. The
  // frame's own Commit is not affected.
  bool FailCommit = false;
};

// Type is the type declared in the bag's description, kept apart from the value so that a test can
// check both.
struct TMockOption {
  std::string Name;
  VARTYPE Type = VT_EMPTY;
  PROPVARIANT Value;
};

// Everything the bridge did.
struct TMockLog {
  std::vector<std::string> Calls;
  std::vector<uint8_t> StreamBytes;  // what the decoder found in its stream
  // Filled only by requests that name a container, and before the lookup, so requests that found
  // nothing are here too.
  std::vector<GUID> DecoderContainers, EncoderContainers;
  std::vector<GUID> ConverterTargets;
  std::vector<std::string> Queries;
  std::vector<TMockOption> Options;
  std::vector<GUID> RequestedFormats;
  // One entry per line written, over all frames that share this log, in the order of writing.
  std::vector<std::vector<uint8_t>> Rows;
  uint32_t Width = 0, Height = 0;
  double DpiX = 0, DpiY = 0;
  uint32_t ClosestWidth = 0, ClosestHeight = 0;
  // Adds up over the calls for reduced-size rows and counts before their arguments are checked, so
  // refused calls count as well.
  int32_t TransformRows = 0;
  // TCounted raises it on construction and lowers it on destruction. A value above zero once the
  // bridge has let go of everything means that a reference was leaked.
  int32_t Live = 0;  // objects alive

  // Compares the whole text, numbers included: "Decoder.GetFrame 0" is found, "Decoder.GetFrame"
  // alone is not.
  bool Called(const std::string& Call) const { return std::find(Calls.begin(), Calls.end(), Call) != Calls.end(); }
  // Answers the first option of that name, or null. The pointer goes into Options, so it is good
  // only until another option is recorded.
  const TMockOption* Option(const std::string& Name) const {
    for (const TMockOption& o : Options)
      if (o.Name == Name) return &o;
    return nullptr;
  }
};

struct TMockConfig {
  std::vector<TMockDecoderSetup> Decoders;
  std::vector<TMockEncoderSetup> Encoders;
};

// ---- Objects -----------------------------------------------------------------------

template <class Interface>
class TCounted : public TComObject<Interface> {
protected:
  // Log must not be null. The count goes through fLog because the parameter has already been moved
  // from.
  explicit TCounted(std::shared_ptr<TMockLog> Log) : fLog(std::move(Log)) { ++fLog->Live; }
  // The body runs before fLog is released, so the log still exists here even when this object is
  // its last owner.
  ~TCounted() override { --fLog->Live; }
  std::shared_ptr<TMockLog> fLog;
};

class TMockPalette : public TCounted<IWICPalette> {
public:
  explicit TMockPalette(std::shared_ptr<TMockLog> Log) : TCounted(std::move(Log)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICPalette, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT InitializeCustom(const uint32_t* Colors, uint32_t Count) override {
    fColors.assign(Colors, Colors + Count);
    return S_OK;
  }
  HRESULT GetColorCount(uint32_t* Count) override {
    *Count = static_cast<uint32_t>(fColors.size());
    return S_OK;
  }
  // Copies no more than the palette holds: with 2 colours and Count 256, two are written and
  // Actual is 2. The rest of the caller's array is left as it was.
  HRESULT GetColors(uint32_t Count, uint32_t* Colors, uint32_t* Actual) override {
    const uint32_t n = std::min<uint32_t>(Count, static_cast<uint32_t>(fColors.size()));
    std::copy_n(fColors.begin(), n, Colors);
    *Actual = n;
    return S_OK;
  }
  // One colour whose top byte is not 0xFF is enough: 0x80FF0000 makes the answer 1. An empty
  // palette has no alpha.
  HRESULT HasAlpha(BOOL* Alpha) override {
    *Alpha = std::any_of(fColors.begin(), fColors.end(), [](uint32_t c) { return (c >> 24) != 0xFF; }) ? 1 : 0;
    return S_OK;
  }
  // Public so that TMockConverter can take the colours directly after a CopyPalette.
  std::vector<uint32_t> fColors;
};

// A picture as a frame; reduced-size decoding when Scalable.
class TMockFrame : public TCounted<IWICBitmapFrameDecode>, public IWICBitmapSourceTransform {
public:
  TMockFrame(std::shared_ptr<TMockLog> Log, TMockFrameSetup Setup) : TCounted(std::move(Log)), fSetup(std::move(Setup)) {}
  // Both interface bases have AddRef and Release. Overriding them here sends calls through either
  // one to the single count in TCounted, so the frame lives until the references of both kinds are
  // gone.
  uint32_t AddRef() override { return TCounted::AddRef(); }
  uint32_t Release() override { return TCounted::Release(); }
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    // IUnknown is reachable through two bases. Going through this one each time gives the same
    // pointer for it whatever interface was asked, as COM requires for comparing identities.
    auto* self = static_cast<IWICBitmapFrameDecode*>(this);
    if (QueryOne(Iid, IID_IUnknown, self, Object) || QueryOne(Iid, IID_IWICBitmapSource, self, Object) ||
        QueryOne(Iid, IID_IWICBitmapFrameDecode, self, Object))
      return S_OK;
    // Without Scalable the request falls through to E_NOINTERFACE, which is how the bridge learns
    // that it has to read full-size rows.
    if (fSetup.Scalable && Iid == IID_IWICBitmapSourceTransform) {
      // The pointer handed out counts as a reference of the caller's, who releases it.
      AddRef();
      *Object = static_cast<IWICBitmapSourceTransform*>(this);
      return S_OK;
    }
    *Object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetSize(uint32_t* W, uint32_t* H) override {
    *W = Image().Width;
    *H = Image().Height;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* Format) override {
    *Format = Image().Format;
    return S_OK;
  }
  HRESULT GetResolution(double* X, double* Y) override {
    *X = Image().DpiX;
    *Y = Image().DpiY;
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette* Palette) override {
    // An empty Palette means that the picture has none, which is reported as an error and not as
    // zero colours.
    if (Image().Palette.empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    return Palette->InitializeCustom(Image().Palette.data(), static_cast<uint32_t>(Image().Palette.size()));
  }
  HRESULT CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) override {
    const TMockImage& image = Image();
    if (fSetup.FailRows) return WINCODEC_ERR_BADIMAGE;
    const WICRect r = Rect != nullptr ? *Rect : WICRect{0, 0, int32_t(image.Width), int32_t(image.Height)};
    // Takes bands of whole rows only. In a picture 10 rows high, Y 8 with Height 2 passes and Y 8
    // with Height 3 is refused.
    if (r.X != 0 || r.Y < 0 || r.Width != int32_t(image.Width) || r.Y + r.Height > int32_t(image.Height))
      return E_INVALIDARG;
    // The last row needs only its packed bytes, not a full stride: 3 rows of 15 bytes at Stride 16
    // fit into 16 * 2 + 15 = 47 bytes.
    if (Stride < image.Stride() || BufferSize < Stride * uint32_t(r.Height - 1) + image.Stride()) return E_INVALIDARG;
    for (int32_t i = 0; i < r.Height; ++i)
      std::memcpy(Buffer + size_t{Stride} * i, image.Pixels.data() + size_t{image.Stride()} * (r.Y + i), image.Stride());
    return S_OK;
  }
  // Defined further down, since its body creates a TMockQueryReader, which is not declared yet at
  // this point.
  HRESULT GetMetadataQueryReader(IWICMetadataQueryReader** Reader) override;
  HRESULT GetThumbnail(IWICBitmapSource** Thumbnail) override;

  // Reduced size: 24bppBGR, nearest pixel of the first three bytes.
  HRESULT CopyPixels(const WICRect* Rect, uint32_t W, uint32_t H, WICPixelFormatGUID* Format,
                     WICBitmapTransformOptions Transform, uint32_t Stride, uint32_t BufferSize,
                     uint8_t* Buffer) override {
    fLog->TransformRows += Rect != nullptr ? Rect->Height : int32_t(H);
    if (Transform != WICBitmapTransformRotate0 || *Format != GUID_WICPixelFormat24bppBGR || Rect == nullptr)
      return E_INVALIDARG;
    if (Stride < W * 3 || BufferSize < Stride * uint32_t(Rect->Height - 1) + W * 3) return E_INVALIDARG;
    const TMockImage& image = Image();
    // Three bytes are copied from each chosen pixel as they stand, so a Scalable picture needs a
    // layout of at least three bytes per pixel, blue first, to give true BGR.
    const uint32_t bytes = static_cast<uint32_t>(LayoutBits(image.Format) / 8);
    for (int32_t i = 0; i < Rect->Height; ++i) {
      // Rect is in reduced coordinates. With a height of 100 reduced to 25, row 3 reads source row
      // 3 * 100 / 25 = 12.
      const uint32_t sy = uint32_t(Rect->Y + i) * image.Height / H;
      for (uint32_t x = 0; x < W; ++x) {
        const uint32_t sx = x * image.Width / W;
        std::memcpy(Buffer + size_t{Stride} * i + x * 3, image.Pixels.data() + size_t{image.Stride()} * sy + sx * bytes,
                    3);
      }
    }
    return S_OK;
  }
  // Leaves the size as asked, so any size counts as supported, and notes it so that a test can
  // check which reduction the bridge wanted.
  HRESULT GetClosestSize(uint32_t* W, uint32_t* H) override {
    fLog->ClosestWidth = *W;
    fLog->ClosestHeight = *H;
    return S_OK;
  }
  HRESULT GetClosestPixelFormat(WICPixelFormatGUID* Format) override {
    *Format = GUID_WICPixelFormat24bppBGR;
    return S_OK;
  }
  HRESULT DoesSupportTransform(WICBitmapTransformOptions Transform, BOOL* Supported) override {
    *Supported = Transform == WICBitmapTransformRotate0 ? 1 : 0;
    return S_OK;
  }

private:
  const TMockImage& Image() const { return fSetup.Image; }
  TMockFrameSetup fSetup;
};

class TMockQueryReader : public TCounted<IWICMetadataQueryReader> {
public:
  TMockQueryReader(std::shared_ptr<TMockLog> Log, std::map<std::string, PROPVARIANT> Values)
      : TCounted(std::move(Log)), fValues(std::move(Values)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICMetadataQueryReader, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT GetMetadataByName(const std::string& Name, PROPVARIANT* Value) override {
    // Noted before the lookup, so a test also sees the names that were asked for in vain.
    fLog->Queries.push_back(Name);
    const auto at = fValues.find(Name);
    if (at == fValues.end()) return WINCODEC_ERR_PROPERTYNOTFOUND;
    *Value = at->second;
    return S_OK;
  }

private:
  std::map<std::string, PROPVARIANT> fValues;
};

inline HRESULT TMockFrame::GetMetadataQueryReader(IWICMetadataQueryReader** Reader) {
  if (!fSetup.HasQueryReader) return WINCODEC_ERR_NOTIMPLEMENTED;
  *Reader = new TMockQueryReader(fLog, fSetup.Metadata);
  return S_OK;
}

inline HRESULT TMockFrame::GetThumbnail(IWICBitmapSource** Thumbnail) {
  if (!fSetup.Thumbnail) return WINCODEC_ERR_CODECNOTHUMBNAIL;
  // Apart from its picture the thumbnail keeps the defaults: it is not scalable, has no metadata
  // values and no thumbnail of its own.
  TMockFrameSetup setup;
  setup.Image = *fSetup.Thumbnail;
  *Thumbnail = new TMockFrame(fLog, setup);
  return S_OK;
}

class TMockCodecInfo : public TCounted<IWICBitmapCodecInfo> {
public:
  TMockCodecInfo(std::shared_ptr<TMockLog> Log, CLSID Clsid, GUID Container, std::string Name, std::string Author,
                 std::string Version, std::string Extensions)
      : TCounted(std::move(Log)), fClsid(Clsid), fContainer(Container), fName(std::move(Name)),
        fAuthor(std::move(Author)), fVersion(std::move(Version)), fExtensions(std::move(Extensions)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapCodecInfo, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT GetCLSID(CLSID* Clsid) override {
    *Clsid = fClsid;
    return S_OK;
  }
  HRESULT GetContainerFormat(GUID* Container) override {
    *Container = fContainer;
    return S_OK;
  }
  HRESULT GetFriendlyName(std::string* Name) override {
    *Name = fName;
    return S_OK;
  }
  HRESULT GetAuthor(std::string* Author) override {
    *Author = fAuthor;
    return S_OK;
  }
  HRESULT GetVersion(std::string* Version) override {
    *Version = fVersion;
    return S_OK;
  }
  HRESULT GetFileExtensions(std::string* Extensions) override {
    *Extensions = fExtensions;
    return S_OK;
  }

private:
  CLSID fClsid;
  GUID fContainer;
  std::string fName, fAuthor, fVersion, fExtensions;
};

class TMockDecoder : public TCounted<IWICBitmapDecoder> {
public:
  TMockDecoder(std::shared_ptr<TMockLog> Log, TMockDecoderSetup Setup) : TCounted(std::move(Log)), fSetup(std::move(Setup)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapDecoder, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  // Reads the whole stream from its start and checks the magic.
  HRESULT Initialize(IStream* Stream, WICDecodeOptions Options) override {
    fLog->Calls.push_back("Decoder.Initialize " + std::to_string(Options));
    fLog->StreamBytes = ReadAll(Stream);
    const std::string& magic = fSetup.Magic;
    // Needed here as well because CreateDecoder picks by container without looking at the stream.
    // The size is compared first so that std::equal does not run past the end of a short stream.
    if (fLog->StreamBytes.size() < magic.size() ||
        !std::equal(magic.begin(), magic.end(), fLog->StreamBytes.begin()))
      return WINCODEC_ERR_COMPONENTNOTFOUND;
    return S_OK;
  }
  HRESULT GetContainerFormat(GUID* Container) override {
    *Container = fSetup.Container;
    return S_OK;
  }
  HRESULT GetDecoderInfo(IWICBitmapCodecInfo** Info) override {
    *Info = new TMockCodecInfo(fLog, fSetup.Clsid, fSetup.Container, fSetup.Name, fSetup.Author, fSetup.Version,
                               fSetup.Extensions);
    return S_OK;
  }
  HRESULT GetPreview(IWICBitmapSource** Preview) override {
    if (!fSetup.Preview) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    TMockFrameSetup setup;
    setup.Image = *fSetup.Preview;
    *Preview = new TMockFrame(fLog, setup);
    return S_OK;
  }
  HRESULT GetFrameCount(uint32_t* Count) override {
    *Count = static_cast<uint32_t>(fSetup.Frames.size());
    return S_OK;
  }
  HRESULT GetFrame(uint32_t Index, IWICBitmapFrameDecode** Frame) override {
    // Noted before the range check, so a request past the last frame shows up too.
    fLog->Calls.push_back("Decoder.GetFrame " + std::to_string(Index));
    if (Index >= fSetup.Frames.size()) return WINCODEC_ERR_FRAMEMISSING;
    *Frame = new TMockFrame(fLog, fSetup.Frames[Index]);
    return S_OK;
  }

  static std::vector<uint8_t> ReadAll(IStream* Stream) {
    std::vector<uint8_t> bytes;
    // A missing or unseekable stream gives no bytes, which then match only an empty Magic.
    if (Stream == nullptr || FAILED(Stream->Seek(0, IStream::STREAM_SEEK_SET, nullptr))) return bytes;
    uint8_t block[4096];
    for (;;) {
      // Reset for each block, so a Read that fails without setting it ends the loop instead of
      // repeating the last block.
      uint32_t got = 0;
      Stream->Read(block, sizeof block, &got);
      if (got == 0) break;
      bytes.insert(bytes.end(), block, block + got);
    }
    // Back to the start, so that whoever reads the stream next finds all of it.
    Stream->Seek(0, IStream::STREAM_SEEK_SET, nullptr);
    return bytes;
  }

private:
  TMockDecoderSetup fSetup;
};

// Converts rows between the layouts the bridge asks for.
class TMockConverter : public TCounted<IWICFormatConverter> {
public:
  explicit TMockConverter(std::shared_ptr<TMockLog> Log) : TCounted(std::move(Log)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapSource, this, Object) ||
        QueryOne(Iid, IID_IWICFormatConverter, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT Initialize(IWICBitmapSource* Source, REFWICPixelFormatGUID Target, WICBitmapDitherType, IWICPalette*, double,
                     WICBitmapPaletteType) override {
    fLog->ConverterTargets.push_back(Target);
    // No pixels are read yet. The source is held because CopyPixels pulls its rows on demand.
    fSource = TComPtr<IWICBitmapSource>(Source);
    fTarget = Target;
    if (FAILED(Source->GetPixelFormat(&fFrom))) return E_FAIL;
    TComPtr<TMockPalette> palette = TComPtr<TMockPalette>::Attach(new TMockPalette(fLog));
    // A source without a palette is no error: fPalette stays empty and CopyPalette reports that
    // there is none.
    if (SUCCEEDED(Source->CopyPalette(palette.Get()))) fPalette = palette->fColors;
    return S_OK;
  }
  // Says yes to every pair. A pair that Convert cannot handle shows up only in CopyPixels, as
  // WINCODEC_ERR_UNSUPPORTEDOPERATION.
  HRESULT CanConvert(REFWICPixelFormatGUID, REFWICPixelFormatGUID, BOOL* Can) override {
    *Can = 1;
    return S_OK;
  }
  // Like the other calls that go to fSource, this needs a successful Initialize first.
  HRESULT GetSize(uint32_t* W, uint32_t* H) override { return fSource->GetSize(W, H); }
  HRESULT GetPixelFormat(WICPixelFormatGUID* Format) override {
    *Format = fTarget;
    return S_OK;
  }
  HRESULT GetResolution(double* X, double* Y) override { return fSource->GetResolution(X, Y); }
  HRESULT CopyPalette(IWICPalette* Palette) override {
    if (fPalette.empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    return Palette->InitializeCustom(fPalette.data(), static_cast<uint32_t>(fPalette.size()));
  }
  HRESULT CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) override {
    uint32_t w = 0, h = 0;
    fSource->GetSize(&w, &h);
    const WICRect r = Rect != nullptr ? *Rect : WICRect{0, 0, int32_t(w), int32_t(h)};
    // Both strides are packed ones: 10 pixels from 1 bit to 24 bits go from 2 bytes a row to 30.
    // The caller's Stride may be larger and only places the rows.
    const uint32_t fromStride = (w * uint32_t(LayoutBits(fFrom)) + 7) / 8;
    const uint32_t toStride = (w * uint32_t(LayoutBits(fTarget)) + 7) / 8;
    if (Stride < toStride || BufferSize < Stride * uint32_t(r.Height - 1) + toStride) return E_INVALIDARG;
    std::vector<uint8_t> row(fromStride);
    for (int32_t i = 0; i < r.Height; ++i) {
      // One row at full width, the shape of rectangle that TMockFrame accepts, so a single row
      // buffer serves the whole request.
      const WICRect one{0, r.Y + i, int32_t(w), 1};
      if (FAILED(fSource->CopyPixels(&one, fromStride, fromStride, row.data()))) return E_FAIL;
      if (!Convert(row.data(), Buffer + size_t{Stride} * i, w)) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    return S_OK;
  }

private:
  // The members stand in the order b, g, r, a despite the type's name, and the braced values in
  // Pixel rely on that order.
  struct TRGBA8 {
    uint8_t b, g, r, a;
  };
  TRGBA8 Pixel(const uint8_t* Row, uint32_t x) const {
    // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 7 - 2 = 5.
    auto bit = [&](uint32_t i) { return (Row[i / 8] >> (7 - i % 8)) & 1; };
    auto indexed = [&](uint32_t i) {
      // An index past the end of the palette gives opaque black instead of reading outside it.
      const uint32_t c = i < fPalette.size() ? fPalette[i] : 0xFF000000u;
      return TRGBA8{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    };
    if (fFrom == GUID_WICPixelFormat24bppBGR) return {Row[x * 3], Row[x * 3 + 1], Row[x * 3 + 2], 255};
    if (fFrom == GUID_WICPixelFormat32bppBGR) return {Row[x * 4], Row[x * 4 + 1], Row[x * 4 + 2], 255};
    if (fFrom == GUID_WICPixelFormat32bppBGRA || fFrom == GUID_WICPixelFormat32bppPBGRA)
      return {Row[x * 4], Row[x * 4 + 1], Row[x * 4 + 2], Row[x * 4 + 3]};
    if (fFrom == GUID_WICPixelFormat32bppRGBA) return {Row[x * 4 + 2], Row[x * 4 + 1], Row[x * 4], Row[x * 4 + 3]};
    if (fFrom == GUID_WICPixelFormat8bppIndexed) return indexed(Row[x]);
    if (fFrom == GUID_WICPixelFormat1bppIndexed) return indexed(bit(x));
    if (fFrom == GUID_WICPixelFormatBlackWhite) {
      const uint8_t v = bit(x) ? 255 : 0;
      return {v, v, v, 255};
    }
    if (fFrom == GUID_WICPixelFormat8bppGray) return {Row[x], Row[x], Row[x], 255};
    // Samples are little-endian, so the second byte is the high one: 0x1234 is stored as 34 12 and
    // becomes 0x12.
    if (fFrom == GUID_WICPixelFormat16bppGray) return {Row[x * 2 + 1], Row[x * 2 + 1], Row[x * 2 + 1], 255};
    // The high bytes of red, green and blue are at 1, 3 and 5, listed here from blue to red.
    if (fFrom == GUID_WICPixelFormat48bppRGB) return {Row[x * 6 + 5], Row[x * 6 + 3], Row[x * 6 + 1], 255};
    return {0, 0, 0, 255};
  }
  bool Convert(const uint8_t* From, uint8_t* To, uint32_t W) const {
    if (fFrom == fTarget) {
      std::memcpy(To, From, (W * uint32_t(LayoutBits(fFrom)) + 7) / 8);
      return true;
    }
    // Widens the indexes and leaves the colours to the palette: a byte 0xA0 starts with 1, 0, 1,
    // 0. It has to come before the loop below, which works with colours and refuses indexed
    // targets.
    if (fFrom == GUID_WICPixelFormat1bppIndexed && fTarget == GUID_WICPixelFormat8bppIndexed) {
      for (uint32_t x = 0; x < W; ++x) To[x] = (From[x / 8] >> (7 - x % 8)) & 1;
      return true;
    }
    for (uint32_t x = 0; x < W; ++x) {
      const TRGBA8 p = Pixel(From, x);
      if (fTarget == GUID_WICPixelFormat24bppBGR) {
        To[x * 3] = p.b, To[x * 3 + 1] = p.g, To[x * 3 + 2] = p.r;
      } else if (fTarget == GUID_WICPixelFormat32bppBGRA || fTarget == GUID_WICPixelFormat32bppBGR) {
        To[x * 4] = p.b, To[x * 4 + 1] = p.g, To[x * 4 + 2] = p.r;
        // The fourth byte has no meaning in 32bppBGR and is set to 255, so the output does not
        // depend on the source's alpha.
        To[x * 4 + 3] = fTarget == GUID_WICPixelFormat32bppBGR ? 255 : p.a;
      } else if (fTarget == GUID_WICPixelFormat8bppGray) {
        // A plain mean, not a weighted brightness: pure red (255, 0, 0) gives 85. The sum is made
        // in int, so it does not wrap at 256.
        To[x] = uint8_t((p.r + p.g + p.b) / 3);
      } else {
        return false;
      }
    }
    return true;
  }

  TComPtr<IWICBitmapSource> fSource;
  GUID fTarget, fFrom;
  std::vector<uint32_t> fPalette;
};

class TMockPropertyBag : public TCounted<IPropertyBag2> {
public:
  explicit TMockPropertyBag(std::shared_ptr<TMockLog> Log) : TCounted(std::move(Log)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IPropertyBag2, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT Write(uint32_t Count, const PROPBAG2* Bags, const PROPVARIANT* Values) override {
    // Appends, so options written in several calls all stay, in the order they came.
    for (uint32_t i = 0; i < Count; ++i) fLog->Options.push_back({Bags[i].Name, Bags[i].vt, Values[i]});
    return S_OK;
  }
};

class TMockFrameEncode : public TCounted<IWICBitmapFrameEncode> {
public:
  TMockFrameEncode(std::shared_ptr<TMockLog> Log, std::optional<GUID> Answer)
      : TCounted(std::move(Log)), fAnswer(Answer) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapFrameEncode, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT Initialize(IPropertyBag2* Options) override {
    fLog->Calls.push_back(Options != nullptr ? "Frame.Initialize bag" : "Frame.Initialize");
    return S_OK;
  }
  HRESULT SetSize(uint32_t W, uint32_t H) override {
    fLog->Width = W;
    fLog->Height = H;
    return S_OK;
  }
  HRESULT SetResolution(double X, double Y) override {
    fLog->DpiX = X;
    fLog->DpiY = Y;
    return S_OK;
  }
  HRESULT SetPixelFormat(WICPixelFormatGUID* Format) override {
    // Recorded before the answer replaces it. Format works both ways: the caller has to look at it
    // again afterwards to learn which layout its rows must have.
    fLog->RequestedFormats.push_back(*Format);
    if (fAnswer) *Format = *fAnswer;
    return S_OK;
  }
  HRESULT WritePixels(uint32_t Lines, uint32_t Stride, uint32_t Size, const uint8_t* Pixels) override {
    // Keeps each line with its padding, but the last one ends where the buffer does: 3 lines at
    // Stride 16 with Size 47 are stored as 16, 16 and 15 bytes.
    for (uint32_t i = 0; i < Lines; ++i)
      fLog->Rows.emplace_back(Pixels + size_t{Stride} * i, Pixels + std::min<size_t>(size_t{Stride} * (i + 1), Size));
    return S_OK;
  }
  HRESULT Commit() override {
    fLog->Calls.push_back("Frame.Commit");
    return S_OK;
  }

private:
  std::optional<GUID> fAnswer;
};

class TMockEncoder : public TCounted<IWICBitmapEncoder> {
public:
  TMockEncoder(std::shared_ptr<TMockLog> Log, TMockEncoderSetup Setup) : TCounted(std::move(Log)), fSetup(std::move(Setup)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapEncoder, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT Initialize(IStream* Stream, WICBitmapEncoderCacheOption Cache) override {
    fLog->Calls.push_back("Encoder.Initialize " + std::to_string(Cache));
    fStream = TComPtr<IStream>(Stream);
    return S_OK;
  }
  HRESULT GetContainerFormat(GUID* Container) override {
    *Container = fSetup.Container;
    return S_OK;
  }
  // An encoder setup has no class id and no extensions, so the info gets GUID_NULL and a fixed
  // ".mck".
  HRESULT GetEncoderInfo(IWICBitmapCodecInfo** Info) override {
    *Info = new TMockCodecInfo(fLog, GUID_NULL, fSetup.Container, fSetup.Name, fSetup.Author, fSetup.Version, ".mck");
    return S_OK;
  }
  // Each call makes a new frame and a new option bag, both for the caller to release. What they
  // receive goes into the shared log.
  HRESULT CreateNewFrame(IWICBitmapFrameEncode** Frame, IPropertyBag2** Options) override {
    fLog->Calls.push_back("Encoder.CreateNewFrame");
    *Frame = new TMockFrameEncode(fLog, fSetup.AnswerFormat);
    *Options = new TMockPropertyBag(fLog);
    return S_OK;
  }
  // Writes "MOCK" and the rows into the stream.
  HRESULT Commit() override {
    fLog->Calls.push_back("Encoder.Commit");
    if (fSetup.FailCommit) return E_FAIL;
    if (fStream) {
      fStream->Write("MOCK", 4, nullptr);
      // The rows go out just as they were recorded: two of 15 bytes make a stream of 4 + 30 = 34
      // bytes.
      for (const auto& row : fLog->Rows) fStream->Write(row.data(), static_cast<uint32_t>(row.size()), nullptr);
    }
    return S_OK;
  }

private:
  TMockEncoderSetup fSetup;
  TComPtr<IStream> fStream;
};

class TMockFactory : public TCounted<IWICImagingFactory> {
public:
  TMockFactory(std::shared_ptr<TMockLog> Log, std::shared_ptr<TMockConfig> Config)
      : TCounted(std::move(Log)), fConfig(std::move(Config)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICImagingFactory, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }
  // The first decoder whose magic the stream starts with.
  HRESULT CreateDecoderFromStream(IStream* Stream, const GUID*, WICDecodeOptions Options,
                                  IWICBitmapDecoder** Decoder) override {
    fLog->Calls.push_back("Factory.CreateDecoderFromStream " + std::to_string(Options));
    // Reads everything and rewinds, so the stream is at its start again when the caller gets the
    // decoder.
    const std::vector<uint8_t> bytes = TMockDecoder::ReadAll(Stream);
    fLog->StreamBytes = bytes;
    for (const TMockDecoderSetup& setup : fConfig->Decoders) {
      if (bytes.size() >= setup.Magic.size() && std::equal(setup.Magic.begin(), setup.Magic.end(), bytes.begin())) {
        *Decoder = new TMockDecoder(fLog, setup);
        return S_OK;
      }
    }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
  // Chooses by container alone. Whether the stream fits is found out later, in the decoder's
  // Initialize.
  HRESULT CreateDecoder(REFGUID Container, const GUID*, IWICBitmapDecoder** Decoder) override {
    fLog->DecoderContainers.push_back(Container);
    for (const TMockDecoderSetup& setup : fConfig->Decoders) {
      if (setup.Container == Container) {
        *Decoder = new TMockDecoder(fLog, setup);
        return S_OK;
      }
    }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
  HRESULT CreateEncoder(REFGUID Container, const GUID*, IWICBitmapEncoder** Encoder) override {
    fLog->EncoderContainers.push_back(Container);
    for (const TMockEncoderSetup& setup : fConfig->Encoders) {
      if (setup.Container == Container) {
        *Encoder = new TMockEncoder(fLog, setup);
        return S_OK;
      }
    }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
  HRESULT CreatePalette(IWICPalette** Palette) override {
    *Palette = new TMockPalette(fLog);
    return S_OK;
  }
  HRESULT CreateFormatConverter(IWICFormatConverter** Converter) override {
    fLog->Calls.push_back("Factory.CreateFormatConverter");
    *Converter = new TMockConverter(fLog);
    return S_OK;
  }

private:
  std::shared_ptr<TMockConfig> fConfig;
};

// Puts a mock factory in for the life of the object; the bridge sees the
// layer as available.
class TMockInstall {
public:
  TMockInstall() {
    // The creator holds its own shares of the log and the config, so objects that outlive this one
    // can still use them. Both members are declared below but are already built when this body
    // runs.
    SetImagingFactoryCreator([log = Log, config = Config](IWICImagingFactory** Factory) {
      *Factory = new TMockFactory(log, config);
      return S_OK;
    });
    bl::SetWICAvailableOverride(true);
  }
  ~TMockInstall() {
    SetImagingFactoryCreator(nullptr);
    // Clears the override instead of forcing the layer to unavailable.
    bl::SetWICAvailableOverride(std::nullopt);
  }
  // A copy's destructor would take the creator out while the other object still counts on it.
  TMockInstall(const TMockInstall&) = delete;
  TMockInstall& operator=(const TMockInstall&) = delete;

  // Change what Log and Config point to, not the pointers: the creator has captured the original
  // ones and would not see a replacement.
  std::shared_ptr<TMockLog> Log = std::make_shared<TMockLog>();
  std::shared_ptr<TMockConfig> Config = std::make_shared<TMockConfig>();
};

}  // namespace testsupport::wicmock
