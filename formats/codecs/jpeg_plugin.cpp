// The JPEG codec over the codec plug-in library, the choice between it and
// the native codec, and the two decoders only the plug-in offers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/virtual_bitmaps.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "platform/codecplugin/bllib_jpeg.h"
#include "platform/codecplugin/bllib_jpeg12.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

using codecplugin::Check;

int32_t Bool32(bool Value) { return Value ? codecplugin::kTrue : codecplugin::kFalse; }

// Checks the plug-in's number against the enumeration's range before the cast; anything outside
// BLJCS_UNKNOWN to BLJCS_YCCK is reported as BLJCS_UNKNOWN.
BLJ_COLOR_SPACE ColorSpaceOf(int32_t Value) {
  return Value >= BLJCS_UNKNOWN && Value <= BLJCS_YCCK ? static_cast<BLJ_COLOR_SPACE>(Value) : BLJCS_UNKNOWN;
}

// The plug-in's root, or the plug-in's "not available" exception.
std::shared_ptr<codecplugin::IBLLib> RequireBLLib() {
  std::shared_ptr<codecplugin::IBLLib> lib = codecplugin::BLLibInstance();
  if (lib == nullptr) {
    BLLibAvailable(false, true);
    // BLLibAvailable raises whenever nothing backs the plug-in; this only
    // keeps a changed loader from handing out a null library.
    throw EBLException("The codec plug-in (BLLib) is not available on this system");
  }
  return lib;
}

// Forwards each operation to the plug-in's interfaces. Rows pass as they
// are: the plug-in's sample order is the one the reader and writer assume
// for it, so any red/blue swap happens there, once. The plug-in's error
// manager knows no aborting flag: its failures arrive as exceptions.
class TBLLibJPEG final : public TBLGenericJPEG {
public:
  TBLLibJPEG() = default;

