/*
 * Holds a TIFF in memory as pages of directory entries, lets callers edit them, and writes them
 * out again with freshly computed offsets. An entry keeps its twelve raw bytes in the handler's
 * byte order, and its kind tells whether the last four are the value itself or an index into
 * fBuffers, the shared table of data blocks and nested directories. Loading checks the header,
 * follows the directory chain and turns file offsets into slot indices; writing lays the slots out
 * and turns indices back into offsets. Freeing empties a slot without removing it, so the
 * remaining indices hold until Clear drops the whole table. Images come in and go out as temporary
 * TIFF streams that pass through the same loading and writing code.
 */
#include "io/tiff_handler.h"

#include <algorithm>
#include <array>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "bitmap/bitmap.h"
#include "bitmap/view_link.h"
#include "foundation/defs.h"
#include "foundation/files.h"
#include "foundation/probe_io.h"
#include "foundation/streams.h"
#include "foundation/text_helpers.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "params/exif_block.h"
#include "params/tiff_ifd.h"
#include "platform/rtl/numerics.h"

namespace bl {

namespace {

constexpr TIOFileType kFileTypeTIFF = 1;
constexpr TIOFileType kFileTypeJPEG = 3;
// Nested directories deeper than this are dropped: real files nest three
// levels (page, EXIF, interoperability); a crafted one may nest forever.
constexpr int32_t kMaxDepth = 8;

struct TTagName {
  uint16_t Code;
  const char* Name;
};

// Searched from the front by GetTagDescription, which answers "Unknown" for a code that is not
// listed. The table serves display only; how a tag is loaded or written depends on IsOffsetsCode
// and IsSubDirCode.
constexpr TTagName kTagNames[] = {
    {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageHeight"},
    {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Thresholding"},
    {264, "CellWidth"}, {265, "CellHeight"}, {266, "FillOrder"}, {269, "DocumentName"},
    {270, "ImageDescription"}, {271, "Manufacturer"}, {272, "Model"}, {273, "StripOffsets"},
    {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"},
    {280, "MinSampleValue"}, {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"},
    {284, "PlanarConfiguration"}, {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"},
    {288, "FreeOffsets"}, {289, "FreeByteCounts"}, {290, "GrayResponseUnit"}, {291, "GrayResponseCurve"},
    {292, "T4Options"}, {293, "T6Options"}, {296, "ResolutionUnit"}, {297, "PageNumber"},
    {301, "TransferFunc"}, {305, "Software"}, {306, "DateTime"}, {315, "Artist"}, {316, "HostComputer"},
    {317, "Predictor"}, {318, "WhitePoint"}, {319, "PrimaryChromaticities"}, {320, "ColorMap"},
    {321, "HalftoneHints"}, {322, "TileWidth"}, {323, "TileLength"}, {324, "TileOffsets"},
    {325, "TileByteCounts"}, {326, "BadFaxLines"}, {327, "CleanFaxData"}, {328, "ConsecutiveBadFaxLines"},
    {330, "SubIFDs"}, {332, "InkSet"}, {333, "InkNames"}, {334, "NumberOfInks"}, {336, "DotRange"},
    {337, "TargetPrinter"}, {338, "ExtraSamples"}, {339, "SampleFormat"}, {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"}, {342, "TransferRange"}, {347, "JPEGTables"}, {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"}, {514, "JPEGInterchangeFormatLength"}, {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"}, {518, "JPEGPointTransforms"}, {519, "JPEGQTables"}, {520, "JPEGDCTables"},
    {521, "JPEGACTables"}, {529, "YCbCrCoefficients"}, {530, "YCbCrSubSampling"}, {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"}, {700, "XMP"}, {32932, "Wang Imaging Annot."}, {33432, "Copyright"},
    {33723, "IPTC Info"}, {34377, "PhotoshopTags"}, {34665, "Sub EXIF"}, {34675, "ICC Color Profile"},
    {34853, "EXIF GPS IFD"}, {37398, "EP Standard"}, {40965, "Interoperability IFD"}, {50706, "DNGVersion"},
};

// A double is rounded after clamping to 9.2e18 either way, just inside the 64-bit limit of about
// 9.223e18, because converting a larger one is undefined. Infinities and NaN held as doubles give
// 0, and so does an empty value.
int64_t VariantInteger(const TBLTagValue& V) {
  if (const auto* i = std::get_if<int64_t>(&V)) return *i;
  if (const auto* d = std::get_if<double>(&V)) return std::isfinite(*d) ? vcl::Round(std::clamp(*d, -9.2e18, 9.2e18)) : 0;
  if (const auto* s = std::get_if<std::string>(&V)) {
    double d = 0;
    const auto r = std::from_chars(s->data(), s->data() + s->size(), d);
    // The number has to fill the whole string: "12 dpi" stops at the space, so the end pointer
    // falls short and the conversion throws instead of yielding 12.
    if (r.ec != std::errc() || r.ptr != s->data() + s->size())
      throw EBLException("Could not convert variant of type (String) into type (Integer)");
    return vcl::Round(std::clamp(d, -9.2e18, 9.2e18));
  }
  return 0;
}

// Unlike VariantInteger this neither clamps nor filters, so an infinity goes through to the
// caller; the rational branch of SetValue checks for that itself.
double VariantFloat(const TBLTagValue& V) {
  if (const auto* i = std::get_if<int64_t>(&V)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&V)) return *d;
  if (const auto* s = std::get_if<std::string>(&V)) {
    double d = 0;
    const auto r = std::from_chars(s->data(), s->data() + s->size(), d);
    if (r.ec != std::errc() || r.ptr != s->data() + s->size())
      throw EBLException("Could not convert variant of type (String) into type (Double)");
    return d;
  }
  return 0;
}

// std::to_chars without a precision gives the shortest text that reads back as the same double, so
// 0.1 becomes "0.1" whatever the locale, and 64 bytes are ample for it. An empty value gives empty
// text.
std::string VariantText(const TBLTagValue& V) {
  if (const auto* i = std::get_if<int64_t>(&V)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&V)) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  if (const auto* s = std::get_if<std::string>(&V)) return *s;
  return {};
}

// Pads the stream to an even position with a zero byte.
void PadEven(vcl::TStream& Stream, int64_t& Position) {
  // An even position returns without seeking, so callers set the stream position themselves
  // afterwards. With position 7 the zero goes to byte 7 and the position becomes 8.
  if ((Position & 1) == 0) return;
  const uint8_t zero = 0;
  Stream.SetPosition(Position);
  Stream.WriteBuffer(&zero, 1);
  ++Position;
}

}  // namespace

// What a load may still spend: blocks, strips and directories together may
// take at most about twice the stream (real files store each byte once;
// strips shared between pages are the rare exception), so that a small
// file cannot claim gigabytes through counts or overlapping data.
struct TBLTIFFHandler::TLoadState {
  int64_t Size = 0;
  // Together with BlocksLeft this is shared by the whole load, nested directories and strips
  // included, and is not given back when an entry is dropped.
  int64_t BytesLeft = 0;
  int64_t BlocksLeft = 0;
  std::set<uint32_t> Open;  // directories being loaded (a nested pointer back to one is a cycle)
  // Starts at -1, which no computed percentage equals, so that a first value of 0 still counts as
  // a change.
  int32_t LastPercent = -1;

  // A piece as long as the stream is refused outright, since the header already takes eight of its
  // bytes. A refusal charges nothing. Empty pieces still use up a block, which bounds how many
  // zero-length strips a directory can ask for.
  bool Spend(int64_t Bytes) {
    if (Bytes < 0 || Bytes >= Size || Bytes > BytesLeft || BlocksLeft <= 0) return false;
    BytesLeft -= Bytes;
    --BlocksLeft;
    return true;
  }
};

// ---- Construction -------------------------------------------------------------------

TBLTIFFHandler::TBLTIFFHandler() = default;

// The result of the read is not passed on: a missing or refused file leaves a handler with zero
// pages. A BigTIFF header still throws out of the constructor.
TBLTIFFHandler::TBLTIFFHandler(const std::string& FileName) { ReadFile(FileName); }

TBLTIFFHandler::TBLTIFFHandler(vcl::TStream& Stream) { ReadStream(Stream); }

TBLTIFFHandler::~TBLTIFFHandler() { Clear(); }

// The pages go before the table because their entries hold indices into it, and an index means
// nothing once fBuffers is empty. This is the one place where slots are removed and numbering
// starts again at 0.
void TBLTIFFHandler::Clear() {
  while (!fPages.empty()) {
    ClearList(*fPages.back());
    fPages.pop_back();
  }
  fBuffers.clear();
}

// ---- Byte order ---------------------------------------------------------------------

uint16_t TBLTIFFHandler::Get16(const uint8_t* p) const { return fBigEndian ? GetBE16(p) : GetLE16(p); }
// fBigEndian governs the raw entries and index arrays in memory as well as the stream. Switching
// it while pages exist would make their codes, counts and slot indices read wrongly, which is why
// CheckHeader refuses to merge files of unlike order.
uint32_t TBLTIFFHandler::Get32(const uint8_t* p) const { return fBigEndian ? GetBE32(p) : GetLE32(p); }

void TBLTIFFHandler::Put16(uint8_t* p, uint16_t v) const {
  if (fBigEndian) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  } else {
    PutLE16(p, v);
  }
}

// The big-endian branch writes the high half first: 300 is stored as 00 00 01 2C, where the
// little-endian branch stores 2C 01 00 00.
void TBLTIFFHandler::Put32(uint8_t* p, uint32_t v) const {
  if (fBigEndian) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
  } else {
    PutLE32(p, v);
  }
}

// Count is widened to 64 bits before the multiplication, as a count near 4294967295 times an
// eight-byte type does not fit in 32 bits. LoadDirectory relies on this to compare the true length
// with the stream size.
int64_t TBLTIFFHandler::DataLength(const TEntry& E) const {
  return static_cast<int64_t>(Count(E)) * TIFFFieldTypeSize(Type(E));
}

// ---- Entries, blocks and lists ------------------------------------------------------

TBLTIFFHandler::TEntryList* TBLTIFFHandler::Page(int32_t pageIndex) {
  // An index outside the pages gives nullptr instead of an exception; the tag and page methods use
  // that as their range check and then do nothing or return a default.
  if (pageIndex < 0 || pageIndex >= PageCount()) return nullptr;
  return fPages[static_cast<size_t>(pageIndex)].get();
}

const TBLTIFFHandler::TEntryList* TBLTIFFHandler::Page(int32_t pageIndex) const {
  if (pageIndex < 0 || pageIndex >= PageCount()) return nullptr;
  return fPages[static_cast<size_t>(pageIndex)].get();
}

// The pointer leads into the page's vector, so it holds only until an entry of that page is added
// or removed. Methods that go on to change the list copy the entry first.
const TBLTIFFHandler::TEntry* TBLTIFFHandler::EntryAt(int32_t pageIndex, int32_t tagIndex) const {
  const TEntryList* page = Page(pageIndex);
  if (page == nullptr || tagIndex < 0 || static_cast<size_t>(tagIndex) >= page->size()) return nullptr;
  return &(*page)[static_cast<size_t>(tagIndex)];
}

// Slots are only appended, and emptied ones are not reused, so the returned index stays good until
// Clear. A reference to a TBuffer does not survive this call, because the vector may reallocate.
uint32_t TBLTIFFHandler::AddBlock(std::vector<uint8_t> Data) {
  fBuffers.push_back(TBuffer{std::move(Data), nullptr});
  return static_cast<uint32_t>(fBuffers.size() - 1);
}

// The slot takes ownership of the nested directory and its Data stays empty; a slot holds either
// bytes or a list. FreeEntryData and the writer tell them apart by the entry's kind and by whether
// List is set.
uint32_t TBLTIFFHandler::AddList(std::unique_ptr<TEntryList> List) {
  fBuffers.push_back(TBuffer{{}, std::move(List)});
  return static_cast<uint32_t>(fBuffers.size() - 1);
}

bool TBLTIFFHandler::IsOffsetsCode(uint16_t Code) const { return ByteCountCode(Code) != 0; }

// SubIFDs, EXIF, GPS and interoperability: tags whose value leads to further directories. They are
// loaded as ekSubDir entries, and SetValue and SetValueRAW refuse them.
bool TBLTIFFHandler::IsSubDirCode(uint16_t Code) {
  return Code == 330 || Code == 34665 || Code == 34853 || Code == 40965;
}

// Pairs each tag that lists file offsets with the tag that gives the byte counts, and returns 0
// for other tags. The last two pairs apply only when the header's version is 444, so fVersion must
// be set before a directory is loaded; elsewhere those codes are ordinary tags.
uint16_t TBLTIFFHandler::ByteCountCode(uint16_t OffsetsCode) const {
  switch (OffsetsCode) {
    case 273: return 279;
    case 324: return 325;
    case 513: return 514;
    case 48320: return fVersion == 444 ? 48321 : 0;
    case 48322: return fVersion == 444 ? 48323 : 0;
    default: return 0;
  }
}

// Gives the bytes actually stored, which can be fewer than count and type promise, so callers
// check Length before indexing. For offsets and directory entries these bytes are slot indices,
// not the strips or lists behind them. An inline value is returned as a pointer into E itself, so
// E has to outlive its use. A slot index outside the table gives nullptr and length 0.
const uint8_t* TBLTIFFHandler::DataOf(const TEntry& E, int64_t& Length) const {
  switch (E.Kind) {
    case ekInline:
      Length = std::min<int64_t>(DataLength(E), 4);
      return E.Raw + 8;
    case ekBlock: {
      const uint32_t index = Value(E);
      if (index >= fBuffers.size()) break;
      Length = static_cast<int64_t>(fBuffers[index].Data.size());
      return fBuffers[index].Data.data();
    }
    case ekOffsets:
    case ekSubDir:
      if (Count(E) <= 1) {
        Length = 4;
        return E.Raw + 8;
      } else {
        const uint32_t index = Value(E);
        if (index >= fBuffers.size()) break;
        Length = static_cast<int64_t>(fBuffers[index].Data.size());
        return fBuffers[index].Data.data();
      }
  }
  Length = 0;
  return nullptr;
}

// Returned by value so that callers may add or free slots while walking the result. The count is
// limited by the stored bytes: a count of 5 over a 12-byte array yields 3 indices.
std::vector<uint32_t> TBLTIFFHandler::ElementIndices(const TEntry& E) const {
  std::vector<uint32_t> out;
  int64_t length = 0;
  const uint8_t* data = DataOf(E, length);
  const uint32_t n = std::min<uint32_t>(Count(E), static_cast<uint32_t>(length / 4));
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(Get32(data + 4 * i));
  return out;
}

// The value becomes the one index, or the index of a new array block.
void TBLTIFFHandler::SetElementIndices(TEntry& E, const std::vector<uint32_t>& Indices) {
  // The count must match the form of the value, because DataOf decides by it whether the last four
  // bytes are the one index or lead to an array block. The type is left alone, and callers avoid
  // an empty list by passing the index of an empty slot.
  Put32(E.Raw + 4, static_cast<uint32_t>(Indices.size()));
  if (Indices.size() == 1) {
    Put32(E.Raw + 8, Indices[0]);
    return;
  }
  std::vector<uint8_t> array(Indices.size() * 4);
  for (size_t i = 0; i < Indices.size(); ++i) Put32(array.data() + 4 * i, Indices[i]);
  Put32(E.Raw + 8, AddBlock(std::move(array)));
}

// Reads one element of the first ordinary entry with this tag. Offsets and directory entries are
// skipped because their values are slot indices by now, not file data. A missing tag, an index
// past the count and a type other than 1, 3, 4 or 13 give -1.
int64_t TBLTIFFHandler::ElementInteger(const TEntryList& List, uint16_t Tag, uint32_t Index) const {
  for (const TEntry& e : List) {
    if (Code(e) != Tag || e.Kind == ekOffsets || e.Kind == ekSubDir) continue;
    int64_t length = 0;
    const uint8_t* data = DataOf(e, length);
    if (Index >= Count(e)) return -1;
    switch (Type(e)) {
      case 1: return Index < length ? data[Index] : -1;
      case 3: return 2 * static_cast<int64_t>(Index) + 2 <= length ? Get16(data + 2 * Index) : -1;
      case 4:
      case 13: return 4 * static_cast<int64_t>(Index) + 4 <= length ? Get32(data + 4 * Index) : -1;
      default: return -1;
    }
  }
  return -1;
}

// Empties the slots an entry reaches but leaves them in the table, so the indices held by other
// entries do not shift. Nested directories are cleared through ClearList, which comes back here
// for their entries. The entry itself is not changed and must be dropped or overwritten by the
// caller.
void TBLTIFFHandler::FreeEntryData(const TEntry& E) {
  auto free = [&](uint32_t Index) {
    if (Index >= fBuffers.size()) return;
    TBuffer& b = fBuffers[Index];
    if (b.List) {
      // Moved out first: clearing it may free further slots.
      std::unique_ptr<TEntryList> list = std::move(b.List);
      ClearList(*list);
    }
    // Swapping with an empty vector releases the memory at once, where clear() would keep the
    // capacity of a strip that may be megabytes long.
    std::vector<uint8_t>().swap(fBuffers[Index].Data);
  };
  switch (E.Kind) {
    case ekInline: break;
    case ekBlock: free(Value(E)); break;
    case ekOffsets:
    case ekSubDir:
      // The elements are freed before the array block that lists them. With a single element there
      // is no array block: the value is that element's own index, and it has been freed already.
      for (uint32_t index : ElementIndices(E)) free(index);
      if (Count(E) > 1) free(Value(E));
      break;
  }
}

void TBLTIFFHandler::DeleteEntry(TEntryList& List, size_t Index) {
  // Copied out because erasing destroys or overwrites the element, while FreeEntryData still needs
  // its kind and slot index.
  const TEntry e = List[Index];
  List.erase(List.begin() + static_cast<std::ptrdiff_t>(Index));
  FreeEntryData(e);
}

// Works from the back so that erasing moves no other entries. Deleting an entry frees its blocks
// and nested lists too, which makes this the way to empty a directory without leaving its data
// behind in fBuffers.
void TBLTIFFHandler::ClearList(TEntryList& List) {
  while (!List.empty()) DeleteEntry(List, List.size() - 1);
}

// TIFF wants directory entries in ascending tag order. The stable sort keeps duplicates of a code
// in their given order, so FindTag keeps finding the same one first.
void TBLTIFFHandler::SortList(TEntryList& List) const {
  std::stable_sort(List.begin(), List.end(), [this](const TEntry& A, const TEntry& B) { return Code(A) < Code(B); });
}

void TBLTIFFHandler::ReplaceEntry(TEntryList& List, uint16_t Tag, TEntry E) {
  // Runs from the end down so that a deletion does not shift entries still to be looked at, and
  // removes duplicates of the tag as well. The slots of the old entries are freed here, so E must
  // already own blocks of its own. It is appended unsorted, which means tag indices can change.
  for (size_t i = List.size(); i-- > 0;)
    if (Code(List[i]) == Tag) DeleteEntry(List, i);
  List.push_back(E);
}

// Up to four bytes sit in the entry itself, left-justified, and longer data goes to a block: two
// SHORT values stay inline, three make 6 bytes and need a block. Data must already be in the
// handler's byte order. A longer length with null Data gives a block of zeros.
TBLTIFFHandler::TEntry TBLTIFFHandler::MakeEntry(uint16_t Code, uint16_t Type, uint32_t Count, const uint8_t* Data,
                                                 int64_t Length) {
  TEntry e;
  Put16(e.Raw, Code);
  Put16(e.Raw + 2, Type);
  Put32(e.Raw + 4, Count);
  if (Length > 4) {
    std::vector<uint8_t> block(static_cast<size_t>(Length), 0);
    if (Data != nullptr) std::memcpy(block.data(), Data, block.size());
    e.Kind = ekBlock;
    Put32(e.Raw + 8, AddBlock(std::move(block)));
  } else if (Data != nullptr && Length > 0) {
    std::memcpy(e.Raw + 8, Data, static_cast<size_t>(Length));
  }
  return e;
}

// A deep copy of an entry of Source (which may be this handler) into this
// handler's blocks. Source data is copied out before a block is added, as
// adding may move this handler's slots.
TBLTIFFHandler::TEntry TBLTIFFHandler::CopyEntry(const TEntry& E, const TBLTIFFHandler& Source) {
  // Code, type and count are carried over as raw bytes, and only the slot index is replaced. That
  // is right only when both handlers use the same byte order, which CopyTag checks before calling.
  TEntry copy = E;
  switch (E.Kind) {
    case ekInline: break;
    case ekBlock: {
      const uint32_t index = Source.Get32(E.Raw + 8);
      std::vector<uint8_t> data = index < Source.fBuffers.size() ? Source.fBuffers[index].Data : std::vector<uint8_t>();
      Put32(copy.Raw + 8, AddBlock(std::move(data)));
      break;
    }
    case ekOffsets: {
      std::vector<uint32_t> indices;
      for (uint32_t index : Source.ElementIndices(E)) {
        std::vector<uint8_t> data =
            index < Source.fBuffers.size() ? Source.fBuffers[index].Data : std::vector<uint8_t>();
        indices.push_back(AddBlock(std::move(data)));
      }
      // An entry without elements gets one empty block, so that its value is an index of this
      // handler and not the source's index left over in the raw bytes.
      if (indices.empty()) indices.push_back(AddBlock({}));
      SetElementIndices(copy, indices);
      break;
    }
    case ekSubDir: {
      std::vector<uint32_t> indices;
      for (uint32_t index : Source.ElementIndices(E)) {
        const TEntryList* list = index < Source.fBuffers.size() ? Source.fBuffers[index].List.get() : nullptr;
        indices.push_back(AddList(list != nullptr ? CopyList(*list, Source) : std::make_unique<TEntryList>()));
      }
      if (indices.empty()) indices.push_back(AddList(std::make_unique<TEntryList>()));
      SetElementIndices(copy, indices);
      break;
    }
  }
  return copy;
}

// Calls CopyEntry, which calls back for directory entries, so nested directories are copied to
// their full depth with blocks of their own. The new list belongs to the caller, which puts it in
// a slot or a page.
std::unique_ptr<TBLTIFFHandler::TEntryList> TBLTIFFHandler::CopyList(const TEntryList& List,
                                                                     const TBLTIFFHandler& Source) {
  auto copy = std::make_unique<TEntryList>();
  // By index: copying from this handler's own list must not hold an
  // iterator across additions to the same handler.
  for (size_t i = 0; i < List.size(); ++i) {
    const TEntry e = List[i];
    copy->push_back(CopyEntry(e, Source));
  }
  return copy;
}

// ---- Loading ------------------------------------------------------------------------

bool TBLTIFFHandler::ReadFile(const std::string& FileName) {
  // A missing file returns before ReadStream is reached, so the pages already held stay; a file
  // that exists but has no TIFF header clears them.
  if (!IsExistingFile(FileName)) return false;
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return ReadStream(stream);
}

bool TBLTIFFHandler::InsertTIFFFile(const std::string& FileName, int32_t pageIndex) {
  if (!IsExistingFile(FileName)) return false;
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return InsertTIFFStream(stream, pageIndex);
}

// The whole header is judged before anything changes: a refused stream
// leaves the byte order, the version and the pages as they were.
bool TBLTIFFHandler::CheckHeader(vcl::TStream& Stream, bool Merge, bool& BigEndian, uint16_t& Version,
                                 uint32_t& FirstIFD) {
  TTIFFHeaderFields header;
  if (!ReadTIFFHeaderFields(Stream, false, header)) return false;
  BigEndian = !header.LittleEndian;
  Version = header.Version;
  FirstIFD = static_cast<uint32_t>(header.FirstIFD);
  // An empty handler can take either byte order, but once pages exist their raw entries are bound
  // to the present one and a stream of the other order cannot join them.
  if (Merge && !fPages.empty() && BigEndian != fBigEndian)
    throw EBLException("BigEndian files cannot be merged with LittleEndian content");
  // BigTIFF has 64-bit offsets and 20-byte entries, which do not fit the 12-byte raw entries and
  // 32-bit values kept here.
  if (Version == 43) throw EBLException("BigTIFF unsupported by TBLTIFFHandler");
  return true;
}

bool TBLTIFFHandler::ReadStream(vcl::TStream& Stream) {
  bool big = false;
  uint16_t version = 42;
  uint32_t first = 0;
  // Runs before Clear, so the exception for a BigTIFF header leaves the old pages in place,
  // whereas a header that is refused with false still empties the handler.
  const bool ok = CheckHeader(Stream, false, big, version, first);
  Clear();
  if (!ok) return false;
  // Byte order and version must be in place before LoadChain, since reading an entry uses Get16
  // and Get32 and recognising offsets tags uses fVersion.
  fBigEndian = big;
  fVersion = version;
  return LoadChain(Stream, first, 0, true);
}

bool TBLTIFFHandler::InsertTIFFStream(vcl::TStream& Stream, int32_t pageIndex) {
  bool big = false;
  uint16_t version = 42;
  uint32_t first = 0;
  if (!CheckHeader(Stream, true, big, version, first)) return false;
  fBigEndian = big;
  fVersion = version;
  // The index is clamped, so -1 inserts in front of the first page, where InsertPage would append.
  // An index past the end appends. No progress or finish events are fired for an insertion.
  return LoadChain(Stream, first, std::clamp(pageIndex, 0, PageCount()), false);
}

// Pages from PageIndex on. The chain ends at a zero offset, an offset past
// the data or one already loaded (any earlier directory, not only the
// current one). False when no directory could be loaded.
bool TBLTIFFHandler::LoadChain(vcl::TStream& Stream, uint32_t Offset, int32_t PageIndex, bool Progress) {
  TLoadState state;
  state.Size = Stream.Size();
  // Twice the stream plus 1 MiB, so that small files with shared strips still load: a stream of
  // 1000 bytes may spend 1050576 bytes in at most 2024 blocks.
  state.BytesLeft = 2 * state.Size + (int64_t{1} << 20);
  state.BlocksLeft = state.Size + 1024;
  std::set<uint32_t> visited;
  int32_t loaded = 0;
  while (Offset != 0 && Offset < state.Size && visited.insert(Offset).second) {
    if (Progress && fOnProgress) {
      // Progress is the directory's place in the stream, so a directory at 5000 of 20000 bytes
      // reports 25. It can go backwards when a file stores its directories out of order.
      const int32_t p = static_cast<int32_t>(vcl::Round(static_cast<double>(Offset) / state.Size * 100));
      FireProgressIfChanged(this, p, state.LastPercent, fOnProgress);
    }
    auto page = std::make_unique<TEntryList>();
    uint32_t next = 0;
    // A directory that cannot be loaded ends the chain, but the pages loaded before it stay and
    // still make the result true.
    if (!LoadDirectory(Stream, Offset, *page, state, 0, next)) break;
    fPages.insert(fPages.begin() + PageIndex, std::move(page));
    ++PageIndex;
    ++loaded;
    Offset = next;
  }
  if (Progress && fOnFinishWork) fOnFinishWork(this);
  return loaded > 0;
}

bool TBLTIFFHandler::LoadDirectory(vcl::TStream& Stream, uint32_t Offset, TEntryList& List, TLoadState& State,
                                   int32_t Depth, uint32_t& Next) {
  // Set first so that each early return leaves the chain without a successor.
  Next = 0;
  // An offset below 8 would lie inside the header. Pages are loaded at depth 0 and each nested
  // directory adds one; a directory that is still open is refused, which stops a pointer from
  // leading back to its own parent.
  if (Offset < 8 || int64_t{Offset} + 2 > State.Size || Depth > kMaxDepth || State.Open.count(Offset) != 0)
    return false;
  uint8_t b[4];
  Stream.SetPosition(Offset);
  if (!ReadExact(Stream, b, 2)) return false;
  // Only the entries that lie in the data are read.
  const int64_t fits = (State.Size - Offset - 2) / 12;
  // With a stream of 100 bytes and a directory at 8, (100 - 8 - 2) / 12 gives room for 7 entries,
  // so a stated count of 50 is cut to 7.
  const int64_t n = std::min<int64_t>(Get16(b), fits);
  if (!State.Spend(2 + 12 * n)) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(12 * n));
  if (!ReadExact(Stream, raw.data(), 12 * n)) return false;
  // The count in b is compared before ReadExact reuses b for the next offset. When the count was
  // cut, the bytes after the entries are not where the next offset would be, so Next stays 0 and
  // the chain ends with this page.
  if (n == Get16(b) && Offset + 2 + 12 * n + 4 <= State.Size && ReadExact(Stream, b, 4)) Next = Get32(b);

  // Open only while this directory's entries are read. It is taken out again below, so two pages
  // that point at one EXIF directory each load a copy; only a pointer back to an enclosing
  // directory is refused.
  State.Open.insert(Offset);
  for (int64_t i = 0; i < n; ++i) {
    TEntry e;
    std::memcpy(e.Raw, raw.data() + 12 * i, 12);
    const uint16_t code = Code(e);
    const int64_t length = DataLength(e);
    if (length >= State.Size) break;  // a count the data cannot hold: the rest of the directory is not trusted
    if (IsSubDirCode(code)) {
      // Followed when it is a list of 32-bit directory offsets; a pointer
      // that leads nowhere (or back into the chain) drops the entry.
      if ((Type(e) != 4 && Type(e) != 13) || Count(e) == 0) continue;
      std::vector<uint32_t> offsets;
      // A single offset sits in the entry itself; several are stored elsewhere as an array, which
      // is charged to the budget before it is allocated.
      if (Count(e) == 1) {
        offsets.push_back(Value(e));
      } else {
        if (!State.Spend(length)) continue;
        const uint32_t at = Value(e);
        if (int64_t{at} + length > State.Size) continue;
        std::vector<uint8_t> array(static_cast<size_t>(length));
        Stream.SetPosition(at);
        if (!ReadExact(Stream, array.data(), length)) continue;
        for (uint32_t k = 0; k < Count(e); ++k) offsets.push_back(Get32(array.data() + 4 * k));
      }
      std::vector<uint32_t> lists;
      bool whole = true;
      for (uint32_t at : offsets) {
        auto nested = std::make_unique<TEntryList>();
        uint32_t ignored = 0;
        // The nested directory's own next offset is read but not followed. One failure gives up
        // the whole entry, because a shortened list would no longer match the count and order the
        // file stated.
        if (!LoadDirectory(Stream, at, *nested, State, Depth + 1, ignored)) {
          whole = false;
          break;
        }
        lists.push_back(AddList(std::move(nested)));
      }
      e.Kind = ekSubDir;
      if (!whole) {
        // Frees what was loaded of it.
        if (!lists.empty()) {
          SetElementIndices(e, lists);
          FreeEntryData(e);
        }
        continue;
      }
      SetElementIndices(e, lists);
    } else if (length > 4) {
      // Running out of budget ends the entry loop but not the load: the entries read so far are
      // kept and the directory still counts as loaded.
      if (!State.Spend(length)) break;
      const uint32_t at = Value(e);
      std::vector<uint8_t> block(static_cast<size_t>(length), 0);
      // Short reads leave zeros.
      if (at < State.Size) {
        Stream.SetPosition(at);
        Stream.Read(block.data(), std::min<int64_t>(length, State.Size - at));
      }
      e.Kind = ekBlock;
      // From here on the last four bytes are a slot index and the file offset is gone. Values of
      // four bytes or fewer skip this branch and stay as they were read.
      Put32(e.Raw + 8, AddBlock(std::move(block)));
    }
    List.push_back(e);
  }
  State.Open.erase(Offset);
  // Has to wait until the entries are complete: in tag order StripOffsets (273) comes before
  // StripByteCounts (279), so the sizes are not known while the offsets are being read.
  LoadOffsets(Stream, List, State);

  // Old-style JPEG with both a strip list and an interchange stream: the
  // stream is the image; the strips and the separate tables go.
  const int64_t compression = ElementInteger(List, 259, 0);
  auto find = [&](uint16_t Tag) {
    for (size_t i = 0; i < List.size(); ++i)
      if (Code(List[i]) == Tag) return static_cast<int64_t>(i);
    return int64_t{-1};
  };
  // Asked after LoadOffsets, so an interchange stream without usable byte counts has been dropped
  // by now and the strips stay as the image.
  if (compression == 6 && find(273) >= 0 && find(513) >= 0) {
    for (uint16_t code : {273, 519, 520, 521})
      for (int64_t i = find(code); i >= 0; i = find(code)) DeleteEntry(List, static_cast<size_t>(i));
  }
  SortList(List);
  return true;
}

// Each offsets entry takes the blocks its offsets and byte counts
// describe. Without byte counts, or with a count the data cannot hold, the
// entry goes: its data cannot be carried.
void TBLTIFFHandler::LoadOffsets(vcl::TStream& Stream, TEntryList& List, TLoadState& State) {
  // The index moves on only when the entry is kept, since a deletion brings the next entry to the
  // same place.
  for (size_t i = 0; i < List.size();) {
    TEntry e = List[i];
    const uint16_t code = Code(e);
    if (!IsOffsetsCode(code) || e.Kind == ekOffsets || e.Kind == ekSubDir) {
      ++i;
      continue;
    }
    const uint16_t type = Type(e);
    const uint32_t n = Count(e);
    // The byte counts, found once: a page may list many strips.
    const TEntry* counts = nullptr;
    for (const TEntry& c : List)
      if (Code(c) == ByteCountCode(code) && c.Kind != ekOffsets && c.Kind != ekSubDir) {
        counts = &c;
        break;
      }
    // Copied: adding blocks below may move the slots they lie in.
    int64_t countsLength = 0, length = 0;
    const uint8_t* countsAt = counts != nullptr ? DataOf(*counts, countsLength) : nullptr;
    const uint8_t* offsetsAt = DataOf(e, length);
    const std::vector<uint8_t> countsCopy(countsAt, countsAt + (countsAt != nullptr ? countsLength : 0));
    const std::vector<uint8_t> offsetsCopy(offsetsAt, offsetsAt + (offsetsAt != nullptr ? length : 0));
    const uint8_t* countsData = countsCopy.data();
    const uint8_t* data = offsetsCopy.data();
    const uint16_t countsType = counts != nullptr ? Type(*counts) : 0;
    // A missing byte-count tag, or one that is neither SHORT nor LONG, gives 0, which makes the
    // check below fail before it looks at the counts entry.
    const int64_t countsUnit = countsType == 3 ? 2 : (countsType == 4 || countsType == 13) ? 4 : 0;
    const int64_t unit = TIFFFieldTypeSize(type);
    // The order of the tests matters: countsUnit > 0 proves that counts is not null before its
    // count is read. Both arrays must really hold n elements. Two SHORT offsets take 4 bytes and
    // fit inline, while two LONG byte counts take 8 and need their block.
    bool ok = (type == 3 || type == 4 || type == 13) && n > 0 && countsUnit > 0 && Count(*counts) >= n &&
              n * countsUnit <= countsLength && n * unit <= length;
    std::vector<uint32_t> blocks;
    for (uint32_t k = 0; ok && k < n; ++k) {
      const uint32_t offset = type == 3 ? Get16(data + 2 * k) : Get32(data + 4 * k);
      const int64_t bytes = countsUnit == 2 ? Get16(countsData + 2 * k) : Get32(countsData + 4 * k);
      if (!State.Spend(bytes)) {
        ok = false;
        break;
      }
      // Zero-filled at the full stated size, so a strip that is cut off, or lies past the end of
      // the stream, still has the length its byte count promises.
      std::vector<uint8_t> block(static_cast<size_t>(bytes), 0);
      if (offset < State.Size && bytes > 0) {
        Stream.SetPosition(offset);
        Stream.Read(block.data(), std::min<int64_t>(bytes, State.Size - offset));
      }
      blocks.push_back(AddBlock(std::move(block)));
    }
    // The byte-count entry is left as an ordinary tag. The blocks keep exactly the sizes it
    // states, so it can be written back unchanged beside the new offsets.
    TEntry loaded = e;
    loaded.Kind = ekOffsets;
    if (!blocks.empty()) {
      // Offsets may be SHORT in the file, but slot indices and the offsets written later take 32
      // bits, so the type becomes LONG.
      Put16(loaded.Raw + 2, 4);
      SetElementIndices(loaded, blocks);
    }
    if (!ok) {
      // Frees the strips loaded before the failure through the half-built entry; DeleteEntry then
      // frees the original offsets array, which List[i] still refers to.
      if (!blocks.empty()) FreeEntryData(loaded);
      DeleteEntry(List, i);
      continue;
    }
    // The offsets array is replaced by the block indices.
    if (e.Kind == ekBlock) FreeEntryData(e);
    List[i] = loaded;
    ++i;
  }
}

// ---- Writing ------------------------------------------------------------------------

void TBLTIFFHandler::WriteFile(const std::string& FileName, int32_t page) {
  // Commit comes only after the whole TIFF has been written, so an exception from WriteStream
  // leaves this method before the target is committed.
  TSaveTarget target(FileName);
  WriteStream(target.Stream(), page);
  target.Commit();
}

void TBLTIFFHandler::WriteStream(vcl::TStream& Stream, int32_t page) {
  // Offsets count from the beginning of the stream, not from this position: when writing starts at
  // 100, the header names 108 as the first directory.
  const int64_t start = Stream.Position();
  uint8_t header[8] = {static_cast<uint8_t>(fBigEndian ? 'M' : 'I'), static_cast<uint8_t>(fBigEndian ? 'M' : 'I')};
  Put16(header + 2, fVersion);
  Put32(header + 4, Int64ToDWordChecked(start + 8));
  Stream.WriteBuffer(header, 8);

  // A negative or too large page number selects the whole document. A single page is written with
  // no successor, as a complete TIFF of its own.
  const bool all = page < 0 || page >= PageCount();
  const int32_t first = all ? 0 : page, last = all ? PageCount() - 1 : page;
  int64_t position = start + 8;
  int64_t end = position;
  int32_t lastPercent = -1;
  for (int32_t i = first; i <= last; ++i) {
    TEntryList& list = *fPages[static_cast<size_t>(i)];
    SortList(list);
    int64_t nextSlot = 0;
    end = WriteDirectory(Stream, list, position, nextSlot);
    if (i < last) {
      // The next directory starts on a word boundary after this page's data.
      PadEven(Stream, end);
      uint8_t next[4];
      // Pages are linked afterwards: WriteDirectory leaves the next offset zero, and it is filled
      // in here once the page's data is written and the next start is known. The last page keeps
      // its zero, which ends the chain.
      Put32(next, Int64ToDWordChecked(end));
      Stream.SetPosition(nextSlot);
      Stream.WriteBuffer(next, 4);
      position = end;
    }
    if (all && fOnProgress) FireProgressIfChanged(this, vcl::MulDiv(i, 100, PageCount()), lastPercent, fOnProgress);
  }
  if (PageCount() == 0) {
    // No directory: the header's offset points at an empty one.
    const uint8_t empty[6] = {};
    Stream.WriteBuffer(empty, 6);
    end = position + 6;
  }
  // Each directory is written after its data, and linking pages seeks back as well, so the stream
  // has to be moved to the true end for whatever the caller appends.
  Stream.SetPosition(end);
  if (page == -1 && fOnFinishWork) fOnFinishWork(this);
}

// Puts the directory at Position and its data behind it, and returns the position after the data.
// With three entries at 8, the directory takes 2 + 36 + 4 bytes, the data starts at 50, and
// NextSlot is 46. The data goes out first because the entries need its final offsets; nested
// directories come back here through WriteEntryData.
int64_t TBLTIFFHandler::WriteDirectory(vcl::TStream& Stream, TEntryList& List, int64_t Position,
                                       int64_t& NextSlot) {
  SortList(List);
  bool hasStrips = false, hasJPEG = false;
  for (const TEntry& e : List) {
    if (Code(e) == 273) hasStrips = true;
    if (Code(e) == 513 && e.Kind == ekOffsets) hasJPEG = true;
  }
  // An interchange-format JPEG without strips gets a StripOffsets entry
  // that points at its scan, in its sorted place, for readers that only
  // know strips.
  const bool synthetic = hasJPEG && !hasStrips;
  // The extra entry must be counted before anything is written, as the directory's size decides
  // where the data begins.
  const size_t count = List.size() + (synthetic ? 1 : 0);
  if (count > 0xFFFF) throw EBLException("Too many tags in a TIFF directory");
  std::vector<std::array<uint8_t, 12>> slots;
  slots.reserve(count);
  size_t syntheticSlot = SIZE_MAX;
  int64_t data = Position + 2 + 12 * static_cast<int64_t>(count) + 4;
  int64_t jpegAt = -1;
  const TEntry* jpeg = nullptr;
  for (const TEntry& e : List) {
    // Placed before the first tag above 273, which keeps the written directory in ascending order.
    // The slot is only reserved here, because its value depends on where the JPEG stream ends up.
    if (synthetic && syntheticSlot == SIZE_MAX && Code(e) > 273) {
      syntheticSlot = slots.size();
      slots.push_back({});
    }
    std::array<uint8_t, 12> slot;
    std::memcpy(slot.data(), e.Raw, 12);
    // Works on a copy of the raw bytes: the file offset goes into the slot while the entry keeps
    // its slot index, so the same pages can be written any number of times.
    WriteEntryData(Stream, e, slot.data(), data, jpegAt);
    if (Code(e) == 513 && e.Kind == ekOffsets && jpeg == nullptr) jpeg = &e;
    slots.push_back(slot);
  }
  if (synthetic) {
    if (syntheticSlot == SIZE_MAX) {
      syntheticSlot = slots.size();
      slots.push_back({});
    }
    int64_t sos = 0;
    const std::vector<uint32_t> blocks = ElementIndices(*jpeg);
    if (!blocks.empty() && blocks[0] < fBuffers.size()) {
      const std::vector<uint8_t>& block = fBuffers[blocks[0]].Data;
      sos = static_cast<int64_t>(block.size());
      // Looks for FF DA, the JPEG start-of-scan marker, in the first block. If the stream was
      // written at 1000 and the marker is its byte 600, StripOffsets becomes 1600. Without a
      // marker the offset falls at the end of the block.
      for (size_t k = 0; k + 1 < block.size(); ++k)
        if (block[k] == 0xFF && block[k + 1] == 0xDA) {
          sos = static_cast<int64_t>(k);
          break;
        }
    }
    uint8_t* slot = slots[syntheticSlot].data();
    Put16(slot, 273);
    Put16(slot + 2, 4);
    Put32(slot + 4, 1);
    Put32(slot + 8, Int64ToDWordChecked(jpegAt + sos));
  }
  // Zero-filled so that the last four bytes, the next offset, mark the end of the chain until
  // WriteStream overwrites them.
  std::vector<uint8_t> directory(2 + 12 * count + 4, 0);
  Put16(directory.data(), static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) std::memcpy(directory.data() + 2 + 12 * i, slots[i].data(), 12);
  Stream.SetPosition(Position);
  Stream.WriteBuffer(directory.data(), static_cast<int64_t>(directory.size()));
  NextSlot = Position + 2 + 12 * static_cast<int64_t>(count);
  return data;
}

// Writes what an entry refers to at DataPos, moves DataPos past it and puts the resulting offset
// in Slot. Inline values need nothing, since Slot already holds them. JPEGAt is set only by tag
// 513, for the StripOffsets entry that WriteDirectory may add.
void TBLTIFFHandler::WriteEntryData(vcl::TStream& Stream, const TEntry& E, uint8_t* Slot, int64_t& DataPos,
                                    int64_t& JPEGAt) {
  // One position goes straight into the slot. Several become an array of 32-bit offsets written
  // after the data they point to, so three strips are followed by a 12-byte array, with a pad byte
  // before it if needed.
  auto writeArray = [&](const std::vector<uint32_t>& Positions) {
    if (Positions.size() == 1) {
      Put32(Slot + 8, Int64ToDWordChecked(Positions[0]));
      return;
    }
    std::vector<uint8_t> array(Positions.size() * 4);
    for (size_t k = 0; k < Positions.size(); ++k) Put32(array.data() + 4 * k, Positions[k]);
    PadEven(Stream, DataPos);
    Stream.SetPosition(DataPos);
    Stream.WriteBuffer(array.data(), static_cast<int64_t>(array.size()));
    Put32(Slot + 8, Int64ToDWordChecked(DataPos));
    DataPos += static_cast<int64_t>(array.size());
  };
  switch (E.Kind) {
    case ekInline: return;
    case ekBlock: {
      const uint32_t index = Value(E);
      const std::vector<uint8_t>* block = index < fBuffers.size() ? &fBuffers[index].Data : nullptr;
      PadEven(Stream, DataPos);
      Stream.SetPosition(DataPos);
      if (block != nullptr && !block->empty()) Stream.WriteBuffer(block->data(), static_cast<int64_t>(block->size()));
      Put32(Slot + 8, Int64ToDWordChecked(DataPos));
      DataPos += block != nullptr ? static_cast<int64_t>(block->size()) : 0;
      return;
    }
    case ekOffsets: {
      // Strips follow one another without alignment.
      std::vector<uint32_t> positions;
      for (uint32_t index : ElementIndices(E)) {
        // Recorded even for an empty or missing block, so that offsets and byte counts still match
        // index for index.
        positions.push_back(Int64ToDWordChecked(DataPos));
        if (index >= fBuffers.size() || fBuffers[index].Data.empty()) continue;
        const std::vector<uint8_t>& block = fBuffers[index].Data;
        Stream.SetPosition(DataPos);
        Stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
        DataPos += static_cast<int64_t>(block.size());
      }
      if (positions.empty()) positions.push_back(Int64ToDWordChecked(DataPos));
      if (Code(E) == 513) JPEGAt = positions[0];
      Put16(Slot + 2, 4);
      Put32(Slot + 4, static_cast<uint32_t>(positions.size()));
      writeArray(positions);
      return;
    }
    case ekSubDir: {
      std::vector<uint32_t> positions;
      for (uint32_t index : ElementIndices(E)) {
        TEntryList* list = index < fBuffers.size() ? fBuffers[index].List.get() : nullptr;
        // A slot without a list is passed over, and the count written below is that of the
        // directories actually stored.
        if (list == nullptr) continue;
        PadEven(Stream, DataPos);
        positions.push_back(Int64ToDWordChecked(DataPos));
        int64_t nextSlot = 0;
        // The nested directory and all its data are laid down here, so the next one starts after
        // both. Its next offset stays zero, as nested directories are reached through the array
        // and not through a chain.
        DataPos = WriteDirectory(Stream, *list, DataPos, nextSlot);
      }
      // Keeps the entry well-formed when there is nothing to point to. On loading, an offset below
      // 8 is refused and the entry is dropped.
      if (positions.empty()) positions.push_back(0);
      Put32(Slot + 4, static_cast<uint32_t>(positions.size()));
      writeArray(positions);
      return;
    }
  }
}

// ---- Images as pages ----------------------------------------------------------------

bool TBLTIFFHandler::InsertPageAsStream(vcl::TStream& Stream, int32_t pageIndex) {
  // The image is decoded and encoded again as a TIFF in memory, and that TIFF is merged like any
  // other. A failure in either step returns before this handler's pages are touched.
  TPelmoraIO io;
  if (!io.LoadFromStream(Stream, 0)) return false;
  // A JPEG stays JPEG inside the TIFF.
  if (io.Params().FileType() == kFileTypeJPEG) io.Params().SetTIFF_Compression(ioTIFF_JPEG);
  vcl::TMemoryStream tiff;
  io.SaveToStreamTIFF(tiff);
  if (io.Aborting()) return false;
  // Saving leaves the position at the end of the stream, so it has to go back to the start before
  // the header can be read.
  tiff.SetPosition(0);
  return InsertTIFFStream(tiff, pageIndex);
}

bool TBLTIFFHandler::InsertPageAsFile(const std::string& FileName, int32_t pageIndex) {
  if (!IsExistingFile(FileName)) return false;
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return InsertPageAsStream(stream, pageIndex);
}

bool TBLTIFFHandler::InsertPageAsImage(TBLViewLink* View, int32_t pageIndex) {
  if (View == nullptr) throw EBLException("Unknown image type");
  return InsertPageAsImage(View->ViewBitmap(), pageIndex);
}

bool TBLTIFFHandler::InsertPageAsImage(TPelmoraIO* IO, int32_t pageIndex) {
  if (IO == nullptr) throw EBLException("Unknown image type");
  return InsertPageAsImage(IO->BLBitmap(), pageIndex);
}

// The overloads for a view and for an I/O object end here, so a null bitmap behind either raises
// the same exception as a null argument. The bitmap is written as a TIFF and merged through
// InsertTIFFStream.
bool TBLTIFFHandler::InsertPageAsImage(TBLBitmap* Bitmap, int32_t pageIndex) {
  if (Bitmap == nullptr) throw EBLException("Unknown image type");
  vcl::TMemoryStream tiff;
  if (!Bitmap->Write(tiff, kFileTypeTIFF, nullptr)) return false;
  tiff.SetPosition(0);
  return InsertTIFFStream(tiff, pageIndex);
}

bool TBLTIFFHandler::GetPageBitmap(TBLBitmap* Dest, int32_t Page) {
  if (Dest == nullptr) throw EBLException("Invalid Destination");
  vcl::TMemoryStream tiff;
  // Written as a TIFF of one page, so the decoder does not need to be told which page to take. A
  // page number outside the document makes WriteStream write all pages.
  WriteStream(tiff, Page);
  tiff.SetPosition(0);
  return Dest->LoadFromStream(tiff, kFileTypeTIFF);
}

bool TBLTIFFHandler::GetPageBitmap(vcl::TBitmap* Dest, int32_t Page) {
  if (Dest == nullptr) throw EBLException("Invalid Destination");
  TBLBitmap bitmap;
  if (!GetPageBitmap(&bitmap, Page)) return false;
  bitmap.CopyToTBitmap(Dest, false);
  return true;
}

// ---- Pages --------------------------------------------------------------------------

int32_t TBLTIFFHandler::InsertPage(int32_t pageIndex) {
  // A negative index, or one at or past the end, appends. The index actually used is returned, and
  // callers need that one and not the one they passed.
  if (pageIndex < 0 || pageIndex >= PageCount()) pageIndex = PageCount();
  fPages.insert(fPages.begin() + pageIndex, std::make_unique<TEntryList>());
  return pageIndex;
}

int32_t TBLTIFFHandler::InsertPage(int32_t pageIndex, TBLTIFFHandler& sourceHandler, int32_t sourcePage) {
  const int32_t index = InsertPage(pageIndex);
  // A page of this handler moved up when the new one went before it.
  if (&sourceHandler == this && sourcePage >= index) ++sourcePage;
  // With pages 0 to 2, copying page 1 to index 0 turns the source into page 2 before this loop
  // runs. CopyTag replaces entries of the same code, so of duplicates in the source the last
  // remains. It copies nothing between unlike byte orders, which leaves the new page empty.
  for (int32_t i = 0; i < sourceHandler.GetTagsCount(sourcePage); ++i) CopyTag(sourcePage, i, sourceHandler, index);
  return index;
}

void TBLTIFFHandler::DeletePage(int32_t pageIndex) {
  TEntryList* page = Page(pageIndex);
  if (page == nullptr) return;
  // The page owns only its entries; their blocks live in fBuffers and would stay there until Clear
  // if the page were erased alone.
  ClearList(*page);
  fPages.erase(fPages.begin() + pageIndex);
}

void TBLTIFFHandler::ExchangePage(int32_t Index1, int32_t Index2) {
  if (Page(Index1) == nullptr || Page(Index2) == nullptr) return;
  std::swap(fPages[static_cast<size_t>(Index1)], fPages[static_cast<size_t>(Index2)]);
}

void TBLTIFFHandler::MovePage(int32_t CurIndex, int32_t NewIndex) {
  if (Page(CurIndex) == nullptr || Page(NewIndex) == nullptr || CurIndex == NewIndex) return;
  // NewIndex is the place in the finished order, as the page is taken out before it is put back:
  // moving 0 to 2 in A B C gives B C A. Only the list pointer moves, so entries and blocks stay
  // where they are.
  std::unique_ptr<TEntryList> page = std::move(fPages[static_cast<size_t>(CurIndex)]);
  fPages.erase(fPages.begin() + CurIndex);
  fPages.insert(fPages.begin() + NewIndex, std::move(page));
}

// ---- Tags ---------------------------------------------------------------------------

int32_t TBLTIFFHandler::GetTagsCount(int32_t pageIndex) const {
  const TEntryList* page = Page(pageIndex);
  return page != nullptr ? static_cast<int32_t>(page->size()) : 0;
}

int32_t TBLTIFFHandler::FindTag(int32_t pageIndex, uint16_t tagCode) const {
  const TEntryList* page = Page(pageIndex);
  if (page == nullptr) return -1;
  for (size_t i = 0; i < page->size(); ++i)
    if (Code((*page)[i]) == tagCode) return static_cast<int32_t>(i);
  return -1;
}

int32_t TBLTIFFHandler::GetTagCode(int32_t pageIndex, int32_t tagIndex) const {
  const TEntry* e = EntryAt(pageIndex, tagIndex);
  return e != nullptr ? Code(*e) : -1;
}

// Types above 13 are reported as ttUnknown, which the value getters answer with 0 or an empty
// value.
TBLTagType TBLTIFFHandler::GetTagType(int32_t pageIndex, int32_t tagIndex) const {
  const TEntry* e = EntryAt(pageIndex, tagIndex);
  return e != nullptr && Type(*e) <= 13 ? static_cast<TBLTagType>(Type(*e)) : ttUnknown;
}

int64_t TBLTIFFHandler::GetTagLength(int32_t pageIndex, int32_t tagIndex) const {
  const TEntry* e = EntryAt(pageIndex, tagIndex);
  return e != nullptr ? Count(*e) : 0;
}

int64_t TBLTIFFHandler::GetTagLengthInBytes(int32_t pageIndex, int32_t tagIndex) const {
  const TEntry* e = EntryAt(pageIndex, tagIndex);
  return e != nullptr ? DataLength(*e) : 0;
}

// The pointer leads into the handler's own storage and holds until the tag or its page changes.
// The bytes are in the file's byte order. For offsets and directory tags they are slot indices,
// not positions in a file.
const void* TBLTIFFHandler::GetValueRAW(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const {
  const TEntry* e = EntryAt(pageIndex, tagIndex);
  if (e == nullptr || arrayIndex < 0) return nullptr;
  int64_t length = 0;
  const uint8_t* data = DataOf(*e, length);
  // At least 1, so that a type without a known size is addressed byte by byte and the range check
  // below still advances with arrayIndex.
  const int64_t unit = std::max(TIFFFieldTypeSize(Type(*e)), 1);
  if (data == nullptr || (int64_t{arrayIndex} + 1) * unit > length) return nullptr;
  return data + arrayIndex * unit;
}

// Signed types are narrowed first so that their sign carries over: the SSHORT bytes for 65535 give
// -1. LONG shares the 32-bit signed result, so values above 2147483647 come back negative.
// Rational and floating types give 0 here and are read with GetFloat.
int32_t TBLTIFFHandler::GetInteger(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const {
  const auto* p = static_cast<const uint8_t*>(GetValueRAW(pageIndex, tagIndex, arrayIndex));
  if (p == nullptr) return 0;
  switch (GetTagType(pageIndex, tagIndex)) {
    case ttByte:
    case ttAscii:
    case ttUndefined: return p[0];
    case ttSByte: return static_cast<int8_t>(p[0]);
    case ttShort: return Get16(p);
    case ttSShort: return static_cast<int16_t>(Get16(p));
    case ttLong:
    case ttSLong: return static_cast<int32_t>(Get32(p));
    default: return 0;
  }
}

double TBLTIFFHandler::GetFloat(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const {
  const auto* p = static_cast<const uint8_t*>(GetValueRAW(pageIndex, tagIndex, arrayIndex));
  if (p == nullptr) return 0;
  switch (GetTagType(pageIndex, tagIndex)) {
    case ttRational: {
      const uint32_t d = Get32(p + 4);
      // A zero denominator is taken as 1, so 72/0 reads as 72 instead of an infinity.
      return static_cast<double>(Get32(p)) / (d == 0 ? 1 : d);
    }
    case ttSRational: {
      const int32_t d = static_cast<int32_t>(Get32(p + 4));
      return static_cast<double>(static_cast<int32_t>(Get32(p))) / (d == 0 ? 1 : d);
    }
    case ttFloat: {
      // The bits are put together in the file's byte order first and then copied into the float,
      // which avoids reading a float through a pointer to unaligned bytes.
      const uint32_t bits = Get32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case ttDouble: {
      const uint64_t bits = fBigEndian ? GetBE64(p) : GetLE64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default: return 0;
  }
}

std::string TBLTIFFHandler::GetString(int32_t pageIndex, int32_t tagIndex) const {
  const TEntry* e = EntryAt(pageIndex, tagIndex);
  if (e == nullptr) return {};
  int64_t length = 0;
  const uint8_t* data = DataOf(*e, length);
  if (data == nullptr) return {};
  std::string s(reinterpret_cast<const char*>(data), static_cast<size_t>(std::min<int64_t>(Count(*e), length)));
  // Zeros inside stay; the trailing ones go.
  const size_t end = s.find_last_not_of('\0');
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

// The tag's type decides what the variant holds: text, a double or an integer. Text comes back
// whole, whatever arrayIndex says, and an element out of range gives 0, not an empty value.
TBLTagValue TBLTIFFHandler::GetValue(int32_t pageIndex, int32_t tagIndex, int32_t arrayIndex) const {
  switch (GetTagType(pageIndex, tagIndex)) {
    case ttAscii: return GetString(pageIndex, tagIndex);
    case ttRational:
    case ttSRational:
    case ttFloat:
    case ttDouble: return GetFloat(pageIndex, tagIndex, arrayIndex);
    case ttByte:
    case ttShort:
    case ttLong:
    case ttSByte:
    case ttUndefined:
    case ttSShort:
    case ttSLong: return int64_t{GetInteger(pageIndex, tagIndex, arrayIndex)};
    default: return std::monostate{};
  }
}

void TBLTIFFHandler::SetValue(int32_t pageIndex, uint16_t tagCode, TBLTagType tagType, const TBLTagValue& value) {
  TEntryList* page = Page(pageIndex);
  if (page == nullptr) return;
  // In such entries the value is an index into fBuffers. A number set from outside would be taken
  // for a slot, and writing or deleting the tag would then touch another entry's data.
  if (IsOffsetsCode(tagCode) || IsSubDirCode(tagCode))
    throw EBLException("Tag " + std::to_string(tagCode) + " is kept by the TIFF handler and cannot be set");
  uint8_t buf[8] = {};
  std::string text;
  const uint8_t* data = buf;
  int64_t length = TIFFFieldTypeSize(tagType);
  uint32_t count = 1;
  switch (tagType) {
    case ttByte:
    case ttSByte: buf[0] = static_cast<uint8_t>(VariantInteger(value)); break;
    case ttAscii:
      text = VariantText(value);
      // TIFF counts the closing zero as part of the text: "abc" has count 4 and stays inline,
      // "abcd" has count 5 and moves to a block.
      text.push_back('\0');
      data = reinterpret_cast<const uint8_t*>(text.data());
      length = static_cast<int64_t>(text.size());
      break;
    case ttUndefined:
      // Text gives its bytes, a number one byte.
      if (const auto* s = std::get_if<std::string>(&value)) {
        text = *s;
        data = reinterpret_cast<const uint8_t*>(text.data());
        length = static_cast<int64_t>(text.size());
      } else {
        buf[0] = static_cast<uint8_t>(VariantInteger(value));
      }
      break;
    case ttShort:
    case ttSShort: Put16(buf, static_cast<uint16_t>(VariantInteger(value))); break;
    case ttLong:
    case ttLongOffset:
    case ttSLong: Put32(buf, static_cast<uint32_t>(VariantInteger(value))); break;
    case ttRational:
    case ttSRational: {
      // Stored in ten-thousandths: 72.5 becomes 725000/10000, and 0.33333 is cut to 3333/10000.
      // Clamping keeps the numerator in 32 bits, so an unsigned rational ends at 429496.7295 and a
      // negative one becomes 0.
      const double v = VariantFloat(value) * 10000;
      const double limit = tagType == ttRational ? 4294967295.0 : 2147483647.0;
      const double low = tagType == ttRational ? 0.0 : -2147483648.0;
      const int64_t n = std::isfinite(v) ? vcl::Trunc(std::clamp(v, low, limit)) : 0;
      Put32(buf, static_cast<uint32_t>(n));
      Put32(buf + 4, 10000);
      break;
    }
    case ttFloat: {
      const float f = static_cast<float>(VariantFloat(value));
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      Put32(buf, bits);
      break;
    }
    case ttDouble: {
      const double d = VariantFloat(value);
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      // The halves are swapped here and each half is ordered by Put32, so together the eight bytes
      // follow the handler's byte order, as GetFloat expects.
      if (fBigEndian) {
        Put32(buf, static_cast<uint32_t>(bits >> 32));
        Put32(buf + 4, static_cast<uint32_t>(bits));
      } else {
        Put32(buf, static_cast<uint32_t>(bits));
        Put32(buf + 4, static_cast<uint32_t>(bits >> 32));
      }
      break;
    }
    default: throw EBLException("Unknown tag type " + std::to_string(static_cast<int>(tagType)));
  }
  // For text and undefined data the count is the number of bytes. The other types store exactly
  // one value here; arrays go through SetValueRAW.
  if (tagType == ttAscii || tagType == ttUndefined) count = static_cast<uint32_t>(length);
  ReplaceEntry(*page, tagCode, MakeEntry(tagCode, tagType, count, data, length));
}

void TBLTIFFHandler::SetValueRAW(int32_t pageIndex, uint16_t tagCode, TBLTagType tagType, int32_t dataNum,
                                 const void* buffer) {
  TEntryList* page = Page(pageIndex);
  if (page == nullptr) return;
  if (IsOffsetsCode(tagCode) || IsSubDirCode(tagCode))
    throw EBLException("Tag " + std::to_string(tagCode) + " is kept by the TIFF handler and cannot be set");
  const int64_t unit = tagType >= ttByte && tagType <= ttLongOffset ? TIFFFieldTypeSize(tagType) : 0;
  if (unit == 0) throw EBLException("Unknown tag type " + std::to_string(static_cast<int>(tagType)));
  // The product is formed in 64 bits, as unit is int64_t, so the limit is tested on the true
  // length. The buffer is copied as it is and must therefore already be in the handler's byte
  // order.
  if (dataNum < 0 || dataNum * unit > INT32_MAX) throw EBLException("Invalid tag length");
  ReplaceEntry(*page, tagCode,
               MakeEntry(tagCode, tagType, static_cast<uint32_t>(dataNum), static_cast<const uint8_t*>(buffer),
                         dataNum * unit));
}

void TBLTIFFHandler::DeleteTag(int32_t pageIndex, int32_t tagIndex) {
  TEntryList* page = Page(pageIndex);
  if (EntryAt(pageIndex, tagIndex) == nullptr) return;
  DeleteEntry(*page, static_cast<size_t>(tagIndex));
}

void TBLTIFFHandler::ChangeTagCode(int32_t pageIndex, int32_t tagIndex, uint16_t newCode) {
  if (EntryAt(pageIndex, tagIndex) == nullptr) return;
  TEntry& e = (*Page(pageIndex))[static_cast<size_t>(tagIndex)];
  // Refuses without an exception: strips and nested directories are bound to their codes, and an
  // ordinary value renamed to such a code would have no blocks behind it.
  if (e.Kind == ekOffsets || e.Kind == ekSubDir || IsOffsetsCode(newCode) || IsSubDirCode(newCode)) return;
  // Changed in place, so the tag index stays the same and the page may be out of order until it is
  // written, when the list is sorted.
  Put16(e.Raw, newCode);
}

void TBLTIFFHandler::CopyTag(int32_t srcPageIndex, int32_t srcTagIndex, TBLTIFFHandler& source,
                             int32_t dstPageIndex) {
  const TEntry* src = source.EntryAt(srcPageIndex, srcTagIndex);
  TEntryList* dst = Page(dstPageIndex);
  // Raw bytes are copied without conversion, so a source of the other byte order is passed over
  // silently and the target keeps what it had.
  if (src == nullptr || dst == nullptr || source.fBigEndian != fBigEndian) return;
  // The copy is made before the old entry goes: source and target may be
  // one entry.
  const TEntry copy = CopyEntry(*src, source);
  ReplaceEntry(*dst, Code(copy), copy);
}

std::string TBLTIFFHandler::GetTagDescription(int32_t pageIndex, int32_t tagIndex) const {
  const int32_t code = GetTagCode(pageIndex, tagIndex);
  // An index out of range gives code -1, which no 16-bit code in the table equals, so it too ends
  // as "Unknown".
  for (const TTagName& t : kTagNames)
    if (t.Code == code) return t.Name;
  return "Unknown";
}

void TBLTIFFHandler::SaveTagToFile(int32_t pageIndex, int32_t tagIndex, const std::string& fileName) {
  const TEntry* found = EntryAt(pageIndex, tagIndex);
  if (found == nullptr) return;
  const TEntry e = *found;
  // Created only once the tag is known to exist, so a wrong index does not leave an empty file or
  // overwrite an existing one.
  vcl::TFileStream file(fileName, vcl::fmCreate);
  switch (e.Kind) {
    case ekOffsets:
      // The strips follow one another without offsets or gaps; for tag 513 this gives the embedded
      // JPEG stream as a file of its own.
      for (uint32_t index : ElementIndices(e))
        if (index < fBuffers.size() && !fBuffers[index].Data.empty())
          file.WriteBuffer(fBuffers[index].Data.data(), static_cast<int64_t>(fBuffers[index].Data.size()));
      break;
    case ekSubDir: {
      int64_t position = 0;
      for (uint32_t index : ElementIndices(e)) {
        TEntryList* list = index < fBuffers.size() ? fBuffers[index].List.get() : nullptr;
        if (list == nullptr) continue;
        PadEven(file, position);
        int64_t nextSlot = 0;
        // Directories are stored without a TIFF header, and their offsets count from the start of
        // this file. The position returned is where the next one goes, after evening.
        position = WriteDirectory(file, *list, position, nextSlot);
      }
      break;
    }
    default: {
      int64_t length = 0;
      const uint8_t* data = DataOf(e, length);
      if (data != nullptr && length > 0) file.WriteBuffer(data, length);
      break;
    }
  }
}

// ---- EXIF injection -----------------------------------------------------------------

bool InjectEXIFIntoTIFF(vcl::TStream* InStream, vcl::TStream* OutStream, const std::string& InFileName,
                        const std::string& OutFileName, int32_t PageIndex, TIOParams& Params) {
  // The tags of the main directory that carry EXIF data, and the EXIF and
  // GPS directories with theirs.
  static constexpr uint16_t kTags[] = {271,   272,   306,   274,   282,   283,   296,   305,
                                       315,   318,   531,   319,   529,   532,   33432, 18246,
                                       40091, 40092, 40093, 40094, 40095, 34665, 34853};
  // The EXIF data is built as a small TIFF of its own, so a second handler can load it and its
  // tags can be copied with their nested directories.
  std::vector<uint8_t> block = BuildEXIFBlock(Params, false);
  TBLMemStream blockStream(block.data(), static_cast<int64_t>(block.size()));
  TBLTIFFHandler exif;
  if (!exif.ReadStream(blockStream)) return false;

  TBLTIFFHandler target;
  // Noted before the read moves it, because writing back into the same stream has to begin where
  // the TIFF began.
  const int64_t start = InStream != nullptr ? InStream->Position() : 0;
  if (!(InStream != nullptr ? target.ReadStream(*InStream) : target.ReadFile(InFileName))) return false;
  // CopyTag does nothing between unlike byte orders and the loop below would still count the tag
  // as copied, so a big-endian target is turned away here.
  if (PageIndex < 0 || PageIndex >= target.PageCount() || !target.LittleEndian()) return false;
  int32_t copied = 0;
  for (uint16_t tag : kTags) {
    const int32_t index = exif.FindTag(0, tag);
    if (index < 0) continue;
    // Replaces the target's tag of the same code; tags the EXIF block lacks keep the value the
    // target had. For 34665 and 34853 the whole nested directory comes along.
    target.CopyTag(0, index, exif, PageIndex);
    ++copied;
  }
  // Returns before any output is opened, so with nothing to inject the destination stays as it is.
  if (copied == 0) return false;
  if (OutStream != nullptr) {
    // Overwriting the input is possible because the target, strips included, is held in memory by
    // now and no longer reads from the stream.
    if (OutStream == InStream) OutStream->SetPosition(start);
    target.WriteStream(*OutStream, -1);
  } else {
    target.WriteFile(OutFileName, -1);
  }
  return true;
}

}  // namespace bl
