/*
 * Reads and writes TIFF directories, both classic ones with 12-byte entries and BigTIFF ones with
 * 20-byte entries. Reading parses the header, follows the directory chain under bounds checks and
 * loads the entries of one directory; values are then fetched by tag, from the entry itself or
 * from the stream at its offset. A reader needs its stream, base, byte order and BigTIFF settings
 * before it loads, since the walk and the later fetches use them. Writing puts long values into
 * the stream first and gathers entries in Items that hold a short value or an offset.
 */
#include "params/tiff_ifd.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "foundation/text_helpers.h"
#include "params/stream_byte_order.h"
#include "params/tiff_stream.h"
#include "platform/rtl/unicode.h"

namespace bl {

// Bytes per value of a field type. 0 marks a type outside the list: the reading side then finds no
// value, while WriteArrayOfByte and WriteStream count it as one byte.
int32_t TIFFFieldTypeSize(int32_t Type) {
  switch (Type) {
    case 1: case 2: case 6: case 7: case 14: case 15: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

namespace {

// ReadRawDataAsStream copies values below this many bytes to memory and longer ones to a temporary
// file.
constexpr int64_t kMemoryStreamLimit = 1048576;

// count x size, or -1 when the count is negative or the product does not
// fit: such an entry has no usable value.
int64_t ByteLength(int64_t Count, int32_t Size) {
  if (Count < 0 || Size <= 0) return -1;
  // Dividing the limit keeps the test itself from overflowing.
  if (Count > std::numeric_limits<int64_t>::max() / Size) return -1;
  return Count * Size;
}

// Where an entry's value lies: in the entry's own value field, or at an
// offset that must lie wholly inside the stream.
struct TValueLocation {
  bool Valid = false;
  bool Inline = false;
  int64_t Position = 0;  // absolute, when not inline
  int64_t Length = 0;    // bytes
  uint8_t Field[8] = {};  // the value field as stored, when inline
};

bool ReadAt(vcl::TStream& Stream, int64_t Position, void* Buffer, int64_t Count) {
  if (Stream.Seek(Position, vcl::soBeginning) != Position) return false;
  return ReadExact(Stream, Buffer, Count);
}

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

// One value's bytes as raw bits in host order, swapped by type when the
// structure is big-endian.
int64_t DecodeItem(const uint8_t* p, int32_t Type, bool LittleEndian) {
  switch (Type) {
    case 3:
    case 8: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      // Widened without a sign, as raw bits: a stored -1 of type 8 comes back as 65535, and a
      // caller who wants the sign must narrow the result to 16 bits. The 32-bit types below behave
      // the same way.
      return LittleEndian ? v : Swap16(v);
    }
    case 4: case 9: case 11: case 13: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return LittleEndian ? v : Swap32(v);
    }
    case 5:
    case 10: {
      // Numerator and denominator are two separate 32-bit values.
      uint32_t num, den;
      std::memcpy(&num, p, 4);
      std::memcpy(&den, p + 4, 4);
      if (!LittleEndian) {
        num = Swap32(num);
        den = Swap32(den);
      }
      // The numerator takes the low half and the denominator the high half, the layout that
      // ReadRational and ReadURational split again: 1/2 becomes 0x0000000200000001.
      return static_cast<int64_t>((static_cast<uint64_t>(den) << 32) | num);
    }
    case 12: case 16: case 17: case 18: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<int64_t>(LittleEndian ? v : Swap64(v));
    }
    case 1: case 2: case 6: case 7: case 14: case 15: return p[0];
    default: return 0;
  }
}

// The value's length alone decides between entry and offset: with a DataPosSize of 4, two shorts
// take 4 bytes and are inline, three take 6 and need an offset. The result stays invalid for a bad
// index, an unknown type, a negative count or a range that leaves the stream. The functions that
// fetch values rely on this check and do not repeat it.
TValueLocation Locate(const TBLTIFFIFDReader& R, int32_t TagIndex) {
  TValueLocation loc;
  if (R.Stream == nullptr || TagIndex < 0 || TagIndex >= R.NumTags) return loc;
  int64_t count;
  uint64_t pos;
  uint16_t type;
  if (R.IsBigTIFF) {
    if (static_cast<size_t>(TagIndex) >= R.BigIFD.size()) return loc;
    const TTIFFBigIFDEntry& e = R.BigIFD[static_cast<size_t>(TagIndex)];
    count = e.DataNum;
    pos = e.DataPos;
    type = e.DataType;
    // For an inline value LoadEntries left these bytes in stored order, so the copy gives them
    // back unchanged. For an offset the copy goes unused.
    std::memcpy(loc.Field, &e.DataPos, 8);
  } else {
    if (static_cast<size_t>(TagIndex) >= R.IFD.size()) return loc;
    const TTIFFIFDEntry& e = R.IFD[static_cast<size_t>(TagIndex)];
    count = e.DataNum;
    pos = e.DataPos;
    type = e.DataType;
    std::memcpy(loc.Field, &e.DataPos, 4);
  }
  loc.Length = ByteLength(count, TIFFFieldTypeSize(type));
  if (loc.Length < 0) return loc;
  if (loc.Length <= R.DataPosSize) {
    loc.Inline = true;
    loc.Valid = true;
    return loc;
  }
  // The whole value must lie inside the stream, measured from the base.
  const int64_t size = R.Stream->Size();
  if (R.StreamBase < 0 || R.StreamBase > size) return loc;
  // Compared as unsigned before the cast, so an offset with its top bit set cannot turn negative
  // and start cannot pass size.
  if (pos > static_cast<uint64_t>(size - R.StreamBase)) return loc;
  const int64_t start = R.StreamBase + static_cast<int64_t>(pos);
  // A subtraction, because start + Length could overflow with a huge count.
  if (loc.Length > size - start) return loc;
  loc.Position = start;
  loc.Valid = true;
  return loc;
}

// The value's bytes as stored; False when it does not lie inside.
bool ReadValueBytes(const TBLTIFFIFDReader& R, int32_t TagIndex, std::vector<uint8_t>& Out) {
  Out.clear();
  const TValueLocation loc = Locate(R, TagIndex);
  if (!loc.Valid) return false;
  if (loc.Inline) {
    Out.assign(loc.Field, loc.Field + loc.Length);
    return true;
  }
  // Locate has measured the length against the stream, so a wild count cannot ask for more memory
  // than the stream has bytes.
  Out.resize(static_cast<size_t>(loc.Length));
  if (!ReadAt(*R.Stream, loc.Position, Out.data(), loc.Length)) {
    Out.clear();
    return false;
  }
  return true;
}

}  // namespace

