// The imaging component's metadata queries answered over EXIF blocks:
// exiftool's blocks in both byte orders (orientation, centimetre
// resolution, GPS, interoperability, user comments, XP tags), the EXIF of
// a WebP file through the WebP codec module, hand-built directories for
// every field type, paths of every kind, and cut or damaged blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/codecs/wic_query.h"
#include "platform/wic/codec_backend.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace wic;
using Bytes = std::vector<uint8_t>;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Runs one query, checks its result code and hands back the variant. The variant starts with a
// type no test expects, so a failing query must have reset it to VT_EMPTY itself. These are
// EXPECTs, so the caller still gets a value after a mismatch; callers that index Elements check
// the size first.
PROPVARIANT Query(const Bytes& Exif, const std::string& Path, HRESULT Expected = S_OK) {
  PROPVARIANT v;
  v.vt = VT_BOOL;  // whatever was there is cleared
  EXPECT_EQ(bl::ResolveWICMetadataQuery(Exif, Path, &v), Expected) << Path;
  if (Expected != S_OK) {
    EXPECT_EQ(v.vt, VT_EMPTY) << Path;
  }
  return v;
}

// The same packing as the answers use: denominator high, numerator low, so Ratio(118, 1) is 1 <<
// 32 | 118. Comparing with it demands the exact fraction, while Quotient accepts any fraction of
// equal value.
uint64_t Ratio(uint32_t Num, uint32_t Den) { return uint64_t(Den) << 32 | Num; }
// The quotient of a VT_UI8 rational.
double Quotient(uint64_t Bits) { return double(uint32_t(Bits)) / double(uint32_t(Bits >> 32)); }

// exiftool's EXIF block of a tiny JPEG tagged with Arguments.
Bytes ExiftoolBlock(const std::string& Arguments) {
  // Nothing here can use ASSERT, since the function returns a value. A tool that fails is reported
  // by EXPECT and leaves a short or empty block, which callers that need a whole one catch by its
  // size.
  ScratchFolder dir;
  Bytes ppm = {'P', '6', ' ', '2', ' ', '2', ' ', '2', '5', '5', '\n'};
  // A 2 x 2 picture with three bytes per pixel needs 12 bytes after the header.
  ppm.resize(ppm.size() + 12, 128);
  dir.Write("x.ppm", ppm);
  EXPECT_TRUE(dir.Run("cjpeg x.ppm > x.jpg"));
  // With -n exiftool takes raw numbers, so an orientation of 6 is stored as 6 and not looked up as
  // a description. The arguments go through a shell, which is why texts with spaces are quoted.
  EXPECT_TRUE(dir.Run("exiftool -q -overwrite_original -n " + Arguments + " x.jpg"));
  // Fetches the raw EXIF block, starting at its byte order mark, which is the form the resolver is
  // given.
  const std::string block = RunTool("exiftool -b -exif " + dir.File("x.jpg"));
  return Bytes(block.begin(), block.end());
}

// The tests below repeat these values in stored form: 0.004 as 1/250, -0.7 as -7/10, 48.5 as 48
// degrees 30 minutes. A change here must be carried over to them. The trailing space lets callers
// append further options directly.
const std::string kTags =
    "-Orientation=6 -XResolution=118 -YResolution=118 -ResolutionUnit=3 -Make=Acme -Model='Cam 1' "
    "-Artist=Me -ExposureTime=0.004 -FNumber=2.8 -ISO=100 -ExposureCompensation=-0.7 "
    "-GPSVersionID='2 3 0 0' -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=2.25 -GPSLongitudeRef=W "
    "-GPSAltitude=35.5 -InteropIndex=R98 -XPTitle='T\xc3\xaftle \xe2\x98\x83' -XPComment=plain ";

