// The parameters as a stream. A test writer, driven by a table of items
// with the versions that carry them and their encodings, writes streams of
// any version by hand; the reader must read each back, and the writer's
// output of the current version must equal SaveToStream byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bitmap/icc.h"
#include "foundation/defs.h"
#include "foundation/streams.h"
#include "params/annotations.h"
#include "params/dicom_tags.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"
#include "tests/support/exceptions.h"

namespace {

using bl::TIOParams;
using P = TIOParams;
using Strings = std::vector<std::string>;
using Value = std::variant<int64_t, double, std::string, Strings>;
using testsupport::MessageOf;

// Open end of an item's version range: an item with this upTo is also in each later version. Code
// that steps past it must widen first, since INT32_MAX + 1 does not fit an int32_t.
constexpr int32_t kMax = INT32_MAX;
// The reader's whole message, compared character by character, so a changed wording in the reader
// must be changed here as well. The literals join without a line break.
const char* const kWrongMagic =
    "Invalid TIOParams stream. Do not use TIOParams.LoadFromStream or LoadFromFile to load parameters from image "
    "files";

// ---- Byte helpers ---------------------------------------------------------------

std::string I32Bytes(int32_t v) {
  // The unsigned copy makes the shifts well defined for negative numbers, so -1 becomes FF FF FF
  // FF. Bytes leave lowest first whatever the byte order of the host.
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}
// Takes the bit pattern of the double and writes it lowest byte first. 1.5 is 0x3FF8000000000000,
// so it comes out as six zero bytes, then F8 and 3F.
std::string F64Bytes(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>(bits >> (8 * i));
  return s;
}
// The prefix counts bytes and no terminator follows: "doc" becomes 03 00 00 00 and then three
// letters. The text goes out unconverted, so for a non-ASCII letter the caller passes the byte an
// old stream would hold.
std::string Str8Bytes(const std::string& s) { return I32Bytes(static_cast<int32_t>(s.size())) + s; }
// The prefix counts UTF-16 units, not bytes, hence the division by 2: "a" becomes 01 00 00 00 61
// 00. EXIFBlockOf relies on this when it doubles the count to step over the dictionary text.
std::string Str16Bytes(const std::string& utf8) {
  const std::vector<uint8_t> u16 = vcl::Utf8ToUtf16LEBytes(utf8);
  return I32Bytes(static_cast<int32_t>(u16.size() / 2)) + std::string(u16.begin(), u16.end());
}

// Takes the buffer from its beginning, so the stream's position plays no part.
std::string StreamBytes(vcl::TMemoryStream& ms) {
  return std::string(static_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}
// Reads the whole stream from the start and then restores the position, so a test can still check
// where the reader left it. A null stream gives the same empty string as an empty one.
std::string ContentOf(vcl::TStream* s) {
  if (s == nullptr) return {};
  const int64_t pos = s->Position();
  std::string out(static_cast<size_t>(s->Size()), '\0');
  s->SetPosition(0);
  if (!out.empty()) s->ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  s->SetPosition(pos);
  return out;
}
// Runs save on a fresh memory stream and returns what it wrote. The table's getters for nested
// objects and the whole-parameter saves both go through here.
template <typename F>
std::string Saved(F&& save) {
  vcl::TMemoryStream ms;
  save(ms);
  return StreamBytes(ms);
}
// The stream holds exactly these bytes, so a reader that asks for more meets its end. Exceptions
// from load pass through to the caller, which is how the failure tests see their message.
void LoadBytes(const std::string& bytes, const std::function<void(vcl::TStream&)>& load) {
  bl::TBLMemStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  load(ms);
}

// Red goes to bits 16 to 23, green to 8 to 15 and blue to 0 to 7, so 0x102030 in the table means
// red 0x10, green 0x20, blue 0x30. This lets a colour travel in a Value as an integer.
int64_t Pack(const bl::TRGB& c) { return (int64_t{c.r} << 16) | (c.g << 8) | c.b; }
// The inverse of Pack; each cast keeps the low eight bits of the shifted number.
bl::TRGB Unpack(int64_t v) {
  bl::TRGB c;
  c.r = static_cast<uint8_t>(v >> 16);
  c.g = static_cast<uint8_t>(v >> 8);
  c.b = static_cast<uint8_t>(v);
  return c;
}
// Copies the list into a plain vector, because a Value is compared with == and must not change
// when the list does.
Strings Items(const vcl::TStringList& l) {
  Strings out;
  for (int i = 0; i < l.Count(); ++i) out.push_back(l.Strings(i));
  return out;
}
// Clears first, so that applying a field replaces the old lines instead of adding to them.
void Fill(vcl::TStringList& l, const Strings& items) {
  l.Clear();
  for (const std::string& s : items) l.Add(s);
}

// ---- The table of items ------------------------------------------------------

enum class Enc { I32, U8, F64, RGB, S8, S16, List, Blob, Raw };

// One value in the stream, with its encoding and the way to reach the matching property. A name
// may appear in two items when its form changed between versions, as Filename does;
// ExpectTableValues uses the name to see that the field is still carried, so both must spell it
// alike.
struct Field {
  std::string name;
  Enc enc;
  // The alternative held must suit enc: int64_t for I32, U8 and RGB, double for F64, Strings for
  // List and std::string for the rest. Otherwise std::get in Encode throws
  // std::bad_variant_access.
  Value value;                                // what the stream holds
  std::function<Value(P&)> get;               // null: not read back through the table
  std::function<void(P&, const Value&)> set;  // null: not set through the table
  std::optional<Value> expect = {};           // what the reader makes of value, when that differs
  // ExpectTableValues leaves such a field out, both when it is carried and when it is not; tests
  // that care check it by hand.
  bool linked = false;                        // setters of other items change it too
};

// Fields that entered the stream together. Both ends of the version range are inclusive, and the
// number only labels failure messages, so two items may share it when one took over from the
// other.
struct Item {
  int no;
  int32_t from, upTo;
  std::vector<Field> fields;
};

// The setter's argument is cast to whatever type the getter returns, so one macro serves integer,
// bool and enum properties alike. PROP gives the field its name, its getter and, with Set in
// front, its setter.
#define INT_FIELD(ENC, PROP, V)                                                                             \
  Field {                                                                                                   \
    #PROP, Enc::ENC, int64_t(V), [](P& p) -> Value { return static_cast<int64_t>(p.PROP()); },              \
        [](P& p, const Value& v) { p.Set##PROP(static_cast<std::decay_t<decltype(p.PROP())>>(std::get<int64_t>(v))); } \
  }
#define I32F(PROP, V) INT_FIELD(I32, PROP, V)
#define U8F(PROP, V) INT_FIELD(U8, PROP, V)
// The conversion to double lets whole numbers stand in the table, such as -1024 for the rescale
// intercept, and still select the double alternative of Value.
#define F64F(PROP, V)                                                                                                \
  Field {                                                                                                            \
    #PROP, Enc::F64, double(V), [](P& p) -> Value { return double(p.PROP()); },                                      \
        [](P& p, const Value& v) { p.Set##PROP(std::get<double>(v)); }                                               \
  }
// V is written as 0xRRGGBB. The stream has the opposite order, which Encode takes care of.
#define RGBF(PROP, V)                                                                                       \
  Field {                                                                                                   \
    #PROP, Enc::RGB, int64_t(V), [](P& p) -> Value { return Pack(p.PROP()); },                              \
        [](P& p, const Value& v) { p.Set##PROP(Unpack(std::get<int64_t>(v))); }                             \
  }
// ENC chooses between the 8-bit and the UTF-16 form; the property itself is compared as UTF-8. An
// S8 value with a byte above 0x7F therefore needs Expect, because it reads back longer than it was
// written.
#define STRF(ENC, PROP, V)                                                                                  \
  Field {                                                                                                   \
    #PROP, Enc::ENC, std::string(V), [](P& p) -> Value { return std::string(p.PROP()); },                   \
        [](P& p, const Value& v) { p.Set##PROP(std::get<std::string>(v)); }                                 \
  }
// The list has no setter here: the getter returns a pointer and the lines are edited in place.
// Being variadic, the macro takes any number of lines.
#define LISTF(PROP, ...)                                                                                    \
  Field {                                                                                                   \
    #PROP, Enc::List, Strings{__VA_ARGS__}, [](P& p) -> Value { return Items(*p.PROP()); },                 \
        [](P& p, const Value& v) { Fill(*p.PROP(), std::get<Strings>(v)); }                                 \
  }

// Marks a field whose value hangs on others. LoadToWidth shows why the unchanged check cannot
// apply: a version 0 stream does not carry it, yet it follows the loaded Width and becomes 640.
Field Linked(Field f) {
  f.linked = true;
  return f;
}
// For a value that reads back in another form. Variants are equal only if they hold the same
// alternative, so an integer 40 in the stream that becomes a double must be expected as 40.0, not
// as 40.
Field Expect(Field f, Value v) {
  f.expect = std::move(v);
  return f;
}
// A field the reader reads and drops.
Field Dropped(Enc enc, Value v) { return Field{"(dropped)", enc, std::move(v), nullptr, nullptr}; }
// A nested form given as its bytes, read back through its own writer.
Field Nested(std::string name, std::string bytes, std::function<void(P&, vcl::TStream&)> save,
             std::function<void(P&, vcl::TStream&)> load) {
  // Raw adds nothing to the bytes, so they must already contain any length the nested form begins
  // with. The getter saves the nested object again, which means the comparison covers its writer
  // as well as its reader. The callbacks are captured by copy because the Field outlives this
  // call.
  return Field{std::move(name), Enc::Raw, std::move(bytes),
               [save](P& p) -> Value { return Saved([&](vcl::TStream& s) { save(p, s); }); },
               [load](P& p, const Value& v) { LoadBytes(std::get<std::string>(v), [&](vcl::TStream& s) { load(p, s); }); }};
}

// The nested forms, by hand.
std::string MarkerListBytes() {
  // The length 14 is given because the text has a zero byte inside: 11 letters, the zero and two
  // numbers. With the 13 letters that follow, the payload is 27 bytes.
  const std::string app2 = std::string("ICC_PROFILE\0\x01\x01", 14) + "profile-chunk";
  // A zero byte for the form, the marker count, then for each marker a type byte, a 32-bit length
  // and the payload. The length is the payload's alone, 27 and 7 here.
  return std::string(1, '\0') + I32Bytes(2) + "\xE2" + I32Bytes(static_cast<int32_t>(app2.size())) + app2 + "\xFE" +
         I32Bytes(7) + "comment";
}
std::string IPTCListBytes() {
  // The form number 0, the count 2, and then for each entry record, data set, length and bytes.
  // The first entry is thus record 2, data set 5, with 5 bytes; the second is record 2, data set
  // 25, with 8.
  return I32Bytes(0) + I32Bytes(2) + I32Bytes(2) + I32Bytes(5) + I32Bytes(5) + "title" + I32Bytes(2) + I32Bytes(25) +
         I32Bytes(8) + "keyword1";
}
// Unlike the two lists above, these bytes come from the class's own writer. The transfer syntax is
// the one for bldcRLE, the value item 62 gives to DICOM_Compression, so the two agree.
std::string DicomListBytes() {
  bl::TBLDicomTags tags;
  tags.SetTagString(0x0002, 0x0010, bl::DicomCompressionToTransferSyntax(bl::bldcRLE), true);
  tags.SetTagString(0x0010, 0x0010, "Doe^Jane", true);
  return Saved([&](vcl::TStream& s) { tags.SaveToStream(s); });
}
const std::string kAnnotData = "layer data of a view";
// The form the profiles take when SaveToStream gets false as its second argument: a 32-bit length
// and the raw bytes. An empty profile is just four zero bytes.
std::string ProfileBytes(const std::string& raw) { return I32Bytes(static_cast<int32_t>(raw.size())) + raw; }
// Must be spelled exactly as Dump writes it, without spaces, since the text is parsed into the
// dictionary and the dump is compared with this string.
const std::string kJSON = R"({"shoot":{"camera":"X100"}})";

// Table order is stream order: WriteStream emits the fields one after another as they stand, so a
// new item belongs at the place where the stream has it. An item whose form changed is listed once
// per form, with ranges that do not overlap. The EXIF block is passed in because it comes from the
// library, not from this table.
std::vector<Item> Table(const std::string& EXIFBlock) {
  using namespace bl;
  std::vector<Item> t;
  auto add = [&](int no, int32_t from, int32_t upTo, std::vector<Field> fields) {
    t.push_back(Item{no, from, upTo, std::move(fields)});
  };
  add(3, 51, kMax, {Field{"Dict", Enc::S16, kJSON, [](P& p) -> Value { return p.Dict()->Dump(blplJSON); },
                          [](P& p, const Value& v) { p.Dict()->Parse(std::get<std::string>(v)); }}});
  // The block arrives with its length in front, hence Raw. It has neither getter nor setter; the
  // EXIF round trip test covers its content.
  add(4, 43, kMax, {Field{"EXIF block", Enc::Raw, EXIFBlock, nullptr, nullptr}});
  // The stream's single byte E9 must come back as the UTF-8 pair C3 A9. ApplyTable never sees this
  // 8-bit value, because it is called for version 13200 and the item ends at 13199.
  add(5, 0, 13199, {Expect(STRF(S8, Filename, "C:\\Bilder\\Caf\xE9.tif"), std::string("C:\\Bilder\\Caf\xC3\xA9.tif"))});
  add(5, 13200, kMax, {STRF(S16, Filename, "/bilder/caf\xC3\xA9.tif")});
  add(6, 0, 1, {U8F(FileType, 5)});
  // 8196 does not fit in a byte, so a reader still using the one-byte form of versions 0 and 1
  // could not return it.
  add(6, 2, kMax, {I32F(FileType, 8196)});
  add(7, 0, kMax, {I32F(BitsPerSample, 16), I32F(SamplesPerPixel, 4), I32F(Width, 640), I32F(Height, 480)});
  add(8, 100, kMax, {Linked(I32F(LoadToWidth, 320)), Linked(I32F(LoadToHeight, 240)), U8F(AutoScaleImport, 1)});
  // Two different numbers, so that swapped fields show. They are also above the small values that
  // the setter replaces by the default.
  add(9, 0, kMax, {I32F(DpiX, 150), I32F(DpiY, 151)});
  add(10, 0, kMax,
      {Field{"ColorMap", Enc::Raw, I32Bytes(3) + "\x01\x02\x03\x04\x05\x06\x07\x08\x09",
             [](P& p) -> Value {
               // Rebuilds the stream form, count and then three bytes per entry, so that one
               // string comparison covers both. Without a map only the count remains.
               std::string s = I32Bytes(p.ColorMapCount());
               if (p.ColorMap() != nullptr) s.append(reinterpret_cast<const char*>(p.ColorMap()), p.ColorMapCount() * 3u);
               return s;
             },
             [](P& p, const Value& v) {
               const std::string& s = std::get<std::string>(v);
               // Steps over the 4-byte count to the nine colour bytes. The 3 is fixed here and has
               // to follow if the table's value gets another number of entries.
               p.InitColorMap(3, reinterpret_cast<const TRGB*>(s.data() + 4));
             }}});
  add(11, 25, kMax, {Linked(I32F(ImageIndex, 2)), Linked(I32F(ImageCount, 7)), U8F(GetThumbnail, 1)});
  add(12, 80, kMax, {U8F(GetMetaData, 0)});
  add(13, 38, kMax, {U8F(EnableAdjustOrientation, 1)});
  add(14, 44, kMax, {U8F(IsResource, 1)});
  add(15, 0, kMax,
      {U8F(TIFF_Compression, ioTIFF_LZW), Linked(I32F(TIFF_ImageIndex, 2)), U8F(TIFF_PhotometInterpret, ioTIFF_CMYK),
       I32F(TIFF_PlanarConf, 2)});
  add(16, 47, kMax, {I32F(TIFF_NewSubfileType, 1)});
  add(17, 0, kMax, {I32F(TIFF_XPos, 11), I32F(TIFF_YPos, 12)});
  add(18, 0, kMax,
      {STRF(S8, TIFF_DocumentName, "doc"), STRF(S8, TIFF_ImageDescription, "desc"), STRF(S8, TIFF_PageName, "page")});
  add(19, 0, kMax, {I32F(TIFF_PageNumber, 3), I32F(TIFF_PageCount, 9)});
  add(20, 4, kMax, {Linked(I32F(TIFF_ImageCount, 7))});
  add(21, 6, kMax, {I32F(TIFF_Orientation, 6)});
  add(22, 10, kMax, {I32F(TIFF_JPEGQuality, 61)});
  add(23, 16, kMax, {U8F(TIFF_JPEGColorSpace, ioJPEG_CMYK)});
  add(24, 26, kMax, {I32F(TIFF_FillOrder, 2)});
  add(25, 30, kMax, {I32F(TIFF_ZIPCompression, 9)});
  add(26, 31, kMax, {I32F(TIFF_SubIndex, 4)});
  add(27, 32, kMax, {U8F(TIFF_ByteOrder, ioBigEndian)});
  add(28, 40, kMax, {I32F(TIFF_GetTile, 5)});
  add(29, 46, kMax, {I32F(TIFF_StripCount, 13)});
  add(30, 51, kMax, {U8F(TIFF_BigTIFF, 1)});
  add(31, 90, kMax, {U8F(TIFF_Normalize32fImages, 0)});
  // Blob has the same layout as an 8-bit string, but the content is bytes and not text, so nothing
  // is converted on the way. The second \x04 ends before the r, which is not a hexadecimal digit.
  add(32, 50, kMax,
      {Field{"TIFF_PhotoshopImageResources", Enc::Blob, std::string("8BIM\x04\x04resources"),
             [](P& p) -> Value {
               const auto& r = p.TIFF_PhotoshopImageResources();
               return std::string(r.begin(), r.end());
             },
             [](P& p, const Value& v) {
               const std::string& s = std::get<std::string>(v);
               p.SetTIFF_PhotoshopImageResources(std::vector<uint8_t>(s.begin(), s.end()));
             }}});
  add(33, 50, kMax,
      {Field{"TIFF_PhotoshopImageSourceData", Enc::Blob, std::string("layer and mask data"),
             [](P& p) -> Value { return ContentOf(p.TIFF_PhotoshopImageSourceData()); },
             [](P& p, const Value& v) {
               // A new stream for each call, since the setter takes ownership of it.
               auto ms = std::make_unique<vcl::TMemoryStream>();
               const std::string& s = std::get<std::string>(v);
               ms->WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
               // Saved whole, wherever it stands.
               ms->SetPosition(3);
               p.SetTIFF_PhotoshopImageSourceData(std::move(ms));
             }}});
  add(34, 0, kMax, {STRF(S8, GIF_Version, "GIF87a")});
  add(35, 0, kMax,
      {Linked(I32F(GIF_ImageIndex, 2)), I32F(GIF_XPos, 21), I32F(GIF_YPos, 22), I32F(GIF_DelayTime, 23)});
  add(36, 0, kMax, {U8F(GIF_FlagTranspColor, 1), RGBF(GIF_TranspColor, 0x102030), U8F(GIF_Interlaced, 1)});
  add(37, 0, kMax,
      {I32F(GIF_WinWidth, 800), I32F(GIF_WinHeight, 600), RGBF(GIF_Background, 0x405060), I32F(GIF_Ratio, 49)});
  add(38, 4, kMax, {Linked(I32F(GIF_ImageCount, 7))});
  add(39, 9, kMax, {LISTF(GIF_Comments, "first", "second")});
  add(40, 12, kMax, {U8F(GIF_Action, ioGIF_RestorePrev)});
  add(41, 49, kMax, {U8F(GIF_RAWLoad, 1)});
  add(42, 0, kMax,
      {U8F(JPEG_ColorSpace, ioJPEG_GRAYLEV), I32F(JPEG_Quality, 62), U8F(JPEG_DCTMethod, ioJPEG_FLOAT),
       U8F(JPEG_OptimalHuffman, 1), I32F(JPEG_Smooth, 7), U8F(JPEG_Progressive, 1)});
  add(43, 1, kMax, {U8F(JPEG_Scale, ioJPEG_QUARTER)});
  add(44, 4, kMax,
      {Nested("JPEG_MarkerList", MarkerListBytes(), [](P& p, vcl::TStream& s) { p.JPEG_MarkerList()->SaveToStream(s); },
              [](P& p, vcl::TStream& s) { p.JPEG_MarkerList()->LoadFromStream(s); })});
  add(45, 7, kMax, {I32F(OriginalWidth, 1280), I32F(OriginalHeight, 960)});
  add(46, 20, kMax, {U8F(JPEG_EnableAdjustOrientation, 1), U8F(JPEG_GetExifThumbnail, 1)});
  add(47, 39, kMax, {U8F(JPEG_CromaSubsampling, ioJPEG_NONE)});
  add(48, 8, kMax, {U8F(J2000_ColorSpace, ioJ2000_YCbCr), F64F(J2000_Rate, 0.5), U8F(J2000_ScalableBy, 1)});
  add(49, 83, kMax,
      {I32F(J2000_SubSamplingH, 2), I32F(J2000_SubSamplingV, 3), I32F(J2000_Reduce, 1), F64F(J2000_Quality, 90.5)});
  add(50, 0, kMax,
      {I32F(PCX_Version, 3), U8F(PCX_Compression, 0), U8F(BMP_Version, ioBMP_V4), U8F(BMP_Compression, 1)});
  add(51, 28, kMax, {U8F(BMP_HandleTransparency, 1)});
  // Version 0 has two numbers in this place that the reader drops; from version 1 on a single
  // ICO_ImageIndex stands here. Reading the wrong count would shift all later fields by four
  // bytes.
  add(52, 0, 0, {Dropped(Enc::I32, int64_t(77)), Dropped(Enc::I32, int64_t(78))});
  add(52, 1, kMax, {Linked(I32F(ICO_ImageIndex, 2))});
  add(53, 3, kMax, {RGBF(ICO_Background, 0x708090)});
  std::string icoBytes;
  // 32 pairs of width and height, 16 by 32 up to 47 by 63, make 256 bytes.
  for (int i = 0; i < 32; ++i) icoBytes += I32Bytes(16 + i) + I32Bytes(32 + i);
  // 32 bit counts make another 128 bytes. The value is 32 at each fifth place (0, 5, up to 30) and
  // 4 elsewhere, so a shifted read does not go unnoticed.
  for (int i = 0; i < 32; ++i) icoBytes += I32Bytes(i % 5 == 0 ? 32 : 4);
  add(54, 11, kMax,
      {Field{"ICO_Sizes and ICO_BitCount", Enc::Raw, icoBytes,
             [](P& p) -> Value {
               std::string s;
               for (const TIOICOSize& z : p.ICO_Sizes()) s += I32Bytes(z.cx) + I32Bytes(z.cy);
               for (int32_t b : p.ICO_BitCount()) s += I32Bytes(b);
               return s;
             },
             [](P& p, const Value& v) {
               const std::string& s = std::get<std::string>(v);
               // Copies straight into the arrays, 256 bytes of sizes and then 128 of bit counts.
               // This depends on 32 entries in each and on a size being two 32-bit numbers without
               // padding.
               std::memcpy(p.ICO_Sizes().data(), s.data(), 256);
               std::memcpy(p.ICO_BitCount().data(), s.data() + 256, 128);
             }}});
  add(55, 87, kMax, {U8F(ICO_Format, blifPNG)});
  // The stream holds 79 and 80 here, but the reader skips them and the hot spots end up 0. There
  // is no setter, as the table never applies this form.
  add(56, 0, 0,
      {Expect(Field{"CUR_XHotSpot", Enc::I32, int64_t(79), [](P& p) -> Value { return int64_t(p.CUR_XHotSpot()); }, nullptr},
              int64_t(0)),
       Expect(Field{"CUR_YHotSpot", Enc::I32, int64_t(80), [](P& p) -> Value { return int64_t(p.CUR_YHotSpot()); }, nullptr},
              int64_t(0))});
  add(56, 1, kMax, {Linked(I32F(CUR_ImageIndex, 2)), I32F(CUR_XHotSpot, 5), I32F(CUR_YHotSpot, 6)});
  add(57, 3, kMax, {RGBF(CUR_Background, 0xA0B0C0)});
  add(58, 0, kMax,
      {U8F(PNG_Interlaced, 1), RGBF(PNG_Background, 0x0A0B0C), U8F(PNG_Filter, ioPNG_FILTER_PAETH),
       I32F(PNG_Compression, 9)});
  add(59, 23, kMax, {LISTF(PNG_TextKeys, "Title", "Author"), LISTF(PNG_TextValues, "a title", "an author")});
  add(60, 37, kMax,
      {Nested("DICOM_Tags", DicomListBytes(), [](P& p, vcl::TStream& s) { p.DICOM_Tags()->SaveToStream(s); },
              [](P& p, vcl::TStream& s) {
                // Emptied first, so that the list holds the tags of these bytes and none from
                // before.
                p.DICOM_Tags()->Clear();
                p.DICOM_Tags()->LoadFromStream(s);
              })});
  add(61, 48, kMax, {F64F(DICOM_WindowCenterOffset, 1.5), U8F(DICOM_Range, bldrSetBlackWhite)});
  add(62, 50, kMax, {Linked(U8F(DICOM_Compression, bldcRLE)), I32F(DICOM_JPEGQuality, 63), F64F(DICOM_J2000Rate, 0.25)});
  add(63, 52, kMax, {F64F(DICOM_RescaleIntercept, -1024), F64F(DICOM_RescaleSlope, 2)});
  add(64, 62, kMax, {F64F(DICOM_WindowCenter, 40), F64F(DICOM_WindowWidth, 400)});
  add(65, 91, kMax, {U8F(DICOM_ContainsImage, 0)});
  add(66, 27, kMax, {U8F(PSD_LoadLayers, 1)});
  add(67, 34, kMax, {U8F(PSD_ReplaceLayers, 0)});
  add(68, 36, kMax, {U8F(PSD_HasPremultipliedAlpha, 1)});
  add(69, 51, kMax, {U8F(PSD_LargeDocumentFormat, 1), STRF(S8, PSD_SelectLayer, "Layer 2")});
  add(70, 76, kMax, {U8F(PSD_HasMergedImage, 0)});
  add(71, 41, kMax,
      {Field{"ImageQuality", Enc::F64, 0.55, [](P& p) -> Value { return p.ImageQuality(); },
             [](P& p, const Value& v) {
               // The setter moves the three qualities; the stream keeps them apart.
               const int32_t j = p.JPEG_Quality(), t = p.TIFF_JPEGQuality(), d = p.DICOM_JPEGQuality();
               p.SetImageQuality(std::get<double>(v));
               // Restores the values set by items 42, 22 and 62, which come earlier in the table:
               // 62, 61 and 63. This works only because ApplyTable follows table order; with an
               // earlier ImageQuality there would be other values to save and restore.
               p.SetJPEG_Quality(j);
               p.SetTIFF_JPEGQuality(t);
               p.SetDICOM_JPEGQuality(d);
             }},
       U8F(Lossless, 1)});
  add(72, 3, kMax,
      {I32F(TGA_XPos, 31), I32F(TGA_YPos, 32), U8F(TGA_Compressed, 0), STRF(S8, TGA_Descriptor, "descr"),
       STRF(S8, TGA_Author, "auth"), F64F(TGA_Date, 45000.25), STRF(S8, TGA_ImageName, "name"),
       RGBF(TGA_Background, 0x112233), F64F(TGA_AspectRatio, 1.5), F64F(TGA_Gamma, 1.8), U8F(TGA_GrayLevel, 1)});
  add(73, 4, kMax,
      {Nested("IPTC_Info", IPTCListBytes(), [](P& p, vcl::TStream& s) { p.IPTC_Info()->SaveToStream(s); },
              [](P& p, vcl::TStream& s) { p.IPTC_Info()->LoadFromStream(s); })});
  // Read up to 13199 and no longer written, so the byte comparison at 13200 also shows that the
  // writer leaves it out.
  add(74, 5, 13199, {LISTF(PXM_Comments, "pnm comment")});
  add(75, 6, kMax, {Linked(I32F(AVI_FrameCount, 7))});
  // Up to version 44 the delay is a 32-bit integer, though the property is a double; hence the
  // expected 40.0.
  add(76, 6, 44,
      {Expect(Field{"AVI_FrameDelayTime", Enc::I32, int64_t(40), [](P& p) -> Value { return p.AVI_FrameDelayTime(); }, nullptr},
              40.0)});
  // From version 45 on it is a double. The half would be lost if the reader still took it for an
  // integer.
  add(76, 45, kMax, {F64F(AVI_FrameDelayTime, 40.5)});
  add(77, 14, kMax,
      {I32F(PS_PaperWidth, 612), I32F(PS_PaperHeight, 792), U8F(PS_Compression, ioPS_JPEG),
       STRF(S8, PS_Title, "ps title")});
  add(78, 14, kMax, {I32F(PDF_PaperWidth, 1224), I32F(PDF_PaperHeight, 792)});
  add(79, 76, kMax, {I32F(PDF_PageMargin, 36)});
  add(80, 14, kMax, {U8F(PDF_Compression, ioPDF_LZW)});
  // Six texts in 8-bit form; the title carries E9 to show the conversion to UTF-8. From 101 on the
  // next item replaces this one.
  add(81, 15, 100,
      {Expect(STRF(S8, PDF_Title, "Caf\xE9"), std::string("Caf\xC3\xA9")), STRF(S8, PDF_Author, "old author"),
       STRF(S8, PDF_Subject, "old subject"), STRF(S8, PDF_Keywords, "old keywords"),
       STRF(S8, PDF_Creator, "old creator"), STRF(S8, PDF_Producer, "old producer")});
  // The UTF-16 form, with a check mark in the title that a one-byte string could not hold. The two
  // dates exist only in this form, so older streams leave them untouched.
  add(81, 101, kMax,
      {STRF(S16, PDF_Title, "Titel \xE2\x9C\x93"), STRF(S16, PDF_Author, "author"), STRF(S16, PDF_Subject, "subject"),
       STRF(S16, PDF_Keywords, "keywords"), STRF(S16, PDF_Creator, "creator"), STRF(S16, PDF_Producer, "producer"),
       STRF(S16, PDF_CreateDate, "D:20240102030405"), STRF(S16, PDF_ModifyDate, "D:20240203040506")});
  // A number that versions 18 to 114 carry and the reader throws away. It must still be consumed,
  // or the annotation block after it would start four bytes early.
  add(82, 18, 114, {Dropped(Enc::I32, int64_t(12345))});
  add(83, 51, kMax,
      {Nested("PelmoraAnnot", I32Bytes(static_cast<int32_t>(kAnnotData.size())) + kAnnotData,
              [](P& p, vcl::TStream& s) { p.PelmoraAnnot()->SaveToStream(s); },
              [](P& p, vcl::TStream& s) { p.PelmoraAnnot()->LoadFromStream(s); })});
  // Input profile first, then output. All calls pass false, the form with the length in front that
  // ProfileBytes builds.
  add(84, 17, kMax,
      {Nested("InputICCProfile", ProfileBytes("input profile bytes"),
              [](P& p, vcl::TStream& s) { p.InputICCProfile()->SaveToStream(s, false); },
              [](P& p, vcl::TStream& s) { p.InputICCProfile()->LoadFromStream(s, false); }),
       Nested("OutputICCProfile", ProfileBytes("output profile bytes"),
              [](P& p, vcl::TStream& s) { p.OutputICCProfile()->SaveToStream(s, false); },
              [](P& p, vcl::TStream& s) { p.OutputICCProfile()->LoadFromStream(s, false); })});
  add(85, 33, kMax,
      {Nested("DefaultICCProfile", ProfileBytes("default profile"),
              [](P& p, vcl::TStream& s) { p.DefaultICCProfile()->SaveToStream(s, false); },
              [](P& p, vcl::TStream& s) { p.DefaultICCProfile()->LoadFromStream(s, false); })});
  add(86, 18, kMax, {U8F(RAW_HalfSize, 1), F64F(RAW_Gamma, 2.4)});
  add(87, 76, kMax, {F64F(RAW_GammaToeSlope, 3.5)});
  add(88, 18, kMax, {F64F(RAW_Bright, 1.25)});
  add(89, 76, kMax, {U8F(RAW_AutoBright, 0), U8F(RAW_Highlight, blRAWHighlightBlend)});
  add(90, 18, kMax, {F64F(RAW_RedScale, 1.1), F64F(RAW_BlueScale, 0.9)});
  add(91, 76, kMax, {U8F(RAW_Interpolation, blRAWInterpolationAHD)});
  add(92, 18, kMax,
      {U8F(RAW_QuickInterpolate, 0), U8F(RAW_UseAutoWB, 1), U8F(RAW_UseCameraWB, 1), U8F(RAW_FourColorRGB, 1)});
  // Two single bytes come first and then the four balance factors, 1.5, 2.5, 3.5 and 4.5. Each
  // lambda keeps its own copy of the index, since it runs long after the loop has ended.
  std::vector<Field> wb = {U8F(RAW_OutputColorSpace, blrcsADOBE), U8F(RAW_GetEmbeddedJpeg, 1)};
  for (int32_t i = 0; i < 4; ++i)
    wb.push_back(Field{"RAW_UserWhiteBalance[" + std::to_string(i) + "]", Enc::F64, 1.5 + i,
                       [i](P& p) -> Value { return p.RAW_UserWhiteBalance(i); },
                       [i](P& p, const Value& v) { p.SetRAW_UserWhiteBalance(i, std::get<double>(v)); }});
  add(93, 80, kMax, wb);
  add(94, 91, kMax,
      {I32F(RAW_EmbeddedJpegMinWidth, 640), I32F(RAW_EmbeddedJpegMinHeight, 480),
       U8F(RAW_EmbeddedJpegLoading, blrlScaled)});
  add(95, 18, kMax, {STRF(S8, RAW_Camera, "Cam"), U8F(RAW_GetExifThumbnail, 1)});
  add(96, 22, kMax, {U8F(RAW_AutoAdjustColors, 1)});
  add(97, 35, 13199, {STRF(S8, RAW_ExtraParams, "-w -H 2")});
  add(98, 103, kMax, {U8F(RAW_FallbackToEmbeddedJpeg, 0)});
  add(99, 21, kMax, {Linked(I32F(MEDIAFILE_FrameCount, 7))});
  add(100, 21, 44,
      {Expect(Field{"MEDIAFILE_FrameDelayTime", Enc::I32, int64_t(50),
                    [](P& p) -> Value { return p.MEDIAFILE_FrameDelayTime(); }, nullptr},
              50.0)});
  add(100, 45, kMax, {F64F(MEDIAFILE_FrameDelayTime, 50.5)});
  add(101, 23, kMax,
      {U8F(BMPRAW_ChannelOrder, coBGR), U8F(BMPRAW_Planes, plPlanar), I32F(BMPRAW_RowAlign, 32),
       I32F(BMPRAW_HeaderSize, 54)});
  add(102, 42, kMax, {U8F(BMPRAW_DataFormat, dfTextHex)});
  // SetBLNInfo takes version and layer count together, so the setter of either one passes the
  // current value of the other. Applied in turn they end at 4 layers and version 13600.
  add(103, 70, kMax,
      {I32F(BLN_Compression, 2), STRF(S16, BLN_Description, "layers \xE2\x9C\x93"),
       Field{"BLN_LayerCount", Enc::I32, int64_t(4), [](P& p) -> Value { return int64_t(p.BLN_LayerCount()); },
             [](P& p, const Value& v) { p.SetBLNInfo(p.BLN_Version(), int32_t(std::get<int64_t>(v))); }},
       Field{"BLN_Version", Enc::I32, int64_t(13600), [](P& p) -> Value { return int64_t(p.BLN_Version()); },
             [](P& p, const Value& v) { p.SetBLNInfo(int32_t(std::get<int64_t>(v)), p.BLN_LayerCount()); }},
       U8F(BLN_GetThumbnail, 1)});
  add(104, 81, kMax, {U8F(BLN_StoreBackground, 0)});
  add(105, 13100, kMax, {I32F(BLN_SaveAsVersion, 13000)});
  add(106, 70, kMax, {I32F(SVG_ImageCompression, 3)});
  std::vector<Field> wic;
  for (int i = 0; i < 3; ++i) {
    static const char* const names[] = {"WIC_CodecInfo.Name", "WIC_CodecInfo.Author", "WIC_CodecInfo.Version"};
    static const char* const values[] = {"codec", "vendor", "1.2"};
    // Returns a reference to one of the three strings, so the same two lambdas can read and change
    // whichever the index names.
    auto member = [i](TBLWicCodecInfo& c) -> std::string& { return i == 0 ? c.Name : i == 1 ? c.Author : c.Version; };
    wic.push_back(Field{names[i], Enc::S16, std::string(values[i]),
                        [member](P& p) -> Value {
                          TBLWicCodecInfo c = p.WIC_CodecInfo();
                          return member(c);
                        },
                        [member](P& p, const Value& v) {
                          // Works on a copy of the record: change one string, then store it whole.
                          // The other two strings keep what earlier fields gave them.
                          TBLWicCodecInfo c = p.WIC_CodecInfo();
                          member(c) = std::get<std::string>(v);
                          p.SetWIC_CodecInfo(c);
                        }});
  }
  add(107, 82, kMax, wic);
  return t;
}

// Both bounds count. At 13199 the 8-bit Filename is in and the UTF-16 one is not; at 13200 it is
// the other way round.
bool InVersion(const Item& item, int32_t v) { return v >= item.from && v <= item.upTo; }

// ---- The test writer ---------------------------------------------------------

struct Written {
  std::string bytes;
  // One entry per written field, in stream order, and pointing at its length prefix where it has
  // one. The tests cut and overwrite streams at these offsets.
  std::vector<size_t> fieldStarts;  // where each field begins
};

// Appends one field in the layout the reader expects. It takes f.value and not f.expect, because
// expect says what comes out of the reader, not what goes in.
void Encode(std::string& out, const Field& f) {
  switch (f.enc) {
    case Enc::I32: out += I32Bytes(static_cast<int32_t>(std::get<int64_t>(f.value))); break;
    // Keeps the low byte, so a table value for this encoding has to lie between 0 and 255.
    case Enc::U8: out += static_cast<char>(std::get<int64_t>(f.value)); break;
    case Enc::F64: out += F64Bytes(std::get<double>(f.value)); break;
    case Enc::RGB: {
      const bl::TRGB c = Unpack(std::get<int64_t>(f.value));
      // Blue comes first in the stream: 0x102030 is written as 30 20 10.
      out += {static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r)};
      break;
    }
    case Enc::S8: out += Str8Bytes(std::get<std::string>(f.value)); break;
    case Enc::S16: out += Str16Bytes(std::get<std::string>(f.value)); break;
    // The number of strings and then each with its own length. "first" and "second" give 2, 5,
    // five letters, 6, six letters.
    case Enc::List: {
      const Strings& items = std::get<Strings>(f.value);
      out += I32Bytes(static_cast<int32_t>(items.size()));
      for (const std::string& s : items) out += Str8Bytes(s);
      break;
    }
    case Enc::Blob: out += Str8Bytes(std::get<std::string>(f.value)); break;
    // Copied as it is. Any count or length must be part of the value.
    case Enc::Raw: out += std::get<std::string>(f.value); break;
  }
}

// The header is a 4-byte length, the 15 letters of the magic and a 4-byte version, 23 bytes in
// all, so the first field starts at offset 23. After that come the fields of each item that the
// version carries, with no separators or item numbers between them.
Written WriteStream(int32_t version, const std::vector<Item>& table) {
  Written w;
  w.bytes = Str8Bytes("BLIOPARAMSMAGIC") + I32Bytes(version);
  for (const Item& item : table) {
    if (!InVersion(item, version)) continue;
    for (const Field& f : item.fields) {
      // Noted before encoding, so that the offset is the field's first byte.
      w.fieldStarts.push_back(w.bytes.size());
      Encode(w.bytes, f);
    }
  }
  return w;
}

// The parameters the table describes, through the public setters in
// table order.
void ApplyTable(P& p, const std::vector<Item>& table, int32_t version) {
  // The order matters for setters that touch more than their own property: what a later field sets
  // wins, and ImageQuality puts back qualities that must have been set by then. Fields without a
  // setter, such as the EXIF block, are passed over.
  for (const Item& item : table) {
    if (!InVersion(item, version)) continue;
    for (const Field& f : item.fields)
      if (f.set) f.set(p, f.value);
  }
}

// Strings are shown with their size, because two that print alike may differ in bytes that are not
// visible. Doubles show six decimals, so a failed comparison can print two equal numbers.
std::string Describe(const Value& v) {
  struct {
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return std::to_string(x); }
    std::string operator()(const std::string& s) const { return "\"" + s + "\" (" + std::to_string(s.size()) + " bytes)"; }
    std::string operator()(const Strings& l) const {
      std::string s = "[";
      for (const auto& x : l) s += x + ";";
      return s + "]";
    }
  } visit;
  return std::visit(visit, v);
}

// Every field of the version reads back as the table says; every other
// field keeps the value Before had.
void ExpectTableValues(P& loaded, P& before, const std::vector<Item>& table, int32_t version) {
  // Names rather than items decide what is carried. At 13200 the old Filename item is out of
  // range, yet the newer one brings the same property, so it must not be tested for being
  // unchanged.
  std::set<std::string> carried;
  for (const Item& item : table)
    if (InVersion(item, version))
      for (const Field& f : item.fields) carried.insert(f.name);
  for (const Item& item : table) {
    for (const Field& f : item.fields) {
      if (!f.get || f.linked) continue;
      if (InVersion(item, version)) {
        // The comparison below is exact, also for doubles: they travel as their 64 bits, so no
        // tolerance is needed.
        const Value want = f.expect.value_or(f.value);
        const Value got = f.get(loaded);
        EXPECT_TRUE(got == want) << "v" << version << " item " << item.no << " " << f.name << ": got "
                                 << Describe(got) << ", want " << Describe(want);
      } else if (!carried.count(f.name)) {
        // before is an object that was never loaded, so an item missing from the stream has to
        // leave the same value as there.
        const Value got = f.get(loaded);
        const Value was = f.get(before);
        EXPECT_TRUE(got == was) << "v" << version << " item " << item.no << " " << f.name
                                << " is not in the stream but changed to " << Describe(got);
      }
    }
  }
}

// Takes P by non-const reference because saving can change it: a pending XMP packet is merged into
// the dictionary, and an output profile not asked for before gets assigned.
std::string SaveParams(P& p) {
  return Saved([&](vcl::TStream& s) { p.SaveToStream(s); });
}
// Pass false for checkMagic only with bytes that begin at the version, since the reader then takes
// the first four bytes as the version number.
void LoadParams(P& p, const std::string& bytes, bool checkMagic = true) {
  bl::TBLMemStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  p.LoadFromStream(ms, checkMagic);
}

// The EXIF block SaveToStream writes for P.
std::string EXIFBlockOf(P& p) {
  const std::string saved = SaveParams(p);
  // Magic (19 bytes), version, then the dictionary text and the block.
  const size_t dictAt = 23;
  // The count is in UTF-16 units, two bytes each. With a text of 27 units the block starts at 23 +
  // 4 + 54 = 81. The memcpy expects a little-endian host.
  int32_t chars;
  std::memcpy(&chars, saved.data() + dictAt, 4);
  const size_t blockAt = dictAt + 4 + 2 * static_cast<size_t>(chars);
  int32_t size;
  std::memcpy(&size, saved.data() + blockAt, 4);
  // The length prefix is included, so that the result can go into the table as a Raw value.
  return saved.substr(blockAt, 4 + static_cast<size_t>(size));
}
// The one of parameters without EXIF data.
std::string EmptyEXIFBlock() {
  P p;
  return EXIFBlockOf(p);
}

// ---- The writer --------------------------------------------------------------

TEST(ParamsStreamWrite, EqualsTheTestWriterByteForByte) {
  // The block needs the finished parameters and the table needs the block. An empty one breaks the
  // circle: the EXIF field has no setter, so ApplyTable never looks at it. The real table is built
  // afterwards from the filled source.
  P source;
  ApplyTable(source, Table(""), 13200);
  // The EXIF block is the TIFF writer's, from these parameters.
  const std::vector<Item> table = Table(EXIFBlockOf(source));
  const std::string saved = SaveParams(source);
  const Written expected = WriteStream(13200, table);
  // The sizes are compared first and stop the test if they differ, which keeps the loop below
  // inside both strings.
  ASSERT_EQ(saved.size(), expected.bytes.size());
  for (size_t i = 0; i < saved.size(); ++i)
    ASSERT_EQ(saved[i], expected.bytes[i]) << "first difference at byte " << i;
  // The read-only items are not written.
  EXPECT_EQ(saved.find("pnm comment"), std::string::npos);
  EXPECT_EQ(saved.find("-w -H 2"), std::string::npos);
}

TEST(ParamsStreamWrite, AnOutputProfileNeverAskedForIsWrittenAsSRGB) {
  P source;
  ASSERT_FALSE(source.OutputICCProfile_Assigned());
  const std::string saved = SaveParams(source);
  // The save itself assigned the profile in the source, not just in the stream.
  ASSERT_TRUE(source.OutputICCProfile_Assigned());
  bl::TBLICC srgb;
  srgb.Assign_sRGBProfile();
  // With an empty profile the search below would look for eight zero bytes, which could turn up
  // anywhere, and the test would prove nothing.
  ASSERT_GT(srgb.RawLength(), 0);
  const std::string raw(reinterpret_cast<const char*>(srgb.Raw()), static_cast<size_t>(srgb.RawLength()));
  // The input profile (empty) and then the output one in length-prefixed form.
  EXPECT_NE(saved.find(I32Bytes(0) + ProfileBytes(raw)), std::string::npos);

  P loaded;
  LoadParams(loaded, saved);
  ASSERT_TRUE(loaded.OutputICCProfile_Assigned());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.OutputICCProfile()->Raw()),
                        static_cast<size_t>(loaded.OutputICCProfile()->RawLength())),
            raw);
}

// ---- Round trip --------------------------------------------------------------

TEST(ParamsStreamRoundTrip, EveryCarriedFieldComesBack) {
  // The block content does not matter here, because its field has no getter and is not compared.
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  P source;
  ApplyTable(source, table, 13200);
  const std::string saved = SaveParams(source);

  // fresh stands for the state before the load and answers for the table's items that 13200 no
  // longer carries.
  P loaded, fresh;
  LoadParams(loaded, saved);
  ExpectTableValues(loaded, fresh, table, 13200);
  // The linked ones, which the public setters keep equal.
  for (int32_t index : {loaded.ImageIndex(), loaded.TIFF_ImageIndex(), loaded.GIF_ImageIndex(), loaded.ICO_ImageIndex(),
                        loaded.CUR_ImageIndex()})
    EXPECT_EQ(index, 2);
  for (int32_t count : {loaded.ImageCount(), loaded.TIFF_ImageCount(), loaded.GIF_ImageCount(), loaded.AVI_FrameCount(),
                        loaded.MEDIAFILE_FrameCount()})
    EXPECT_EQ(count, 7);
  EXPECT_EQ(loaded.LoadToWidth(), 320);
  EXPECT_EQ(loaded.LoadToHeight(), 240);
  EXPECT_EQ(loaded.DICOM_Compression(), bl::bldcRLE);
  // Saving again gives the same bytes.
  EXPECT_EQ(SaveParams(loaded), saved);
}

TEST(ParamsStreamRoundTrip, FieldsTheFormDoesNotCarryStayAsTheyWere) {
  // Each property is moved away from its default and then must show that default in a newly loaded
  // object. JPEG_Scale_Used, for one, is set to 4 and has to be 1 after the load.
  P source;
  source.SetNativePixelFormat(true);
  source.PNG_Chunks()->Add("tIME 7");
  source.ImagingAnnot()->AddObject(std::make_unique<bl::TBLImagingObject>());
  source.SetDICOM_RangeAdjusted(true);
  source.SetPDF_ImageOptions(bl::TIOPDFImageOptions{bl::blpioCentered});
  source.SetPDF_FileVersion("1.7");
  source.SetSVG_Title("svg");
  source.SetSVG_TagCount(3);
  source.SetJPEG_Scale_Used(4);
  source.SetJPEG_WarningTot(2);
  source.SetTIFF_EnableAdjustOrientation(true);
  const std::string saved = SaveParams(source);

  P loaded;
  LoadParams(loaded, saved);
  EXPECT_FALSE(loaded.NativePixelFormat());
  EXPECT_EQ(loaded.PNG_Chunks()->Count(), 0);
  EXPECT_FALSE(loaded.ImagingAnnot_Assigned());
  EXPECT_FALSE(loaded.DICOM_RangeAdjusted());
  EXPECT_TRUE(loaded.PDF_ImageOptions().Empty());
  EXPECT_EQ(loaded.PDF_FileVersion(), "");
  EXPECT_EQ(loaded.SVG_Title(), "");
  EXPECT_EQ(loaded.SVG_TagCount(), 0);
  EXPECT_EQ(loaded.JPEG_Scale_Used(), 1);
  EXPECT_EQ(loaded.JPEG_WarningTot(), 0);
  EXPECT_FALSE(loaded.TIFF_EnableAdjustOrientation());
  // Reading the EXIF block must not leave a thumbnail behind when there was none.
  EXPECT_EQ(loaded.EXIF_Bitmap(), nullptr);
}

TEST(ParamsStreamRoundTrip, XMPComesBackParsedInTheDictionary) {
  const std::string packet =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" dc:format="image/png"/></rdf:RDF></x:xmpmeta>)";
  P source;
  source.SetXMP_Info(packet);
  // Setting the packet only marks it for merging. The save does the merge, because the stream
  // carries the dictionary and not the packet, and so the mark is gone afterwards.
  ASSERT_TRUE(source.PendingXMPMerge());
  const std::string saved = SaveParams(source);
  EXPECT_FALSE(source.PendingXMPMerge());

  P loaded;
  // An old packet leaves its own merge pending. The load must cancel that, or the old text could
  // later be merged over the dictionary just read.
  loaded.SetXMP_Info("<old/>");
  LoadParams(loaded, saved);
  EXPECT_FALSE(loaded.PendingXMPMerge());
  // The packet itself is not carried; its parsed form is.
  EXPECT_EQ(loaded.XMP_Info(), "<old/>");
  ASSERT_TRUE(loaded.Dict()->HasKey("XMP"));
  EXPECT_EQ(loaded.Dict()->GetDictionary("XMP")->Dump(bl::blplJSON),
            source.Dict()->GetDictionary("XMP")->Dump(bl::blplJSON));
}

TEST(ParamsStreamRoundTrip, EXIFFieldsTravelInTheirBlockAndLeaveTheRestAlone) {
  P source;
  source.SetXMP_Info(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><a>b</a></x:xmpmeta>)");
  source.SetEXIF_HasEXIFData(true);
  source.SetEXIF_Make("Maker");
  source.SetEXIF_Model("Model 7");
  source.SetEXIF_DateTimeOriginal("2024:05:06 07:08:09");
  source.SetEXIF_ExposureTime(0.004);
  source.SetEXIF_FNumber(2.8);
  source.SetEXIF_ISOSpeedRatings(0, 400);
  source.SetEXIF_Flash(16);
  source.SetEXIF_UserComment("a comment");
  source.SetEXIF_GPSVersionID("2.2.0.0");
  source.SetEXIF_GPSLatitudeRef("S");
  source.SetEXIF_GPSLatitudeDegrees(33);
  source.SetEXIF_GPSLatitudeMinutes(51);
  source.SetEXIF_GPSLatitudeSeconds(54.5);
  source.SetEXIF_GPSAltitudeRef("0");
  source.SetEXIF_GPSAltitude(58);
  source.SetTIFF_Orientation(6);
  const std::string saved = SaveParams(source);
  // Four bytes would be the length prefix alone, that is, a block without content.
  ASSERT_GT(EXIFBlockOf(source).size(), 4u);

  P loaded;
  // The packet and the width are given other values first, so that it shows which part of the load
  // writes them: the packet has to stay, and the width has to become the one in the stream.
  loaded.SetXMP_Info("<old/>");
  loaded.SetWidth(33);
  LoadParams(loaded, saved);
  EXPECT_TRUE(loaded.EXIF_HasEXIFData());
  EXPECT_EQ(loaded.EXIF_Make(), "Maker");
  EXPECT_EQ(loaded.EXIF_Model(), "Model 7");
  EXPECT_EQ(loaded.EXIF_DateTimeOriginal(), "2024:05:06 07:08:09");
  EXPECT_DOUBLE_EQ(loaded.EXIF_ExposureTime(), 0.004);
  EXPECT_DOUBLE_EQ(loaded.EXIF_FNumber(), 2.8);
  EXPECT_EQ(loaded.EXIF_ISOSpeedRatings(0), 400);
  EXPECT_EQ(loaded.EXIF_Flash(), 16);
  EXPECT_EQ(loaded.EXIF_UserComment(), "a comment");
  EXPECT_EQ(loaded.EXIF_GPSLatitudeRef(), "S");
  EXPECT_DOUBLE_EQ(loaded.EXIF_GPSLatitudeDegrees(), 33);
  EXPECT_DOUBLE_EQ(loaded.EXIF_GPSLatitudeMinutes(), 51);
  // Rationals of the TIFF writer: near, not always exact.
  EXPECT_NEAR(loaded.EXIF_GPSLatitudeSeconds(), 54.5, 1e-9);
  EXPECT_DOUBLE_EQ(loaded.EXIF_GPSAltitude(), 58);
  EXPECT_EQ(loaded.EXIF_Orientation(), 6);
  EXPECT_EQ(loaded.TIFF_Orientation(), 6);
  for (int32_t tag : {33434, 33437, 37385})
    EXPECT_GE(loaded.EXIF_Tags()->IndexOf(tag), 0) << tag;
  // The TIFF reader's other findings stay out: the XMP dictionary just read
  // from the stream keeps its entries, the packet and the size are the
  // stream's own items.
  EXPECT_EQ(loaded.XMP_Info(), "<old/>");
  ASSERT_TRUE(loaded.Dict()->HasKey("XMP"));
  EXPECT_FALSE(loaded.Dict()->GetDictionary("XMP")->IsEmpty());
  EXPECT_EQ(loaded.Width(), source.Width());
  // Once through the rationals, a save and a load change nothing more.
  const std::string again = SaveParams(loaded);
  P reloaded;
  LoadParams(reloaded, again);
  EXPECT_EQ(SaveParams(reloaded), again);

  // Without EXIF data there is none after the load either.
  P plain, plainLoaded;
  LoadParams(plainLoaded, SaveParams(plain));
  EXPECT_FALSE(plainLoaded.EXIF_HasEXIFData());
  EXPECT_EQ(plainLoaded.EXIF_Make(), "");
}

TEST(ParamsStreamRoundTrip, DicomElementsAreNotDoubled) {
  P source;
  // The compression and the tag list both say something about the transfer syntax, so a careless
  // load could add the element a second time.
  source.SetDICOM_Compression(bl::bldcJPEG);
  source.DICOM_Tags()->SetTagString(0x0010, 0x0010, "Doe^John", true);
  const std::string saved = SaveParams(source);
  P loaded;
  LoadParams(loaded, saved);
  ASSERT_TRUE(loaded.DICOM_Tags_Assigned());
  EXPECT_EQ(loaded.DICOM_Tags()->Count(), source.DICOM_Tags()->Count());
  // Counts the elements of group 2, element 0x10; exactly one may remain.
  int32_t syntaxes = 0;
  for (int32_t i = 0; i < loaded.DICOM_Tags()->Count(); ++i)
    if (loaded.DICOM_Tags()->GetTag(i)->Group == 2 && loaded.DICOM_Tags()->GetTag(i)->Element == 0x10) ++syntaxes;
  EXPECT_EQ(syntaxes, 1);
  EXPECT_EQ(loaded.DICOM_Compression(), bl::bldcJPEG);
}

TEST(ParamsStreamRoundTrip, PhotoshopSourceDataGoesToMemoryOrATemporaryFileBySize) {
  struct Case {
    int64_t size;
    bool inMemory;
  };
  // The limit is 1048576 bytes: one byte less stays in memory, the limit itself already goes to a
  // temporary file.
  for (const Case c : {Case{1048575, true}, Case{1048576, false}}) {
    P source;
    auto ms = std::make_unique<vcl::TMemoryStream>();
    ms->SetSize(c.size);
    // Marks each 4099th byte with its running number. Both sizes give 256 marks, 0 to 255, so no
    // mark repeats and a shifted or shortened copy differs.
    for (int64_t i = 0; i < c.size; i += 4099) static_cast<uint8_t*>(ms->Memory())[i] = static_cast<uint8_t>(i / 4099);
    // Taken before the stream is handed over, as ms is null after the move.
    const std::string content = ContentOf(ms.get());
    source.SetTIFF_PhotoshopImageSourceData(std::move(ms));
    const std::string saved = SaveParams(source);

    P loaded;
    LoadParams(loaded, saved);
    vcl::TStream* data = loaded.TIFF_PhotoshopImageSourceData();
    ASSERT_NE(data, nullptr) << c.size;
    // Checked before ContentOf, and the reader must have left the stream at its start, ready for
    // use.
    EXPECT_EQ(data->Position(), 0) << c.size;
    EXPECT_EQ(ContentOf(data), content) << c.size;
    auto* file = dynamic_cast<bl::TBLTemporaryFileStream*>(data);
    EXPECT_EQ(dynamic_cast<vcl::TMemoryStream*>(data) != nullptr, c.inMemory) << c.size;
    // Stops the test when the type is wrong, so the block below runs just for the temporary file.
    ASSERT_EQ(file != nullptr, !c.inMemory) << c.size;
    if (file != nullptr) {
      // rfind with position 0 can match only at the start, so this is a test for the prefix.
      EXPECT_EQ(vcl::ExtractFileName(file->FileName()).rfind("TREA", 0), 0u) << file->FileName();
    }
  }
}

TEST(ParamsStreamRoundTrip, FilesSaveAndLoad) {
  const std::string name = testing::TempDir() + "params_stream_test.blparams";
  P source;
  source.SetTIFF_DocumentName("in a file");
  source.SaveToFile(name);
  P loaded;
  loaded.LoadFromFile(name);
  EXPECT_EQ(loaded.TIFF_DocumentName(), "in a file");
  // With the file gone, the same name must raise the open error rather than load nothing.
  std::remove(name.c_str());
  EXPECT_THROW(loaded.LoadFromFile(name), vcl::EFOpenError);
}

// ---- Golden streams of older versions ----------------------------------------

class ParamsStreamGolden : public testing::TestWithParam<int32_t> {};

TEST_P(ParamsStreamGolden, ReadsBackTheTableValues) {
  const int32_t v = GetParam();
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  const Written w = WriteStream(v, table);
  P loaded, before;
  LoadParams(loaded, w.bytes);
  ExpectTableValues(loaded, before, table, v);
  EXPECT_FALSE(loaded.PendingXMPMerge());
}

// The oldest form, a middle one, the last with 8-bit PDF texts, the last with the read-only items
// and the current one. Versions around the other limits are left to the next test.
INSTANTIATE_TEST_SUITE_P(Versions, ParamsStreamGolden, testing::Values(0, 50, 100, 13199, 13200));

TEST(ParamsStreamGoldenGates, EveryVersionOnEitherSideOfAGateReadsBack) {
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  std::set<int32_t> versions;
  for (const Item& item : table) {
    // Takes the versions just outside and just inside each range: 15 to 100 gives 14, 15, 100 and
    // 101. The sums are 64-bit because kMax + 1 would overflow, and the filter drops what lies
    // below 0 or above 13200.
    for (int64_t v : {int64_t{item.from} - 1, int64_t{item.from}, int64_t{item.upTo}, int64_t{item.upTo} + 1})
      if (v >= 0 && v <= 13200) versions.insert(static_cast<int32_t>(v));
  }
  for (int32_t v : versions) {
    P loaded, before;
    LoadParams(loaded, WriteStream(v, table).bytes);
    ExpectTableValues(loaded, before, table, v);
  }
}

TEST(ParamsStreamGoldenQuirks, VersionZeroHasAFileTypeByteAndSkippedNumbers) {
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  P loaded;
  // Gives the linked indexes a value other than 0, so the zeros expected below must come from the
  // load and not from a fresh object.
  loaded.SetImageIndex(9);
  LoadParams(loaded, WriteStream(0, table).bytes);
  EXPECT_EQ(loaded.FileType(), 5);
  // The two Int32 in the place of ICO_ImageIndex and of the CUR fields are
  // skipped; the fields become 0.
  EXPECT_EQ(loaded.ICO_ImageIndex(), 0);
  EXPECT_EQ(loaded.CUR_ImageIndex(), 0);
  EXPECT_EQ(loaded.CUR_XHotSpot(), 0);
  EXPECT_EQ(loaded.CUR_YHotSpot(), 0);
  EXPECT_EQ(loaded.PNG_Compression(), 9);
  // Version 0 does not carry LoadToWidth; it takes the Width of the stream.
  EXPECT_EQ(loaded.LoadToWidth(), 640);
}

TEST(ParamsStreamGoldenQuirks, PDFTextsAreEightBitUpToVersion100) {
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  // Versions 50 and 100 lie within the 8-bit form, and 101 is the first with UTF-16 texts and the
  // two dates.
  P v50, v100;
  LoadParams(v50, WriteStream(50, table).bytes);
  LoadParams(v100, WriteStream(100, table).bytes);
  P v101;
  LoadParams(v101, WriteStream(101, table).bytes);
  EXPECT_EQ(v50.PDF_Title(), "Caf\xC3\xA9");
  EXPECT_EQ(v50.PDF_Producer(), "old producer");
  EXPECT_EQ(v50.PDF_CreateDate(), "");
  EXPECT_EQ(v100.PDF_Title(), "Caf\xC3\xA9");
  EXPECT_EQ(v101.PDF_Title(), "Titel \xE2\x9C\x93");
  EXPECT_EQ(v101.PDF_ModifyDate(), "D:20240203040506");
  // Version 50 has no dictionary and no PDF margin, 13199 the read-only items.
  EXPECT_FALSE(v50.Dict()->HasKey("shoot"));
  EXPECT_EQ(v50.PDF_PageMargin(), 0);
  P v13199;
  LoadParams(v13199, WriteStream(13199, table).bytes);
  EXPECT_EQ(Items(*v13199.PXM_Comments()), Strings{"pnm comment"});
  EXPECT_EQ(v13199.RAW_ExtraParams(), "-w -H 2");
  EXPECT_TRUE(v13199.Dict()->HasKey("shoot"));
}

TEST(ParamsStreamGoldenQuirks, ItemsAreStoredIntoTheirFieldsDirectly) {
  std::vector<Item> table = Table(EmptyEXIFBlock());
  // A resolution below 2 would become the default through the setter, a
  // quality through ImageQuality's setter would move the three others.
  for (Item& item : table)
    for (Field& f : item.fields)
      if (f.name == "DpiX") f.value = int64_t(1);
  P loaded;
  LoadParams(loaded, WriteStream(13200, table).bytes);
  EXPECT_EQ(loaded.DpiX(), 1);
  // Item 71 comes after the three qualities in the stream, so a reader using its setter would
  // overwrite the 62, 61 and 63 just read.
  EXPECT_DOUBLE_EQ(loaded.ImageQuality(), 0.55);
  EXPECT_EQ(loaded.JPEG_Quality(), 62);
  EXPECT_EQ(loaded.TIFF_JPEGQuality(), 61);
  EXPECT_EQ(loaded.DICOM_JPEGQuality(), 63);
  // A loaded annotation block is for a view's layers.
  EXPECT_FALSE(loaded.PelmoraAnnot()->HasVectorialObjects());
}

// ---- Failures -----------------------------------------------------------------

TEST(ParamsStreamLoad, AWrongMagicRaisesAndChangesNothing) {
  P p;
  p.SetTIFF_DocumentName("kept");
  const std::string before = SaveParams(p);
  std::string wrong = before;
  // Byte 10 lies within the letters of the magic, which take bytes 4 to 18, so the length prefix
  // stays right and only the text is wrong.
  wrong[10] = 'X';
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";
  // The two letters "BL" are not even enough for the length prefix, and must still give this
  // message rather than one about the end of the stream.
  for (const std::string& bytes : {wrong, png, std::string("BL")}) {
    EXPECT_EQ(MessageOf([&] { LoadParams(p, bytes); }), kWrongMagic);
    // Comparing complete saves covers each carried property at once, not only the document name.
    EXPECT_EQ(SaveParams(p), before);
  }
}

TEST(ParamsStreamLoad, WithoutTheMagicCheckTheStreamMustStartAtTheVersion) {
  P source;
  source.SetTIFF_PageName("after the magic");
  const std::string saved = SaveParams(source);
  P p;
  // At the magic, its length prefix 15 is taken as the version.
  EXPECT_THROW(LoadParams(p, saved, false), vcl::Exception);
  EXPECT_EQ(p.TIFF_PageName(), "");
  // 19 is the length prefix of 4 and the 15 letters of the magic.
  LoadParams(p, saved.substr(19), false);
  EXPECT_EQ(p.TIFF_PageName(), "after the magic");
}

TEST(ParamsStreamLoad, AStreamCutAnywhereRaisesAndChangesNothing) {
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  const Written w = WriteStream(13200, table);
  P p;
  p.SetTIFF_DocumentName("kept");
  p.SetXMP_Info("<kept/>");
  // This save also merges the pending packet, so the saves in the loop start from the same state
  // and can be compared with it.
  const std::string before = SaveParams(p);
  std::set<size_t> cuts;
  // Cuts at the start of each field and one and three bytes into it, which falls inside a 32-bit
  // length or number. The full length is left out because an uncut stream must load.
  for (size_t start : w.fieldStarts)
    for (size_t c : {start, start + 1, start + 3})
      if (c < w.bytes.size()) cuts.insert(c);
  // The 23 bytes of the header, cut at each position.
  for (size_t c = 0; c < 23; ++c) cuts.insert(c);
  for (size_t cut : cuts) {
    EXPECT_THROW(LoadParams(p, w.bytes.substr(0, cut)), vcl::Exception) << "cut at " << cut;
    // One object takes all the failed loads, so a change that slipped through would spoil the
    // later rounds too; the test therefore stops at the first.
    ASSERT_EQ(SaveParams(p), before) << "cut at " << cut;
  }
  // After all the failures the same object still accepts the complete stream.
  LoadParams(p, w.bytes);
  EXPECT_EQ(p.TIFF_DocumentName(), "doc");
}

TEST(ParamsStreamLoad, LyingCountsAndOrdinalsRaise) {
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  const Written w = WriteStream(13200, table);
  // Where a field of the given name starts.
  auto at = [&](const std::string& name) {
    // Counts fields in the same nested order, and with the same version filter, as WriteStream.
    // Only so does the index fit fieldStarts.
    size_t i = 0;
    for (const Item& item : table)
      if (InVersion(item, 13200))
        for (const Field& f : item.fields) {
          if (f.name == name) return w.fieldStarts[i];
          ++i;
        }
    ADD_FAILURE() << name;
    return size_t{0};
  };
  struct Case {
    std::string what;
    size_t offset;
    std::string bytes;
  };
  // Each case overwrites bytes at an offset. The 4 added for the dictionary steps over its count
  // to the first character, and the 1 for the marker list steps over its form byte to the count.
  const std::vector<Case> cases = {
      {"colour map count past the end", at("ColorMap"), I32Bytes(0x7FFFFFFF)},
      {"negative Photoshop resource length", at("TIFF_PhotoshopImageResources"), I32Bytes(-1)},
      {"Photoshop source data past the end", at("TIFF_PhotoshopImageSourceData"), I32Bytes(0x40000000)},
      {"EXIF block past the end", at("EXIF block"), I32Bytes(0x7FFFFFF0)},
      {"dictionary text past the end", at("Dict"), I32Bytes(0x3FFFFFFF)},
      {"dictionary text that is no JSON", at("Dict") + 4, std::string("}\0", 2)},
      {"filename past the end", at("Filename"), I32Bytes(0x10000000)},
      {"marker count past the end", at("JPEG_MarkerList") + 1, I32Bytes(0x10000000)},
      {"TIFF compression past its last ordinal", at("TIFF_Compression"), "\x0C"},
      {"DICOM compression past its last ordinal", at("DICOM_Compression"), "\x0B"},
      {"BMP version past its last ordinal", at("BMP_Version"), "\x07"},
  };
  for (const Case& c : cases) {
    std::string bytes = w.bytes;
    // Replaces as many bytes as it inserts, so the later fields stay where they were and the
    // reader meets just this one wrong value.
    bytes.replace(c.offset, c.bytes.size(), c.bytes);
    P p;
    p.SetTIFF_DocumentName("kept");
    EXPECT_THROW(LoadParams(p, bytes), vcl::Exception) << c.what;
    EXPECT_EQ(p.TIFF_DocumentName(), "kept") << c.what;
  }
}

// ---- The nested forms alone -------------------------------------------------

TEST(MarkerListStream, RoundTripsAndRefusesLyingCounts) {
  bl::TBLMarkerList list;
  // 65535 is the longest payload accepted; one byte more is among the bad forms below.
  const std::string big(65535, 'x');
  list.AddMarker(225, big.data(), 65535);
  list.AddMarker(254, nullptr, 0);
  list.AddMarker(226, "ICC", 3);
  const std::string bytes = Saved([&](vcl::TStream& s) { list.SaveToStream(s); });
  // The form byte, the count, the first type and its length: 1 + 4 + 1 + 4 = 10 bytes.
  EXPECT_EQ(bytes.substr(0, 10), std::string(1, '\0') + I32Bytes(3) + "\xE1" + I32Bytes(65535));

  bl::TBLMarkerList loaded;
  // Loading must replace this marker, so the count afterwards is 3 and not 4.
  loaded.AddMarker(1, "old", 3);
  LoadBytes(bytes, [&](vcl::TStream& s) { loaded.LoadFromStream(s); });
  ASSERT_EQ(loaded.Count(), 3);
  EXPECT_EQ(loaded.GetMarkerType(0), 225);
  EXPECT_EQ(loaded.GetMarkerLength(0), 65535);
  EXPECT_EQ(loaded.GetMarkerLength(1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.GetMarkerData(2)), 3), "ICC");

