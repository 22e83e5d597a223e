// Packed DIBs out of and into TBLBitmap, checked against ImageMagick,
// netpbm and Pillow, and the YUV frame layouts against frames packed here
// by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "../formats/bmp_test_support.h"
#include "bitmap/bitmap.h"
#include "bitmap/dib_transfer.h"
#include "bitmap_fixture.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/graphics/global_memory.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using bmptest::Bytes;
using bmptest::Get16;
using bmptest::Get32;
using bmptest::Put16;
using bmptest::Put32;

// Checks the packing of bitmaps into DIB memory blocks, the unpacking of such blocks, and the
// decoding of YUV frames. Export tests start from a generated pattern, turn the returned global
// block into bytes and free it, then compare those bytes directly, through the import, or through
// other programs' readers. Import tests assemble a block from a small header description,
// sometimes damage it, and expect either the bit count with the right pixels or 0 with an emptied
// bitmap. YUV tests write frames from a noise function and compare decoded pixels with the
// conversion formulas worked out independently in integers. Dimensions, fills and expected sizes
// are tied together, so changing one usually means recomputing the others.
class DibTransfer : public bitmaptest::BitmapTest {};

// The bytes of a global block, which is freed.
Bytes TakeBlock(gdi::HGLOBAL Handle) {
  // A null handle gives an empty result, so callers see a refused export as size 0. The copy
  // covers the whole GlobalSize, which includes the spare bytes after the last row, and it is
  // taken before the unlock because the pointer holds only while the block is locked.
  Bytes out;
  if (Handle == nullptr) return out;
  const auto* p = static_cast<const uint8_t*>(gdi::GlobalLock(Handle));
  if (p != nullptr) out.assign(p, p + gdi::GlobalSize(Handle));
  gdi::GlobalUnlock(Handle);
  // GlobalFree answers null on success, so this also catches a handle that was already freed or is
  // still unusable.
  EXPECT_EQ(gdi::GlobalFree(Handle), nullptr);
  return out;
}

// A packed DIB: header, masks (after a 40-byte header), colour table,
// pixels.
struct Dib {
  // A negative Height is written as its two's complement bits, which is how a DIB marks the other
  // row order.
  int32_t Width = 0, Height = 0;
  uint16_t BitCount = 24;
  uint32_t Compression = 0;
  // Written as given and not derived from Table, so a test can claim more or fewer entries than
  // really follow the header.
  uint32_t ClrUsed = 0;
  // One value for both axes; 0 stands for no resolution given.
  int32_t PelsPerMeter = 0;
  std::vector<uint32_t> Masks;
  std::vector<TRGB> Table;
  // Must already hold the rows in stored order with their padding to 4 bytes, since Build adds
  // none.
  Bytes Pixels;
  // Lays the fields out at the fixed offsets that tests later patch by number: height at 8, bit
  // count at 14, compression at 16, colours used at 32. The image size field at 20 stays 0, so the
  // import has to work out the pixel length itself. Nothing is validated here, which lets the
  // refusal tests build contradictory headers.
  Bytes Build() const {
    Bytes b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(Width));
    Put32(b, static_cast<uint32_t>(Height));
    Put16(b, 1);
    Put16(b, BitCount);
    Put32(b, Compression);
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(PelsPerMeter));
    Put32(b, static_cast<uint32_t>(PelsPerMeter));
    Put32(b, ClrUsed);
    Put32(b, 0);
    // Masks go in whatever Compression says; a test that sets them has to set Compression to 3 as
    // well for them to be read as masks.
    for (uint32_t m : Masks) Put32(b, m);
    for (const TRGB& c : Table) b.insert(b.end(), {c.b, c.g, c.r, 0});
    b.insert(b.end(), Pixels.begin(), Pixels.end());
    return b;
  }
};

int32_t Import(const Bytes& Block, TBLBitmap& Bitmap) {
  // Null pixels with length 0 mean that the pixels follow the header inside the same block. The
  // result is the bit count from the header, or 0 on refusal.
  return CopyDIBToBitmap(Block.data(), static_cast<int64_t>(Block.size()), &Bitmap, nullptr, 0);
}

// A bitmap of every format the export writes as it is, filled with a
// pattern that tells pixels apart.
std::unique_ptr<TBLBitmap> Patterned(int32_t W, int32_t H, TBLPixelFormat Format) {
  // The bitmap is handed out through a pointer, so each test keeps the owner in a variable with a
  // trailing underscore and works through a reference to it. The owner must outlive that
  // reference.
  auto owned = std::make_unique<TBLBitmap>(W, H, Format, 0, 255);
  TBLBitmap& b = *owned;
  // Green is 255 - i, so no two entries share a colour and a wrong index always shows up as a
  // wrong colour. The other two channels wrap modulo 256: entry 40 gets 280 - 256 = 24 in blue.
  if (Format == bl8p)
    for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3 + 1)});
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // Neighbours differ in both directions: (0,0) gives 5, (1,0) gives 42 and (0,1) gives 96, so
      // shifted or swapped rows do not compare equal.
      const int v = (x * 37 + y * 91 + 5) & 0xFF;
      switch (Format) {
        // Row 0 reads 1 0 1 0 0 and repeats every five pixels, which never lines up with bytes of
        // eight pixels, so an error in the bit position is noticed.
        case bl1g: b.SetPixels_bl1g(x, y, ((x * 3 + y) % 5) < 2); break;
        case bl8p:
        case bl8g: b.SetPixels_bl8(x, y, static_cast<uint8_t>(v)); break;
        case bl48RGB:
          // Multiplying by 257 repeats the byte in both halves, 0x85 becoming 0x8585, which covers
          // the full 16-bit range. The x * 4000 term fits 16 bits only up to x = 16.
          b.SetPixels_bl48RGB(x, y, TRGB48{uint16_t(v * 257), uint16_t((255 - v) * 257), uint16_t(x * 4000)});
          break;
        default: b.SetPixels_bl24RGB(x, y, TRGB{uint8_t(v), uint8_t(x * 20), uint8_t(y * 30 + 7)}); break;
      }
    }
  return owned;
}

// ---- Export ----------------------------------------------------------------------------

TEST_F(DibTransfer, ExportLaysOutHeaderTableAndBottomUpRows) {
  // Width 3 is chosen so that each 8-bit row needs one byte of padding. The size below is 40 +
  // 1024 + 2 * 4 + 4 = 1076.
  auto b_ = Patterned(3, 2, bl8p);
  TBLBitmap& b = *b_;
  const Bytes d = TakeBlock(_CopyBitmaptoDIBEx(&b, 0, 0, 0, 0, 300, 96));
  // Header, 256 entries, two rows of 4 bytes and 4 spare bytes.
  ASSERT_EQ(d.size(), 1076u);
  EXPECT_EQ(Get32(d, 0), 40u);
  EXPECT_EQ(Get32(d, 4), 3u);
  EXPECT_EQ(Get32(d, 8), 2u);
  EXPECT_EQ(Get16(d, 12), 1);
  EXPECT_EQ(Get16(d, 14), 8);
  EXPECT_EQ(Get32(d, 16), 0u);
  EXPECT_EQ(Get32(d, 20), 0u);         // biSizeImage
  EXPECT_EQ(Get32(d, 24), 11811u);     // Trunc(300 x 39.3700787)
  // The product is about 3779.53, so this value tells truncation from rounding, which would give
  // 3780.
  EXPECT_EQ(Get32(d, 28), 3779u);      // Trunc(96 x 39.3700787)
  EXPECT_EQ(Get32(d, 32), 0u);         // biClrUsed
  for (int i = 0; i < 256; ++i) {
    const TRGB c = b.GetPalette(i);
    ASSERT_EQ(Bytes(d.begin() + 40 + 4 * i, d.begin() + 44 + 4 * i), (Bytes{c.b, c.g, c.r, 0})) << i;
  }
  for (int32_t y = 0; y < 2; ++y) {
    // Rows are stored last first: y = 1 sits directly after the table at 1064 and y = 0 follows at
    // 1068.
    const size_t row = 40 + 1024 + 4 * static_cast<size_t>(1 - y);
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(d[row + x], b.GetPixels_bl8(x, y)) << x << "," << y;
    EXPECT_EQ(d[row + 3], 0) << "padding";
  }
  EXPECT_EQ(Bytes(d.end() - 4, d.end()), Bytes(4, 0));
}

