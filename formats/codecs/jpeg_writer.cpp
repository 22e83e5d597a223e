// Writing JPEG through the codec interface: colour space, sampling,
// quality and coding options from the parameters, resolution, the kept
// markers and the ICC profile chunks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/jpeg_markers.h"
#include "formats/codecs/wic.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/metadata.h"
#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

using namespace jpegmarker;
constexpr int32_t kICCChunkData = 32000;
constexpr int32_t kICCChunkHeader = 14;
// Rows handed to the codec per call: enough to cover an iMCU row of any
// sampling, few enough to keep the work rows small.
constexpr int32_t kRowBatch = 16;

struct TColorSpaceRow {
  int32_t Components;
  BLJ_COLOR_SPACE Input;
  BLJ_COLOR_SPACE File;
};

TColorSpaceRow ColorSpaceFor(TIOJPEGColorspace Space) {
  switch (Space) {
    case ioJPEG_RGB: return {3, BLJCS_RGB, BLJCS_RGB};
    case ioJPEG_GRAYLEV: return {3, BLJCS_RGB, BLJCS_GRAYSCALE};
    case ioJPEG_CMYK: return {4, BLJCS_CMYK, BLJCS_CMYK};
    case ioJPEG_YCbCrK: return {4, BLJCS_CMYK, BLJCS_YCCK};
    default: return {3, BLJCS_RGB, BLJCS_YCbCr};
  }
}

// The JFIF density fields hold 16 bits; 0 means "use the default".
uint16_t Density(int32_t Dpi, int32_t Default) {
  const int32_t value = Dpi != 0 ? Dpi : Default;
  return static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF));
}

// Undoes what the writer did to the caller's bitmap and frees the codec's
// state on every road out, exceptions included.
struct TWriteCleanup {
  TBLGenericJPEG* Codec = nullptr;
  bool* Aborting = nullptr;
  bool Compressing = false;
  TBLBitmap* Restore = nullptr;

  ~TWriteCleanup() {
    if (Codec != nullptr) {
      try {
        if (Compressing && !*Aborting) Codec->Comp_FinishCompress();
      } catch (...) {
        // Only reached when the write already failed otherwise: the flag
        // tells the caller.
        *Aborting = true;
      }
      Codec->Comp_DestroyCompress();
      Codec->Comp_CleanupWriteStream();
      Codec->FreeErrorManager();
      Codec->Comp_FreeCompStruct();
    }
    if (Restore != nullptr) Restore->RestoreState();
  }
};

}  // namespace

void WriteJPEGICCProfile(TIOParams& IOParams) {
  TBLMarkerList* markers = IOParams.JPEG_MarkerList();
  markers->DeleteMarkerInstances(kAPP2);
  const TBLICC* icc = IOParams.InputICCProfileIfAssigned();
  if (icc == nullptr || icc->RawLength() <= 0) return;
  const int32_t total = icc->RawLength();
  const int32_t count = (total + kICCChunkData - 1) / kICCChunkData;
  // The chunk number and count are one byte each.
  if (count > 255) return;
  std::vector<uint8_t> buffer(kICCChunkHeader + kICCChunkData, 0);
  std::memcpy(buffer.data(), "ICC_PROFILE", 11);
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t offset = (i - 1) * kICCChunkData;
    const int32_t length = std::min(kICCChunkData, total - offset);
    buffer[12] = static_cast<uint8_t>(i);
    buffer[13] = static_cast<uint8_t>(count);
    std::memcpy(buffer.data() + kICCChunkHeader, icc->Raw() + offset, static_cast<size_t>(length));
    markers->AddMarker(kAPP2, buffer.data(), static_cast<uint16_t>(length + kICCChunkHeader));
  }
}

void WriteJPEGStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  bool ownFlag = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : ownFlag;
  if (Bitmap == nullptr || Bitmap->Width() <= 0 || Bitmap->Height() <= 0) {
    FailFlag(aborting, blfkNotSupported, "an empty image");
    return;
  }

  TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLImagingEngine engine = settings != nullptr ? settings->ActiveJPEGEngine(false) : blenNative;
  if (engine == blenWIC) {
    WriteWICStream(Stream, 3, Bitmap, Progress, IOParams);
    return;
  }
  if (engine == blenNone) {
    FailFlag(aborting, blfkNotSupported, "no JPEG codec is available");
    return;
  }
  std::unique_ptr<TBLGenericJPEG> codec = CreateJPEGCodecForEngine(engine, TBLJPEGCodecUse::Write);

  // Declared before the cleanup, so that the codec is freed before them.
  std::unique_ptr<TBLBitmap> converted;
  std::vector<uint8_t> work;
  TWriteCleanup cleanup;
  cleanup.Aborting = &aborting;

  codec->Comp_AllocCompStruct();
  cleanup.Codec = codec.get();
  codec->CreateErrorManager(&aborting);
  codec->Comp_SetErrorManager();
  codec->Comp_CreateCompress();
  codec->Comp_SetupWriteStream(&Stream, &aborting);

  // The caller's bitmap keeps its alpha channel: merged over white for the
  // write, put back afterwards.
  if (Bitmap->HasAlphaChannel(false)) {
    Bitmap->SaveState();
    cleanup.Restore = Bitmap;
    Bitmap->RemoveAlphaChannel(true, 0xFFFFFF);
  }
  TBLBitmap* source = Bitmap;
  if (Bitmap->PixelFormat() != bl24RGB) {
    converted = std::make_unique<TBLBitmap>();
    converted->AssignEx(Bitmap, false);
    converted->SetPixelFormat(bl24RGB);
    source = converted.get();
  }
  if (aborting) return;

  const int32_t width = source->Width();
  const int32_t height = source->Height();
  const TColorSpaceRow space = ColorSpaceFor(IOParams.JPEG_ColorSpace());
  codec->Comp_SetImageWidth(width);
  codec->Comp_SetImageHeight(height);
  codec->Comp_SetInputComponents(space.Components);
  codec->Comp_SetInColorSpace(space.Input);
  codec->Comp_SetDefaults();
  codec->Comp_SetColorSpace(space.File);
  codec->Comp_SetDensityUnit(1);
  codec->Comp_SetXDensity(Density(IOParams.DpiX(), settings != nullptr ? settings->DefaultDpiX() : 300));
  codec->Comp_SetYDensity(Density(IOParams.DpiY(), settings != nullptr ? settings->DefaultDpiY() : 300));

  switch (IOParams.JPEG_DCTMethod()) {
    case ioJPEG_ISLOW: codec->Comp_SetDCTMethod(BLJDCT_ISLOW); break;
    case ioJPEG_IFAST: codec->Comp_SetDCTMethod(BLJDCT_IFAST); break;
    case ioJPEG_FLOAT: codec->Comp_SetDCTMethod(BLJDCT_FLOAT); break;
    default: break;
  }
  codec->Comp_SetOptimizeCoding(IOParams.JPEG_OptimalHuffman());
  codec->Comp_SetSmoothingFactor(IOParams.JPEG_Smooth());
  codec->Comp_SetQuality(IOParams.JPEG_Quality(), true);

  if (space.File == BLJCS_YCbCr) {
    switch (IOParams.JPEG_CromaSubsampling()) {
      case ioJPEG_MEDIUM: codec->Comp_SetSampleFactor(0, 2, 1); break;
      case ioJPEG_HIGH: codec->Comp_SetSampleFactor(0, 2, 2); break;
      case ioJPEG_NONE: codec->Comp_SetSampleFactor(0, 1, 1); break;
      default: break;
    }
    codec->Comp_SetSampleFactor(1, 1, 1);
    codec->Comp_SetSampleFactor(2, 1, 1);
  } else if (space.File == BLJCS_CMYK) {
    // Readers that look for JFIF find one; the Adobe marker still tells
    // the colour space.
    codec->Comp_SetWriteJFIFHeader(true);
  }
  if (IOParams.JPEG_Progressive()) codec->Comp_SimpleProgression();
  codec->Comp_StartCompress(true);
  cleanup.Compressing = true;
  if (aborting) return;

  // The profile's chunks, unless the pixels already carry its conversion.
  const TBLICC* icc = IOParams.InputICCProfileIfAssigned();
  if (icc != nullptr && icc->IsValid() && !icc->IsApplied()) WriteJPEGICCProfile(IOParams);

  TBLMarkerList* markers = IOParams.JPEG_MarkerList();
  markers->Sort();
  for (int32_t i = 0; i < markers->Count() && !aborting; ++i) {
    const uint8_t type = markers->GetMarkerType(i);
    // The codec writes its own Adobe marker where the colour space needs one.
    if (type == kAPP14) continue;
    codec->Comp_WriteMarker(type, markers->GetMarkerData(i), markers->GetMarkerLength(i));
  }
  if (aborting) return;

  // Rows go to the codec in batches; only converting roads copy them.
  const bool cmyk = space.Components == 4;
  const bool swap = space.File == BLJCS_RGB || (engine == blenDLL && space.File != BLJCS_GRAYSCALE);
  const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(space.Components);
  if (cmyk || swap) work.resize(rowBytes * kRowBatch);
  const TBLConvertColorFunction convert =
      settings != nullptr && settings->ConvertColorFunction() != nullptr ? settings->ConvertColorFunction()
                                                                           : ConvertColorRow;
  uint8_t* rows[kRowBatch];
  Progress.per1 = 100.0 / height;
  Progress.val = 0;
  int32_t lastPercent = -1;
  while (codec->Comp_GetNextScanlineIndex() < height) {
    const int32_t first = codec->Comp_GetNextScanlineIndex();
    const int32_t count = std::min(kRowBatch, height - first);
    for (int32_t r = 0; r < count; ++r) {
      auto* row = static_cast<uint8_t*>(source->GetScanline(first + r));
      if (cmyk) {
        rows[r] = work.data() + rowBytes * static_cast<size_t>(r);
        convert(row, blcmsBGR, rows[r], nullptr, width, blcmsCMYK);
      } else if (swap) {
        rows[r] = work.data() + rowBytes * static_cast<size_t>(r);
        CopySwapRB(rows[r], row, width);
      } else {
        rows[r] = row;
      }
    }
    const int32_t written = codec->Comp_WriteScanlines(rows, count);
    if (written <= 0 || aborting) break;
    Progress.val += written;
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.val * Progress.per1), lastPercent)) break;
  }
}

}  // namespace bl
