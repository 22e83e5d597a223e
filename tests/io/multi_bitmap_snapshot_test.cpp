// Container snapshots: exact bytes of what is written, every older record
// layout on reading, round trips with and without compression and
// parameters, and damaged input that must fail without harm.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "io/multi_bitmap.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/resident_growth.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using Bytes = std::vector<uint8_t>;

// Little-endian pieces of a hand-made stream.
struct Builder {
  // The bytes so far. Each method appends to them and returns the builder, so a chain of calls
  // reads in stream order.
  Bytes b;
  Builder& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Builder& I32(int32_t v) {
    // Going through uint32_t keeps the shift well defined for negative values; -1 becomes four
    // bytes of FF and 102 becomes 66 00 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Builder& I64(int64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  // Copies the double as it lies in memory, so the result is little-endian on a little-endian
  // machine.
  Builder& F64(double v) {
    uint8_t raw[8];
    std::memcpy(raw, &v, 8);
    b.insert(b.end(), raw, raw + 8);
    return *this;
  }
  Builder& Raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Builder& Raw(const Bytes& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // UTF-16LE with a character count; Latin-1 text only.
  Builder& W(const std::string& latin1) {
    I32(static_cast<int32_t>(latin1.size()));
    // A Latin-1 code equals its UTF-16 unit, so the high byte is 0: E9 becomes E9 00.
    for (unsigned char c : latin1) U8(c).U8(0);
    return *this;
  }
  // The older text form, with a byte count and one byte per character; version 1 file names and
  // the old font names use it.
  Builder& A(const std::string& s) {
    I32(static_cast<int32_t>(s.size()));
    return Raw(s);
  }
  // Up to version 92 the header is 4 + 16 + 1 + 1 = 22 bytes. Later versions put the mark 102
  // before the compression flag, which makes 26 and places the mark at offset 21 and the flag at
  // 25. Other tests patch or read these offsets.
  Builder& Header(uint8_t Version, bool Compressed) {
    I32(16).Raw("MULTIBMPSNAPSHOT").U8(Version);
    if (Version > 92) I32(102);
    return U8(Compressed ? 1 : 0);
  }
  // An image list with no images: 4 + 16 + 1 + 4 = 25 bytes.
  Builder& EmptyList() { return I32(16).Raw("VIRTUALIMAGELIST").U8(1).I32(0); }
};

// The result is a copy because the stream and its memory end with this function.
Bytes Save(TBLCustomMultiBitmap& M, TBLSaveSnapshotOptions Options) {
  vcl::TMemoryStream s;
  M.SaveSnapshot(s, Options);
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

bool Load(TBLCustomMultiBitmap& M, const Bytes& Data) {
  vcl::TMemoryStream s;
  if (!Data.empty()) s.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  // Writing leaves the position at the end, so without this the container would find nothing to
  // read. False from LoadSnapshot is returned, and exceptions pass on to the caller.
  s.SetPosition(0);
  return M.LoadSnapshot(s);
}

Bytes Deflate(const Bytes& Data) {
  // compressBound gives the largest size the output can need. compress2 then sets len to the size
  // really used, and the buffer is cut to that.
  uLongf len = compressBound(static_cast<uLong>(Data.size()));
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, Data.data(), static_cast<uLong>(Data.size()), Z_DEFAULT_COMPRESSION), Z_OK);
  out.resize(len);
  return out;
}

std::unique_ptr<TBLBitmap> Picture(int32_t W, int32_t H, TBLPixelFormat F, int Seed) {
  auto b = std::make_unique<TBLBitmap>(W, H, F, 0, 255);
  // Rounds the bits of a row up to whole bytes, so 13 pixels of 24 bits give 39 bytes, and the
  // padding after them is not touched. The pattern wraps at 256 and changes with column, row and
  // seed, so shifted rows or swapped pictures show up.
  const int64_t rowBytes = (int64_t{W} * b->BitCount() + 7) / 8;
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(i * 5 + y * 11 + Seed);
  }
  if (F == bl8p)
    for (int32_t i = 0; i < 256; ++i) b->SetPalette(i, TRGB{static_cast<uint8_t>(i), 7, static_cast<uint8_t>(Seed)});
  return b;
}