// The same checks run four times, for both byte orders and with and without the "/app1" prefix,
// and must give the same answers each time. Just the user comment differs: plain ASCII comes back
// as narrow text, accented text as wide.
TEST(WicQuery, ExiftoolBlocksInBothByteOrders) {
  // The second comment's literal is split before the "e", because a hex escape would otherwise
  // swallow that letter as another digit.
  const struct {
    const char* Order;
    const char* Comment;
    VARTYPE CommentType;
  } blocks[] = {{"II", "plain words", VT_LPSTR}, {"MM", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac", VT_LPWSTR}};
  for (const auto& b : blocks) {
    const Bytes exif = ExiftoolBlock(kTags + "-ExifByteOrder=" + b.Order + " -UserComment='" + b.Comment + "'");
    // The header alone takes 8 bytes, so a longer block has at least something behind it.
    ASSERT_GT(exif.size(), 8u);
    // Makes sure the tool obeyed the byte order asked for; otherwise both rounds could test the
    // same layout unnoticed.
    ASSERT_EQ(exif[0], uint8_t(b.Order[0]));
    for (const std::string prefix : {"", "/app1"}) {
      const std::string what = std::string(b.Order) + prefix;
      PROPVARIANT v = Query(exif, prefix + "/ifd/{ushort=274}");
      EXPECT_EQ(v.vt, VT_UI2) << what;
      EXPECT_EQ(v.UInt, 6u) << what;
      v = Query(exif, prefix + "/ifd/{ushort=282}");
      EXPECT_EQ(v.vt, VT_UI8) << what;
      EXPECT_EQ(v.UInt, Ratio(118, 1)) << what;
      EXPECT_EQ(Query(exif, prefix + "/ifd/{ushort=296}").UInt, 3u) << what;
      v = Query(exif, prefix + "/ifd/{ushort=272}");
      EXPECT_EQ(v.vt, VT_LPSTR) << what;
      EXPECT_EQ(v.Str, "Cam 1") << what;  // the stored terminator is not part of it
      EXPECT_EQ(Query(exif, prefix + "/ifd/{ushort=315}").Str, "Me") << what;
      // XP tags: UTF-16 text, kept whole.
      v = Query(exif, prefix + "/ifd/{ushort=40091}");
      // These tags are stored as plain bytes, yet they are answered as wide text, with Str holding
      // it in UTF-8.
      EXPECT_EQ(v.vt, VT_LPWSTR) << what;
      EXPECT_EQ(v.Str, "T\xc3\xaftle \xe2\x98\x83") << what;
      EXPECT_EQ(Query(exif, prefix + "/ifd/{ushort=40092}").Str, "plain") << what;

      v = Query(exif, prefix + "/ifd/exif/{ushort=33434}");
      EXPECT_EQ(v.vt, VT_UI8) << what;
      EXPECT_EQ(v.UInt, Ratio(1, 250)) << what;
      // Compared by value, because 2.8 may be stored as any equal fraction, such as 28/10 or 14/5.
      EXPECT_DOUBLE_EQ(Quotient(Query(exif, prefix + "/ifd/exif/{ushort=33437}").UInt), 2.8) << what;
      v = Query(exif, prefix + "/ifd/exif/{ushort=34855}");
      EXPECT_EQ(v.vt, VT_UI2) << what;
      EXPECT_EQ(v.UInt, 100u) << what;
      // A signed rational: numerator low, denominator high.
      v = Query(exif, prefix + "/ifd/exif/{ushort=37380}");
      EXPECT_EQ(v.vt, VT_I8) << what;
      // The exposure compensation of -0.7 is stored as -7 over 10. The low half is cut to 32 bits
      // before it is made signed, so that the denominator above it does not interfere.
      EXPECT_EQ(int32_t(uint32_t(uint64_t(v.Int))), -7) << what;
      EXPECT_EQ(int32_t(uint64_t(v.Int) >> 32), 10) << what;
      v = Query(exif, prefix + "/ifd/exif/{ushort=36864}");
      EXPECT_EQ(v.vt, VT_BLOB) << what;
      // The version is not among kTags; exiftool adds it by itself, so this expectation follows
      // the tool.
      EXPECT_EQ(std::string(v.Blob.begin(), v.Blob.end()), "0232") << what;
      v = Query(exif, prefix + "/ifd/exif/{ushort=37510}");
      EXPECT_EQ(v.vt, b.CommentType) << what;
      // The text comes without the 8-byte character code that precedes it in the field.
      EXPECT_EQ(v.Str, b.Comment) << what;

      v = Query(exif, prefix + "/ifd/gps/{ushort=0}");
      // Four stored bytes make a vector of four, whereas a count of one gives a plain scalar, as
      // the orientation above shows.
      EXPECT_EQ(v.vt, VT_VECTOR | VT_UI1) << what;
      ASSERT_EQ(v.Elements.size(), 4u) << what;
      EXPECT_EQ(v.Elements[0].UInt, 2u);
      EXPECT_EQ(v.Elements[1].UInt, 3u);
      EXPECT_EQ(Query(exif, prefix + "/ifd/gps/{ushort=1}").Str, "N") << what;
      v = Query(exif, prefix + "/ifd/gps/{ushort=2}");
      EXPECT_EQ(v.vt, VT_VECTOR | VT_UI8) << what;
      ASSERT_EQ(v.Elements.size(), 3u) << what;
      EXPECT_EQ(v.Elements[0].vt, VT_UI8);
      // 48.5 degrees as 48 degrees 30 minutes.
      const uint64_t d = v.Elements[0].UInt, m = v.Elements[1].UInt;
      EXPECT_DOUBLE_EQ(Quotient(d), 48.0) << what;
      EXPECT_DOUBLE_EQ(Quotient(m), 30.0) << what;
      PROPVARIANT element;
      // Taking element 1 out of the vector must give the same minutes as reading Elements
      // directly.
      EXPECT_EQ(InitPropVariantFromPropVariantVectorElem(v, 1, element), S_OK);
      EXPECT_EQ(element.UInt, m);
      EXPECT_EQ(Query(exif, prefix + "/ifd/gps/{ushort=3}").Str, "W") << what;
      EXPECT_DOUBLE_EQ(Quotient(Query(exif, prefix + "/ifd/gps/{ushort=6}").UInt), 35.5) << what;
      EXPECT_EQ(Query(exif, prefix + "/ifd/exif/interop/{ushort=1}").Str, "R98") << what;

      // Tags the block lacks, and tags asked for in the wrong directory.
      Query(exif, prefix + "/ifd/{ushort=33432}", WINCODEC_ERR_PROPERTYNOTFOUND);
      // Orientation does exist in the main directory, so not finding it here shows that a lookup
      // keeps to the directory its path names.
      Query(exif, prefix + "/ifd/exif/{ushort=274}", WINCODEC_ERR_PROPERTYNOTFOUND);
      Query(exif, prefix + "/ifd/gps/{ushort=33434}", WINCODEC_ERR_PROPERTYNOTFOUND);
    }
  }
}

// exiftool tags a WebP file; the codec module hands out its EXIF chunk and
// the answers agree with what exiftool reads back.
TEST(WicQuery, WebPFileTaggedByExiftool) {
  // RTLD_NOW binds all symbols at load time, so a module with an unresolved function fails here
  // with a readable dlerror instead of later in the middle of a call.
  void* module = dlopen(BL_TEST_WIC_WEBP_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<TCodecBackendEntry>(dlsym(module, "tolvane_wic_webp_backend"));
  ASSERT_NE(entry, nullptr);
  ScratchFolder dir;
  Bytes ppm = {'P', '6', '\n', '3', ' ', '2', '\n', '2', '5', '5', '\n'};
  // 3 x 2 pixels with three bytes each make 18.
  ppm.resize(ppm.size() + 18, 200);
  dir.Write("x.ppm", ppm);
  ASSERT_TRUE(dir.Run("cwebp -quiet -q 70 x.ppm -o x.webp"));
  ASSERT_TRUE(dir.Run("exiftool -q -overwrite_original -n -Orientation=8 -XResolution=118 -YResolution=59 "
                      "-ResolutionUnit=3 -GPSLatitude=48.5125 -GPSLatitudeRef=S -GPSLongitude=2.25 "
                      "-GPSLongitudeRef=E -UserComment='Gr\xc3\xb6\xc3\x9f" "e' -XPTitle='T\xc3\xaftle' "
                      "-XPSubject=Plain x.webp"));
  const Bytes file = dir.Read("x.webp");
  auto decoder = entry()->CreateDecoder();
  ASSERT_TRUE(decoder->Open(file.data(), file.size())) << decoder->Error();
  auto frame = decoder->Frame(0);
  ASSERT_NE(frame, nullptr);
  const Bytes exif = frame->Exif();
  ASSERT_GT(exif.size(), 8u);

  // exiftool's own reading, one "Name: value" per line.
  const std::string listed =
      RunTool("exiftool -n -S -Orientation -XResolution -YResolution -ResolutionUnit -GPSLatitude -GPSLatitudeRef "
              "-GPSLongitude -UserComment -XPTitle -XPSubject " + dir.File("x.webp"));
  // Picks one value out of the listing, up to the end of its line. The colon is part of the
  // search, so "GPSLatitude" does not hit the "GPSLatitudeRef" line. If the last line has no
  // newline, the huge count makes substr take the rest.
  auto tool = [&](const std::string& Name) {
    const size_t at = listed.find(Name + ": ");
    EXPECT_NE(at, std::string::npos) << Name << "\n" << listed;
    if (at == std::string::npos) return std::string();
    const size_t from = at + Name.size() + 2;
    return listed.substr(from, listed.find('\n', from) - from);
  };
  // Joins degrees, minutes and seconds: 48, 30 and 45 give 48 + 30/60 + 45/3600 = 48.5125. Without
  // exactly three parts it returns -1, which matches neither expected position and avoids indexing
  // past the end.
  auto degrees = [&](const std::string& Path) {
    const PROPVARIANT v = Query(exif, Path);
    EXPECT_EQ(v.vt, VT_VECTOR | VT_UI8) << Path;
    if (v.Elements.size() != 3) return -1.0;
    return Quotient(v.Elements[0].UInt) + Quotient(v.Elements[1].UInt) / 60 + Quotient(v.Elements[2].UInt) / 3600;
  };
  // Compared as text, since the tool prints the raw number under -n.
  EXPECT_EQ(std::to_string(Query(exif, "/ifd/{ushort=274}").UInt), tool("Orientation"));
  EXPECT_DOUBLE_EQ(Quotient(Query(exif, "/ifd/{ushort=282}").UInt), std::stod(tool("XResolution")));
  EXPECT_DOUBLE_EQ(Quotient(Query(exif, "/ifd/{ushort=283}").UInt), std::stod(tool("YResolution")));
  EXPECT_EQ(std::to_string(Query(exif, "/ifd/{ushort=296}").UInt), tool("ResolutionUnit"));
  // exiftool signs the latitude by its reference (south).
  EXPECT_NEAR(-degrees("/ifd/gps/{ushort=2}"), std::stod(tool("GPSLatitude")), 1e-9);
  // East is positive for the tool too, so the longitude needs no change of sign.
  EXPECT_NEAR(degrees("/ifd/gps/{ushort=4}"), std::stod(tool("GPSLongitude")), 1e-9);
  EXPECT_EQ(Query(exif, "/ifd/gps/{ushort=1}").Str, tool("GPSLatitudeRef"));
  const PROPVARIANT comment = Query(exif, "/ifd/exif/{ushort=37510}");
  // The comment contains letters outside ASCII, so it has to arrive as wide text.
  EXPECT_EQ(comment.vt, VT_LPWSTR);
  EXPECT_EQ(comment.Str, tool("UserComment"));
  EXPECT_EQ(Query(exif, "/ifd/{ushort=40091}").Str, tool("XPTitle"));
  EXPECT_EQ(Query(exif, "/ifd/{ushort=40095}").Str, tool("XPSubject"));
}

// A directory to lay out: entries with their values already in the
// block's byte order, and sub-directories behind pointer tags.
struct TDir {
  // Type is the TIFF field type number and Count the number of values, not bytes; a rational
  // counts once although it takes two numbers. Nothing derives Count from Value, so a test has to
  // keep the two in step.
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count;
    Bytes Value;
  };
  // Written in the order added, without sorting, and ahead of the pointers in Subs. The blocks
  // below therefore hold tags out of ascending order, and the lookups must cope with that.
  std::vector<TEntry> Entries;
  // Keyed by the pointer tag that leads to the sub-directory, such as 34665 for EXIF. Being a
  // std::map, it keeps references to its members valid while others are added, which the tests use
  // when they hold on to one directory and then create the next.
  std::map<uint16_t, TDir> Subs;
};

// Lays out a TIFF block in Out. New data is appended at the end, and offsets not yet known are
// written as zero and patched later through Put. Offsets count from the start of Out, so a block
// has to be built from its header by Block.
struct TBlockWriter {
  bool Little;
  Bytes Out;

  void Put(size_t At, uint64_t V, int Size) {
    // Byte i takes the bits at 8 * i for low byte first, otherwise those at 8 * (Size - 1 - i):
    // 0x0102 in two bytes is 02 01 or 01 02. The bytes must already exist, as Put does not grow
    // Out.
    for (int i = 0; i < Size; ++i) Out[At + size_t(i)] = uint8_t(V >> (8 * (Little ? i : Size - 1 - i)));
  }
  void Append(uint64_t V, int Size) {
    Out.resize(Out.size() + size_t(Size));
    Put(Out.size() - size_t(Size), V, Size);
  }
  // Encodes through a writer of its own in the same byte order, so preparing values leaves the
  // block in Out untouched.
  Bytes Value(std::initializer_list<uint64_t> Values, int Size) {
    TBlockWriter w{Little, {}};
    for (uint64_t v : Values) w.Append(v, Size);
    return w.Out;
  }
  // Writes Dir at the end; returns its offset.
  uint32_t Write(const TDir& Dir) {
    // TIFF directories begin at even offsets, so an odd length is padded first and the offset
    // taken afterwards.
    if (Out.size() % 2) Out.push_back(0);
    const uint32_t at = uint32_t(Out.size());
    // The entry count comes before the entries, so it has to include the pointers to
    // sub-directories that are added after the ordinary ones.
    const size_t n = Dir.Entries.size() + Dir.Subs.size();
    Append(n, 2);
    std::vector<std::pair<size_t, const TDir*>> pointers;
    std::vector<std::pair<size_t, const Bytes*>> outOfLine;
    for (const auto& e : Dir.Entries) {
      Append(e.Tag, 2);
      Append(e.Type, 2);
      Append(e.Count, 4);
      // Remembered as an index rather than a pointer, because Out may move in memory as it grows.
      const size_t field = Out.size();
      Append(0, 4);
      // A value of up to four bytes sits in the offset field itself, from its first byte on, in
      // either byte order: two SHORTs fit, five BYTEs do not. Longer ones wait until the directory
      // is complete.
      if (e.Value.size() <= 4)
        std::memcpy(&Out[field], e.Value.data(), e.Value.size());
      else
        outOfLine.push_back({field, &e.Value});
    }
    for (const auto& [tag, sub] : Dir.Subs) {
      Append(tag, 2);
      // A pointer is an ordinary entry: type 4 (LONG), count 1, and the offset as its value,
      // patched in at the end.
      Append(4, 2);
      Append(1, 4);
      pointers.push_back({Out.size(), &sub});
      Append(0, 4);
    }
    Append(0, 4);  // no next directory
    // The long values follow the directory, each at an even offset that is then written into its
    // entry.
    for (const auto& [field, value] : outOfLine) {
      if (Out.size() % 2) Out.push_back(0);
      Put(field, Out.size(), 4);
      Out.insert(Out.end(), value->begin(), value->end());
    }
    // Sub-directories come last and recursively. Write runs to its end before Put is entered, so
    // Put patches Out after all growth, with the offset where the child began.
    for (const auto& [field, sub] : pointers) Put(field, Write(*sub), 4);
    return at;
  }
  // Starts Out afresh, so one writer can build several blocks in turn. The header is the byte
  // order mark, 42 and the offset 8; the header is itself 8 bytes long, so the root directory
  // lands exactly there.
  Bytes Block(const TDir& Root) {
    Out = Little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    Append(8, 4);
    Write(Root);
    return Out;
  }
};

// Hand-built blocks cover field types that exiftool's tags do not bring, one tag number per case,
// in both byte orders with the same expected answers.
TEST(WicQuery, EveryFieldTypeAndPathKind) {
  for (bool little : {true, false}) {
    TBlockWriter w{little, {}};
    TDir root;
    // Rationals take two values per count.
    auto add = [&](TDir& D, uint16_t Tag, uint16_t Type, std::initializer_list<uint64_t> Values, int Size) {
      // Types 5 and 10 are the rationals: {3, 4, 5, 6} is four numbers but a count of 2.
      const uint32_t count = uint32_t(Values.size()) / (Type == 5 || Type == 10 ? 2 : 1);
      D.Entries.push_back({Tag, Type, count, w.Value(Values, Size)});
    };
    add(root, 1000, 1, {200}, 1);                    // BYTE
    add(root, 1001, 1, {1, 2, 3, 4, 5}, 1);          // BYTE vector, out of line
    add(root, 1002, 3, {65535, 7}, 2);               // SHORT vector, inline
    add(root, 1003, 4, {0xFFFFFFF0u}, 4);            // LONG
    add(root, 1004, 6, {0xFE}, 1);                   // SBYTE -2
    add(root, 1005, 8, {0xFFFD, 0x0004}, 2);         // SSHORT vector -3, 4
    add(root, 1006, 9, {0x80000000u}, 4);            // SLONG
    add(root, 1007, 11, {0x3FC00000u}, 4);           // FLOAT 1.5
    add(root, 1008, 12, {0xC004000000000000u}, 8);   // DOUBLE -2.5
    add(root, 1009, 5, {3, 4, 5, 6}, 4);             // RATIONAL vector 3/4 5/6
    add(root, 1010, 10, {0xFFFFFFFFu, 2}, 4);        // SRATIONAL -1/2
    add(root, 1011, 2, {'a', 'b', 0, 'c'}, 1);       // ASCII cut at the zero
    add(root, 1012, 7, {0, 9, 0}, 1);                // UNDEFINED
    // No size is known for this type, so the tag must be reported as not found although it is in
    // the directory; the list of paths at the end asks for it.
    add(root, 1013, 99, {1, 2}, 4);                  // unknown type
    add(root, 40093, 1, {'A', 0, 0xE9, 0, 0, 0}, 1);  // XPAuthor "Aé"
    TDir& exif = root.Subs[34665];
    // The 8-byte code for ASCII, then "hi", a zero and a stray letter that must not show up in the
    // answer.
    add(exif, 37510, 7, {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'h', 'i', 0, 'x'}, 1);
    add(exif, 2, 3, {5}, 2);
    add(exif.Subs[40965], 2, 7, {'0', '1', '0', '0'}, 1);
    add(root.Subs[34853], 5, 1, {1}, 1);
    const Bytes block = w.Block(root);
    const std::string what = little ? "II" : "MM";

    // Signed answers go in Int and unsigned ones in UInt, and the other column is zero. Both are
    // compared, so a value put into the wrong field, or into both, fails.
    const struct {
      const char* Path;
      VARTYPE Type;
      int64_t Int;
      uint64_t UInt;
    } scalars[] = {
        {"/ifd/{ushort=1000}", VT_UI1, 0, 200},
        {"/ifd/{ushort=1003}", VT_UI4, 0, 0xFFFFFFF0u},
        {"/ifd/{ushort=1004}", VT_I1, -2, 0},
        {"/ifd/{ushort=1006}", VT_I4, INT32_MIN, 0},
        {"/ifd/{ushort=1010}", VT_I8, int64_t(uint64_t(2) << 32 | 0xFFFFFFFFu), 0},
        {"/ifd/exif/{ushort=2}", VT_UI2, 0, 5},
        {"/app1/ifd/gps/{ushort=5}", VT_UI1, 0, 1},
    };
    for (const auto& s : scalars) {
      const PROPVARIANT v = Query(block, s.Path);
      EXPECT_EQ(v.vt, s.Type) << what << s.Path;
      EXPECT_EQ(v.Int, s.Int) << what << s.Path;
      EXPECT_EQ(v.UInt, s.UInt) << what << s.Path;
    }
    EXPECT_EQ(Query(block, "/ifd/{ushort=1007}").Real, 1.5) << what;
    EXPECT_EQ(Query(block, "/ifd/{ushort=1007}").vt, VT_R4) << what;
    EXPECT_EQ(Query(block, "/ifd/{ushort=1008}").Real, -2.5) << what;

    const struct {
      const char* Path;
      VARTYPE Type;
      std::vector<uint64_t> Values;  // UInt, or Int as bits
    } vectors[] = {
        {"/ifd/{ushort=1001}", VT_VECTOR | VT_UI1, {1, 2, 3, 4, 5}},
        {"/ifd/{ushort=1002}", VT_VECTOR | VT_UI2, {65535, 7}},
        {"/ifd/{ushort=1005}", VT_VECTOR | VT_I2, {uint64_t(-3), 4}},
        {"/ifd/{ushort=1009}", VT_VECTOR | VT_UI8, {Ratio(3, 4), Ratio(5, 6)}},
    };
    for (const auto& c : vectors) {
      const PROPVARIANT v = Query(block, c.Path);
      EXPECT_EQ(v.vt, c.Type) << what << c.Path;
      ASSERT_EQ(v.Elements.size(), c.Values.size()) << what << c.Path;
      for (size_t i = 0; i < c.Values.size(); ++i) {
        // The elements carry the bare type; the vector flag belongs to the outer value alone.
        EXPECT_EQ(v.Elements[i].vt, c.Type & ~VT_VECTOR);
        // Signed elements are read from Int and compared by their bits, so -3 is expected as
        // uint64_t(-3). Masking with 0xFF drops the vector flag before the type is compared.
        EXPECT_EQ((c.Type & 0xFF) == VT_I2 ? uint64_t(v.Elements[i].Int) : v.Elements[i].UInt, c.Values[i])
            << what << c.Path << " " << i;
      }
    }
    PROPVARIANT v = Query(block, "/ifd/{ushort=1011}");
    EXPECT_EQ(v.vt, VT_LPSTR);
    EXPECT_EQ(v.Str, "ab");
    v = Query(block, "/ifd/{ushort=1012}");
    EXPECT_EQ(v.vt, VT_BLOB);
    // Undefined bytes are returned whole, with the zeros at both ends kept; text would have been
    // cut there.
    EXPECT_EQ(v.Blob, (Bytes{0, 9, 0}));
    // XP text is low byte first in either byte order.
    v = Query(block, "/ifd/{ushort=40093}");
    EXPECT_EQ(v.vt, VT_LPWSTR) << what;
    // The bytes were added one at a time, so the writer did not swap them for the big-endian
    // block. The closing zero character is not part of the text.
    EXPECT_EQ(v.Str, "A\xc3\xa9") << what;
    v = Query(block, "/app1/ifd/exif/{ushort=37510}");
    EXPECT_EQ(v.vt, VT_LPSTR);
    EXPECT_EQ(v.Str, "hi");
    v = Query(block, "/ifd/exif/interop/{ushort=2}");
    EXPECT_EQ(v.vt, VT_BLOB);
    EXPECT_EQ(std::string(v.Blob.begin(), v.Blob.end()), "0100");

    // Near misses that must all be refused: an unknown field type, an absent tag, 65536 (which
    // would wrap to tag 0 in 16 bits), missing or trailing characters, another key type, a doubled
    // or foreign prefix, and directories in the wrong place. Interoperability, for one, is reached
    // through the EXIF directory alone.
    for (const char* path :
         {"/ifd/{ushort=1013}", "/ifd/{ushort=999}", "/ifd/{ushort=65536}", "/ifd/{ushort=}", "/ifd/{ushort=1x}",
          "/ifd/{ushort=1000", "/ifd/{uint=1000}", "/ifd/exif/{ushort=1000}", "/app2/ifd/{ushort=1000}",
          "/app1/app1/ifd/{ushort=1000}", "/xmp/{ushort=1000}", "ifd/{ushort=1000}", "/ifd/{ushort=1000}/",
          "/ifd/interop/{ushort=2}", "", "/ifd/gps/interop/{ushort=5}"})
      Query(block, path, WINCODEC_ERR_PROPERTYNOTFOUND);
  }
}

TEST(WicQuery, UserCommentCodes) {
  TBlockWriter w{false, {}};
  TDir root;
  TDir& exif = root.Subs[34665];
  // UNICODE in the block's (big-endian) order, cut at its zero character.
  Bytes unicode = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0, 'O', 0x20, 0xAC, 0, 0, 0, 'x'};
  exif.Entries.push_back({37510, 7, uint32_t(unicode.size()), unicode});
  Bytes block = w.Block(root);
  PROPVARIANT v = Query(block, "/ifd/exif/{ushort=37510}");
  EXPECT_EQ(v.vt, VT_LPWSTR);
  // The bytes 20 AC are the euro sign, U+20AC, when read high byte first. Unlike the XP tags, this
  // text follows the byte order of the block.
  EXPECT_EQ(v.Str, "O\xe2\x82\xac");
  // Any other code, and a comment shorter than its code, come as they are.
  for (const Bytes& other : {Bytes{'J', 'I', 'S', 0, 0, 0, 0, 0, 0x30, 0x42}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'a'},
                             Bytes{'A', 'S', 'C', 'I', 'I'}}) {
    // Replaces the one entry in place; exif still refers to the directory inside root, so the
    // rebuilt block picks up the change.
    exif.Entries[0] = {37510, 7, uint32_t(other.size()), other};
    block = w.Block(root);
    v = Query(block, "/ifd/exif/{ushort=37510}");
    EXPECT_EQ(v.vt, VT_BLOB);
    // The blob includes the leading code bytes, because nothing is stripped from a comment that is
    // not decoded.
    EXPECT_EQ(v.Blob, other);
  }
  // Tag 37510 elsewhere is no user comment.
  root.Entries.push_back({37510, 7, uint32_t(unicode.size()), unicode});
  block = w.Block(root);
  // The same bytes that gave wide text in the EXIF directory stay a blob in the main one, so the
  // decoding depends on the directory as well as the tag.
  EXPECT_EQ(Query(block, "/ifd/{ushort=37510}").vt, VT_BLOB);
}

