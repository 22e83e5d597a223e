#include "formats/codecs/wic_query.h"

#include <cstring>
#include <string_view>

#include "params/tiff_ifd.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

using wic::PROPVARIANT;

constexpr uint16_t kExifIFDTag = 34665;
constexpr uint16_t kGPSIFDTag = 34853;
constexpr uint16_t kInteropIFDTag = 40965;
constexpr uint16_t kUserCommentTag = 37510;
constexpr uint16_t kFirstXPTag = 40091;  // XPTitle .. XPSubject
constexpr uint16_t kLastXPTag = 40095;
// Arrays longer than this are no EXIF field anyone reads as values; they
// would only turn a small block into a huge vector of variants.
constexpr size_t kMaxVectorElements = 1u << 16;

enum TDirectory { dirIFD0, dirExif, dirGPS, dirInterop };

// The directory and tag of a path; False for any other shape.
bool ParseQuery(std::string_view Query, TDirectory& Directory, uint16_t& Tag) {
  if (Query.substr(0, 5) == "/app1") Query.remove_prefix(5);
  static const struct {
    std::string_view Prefix;
    TDirectory Directory;
  } kPaths[] = {{"/ifd/exif/interop/", dirInterop}, {"/ifd/exif/", dirExif}, {"/ifd/gps/", dirGPS}, {"/ifd/", dirIFD0}};
  for (const auto& p : kPaths) {
    if (Query.substr(0, p.Prefix.size()) != p.Prefix) continue;
    std::string_view rest = Query.substr(p.Prefix.size());
    constexpr std::string_view open = "{ushort=";
    if (rest.substr(0, open.size()) != open || rest.size() < open.size() + 2 || rest.back() != '}') return false;
    const std::string_view digits = rest.substr(open.size(), rest.size() - open.size() - 1);
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + uint32_t(c - '0');
    }
    if (n > 0xFFFF) return false;
    Directory = p.Directory;
    Tag = uint16_t(n);
    return true;
  }
  return false;
}

// A directory of the block, loaded by the library's reader.
class TExifDirectories {
public:
  explicit TExifDirectories(const std::vector<uint8_t>& Exif) : fBytes(Exif) {
    // The reader only reads; the memory stays the caller's.
    fStream.SetPointer(const_cast<uint8_t*>(Exif.data()), static_cast<int64_t>(Exif.size()));
    fReader.Stream = &fStream;
  }

  // Loads the directory; False when the block has no such directory.
  bool Load(TDirectory Directory) {
    TTIFFHeaderFields header;
    if (!ParseTIFFHeaderFields(fBytes.data(), fBytes.size(), false, header) || header.Version != 42) return false;
    fReader.LittleEndian = header.LittleEndian;
    if (!LoadAt(static_cast<uint32_t>(header.FirstIFD))) return false;
    switch (Directory) {
      case dirIFD0: return true;
      case dirExif: return Follow(kExifIFDTag);
      case dirGPS: return Follow(kGPSIFDTag);
      case dirInterop: return Follow(kExifIFDTag) && Follow(kInteropIFDTag);
    }
    return false;
  }

  const TBLTIFFIFDReader& Reader() const { return fReader; }

private:
  bool LoadAt(uint32_t Offset) {
    int32_t count = 0;
    return Offset >= 8 && fReader.ReadIFD(0, Offset, count);
  }

  // Loads the sub-directory the pointer tag of the loaded one names.
  bool Follow(uint16_t PointerTag) {
    const int32_t t = fReader.FindTAG(PointerTag);
    if (t < 0 || fReader.GetDataNum(t) < 1) return false;
    const int32_t type = fReader.GetDataType(t);
    if (type != 4 && type != 13) return false;  // LONG or IFD
    return LoadAt(static_cast<uint32_t>(fReader.GetItem(t, 0)));
  }

  const std::vector<uint8_t>& fBytes;
  vcl::TCustomMemoryStream fStream;
  TBLTIFFIFDReader fReader;
};

uint64_t Unsigned(const uint8_t* P, int32_t Size, bool LittleEndian) {
  uint64_t v = 0;
  for (int32_t i = 0; i < Size; ++i) {
    const uint8_t byte = LittleEndian ? P[Size - 1 - i] : P[i];
    v = v << 8 | byte;
  }
  return v;
}

