// The IPTC standard buffer: what loads, saved with and without the
// Photoshop wrapper, loads back to the same records (the record version and
// empty records are not written).
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "params/metadata.h"

namespace {

using Record = std::tuple<int32_t, int32_t, std::string>;

// Lists the items in order, duplicates included, leaving out what a save drops, so that a list can
// be compared with its reloaded copy. Items 2:0 "v", 2:25 "k" and an empty 2:5 give the single
// record (2, 25, "k").
std::vector<Record> Written(const bl::TBLIPTCInfoList& List) {
  std::vector<Record> records;
  for (int32_t i = 0; i < List.Count(); ++i) {
    const int32_t length = List.GetItemLength(i);
    if ((List.GetRecordNumber(i) == 2 && List.GetDataSet(i) == 0) || length == 0) continue;
    // The explicit length keeps NUL bytes inside the item data.
    records.emplace_back(List.GetRecordNumber(i), List.GetDataSet(i),
                         std::string(reinterpret_cast<const char*>(List.GetItemData(i)), static_cast<size_t>(length)));
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > (1u << 24)) return 0;
  bl::TBLIPTCInfoList list;
  const bool loaded = list.LoadFromStandardBuffer(Data, static_cast<int32_t>(Size));
  // The list starts empty, so a true result must go with at least one item and a false one with
  // none.
  if (loaded != (list.Count() > 0)) blfuzz::Fail("the result does not tell whether records were read");
  const std::vector<Record> records = Written(list);
  for (bool header : {true, false}) {
    const std::vector<uint8_t> buffer = list.SaveToStandardBuffer(header);
    if (buffer.size() % 2 != 0) blfuzz::Fail("a standard buffer of odd length");
    bl::TBLIPTCInfoList again;
    // The result is not checked: with nothing to write, a load that finds no records is right, and
    // the comparison below still holds.
    again.LoadFromStandardBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (Written(again) != records) blfuzz::Fail("saved records load back different");
  }
  return 0;
}