  // The marker of 65536 bytes comes with all its bytes, so it is refused for its length and not
  // because the stream ends.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"count past the end", std::string(1, '\0') + I32Bytes(1000000)},
      {"negative count", std::string(1, '\0') + I32Bytes(-1)},
      {"length past the end", std::string(1, '\0') + I32Bytes(1) + "\xE1" + I32Bytes(100) + "short"},
      {"longer than a marker can be", std::string(1, '\0') + I32Bytes(1) + "\xE1" + I32Bytes(65536) + std::string(65536, 'y')},
      {"unknown form", std::string(1, '\1') + I32Bytes(0)},
      {"cut in the count", std::string(1, '\0') + "\1\0"},
  };
  for (const auto& [what, b] : bad) {
    EXPECT_EQ(MessageOf([&] { LoadBytes(b, [&](vcl::TStream& s) { loaded.LoadFromStream(s); }); }),
              "File stream is corrupt")
        << what;
    // Loading is all or nothing: the three markers from before survive each refusal.
    EXPECT_EQ(loaded.Count(), 3) << what;
  }
}

TEST(IPTCListStream, RoundTripsAndRefusesLyingCounts) {
  bl::TBLIPTCInfoList list;
  list.AddStringItem(2, 120, "caption");
  list.AddBufferItem(2, 25, nullptr, 0);
  // 40000 is beyond a signed 16-bit number, so the length has to be kept in a wider one
  // throughout.
  const std::string big(40000, 'k');
  list.AddStringItem(2, 25, big);
  const std::string bytes = Saved([&](vcl::TStream& s) { list.SaveToStream(s); });
  // Five 32-bit numbers and seven letters make 27 bytes: form, count, record, data set, length and
  // text.
  EXPECT_EQ(bytes.substr(0, 27), I32Bytes(0) + I32Bytes(3) + I32Bytes(2) + I32Bytes(120) + I32Bytes(7) + "caption");

  bl::TBLIPTCInfoList loaded;
  LoadBytes(bytes, [&](vcl::TStream& s) { loaded.LoadFromStream(s); });
  ASSERT_EQ(loaded.Count(), 3);
  EXPECT_EQ(loaded.GetDataSet(0), 120);
  EXPECT_EQ(loaded.GetItemLength(1), 0);
  EXPECT_EQ(loaded.GetItemLength(2), 40000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.GetItemData(2)), 40000), big);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"count past the end", I32Bytes(0) + I32Bytes(0x7FFFFFFF)},
      {"length past the end", I32Bytes(0) + I32Bytes(1) + I32Bytes(2) + I32Bytes(5) + I32Bytes(0x7FFFFFFF)},
      {"negative length", I32Bytes(0) + I32Bytes(1) + I32Bytes(2) + I32Bytes(5) + I32Bytes(-4) + "abcd"},
      {"unknown form", I32Bytes(1) + I32Bytes(0)},
      {"cut in a record", I32Bytes(0) + I32Bytes(1) + I32Bytes(2)},
  };
  for (const auto& [what, b] : bad) {
    EXPECT_EQ(MessageOf([&] { LoadBytes(b, [&](vcl::TStream& s) { loaded.LoadFromStream(s); }); }),
              "File stream is corrupt")
        << what;
    // A refused stream leaves the earlier entries in place, even where its form and count were
    // read without trouble.
    EXPECT_EQ(loaded.Count(), 3) << what;
  }
}

