#include "formats/codecs/jpeg2000_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "bitmap/bitmap.h"
#include "bitmap/virtual_bitmaps.h"
#include "formats/codecs/jpeg2000.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/numerics.h"
#include "platform/codecplugin/bllib_j2k.h"

namespace bl {

namespace {

using codecplugin::Check;
using codecplugin::HRESULT;

constexpr int32_t kMaxAutoReduction = 5;
// The plug-in's read option the program always asks for.
constexpr int32_t kReadOption = 2;

int32_t Bool32(bool Value) { return Value ? codecplugin::kTrue : codecplugin::kFalse; }

// An object the plug-in was to hand back and did not is a failed call.
template <class I>
I& Need(const std::shared_ptr<I>& Interface) {
  if (Interface == nullptr) throw codecplugin::ESafecallException();
  return *Interface;
}

struct TPlugIn {
  std::shared_ptr<codecplugin::IBLLib> Root;
  std::shared_ptr<codecplugin::IBLLibJ2K> J2K;
};

// The plug-in's root and its JPEG 2000 side, or the plug-in's "not
// available" exception before anything is read or written.
TPlugIn RequirePlugIn() {
  TPlugIn lib;
  lib.Root = codecplugin::BLLibInstance();
  if (lib.Root == nullptr) {
    BLLibAvailable(false, true);
    // BLLibAvailable raises whenever nothing backs the plug-in; this only
    // keeps a changed loader from handing out a null library.
    throw EBLException("The codec plug-in (BLLib) is not available on this system");
  }
  lib.J2K = codecplugin::BLLibJ2K(lib.Root);
  Need(lib.J2K);
  return lib;
}

std::shared_ptr<codecplugin::IBLLibStream> WrapStream(codecplugin::IBLLib& Root, vcl::TStream& Stream) {
  // Our own reference keeps the provider alive through the call; the
  // wrapper takes its own.
  auto* provider = new TBLVCLStreamProvider(&Stream);
  provider->AddRef();
  std::shared_ptr<codecplugin::IBLLibStream> wrapped;
  const HRESULT hr = Root.WrapStream(provider, wrapped);
  provider->Release();
  Check(hr);
  Need(wrapped);
  return wrapped;
}

int32_t SliceMemoryThreshold() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->JPEG2000SliceMemoryThreshold() : 300000000;
}

// Levels to drop so that the image still covers the size asked for; the
// factors pair up crosswise when a portrait image is asked for in landscape.
int32_t AutomaticReduction(int32_t Width, int32_t Height, int32_t LoadToWidth, int32_t LoadToHeight) {
  if (LoadToWidth < 1 || LoadToHeight < 1) return 0;
  double f1, f2;
  if (Width < Height && LoadToHeight < LoadToWidth) {
    f1 = static_cast<double>(Height) / LoadToWidth;
    f2 = static_cast<double>(Width) / LoadToHeight;
  } else {
    f1 = static_cast<double>(Width) / LoadToWidth;
    f2 = static_cast<double>(Height) / LoadToHeight;
  }
  const double levels = std::trunc(std::log2(std::min(f1, f2)));
  return static_cast<int32_t>(std::clamp(levels, 0.0, static_cast<double>(kMaxAutoReduction)));
}

TBLPixelFormat DecodedFormat(int32_t Components, int32_t OutputBits) {
  if (Components <= 2) {
    switch (OutputBits) {
      case 1: return bl1g;
      case 8: return bl8g;
      case 16: return bl16g;
      default: return bl24RGB;
    }
  }
  return Components <= 4 && OutputBits == 16 ? bl48RGB : bl24RGB;
}

int64_t RowBytes(int32_t Width, TBLPixelFormat Format) {
  return (static_cast<int64_t>(Width) * PixelFormatBitCounts[Format] + 7) / 8;
}

// The rows a slice may hold: half the image, a third, ... until a slice
// needs less than the threshold. A single row above it is read alone.
int32_t SliceHeight(int32_t Height, int64_t RowLen, int32_t Threshold) {
  if (Threshold < 1 || RowLen * Height <= Threshold) return Height;
  for (int32_t divisor = 2; divisor <= Height; ++divisor) {
    const int32_t rows = Height / divisor;
    if (RowLen * rows < Threshold) return std::max(rows, 1);
  }
  return 1;
}

}  // namespace

