// The stream form of the DICOM element list: what loads, saved and loaded
// again, saves to the same bytes.
#include <string>

#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "params/dicom_tags.h"

namespace {

std::string Saved(const bl::TBLDicomTags& Tags) {
  vcl::TMemoryStream stream;
  Tags.SaveToStream(stream);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  bl::TBLDicomTags tags;
  bl::TBLMemStream input(Data, static_cast<int64_t>(Size));
  if (!blfuzz::Guarded([&] { tags.LoadFromStream(input); })) return 0;
  const std::string first = Saved(tags);
  bl::TBLDicomTags again;
  bl::TBLMemStream stream(first.data(), static_cast<int64_t>(first.size()));
  again.LoadFromStream(stream);
  if (Saved(again) != first) blfuzz::Fail("a saved element list loads back different");
  return 0;
}
