// The imaging-component bridge: availability, probes, the reader and its
// entries, the writer and its entry.
#include "formats/codecs/wic.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/wic_internal.h"
#include "foundation/failure.h"
#include "foundation/geometry.h"
#include "foundation/probe_io.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

using namespace wic;
using namespace wic_internal;

namespace {

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}

std::optional<bool>& OverrideSlot() {
  static std::optional<bool> value;
  return value;
}

}  // namespace

bool IsWICAvailable() {
  {
    std::lock_guard<std::mutex> lock(OverrideLock());
    if (OverrideSlot().has_value()) return *OverrideSlot();
  }
  // Asked once per process: the layer does not come or go while it runs.
  static const bool available = [] {
    const bool initialised = SUCCEEDED(OleInitialize(nullptr));
    IWICImagingFactory* factory = nullptr;
    const bool created = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
                         factory != nullptr;
    if (factory != nullptr) factory->Release();
    if (initialised) OleUninitialize();
    return created;
  }();
  return available;
}

void SetWICAvailableOverride(std::optional<bool> Value) {
  std::lock_guard<std::mutex> lock(OverrideLock());
  OverrideSlot() = Value;
}

// ---- Reader ---------------------------------------------------------------------

namespace {

constexpr int64_t kCopyChunk = 1 << 20;

// Copies the rest of Source, from its position on, into a memory stream
// at position 0.
std::unique_ptr<vcl::TStream> CopyTail(vcl::TStream& Source) {
  auto data = std::make_unique<vcl::TMemoryStream>();
  std::vector<uint8_t> chunk(static_cast<size_t>(kCopyChunk));
  for (;;) {
    const int64_t got = Source.Read(chunk.data(), kCopyChunk);
    if (got <= 0) break;
    data->Write(chunk.data(), got);
    if (got < kCopyChunk) break;
  }
  data->SetPosition(0);
  return data;
}

int32_t JPEGScaleDivisor(const TIOParams& IOParams, uint32_t Width, uint32_t Height) {
  switch (IOParams.JPEG_Scale()) {
    case ioJPEG_AUTOCALC:
      return ScaleDownDivisor(static_cast<int32_t>(Width), static_cast<int32_t>(Height), IOParams.LoadToWidth(),
                              IOParams.LoadToHeight());
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    default: return 1;
  }
}

// The most an honest HD Photo file grows from its bytes to the bitmap's: a
// flat picture coded at the coarsest step, DC only, takes about one bit per
// 16 x 16 block of 24-bit pixels (8192 x 8192 flat white: 32,939 bytes for
// 192 MiB, a factor of 6,112); 16-bit and alpha pictures grow less.
constexpr int64_t kHDPhotoMaxExpansion = 6144;

// Whether the stream backs a frame of Width x Height as the rule of
// ImageSizeBacked asks.
bool HDPhotoSizeBacked(IWICImagingFactory* Factory, IWICBitmapSource* Frame, IStream* Stream, uint32_t Width,
                       uint32_t Height, bool Native) {
  uint64_t size = 0;
  if (Stream == nullptr || Frame == nullptr || FAILED(Stream->GetSize(&size)) || Width > 0x7FFFFFFF ||
      Height > 0x7FFFFFFF)
    return false;
  WICPixelFormatGUID format, target;
  bool alpha = false;
  SourcePixelFormat(Factory, Frame, format, alpha);
  const TBLPixelFormat pixelFormat = DecodeTarget(format, alpha, Native, target);
  return ImageSizeBacked(static_cast<int32_t>(Width), static_cast<int32_t>(Height),
                         pixelFormat == blNull ? bl24RGB : pixelFormat,
                         static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)), kHDPhotoMaxExpansion);
}

