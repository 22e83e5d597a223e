#include "platform/wic/jxr_module/jxr_container.h"

#include <cstring>
#include <set>

namespace jxrmodule {

namespace {

uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
uint32_t Get32(const uint8_t* P) { return uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24; }
void Put16(std::vector<uint8_t>& Out, size_t At, uint16_t V) {
  Out[At] = static_cast<uint8_t>(V);
  Out[At + 1] = static_cast<uint8_t>(V >> 8);
}
void Put32(std::vector<uint8_t>& Out, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

// Bytes per value of the directory's field types (0: unknown type).
uint32_t TypeSize(uint16_t Type) {
  static const uint8_t sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return Type < 14 ? sizes[Type] : 0;
}

constexpr uint16_t TagExifIfd = 0x8769;
constexpr uint16_t TagGpsIfd = 0x8825;
constexpr uint16_t TagInteropIfd = 0xA005;
// Entries of one directory we look at; a real file has a few dozen.
constexpr uint32_t MaxEntries = 1024;

struct TEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Value;  // Count values, as in the file
  int Child = -1;              // directory this pointer tag leads to
};

struct TDirectory {
  std::vector<TEntry> Entries;
};

// The first directory's offset, or 0 when the header is not ours.
uint32_t FirstDirectory(const uint8_t* Data, size_t Size) {
  if (!IsHdPhotoHeader(Data, Size) || Size < 8) return 0;
  const uint32_t offset = Get32(Data + 4);
  return offset >= 8 && offset <= Size - 2 ? offset : 0;
}

bool AnyTag(uint16_t) { return true; }

class TDirectoryReader {
public:
  TDirectoryReader(const uint8_t* Data, size_t Size) : data(Data), size(Size) {}

  // Reads the directory at Offset, keeping the entries Keep accepts and
  // following the pointer tags of sub-directories (Depth levels down).
  // Its index in Directories, or -1 when it is out of the file.
  int Read(uint32_t Offset, bool (*Keep)(uint16_t), int Depth) {
    if (Offset < 8 || Offset > size - 2 || !visited.insert(Offset).second) return -1;
    const uint32_t count = Get16(data + Offset);
    if (count == 0 || count > MaxEntries || uint64_t{count} * 12 > size - Offset - 2) return -1;
    TDirectory dir;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = data + Offset + 2 + 12 * i;
      TEntry entry;
      entry.Tag = Get16(e);
      entry.Type = Get16(e + 2);
      entry.Count = Get32(e + 4);
      const uint32_t unit = TypeSize(entry.Type);
      if (unit == 0 || entry.Count == 0 || !Keep(entry.Tag)) continue;
      const uint64_t bytes = uint64_t{unit} * entry.Count;
      if (bytes <= 4) {
        entry.Value.assign(e + 8, e + 8 + bytes);
      } else {
        const uint32_t at = Get32(e + 8);
        if (bytes > size || at > size - bytes) continue;
        entry.Value.assign(data + at, data + at + bytes);
      }
      const bool pointer = entry.Tag == TagExifIfd || entry.Tag == TagGpsIfd || entry.Tag == TagInteropIfd;
      if (pointer) {
        if (Depth <= 0 || entry.Count != 1 || (entry.Type != 4 && entry.Type != 13)) continue;
        // A sub-directory keeps all its tags, and only the EXIF directory
        // leads further (to the interoperability one).
        const bool deeper = entry.Tag == TagExifIfd;
        const int child = Read(Get32(entry.Value.data()), AnyTag, deeper ? Depth - 1 : 0);
        if (child < 0) continue;
        entry.Child = child;
        entry.Type = 4;
      }
      dir.Entries.push_back(std::move(entry));
    }
    if (dir.Entries.empty()) return -1;
    Directories.push_back(std::move(dir));
    return static_cast<int>(Directories.size()) - 1;
  }

  std::vector<TDirectory> Directories;

private:
  const uint8_t* data;
  size_t size;
  std::set<uint32_t> visited;
};

bool IfdZeroTag(uint16_t Tag) {
  switch (Tag) {
    case 0x010D:  // DocumentName
    case 0x010E:  // ImageDescription
    case 0x010F:  // Make
    case 0x0110:  // Model
    case 0x0112:  // Orientation
    case 0x0131:  // Software
    case 0x0132:  // DateTime
    case 0x013B:  // Artist
    case 0x8298:  // Copyright
    case TagExifIfd:
    case TagGpsIfd: return true;
    default: return Tag >= 0x9C9B && Tag <= 0x9C9F;  // XPTitle .. XPSubject
  }
}

// Lays the directories out after the header: each directory, then its
// out-of-line values, then the directories its pointers lead to.
class TExifWriter {
public:
  explicit TExifWriter(const std::vector<TDirectory>& Dirs) : dirs(Dirs), offsets(Dirs.size(), 0) {}

  std::vector<uint8_t> Write(int Root) {
    uint32_t at = 8;
    Place(Root, at);
    out.assign(at, 0);
    out[0] = 'I';
    out[1] = 'I';
    out[2] = 42;
    Put32(out, 4, offsets[Root]);
    Emit(Root);
    return std::move(out);
  }

private:
  static uint32_t Padded(size_t Bytes) { return static_cast<uint32_t>((Bytes + 1) & ~size_t{1}); }

