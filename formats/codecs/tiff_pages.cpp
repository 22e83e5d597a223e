// Page deletion: the kept pages of a TIFF are rebuilt, in the order they
// come, with everything their directories point at.
#include "formats/codecs/tiff.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/streams.h"
#include "params/tiff_ifd.h"

namespace bl {

namespace {

// Sources from this size on are rebuilt in a temporary file, so that a big
// file is not held twice in memory.
constexpr int64_t kMemoryRebuildLimit = 104857600;
// Nested directories deeper than this are dropped (real files: page,
// EXIF, interoperability).
constexpr int32_t kMaxDepth = 8;

bool IsSubDirectoryTag(uint16_t Tag) { return Tag == 330 || Tag == 34665 || Tag == 34853 || Tag == 40965; }

// The byte-count tag that goes with an offsets tag; 0 for other tags.
uint16_t ByteCountTag(uint16_t Tag) {
  switch (Tag) {
    case 273: return 279;
    case 324: return 325;
    case 513: return 514;
    default: return 0;
  }
}

class TPageRebuilder {
public:
  TPageRebuilder(vcl::TStream& Source, int64_t Base, bool Little, vcl::TStream& Target)
      : fSource(Source), fBase(Base), fSize(Source.Size() - Base), fLittle(Little), fTarget(Target) {
    // What the kept pages may write: real files store each byte once, so
    // twice the source is plenty; a crafted file that points many entries
    // at one big block cannot blow the rebuild up.
    fBudget = 2 * fSize + (int64_t{1} << 20);
  }

  int64_t SourceSize() const { return fSize; }
  int64_t End() const { return fEnd; }

  uint16_t Get16(const uint8_t* p) const { return fLittle ? GetLE16(p) : GetBE16(p); }
  uint32_t Get32(const uint8_t* p) const { return fLittle ? GetLE32(p) : GetBE32(p); }
  void Put16(uint8_t* p, uint16_t v) const {
    if (fLittle) {
      PutLE16(p, v);
    } else {
      p[0] = static_cast<uint8_t>(v >> 8);
      p[1] = static_cast<uint8_t>(v);
    }
  }
  void Put32(uint8_t* p, uint32_t v) const {
    if (fLittle) {
      PutLE32(p, v);
    } else {
      Put16(p, static_cast<uint16_t>(v >> 16));
      Put16(p + 2, static_cast<uint16_t>(v));
    }
  }

  // The entry count and the next-directory offset of the directory at
  // Offset; False when its entries do not lie in the source.
  bool ReadLinks(uint32_t Offset, uint32_t& Next) {
    Next = 0;
    if (Offset < 8 || int64_t{Offset} + 2 > fSize) return false;
    uint8_t b[4];
    fSource.SetPosition(fBase + Offset);
    if (!ReadExact(fSource, b, 2)) return false;
    const int64_t at = int64_t{Offset} + 2 + 12 * int64_t{Get16(b)};
    if (at + 4 > fSize) return true;
    fSource.SetPosition(fBase + at);
    if (ReadExact(fSource, b, 4)) Next = Get32(b);
    return true;
  }

  // Writes Bytes at the end of the target and answers where they went.
  uint32_t Append(const uint8_t* Bytes, int64_t Count, bool Even) {
    if (Even && (fEnd & 1) != 0) {
      const uint8_t zero = 0;
      Emit(&zero, 1);
    }
    const int64_t at = fEnd;
    Emit(Bytes, Count);
    return static_cast<uint32_t>(at);
  }