// Whether an HD Photo file ends before the coded planes its first
// directory places: jxrlib reads a cut file's missing bytes as zeros and
// decodes a picture of what was lost, so the planes are checked against
// the file's size before decoding. End receives the byte where the data
// should have gone on to. jxrlib's own encoder writes the whole file's size
// as the alpha plane's byte count: a count that cannot be the plane's
// (larger than the rest of the file) is taken as that size instead.
bool HDPhotoPlanesCut(IStream* Stream, uint64_t& End) {
  uint64_t size = 0, start = 0;
  if (Stream == nullptr || FAILED(Stream->GetSize(&size)) || FAILED(Stream->Seek(0, IStream::STREAM_SEEK_CUR, &start)))
    return false;
  auto readAt = [&](uint64_t At, void* Buffer, uint32_t Count) {
    uint32_t got = 0;
    return At <= size && Count <= size - At &&
           SUCCEEDED(Stream->Seek(static_cast<int64_t>(At), IStream::STREAM_SEEK_SET, nullptr)) &&
           SUCCEEDED(Stream->Read(Buffer, Count, &got)) && got == Count;
  };
  auto le16 = [](const uint8_t* P) { return uint32_t{P[0]} | uint32_t{P[1]} << 8; };
  auto le32 = [&](const uint8_t* P) { return le16(P) | le16(P + 2) << 16; };
  // Offsets and byte counts of the image (0) and alpha (1) planes; a
  // directory that does not read is the decoder's to refuse.
  uint64_t offset[2] = {0, 0}, bytes[2] = {0, 0};
  uint8_t head[8];
  std::vector<uint8_t> entries;
  if (readAt(0, head, 8)) {
    const uint32_t first = le32(head + 4);
    uint8_t count[2];
    if (readAt(first, count, 2) && le16(count) <= 1024) {
      entries.resize(size_t{le16(count)} * 12);
      if (!readAt(uint64_t{first} + 2, entries.data(), static_cast<uint32_t>(entries.size()))) entries.clear();
    }
  }
  Stream->Seek(static_cast<int64_t>(start), IStream::STREAM_SEEK_SET, nullptr);
  for (size_t at = 0; at + 12 <= entries.size(); at += 12) {
    const uint8_t* e = entries.data() + at;
    const uint32_t tag = le16(e), type = le16(e + 2);
    if (tag < 0xBCC0 || tag > 0xBCC3 || (type != 3 && type != 4) || le32(e + 4) != 1) continue;
    const uint32_t value = type == 3 ? le16(e + 8) : le32(e + 8);
    (tag & 1 ? bytes : offset)[(tag - 0xBCC0) / 2] = value;
  }
  for (int plane = 0; plane < 2; ++plane) {
    if (offset[plane] == 0 || bytes[plane] == 0) continue;
    uint64_t end = offset[plane] + bytes[plane];
    if (plane == 1 && end > size) end = bytes[plane];
    if (end > size) {
      End = end;
      return true;
    }
  }
  return false;
}

}  // namespace

TBLWICReader::TBLWICReader() : fDpiX(DefaultDpiX()), fDpiY(DefaultDpiY()) {
  fOLEInitialized = SUCCEEDED(OleInitialize(nullptr));
  IWICImagingFactory* factory = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&factory))))
    fWICImagingFactory = TComPtr<IWICImagingFactory>::Attach(factory);
}

TBLWICReader::~TBLWICReader() {
  Close();
  fWICImagingFactory.Reset();
  if (fOLEInitialized) OleUninitialize();
}

void TBLWICReader::Close() {
  // The decoder may read its stream until released: the stream goes last.
  fQueryReader.Reset();
  fFrame.Reset();
  fDecoder.Reset();
  fStream.Reset();
  fFileStream.reset();
  fData.reset();
}

bool TBLWICReader::IsAvailable() const { return fWICImagingFactory && IsWICAvailable(); }

IStream* TBLWICReader::WrapStream(vcl::TStream& Stream) {
  vcl::TStream* source = &Stream;
  if (Stream.Position() != 0) {
    fData = CopyTail(Stream);
    source = fData.get();
  }
  fStream = TComPtr<IStream>::Attach(WrapProgramStream(*source));
  return fStream.Get();
}

bool TBLWICReader::Open(vcl::TStream& Stream, TIOFileType FileType) {
  fQueryReader.Reset();
  fFrame.Reset();
  fDecoder.Reset();
  fStream.Reset();
  if (!IsAvailable()) return false;
  try {
    IStream* stream = WrapStream(Stream);
    if (stream == nullptr) return false;
    GUID container;
    if (FileType == iftRAW || !FileTypeToContainer(FileType, container)) {
      if (FAILED(fWICImagingFactory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad,
                                                              &fDecoder)))
        fDecoder.Reset();
    } else if (FAILED(fWICImagingFactory->CreateDecoder(container, nullptr, &fDecoder)) || !fDecoder ||
               FAILED(fDecoder->Initialize(stream, WICDecodeMetadataCacheOnDemand))) {
      // A decoder that did not take the stream has nothing to decode.
      fDecoder.Reset();
    }
  } catch (const std::exception&) {
    fDecoder.Reset();
  }
  return static_cast<bool>(fDecoder);
}

