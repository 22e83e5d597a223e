// The peak memory of a bare libheif decode of a file's primary picture,
// asked for as the HEIF module asks (the decoder's own colour space), with
// the file already in memory: libheif's own share of a load's peak, to set
// beside load_peak_bench's figure for the same file.
//
//   heif_bare_peak_bench FILE [WARM_FILE]
//
// WARM_FILE, a small file of the same kind, is decoded first so that the
// codec plug-ins and their tables are in the process before the peak is
// set back. Prints one JSON line: growth, the bytes the 8-bit BGR pixels of
// the picture take (what a load hands back), and their ratio. libheif is
// opened at run time, so the program needs nothing but the library.
#include <dlfcn.h>
#include <libheif/heif.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/process_stats.h"

namespace {

struct TLibheif {
  decltype(&heif_init) Init = nullptr;
  decltype(&heif_context_alloc) ContextAlloc = nullptr;
  decltype(&heif_context_free) ContextFree = nullptr;
  decltype(&heif_context_read_from_memory_without_copy) Read = nullptr;
  decltype(&heif_context_get_primary_image_handle) Primary = nullptr;
  decltype(&heif_image_handle_release) HandleRelease = nullptr;
  decltype(&heif_decode_image) Decode = nullptr;
  decltype(&heif_image_release) ImageRelease = nullptr;
  decltype(&heif_image_handle_get_width) Width = nullptr;
  decltype(&heif_image_handle_get_height) Height = nullptr;

  bool Open() {
    void* lib = dlopen("libheif.so.1", RTLD_NOW);
    if (lib == nullptr) return false;
    auto get = [lib](auto& Fn, const char* Name) {
      Fn = reinterpret_cast<std::remove_reference_t<decltype(Fn)>>(dlsym(lib, Name));
      return Fn != nullptr;
    };
    return get(Init, "heif_init") && get(ContextAlloc, "heif_context_alloc") &&
           get(ContextFree, "heif_context_free") && get(Read, "heif_context_read_from_memory_without_copy") &&
           get(Primary, "heif_context_get_primary_image_handle") &&
           get(HandleRelease, "heif_image_handle_release") && get(Decode, "heif_decode_image") &&
           get(ImageRelease, "heif_image_release") && get(Width, "heif_image_handle_get_width") &&
           get(Height, "heif_image_handle_get_height");
  }
};

// Decodes the primary picture of Bytes; its size in Width x Height.
bool DecodeOnce(const TLibheif& L, const std::vector<uint8_t>& Bytes, int64_t& Width, int64_t& Height) {
  heif_context* ctx = L.ContextAlloc();
  bool ok = false;
  if (L.Read(ctx, Bytes.data(), Bytes.size(), nullptr).code == heif_error_Ok) {
    heif_image_handle* handle = nullptr;
    if (L.Primary(ctx, &handle).code == heif_error_Ok) {
      heif_image* image = nullptr;
      if (L.Decode(handle, &image, heif_colorspace_undefined, heif_chroma_undefined, nullptr).code ==
          heif_error_Ok) {
        Width = L.Width(handle);
        Height = L.Height(handle);
        ok = Width > 0 && Height > 0;
        L.ImageRelease(image);
      }
      L.HandleRelease(handle);
    }
  }
  L.ContextFree(ctx);
  return ok;
}

std::vector<uint8_t> ReadFile(const char* Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: heif_bare_peak_bench FILE [WARM_FILE]\n");
    return 2;
  }
  TLibheif lib;
  if (!lib.Open()) {
    std::fprintf(stderr, "libheif.so.1 not available\n");
    return 1;
  }
  lib.Init(nullptr);
  int64_t w = 0, h = 0;
  if (argc > 2 && !DecodeOnce(lib, ReadFile(argv[2]), w, h)) {
    std::fprintf(stderr, "the warm-up decode failed\n");
    return 1;
  }
  // The file's bytes are read before the peak is set back; a load reads
  // them inside its own figure.
  const std::vector<uint8_t> bytes = ReadFile(argv[1]);
  return benchstats::PrintPeakGrowth([&](int64_t& Pixels) {
    if (!DecodeOnce(lib, bytes, w, h)) return false;
    Pixels = ((w * 3 + 3) / 4 * 4) * h;
    return true;
  });
}