  // Copies the directory at Offset with everything it owns to the end of
  // the target and answers its new offset, 0 when it cannot be read.
  // NextSlot gets the target position of its next-directory offset (0).
  uint32_t CopyDirectory(uint32_t Offset, int32_t Depth, int64_t& NextSlot) {
    if (Depth > kMaxDepth || fOpen.count(Offset) != 0) return 0;
    std::vector<uint8_t> raw;
    uint32_t next = 0;
    if (!ReadEntries(Offset, raw, next)) return 0;
    Spend(static_cast<int64_t>(raw.size()));
    fOpen.insert(Offset);
    const size_t n = raw.size() / 12;
    auto tagAt = [&](size_t i) { return Get16(raw.data() + 12 * i); };

    // Offsets and byte counts first: the strips are copied whole or cut at
    // the source's end, and both entries are rewritten to match.
    struct TData {
      std::vector<uint32_t> Offsets, Counts;
      bool Carried = false;
    };
    TData pairs[3];
    const uint16_t offsetTags[3] = {273, 324, 513};
    for (int p = 0; p < 3; ++p) {
      const int64_t offsets = Find(raw, offsetTags[p]), counts = Find(raw, ByteCountTag(offsetTags[p]));
      if (offsets < 0 || counts < 0) continue;
      std::vector<uint32_t> o = Values(raw.data() + 12 * offsets), c = Values(raw.data() + 12 * counts);
      if (o.empty() || c.size() < o.size()) continue;
      TData& d = pairs[p];
      for (size_t k = 0; k < o.size(); ++k) {
        const int64_t from = o[k];
        const int64_t bytes = from < fSize ? std::min<int64_t>(c[k], fSize - from) : 0;
        d.Offsets.push_back(CopyRange(from, bytes));
        d.Counts.push_back(static_cast<uint32_t>(bytes));
      }
      d.Carried = true;
    }

    std::vector<uint8_t> out;
    out.reserve(raw.size());
    for (size_t i = 0; i < n; ++i) {
      uint8_t e[12];
      std::memcpy(e, raw.data() + 12 * i, 12);
      const uint16_t tag = tagAt(i);
      const uint16_t type = Get16(e + 2);
      const uint32_t count = Get32(e + 4);
      const int64_t length = static_cast<int64_t>(count) * TIFFFieldTypeSize(type);
      bool keep = true;
      if (const int p = PairOf(tag, false); p >= 0) {
        // An offsets entry: LONG, as positions may no longer fit a SHORT.
        keep = pairs[p].Carried && PutArray(e, 4, pairs[p].Offsets);
      } else if (const int q = PairOf(tag, true); q >= 0 && pairs[q].Carried) {
        keep = PutArray(e, type == 3 ? 3 : 4, pairs[q].Counts);
      } else if (IsSubDirectoryTag(tag)) {
        keep = false;
        if ((type == 4 || type == 13) && count > 0 && length < fSize) {
          std::vector<uint32_t> pointers = Values(e), copies;
          for (uint32_t at : pointers) {
            int64_t slot = 0;
            const uint32_t copy = CopyDirectory(at, Depth + 1, slot);
            if (copy == 0) break;
            copies.push_back(copy);
          }
          keep = !pointers.empty() && copies.size() == pointers.size() && PutArray(e, type, copies);
        }
      } else if (length > 4) {
        // Out-of-line data: copied where the source has it, zeros past
        // its end; a length the file cannot hold is no value.
        keep = length < fSize;
        if (keep) {
          const uint32_t from = Get32(e + 8);
          const int64_t have = from < fSize ? std::min<int64_t>(length, fSize - from) : 0;
          const uint32_t at = CopyRange(from, have, true);
          Zeros(length - have);
          Put32(e + 8, at);
        }
      }
      if (keep) out.insert(out.end(), e, e + 12);
    }
    fOpen.erase(Offset);

    std::vector<uint8_t> directory(2 + out.size() + 4, 0);
    Put16(directory.data(), static_cast<uint16_t>(out.size() / 12));
    std::copy(out.begin(), out.end(), directory.begin() + 2);
    const uint32_t at = Append(directory.data(), static_cast<int64_t>(directory.size()), true);
    NextSlot = at + 2 + static_cast<int64_t>(out.size());
    return at;
  }

  void PatchLink(int64_t Slot, uint32_t Value) {
    uint8_t b[4];
    Put32(b, Value);
    fTarget.SetPosition(Slot);
    fTarget.WriteBuffer(b, 4);
    fTarget.SetPosition(fEnd);
  }

private:
  // Reads the entries that lie in the source (a count past the end is cut)
  // and the next offset after them (0 when cut or missing).
  bool ReadEntries(uint32_t Offset, std::vector<uint8_t>& Raw, uint32_t& Next) {
    Next = 0;
    if (Offset < 8 || int64_t{Offset} + 2 > fSize) return false;
    uint8_t b[4];
    fSource.SetPosition(fBase + Offset);
    if (!ReadExact(fSource, b, 2)) return false;
    const int64_t claimed = Get16(b);
    const int64_t n = std::min<int64_t>(claimed, (fSize - Offset - 2) / 12);
    Raw.resize(static_cast<size_t>(12 * n));
    if (!ReadExact(fSource, Raw.data(), 12 * n)) return false;
    if (n == claimed && Offset + 2 + 12 * n + 4 <= fSize && ReadExact(fSource, b, 4)) Next = Get32(b);
    return true;
  }