bool TBLWICReader::Open(const std::string& FileName, TIOFileType FileType) {
  Close();
  try {
    fFileStream = std::make_unique<vcl::TFileStream>(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  } catch (const std::exception&) {
    return false;
  }
  return Open(*fFileStream, FileType);
}

int32_t TBLWICReader::FrameCount() const {
  uint32_t count = 0;
  if (!fDecoder || FAILED(fDecoder->GetFrameCount(&count))) return 0;
  return static_cast<int32_t>(std::min<uint32_t>(count, 0x7FFFFFFF));
}

int32_t TBLWICReader::FrameWidth() const {
  uint32_t w = 0, h = 0;
  if (!fFrame || FAILED(fFrame->GetSize(&w, &h))) return 0;
  return static_cast<int32_t>(std::min<uint32_t>(w, 0x7FFFFFFF));
}

int32_t TBLWICReader::FrameHeight() const {
  uint32_t w = 0, h = 0;
  if (!fFrame || FAILED(fFrame->GetSize(&w, &h))) return 0;
  return static_cast<int32_t>(std::min<uint32_t>(h, 0x7FFFFFFF));
}

bool TBLWICReader::GetFrame(int32_t FrameIndex, TBLBitmap* Bitmap, bool ParamsOnly, const TBLProgressEvent& OnProgress,
                            vcl::TObject* Sender, bool* Aborting, TIOParams* IOParams) {
  auto abort = [&](TBLFailureKind Kind, const std::string& Text, int64_t Offset = -1) {
    if (Aborting != nullptr) FailFlag(*Aborting, Kind, Text, Offset);
    return false;
  };
  if (!IsAvailable()) return abort(blfkNotSupported, "the imaging component is not available");
  if (!fDecoder) return abort(blfkNotThisFormat, "no imaging codec recognises the data");
  try {
    // The codec.
    TBLWICCodecDetails codec;
    TComPtr<IWICBitmapCodecInfo> info;
    if (SUCCEEDED(fDecoder->GetDecoderInfo(&info)) && info) ReadCodecDetails(info.Get(), codec);
    const TIOFileType fileType = DecoderToFileType(codec.Clsid);
    // A cut HD Photo file is refused before its codec reads it: jxrlib fails
    // one cut early in its planes for no clear reason and decodes one cut
    // later with zeros for what was lost.
    if (uint64_t end = 0; !ParamsOnly && fileType == iftHDP && HDPhotoPlanesCut(fStream.Get(), end))
      return abort(blfkCutShort, "the data ends inside the coded picture", static_cast<int64_t>(end));

    // 2. The frame, its resolution and its metadata.
    fQueryReader.Reset();
    fFrame.Reset();
    if (FrameIndex < 0) Fail("Error getting frame");
    Check(fDecoder->GetFrame(static_cast<uint32_t>(FrameIndex), &fFrame), "Error getting frame");
    if (!fFrame) Fail("Error getting frame");
    double dpiX = 0, dpiY = 0;
    if (SUCCEEDED(fFrame->GetResolution(&dpiX, &dpiY))) {
      fDpiX = dpiX;
      fDpiY = dpiY;
    }
    if (FAILED(fFrame->GetMetadataQueryReader(&fQueryReader))) fQueryReader.Reset();

    // 3. Native pixel format.
    const bool native = IOParams == nullptr || IOParams->NativePixelFormat();
    if (!ParamsOnly && Bitmap == nullptr) Fail("");

    // 4. A thumbnail or the file's own preview in place of the frame.
    bool decoded = false;
    if (!ParamsOnly && IOParams != nullptr) {
      if (IOParams->GetThumbnail()) {
        TComPtr<IWICBitmapSource> thumbnail;
        if (SUCCEEDED(fFrame->GetThumbnail(&thumbnail)) && thumbnail) {
          DecodeWICSource(fWICImagingFactory.Get(), thumbnail.Get(), *Bitmap, OnProgress, Sender, 1, native);
          decoded = true;
        }
      } else if (IOParams->RAW_GetEmbeddedJpeg()) {
        TComPtr<IWICBitmapSource> preview;
        if (SUCCEEDED(fDecoder->GetPreview(&preview)) && preview) {
          DecodeWICSource(fWICImagingFactory.Get(), preview.Get(), *Bitmap, OnProgress, Sender, 1, native);
          // A preview too small to stand for the picture does not count.
          decoded = Bitmap->Width() >= IOParams->RAW_EmbeddedJpegMinWidth() &&
                    Bitmap->Height() >= IOParams->RAW_EmbeddedJpegMinHeight();
        }
      }
    }

    uint32_t frameWidth = 0, frameHeight = 0;
    Check(fFrame->GetSize(&frameWidth, &frameHeight), "Error getting size");

    // 6. Scale.
    int32_t scale = 1;
    if ((fileType == 3 || fileType == 29) && IOParams != nullptr)
      scale = JPEGScaleDivisor(*IOParams, frameWidth, frameHeight);

    // 7. The frame. An HD Photo file may claim no more picture than its
    // bytes can carry; its codec decodes the whole picture at any scale.
    if (!ParamsOnly && !decoded && fileType == 29 &&
        !HDPhotoSizeBacked(fWICImagingFactory.Get(), fFrame.Get(), fStream.Get(), frameWidth, frameHeight, native))
      Fail("Error getting size");
    if (!ParamsOnly && !decoded) {
      DecodeWICSource(fWICImagingFactory.Get(), fFrame.Get(), *Bitmap, OnProgress, Sender, scale, native);
      decoded = true;
    }

    // 8. Parameters.
    if (IOParams != nullptr) {
      TBLWicCodecInfo wicInfo;
      wicInfo.Name = codec.FriendlyName;
      wicInfo.Author = codec.Author;
      wicInfo.Version = codec.Version;
      IOParams->SetWIC_CodecInfo(wicInfo);
      IOParams->SetFileType(fileType);
      if (IOParams->GetMetaData()) {
        ReadWICMetadata(*this, *IOParams);
        IOParams->SetRAW_Camera(vcl::Trim(IOParams->EXIF_Model()));
      }
      TBLPixelFormat pixelFormat = blNull;
      if (decoded) {
        pixelFormat = Bitmap->PixelFormat();
      } else {
        // Without pixels, the format the frame would decode to.
        WICPixelFormatGUID format, target;
        bool alpha = false;
        SourcePixelFormat(fWICImagingFactory.Get(), fFrame.Get(), format, alpha);
        pixelFormat = DecodeTarget(format, alpha, native, target);
        // Straight alpha moves into the alpha channel outside native mode.
        if (!native && alpha && StraightAlphaLayout(format) && pixelFormat == bl32RGB) pixelFormat = bl24RGB;
      }
      const int32_t channels = PixelFormatChannelCounts[pixelFormat];
      IOParams->SetBitsPerSample(PixelFormatBitCounts[pixelFormat] / std::max(channels, 1));
      IOParams->SetSamplesPerPixel(channels);
      const auto fw = static_cast<int32_t>(std::min<uint32_t>(frameWidth, 0x7FFFFFFF));
      const auto fh = static_cast<int32_t>(std::min<uint32_t>(frameHeight, 0x7FFFFFFF));
      IOParams->SetOriginalWidth(fw);
      IOParams->SetOriginalHeight(fh);
      IOParams->SetJPEG_Scale_Used(scale >= 2 && decoded && Bitmap->Width() < fw ? scale : 1);
      IOParams->SetWidth(decoded ? Bitmap->Width() : fw);
      IOParams->SetHeight(decoded ? Bitmap->Height() : fh);
      IOParams->UpdateDpi(fDpiX, fDpiY);
    }
  } catch (const std::bad_alloc&) {
    return abort(blfkTooLarge, "out of memory");
  } catch (const std::exception& e) {
    return abort(blfkCodecFailed, e.what());
  }
  return true;
}

void TBLWICReader::QueryMetadata(const std::string& Query, PROPVARIANT& Result) {
  PropVariantClear(Result);
  if (fDecoder && fQueryReader && FAILED(fQueryReader->GetMetadataByName(Query, &Result))) PropVariantClear(Result);
}

bool TBLWICReader::DecoderInfo(const std::string& FileName, TBLWICCodecDetails& Details) {
  Details = TBLWICCodecDetails();
  try {
    vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    return DecoderInfo(file, Details);
  } catch (const std::exception&) {
    return false;
  }
}

bool TBLWICReader::DecoderInfo(vcl::TStream& Stream, TBLWICCodecDetails& Details) {
  Details = TBLWICCodecDetails();
  if (!fWICImagingFactory) return false;
  try {
    // As Open: a stream not at its start is taken from where it stands.
    std::unique_ptr<vcl::TStream> tail;
    vcl::TStream* source = &Stream;
    if (Stream.Position() != 0) {
      tail = CopyTail(Stream);
      source = tail.get();
    }
    TComPtr<IStream> stream = TComPtr<IStream>::Attach(WrapProgramStream(*source));
    TComPtr<IWICBitmapDecoder> decoder;
    TComPtr<IWICBitmapCodecInfo> info;
    if (!stream ||
        FAILED(fWICImagingFactory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                            &decoder)) ||
        !decoder || FAILED(decoder->GetDecoderInfo(&info)) || !info)
      return false;
    return ReadCodecDetails(info.Get(), Details);
  } catch (const std::exception&) {
    return false;
  }
}