// ---- Header ----------------------------------------------------------------

bool ParseTIFFHeaderFields(const uint8_t* Bytes, size_t Size, bool AllowBigTIFF, TTIFFHeaderFields& Header) {
  // Cleared first so that nothing remains of an earlier parse. The fields count only when the
  // result is True, since byte order and version are filled in before the later checks.
  Header = TTIFFHeaderFields();
  if (Bytes == nullptr || Size < 8) return false;
  if (Bytes[0] == 'I' && Bytes[1] == 'I')
    Header.LittleEndian = true;
  else if (Bytes[0] == 'M' && Bytes[1] == 'M')
    Header.LittleEndian = false;
  else
    return false;
  const bool le = Header.LittleEndian;
  Header.Version = le ? GetLE16(Bytes + 2) : GetBE16(Bytes + 2);
  // With another version, or without AllowBigTIFF, the classic fields are read and the number is
  // not judged here: the caller must look at Version.
  if (AllowBigTIFF && Header.Version == 43) {
    if (Size < 16) return false;
    if ((le ? GetLE16(Bytes + 4) : GetBE16(Bytes + 4)) != 8 || (le ? GetLE16(Bytes + 6) : GetBE16(Bytes + 6)) != 0)
      return false;
    const uint64_t offset = le ? GetLE64(Bytes + 8) : GetBE64(Bytes + 8);
    // FirstIFD is signed, and a larger offset would come out negative.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    Header.BigTIFF = true;
    Header.FirstIFD = static_cast<int64_t>(offset);
    Header.Length = 16;
    return true;
  }
  Header.FirstIFD = le ? GetLE32(Bytes + 4) : GetBE32(Bytes + 4);
  return true;
}

bool ReadTIFFHeaderFields(vcl::TStream& Stream, bool AllowBigTIFF, TTIFFHeaderFields& Header) {
  Header = TTIFFHeaderFields();
  uint8_t b[16];
  if (!ReadExact(Stream, b, 8)) return false;
  // The BigTIFF fields only when the first eight bytes ask for them.
  const bool big = AllowBigTIFF && ParseTIFFHeaderFields(b, 8, false, Header) && Header.Version == 43;
  // The first parse has already filled Header, so a stream that ends inside the longer header must
  // clear it again.
  if (big && !ReadExact(Stream, b + 8, 8)) {
    Header = TTIFFHeaderFields();
    return false;
  }
  // Parsed once more from the start, now with the number of bytes really read.
  return ParseTIFFHeaderFields(b, big ? 16 : 8, AllowBigTIFF, Header);
}

// ---- Directory chain -------------------------------------------------------

