// The raw stream form, the content hash and the content tests of TBLBitmap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/bit_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/rtl/streams.h"
#include "tests/bitmap/bitmap_fixture.h"
#include "tests/support/enum_printing.h"

using namespace bl;
using bitmaptest::BitmapTest;
using bitmaptest::HookLog;

namespace {

using TBytes = std::vector<uint8_t>;

// Little-endian fields, as the form lays them out.
struct TByteBuilder {
  TBytes Bytes;
  // The terminating zero is left out, so the magic "TBLBITMAPRAW" takes exactly 12 bytes and the
  // version starts at offset 12.
  TByteBuilder& Text(const char* s) {
    Bytes.insert(Bytes.end(), s, s + std::strlen(s));
    return *this;
  }
  TByteBuilder& U8(uint8_t v) {
    Bytes.push_back(v);
    return *this;
  }
  TByteBuilder& I32(int32_t v) {
    // The value is shifted as unsigned, low byte first, so the result does not depend on the
    // host's byte order or on how it shifts negative numbers. 13610 is 0x352A and gives 2A 35 00
    // 00; -1 gives four FF bytes.
    for (int i = 0; i < 4; ++i) Bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  TByteBuilder& F64(double v) {
    uint64_t u;
    // The bit pattern is copied rather than the value converted, so a NaN can be put into a form
    // just like an ordinary number.
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) Bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
  TByteBuilder& Raw(std::initializer_list<uint8_t> v) {
    Bytes.insert(Bytes.end(), v);
    return *this;
  }
};

// The header of a form up to and including BitAlignment.
TByteBuilder Header(int32_t Version, const std::vector<TRGB>& Palette, int32_t Width, int32_t Height,
                    uint8_t Format, int32_t Alignment, bool LongOffsets = false) {
  // With no palette the fields land at fixed offsets, which the bad-field cases rely on: version
  // 12, palette count 16, width 20, height 24, format 28, Full 29, PaletteUsed 30, BlackValue 34,
  // WhiteValue 42, channel offsets 50, 54 and 58, EnableChannelOffset 62, Contrast 63,
  // BitAlignment 67. The header ends at 71, and each palette entry moves everything after the
  // count by 3 bytes.
  TByteBuilder b;
  b.Text("TBLBITMAPRAW").I32(Version).I32(static_cast<int32_t>(Palette.size()));
  // Palette entries go out as blue, green, red, the same order as the bytes of a 24-bit pixel.
  for (const TRGB& c : Palette) b.U8(c.b).U8(c.g).U8(c.r);
  b.I32(Width).I32(Height).U8(Format).U8(0).I32(256).F64(0).F64(0).I32(0).I32(0).I32(0);
  if (LongOffsets) b.I32(0);
  b.U8(0).I32(0).I32(Alignment);
  return b;
}

TBytes SaveToBuffer(TBLBitmap& B) {
  // The buffer is sized by CalcRawSize and the save must then report that same count, so every
  // test that saves through here also checks that the two agree.
  TBytes bytes(static_cast<size_t>(B.CalcRawSize()));
  EXPECT_EQ(B.SaveRawToBufferOrStream(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr, false),
            static_cast<int64_t>(bytes.size()));
  return bytes;
}

// Length is passed apart from Bytes so that a test can offer just the front part of a form; it
// must not exceed Bytes.size().
bool LoadBuffer(TBLBitmap& B, const TBytes& Bytes, size_t Length) {
  return B.LoadRawFromBufferOrStream(Bytes.data(), static_cast<int64_t>(Length), nullptr);
}

// A stream that reads from memory but cannot tell its size or position,
// like a pipe.
class TUnsizedStream : public vcl::TStream {
public:
  // The stream keeps the pointer and does not copy, so the bytes must outlive it.
  TUnsizedStream(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // A request beyond the end is cut to what is left: with 5 bytes remaining, a read of 8 returns
    // 5 and the next returns 0. A loader can learn that the input is short from this count alone.
    const auto n = static_cast<size_t>(std::min<int64_t>(Count, static_cast<int64_t>(fSize - fPos)));
    std::memcpy(Buffer, fData + fPos, n);
    fPos += n;
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Each seek fails, including the ones a caller would use to ask for the size or the current
  // position.
  int64_t Seek(int64_t, vcl::TSeekOrigin) override { return -1; }

private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

// The pixel bytes of row Y (no padding).
TBytes PixelBytes(TBLBitmap& B, int32_t Y) {
  // An alignment of 8 rounds the row up to whole bytes and no further: 13 pixels of 1 bit give 2
  // bytes, 5 pixels of 24 bits give 15.
  const int64_t n = BitmapRowLength(B.Width(), B.BitCount(), 8);
  const auto* row = static_cast<const uint8_t*>(B.GetScanline(Y));
  // The row is copied because a file-backed bitmap may drop the mapping behind this pointer when
  // the next scanline is asked for.
  return TBytes(row, row + n);
}

void ExpectSamePixels(TBLBitmap& A, TBLBitmap& B, const std::string& What) {
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
  // checks. Size and format come first because the row loop uses A's height for both bitmaps.
  ASSERT_EQ(A.Width(), B.Width()) << What;
  ASSERT_EQ(A.Height(), B.Height()) << What;
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat()) << What;
  for (int32_t y = 0; y < A.Height(); ++y) {
    const TBytes a = PixelBytes(A, y);
    ASSERT_EQ(a, PixelBytes(B, y)) << What << ", row " << y;
  }
  // Reading through GetScanline can leave a row of a file-backed bitmap mapped; both are released
  // here so that the comparison leaves nothing behind.
  A.UnmapAllRows();
  B.UnmapAllRows();
}

// The expected digest comes from the system's md5sum command over a temporary file, so the hash
// under test is compared with an independent implementation. The checks are EXPECTs because ASSERT
// cannot be used in a function that returns a value.
std::string Md5sumOf(const TBytes& Bytes) {
  char name[] = "/tmp/rawhashXXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
  close(fd);
  const std::string command = std::string("md5sum ") + name;
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << "md5sum is needed";
  char out[64] = {};
  // md5sum prints 32 hex digits followed by the file name; reading 32 bytes takes the digest and
  // leaves the name out.
  const size_t n = p != nullptr ? fread(out, 1, 32, p) : 0;
  const int status = p != nullptr ? pclose(p) : -1;
  // The file may go once pclose has waited for the command to end, since md5sum opens it by name.
  std::remove(name);
  EXPECT_EQ(status, 0) << "md5sum failed";
  return std::string(out, n);
}

TBLBitmap* Make2x2(TBLBitmap& B) {
  EXPECT_TRUE(B.Allocate(2, 2, bl24RGB, blNoFill, 255));
  // Padding bytes hold garbage: the form must not carry them.
  for (int32_t y = 0; y < 2; ++y) std::memset(B.GetScanline(y), 0xEE, static_cast<size_t>(B.RowLen()));
  // TRGB is filled as blue, green, red, so these four pixels are stored as the bytes 1 to 12 in
  // order, which makes the expected form easy to read.
  B.SetPixels_bl24RGB(0, 0, TRGB{1, 2, 3});
  B.SetPixels_bl24RGB(1, 0, TRGB{4, 5, 6});
  B.SetPixels_bl24RGB(0, 1, TRGB{7, 8, 9});
  B.SetPixels_bl24RGB(1, 1, TRGB{10, 11, 12});
  return &B;
}

}  // namespace

// ---- Layout

TEST_F(BitmapTest, RawFormOfTwoByTwoMatchesTheLayoutByteForByte) {
  TBLBitmap b;
  Make2x2(b);
  // Format byte 5 stands for bl24RGB, and at 32-bit alignment a row of 2 pixels takes 6 bytes
  // padded to 8.
  TByteBuilder expected = Header(13610, {}, 2, 2, 5, 32);
  // Rows go out from logical row 0 down, with zeros as padding in place of the 0xEE bytes in
  // memory. The final 0 is HasAlpha. The size is 71 for the header, 16 for the rows and 1 for
  // HasAlpha, 88 together.
  expected.Raw({1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}).U8(0);
  ASSERT_EQ(expected.Bytes.size(), 88u);
  EXPECT_EQ(b.CalcRawSize(), 88);
  const TBytes bytes = SaveToBuffer(b);
  EXPECT_EQ(bytes, expected.Bytes);
  EXPECT_EQ(TBytes(bytes.begin() + 12, bytes.begin() + 16), (TBytes{0x2A, 0x35, 0, 0}));
  EXPECT_EQ(bytes[28], 5);

  // With an alpha channel: its rows at 32-bit alignment, then its Full byte.
  b.SetAlpha(0, 0, 10);
  b.SetAlpha(1, 0, 20);
  b.SetAlpha(0, 1, 30);
  b.SetAlpha(1, 1, 40);
  // The last byte so far is HasAlpha, which turns to 1. Two alpha rows of 2 bytes padded to 4 and
  // the channel's Full byte follow: 88 + 8 + 1 = 97.
  expected.Bytes.back() = 1;
  expected.Raw({10, 20, 0, 0, 30, 40, 0, 0}).U8(0);
  ASSERT_EQ(expected.Bytes.size(), 97u);
  EXPECT_EQ(b.CalcRawSize(), 97);
  EXPECT_EQ(SaveToBuffer(b), expected.Bytes);

  // A stream gets the same bytes and the same count.
  vcl::TMemoryStream stream;
  // Two bytes are put in front to show that the form is written at the stream's current position,
  // not at its start, so the stream ends up at 2 + 97 bytes.
  stream.WriteBuffer("xy", 2);
  EXPECT_EQ(b.SaveRawToBufferOrStream(nullptr, 0, &stream, true), 97);
  ASSERT_EQ(stream.Size(), 99);
  EXPECT_EQ(TBytes(static_cast<uint8_t*>(stream.Memory()) + 2, static_cast<uint8_t*>(stream.Memory()) + 99),
            expected.Bytes);

  TBLBitmap back;
  // The flag is set beforehand so that the last check shows the load clearing it, not merely
  // leaving it alone.
  back.SetModified(true);
  ASSERT_TRUE(LoadBuffer(back, expected.Bytes, expected.Bytes.size()));
  ExpectSamePixels(b, back, "2 x 2");
  ASSERT_NE(back.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(back.GetAlpha(1, 1), 40);
  EXPECT_EQ(back.GetAlpha(1, 0), 20);
  EXPECT_FALSE(back.Full());
  EXPECT_FALSE(back.AlphaChannelOpt()->Full());
  EXPECT_FALSE(back.Modified());
}

TEST_F(BitmapTest, RawFormFlagsAndDisplaySettingsComeBack) {
  TBLBitmap b(3, 2, bl8p, blNoFill, 255);
  // The three colour components follow different patterns, so swapped components or shifted
  // entries would show.
  for (int32_t i = 0; i < 256; ++i)
    b.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
  bitmaptest::WriteRows(b, 3);
  b.AlphaChannel()->Fill(255);
  b.AlphaChannel()->SetFull(true);
  b.SetFull(true);
  b.SetPaletteUsed(17);
  // 12.5 and 200.25 have exact binary forms, so the loaded doubles can be compared for equality.
  b.SetBlackValue(12.5);
  b.SetWhiteValue(200.25);
  b.SetChannelOffset(blcRed, -5);
  b.SetChannelOffset(blcGreen, 6);
  b.SetChannelOffset(blcBlue, 7);
  b.SetEnableChannelOffset(true);
  b.SetContrast(-40);
  const TBytes bytes = SaveToBuffer(b);
  // 72 covers the header and HasAlpha. Then come 768 palette bytes, two image rows and two alpha
  // rows of 3 pixels padded to 4, and the channel's Full byte: 857 in all.
  EXPECT_EQ(bytes.size(), 72u + 3 * 256 + 4 * 2 + 4 * 2 + 1);

  TBLBitmap back;
  ASSERT_TRUE(LoadBuffer(back, bytes, bytes.size()));
  ExpectSamePixels(b, back, "bl8p");
  for (int32_t i = 0; i < 256; i += 51) EXPECT_EQ(back.GetPalette(i).g, 255 - i);
  EXPECT_TRUE(back.Full());
  EXPECT_TRUE(back.AlphaChannelOpt()->Full());
  EXPECT_EQ(back.PaletteUsed(), 17);
  EXPECT_EQ(back.BlackValue(), 12.5);
  EXPECT_EQ(back.WhiteValue(), 200.25);
  EXPECT_EQ(back.GetChannelOffset(blcRed), -5);
  EXPECT_EQ(back.GetChannelOffset(blcGreen), 6);
  EXPECT_EQ(back.GetChannelOffset(blcBlue), 7);
  EXPECT_TRUE(back.EnableChannelOffset());
  EXPECT_EQ(back.Contrast(), -40);
}

TEST_F(BitmapTest, RawFormOfVersion13609HasFourChannelOffsets) {
  // Hand-made: bl8g 3 x 2 at 8-bit alignment, offsets 1, 2, 3 and a fourth
  // that older versions kept, then the rows and no alpha.
  TByteBuilder f;
  f.Text("TBLBITMAPRAW").I32(13609).I32(0).I32(3).I32(2).U8(3).U8(0).I32(256).F64(0).F64(0);
  // The value 99 is the fourth offset. A reader that expected three would take its first byte for
  // EnableChannelOffset and misplace all the fields behind it.
  f.I32(1).I32(2).I32(3).I32(99).U8(1).I32(0).I32(8);
  f.Raw({10, 20, 30, 40, 50, 60}).U8(0);
  TBLBitmap b;
  ASSERT_TRUE(LoadBuffer(b, f.Bytes, f.Bytes.size()));
  ASSERT_EQ(b.PixelFormat(), bl8g);
  EXPECT_EQ(PixelBytes(b, 0), (TBytes{10, 20, 30}));
  EXPECT_EQ(PixelBytes(b, 1), (TBytes{40, 50, 60}));
  EXPECT_EQ(b.GetChannelOffset(blcRed), 1);
  EXPECT_EQ(b.GetChannelOffset(blcBlue), 3);
  EXPECT_TRUE(b.EnableChannelOffset());
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  // The same rows read from a stream.
  vcl::TMemoryStream s;
  s.WriteBuffer(f.Bytes.data(), static_cast<int64_t>(f.Bytes.size()));
  // Writing left the position at the end, and the load reads from the current position.
  s.SetPosition(0);
  TBLBitmap c;
  ASSERT_TRUE(c.LoadRawFromBufferOrStream(nullptr, 0, &s));
  ExpectSamePixels(b, c, "stream");
}

// ---- Round trips: format x storage x alignment x alpha

enum TRawStorage { rsMemory, rsFragments, rsFile };

class RawRoundTripTest
    : public BitmapTest,
      public ::testing::WithParamInterface<std::tuple<TBLPixelFormat, TRawStorage, int32_t, bool>> {};

// Call this before Allocate or a load, because the storage is chosen when the image is allocated.
// MinFileSize belongs to the one bitmap, but FailBlocks is a shared hook: once set for fragments
// it stays on for later bitmaps until someone clears it, and choosing rsMemory does not clear it.
void PlaceStorage(TBLBitmap& B, TRawStorage Storage) {
  switch (Storage) {
    case rsMemory: B.SetMinFileSize(INT64_MAX); break;
    case rsFragments:
      B.SetMinFileSize(INT64_MAX);
      HookLog().FailBlocks = true;
      break;
    case rsFile: B.SetMinFileSize(4); break;
  }
}

TEST_P(RawRoundTripTest, PixelsAlphaAndPaletteComeBack) {
  const auto [format, storage, alignment, withAlpha] = GetParam();
  TBLBitmap source;
  PlaceStorage(source, storage);
  // The alignment is set before allocation so that the source's rows are laid out with it from the
  // start.
  source.SetBitAlignment(alignment);
  ASSERT_TRUE(source.Allocate(13, 5, format, blNoFill, 255));
  const TBLLocation location = storage == rsFile ? blFile : blMemory;
  ASSERT_EQ(source.Location(), location);
  ASSERT_EQ(source.FragmentsCount() > 0, storage == rsFragments);
  bitmaptest::WriteRows(source, 11);
  if (format == bl8p) source.SetPalette(200, TRGB{1, 2, 3});
  if (withAlpha) {
    bitmaptest::WriteRows(*source.AlphaChannel(), 4);
    source.AlphaChannelOpt()->SetFull(true);
  }
  const int64_t size = source.CalcRawSize();
  // The size depends on the format and alignment, not on the storage. For bl24RGB at 64 bits a row
  // of 39 bytes becomes 40, so the form takes 72 + 200 = 272 bytes. Alpha adds five rows of 13
  // padded to 16 and a Full byte, 81 more, whatever the image's alignment.
  EXPECT_EQ(size, 72 + (format == bl8p ? 768 : 0) + BitmapRowLength(13, PixelFormatBitCount(format), alignment) * 5 +
                      (withAlpha ? 16 * 5 + 1 : 0));

  // Buffer and stream give the same bytes.
  const TBytes bytes = SaveToBuffer(source);
  vcl::TMemoryStream stream;
  ASSERT_EQ(source.SaveRawToBufferOrStream(nullptr, 0, &stream, true), size);
  ASSERT_EQ(stream.Size(), size);
  ASSERT_EQ(std::memcmp(stream.Memory(), bytes.data(), bytes.size()), 0);

  TBLBitmap fromBuffer, fromStream;
  // The targets get the same storage setting as the source, since the form carries no location and
  // the load picks one by the target's own rules.
  PlaceStorage(fromBuffer, storage);
  PlaceStorage(fromStream, storage);
  ASSERT_TRUE(LoadBuffer(fromBuffer, bytes, bytes.size()));
  stream.SetPosition(0);
  ASSERT_TRUE(fromStream.LoadRawFromBufferOrStream(nullptr, 0, &stream));
  for (TBLBitmap* back : {&fromBuffer, &fromStream}) {
    EXPECT_EQ(back->Location(), location);
    EXPECT_EQ(back->BitAlignment(), alignment);
    // The comparison stops at the last pixel byte, as padding is not part of the image.
    const int64_t pixels = BitmapRowLength(13, PixelFormatBitCount(format), 8);
    EXPECT_EQ(bitmaptest::FirstBadRow(*back, 11, false, pixels), -1);
    back->UnmapAllRows();
    ASSERT_EQ(back->AlphaChannelOpt() != nullptr, withAlpha);
    if (withAlpha) {
      EXPECT_EQ(bitmaptest::FirstBadRow(*back->AlphaChannelOpt(), 4, false, 13), -1);
      back->AlphaChannelOpt()->UnmapAllRows();
      EXPECT_TRUE(back->AlphaChannelOpt()->Full());
    }
    if (format == bl8p) {
      EXPECT_EQ(back->GetPalette(200).g, 2);
    }
    EXPECT_FALSE(back->Modified());
    EXPECT_TRUE(back->Equals(&source));
  }
}

INSTANTIATE_TEST_SUITE_P(All, RawRoundTripTest,
                         ::testing::Combine(::testing::ValuesIn(bitmaptest::kAllFormats),
                                            ::testing::Values(rsMemory, rsFragments, rsFile),
                                            ::testing::Values(8, 16, 32, 64), ::testing::Bool()));

// ---- Mended: rows at the form's length, alpha rows at 32 bits

TEST_F(BitmapTest, RawRowsAreReadAtTheFormsLengthWhateverTheTargetsStorage) {
  // Saved at 8-bit alignment (rows of 9 bytes) or at 64 (16 bytes) with
  // alpha, loaded into a run-time bitmap whose rows stay at 32 bits (12
  // bytes): reading at the target's length would shift every row and take
  // a pixel for HasAlpha. From a buffer and from a stream read piecemeal.
  for (const int32_t alignment : {8, 64}) {
    TBLBitmap source;
    source.SetBitAlignment(alignment);
    ASSERT_TRUE(source.Allocate(3, 4, bl24RGB, blNoFill, 255));
    bitmaptest::WriteRows(source, 2);
    bitmaptest::WriteRows(*source.AlphaChannel(), 6);
    const TBytes bytes = SaveToBuffer(source);
    for (const bool piecemeal : {false, true}) {
      TBLBitmap target;
      ASSERT_TRUE(target.SetLocation(blTBitmap));
      // The stream is made anew for each pass, so reading starts at the first byte; when the
      // buffer is used it simply stays unread.
      TUnsizedStream stream(bytes.data(), bytes.size());
      ASSERT_TRUE(piecemeal ? target.LoadRawFromBufferOrStream(nullptr, 0, &stream)
                            : LoadBuffer(target, bytes, bytes.size()))
          << alignment;
      ASSERT_EQ(target.Location(), blTBitmap);
      ASSERT_EQ(target.RowLen(), 12);
      // 9 bytes are the 3 pixels of a row; the rest of the target's 12 is padding. A slip of one
      // row length would show from row 1 on, as each row holds its own pattern.
      EXPECT_EQ(bitmaptest::FirstBadRow(target, 2, false, 9), -1) << alignment;
      ASSERT_NE(target.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(bitmaptest::FirstBadRow(*target.AlphaChannelOpt(), 6, false, 3), -1) << alignment;
      // The target's own padding is zeros, not left-over memory.
      EXPECT_EQ(static_cast<uint8_t*>(target.GetScanline(1))[11], 0);
    }
  }
}

TEST_F(BitmapTest, RawAlphaRowsAreAlways32BitAligned) {
  // A channel at 8-bit alignment is written at 32 bits all the same, so
  // the reader (which cannot know the channel's alignment) keeps its place.
  TBLBitmap source(5, 3, bl8g, 0, 255);
  TBLBitmap* alpha = source.AlphaChannel();
  // Changing the alignment of the existing channel lays its rows out again, from 8 bytes to 5.
  alpha->SetBitAlignment(8);
  ASSERT_EQ(alpha->RowLen(), 5);
  bitmaptest::WriteRows(*alpha, 1);
  // Image and alpha rows both count 8 bytes for 5 pixels, although the channel holds its rows in
  // 5: 72 + 24 + 24 + 1 = 121.
  EXPECT_EQ(source.CalcRawSize(), 72 + 8 * 3 + 8 * 3 + 1);
  const TBytes bytes = SaveToBuffer(source);
  TBLBitmap back;
  ASSERT_TRUE(LoadBuffer(back, bytes, bytes.size()));
  EXPECT_EQ(bitmaptest::FirstBadRow(*back.AlphaChannelOpt(), 1, false, 5), -1);

  // An alpha channel of another size is written at the image's size.
  TBLBitmap odd(4, 4, bl24RGB, 0, 255);
  auto channel = std::make_unique<TBLBitmap>(2, 2, bl8g, 100, 255);
  odd.ReplaceAlphaChannel(std::move(channel));
  // The channel counts as 4 x 4, not 2 x 2: 72 + 48 + 16 + 1 = 137.
  EXPECT_EQ(odd.CalcRawSize(), 72 + 12 * 4 + 4 * 4 + 1);
  const TBytes oddBytes = SaveToBuffer(odd);
  ASSERT_TRUE(LoadBuffer(back, oddBytes, oddBytes.size()));
  ASSERT_EQ(back.AlphaChannelOpt()->Width(), 4);
  // Pixel (3, 3) lies outside the 2 x 2 channel, yet it must come back with the channel's value of
  // 100.
  EXPECT_EQ(back.GetAlpha(3, 3), 100);
}

// ---- Mended: bad and short input fails with an empty bitmap

TEST_F(BitmapTest, RawFormCutAnywhereFailsAndLeavesAnEmptyBitmap) {
  // A palette and an alpha channel are included so that the cuts fall in each part of the form:
  // header, palette, rows, HasAlpha, alpha rows and the closing Full byte.
  TBLBitmap source(3, 2, bl8p, blNoFill, 255);
  bitmaptest::WriteRows(source, 1);
  bitmaptest::WriteRows(*source.AlphaChannel(), 2);
  const TBytes bytes = SaveToBuffer(source);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // The target starts with an image in it, so finding it empty proves that a failed load also
    // discards the old content.
    TBLBitmap b(4, 4, bl24RGB, 0, 255);
    EXPECT_FALSE(LoadBuffer(b, bytes, cut)) << "buffer of " << cut;
    EXPECT_TRUE(b.IsEmpty()) << cut;
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr) << cut;

    vcl::TMemoryStream sized;
    sized.WriteBuffer(bytes.data(), static_cast<int64_t>(cut));
    sized.SetPosition(0);
    TBLBitmap c(4, 4, bl24RGB, 0, 255);
    EXPECT_FALSE(c.LoadRawFromBufferOrStream(nullptr, 0, &sized)) << "stream of " << cut;
    EXPECT_TRUE(c.IsEmpty()) << cut;

    // Here the missing bytes cannot be noticed from a size up front, so the loader has to find out
    // from a short read, possibly with rows already stored.
    TUnsizedStream unsized(bytes.data(), cut);
    TBLBitmap d(4, 4, bl24RGB, 0, 255);
    EXPECT_FALSE(d.LoadRawFromBufferOrStream(nullptr, 0, &unsized)) << "unsized stream of " << cut;
    EXPECT_TRUE(d.IsEmpty()) << cut;
  }
  // The uncut form must load by buffer and by pipe, or the failures above would prove nothing.
  TBLBitmap whole;
  ASSERT_TRUE(LoadBuffer(whole, bytes, bytes.size()));
  TUnsizedStream unsized(bytes.data(), bytes.size());
  TBLBitmap fromPipe;
  ASSERT_TRUE(fromPipe.LoadRawFromBufferOrStream(nullptr, 0, &unsized));
  EXPECT_TRUE(fromPipe.Equals(&whole));
}

TEST_F(BitmapTest, RawFormWithBadFieldsFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A 2 x 1 bl8g form: 71 header bytes, one row of 2 pixels padded to 4, and HasAlpha at offset
  // 75, 76 bytes in all.
  const TByteBuilder good = [] {
    TByteBuilder b = Header(13610, {}, 2, 1, 3, 32);
    b.Raw({1, 2, 0, 0}).U8(0);
    return b;
  }();
  {
    TBLBitmap b;
    ASSERT_TRUE(LoadBuffer(b, good.Bytes, good.Bytes.size())) << "the good form the cases start from";
  }
  // Bytes replaced at offsets the layout gives (no palette).
  struct TCase {
    const char* What;
    // A patch overwrites bytes and leaves the length at 76, so offset plus patch size must stay
    // within that.
    std::vector<std::pair<size_t, TBytes>> Patches;
  };
  auto i32 = [](int32_t v) { return TByteBuilder().I32(v).Bytes; };
  // Each case breaks one rule of the good form. Some values are legal by themselves and fail
  // against the input's length: 200 palette entries need 600 bytes, and HasAlpha 1 announces rows
  // after what is the last byte. Two sides of 0x7FFFFFFF make almost 2^62 pixels, so the row size
  // times the height must not be allowed to wrap round to a small number.
  const TCase cases[] = {
      {"magic", {{3, {'b'}}}},
      {"negative version", {{12, i32(-1)}}},
      {"palette count above 256", {{16, i32(257)}}},
      {"negative palette count", {{16, i32(-1)}}},
      {"palette longer than the input", {{16, i32(200)}}},
      {"width 0", {{20, i32(0)}}},
      {"negative height", {{24, i32(-1)}}},
      {"format blNull", {{28, {0}}}},
      {"format past the last", {{28, {11}}}},
      {"Full neither 0 nor 1", {{29, {2}}}},
      {"PaletteUsed above 256", {{30, i32(300)}}},
      {"BlackValue NaN", {{34, TByteBuilder().F64(nan).Bytes}}},
      {"EnableChannelOffset 7", {{62, {7}}}},
      {"alignment 0", {{67, i32(0)}}},
      {"alignment 12", {{67, i32(12)}}},
      {"rows the input does not hold", {{20, i32(1000000)}}},
      {"rows beyond 64 bits", {{20, i32(0x7FFFFFFF)}, {24, i32(0x7FFFFFFF)}, {28, {8}}, {67, i32(0x7FFFFFF8)}}},
      {"HasAlpha 2", {{75, {2}}}},
      {"HasAlpha without the alpha rows", {{75, {1}}}},
  };
  for (const TCase& c : cases) {
    TBytes bytes = good.Bytes;
    for (const auto& [offset, value] : c.Patches)
      std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    TBLBitmap b(5, 5, bl24RGB, 0, 0);
    EXPECT_FALSE(LoadBuffer(b, bytes, bytes.size())) << c.What;
    EXPECT_TRUE(b.IsEmpty()) << c.What;
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr) << c.What;
  }
  TBLBitmap b;
  EXPECT_FALSE(b.LoadRawFromBufferOrStream(nullptr, 0, nullptr)) << "neither buffer nor stream";
  // An empty bitmap has a form, but it holds no pixel to load.
  TBLBitmap empty;
  const TBytes nothing = SaveToBuffer(empty);
  // The form of an empty bitmap is the header and HasAlpha alone. Its width of 0 is what makes the
  // load refuse it.
  EXPECT_EQ(nothing.size(), 72u);
  EXPECT_FALSE(LoadBuffer(b, nothing, nothing.size()));
}

TEST_F(BitmapTest, RawSaveIntoTooSmallABufferWritesNothing) {
  TBLBitmap b;
  Make2x2(b);
  // The buffer is filled with 0xAA so that any byte written would show.
  TBytes buffer(200, 0xAA);
  // One byte less than the 88 needed is refused outright instead of giving a partial form.
  EXPECT_EQ(b.SaveRawToBufferOrStream(buffer.data(), 87, nullptr, false), 0);
  EXPECT_EQ(buffer, TBytes(200, 0xAA));
  EXPECT_EQ(b.SaveRawToBufferOrStream(nullptr, 0, nullptr, false), 0);
  EXPECT_EQ(b.SaveRawToBufferOrStream(buffer.data(), 200, nullptr, false), 88);
  // Byte 88 is the first behind the form; a larger buffer is left as it was from there on.
  EXPECT_EQ(buffer[88], 0xAA);
  // A stream that stops taking bytes shows as a short count.
  uint8_t small[50];
  vcl::TCustomMemoryStream fixed;
  fixed.SetPointer(small, sizeof small);
  // The fixed memory takes 50 bytes and cannot grow. The save reports what was written, so a
  // caller must compare the count with CalcRawSize to know that the form is complete.
  EXPECT_EQ(b.SaveRawToBufferOrStream(nullptr, 0, &fixed, true), 50);
}

TEST_F(BitmapTest, RawSizeIs64Bit) {
  // A virtual bitmap has its size without storage.
  TBLBitmap b;
  b.SetOnRenderVirtualPixel([](vcl::TObject*, int32_t, int32_t, void*) {});
  ASSERT_TRUE(b.Allocate(50000, 50000, bl48RGB, blNoFill, 255));
  // A row is 50000 x 6 = 300000 bytes, already a multiple of 4. The total of 15 billion bytes
  // exceeds 32 bits, so the product here is made in int64_t as well.
  EXPECT_EQ(b.CalcRawSize(), 72 + int64_t{300000} * 50000);
}

// ---- Hash

namespace {

// The bytes the full hash takes, laid out by hand: pixel bytes of every
// row from the bottom, the palette of a bl8p image, then the alpha channel
// the same way.
TBytes HashInput(TBLBitmap& B, bool IncludeAlpha) {
  TBytes out;
  // The same steps serve the image and its alpha channel; the palette entries are read from
  // whichever bitmap is passed in.
  auto add = [&out](TBLBitmap& x, bool palette) {
    for (int32_t y = x.Height() - 1; y >= 0; --y) {
      const TBytes row = PixelBytes(x, y);
      out.insert(out.end(), row.begin(), row.end());
    }
    if (palette)
      for (int32_t i = 0; i < x.PaletteLength(); ++i) {
        const TRGB c = x.GetPalette(i);
        out.insert(out.end(), {c.b, c.g, c.r});
      }
    x.UnmapAllRows();
  };
  add(B, B.PixelFormat() == bl8p);
  // The palette flag asks for the image's format, not the channel's, so the alpha channel of a
  // bl8p image is followed by its own palette entries, as many as its PaletteLength gives.
  if (IncludeAlpha && B.AlphaChannelOpt() != nullptr) add(*B.AlphaChannelOpt(), B.PixelFormat() == bl8p);
  return out;
}

}  // namespace

TEST_F(BitmapTest, FullHashIsMd5sumOfTheRowsBottomFirst) {
  struct TCase {
    TBLPixelFormat Format;
    int32_t Width;
    bool Alpha;
    TRawStorage Storage;
  };
  const TCase cases[] = {
      {bl24RGB, 5, false, rsMemory}, {bl24RGB, 5, true, rsFile},     {bl1g, 13, false, rsMemory},
      {bl8p, 3, true, rsFragments},  {bl48RGB, 7, false, rsFile},    {bl32RGB, 2, true, rsMemory},
  };
  for (const TCase& c : cases) {
    TBLBitmap b;
    PlaceStorage(b, c.Storage);
    ASSERT_TRUE(b.Allocate(c.Width, 4, c.Format, blNoFill, 255));
    bitmaptest::WriteRows(b, c.Width);
    if (c.Format == bl8p)
      for (int32_t i = 0; i < 256; ++i) b.SetPalette(i, TRGB{static_cast<uint8_t>(i), 9, static_cast<uint8_t>(~i)});
    if (c.Alpha) bitmaptest::WriteRows(*b.AlphaChannel(), 3);
    std::string hash;
    // A sample count of 0 asks for the full hash over all pixel bytes.
    b.GetHash(crypto::CALG_MD5, 0, hash, true);
    EXPECT_EQ(hash, Md5sumOf(HashInput(b, true))) << "format " << int(c.Format);
    b.GetHash(crypto::CALG_MD5, 0, hash, false);
    EXPECT_EQ(hash, Md5sumOf(HashInput(b, false))) << "format " << int(c.Format);
    // The fragments case switches this shared hook on; left on, the later rsMemory case would get
    // fragments instead of one block.
    HookLog().FailBlocks = false;
  }
}

TEST_F(BitmapTest, SampledHashStaysWithinTheRowsPixelBytes) {
  // bl1g 16 wide has 2 pixel bytes a row; 4 samples step 4 columns, so
  // each offset wraps within those 2 bytes instead of reading past them.
  TBLBitmap b(16, 8, bl1g, blNoFill, 255);
  bitmaptest::WriteRows(b, 5);
  TBytes sampled;
  // 8 rows and 4 samples give a step of 2 rows, so rows 0, 2, 4 and 6 are used. The column offsets
  // 0, 4, 8 and 12 all wrap to byte 0 of the 2-byte row.
  for (int32_t k = 0; k < 4; ++k) sampled.push_back(PixelBytes(b, k * 2)[static_cast<size_t>(k * 4 % 2)]);
  std::string hash;
  b.GetHash(crypto::CALG_MD5, 4, hash, false);
  EXPECT_EQ(hash, Md5sumOf(sampled));
  // More samples than rows and columns: both wrap.
  TBLBitmap g(3, 2, bl24RGB, blNoFill, 255);
  bitmaptest::WriteRows(g, 8);
  sampled.clear();
  // With 10 samples on 2 rows of 9 pixel bytes both steps are 1. Sample 9 therefore takes row 1
  // and wraps to byte 0.
  for (int32_t k = 0; k < 10; ++k) sampled.push_back(PixelBytes(g, k % 2)[static_cast<size_t>(k % 9)]);
  g.GetHash(crypto::CALG_MD5, 10, hash, false);
  EXPECT_EQ(hash, Md5sumOf(sampled));
}

TEST_F(BitmapTest, HashIsLowerCaseHexOfTheAlgorithm) {
  TBLBitmap b(4, 4, bl8g, 0, 255);
  std::string hash;
  b.GetHash(crypto::CALG_SHA_256, 0, hash, false);
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THROW(b.GetHash(0x12345, 0, hash, false), EBLException);
  // An empty bitmap hashes nothing.
  TBLBitmap empty;
  empty.GetHash(crypto::CALG_MD5, 0, hash, false);
  // This is the well-known MD5 of empty input: the result string is set even when there are no
  // bytes.
  EXPECT_EQ(hash, "d41d8cd98f00b204e9800998ecf8427e");
  // Sampling an empty bitmap must stop before any wrapping, as there are no rows or columns to
  // wrap within.
  empty.GetHash(crypto::CALG_MD5, 5, hash, false);
  EXPECT_EQ(hash, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(BitmapTest, EqualsComparesSizeFormatAlphaAndContent) {
  TBLBitmap a(6, 4, bl24RGB, blNoFill, 255);
  bitmaptest::WriteRows(a, 1);
  a.AlphaChannel()->Fill(77);
  const TBytes form = SaveToBuffer(a);
  TBLBitmap b, c;
  ASSERT_TRUE(LoadBuffer(b, form, form.size()));
  ASSERT_TRUE(LoadBuffer(c, form, form.size()));
  EXPECT_TRUE(a.Equals(&a));
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_TRUE(b.Equals(&c)) << "two loads of the same form";
  // Padding does not count.
  static_cast<uint8_t*>(c.GetScanline(2))[c.RowLen() - 1] ^= 0xFF;
  EXPECT_TRUE(b.Equals(&c));

  struct TCase {
    const char* What;
    void (*Change)(TBLBitmap&);
  };
  const TCase cases[] = {
      {"one pixel", [](TBLBitmap& x) { x.SetPixels_bl24RGB(5, 3, TRGB{0, 0, 0}); }},
      {"one alpha value", [](TBLBitmap& x) { x.SetAlpha(0, 0, 78); }},
      {"no alpha channel", [](TBLBitmap& x) { x.RemoveAlphaChannel(false, 0); }},
      {"another format, same size", [](TBLBitmap& x) { x.SetPixelFormat(bl32RGB); }},
      {"another size", [](TBLBitmap& x) { x.SetWidth(5); }},
  };
  for (const TCase& k : cases) {
    // Each case changes a fresh load, so exactly one difference is present at a time.
    TBLBitmap d;
    ASSERT_TRUE(LoadBuffer(d, form, form.size()));
    k.Change(d);
    EXPECT_FALSE(b.Equals(&d)) << k.What;
    // Both directions are checked, so that a part missing on either side, such as the alpha
    // channel, counts as a difference.
    EXPECT_FALSE(d.Equals(&b)) << k.What;
  }
  // bl8p: the palette is part of the image.
  TBLBitmap p(3, 3, bl8p, 0, 255), q(3, 3, bl8p, 0, 255);
  EXPECT_TRUE(p.Equals(&q));
  std::string before, after;
  // p and q are equal at this point, so p's hash serves as the one q had before its palette entry
  // changed.
  p.GetHash(crypto::CALG_MD5, 0, before, false);
  q.SetPalette(9, TRGB{1, 1, 1});
  q.GetHash(crypto::CALG_MD5, 0, after, false);
  EXPECT_NE(before, after);
  EXPECT_FALSE(p.Equals(&q));
}

// ---- Content tests

TEST_F(BitmapTest, ContentTestsLookAtEveryPixelByteWithPartialLastBytes) {
  TBLBitmap bits(3, 2, bl1g, 0, 255);
  // The whole row is cleared, padding included, because blNoFill-like leftovers must not decide
  // the later checks on single bytes.
  for (int32_t y = 0; y < 2; ++y) std::memset(bits.GetScanline(y), 0, static_cast<size_t>(bits.RowLen()));
  EXPECT_TRUE(bits.IsAllBlack());
  EXPECT_TRUE(bits.IsBlank());
  // A bit past the third pixel, in the same byte.
  static_cast<uint8_t*>(bits.GetScanline(1))[0] = 0x01;
  EXPECT_FALSE(bits.IsAllBlack());
  EXPECT_FALSE(bits.IsBlank());
  // Padding does not count.
  static_cast<uint8_t*>(bits.GetScanline(1))[0] = 0;
  // 3 pixels of 1 bit fill one byte of a 4-byte row, which makes byte 3 padding.
  static_cast<uint8_t*>(bits.GetScanline(1))[3] = 0xFF;
  EXPECT_TRUE(bits.IsAllBlack());

  TBLBitmap filled(5, 3, bl24RGB, 0x336699, 255);
  // IsBlank asks for one byte value throughout, so a uniform colour is not blank when its
  // components differ.
  EXPECT_TRUE(filled.IsBlank() == false) << "three different bytes per pixel";
  TBLBitmap gray(5, 3, bl8g, 90, 255);
  EXPECT_TRUE(gray.IsBlank());
  EXPECT_FALSE(gray.IsAllBlack());

  TBLBitmap* alpha = gray.AlphaChannel();
  alpha->Fill(255);
  alpha->SetFull(false);
  // SyncFull works the flag out from the values, stores it and returns it: it turns true here
  // although it was set to false just before.
  EXPECT_TRUE(alpha->SyncFull());
  EXPECT_TRUE(alpha->Full());
  // Pixel (4, 2) is the last of the 5 x 3 channel, so the check has to reach the very end to find
  // the 254.
  alpha->SetAlpha(4, 2, 254);
  EXPECT_FALSE(alpha->SyncFull());
  EXPECT_FALSE(alpha->Full());

  TBLBitmap empty;
  // With no pixels there is nothing to contradict any of the three tests, so they all hold.
  EXPECT_TRUE(empty.IsAllBlack());
  EXPECT_TRUE(empty.IsBlank());
  EXPECT_TRUE(empty.SyncFull());
}

TEST_F(BitmapTest, IsGrayScaleComparesRedBlueAndBlueGreen) {
  struct TCase {
    TBLPixelFormat Format;
    int32_t Tolerance;
    bool Expected;
  };
  // Every image is gray except pixel (2, 1), whose red is 3 above blue and
  // green (bl48RGB: 3 x 256 on the 16-bit values, so the high bytes say 3).
  const TCase cases[] = {
      {bl24RGB, 0, false}, {bl24RGB, 2, false}, {bl24RGB, 3, true},       {bl32RGB, 2, false},
      {bl32RGB, 3, true},  {bl48RGB, 767, false}, {bl48RGB, 768, true}, {bl8p, 2, false},
      {bl8p, 3, true},     {bl8g, 0, true},     {blCMYK, 0, true},
  };
  for (const TCase& c : cases) {
    TBLBitmap b(4, 3, c.Format, 0, 255);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        // The values run from 0 to 122, so adding 3 cannot overflow a byte. At pixel (2, 1) v is
        // 81 and red becomes 84.
        const auto v = static_cast<uint8_t>(x * 40 + y);
        const uint8_t r = x == 2 && y == 1 ? static_cast<uint8_t>(v + 3) : v;
        switch (c.Format) {
          case bl24RGB: b.SetPixels_bl24RGB(x, y, TRGB{v, v, r}); break;
          // The fourth component varies with x and differs from the gray value, which shows that
          // it plays no part in the comparison.
          case bl32RGB: b.SetPixels_bl32RGB(x, y, TRGBA{v, v, r, static_cast<uint8_t>(x * 50)}); break;
          case bl48RGB:
            // TRGB48 is filled red first, unlike TRGB. The difference is 84 x 256 - 81 x 256 =
            // 768, hence the cases at 767 and 768.
            b.SetPixels_bl48RGB(x, y, TRGB48{static_cast<uint16_t>(r * 256), static_cast<uint16_t>(v * 256),
                                             static_cast<uint16_t>(v * 256)});
            break;
          // For bl8p the palette is written and the pixels keep their fill, so the result depends
          // on the entries: the off-gray one is 2 x 3 + 1 = 7.
          case bl8p: b.SetPalette(x * 3 + y, TRGB{v, v, r}); break;
          // bl8g and blCMYK keep the fill of the constructor and must count as gray even at
          // tolerance 0.
          default: break;
        }
      }
    EXPECT_EQ(b.IsGrayScale(c.Tolerance), c.Expected) << int(c.Format) << " at " << c.Tolerance;
  }
}