bool TBLWICReader::DecoderInfo(TIOFileType FileType, TBLWICCodecDetails& Details) {
  Details = TBLWICCodecDetails();
  GUID container;
  if (!fWICImagingFactory || !FileTypeToContainer(FileType, container)) return false;
  TComPtr<IWICBitmapDecoder> decoder;
  TComPtr<IWICBitmapCodecInfo> info;
  if (FAILED(fWICImagingFactory->CreateDecoder(container, nullptr, &decoder)) || !decoder ||
      FAILED(decoder->GetDecoderInfo(&info)) || !info)
    return false;
  return ReadCodecDetails(info.Get(), Details);
}

// ---- Reader entries -------------------------------------------------------------------

bool IsWICFormatStream(vcl::TStream& Stream, TIOFileType FileType) {
  if (!IsWICAvailable()) return false;
  TStreamPositionGuard guard(Stream);
  TBLWICCodecDetails details;
  // A decoder reads its file only when a picture is asked for: a damaged
  // or cut file of a container the layer decodes is still that format (its
  // load then reports the fault).
  TBLWICReader reader;
  return reader.DecoderInfo(Stream, details) && (FileType == iftWIC || DecoderToFileType(details.Clsid) == FileType);
}

int32_t GetWICFrameCount(vcl::TStream& Stream, TIOFileType FileType) {
  if (!IsWICAvailable()) return 0;
  TBLWICReader reader;
  if (!reader.Open(Stream, FileType)) return 0;
  return reader.FrameCount();
}