TEST(WicQuery, CutAndDamagedBlocksNeverAnswerWrongly) {
  const Bytes exif = ExiftoolBlock(kTags + "-ExifByteOrder=II -UserComment='some words'");
  const std::vector<std::string> paths = {
      "/ifd/{ushort=274}",          "/ifd/{ushort=282}",         "/ifd/{ushort=271}",
      "/ifd/{ushort=40091}",        "/ifd/exif/{ushort=33434}",  "/ifd/exif/{ushort=37510}",
      "/ifd/exif/{ushort=36864}",   "/ifd/gps/{ushort=2}",       "/ifd/gps/{ushort=0}",
      "/ifd/exif/interop/{ushort=1}", "/ifd/exif/{ushort=37380}"};
  // The answers from the undamaged block are collected first, as the reference for every shortened
  // copy.
  std::vector<PROPVARIANT> whole;
  for (const auto& p : paths) whole.push_back(Query(exif, p));
  // Compares type, numbers, text, bytes and elements. Floating-point values are left out, which is
  // enough here because none of the paths leads to one.
  auto same = [](const PROPVARIANT& A, const PROPVARIANT& B) {
    if (A.vt != B.vt || A.Int != B.Int || A.UInt != B.UInt || A.Str != B.Str || A.Blob != B.Blob ||
        A.Elements.size() != B.Elements.size())
      return false;
    for (size_t i = 0; i < A.Elements.size(); ++i)
      if (A.Elements[i].UInt != B.Elements[i].UInt || A.Elements[i].Int != B.Elements[i].Int) return false;
    return true;
  };
  // A cut block answers what lies wholly inside it, as the whole block
  // does, and nothing else.
  for (size_t keep = 0; keep < exif.size(); ++keep) {
    // A copy of exactly the shortened length, so that a read beyond the cut leaves the allocation
    // and does not quietly find the rest of the block.
    const Bytes cut(exif.begin(), exif.begin() + std::ptrdiff_t(keep));
    for (size_t i = 0; i < paths.size(); ++i) {
      PROPVARIANT v;
      // Called directly rather than through Query, since either outcome may be right for a given
      // length and Query expects one known result.
      const HRESULT hr = bl::ResolveWICMetadataQuery(cut, paths[i], &v);
      if (hr == S_OK)
        EXPECT_TRUE(same(v, whole[i])) << keep << " " << paths[i];
      else
        EXPECT_EQ(hr, WINCODEC_ERR_PROPERTYNOTFOUND);
    }
  }
  // Damaged bytes: answers or not-found, never a read outside (sanitizer
  // build) or a runaway allocation.
  for (size_t at = 0; at < exif.size(); ++at)
    for (uint8_t flip : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
      Bytes bad = exif;
      // One byte is changed at a time: all bits, the top bit or the lowest. That turns counts,
      // offsets and types into wildly large as well as barely wrong values.
      bad[at] ^= flip;
      for (const auto& p : paths) {
        PROPVARIANT v;
        const HRESULT hr = bl::ResolveWICMetadataQuery(bad, p, &v);
        EXPECT_TRUE(hr == S_OK || hr == WINCODEC_ERR_PROPERTYNOTFOUND);
        // A damaged count can claim billions of values. An answer no larger than the block shows
        // that counts are held against the bytes really there.
        EXPECT_LE(v.Elements.size() + v.Blob.size() + v.Str.size(), exif.size());
      }
    }
  // In turn: nothing at all, a header without its offset, an offset of zero, a 42 stored in the
  // wrong order for its mark, and a directory that announces 65535 entries and then ends.
  for (const Bytes& junk : {Bytes{}, Bytes{'I', 'I', 42, 0}, Bytes{'I', 'I', 42, 0, 0, 0, 0, 0},
                            Bytes{'M', 'M', 42, 0, 0, 0, 0, 8, 0, 0}, Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF}})
    Query(junk, "/ifd/{ushort=274}", WINCODEC_ERR_PROPERTYNOTFOUND);
  // The path itself would succeed on this block, so the error comes from the null result pointer
  // alone.
  EXPECT_EQ(bl::ResolveWICMetadataQuery(exif, "/ifd/{ushort=274}", nullptr), E_POINTER);
}