TEST_F(DibTransfer, ExportTablesOfGrayAndBlackAndWhite) {
  auto gray_ = Patterned(2, 1, bl8g);
  TBLBitmap& gray = *gray_;
  const Bytes g = TakeBlock(_CopyBitmaptoDIBEx(&gray, 0, 0, 0, 0, 72, 72));
  // The two pixels pad to one row of 4 bytes; 44 is the 40-byte header plus the 4 spare bytes at
  // the end.
  ASSERT_EQ(g.size(), 1024u + 4 + 44);
  // Read as a little-endian number, an entry has equal blue, green and red and a fourth byte of 0,
  // so index 2 is 0x00020202.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Get32(g, 40 + 4 * i), uint32_t(i * 0x010101)) << i;

  auto bw_ = Patterned(9, 2, bl1g);

  TBLBitmap& bw = *bw_;
  const Bytes m = TakeBlock(_CopyBitmaptoDIBEx(&bw, 0, 0, 0, 0, 72, 72));
  // Nine pixels take two bytes and pad to 4, so the block is 40 + two entries of 4 + two rows of 4
  // + 4 spare bytes = 60.
  ASSERT_EQ(m.size(), 8u + 4 * 2 + 44);
  EXPECT_EQ(Get16(m, 14), 1);
  EXPECT_EQ(Get32(m, 40), 0u);
  // The white entry has its fourth byte set too, unlike the entries of the 256-colour tables,
  // where that byte is 0.
  EXPECT_EQ(Get32(m, 44), 0xFFFFFFFFu);
}

// Exclusive rectangles, 0 for the far edges; the part outside the image is
// cut off; nothing left gives no block.
TEST_F(DibTransfer, ExportRectangles) {
  // X2 and Y2 are one past the last column and row. On the 7 x 4 source, {2, 1, 0, 0} runs to the
  // far edges and leaves 5 x 3, while {3, 0, 9, 0} is cut at column 7 and leaves 4 x 4. The
  // one-bit cases start at columns 3 and 5, so bits have to be moved across byte borders.
  struct Case {
    TBLPixelFormat Format;
    int32_t X1, Y1, X2, Y2;
    int32_t Left, Top, W, H;  // what the DIB must hold
  };
  const Case cases[] = {
      {bl24RGB, 1, 1, 4, 3, 1, 1, 3, 2}, {bl24RGB, 2, 1, 0, 0, 2, 1, 5, 3},  {bl8g, -2, -1, 3, 2, 0, 0, 3, 2},
      {bl8p, 3, 0, 9, 0, 3, 0, 4, 4},    {bl1g, 3, 1, 7, 4, 3, 1, 4, 3},     {bl1g, 5, 0, 0, 2, 5, 0, 2, 2},
  };
  for (const Case& c : cases) {
    auto b_ = Patterned(7, 4, c.Format);
    TBLBitmap& b = *b_;
    // The block is checked by importing it again, so a failure here can come from either
    // direction; the tests that look at raw bytes tell which.
    TBLBitmap back;
    const Bytes d = TakeBlock(_CopyBitmaptoDIBEx(&b, c.X1, c.Y1, c.X2, c.Y2, 72, 72));
    ASSERT_GT(Import(d, back), 0) << c.X1 << "," << c.Y1;
    ASSERT_EQ(back.Width(), c.W);
    ASSERT_EQ(back.Height(), c.H);
    // GetPixels compares colours, not stored values, which is needed because an 8-bit block comes
    // back as a 24-bit bitmap.
    for (int32_t y = 0; y < c.H; ++y)
      for (int32_t x = 0; x < c.W; ++x)
        ASSERT_EQ(back.GetPixels(x, y), b.GetPixels(c.Left + x, c.Top + y)) << c.X1 << " at " << x << "," << y;
  }
  auto b_ = Patterned(7, 4, bl24RGB);
  TBLBitmap& b = *b_;
  // Column 7 is one past the last, so nothing remains even though X2 = 0 means the far edge. The
  // next two calls cover an empty width (3 to 3) and a right edge of -1, which counts as a real
  // coordinate and not as the far edge.
  EXPECT_EQ(_CopyBitmaptoDIBEx(&b, 7, 0, 0, 0, 72, 72), nullptr);
  EXPECT_EQ(_CopyBitmaptoDIBEx(&b, 3, 2, 3, 4, 72, 72), nullptr);
  EXPECT_EQ(_CopyBitmaptoDIBEx(&b, 0, 0, -1, 0, 72, 72), nullptr);
  TBLBitmap empty;
  EXPECT_EQ(_CopyBitmaptoDIBEx(&empty, 0, 0, 0, 0, 72, 72), nullptr);
}

TEST_F(DibTransfer, ExportOfOtherFormatsGoesThroughACopy) {
  auto deep_ = Patterned(5, 3, bl48RGB);
  TBLBitmap& deep = *deep_;
  // The expected picture goes through the bitmap's own conversion to 24 bits, so this test checks
  // the route through the copy and not how 48-bit samples are rounded.
  TBLBitmap expected;
  expected.AssignEx(&deep, false);
  expected.SetPixelFormat(bl24RGB);
  const Bytes d = TakeBlock(_CopyBitmaptoDIBEx(&deep, 0, 0, 0, 0, 72, 72));
  // The conversion has to happen on the copy; the caller's bitmap keeps its format.
  EXPECT_EQ(deep.PixelFormat(), bl48RGB);
  ASSERT_EQ(Get16(d, 14), 24);
  // Five 24-bit pixels are 15 bytes and pad to 16 per row, giving 40 + 48 + 4 = 92.
  ASSERT_EQ(d.size(), 40u + 16 * 3 + 4);
  TBLBitmap back;
  ASSERT_EQ(Import(d, back), 24);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) ASSERT_EQ(back.GetPixels(x, y), expected.GetPixels(x, y));
}

TEST_F(DibTransfer, ExportFailsWithoutMemory) {
  auto b_ = Patterned(40, 40, bl24RGB);
  TBLBitmap& b = *b_;
  // The block would need 40 + 40 * 120 + 4 = 4844 bytes, well over this limit. The limit stays in
  // force until it is set again, so the check in between is an EXPECT, which does not leave the
  // test before the limit is lifted.
  gdi::SetGlobalAllocLimit(1000);
  EXPECT_EQ(_CopyBitmaptoDIBEx(&b, 0, 0, 0, 0, 72, 72), nullptr);
  gdi::SetGlobalAllocLimit(-1);
  EXPECT_NE(TakeBlock(_CopyBitmaptoDIBEx(&b, 0, 0, 0, 0, 72, 72)).size(), 0u);
}