int32_t ProbeWICStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  return GetWICFrameCount(Stream, 0);
}

int32_t CountWICFrames(vcl::TStream& Stream) { return ProbeWICStream(Stream); }

bool ReadWICStream(vcl::TStream& Stream, TIOFileType FileType, TBLBitmap* Bitmap, bool ParamsOnly,
                   TProgressRec& Progress, TIOParams& IOParams) {
  bool result = false;
  {
    TBLWICReader reader;
    reader.Open(Stream, FileType);
    result = reader.GetFrame(IOParams.ImageIndex(), Bitmap, ParamsOnly, Progress.OnProgress, Progress.Sender,
                             Progress.Aborting, &IOParams);
    IOParams.SetImageCount(reader.FrameCount());
  }
  if (!result) Fail(Progress, blfkCodecFailed, "the imaging codec gave no picture");
  if (Progress.OnProgress) Progress.OnProgress(Progress.Sender, 100);
  return result;
}

// ---- Writer ----------------------------------------------------------------------------

namespace {

bool EndsWithNoCase(const std::string& Text, std::string_view Tail) {
  if (Text.size() < Tail.size()) return false;
  for (size_t i = 0; i < Tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(Text[Text.size() - Tail.size() + i])) != Tail[i]) return false;
  return true;
}

// AVIF images and sequences: HEIF files whose frames are AV1.
bool IsAVIFName(const std::string& FileName) {
  return EndsWithNoCase(FileName, ".avif") || EndsWithNoCase(FileName, ".avifs");
}

// The types the layer may hold an encoder for, by extension; others give
// 0 (the library's registry lives above this floor).
TIOFileType WICFileTypeOfName(const std::string& FileName) {
  static const struct {
    const char* Ext;
    TIOFileType FileType;
  } table[] = {{".tif", 1},  {".tiff", 1}, {".gif", 2},  {".jpg", 3},  {".jpeg", 3}, {".jpe", 3},
               {".bmp", 5},  {".ico", 6},  {".cur", 7},  {".png", 8},  {".hdp", 29}, {".wdp", 29},
               {".jxr", 29}, {".dds", 32}, {".heic", 33}, {".heif", 33}, {".avif", 33}, {".webp", 34}};
  for (const auto& entry : table)
    if (EndsWithNoCase(FileName, entry.Ext)) return entry.FileType;
  return 0;
}