// One value of a field type as a scalar variant.
PROPVARIANT Scalar(int32_t Type, const uint8_t* P, bool LittleEndian) {
  PROPVARIANT v;
  switch (Type) {
    case 1:
      v.vt = wic::VT_UI1;
      v.UInt = P[0];
      break;
    case 3:
      v.vt = wic::VT_UI2;
      v.UInt = Unsigned(P, 2, LittleEndian);
      break;
    case 4:
    case 13:
      v.vt = wic::VT_UI4;
      v.UInt = Unsigned(P, 4, LittleEndian);
      break;
    case 5:
    case 10: {
      // Numerator in the low, denominator in the high half.
      const uint64_t num = Unsigned(P, 4, LittleEndian), den = Unsigned(P + 4, 4, LittleEndian);
      const uint64_t bits = den << 32 | num;
      if (Type == 5) {
        v.vt = wic::VT_UI8;
        v.UInt = bits;
      } else {
        v.vt = wic::VT_I8;
        v.Int = static_cast<int64_t>(bits);
      }
      break;
    }
    case 6:
      v.vt = wic::VT_I1;
      v.Int = static_cast<int8_t>(P[0]);
      break;
    case 8:
      v.vt = wic::VT_I2;
      v.Int = static_cast<int16_t>(Unsigned(P, 2, LittleEndian));
      break;
    case 9:
      v.vt = wic::VT_I4;
      v.Int = static_cast<int32_t>(Unsigned(P, 4, LittleEndian));
      break;
    case 11: {
      const uint32_t bits = static_cast<uint32_t>(Unsigned(P, 4, LittleEndian));
      float f;
      std::memcpy(&f, &bits, 4);
      v.vt = wic::VT_R4;
      v.Real = f;
      break;
    }
    case 12: {
      const uint64_t bits = Unsigned(P, 8, LittleEndian);
      double d;
      std::memcpy(&d, &bits, 8);
      v.vt = wic::VT_R8;
      v.Real = d;
      break;
    }
    default: break;
  }
  return v;
}

// UTF-16 text up to its first zero character, as UTF-8.
std::string Utf16Text(const uint8_t* P, size_t Size, bool LittleEndian) {
  size_t n = 0;
  while (n + 1 < Size && (P[n] | P[n + 1]) != 0) n += 2;
  return LittleEndian ? vcl::Utf16LEBytesToUtf8(P, n) : vcl::Utf16BEBytesToUtf8(P, n);
}

std::string Text(const std::vector<uint8_t>& Bytes, size_t From) {
  std::string s;
  for (size_t i = From; i < Bytes.size() && Bytes[i] != 0; ++i) s.push_back(static_cast<char>(Bytes[i]));
  return s;
}

// The user comment by its 8-byte character code.
void UserComment(const std::vector<uint8_t>& Bytes, bool LittleEndian, PROPVARIANT& Value) {
  if (Bytes.size() >= 8 && std::memcmp(Bytes.data(), "ASCII\0\0\0", 8) == 0) {
    Value.vt = wic::VT_LPSTR;
    Value.Str = Text(Bytes, 8);
  } else if (Bytes.size() >= 8 && std::memcmp(Bytes.data(), "UNICODE\0", 8) == 0) {
    Value.vt = wic::VT_LPWSTR;
    Value.Str = Utf16Text(Bytes.data() + 8, Bytes.size() - 8, LittleEndian);
  } else {
    Value.vt = wic::VT_BLOB;
    Value.Blob = Bytes;
  }
}

}  // namespace

wic::HRESULT ResolveWICMetadataQuery(const std::vector<uint8_t>& Exif, const std::string& Query,
                                     wic::PROPVARIANT* Value) {
  if (Value == nullptr) return wic::E_POINTER;
  wic::PropVariantClear(*Value);
  TDirectory directory;
  uint16_t tag;
  if (!ParseQuery(Query, directory, tag)) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;

  TExifDirectories block(Exif);
  if (!block.Load(directory)) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;
  const TBLTIFFIFDReader& reader = block.Reader();
  const int32_t t = reader.FindTAG(tag);
  if (t < 0) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;
  const int32_t type = reader.GetDataType(t);
  const int32_t size = TIFFFieldTypeSize(type);
  // Only the classic field types have a variant; the whole value must lie
  // inside the block.
  if (size == 0 || type > 13 || reader.GetDataNum(t) < 1) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;
  const std::vector<uint8_t> bytes = reader.ReadRawDataAsArrayOfByte(tag);
  const size_t count = bytes.size() / static_cast<size_t>(size);
  if (count == 0) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;
  const bool little = reader.LittleEndian;

  PROPVARIANT v;
  if (directory == dirExif && tag == kUserCommentTag) {
    UserComment(bytes, little, v);
  } else if (directory == dirIFD0 && tag >= kFirstXPTag && tag <= kLastXPTag && (type == 1 || type == 7)) {
    // The XP tags hold UTF-16, low byte first whatever the block's order;
    // as text they keep every character, not only ASCII.
    v.vt = wic::VT_LPWSTR;
    v.Str = Utf16Text(bytes.data(), bytes.size(), true);
  } else if (type == 2) {
    v.vt = wic::VT_LPSTR;
    v.Str = Text(bytes, 0);
  } else if (type == 7) {
    v.vt = wic::VT_BLOB;
    v.Blob = bytes;
  } else if (count == 1) {
    v = Scalar(type, bytes.data(), little);
  } else {
    if (count > kMaxVectorElements) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;
    v.Elements.reserve(count);
    for (size_t i = 0; i < count; ++i) v.Elements.push_back(Scalar(type, bytes.data() + i * size_t(size), little));
    v.vt = static_cast<wic::VARTYPE>(wic::VT_VECTOR | v.Elements.front().vt);
  }
  if (v.vt == wic::VT_EMPTY) return wic::WINCODEC_ERR_PROPERTYNOTFOUND;
  *Value = std::move(v);
  return wic::S_OK;
}

void InstallWICMetadataResolver() {
  // Only when none is in: a resolver a test put in stays.
  if (!wic::MetadataResolver()) wic::SetMetadataResolver(ResolveWICMetadataQuery);
}

}  // namespace bl
