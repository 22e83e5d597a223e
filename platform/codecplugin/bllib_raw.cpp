#include "platform/codecplugin/bllib_raw.h"

namespace codecplugin {

// The module that stands behind the processor is not part of this build
// yet: nothing opens, nothing is developed.

bool RawProcessorAvailable() { return false; }

std::unique_ptr<TRawProcessor> CreateRawProcessor() { return nullptr; }

std::unique_ptr<TLegacyRawResult> RunLegacyRawConverter(vcl::TStream&, const std::vector<std::string>&,
                                                        const TLegacyRawProgress&, std::string& Error) {
  Error = "The camera-raw processor is not available";
  return nullptr;
}

}  // namespace codecplugin