// Every test runs with the library's start-up done (settings, registry).
class MultiBitmapSnapshot : public ::testing::Test {
protected:
  void SetUp() override { RunStaticInitialization(); }
  void TearDown() override { RunStaticFinalization(); }
};

TEST_F(MultiBitmapSnapshot, EmptyContainerIs56KnownBytes) {
  TBLMultiBitmap m(false);
  const Bytes got = Save(m, {});
  // Header 26, record count 4, one byte of 0 and the empty list 25 make the 56 bytes.
  const Bytes want = Builder().Header(133, false).I32(0).U8(0).EmptyList().b;
  ASSERT_EQ(got.size(), 56u);
  EXPECT_EQ(got, want);

  TBLMultiBitmap back(false);
  // The target starts with an image to show that loading replaces the contents instead of adding
  // to them.
  back.AppendImage(Picture(2, 2, bl24RGB, 1).get());
  EXPECT_TRUE(Load(back, got));
  EXPECT_EQ(back.Count(), 0);
}

TEST_F(MultiBitmapSnapshot, OneTinyImageIsWrittenFieldByField) {
  TBLMultiBitmap m(false);
  auto px = std::make_unique<TBLBitmap>(1, 1, bl24RGB, 0, 255);
  auto* row = static_cast<uint8_t*>(px->GetScanline(0));
  // Three different channel values make a swapped byte order visible in the expected row.
  row[0] = 3, row[1] = 2, row[2] = 1;
  m.AppendImage(px.get());
  m.SetImageFilename(0, "a");
  m.SetImageTag(0, -5);
  // The text is UTF-8 in memory, two bytes for one character, but the stream must hold it as a
  // single UTF-16 unit with a count of 1.
  m.ImageInfo(0)->TopText = "\xC3\xA9";  // é
  m.ImageInfo(0)->Checked = true;
  m.ImageDictionary(0)->Insert("k", 1);

  Builder rec48;  // written after a write to the store: access bits 2
  // The second field is the size of the pixels: one row of 3 bytes padded to 4. Width 1, height 1
  // and 24 bits follow further on. The fields add up to 48 bytes, which the check below confirms
  // before they are used.
  rec48.I64(0).I64(4).I32(0).U8(0).U8(0).U8(2).U8(0).I32(1).I32(1).I32(24).U8(bl24RGB).U8(0).U8(0).U8(0).I32(0).I32(0);
  ASSERT_EQ(rec48.b.size(), 48u);
  // After the file name come the ID -1, the display time 100.0, the tag as 64 bits, the top, info
  // and bottom texts, the check mark and the dictionary as JSON text. A change in the order or
  // width of a field breaks this comparison and also the reading of stored snapshots.
  const Bytes want = Builder()
                         .Header(133, false)
                         .I32(1)
                         .U8(0)
                         .I32(16)
                         .Raw("VIRTUALIMAGELIST")
                         .U8(1)
                         .I32(1)
                         .Raw(rec48.b)
                         .U8(3).U8(2).U8(1).U8(0)  // the row, padded to 4 bytes
                         .I32(0)                  // image index
                         .I32(static_cast<int32_t>(0xFF000005))  // clWindow
                         .W("a")
                         .I32(-1)
                         .F64(100.0)
                         .I64(-5)
                         .W("\xE9")
                         .W("")
                         .W("")
                         .U8(1)
                         .W("{\"k\":1}")
                         .b;
  const Bytes got = Save(m, {});
  EXPECT_EQ(got.size(), want.size());
  // Stops at the first difference, since one missing byte shifts all that follow. The shorter
  // length bounds the loop when the sizes differ.
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first difference at byte " << i << ": " << int(got[i]) << " for " << int(want[i]);
      break;
    }

  TBLMultiBitmap back(false);
  // Reading the same bytes back shows that writer and reader agree on the fields.
  ASSERT_TRUE(Load(back, got));
  EXPECT_EQ(back.ImageTag(0), -5);
  EXPECT_EQ(back.ImageInfo(0)->TopText, "\xC3\xA9");
  EXPECT_EQ(back.ImageDictionary(0)->GetInteger("k"), 1);
}

