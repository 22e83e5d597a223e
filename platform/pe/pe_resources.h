// Resources of Windows program files (PE32 and PE32+ executables and
// libraries), read as data: the file is never run or mapped as code. The
// module reads the whole file once, checks the headers, and lists the
// resource directory (type, then name, then language). Buffers point into
// the module's copy of the file and stay valid while the module lives.
//
// Nothing in the file is trusted: every offset, RVA and count is checked
// against the file and the section that holds it, the directory has exactly
// three levels and each directory table is visited once. A file whose
// headers are broken gives an invalid module; a broken entry of the
// directory is left out, and a resource whose data cannot be located gives
// a nil buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pe {

// A type or name of the directory: a 16-bit number or a text (UTF-8 here,
// UTF-16 in the file).
struct TResourceKey {
  bool IsId = true;
  uint16_t Id = 0;
  std::string Name;
};

// One name of a type with the data of its first language. DataSize is 0 and
// DataOffset -1 when the entry's data lies outside the file or its section.
struct TResourceEntry {
  TResourceKey Key;
  int64_t DataOffset = -1;
  uint32_t DataSize = 0;
};

struct TResourceTypeEntry {
  TResourceKey Key;
  std::vector<TResourceEntry> Names;
};

class TResourceModule {
public:
  // An unreadable file gives an invalid module.
  static std::unique_ptr<TResourceModule> LoadFromFile(const std::string& FileName);
  explicit TResourceModule(std::vector<uint8_t> Bytes);

  TResourceModule(const TResourceModule&) = delete;
  TResourceModule& operator=(const TResourceModule&) = delete;

  // The headers are sound. A valid module may hold no resources.
  bool IsValid() const { return fValid; }
  bool IsPE32Plus() const { return fPlus; }

  // In directory order: named entries first, then numbered ones, as the
  // file stores them.
  const std::vector<TResourceTypeEntry>& Types() const { return fTypes; }

  // The bytes of a listed resource; nil (and Size 0) for indices out of
  // range or data that could not be located.
  const uint8_t* Data(size_t TypeIndex, size_t NameIndex, uint32_t& Size) const;

  // Lookup by key: numbers by value, texts ignoring ASCII case (as the
  // system's resource lookup upper-cases names). Nil when absent.
  const uint8_t* Find(const TResourceKey& Type, const TResourceKey& Name, uint32_t& Size) const;

private:
  struct TSection {
    uint32_t VirtualAddress;
    uint32_t Size;  // bytes present in the file
    uint32_t FileOffset;
  };

  bool ParseHeaders();
  void ParseResources(uint32_t RootRva);
  const TSection* SectionOf(uint32_t Rva) const;

  std::vector<uint8_t> fBytes;
  std::vector<TSection> fSections;
  std::vector<TResourceTypeEntry> fTypes;
  uint32_t fResourceRva = 0;
  bool fValid = false;
  bool fPlus = false;
};

}  // namespace pe