void ReadJ2000StreamViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                              bool ParamsOnly) {
  const TPlugIn lib = RequirePlugIn();
  const int64_t left = Stream.Size() - Stream.Position();
  int32_t container;
  if (IsJP2Stream(Stream)) container = codecplugin::kJ2KFileFormat;
  else if (IsJ2KStream(Stream)) container = codecplugin::kJ2KCodeStream;
  else return SetAborting(Progress);

  std::shared_ptr<codecplugin::IBLLibJ2KImage> image;
  Check(lib.J2K->NewJ2KImage(image));
  codecplugin::IBLLibJ2KImage& object = Need(image);
  Check(object.SetOption(kReadOption));
  const std::shared_ptr<codecplugin::IBLLibStream> source = WrapStream(*lib.Root, Stream);
  Check(object.SetStream(source.get()));

  int32_t width = 0, height = 0, components = 0, bits = 0, outputBits = 0, model = 0, hasAlpha = 0, success = 0;
  Check(object.QueryHeader(container, width, height, components, bits, outputBits, model, hasAlpha, success));
  if (success == 0 || width < 1 || height < 1 || components < 1) return SetAborting(Progress);
  const bool alpha = hasAlpha != 0;

  IOParams.SetImageCount(1);
  IOParams.SetBitsPerSample(bits);
  IOParams.SetSamplesPerPixel(alpha && components > 1 ? components - 1 : components);
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  IOParams.SetOriginalWidth(width);
  IOParams.SetOriginalHeight(height);
  IOParams.SetJ2000_ColorSpace(model == codecplugin::kJ2KModelGray    ? ioJ2000_GRAYLEV
                               : model == codecplugin::kJ2KModelYCbCr ? ioJ2000_YCbCr
                                                                      : ioJ2000_RGB);

  int32_t reduction = IOParams.J2000_Reduce();
  if (reduction == -1)
    reduction = AutomaticReduction(width, height, IOParams.LoadToWidth(), IOParams.LoadToHeight());
  reduction = std::max(reduction, 0);
  // The codec rounds a reduced side up, so the size comes from it rather
  // than from a shift; parameters alone report the size a load gives.
  Check(object.SetReduction(reduction));
  int32_t outWidth = 0, outHeight = 0;
  Check(object.GetOutputWidth(outWidth));
  Check(object.GetOutputHeight(outHeight));
  if (outWidth < 1 || outHeight < 1 || outWidth > width || outHeight > height) return SetAborting(Progress);
  IOParams.SetWidth(outWidth);
  IOParams.SetHeight(outHeight);
  if (ParamsOnly) return;
  if (Bitmap == nullptr) return SetAborting(Progress);

  const TBLPixelFormat format = DecodedFormat(components, outputBits);
  // A header only claims a size: the stream must be able to back it.
  if (!ImageSizeBacked(outWidth, outHeight, format, left, kJ2KMaxExpansion))
    return SetAborting(Progress);
  // Run-time bitmaps hold neither 16-bit grey nor 48-bit colour: decode
  // aside and convert at the end.
  std::unique_ptr<TBLBitmap> temporary;
  if (Bitmap->Location() == blTBitmap && !IOParams.NativePixelFormat() && (format == bl16g || format == bl48RGB))
    temporary = std::make_unique<TBLBitmap>();
  TBLBitmap& target = temporary != nullptr ? *temporary : *Bitmap;
  // Filled: a stopped or failed decode leaves no stale pixels.
  if (!target.Allocate(outWidth, outHeight, format, 0, 255)) return SetAborting(Progress);

  const int64_t rowBytes = RowBytes(outWidth, format);
  const int32_t sliceHeight = SliceHeight(outHeight, rowBytes, SliceMemoryThreshold());
  const int32_t sliceCount = outHeight / sliceHeight;
  Progress.per1 = 100.0 / outHeight;
  int32_t lastPercent = -1;
  bool sawAlpha = false, failed = false, stopped = false;
  for (int32_t s = 0; s < sliceCount && !stopped && !failed; ++s) {
    const int32_t top = s * sliceHeight;
    const int32_t bottom = s == sliceCount - 1 ? outHeight : top + sliceHeight;
    std::shared_ptr<codecplugin::IBLLibJ2KSlice> slice;
    Check(object.Decode(0, top, outWidth, bottom, slice));
    if (slice == nullptr) {
      failed = true;
      break;
    }
    int32_t sliceAlpha = 0;
    Check(slice->GetHasAlpha(sliceAlpha));
    TBLBitmap* alphaChannel = nullptr;
    if (sliceAlpha != 0) {
      alphaChannel = target.AlphaChannel();
      if (alphaChannel == nullptr) {
        failed = true;
        break;
      }
      sawAlpha = true;
    }
    for (int32_t y = top; y < bottom; ++y) {
      const uint8_t* row = nullptr;
      Check(slice->GetRow(y - top, row));
      if (row == nullptr) throw codecplugin::ESafecallException();
      std::memcpy(target.GetScanline(y), row, static_cast<size_t>(rowBytes));
      if (alphaChannel != nullptr) {
        const uint8_t* alphaRow = nullptr;
        Check(slice->GetAlphaRow(y - top, alphaRow));
        if (alphaRow == nullptr) throw codecplugin::ESafecallException();
        std::memcpy(alphaChannel->GetScanline(y), alphaRow, static_cast<size_t>(outWidth));
      }
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc((y + 1) * Progress.per1)), lastPercent)) {
        stopped = true;
        break;
      }
    }
  }

  if (temporary != nullptr) {
    if (!Bitmap->Allocate(outWidth, outHeight, format == bl16g ? bl8g : bl24RGB, 0, 255)) {
      failed = true;
    } else {
      Bitmap->CopyAndConvertFormat(*temporary);
    }
  }
  if (sawAlpha && !failed) {
    if (TBLBitmap* alphaChannel = Bitmap->AlphaChannelOpt(); alphaChannel != nullptr) alphaChannel->SyncFull();
  }
  if (failed) SetAborting(Progress);
}