TEST(AnnotationBlockStream, RoundTripsAsViewLayersAndRefusesLyingSizes) {
  bl::TBLPelmoraAnnot block(nullptr);
  block.Data()->WriteBuffer("layers", 6);
  block.SetHasVectorialObjects(false);
  const std::string bytes = Saved([&](vcl::TStream& s) { block.SaveToStream(s); });
  // The flag is not part of the stream, only the length and the data are.
  EXPECT_EQ(bytes, I32Bytes(6) + "layers");

  bl::TBLPelmoraAnnot loaded(nullptr);
  // A new block starts with the flag set, so finding it cleared after the load shows that loading
  // does it.
  ASSERT_TRUE(loaded.HasVectorialObjects());
  LoadBytes(bytes, [&](vcl::TStream& s) { loaded.LoadFromStream(s); });
  EXPECT_EQ(StreamBytes(*loaded.Data()), "layers");
  EXPECT_EQ(loaded.Data()->Position(), 0);
  EXPECT_FALSE(loaded.HasVectorialObjects());

  // One byte more than there is, a negative length, and a length that is itself cut short.
  for (const std::string& b : {I32Bytes(7) + "layers", I32Bytes(-1), std::string("\6\0")}) {
    EXPECT_EQ(MessageOf([&] { LoadBytes(b, [&](vcl::TStream& s) { loaded.LoadFromStream(s); }); }),
              "File stream is corrupt");
    EXPECT_EQ(StreamBytes(*loaded.Data()), "layers");
  }
  // A length of 0 is valid, unlike those above, and empties the block.
  LoadBytes(I32Bytes(0), [&](vcl::TStream& s) { loaded.LoadFromStream(s); });
  EXPECT_TRUE(loaded.IsEmpty());
}

}  // namespace

