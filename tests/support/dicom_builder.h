// A test-side writer of DICOM byte streams, element by element, with full
// control over the encoding: preamble and "DICM" or none, a meta group
// (0002) with its group length computed, explicit or implicit VR, little or
// big endian per element (switch with Encoding() at any point), sequences and
// items of defined or undefined length, native and encapsulated pixel data,
// any recorded length and any raw bytes. Boundaries records where every
// element, item and fragment header starts, so tests can cut the stream at
// each of them; Mark() names further offsets.
//
//   dcmbuild::TWriter w;
//   w.Preamble().Meta(dcmbuild::kExplicitLE);
//   w.Image({.Rows = 2, .Columns = 3, .BitsAllocated = 16});
//   w.PixelData(dcmbuild::Samples16({1, 2, 3, 4, 5, 6}));
//   dcmbuild::TBytes file = w.Data;
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dcmbuild {

using TBytes = std::vector<uint8_t>;

// Transfer syntax UIDs.
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kDeflatedLE = "1.2.840.10008.1.2.1.99";
inline constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
inline constexpr const char* kJPEGBaseline = "1.2.840.10008.1.2.4.50";
inline constexpr const char* kJPEGExtended = "1.2.840.10008.1.2.4.51";
inline constexpr const char* kJPEGLossless = "1.2.840.10008.1.2.4.57";
inline constexpr const char* kJPEGLosslessSV1 = "1.2.840.10008.1.2.4.70";
inline constexpr const char* kJPEGLS = "1.2.840.10008.1.2.4.80";
inline constexpr const char* kJ2KLossless = "1.2.840.10008.1.2.4.90";
inline constexpr const char* kJ2K = "1.2.840.10008.1.2.4.91";
inline constexpr const char* kRLE = "1.2.840.10008.1.2.5";

inline constexpr uint32_t kUndefined = 0xFFFFFFFFu;

// The value representations whose explicit form carries 2 reserved bytes
// and a 4-byte length.
inline bool LongLengthVR(const std::string& VR) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* v : kLong)
    if (VR == v) return true;
  return false;
}

// Little-endian 16-bit samples as bytes (native pixel data).
inline TBytes Samples16(const std::vector<uint16_t>& Values, bool Little = true) {
  TBytes out;
  for (uint16_t v : Values) {
    if (Little) {
      out.push_back(uint8_t(v));
      out.push_back(uint8_t(v >> 8));
    } else {
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    }
  }
  return out;
}
inline TBytes Samples16s(const std::vector<int16_t>& Values, bool Little = true) {
  std::vector<uint16_t> u(Values.begin(), Values.end());
  return Samples16(u, Little);
}

// The image-describing elements of group 0028 (and Number of Frames) that
// Image() writes in tag order. Empty texts are omitted.
struct TImage {
  int Rows = 0;
  int Columns = 0;
  int BitsAllocated = 8;
  int BitsStored = -1;  // -1: BitsAllocated
  int HighBit = -1;     // -1: BitsStored - 1
  int PixelRepresentation = 0;
  int SamplesPerPixel = 1;
  // Plain text pointers so designated initializers stay warning-free.
  const char* Photometric = "MONOCHROME2";
  int PlanarConfiguration = -1;   // written when >= 0 (or SamplesPerPixel > 1: 0)
  const char* NumberOfFrames = "";  // written when not empty (IS text)
  const char* WindowCenter = "";    // DS texts, written when not empty
  const char* WindowWidth = "";
  const char* RescaleIntercept = "";
  const char* RescaleSlope = "";
};

class TWriter {
public:
  TBytes Data;
  // Encoding of the elements written next (group 0002 is always explicit
  // little endian in Meta()).
  bool Explicit = true;
  bool Little = true;
  // Start offset of every element, item, delimiter and fragment header.
  std::vector<size_t> Boundaries;
  std::map<std::string, size_t> Marks;
  // Start of the last pixel data value (first byte after its header).
  size_t PixelValueOffset = 0;

  TWriter& Encoding(bool ExplicitVR, bool LittleEndian) {
    Explicit = ExplicitVR;
    Little = LittleEndian;
    return *this;
  }
  // Sets the encoding that a data set of this transfer syntax uses.
  TWriter& EncodingOf(const std::string& TransferSyntax) {
    if (TransferSyntax == kImplicitLE) return Encoding(false, true);
    if (TransferSyntax == kExplicitBE) return Encoding(true, false);
    return Encoding(true, true);
  }

