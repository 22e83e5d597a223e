// The codec list of the imaging component.
#include "platform/wic/wic_registry.h"

#include <mutex>

#include "platform/rtl/modules.h"

namespace wic {

namespace {

// A codec in a module: its identifiers and where the module is.
struct TModuleCodec {
  GUID Container;
  CLSID DecoderClsid;
  CLSID EncoderClsid;
  const char* FileName;
  // Null when the build defines no path for the module.
  const char* BuiltPath;
  const char* Symbol;
  // A once_flag can be neither copied nor moved, so entries are built in place and passed by
  // reference.
  std::once_flag Opened;
  // Stays null when the module or its symbol cannot be had.
  const TCodecBackend* Backend = nullptr;
};

#ifdef BL_WIC_HEIF_MODULE
constexpr const char* HeifPath = BL_WIC_HEIF_MODULE;
#else
constexpr const char* HeifPath = nullptr;
#endif
#ifdef BL_WIC_JXR_MODULE
constexpr const char* JxrPath = BL_WIC_JXR_MODULE;
#else
constexpr const char* JxrPath = nullptr;
#endif
#ifdef BL_WIC_WEBP_MODULE
constexpr const char* WebpPath = BL_WIC_WEBP_MODULE;
#else
constexpr const char* WebpPath = nullptr;
#endif

// Built on first use: the identifiers are globals of another file.
TModuleCodec* ModuleCodecs() {
  // The order here is the order in which AvailableCodecs lists the modules, and so the order of
  // probing.
  static TModuleCodec codecs[] = {
      {GUID_ContainerFormatHeif,
       CLSID_WICHeifDecoder,
       CLSID_WICHeifEncoder,
       "libtolvane_wic_heif.so",
       HeifPath,
       "tolvane_wic_heif_backend",
       {},
       nullptr},
      {GUID_ContainerFormatWmp,
       CLSID_WICWmpDecoder,
       CLSID_WICWmpEncoder,
       "libtolvane_wic_jxr.so",
       JxrPath,
       "tolvane_wic_jxr_backend",
       {},
       nullptr},
      {GUID_ContainerFormatWebp,
       CLSID_WICWebpDecoder,
       GUID_NULL,
       "libtolvane_wic_webp.so",
       WebpPath,
       "tolvane_wic_webp_backend",
       {},
       nullptr},
  };
  return codecs;
}
// Must equal the number of entries in ModuleCodecs; the loops below rely on it.
constexpr size_t ModuleCodecCount = 3;

// The first caller opens the module while others asking for it wait. An attempt that ends without
// a backend is not repeated: later calls get the same null.
const TCodecBackend* OpenModule(TModuleCodec& Codec) {
  std::call_once(Codec.Opened, [&Codec] {
    // The handle is not kept and nothing here closes the module, since the backend's code lives in
    // it.
    void* module = vcl::OpenCodecModule(Codec.FileName, Codec.BuiltPath);
    auto entry = reinterpret_cast<TCodecBackendEntry>(vcl::CodecModuleSymbol(module, Codec.Symbol));
    if (entry != nullptr) Codec.Backend = entry();
  });
  return Codec.Backend;
}

// Codec.Backend is a bare pointer; Owner keeps the object behind it alive while the entry is in
// the list.
struct TTestCodec {
  TRegisteredCodec Codec;
  std::shared_ptr<TCodecBackend> Owner;
};

std::mutex& TestLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TTestCodec>& TestCodecs() {
  static std::vector<TTestCodec> codecs;
  return codecs;
}

}  // namespace

std::vector<TRegisteredCodec> AvailableCodecs() {
  std::vector<TRegisteredCodec> result;
  {
    // Held only for the test list, so that opening modules does not block the test functions.
    std::lock_guard<std::mutex> lock(TestLock());
    for (const TTestCodec& test : TestCodecs()) result.push_back(test.Codec);
  }
  result.push_back({GUID_ContainerFormatDds, CLSID_WICDdsDecoder, CLSID_WICDdsEncoder, &DdsBackend()});
  TModuleCodec* modules = ModuleCodecs();
  for (size_t i = 0; i < ModuleCodecCount; ++i)
    if (const TCodecBackend* backend = OpenModule(modules[i]))
      result.push_back({modules[i].Container, modules[i].DecoderClsid, modules[i].EncoderClsid, backend});
  return result;
}

// Searches in the order of AvailableCodecs, so a test codec hides the built-in one of the same
// container. Codec is written only when the answer is true.
bool FindCodec(REFGUID Container, TRegisteredCodec& Codec) {
  {
    std::lock_guard<std::mutex> lock(TestLock());
    for (const TTestCodec& test : TestCodecs())
      if (test.Codec.Container == Container) {
        Codec = test.Codec;
        return true;
      }
  }
  if (Container == GUID_ContainerFormatDds) {
    Codec = {GUID_ContainerFormatDds, CLSID_WICDdsDecoder, CLSID_WICDdsEncoder, &DdsBackend()};
    return true;
  }
  TModuleCodec* modules = ModuleCodecs();
  for (size_t i = 0; i < ModuleCodecCount; ++i) {
    if (modules[i].Container != Container) continue;
    const TCodecBackend* backend = OpenModule(modules[i]);
    // No other entry has this container, so a module without a backend ends the search.
    if (backend == nullptr) return false;
    Codec = {modules[i].Container, modules[i].DecoderClsid, modules[i].EncoderClsid, backend};
    return true;
  }
  return false;
}

void RegisterTestCodec(REFGUID Container, REFCLSID Decoder, REFCLSID Encoder, std::shared_ptr<TCodecBackend> Backend) {
  std::lock_guard<std::mutex> lock(TestLock());
  // Read before the move below, which leaves Backend empty.
  const TCodecBackend* raw = Backend.get();
  TestCodecs().push_back({{Container, Decoder, Encoder, raw}, std::move(Backend)});
}

// Gives up the registry's share in each backend. Copies of the entries handed out earlier hold
// bare pointers, so they may be used afterwards only if the test keeps a share of its own.
void ClearTestCodecs() {
  std::lock_guard<std::mutex> lock(TestLock());
  TestCodecs().clear();
}

}  // namespace wic
