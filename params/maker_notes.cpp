/*
 * Parses, rebuilds and moves the maker-specific directory of tags that cameras embed in EXIF data.
 * Reading matches the note's first bytes against a table of signatures, which decides where the
 * directory starts, its byte order and what its offsets count from. The directory is then stored
 * in fData in one normal form, and Update() rebuilds the fIFD view from that buffer, so it must
 * run after fData or fLittleEndian changes. Writing goes the other way, from fIFD and fData back
 * to the maker's own layout with fresh offsets. The relocator reuses the reading pass to find
 * entries with out-of-line data and patches their offsets directly in the stream.
 */
#include "params/maker_notes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/defs.h"
#include "foundation/probe_io.h"

namespace bl {

namespace {

// Inclusive limit: a directory of 256 entries is read, one of 257 makes the whole parse fail.
constexpr int32_t kMaxEntries = 256;
// Exclusive limit, tested with >=, so the longest note that gets written is 65000 bytes.
constexpr int64_t kMaxWrittenLength = 65001;

// The signature is copied by length, not up to the first zero, because zero bytes inside it take
// part in the match and count towards where the header or directory starts.
TBLEXIFMakerNoteDeviceInfo Row(std::string_view Signature, TBLMakerNoteBase Base, TBLMakerNoteHeaderType Header,
                               TBLMakerNoteByteOrder Order) {
  TBLEXIFMakerNoteDeviceInfo r;
  r.signature.assign(Signature.data(), Signature.size());
  r.sigbypass = 0;
  r.base = Base;
  r.headerType = Header;
  r.byteOrder = Order;
  return r;
}

// Searched in this order: the first row whose signature agrees with the
// note on the bytes both have wins.
const std::vector<TBLEXIFMakerNoteDeviceInfo>& MakerTable() {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded and trailing zeros; a plain literal would end at the first
  // one. The first row's signature is therefore 12 bytes long, and its directory starts at offset
  // 12.
  static const std::vector<TBLEXIFMakerNoteDeviceInfo> table = {
      Row("SONY CAM \0\0\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF),
      Row("SONY DSC \0\0\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF),
      Row("Nikon\0\x02\x10\0\0"sv, blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader),
      Row("QVC\0\0\0"sv, blmnAbsolute, blmnNONE, blboBigEndian),
      Row("EPSON\0\x01\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF),
      Row("Nikon\0\x01\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF),
      Row("Panasonic\0\0\0"sv, blmnAbsolute, blmnNONE, blboFromEXIF),
      Row("FUJIFILM"sv, blmnTIFFHeader, blmnIFDOFFSET, blboLittleEndian),
      Row("LEICA\0\0\0"sv, blmnTIFFHeader, blmnNONE, blboFromEXIF),
      Row("OLYMP\0\x02\0"sv, blmnEXIFSegment, blmnNONE, blboFromEXIF),
      Row("Nikon\0\x02\x11\0\0"sv, blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader),
      Row("Nikon\0\x02\0\0\0"sv, blmnTIFFHeader, blmnTIFF, blboFromTIFFHeader),
  };
  return table;
}

// A note that fits no row is not an error here: it gets a default-constructed record, and the
// caller goes on parsing with that record's settings.
TBLEXIFMakerNoteDeviceInfo MatchMaker(const uint8_t* Data, size_t Length) {
  for (const TBLEXIFMakerNoteDeviceInfo& r : MakerTable()) {
    // Only the bytes both sides have are compared, which keeps memcmp inside a short note. A
    // 7-byte note can thus match a 10-byte signature on its first 7 bytes; the later bounds checks
    // then decide whether it can be parsed.
    const size_t n = std::min(Length, r.signature.size());
    if (std::memcmp(Data, r.signature.data(), n) == 0) return r;
  }
  return TBLEXIFMakerNoteDeviceInfo{};
}

uint16_t Rd16(const uint8_t* p, bool Little) { return Little ? GetLE16(p) : GetBE16(p); }
uint32_t Rd32(const uint8_t* p, bool Little) { return Little ? GetLE32(p) : GetBE32(p); }

void Wr16(uint8_t* p, uint16_t v, bool Little) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (Little ? 8 * i : 8 * (1 - i)));
}
void Wr32(uint8_t* p, uint32_t v, bool Little) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (Little ? 8 * i : 8 * (3 - i)));
}

// Reverses the values of Count items of a field type in place, so data
// stored in one byte order reads right in the other.
void SwapItems(uint8_t* p, int64_t Count, int32_t Type) {
  const int32_t size = TIFFFieldTypeSize(Type);
  // A RATIONAL is two 32-bit values; 1-byte types need nothing.
  const int32_t unit = (Type == 5 || Type == 10) ? 4 : size;
  // Returning here also keeps a unit of zero out of the division below.
  if (unit <= 1) return;
  // Two RATIONALs of 8 bytes each give 2 * 8 / 4 = 4 units, so numerators and denominators are
  // reversed separately and keep their places.
  const int64_t units = Count * size / unit;
  for (int64_t i = 0; i < units; ++i) std::reverse(p + i * unit, p + (i + 1) * unit);
}

// Where an entry's data starts inside the note, by how the maker counts
// offsets. H is where offsets of a TIFF-header note count from, within the
// note; the segment position is where the EXIF structure's offsets count
// from in the stream.
int64_t NotePosition(const TBLEXIFMakerNoteDeviceInfo& Info, uint32_t Value, int64_t S, int64_t H,
                     int64_t EXIFSegmentPos) {
  // S is the note's position in the stream. With S = 1000, an absolute value of 1200 gives 200;
  // with the EXIF segment at 12, the same value counted from there gives 212. The result may be
  // negative or past the note's end, so the caller has to check it.
  switch (Info.base) {
    case blmnTIFFHeader: return static_cast<int64_t>(Value) + H;
    case blmnEXIFSegment: return EXIFSegmentPos + static_cast<int64_t>(Value) - S;
    case blmnAbsolute:
    default: return static_cast<int64_t>(Value) - S;
  }
}

// The note-relative origin of TIFF-header offsets: the header when there
// is one, else the note's start (past the signature's zero bytes).
int64_t HeaderOrigin(const TBLEXIFMakerNoteDeviceInfo& Info) {
  // This must agree with the H that ReadFromStream computes, or written offsets would not read
  // back. With a 10-byte signature, a TIFF header and no bypass, the origin is 10.
  return Info.headerType == blmnTIFF ? static_cast<int64_t>(Info.signature.size()) + Info.sigbypass : Info.sigbypass;
}

}  // namespace

TBLTagsHandler::TBLTagsHandler()
    : fData(std::make_unique<vcl::TMemoryStream>()) {
  // Needs fData to exist already, since it points the reader at that stream and asks for its size.
  Update();
}

TBLTagsHandler::~TBLTagsHandler() = default;

void TBLTagsHandler::Clear() {
  fUnparsedData.clear();
  fEXIFMakerInfo = TBLEXIFMakerNoteDeviceInfo{};
  fData->Clear();
  fLittleEndian = true;
  Update();
}

// Makes a deep copy: the bytes go into this object's own stream and Update() builds the directory
// from them, so the two handlers share no buffer. A null source or self-assignment changes
// nothing, while an empty source empties this handler.
void TBLTagsHandler::Assign(const TBLTagsHandler* Source) {
  if (Source == nullptr || Source == this) return;
  fData->Clear();
  if (Source->fData->Size() > 0) {
    fData->WriteBuffer(Source->fData->Memory(), Source->fData->Size());
    fData->SetPosition(0);
  }
  fLittleEndian = Source->fLittleEndian;
  fUnparsedData = Source->fUnparsedData;
  fEXIFMakerInfo = Source->fEXIFMakerInfo;
  Update();
}

// Replaces the raw bytes only; the parsed directory and the maker record stay as they were. Null
// data or a length of zero or less leaves the raw bytes empty.
void TBLTagsHandler::SetUnparsedData(const void* Data, int32_t Length) {
  fUnparsedData.clear();
  if (Data != nullptr && Length > 0) {
    const auto* p = static_cast<const uint8_t*>(Data);
    fUnparsedData.assign(p, p + Length);
  }
}

// Keeps the note as raw bytes without parsing it, so the directory stays empty. The size is cut to
// what the stream still holds before allocating, and again to what Read delivered.
void TBLTagsHandler::ReadFromStreamUnparse(vcl::TStream& Stream, int32_t Size) {
  Clear();
  if (Size <= 0) return;
  const int64_t left = std::max<int64_t>(0, Stream.Size() - Stream.Position());
  std::vector<uint8_t> raw(static_cast<size_t>(std::min<int64_t>(Size, left)));
  raw.resize(static_cast<size_t>(Stream.Read(raw.data(), static_cast<int64_t>(raw.size()))));
  fUnparsedData = std::move(raw);
}

// Returns true once the directory itself is readable, even if single entries point outside the
// note. On failure after the bytes were read, ClearOnFail false keeps the raw bytes and any
// matched maker record, with an empty directory.
bool TBLTagsHandler::ReadFromStream(vcl::TStream& Stream, int32_t Size, bool LittleEndian, int64_t EXIFSegmentPos,
                                    bool ClearOnFail, const TBLMakerNoteAddTagFunc& AddTagFunc) {
  Clear();
  if (Size <= 1) return false;
  const int64_t S = Stream.Position();
  // A note said to run past the stream's end holds what is there.
  const int64_t left = std::max<int64_t>(0, Stream.Size() - S);
  std::vector<uint8_t> raw(static_cast<size_t>(std::min<int64_t>(Size, left)));
  raw.resize(static_cast<size_t>(Stream.Read(raw.data(), static_cast<int64_t>(raw.size()))));
  fUnparsedData = std::move(raw);
  const uint8_t* note = fUnparsedData.data();
  const int64_t size = static_cast<int64_t>(fUnparsedData.size());

  auto fail = [&]() {
    if (ClearOnFail)
      Clear();
    else
      Update();
    return false;
  };
  if (size <= 1) return fail();

  fEXIFMakerInfo = MatchMaker(note, static_cast<size_t>(size));
  TBLEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  const int64_t sigLen = static_cast<int64_t>(info.signature.size());
  // From here on e is the note-relative read position, which ends up at the directory's entry
  // count.
  int64_t e = sigLen + info.sigbypass;
  int64_t H = 0;

  // Every field is checked to lie inside the note before it is read.
  if (info.headerType == blmnTIFF) {
    if (e + 8 > size) return fail();
    std::copy(note + e, note + e + 8, info.TIFFHeader.begin());
    // Offsets count from the header's first byte, and the directory is read right after its 8
    // bytes. A 10-byte signature gives H = 10 and e = 18.
    H = e;
    e += 8;
  }
  bool little = LittleEndian;
  switch (info.byteOrder) {
    // Any header that does not begin with II is read as big-endian.
    case blboFromTIFFHeader: little = info.TIFFHeader[0] == 'I' && info.TIFFHeader[1] == 'I'; break;
    case blboLittleEndian: little = true; break;
    case blboBigEndian: little = false; break;
    case blboFromEXIF:
    default: little = LittleEndian; break;
  }
  if (info.headerType == blmnIFDOFFSET) {
    if (e + 4 > size) return fail();
    H = e - sigLen;
    // The stored value counts from the note's start, leaving out bypassed bytes. With an 8-byte
    // signature, e is 8 and a stored 12 gives 8 + 12 - 8 = 12, just past the 4-byte value.
    e = e + static_cast<int64_t>(Rd32(note + e, little)) - sigLen;
  }
  if (e < 0 || e + 2 > size) return fail();
  const int64_t N = Rd16(note + e, little);
  // Checking the full directory here lets the loop read each 12-byte entry without further tests.
  if (N > kMaxEntries || e + 2 + 12 * N > size) return fail();
  fLittleEndian = little;

  // The normalised directory: count and entries in host order, then the
  // out-of-line data copied after them.
  std::vector<uint8_t> out(static_cast<size_t>(2 + 12 * N));
  const uint16_t n16 = static_cast<uint16_t>(N);
  std::memcpy(out.data(), &n16, 2);
  for (int64_t i = 0; i < N; ++i) {
    const int64_t at = e + 2 + 12 * i;
    const uint8_t* p = note + at;
    // The callback gets the entry's stream position and its bytes as stored, before any offset is
    // judged. No failure exit follows, so it runs only for notes that parse.
    if (AddTagFunc) AddTagFunc(S + at, little, p);
    TTIFFIFDEntry entry;
    entry.Tag = Rd16(p, little);
    entry.DataType = Rd16(p + 2, little);
    entry.DataNum = static_cast<int32_t>(Rd32(p + 4, little));
    const int32_t typeSize = TIFFFieldTypeSize(entry.DataType);
    // Counts above the signed 32-bit range turn negative and are marked with -1, which sends them
    // to the rejecting branch below. The product is 64-bit, so it cannot wrap.
    const int64_t len = entry.DataNum < 0 ? -1 : static_cast<int64_t>(entry.DataNum) * typeSize;
    if (len >= 0 && len <= 4) {
      // Inline values stay as stored: the reader swaps them by type.
      std::memcpy(&entry.DataPos, p + 8, 4);
    } else {
      const int64_t pos = len < 0 ? -1 : NotePosition(info, Rd32(p + 8, little), S, H, EXIFSegmentPos);
      // Comparing len with size - pos avoids adding two untrusted numbers. An entry that fails
      // keeps its tag and type but has its count and position zeroed, so the other entries
      // survive.
      if (pos < 0 || pos > size || len > size - pos) {
        entry.DataNum = 0;
        entry.DataPos = 0;
      } else {
        // Positions now count from the start of fData. With two entries the directory takes 2 + 24
        // = 26 bytes, so the first data block lands at 26. The data keeps its stored byte order,
        // which fLittleEndian records.
        entry.DataPos = static_cast<uint32_t>(out.size());
        out.insert(out.end(), note + pos, note + pos + len);
      }
    }
    // The address is worked out afresh from out.data() because the insert above may have moved the
    // buffer.
    std::memcpy(out.data() + 2 + 12 * i, &entry.Tag, 2);
    std::memcpy(out.data() + 2 + 12 * i + 2, &entry.DataType, 2);
    std::memcpy(out.data() + 2 + 12 * i + 4, &entry.DataNum, 4);
    std::memcpy(out.data() + 2 + 12 * i + 8, &entry.DataPos, 4);
  }
  fData->Clear();
  fData->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
  fData->SetPosition(0);
  Update();
  return true;
}

// Returns the number of bytes written, or 0 when the note is refused. Absolute offsets are
// computed from the stream's current position, so the stream must already stand where the note
// will stay.
int32_t TBLTagsHandler::WriteToStream(vcl::TStream& Stream, int64_t EXIFSegmentPos) {
  const int64_t P = Stream.Position();
  const TBLEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  // The target order: the stored header's, or the one the maker's reader
  // will use for a note written into our little-endian EXIF.
  bool little = true;
  if (info.headerType == blmnTIFF)
    little = info.TIFFHeader[0] == 'I' && info.TIFFHeader[1] == 'I';
  else if (info.byteOrder == blboBigEndian)
    little = false;

  // Built in memory first, so that a note too long to keep leaves nothing
  // behind in the stream.
  std::vector<uint8_t> buf(info.signature.begin(), info.signature.end());
  buf.resize(buf.size() + static_cast<size_t>(std::max(info.sigbypass, 0)), 0);
  if (info.headerType == blmnTIFF) {
    std::array<uint8_t, 8> header = info.TIFFHeader;
    // The header's offset field names the directory, which follows directly: 8 when counted from
    // the header itself, otherwise its position in the stream or EXIF segment.
    int64_t field = 8;
    if (info.base == blmnAbsolute) field = static_cast<int64_t>(buf.size()) + P + 8;
    if (info.base == blmnEXIFSegment) field = static_cast<int64_t>(buf.size()) + P + 8 - EXIFSegmentPos;
    if (field < 0 || field > std::numeric_limits<uint32_t>::max()) return 0;
    Wr32(header.data() + 4, static_cast<uint32_t>(field), little);
    buf.insert(buf.end(), header.begin(), header.end());
  } else if (info.headerType == blmnIFDOFFSET) {
    uint8_t v[4];
    Wr32(v, static_cast<uint32_t>(info.signature.size() + 4), little);
    buf.insert(buf.end(), v, v + 4);
  }

  const TBLTIFFIFDReader& r = *fIFD;
  const int32_t N = r.NumTags;
  const int64_t dirAt = static_cast<int64_t>(buf.size());
  const int64_t H = HeaderOrigin(info);
  // Room for the count, the entries and 4 more bytes left at zero, the link that ends a TIFF
  // directory chain. Three entries take 2 + 36 + 4 = 42 bytes.
  buf.resize(static_cast<size_t>(dirAt + 2 + 12 * N + 4), 0);
  Wr16(buf.data() + dirAt, static_cast<uint16_t>(N), little);
  const auto* data = static_cast<const uint8_t*>(fData->Memory());
  const int64_t dataSize = fData->Size();
  for (int32_t i = 0; i < N; ++i) {
    TTIFFIFDEntry entry = r.IFD[static_cast<size_t>(i)];
    uint8_t* p = buf.data() + dirAt + 2 + 12 * i;
    const int64_t len = entry.DataNum < 0 ? -1 : static_cast<int64_t>(entry.DataNum) * TIFFFieldTypeSize(entry.DataType);
    Wr16(p, entry.Tag, little);
    Wr16(p + 2, entry.DataType, little);
    Wr32(p + 4, static_cast<uint32_t>(entry.DataNum), little);
    if (len >= 0 && len <= 4) {
      std::memcpy(p + 8, &entry.DataPos, 4);
      // Swapped by item, not as one 32-bit number: two SHORTs sharing the field must each be
      // reversed in place.
      if (little != fLittleEndian) SwapItems(p + 8, entry.DataNum, entry.DataType);
      continue;
    }
    // Pads so that each data block starts at an even offset within the note.
    if (buf.size() & 1) buf.push_back(0);
    const int64_t rel = static_cast<int64_t>(buf.size());
    const int64_t abs = P + rel;
    int64_t value;
    switch (info.base) {
      // With a 10-byte signature, an 8-byte header and one entry, the data starts at 18 + 2 + 12 +
      // 4 = 36. The stored value is 36 - 10 = 26, and reading adds the 10 back.
      case blmnTIFFHeader: value = rel - H; break;
      case blmnEXIFSegment: value = abs - EXIFSegmentPos; break;
      case blmnAbsolute:
      default: value = abs; break;
    }
    // Tested before the resize, so a huge count is refused instead of allocated.
    if (len < 0 || len >= kMaxWrittenLength || value < 0 || value > std::numeric_limits<uint32_t>::max()) {
      return 0;
    }
    buf.resize(static_cast<size_t>(rel + len), 0);
    // If the entry's range does not lie inside fData, the block stays zero-filled at its full
    // length. The swap works on the copy, leaving fData untouched.
    if (entry.DataPos <= static_cast<uint64_t>(dataSize) && len <= dataSize - entry.DataPos) {
      std::memcpy(buf.data() + rel, data + entry.DataPos, static_cast<size_t>(len));
      if (little != fLittleEndian) SwapItems(buf.data() + rel, entry.DataNum, entry.DataType);
    }
    // p may dangle by now, since padding and resizing can reallocate buf, so the entry's address
    // is computed again.
    Wr32(buf.data() + dirAt + 2 + 12 * i + 8, static_cast<uint32_t>(value), little);
    if (static_cast<int64_t>(buf.size()) >= kMaxWrittenLength) return 0;
  }
  if (buf.size() & 1) buf.push_back(0);
  if (static_cast<int64_t>(buf.size()) >= kMaxWrittenLength) return 0;
  Stream.WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
  return static_cast<int32_t>(buf.size());
}

// Rebuilds fIFD from scratch out of the normalised bytes in fData; edits made only in fIFD are
// lost. The reader holds a plain pointer to fData's stream, which this object owns.
void TBLTagsHandler::Update() {
  TBLTIFFIFDReader& r = *fIFD;
  r.Clear();
  r.Stream = fData.get();
  r.StreamBase = 0;
  r.IsBigTIFF = false;
  r.DataPosSize = 4;
  r.LittleEndian = fLittleEndian;
  const int64_t size = fData->Size();
  if (size < 2) return;
  const auto* p = static_cast<const uint8_t*>(fData->Memory());
  uint16_t n;
  std::memcpy(&n, p, 2);
  // The count is limited to entries that fit completely: 26 bytes hold (26 - 2) / 12 = 2, whatever
  // the stored count says.
  const int64_t N = std::min<int64_t>(n, (size - 2) / 12);
  r.IFD.resize(static_cast<size_t>(N));
  for (int64_t i = 0; i < N; ++i) {
    TTIFFIFDEntry& e = r.IFD[static_cast<size_t>(i)];
    const uint8_t* q = p + 2 + 12 * i;
    std::memcpy(&e.Tag, q, 2);
    std::memcpy(&e.DataType, q + 2, 2);
    std::memcpy(&e.DataNum, q + 4, 4);
    std::memcpy(&e.DataPos, q + 8, 4);
  }
  r.NumTags = static_cast<int32_t>(N);
}

// ---- Relocator ---------------------------------------------------------------

TBLTagsHandlerRelocator::TBLTagsHandlerRelocator(vcl::TStream& Stream, int64_t Position, int64_t Offset,
                                                 bool LittleEndian)
    : fStream(Stream), fPosition(Position), fOffset(Offset), fLittleEndian(LittleEndian) {}

// Adds fOffset to the absolute data offsets of the note at fPosition, rewriting the stream in
// place. Nothing is changed if the position is outside the stream, the note does not parse or its
// offsets are relative.
void TBLTagsHandlerRelocator::Relocate() {
  const int64_t size = fStream.Size();
  if (fPosition < 0 || fPosition >= size) return;
  // The note's length is unknown here: it is bounded by what is left.
  const int64_t left = std::min<int64_t>(size - fPosition, std::numeric_limits<int32_t>::max());
  struct Patch {
    int64_t position;
    bool little;
    uint8_t entry[12];
  };
  std::vector<Patch> patches;
  fStream.SetPosition(fPosition);
  // The parse serves to find the entries and the maker. Offsets that do not fit the note's present
  // position do no harm, because the callback sees the stored bytes, and the segment position of 0
  // does not affect what it receives.
  const bool ok = fTagsHandler.ReadFromStream(
      fStream, static_cast<int32_t>(left), fLittleEndian, 0, true,
      [&](int64_t EntryPosition, bool Little, const uint8_t* Entry) {
        const int64_t count = Rd32(Entry + 4, Little);
        // Values of up to 4 bytes sit in the entry itself; adding the offset to them would corrupt
        // data.
        if (count * TIFFFieldTypeSize(Rd16(Entry + 2, Little)) <= 4) return;
        Patch p{EntryPosition, Little, {}};
        std::memcpy(p.entry, Entry, 12);
        patches.push_back(p);
      });
  // Only offsets counted from the stream's start move with the note;
  // header- and segment-relative ones stay right as they are.
  if (!ok || fTagsHandler.EXIFMakerInfo().base != blmnAbsolute) return;
  for (Patch& p : patches) {
    const int64_t value = static_cast<int64_t>(Rd32(p.entry + 8, p.little)) + fOffset;
    // A result that does not fit 32 bits leaves that entry as it was, and the rest are still
    // patched. With an offset of 500, a stored 1200 becomes 1700.
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) continue;
    Wr32(p.entry + 8, static_cast<uint32_t>(value), p.little);
    fStream.SetPosition(p.position);
    fStream.WriteBuffer(p.entry, 12);
  }
}

}  // namespace bl