int32_t WalkTIFFDirectoryChain(vcl::TStream& Stream, int64_t StreamBase, bool LittleEndian, bool IsBigTIFF,
                               int64_t Offset,
                               const std::function<bool(int32_t Index, const TTIFFChainDirectory& Directory)>& Visit) {
  // Offsets in the chain count from StreamBase, while pos, EntriesAt and LinkAt are absolute. One
  // pass reads a count, checks that the entries fit, reads the link behind them and calls Visit
  // before moving on. The result is the number of directories passed, so one at which Visit
  // returned False is not in it.
  const int64_t size = Stream.Size();
  const bool big = IsBigTIFF;
  // Sizes of the count, an entry and the link. A classic directory at absolute position 8 with 3
  // entries has them at 10 and its link at 10 + 3 * 12 = 46.
  const int64_t countSize = big ? 8 : 2, entrySize = big ? 20 : 12, offsetSize = big ? 8 : 4;
  int32_t counted = 0;
  // Every offset met, so that no chain, not even one of empty
  // directories, is walked twice.
  std::unordered_set<int64_t> visited{Offset};

  // StreamBase + Value when it lies before the stream's end, else -1.
  auto absolute = [&](int64_t Value) -> int64_t {
    if (Value < 0 || StreamBase < 0 || Value >= size - StreamBase) return -1;
    return StreamBase + Value;
  };
  // The next-directory offset stored at Position: -1 when the field is
  // not there or the value is negative. A field cut by the end counts the
  // bytes that are there.
  auto readNext = [&](int64_t Position) -> int64_t {
    if (Position < 0 || Position >= size) return -1;
    uint8_t b[8] = {};
    // If two bytes are left of a 4-byte little-endian link, say 0x10 and 0x01, the zeros already
    // in b complete it to 0x0110, which is 272.
    const int64_t avail = std::min<int64_t>(offsetSize, size - Position);
    if (!ReadAt(Stream, Position, b, avail)) return -1;
    if (big) {
      const uint64_t v = LittleEndian ? GetLE64(b) : GetBE64(b);
      return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
    }
    return LittleEndian ? GetLE32(b) : GetBE32(b);
  };
  // A usable next offset: not seen before, past the header, inside.
  auto acceptNext = [&](int64_t Next) -> bool {
    // The 0 that closes a chain is refused here as well, so a normal end needs no test of its own.
    if (Next < 8 || absolute(Next) < 0) return false;
    // insert both records the offset and tells whether it is new, so a chain that points back to
    // an earlier directory ends here.
    return visited.insert(Next).second;
  };

  int64_t offset = Offset;
  for (;;) {
    const int64_t pos = absolute(offset);
    // Stays 0 when the directory lies outside the stream or its count cannot be read, so these
    // cases share the branch for empty directories.
    uint64_t count = 0;
    if (pos >= 0) {
      uint8_t b[8] = {};
      if (pos + countSize <= size && ReadAt(Stream, pos, b, countSize)) {
        if (big)
          count = LittleEndian ? GetLE64(b) : GetBE64(b);
        else
          count = LittleEndian ? GetLE16(b) : GetBE16(b);
      }
    }
    if (count == 0 || count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      // An empty directory is not counted; the chain goes on past it.
      const int64_t next = pos < 0 ? -1 : readNext(pos + countSize);
      if (!acceptNext(next)) break;
      offset = next;
      continue;
    }
    TTIFFChainDirectory directory;
    directory.Offset = offset;
    directory.EntriesAt = pos + countSize;
    // Entries that run past the stream's end end the walk uncounted.
    if (static_cast<uint64_t>(size - directory.EntriesAt) / static_cast<uint64_t>(entrySize) < count) break;
    // The division above has shown that the entries fit in the stream, so neither the cast nor the
    // product for LinkAt can overflow.
    directory.EntryCount = static_cast<int64_t>(count);
    directory.LinkAt = directory.EntriesAt + directory.EntryCount * entrySize;
    directory.Next = readNext(directory.LinkAt);
    if (Visit && !Visit(counted, directory)) break;
    // A directory whose link cannot be read has been visited but is not counted. A link of 0 can
    // be read, so the last directory of a complete chain is counted first and then refused by
    // acceptNext.
    if (directory.Next < 0) break;
    if (counted == std::numeric_limits<int32_t>::max()) break;
    ++counted;
    if (!acceptNext(directory.Next)) break;
    offset = directory.Next;
  }
  return counted;
}

// ---- Reader --------------------------------------------------------------

void TBLTIFFIFDReader::Clear() {
  // Drops the entries but keeps the stream, base and format settings, so the reader can load
  // another directory from the same source.
  IFD.clear();
  BigIFD.clear();
  NumTags = 0;
}

// Both readers then use the same stream. That works because a value read seeks to its own place
// first and does not depend on where the other reader left the position.
void TBLTIFFIFDReader::Assign(const TBLTIFFIFDReader& Source) {
  if (&Source == this) return;
  LittleEndian = Source.LittleEndian;
  Stream = Source.Stream;
  StreamBase = Source.StreamBase;
  IsBigTIFF = Source.IsBigTIFF;
  DataPosSize = Source.DataPosSize;
  IFD = Source.IFD;
  BigIFD = Source.BigIFD;
  NumTags = Source.NumTags;
}

// The walk numbers non-empty directories from 0, so ImageIndex 1 means the second one that has
// entries. ImageCount is set even when the wanted directory is not found and the result is False.
bool TBLTIFFIFDReader::ReadIFD(int32_t ImageIndex, int64_t Offset, int32_t& ImageCount) {
  Clear();
  ImageCount = 0;
  if (Stream == nullptr) return false;
  bool loaded = false;
  ImageCount = WalkTIFFDirectoryChain(*Stream, StreamBase, LittleEndian, IsBigTIFF, Offset,
                                      [&](int32_t Index, const TTIFFChainDirectory& Directory) {
                                        if (Index != ImageIndex) return true;
                                        loaded = LoadEntries(Directory);
                                        // True lets the walk go on after loading, so that
                                        // ImageCount covers the rest of the chain too; a failed
                                        // load stops it.
                                        return loaded;
                                      });
  return loaded;
}

bool TBLTIFFIFDReader::ReadIFDAt(int64_t Offset) {
  Clear();
  if (Stream == nullptr) return false;
  bool loaded = false;
  WalkTIFFDirectoryChain(*Stream, StreamBase, LittleEndian, IsBigTIFF, Offset,
                         [&](int32_t, const TTIFFChainDirectory& Directory) {
                           // The walk passes over an empty directory to the next: that one was not asked for.
                           loaded = Directory.Offset == Offset && LoadEntries(Directory);
                           // One visit settles the answer, so the rest of the chain is not
                           // followed.
                           return false;
                         });
  return loaded;
}