// The resolver is shared state outside the test, so the present one is saved here and put back at
// the end for whatever runs next. The slot is emptied in between, because installing leaves an
// occupied one alone.
TEST(WicQuery, InstalledOnceWithoutReplacingAnother) {
  const TMetadataResolver saved = MetadataResolver();
  SetMetadataResolver({});
  bl::InstallWICMetadataResolver();
  // The second call meets the resolver from the first and must leave a working one in place.
  bl::InstallWICMetadataResolver();
  ASSERT_TRUE(MetadataResolver());
  TBlockWriter w{true, {}};
  TDir root;
  root.Entries.push_back({274, 3, 1, w.Value({8}, 2)});
  PROPVARIANT v;
  // Asks through the installed resolver, not the function behind it, to show that the two are
  // connected; a one-entry block with orientation 8 is enough.
  EXPECT_EQ(MetadataResolver()(w.Block(root), "/app1/ifd/{ushort=274}", &v), S_OK);
  EXPECT_EQ(v.UInt, 8u);
  // A resolver already in (a test's own) stays.
  SetMetadataResolver([](const std::vector<uint8_t>&, const std::string&, PROPVARIANT*) { return E_INVALIDARG; });
  bl::InstallWICMetadataResolver();
  // An empty block would get not-found from the library's own resolver, so E_INVALIDARG can come
  // from the test's function alone and shows that it was kept.
  EXPECT_EQ(MetadataResolver()({}, "/ifd/{ushort=274}", &v), E_INVALIDARG);
  SetMetadataResolver(saved);
}

}  // namespace
