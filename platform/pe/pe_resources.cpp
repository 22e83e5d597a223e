#include "platform/pe/pe_resources.h"

#include <cstdio>
#include <unordered_set>
#include <utility>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/unicode.h"

namespace pe {

namespace {

uint16_t U16(const std::vector<uint8_t>& B, uint64_t At) {
  return static_cast<uint16_t>(B[At] | (B[At + 1] << 8));
}

uint32_t U32(const std::vector<uint8_t>& B, uint64_t At) {
  return static_cast<uint32_t>(B[At]) | (static_cast<uint32_t>(B[At + 1]) << 8) |
         (static_cast<uint32_t>(B[At + 2]) << 16) | (static_cast<uint32_t>(B[At + 3]) << 24);
}

bool SameKey(const TResourceKey& A, const TResourceKey& B) {
  if (A.IsId != B.IsId) return false;
  return A.IsId ? A.Id == B.Id : vcl::SameText(A.Name, B.Name);
}

constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint64_t kDirectoryHeader = 16;
constexpr uint64_t kDirectoryEntry = 8;
constexpr uint64_t kDataEntry = 16;

// Walks the directory tree below the resource root. Offsets are relative to
// the root; Limit is what the section holds from the root on.
class TDirectoryWalker {
public:
  TDirectoryWalker(const std::vector<uint8_t>& Bytes, uint64_t Base, uint64_t Limit)
      : fB(Bytes), fBase(Base), fLimit(Limit), fNameBudget(Limit * 4 + 65536) {}

  // The table at Offset, once: a table met a second time (a loop, or two
  // entries sharing it) or one that does not fit is refused.
  bool OpenTable(uint32_t Offset, uint64_t& Count) {
    if (!fVisited.insert(Offset).second) return false;
    if (Offset + kDirectoryHeader > fLimit) return false;
    const uint64_t named = U16(fB, fBase + Offset + 12);
    const uint64_t ids = U16(fB, fBase + Offset + 14);
    Count = named + ids;
    return Offset + kDirectoryHeader + Count * kDirectoryEntry <= fLimit;
  }

  // Entry I of the table at Offset: its raw name-or-id and data words.
  void Entry(uint32_t Offset, uint64_t I, uint32_t& NameWord, uint32_t& DataWord) const {
    const uint64_t at = fBase + Offset + kDirectoryHeader + I * kDirectoryEntry;
    NameWord = U32(fB, at);
    DataWord = U32(fB, at + 4);
  }

  // The key of an entry; False when its name does not lie inside the
  // section (or the names have used up what a sound directory could hold).
  bool Key(uint32_t NameWord, TResourceKey& Key) {
    if ((NameWord & kHighBit) == 0) {
      Key.IsId = true;
      Key.Id = static_cast<uint16_t>(NameWord);
      return true;
    }
    const uint64_t at = NameWord & ~kHighBit;
    if (at + 2 > fLimit) return false;
    const uint64_t chars = U16(fB, fBase + at);
    if (at + 2 + chars * 2 > fLimit) return false;
    // Many entries may point at one long name; the work stays bounded.
    if (chars * 2 > fNameBudget) return false;
    fNameBudget -= chars * 2;
    Key.IsId = false;
    Key.Name = vcl::Utf16LEBytesToUtf8(fB.data() + fBase + at + 2, static_cast<size_t>(chars * 2));
    return true;
  }

  // The data entry at Offset: its RVA and size.
  bool DataEntry(uint32_t Offset, uint32_t& Rva, uint32_t& Size) const {
    if (Offset + kDataEntry > fLimit) return false;
    Rva = U32(fB, fBase + Offset);
    Size = U32(fB, fBase + Offset + 4);
    return true;
  }

private:
  const std::vector<uint8_t>& fB;
  uint64_t fBase;
  uint64_t fLimit;
  uint64_t fNameBudget;
  std::unordered_set<uint32_t> fVisited;
};

}  // namespace

std::unique_ptr<TResourceModule> TResourceModule::LoadFromFile(const std::string& FileName) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(FileName.c_str(), "rb")) {
    // Only the signature is read from a file that is no program file.
    uint8_t head[2] = {0, 0};
    const bool program = std::fread(head, 1, 2, f) == 2 && head[0] == 'M' && head[1] == 'Z';
    if (program && std::fseek(f, 0, SEEK_END) == 0) {
      const long size = std::ftell(f);
      // Offsets in the headers are 32-bit: nothing past 4 GiB is reachable.
      if (size > 0 && static_cast<unsigned long>(size) <= 0xFFFFFFFFul && std::fseek(f, 0, SEEK_SET) == 0) {
        bytes.resize(static_cast<size_t>(size));
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
      }
    }
    std::fclose(f);
  }
  return std::make_unique<TResourceModule>(std::move(bytes));
}

TResourceModule::TResourceModule(std::vector<uint8_t> Bytes) : fBytes(std::move(Bytes)) {
  fValid = ParseHeaders();
  if (fValid && fResourceRva != 0) ParseResources(fResourceRva);
}