// Bits per pixel of the layouts an encoder may answer; 0 for others.
int32_t LayoutBits(const WICPixelFormatGUID& Format) {
  if (Format == GUID_WICPixelFormat1bppIndexed || Format == GUID_WICPixelFormatBlackWhite) return 1;
  if (Format == GUID_WICPixelFormat8bppIndexed || Format == GUID_WICPixelFormat8bppGray) return 8;
  if (Format == GUID_WICPixelFormat16bppGray) return 16;
  if (Format == GUID_WICPixelFormat24bppBGR || Format == GUID_WICPixelFormat24bppRGB) return 24;
  if (Format == GUID_WICPixelFormat32bppBGR || Format == GUID_WICPixelFormat32bppBGRA ||
      Format == GUID_WICPixelFormat32bppPBGRA || Format == GUID_WICPixelFormat32bppRGBA ||
      Format == GUID_WICPixelFormat32bppCMYK)
    return 32;
  if (Format == GUID_WICPixelFormat48bppRGB) return 48;
  if (Format == GUID_WICPixelFormat64bppRGBA) return 64;
  return 0;
}

bool AlphaNotOpaque(TBLBitmap& Bitmap) {
  TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  if (alpha == nullptr || alpha->PixelFormat() != bl8g) return alpha != nullptr;
  for (int32_t y = 0; y < alpha->Height(); ++y) {
    const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < alpha->Width(); ++x)
      if (a[x] != 255) return true;
  }
  return false;
}

// Options go in one at a time; the encoder keeps what it knows.
void WriteOption(IPropertyBag2* Bag, const char* Name, VARTYPE Type, const PROPVARIANT& Value) {
  PROPBAG2 bag;
  bag.vt = Type;
  bag.Name = Name;
  PROPVARIANT value = Value;
  value.vt = Type;
  Bag->Write(1, &bag, &value);
}

void WriteReal(IPropertyBag2* Bag, const char* Name, double Value) {
  PROPVARIANT v;
  v.Real = static_cast<float>(Value);
  WriteOption(Bag, Name, VT_R4, v);
}

void WriteBool(IPropertyBag2* Bag, const char* Name, bool Value) {
  PROPVARIANT v;
  v.Int = Value ? -1 : 0;
  WriteOption(Bag, Name, VT_BOOL, v);
}

void WriteUnsigned(IPropertyBag2* Bag, const char* Name, VARTYPE Type, uint32_t Value) {
  PROPVARIANT v;
  v.UInt = Type == VT_UI1 ? (Value & 0xFF) : (Value & 0xFFFF);
  WriteOption(Bag, Name, Type, v);
}

}  // namespace

TBLWICWriter::TBLWICWriter() : DpiX(DefaultDpiX()), DpiY(DefaultDpiY()) {
  fOLEInitialized = SUCCEEDED(OleInitialize(nullptr));
  IWICImagingFactory* factory = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&factory))))
    fWICImagingFactory = TComPtr<IWICImagingFactory>::Attach(factory);
}

TBLWICWriter::~TBLWICWriter() {
  Close();
  fWICImagingFactory.Reset();
  if (fOLEInitialized) OleUninitialize();
}

bool TBLWICWriter::EncoderInfo(TIOFileType FileType, TBLWICCodecDetails& Details) {
  Details = TBLWICCodecDetails();
  GUID container;
  if (!fWICImagingFactory || !FileTypeToContainer(FileType, container)) return false;
  TComPtr<IWICBitmapEncoder> encoder;
  TComPtr<IWICBitmapCodecInfo> info;
  if (FAILED(fWICImagingFactory->CreateEncoder(container, nullptr, &encoder)) || !encoder ||
      FAILED(encoder->GetEncoderInfo(&info)) || !info)
    return false;
  return ReadCodecDetails(info.Get(), Details);
}

bool TBLWICWriter::Open(vcl::TStream& Stream, TIOFileType FileType) {
  fEncoder.Reset();
  fStream.Reset();
  GUID container;
  if (!IsWICAvailable() || !IsAvailable() || !FileTypeToContainer(FileType, container)) return false;
  if (FAILED(fWICImagingFactory->CreateEncoder(container, nullptr, &fEncoder)) || !fEncoder) {
    fEncoder.Reset();
    return false;
  }
  fStream = TComPtr<IStream>::Attach(WrapProgramStream(Stream));
  if (!fStream || FAILED(fEncoder->Initialize(fStream.Get(), WICBitmapEncoderNoCache))) {
    fEncoder.Reset();
    fStream.Reset();
    return false;
  }
  fFileType = FileType;
  return true;
}