// One record in the layout of each version; what it reads back as.
TEST_F(MultiBitmapSnapshot, EveryRecordLayoutReads) {
  struct Case {
    uint8_t version;
    std::function<void(Builder&)> record;
    std::string filename;
    double dtime;
    int32_t tag;
    std::string top, bottom;
    bool checked;
    bool dict;
  };
  // The text block of versions 1 to 7, which wraps each text in font and layout fields. The reader
  // must step over all of them exactly, or the fields behind would be read from the wrong place;
  // the test expects the text itself to survive.
  auto oldText = [](Builder& b, const std::string& t) {
    b.U8(1).W(t).U8(0).I32(5).I32(6).A("font").U8(1).U8(0).I32(7).U8(0).U8(1).U8(0);
  };
  const std::vector<Case> cases = {
      {1, [&](Builder& b) {
         // Version 1 has a one-byte file name, which must come back as UTF-8, and a whole number
         // as display time. It has no tag, check mark or dictionary, so those read as 0, false and
         // none.
         b.I32(-1).I32(0xFF).A("caf\xE9").I32(3).I32(40);
         oldText(b, "top"), oldText(b, "info"), oldText(b, "bottom");
       }, "caf\xC3\xA9", 40, 0, "top", "bottom", false, false},
      {5, [&](Builder& b) {
         // By version 5 the file name is UTF-16 and the display time a double, so 12.5 keeps its
         // fraction.
         b.I32(-1).I32(0xFF).W("f").I32(3).F64(12.5);
         oldText(b, "t"), oldText(b, "i"), oldText(b, "b");
       }, "f", 12.5, 0, "t", "b", false, false},
      {6, [&](Builder& b) {
         // Version 6 adds a 32-bit tag after the display time.
         b.I32(-1).I32(0xFF).W("f").I32(3).F64(1).I32(-7);
         oldText(b, "t"), oldText(b, "i"), oldText(b, "b");
       }, "f", 1, -7, "t", "b", false, false},
      {7, [&](Builder& b) {
         b.I32(-1).I32(0xFF).W("f").I32(3).F64(1).I32(8);
         oldText(b, "t"), oldText(b, "i"), oldText(b, "b");
         // Version 7 adds the check mark behind the three old text blocks.
         b.U8(1);
       }, "f", 1, 8, "t", "b", true, false},
      {8, [&](Builder& b) { b.I32(-1).I32(0xFF).W("f").I32(3).F64(1).I32(8).W("t").W("i").W("b").U8(1); },
       "f", 1, 8, "t", "b", true, false},
      {92, [&](Builder& b) {
         // The dictionary text is now at the end of the record. This is the last layout here whose
         // header has no mark.
         b.I32(-1).I32(0xFF).W("f").I32(3).F64(1).I32(8).W("t").W("i").W("b").U8(0).W("{\"x\":2}");
       }, "f", 1, 8, "t", "b", false, true},
      {132, [&](Builder& b) { b.I32(-1).I32(0xFF).W("f").I32(3).F64(1).I32(-2).W("t").W("i").W("b").U8(1).W(""); },
       "f", 1, -2, "t", "b", true, false},
      {133, [&](Builder& b) {
         // Version 133 widens the tag to 64 bits. The value has bit 32 set above a 9, and the
         // record keeps the low half, 9.
         b.I32(-1).I32(0xFF).W("f").I32(3).F64(1).I64(int64_t{0x100000000} + 9).W("t").W("i").W("b").U8(1).W("");
       }, "f", 1, 9, "t", "b", true, false},
  };
  for (const Case& c : cases) {
    Builder b;
    // The list is empty and each record starts with image index -1, which means no image, so the
    // layouts can be tested without pixel data.
    b.Header(c.version, false).I32(1).U8(0).EmptyList();
    c.record(b);
    TBLMultiBitmap m(false);
    ASSERT_TRUE(Load(m, b.b)) << int(c.version);
    ASSERT_EQ(m.Count(), 1) << int(c.version);
    TBLImageInfo* info = m.ImageInfo(0);
    EXPECT_EQ(info->Filename, c.filename) << int(c.version);
    EXPECT_EQ(info->ID, 3) << int(c.version);
    EXPECT_EQ(info->Background, 0xFF) << int(c.version);
    EXPECT_DOUBLE_EQ(info->DTime, c.dtime) << int(c.version);
    EXPECT_EQ(info->Tag, c.tag) << int(c.version);
    EXPECT_EQ(info->TopText, c.top) << int(c.version);
    EXPECT_EQ(info->BottomText, c.bottom) << int(c.version);
    EXPECT_EQ(info->Checked, c.checked) << int(c.version);
    // An empty dictionary text, as in versions 132 and 133, creates no dictionary object.
    EXPECT_EQ(info->userDict != nullptr, c.dict) << int(c.version);
    EXPECT_EQ(info->image, nullptr) << int(c.version);
    // The stream holds no parameters, yet the list must still get one entry for the record so that
    // both stay the same length.
    EXPECT_EQ(m.ParamsList().Count(), 1) << int(c.version);
  }
}

