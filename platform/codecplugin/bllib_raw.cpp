/*
 * Gives out camera-raw processors and runs the older converter through four function pointers
 * looked up in a module that is loaded on first use. The public routines all reach it through
 * Module(); the two that start work ask RawProcessorAvailable() first, so a missing module or
 * helper ends in null instead of a call through a null pointer. The converter also needs the rest
 * of its stream copied into memory first.
 */
#include "platform/codecplugin/bllib_raw.h"

#include "platform/rtl/modules.h"
#include "platform/rtl/streams.h"

#include <mutex>

namespace codecplugin {

namespace {

using TCreate = TRawProcessor* (*)();
using TLegacy = TLegacyRawResult* (*)(const uint8_t*, size_t, const std::vector<std::string>*,
                                      const TLegacyRawProgress*, std::string*);

using TDecoderFound = bool (*)();
using TSetDecoder = void (*)(const char*, int32_t);

struct TModule {
  TCreate create = nullptr;
  TLegacy legacy = nullptr;
  TDecoderFound decoderFound = nullptr;
  TSetDecoder setDecoder = nullptr;
};

// Opened once: from the running program's folder, else where the build put
// it. All entries or none: a module that lacks one is not ours.
const TModule& Module() {
  // Filled inside call_once, so concurrent first callers wait for the lookup and later ones read
  // it unchanged.
  static TModule module;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef BL_RAW_MODULE
    const char* built = BL_RAW_MODULE;
#else
    const char* built = nullptr;
#endif
    void* handle = vcl::OpenCodecModule("libtolvane_raw.so", built);
    auto create = reinterpret_cast<TCreate>(vcl::CodecModuleSymbol(handle, "tolvane_raw_create"));
    auto legacy = reinterpret_cast<TLegacy>(vcl::CodecModuleSymbol(handle, "tolvane_raw_legacy"));
    auto found = reinterpret_cast<TDecoderFound>(vcl::CodecModuleSymbol(handle, "tolvane_raw_decoder_found"));
    auto set = reinterpret_cast<TSetDecoder>(vcl::CodecModuleSymbol(handle, "tolvane_raw_set_decoder"));
    if (create != nullptr && legacy != nullptr && found != nullptr && set != nullptr)
      module = TModule{create, legacy, found, set};
  });
  return module;
}

// The stream's bytes from its current position to its end; raw files are
// read whole. False when the stream cannot give them.
bool ReadRest(vcl::TStream& Stream, std::vector<uint8_t>& Data) {
  const int64_t position = Stream.Position();
  const int64_t size = Stream.Size();
  if (position < 0 || size < position) return false;
  // With position 100 and size 1000 this makes room for 900 bytes.
  Data.resize(size_t(size - position));
  int64_t done = 0;
  while (done < int64_t(Data.size())) {
    const int64_t n = Stream.Read(Data.data() + done, int64_t(Data.size()) - done);
    if (n <= 0) break;
    done += n;
  }
  // Drops the unfilled tail after an early end, so its zero bytes are not taken for file data.
  Data.resize(size_t(done));
  return true;
}

}  // namespace

// The helper is looked for once; a test may name another since.
bool RawProcessorAvailable() {
  const TModule& module = Module();
  // One pointer stands for all four, since Module() sets them together; testing it first guards
  // the decoderFound call.
  return module.create != nullptr && module.decoderFound();
}

void SetRawDecodeHelper(const std::string& Path, int32_t TimeLimitMs) {
  const TModule& module = Module();
  if (module.setDecoder != nullptr) module.setDecoder(Path.c_str(), TimeLimitMs);
}

std::unique_ptr<TRawProcessor> CreateRawProcessor() {
  const TModule& module = Module();
  if (!RawProcessorAvailable()) return nullptr;
  return std::unique_ptr<TRawProcessor>(module.create());
}

std::unique_ptr<TLegacyRawResult> RunLegacyRawConverter(vcl::TStream& Stream, const std::vector<std::string>& Args,
                                                        const TLegacyRawProgress& Progress, std::string& Error) {
  // Emptied first because the fallback message below depends on whether the converter wrote its
  // own.
  Error.clear();
  const TModule& module = Module();
  if (!RawProcessorAvailable()) {
    Error = "The camera-raw processor is not available";
    return nullptr;
  }
  std::vector<uint8_t> data;
  if (!ReadRest(Stream, data)) {
    Error = "Cannot read the raw file";
    return nullptr;
  }
  // The result is owned from here on, while the file bytes are freed on return.
  std::unique_ptr<TLegacyRawResult> result(module.legacy(data.data(), data.size(), &Args, &Progress, &Error));
  if (result == nullptr && Error.empty()) Error = "The raw converter failed";
  return result;
}

}  // namespace codecplugin
