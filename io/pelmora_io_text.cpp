// Text forms of an image: the bytes of an image file as a constant array in
// source-code syntax, as hexadecimal bytes or as Base64, and the pixels as
// ASCII art. Only Base64 reads back.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/rotate_flip.h"
#include "foundation/defs.h"
#include "foundation/settings.h"
#include "foundation/stream_strings.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "params/stream_byte_order.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace bl {

using pelmora_io_internal::TSyncScope;

namespace {

// A line is written once its buffer holds more than this many characters.
constexpr size_t kLineBuffer = 70;
// Darkest first: black is "W", white a blank.
constexpr char kArtRamp[] = "W@#*+:.,  ";
constexpr int32_t kArtSteps = 9;

std::string HexByte(uint8_t Value) { return vcl::IntToHex(static_cast<int32_t>(Value), 2); }

// The array identifier: the whole file name, folders included, in 8-bit
// characters with its first "." as "_".
std::string TextIdentifier(const std::string& FileName) {
  std::string id = vcl::Utf8ToAnsi(FileName);
  const size_t dot = id.find('.');
  if (dot != std::string::npos) id[dot] = '_';
  return id;
}

void WritePascal(vcl::TStream& Stream, std::span<const uint8_t> Bytes, const std::string& Id) {
  const std::string sizeId = Id + "_Size";
  StreamWriteLine(Stream, "const");
  StreamWriteLine(Stream, "  " + sizeId + " = " + std::to_string(Bytes.size()) + ";");
  StreamWriteLine(Stream, "  " + Id + " : array [0.." + sizeId + " - 1] of byte = (");
  std::string buffer;
  for (size_t i = 0; i + 1 < Bytes.size(); ++i) {
    buffer += "$" + HexByte(Bytes[i]) + ",";
    if (buffer.size() > kLineBuffer) {
      StreamWriteLine(Stream, "    " + buffer);
      buffer.clear();
    }
  }
  // Without bytes the bracket closes empty: there is no last byte to show.
  const std::string last = Bytes.empty() ? std::string() : "$" + HexByte(Bytes.back());
  StreamWriteLine(Stream, "    " + buffer + last + ");");
}

void WriteHex(vcl::TStream& Stream, std::span<const uint8_t> Bytes) {
  StreamWriteLine(Stream, "\\\\ Size=" + std::to_string(Bytes.size()));
  if (Bytes.empty()) return;
  std::string buffer;
  for (size_t i = 0; i + 1 < Bytes.size(); ++i) {
    buffer += "0x" + HexByte(Bytes[i]) + ",";
    if (buffer.size() > kLineBuffer) {
      StreamWriteLine(Stream, buffer);
      buffer.clear();
    }
  }
  StreamWriteLine(Stream, buffer + "0x" + HexByte(Bytes.back()));
}

}  // namespace

void TPelmoraIO::SaveToText(const std::string& FileName, TIOFileType ImageFormat, TBLTextFormat TextFormat) {
  SyncAttachedView(true);
  // An existing file is replaced only once the text is written whole.
  TSaveTarget target(FileName);
  Params().SetFilename(FileName);
  SaveToText(target.Stream(), ImageFormat, TextFormat);
  target.Commit();
}

void TPelmoraIO::SaveToText(vcl::TStream& Stream, TIOFileType ImageFormat, TBLTextFormat TextFormat) {
  SyncAttachedView(true);
  if (TextFormat == bltfASCIIArt) {
    if (!ValidateBitmap(true, TBLPixelFormats{bl24RGB}, false)) return;
    int32_t coefR = 21, coefG = 71, coefB = 8;
    if (TBLGlobalSettings* settings = BLGlobalSettings()) settings->GetColorToGrayCoefficients(coefR, coefG, coefB);
    TBLBitmap& bitmap = *fBLBitmap;
    std::string line(static_cast<size_t>(bitmap.Width()), ' ');
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
      const auto* row = static_cast<const TRGB*>(bitmap.GetScanline(y));
      for (int32_t x = 0; x < bitmap.Width(); ++x) {
        const TRGB p = row[x];
        const uint32_t color = (uint32_t(p.r) << 16) | (uint32_t(p.g) << 8) | p.b;
        const int32_t gray = WeightedGrayLevel(coefR, coefG, coefB, color);
        // Coefficients that do not add up to 100 could leave the ramp.
        const int32_t step = std::clamp(gray * kArtSteps / 255, 0, kArtSteps);
        line[static_cast<size_t>(x)] = kArtRamp[step];
      }
      StreamWriteLine(Stream, line);
    }
    return;
  }

  const std::string id = TextIdentifier(Params().Filename());
  vcl::TMemoryStream image;
  {
    // The image stream lives only for this call: the save runs here, also
    // in asynchronous mode.
    TSyncScope here(fSyncThread);
    SaveToStream(image, ImageFormat);
  }
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(image.Memory()),
                                       static_cast<size_t>(image.Size()));
  switch (TextFormat) {
    case bltfPascal: WritePascal(Stream, bytes, id); break;
    case bltfHex: WriteHex(Stream, bytes); break;
    case bltfBase64:
      image.SetPosition(0);
      Base64EncodeStream(image, Stream, 76);
      break;
    default: break;
  }
}

bool TPelmoraIO::LoadFromText(const std::string& FileName, TBLTextFormat TextFormat) {
  SyncAttachedView(false);
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return LoadFromText(file, TextFormat);
}

bool TPelmoraIO::LoadFromText(vcl::TStream& Stream, TBLTextFormat TextFormat) {
  SyncAttachedView(false);
  if (TextFormat != bltfBase64) throw EBLException("Unsupported text format");
  vcl::TMemoryStream data;
  Base64DecodeStream(Stream, data);
  data.SetPosition(0);
  // The decoded stream lives only for this call.
  TSyncScope here(fSyncThread);
  LoadFromStream(data, 0);
  return !Aborting();
}

}  // namespace bl