  int64_t Find(const std::vector<uint8_t>& Raw, uint16_t Tag) const {
    for (size_t i = 0; i + 12 <= Raw.size(); i += 12)
      if (Get16(Raw.data() + i) == Tag) return static_cast<int64_t>(i / 12);
    return -1;
  }

  // Index of the offsets pair whose offsets (or, with Counts, byte counts)
  // tag this is; -1 for other tags.
  static int PairOf(uint16_t Tag, bool Counts) {
    const uint16_t tags[3] = {273, 324, 513};
    for (int p = 0; p < 3; ++p)
      if ((Counts ? ByteCountTag(tags[p]) : tags[p]) == Tag) return p;
    return -1;
  }

  // The SHORT or LONG values of an entry, inline or at their offset; empty
  // for other types or values outside the source.
  std::vector<uint32_t> Values(const uint8_t* Entry) {
    const uint16_t type = Get16(Entry + 2);
    const uint32_t count = Get32(Entry + 4);
    const int64_t unit = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0;
    std::vector<uint32_t> out;
    if (unit == 0 || count == 0 || count * unit >= fSize) return out;
    const int64_t length = count * unit;
    std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(length, 4)));
    if (length <= 4) {
      std::memcpy(data.data(), Entry + 8, 4);
    } else {
      const uint32_t at = Get32(Entry + 8);
      if (at + length > fSize) return out;
      fSource.SetPosition(fBase + at);
      if (!ReadExact(fSource, data.data(), length)) return out;
    }
    for (uint32_t k = 0; k < count; ++k)
      out.push_back(unit == 2 ? Get16(data.data() + 2 * k) : Get32(data.data() + 4 * k));
    return out;
  }

  // Stores Values into the entry as Type (3 or 4): inline when they fit,
  // else at the end of the target.
  bool PutArray(uint8_t* Entry, uint16_t Type, const std::vector<uint32_t>& Values) {
    const int64_t unit = Type == 3 ? 2 : 4;
    std::vector<uint8_t> data(std::max<size_t>(Values.size() * static_cast<size_t>(unit), 4), 0);
    for (size_t k = 0; k < Values.size(); ++k) {
      if (unit == 2) {
        if (Values[k] > 0xFFFF) return false;
        Put16(data.data() + 2 * k, static_cast<uint16_t>(Values[k]));
      } else {
        Put32(data.data() + 4 * k, Values[k]);
      }
    }
    Put16(Entry + 2, Type);
    Put32(Entry + 4, static_cast<uint32_t>(Values.size()));
    const int64_t length = static_cast<int64_t>(Values.size()) * unit;
    if (length <= 4) {
      std::memcpy(Entry + 8, data.data(), 4);
    } else {
      Put32(Entry + 8, Append(data.data(), length, true));
    }
    return true;
  }

  // Copies Count source bytes from From to the end of the target.
  uint32_t CopyRange(int64_t From, int64_t Count, bool Even = false) {
    if (Even && (fEnd & 1) != 0) {
      const uint8_t zero = 0;
      Emit(&zero, 1);
    }
    const int64_t at = fEnd;
    Spend(Count);
    if (Count > 0) {
      fSource.SetPosition(fBase + From);
      fTarget.SetPosition(fEnd);
      fTarget.CopyFrom(&fSource, Count);
      fEnd += Count;
    }
    return Position32(at);
  }

  void Zeros(int64_t Count) {
    if (Count <= 0) return;
    Spend(Count);
    const std::vector<uint8_t> zeros(static_cast<size_t>(Count), 0);
    fTarget.SetPosition(fEnd);
    fTarget.WriteBuffer(zeros.data(), Count);
    fEnd += Count;
  }

