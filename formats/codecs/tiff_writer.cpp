// The TIFF writer: one directory with the image tags and the metadata
// tags, as a new file or a page inserted into a little-endian TIFF.
#include "formats/codecs/tiff.h"

#include <algorithm>
#include <array>
#include <vector>

#include "bitmap/icc.h"
#include "bitmap/quantizer.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "formats/codecs/tiff_internal.h"
#include "formats/codecs/tiff_writer_internal.h"
#include "params/annotations.h"
#include "params/maker_notes.h"
#include "params/metadata.h"
#include "params/stream_byte_order.h"
#include "params/tiff_ifd.h"

namespace bl {

namespace {

// A maker note needs its inside moved as well as its offset. The three directory tags below hold
// an offset in a single 4-byte value, which a length test alone would take for inline data, so
// RelocateIFD matches them by tag.
constexpr uint16_t kTagMakerNote = 37500;
constexpr uint16_t kTagExifIFD = 34665;
constexpr uint16_t kTagGpsIFD = 34853;
constexpr uint16_t kTagInteropIFD = 40965;
// Sub-directories nest three deep at most (IFD0, EXIF, interoperability);
// anything deeper is not ours.
constexpr int32_t kMaxIFDNesting = 4;

uint16_t Get16(const uint8_t* p, bool LittleEndian) {
  return LittleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t* p, bool LittleEndian) {
  uint32_t v = 0;
  // Byte i of the value sits at p[i] in little-endian data and at p[3 - i] in big-endian: 00 00 01
  // 00 read big-endian takes its 1 from p[2] and gives 256.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[LittleEndian ? i : 3 - i]) << (8 * i);
  return v;
}

void Put32(uint8_t* p, uint32_t v, bool LittleEndian) {
  for (int i = 0; i < 4; ++i) p[LittleEndian ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// A note whose offsets count from the EXIF structure's start was written
// with the data stream's start standing for it (we cannot know the final
// place yet), so its offsets move like absolute ones; the relocator moves
// only those it knows to be absolute.
void ShiftSegmentRelativeNote(vcl::TStream& Stream, int64_t Position, int64_t Delta, bool LittleEndian) {
  const int64_t size = Stream.Size();
  if (Position < 0 || Position >= size) return;
  struct TPatch {
    int64_t position;
    bool little;
    std::array<uint8_t, 12> entry;
  };
  // Entries are collected while the note is parsed and patched afterwards, because the note's
  // offset base is known only once ReadFromStream has finished.
  std::vector<TPatch> patches;
  TBLTagsHandler note;
  Stream.SetPosition(Position);
  const bool parsed = note.ReadFromStream(
      Stream, static_cast<int32_t>(std::min<int64_t>(size - Position, 65536)), LittleEndian, 0, true,
      [&](int64_t EntryPosition, bool Little, const uint8_t* Entry) {
        const int64_t count = Get32(Entry + 4, Little);
        // Values of up to 4 bytes sit in the entry itself and hold no offset: two SHORTs stay,
        // three SHORTs (6 bytes) lie elsewhere and are collected.
        if (count * TIFFFieldTypeSize(Get16(Entry + 2, Little)) <= 4) return;
        TPatch patch{EntryPosition, Little, {}};
        std::copy(Entry, Entry + 12, patch.entry.begin());
        patches.push_back(patch);
      });
  if (!parsed || note.EXIFMakerInfo().base != blmnEXIFSegment) return;
  for (TPatch& patch : patches) {
    const int64_t value = static_cast<int64_t>(Get32(&patch.entry[8], patch.little)) + Delta;
    // An offset that would leave the 32-bit range is left as it was; the other entries still move.
    if (value < 0 || value > 0xFFFFFFFFLL) continue;
    Put32(&patch.entry[8], static_cast<uint32_t>(value), patch.little);
    Stream.SetPosition(patch.position);
    Stream.WriteBuffer(patch.entry.data(), 12);
  }
}

void RelocateIFD(vcl::TStream& IFDStream, vcl::TStream& DataStream, bool LittleEndian, int64_t Delta,
                 int64_t IFDPosition, int32_t Depth) {
  // Walks one directory in IFDStream and adds Delta to the entries that hold offsets into
  // DataStream. The depth limit ends the recursion when directories point at one another.
  if (Depth > kMaxIFDNesting || IFDPosition < 0) return;
  const int64_t saved = IFDStream.Position();
  const int64_t size = IFDStream.Size();
  if (IFDPosition + 2 > size) return;
  IFDStream.SetPosition(IFDPosition);
  uint8_t countBytes[2];
  if (IFDStream.Read(countBytes, 2) != 2) {
    IFDStream.SetPosition(saved);
    return;
  }
  // The count read from the stream is cut to what fits: a count of 500 with 130 bytes left after
  // it gives 10 entries.
  const int64_t count = Get16(countBytes, LittleEndian);
  // Only whole entries inside the stream are touched.
  const int64_t entries = std::min<int64_t>(count, (size - IFDPosition - 2) / 12);
  for (int64_t i = 0; i < entries; ++i) {
    const int64_t at = IFDPosition + 2 + 12 * i;
    std::array<uint8_t, 12> e{};
    IFDStream.SetPosition(at);
    IFDStream.ReadBuffer(e.data(), 12);
    const uint16_t tag = Get16(&e[0], LittleEndian);
    const uint16_t type = Get16(&e[2], LittleEndian);
    const int64_t num = Get32(&e[4], LittleEndian);
    // This is the offset before the move. DataStream still lies at its old place, so the maker
    // note and sub-directories below are looked up with it, and Delta is added only when the entry
    // is written back.
    const uint32_t value = Get32(&e[8], LittleEndian);
    const int64_t length = num * TIFFFieldTypeSize(type);
    bool moved = false;
    if (tag == kTagMakerNote && length > 4) {
      // The maker note's own absolute offsets move with it.
      if (static_cast<int64_t>(value) < DataStream.Size()) {
        TBLTagsHandlerRelocator relocator(DataStream, value, Delta, LittleEndian);
        relocator.Relocate();
        ShiftSegmentRelativeNote(DataStream, value, Delta, LittleEndian);
      }
      moved = true;
    } else if (length > 4) {
      moved = true;
    } else if (tag == kTagExifIFD || tag == kTagGpsIFD || tag == kTagInteropIFD) {
      // The sub-directory and its values both lie in DataStream, whatever stream held the parent,
      // so DataStream is passed for both.
      RelocateIFD(DataStream, DataStream, LittleEndian, Delta, value, Depth + 1);
      moved = true;
    }
    if (!moved) continue;
    Put32(&e[8], Int64ToDWordChecked(static_cast<int64_t>(value) + Delta), LittleEndian);
    IFDStream.SetPosition(at + 8);
    IFDStream.WriteBuffer(&e[8], 4);
  }
  IFDStream.SetPosition(saved);
}

}  // namespace

// Delta is the place where offset 0 of DataStream will land. Call it before the data is appended,
// while offsets still index DataStream directly.
void RelocateIFDOffsets(vcl::TStream& IFDStream, vcl::TStream& DataStream, bool LittleEndian, int64_t Delta,
                        int64_t IFDPosition) {
  RelocateIFD(IFDStream, DataStream, LittleEndian, Delta, IFDPosition, 0);
}

int64_t WriteTIFFIFD(vcl::TStream& Stream, TBLTIFFIFDWriter& IFD, uint32_t NextIFD, bool& Aborting) {
  // The callers add tags as it suits them, 277 before 254 for one, while TIFF wants a directory in
  // ascending order.
  IFD.ReorderTags();
  const int32_t count = IFD.Count();
  // Entry count, 12 bytes an entry, and the link to the next directory: 10 tags take 2 + 120 + 4 =
  // 126 bytes. The length is even, so data that follows a word-aligned directory starts aligned
  // too.
  std::vector<uint8_t> bytes(static_cast<size_t>(2 + 12 * count + 4));
  PutLE16(bytes.data(), static_cast<uint16_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const TIFFTAG& t = IFD.GetTag(i);
    uint8_t* e = bytes.data() + 2 + 12 * i;
    PutLE16(e, t.IdTag);
    PutLE16(e + 2, t.DataType);
    PutLE32(e + 4, static_cast<uint32_t>(t.DataNum));
    PutLE32(e + 8, t.DataPos);
  }
  PutLE32(bytes.data() + bytes.size() - 4, NextIFD);
  SafeStreamWrite(Stream, Aborting, bytes.data(), static_cast<int64_t>(bytes.size()));
  return Stream.Position();
}

// ---- Metadata tag helpers ----------------------------------------------

void WriteIPTCTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  if (Params.IPTC_Info() == nullptr) return;
  std::vector<uint8_t> buffer = Params.IPTC_Info()->SaveToStandardBuffer(false);
  if (buffer.empty()) return;
  // Stored as LONGs: the count rounds up and the last one is zero-padded.
  const size_t longs = (buffer.size() + 3) / 4;
  // 10 bytes become 3 LONGs, 12 bytes in all; the tag's count is in LONGs, not bytes.
  buffer.resize(longs * 4, 0);
  const int64_t pos = StreamAlignWord(Stream);
  SafeStreamWrite(Stream, Aborting, buffer.data(), static_cast<int64_t>(buffer.size()));
  IFD.AddTag(33723, TIFF_LONG, static_cast<int32_t>(longs), Int64ToDWordChecked(pos));
}

void WriteXMPTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  const std::string& xmp = Params.XMP_Info();
  if (xmp.empty()) return;
  IFD.WriteArrayOfByte(Stream, 700, TIFF_BYTE, std::vector<uint8_t>(xmp.begin(), xmp.end()), Aborting);
}

void WriteImagingAnnotTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  if (!Params.ImagingAnnot_Assigned()) return;
  IFD.WriteArrayOfByte(Stream, 32932, TIFF_BYTE, Params.ImagingAnnot()->SaveToStandardBuffer(), Aborting);
}

void WritePelmoraAnnotTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  if (Params.PelmoraAnnot() == nullptr || Params.PelmoraAnnot()->IsEmpty()) return;
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const auto tag = static_cast<uint16_t>(settings != nullptr ? settings->ObjectsTIFFTag() : 40101);
  IFD.WriteArrayOfByte(Stream, tag, TIFF_BYTE, Params.PelmoraAnnot()->SaveToBuffer(), Aborting);
}

void WriteICCTag(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream, TIOParams& Params, bool& Aborting) {
  // A profile already applied to the pixels no longer describes them.
  const TBLICC* icc = Params.InputICCProfileIfAssigned();
  if (icc == nullptr || !icc->IsValid() || icc->IsApplied() || icc->RawLength() <= 0) return;
  IFD.WriteArrayOfByte(Stream, 34675, TIFF_UNDEFINED, std::vector<uint8_t>(icc->Raw(), icc->Raw() + icc->RawLength()),
                       Aborting);
}

uint32_t ClassicTIFFOffset(int64_t Value, bool& Aborting) {
  // The unsigned cast makes negative values trip the test as well: 4294967296 leaves 1 after the
  // shift, and -1 leaves 4294967295. Byte counts pass through here as well as offsets.
  if ((static_cast<uint64_t>(Value) >> 32) != 0)
    FailFlag(Aborting, blfkTooLarge, "the file grows past the 4 GB that classic TIFF offsets reach", Value);
  return Int64ToDWordChecked(Value);
}