TEST_F(DibTransfer, ExportWritesItsLog) {
  const char* dir = std::getenv("TMPDIR");
  // The process id in the name keeps test processes that run at the same time from writing into
  // each other's log.
  const std::string name = std::string(dir && *dir ? dir : "/tmp") + "/diblog-" + std::to_string(::getpid()) + ".txt";
  // Returns the messages of one export and removes the file afterwards, so each format starts with
  // a fresh log.
  auto logOf = [&](TBLPixelFormat Format) {
    auto b_ = Patterned(3, 2, Format);
    TBLBitmap& b = *b_;
    SetPrintLogFile(name);
    TakeBlock(_CopyBitmaptoDIBEx(&b, 0, 0, 0, 0, 72, 72));
    SetPrintLogFile("");
    std::ifstream in(name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(name.c_str());
    // Only what follows " : " on each line.
    std::vector<std::string> lines;
    size_t at = 0;
    // The search resumes at the line end, so a second " : " within a message stays part of that
    // message. If the last line has no line end, substr takes the rest and the next find starts at
    // npos, which ends the loop.
    while ((at = text.find(" : ", at)) != std::string::npos) {
      const size_t end = text.find("\r\n", at);
      lines.push_back(text.substr(at + 3, end - at - 3));
      at = end;
    }
    return lines;
  };
  using L = std::vector<std::string>;
  // 60 bytes are 40 for the header, 8 for two table entries, two rows of 4 and 4 spare.
  EXPECT_EQ(logOf(bl1g), (L{"_CopyBitmaptoDIBEx: begin", "_CopyBitmaptoDIBEx: allocate 60 bytes",
                            "_CopyBitmaptoDIBEx: bl1g"}));
  EXPECT_EQ(logOf(bl8g), (L{"_CopyBitmaptoDIBEx: begin", "_CopyBitmaptoDIBEx: allocate 1076 bytes",
                            "_CopyBitmaptoDIBEx: bl8g or bl8p"}));
  // The message pair "begin" appears twice because the export calls itself with the 24-bit copy.
  // Only the inner call allocates: 40 + two rows of 12 + 4 = 68 bytes.
  EXPECT_EQ(logOf(bl48RGB),
            (L{"_CopyBitmaptoDIBEx: begin",
               "_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse",
               "_CopyBitmaptoDIBEx: begin", "_CopyBitmaptoDIBEx: allocate 68 bytes", "_CopyBitmaptoDIBEx: bl24RGB"}));
}

// The block with a file header in front reads the same in ImageMagick and
// netpbm as the bitmap it came from.
TEST_F(DibTransfer, ExportReadsTheSameInOtherPrograms) {
  // Without the tools the test fails instead of passing unnoticed.
  ASSERT_EQ(std::system("test -x /usr/bin/convert && command -v bmptopnm > /dev/null 2>&1"), 0)
      << "ImageMagick (/usr/bin/convert) and netpbm are needed";
  bmptest::TempFolder dir;
  struct Case {
    TBLPixelFormat Format;
    int32_t W, H, X1, Y1, X2, Y2;
  };
  const Case cases[] = {{bl1g, 13, 3, 0, 0, 0, 0},   {bl1g, 13, 5, 3, 1, 12, 4},  {bl8p, 7, 3, 0, 0, 0, 0},
                        {bl8g, 5, 4, 1, 0, 0, 3},    {bl24RGB, 5, 3, 0, 0, 0, 0}, {bl24RGB, 9, 6, 2, 3, 7, 5},
                        {bl48RGB, 3, 2, 0, 0, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    auto b_ = Patterned(c.W, c.H, c.Format);
    TBLBitmap& b = *b_;
    // Holds the colours the readers should report. 48-bit input is reduced to 24 bits first,
    // because that is what the export writes for it.
    TBLBitmap shown;
    shown.AssignEx(&b, false);
    if (c.Format == bl48RGB) shown.SetPixelFormat(bl24RGB);
    const Bytes d = TakeBlock(_CopyBitmaptoDIBEx(&b, c.X1, c.Y1, c.X2, c.Y2, 72, 72));
    ASSERT_FALSE(d.empty());
    // The file header must state where the pixels begin, so the table size is recovered from the
    // bit count: two entries for 1 bit, 256 for 8 bits, none for 24.
    const uint32_t table = Get16(d, 14) == 1 ? 8 : Get16(d, 14) == 8 ? 1024 : 0;
    // Builds the 14-byte file header: signature, total size, a reserved zero and the pixel offset.
    // For 8 bits the offset is 14 + 40 + 1024 = 1078.
    Bytes file = {'B', 'M'};
    Put32(file, static_cast<uint32_t>(14 + d.size()));
    Put32(file, 0);
    Put32(file, 14 + 40 + table);
    file.insert(file.end(), d.begin(), d.end());
    const std::string name = "out" + std::to_string(n++) + ".bmp";
    dir.Write(name, file);
    std::string log;
    ASSERT_TRUE(dir.Run("/usr/bin/convert " + name + " -depth 8 ppm:" + name + ".ppm", &log)) << log;
    ASSERT_TRUE(dir.Run("bmptopnm " + name + " > " + name + ".pnm", &log)) << log;
    // Resolves 0 to the far edge. The rectangles used here lie inside the image, so no clipping
    // has to be repeated.
    const int32_t x2 = c.X2 == 0 ? c.W : c.X2, y2 = c.Y2 == 0 ? c.H : c.Y2;
    for (const char* ext : {".ppm", ".pnm"}) {
      bmptest::Rgb theirs;
      ASSERT_TRUE(bmptest::ParsePnm(dir.Read(name + ext), theirs)) << name << ext;
      ASSERT_EQ(theirs.Width, x2 - c.X1) << name << ext;
      ASSERT_EQ(theirs.Height, y2 - c.Y1) << name << ext;
      for (int32_t y = 0; y < theirs.Height; ++y)
        for (int32_t x = 0; x < theirs.Width; ++x)
          ASSERT_EQ(theirs.At(x, y), shown.GetPixels(c.X1 + x, c.Y1 + y)) << name << ext << " at " << x << "," << y;
    }
  }
}

// ---- Import ----------------------------------------------------------------------------

TEST_F(DibTransfer, ImportRoundTripsEveryExportedFormat) {
  for (TBLPixelFormat f : {bl1g, bl8p, bl8g, bl24RGB}) {
    auto b_ = Patterned(11, 5, f);
    TBLBitmap& b = *b_;
    gdi::HGLOBAL h = _CopyBitmaptoDIBEx(&b, 0, 0, 0, 0, 150, 150);
    TBLBitmap back;
    // Starting from another resolution proves that the 150 below was read from the block.
    back.Params().SetDpi(72);
    ASSERT_EQ(CopyDIBToBitmap(h, &back, nullptr, 0), f == bl1g ? 1 : f == bl24RGB ? 24 : 8);
    EXPECT_EQ(gdi::GlobalFree(h), nullptr);
    // Only one-bit images keep their format; indexed and gray ones come back as 24-bit colours.
    EXPECT_EQ(back.PixelFormat(), f == bl1g ? bl1g : bl24RGB);
    // 5905 pixels per metre.
    EXPECT_EQ(back.Params().DpiX(), 150);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 11; ++x) ASSERT_EQ(back.GetPixels(x, y), b.GetPixels(x, y)) << int(f);
  }
}

TEST_F(DibTransfer, ImportResolution) {
  Dib d;
  d.Width = 1, d.Height = 1, d.PelsPerMeter = 11811;
  d.Pixels = {1, 2, 3, 0};
  TBLBitmap b;
  // The starting value is deliberately wrong, so 300 can only come from the 11811 in the header.
  b.Params().SetDpi(50);
  ASSERT_EQ(Import(d.Build(), b), 24);
  EXPECT_EQ(b.Params().DpiX(), 300);
  EXPECT_EQ(b.Params().DpiY(), 300);
  // No value keeps what the parameters had.
  d.PelsPerMeter = 0;
  b.Params().SetDpi(50);
  ASSERT_EQ(Import(d.Build(), b), 24);
  EXPECT_EQ(b.Params().DpiX(), 50);
}

TEST_F(DibTransfer, ImportIndexedRowsLookUpTheTable) {
  const TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0}, black{0, 0, 0}, white{255, 255, 255};
  // 4 bits, three entries: index 3 and 15 lie beyond the table and are black.
  Dib four;
  // The high nibble is the left pixel, so the bytes 0x01, 0x23, 0xF0 read as indexes 0, 1, 2, 3,
  // 15. The sixth nibble and the fourth byte are padding for a width of 5.
  four.Width = 5, four.Height = 1, four.BitCount = 4, four.ClrUsed = 3;
  four.Table = {red, green, blue};
  four.Pixels = {0x01, 0x23, 0xF0, 0};
  TBLBitmap b;
  ASSERT_EQ(Import(four.Build(), b), 4);
  const TRGB expected[] = {red, green, blue, black, black};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(b.GetPixels(x, 0), expected[x]) << x;

  Dib eight = four;
  eight.BitCount = 8;
  // Five indexes and three bytes of padding. Both 200 and 3 lie past the three entries, so they
  // have to become black and must not read pixel bytes as colours.
  eight.Pixels = {2, 1, 0, 200, 3, 0, 0, 0};
  ASSERT_EQ(Import(eight.Build(), b), 8);
  const TRGB expected8[] = {blue, green, red, black, black};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(b.GetPixels(x, 0), expected8[x]) << x;

  // 1 bit: a white first entry inverts, so that a set bit is always white.
  Dib one;
  // ClrUsed stays 0 here, which for 1 bit means the full table of two entries.
  one.Width = 10, one.Height = 1, one.BitCount = 1;
  one.Table = {white, black};
  one.Pixels = {0b10110000, 0b01000000, 0, 0};
  ASSERT_EQ(Import(one.Build(), b), 1);
  ASSERT_EQ(b.PixelFormat(), bl1g);
  // The leftmost pixel is the highest bit, so the second byte supplies pixels 8 and 9 as 0 and 1.
  const int bits[10] = {1, 0, 1, 1, 0, 0, 0, 0, 0, 1};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(b.GetPixels_bl1g(x, 0), bits[x] == 0) << x;
  one.Table = {black, white};
  ASSERT_EQ(Import(one.Build(), b), 1);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(b.GetPixels_bl1g(x, 0), bits[x] == 1) << x;
}

