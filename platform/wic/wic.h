// The imaging component: a codec layer of our own, shaped like the
// platform's COM imaging interfaces so that the bridge in formats/codecs
// keeps their calls, results and failure codes. Objects are reference
// counted (AddRef/Release, held by TComPtr); methods answer an HRESULT and
// never throw. Strings are UTF-8.
//
// Codecs: HEIF/AVIF (libheif), HD Photo (jxrlib), WebP (libwebp and its
// demuxer), each in a module opened on first use, and our own DDS codec.
// There are no PNG, JPEG, TIFF, GIF, BMP or icon codecs: the library reads
// those itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vcl {
class TStream;
}

namespace wic {

using HRESULT = int32_t;
using BOOL = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT WINCODEC_ERR_WRONGSTATE = HRESULT(0x88982F04u);
constexpr HRESULT WINCODEC_ERR_VALUEOUTOFRANGE = HRESULT(0x88982F05u);
constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = HRESULT(0x88982F0Cu);
constexpr HRESULT WINCODEC_ERR_PROPERTYNOTFOUND = HRESULT(0x88982F40u);
constexpr HRESULT WINCODEC_ERR_CODECNOTHUMBNAIL = HRESULT(0x88982F44u);
constexpr HRESULT WINCODEC_ERR_PALETTEUNAVAILABLE = HRESULT(0x88982F45u);
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = HRESULT(0x88982F50u);
constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = HRESULT(0x88982F62u);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = HRESULT(0x88982F80u);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDOPERATION = HRESULT(0x88982F81u);
constexpr HRESULT WINCODEC_ERR_BADIMAGE = HRESULT(0x88982F60u);
constexpr HRESULT WINCODEC_ERR_STREAMREAD = HRESULT(0x88982F72u);
constexpr HRESULT WINCODEC_ERR_STREAMWRITE = HRESULT(0x88982F71u);
constexpr HRESULT WINCODEC_ERR_NOTIMPLEMENTED = HRESULT(0x88982F03u);

inline bool SUCCEEDED(HRESULT Result) { return Result >= 0; }
inline bool FAILED(HRESULT Result) { return Result < 0; }

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  friend bool operator==(const GUID& A, const GUID& B) { return std::memcmp(&A, &B, sizeof(GUID)) == 0; }
  friend bool operator!=(const GUID& A, const GUID& B) { return !(A == B); }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using REFGUID = const GUID&;
using WICPixelFormatGUID = GUID;
using REFWICPixelFormatGUID = const GUID&;

// "{6FDDC324-4E03-4BFE-B185-3D77768DC90F}" form, upper case; the all-zero
// GUID and GUID_NULL compare equal.
std::string GuidToString(const GUID& Guid);
// False for text not of that form (braces required).
bool StringToGuid(const std::string& Text, GUID& Guid);
inline constexpr GUID GUID_NULL{};

// ---- Class, interface, container and pixel-format identifiers -------------

extern const CLSID CLSID_WICImagingFactory;  // {CACAF262-9370-4615-A13B-9F5539DA4C0A}
extern const IID IID_IUnknown;
extern const IID IID_IWICImagingFactory;     // {EC5EC8A9-C395-4314-9C77-54D7A935FF70}
extern const IID IID_IWICBitmapSource;
extern const IID IID_IWICBitmapFrameDecode;
extern const IID IID_IWICBitmapSourceTransform;
extern const IID IID_IWICFormatConverter;
extern const IID IID_IWICBitmapDecoder;
extern const IID IID_IWICBitmapEncoder;
extern const IID IID_IWICBitmapFrameEncode;
extern const IID IID_IWICBitmapCodecInfo;
extern const IID IID_IWICPalette;
extern const IID IID_IWICMetadataQueryReader;
extern const IID IID_IPropertyBag2;
extern const IID IID_IStream;

extern const GUID GUID_ContainerFormatTiff;  // {163BCC30-E2E9-4F0B-961D-A3E9FDB788A3}
extern const GUID GUID_ContainerFormatGif;
extern const GUID GUID_ContainerFormatJpeg;
extern const GUID GUID_ContainerFormatBmp;
extern const GUID GUID_ContainerFormatIco;
extern const GUID GUID_ContainerFormatCur;
extern const GUID GUID_ContainerFormatPng;
extern const GUID GUID_ContainerFormatRaw;
extern const GUID GUID_ContainerFormatWmp;   // HD Photo
extern const GUID GUID_ContainerFormatDds;
extern const GUID GUID_ContainerFormatHeif;
extern const GUID GUID_ContainerFormatWebp;

// The decoders of this layer report these class identifiers.
extern const CLSID CLSID_WICWmpDecoder;   // {A26CEC36-234C-4950-AE16-E34AACE71D0D}
extern const CLSID CLSID_WICWmpEncoder;
extern const CLSID CLSID_WICDdsDecoder;   // {9053699F-A341-429D-9E90-EE437CF80C73}
extern const CLSID CLSID_WICDdsEncoder;
extern const CLSID CLSID_WICHeifDecoder;  // {E9A4A80A-44FE-4DE4-8971-7150B10A5199}
extern const CLSID CLSID_WICHeifEncoder;
extern const CLSID CLSID_WICWebpDecoder;  // {7693E886-51C9-4070-8419-9F70738EC8FA}

// {6FDDC324-4E03-4BFE-B185-3D77768DC9xx} and 32bppRGBA.
extern const WICPixelFormatGUID GUID_WICPixelFormatDontCare;  // xx 00
extern const WICPixelFormatGUID GUID_WICPixelFormat1bppIndexed;
extern const WICPixelFormatGUID GUID_WICPixelFormat8bppIndexed;
extern const WICPixelFormatGUID GUID_WICPixelFormatBlackWhite;
extern const WICPixelFormatGUID GUID_WICPixelFormat8bppGray;
extern const WICPixelFormatGUID GUID_WICPixelFormat16bppGray;
extern const WICPixelFormatGUID GUID_WICPixelFormat24bppBGR;
extern const WICPixelFormatGUID GUID_WICPixelFormat24bppRGB;  // xx 0D
extern const WICPixelFormatGUID GUID_WICPixelFormat32bppBGR;
extern const WICPixelFormatGUID GUID_WICPixelFormat32bppBGRA;
extern const WICPixelFormatGUID GUID_WICPixelFormat32bppPBGRA;
extern const WICPixelFormatGUID GUID_WICPixelFormat32bppRGBA;
extern const WICPixelFormatGUID GUID_WICPixelFormat48bppRGB;
extern const WICPixelFormatGUID GUID_WICPixelFormat64bppRGBA;  // xx 16
extern const WICPixelFormatGUID GUID_WICPixelFormat32bppCMYK;

// ---- Values ------------------------------------------------------------------

struct WICRect {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

enum WICDecodeOptions : uint32_t { WICDecodeMetadataCacheOnDemand = 0, WICDecodeMetadataCacheOnLoad = 1 };
enum WICBitmapEncoderCacheOption : uint32_t {
  WICBitmapEncoderCacheInMemory = 0,
  WICBitmapEncoderCacheTempFile = 1,
  WICBitmapEncoderNoCache = 2
};
enum WICBitmapDitherType : uint32_t { WICBitmapDitherTypeNone = 0 };
enum WICBitmapPaletteType : uint32_t { WICBitmapPaletteTypeCustom = 0 };
enum WICBitmapTransformOptions : uint32_t {
  WICBitmapTransformRotate0 = 0,
  WICBitmapTransformRotate90 = 1,
  WICBitmapTransformRotate180 = 2,
  WICBitmapTransformRotate270 = 3,
  WICBitmapTransformFlipHorizontal = 8,
  WICBitmapTransformFlipVertical = 16
};

// Variant types of property values.
using VARTYPE = uint16_t;
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_BLOB = 65,
  VT_VECTOR = 0x1000
};

// A property value. Scalars: signed types in Int, unsigned in UInt (VT_UI8
// rationals: numerator low, denominator high), VT_R4/VT_R8 in Real, VT_BOOL
// as Int 0 or -1. VT_LPSTR and VT_LPWSTR in Str (UTF-8 for the wide form),
// VT_BLOB in Blob, VT_VECTOR | type in Elements (each of that type).
struct PROPVARIANT {
  VARTYPE vt = VT_EMPTY;
  int64_t Int = 0;
  uint64_t UInt = 0;
  double Real = 0;
  std::string Str;
  std::vector<uint8_t> Blob;
  std::vector<PROPVARIANT> Elements;
};
void PropVariantClear(PROPVARIANT& Value);
// Element Index of a vector as a scalar of the vector's type; E_INVALIDARG
// for no vector or an index out of range.
HRESULT InitPropVariantFromPropVariantVectorElem(const PROPVARIANT& Vector, uint32_t Index, PROPVARIANT& Element);

// One named option of an encoder's property bag.
struct PROPBAG2 {
  VARTYPE vt = VT_EMPTY;
  std::string Name;
};

// ---- Interfaces -----------------------------------------------------------------

class IUnknown {
public:
  virtual HRESULT QueryInterface(REFIID Iid, void** Object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

protected:
  virtual ~IUnknown() = default;
};

// A byte stream. The adapter below exposes a program stream this way.
class IStream : public IUnknown {
public:
  enum : uint32_t { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
  virtual HRESULT Read(void* Buffer, uint32_t Count, uint32_t* Read) = 0;
  virtual HRESULT Write(const void* Buffer, uint32_t Count, uint32_t* Written) = 0;
  virtual HRESULT Seek(int64_t Move, uint32_t Origin, uint64_t* NewPosition) = 0;
  virtual HRESULT GetSize(uint64_t* Size) = 0;
};

class IWICPalette : public IUnknown {
public:
  // Colours as 0xAARRGGBB.
  virtual HRESULT InitializeCustom(const uint32_t* Colors, uint32_t Count) = 0;
  virtual HRESULT GetColorCount(uint32_t* Count) = 0;
  virtual HRESULT GetColors(uint32_t Count, uint32_t* Colors, uint32_t* Actual) = 0;
  virtual HRESULT HasAlpha(BOOL* Alpha) = 0;
};

class IWICBitmapSource : public IUnknown {
public:
  virtual HRESULT GetSize(uint32_t* Width, uint32_t* Height) = 0;
  virtual HRESULT GetPixelFormat(WICPixelFormatGUID* Format) = 0;
  virtual HRESULT GetResolution(double* DpiX, double* DpiY) = 0;
  virtual HRESULT CopyPalette(IWICPalette* Palette) = 0;
  // Rect null: the whole picture. Stride and BufferSize in bytes.
  virtual HRESULT CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) = 0;
};

// Path queries ("/ifd/{ushort=274}", "/app1/ifd/exif/{ushort=33434}") over
// a frame's metadata.
class IWICMetadataQueryReader : public IUnknown {
public:
  virtual HRESULT GetMetadataByName(const std::string& Name, PROPVARIANT* Value) = 0;
};

class IWICBitmapFrameDecode : public IWICBitmapSource {
public:
  virtual HRESULT GetMetadataQueryReader(IWICMetadataQueryReader** Reader) = 0;
  virtual HRESULT GetThumbnail(IWICBitmapSource** Thumbnail) = 0;
};

// Reduced-size decoding, offered by frames whose codec decodes smaller.
class IWICBitmapSourceTransform : public IUnknown {
public:
  virtual HRESULT CopyPixels(const WICRect* Rect, uint32_t Width, uint32_t Height, WICPixelFormatGUID* Format,
                             WICBitmapTransformOptions Transform, uint32_t Stride, uint32_t BufferSize,
                             uint8_t* Buffer) = 0;
  virtual HRESULT GetClosestSize(uint32_t* Width, uint32_t* Height) = 0;
  virtual HRESULT GetClosestPixelFormat(WICPixelFormatGUID* Format) = 0;
  virtual HRESULT DoesSupportTransform(WICBitmapTransformOptions Transform, BOOL* Supported) = 0;
};

class IWICFormatConverter : public IWICBitmapSource {
public:
  virtual HRESULT Initialize(IWICBitmapSource* Source, REFWICPixelFormatGUID Target, WICBitmapDitherType Dither,
                             IWICPalette* Palette, double AlphaThreshold, WICBitmapPaletteType PaletteType) = 0;
  virtual HRESULT CanConvert(REFWICPixelFormatGUID From, REFWICPixelFormatGUID To, BOOL* Can) = 0;
};

class IWICBitmapCodecInfo : public IUnknown {
public:
  virtual HRESULT GetCLSID(CLSID* Clsid) = 0;
  virtual HRESULT GetContainerFormat(GUID* Container) = 0;
  virtual HRESULT GetFriendlyName(std::string* Name) = 0;
  virtual HRESULT GetAuthor(std::string* Author) = 0;
  virtual HRESULT GetVersion(std::string* Version) = 0;
  // ".heic,.heif,.avif" form.
  virtual HRESULT GetFileExtensions(std::string* Extensions) = 0;
};

class IWICBitmapDecoder : public IUnknown {
public:
  virtual HRESULT Initialize(IStream* Stream, WICDecodeOptions Options) = 0;
  virtual HRESULT GetContainerFormat(GUID* Container) = 0;
  virtual HRESULT GetDecoderInfo(IWICBitmapCodecInfo** Info) = 0;
  // The file's own preview picture (a camera file's embedded JPEG).
  virtual HRESULT GetPreview(IWICBitmapSource** Preview) = 0;
  virtual HRESULT GetFrameCount(uint32_t* Count) = 0;
  virtual HRESULT GetFrame(uint32_t Index, IWICBitmapFrameDecode** Frame) = 0;
};

// Writes options by name; unknown names and types are refused with
// E_INVALIDARG, values of a known name are kept by the encoder.
class IPropertyBag2 : public IUnknown {
public:
  virtual HRESULT Write(uint32_t Count, const PROPBAG2* Bags, const PROPVARIANT* Values) = 0;
};

class IWICBitmapFrameEncode : public IUnknown {
public:
  virtual HRESULT Initialize(IPropertyBag2* Options) = 0;
  virtual HRESULT SetSize(uint32_t Width, uint32_t Height) = 0;
  virtual HRESULT SetResolution(double DpiX, double DpiY) = 0;
  // Format in: the layout asked for; out: the layout the encoder takes,
  // which may differ (rows must then be sent in the answered layout).
  virtual HRESULT SetPixelFormat(WICPixelFormatGUID* Format) = 0;
  virtual HRESULT WritePixels(uint32_t LineCount, uint32_t Stride, uint32_t BufferSize, const uint8_t* Pixels) = 0;
  virtual HRESULT Commit() = 0;
};

class IWICBitmapEncoder : public IUnknown {
public:
  virtual HRESULT Initialize(IStream* Stream, WICBitmapEncoderCacheOption Cache) = 0;
  virtual HRESULT GetContainerFormat(GUID* Container) = 0;
  virtual HRESULT GetEncoderInfo(IWICBitmapCodecInfo** Info) = 0;
  virtual HRESULT CreateNewFrame(IWICBitmapFrameEncode** Frame, IPropertyBag2** Options) = 0;
  virtual HRESULT Commit() = 0;
};

class IWICImagingFactory : public IUnknown {
public:
  // Vendor: null for no preference.
  virtual HRESULT CreateDecoderFromStream(IStream* Stream, const GUID* Vendor, WICDecodeOptions Options,
                                          IWICBitmapDecoder** Decoder) = 0;
  virtual HRESULT CreateDecoder(REFGUID Container, const GUID* Vendor, IWICBitmapDecoder** Decoder) = 0;
  virtual HRESULT CreateEncoder(REFGUID Container, const GUID* Vendor, IWICBitmapEncoder** Encoder) = 0;
  virtual HRESULT CreatePalette(IWICPalette** Palette) = 0;
  virtual HRESULT CreateFormatConverter(IWICFormatConverter** Converter) = 0;
};

// ---- Objects and references ---------------------------------------------------

// A reference that releases what it holds.
template <class T>
class TComPtr {
public:
  TComPtr() = default;
  TComPtr(std::nullptr_t) {}
  // Takes a new reference of Object.
  explicit TComPtr(T* Object) : fObject(Object) {
    if (fObject != nullptr) fObject->AddRef();
  }
  TComPtr(const TComPtr& Other) : TComPtr(Other.fObject) {}
  TComPtr(TComPtr&& Other) noexcept : fObject(std::exchange(Other.fObject, nullptr)) {}
  ~TComPtr() { Reset(); }
  TComPtr& operator=(TComPtr Other) noexcept {
    std::swap(fObject, Other.fObject);
    return *this;
  }
  void Reset() {
    if (T* object = std::exchange(fObject, nullptr)) object->Release();
  }
  // Releases what is held and answers the slot for an out parameter.
  T** operator&() {
    Reset();
    return &fObject;
  }
  // Adopts a reference the caller already owns.
  static TComPtr Attach(T* Object) {
    TComPtr result;
    result.fObject = Object;
    return result;
  }
  T* Detach() { return std::exchange(fObject, nullptr); }
  T* Get() const { return fObject; }
  T* operator->() const { return fObject; }
  explicit operator bool() const { return fObject != nullptr; }

