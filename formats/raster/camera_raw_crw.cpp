// Canon CRW files: a tree of heaps ("CIFF"), each ending with the offset of
// its directory. The walker below reads the records the metadata and the
// previews need; everything it reads from the file is checked against the
// heap it belongs to, and the walk is bounded in depth, in entries and in
// JPEGs looked at, so a crafted file cannot make it loop or grow.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/raster/camera_raw.h"
#include "foundation/progress.h"
#include "params/exif_dates.h"
#include "params/maker_notes.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr int32_t kMaxEntriesPerDirectory = 256;
constexpr int32_t kMaxDepth = 16;
// Over the whole file: real files hold a few dozen records in a handful
// of heaps; a file that branches further is not walked further.
constexpr int32_t kMaxEntriesTotal = 4096;
// Real files hold two or three JPEGs.
constexpr int32_t kMaxJpegs = 16;
// Texts (make, model, software, description) are short.
constexpr int64_t kMaxTextRecord = 4096;
constexpr int64_t kMaxNoteRecord = 65536;

struct TCRWRecord {
  uint16_t Code = 0;  // type & 0x3FFF
  int64_t Position = 0;
  int64_t Size = 0;
  // Data kept in the entry itself (type bits 14-15 = 01).
  bool InEntry = false;
  std::array<uint8_t, 8> Inline{};
};

class TCRWWalker {
public:
  explicit TCRWWalker(vcl::TStream& Stream) : fStream(Stream), fSize(Stream.Size()) {}

  // The header at position 0: byte order and "HEAPCCDR". False for other
  // data.
  bool ReadHeader() {
    uint8_t h[14];
    if (fSize < 14 || !ReadAt(0, h, 14)) return false;
    if (h[0] == 'I' && h[1] == 'I')
      fLittleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M')
      fLittleEndian = false;
    else
      return false;
    if (std::memcmp(h + 6, "HEAPCCDR", 8) != 0) return false;
    fRootStart = U32(h + 2);
    return fRootStart >= 14 && fRootStart < fSize;
  }

  bool LittleEndian() const { return fLittleEndian; }

  // Calls Visit(record) for each non-container record of the tree.
  template <typename F>
  void Walk(F&& Visit) {
    WalkHeap(fRootStart, fSize - fRootStart, 0, Visit);
  }

  bool ReadAt(int64_t Position, void* Buffer, int64_t Count) {
    if (Position < 0 || Count < 0 || Position > fSize || Count > fSize - Position) return false;
    fStream.SetPosition(Position);
    return fStream.Read(Buffer, Count) == Count;
  }

  // The record's data, at most Limit bytes of it.
  std::vector<uint8_t> Data(const TCRWRecord& R, int64_t Limit) {
    const int64_t n = std::min(R.Size, Limit);
    std::vector<uint8_t> d(static_cast<size_t>(n));
    if (R.InEntry) {
      std::memcpy(d.data(), R.Inline.data(), static_cast<size_t>(n));
    } else if (n > 0 && !ReadAt(R.Position, d.data(), n)) {
      d.clear();
    }
    return d;
  }