  void Place(int Dir, uint32_t& At) {
    offsets[Dir] = At;
    const TDirectory& d = dirs[Dir];
    At += 2 + 12 * static_cast<uint32_t>(d.Entries.size()) + 4;
    for (const TEntry& e : d.Entries)
      if (e.Child < 0 && e.Value.size() > 4) At += Padded(e.Value.size());
    for (const TEntry& e : d.Entries)
      if (e.Child >= 0) Place(e.Child, At);
  }

  void Emit(int Dir) {
    const TDirectory& d = dirs[Dir];
    const uint32_t base = offsets[Dir];
    Put16(out, base, static_cast<uint16_t>(d.Entries.size()));
    uint32_t value = base + 2 + 12 * static_cast<uint32_t>(d.Entries.size()) + 4;
    for (size_t i = 0; i < d.Entries.size(); ++i) {
      const TEntry& e = d.Entries[i];
      const uint32_t at = base + 2 + 12 * static_cast<uint32_t>(i);
      Put16(out, at, e.Tag);
      Put16(out, at + 2, e.Type);
      Put32(out, at + 4, e.Count);
      if (e.Child >= 0) {
        Put32(out, at + 8, offsets[e.Child]);
      } else if (e.Value.size() <= 4) {
        std::memcpy(out.data() + at + 8, e.Value.data(), e.Value.size());
      } else {
        Put32(out, at + 8, value);
        std::memcpy(out.data() + value, e.Value.data(), e.Value.size());
        value += Padded(e.Value.size());
      }
    }
    // The next-directory link stays 0: one picture.
    for (const TEntry& e : d.Entries)
      if (e.Child >= 0) Emit(e.Child);
  }

  const std::vector<TDirectory>& dirs;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> out;
};

// Whether jxrlib reads the directory entry at E without tripping one of
// its assertions: a known field type, values inside the file, and for the
// tags it interprets, the type and count it expects.
bool EntryJxrlibTakes(const uint8_t* Data, size_t Size, const uint8_t* E) {
  const uint16_t tag = Get16(E), type = Get16(E + 2);
  const uint32_t count = Get32(E + 4);
  const uint32_t unit = TypeSize(type);
  if (unit == 0 || type == 13) return false;
  const uint64_t bytes = uint64_t{unit} * count;
  if (bytes > 4 && (bytes > Size || Get32(E + 8) > Size - bytes)) return false;
  // jxrlib takes all four value bytes of a short number: the unused ones
  // must be zero.
  const uint32_t raw = Get32(E + 8);
  const bool number = count == 1 && (type == 4 || (type == 3 && raw <= 0xFFFF) || (type == 1 && raw <= 0xFF));
  switch (tag) {
    case 0xBC01: return type == 1 && count == 16;  // pixel format GUID
    case 0xBC02: return number && raw < 8;
    case 0xBC03:
    case 0xBC04:
    case 0xBC80:
    case 0xBC81:
    case 0xBCC0:
    case 0xBCC1:
    case 0xBCC2:
    case 0xBCC3:
    case 0xBCC4:
    case 0xBCC5: return number;
    case 0xBC82:
    case 0xBC83: return type == 11 && count == 1;
    case 0x010D:  // DocumentName
    case 0x010E:  // ImageDescription
    case 0x010F:  // Make
    case 0x0110:  // Model
    case 0x011D:  // PageName
    case 0x0131:  // Software
    case 0x0132:  // DateTime
    case 0x013B:  // Artist
    case 0x013C:  // HostComputer
    case 0x8298:  // Copyright
      // jxrlib wants the closing zero of a text.
      return type == 2 && count >= 1 && (bytes <= 4 ? E[8 + count - 1] : Data[Get32(E + 8) + count - 1]) == 0;
    case 0x0129: return type == 3 && count == 2;  // PageNumber
    case 0x4746:
    case 0x4749: return type == 3 && count == 1;  // ratings
    case 0x9C9B:
    case 0x9C9C:
    case 0x9C9D:
    case 0x9C9E:
    case 0x9C9F: return type == 1;  // XP texts
    case 0x8769:
    case 0x8825:
    case 0xA005: return (type == 4) && count == 1;  // sub-directories
    default: return true;
  }
}

bool IsPointerTag(uint16_t Tag) { return Tag == TagExifIfd || Tag == TagGpsIfd || Tag == TagInteropIfd; }

// jxrlib sizes the EXIF, GPS and interoperability directories by walking
// them with no guard against loops: the directory at Offset and those it
// points to must be inside the file, of known entry types, and form no
// cycle, a few levels deep at most.
bool SubDirectorySound(const uint8_t* Data, size_t Size, uint32_t Offset, int Depth, std::set<uint32_t>& Visited) {
  if (Depth > 3 || Offset < 8 || Offset > Size - 2 || !Visited.insert(Offset).second) return false;
  const uint32_t count = Get16(Data + Offset);
  if (count > MaxEntries || uint64_t{count} * 12 + 4 > Size - Offset - 2) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = Data + Offset + 2 + 12 * i;
    const uint16_t type = Get16(e + 2);
    if (TypeSize(type) == 0 || type == 13) return false;
    if (IsPointerTag(Get16(e)) &&
        (type != 4 || Get32(e + 4) != 1 || !SubDirectorySound(Data, Size, Get32(e + 8), Depth + 1, Visited)))
      return false;
  }
  return true;
}