  // ---- Decompression
  void Decomp_AllocDecompStruct() override { Check(Lib().NewJPEGDecompressor(dinfo)); }
  // Lets go of the marker and the decompressor before the stream wrapper, because the decompressor
  // was given that wrapper as a raw pointer in Decomp_SetupReadStream.
  void Decomp_FreeDecompStruct() override {
    markers.reset();
    dinfo.reset();
    readStream.reset();
  }
  void CreateErrorManager(bool*) override { Check(Lib().NewJPEGErrorManager(jerr)); }
  void FreeErrorManager() override { jerr.reset(); }
  // The manager is passed as a raw pointer without the Need check, so CreateErrorManager has to
  // come first or the plug-in receives null. Comp_SetErrorManager shares the same manager and the
  // same order.
  void Decomp_SetErrorManager() override { Check(D().SetErrorManager(jerr.get())); }
  void DisableAbortings() override {}
  // The counters live in the error manager, not in the decompressor, so this and GetErrMsgCode
  // raise once FreeErrorManager has run.
  int32_t GetNumWarnings() override { return Out(&codecplugin::IBLLibJPEGErrorManager::GetNumWarnings, E()); }
  int32_t GetErrMsgCode() override { return Out(&codecplugin::IBLLibJPEGErrorManager::GetLastMessageCode, E()); }
  void Decomp_CreateDecompress() override { Check(D().Create()); }
  void Decomp_DestroyDecompress() override { Check(D().Destroy()); }
  void Decomp_SetupReadStream(vcl::TStream* stream, bool*) override {
    // Kept in a member since SetupRead gets only the raw pointer; a local wrapper would lose this
    // object's reference as soon as the method returned.
    readStream = Wrap(stream);
    Check(D().SetupRead(readStream.get(), kBufferSize));
  }
  // Releases nothing: the wrapper stays until Decomp_FreeDecompStruct or the next
  // Decomp_SetupReadStream.
  void Decomp_CleanupReadStream() override {}
  void Decomp_ReadHeader(bool requireImage) override { Check(D().ReadHeader(Bool32(requireImage))); }
  void Decomp_SaveMarkers(int32_t markerCode, int32_t lengthLimit) override {
    Check(D().SaveMarkers(markerCode, lengthLimit));
  }
  void Decomp_StartDecompress() override { Check(D().Start()); }
  int32_t Decomp_GetOutputWidth() override { return Out(&Dec::GetOutputWidth, D()); }
  int32_t Decomp_GetOutputHeight() override { return Out(&Dec::GetOutputHeight, D()); }
  int32_t Decomp_GetOutputComponents() override { return Out(&Dec::GetOutputComponents, D()); }
  int32_t Decomp_GetOutputScanline() override { return Out(&Dec::GetOutputScanline, D()); }
  // The return value is the number of rows the plug-in reports, which may differ from max_lines; a
  // caller advances by it.
  int32_t Decomp_ReadScanlines(uint8_t** scanlines, int32_t max_lines) override {
    int32_t count = 0;
    Check(D().ReadScanlines(scanlines, max_lines, count));
    return count;
  }
  void Decomp_FinishDecompress() override { Check(D().Finish()); }
  void Decomp_SetOutColorSpace(BLJ_COLOR_SPACE colorSpace) override { Check(D().SetOutColorSpace(colorSpace)); }
  BLJ_COLOR_SPACE Decomp_GetOutColorSpace() override { return ColorSpaceOf(Out(&Dec::GetOutColorSpace, D())); }
  BLJ_COLOR_SPACE Decomp_GetJpegColorSpace() override { return ColorSpaceOf(Out(&Dec::GetJpegColorSpace, D())); }
  void Decomp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) override { Check(D().SetDCTMethod(DCTMethod)); }
  // The plug-in answers every getter with an int32_t, so the density getters mask it down to the
  // width the interface promises: 8 bits for the unit, 16 for each density.
  uint8_t Decomp_GetDensityUnit() override { return static_cast<uint8_t>(Out(&Dec::GetDensityUnit, D()) & 0xFF); }
  uint16_t Decomp_GetXDensity() override { return static_cast<uint16_t>(Out(&Dec::GetXDensity, D()) & 0xFFFF); }
  uint16_t Decomp_GetYDensity() override { return static_cast<uint16_t>(Out(&Dec::GetYDensity, D()) & 0xFFFF); }
  bool Decomp_GetProgressiveMode() override { return Out(&Dec::GetProgressive, D()) != 0; }
  int32_t Decomp_GetImageWidth() override { return Out(&Dec::GetImageWidth, D()); }
  int32_t Decomp_GetImageHeight() override { return Out(&Dec::GetImageHeight, D()); }
  void Decomp_SetScale(int32_t num, int32_t den) override { Check(D().SetScale(num, den)); }

  // ---- Saved markers
  void Decomp_GetMarkerList() override { Check(D().GetFirstMarker(markers)); }
  uint8_t GetMarkerID() override { return static_cast<uint8_t>(Out(&Mark::GetCode, M()) & 0xFF); }
  // No copy is made: the caller gets the plug-in's own pointer, with its length from
  // GetMarkerLength.
  const uint8_t* GetMarkerData() override {
    const uint8_t* data = nullptr;
    Check(M().GetData(data));
    return data;
  }
  int32_t GetMarkerLength() override { return Out(&Mark::GetLength, M()); }
  // The successor is fetched into a local first, since the call runs on the object that markers
  // holds; writing straight into markers could drop that object in the middle of its own call. A
  // null successor ends the walk, because HasMarkers then answers false. The marker methods raise
  // when called past that point.
  void GetMarkerNext() override {
    std::shared_ptr<codecplugin::IBLLibJPEGMarker> next;
    Check(M().GetNext(next));
    markers = std::move(next);
  }
  bool HasMarkers() override { return markers != nullptr; }

  // ---- Compression
  void Comp_AllocCompStruct() override { Check(Lib().NewJPEGCompressor(cinfo)); }
  // Same order as on the reading side: the compressor goes before the stream wrapper it was given.
  void Comp_FreeCompStruct() override {
    cinfo.reset();
    writeStream.reset();
  }
  void Comp_SetErrorManager() override { Check(C().SetErrorManager(jerr.get())); }
  void Comp_CreateCompress() override { Check(C().Create()); }
  void Comp_DestroyCompress() override { Check(C().Destroy()); }
  // Mirrors Decomp_SetupReadStream: the wrapper is held in writeStream until Comp_FreeCompStruct,
  // and Comp_CleanupWriteStream leaves it alone.
  void Comp_SetupWriteStream(vcl::TStream* stream, bool*) override {
    writeStream = Wrap(stream);
    Check(C().SetupWrite(writeStream.get(), kBufferSize));
  }
  void Comp_CleanupWriteStream() override {}
  void Comp_SetImageWidth(int32_t imageWidth) override { Check(C().SetImageWidth(imageWidth)); }
  void Comp_SetImageHeight(int32_t imageHeight) override { Check(C().SetImageHeight(imageHeight)); }
  void Comp_SetInputComponents(int32_t inputComponents) override { Check(C().SetInputComponents(inputComponents)); }
  void Comp_SetInColorSpace(BLJ_COLOR_SPACE colorSpace) override { Check(C().SetInColorSpace(colorSpace)); }
  void Comp_SetColorSpace(BLJ_COLOR_SPACE colorSpace) override { Check(C().SetColorSpace(colorSpace)); }
  void Comp_SetDefaults() override { Check(C().SetDefaults()); }
  void Comp_SetDensityUnit(uint8_t densityUnit) override { Check(C().SetDensityUnit(densityUnit)); }
  void Comp_SetXDensity(uint16_t XDensity) override { Check(C().SetXDensity(XDensity)); }
  void Comp_SetYDensity(uint16_t YDensity) override { Check(C().SetYDensity(YDensity)); }
  void Comp_SetDCTMethod(BLJ_DCT_METHOD DCTMethod) override { Check(C().SetDCTMethod(DCTMethod)); }
  void Comp_SetOptimizeCoding(bool optimizeCoding) override { Check(C().SetOptimizeCoding(Bool32(optimizeCoding))); }
  void Comp_SetSmoothingFactor(int32_t smoothingFactor) override { Check(C().SetSmoothing(smoothingFactor)); }
  void Comp_SetQuality(int32_t quality, bool baseline) override { Check(C().SetQuality(quality, Bool32(baseline))); }
  void Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) override {
    Check(C().SetSampleFactor(componentIndex, H, V));
  }
  void Comp_SetWriteJFIFHeader(bool writeJFIFHeader) override {
    Check(C().SetWriteJFIFHeader(Bool32(writeJFIFHeader)));
  }
  void Comp_SimpleProgression() override { Check(C().SimpleProgression()); }
  void Comp_StartCompress(bool writeAllTables) override { Check(C().Start(Bool32(writeAllTables))); }
  void Comp_WriteMarker(int32_t markerID, const uint8_t* markerPtr, int32_t markerLength) override {
    Check(C().WriteMarker(markerID, markerPtr, markerLength));
  }
  int32_t Comp_GetNextScanlineIndex() override { return Out(&Comp::GetNextScanline, C()); }
  // As with reading, the count comes from the plug-in and is what the caller must advance by.
  int32_t Comp_WriteScanlines(uint8_t** scanlines, int32_t maxLines) override {
    int32_t count = 0;
    Check(C().WriteScanlines(scanlines, maxLines, count));
    return count;
  }
  void Comp_FinishCompress() override { Check(C().Finish()); }

  // ---- Lossless transformation
  void JCopyMarkersSetup(int32_t option) override { Check(Utility()->CopyMarkersSetup(dinfo.get(), option)); }
  // Makes the transform object that JTransformRequestWorkspace, JTransformAdjustParameters and
  // JTransformExecuteTransformation reach through T(). Without it, or after FreeTransformOption,
  // those three raise ESafecallException.
  void CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, int32_t xoffs, int32_t yoffs,
                             int32_t newWidth, int32_t newHeight) override {
    Check(Lib().NewJPEGTransform(transform, Bool32(trim), Bool32(forceGrayscale), xoffs, yoffs, newWidth, newHeight,
                                 transformoption));
  }
  void FreeTransformOption() override { transformoption.reset(); }
  void JTransformRequestWorkspace() override { Check(T().RequestWorkspace(dinfo.get())); }
  // The result is an opaque handle from the plug-in. It is not kept here: the caller carries it to
  // JTransformAdjustParameters and JTransformExecuteTransformation.
  void* ReadCoefficients() override {
    void* source = nullptr;
    Check(Utility()->ReadCoefficients(dinfo.get(), source));
    return source;
  }
  void CopyCritialParameters() override { Check(Utility()->CopyCriticalParameters(dinfo.get(), cinfo.get())); }
  // Takes the source handle and returns the one for WriteCoefficients, so the caller has to keep
  // the two apart. Both the decompressor and the compressor are passed as raw pointers and must
  // exist by now.
  void* JTransformAdjustParameters(void* sourceCoefArrays) override {
    void* dest = nullptr;
    Check(T().AdjustParameters(dinfo.get(), cinfo.get(), sourceCoefArrays, dest));
    return dest;
  }
  void WriteCoefficients(void* destCoefArrays) override {
    Check(Utility()->WriteCoefficients(cinfo.get(), destCoefArrays));
  }
  void JCopyMarkersExecute(int32_t copyOption) override {
    Check(Utility()->CopyMarkersExecute(dinfo.get(), cinfo.get(), copyOption));
  }
  // Works on the source handle from ReadCoefficients, not on the one JTransformAdjustParameters
  // returned.
  void JTransformExecuteTransformation(void* sourceCoefArrays) override {
    Check(T().Execute(dinfo.get(), cinfo.get(), sourceCoefArrays));
  }