  void Emit(const uint8_t* Bytes, int64_t Count) {
    Spend(Count);
    fTarget.SetPosition(fEnd);
    fTarget.WriteBuffer(Bytes, Count);
    fEnd += Count;
    Position32(fEnd);
  }

  void Spend(int64_t Count) {
    if (Count > fBudget) throw EBLException("The TIFF file refers to far more data than it holds");
    fBudget -= Count;
  }

  static uint32_t Position32(int64_t Position) {
    if (Position > UINT32_MAX) throw EBLException("The TIFF file grows past 4 GB");
    return static_cast<uint32_t>(Position);
  }

  vcl::TStream& fSource;
  int64_t fBase;
  int64_t fSize;
  bool fLittle;
  vcl::TStream& fTarget;
  int64_t fEnd = 0;
  int64_t fBudget = 0;
  std::set<uint32_t> fOpen;  // directories being copied: a pointer back to one is a cycle
};

}  // namespace

int32_t DeleteTIFFPages(vcl::TStream& Stream, const int32_t* Indices, int32_t Count) {
  const int64_t start = Stream.Position();
  uint8_t header[8];
  TTIFFHeaderFields fields;
  if (!ReadExact(Stream, header, 8) || !ParseTIFFHeaderFields(header, 8, false, fields)) {
    Stream.SetPosition(start);
    return 0;
  }
  const bool little = fields.LittleEndian;
  if (fields.Version == 43) throw EBLException("BigTIFF page deletion is not supported");
  const std::set<int32_t> drop(Indices, Indices + std::max(Count, 0));

  const int64_t sourceSize = Stream.Size() - start;
  std::unique_ptr<vcl::TStream> target;
  if (sourceSize < kMemoryRebuildLimit) {
    target = std::make_unique<vcl::TMemoryStream>();
  } else {
    target = TBLTemporaryFileStream::CreateTemporary("DTIF");
  }
  target->SetSize(sourceSize);
  TPageRebuilder rebuild(Stream, start, little, *target);
  // The header with an empty first link, patched as pages are kept.
  uint8_t newHeader[8] = {header[0], header[1], header[2], header[3], 0, 0, 0, 0};
  rebuild.Append(newHeader, 8, false);
  int64_t link = 4;

  int32_t kept = 0;
  uint32_t offset = static_cast<uint32_t>(fields.FirstIFD);
  std::set<uint32_t> visited;
  for (int32_t i = 0; offset != 0 && offset < rebuild.SourceSize() && visited.insert(offset).second; ++i) {
    uint32_t next = 0;
    if (!rebuild.ReadLinks(offset, next)) break;
    if (drop.count(i) == 0) {
      int64_t slot = 0;
      const uint32_t at = rebuild.CopyDirectory(offset, 0, slot);
      if (at == 0) break;
      rebuild.PatchLink(link, at);
      link = slot;
      ++kept;
    }
    offset = next;
  }
  // The rebuilt file replaces the old one from the start on.
  const int64_t length = rebuild.End();
  Stream.SetPosition(start);
  target->SetPosition(0);
  Stream.CopyFrom(target.get(), length);
  if (Stream.Size() > start + length) Stream.SetSize(start + length);
  Stream.SetPosition(start);
  return kept;
}

int32_t DeleteTIFFPage(vcl::TStream& Stream, int32_t PageIndex) { return DeleteTIFFPages(Stream, &PageIndex, 1); }

bool ReadTIFFPageChain(vcl::TStream& Stream, TTIFFPageChain& Chain) {
  Chain = TTIFFPageChain();
  TStreamPositionGuard guard(Stream);
  const int64_t base = guard.Start();
  int64_t first = 0;
  int32_t linkSize = 4;
  bool little = true, big = false;
  if (!ReadTIFFHeader(Stream, nullptr, little, first, linkSize, big)) return false;
  Chain.LittleEndian = little;
  Chain.BigTIFF = big;
  // The walk the reader counts pages with: the pages found here are the
  // pages it reads.
  WalkTIFFDirectoryChain(Stream, base, little, big, first, [&](int32_t, const TTIFFChainDirectory& Directory) {
    if (Directory.Next >= 0) Chain.Directories.push_back(Directory.Offset);
    return true;
  });
  return true;
}

}  // namespace bl
