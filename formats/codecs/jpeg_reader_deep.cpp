// JPEG with samples deeper than 8 bits. The codec decodes 8-bit samples
// only; 12-bit frames (extended sequential and progressive, Huffman-coded)
// go through the 12-bit library the DICOM frames use. Everything else deep
// (lossless, hierarchical, arithmetic, other precisions) is refused, by the
// header read as by the load.
//
// The samples become the bitmap's depth the way other readers scale deep
// samples: shifted up by 4 into 16 bits, or their top 8 bits.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/jpeg_markers.h"
#include "formats/codecs/jpeg_reader_internal.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/codecplugin/bllib_jpeg12.h"
#include "platform/rtl/streams.h"

namespace bl::jpegread {

namespace {

using namespace jpegmarker;

// What the markers before the first scan say.
struct THeader {
  bool JFIF = false;
  uint8_t DensityUnit = 0;
  uint16_t XDensity = 1, YDensity = 1;
  int32_t AdobeTransform = -1;  // -1 without an Adobe marker
  bool RGBComponentIds = false;
};

// More scans than kJPEGMaxScans, the codec's cap: the 12-bit library has
// no hook to stop it, so the scans are counted before it sees the data.
// Segments are walked by their lengths; a scan's entropy-coded data runs
// to the first marker that is neither a stuffed zero nor a restart.
bool TooManyScans(const std::vector<uint8_t>& Data) {
  int scans = 0;
  size_t at = 2;
  while (at + 1 < Data.size()) {
    if (Data[at] != 0xFF) return false;
    const uint8_t code = Data[at + 1];
    if (code == 0xFF) {
      ++at;
      continue;
    }
    if (code == 0xD9 || at + 4 > Data.size()) return false;
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (length < 2) return false;
    at += 2 + length;
    if (code != 0xDA) continue;
    if (++scans > kJPEGMaxScans) return true;
    while (at + 1 < Data.size()) {
      if (Data[at] == 0xFF && Data[at + 1] != 0 && (Data[at + 1] < 0xD0 || Data[at + 1] > 0xD7)) break;
      ++at;
    }
  }
  return false;
}

// Walks the segments up to the first scan: every COM and APPn segment goes
// to the marker list, in file order, except the first APP0 (the JFIF
// header is the codec's to write, as on the 8-bit path).
bool ReadHeader(const std::vector<uint8_t>& Data, TIOParams& IOParams, THeader& Header) {
  TBLMarkerList& markers = *IOParams.JPEG_MarkerList();
  markers.Clear();
  bool firstApp0 = true;
  size_t at = 2;
  while (at + 4 <= Data.size()) {
    if (Data[at] != 0xFF) return false;
    const uint8_t code = Data[at + 1];
    if (code == 0xFF) {
      ++at;
      continue;
    }
    if (code == 0xDA || code == 0xD9) return true;
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (length < 2 || at + 2 + length > Data.size()) return false;
    const uint8_t* body = Data.data() + at + 4;
    const size_t size = length - 2;
    // Every JFIF header overrides the one before, as in the codec.
    if (code == kAPP0 && size >= 12 && std::memcmp(body, "JFIF\0", 5) == 0) {
      Header.JFIF = true;
      Header.DensityUnit = body[7];
      Header.XDensity = GetBE16(body + 8);
      Header.YDensity = GetBE16(body + 10);
    }
    if (code == 0xEE && size >= 12 && std::memcmp(body, "Adobe", 5) == 0) Header.AdobeTransform = body[11];
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC && size >= 6 &&
        body[5] == 3 && size >= 6 + 9)
      Header.RGBComponentIds = body[6] == 'R' && body[9] == 'G' && body[12] == 'B';
    if (code == kCOM || (code >= kAPP0 && code <= 0xEF)) {
      if (code == kAPP0 && firstApp0) {
        firstApp0 = false;
      } else {
        markers.AddMarker(code, body, static_cast<uint16_t>(size));
      }
    }
    at += 2 + length;
  }
  return false;
}

// The file's colour space as the codec names it for three components.
TIOJPEGColorspace ColourSpaceOf(const THeader& H) {
  if (H.JFIF) return ioJPEG_YCbCr;
  if (H.AdobeTransform >= 0) return H.AdobeTransform == 0 ? ioJPEG_RGB : ioJPEG_YCbCr;
  return H.RGBComponentIds ? ioJPEG_RGB : ioJPEG_YCbCr;
}

}  // namespace