private:
  using Dec = codecplugin::IBLLibJPEGDecompressor;
  using Comp = codecplugin::IBLLibJPEGCompressor;
  using Mark = codecplugin::IBLLibJPEGMarker;
  static constexpr int32_t kBufferSize = 65536;

  // The first call that needs the library checks for it.
  codecplugin::IBLLib& Lib() {
    // The root is looked up once and then kept, so later calls skip the check. When RequireBLLib
    // raises, lib stays null and the next call tries again.
    if (lib == nullptr) lib = RequireBLLib();
    return *lib;
  }
  // An interface used before it was made is a failed call, as the
  // plug-in would answer it.
  template <class I>
  static I& Need(const std::shared_ptr<I>& Interface) {
    if (Interface == nullptr) throw codecplugin::ESafecallException();
    return *Interface;
  }
  Dec& D() { return Need(dinfo); }
  Comp& C() { return Need(cinfo); }
  Mark& M() { return Need(markers); }
  codecplugin::IBLLibJPEGErrorManager& E() { return Need(jerr); }
  codecplugin::IBLLibJPEGTransform& T() { return Need(transformoption); }
  // Asks for the utility interface anew on each call and returns it by shared pointer, so that the
  // temporary keeps it alive until the caller's whole expression is done. A call that succeeds but
  // delivers nothing is treated as a failure by Need.
  std::shared_ptr<codecplugin::IBLLibJPEGUtility> Utility() {
    std::shared_ptr<codecplugin::IBLLibJPEGUtility> utility;
    Check(Lib().GetJPEGUtility(utility));
    Need(utility);
    return utility;
  }
  // Adapts the plug-in's getters, which return a result code and deliver the value through a
  // reference, to plain return values. The interface is deduced from the getter:
  // Out(&Dec::GetOutputWidth, D()) calls GetOutputWidth on the decompressor. The value is returned
  // only after Check has passed the code.
  template <class I>
  static int32_t Out(codecplugin::HRESULT (I::*Getter)(int32_t&), I& Interface) {
    int32_t value = 0;
    Check((Interface.*Getter)(value));
    return value;
  }
  std::shared_ptr<codecplugin::IBLLibStream> Wrap(vcl::TStream* Stream) {
    // Our own reference keeps the provider alive through the call; the
    // wrapper takes its own.
    auto* provider = new TBLVCLStreamProvider(Stream);
    provider->AddRef();
    std::shared_ptr<codecplugin::IBLLibStream> wrapped;
    codecplugin::HRESULT hr = Lib().WrapStream(provider, wrapped);
    // Comes before Check, which may raise: an exception in between would leave our reference on
    // the provider for good.
    provider->Release();
    Check(hr);
    Need(wrapped);
    return wrapped;
  }

  // Declared first and so destroyed last: the library root is still held while the interfaces made
  // from it are released.
  std::shared_ptr<codecplugin::IBLLib> lib;
  std::shared_ptr<codecplugin::IBLLibJPEGDecompressor> dinfo;
  std::shared_ptr<codecplugin::IBLLibJPEGErrorManager> jerr;
  std::shared_ptr<codecplugin::IBLLibJPEGMarker> markers;
  std::shared_ptr<codecplugin::IBLLibJPEGCompressor> cinfo;
  std::shared_ptr<codecplugin::IBLLibJPEGTransform> transformoption;
  std::shared_ptr<codecplugin::IBLLibStream> readStream;
  std::shared_ptr<codecplugin::IBLLibStream> writeStream;
};