TEST_F(MultiBitmapSnapshot, RoundTripsWithEveryOption) {
  const TBLSaveSnapshotOptions options[] = {{}, {blssoCompressed}, {blssoSaveIOParams},
                                            {blssoCompressed, blssoSaveIOParams}};
  for (const TBLSaveSnapshotOptions& o : options) {
    TBLMultiBitmap m(false);
    // The pictures cover the cases a store can get wrong: 13 pixels of 24 bits fill 39 bytes and
    // need padding, the second has a palette and the third an alpha channel.
    m.AppendImage(Picture(13, 7, bl24RGB, 1).get());
    m.AppendImage(Picture(9, 9, bl8p, 2).get());
    auto withAlpha = Picture(5, 3, bl8g, 3);
    withAlpha->AlphaChannel()->Fill(77);
    m.AppendImage(withAlpha.get());
    m.AppendImage();  // a record without image
    m.SetImageFilename(3, "later.tif::4");
    m.Params(1)->SetFileType(2);
    // The delay goes into both the image record and its parameters, which the two checks at the
    // end tell apart.
    m.SetImageDelayTime(1, 420);
    m.ImageInfo(2)->BottomText = "third";

    const Bytes data = Save(m, o);
    // Offset 25 is the compression flag, the last byte of the header, which itself is not
    // compressed.
    EXPECT_EQ(data[25], o.Contains(blssoCompressed) ? 1 : 0);
    TBLMultiBitmap back(false);
    ASSERT_TRUE(Load(back, data));
    ASSERT_EQ(back.Count(), 4);
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(back.ImageHash(i), m.ImageHash(i)) << i;
      EXPECT_EQ(back.ImagePixelFormat(i), m.ImagePixelFormat(i)) << i;
    }
    EXPECT_EQ(back.ImageInfo(3)->image, nullptr);
    EXPECT_EQ(back.ImageInfo(3)->Filename, "later.tif::4");
    EXPECT_EQ(back.ImageInfo(2)->BottomText, "third");
    // The display time belongs to the record and comes back with every option. The delay in the
    // parameters comes back only if they were saved; otherwise it is 0.
    EXPECT_EQ(back.ImageInfo(1)->DTime, 420.0);
    EXPECT_EQ(back.Params(1)->ImageDelayTime(), o.Contains(blssoSaveIOParams) ? 420 : 0);
  }
}

TEST_F(MultiBitmapSnapshot, ParametersAreLeftOutWhenTheContainerHasNone) {
  TBLMultiBitmap m(false);
  m.AppendImage(Picture(2, 2, bl24RGB, 0).get());
  m.SetParamsEnabled(false);
  // The option asks for parameters that the container does not have. The stream must still be
  // readable, and loading it must not switch parameters on in the target.
  const Bytes data = Save(m, {blssoCompressed, blssoSaveIOParams});
  TBLMultiBitmap back(false);
  back.SetParamsEnabled(false);
  ASSERT_TRUE(Load(back, data));
  EXPECT_FALSE(back.ParamsEnabled());
}