  TWriter& Mark(const std::string& Name) {
    Marks[Name] = Data.size();
    return *this;
  }

  // 128 bytes of Fill and "DICM".
  TWriter& Preamble(uint8_t Fill = 0) {
    Data.insert(Data.end(), 128, Fill);
    Raw(std::string("DICM"));
    return *this;
  }

  // Group 0002 in explicit little endian with (0002,0000) computed, then
  // switches to the encoding of TransferSyntax. Extra, when given, is
  // appended after the standard meta elements (build it with a TWriter in
  // explicit little endian; it should hold 0002 elements only).
  TWriter& Meta(const std::string& TransferSyntax, const TBytes& Extra = {},
                const std::string& SOPClass = "1.2.840.10008.5.1.4.1.1.7") {
    TWriter meta;
    meta.Bytes(0x0002, 0x0001, "OB", {0x00, 0x01});
    meta.Text(0x0002, 0x0002, "UI", SOPClass);
    meta.Text(0x0002, 0x0003, "UI", "1.2.3.4.5.6.7");
    meta.Text(0x0002, 0x0010, "UI", TransferSyntax);
    meta.Text(0x0002, 0x0012, "UI", "1.2.3.4");
    meta.Data.insert(meta.Data.end(), Extra.begin(), Extra.end());
    MetaFrom(meta.Data);
    return EncodingOf(TransferSyntax);
  }
  // A meta group made of exactly these element bytes, behind its computed
  // group length.
  TWriter& MetaFrom(const TBytes& Elements) {
    bool e = Explicit, l = Little;
    Encoding(true, true);
    U32(0x0002, 0x0000, {uint32_t(Elements.size())});
    size_t base = Data.size();
    Raw(Elements);
    // The meta elements' own boundaries, for cutting.
    for (size_t pos = 0; pos + 8 <= Elements.size();) {
      Boundaries.push_back(base + pos);
      std::string vr(Elements.begin() + pos + 4, Elements.begin() + pos + 6);
      uint32_t len = LongLengthVR(vr) ? Get32LE(Elements, pos + 8) : uint32_t(Elements[pos + 6] | Elements[pos + 7] << 8);
      pos += (LongLengthVR(vr) ? 12 : 8) + size_t(len);
    }
    Explicit = e;
    Little = l;
    return *this;
  }

  // ---- headers -------------------------------------------------------------------------

  // An element header with any recorded length. In explicit VR the length
  // size follows VR (2 bytes, or 2 reserved + 4 for the long set).
  TWriter& Header(uint16_t Group, uint16_t Element, const std::string& VR, uint32_t Length) {
    Boundaries.push_back(Data.size());
    Put16(Group);
    Put16(Element);
    if (Explicit) {
      Data.push_back(uint8_t(VR.size() > 0 ? VR[0] : ' '));
      Data.push_back(uint8_t(VR.size() > 1 ? VR[1] : ' '));
      if (LongLengthVR(VR)) {
        Put16(0);
        Put32(Length);
      } else {
        Put16(uint16_t(Length));
      }
    } else {
      Put32(Length);
    }
    return *this;
  }
  // (FFFE,xxxx) items and delimiters: tag and a 4-byte length, no VR.
  TWriter& ItemHeader(uint16_t Element, uint32_t Length) {
    Boundaries.push_back(Data.size());
    Put16(0xFFFE);
    Put16(Element);
    Put32(Length);
    return *this;
  }

  // ---- values --------------------------------------------------------------------------

  // Value bytes as given (no padding), length = their count.
  TWriter& Bytes(uint16_t Group, uint16_t Element, const std::string& VR, const TBytes& Value) {
    return WithLength(Group, Element, VR, uint32_t(Value.size()), Value);
  }
  // Any recorded length, any value bytes behind it.
  TWriter& WithLength(uint16_t Group, uint16_t Element, const std::string& VR, uint32_t Length, const TBytes& Value) {
    Header(Group, Element, VR, Length);
    Raw(Value);
    return *this;
  }
  // Text padded to even length: UI with a zero byte, the rest with a space.
  TWriter& Text(uint16_t Group, uint16_t Element, const std::string& VR, const std::string& Value) {
    TBytes b(Value.begin(), Value.end());
    if (b.size() % 2 != 0) b.push_back(VR == "UI" ? 0 : ' ');
    return Bytes(Group, Element, VR, b);
  }
  TWriter& U16(uint16_t Group, uint16_t Element, const std::vector<uint16_t>& Values, const std::string& VR = "US") {
    TBytes b;
    for (uint16_t v : Values) Append(b, v, 2);
    return Bytes(Group, Element, VR, b);
  }
  TWriter& S16(uint16_t Group, uint16_t Element, const std::vector<int16_t>& Values) {
    TBytes b;
    for (int16_t v : Values) Append(b, uint16_t(v), 2);
    return Bytes(Group, Element, "SS", b);
  }
  TWriter& U32(uint16_t Group, uint16_t Element, const std::vector<uint32_t>& Values, const std::string& VR = "UL") {
    TBytes b;
    for (uint32_t v : Values) Append(b, v, 4);
    return Bytes(Group, Element, VR, b);
  }
  TWriter& FD(uint16_t Group, uint16_t Element, const std::vector<double>& Values) {
    TBytes b;
    for (double d : Values) {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      Append(b, bits, 8);
    }
    return Bytes(Group, Element, "FD", b);
  }

