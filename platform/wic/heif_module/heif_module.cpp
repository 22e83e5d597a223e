// The HEIF and AVIF codec over libheif: its description, its probe and
// the module's one export.
#include <libheif/heif.h>

#include <cstring>
#include <mutex>

#include "platform/wic/heif_module/heif_codec.h"

namespace wic::heif {

bool ProbeBrands(const uint8_t* Data, size_t Size) {
  if (Data == nullptr || Size < 16 || std::memcmp(Data + 4, "ftyp", 4) != 0) return false;
  const size_t boxSize = (size_t{Data[0]} << 24) | (size_t{Data[1]} << 16) | (size_t{Data[2]} << 8) | Data[3];
  if (boxSize < 16) return false;
  const size_t end = boxSize < Size ? boxSize : Size;
  static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                       "hevs", "mif1", "msf1", "avif", "avis"};
  // Major brand at 8, minor version at 12, compatible brands from 16 on.
  for (size_t at = 8; at + 4 <= end; at += 4) {
    if (at == 12) continue;
    for (const char* brand : brands)
      if (std::memcmp(Data + at, brand, 4) == 0) return true;
  }
  return false;
}

void EnsureLibrary() {
  // Reference counted in libheif; never released, as the module stays
  // loaded for the life of the process.
  static std::once_flag once;
  std::call_once(once, [] { (void)heif_init(nullptr); });
}

namespace {

class THeifBackend final : public TCodecBackend {
public:
  TCodecDescription Description() const override {
    TCodecDescription d;
    d.FriendlyName = "HEIF codec";
    d.Author = "libheif (struktur AG)";
    d.Version = heif_get_version();
    d.FileExtensions = ".heic,.heif,.heics,.avcs,.heifs,.avif,.avifs";
    d.CanEncode = true;
    return d;
  }
  bool Probe(const uint8_t* Data, size_t Size) const override { return ProbeBrands(Data, Size); }
  std::unique_ptr<TBackendDecoder> CreateDecoder() const override {
    EnsureLibrary();
    return NewDecoder();
  }
  std::unique_ptr<TBackendEncoder> CreateEncoder() const override {
    EnsureLibrary();
    return NewEncoder();
  }
};

}  // namespace
}  // namespace wic::heif

extern "C" __attribute__((visibility("default"))) wic::TCodecBackend* tolvane_wic_heif_backend() {
  static wic::heif::THeifBackend backend;
  return &backend;
}