// 16 and 32-bit fields by their masks, scaled to 0..255 (white is 255).
TEST_F(DibTransfer, ImportBitFieldsScaleToFullRange) {
  // Value is one pixel as stored and Expected lists blue, green, red. Without masks, 16 bits are
  // read as 5-5-5 and 32 bits as 8-8-8, with the top byte ignored.
  struct Case {
    uint16_t Bits;
    uint32_t Compression;
    std::vector<uint32_t> Masks;
    uint32_t Value;
    TRGB Expected;
  };
  // In the second case red 16 of 31 gives 131.6 and becomes 132, green 32 of 63 gives 129.5 and
  // becomes 130, and blue 8 of 31 gives 65.8 and becomes 66. Truncation would miss each of them.
  // The last case has fields of 10 bits, where 1023 must still come out as 255.
  const Case cases[] = {
      {16, 3, {0xF800, 0x07E0, 0x001F}, 0xFFFF, {255, 255, 255}},
      {16, 3, {0xF800, 0x07E0, 0x001F}, (16u << 11) | (32u << 5) | 8u, {66, 130, 132}},
      {16, 0, {}, 0x7FFF, {255, 255, 255}},
      {16, 0, {}, (1u << 10) | (30u << 5) | 3u, {25, 247, 8}},
      {32, 0, {}, 0xAA112233, {0x33, 0x22, 0x11}},
      {32, 3, {0x00FF0000, 0x0000FF00, 0x000000FF}, 0xAA112233, {0x33, 0x22, 0x11}},
      // Red in the low byte, blue in the third.
      {32, 3, {0x000000FF, 0x0000FF00, 0x00FF0000}, 0xAA112233, {0x11, 0x22, 0x33}},
      {32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, 0x3FFFFFFF, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    Dib d;
    d.Width = 3, d.Height = 1, d.BitCount = c.Bits, d.Compression = c.Compression, d.Masks = c.Masks;
    for (int x = 0; x < 3; ++x) {
      if (c.Bits == 16)
        Put16(d.Pixels, c.Value);
      else
        Put32(d.Pixels, c.Value);
    }
    // Three 16-bit pixels are 6 bytes and need two more to fill the row; three 32-bit pixels
    // already end on a multiple of 4.
    d.Pixels.resize(c.Bits == 16 ? 8 : 12, 0);
    TBLBitmap b;
    ASSERT_EQ(Import(d.Build(), b), c.Bits) << std::hex << c.Value;
    for (int x = 0; x < 3; ++x) EXPECT_EQ(b.GetPixels(x, 0), c.Expected) << std::hex << c.Value << " " << x;
  }
}

// Negative heights store the top row first; every layout reads them in order.
TEST_F(DibTransfer, ImportTopDownRows) {
  for (uint16_t bits : {1, 8, 24, 32}) {
    auto source_ = Patterned(6, 4, bits == 1 ? bl1g : bits == 8 ? bl8g : bl24RGB);
    TBLBitmap& source = *source_;
    const Bytes bottomUp = TakeBlock(_CopyBitmaptoDIBEx(&source, 0, 0, 0, 0, 72, 72));
    // The same rows in the other order, with a negative height.
    const size_t table = bits == 1 ? 8 : bits == 8 ? 1024 : 0;
    // For 32 bits the source block is a 24-bit one, so its rows are measured with 24: 6 * 24 + 31
    // = 175, and 175 / 32 * 4 gives 20 bytes. The same sum gives 4 bytes for 1 bit and 8 bytes for
    // 8 bits.
    const size_t rowLen = (6 * (bits == 32 ? 24 : bits) + 31) / 32 * 4;
    Bytes topDown(bottomUp.begin(), bottomUp.begin() + 40 + table);
    bmptest::Set32(topDown, 8, static_cast<uint32_t>(-4));
    // Only the four rows are copied, so the spare bytes at the end of the export stay out of the
    // rebuilt block.
    for (int r = 3; r >= 0; --r) {
      const auto row = bottomUp.begin() + 40 + table + r * rowLen;
      topDown.insert(topDown.end(), row, row + rowLen);
    }
    if (bits == 32) {
      // 32-bit rows from the 24-bit ones.
      Bytes wide(topDown.begin(), topDown.begin() + 40);
      // Patches the low byte of the bit count; the high byte is already 0. A 32-bit row needs no
      // padding, so the widened pixels simply follow one another, with 0x55 as a fourth byte that
      // must not influence the colour.
      wide[14] = 32;
      for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 6; ++x) {
          const auto px = topDown.begin() + 40 + r * rowLen + 3 * x;
          wide.insert(wide.end(), {px[0], px[1], px[2], 0x55});
        }
      topDown = wide;
    }
    TBLBitmap b;
    ASSERT_EQ(Import(topDown, b), bits);
    // The sign only selects the row order; the bitmap itself has the positive height.
    ASSERT_EQ(b.Height(), 4);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) ASSERT_EQ(b.GetPixels(x, y), source.GetPixels(x, y)) << bits << " " << x << "," << y;
  }
}

TEST_F(DibTransfer, ImportRunLengthCodes) {
  const TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0}, black{0, 0, 0};
  Dib d;
  d.Width = 5, d.Height = 2, d.BitCount = 8, d.Compression = 1, d.ClrUsed = 3;
  d.Table = {red, green, blue};
  // Bottom row: 2 x index 1, then a literal of 3 (0, 2, 1) with its pad
  // byte; end of line. Top row: 2 x index 2, then the end of the bitmap
  // (the rest stays black).
  d.Pixels = {2, 1, 0, 3, 0, 2, 1, 0, 0, 0, 2, 2, 0, 1};
  TBLBitmap b;
  ASSERT_EQ(Import(d.Build(), b), 8);
  const TRGB top[] = {blue, blue, black, black, black}, bottom[] = {green, green, red, blue, green};
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(b.GetPixels(x, 0), top[x]) << x;
    EXPECT_EQ(b.GetPixels(x, 1), bottom[x]) << x;
  }
  // Keeps the size and the three-entry table and changes only the depth and the coding.
  Dib four = d;
  four.BitCount = 4, four.Compression = 2;
  // Bottom row: 5 pixels alternating 1, 2; top row: a literal 0, 1, 2.
  four.Pixels = {5, 0x12, 0, 0, 0, 3, 0x01, 0x20, 0, 1};
  ASSERT_EQ(Import(four.Build(), b), 4);
  const TRGB top4[] = {red, green, blue, black, black}, bottom4[] = {green, blue, green, blue, green};
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(b.GetPixels(x, 0), top4[x]) << x;
    EXPECT_EQ(b.GetPixels(x, 1), bottom4[x]) << x;
  }
  // Codes that stop before the last row decode nothing.
  d.Pixels = {3, 1, 0, 0, 2};
  EXPECT_EQ(Import(d.Build(), b), 0);
  EXPECT_TRUE(b.IsEmpty());
}