int32_t ReadDeepJPEG(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     bool ParamsOnly, bool ReadMetadata, int32_t MaxRows, bool NativePixelFormat, bool& Aborting,
                     bool& UseICC, bool& AdjustOrientation) {
  UseICC = false;
  AdjustOrientation = false;
  const int64_t size = Stream.Size() - Stream.Position();
  if (size <= 4 || size > int64_t(UINT32_MAX)) {
    FailFlag(Aborting, size <= 4 ? blfkCutShort : blfkTooLarge, "a 12-bit datastream of " + std::to_string(size) + " bytes");
    return 0;
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (!ReadExact(Stream, data.data(), size)) {
    FailFlag(Aborting, blfkIOError, "the stream could not be read");
    return 0;
  }
  // The frame as the 12-bit library takes it, or no picture at all.
  codecplugin::TJPEG12Image frame;
  THeader header;
  if (!codecplugin::ReadJPEG12Header(data.data(), data.size(), frame) || !ReadHeader(data, IOParams, header)) {
    FailFlag(Aborting, blfkCodecFailed, "the 12-bit codec does not read the header");
    return 0;
  }

  // Resolution and metadata as the codec path takes them.
  int32_t jfifX = IOParams.DpiX(), jfifY = IOParams.DpiY();
  if (header.JFIF) switch (header.DensityUnit) {
      case 0:
      case 1:
        jfifX = header.XDensity;
        jfifY = header.YDensity;
        break;
      case 2:
        jfifX = static_cast<int32_t>(header.XDensity * 2.54);
        jfifY = static_cast<int32_t>(header.YDensity * 2.54);
        break;
      default: break;
    }
  else
    jfifX = jfifY = 1;  // the codec's density without a JFIF header
  IOParams.SetDpiX(jfifX);
  IOParams.SetDpiY(jfifY);
  if (ReadMetadata && IOParams.GetMetaData()) ReadMetadataMarkers(IOParams, ParamsOnly, jfifX, jfifY, AdjustOrientation);
  const bool manage = SetUpColourManagement(IOParams);

  const bool grey = frame.Components == 1;
  IOParams.SetImageCount(1);
  IOParams.SetBitsPerSample(12);
  IOParams.SetSamplesPerPixel(frame.Components);
  IOParams.SetJPEG_ColorSpace(grey ? ioJPEG_GRAYLEV : ColourSpaceOf(header));
  IOParams.FreeColorMap();
  IOParams.SetJPEG_Progressive(frame.Progressive);
  IOParams.SetOriginalWidth(frame.Width);
  IOParams.SetOriginalHeight(frame.Height);
  // The library decodes at full size only.
  IOParams.SetJPEG_Scale_Used(1);
  IOParams.SetWidth(frame.Width);
  IOParams.SetHeight(frame.Height);
  if (ParamsOnly || Bitmap == nullptr) return 0;

  codecplugin::TJPEG12Image image;
  if (TooManyScans(data)) {
    FailFlag(Aborting, blfkTooLarge, "more scans than the budget allows");
    return 0;
  }
  if (!codecplugin::DecompressJPEG12(data.data(), data.size(), image) || image.Width != frame.Width ||
      image.Height != frame.Height || image.Components != frame.Components) {
    FailFlag(Aborting, blfkCodecFailed, "the 12-bit codec does not decode the image");
    return 0;
  }
  data = {};

  // 16 bits a sample when the caller keeps the file's own form, else the
  // 24-bit RGB every JPEG loads into.
  const TBLPixelFormat format = !NativePixelFormat ? bl24RGB : grey ? bl16g : bl48RGB;
  // Colour management converts 8-bit rows; 16-bit ones keep the profile
  // beside them.
  UseICC = manage && !grey && format == bl24RGB;
  if (Bitmap->AlphaChannelOpt() != nullptr) Bitmap->RemoveAlphaChannel(false, 0);
  if (!Bitmap->Allocate(image.Width, image.Height, format, blNoFill, 255)) {
    FailFlag(Aborting, blfkTooLarge, "no memory for " + PixelSizeText(image.Width, image.Height));
    return 0;
  }
  const int32_t width = image.Width, height = image.Height;
  const int32_t maxRows = MaxRows < 0 ? height : std::min(MaxRows, height);
  TBLConvertColorFunction convert = ConvertColorRow;
  if (TBLGlobalSettings* settings = BLGlobalSettings(); settings != nullptr && settings->ConvertColorFunction())
    convert = settings->ConvertColorFunction();
  std::vector<uint8_t> work(UseICC ? static_cast<size_t>(width) * 3 : 0);

  Progress.per1 = 100.0 / height;
  Progress.val = 0;
  int32_t lastPercent = -1, rows = 0;
  const size_t rowSamples = size_t(width) * size_t(image.Components);
  while (rows < maxRows) {
    const uint16_t* in = image.Samples.data() + size_t(rows) * rowSamples;
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(rows));
    if (row == nullptr) break;
    switch (format) {
      case bl16g:
      case bl48RGB: {
        auto* out = reinterpret_cast<uint16_t*>(row);
        for (size_t i = 0; i < rowSamples; ++i) out[i] = static_cast<uint16_t>(in[i] << 4);
        break;
      }
      default: {
        uint8_t* out = UseICC ? work.data() : row;
        for (int32_t x = 0; x < width; ++x, out += 3)
          if (grey) {
            out[0] = out[1] = out[2] = static_cast<uint8_t>(in[x] >> 4);
          } else {
            const uint16_t* p = in + size_t(x) * 3;
            out[0] = static_cast<uint8_t>(p[2] >> 4);
            out[1] = static_cast<uint8_t>(p[1] >> 4);
            out[2] = static_cast<uint8_t>(p[0] >> 4);
          }
        if (UseICC) convert(work.data(), blcmsBGR, row, &IOParams, width, blcmsBGR);
        break;
      }
    }
    ++rows;
    ++Progress.val;
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.val * Progress.per1), lastPercent)) break;
  }
  // Rows never reached are black, never left as they came.
  for (int32_t y = rows; y < height; ++y)
    if (void* line = Bitmap->GetScanline(y)) std::memset(line, 0, static_cast<size_t>(Bitmap->RowLen()));
  if (rows < maxRows) FailFlag(Aborting, blfkCutShort, "the data ends after " + std::to_string(rows) + " rows");
  return rows;
}

}  // namespace bl::jpegread