// The transformation tag of the first directory, 0 when absent.
uint32_t Transformation(const uint8_t* Data, size_t Size, uint32_t First) {
  const uint32_t count = Get16(Data + First);
  if (count > MaxEntries || uint64_t{count} * 12 > Size - First - 2) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = Data + First + 2 + 12 * i;
    if (Get16(e) != 0xBC02) continue;
    switch (Get16(e + 2)) {
      case 1: return e[8];
      case 3: return Get16(e + 8);
      case 4: return Get32(e + 8);
      default: return 0;
    }
  }
  return 0;
}

}  // namespace

bool IsHdPhotoHeader(const uint8_t* Data, size_t Size) {
  return Size >= 4 && Data[0] == 'I' && Data[1] == 'I' && Data[2] == 0xBC && Data[3] <= 1;
}

bool CheckContainer(const uint8_t* Data, size_t Size, TContainerInfo& Info) {
  const uint32_t first = FirstDirectory(Data, Size);
  if (first == 0) return false;
  const uint32_t count = Get16(Data + first);
  if (count == 0 || count > MaxEntries || uint64_t{count} * 12 > Size - first - 2) return false;
  // Tags holding one unsigned number; a short value sits in the entry's
  // low bytes.
  uint64_t imageOffset = 0, imageBytes = 0, alphaOffset = 0, alphaBytes = 0;
  bool haveImage = false, haveImageBytes = false, haveAlpha = false, haveAlphaBytes = false;
  std::set<uint16_t> seen;
  std::set<uint32_t> visited{first};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = Data + first + 2 + 12 * i;
    const uint16_t tag = Get16(e), type = Get16(e + 2);
    // jxrlib asserts (ending the process) on entries it does not expect,
    // and a repeated text tag loses the first one's memory.
    if (!EntryJxrlibTakes(Data, Size, e) || !seen.insert(tag).second) return false;
    if (IsPointerTag(tag) && !SubDirectorySound(Data, Size, Get32(e + 8), 1, visited)) return false;
    if (type != 3 && type != 4) continue;
    const uint32_t value = type == 3 ? Get16(e + 8) : Get32(e + 8);
    switch (tag) {
      case 0xBC80: Info.Width = value; break;
      case 0xBC81: Info.Height = value; break;
      case 0xBCC0: imageOffset = value, haveImage = true; break;
      case 0xBCC1: imageBytes = value, haveImageBytes = true; break;
      case 0xBCC2: alphaOffset = value, haveAlpha = true; break;
      case 0xBCC3: alphaBytes = value, haveAlphaBytes = true; break;
      default: break;
    }
  }
  if (Info.Width == 0 || Info.Height == 0 || Info.Width > MaxSide || Info.Height > MaxSide ||
      uint64_t{Info.Width} * Info.Height > MaxPixels)
    return false;
  // The byte counts are only checked for presence: jxrlib's own encoder
  // writes the file's size as the alpha plane's count. Reads past the end
  // fail in our stream.
  if (!haveImage || !haveImageBytes || imageBytes == 0 || imageOffset < 8 || imageOffset >= Size) return false;
  if (haveAlpha != haveAlphaBytes) return false;
  if (haveAlpha && (alphaBytes == 0 || alphaOffset < 8 || alphaOffset >= Size)) return false;
  return true;
}

std::vector<uint8_t> BuildExifBlock(const uint8_t* Data, size_t Size) {
  const uint32_t first = FirstDirectory(Data, Size);
  if (first == 0) return {};
  TDirectoryReader reader(Data, Size);
  int root = reader.Read(first, IfdZeroTag, 2);
  // The file's transformation (jxrlib's order: rotate a quarter turn
  // clockwise, then flip) as the EXIF orientation that asks for it.
  static const uint16_t orientations[8] = {1, 4, 2, 3, 6, 7, 5, 8};
  const uint32_t transformation = Transformation(Data, Size, first);
  if (transformation > 0 && transformation < 8) {
    if (root < 0) {
      reader.Directories.emplace_back();
      root = static_cast<int>(reader.Directories.size()) - 1;
    }
    std::vector<TEntry>& entries = reader.Directories[root].Entries;
    auto at = entries.begin();
    while (at != entries.end() && at->Tag < 0x0112) ++at;
    if (at == entries.end() || at->Tag != 0x0112) {
      TEntry orientation;
      orientation.Tag = 0x0112;
      orientation.Type = 3;
      orientation.Count = 1;
      const uint16_t v = orientations[transformation];
      orientation.Value = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      entries.insert(at, orientation);
    }
  }
  if (root < 0) return {};
  return TExifWriter(reader.Directories).Write(root);
}

}  // namespace jxrmodule
