// The output sizes that derived images (grids and overlays) declare in
// their own item data. libheif allocates the canvas of such an image by
// that size, which need not match the size the file states for the image
// and which its own limits check per side only, so these are read here and
// held to our caps before anything is decoded.
#include <cstring>
#include <vector>

#include "platform/wic/heif_module/heif_codec.h"

namespace wic::heif {
namespace {

struct TReader {
  const uint8_t* Data;
  size_t Size;

  bool Get(size_t At, size_t Bytes, uint64_t& Value) const {
    if (At > Size || Bytes > Size - At) return false;
    Value = 0;
    for (size_t i = 0; i < Bytes; ++i) Value = (Value << 8) | Data[At + i];
    return true;
  }
};

// A box at At within [At, End): its type, payload start and end. False
// when the box does not fit.
bool NextBox(const TReader& R, size_t At, size_t End, char Type[4], size_t& Payload, size_t& BoxEnd) {
  uint64_t size = 0;
  if (End > R.Size || At > End || End - At < 8 || !R.Get(At, 4, size)) return false;
  std::memcpy(Type, R.Data + At + 4, 4);
  Payload = At + 8;
  if (size == 1) {
    if (!R.Get(At + 8, 8, size)) return false;
    Payload = At + 16;
  } else if (size == 0) {
    size = End - At;
  }
  if (size < Payload - At || size > End - At) return false;
  BoxEnd = At + static_cast<size_t>(size);
  return true;
}

struct TItemPlace {
  uint32_t Id = 0;
  uint8_t Method = 0;  // 0 file offset, 1 in "idat"
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool Found = false;
};

}  // namespace

bool DerivedSizesAllowed(const uint8_t* Data, size_t Size) {
  const TReader r{Data, Size};
  char type[4];
  size_t payload = 0, end = 0, metaStart = 0, metaEnd = 0;
  bool haveMeta = false;
  for (size_t at = 0; at < Size && NextBox(r, at, Size, type, payload, end); at = end)
    if (std::memcmp(type, "meta", 4) == 0) {
      metaStart = payload + 4;  // version and flags
      metaEnd = end;
      haveMeta = metaStart <= metaEnd;
      break;
    }
  if (!haveMeta) return true;  // nothing derived to check; libheif decides

  std::vector<std::pair<uint32_t, bool>> derived;  // item, is overlay
  std::vector<TItemPlace> places;
  size_t idatStart = 0, idatEnd = 0;
  for (size_t at = metaStart; at < metaEnd && NextBox(r, at, metaEnd, type, payload, end); at = end) {
    uint64_t v = 0;
    if (std::memcmp(type, "idat", 4) == 0) {
      idatStart = payload;
      idatEnd = end;
    } else if (std::memcmp(type, "iinf", 4) == 0) {
      if (!r.Get(payload, 1, v)) return false;
      size_t p = payload + 4 + (v == 0 ? 2 : 4);
      for (size_t e = 0; e < 65536 && p < end; ++e) {
        size_t ip = 0, iend = 0;
        if (!NextBox(r, p, end, type, ip, iend)) return false;
        uint64_t version = 0, id = 0;
        if (std::memcmp(type, "infe", 4) == 0 && r.Get(ip, 1, version) && version >= 2) {
          const size_t idBytes = version == 2 ? 2 : 4;
          if (!r.Get(ip + 4, idBytes, id) || ip + 4 + idBytes + 2 + 4 > iend) return false;
          const uint8_t* t = Data + ip + 4 + idBytes + 2;
          if (std::memcmp(t, "grid", 4) == 0 || std::memcmp(t, "iovl", 4) == 0)
            derived.emplace_back(static_cast<uint32_t>(id), t[0] == 'i');
        }
        p = iend;
      }
    } else if (std::memcmp(type, "iloc", 4) == 0) {
      uint64_t version = 0, sizes = 0, more = 0, count = 0;
      if (!r.Get(payload, 1, version) || version > 2 || !r.Get(payload + 4, 1, sizes) || !r.Get(payload + 5, 1, more))
        return false;
      const size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
      const size_t indexSize = version >= 1 ? (more & 15) : 0;
      size_t p = payload + 6;
      const size_t countBytes = version < 2 ? 2 : 4;
      if (!r.Get(p, countBytes, count)) return false;
      p += countBytes;
      for (uint64_t i = 0; i < count && i < 65536; ++i) {
        TItemPlace place;
        uint64_t id = 0, method = 0, base = 0, extents = 0;
        if (!r.Get(p, countBytes, id)) return false;
        p += countBytes;
        if (version >= 1) {
          if (!r.Get(p, 2, method)) return false;
          p += 2;
        }
        p += 2;  // data reference index
        if (!r.Get(p, baseSize, base) || !r.Get(p + baseSize, 2, extents)) return false;
        p += baseSize + 2;
        for (uint64_t x = 0; x < extents; ++x) {
          uint64_t offset = 0, length = 0;
          p += indexSize;
          if (!r.Get(p, offsetSize, offset) || !r.Get(p + offsetSize, lengthSize, length)) return false;
          p += offsetSize + lengthSize;
          if (x == 0) {
            place.Offset = base + offset;
            place.Length = length;
          }
        }
        place.Id = static_cast<uint32_t>(id);
        place.Method = static_cast<uint8_t>(method & 15);
        place.Found = extents > 0;
        places.push_back(place);
      }
    }
  }

  for (const auto& [id, overlay] : derived) {
    const TItemPlace* place = nullptr;
    for (const TItemPlace& p : places)
      if (p.Id == id && p.Found) place = &p;
    if (place == nullptr) continue;  // libheif refuses an image without data
    uint64_t start = 0, limit = Size;
    if (place->Method == 1) {
      if (idatEnd == 0) continue;
      start = idatStart;
      limit = idatEnd;
    } else if (place->Method != 0) {
      continue;
    }
    if (place->Offset > limit - start) continue;
    const size_t at = static_cast<size_t>(start + place->Offset);
    const TReader item{Data, static_cast<size_t>(limit)};
    uint64_t flags = 0, w = 0, h = 0;
    // Both open with a version byte and a single flags byte (bit 0: the
    // sizes take 32 bits), not a full box's three. Then the grid has
    // rows - 1 and columns - 1, a byte each, and the overlay four 16-bit
    // fill values, before the output width and height.
    if (!item.Get(at + 1, 1, flags)) continue;
    const size_t field = (flags & 1) != 0 ? 4 : 2;
    const size_t sizeAt = at + (overlay ? 10 : 4);
    if (!item.Get(sizeAt, field, w) || !item.Get(sizeAt + field, field, h)) continue;
    if (!SizeAllowed(w, h)) return false;
  }
  return true;
}

}  // namespace wic::heif