// Takes the native codec through its access table, so this file needs no libjpeg header. A missing
// table and a table without a factory both end in the same exception.
std::unique_ptr<TBLGenericJPEG> CreateNativeCodec() {
  const TBLNativeJPEGAccess* access = NativeJPEGAccess();
  if (access == nullptr || access->CreateObj == nullptr) throw EBLException("Native JPEG not available");
  return access->CreateObj();
}

// Absent settings count as an absent plug-in. Only the choice of a transform codec under blenWIC
// depends on this.
bool PlugInPresent() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->PlugInAvailable({blpiBLLib}, false);
}

}  // namespace

// Making the object does not touch the plug-in. Its presence is first checked in Lib(), usually by
// the first allocation call, so a result here does not mean that the library exists.
std::unique_ptr<TBLGenericJPEG> CreateLibJPEG() { return std::make_unique<TBLLibJPEG>(); }

// Picks the codec for an engine and a use. Transformations get one whatever the engine, while
// reading and writing can get null, which tells the caller that neither codec serves that engine.
// For example, blenWIC with Transform gives the plug-in codec when it is present and the native
// one otherwise, but blenWIC with Read gives null.
std::unique_ptr<TBLGenericJPEG> CreateJPEGCodecForEngine(TBLImagingEngine Engine, TBLJPEGCodecUse Use) {
  if (Use == TBLJPEGCodecUse::Transform) {
    // An explicit blenDLL is honoured even without the plug-in, so the failure shows at the first
    // call instead of turning silently into the native codec.
    if (Engine == blenDLL || (Engine == blenWIC && PlugInPresent())) return CreateLibJPEG();
    return CreateNativeCodec();
  }
  switch (Engine) {
    case blenWIC:
    case blenNone: return nullptr;
    case blenNative: return CreateNativeCodec();
    // For uses other than Read the missing library is noticed only when the codec first calls
    // Lib().
    case blenDLL:
      // A reader refuses before it touches the stream.
      if (Use == TBLJPEGCodecUse::Read) RequireBLLib();
      return CreateLibJPEG();
    default: return CreateLibJPEG();
  }
}