  uint16_t U16(const uint8_t* p) const {
    return fLittleEndian ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  uint32_t U32(const uint8_t* p) const {
    return fLittleEndian ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                         : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
  }
  float F32(const uint8_t* p) const {
    const uint32_t u = U32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }

private:
  static bool IsContainer(uint16_t Code) {
    switch (Code) {
      case 0x2800:
      case 0x2807:
      case 0x3000:
      case 0x3002:
      case 0x3003:
      case 0x3004:
      case 0x300A:
      case 0x300B: return true;
      default: return false;
    }
  }

  template <typename F>
  void WalkHeap(int64_t Start, int64_t Length, int32_t Depth, F& Visit) {
    // The same heap twice is a loop (a container pointing at itself or at
    // an ancestor).
    if (Depth > kMaxDepth || Length < 6 || !fVisited.insert({Start, Length}).second) return;
    uint8_t b[10];
    if (!ReadAt(Start + Length - 4, b, 4)) return;
    const int64_t dirOffset = U32(b);
    // The directory lies inside the heap, before its last 4 bytes.
    if (dirOffset > Length - 4 - 2 || !ReadAt(Start + dirOffset, b, 2)) return;
    const int64_t room = (Length - 4 - dirOffset - 2) / 10;
    const int64_t count = std::min<int64_t>({U16(b), kMaxEntriesPerDirectory, room});
    const int64_t first = Start + dirOffset + 2;
    for (int64_t i = 0; i < count; ++i) {
      if (++fEntries > kMaxEntriesTotal) return;
      const int64_t at = first + 10 * i;
      if (!ReadAt(at, b, 10)) return;
      const uint16_t type = U16(b);
      TCRWRecord r;
      r.Code = type & 0x3FFF;
      if ((type >> 14) == 1) {
        r.InEntry = true;
        r.Position = at + 2;
        r.Size = 8;
        std::memcpy(r.Inline.data(), b + 2, 8);
      } else {
        r.Size = U32(b + 2);
        const int64_t offset = U32(b + 6);
        r.Position = Start + offset;
        // Data at or past the end of the file ends the directory; data
        // that leaves its heap is not read.
        if (r.Position >= fSize) return;
        if (offset > Length || r.Size > Length - offset) continue;
      }
      if (IsContainer(r.Code)) {
        if (!r.InEntry) WalkHeap(r.Position, r.Size, Depth + 1, Visit);
        continue;
      }
      Visit(r);
    }
  }

  vcl::TStream& fStream;
  const int64_t fSize;
  bool fLittleEndian = true;
  int64_t fRootStart = 0;
  int32_t fEntries = 0;
  std::set<std::pair<int64_t, int64_t>> fVisited;
};

// Restores the stream position whatever happens.
class TPositionKeeper {
public:
  explicit TPositionKeeper(vcl::TStream& Stream) : fStream(Stream), fPosition(Stream.Position()) {}
  ~TPositionKeeper() { fStream.SetPosition(fPosition); }
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;

private:
  vcl::TStream& fStream;
  int64_t fPosition;
};

bool IsJpegRecord(uint16_t Code) { return Code == 0x2007 || Code == 0x2008; }

// Decodes the JPEG of a record (or only its size with ParamsOnly). False
// when it is no readable JPEG.
bool ReadRecordJpeg(TCRWWalker& Walker, const TCRWRecord& R, TBLBitmap* Bitmap, bool ParamsOnly, int32_t& Width,
                    int32_t& Height) {
  if (R.InEntry || R.Size < 4) return false;
  const std::vector<uint8_t> data = Walker.Data(R, R.Size);
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  vcl::TMemoryStream jpeg;
  jpeg.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  jpeg.SetPosition(0);
  TIOParams scratch;
  bool failed = false;
  TProgressRec silent;
  silent.Aborting = &failed;
  try {
    ReadJPEGStream(jpeg, nullptr, Bitmap, scratch, silent, ParamsOnly, false, false, false, false, false, -1, false);
  } catch (const std::exception&) {
    failed = true;
  }
  Width = scratch.Width();
  Height = scratch.Height();
  return !failed && Width > 0 && Height > 0 && (ParamsOnly || (Bitmap != nullptr && !Bitmap->IsEmpty()));
}

// A zero-terminated text of at most Size characters from Data at Start;
// Start moves past it.
std::string TakeText(const std::vector<uint8_t>& Data, size_t& Start) {
  std::string s;
  while (Start < Data.size() && Data[Start] != 0) s.push_back(static_cast<char>(Data[Start++]));
  if (Start < Data.size()) ++Start;
  return s;
}

}  // namespace