void WriteJ2000StreamViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                               int32_t Format) {
  const TPlugIn lib = RequirePlugIn();
  if (Bitmap == nullptr || Bitmap->IsEmpty() || Format < 0 || Format > 1) return SetAborting(Progress);
  // A bare code stream has no box to declare YCbCr in.
  if (Format == 1 && IOParams.J2000_ColorSpace() == ioJ2000_YCbCr) IOParams.SetJ2000_ColorSpace(ioJ2000_RGB);

  const TBLPixelFormat given = Bitmap->PixelFormat();
  const int32_t bitsPerSample = IOParams.BitsPerSample();
  TBLPixelFormat wanted = given;
  int32_t model;
  switch (IOParams.J2000_ColorSpace()) {
    case ioJ2000_GRAYLEV:
      if (given != bl1g && given != bl8g && given != bl16g) {
        if (bitsPerSample > 16) return SetAborting(Progress);
        wanted = bitsPerSample == 1 ? bl1g : bitsPerSample <= 8 ? bl8g : bl16g;
      }
      model = codecplugin::kJ2KModelGray;
      break;
    case ioJ2000_YCbCr:
      wanted = bl24RGB;
      model = codecplugin::kJ2KModelYCbCr;
      break;
    default:
      if (given != bl24RGB && given != bl48RGB) {
        if (bitsPerSample > 16) return SetAborting(Progress);
        wanted = bitsPerSample >= 9 ? bl48RGB : bl24RGB;
      }
      model = codecplugin::kJ2KModelRGB;
      break;
  }
  // Freed on every road, also when the plug-in raises.
  std::unique_ptr<TBLBitmap> converted;
  TBLBitmap* source = Bitmap;
  if (wanted != given) {
    converted = std::make_unique<TBLBitmap>();
    if (!converted->Allocate(Bitmap->Width(), Bitmap->Height(), wanted, blNoFill, 255))
      return SetAborting(Progress);
    converted->CopyAndConvertFormat(*Bitmap);
    source = converted.get();
  }
  const int32_t width = source->Width();
  const int32_t height = source->Height();
  const int32_t bits = model == codecplugin::kJ2KModelGray ? source->BitCount() : source->BitCount() / 3;
  TBLBitmap* alpha = source->AlphaChannelOpt();

  // Tiles: the whole image, or sides cut by 2, 3, ... until a tile fits
  // under the threshold; a side never drops below one pixel.
  const int32_t threshold = SliceMemoryThreshold();
  const int64_t channels = PixelFormatChannelCounts[source->PixelFormat()] + (alpha != nullptr ? 1 : 0);
  int32_t tileWidth = width, tileHeight = height;
  if (threshold > 0 && static_cast<int64_t>(width) * height * channels * 4 > threshold) {
    for (int32_t divisor = 2;; ++divisor) {
      tileWidth = std::max(width / divisor, 1);
      tileHeight = std::max(height / divisor, 1);
      if (static_cast<int64_t>(tileWidth) * tileHeight * channels * 4 < threshold) break;
      if (tileWidth == 1 && tileHeight == 1) break;
    }
    tileWidth += tileWidth & 1;
    tileHeight += tileHeight & 1;
  }

  std::shared_ptr<codecplugin::IBLLibJ2KImage> image;
  Check(lib.J2K->NewJ2KEncodeImage(width, height, model, bits, Bool32(alpha != nullptr),
                                   Bool32(IOParams.J2000_SubSamplingH() == 2),
                                   Bool32(IOParams.J2000_SubSamplingV() == 2), tileWidth, tileHeight, image));
  int32_t valid = 0;
  if (image != nullptr) Check(image->GetValid(valid));
  if (valid == 0) return SetAborting(Progress);

  std::shared_ptr<codecplugin::IBLLibJ2KEncodeParams> params;
  Check(lib.J2K->NewJ2KEncodeParams(params));
  codecplugin::IBLLibJ2KEncodeParams& encoder = Need(params);
  const double quality = IOParams.J2000_Quality();
  const double rate = IOParams.J2000_Rate();
  if (quality != 100) Check(encoder.SetQuality(quality));
  Check(encoder.SetRate(100 - rate * 100));
  if (rate < 1 || quality < 100) Check(encoder.SetLossy(codecplugin::kTrue));
  Check(encoder.SetProgression(IOParams.J2000_ScalableBy() == ioJ2000_Resolution ? 1 : 0));
  Check(encoder.SetImage(image.get()));
  const std::shared_ptr<codecplugin::IBLLibStream> target = WrapStream(*lib.Root, Stream);
  Check(encoder.SetStream(target.get()));

  Check(encoder.Start(Format == 0 ? codecplugin::kJ2KFileFormat : codecplugin::kJ2KCodeStream));
  int32_t tileCount = 0;
  Check(encoder.GetTileCount(tileCount));
  if (tileCount < 1) return SetAborting(Progress);
  Progress.per1 = 100.0 / (static_cast<double>(tileCount) * tileHeight);
  int32_t lastPercent = -1;
  int64_t rowsDone = 0;
  for (int32_t t = 0; t < tileCount; ++t) {
    int32_t x = 0, y = 0, w = 0, h = 0;
    Check(encoder.GetTile(t, x, y, w, h));
    // Rows are read from the bitmap: a tile must lie inside it.
    if (x < 0 || y < 0 || w < 1 || h < 1 || x > width - w || y > height - h) return SetAborting(Progress);
    for (int32_t row = y; row < y + h; ++row) {
      const uint8_t* alphaRow = alpha != nullptr ? static_cast<const uint8_t*>(alpha->GetScanline(row)) : nullptr;
      Check(image->PutRow(row, source->GetScanline(row), alphaRow));
      ++rowsDone;
      // Cancelled: what was handed over is not encoded, and the save
      // counts as failed, so the caller keeps its old file.
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(vcl::Trunc(rowsDone * Progress.per1)), lastPercent))
        return SetAborting(Progress);
    }
    int32_t encoded = 0;
    Check(encoder.EncodeTile(t, encoded));
    // A tile missing from the file is a failed write, whatever the end says.
    if (encoded == 0) return SetAborting(Progress);
  }
  int32_t finished = 0;
  Check(encoder.Finish(finished));
  if (finished == 0) SetAborting(Progress);
}

}  // namespace bl