// NumTags is set last, after a Clear at the start, so a load that fails leaves a reader without
// tags. Stream must not be null here; both callers test it first.
bool TBLTIFFIFDReader::LoadEntries(const TTIFFChainDirectory& Directory) {
  Clear();
  const bool big = IsBigTIFF;
  const int64_t entrySize = big ? 20 : 12;
  // The walk has checked that the entries lie inside the stream.
  if (Directory.EntryCount > std::numeric_limits<int32_t>::max()) return false;
  const int64_t length = Directory.EntryCount * entrySize;
  // The table is read in one piece, 36 bytes for three classic entries, and taken apart in memory.
  std::vector<uint8_t> raw(static_cast<size_t>(length));
  if (!ReadAt(*Stream, Directory.EntriesAt, raw.data(), length)) return false;
  const size_t n = static_cast<size_t>(Directory.EntryCount);
  auto u16 = [&](const uint8_t* p) { return LittleEndian ? GetLE16(p) : GetBE16(p); };
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + i * static_cast<size_t>(entrySize);
    const uint16_t tag = u16(p), type = u16(p + 2);
    if (big) {
      TTIFFBigIFDEntry e;
      e.Tag = tag;
      e.DataType = type;
      // A count with its top bit set turns negative, and ByteLength then reports that the entry
      // has no usable value.
      e.DataNum = static_cast<int64_t>(LittleEndian ? GetLE64(p + 4) : GetBE64(p + 4));
      // Inline values stay as stored: GetItem swaps them value by value.
      const int64_t len = ByteLength(e.DataNum, TIFFFieldTypeSize(type));
      // This limit of 8, and the 4 for classic entries below, must agree with DataPosSize, by
      // which Locate later makes the same choice. If they differed, stored bytes would be taken
      // for an offset or the other way round.
      if (len >= 0 && len <= 8)
        std::memcpy(&e.DataPos, p + 12, 8);
      else
        e.DataPos = LittleEndian ? GetLE64(p + 12) : GetBE64(p + 12);
      BigIFD.push_back(e);
    } else {
      TTIFFIFDEntry e;
      e.Tag = tag;
      e.DataType = type;
      e.DataNum = static_cast<int32_t>(LittleEndian ? GetLE32(p + 4) : GetBE32(p + 4));
      const int64_t len = ByteLength(e.DataNum, TIFFFieldTypeSize(type));
      // Two big-endian shorts 1 and 2 are stored as 00 01 00 02. Swapping the four bytes as one
      // number would put the 2 first, so an inline value is copied as it is.
      if (len >= 0 && len <= 4)
        std::memcpy(&e.DataPos, p + 8, 4);
      else
        e.DataPos = LittleEndian ? GetLE32(p + 8) : GetBE32(p + 8);
      IFD.push_back(e);
    }
  }
  NumTags = static_cast<int32_t>(n);
  return true;
}

// Returns an index for the methods that take TagIndex, or -1. The scan does not rely on sorted
// entries, and of two entries with the same tag the first one wins.
int32_t TBLTIFFIFDReader::FindTAG(uint16_t TagID) const {
  for (int32_t i = 0; i < NumTags; ++i) {
    const uint16_t tag = IsBigTIFF ? BigIFD[static_cast<size_t>(i)].Tag : IFD[static_cast<size_t>(i)].Tag;
    if (tag == TagID) return i;
  }
  return -1;
}

// An index outside the directory counts as 0 values, so the -1 of FindTAG may be passed on. A
// negative count is returned as it stands, and callers that compare an index with it then find
// nothing.
int64_t TBLTIFFIFDReader::GetDataNum(int32_t TagIndex) const {
  if (TagIndex < 0 || TagIndex >= NumTags) return 0;
  return IsBigTIFF ? BigIFD[static_cast<size_t>(TagIndex)].DataNum : IFD[static_cast<size_t>(TagIndex)].DataNum;
}

int32_t TBLTIFFIFDReader::GetDataType(int32_t TagIndex) const {
  if (TagIndex < 0 || TagIndex >= NumTags) return 0;
  return IsBigTIFF ? BigIFD[static_cast<size_t>(TagIndex)].DataType : IFD[static_cast<size_t>(TagIndex)].DataType;
}

// For an inline value this is the content of the value field taken as a number, not an offset. The
// length compared with DataPosSize tells which of the two it is.
int64_t TBLTIFFIFDReader::GetDataPos(int32_t TagIndex) const {
  if (TagIndex < 0 || TagIndex >= NumTags) return 0;
  return IsBigTIFF ? static_cast<int64_t>(BigIFD[static_cast<size_t>(TagIndex)].DataPos)
                   : IFD[static_cast<size_t>(TagIndex)].DataPos;
}

// An unknown type has no size to multiply by, so with a count of 0 or more it too reports the
// largest length.
int64_t TBLTIFFIFDReader::GetDataLengthInBytes(int32_t TagIndex) const {
  const int64_t len = ByteLength(GetDataNum(TagIndex), TIFFFieldTypeSize(GetDataType(TagIndex)));
  // A count that cannot be multiplied out is as long as anything can be.
  if (len < 0) return GetDataNum(TagIndex) < 0 ? 0 : std::numeric_limits<int64_t>::max();
  return len;
}

// Locates the entry again on each call and reads a single value. For a whole array
// ReadArrayIntegers is the better choice, as it reads the bytes once. A result of 0 may be a
// stored 0, a bad index or a failed read.
int64_t TBLTIFFIFDReader::GetItem(int32_t TagIndex, int64_t DataIndex) const {
  if (DataIndex < 0 || DataIndex >= GetDataNum(TagIndex)) return 0;
  const int32_t type = GetDataType(TagIndex);
  const int32_t size = TIFFFieldTypeSize(type);
  if (size == 0) return 0;
  const TValueLocation loc = Locate(*this, TagIndex);
  if (!loc.Valid) return 0;
  uint8_t b[8] = {};
  if (loc.Inline) {
    // The index was checked against the count and the whole value fits in Field, so this stays
    // inside it: the second short lies at byte 2.
    std::memcpy(b, loc.Field + DataIndex * size, static_cast<size_t>(size));
  } else if (!ReadAt(*Stream, loc.Position + DataIndex * size, b, size)) {
    return 0;
  }
  return DecodeItem(b, type, LittleEndian);
}

int64_t TBLTIFFIFDReader::ReadInteger(uint16_t TagID, int64_t Idx, int64_t Def) const {
  const int32_t t = FindTAG(TagID);
  // A value the entry does not hold is as absent as a missing tag: a
  // SubjectArea of three values must not read a fourth of 0.
  if (t < 0 || Idx < 0 || Idx >= GetDataNum(t)) return Def;
  const int32_t type = GetDataType(t);
  // A rational is divided and cut towards zero, so 7/2 gives 3. GetItem alone would return both
  // halves packed in one number.
  if (type == 5 || type == 10) return static_cast<int64_t>(ReadRational(TagID, Idx, 0));
  return GetItem(t, Idx);
}