  // QueryInterface into another reference.
  template <class U>
  HRESULT As(REFIID Iid, TComPtr<U>& Out) const {
    if (fObject == nullptr) return E_POINTER;
    return fObject->QueryInterface(Iid, reinterpret_cast<void**>(&Out));
  }

private:
  T* fObject = nullptr;
};

// The reference count of an object of this layer; Release deletes at 0.
// Derive from TComObject<Interface> and answer QueryInterface through
// QueryOne for each interface the object implements.
template <class Interface>
class TComObject : public Interface {
public:
  uint32_t AddRef() override { return ++fCount; }
  uint32_t Release() override {
    const uint32_t left = --fCount;
    if (left == 0) delete this;
    return left;
  }

protected:
  TComObject() = default;
  // For QueryInterface: when Iid is Wanted, hands out Self with a new
  // reference.
  bool QueryOne(REFIID Iid, REFIID Wanted, IUnknown* Self, void** Object) {
    if (Iid != Wanted) return false;
    Self->AddRef();
    *Object = Self;
    return true;
  }

private:
  std::atomic<uint32_t> fCount{1};
};

// ---- Process-level entries ------------------------------------------------------

// Balanced per thread; S_OK, or S_FALSE when already initialised.
HRESULT OleInitialize(void* Reserved);
void OleUninitialize();
// CLSID_WICImagingFactory with IID_IWICImagingFactory gives a new factory;
// anything else REGDB_E_CLASSNOTREG (0x80040154).
HRESULT CoCreateInstance(REFCLSID Clsid, IUnknown* Outer, uint32_t Context, REFIID Iid, void** Object);
constexpr uint32_t CLSCTX_INPROC_SERVER = 1;
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);

// Tests put their own factory in: while set, CoCreateInstance of the
// factory calls Creator (which answers a new reference or a failure).
// Clear with an empty function.
using TFactoryCreator = std::function<HRESULT(IWICImagingFactory** Factory)>;
void SetImagingFactoryCreator(TFactoryCreator Creator);

// Resolves a metadata query ("/ifd/{ushort=274}", "/ifd/exif/...",
// "/ifd/gps/...", "/ifd/exif/interop/...", each also behind "/app1") over a
// frame's EXIF block (from its TIFF header on). The image library installs
// its IFD reader here; without one every query answers
// WINCODEC_ERR_PROPERTYNOTFOUND.
using TMetadataResolver =
    std::function<HRESULT(const std::vector<uint8_t>& Exif, const std::string& Query, PROPVARIANT* Value)>;
void SetMetadataResolver(TMetadataResolver Resolver);
// The installed resolver (empty when none).
TMetadataResolver MetadataResolver();

// An IStream over a program stream, not owning it: reads, writes and seeks
// go to Stream, whose lifetime the caller keeps longer than the adapter's.
IStream* CreateStreamAdapter(vcl::TStream& Stream);

}  // namespace wic