bool TBLWICWriter::Open(const std::string& FileName, TIOFileType FileType) {
  Close();
  if (FileType == 0) FileType = WICFileTypeOfName(FileName);
  GUID container;
  if (!IsWICAvailable() || !IsAvailable() || !FileTypeToContainer(FileType, container)) return false;
  if (IsAVIFName(FileName)) HeifAV1 = true;
  try {
    fFileStream = std::make_unique<vcl::TFileStream>(FileName, vcl::fmCreate);
  } catch (const std::exception&) {
    return false;
  }
  return Open(*fFileStream, FileType);
}

bool TBLWICWriter::Close() {
  bool committed = true;
  if (fEncoder) committed = SUCCEEDED(fEncoder->Commit());
  fEncoder.Reset();
  fStream.Reset();
  fFileStream.reset();
  return committed;
}

void TBLWICWriter::PutFrame(TBLBitmap& Bitmap, TIOParams* IOParams, const TBLProgressEvent& OnProgress,
                            vcl::TObject* Sender) {
  if (!fEncoder) Fail("");
  // 1. Alpha, on a copy: the caller's bitmap stays as it is.
  TBLBitmap* image = &Bitmap;
  std::unique_ptr<TBLBitmap> copy;
  auto work = [&]() -> TBLBitmap& {
    if (!copy) {
      copy = std::make_unique<TBLBitmap>();
      copy->AssignEx(&Bitmap, false);
      image = copy.get();
    }
    return *copy;
  };
  bool fourthByteAlpha = Bitmap.PixelFormat() == bl32RGB && Bitmap.AlphaLocation() == iaRGBA;
  // DDS and HD Photo hold straight alpha beside 8-bit colour as PNG does:
  // blending it onto white would lose it. (HD Photo's deeper and CMYK
  // images keep their depth and colours instead: its encoder has no alpha
  // for them.)
  const TBLPixelFormat format = Bitmap.PixelFormat();
  const bool alphaFormat =
      fFileType == iftDDS || (fFileType == iftHDP && format != bl16g && format != bl48RGB && format != blCMYK);
  if ((fFileType == iftPNG && format == bl24RGB && AlphaNotOpaque(Bitmap)) || fFileType == iftHEIF ||
      (alphaFormat && !fourthByteAlpha && AlphaNotOpaque(Bitmap))) {
    work().SynchronizeRGBA(false, true);
    fourthByteAlpha = true;
  } else if (Bitmap.AlphaChannelOpt() != nullptr && Bitmap.PixelFormat() != bl32RGB) {
    work().RemoveAlphaChannel(true, TColor(0xFFFFFF));
  }

  // 2. The frame and its options.
  TComPtr<IWICBitmapFrameEncode> frame;
  TComPtr<IPropertyBag2> bag;
  // Without a frame nothing could be written: that is no success.
  if (FAILED(fEncoder->CreateNewFrame(&frame, &bag)) || !frame || !bag) Fail("");

  // 3. Options from the parameters.
  if (IOParams != nullptr) {
    DpiX = IOParams->DpiX();
    DpiY = IOParams->DpiY();
    if (fFileType == iftJPEG) {
      ImageQuality = IOParams->JPEG_Quality() / 100.0;
      Lossless = IOParams->JPEG_Quality() == 100;
    } else {
      ImageQuality = IOParams->ImageQuality();
      if (ImageQuality > 1) ImageQuality /= 100;
      Lossless = IOParams->Lossless();
    }
    switch (IOParams->TIFF_Compression()) {
      case ioTIFF_UNCOMPRESSED: TIFFCompressionMethod = blWICTiffCompressionNone; break;
      case ioTIFF_LZW: TIFFCompressionMethod = blWICTiffCompressionLZW; break;
      case ioTIFF_ZIP: TIFFCompressionMethod = blWICTiffCompressionZIP; break;
      default: break;
    }
  }
  if (DpiX <= 0) DpiX = DefaultDpiX();
  if (DpiY <= 0) DpiY = DefaultDpiY();

  // 4. The option bag.
  IPropertyBag2* options = bag.Get();
  if (ImageQuality >= 0) WriteReal(options, "ImageQuality", ImageQuality);
  if (CompressionQuality >= 0) WriteReal(options, "CompressionQuality", CompressionQuality);
  WriteBool(options, "Lossless", Lossless);
  if (UseCodecOptions) {
    WriteBool(options, "UseCodecOptions", true);
    WriteUnsigned(options, "Quality", VT_UI1, Quality);
    WriteUnsigned(options, "Overlap", VT_UI1, Overlap);
    WriteUnsigned(options, "Subsampling", VT_UI1, Subsampling);
  }
  WriteUnsigned(options, "HorizontalTileSlices", VT_UI2, HorizontalTileSlices);
  WriteUnsigned(options, "VerticalTileSlices", VT_UI2, VerticalTileSlices);
  WriteBool(options, "FrequencyOrder", FrequencyOrder);
  if (fFileType == iftTIFF) WriteUnsigned(options, "TiffCompressionMethod", VT_UI1, TIFFCompressionMethod);
  // 3 is AV1 among the HEIF encoder's compression methods.
  if (fFileType == iftHEIF && HeifAV1) WriteUnsigned(options, "HeifCompressionMethod", VT_UI1, 3);

  // 5. Size, resolution, layout and rows.
  const int32_t width = image->Width(), height = image->Height();
  if (width <= 0 || height <= 0) Fail("Error initializing frame");
  Check(frame->Initialize(options), "Error initializing frame");
  Check(frame->SetSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height)), "Error initializing frame");
  Check(frame->SetResolution(DpiX, DpiY), "Error initializing frame");
  const WICPixelFormatGUID requested = PixelFormatToWIC(image->PixelFormat(), fourthByteAlpha);
  WICPixelFormatGUID answered = requested;
  Check(frame->SetPixelFormat(&answered), "Error setting format");

  TComPtr<IWICBitmapSource> rows = TBLWICBitmapWrapper::Create(image, nullptr, fourthByteAlpha);
  int32_t bits = LayoutBits(requested);
  if (answered != requested) {
    // The encoder takes another layout: the rows go in that one.
    bits = LayoutBits(answered);
    TComPtr<IWICFormatConverter> converter;
    if (bits == 0 || FAILED(fWICImagingFactory->CreateFormatConverter(&converter)) || !converter ||
        FAILED(converter->Initialize(rows.Get(), answered, WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)))
      Fail("Error setting format");
    rows = TComPtr<IWICBitmapSource>(converter.Get());
  }
  const int64_t stride = (int64_t{width} * bits + 7) / 8;
  if (stride <= 0 || stride > 0xFFFFFFFF) Fail("Error initializing frame");
  std::vector<uint8_t> row(static_cast<size_t>(stride));
  const TRowProgress progress(OnProgress, Sender, height);
  for (int32_t y = 0; y < height; ++y) {
    const WICRect rect{0, y, width, 1};
    const auto size = static_cast<uint32_t>(stride);
    Check(rows->CopyPixels(&rect, size, size, row.data()), "Error reading rows");
    Check(frame->WritePixels(1, size, size, row.data()), "Error writing rows");
    progress.Row(y);
  }
  Check(frame->Commit(), "Error committing frame");

  // 6. The encoder's name.
  if (IOParams != nullptr) {
    TBLWICCodecDetails details;
    TComPtr<IWICBitmapCodecInfo> info;
    if (SUCCEEDED(fEncoder->GetEncoderInfo(&info)) && info && ReadCodecDetails(info.Get(), details)) {
      TBLWicCodecInfo wicInfo;
      wicInfo.Name = details.FriendlyName;
      wicInfo.Author = details.Author;
      wicInfo.Version = details.Version;
      IOParams->SetWIC_CodecInfo(wicInfo);
    }
  }
}