double TBLTIFFIFDReader::ReadRational(uint16_t TagID, int64_t Idx, double Default) const {
  const int32_t t = FindTAG(TagID);
  if (t < 0 || Idx < 0 || Idx >= GetDataNum(t)) return Default;
  const uint64_t v = static_cast<uint64_t>(GetItem(t, Idx));
  // The first cast keeps the low half and the second gives it a sign, so 0xFFFFFFFF becomes -1.
  const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(v));
  int32_t den = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
  // A zero denominator yields the numerator itself: 5/0 reads as 5.
  if (den == 0) den = 1;
  return static_cast<double>(num) / den;
}

// Works like ReadRational but takes both halves as unsigned, so 0xFFFFFFFF stays 4294967295. The
// caller chooses by the meaning of the tag, since the entry's type is not consulted.
double TBLTIFFIFDReader::ReadURational(uint16_t TagID, int64_t Idx, double Default) const {
  const int32_t t = FindTAG(TagID);
  if (t < 0 || Idx < 0 || Idx >= GetDataNum(t)) return Default;
  const uint64_t v = static_cast<uint64_t>(GetItem(t, Idx));
  const uint32_t num = static_cast<uint32_t>(v);
  uint32_t den = static_cast<uint32_t>(v >> 32);
  if (den == 0) den = 1;
  return static_cast<double>(num) / den;
}

std::vector<int64_t> TBLTIFFIFDReader::ReadArrayIntegers(uint16_t TagID) const {
  std::vector<int64_t> result;
  const int32_t t = FindTAG(TagID);
  if (t < 0) return result;
  const int32_t type = GetDataType(t);
  const int32_t size = TIFFFieldTypeSize(type);
  std::vector<uint8_t> bytes;
  // Read once and decode in memory: the count is bounded by the stream.
  if (size == 0 || !ReadValueBytes(*this, t, bytes)) return result;
  // Locate made the length by multiplying count and size, so this gives back the entry's count
  // without a remainder.
  const size_t n = bytes.size() / static_cast<size_t>(size);
  result.resize(n);
  // A rational stays packed here, numerator low and denominator high, unlike in ReadInteger, which
  // divides it.
  for (size_t i = 0; i < n; ++i) result[i] = DecodeItem(bytes.data() + i * static_cast<size_t>(size), type, LittleEndian);
  return result;
}

// A missing tag, an unreadable value and an empty value all give an empty array; FindTAG tells the
// first from the others.
std::vector<uint8_t> TBLTIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t TagID) const {
  std::vector<uint8_t> bytes;
  const int32_t t = FindTAG(TagID);
  if (t >= 0) ReadValueBytes(*this, t, bytes);
  return bytes;
}

// Returns nullptr when the tag is missing, its value does not lie inside the stream or a read
// fails on the way. Otherwise the caller owns a separate copy, positioned at its start, that no
// longer depends on the source stream.
std::unique_ptr<vcl::TStream> TBLTIFFIFDReader::ReadRawDataAsStream(uint16_t TagID) const {
  const int32_t t = FindTAG(TagID);
  if (t < 0) return nullptr;
  const TValueLocation loc = Locate(*this, t);
  if (!loc.Valid) return nullptr;
  std::unique_ptr<vcl::TStream> out;
  if (loc.Length < kMemoryStreamLimit)
    out = std::make_unique<vcl::TMemoryStream>();
  else
    out = TBLTemporaryFileStream::CreateTemporary("~bltrea");
  if (loc.Inline) {
    out->WriteBuffer(loc.Field, loc.Length);
  } else {
    // Copied in pieces so that a long value is not held in memory whole: 100000 bytes go as 65536
    // and then 34464.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(loc.Length, 65536)));
    int64_t left = loc.Length, pos = loc.Position;
    while (left > 0) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
      if (!ReadAt(*Stream, pos, chunk.data(), n)) return nullptr;
      out->WriteBuffer(chunk.data(), n);
      pos += n;
      left -= n;
    }
  }
  out->SetPosition(0);
  return out;
}

std::vector<uint8_t> TBLTIFFIFDReader::ReadRawData(uint16_t TagID, int64_t& Size) const {
  std::vector<uint8_t> bytes = ReadRawDataAsArrayOfByte(TagID);
  Size = static_cast<int64_t>(bytes.size());
  return bytes;
}