// ---- The DICOM decoders -------------------------------------------------------------------
// JPEG of 9 to 16 bits per sample and the lossless process are decoded by
// the plug-in's own decompressors in the original design. Here the 12-bit
// IJG library stands in for the first (called directly: the rest of the
// plug-in stays missing) and the frame decoder's own lossless decoder does
// the second.

namespace {

// The JPEG datastream from the position to the end of the stream, after
// FindJPEGStart; empty when there is none.
std::vector<uint8_t> ReadJPEGFromStart(vcl::TStream& Stream) {
  const int64_t start = FindJPEGStart(Stream, true);
  if (start < 0) return {};
  // Everything from the start marker to the end of the stream is taken, including whatever may
  // follow the picture.
  const int64_t size = Stream.Size() - start;
  if (size <= 0) return {};
  std::vector<uint8_t> data(static_cast<size_t>(size));
  Stream.SetPosition(start);
  // Read may deliver less than asked, so the buffer is cut to what arrived. A negative result is
  // raised to 0 first, as the cast to size_t would turn it into an enormous size.
  data.resize(static_cast<size_t>(std::max<int64_t>(Stream.Read(data.data(), size), 0)));
  return data;
}

// Resolution from a JFIF header, as the JPEG reader takes it; nothing
// changes without one.
void ReadJFIFDensity(const std::vector<uint8_t>& Data, TIOParams& IOParams) {
  // Skips the two bytes of the start-of-image marker, FF D8, which has no length field.
  size_t at = 2;
  // Four bytes are needed for a marker and its length. A byte other than FF where a marker should
  // begin ends the search without a change.
  while (at + 4 <= Data.size() && Data[at] == 0xFF) {
    const uint8_t code = Data[at + 1];
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    // Stops at the start of scan (DA), after which compressed data follows instead of segments,
    // and at the end of image (D9). A length below 2 cannot even cover its own field, and one
    // running past the data would let body be read out of bounds.
    if (code == 0xDA || code == 0xD9 || length < 2 || at + 2 + length > Data.size()) return;
    const uint8_t* body = Data.data() + at + 4;
    // The length includes its own two bytes, so 14 leaves 12 bytes of body, just enough for
    // body[11], the last one read below.
    if (code == 0xE0 && length >= 14 && std::memcmp(body, "JFIF\0", 5) == 0) {
      const int32_t x = body[8] << 8 | body[9], y = body[10] << 8 | body[11];
      switch (body[7]) {
        // Unit 0 gives only a ratio between the densities, yet its numbers are stored like the
        // dots per inch of unit 1.
        case 0:
        case 1:
          IOParams.SetDpiX(x);
          IOParams.SetDpiY(y);
          break;
        // Dots per centimetre, converted and cut to a whole number: 118 gives 299.72 and is stored
        // as 299.
        case 2:
          IOParams.SetDpiX(static_cast<int32_t>(x * 2.54));
          IOParams.SetDpiY(static_cast<int32_t>(y * 2.54));
          break;
        default: break;
      }
      return;
    }
    // The length leaves out the two marker bytes, so a segment at 2 with length 16 puts the next
    // one at 20.
    at += 2 + length;
  }
}

// The frame header of a lossless stream: precision, size, components.
struct TLosslessHeader {
  int32_t precision = 0, width = 0, height = 0, components = 0;
};

// Walks the segments as ReadJFIFDensity does, looking for the frame header C3, the Huffman-coded
// lossless process. Other frame types are stepped over like any segment, so a baseline file
// reaches its scan and gives false. Header may have been filled even then and counts only after
// true.
bool ReadLosslessHeader(const std::vector<uint8_t>& Data, TLosslessHeader& Header) {
  size_t at = 2;
  while (at + 4 <= Data.size()) {
    if (Data[at] != 0xFF) return false;
    const uint8_t code = Data[at + 1];
    // A marker may be preceded by extra FF bytes. Stepping one byte at a time makes FF FF C3 read
    // as FF C3.
    if (code == 0xFF) {
      ++at;
      continue;
    }
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (code == 0xDA || code == 0xD9 || length < 2 || at + 2 + length > Data.size()) return false;
    if (code == 0xC3) {
      // Two bytes of length and the six of body read below make eight.
      if (length < 8) return false;
      const uint8_t* body = Data.data() + at + 4;
      // Precision, rows, columns, components.
      Header = {body[0], body[3] << 8 | body[4], body[1] << 8 | body[2], body[5]};
      // JPEG allows a height of 0 when the line count is given only after the first scan; such a
      // frame is refused here.
      return Header.width > 0 && Header.height > 0;
    }
    at += 2 + length;
  }
  return false;
}

// Both decoders report failure this way, through the aborting state in Progress together with a
// result of 0, and not by an exception of their own.
void FailLoad(TProgressRec& Progress) { SetAborting(Progress); }

}  // namespace