  // Bytes without any header.
  TWriter& Raw(const TBytes& Value) {
    Data.insert(Data.end(), Value.begin(), Value.end());
    return *this;
  }
  TWriter& Raw(const std::string& Value) {
    Data.insert(Data.end(), Value.begin(), Value.end());
    return *this;
  }

  // ---- sequences and items -------------------------------------------------------------

  // Defined lengths are patched by the matching End call; undefined ones
  // get their delimiter there.
  TWriter& BeginSequence(uint16_t Group, uint16_t Element, bool Undefined = false, const std::string& VR = "SQ") {
    Header(Group, Element, VR, Undefined ? kUndefined : 0);
    Open.push_back({Data.size(), Undefined, true});
    return *this;
  }
  TWriter& EndSequence() { return Close(0xE0DD); }
  TWriter& BeginItem(bool Undefined = false) {
    ItemHeader(0xE000, Undefined ? kUndefined : 0);
    Open.push_back({Data.size(), Undefined, false});
    return *this;
  }
  TWriter& EndItem() { return Close(0xE00D); }
  // Depth sequences, each holding one item that holds the next; the
  // innermost item holds one Instance Number. With defined lengths every
  // level is patched.
  TWriter& NestedSequences(int Depth, bool Undefined, uint16_t Group = 0x0008, uint16_t Element = 0x1115) {
    for (int i = 0; i < Depth; ++i) BeginSequence(Group, Element, Undefined).BeginItem(Undefined);
    Text(0x0020, 0x0013, "IS", "1");
    for (int i = 0; i < Depth; ++i) EndItem().EndSequence();
    return *this;
  }

  // ---- image ---------------------------------------------------------------------------

  // The image elements in tag order.
  TWriter& Image(const TImage& I) {
    const int stored = I.BitsStored < 0 ? I.BitsAllocated : I.BitsStored;
    const int high = I.HighBit < 0 ? stored - 1 : I.HighBit;
    U16(0x0028, 0x0002, {uint16_t(I.SamplesPerPixel)});
    Text(0x0028, 0x0004, "CS", I.Photometric);
    if (I.PlanarConfiguration >= 0 || I.SamplesPerPixel > 1)
      U16(0x0028, 0x0006, {uint16_t(I.PlanarConfiguration < 0 ? 0 : I.PlanarConfiguration)});
    if (*I.NumberOfFrames != 0) Text(0x0028, 0x0008, "IS", I.NumberOfFrames);
    U16(0x0028, 0x0010, {uint16_t(I.Rows)});
    U16(0x0028, 0x0011, {uint16_t(I.Columns)});
    U16(0x0028, 0x0100, {uint16_t(I.BitsAllocated)});
    U16(0x0028, 0x0101, {uint16_t(stored)});
    U16(0x0028, 0x0102, {uint16_t(high)});
    U16(0x0028, 0x0103, {uint16_t(I.PixelRepresentation)});
    if (*I.WindowCenter != 0) Text(0x0028, 0x1050, "DS", I.WindowCenter);
    if (*I.WindowWidth != 0) Text(0x0028, 0x1051, "DS", I.WindowWidth);
    if (*I.RescaleIntercept != 0) Text(0x0028, 0x1052, "DS", I.RescaleIntercept);
    if (*I.RescaleSlope != 0) Text(0x0028, 0x1053, "DS", I.RescaleSlope);
    return *this;
  }