// Pixels given apart from the header block; the YUV layouts too.
TEST_F(DibTransfer, ImportPixelsGivenApart) {
  Dib d;
  d.Width = 2, d.Height = 1, d.BitCount = 24;
  // With no pixels or table set, Build gives the 40 header bytes alone.
  const Bytes header = d.Build();
  // Two pixels of three bytes, then two bytes of padding. The cut to 5 bytes below removes part of
  // the second pixel, not just padding.
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 0, 0};
  TBLBitmap b;
  ASSERT_EQ(CopyDIBToBitmap(header.data(), int64_t(header.size()), &b, pixels.data(), int64_t(pixels.size())), 24);
  EXPECT_EQ(b.GetPixels(1, 0), (TRGB{4, 5, 6}));
  // Too few of them decode nothing.
  EXPECT_EQ(CopyDIBToBitmap(header.data(), int64_t(header.size()), &b, pixels.data(), 5), 0);
  EXPECT_TRUE(b.IsEmpty());

  d.Compression = MakeFourCC('Y', 'U', 'Y', '2');
  d.BitCount = 16;
  const Bytes yuvHeader = d.Build();
  // Luma 235 and 16 with both chroma values at the neutral 128: 298 * 235 - 4640 = 65390, which
  // over 256 is 255, and 298 * 16 - 4640 = 128, which over 256 is 0.
  const Bytes frame = {235, 128, 16, 128};
  ASSERT_EQ(CopyDIBToBitmap(yuvHeader.data(), int64_t(yuvHeader.size()), &b, frame.data(), 4), 16);
  EXPECT_EQ(b.GetPixels(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.GetPixels(1, 0), (TRGB{0, 0, 0}));
  // Without them the frame follows the header.
  d.Pixels = frame;
  ASSERT_EQ(Import(d.Build(), b), 16);
  EXPECT_EQ(b.GetPixels(0, 0), (TRGB{255, 255, 255}));
}

// Whatever does not decode whole answers 0 and leaves the bitmap empty.
TEST_F(DibTransfer, ImportRefusesWhatItCannotDecode) {
  // A valid block to vary: two rows of 3 indexes padded to 4 bytes, each index pointing at the
  // second table entry. Each case breaks one thing, so a 0 can be traced to that change.
  Dib good;
  good.Width = 3, good.Height = 2, good.BitCount = 8, good.ClrUsed = 2;
  good.Table = {TRGB{1, 2, 3}, TRGB{4, 5, 6}};
  good.Pixels = Bytes(8, 1);
  struct Case {
    const char* What;
    // Applied to the fields before the block is built. Damage works on the finished bytes, for
    // errors that Build cannot express, such as a shortened header. Either may be null.
    std::function<void(Dib&)> Change;
    std::function<void(Bytes&)> Damage;
  };
  // Several cases aim at arithmetic: 0x40000000 entries of 4 bytes are 2^32, which wraps to 0 in
  // 32 bits; INT32_MIN has no positive counterpart; 60000 x 60000 is 3.6 billion pixels claimed by
  // two bytes of codes. With the masks cut, 44 bytes hold one mask of the three. The pixel-short
  // case leaves 6 bytes where 4 + 3 are needed, and the short UYVY frame has 8 bytes where two
  // rows of 8 are needed.
  const Case cases[] = {
      {"header cut", nullptr, [](Bytes& b) { b.resize(39); }},
      {"header size past the block", nullptr, [](Bytes& b) { bmptest::Set32(b, 0, 5000); }},
      {"header size below 40", nullptr, [](Bytes& b) { bmptest::Set32(b, 0, 12); }},
      {"width 0", [](Dib& d) { d.Width = 0; }, nullptr},
      {"negative width", [](Dib& d) { d.Width = -3; }, nullptr},
      {"height 0", [](Dib& d) { d.Height = 0; }, nullptr},
      {"smallest height", [](Dib& d) { d.Height = INT32_MIN; }, nullptr},
      {"bit count 0", [](Dib& d) { d.BitCount = 0; }, nullptr},
      {"bit count 2", [](Dib& d) { d.BitCount = 2; }, nullptr},
      {"24 bits with fields", [](Dib& d) { d.BitCount = 24, d.Compression = 3, d.Masks = {0xFF, 0xFF00, 0xFF0000}; },
       nullptr},
      {"RLE8 of 4 bits", [](Dib& d) { d.BitCount = 4, d.Compression = 1; }, nullptr},
      {"JPEG", [](Dib& d) { d.Compression = 4; }, nullptr},
      {"unknown FourCC", [](Dib& d) { d.Compression = MakeFourCC('A', 'B', 'C', 'D'); }, nullptr},
      {"table past the block", [](Dib& d) { d.ClrUsed = 0x40000000; }, nullptr},
      {"table of 2^32 - 1", [](Dib& d) { d.ClrUsed = 0xFFFFFFFF; }, nullptr},
      {"masks cut", nullptr, [](Bytes& b) { b[14] = 16, bmptest::Set32(b, 16, 3), b.resize(44); }},
      {"a pixel short", [](Dib& d) { d.Pixels.resize(6); }, nullptr},
      {"huge width", [](Dib& d) { d.Width = INT32_MAX; }, nullptr},
      {"huge RLE", [](Dib& d) { d.Width = 60000, d.Height = 60000, d.Compression = 1, d.Pixels = {0, 1}; }, nullptr},
      {"frame past 64 bits",
       [](Dib& d) { d.Width = INT32_MAX, d.Height = INT32_MAX, d.Compression = MakeFourCC('I', 'Y', 'U', '2'); },
       nullptr},
      {"short frame", [](Dib& d) { d.Compression = MakeFourCC('U', 'Y', 'V', 'Y'), d.ClrUsed = 0, d.Table.clear(); },
       nullptr},
  };
  for (const Case& c : cases) {
    Dib d = good;
    if (c.Change) c.Change(d);
    Bytes block = d.Build();
    if (c.Damage) c.Damage(block);
    // Starts out filled, so that IsEmpty proves the import cleared it.
    TBLBitmap b(4, 4, bl24RGB, 0, 255);
    EXPECT_EQ(Import(block, b), 0) << c.What;
    EXPECT_TRUE(b.IsEmpty()) << c.What;
  }
  // The last row may lack its padding.
  Dib unpadded = good;
  // A full row of 4 bytes plus the 3 indexes of the last one is enough.
  unpadded.Pixels.resize(7);
  TBLBitmap b;
  EXPECT_EQ(Import(unpadded.Build(), b), 8);
  // No block, a dead handle, no bitmap.
  EXPECT_EQ(CopyDIBToBitmap(nullptr, 100, &b, nullptr, 0), 0);
  EXPECT_TRUE(b.IsEmpty());
  // Allocating and freeing gives a handle that was real once, which is a harder case than a null
  // one.
  gdi::HGLOBAL dead = gdi::GlobalAlloc(gdi::GMEM_MOVEABLE, 64);
  gdi::GlobalFree(dead);
  EXPECT_EQ(CopyDIBToBitmap(dead, &b, nullptr, 0), 0);
  const Bytes block = good.Build();
  // With nowhere to put the picture the answer is 0 even though the block itself is good.
  EXPECT_EQ(CopyDIBToBitmap(block.data(), int64_t(block.size()), nullptr, nullptr, 0), 0);
}