void ReadCRWMetadata(vcl::TStream& Stream, TIOParams& IOParams) {
  TPositionKeeper keep(Stream);
  TCRWWalker walker(Stream);
  if (!walker.ReadHeader()) return;

  // The maker-note records by tag (4 shot information, 1 camera settings).
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> notes;
  TCRWRecord smallest;
  bool haveJpeg = false;
  int32_t minWidth = 2147483646, minHeight = 2147483646;
  int32_t jpegs = 0;

  walker.Walk([&](const TCRWRecord& r) {
    switch (r.Code) {
      case 0x0805:
      case 0x080B: {
        const std::vector<uint8_t> d = walker.Data(r, kMaxTextRecord);
        size_t at = 0;
        const std::string text = TakeText(d, at);
        if (r.Code == 0x0805)
          IOParams.SetEXIF_ImageDescription(text);
        else
          IOParams.SetEXIF_Software(text);
        break;
      }
      case 0x080A: {
        const std::vector<uint8_t> d = walker.Data(r, kMaxTextRecord);
        size_t at = 0;
        IOParams.SetEXIF_Make(TakeText(d, at));
        IOParams.SetEXIF_Model(TakeText(d, at));
        break;
      }
      case 0x101C: {
        const std::vector<uint8_t> d = walker.Data(r, 2);
        if (d.size() == 2) IOParams.SetEXIF_ISOSpeedRatings(0, walker.U16(d.data()));
        break;
      }
      case 0x1029: {
        const std::vector<uint8_t> d = walker.Data(r, 8);
        // Type, focal length, sensor sizes: the focal length is in
        // millimetres as it stands.
        if (d.size() >= 4) IOParams.SetEXIF_FocalLength(walker.U16(d.data() + 2));
        break;
      }
      case 0x102A:
      case 0x102D: {
        // The size counts bytes; the values are 16-bit. Real records
        // hold a few dozen values; the cap keeps a file of many huge
        // records from being read over and over.
        const std::vector<uint8_t> d = walker.Data(r, std::min(r.Size, kMaxNoteRecord) & ~int64_t{1});
        std::vector<uint16_t> values(d.size() / 2);
        for (size_t i = 0; i < values.size(); ++i) values[i] = walker.U16(d.data() + 2 * i);
        const uint16_t tag = r.Code == 0x102A ? 4 : 1;
        bool replaced = false;
        for (auto& n : notes)
          if (n.first == tag) {
            n.second = std::move(values);
            replaced = true;
          }
        if (!replaced) notes.emplace_back(tag, std::move(values));
        break;
      }
      case 0x180E: {
        const std::vector<uint8_t> d = walker.Data(r, 4);
        if (d.size() == 4)
          IOParams.SetEXIF_DateTime(DateTimeToEXIFDate(vcl::UnixToDateTime(walker.U32(d.data()))));
        break;
      }
      case 0x1810: {
        const std::vector<uint8_t> d = walker.Data(r, 8);
        if (d.size() == 8) {
          IOParams.SetEXIF_ExifImageWidth(static_cast<int32_t>(walker.U32(d.data())));
          IOParams.SetEXIF_ExifImageHeight(static_cast<int32_t>(walker.U32(d.data() + 4)));
        }
        break;
      }
      case 0x1818: {
        // Already APEX values.
        const std::vector<uint8_t> d = walker.Data(r, 12);
        if (d.size() == 12) {
          IOParams.SetEXIF_ShutterSpeedValue(walker.F32(d.data() + 4));
          IOParams.SetEXIF_ApertureValue(walker.F32(d.data() + 8));
        }
        break;
      }
      case 0x2007:
      case 0x2008: {
        if (jpegs >= kMaxJpegs) break;
        ++jpegs;
        int32_t w = 0, h = 0;
        if (ReadRecordJpeg(walker, r, nullptr, true, w, h) && w < minWidth && h < minHeight) {
          minWidth = w;
          minHeight = h;
          smallest = r;
          haveJpeg = true;
        }
        break;
      }
      default: break;
    }
  });

  if (IOParams.EXIF_Bitmap() == nullptr) IOParams.SetEXIF_Bitmap(TBLBitmapPtr(new TBLBitmap()));
  TBLBitmap* thumbnail = IOParams.EXIF_Bitmap();
  thumbnail->FreeImage(true);
  if (haveJpeg) {
    int32_t w = 0, h = 0;
    if (!ReadRecordJpeg(walker, smallest, thumbnail, false, w, h)) thumbnail->FreeImage(true);
  }

  TBLTagsHandler* note = IOParams.EXIF_MakerNote();
  if (note == nullptr) return;
  note->Clear();
  // Count, 12-byte entries in host order, no next-directory field, then
  // the values; everything here is little-endian.
  vcl::TMemoryStream& out = *note->Data();
  out.SetSize(0);
  const auto n = static_cast<uint16_t>(notes.size());
  out.WriteBuffer(&n, 2);
  uint32_t valuePos = 2 + 12 * static_cast<uint32_t>(notes.size());
  for (const auto& [tag, values] : notes) {
    const uint16_t type = 3;
    const auto count = static_cast<uint32_t>(values.size());
    out.WriteBuffer(&tag, 2);
    out.WriteBuffer(&type, 2);
    out.WriteBuffer(&count, 4);
    out.WriteBuffer(&valuePos, 4);
    valuePos += 2 * count;
  }
  for (const auto& note_values : notes)
    for (uint16_t v : note_values.second) {
      const uint8_t le[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
      out.WriteBuffer(le, 2);
    }
  note->SetLittleEndian(true);
  note->Update();
}

bool LoadCRWEmbeddedJpeg(TBLBitmap* Bitmap, vcl::TStream& FileStream) {
  if (Bitmap == nullptr) return false;
  TPositionKeeper keep(FileStream);
  TCRWWalker walker(FileStream);
  if (!walker.ReadHeader()) return false;
  TCRWRecord largest;
  bool found = false;
  int32_t maxWidth = 0, maxHeight = 0;
  int32_t jpegs = 0;
  walker.Walk([&](const TCRWRecord& r) {
    if (!IsJpegRecord(r.Code) || jpegs >= kMaxJpegs) return;
    ++jpegs;
    int32_t w = 0, h = 0;
    if (ReadRecordJpeg(walker, r, nullptr, true, w, h) && w > maxWidth && h > maxHeight) {
      maxWidth = w;
      maxHeight = h;
      largest = r;
      found = true;
    }
  });
  if (!found) return false;
  auto image = std::make_unique<TBLBitmap>();
  int32_t w = 0, h = 0;
  if (!ReadRecordJpeg(walker, largest, image.get(), false, w, h)) return false;
  Bitmap->Assign(image.get());
  return true;
}

}  // namespace bl