// ---- The writer context ------------------------------------------------

TTIFFWriterContext::TTIFFWriterContext(TIOParams& Params, TProgressRec& Progress)
    : RefParams(Params), fProgress(Progress) {}

TTIFFWriterContext::~TTIFFWriterContext() = default;

bool& TTIFFWriterContext::Aborting() {
  // A progress record without a flag falls back to the context's own, so the write steps have one
  // flag to set and test either way.
  return fProgress.Aborting != nullptr ? *fProgress.Aborting : fLocalAborting;
}

void TTIFFWriterContext::AddMetadataTags(TBLTIFFIFDWriter& IFD, vcl::TStream& Data) {
  bool& aborting = Aborting();
  // Either the EXIF writer supplies the descriptive tags or the four basic ones below do. Values
  // too long for an entry go to Data, with offsets counted in that stream.
  if (RefParams.EXIF_HasEXIFData()) {
    WriteEXIFTags(IFD, Data, RefParams, aborting);
    return;
  }
  IFD.WriteString(Data, 270, RefParams.TIFF_ImageDescription(), aborting);
  IFD.WriteSingleRational(Data, 282, RefParams.DpiX(), aborting);
  IFD.WriteSingleRational(Data, 283, RefParams.DpiY(), aborting);
  IFD.WriteSingleShort(296, 2);
}

int32_t TTIFFWriterContext::WriteMetadataOnly(vcl::TStream& Stream) {
  bool& aborting = Aborting();
  const int64_t start = Stream.Position();
  // Placeholder header, rewritten once the directory's position is known.
  uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  SafeStreamWrite(Stream, aborting, header, 8);
  if (aborting) return 0;

  // The directory goes before its data, but its length depends on the tags, so tags and data are
  // gathered first, with offsets counted from 0 in the memory stream.
  TBLTIFFIFDWriter ifd;
  vcl::TMemoryStream data;
  AddMetadataTags(ifd, data);
  if (aborting) return 0;

  const int64_t ifdPos = StreamAlignWord(Stream);
  const uint32_t ifdPos32 = ClassicTIFFOffset(ifdPos, aborting);
  const int64_t ifdEnd = WriteTIFFIFD(Stream, ifd, 0, aborting);
  if (aborting) return 0;
  // With the directory at 8 and four tags, ifdEnd is 8 + 54 = 62, so a value at 10 in data gets
  // offset 72. This must run before data is written out, since nested directories and maker notes
  // are patched inside data.
  RelocateIFDOffsets(Stream, data, true, ifdEnd, ifdPos);
  Stream.SetPosition(ifdEnd);
  SafeStreamWrite(Stream, aborting, data.Memory(), data.Size());
  if (aborting) return 0;
  const int64_t end = Stream.Position();
  // The header gets its directory offset last: a write that stops earlier leaves it at 0.
  PutLE32(header + 4, ifdPos32);
  Stream.SetPosition(start);
  SafeStreamWrite(Stream, aborting, header, 8);
  Stream.SetPosition(end);
  return aborting ? 0 : 1;
}

int32_t TIFFWriteStream(vcl::TStream& Stream, bool Insert, TBLBitmap* Bitmap, TProgressRec& Progress,
                        TIOParams& IOParams) {
  TTIFFWriterContext context(IOParams, Progress);
  if (Bitmap != nullptr) return context.WriteImage(Stream, Insert, *Bitmap);
  // A page without pixels cannot be inserted.
  if (Insert) {
    Fail(Progress, blfkNotSupported, "a page without pixels cannot be inserted");
    return 0;
  }
  return context.WriteMetadataOnly(Stream);
}

}  // namespace bl
