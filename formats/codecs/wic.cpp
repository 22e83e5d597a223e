#include "formats/codecs/wic.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/probe_io.h"

namespace bl {

namespace {

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}

std::optional<bool>& OverrideSlot() {
  static std::optional<bool> value;
  return value;
}

bool Starts(const uint8_t* Data, int64_t Got, std::string_view Magic, int64_t At = 0) {
  if (At + static_cast<int64_t>(Magic.size()) > Got) return false;
  return std::memcmp(Data + At, Magic.data(), Magic.size()) == 0;
}

// An ISO base-media "ftyp" box whose major or compatible brands name a
// HEIF or AVIF image.
bool IsHEIFBrandBox(const uint8_t* Data, int64_t Got) {
  if (!Starts(Data, Got, "ftyp", 4)) return false;
  const int64_t boxSize = GetBE32(Data);
  if (boxSize < 16) return false;
  const int64_t end = boxSize < Got ? boxSize : Got;
  static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                       "hevs", "mif1", "msf1", "avif", "avis"};
  for (int64_t at = 8; at + 4 <= end; at += 4) {
    if (at == 12) continue;  // the minor version
    for (const char* brand : brands)
      if (std::memcmp(Data + at, brand, 4) == 0) return true;
  }
  return false;
}

}  // namespace

bool IsWICAvailable() {
  std::lock_guard<std::mutex> lock(OverrideLock());
  // The codec layer is part of this build; only an override turns it off.
  return OverrideSlot().value_or(true);
}

void SetWICAvailableOverride(std::optional<bool> Value) {
  std::lock_guard<std::mutex> lock(OverrideLock());
  OverrideSlot() = Value;
}

TIOFileType WICContainerFileType(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[256];
  const int64_t got = Stream.Read(b, sizeof b);
  if (got < 4) return 0;
  if (Starts(b, got, "\x89PNG\r\n\x1a\n")) return 8;
  if (Starts(b, got, "\xFF\xD8\xFF")) return 3;
  if (Starts(b, got, "GIF87a") || Starts(b, got, "GIF89a")) return 2;
  if (Starts(b, got, "II\xBC\x01") || Starts(b, got, std::string_view("II\xBC\0", 4))) return 29;
  if (Starts(b, got, std::string_view("II*\0", 4)) || Starts(b, got, std::string_view("MM\0*", 4))) return 1;
  if (Starts(b, got, "BM") && got >= 14) return 5;
  // Icons and cursors with at least one entry; a zero count is what many
  // Targa headers show in these bytes.
  const bool entries = got >= 6 && GetLE16(b + 4) != 0;
  if (Starts(b, got, std::string_view("\0\0\1\0", 4)) && entries) return 6;
  if (Starts(b, got, std::string_view("\0\0\2\0", 4)) && entries) return 7;
  if (Starts(b, got, "DDS ") && got >= 8 && GetLE32(b + 4) == 124) return 32;
  if (Starts(b, got, "RIFF") && Starts(b, got, "WEBP", 8)) return 34;
  if (IsHEIFBrandBox(b, got)) return 33;
  return 0;
}

bool IsWICFormatStream(vcl::TStream& Stream, TIOFileType FileType) {
  if (!IsWICAvailable()) return false;
  const TIOFileType found = WICContainerFileType(Stream);
  return FileType == 99 ? found != 0 : found != 0 && found == FileType;
}

// The layer identifies its containers; its decoders and encoders are not
// part of this build, so no frame is counted, read or written.

int32_t CountWICFrames(vcl::TStream&) { return 0; }

bool ReadWICStream(vcl::TStream&, TIOFileType, TBLBitmap*, bool, TProgressRec& Progress, TIOParams&) {
  ReportNotAvailable(Progress);
  return false;
}

void WriteWICStream(vcl::TStream&, TIOFileType, TBLBitmap*, TProgressRec& Progress, TIOParams&) {
  ReportNotAvailable(Progress);
}

}  // namespace bl