bool TResourceModule::ParseHeaders() {
  const uint64_t size = fBytes.size();
  if (size < 64 || fBytes[0] != 'M' || fBytes[1] != 'Z') return false;
  const uint64_t pe = U32(fBytes, 0x3C);
  // Signature and COFF header.
  if (pe + 24 > size) return false;
  if (fBytes[pe] != 'P' || fBytes[pe + 1] != 'E' || fBytes[pe + 2] != 0 || fBytes[pe + 3] != 0) return false;
  const uint64_t sectionCount = U16(fBytes, pe + 6);
  const uint64_t optionalSize = U16(fBytes, pe + 20);
  const uint64_t opt = pe + 24;
  if (optionalSize < 2 || opt + optionalSize > size) return false;
  const uint16_t magic = U16(fBytes, opt);
  uint64_t countAt, dirsAt;
  if (magic == 0x10B) {
    countAt = 92;
    dirsAt = 96;
  } else if (magic == 0x20B) {
    countAt = 108;
    dirsAt = 112;
    fPlus = true;
  } else {
    return false;
  }
  if (optionalSize < dirsAt) return false;
  const uint64_t dirCount = U32(fBytes, opt + countAt);
  if (dirCount > 2 && dirsAt + 3 * 8 <= optionalSize) fResourceRva = U32(fBytes, opt + dirsAt + 2 * 8);

  const uint64_t table = opt + optionalSize;
  if (table + sectionCount * 40 > size) return false;
  fSections.reserve(static_cast<size_t>(sectionCount));
  for (uint64_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = table + i * 40;
    const uint32_t virtualSize = U32(fBytes, at + 8);
    const uint32_t rva = U32(fBytes, at + 12);
    const uint32_t rawSize = U32(fBytes, at + 16);
    const uint32_t rawOffset = U32(fBytes, at + 20);
    if (rawSize != 0 && static_cast<uint64_t>(rawOffset) + rawSize > size) return false;
    // The tail the file pads a section with is not part of it.
    const uint32_t present = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
    fSections.push_back({rva, present, rawOffset});
  }
  return true;
}

const TResourceModule::TSection* TResourceModule::SectionOf(uint32_t Rva) const {
  for (const TSection& s : fSections)
    if (Rva >= s.VirtualAddress && static_cast<uint64_t>(Rva) < static_cast<uint64_t>(s.VirtualAddress) + s.Size)
      return &s;
  return nullptr;
}

void TResourceModule::ParseResources(uint32_t RootRva) {
  const TSection* home = SectionOf(RootRva);
  if (home == nullptr) return;
  const uint64_t skip = RootRva - home->VirtualAddress;
  TDirectoryWalker walk(fBytes, home->FileOffset + skip, home->Size - skip);

  uint64_t typeCount = 0;
  if (!walk.OpenTable(0, typeCount)) return;
  for (uint64_t t = 0; t < typeCount; ++t) {
    uint32_t nameWord, dataWord;
    walk.Entry(0, t, nameWord, dataWord);
    TResourceTypeEntry type;
    // A type must lead to a table of names.
    if ((dataWord & kHighBit) == 0 || !walk.Key(nameWord, type.Key)) continue;
    const uint32_t namesAt = dataWord & ~kHighBit;
    uint64_t nameCount = 0;
    if (walk.OpenTable(namesAt, nameCount)) {
      for (uint64_t n = 0; n < nameCount; ++n) {
        uint32_t nWord, nData;
        walk.Entry(namesAt, n, nWord, nData);
        TResourceEntry entry;
        if ((nData & kHighBit) == 0 || !walk.Key(nWord, entry.Key)) continue;
        const uint32_t langsAt = nData & ~kHighBit;
        uint64_t langCount = 0;
        uint32_t lWord, lData, rva, dataSize;
        // The first language serves; a table below it would be a fourth level.
        if (walk.OpenTable(langsAt, langCount) && langCount > 0) {
          walk.Entry(langsAt, 0, lWord, lData);
          if ((lData & kHighBit) == 0 && walk.DataEntry(lData, rva, dataSize)) {
            const TSection* s = SectionOf(rva);
            if (s != nullptr && static_cast<uint64_t>(rva - s->VirtualAddress) + dataSize <= s->Size) {
              entry.DataOffset = static_cast<int64_t>(s->FileOffset) + (rva - s->VirtualAddress);
              entry.DataSize = dataSize;
            }
          }
        }
        type.Names.push_back(std::move(entry));
      }
    }
    fTypes.push_back(std::move(type));
  }
}

const uint8_t* TResourceModule::Data(size_t TypeIndex, size_t NameIndex, uint32_t& Size) const {
  Size = 0;
  if (TypeIndex >= fTypes.size() || NameIndex >= fTypes[TypeIndex].Names.size()) return nullptr;
  const TResourceEntry& e = fTypes[TypeIndex].Names[NameIndex];
  if (e.DataOffset < 0) return nullptr;
  Size = e.DataSize;
  return fBytes.data() + e.DataOffset;
}

const uint8_t* TResourceModule::Find(const TResourceKey& Type, const TResourceKey& Name, uint32_t& Size) const {
  Size = 0;
  for (size_t t = 0; t < fTypes.size(); ++t) {
    if (!SameKey(fTypes[t].Key, Type)) continue;
    const std::vector<TResourceEntry>& names = fTypes[t].Names;
    for (size_t n = 0; n < names.size(); ++n)
      if (SameKey(names[n].Key, Name)) return Data(t, n, Size);
    return nullptr;
  }
  return nullptr;
}

}  // namespace pe