// Decodes the whole picture into image first and then copies it row by row into Bitmap. Returns
// the number of rows delivered: 0 on failure, fewer than the height when the progress callback
// stops the copy. IOParams is filled before the bitmap is allocated, so a failed allocation still
// leaves the new values there.
int32_t ReadJPEG12BitViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                               bool) {
  IOParams.SetJPEG_WarningTot(0);
  IOParams.SetJPEG_WarningCode(0);
  const std::vector<uint8_t> data = ReadJPEGFromStart(Stream);
  codecplugin::TJPEG12Image image;
  if (data.empty() || Bitmap == nullptr || !codecplugin::DecompressJPEG12(data.data(), data.size(), image)) {
    FailLoad(Progress);
    return 0;
  }
  ReadJFIFDensity(data, IOParams);
  const bool grey = image.Color == codecplugin::TJPEG12Color::Grey;
  IOParams.SetImageCount(1);
  // Describes the file, not the bitmap, whose samples take 16 bits each.
  IOParams.SetBitsPerSample(12);
  IOParams.SetSamplesPerPixel(image.Components);
  // The file's colour space; colour frames are always delivered as RGB.
  IOParams.SetJPEG_ColorSpace(grey ? ioJPEG_GRAYLEV : ioJPEG_YCbCr);
  IOParams.FreeColorMap();
  IOParams.SetJPEG_Progressive(image.Progressive);
  IOParams.SetOriginalWidth(image.Width);
  IOParams.SetOriginalHeight(image.Height);
  IOParams.SetWidth(image.Width);
  IOParams.SetHeight(image.Height);
  // JPEG carries no alpha: an alpha below 255 here would add a channel
  // that hides the whole picture.
  if (!Bitmap->Allocate(image.Width, image.Height, grey ? bl16g : bl48RGB, blNoFill, 255)) {
    FailLoad(Progress);
    return 0;
  }
  // Samples in red, green, blue order are the bl48RGB order already.
  const size_t rowSamples = size_t(image.Width) * size_t(image.Components);
  // No percentage equals -1, so the first report differs from it whatever its value.
  int32_t last = -1;
  for (int32_t y = 0; y < image.Height; ++y) {
    std::memcpy(Bitmap->GetScanline(y), image.Samples.data() + size_t(y) * rowSamples, rowSamples * 2);
    // Row 50 of 200 reports 25 percent. A false answer ends the copy, and y + 1 counts the row
    // just copied.
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(int64_t(y + 1) * 100 / image.Height), last))
      return y + 1;
  }
  return image.Height;
}