void WriteWICStream(vcl::TStream& Stream, TIOFileType FileType, TBLBitmap* Bitmap, TProgressRec& Progress,
                    TIOParams& IOParams, const std::string& TargetName) {
  if (!IsWICAvailable() || Bitmap == nullptr) {
    Fail(Progress, blfkNotSupported, "the imaging component is not available");
    return;
  }
  // The layer has no TIFF or JPEG encoder, so no EXIF block is added
  // after the frame: the formats that would carry it never come here.
  bool ok = false;
  {
    TBLWICWriter writer;
    writer.HeifAV1 = IsAVIFName(TargetName);
    if (writer.Open(Stream, FileType)) {
      TBLBitmap* source = Bitmap;
      std::unique_ptr<TBLBitmap> rgb;
      if (FileType == iftJPEG && Bitmap->PixelFormat() != bl24RGB) {
        rgb = std::make_unique<TBLBitmap>();
        rgb->AssignEx(Bitmap, false);
        rgb->SetPixelFormat(bl24RGB);
        source = rgb.get();
      }
      writer.PutFrame(*source, &IOParams, Progress.OnProgress, Progress.Sender);
      ok = writer.Close();
    }
  }
  if (!ok) Fail(Progress, blfkCodecFailed, "the imaging codec could not write the picture");
  if (Progress.OnProgress) Progress.OnProgress(Progress.Sender, 100);
}

}  // namespace bl