TEST_F(MultiBitmapSnapshot, ForeignHeadersLeaveTheContainerAndListFailuresEmptyIt) {
  const Bytes good = Builder().Header(133, false).I32(0).U8(0).EmptyList().b;
  struct Case {
    const char* what;
    Bytes data;
    bool cleared;
  };
  Bytes longMagic = good;
  // The length is little-endian, so changing its low byte from 16 to 255 makes it 255.
  longMagic[0] = 0xFF;  // a magic length of 255 is no magic
  Bytes otherMagic = good;
  otherMagic[5] = 'X';
  Bytes otherMark = good;
  // Offset 21 follows the magic length, the magic and the version, and holds the low byte of the
  // mark, so 102 becomes 101.
  otherMark[21] = 101;
  Bytes otherList = good;
  // The list starts at 26 + 4 + 1 = 31 and its magic at 35, so offset 40 lies inside that magic.
  otherList[40] = 'X';
  const std::vector<Case> cases = {{"magic length", longMagic, false},
                                   {"magic", otherMagic, false},
                                   {"mark", otherMark, false},
                                   {"list magic", otherList, true}};
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    m.AppendImage(Picture(2, 2, bl24RGB, 0).get());
    EXPECT_FALSE(Load(m, c.data)) << c.what;
    // The header is checked before the container is changed, so a foreign stream keeps the old
    // image. By the time the list is read the old contents are gone, and the failure leaves the
    // container empty.
    EXPECT_EQ(m.Count(), c.cleared ? 0 : 1) << c.what;
  }
}