namespace {

// Writes the fuzzer's seeds (streams of several versions and a real save)
// into $BL_SEED_DIR: run with --gtest_also_run_disabled_tests.
TEST(ParamsStreamSeeds, DISABLED_WriteFuzzSeeds) {
  const char* dir = std::getenv("BL_SEED_DIR");
  // Without the variable there is no folder to write to, and the test stops before it builds a
  // path from a null pointer.
  ASSERT_NE(dir, nullptr);
  auto write = [&](const std::string& name, const std::string& bytes) {
    vcl::TFileStream f(std::string(dir) + "/" + name, vcl::fmCreate);
    f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  };
  const std::vector<Item> table = Table(EmptyEXIFBlock());
  // The same versions as the golden tests, so the fuzzer starts from streams that are known to
  // load.
  for (int32_t v : {0, 50, 100, 13199, 13200}) write("v" + std::to_string(v) + ".bin", WriteStream(v, table).bytes);
  P fresh;
  write("saved_defaults.bin", SaveParams(fresh));
  // The test writer's seeds have only the EXIF block of empty parameters. This save adds one with
  // real fields, and a dictionary with parsed XMP.
  P exif;
  exif.SetEXIF_Make("Maker");
  exif.SetEXIF_FNumber(2.8);
  exif.SetEXIF_GPSVersionID("2.2.0.0");
  exif.SetEXIF_GPSLatitudeRef("N");
  exif.SetEXIF_GPSLatitudeDegrees(48);
  exif.SetXMP_Info(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><a>b</a></x:xmpmeta>)");
  write("saved_exif_xmp.bin", SaveParams(exif));
}

}  // namespace