std::string TBLTIFFIFDReader::ReadString(uint16_t TagID, bool TruncToEZ) const {
  std::string s;
  const int32_t t = FindTAG(TagID);
  if (t < 0) return s;
  const int32_t type = GetDataType(t);
  const int32_t size = TIFFFieldTypeSize(type);
  std::vector<uint8_t> bytes;
  if (size == 0 || !ReadValueBytes(*this, t, bytes)) return s;
  // One character per value (its low byte, as the value is taken whole).
  const size_t n = bytes.size() / static_cast<size_t>(size);
  s.resize(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(DecodeItem(bytes.data() + i * static_cast<size_t>(size), type, LittleEndian) & 0xFF);
  // Without TruncToEZ the stored zeros stay in the text, the terminating one included. GetString
  // and GetMiniString below ask for it that way.
  if (TruncToEZ) {
    const size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::string TBLTIFFIFDReader::ReadWideString(uint16_t TagID) const {
  const int32_t t = FindTAG(TagID);
  if (t < 0) return {};
  std::vector<uint8_t> bytes;
  if (!ReadValueBytes(*this, t, bytes)) return {};
  const int64_t count = GetDataNum(t);
  // The count is taken as bytes: 6 gives (6 - 2) / 2 = 2 characters. Below 2 there is no room even
  // for the terminator, and the subtraction would go negative.
  if (count < 2) return {};
  // Low byte first whatever the structure's byte order; the last two bytes
  // are the terminating zero character.
  const size_t chars = std::min(static_cast<size_t>((count - 2) / 2), bytes.size() / 2);
  return vcl::Utf16LEBytesToUtf8(bytes.data(), chars * 2);
}

// ---- Writer --------------------------------------------------------------

namespace {

// Aligns to an even position and writes the data there; the position, or
// -1 when it cannot be written or lies beyond what a 32-bit offset holds.
int64_t WriteOutOfLine(vcl::TStream& Stream, const void* Data, int64_t Count, bool& Aborting) {
  int64_t pos;
  // A padding byte that cannot be written raises an exception; it is turned into Aborting here,
  // the way the writer's methods report failure.
  try {
    pos = StreamAlignWord(Stream);
  } catch (const vcl::EStreamError&) {
    Aborting = true;
    return -1;
  }
  // A negative position comes from a stream that cannot tell where it is. Past 0xFFFFFFFF the cast
  // to the entry's 32-bit field would cut the offset.
  if (pos < 0 || pos > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    Aborting = true;
    return -1;
  }
  SafeStreamWrite(Stream, Aborting, Data, Count);
  // Returned whatever Aborting says after the write, so an entry may be added although its data is
  // incomplete. Callers must look at Aborting before they use Items.
  return pos;
}

// A null list lets every tag pass, while an empty list lets none pass.
bool Listed(uint16_t Tag, const std::vector<int32_t>* List) {
  return List == nullptr || std::find(List->begin(), List->end(), static_cast<int32_t>(Tag)) != List->end();
}

// Keeps the bytes in memory order from the start of the field and leaves the rest zero: the text
// "AB" gives 0x00004241 on a little-endian host.
uint32_t PackInline(const void* Data, size_t Count) {
  uint32_t v = 0;
  std::memcpy(&v, Data, std::min<size_t>(Count, 4));
  return v;
}

}  // namespace

// The other Write methods end here. DataPos holds either the packed value or a stream offset, and
// the item does not record which: a reader works it out from type and count, so these must
// describe the data exactly.
void TBLTIFFIFDWriter::AddTag(uint16_t IdTag, uint16_t DataType, int32_t DataNum, uint32_t DataPos) {
  Items.push_back(TIFFTAG{IdTag, DataType, DataNum, DataPos});
}

// TIFF wants the entries in ascending tag order, while the Write methods append in the order they
// are called, so this belongs after the last of them. The stable sort keeps entries with equal
// tags in the order they were added.
void TBLTIFFIFDWriter::ReorderTags() {
  std::stable_sort(Items.begin(), Items.end(), [](const TIFFTAG& a, const TIFFTAG& b) { return a.IdTag < b.IdTag; });
}

void TBLTIFFIFDWriter::WriteSingleLong(uint16_t Tag, uint32_t Val) { AddTag(Tag, 4, 1, Val); }

void TBLTIFFIFDWriter::WriteSingleShort(uint16_t Tag, uint16_t Val, const std::vector<int32_t>* WriteIfInList) {
  if (Listed(Tag, WriteIfInList)) AddTag(Tag, 3, 1, Val);
}

void TBLTIFFIFDWriter::WriteSingleUndefined(uint16_t Tag, uint8_t Val, const std::vector<int32_t>* WriteIfInList) {
  if (Listed(Tag, WriteIfInList)) AddTag(Tag, 7, 1, Val);
}

void TBLTIFFIFDWriter::WriteSingleByte(uint16_t Tag, uint8_t Val) { AddTag(Tag, 1, 1, Val); }

// Only four bytes fit in the entry: a longer text is cut there, and the
// count says so, or a reader would take the packed bytes for an offset.
void TBLTIFFIFDWriter::WriteMiniString(uint16_t Tag, const std::string& S) {
  const size_t n = std::min<size_t>(S.size(), 4);
  AddTag(Tag, 2, static_cast<int32_t>(n), PackInline(S.data(), n));
}

void TBLTIFFIFDWriter::WriteMiniByteString(uint16_t Tag, const std::string& S) {
  const size_t n = std::min<size_t>(S.size(), 4);
  AddTag(Tag, 1, static_cast<int32_t>(n), PackInline(S.data(), n));
}

void TBLTIFFIFDWriter::WriteString(vcl::TStream& Stream, uint16_t Tag, const std::string& S, bool& Aborting) {
  if (S.empty()) return;
  if (S.size() <= 4) {
    WriteMiniString(Tag, S);
    return;
  }
  // The count includes the terminating zero, so the size plus 1 must still fit in int32_t.
  if (S.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    Aborting = true;
    return;
  }
  // c_str() supplies the zero that the + 1 writes out: "ABCDE" takes 6 bytes and gets a count of
  // 6.
  const int64_t pos = WriteOutOfLine(Stream, S.c_str(), static_cast<int64_t>(S.size()) + 1, Aborting);
  if (pos >= 0) AddTag(Tag, 2, static_cast<int32_t>(S.size() + 1), static_cast<uint32_t>(pos));
}

void TBLTIFFIFDWriter::WriteWideString(vcl::TStream& Stream, uint16_t Tag, const std::string& S, bool& Aborting) {
  if (S.empty()) return;
  std::vector<uint8_t> bytes = vcl::Utf8ToUtf16LEBytes(S);
  if (bytes.size() == 2) {
    // One UTF-16 unit and its terminator make exactly four bytes, so they fit in the entry.
    // PackInline leaves the upper two bytes zero, which is the terminator.
    AddTag(Tag, 1, 4, PackInline(bytes.data(), 2));
    return;
  }
  // The terminator that ReadWideString leaves out again: two characters take 4 + 2 = 6 bytes, and
  // the count is in bytes.
  bytes.push_back(0);
  bytes.push_back(0);
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    Aborting = true;
    return;
  }
  const int64_t pos = WriteOutOfLine(Stream, bytes.data(), static_cast<int64_t>(bytes.size()), Aborting);
  if (pos >= 0) AddTag(Tag, 1, static_cast<int32_t>(bytes.size()), static_cast<uint32_t>(pos));
}

void TBLTIFFIFDWriter::WriteSingleRational(vcl::TStream& Stream, uint16_t Tag, double Value, bool& Aborting,
                                           const std::vector<int32_t>* WriteIfInList) {
  if (!Listed(Tag, WriteIfInList)) return;
  WriteMultiRational(Stream, Tag, {Value}, Aborting);
}

void TBLTIFFIFDWriter::WriteMultiRational(vcl::TStream& Stream, uint16_t Tag, const std::vector<double>& Values,
                                          bool& Aborting) {
  // A rational takes 8 bytes, so this limit keeps the length in bytes within int32_t as well.
  if (Values.empty() || Values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 8)) return;
  std::vector<int32_t> words;
  words.reserve(Values.size() * 2);
  for (double v : Values) {
    int32_t num = 0, den = 1;
    FloatToFraction(num, den, v, 5e-9);
    words.push_back(num);
    words.push_back(den);
  }
  // Numerator and denominator alternate, the order in which DecodeItem reads them. Even one
  // rational is longer than the entry's four bytes, so there is no inline case; three values give
  // 6 words, 24 bytes and a count of 3.
  const int64_t pos = WriteOutOfLine(Stream, words.data(), static_cast<int64_t>(words.size()) * 4, Aborting);
  if (pos >= 0) AddTag(Tag, 5, static_cast<int32_t>(Values.size()), static_cast<uint32_t>(pos));
}

// Values of four bytes or less go in the entry: readers take them from there.
void TBLTIFFIFDWriter::WriteArrayOfByte(vcl::TStream& Stream, uint16_t Tag, uint16_t DataType,
                                        const std::vector<uint8_t>& Buffer, bool& Aborting) {
  if (Buffer.empty()) return;
  if (Buffer.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    Aborting = true;
    return;
  }
  // The length is worked out from the type as a reader does it, so that both sides agree on where
  // the value lies.
  const int64_t len = ByteLength(static_cast<int64_t>(Buffer.size()), std::max(TIFFFieldTypeSize(DataType), 1));
  if (len >= 0 && len <= 4) {
    AddTag(Tag, DataType, static_cast<int32_t>(Buffer.size()), PackInline(Buffer.data(), Buffer.size()));
    return;
  }
  const int64_t pos = WriteOutOfLine(Stream, Buffer.data(), static_cast<int64_t>(Buffer.size()), Aborting);
  if (pos >= 0) AddTag(Tag, DataType, static_cast<int32_t>(Buffer.size()), static_cast<uint32_t>(pos));
}

void TBLTIFFIFDWriter::WriteStream(vcl::TStream& Stream, uint16_t Tag, uint16_t DataType, vcl::TStream* InStream,
                                   bool& Aborting) {
  if (InStream == nullptr) return;
  const int64_t size = InStream->Size();
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) {
    Aborting = true;
    return;
  }
  // The whole of InStream is written, wherever it stood before; its position is not restored
  // afterwards.
  InStream->SetPosition(0);
  // An empty stream also ends up here and adds an entry with a count of 0, whereas
  // WriteArrayOfByte adds none for an empty buffer. The product cannot overflow, since size fits
  // in 32 bits.
  if (size * std::max(TIFFFieldTypeSize(DataType), 1) <= 4) {
    uint8_t b[4] = {};
    if (!ReadExact(*InStream, b, size)) {
      Aborting = true;
      return;
    }
    AddTag(Tag, DataType, static_cast<int32_t>(size), PackInline(b, static_cast<size_t>(size)));
    return;
  }
  // Called without data, just to align the stream and learn the offset; the pieces below must
  // follow directly, with no other write in between.
  const int64_t pos = WriteOutOfLine(Stream, nullptr, 0, Aborting);
  if (pos < 0) return;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(size, 65536)));
  int64_t left = size;
  while (left > 0 && !Aborting) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
    if (!ReadExact(*InStream, chunk.data(), n)) {
      Aborting = true;
      break;
    }
    SafeStreamWrite(Stream, Aborting, chunk.data(), n);
    left -= n;
  }
  AddTag(Tag, DataType, static_cast<int32_t>(size), static_cast<uint32_t>(pos));
}