// Every cut of a good block either decodes whole (only cuts inside the last
// row's padding) or leaves the bitmap empty.
TEST_F(DibTransfer, ImportOfEveryCutBlock) {
  std::vector<Bytes> blocks;
  for (TBLPixelFormat f : {bl1g, bl8p, bl24RGB}) {
    auto b = Patterned(5, 3, f);
    blocks.push_back(TakeBlock(_CopyBitmaptoDIBEx(b.get(), 0, 0, 0, 0, 72, 72)));
  }
  Dib yuv;
  yuv.Width = 5, yuv.Height = 3, yuv.BitCount = 12, yuv.Compression = MakeFourCC('Y', 'V', '1', '2');
  // 15 luma bytes for 5 x 3, then two chroma planes of 3 x 2, since both halves round up: 27 bytes
  // without any padding.
  yuv.Pixels = Bytes(15 + 2 * 3 * 2, 128);
  blocks.push_back(yuv.Build());
  for (const Bytes& whole : blocks)
    for (size_t n = 0; n < whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      // Non-empty and of another size, so both outcomes can be told from a bitmap that was left
      // alone.
      TBLBitmap b(2, 2, bl24RGB, 0, 255);
      if (Import(cut, b) == 0) {
        ASSERT_TRUE(b.IsEmpty()) << n;
      } else {
        ASSERT_EQ(b.Width(), 5) << n;
        // An exported block can lose its 4 spare bytes and the padding of its last row: 4 + 3 = 7
        // bytes for 1 and 8 bits, 4 + 1 = 5 for 24 bits. The bound of 8 covers these; a cut
        // further in has to fail.
        ASSERT_GE(n, whole.size() - 8) << n;
      }
    }
}

