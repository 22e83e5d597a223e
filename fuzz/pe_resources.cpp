// Resources of Windows program files: every type, name, group and frame,
// and every byte of every buffer handed out.
#include <cstdint>
#include <vector>

#include "foundation/resource_extractor.h"

namespace {

volatile uint32_t gSink;

// Length by reference: it is read after the lookup in the first argument ran.
void Touch(const uint8_t* Data, const int32_t& Length) {
  uint32_t sum = 0;
  if (Data != nullptr)
    for (int32_t i = 0; i < Length; ++i) sum += Data[i];
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  bl::TBLResourceExtractor ex(std::vector<uint8_t>(Data, Data + Size));
  int32_t length = 0;
  int32_t groupedLookups = 0;
  for (int32_t t = 0; t < ex.TypesCount(); ++t) {
    (void)ex.ResourceTypes(t);
    (void)ex.IndexOfType(ex.FriendlyTypes(t), true);
    (void)ex.IndexOfType(ex.Types(t), false);
    for (int32_t n = 0; n < ex.NamesCount(t); ++n) {
      Touch(ex.GetBuffer(t, n, length), length);
      Touch(ex.GetBuffer(ex.Types(t), ex.Names(t, n), length), length);
      if (ex.IsGroup(t)) {
        const int32_t frames = ex.GroupCountFrames(t, n);
        for (int32_t f = 0; f <= frames; ++f) {
          gSink = static_cast<uint32_t>(ex.GroupFrameWidth(t, n, f) + ex.GroupFrameHeight(t, n, f) +
                                        ex.GroupFrameDepth(t, n, f));
          Touch(ex.GetFrameBuffer(t, n, length, f), length);
          if (ex.GroupFrameName(t, n, f).empty()) break;
        }
        bl::TBLResourceBookmark* mark = ex.GetResourceBookmark(t, n, 0);
        Touch(ex.GetBuffer(*mark, length), length);
      }
      if (ex.IsGrouped(t) && groupedLookups++ < 64) {
        int32_t frame, group, groupType;
        ex.GetGroupAndFrame(t, n, frame, group, groupType);
      }
    }
  }
  return 0;
}