void TBLTIFFIFDWriter::WriteMultiLongEx(vcl::TStream& Stream, uint16_t Tag, const uint32_t* Arr, int32_t ArrayLen,
                                        bool& Aborting) {
  if (Arr == nullptr || ArrayLen <= 0) return;
  // A single value fits in the entry; from two on, the field holds an offset instead.
  if (ArrayLen == 1) {
    AddTag(Tag, 4, 1, Arr[0]);
    return;
  }
  // Written straight from memory, so the values carry the host's byte order, as they do in
  // WriteMultiRational and WriteMultiShort. The directory around them must use the same order.
  const int64_t pos = WriteOutOfLine(Stream, Arr, static_cast<int64_t>(ArrayLen) * 4, Aborting);
  if (pos >= 0) AddTag(Tag, 4, ArrayLen, static_cast<uint32_t>(pos));
}

void TBLTIFFIFDWriter::WriteMultiShort(vcl::TStream& Stream, uint16_t Tag, const std::vector<uint16_t>& Vals,
                                       bool& Aborting) {
  if (Vals.empty() || Vals.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return;
  const int32_t n = static_cast<int32_t>(Vals.size());
  if (n <= 2) {
    // The first value goes in the low half, which comes first in memory on a little-endian host: 8
    // and 16 give 0x00100008.
    const uint32_t v = Vals[0] | (n == 2 ? static_cast<uint32_t>(Vals[1]) << 16 : 0u);
    AddTag(Tag, 3, n, v);
    return;
  }
  const int64_t pos = WriteOutOfLine(Stream, Vals.data(), static_cast<int64_t>(n) * 2, Aborting);
  if (pos >= 0) AddTag(Tag, 3, n, static_cast<uint32_t>(pos));
}

// ---- Getters by tag id ------------------------------------------------------

int64_t TBLTIFFTagGetters::GetInteger(uint16_t Tag) const { return fIFD->ReadInteger(Tag, 0, 0); }

// A missing tag or index gives 0, the same as a stored 0, so a caller who must tell them apart
// asks TagExists. The getters here use fIFD without testing it, so it must be set.
int64_t TBLTIFFTagGetters::GetIntegerIndexed(uint16_t Tag, int64_t Index) const {
  return fIFD->ReadInteger(Tag, Index, 0);
}

double TBLTIFFTagGetters::GetRational(uint16_t Tag, double Default) const {
  return fIFD->ReadRational(Tag, 0, Default);
}

double TBLTIFFTagGetters::GetRationalIndexed(uint16_t Tag, int64_t Index, double Default) const {
  return fIFD->ReadRational(Tag, Index, Default);
}

std::string TBLTIFFTagGetters::GetString(uint16_t Tag) const { return fIFD->ReadString(Tag, false); }

std::string TBLTIFFTagGetters::GetMiniString(uint16_t Tag) const { return fIFD->ReadString(Tag, false); }

std::vector<uint8_t> TBLTIFFTagGetters::GetRawData(uint16_t Tag) const { return fIFD->ReadRawDataAsArrayOfByte(Tag); }

std::vector<int64_t> TBLTIFFTagGetters::GetIntegerArray(uint16_t Tag) const { return fIFD->ReadArrayIntegers(Tag); }

int32_t TBLTIFFTagGetters::GetDataType(uint16_t Tag) const {
  const int32_t t = fIFD->FindTAG(Tag);
  return t < 0 ? 0 : fIFD->GetDataType(t);
}

int64_t TBLTIFFTagGetters::TagLength(uint16_t Tag) const {
  const int32_t t = fIFD->FindTAG(Tag);
  // The test is needed: for an index of -1 GetDataLengthInBytes gives the largest length, not 0.
  return t < 0 ? 0 : fIFD->GetDataLengthInBytes(t);
}

bool TBLTIFFTagGetters::TagExists(uint16_t Tag) const { return fIFD->FindTAG(Tag) >= 0; }

// ---- Tag reader ------------------------------------------------------------

TBLTIFTagsReader::TBLTIFTagsReader() = default;

TBLTIFTagsReader::~TBLTIFTagsReader() = default;

std::unique_ptr<TBLTIFTagsReader> TBLTIFTagsReader::CreateFromFile(const std::string& FileName, int32_t ImageIndex) {
  std::unique_ptr<TBLTIFTagsReader> r(new TBLTIFTagsReader());
  // fFileStream keeps the file open as long as the reader lives, and fStream points into it.
  // Values are fetched from the file on demand, so it cannot be closed after loading.
  r->fFileStream = std::make_unique<vcl::TFileStream>(FileName, vcl::fmOpenRead);
  r->fStream = r->fFileStream.get();
  ReadTIFFIFDAt(*r->fStream, r->fNumi, ImageIndex, *r->fIFD);
  return r;
}

std::unique_ptr<TBLTIFTagsReader> TBLTIFTagsReader::CreateFromStream(vcl::TStream& Stream, int32_t ImageIndex) {
  std::unique_ptr<TBLTIFTagsReader> r(new TBLTIFTagsReader());
  // Just the address is kept, so the caller's stream must outlive the reader.
  r->fStream = &Stream;
  ReadTIFFIFDAt(Stream, r->fNumi, ImageIndex, *r->fIFD);
  return r;
}

// Opens the directory whose offset is stored in IFDTag, with the same stream, base and byte order
// as TagReader. The stream is borrowed: if TagReader came from CreateFromFile it owns the file, so
// it must outlive the result.
std::unique_ptr<TBLTIFTagsReader> TBLTIFTagsReader::CreateFromIFD(const TBLTIFTagsReader& TagReader, uint16_t IFDTag) {
  std::unique_ptr<TBLTIFTagsReader> r(new TBLTIFTagsReader());
  r->fStream = TagReader.fStream;
  const TBLTIFFIFDReader& src = *TagReader.fIFD;
  TBLTIFFIFDReader& dst = *r->fIFD;
  dst.Stream = src.Stream;
  dst.LittleEndian = src.LittleEndian;
  dst.StreamBase = src.StreamBase;
  dst.IsBigTIFF = src.IsBigTIFF;
  dst.DataPosSize = src.DataPosSize;
  const int64_t offset = src.ReadInteger(IFDTag, 0, 0);
  // A missing tag reads as 0 and nothing is loaded. The caller still gets a reader, not nullptr,
  // and finds out through TagExists that the tags are absent.
  if (offset > 0) dst.ReadIFD(0, offset, r->fNumi);
  return r;
}

}  // namespace bl