// Reads the frame header itself to size and describe the bitmap, then leaves the decoding to
// DecodeDICOMLosslessJPEG. The result is the full height or 0; unlike the 12-bit reader it does
// not return a partial count.
int32_t ReadLosslessJPEGViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
                                  TProgressRec& Progress, bool) {
  IOParams.SetJPEG_WarningTot(0);
  IOParams.SetJPEG_WarningCode(0);
  const std::vector<uint8_t> data = ReadJPEGFromStart(Stream);
  // Filled by ReadLosslessHeader inside the condition below, whose later tests rely on the order
  // of evaluation. As an example of the size limit, a grey frame of 1000 by 1000 has 1,000,000
  // samples and is refused when data holds fewer than 125,000 bytes.
  TLosslessHeader header;
  // One component of up to 16 bits or three of up to 8.
  if (data.empty() || Bitmap == nullptr || !ReadLosslessHeader(data, header) ||
      !(header.components == 1 || (header.components == 3 && header.precision <= 8)) || header.precision < 2 ||
      header.precision > 16 ||
      // Every sample costs at least one bit of code: a frame header that
      // promises more samples than that is not allocated for.
      int64_t{header.width} * header.height * header.components > 8 * static_cast<int64_t>(data.size())) {
    FailLoad(Progress);
    return 0;
  }
  ReadJFIFDensity(data, IOParams);
  const bool grey = header.components == 1;
  IOParams.SetImageCount(1);
  // Precisions from 2 to 8 are reported as 8, matching the 8-bit formats chosen below. Higher ones
  // keep their own value, so a 12-bit frame reports 12 although it is stored as bl16g.
  IOParams.SetBitsPerSample(header.precision <= 8 ? 8 : header.precision);
  IOParams.SetSamplesPerPixel(header.components);
  IOParams.SetJPEG_ColorSpace(grey ? ioJPEG_GRAYLEV : ioJPEG_RGB);
  IOParams.FreeColorMap();
  IOParams.SetJPEG_Progressive(false);
  IOParams.SetOriginalWidth(header.width);
  IOParams.SetOriginalHeight(header.height);
  IOParams.SetWidth(header.width);
  IOParams.SetHeight(header.height);
  // Colour has at most 8 bits per sample after the check above, so only grey has to choose between
  // 8 and 16 bits.
  const TBLPixelFormat format = !grey ? bl24RGB : header.precision <= 8 ? bl8g : bl16g;
  if (!Bitmap->Allocate(header.width, header.height, format, blNoFill, 255)) {
    FailLoad(Progress);
    return 0;
  }
  vcl::TMemoryStream frame;
  frame.Write(data.data(), static_cast<int64_t>(data.size()));
  // Writing leaves the position at the end; the decoder has to start at the first byte.
  frame.SetPosition(0);
  if (!DecodeDICOMLosslessJPEG(frame, *Bitmap, Progress, static_cast<int64_t>(data.size()))) {
    // The bitmap already has its new size and IOParams its new values here, so a caller must judge
    // by Progress and the 0, not by what Bitmap holds.
    FailLoad(Progress);
    return 0;
  }
  // Components arrive in file order (red first); the bitmap keeps blue first.
  if (!grey)
    for (int32_t y = 0; y < header.height; ++y) SwapRB(Bitmap->GetScanline(y), header.width);
  return header.height;
}

}  // namespace bl