  // Native (7FE0,0010) with the value as given; VR "OW" or "OB". Pad adds a
  // zero byte to an odd value.
  TWriter& PixelData(const TBytes& Value, const std::string& VR = "OW", bool Pad = true) {
    TBytes v = Value;
    if (Pad && v.size() % 2 != 0) v.push_back(0);
    Header(0x7FE0, 0x0010, VR, uint32_t(v.size()));
    PixelValueOffset = Data.size();
    Mark("pixels");
    return Raw(v);
  }

  // Encapsulated pixel data, piece by piece: BeginEncapsulated, then the
  // offset table item, the fragments (any length, odd or recorded wrongly),
  // then EndEncapsulated (with or without the sequence delimiter).
  TWriter& BeginEncapsulated(const std::string& VR = "OB") {
    Header(0x7FE0, 0x0010, VR, kUndefined);
    PixelValueOffset = Data.size();
    Mark("pixels");
    return *this;
  }
  TWriter& OffsetTable(const std::vector<uint32_t>& Offsets) {
    TBytes b;
    for (uint32_t v : Offsets) Append(b, v, 4);
    ItemHeader(0xE000, uint32_t(b.size()));
    Mark("offset_table_end");
    Raw(b);
    Marks["fragments"] = Data.size();
    return *this;
  }
  // RecordedLength kUndefined - 1 (the default) means the value's size.
  TWriter& Fragment(const TBytes& Value, uint32_t RecordedLength = kUndefined - 1) {
    ItemHeader(0xE000, RecordedLength == kUndefined - 1 ? uint32_t(Value.size()) : RecordedLength);
    return Raw(Value);
  }
  TWriter& EndEncapsulated(bool Delimiter = true) {
    if (Delimiter) ItemHeader(0xE0DD, 0);
    return *this;
  }

  enum TOffsets { otEmpty, otFull, otShort };
  // Whole encapsulated pixel data: each frame as one or more fragments.
  // otFull lists every frame's start, otShort only the first, otEmpty none.
  TWriter& Encapsulated(const std::vector<std::vector<TBytes>>& Frames, TOffsets Table = otFull, bool Delimiter = true) {
    std::vector<uint32_t> offsets;
    uint32_t pos = 0;
    for (const auto& frame : Frames) {
      offsets.push_back(pos);
      for (const auto& f : frame) pos += 8 + uint32_t(f.size());
    }
    if (Table == otEmpty) offsets.clear();
    if (Table == otShort && !offsets.empty()) offsets.resize(1);
    BeginEncapsulated();
    OffsetTable(offsets);
    for (const auto& frame : Frames)
      for (const auto& f : frame) Fragment(f);
    return EndEncapsulated(Delimiter);
  }

  // ---- helpers -------------------------------------------------------------------------

  void Put16(uint16_t V) { Append(Data, V, 2); }
  void Put32(uint32_t V) { Append(Data, V, 4); }
  void Append(TBytes& Out, uint64_t V, int Size) const {
    for (int i = 0; i < Size; ++i) Out.push_back(uint8_t(V >> (8 * (Little ? i : Size - 1 - i))));
  }
  // Overwrites a 4-byte value at Offset in the current byte order.
  void Patch32(size_t Offset, uint32_t V) {
    for (int i = 0; i < 4; ++i) Data[Offset + i] = uint8_t(V >> (8 * (Little ? i : 3 - i)));
  }
  static uint32_t Get32LE(const TBytes& B, size_t Pos) {
    return uint32_t(B[Pos]) | uint32_t(B[Pos + 1]) << 8 | uint32_t(B[Pos + 2]) << 16 | uint32_t(B[Pos + 3]) << 24;
  }

private:
  struct TOpen {
    size_t ValueStart;
    bool Undefined;
    bool Sequence;
  };
  std::vector<TOpen> Open;

  TWriter& Close(uint16_t Delimiter) {
    if (Open.empty()) return *this;
    TOpen o = Open.back();
    Open.pop_back();
    if (o.Undefined)
      ItemHeader(Delimiter, 0);
    else
      Patch32(o.ValueStart - 4, uint32_t(Data.size() - o.ValueStart));
    return *this;
  }
};

// A whole file: preamble, meta group for TransferSyntax, the image elements
// and native pixel data (bytes as they go in the file: for big endian make
// them with Samples16(..., false)).
inline TBytes NativeFile(const TImage& Image, const TBytes& Pixels, const std::string& TransferSyntax = kExplicitLE) {
  TWriter w;
  w.Preamble().Meta(TransferSyntax);
  w.Image(Image);
  w.PixelData(Pixels, Image.BitsAllocated > 8 ? "OW" : "OB");
  return w.Data;
}

}  // namespace dcmbuild
