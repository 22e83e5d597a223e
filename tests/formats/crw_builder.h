// Builds small CRW (CIFF) files for the tests: nested heaps of records, in
// either byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace crwtest {

using TBytes = std::vector<uint8_t>;

struct Heap;

// One directory entry: data stored in the heap, data kept in the entry
// (type with bit 14 set, exactly 8 bytes), or a sub-heap (container).
struct Record {
  uint16_t Type = 0;
  TBytes Data;
  std::shared_ptr<Heap> Child;
};

struct Heap {
  std::vector<Record> Records;
  Heap& Add(uint16_t Type, TBytes Data) {
    Records.push_back({Type, std::move(Data), nullptr});
    return *this;
  }
  Heap& AddHeap(uint16_t Type, Heap Child) {
    Records.push_back({Type, {}, std::make_shared<Heap>(std::move(Child))});
    return *this;
  }
};

class Writer {
public:
  explicit Writer(bool LittleEndian) : fLE(LittleEndian) {}

  void Put(TBytes& Out, uint64_t Value, int Size) const {
    for (int i = 0; i < Size; ++i) {
      const int shift = fLE ? 8 * i : 8 * (Size - 1 - i);
      Out.push_back(static_cast<uint8_t>(Value >> shift));
    }
  }
  TBytes U16s(const std::vector<uint16_t>& Values) const {
    TBytes out;
    for (uint16_t v : Values) Put(out, v, 2);
    return out;
  }
  TBytes U32s(const std::vector<uint32_t>& Values) const {
    TBytes out;
    for (uint32_t v : Values) Put(out, v, 4);
    return out;
  }
  TBytes Floats(const std::vector<float>& Values) const {
    TBytes out;
    for (float f : Values) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      Put(out, u, 4);
    }
    return out;
  }

  // The heap's data, then its directory, then the directory's offset.
  TBytes HeapBytes(const Heap& H) const {
    TBytes data;
    TBytes dir;
    Put(dir, H.Records.size(), 2);
    for (const Record& r : H.Records) {
      Put(dir, r.Type, 2);
      if ((r.Type >> 14) == 1) {
        TBytes inl = r.Data;
        inl.resize(8);
        dir.insert(dir.end(), inl.begin(), inl.end());
        continue;
      }
      const TBytes body = r.Child ? HeapBytes(*r.Child) : r.Data;
      Put(dir, body.size(), 4);
      Put(dir, data.size(), 4);
      data.insert(data.end(), body.begin(), body.end());
    }
    const size_t dirOffset = data.size();
    data.insert(data.end(), dir.begin(), dir.end());
    Put(data, dirOffset, 4);
    return data;
  }

  // A whole file: byte order, header length, "HEAPCCDR", version, then the
  // root heap.
  TBytes File(const Heap& Root, const std::string& Signature = "HEAPCCDR") const {
    TBytes out{static_cast<uint8_t>(fLE ? 'I' : 'M'), static_cast<uint8_t>(fLE ? 'I' : 'M')};
    Put(out, 26, 4);
    out.insert(out.end(), Signature.begin(), Signature.end());
    Put(out, 0x00010002, 4);
    out.resize(26, 0);
    const TBytes heap = HeapBytes(Root);
    out.insert(out.end(), heap.begin(), heap.end());
    return out;
  }

private:
  bool fLE;
};

// Zero-terminated texts one after the other.
inline TBytes Text(std::initializer_list<std::string> Texts) {
  TBytes out;
  for (const std::string& s : Texts) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  return out;
}

}  // namespace crwtest