// Every prefix and many single-byte changes of real snapshots end in False
// or an exception, never a crash, and never leave records that point at
// images the list does not have.
TEST_F(MultiBitmapSnapshot, TruncatedAndCorruptedSnapshotsFailSafely) {
  TBLMultiBitmap m(false);
  m.AppendImage(Picture(6, 4, bl24RGB, 1).get());
  m.AppendImage(Picture(3, 5, bl8p, 2).get());
  m.ImageDictionary(1)->Insert("name", "x");
  for (const TBLSaveSnapshotOptions& o : {TBLSaveSnapshotOptions{}, TBLSaveSnapshotOptions{blssoCompressed, blssoSaveIOParams}}) {
    const Bytes data = Save(m, o);
    // Loads the data and then asks every record for its width and hash, which would expose a
    // record pointing at a missing image. These calls are outside the try block, so an exception
    // from them fails the test instead of passing as a refused load.
    auto attempt = [](const Bytes& d) {
      TBLMultiBitmap back(false);
      bool ok = false;
      try {
        ok = Load(back, d);
      } catch (const vcl::Exception&) {
        ok = false;
      }
      for (int32_t i = 0; i < back.Count(); ++i) {
        back.ImageWidth(i);
        back.ImageHash(i);
      }
      return ok;
    };
    // Every prefix through the records of the first image, then a spread
    // over the rest (the parameters' stream form is long).
    const size_t stride = std::max<size_t>(1, data.size() / 500);
    // The loop ends before the full size, so each prefix lacks at least one byte and must be
    // refused.
    for (size_t n = 0; n < data.size(); n += (n < 200 ? 1 : stride))
      EXPECT_FALSE(attempt(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    for (size_t i = 0; i < data.size(); i += (i < 200 ? 1 : stride)) {
      Bytes bad = data;
      // The mask is not zero, so the byte always changes. The result is not checked, because a
      // changed pixel or text can still be a valid snapshot.
      bad[i] ^= 0x5A;
      attempt(bad);
    }
  }
}

TEST_F(MultiBitmapSnapshot, CountsBeyondTheDataFailAtOnce) {
  struct Case {
    const char* what;
    Bytes data;
  };
  // Measured from before the first load, so memory reserved for a false count shows in the check
  // at the end.
  const testsupport::ResidentGrowth memory;
  // Each stream ends right after the value at fault. The second has one record whose file name
  // claims 0x7FFFFFFF characters, and the third points at image 5 of an empty list. Unlike a
  // foreign header, all of these raise.
  const std::vector<Case> cases = {
      {"record count", Builder().Header(133, false).I32(0x7FFFFFFF).U8(0).EmptyList().b},
      {"string length", Builder().Header(133, false).I32(1).U8(0).EmptyList().I32(-1).I32(0).I32(0x7FFFFFFF).b},
      {"image index", Builder().Header(133, false).I32(1).U8(0).EmptyList().I32(5).b},
      {"negative count", Builder().Header(133, false).I32(-3).U8(0).EmptyList().b},
  };
  for (const Case& c : cases) {
    TBLMultiBitmap m(false);
    EXPECT_THROW(Load(m, c.data), vcl::Exception) << c.what;
  }
  // Two records may not share one image.
  TBLMultiBitmap one(false);
  one.AppendImage(Picture(2, 2, bl24RGB, 0).get());
  one.AppendImage();
  Bytes data = Save(one, {});
  const Bytes firstRecord = Builder().I32(0).b;
  // The last record, of empty texts, is 49 bytes.
  const size_t second = data.size() - 49;
  // The record begins with its image index, so this changes -1 to 0, the image that the first
  // record already uses.
  std::copy(firstRecord.begin(), firstRecord.end(), data.begin() + static_cast<std::ptrdiff_t>(second));
  TBLMultiBitmap shared(false);
  EXPECT_THROW(Load(shared, data), vcl::Exception);
  // The unit is KiB, so the limit is 64 MiB for all the loads together.
  EXPECT_LT(memory.KiB(), 64 * 1024);
}

// A small compressed body that claims a huge image: the store grows only
// with what really arrives.
TEST_F(MultiBitmapSnapshot, CompressedBodyClaimingAHugeImageFailsCheaply) {
  Builder body;
  body.I32(1).U8(0).I32(16).Raw("VIRTUALIMAGELIST").U8(1).I32(1);
  // 64 bits are needed because 30000 * 30000 * 4 is 3,600,000,000, more than an int32_t can hold.
  const int64_t w = 30000, h = 30000;
  body.I64(0).I64(w * h * 4).I32(0).U8(0).U8(0).U8(0).U8(0).I32(w).I32(h).I32(32).U8(bl32RGB).U8(0).U8(0).U8(0).I32(0).I32(0);
  // Zeros compress very well, so the whole stream stays below 64 KiB even though 4 MiB really
  // arrive.
  body.Raw(Bytes(4 << 20, 0));  // 4 MiB of the 3.6 GB claimed
  // The header stays outside the compressed part, since its last byte tells the reader whether to
  // decompress the rest.
  Bytes data = Builder().Header(133, true).b;
  const Bytes z = Deflate(body.b);
  data.insert(data.end(), z.begin(), z.end());
  ASSERT_LT(data.size(), 64u * 1024);
  TBLMultiBitmap m(false);
  // Taken after the test's own 4 MiB body was built, so the growth measured comes from loading.
  const testsupport::ResidentGrowth memory;
  bool loaded = true;
  try {
    loaded = Load(m, data);
  } catch (const vcl::Exception&) {
    loaded = false;
  }
  // Either way of failing is accepted, False or an exception; what counts is the memory used and
  // that no record is left.
  EXPECT_FALSE(loaded);
  EXPECT_LT(memory.KiB(), 64 * 1024);
  EXPECT_EQ(m.Count(), 0);
  // The store itself must stay small too, as address space reserved but never touched would not
  // show in resident memory.
  EXPECT_LT(m.ImageList().StoreSize(), int64_t{64} << 20);
}

TEST_F(MultiBitmapSnapshot, FileFormsWriteAndReadTheSameBytes) {
  testsupport::ScratchFolder dir;
  TBLMultiBitmap m(false);
  m.AppendImage(Picture(4, 4, bl24RGB, 9).get());
  m.SaveSnapshot(dir / "c.snap", {blssoCompressed});
  TBLMultiBitmap back(false);
  ASSERT_TRUE(back.LoadSnapshot(dir / "c.snap"));
  EXPECT_EQ(back.ImageHash(0), m.ImageHash(0));
  // A file that cannot be opened raises, while a stream with a foreign header returns False.
  EXPECT_THROW(back.LoadSnapshot(dir / "missing.snap"), vcl::Exception);
}

}  // namespace
