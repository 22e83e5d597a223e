// TIFF directories: every directory of the chain through every getter of
// every tag, and the data as a maker note in both byte orders, written
// back and parsed again, and relocated.
#include <algorithm>
#include <vector>

#include "formats/codecs/tiff.h"
#include "foundation/streams.h"
#include "fuzz/support/fuzz_support.h"
#include "params/maker_notes.h"
#include "params/tiff_ifd.h"

namespace {

// Called for a directory that has just loaded. Entries are asked both by position and by tag id,
// and most answers are dropped: the calls only have to survive. Size is the whole input's length
// and bounds what the array getters may return.
void AllGetters(const bl::TBLTIFFIFDReader& R, int64_t Size) {
  for (int32_t t = 0; t < R.NumTags; ++t) {
    const uint16_t tag = R.IsBigTIFF ? R.BigIFD[static_cast<size_t>(t)].Tag : R.IFD[static_cast<size_t>(t)].Tag;
    const int64_t count = R.GetDataNum(t);
    R.GetDataType(t);
    R.GetDataPos(t);
    R.GetDataLengthInBytes(t);
    R.GetItem(t, 0);
    R.GetItem(t, count > 0 ? count - 1 : 0);
    // One past the last item: with a count of 3 the indexes asked are 0, 2 and 3.
    R.GetItem(t, count);
    R.ReadInteger(tag, 0, 0);
    R.ReadRational(tag, 0, 0);
    R.ReadURational(tag, 1, 0);
    // A value takes at least one byte of the file, so a longer array was sized from the entry's
    // count alone.
    if (R.ReadArrayIntegers(tag).size() > static_cast<size_t>(Size)) blfuzz::Fail("more values than bytes");
    if (R.ReadRawDataAsArrayOfByte(tag).size() > static_cast<size_t>(Size)) blfuzz::Fail("more raw bytes than input");
    int64_t n = 0;
    R.ReadRawData(tag, n);
    R.ReadString(tag, true);
    R.ReadString(tag, false);
    R.ReadWideString(tag);
    R.ReadRawDataAsStream(tag);
  }
}

// Asks for ids 0 to 63 whether the note holds them or not, so absent tags are covered too.
void AllGetters(const bl::TBLTagsHandler& H) {
  for (uint16_t tag = 0; tag < 64; ++tag) {
    H.GetInteger(tag);
    H.GetIntegerIndexed(tag, 3);
    H.GetRational(tag, 0);
    H.GetRationalIndexed(tag, 1, 0);
    H.GetString(tag);
    H.GetMiniString(tag);
    H.GetRawData(tag);
    H.GetIntegerArray(tag);
    H.GetDataType(tag);
    H.TagLength(tag);
    H.TagExists(tag);
  }
}

void MakerNote(const uint8_t* Data, size_t Size, bool Little) {
  bl::TBLMemStream input(Data, static_cast<int64_t>(Size));
  bl::TBLTagsHandler h;
  if (!h.ReadFromStream(input, static_cast<int32_t>(Size), Little, 0, true)) return;
  AllGetters(h);
  vcl::TMemoryStream out;
  // Puts up to 33 input bytes ahead of the note, so that it starts away from 0: 100 bytes of input
  // give 33, 10 give 10.
  out.WriteBuffer(Data, std::min<int64_t>(static_cast<int64_t>(Size), 33));
  const int64_t at = out.Position();
  const int32_t len = h.WriteToStream(out, 7);
  if (len <= 0) return;
  out.SetPosition(at);
  bl::TBLTagsHandler back;
  // Read back as little-endian whatever Little was, with the same 7 the writer got.
  if (!back.ReadFromStream(out, len, true, 7, true)) blfuzz::Fail("a written maker note does not parse");
  if (back.GetIntegerArray(1) != h.GetIntegerArray(1)) blfuzz::Fail("a written maker note reads back different");
  bl::TBLTagsHandlerRelocator(out, at, 5, true).Relocate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  blfuzz::Guarded([&] {
    bl::TBLMemStream input(Data, static_cast<int64_t>(Size));
    bl::TBLTIFFIFDReader reader;
    int32_t count = 0;
    bl::ReadTIFFIFDAt(input, count, 0, reader);
    // The cap bounds the work, as every pass reads from the start again.
    for (int32_t i = 0; i < std::min(count, 64); ++i) {
      input.SetPosition(0);
      int32_t again = 0;
      if (!bl::ReadTIFFIFDAt(input, again, i, reader)) blfuzz::Fail("a counted directory does not load");
      if (again != count) blfuzz::Fail("the count changes with the index");
      AllGetters(reader, static_cast<int64_t>(Size));
    }
  });
  // A guard of its own, so the maker notes run even when the directories ended in an exception.
  blfuzz::Guarded([&] {
    MakerNote(Data, Size, true);
    MakerNote(Data, Size, false);
  });
  return 0;
}