// BMP files that ImageMagick writes, their file header taken off, against
// what Pillow reads from the whole files.
TEST_F(DibTransfer, ImportReadsOtherProgramsBitmapsAsPillowDoes) {
  ASSERT_EQ(std::system("test -x /usr/bin/convert && /usr/bin/python3 -c 'import PIL' 2> /dev/null"), 0)
      << "ImageMagick (/usr/bin/convert) and Pillow are needed";
  bmptest::TempFolder dir;
  struct Case {
    const char* Options;
    int Bits;
    int Tolerance;  // Pillow does not round narrow fields the way we do
  };
  const Case cases[] = {
      {"-size 13x5 -seed 3 plasma:fractal -type palette", 8, 0},
      {"-size 13x5 -seed 3 plasma:fractal -colors 9 -type palette", 4, 0},
      {"-size 13x5 -seed 3 plasma:fractal -monochrome", 1, 0},
      {"-size 13x5 -seed 3 plasma:fractal -type truecolor", 24, 0},
      {"-size 13x5 -seed 3 plasma:fractal -type truecolor -define bmp:subtype=RGB565", 16, 1},
      {"-size 13x5 -seed 3 plasma:fractal -type truecolor -define bmp:subtype=RGB555", 16, 1},
      {"-size 13x5 -seed 3 plasma:fractal -alpha set -channel A -fx 0.5 -define bmp:subtype=ARGB8888", 32, 0},
  };
  // Every file made (at once on every processor: ImageMagick's palettes are
  // slow), then read by one Pillow.
  testsupport::MagickBatch magick;
  testsupport::PillowBatch pillow(R"PY(
from PIL import Image
def ppm(name, out):
    Image.open(name).convert("RGB").save(out, "PPM")
)PY");
  for (const Case& c : cases) {
    // The position in the table makes the name, and the loop that compares rebuilds it in the same
    // way, so the two must stay alike.
    const std::string name = "in" + std::to_string(&c - cases) + ".bmp";
    magick.Add(c.Options, name);
    pillow.Call("ppm", {name, name + ".ppm"});
  }
  std::string log;
  // Has to finish before the Pillow batch, which opens the files made here.
  ASSERT_TRUE(magick.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  for (const Case& c : cases) {
    const std::string name = "in" + std::to_string(&c - cases) + ".bmp";
    const Bytes file = dir.Read(name);
    // Makes sure there is something behind the 14-byte file header before it is skipped.
    ASSERT_GT(file.size(), 14u + 40);
    const Bytes dib(file.begin() + 14, file.end());
    TBLBitmap ours;
    // Also confirms that ImageMagick wrote the depth this case is meant to cover.
    ASSERT_EQ(Import(dib, ours), c.Bits) << c.Options;
    bmptest::Rgb theirs;
    ASSERT_TRUE(bmptest::ParsePnm(dir.Read(name + ".ppm"), theirs));
    ASSERT_EQ(ours.Width(), theirs.Width);
    ASSERT_EQ(ours.Height(), theirs.Height);
    for (int32_t y = 0; y < theirs.Height; ++y)
      for (int32_t x = 0; x < theirs.Width; ++x) {
        // The channels are compared one by one, so that the 16-bit cases may differ by one step.
        const TRGB a = ours.GetPixels(x, y), b = theirs.At(x, y);
        ASSERT_LE(std::abs(a.r - b.r), c.Tolerance) << c.Options << " at " << x << "," << y;
        ASSERT_LE(std::abs(a.g - b.g), c.Tolerance) << c.Options << " at " << x << "," << y;
        ASSERT_LE(std::abs(a.b - b.b), c.Tolerance) << c.Options << " at " << x << "," << y;
      }
  }
}

// ---- YUV ---------------------------------------------------------------------------------

// The conversions as their formulas give them, in exact integers.
uint8_t Clamp(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }
// Round(n / 1000), halves to even.
int64_t RoundThousandths(int64_t n) {
  // Division is made to truncate toward zero, so the remainder has the sign of n and both
  // directions can be handled alike. 2500 leaves 2 and a tie and stays 2, 3500 goes to 4, and
  // -1500 leaves -1 and a tie and goes to -2.
  const int64_t q = n >= 0 ? n / 1000 : -((-n) / 1000);
  const int64_t r = n - q * 1000;
  if (r * 2 > 1000 || (r * 2 == 1000 && (q & 1))) return q + 1;
  if (r * 2 < -1000 || (r * 2 == -1000 && (q & 1))) return q - 1;
  return q;
}
TRGB FormulaYUV(int Y, int U, int V) {
  // Factors are held in thousandths, so 1164 stands for 1.164 and no floating point enters the
  // expected values. Luma 235 with neutral chroma gives 1164 * 219 = 254916, which rounds to 255.
  // Blue comes first in the result and depends on U, red comes last and depends on V.
  const int64_t c = 1164 * (Y - 16);
  return TRGB{Clamp(RoundThousandths(c + 2018 * (U - 128))),
              Clamp(RoundThousandths(c - 813 * (V - 128) - 391 * (U - 128))), Clamp(RoundThousandths(c + 1596 * (V - 128)))};
}
TRGB IntegerYUV(int Y, int U, int V) {
  // Works in 256ths. 298 * Y - 4640 equals 298 * (Y - 16) + 128, so the rounding half is already
  // inside the constant. Division truncates toward zero, but that affects only negative results,
  // which Clamp turns into 0 anyway.
  const int c = 298 * Y - 4640, d = U - 128, e = V - 128;
  return TRGB{Clamp((c + 516 * d) / 256), Clamp((c - 100 * d - 208 * e) / 256), Clamp((c + 409 * e) / 256)};
}

// Depends on the position alone, so the packing and the expectation can each compute a sample
// without sharing a buffer. The seed keeps luma, U and V different at the same place, which
// exposes swapped planes.
uint8_t Noise(int a, int b, int seed) { return static_cast<uint8_t>((a * 73 + b * 151 + seed * 199 + a * b * 7) % 256); }

// A frame layout as its table describes it: Pack writes stored row r of
// width w, Expect gives pixel x of stored row r. Luma, U and V come from
// Noise over the pixel and over its chroma cell.
struct Layout {
  const char* FourCC;
  // Appends to the bytes it is given and adds no row padding beyond what the layout's own groups
  // bring.
  std::function<void(Bytes&, int32_t w, int32_t h)> Pack;
  // Takes the stored row, not the bitmap row; the caller does the flipping for bottom-up frames.
  std::function<TRGB(int32_t x, int32_t r)> Expect;
};

uint8_t Yv(int x, int r) { return Noise(x, r, 1); }
uint8_t Uv(int cx, int cy) { return Noise(cx, cy, 2); }
uint8_t Vv(int cx, int cy) { return Noise(cx, cy, 3); }

// Packed layouts: Group bytes for Pixels pixels; Bytes(x0, r) lists them.
Layout Packed(const char* FourCC, int Pixels, std::function<Bytes(int x0, int r)> Group,
              std::function<TRGB(int x, int r)> Expect) {
  return Layout{FourCC,
                [=](Bytes& out, int32_t w, int32_t h) {
                  // Groups are written whole even at the right edge. With w = 5 and two pixels per
                  // group, the last group starts at x0 = 4 and also contains a sample for column
                  // 5, which no expectation asks for.
                  for (int r = 0; r < h; ++r)
                    for (int x0 = 0; x0 < w; x0 += Pixels) {
                      const Bytes g = Group(x0, r);
                      out.insert(out.end(), g.begin(), g.end());
                    }
                },
                Expect};
}

Layout Planar(const char* FourCC, int Block, bool UFirst) {
  return Layout{FourCC,
                [=](Bytes& out, int32_t w, int32_t h) {
                  for (int r = 0; r < h; ++r)
                    for (int x = 0; x < w; ++x) out.push_back(Yv(x, r));
                  // Rounds up, so a partly covered cell still has its chroma: width 5 with blocks
                  // of 4 gives 2 columns.
                  const int cw = (w + Block - 1) / Block, ch = (h + Block - 1) / Block;
                  // The comparison with UFirst picks U for the first plane when it is true and for
                  // the second when it is false, so one loop serves both plane orders.
                  for (int plane = 0; plane < 2; ++plane)
                    for (int cy = 0; cy < ch; ++cy)
                      for (int cx = 0; cx < cw; ++cx) out.push_back((plane == 0) == UFirst ? Uv(cx, cy) : Vv(cx, cy));
                },
                [=](int x, int r) { return FormulaYUV(Yv(x, r), Uv(x / Block, r / Block), Vv(x / Block, r / Block)); }};
}

// 5 and 6-bit fields scaled to 8 bits.
int Scale(int v, int max) { return (v * 255 + max / 2) / max; }

std::vector<Layout> Layouts() {
  // Chroma is shared by two neighbours in a row, while each row has its own: pixels 4 and 5 both
  // use cell 2.
  auto yuv2 = [](int x, int r) { return FormulaYUV(Yv(x, r), Uv(x / 2, r), Vv(x / 2, r)); };
  auto uyvy = [](int x0, int r) { return Bytes{Uv(x0 / 2, r), Yv(x0, r), Vv(x0 / 2, r), Yv(x0 + 1, r)}; };
  return {
      Packed("IYU1", 4,
             [](int x0, int r) {
               const int c = x0 / 4;
               return Bytes{Uv(c, r), Yv(x0, r), Yv(x0 + 1, r), Vv(c, r), Yv(x0 + 2, r), Yv(x0 + 3, r)};
             },
             [](int x, int r) { return FormulaYUV(Yv(x, r), Uv(x / 4, r), Vv(x / 4, r)); }),
      Packed("IYU2", 1, [](int x0, int r) { return Bytes{Uv(x0, r), Yv(x0, r), Vv(x0, r)}; },
             [](int x, int r) { return FormulaYUV(Yv(x, r), Uv(x, r), Vv(x, r)); }),
      Packed("UYVY", 2, uyvy, yuv2),
      Packed("UYNV", 2, uyvy, yuv2),
      Packed("cyuv", 2, uyvy, yuv2),
      Packed("YVYU", 2, [](int x0, int r) { return Bytes{Yv(x0, r), Vv(x0 / 2, r), Yv(x0 + 1, r), Uv(x0 / 2, r)}; },
             yuv2),
      Packed("Y41P", 8,
             [](int x0, int r) {
               // Eight pixels span two chroma cells, c for the first four and c + 1 for the rest,
               // so the group at x0 = 8 uses cells 2 and 3.
               const int c = x0 / 4;
               return Bytes{Uv(c, r),      Yv(x0, r),     Vv(c, r),      Yv(x0 + 1, r), Uv(c + 1, r),  Yv(x0 + 2, r),
                            Vv(c + 1, r),  Yv(x0 + 3, r), Yv(x0 + 4, r), Yv(x0 + 5, r), Yv(x0 + 6, r), Yv(x0 + 7, r)};
             },
             [](int x, int r) { return FormulaYUV(Yv(x, r), Uv(x / 4, r), Vv(x / 4, r)); }),
      Packed("Y211", 4,
             [](int x0, int r) { return Bytes{Yv(x0, r), Uv(x0 / 4, r), Yv(x0 + 2, r), Vv(x0 / 4, r)}; },
             [](int x, int r) { return FormulaYUV(Yv(x & ~1, r), Uv(x / 4, r), Vv(x / 4, r)); }),
      Packed("CLJR", 4,
             [](int x0, int r) {
               // One 32-bit word holds V in bits 0 to 5, U in bits 6 to 11 and four 5-bit lumas
               // from bit 12 up; the last one starts at 12 + 15 = 27 and ends at bit 31.
               uint32_t v = (Vv(x0 / 4, r) >> 2) | ((Uv(x0 / 4, r) >> 2) << 6);
               for (int i = 0; i < 4; ++i) v |= uint32_t(Yv(x0 + i, r) >> 3) << (12 + 5 * i);
               Bytes b;
               Put32(b, v);
               return b;
             },
             [](int x, int r) {
               // The samples lose their low bits in packing, so the expectation drops the same
               // bits and stretches the rest back: a luma of 130 becomes 16 of 31 and then 132.
               return FormulaYUV(Scale(Yv(x, r) >> 3, 31), Scale(Uv(x / 4, r) >> 2, 63), Scale(Vv(x / 4, r) >> 2, 63));
             }),
      Packed("YUY2", 2, [](int x0, int r) { return Bytes{Yv(x0, r), Uv(x0 / 2, r), Yv(x0 + 1, r), Vv(x0 / 2, r)}; },
             [](int x, int r) { return IntegerYUV(Yv(x, r), Uv(x / 2, r), Vv(x / 2, r)); }),
      Packed("YUNV", 2, [](int x0, int r) { return Bytes{Yv(x0, r), Uv(x0 / 2, r), Yv(x0 + 1, r), Vv(x0 / 2, r)}; },
             [](int x, int r) { return IntegerYUV(Yv(x, r), Uv(x / 2, r), Vv(x / 2, r)); }),
      Planar("YVU9", 4, false),
      Planar("I420", 2, true),
      Planar("IYUV", 2, true),
      Planar("YV12", 2, false),
  };
}

uint32_t FourCCOf(const char* s) { return MakeFourCC(s[0], s[1], s[2], s[3]); }

TEST_F(DibTransfer, FourCCIsLittleEndian) {
  EXPECT_EQ(MakeFourCC('Y', 'U', 'Y', '2'), 0x32595559u);
  // The reversed code is no known layout and is answered with -1, so -1 must not be taken for a
  // length.
  EXPECT_EQ(YUVFrameSize(MakeFourCC('2', 'Y', 'U', 'Y'), 2, 2), -1);
  EXPECT_EQ(YUVFrameSize(0x32595559u, 2, 2), 8);
  // Three bytes per pixel at this size come to about 1.4 * 10^19, above the 64-bit maximum; the
  // size saturates, so no real buffer can appear long enough.
  EXPECT_EQ(YUVFrameSize(MakeFourCC('I', 'Y', 'U', '2'), INT32_MAX, INT32_MAX), INT64_MAX);
}

// Every layout at even and odd sizes and in both row orders: every pixel,
// the last column of odd widths included, as the formulas give it.
TEST_F(DibTransfer, YUVLayoutsDecodeEveryPixel) {
  // The widths fall on and beside the group sizes of 2, 4 and 8: 8 and 16 fill them exactly, while
  // 5, 9 and 13 leave a partly used group. Odd heights do the same for chroma that is shared
  // between rows.
  const int32_t sizes[][2] = {{1, 1}, {2, 2}, {5, 3}, {8, 4}, {9, 5}, {13, 2}, {16, 7}};
  for (const Layout& L : Layouts())
    for (const auto& s : sizes)
      for (bool topDown : {true, false}) {
        const int32_t w = s[0], h = s[1];
        Bytes frame;
        L.Pack(frame, w, h);
        // Checks the hand-packed length first, since a wrong length would make the pixel
        // comparison below meaningless.
        ASSERT_EQ(YUVFrameSize(FourCCOf(L.FourCC), w, h), int64_t(frame.size())) << L.FourCC << " " << w << "x" << h;
        TBLBitmap b(w, h, bl24RGB, 0x123456, 255);
        ASSERT_TRUE(DecodeYUVFrame(FourCCOf(L.FourCC), frame.data(), int64_t(frame.size()), b, topDown));
        for (int32_t r = 0; r < h; ++r)
          for (int32_t x = 0; x < w; ++x)
            ASSERT_EQ(b.GetPixels(x, topDown ? r : h - 1 - r), L.Expect(x, r))
                << L.FourCC << " " << w << "x" << h << (topDown ? " top-down" : " bottom-up") << " at " << x << ","
                << r;
        // A byte short decodes nothing.
        TBLBitmap untouched(w, h, bl24RGB, 0x123456, 255);
        EXPECT_FALSE(DecodeYUVFrame(FourCCOf(L.FourCC), frame.data(), int64_t(frame.size()) - 1, untouched, topDown));
        // The first pixel still has the fill colour, so the length is checked before that pixel is
        // written.
        EXPECT_EQ(untouched.GetPixels(0, 0), TRGB::FromColor(0x123456));
      }
}

// Through a DIB: a positive height is stored top row first, except for
// Y41P and cyuv, where a negative one is.
TEST_F(DibTransfer, YUVRowOrderFollowsTheHeightsSign) {
  for (const Layout& L : Layouts()) {
    const uint32_t code = FourCCOf(L.FourCC);
    // These two codes turn the meaning of the height's sign around, so both signs have to be tried
    // for each layout.
    const bool inverted = code == MakeFourCC('Y', '4', '1', 'P') || code == MakeFourCC('c', 'y', 'u', 'v');
    for (int sign : {1, -1}) {
      Dib d;
      // The bit count is the same 16 for every layout; the import picks the layout by the code in
      // Compression and hands this number back.
      d.Width = 7, d.Height = 3 * sign, d.BitCount = 16, d.Compression = code;
      L.Pack(d.Pixels, 7, 3);
      TBLBitmap b;
      ASSERT_EQ(Import(d.Build(), b), 16) << L.FourCC;
      ASSERT_EQ(b.Height(), 3);
      const bool topDown = inverted ? sign < 0 : sign > 0;
      for (int32_t r = 0; r < 3; ++r)
        for (int32_t x = 0; x < 7; ++x)
          ASSERT_EQ(b.GetPixels(x, topDown ? r : 2 - r), L.Expect(x, r)) << L.FourCC << " " << sign << " " << x;
    }
  }
}

TEST_F(DibTransfer, NV12WithAndWithoutStride) {
  for (int32_t w : {1, 4, 5, 7})
    for (int32_t h : {1, 2, 3})
      for (int32_t stride : {0, 12})
        for (bool topDown : {true, false}) {
          // Chroma is stored as U and V side by side, one pair for two columns: width 5 has 3
          // pairs, so 6 bytes.
          const int32_t pairs = (w + 1) / 2;
          // A stride of 0 means that rows round up to 4 bytes; any other value applies to the luma
          // and the chroma rows alike. Without a stride, width 5 gives 8 bytes for both.
          const int32_t lumaStride = stride != 0 ? stride : (w + 3) / 4 * 4;
          const int32_t chromaStride = stride != 0 ? stride : (2 * pairs + 3) / 4 * 4;
          // Padding is filled with 0xEE, so reading it as a sample would give a visibly wrong
          // colour. For 5 x 3 without a stride the frame has 3 * 8 + 2 * 8 = 40 bytes.
          Bytes frame(static_cast<size_t>(h * lumaStride + (h + 1) / 2 * chromaStride), 0xEE);
          for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) frame[r * lumaStride + x] = Yv(x, r);
          for (int cy = 0; cy < (h + 1) / 2; ++cy)
            for (int cx = 0; cx < pairs; ++cx) {
              frame[h * lumaStride + cy * chromaStride + 2 * cx] = Uv(cx, cy);
              frame[h * lumaStride + cy * chromaStride + 2 * cx + 1] = Vv(cx, cy);
            }
          TBLBitmap b(w, h, bl24RGB, 0, 255);
          ASSERT_TRUE(DecodeNV12(frame.data(), int64_t(frame.size()), b, topDown, stride));
          for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(b.GetPixels(x, topDown ? r : h - 1 - r), IntegerYUV(Yv(x, r), Uv(x / 2, r / 2), Vv(x / 2, r / 2)))
                  << w << "x" << h << " stride " << stride << " at " << x << "," << r;
          // The last chroma row's padding may be missing, nothing more.
          const int64_t needed = int64_t(frame.size()) - (chromaStride - 2 * pairs);
          EXPECT_TRUE(DecodeNV12(frame.data(), needed, b, topDown, stride));
          EXPECT_FALSE(DecodeNV12(frame.data(), needed - 1, b, topDown, stride));
        }
  TBLBitmap b(8, 2, bl24RGB, 0, 255);
  // An 8 x 2 frame needs only 16 + 8 = 24 bytes, so the refusals below come from the stride or the
  // pixel format and not from the length.
  Bytes frame(100, 0);
  EXPECT_FALSE(DecodeNV12(frame.data(), 100, b, true, 7));  // shorter than a row
  EXPECT_FALSE(DecodeNV12(frame.data(), 100, b, true, -8));
  TBLBitmap gray(8, 2, bl8g, 0, 255);
  EXPECT_FALSE(DecodeNV12(frame.data(), 100, gray, true, 0));
}

// The integer formula's results at the extremes stay inside its tables.
TEST_F(DibTransfer, IntegerFormulaAtTheExtremes) {
  for (int y : {0, 16, 235, 255})
    for (int u : {0, 128, 255})
      for (int v : {0, 128, 255}) {
        // Both lumas are equal, so the second pixel stands for the group. Luma 255 with U 255
        // gives a blue of 136882 / 256 = 534, and luma 0 with U 0 gives -276; these have to end as
        // 255 and 0.
        const Bytes frame = {uint8_t(y), uint8_t(u), uint8_t(y), uint8_t(v)};
        TBLBitmap b(2, 1, bl24RGB, 0, 255);
        ASSERT_TRUE(DecodeYUVFrame(MakeFourCC('Y', 'U', 'Y', '2'), frame.data(), 4, b, true));
        EXPECT_EQ(b.GetPixels(1, 0), IntegerYUV(y, u, v)) << y << " " << u << " " << v;
      }
}

}  // namespace
