// Builds small TIFF structures for the TIFF and EXIF tests: classic or
// BigTIFF, either byte order, directories linked by tag (EXIF, GPS,
// interoperability) or chained as pages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tifftest {

// Count is written to the output as given and never compared with Units, so the two can disagree
// when an entry is filled by hand. The helpers below initialise by position, so the field order
// matters.
struct TEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  int UnitSize = 1;              // bytes of one stored unit, in the structure's order
  std::vector<uint64_t> Units;   // a RATIONAL is two LONG units
  int Link = -1;                 // value: the offset of directory Link
};

inline TEntry Bytes(uint16_t Tag, uint16_t Type, const std::string& S) {
  TEntry e{Tag, Type, S.size(), 1, {}, -1};
  for (unsigned char c : S) e.Units.push_back(c);
  return e;
}
// The appended NUL is part of Count: "abc" gives a count of 4, which still fits inline in a
// classic entry.
inline TEntry Ascii(uint16_t Tag, const std::string& S) { return Bytes(Tag, 2, S + std::string(1, '\0')); }
inline TEntry Short(uint16_t Tag, std::vector<uint64_t> V) {
  const uint64_t n = V.size();
  return TEntry{Tag, 3, n, 2, std::move(V), -1};
}
inline TEntry Long(uint16_t Tag, std::vector<uint64_t> V) {
  const uint64_t n = V.size();
  return TEntry{Tag, 4, n, 4, std::move(V), -1};
}
// Count is the number of pairs while Units holds two values per pair, so one rational has Count 1
// and 8 bytes of data.
inline TEntry Rational(uint16_t Tag, std::vector<std::pair<uint32_t, uint32_t>> V, uint16_t Type = 5) {
  TEntry e{Tag, Type, V.size(), 4, {}, -1};
  for (auto [n, d] : V) {
    e.Units.push_back(n);
    e.Units.push_back(d);
  }
  return e;
}
// A pointer to directory Index (LONG, or IFD8 in BigTIFF).
inline TEntry Link(uint16_t Tag, int Index) { return TEntry{Tag, 4, 1, 4, {0}, Index}; }

struct TDir {
  std::vector<TEntry> Entries;
  int Next = -1;  // the next page's directory, -1 for none
};

class TBuilder {
public:
  TBuilder(bool Little, bool Big) : fLittle(Little), fBig(Big) {}

  // Directory 0 is the first one of the header.
  std::vector<uint8_t> Build(const std::vector<TDir>& Dirs) const {
    const size_t entrySize = fBig ? 20 : 12, countSize = fBig ? 8 : 2, offSize = fBig ? 8 : 4;
    const size_t inlineSize = fBig ? 8 : 4;
    // Offsets are settled before any byte is written, because Link and Next may refer to a later
    // directory. Classic example: a directory at 8 with one 5-byte value takes 2 + 12 + 4 bytes,
    // its data starts at 26 and is padded to 6, so the next directory starts at 32.
    std::vector<uint64_t> at(Dirs.size());
    uint64_t pos = fBig ? 16 : 8;
    for (size_t i = 0; i < Dirs.size(); ++i) {
      at[i] = pos;
      pos += countSize + Dirs[i].Entries.size() * entrySize + offSize;
      for (const TEntry& e : Dirs[i].Entries) {
        const size_t bytes = e.Units.size() * static_cast<size_t>(e.UnitSize);
        // This size and padding rule must match the writing loop below, or every later offset
        // would be wrong.
        if (e.Link < 0 && bytes > inlineSize) pos += bytes + (bytes & 1);
      }
    }
    std::vector<uint8_t> out;
    out.push_back(fLittle ? 'I' : 'M');
    out.push_back(fLittle ? 'I' : 'M');
    Put(out, fBig ? 43 : 42, 2);
    if (fBig) {
      Put(out, 8, 2);
      Put(out, 0, 2);
      Put(out, Dirs.empty() ? 0 : at[0], 8);
    } else {
      Put(out, Dirs.empty() ? 0 : at[0], 4);
    }
    for (size_t i = 0; i < Dirs.size(); ++i) {
      const TDir& d = Dirs[i];
      std::vector<uint8_t> data;
      uint64_t dataAt = at[i] + countSize + d.Entries.size() * entrySize + offSize;
      Put(out, d.Entries.size(), countSize);
      for (const TEntry& e : d.Entries) {
        Put(out, e.Tag, 2);
        Put(out, fBig && e.Link >= 0 ? 18 : e.Type, 2);
        Put(out, e.Count, fBig ? 8 : 4);
        std::vector<uint8_t> value;
        if (e.Link >= 0) {
          // Link must be a valid index into Dirs. The offset exactly fills the inline field, so it
          // never spills into data.
          Put(value, at[static_cast<size_t>(e.Link)], inlineSize);
        } else {
          for (uint64_t u : e.Units) Put(value, u, static_cast<size_t>(e.UnitSize));
        }
        if (value.size() <= inlineSize) {
          // Short values sit at the start of the field in either byte order: a big-endian SHORT 1
          // becomes 00 01 00 00.
          value.resize(inlineSize, 0);
          out.insert(out.end(), value.begin(), value.end());
        } else {
          Put(out, dataAt + data.size(), offSize);
          data.insert(data.end(), value.begin(), value.end());
          if (value.size() & 1) data.push_back(0);
        }
      }
      // Offset 0 ends the page chain.
      Put(out, d.Next >= 0 ? at[static_cast<size_t>(d.Next)] : 0, offSize);
      out.insert(out.end(), data.begin(), data.end());
      (void)dataAt;
    }
    return out;
  }

private:
  void Put(std::vector<uint8_t>& Out, uint64_t V, size_t Size) const {
    for (size_t i = 0; i < Size; ++i) {
      // Size is at most 8. For V = 42 and Size = 2, little-endian gives 2A 00 and big-endian 00
      // 2A.
      const size_t shift = fLittle ? 8 * i : 8 * (Size - 1 - i);
      Out.push_back(static_cast<uint8_t>(V >> shift));
    }
  }
  bool fLittle, fBig;
};

}  // namespace tifftest
