/*
 * Exercises the reading and writing of icon and cursor streams and the turning of icon handles
 * into bitmaps. Input comes from icotool, ImageMagick and Pillow, or from a byte builder that can
 * store a wrong field on purpose. A single helper runs a load and gathers bitmap, mask,
 * parameters, abort flag and failure, which are held against an outside decode or the formula that
 * made the pixels. Writing goes the other way: a picture made in memory is saved, then read back
 * by those tools and by the reader under test. The fixture supplies the global settings, the
 * format registry and a folder.
 */
#include "formats/raster/ico.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "codec_fixture.h"
#include "foundation/failure.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/graphics/gdi.h"
#include "platform/graphics/pictures.h"
#include "platform/rtl/streams.h"
#include "tests/formats/bmp_test_support.h"
#include "tests/platform/dib_support.h"
#include "tests/support/tool_batch.h"

namespace {

using namespace bl;
using bmptest::Bytes;
using bmptest::Put16;
using bmptest::Put32;
using bmptest::TempFolder;

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
// TRGB lists blue first, then green, then red, which is why red is {0, 0, 255}. The palette and
// pixel builders below store colours in the same order.
const TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};

const char* const kPython = "/usr/bin/python3";

// ---- Files put together field by field

// One DIB entry: rows are given per image pixel and stored bottom-up.
struct Dib {
  int32_t Width = 0, Height = 0;
  uint16_t Bits = 32;
  // Build writes exactly the entries held here and does not compare their number with Bits or
  // ColorsUsed. A test that wants a readable file has to keep the three in step: 256 entries at 8
  // bits with ColorsUsed 0, or 5 entries with ColorsUsed 5.
  std::vector<TRGB> Palette{};
  // Colour index (up to 8 bits) or colour (24, 32 bits) and alpha of a pixel.
  std::function<uint32_t(int32_t x, int32_t y)> Pixel{};
  std::function<bool(int32_t x, int32_t y)> Transparent{};  // the AND bit
  // When false the data ends right after the colour rows. The header height is still doubled, so a
  // reader learns of the absence only from the length of the data.
  bool WithAndMask = true;
  // The two defaults are tested differently. Any negative width means "take it from the size",
  // while for the height only -1 does, so that a test can store -64, a picture with its rows
  // top-down.
  int32_t HeaderWidth = -1, HeaderHeight = -1;  // as stored; -1: from the size
  uint32_t ColorsUsed = 0;

  // Lays out header, palette, colour rows and AND mask in that order, with nothing between them.
  // The result is an entry's data without a directory, so it also serves as an icon resource as it
  // is, and as a cursor resource once the two hot spot words are put before it.
  Bytes Build() const {
    Bytes b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(HeaderWidth >= 0 ? HeaderWidth : Width));
    // The stored height counts the colour rows and the mask rows together: a picture 7 pixels high
    // is stored as 14, also when WithAndMask is false.
    Put32(b, static_cast<uint32_t>(HeaderHeight != -1 ? HeaderHeight : 2 * Height));
    Put16(b, 1);
    Put16(b, Bits);
    Put32(b, 0);     // compression
    Put32(b, 0);     // image size
    Put32(b, 3780);  // 96 dpi
    Put32(b, 3780);
    Put32(b, ColorsUsed);
    Put32(b, 0);
    for (const TRGB& c : Palette) b.insert(b.end(), {c.b, c.g, c.r, 0});
    // Rows are padded to whole groups of four bytes. 13 pixels at 4 bits are 52 bits: (52 + 31) /
    // 32 gives 2 groups, so 8 bytes, of which the last one stays zero.
    const int32_t rowLen = (Width * Bits + 31) / 32 * 4;
    for (int32_t k = 0; k < Height; ++k) {
      // Stored row 0 is the bottom row of the picture. With 7 rows, k = 0 asks Pixel for y = 6, so
      // the callbacks can work in image coordinates.
      const int32_t y = Height - 1 - k;
      Bytes row(static_cast<size_t>(rowLen), 0);
      for (int32_t x = 0; x < Width; ++x) {
        const uint32_t v = Pixel ? Pixel(x, y) : 0;
        switch (Bits) {
          // The leftmost pixel sits in the highest bit: x = 0 goes to bit 7 and x = 9 to bit 6 of
          // the second byte. Values are ORed in, which relies on the row starting as zeros.
          case 1: row[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8)); break;
          // Two pixels share a byte, the even x in the high half and the odd x in the low half.
          case 4: row[x / 2] |= static_cast<uint8_t>((v & 15) << (x % 2 ? 0 : 4)); break;
          case 8: row[x] = static_cast<uint8_t>(v); break;
          // Writes Bits / 8 bytes per pixel, lowest byte first, so a 32-bit value carries blue in
          // its low byte and alpha in its top one. For 2 bits the division gives 0 and nothing is
          // written: such an entry has rows of the right length filled with zeros, whatever Pixel
          // returns.
          default:
            for (int c = 0; c < Bits / 8; ++c)
              row[static_cast<size_t>(x * Bits / 8 + c)] = static_cast<uint8_t>(v >> (8 * c));
        }
      }
      b.insert(b.end(), row.begin(), row.end());
    }
    if (!WithAndMask) return b;
    // The mask has one bit per pixel and its own padding whatever the colour depth. A 13-pixel row
    // takes (13 + 31) / 32 * 4 = 4 bytes.
    const int32_t maskLen = (Width + 31) / 32 * 4;
    for (int32_t k = 0; k < Height; ++k) {
      Bytes row(static_cast<size_t>(maskLen), 0);
      for (int32_t x = 0; x < Width; ++x)
        if (Transparent && Transparent(x, Height - 1 - k)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      b.insert(b.end(), row.begin(), row.end());
    }
    return b;
  }
};

// One directory record and the data it points to. The fields are bytes as stored, free to disagree
// with the header inside Data, which is how the tests make directories that contradict their
// entries. A side of 256 does not fit the byte and is stored as 0.
struct Entry {
  uint8_t Width = 0, Height = 0, Colors = 0, Reserved = 0;
  uint16_t Planes = 1, BitCount = 32;  // a cursor's hot spot
  Bytes Data;
};

// Writes a 6-byte header, one 16-byte record per entry and then the data in the same order. With a
// single entry the width is at byte 6, height at 7, colour count at 8, reserved byte at 9, planes
// at 10, bit count at 12, data size at 14, data offset at 18, and the data begins at 22. Tests
// that patch bytes by number depend on these positions. With two entries the first data begins at
// 38.
Bytes Directory(uint16_t Type, const std::vector<Entry>& Entries) {
  Bytes b;
  Put16(b, 0);
  Put16(b, Type);
  Put16(b, static_cast<uint32_t>(Entries.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(Entries.size());
  for (const Entry& e : Entries) {
    b.insert(b.end(), {e.Width, e.Height, e.Colors, e.Reserved});
    Put16(b, e.Planes);
    Put16(b, e.BitCount);
    Put32(b, static_cast<uint32_t>(e.Data.size()));
    Put32(b, offset);
    offset += static_cast<uint32_t>(e.Data.size());
  }
  for (const Entry& e : Entries) b.insert(b.end(), e.Data.begin(), e.Data.end());
  return b;
}

// Fills the directory record from the picture size, not from the header overrides. The casts wrap:
// a side of 256 becomes 0, and so does the colour count of an 8-bit entry (1 << 8). When the
// result goes into a cursor directory, Planes and BitCount are taken as the hot spot, so an
// untouched 24-bit entry has its hot spot at 1, 24.
Entry EntryOf(const Dib& D) {
  Entry e;
  e.Width = static_cast<uint8_t>(D.Width);
  e.Height = static_cast<uint8_t>(D.Height);
  e.Colors = D.Bits <= 8 ? static_cast<uint8_t>(1 << D.Bits) : 0;
  e.BitCount = D.Bits;
  e.Data = D.Build();
  return e;
}

// A colour that depends on both coordinates, so a swapped axis, a flipped row order or exchanged
// channels shows up in a comparison. The sums wrap at 256: at (1, 1) it is blue 21, green 37, red
// 22, and at x = 13, y = 0 the blue is 260 - 256 = 4.
TRGB Pattern(int32_t x, int32_t y) {
  return TRGB{static_cast<uint8_t>(x * 20 + y), static_cast<uint8_t>(y * 37), static_cast<uint8_t>((x + y) * 11)};
}
// Packs the same colour for Dib::Pixel, blue in the lowest byte. The top byte stays zero, so a
// 32-bit entry that needs opacity has to OR its alpha in.
uint32_t PatternValue(int32_t x, int32_t y) {
  const TRGB c = Pattern(x, y);
  return c.b | (c.g << 8) | (c.r << 16);
}

// ---- Reading

struct Loaded {
  bool Aborting = false;
  TBLFailure Failure;
  // Starts as an empty bitmap of width 0. Tests look at it after an aborted load as well: width 0
  // then means that no bitmap was allocated, any other width that the rows read so far were kept.
  std::unique_ptr<TBLBitmap> Bitmap = std::make_unique<TBLBitmap>();
  std::unique_ptr<TIOParams> Params = std::make_unique<TIOParams>();
  // Null when the reader hands back no mask, which Alpha below counts as fully opaque. PNG entries
  // carry their alpha in the bitmap, so for them the tests ask the bitmap and not Alpha.
  std::unique_ptr<TBLMask> Mask;
  uint8_t Alpha(int32_t x, int32_t y) const { return Mask ? static_cast<uint8_t>(Mask->GetPixel(x, y)) : 255; }
};

struct ReadOptions {
  int32_t Index = 0;
  bool Cursor = false;
  bool ParamsOnly = false;
  bool IgnoreAlpha = false;
  bool Native = false;
  bool Resource = false;
  // Passed to the icon reader only; a cursor read has no such argument.
  int32_t CanvasMode = 0;
  TRGB Background = kWhite;
  int64_t Prefix = 0;  // bytes before the file in the stream
};

// Runs one load on a copy of the bytes and returns what it left behind, whether it succeeded or
// aborted. An exception from the reader passes through to the test. The bytes before the file are
// filled with 0xAA, so a reader that counted offsets from the start of the stream and not from its
// position would land on the wrong data.
Loaded Read(const Bytes& File, const ReadOptions& O = {}) {
  Loaded r;
  r.Params->SetNativePixelFormat(O.Native);
  r.Params->SetIsResource(O.Resource);
  r.Params->SetImageIndex(O.Index);
  r.Params->SetICO_Background(O.Background);
  r.Params->SetCUR_Background(O.Background);
  Bytes data(static_cast<size_t>(O.Prefix), 0xAA);
  data.insert(data.end(), File.begin(), File.end());
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(O.Prefix);
  TProgressRec progress;
  InitSilentProgressRec(r.Aborting, true, progress);
  TBLFailureRecord record;
  // Ties the record to the address of the abort flag for the length of this call. The destructor
  // removes the tie on the way out, also when the reader raises; without it the address of a dead
  // variable would stay attached.
  struct TAttached {
    TAttached(bool& Flag, TBLFailureRecord& Record) : flag(Flag) { AttachFailureRecord(&flag, &Record); }
    ~TAttached() { DetachFailureRecord(&flag); }
    bool& flag;
  } attached(r.Aborting, record);
  // The reader passes the mask out as a raw pointer and the caller has to free it, so it goes into
  // the unique_ptr as soon as the read returns.
  TBLMask* mask = nullptr;
  if (O.Cursor)
    ReadCURStream(stream, r.Bitmap.get(), *r.Params, O.ParamsOnly, mask, progress, O.IgnoreAlpha);
  else
    ReadICOStream(stream, r.Bitmap.get(), *r.Params, O.CanvasMode, O.ParamsOnly, mask, progress, O.IgnoreAlpha);
  r.Mask.reset(mask);
  r.Failure = record.Get();
  return r;
}

// ---- Oracles

struct Rgba {
  int32_t Width = 0, Height = 0;
  Bytes Data;  // R, G, B, A
  // The dump holds red, green, blue, while TRGB starts with blue, so the bytes are taken in
  // reverse. Coordinates are not checked; callers stay inside Width and Height.
  TRGB Color(int32_t x, int32_t y) const {
    const size_t i = 4 * (static_cast<size_t>(y) * Width + x);
    return TRGB{Data[i + 2], Data[i + 1], Data[i]};
  }
  uint8_t Alpha(int32_t x, int32_t y) const { return Data[4 * (static_cast<size_t>(y) * Width + x) + 3]; }
};

// Pillow's side of the tests: make() writes a source picture for icotool
// with a transparent corner (32-bit pictures get graded alpha); dump()
// writes any image Pillow opens as RGBA: "width height\n" and the pixels;
// entry() saves the entry of an icon with the given size as a PNG.
const char* const kPillowScript = R"PY(
from PIL import Image, IcoImagePlugin
def make(bits, w, h, name):
    bits, w, h = int(bits), int(w), int(h)
    n = {1: 2, 4: 16, 8: 200}.get(bits, 0)
    im = Image.new('RGBA', (w, h))
    for y in range(h):
        for x in range(w):
            if n == 2: c = (255, 255, 255) if (x + y) % 2 else (0, 0, 0)
            elif n: i = (x * 7 + y * 3) % n; c = (i * 37 % 256, i * 91 % 256, i * 13 % 256)
            else: c = ((x * 20 + y) % 256, (y * 37) % 256, ((x + y) * 11) % 256)
            a = 0 if (x < 3 and y < 2) else (255 if bits != 32 else max(1, (x * 19 + y * 7) % 256))
            im.putpixel((x, y), c + (a,))
    im.save(name)
def dump(image, out):
    im = Image.open(image).convert("RGBA")
    open(out, "wb").write(b"%d %d\n" % im.size + im.tobytes())
def entry(icon, w, h, png):
    IcoImagePlugin.IcoFile(open(icon, "rb")).getimage((int(w), int(h))).save(png)
)PY";

// The RGBA dump dump() wrote.
bool ParseDump(const Bytes& F, Rgba& Out) {
  // Only the first newline ends the header line, since later bytes of that value are pixel data.
  // An empty dump has no newline and is refused here.
  const auto nl = std::find(F.begin(), F.end(), '\n');
  if (nl == F.end()) return false;
  if (std::sscanf(std::string(F.begin(), nl).c_str(), "%d %d", &Out.Width, &Out.Height) != 2) return false;
  Out.Data.assign(nl + 1, F.end());
  // The length must match the size exactly, which turns a dump that was cut short into a failed
  // parse and not into a read past the end of Data.
  return Out.Data.size() == 4 * static_cast<size_t>(Out.Width) * Out.Height;
}

// Calls of the script above for many files, in one Python.
class PillowCalls {
public:
  // The entry of an icon with the given size as Pillow decodes it, for
  // EntryOf after Run.
  void Entry(const std::string& Icon, int32_t W, int32_t H) {
    // The file name carries the width but not the height or the index. Two entries of the same
    // width in one icon would write to the same file, so the icons used here have entries of
    // different widths.
    const std::string png = EntryName(Icon, W);
    batch_.Call("entry", {Icon, std::to_string(W), std::to_string(H), png});
    // Reads the PNG that the call before it writes, so the two have to stay in this order within
    // the batch.
    batch_.Call("dump", {png, png + ".rgba"});
  }
  void Dump(const std::string& Image) { batch_.Call("dump", {Image, Image + ".rgba"}); }
  void Make(int32_t Bits, int32_t W, int32_t H, const std::string& Name) {
    batch_.Call("make", {std::to_string(Bits), std::to_string(W), std::to_string(H), Name});
  }
  // The calls above merely queue work. The dump files exist after this has run, which is why the
  // result functions are separate, static, and take the folder.
  bool Run(const TempFolder& Dir, std::string* Log) const { return batch_.Run(Dir, Log); }

  static bool EntryOf(const TempFolder& Dir, const std::string& Icon, int32_t W, Rgba& Out) {
    return ParseDump(Dir.Read(EntryName(Icon, W) + ".rgba"), Out);
  }
  static bool Dumped(const TempFolder& Dir, const std::string& Image, Rgba& Out) {
    return ParseDump(Dir.Read(Image + ".rgba"), Out);
  }

private:
  static std::string EntryName(const std::string& Icon, int32_t W) { return Icon + "-" + std::to_string(W) + ".png"; }
  testsupport::PillowBatch batch_{kPillowScript};
};

// Runs a batch for one picture. The dump is parsed only if the script succeeded, and on failure
// Log holds what the script said. Tests with many pictures queue them in one PillowCalls instead
// and start Python once.
bool DumpRgba(const TempFolder& Dir, const std::string& Image, Rgba& Out, std::string* Log) {
  PillowCalls pillow;
  pillow.Dump(Image);
  return pillow.Run(Dir, Log) && PillowCalls::Dumped(Dir, Image, Out);
}

// The entry of an icon with the given size as Pillow decodes it.
bool PillowEntry(const TempFolder& Dir, const std::string& Icon, int32_t W, int32_t H, Rgba& Out,
                 std::string* Log) {
  PillowCalls pillow;
  pillow.Entry(Icon, W, H);
  return pillow.Run(Dir, Log) && PillowCalls::EntryOf(Dir, Icon, W, Out);
}

// Entry Index (from 0) of an icon or cursor as icotool extracts it (its
// 24-bit entries come out wrong, so icons go through Pillow).
bool IcotoolEntry(const TempFolder& Dir, const std::string& Icon, int32_t Index, Rgba& Out, std::string* Log) {
  const std::string png = Icon + "-" + std::to_string(Index) + ".png";
  // icotool counts entries from 1, the reader under test from 0, hence the + 1: Index 0 is
  // extracted with -i 1.
  if (!Dir.Run("/usr/bin/icotool -x -i " + std::to_string(Index + 1) + " -o " + png + " " + Icon, Log)) return false;
  return DumpRgba(Dir, png, Out, Log);
}

// GoogleTest makes a new fixture object for each test, so every test has its own folder and file
// names may repeat between tests. TearDown frees the format registry before the settings, the
// reverse of the order in which SetUp made them.
class Ico : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
    RegisterInternalFileFormats();
  }
  void TearDown() override {
    FreeFileFormatRegistry();
    FreeGlobalSettings();
  }
  TempFolder dir;
};

// A source picture for icotool (see make() above).
bool MakeSource(const TempFolder& Dir, int32_t Bits, int32_t W, int32_t H, const std::string& Name, std::string* Log) {
  PillowCalls pillow;
  pillow.Make(Bits, W, H, Name);
  return pillow.Run(Dir, Log);
}

// Our decode of an entry against the oracle's: colours of visible pixels,
// and the transparency.
void ExpectLikeOracle(const Loaded& L, const Rgba& O, int32_t Bits, TRGB Background) {
  // A fatal assertion leaves this helper but not the test that called it, so a caller's loop goes
  // on with its next case after a mismatch here. The sizes are compared first because the pixel
  // loops index both pictures by the oracle's size.
  ASSERT_EQ(L.Bitmap->Width(), O.Width);
  ASSERT_EQ(L.Bitmap->Height(), O.Height);
  for (int32_t y = 0; y < O.Height; ++y)
    for (int32_t x = 0; x < O.Width; ++x) {
      const uint8_t a = O.Alpha(x, y);
      ASSERT_EQ(L.Alpha(x, y), a) << Bits << " bits at " << x << "," << y;
      if (a != 0) {
        ASSERT_EQ(L.Bitmap->GetPixels(x, y), O.Color(x, y)) << Bits << " bits at " << x << "," << y;
      } else if (Bits == 4 || Bits == 8) {
        // Hidden pixels of 4-bit and 8-bit entries must have been given the background. At the
        // other depths their colour is not compared: 24 and 32 bits keep the stored colour, and 1
        // bit follows rules of its own that the later tests spell out.
        ASSERT_EQ(L.Bitmap->GetPixels(x, y), Background) << Bits << " bits at " << x << "," << y;
      }
    }
}

// ---- Reading what others wrote

TEST_F(Ico, ReadsIcotoolIconsOfEveryDepthLikeIcotool) {
  // Takes a 13 x 7 picture through each depth. The width is no multiple of 8 or 32, so the rows
  // end in the middle of a byte or have padding behind them, and an error in the row length shifts
  // the following rows.
  for (int32_t bits : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    std::string log;
    const std::string src = "src" + std::to_string(bits) + ".png", ico = "i" + std::to_string(bits) + ".ico";
    ASSERT_TRUE(MakeSource(dir, bits, 13, 7, src, &log)) << log;
    ASSERT_TRUE(dir.Run("/usr/bin/icotool -c -b " + std::to_string(bits) + " -o " + ico + " " + src, &log)) << log;
    Rgba oracle;
    ASSERT_TRUE(PillowEntry(dir, ico, 13, 7, oracle, &log)) << log;
    const Loaded L = Read(dir.Read(ico));
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Bitmap->PixelFormat(), bits == 1 ? bl1g : bl24RGB);
    // Bits per sample and samples per pixel are told apart here: a 24-bit icon reports 3 samples
    // of 8 bits, a 32-bit one 4 of 8, and a 4-bit one a single sample of 4.
    EXPECT_EQ(L.Params->BitsPerSample(), bits > 8 ? 8 : bits);
    EXPECT_EQ(L.Params->SamplesPerPixel(), bits == 32 ? 4 : bits == 24 ? 3 : 1);
    EXPECT_EQ(L.Params->ICO_Format(), blifICO);
    EXPECT_EQ(L.Params->DpiX(), L.Params->DpiY());
    ExpectLikeOracle(L, oracle, bits, kWhite);

    // Native pixel formats keep the palette indices.
    const Loaded N = Read(dir.Read(ico), {.Native = true});
    ASSERT_FALSE(N.Aborting);
    EXPECT_EQ(N.Bitmap->PixelFormat(), bits == 1 ? bl1g : bits <= 8 ? bl8p : bl24RGB);
    if (bits == 4 || bits == 8) {
      EXPECT_EQ(N.Bitmap->PaletteUsed(), 1 << bits);
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 13; ++x)
          if (oracle.Alpha(x, y) != 0) {
            // Only visible pixels are compared. A native read keeps the stored index of a hidden
            // pixel, so its colour need not be the background that the ordinary read gives.
            ASSERT_EQ(N.Bitmap->GetPixels(x, y), oracle.Color(x, y)) << x << "," << y;
          }
    }

    // Without alpha there is no mask; the parameters alone need no bitmap.
    EXPECT_EQ(Read(dir.Read(ico), {.IgnoreAlpha = true}).Mask, nullptr);
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    InitSilentProgressRec(aborting, true, progress);
    const Bytes file = dir.Read(ico);
    TBLMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    TBLMask* mask = nullptr;
    // Calls the reader directly, since the Read helper always supplies a bitmap. With the
    // parameters-only flag set the bitmap argument may be null, and no mask may come back.
    ReadICOStream(stream, nullptr, params, 0, true, mask, progress, true);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(params.Width(), 13);
    EXPECT_EQ(params.Height(), 7);
    EXPECT_EQ(params.ImageCount(), 1);
    EXPECT_EQ(params.ICO_BitCount()[0], bits);
    EXPECT_EQ(params.ColorMapCount(), bits <= 8 ? 1 << bits : 0);
  }
}

// Mixes three DIB entries with one stored as a PNG, so that reading an entry must follow its own
// directory offset and choose the decoder per entry. The parameters list the sizes of the whole
// directory, whichever entry is read.
TEST_F(Ico, MultiEntryIconsWithAPngEntryReadEveryEntryAndListTheSizes) {
  std::string log;
  ASSERT_TRUE(MakeSource(dir, 8, 16, 16, "a.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 32, 32, 32, "b.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 4, 48, 48, "c.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 32, 256, 256, "d.png", &log)) << log;
  // The -r option stores the 256 x 256 picture as the PNG it already is; the other three are
  // turned into DIBs of the depth given before them.
  ASSERT_TRUE(dir.Run("/usr/bin/icotool -c -o multi.ico -b 8 a.png -b 32 b.png -b 4 c.png -r d.png", &log)) << log;
  const Bytes file = dir.Read("multi.ico");

  const Loaded P = Read(file, {.ParamsOnly = true});
  ASSERT_FALSE(P.Aborting);
  EXPECT_EQ(P.Params->ImageCount(), 4);
  const TIOICOSize sizes[] = {{16, 16}, {32, 32}, {48, 48}, {256, 256}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(P.Params->ICO_Sizes()[i], sizes[i]) << i;
  // The slot behind the last entry must read as 0 x 0, which marks the end of the list for whoever
  // walks the array.
  EXPECT_EQ(P.Params->ICO_Sizes()[4], (TIOICOSize{0, 0}));
  EXPECT_EQ(P.Params->ICO_BitCount()[0], 8);
  EXPECT_EQ(P.Params->ICO_BitCount()[1], 32);
  EXPECT_EQ(P.Params->ICO_BitCount()[2], 4);

  const int32_t depths[] = {8, 32, 4, 32};
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Rgba oracle;
    ASSERT_TRUE(PillowEntry(dir, "multi.ico", sizes[i].cx, sizes[i].cy, oracle, &log)) << log;
    // The five bytes in front of the file check that the directory's offsets are taken from where
    // the icon starts and not from the start of the stream.
    Loaded L = Read(file, {.Index = i, .Prefix = 5});
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Params->ImageCount(), 4);
    EXPECT_EQ(L.Params->ICO_Format(), i == 3 ? blifPNG : blifICO);
    if (i == 3) {
      // The PNG reader puts the alpha into the bitmap itself.
      ASSERT_TRUE(L.Bitmap->HasAlphaChannel(false));
      ASSERT_EQ(L.Bitmap->Width(), 256);
      // Steps of 7 and 5 sample the picture, enough to catch a shifted row or a swapped channel
      // without visiting all 65,536 pixels.
      for (int32_t y = 0; y < 256; y += 7)
        for (int32_t x = 0; x < 256; x += 5) {
          ASSERT_EQ(L.Bitmap->GetAlpha(x, y), oracle.Alpha(x, y)) << x << "," << y;
          ASSERT_EQ(L.Bitmap->GetPixels(x, y), oracle.Color(x, y)) << x << "," << y;
        }
      continue;
    }
    ExpectLikeOracle(L, oracle, depths[i], kWhite);
  }
  // The parameters of the PNG entry come without touching the bitmap.
  const Loaded PP = Read(file, {.Index = 3, .ParamsOnly = true});
  ASSERT_FALSE(PP.Aborting);
  EXPECT_EQ(PP.Params->Width(), 256);
  EXPECT_EQ(PP.Params->ICO_Format(), blifPNG);
  EXPECT_EQ(PP.Bitmap->Width(), 0);
  // The four entries are numbered 0 to 3. The index just past the end and a negative one must
  // abort rather than fall back to some other entry.
  EXPECT_TRUE(Read(file, {.Index = 4}).Aborting);
  EXPECT_TRUE(Read(file, {.Index = -1}).Aborting);
}

TEST_F(Ico, CursorsReadWithTheirHotSpotAndTellThemselvesFromIcons) {
  std::string log;
  ASSERT_TRUE(MakeSource(dir, 32, 20, 24, "p.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 1, 16, 16, "q.png", &log)) << log;
  ASSERT_TRUE(dir.Run("/usr/bin/icotool -c --cursor -o p.cur -X 3 -Y 17 -b 32 p.png -X 5 -Y 6 -b 1 q.png", &log))
      << log;
  const Bytes file = dir.Read("p.cur");
  TBLMemStream stream(file.data(), static_cast<int64_t>(file.size()));
  // The detectors and the counter run one after another on the same stream, and each has to find
  // the start again. The position check after them shows that they put it back and that a load may
  // follow without a seek.
  EXPECT_TRUE(IsCURStream(stream));
  EXPECT_FALSE(IsICOStream(stream));
  EXPECT_EQ(ReadCURImageCount(stream), 2);
  EXPECT_EQ(stream.Position(), 0);

  struct Case {
    int32_t index, bits, x, y;
  } cases[] = {{0, 32, 3, 17}, {1, 1, 5, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Rgba oracle;
    ASSERT_TRUE(IcotoolEntry(dir, "p.cur", c.index, oracle, &log)) << log;
    const Loaded L = Read(file, {.Index = c.index, .Cursor = true});
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Params->CUR_XHotSpot(), c.x);
    EXPECT_EQ(L.Params->CUR_YHotSpot(), c.y);
    EXPECT_EQ(L.Params->ImageCount(), 2);
    // Here a cursor differs from an icon: it reports the entry's bit count as a single sample, so
    // a 32-bit cursor gives 32 and 1 where a 32-bit icon gives 8 and 4.
    EXPECT_EQ(L.Params->BitsPerSample(), c.bits);
    EXPECT_EQ(L.Params->SamplesPerPixel(), 1);
    EXPECT_EQ(L.Bitmap->PixelFormat(), c.bits == 1 ? bl1g : bl24RGB);
    ExpectLikeOracle(L, oracle, c.bits, kWhite);
  }
  EXPECT_TRUE(Read(file, {.Index = 2, .Cursor = true}).Aborting);
}

// Damages one field of a sound one-entry file at a time and demands the picture of the undamaged
// file. The reader can pass only by taking size and depth from the entry's own header. Patches go
// to fixed bytes: 6 and 7 are the size, 8 the colour count, 10 to 13 planes and bit count.
TEST_F(Ico, DirectoriesAtOddsWithTheEntryLoadByTheEntrysHeader) {
  // Real directories lie: a colour count of 0 for 8 bits, no bit count, a
  // width byte that disagrees. The picture is the one of the untouched file.
  struct Lie {
    const char* what;
    std::function<void(Bytes&)> patch;
    // Where this is false the patch would move a cursor's hot spot and contradict nothing, so the
    // cursor pass skips it.
    bool cursorToo;  // a cursor's planes and bit count are its hot spot
  } lies[] = {
      {"no colour count, planes or bit count", [](Bytes& f) { f[8] = 0, f[10] = f[11] = f[12] = f[13] = 0; }, false},
      {"a colour count at odds", [](Bytes& f) { f[8] = 7; }, true},
      {"a bit count at odds", [](Bytes& f) { f[12] = 24; }, false},
      {"size bytes at odds", [](Bytes& f) { f[6] = 40, f[7] = 0; }, true},
      {"size bytes of a doubled height", [](Bytes& f) { f[7] = static_cast<uint8_t>(2 * f[7]); }, true},
  };
  for (int32_t bits : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    std::string log;
    const std::string src = "s" + std::to_string(bits) + ".png", ico = "l" + std::to_string(bits) + ".ico";
    const std::string cur = "l" + std::to_string(bits) + ".cur";
    ASSERT_TRUE(MakeSource(dir, bits, 13, 7, src, &log)) << log;
    const std::string b = " -b " + std::to_string(bits) + " ";
    ASSERT_TRUE(dir.Run("/usr/bin/icotool -c" + b + "-o " + ico + " " + src + " && /usr/bin/icotool -c --cursor" + b +
                            "-o " + cur + " " + src,
                        &log))
        << log;
    // The cursor holds the icon's picture.
    Rgba oracle;
    ASSERT_TRUE(PillowEntry(dir, ico, 13, 7, oracle, &log)) << log;
    for (const Lie& lie : lies) {
      SCOPED_TRACE(lie.what);
      for (const bool cursor : {false, true}) {
        if (cursor && !lie.cursorToo) continue;
        // The file is read afresh for each patch, so that the lies do not pile up in one buffer.
        Bytes f = dir.Read(cursor ? cur : ico);
        lie.patch(f);
        const Loaded L = Read(f, {.Cursor = cursor});
        ASSERT_FALSE(L.Aborting) << cursor;
        EXPECT_EQ(L.Params->BitsPerSample(), bits > 8 && !cursor ? 8 : bits);  // a cursor's is its bit count
        ExpectLikeOracle(L, oracle, bits, kWhite);
      }
    }
  }
}

TEST_F(Ico, PalettesShorterThanTheDepthAreLaidOutAsTheHeaderSays) {
  // Colours used below what the bits allow: the rows follow that many
  // palette entries. Pillow reads the same.
  struct Case {
    uint16_t bits;
    uint32_t used;
  } cases[] = {{8, 5}, {4, 3}, {8, 256}, {4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits * 1000 + c.used);
    Dib d{.Width = 9, .Height = 5, .Bits = c.bits, .ColorsUsed = c.used};
    for (uint32_t i = 0; i < c.used; ++i) d.Palette.push_back(Pattern(static_cast<int32_t>(i), 3));
    // The modulo keeps the indices inside the stored palette. Indices beyond the end are left to
    // the cursor palette test and to the one on unwritten pixels.
    d.Pixel = [&](int32_t x, int32_t y) { return static_cast<uint32_t>(x + y) % c.used; };
    d.Transparent = [](int32_t x, int32_t y) { return x == 2 * y; };
    // With 5 colours the rows start at byte 22 + 40 + 4 * 5 = 82. A reader that assumed 256
    // entries would look for them 1004 bytes further on.
    const Bytes f = Directory(1, {EntryOf(d)});
    dir.Write("used.ico", f);
    Rgba oracle;
    std::string log;
    ASSERT_TRUE(PillowEntry(dir, "used.ico", 9, 5, oracle, &log)) << log;
    const Loaded L = Read(f);
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Params->ColorMapCount(), static_cast<int32_t>(c.used));
    ExpectLikeOracle(L, oracle, c.bits, kWhite);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 9; ++x)
        if (x != 2 * y) {
          ASSERT_EQ(L.Bitmap->GetPixels(x, y), d.Palette[(x + y) % c.used]) << x << "," << y;
        }
    // A cursor lays its palette out the same way.
    Bytes cursor = f;
    // Changing the type word turns the same bytes into a cursor. The planes and bit count, 1 and
    // the depth, now read as a hot spot, so the depth can come from the entry's header alone.
    cursor[2] = 2;
    const Loaded C = Read(cursor, {.Cursor = true});
    ASSERT_FALSE(C.Aborting);
    ExpectLikeOracle(C, oracle, c.bits, kWhite);
  }
}

// Three phases keep the number of processes low: the source pictures are made, then the icons,
// then one Python run extracts all the entries. The later phases read the files of the earlier
// ones, so each Run must succeed before the next begins. The icon names come from a case's place
// in the array and have to be formed the same way in both loops.
TEST_F(Ico, ImageMagickIconsReadLikePillow) {
  std::string log;
  PillowCalls sources;
  sources.Make(32, 48, 48, "a32.png");
  sources.Make(8, 16, 16, "a8.png");
  sources.Make(4, 16, 16, "a4.png");
  ASSERT_TRUE(sources.Run(dir, &log)) << log;
  struct Case {
    const char* command;
    std::vector<int32_t> sides;  // of the entries, in order
    std::vector<int32_t> bits;   // 0: a PNG entry
  } cases[] = {
      // PNG at 256, DIBs below: a mixed multi-size icon.
      {"a32.png -define icon:auto-resize=256,48,32,16", {256, 48, 32, 16}, {0, 32, 32, 32}},
      {"a8.png -colors 200 -type Palette", {16}, {8}},
      {"a4.png -alpha off -colors 12 -type Palette", {16}, {4}},
  };
  // Every icon made (on every processor: reducing to a palette is slow),
  // then every entry read by one Pillow.
  testsupport::MagickBatch magick;
  PillowCalls entries;
  for (const Case& c : cases) {
    const std::string icon = "im" + std::to_string(&c - cases) + ".ico";
    magick.Add(c.command, icon);
    for (const int32_t side : c.sides) entries.Entry(icon, side, side);
  }
  ASSERT_TRUE(magick.Run(dir, &log, 0)) << log;
  ASSERT_TRUE(entries.Run(dir, &log)) << log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string icon = "im" + std::to_string(&c - cases) + ".ico";
    const Bytes file = dir.Read(icon);
    for (int32_t i = 0; i < static_cast<int32_t>(c.sides.size()); ++i) {
      SCOPED_TRACE(i);
      const int32_t side = c.sides[i];
      Rgba oracle;
      ASSERT_TRUE(PillowCalls::EntryOf(dir, icon, side, oracle));
      const Loaded L = Read(file, {.Index = i});
      ASSERT_FALSE(L.Aborting);
      EXPECT_EQ(L.Params->ICO_Format(), c.bits[i] == 0 ? blifPNG : blifICO);
      if (c.bits[i] != 0) {
        EXPECT_EQ(L.Params->BitsPerSample(), c.bits[i] > 8 ? 8 : c.bits[i]);
        ExpectLikeOracle(L, oracle, c.bits[i], kWhite);
        // DIB entries are done at this point. What follows is for PNG entries, whose alpha lies in
        // the bitmap and not in a mask.
        continue;
      }
      ASSERT_EQ(L.Bitmap->Width(), side);
      ASSERT_TRUE(L.Bitmap->HasAlphaChannel(false));
      for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
          ASSERT_EQ(L.Bitmap->GetAlpha(x, y), oracle.Alpha(x, y)) << x << "," << y;
          if (oracle.Alpha(x, y) != 0) {
            ASSERT_EQ(L.Bitmap->GetPixels(x, y), oracle.Color(x, y)) << x << "," << y;
          }
        }
    }
  }
}

// ---- The decoding rules, on files made here

TEST_F(Ico, SizeComesFromTheEntrysHeaderWhateverTheDirectorySays) {
  struct Case {
    uint8_t entryW, entryH;
    int32_t headerW, headerH;  // as stored (the height counts both row sets)
    int32_t w, h;
  } cases[] = {
      {32, 32, 32, 64, 32, 32},     // the usual doubled height
      {0, 0, 256, 512, 256, 256},   // 256 lives in the header only
      {16, 16, 24, 48, 24, 24},     // at odds: the header wins
      {48, 48, 48, 48, 48, 24},     // the header's height counts the mask rows, as everywhere
      {48, 96, 48, 96, 48, 48},     // a height byte copied from the header
      {32, 32, 32, 48, 32, 24},     // only the height at odds
      {0, 0, 300, 600, 300, 300},   // larger than a byte can tell
      {16, 16, 3000, 32, 3000, 16}, // far wider than the directory says
  };
  for (const Case& c : cases) {
    Dib d;
    // Gives the data as many rows as the header announces once its height is halved, so these
    // files are at odds with their directory but whole in themselves.
    d.Width = c.headerW, d.Height = c.headerH / 2, d.Bits = 24;
    d.HeaderHeight = c.headerH;
    Entry e = EntryOf(d);
    e.Width = c.entryW, e.Height = c.entryH;
    const Loaded L = Read(Directory(1, {e}), {.ParamsOnly = true});
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Params->Width(), c.w) << c.headerW;
    EXPECT_EQ(L.Params->Height(), c.h) << c.headerW;
    EXPECT_EQ(L.Params->OriginalWidth(), c.w);
  }
  // A header without a picture (no width, no rows, rows top-down) fails,
  // for icons and cursors.
  for (const auto& [w, h] : {std::pair{0, 64}, std::pair{32, 1}, std::pair{32, -64}}) {
    // The data behind the header is a proper 32 x 32 picture, so the header fields alone can make
    // the read fail. A stored height of 1 halves to 0 rows, and -64 would mean 32 rows stored
    // top-down.
    Dib d{.Width = 32, .Height = 32, .Bits = 24, .HeaderWidth = w, .HeaderHeight = h};
    EXPECT_TRUE(Read(Directory(1, {EntryOf(d)}), {.ParamsOnly = true}).Aborting) << w << " " << h;
    EXPECT_TRUE(Read(Directory(2, {EntryOf(d)}), {.Cursor = true}).Aborting) << w << " " << h;
  }
}

TEST_F(Ico, PalettedPixelsUnderTheAndMaskTakeTheBackground) {
  // 4 bits, indices 0..15 over a 2-entry-wide pattern; the AND mask covers
  // the left column.
  std::vector<TRGB> palette(16);
  for (int i = 0; i < 16; ++i) palette[i] = TRGB{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i), 7};
  Dib d{.Width = 5, .Height = 3, .Bits = 4, .Palette = palette};
  // The indices run from 0 at the top left to 14 at the bottom right with no repeats, so a pixel
  // taken from the wrong place shows a wrong colour. The column x = 0 uses indices 0, 5 and 10,
  // and none of these palette colours equals either background.
  d.Pixel = [](int32_t x, int32_t y) { return static_cast<uint32_t>((x + 5 * y) % 16); };
  d.Transparent = [](int32_t x, int32_t) { return x == 0; };
  for (TRGB bg : {kRed, kWhite}) {
    const Loaded L = Read(Directory(1, {EntryOf(d)}), {.Background = bg});
    ASSERT_FALSE(L.Aborting);
    ASSERT_NE(L.Mask, nullptr);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        EXPECT_EQ(L.Bitmap->GetPixels(x, y), x == 0 ? bg : palette[(x + 5 * y) % 16]) << x << "," << y;
        EXPECT_EQ(L.Alpha(x, y), x == 0 ? 0 : 255);
      }
  }
}

// With a white background a hidden 1-bit pixel comes out inverted: black at (0, 0) turns white and
// white at (1, 0) turns black. With a black background both keep their colour. The mask marks them
// transparent either way, and the visible row is the same in both reads.
TEST_F(Ico, OneBitMaskedPixelsAreInvertedOnlyOverWhite) {
  Dib d{.Width = 4, .Height = 2, .Bits = 1, .Palette = {kBlack, kWhite}};
  d.Pixel = [](int32_t x, int32_t) { return static_cast<uint32_t>(x & 1); };  // black, white, ...
  d.Transparent = [](int32_t x, int32_t y) { return y == 0 && x < 2; };
  for (TRGB bg : {kWhite, kBlack}) {
    const Loaded L = Read(Directory(1, {EntryOf(d)}), {.Background = bg});
    ASSERT_FALSE(L.Aborting);
    ASSERT_EQ(L.Bitmap->PixelFormat(), bl1g);
    const bool invert = bg == kWhite;
    EXPECT_EQ(L.Bitmap->GetPixels(0, 0), invert ? kWhite : kBlack);
    EXPECT_EQ(L.Bitmap->GetPixels(1, 0), invert ? kBlack : kWhite);
    EXPECT_EQ(L.Bitmap->GetPixels(0, 1), kBlack);
    EXPECT_EQ(L.Bitmap->GetPixels(1, 1), kWhite);
    EXPECT_EQ(L.Alpha(0, 0), 0);
    EXPECT_EQ(L.Alpha(2, 0), 255);
  }
  // A palette of white, then black, shows the same picture.
  d.Palette = {kWhite, kBlack};
  // Palette and indices are both reversed, so the two changes cancel: x = 0 now has index 1, which
  // is black. A reader that took the bits for colours without looking at the palette would show
  // the picture inverted.
  d.Pixel = [](int32_t x, int32_t) { return static_cast<uint32_t>(1 - (x & 1)); };
  const Loaded L = Read(Directory(1, {EntryOf(d)}), {.Background = kBlack});
  EXPECT_EQ(L.Bitmap->GetPixels(0, 1), kBlack);
  EXPECT_EQ(L.Bitmap->GetPixels(1, 1), kWhite);
}

// A 1-bit entry whose palette is not black and white cannot be held in a 1-bit grey bitmap. It
// must come out as 24-bit colour, or as an 8-bit palette bitmap with two entries when native
// pixels are asked for.
TEST_F(Ico, OneBitEntriesOfTwoColoursShowThoseColours) {
  // icotool keeps a picture of red and blue at 1 bit, with those two as
  // its palette.
  std::string log;
  ASSERT_TRUE(dir.Run("convert xc:red xc:blue +append -sample 7x3! rb.png && /usr/bin/icotool -c -o rb.ico rb.png "
                      "&& /usr/bin/icotool -l rb.ico",
                      &log))
      << log;
  ASSERT_NE(log.find("--bit-depth=1"), std::string::npos) << log;
  // A hand-made one of green and red whose AND mask hides a column.
  Dib d{.Width = 9, .Height = 2, .Bits = 1, .Palette = {kGreen, kRed}};
  d.Pixel = [](int32_t x, int32_t y) { return static_cast<uint32_t>((x + y) & 1); };
  d.Transparent = [](int32_t x, int32_t) { return x == 4; };
  dir.Write("gr.ico", Directory(1, {EntryOf(d)}));
  PillowCalls pillow;
  pillow.Entry("rb.ico", 7, 3);
  pillow.Entry("gr.ico", 9, 2);
  ASSERT_TRUE(pillow.Run(dir, &log)) << log;
  for (const auto& [name, width] : {std::pair<std::string, int32_t>{"rb.ico", 7}, {"gr.ico", 9}}) {
    SCOPED_TRACE(name);
    Rgba oracle;
    ASSERT_TRUE(PillowCalls::EntryOf(dir, name, width, oracle));
    const Bytes file = dir.Read(name);
    const Loaded L = Read(file);
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Bitmap->PixelFormat(), bl24RGB);
    // Passing 1 as the depth leaves the colours of hidden pixels uncompared, while their
    // transparency is still checked. The native read below is compared in the same way.
    ExpectLikeOracle(L, oracle, 1, kWhite);
    // Native pixels keep the two indices and the palette.
    const Loaded N = Read(file, {.Native = true});
    ASSERT_FALSE(N.Aborting);
    ASSERT_EQ(N.Bitmap->PixelFormat(), bl8p);
    EXPECT_EQ(N.Bitmap->PaletteUsed(), 2);
    ExpectLikeOracle(N, oracle, 1, kWhite);
  }
  // A cursor of two colours too; its hidden pixels take the background.
  const Loaded C = Read(Directory(2, {EntryOf(d)}), {.Cursor = true, .Background = kBlue});
  ASSERT_FALSE(C.Aborting);
  EXPECT_EQ(C.Bitmap->PixelFormat(), bl24RGB);
  EXPECT_EQ(C.Bitmap->GetPixels(0, 0), kGreen);
  EXPECT_EQ(C.Bitmap->GetPixels(1, 0), kRed);
  EXPECT_EQ(C.Bitmap->GetPixels(4, 1), kBlue);
  EXPECT_EQ(C.Alpha(4, 1), 0);
}

// Shows which source of transparency wins. If the alpha bytes hold anything but zeros they decide
// alone and the AND mask is ignored; if all are zero the AND mask is used, and without one the
// picture is opaque. When the alpha bytes are all 255 no mask is handed back, although the AND
// mask marks the diagonal.
TEST_F(Ico, ThirtyTwoBitAlphaAndTheAndMaskFallback) {
  struct Case {
    const char* what;
    uint8_t alpha;      // every pixel's alpha byte, or 1 for graded alpha
    bool andMask;
    bool expectMask;
  } cases[] = {
      {"graded alpha", 1, true, true},
      {"alpha all 255", 255, true, false},
      {"alpha all 0, AND mask", 0, true, true},
      {"alpha all 0, no AND mask: opaque", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dib d{.Width = 6, .Height = 4, .Bits = 32};
    d.WithAndMask = c.andMask;
    d.Pixel = [&](int32_t x, int32_t y) {
      // Graded values run from 0 at (0, 0) to 5 * 40 + 3 = 203. At (1, 1) the alpha is 41 while
      // the AND mask says transparent, so the expected 41 proves that the mask was not applied on
      // top.
      const uint32_t a = c.alpha == 1 ? static_cast<uint32_t>(x * 40 + y) : c.alpha;
      return PatternValue(x, y) | (a << 24);
    };
    d.Transparent = [](int32_t x, int32_t y) { return x == y; };
    const Loaded L = Read(Directory(1, {EntryOf(d)}));
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Mask != nullptr, c.expectMask);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        EXPECT_EQ(L.Bitmap->GetPixels(x, y), Pattern(x, y));
        const uint8_t want =
            c.alpha == 1 ? static_cast<uint8_t>(x * 40 + y) : c.alpha == 0 && c.andMask && x == y ? 0 : 255;
        EXPECT_EQ(L.Alpha(x, y), want) << x << "," << y;
      }
  }
}

TEST_F(Ico, TwentyAndThirtyTwoBitEntriesMayLeaveOutTheAndMaskButNotCutIt) {
  Dib d{.Width = 3, .Height = 3, .Bits = 24};
  d.Pixel = PatternValue;
  d.Transparent = [](int32_t x, int32_t) { return x == 1; };
  const Loaded L = Read(Directory(1, {EntryOf(d)}));
  ASSERT_FALSE(L.Aborting);
  ASSERT_NE(L.Mask, nullptr);
  EXPECT_EQ(L.Alpha(1, 2), 0);
  EXPECT_EQ(L.Alpha(0, 2), 255);
  EXPECT_EQ(L.Bitmap->GetPixels(1, 2), Pattern(1, 2));  // transparent pixels keep their colour

  // The colours are whole in every case; what differs is whether the file
  // is whole.
  const Bytes whole = Directory(1, {EntryOf(d)});
  Dib bare = d;
  bare.WithAndMask = false;
  Bytes promised = Directory(1, {EntryOf(bare)});
  // The directory's size field is raised from 76 to 88 bytes: 40 for the header, 36 for three rows
  // of 12, and 12 for a mask that does not follow. The file then promises more than it holds, and
  // that is what separates an abort from an accepted omission.
  bmptest::Set32(promised, 14, bmptest::Get32(whole, 14));  // the directory counts a mask that is not there
  Dib bare32 = bare;
  bare32.Bits = 32;
  // The top byte 0x80 makes each pixel half transparent. The expected 128 shows that an entry
  // without an AND mask still gets its alpha bytes.
  bare32.Pixel = [](int32_t x, int32_t y) { return PatternValue(x, y) | 0x80000000u; };
  struct Case {
    const char* what;
    Bytes file;
    bool aborts;
    uint8_t alpha;  // of a pixel the AND mask would have made transparent
  } cases[] = {
      {"left out, the directory agrees", Directory(1, {EntryOf(bare)}), false, 255},
      {"left out at 32 bits, the directory agrees", Directory(1, {EntryOf(bare32)}), false, 128},
      {"two bytes short", Bytes(whole.begin(), whole.end() - 2), true, 0},
      {"the directory counts it", promised, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Loaded C = Read(c.file);
    EXPECT_EQ(C.Aborting, c.aborts);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 3; ++x) ASSERT_EQ(C.Bitmap->GetPixels(x, y), Pattern(x, y)) << x << "," << y;
    // After an abort the colours above are still checked, but nothing is asked of the alpha here;
    // the test on cut files covers that.
    if (!c.aborts) {
      EXPECT_EQ(C.Alpha(1, 2), c.alpha);
    }
  }
}

TEST_F(Ico, DirectoryRulesAndFailures) {
  Dib d{.Width = 2, .Height = 2, .Bits = 24};
  d.Pixel = PatternValue;
  const Entry good = EntryOf(d);

  // 40 entries: sizes and bit counts of the first 32, any entry readable.
  std::vector<Entry> many(40, good);
  // The directory claims sides of 1 to 40 while the data behind each record is the same 2 x 2
  // picture. The size expected at slot 31, 32 x 32, can thus come only from the directory bytes.
  for (int i = 0; i < 40; ++i) many[i].Width = many[i].Height = static_cast<uint8_t>(i + 1);
  many[35].Width = many[35].Height = 2;
  const Loaded M = Read(Directory(1, many), {.Index = 35});
  ASSERT_FALSE(M.Aborting);
  EXPECT_EQ(M.Params->ImageCount(), 40);
  EXPECT_EQ(M.Params->ICO_Sizes()[31], (TIOICOSize{32, 32}));
  EXPECT_EQ(M.Bitmap->GetPixels(1, 1), Pattern(1, 1));

  struct Case {
    const char* what;
    // Positions refer to a one-entry file whose data begins at byte 22. The offset case leaves 39
    // bytes behind the new offset, one less than the 40-byte header needs. The bit count case
    // clears the directory's fields and also the header's own at 22 + 14, so that nothing is left
    // to take the depth from.
    std::function<void(Bytes&)> damage;
    bool aborts;
  } cases[] = {
      {"reserved byte on a square entry", [](Bytes& f) { f[9] = 1; }, false},
      {"reserved byte on a non-square entry", [](Bytes& f) { f[9] = 1, f[7] = 3; }, true},
      {"data offset at the end", [](Bytes& f) { bmptest::Set32(f, 18, static_cast<uint32_t>(f.size() - 39)); }, true},
      {"no bit count anywhere", [](Bytes& f) { f[12] = f[13] = 0, f[8] = 0, f[22 + 14] = 0; }, true},
      {"no entries", [](Bytes& f) { f[4] = 0; }, true},
  };
  for (const Case& c : cases) {
    Bytes f = Directory(1, {good});
    c.damage(f);
    EXPECT_EQ(Read(f).Aborting, c.aborts) << c.what;
  }

  // A plain bitmap under the icon's name.
  bmptest::BmpFile bmp;
  bmp.Width = 2, bmp.Height = 1;
  // One row of two pixels, blue byte first: red, then blue, then two bytes of padding to reach a
  // multiple of four. The bytes are a bitmap file, and the icon reader is expected to load it as
  // one.
  bmp.Pixels = {0, 0, 255, 255, 0, 0, 0, 0};
  const Loaded B = Read(bmp.Build(), {.Prefix = 3});
  ASSERT_FALSE(B.Aborting);
  EXPECT_EQ(B.Bitmap->GetPixels(0, 0), kRed);
  EXPECT_EQ(B.Bitmap->GetPixels(1, 0), kBlue);
}

TEST_F(Ico, ResourcesHaveNoDirectory) {
  // A resource is an entry's data alone, without directory or offset. The size then has to come
  // from the DIB header, with its stored height of 4 halved to 2, and it also fills the first slot
  // of the size list.
  Dib d{.Width = 3, .Height = 2, .Bits = 8, .Palette = std::vector<TRGB>(256, kGreen)};
  d.Palette[1] = kRed;
  d.Pixel = [](int32_t x, int32_t) { return static_cast<uint32_t>(x == 1); };
  const Loaded L = Read(d.Build(), {.Resource = true});
  ASSERT_FALSE(L.Aborting);
  EXPECT_EQ(L.Bitmap->Width(), 3);
  EXPECT_EQ(L.Bitmap->Height(), 2);
  EXPECT_EQ(L.Bitmap->GetPixels(1, 0), kRed);
  EXPECT_EQ(L.Bitmap->GetPixels(0, 1), kGreen);
  EXPECT_EQ(L.Params->ICO_Sizes()[0], (TIOICOSize{3, 2}));

  // A cursor resource begins with its hot spot as two 16-bit words, low byte first, here 7 and 9;
  // the DIB follows directly behind them.
  Bytes cursor = {7, 0, 9, 0};
  const Bytes body = d.Build();
  cursor.insert(cursor.end(), body.begin(), body.end());
  const Loaded C = Read(cursor, {.Cursor = true, .Resource = true});
  ASSERT_FALSE(C.Aborting);
  EXPECT_EQ(C.Params->CUR_XHotSpot(), 7);
  EXPECT_EQ(C.Params->CUR_YHotSpot(), 9);
  EXPECT_EQ(C.Bitmap->GetPixels(1, 1), kRed);
}

// The directory header's reserved word and type tell an icon or cursor
// from other bytes; detection and the readers agree on them. An icon read
// takes a cursor too (the same layout, hot spots where it ignores them);
// a cursor read needs the hot spots an icon does not have.
TEST_F(Ico, TheDirectoryHeaderNamesTheFile) {
  const Dib d{.Width = 2, .Height = 2, .Bits = 24, .Pixel = PatternValue};
  struct Case {
    const char* Name;
    uint16_t Reserved, Type;
    bool IconLoads, CursorLoads;
  } cases[] = {
      {"icon", 0, 1, true, false},
      {"cursor", 0, 2, true, true},
      {"reserved word 1", 1, 1, false, false},
      {"reserved word 0x100 of a cursor", 0x100, 2, false, false},
      {"type 0", 0, 0, false, false},
      {"type 3", 0, 3, false, false},
      {"type 0x100", 0, 0x100, false, false},
      {"both garbled", 0xA5A5, 0xA4A5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes f = Directory(c.Type, {EntryOf(d)});
    // Directory writes a reserved word of 0, so it is patched in afterwards. The cases with 0x100
    // have a zero low byte and catch a check that looks at one byte of the word instead of both.
    f[0] = static_cast<uint8_t>(c.Reserved);
    f[1] = static_cast<uint8_t>(c.Reserved >> 8);
    for (const bool cursor : {false, true}) {
      for (const bool paramsOnly : {false, true}) {
        const Loaded L = Read(f, {.Cursor = cursor, .ParamsOnly = paramsOnly});
        const bool loads = cursor ? c.CursorLoads : c.IconLoads;
        EXPECT_EQ(L.Aborting, !loads) << cursor << paramsOnly;
        // A file with a foreign header must fail as "not this format" and not as a damaged file,
        // in full and parameters-only reads alike. The bitmap must then be left at width 0.
        EXPECT_EQ(L.Failure.Kind, loads ? blfkNone : blfkNotThisFormat) << cursor << paramsOnly;
        if (loads && !paramsOnly) {
          EXPECT_EQ(L.Bitmap->GetPixels(1, 1), Pattern(1, 1));
        } else if (!loads) {
          EXPECT_EQ(L.Bitmap->Width(), 0);
        }
      }
    }
    TBLMemStream s(f.data(), static_cast<int64_t>(f.size()));
    EXPECT_EQ(IsICOStream(s), c.Reserved == 0 && c.Type == 1);
    EXPECT_EQ(IsCURStream(s), c.Reserved == 0 && c.Type == 2);
  }
}

TEST_F(Ico, UnusualBitCountsRaiseInNativeReadsAndFailInOthers) {
  // Nothing decodes 2 bits: a load that wrote no pixel is no success.
  Dib d{.Width = 2, .Height = 2, .Bits = 2, .Palette = {kRed, kGreen, kBlue, kWhite}};
  const Bytes f = Directory(1, {EntryOf(d)});
  // The exception leaves the Read helper by way of its destructors, which detach the failure
  // record, so the reads that follow start clean.
  EXPECT_THROW(Read(f, {.Native = true}), EBLException);
  const Loaded L = Read(f);
  EXPECT_TRUE(L.Aborting);
  EXPECT_EQ(L.Bitmap->Width(), 0);
  EXPECT_EQ(L.Params->BitsPerSample(), 2);
  // Its parameters are told, and the read fails as the load would: no
  // file dialog calls it readable.
  const Loaded P = Read(f, {.ParamsOnly = true});
  EXPECT_TRUE(P.Aborting);
  EXPECT_EQ(P.Params->Width(), 2);
  EXPECT_EQ(P.Params->BitsPerSample(), 2);
  // In a cursor directory the 2 that EntryOf stores as bit count is half of the hot spot. The
  // unsupported depth is therefore visible in the entry's header only, and the read has to fail on
  // that.
  Entry cursor = EntryOf(d);
  EXPECT_TRUE(Read(Directory(2, {cursor}), {.Cursor = true}).Aborting);
  EXPECT_TRUE(Read(Directory(2, {cursor}), {.Cursor = true, .ParamsOnly = true}).Aborting);
}

TEST_F(Ico, CursorPalettesFollowTheHeaderNotTheColourCount) {
  // An 8-bit cursor whose header stores two colours: the indices beyond
  // the palette show black, and the bitmap is colour, not bits. The
  // directory's colour count plays no part.
  Dib d{.Width = 3, .Height = 1, .Bits = 8, .Palette = {kRed, kBlue}, .ColorsUsed = 2};
  // The third pixel has index 200 with two colours stored. It must show black and not whatever
  // lies behind the palette in the file.
  d.Pixel = [](int32_t x, int32_t) { return static_cast<uint32_t>(x == 2 ? 200 : x); };
  for (const uint8_t colors : {0, 2, 16}) {
    SCOPED_TRACE(colors);
    Entry e = EntryOf(d);
    e.Colors = colors;
    const Loaded L = Read(Directory(2, {e}), {.Cursor = true});
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Bitmap->PixelFormat(), bl24RGB);
    EXPECT_EQ(L.Bitmap->GetPixels(0, 0), kRed);
    EXPECT_EQ(L.Bitmap->GetPixels(1, 0), kBlue);
    EXPECT_EQ(L.Bitmap->GetPixels(2, 0), kBlack);
    EXPECT_EQ(L.Params->ColorMapCount(), 2);
    // A cursor's opaque mask is handed back all the same.
    EXPECT_NE(L.Mask, nullptr);
  }
  // A directory that says two colours over a full palette.
  d.Palette.resize(256, kGreen);
  d.ColorsUsed = 0;
  Entry e = EntryOf(d);
  e.Colors = 2;
  const Loaded L = Read(Directory(2, {e}), {.Cursor = true});
  ASSERT_FALSE(L.Aborting);
  EXPECT_EQ(L.Bitmap->GetPixels(1, 0), kBlue);
  EXPECT_EQ(L.Bitmap->GetPixels(2, 0), kGreen);
  EXPECT_EQ(L.Params->ColorMapCount(), 256);
}

TEST_F(Ico, OversizedCanvasModes) {
  // 256 x 256 at 32 bits with the picture in the top-left 48 x 48.
  Dib d{.Width = 256, .Height = 256, .Bits = 32};
  // The value puts alpha 255 in the top byte and red below it. Outside the corner the pixels are
  // zero throughout, transparent as well as black, which is what makes the rest of the canvas
  // count as empty.
  d.Pixel = [](int32_t x, int32_t y) { return x < 48 && y < 48 ? 0xFFFF0000u : 0u; };
  Entry e = EntryOf(d);
  e.Width = e.Height = 0;
  const Bytes f = Directory(1, {e});
  const Loaded plain = Read(f);
  ASSERT_FALSE(plain.Aborting);
  EXPECT_EQ(plain.Bitmap->Width(), 256);
  // Mode 1 refuses such a canvas, mode 2 crops it to the 48 x 48 picture, and the default 0 loads
  // it whole. The cropped result carries its alpha in the bitmap and returns no mask.
  EXPECT_TRUE(Read(f, {.CanvasMode = 1}).Aborting);
  const Loaded cropped = Read(f, {.CanvasMode = 2});
  ASSERT_FALSE(cropped.Aborting);
  EXPECT_EQ(cropped.Bitmap->Width(), 48);
  EXPECT_EQ(cropped.Bitmap->Height(), 48);
  EXPECT_EQ(cropped.Mask, nullptr);
  ASSERT_TRUE(cropped.Bitmap->HasAlphaChannel(false));
  EXPECT_EQ(cropped.Bitmap->GetAlpha(47, 47), 255);
  EXPECT_EQ(cropped.Bitmap->GetPixels(0, 0), kRed);
  // A picture reaching below the top rows is left alone in every mode.
  d.Pixel = [](int32_t x, int32_t y) { return x < 48 && y < 80 ? 0xFFFF0000u : 0u; };
  // Replaces only the data, as the record's size bytes stay the same. The picture now reaches down
  // to row 79, and with that neither the refusal nor the cropping may happen.
  e.Data = d.Build();
  EXPECT_EQ(Read(Directory(1, {e}), {.CanvasMode = 2}).Bitmap->Width(), 256);
  EXPECT_FALSE(Read(Directory(1, {e}), {.CanvasMode = 1}).Aborting);
}

// ---- Through the I/O component

TEST_F(Ico, LoadFromFileGivesTheBitmapItsAlpha) {
  std::string log;
  ASSERT_TRUE(MakeSource(dir, 32, 20, 10, "a.png", &log)) << log;
  ASSERT_TRUE(dir.Run("/usr/bin/icotool -c -b 32 -o a.ico a.png && "
                      "/usr/bin/icotool -c --cursor -X 2 -Y 4 -b 24 -o a.cur a.png",
                      &log))
      << log;
  Rgba oracle;
  ASSERT_TRUE(PillowEntry(dir, "a.ico", 20, 10, oracle, &log)) << log;
  for (const char* name : {"a.ico", "a.cur"}) {
    SCOPED_TRACE(name);
    TBLBitmap bitmap;
    // The component is made around the test's own bitmap. Unlike the reader functions, which
    // return a separate mask, a load through it must leave the transparency in the bitmap's alpha
    // channel.
    std::unique_ptr<TPelmoraIO> owner = TPelmoraIO::CreateFromBitmap(&bitmap);
    TPelmoraIO& io = *owner;
    ASSERT_TRUE(io.LoadFromFile(dir.File(name), false));
    TBLBitmap* b = io.BLBitmap();
    ASSERT_EQ(b->Width(), 20);
    ASSERT_TRUE(b->HasAlphaChannel(false));
    // The third character tells the names apart: 'i' in a.ico and 'c' in a.cur. It selects the
    // expected file type and the expected alpha.
    const bool cursor = name[2] == 'c';
    EXPECT_EQ(io.Params().FileType(), cursor ? 7 : 6);
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 20; ++x) {
        const uint8_t a = oracle.Alpha(x, y);
        // The cursor is 24 bits: its AND mask cuts the alpha at 127.
        ASSERT_EQ(b->GetAlpha(x, y), cursor ? (a > 127 ? 255 : 0) : a) << x << "," << y;
        // Colours are compared only above 127, where both files show the pixel. Below that the
        // cursor hides it, and the one condition serves for both.
        if (a > 127) {
          ASSERT_EQ(b->GetPixels(x, y), oracle.Color(x, y)) << x << "," << y;
        }
      }
  }
}

// ---- Damaged files

TEST_F(Ico, TruncatedAndDamagedFilesEndCleanly) {
  std::string log;
  ASSERT_TRUE(MakeSource(dir, 8, 16, 16, "a.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 32, 24, 24, "b.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 1, 16, 16, "c.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 32, 40, 40, "d.png", &log)) << log;
  ASSERT_TRUE(dir.Run("/usr/bin/icotool -c -o m.ico -b 8 a.png -b 32 b.png -b 1 c.png -r d.png && "
                      "/usr/bin/icotool -c --cursor -o m.cur -b 4 a.png -b 24 b.png",
                      &log))
      << log;
  const Bytes ico = dir.Read("m.ico"), cur = dir.Read("m.cur");
  auto readAll = [](const Bytes& f, bool cursor, int32_t entries) {
    for (int32_t i = 0; i < entries; ++i) {
      try {
        (void)Read(f, {.Index = i, .Cursor = cursor});
        (void)Read(f, {.Index = i, .Cursor = cursor, .ParamsOnly = true});
      } catch (const vcl::Exception&) {
        // a reported failure is fine
      }
    }
  };
  for (const auto& [file, cursor, entries] : {std::tuple{&ico, false, 4}, std::tuple{&cur, true, 2}}) {
    // Cuts at each length below 200, which takes in the directory and the first header, and then
    // at every 17th byte to keep the number of loads bearable.
    for (size_t n = 0; n < file->size(); n += (n < 200 ? 1 : 17)) {
      const Bytes cut(file->begin(), file->begin() + static_cast<long>(n));
      readAll(cut, cursor, entries);
    }
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
      Bytes f = *file;
      // Changes one to eight bytes per round. Even k aims at the first 120 bytes and odd k at the
      // whole file, so rounds with more than one change usually hit both headers and pixels.
      for (int k = 0; k < 1 + round % 8; ++k) {
        // The directory and headers are the interesting part.
        const size_t at = k % 2 ? rng() % f.size() : rng() % std::min<size_t>(f.size(), 120);
        f[at] = static_cast<uint8_t>(rng());
      }
      readAll(f, cursor, entries);
    }
  }
}

// Where an icotool entry's colour rows start and how long its rows are.
struct Layout {
  int32_t Width = 0, Height = 0, Bits = 0;
  size_t ColourStart = 0;
  size_t RowLen = 0, MaskRowLen = 0;
  size_t ColourEnd() const { return ColourStart + RowLen * Height; }
};

// Reads the first entry's position from byte 18 and the rest from its header, so it expects a
// sound file with at least one DIB entry. For a one-entry 20 x 12 icon at 4 bits with a full
// palette the colours start at 22 + 40 + 64 = 126, a row takes 12 bytes, the colour rows end at
// 270 and a mask row takes 4 bytes.
Layout LayoutOf(const Bytes& F) {
  Layout l;
  const size_t at = bmptest::Get32(F, 18);
  l.Width = static_cast<int32_t>(bmptest::Get32(F, at + 4));
  l.Height = static_cast<int32_t>(bmptest::Get32(F, at + 8)) / 2;
  l.Bits = bmptest::Get16(F, at + 14);
  const uint32_t used = bmptest::Get32(F, at + 32);
  // A count of zero in the header stands for the full palette of the depth. 24 and 32 bits have no
  // palette, so their rows follow the header directly.
  const size_t palette = l.Bits <= 8 ? (used != 0 ? used : 1u << l.Bits) : 0;
  l.ColourStart = at + 40 + 4 * palette;
  l.RowLen = static_cast<size_t>((l.Width * l.Bits + 31) / 32 * 4);
  l.MaskRowLen = static_cast<size_t>((l.Width + 31) / 32 * 4);
  return l;
}

// N must not exceed the size of F, as nothing here limits it.
Bytes CutAt(const Bytes& F, size_t N) { return Bytes(F.begin(), F.begin() + static_cast<long>(N)); }

// Cuts a one-entry file at four places and compares what is left with the load of the whole file.
// Rows are stored bottom-up, so the rows that survive are the lowest of the picture: with three
// whole rows kept, y = 9 to 11 are there and y = 0 to 7 must be black. The row cut across, y = 8,
// is not examined.
TEST_F(Ico, CutFilesFailAndKeepTheRowsTheyHad) {
  for (int32_t bits : {1, 4, 8, 24, 32}) {
    std::string log;
    const std::string src = "c" + std::to_string(bits) + ".png", b = " -b " + std::to_string(bits) + " ";
    ASSERT_TRUE(MakeSource(dir, bits, 20, 12, src, &log)) << log;
    ASSERT_TRUE(dir.Run("/usr/bin/icotool -c" + b + "-o c.ico " + src + " && /usr/bin/icotool -c --cursor" + b +
                            "-o c.cur " + src,
                        &log))
        << log;
    for (const bool cursor : {false, true}) {
      SCOPED_TRACE(bits * 10 + cursor);
      const Bytes f = dir.Read(cursor ? "c.cur" : "c.ico");
      const Loaded whole = Read(f, {.Cursor = cursor});
      ASSERT_FALSE(whole.Aborting);
      const Layout l = LayoutOf(f);
      ASSERT_EQ(l.Height, 12);
      struct Cut {
        const char* what;
        size_t at;
        int32_t colourRows;  // whole colour rows kept, from the bottom
        int32_t maskRows;    // whole AND mask rows kept
      } cuts[] = {
          {"inside the colour rows", l.ColourStart + 3 * l.RowLen + l.RowLen / 2, 3, 0},
          {"inside the palette", l.ColourStart - 1, 0, 0},
          {"inside the AND mask", l.ColourEnd() + 2 * l.MaskRowLen + 1, 12, 2},
          {"at the AND mask the directory counts", l.ColourEnd(), 12, 0},
      };
      for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        // Without a palette the byte before the colour rows belongs to the header, and such a cut
        // would test something else.
        if (c.at < l.ColourStart && bits > 8) continue;  // no palette
        const Loaded L = Read(CutAt(f, c.at), {.Cursor = cursor});
        EXPECT_TRUE(L.Aborting);
        ASSERT_EQ(L.Bitmap->Width(), 20);
        ASSERT_EQ(L.Bitmap->Height(), 12);
        EXPECT_EQ(L.Bitmap->PixelFormat(), whole.Bitmap->PixelFormat());
        for (int32_t y = 0; y < 12; ++y) {
          // Turns the image row into its place in the file: y = 11 is stored first and y = 0 last.
          const int32_t k = 11 - y;  // stored row
          if (k == c.colourRows && c.colourRows < 12) continue;  // the row cut across
          for (int32_t x = 0; x < 20; ++x) {
            if (k > c.colourRows) {
              // Never reached: black and opaque.
              ASSERT_EQ(L.Bitmap->GetPixels(x, y), kBlack) << x << "," << y;
              ASSERT_EQ(L.Alpha(x, y), 255) << x << "," << y;
              continue;
            }
            // Kept as the whole file has them; below 32 bits the
            // transparency comes only with the AND mask rows that came.
            const bool maskCame = bits == 32 || k < c.maskRows;
            // Below 32 bits the colour of a hidden pixel can depend on whether its mask row
            // arrived, as the background replaces it or a 1-bit pixel is inverted. Such pixels are
            // left out of the colour check.
            if (whole.Alpha(x, y) == 255 || bits == 32) {
              ASSERT_EQ(L.Bitmap->GetPixels(x, y), whole.Bitmap->GetPixels(x, y)) << x << "," << y;
            }
            ASSERT_EQ(L.Alpha(x, y), maskCame ? whole.Alpha(x, y) : 255) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST_F(Ico, SmallFilesCannotClaimLargeEntries) {
  // A header that claims Width x Height at Bits with Data bytes of pixels
  // behind its palette.
  const auto claim = [](uint16_t Type, int32_t W, int32_t H, uint16_t Bits, size_t Data) {
    // A picture of 0 x 0 makes Build write the header and palette and no rows. The overrides put
    // the claimed size into the header, and the loop below adds exactly Data bytes of pixels.
    Dib d{.Width = 0, .Height = 0, .Bits = Bits, .WithAndMask = false, .HeaderWidth = W, .HeaderHeight = 2 * H};
    if (Bits <= 8) d.Palette.assign(size_t{1} << Bits, kWhite);
    Entry e = EntryOf(d);
    e.Width = static_cast<uint8_t>(W), e.Height = static_cast<uint8_t>(H);
    for (size_t i = 0; i < Data; ++i) e.Data.push_back(static_cast<uint8_t>(i * 7));
    return Directory(Type, {e});
  };
  // Two by 16,777,248 1-bit pixels in 217 bytes: no bitmap is made.
  const Bytes tiny = claim(1, 2, 16777248, 1, 147);
  // 22 bytes of directory, 40 of header, 8 of palette and 147 of pixels make 217. At 4 bytes a row
  // the claimed height would need about 67 million bytes of colour rows, so the claim can be
  // refused by comparing it with the length before any bitmap is allocated.
  ASSERT_EQ(tiny.size(), 217u);
  Bytes tinyCursor = tiny;
  tinyCursor[2] = 2;
  // The cast gives both list elements one type, since the first is a pointer to const and the
  // second is not.
  for (const Bytes* f : {&tiny, static_cast<const Bytes*>(&tinyCursor)}) {
    const bool cursor = f == &tinyCursor;
    for (const bool ignoreAlpha : {false, true}) {
      const Loaded L = Read(*f, {.Cursor = cursor, .IgnoreAlpha = ignoreAlpha});
      EXPECT_TRUE(L.Aborting) << cursor;
      EXPECT_EQ(L.Bitmap->Width(), 0);
      EXPECT_EQ(L.Mask, nullptr);
    }
    // The header is still told as it is.
    const Loaded P = Read(*f, {.Cursor = cursor, .ParamsOnly = true});
    EXPECT_FALSE(P.Aborting);
    EXPECT_EQ(P.Params->Height(), 16777248);
  }
  EXPECT_TRUE(Read(claim(1, 4096, 4096, 32, 1024)).Aborting);
  EXPECT_EQ(Read(claim(1, 4096, 4096, 32, 1024)).Bitmap->Width(), 0);
  EXPECT_EQ(Read(claim(1, 1024, 1024, 4, 4096)).Bitmap->Width(), 0);

  // Real entries of the largest size load, at every depth, and one cut
  // short by a few rows keeps what it has.
  for (const uint16_t bits : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    Dib d{.Width = 256, .Height = 256, .Bits = bits};
    if (bits == 1) d.Palette = {kBlack, kWhite};
    if (bits == 4 || bits == 8)
      for (int i = 0; i < (1 << bits); ++i) d.Palette.push_back(Pattern(i, 1));
    d.Pixel = [&](int32_t x, int32_t y) {
      return bits <= 8 ? static_cast<uint32_t>(x + y) % (1u << bits) : PatternValue(x, y) | 0xFF000000u;
    };
    Entry e = EntryOf(d);
    e.Width = e.Height = 0;
    const Bytes f = Directory(1, {e});
    const Loaded L = Read(f);
    ASSERT_FALSE(L.Aborting);
    ASSERT_EQ(L.Bitmap->Width(), 256);
    // The index at (254, 3) is 257 modulo the palette size, which is 1 at 1, 4 and 8 bits alike:
    // white in the two-colour palette and Pattern(1, 1) in the larger ones. At 24 and 32 bits the
    // pixel holds its own pattern colour.
    const TRGB expected = bits == 1 ? kWhite : bits <= 8 ? Pattern(1, 1) : Pattern(254, 3);
    EXPECT_EQ(L.Bitmap->GetPixels(254, 3), expected);
    // A width of 256 fills its rows without padding at each of these depths, so the lengths are
    // plain products. The cut below removes the mask and the last three stored rows, which are the
    // picture's top rows: y = 3 is still whole and y = 2 is missing.
    const size_t rowLen = static_cast<size_t>(256 * bits / 8), maskLen = 32 * 256;
    const Loaded C = Read(CutAt(f, f.size() - maskLen - 3 * rowLen));
    EXPECT_TRUE(C.Aborting);
    ASSERT_EQ(C.Bitmap->Height(), 256);
    EXPECT_EQ(C.Bitmap->GetPixels(254, 3), expected);
    EXPECT_EQ(C.Bitmap->GetPixels(254, 2), kBlack);
    // Cut to a third it still shows its rows.
    const Loaded T = Read(CutAt(f, f.size() - maskLen - 170 * rowLen));
    // 86 of the 256 colour rows are left, image rows 170 to 255, so the bottom right pixel must
    // match that of the whole load.
    EXPECT_TRUE(T.Aborting);
    ASSERT_EQ(T.Bitmap->Height(), 256);
    EXPECT_EQ(T.Bitmap->GetPixels(255, 255), L.Bitmap->GetPixels(255, 255));
  }
}

// Every pixel and alpha value of a load, to compare two loads.
Bytes Snapshot(const Loaded& L) {
  Bytes s;
  const TBLBitmap& b = *L.Bitmap;
  const bool alpha = L.Bitmap->HasAlphaChannel(false);
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = L.Bitmap->GetPixels(x, y);
      // Five bytes per pixel in both cases: a bitmap without an alpha channel contributes a 1, so
      // the snapshots of two loads of equal size have equal length and compare pixel by pixel.
      s.insert(s.end(), {c.r, c.g, c.b, L.Alpha(x, y), alpha ? L.Bitmap->GetAlpha(x, y) : uint8_t{1}});
    }
  return s;
}

// Unwritten pixels of new bitmaps take Value while it lives.
struct UnwrittenFill {
  // The fill is a global setting, so it reaches bitmaps created deep inside the reader. Tying it
  // to an object makes sure it is set to -1 again when the scope ends, also if the load raises.
  explicit UnwrittenFill(int32_t Value) { SetUnwrittenPixelFill(Value); }
  ~UnwrittenFill() { SetUnwrittenPixelFill(-1); }
};

// Loads each file twice, with fresh bitmaps filled once with 0x00 and once with 0xFF. A pixel the
// reader allocated but did not write would differ between the two, so equal snapshots show that
// the result depends on the file alone. Whole files, cut files and palettes that are too short are
// covered, each in ordinary and native reads.
TEST_F(Ico, NoLoadHandsBackPixelsItDidNotWrite) {
  std::string log;
  struct Fixture {
    std::string name;
    Bytes file;
    int32_t entries;
    bool cursor, cut;
  };
  std::vector<Fixture> fixtures;
  for (int32_t bits : {1, 4, 8, 24, 32}) {
    const std::string src = "f" + std::to_string(bits) + ".png", b = " -b " + std::to_string(bits) + " ";
    ASSERT_TRUE(MakeSource(dir, bits, 21, 6, src, &log)) << log;
    ASSERT_TRUE(dir.Run("/usr/bin/icotool -c" + b + "-o f.ico " + src + " && /usr/bin/icotool -c --cursor" + b +
                            "-o f.cur " + src,
                        &log))
        << log;
    for (const bool cursor : {false, true}) {
      const Bytes f = dir.Read(cursor ? "f.cur" : "f.ico");
      const Layout l = LayoutOf(f);
      const std::string name = std::to_string(bits) + (cursor ? " bits, cursor" : " bits, icon");
      fixtures.push_back({name, f, 1, cursor, false});
      // Keeps two whole colour rows and one byte of the third; the fixture after it keeps the
      // colours and one whole mask row.
      fixtures.push_back({name + " cut in its colour rows", CutAt(f, l.ColourStart + l.RowLen * 2 + 1), 1, cursor, true});
      fixtures.push_back({name + " cut in its AND mask", CutAt(f, l.ColourEnd() + l.MaskRowLen), 1, cursor, true});
    }
  }
  ASSERT_TRUE(MakeSource(dir, 8, 16, 16, "a.png", &log)) << log;
  ASSERT_TRUE(MakeSource(dir, 32, 40, 40, "b.png", &log)) << log;
  ASSERT_TRUE(dir.Run("/usr/bin/icotool -c -o mixed.ico -b 8 a.png -r b.png && "
                      "/usr/bin/convert b.png -define icon:auto-resize=256,32 im.ico",
                      &log))
      << log;
  const Bytes mixed = dir.Read("mixed.ico");
  fixtures.push_back({"icotool PNG and DIB", mixed, 2, false, false});
  fixtures.push_back({"ImageMagick PNG and DIB", dir.Read("im.ico"), 2, false, false});
  fixtures.push_back({"PNG entry cut", CutAt(mixed, mixed.size() - 40), 2, false, true});
  Dib shortPalette{.Width = 7, .Height = 3, .Bits = 8, .Palette = {kRed, kGreen, kBlue}, .ColorsUsed = 3};
  // The products modulo 5 give indices 0 to 4 over a palette of three colours, so 3 and 4 have no
  // entry and the reader has to choose a fixed colour for them.
  shortPalette.Pixel = [](int32_t x, int32_t y) { return static_cast<uint32_t>(x * y) % 5; };
  fixtures.push_back({"short palette, indices beyond it", Directory(1, {EntryOf(shortPalette)}), 1, false, false});

  for (const Fixture& fx : fixtures)
    for (int32_t i = 0; i < fx.entries; ++i)
      for (const bool native : {false, true}) {
        SCOPED_TRACE(fx.name + " entry " + std::to_string(i) + (native ? " native" : ""));
        // The cut PNG entry is the last one; the DIB entry before it is whole.
        const bool cut = fx.cut && (fx.entries == 1 || i == fx.entries - 1);
        Loaded loads[2];
        for (int32_t n = 0; n < 2; ++n) {
          // Declared inside the loop body, so that the first fill has ended before the second load
          // begins.
          UnwrittenFill fill(n == 0 ? 0x00 : 0xFF);
          loads[n] = Read(fx.file, {.Index = i, .Cursor = fx.cursor, .Native = native});
        }
        EXPECT_EQ(loads[0].Aborting, cut);
        EXPECT_EQ(loads[1].Aborting, cut);
        ASSERT_EQ(loads[0].Bitmap->Width(), loads[1].Bitmap->Width());
        ASSERT_EQ(loads[0].Bitmap->Height(), loads[1].Bitmap->Height());
        if (!cut) {
          ASSERT_GT(loads[0].Bitmap->Width(), 0);
        }
        // Pixels of a cut file come back too, for a viewer to show. (What
        // the PNG reader keeps of a cut file is its own affair.)
        if (loads[0].Bitmap->Width() > 0 && !(cut && fx.name == "PNG entry cut")) {
          EXPECT_EQ(Snapshot(loads[0]), Snapshot(loads[1]));
        }
      }
}

// ---- Writing

Bytes WriteIco(TBLBitmap& Bitmap, TIOParams& Params, const std::vector<int32_t>& Bits,
               const std::vector<TIOICOSize>& Sizes, int64_t Prefix = 0, bool* Aborting = nullptr,
               const TBLProgressEvent& OnProgress = {}) {
  // Writes behind Prefix bytes of junk and returns the icon without them. The directory offsets in
  // the result are thus right only if the writer counts them from where it started.
  vcl::TMemoryStream stream;
  const Bytes junk(static_cast<size_t>(Prefix), 0x5A);
  if (Prefix > 0) stream.WriteBuffer(junk.data(), Prefix);
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  // Set after the initialisation, which prepares the whole record and could otherwise overwrite
  // the callback.
  progress.OnProgress = OnProgress;
  WriteICOStream(stream, &Bitmap, Params, Bits, Sizes, progress);
  if (Aborting != nullptr) *Aborting = aborting;
  // The writer has to leave the stream at its end, whatever seeking it did meanwhile, so that data
  // written afterwards does not land inside the icon.
  EXPECT_EQ(stream.Position(), stream.Size());
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return Bytes(p + Prefix, p + stream.Size());
}

// A picture of few colours (Colors of them, 0 for many), with alpha that
// is 0 in the top-left corner and graded along the bottom row.
std::unique_ptr<TBLBitmap> SourcePicture(int32_t W, int32_t H, int32_t Colors, bool Alpha) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // The colour number walks along the rows with an offset of 3 per line. Because 9 and 256
      // share no factor, the green value 255 - 9 * i differs for each of up to 256 numbers, so 200
      // colours really are 200.
      const int32_t i = Colors > 0 ? (x + 3 * y) % Colors : 0;
      b->SetPixels_bl24RGB(x, y, Colors > 0 ? TRGB{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9), 40}
                                            : Pattern(x, y));
      // The top-left 2 x 2 pixels are transparent, the bottom row has alpha from 100 upwards, and
      // the rest is opaque. That gives the writer both a hard edge and partial alpha to deal with.
      if (Alpha) b->SetAlpha(x, y, x < 2 && y < 2 ? 0 : y == H - 1 ? static_cast<uint8_t>(100 + x) : 255);
    }
  return b;
}

std::string IcotoolList(const TempFolder& Dir, const std::string& Name) {
  std::string log;
  EXPECT_TRUE(Dir.Run("/usr/bin/icotool -l " + Name, &log)) << log;
  return log;
}

TEST_F(Ico, WrittenDepthsReadBackInPillowAndIcotool) {
  struct Case {
    int32_t bits, colors;
    bool alpha;
    const char* listed;  // icotool's bit depth and palette size
  } cases[] = {
      {1, 0, false, "--bit-depth=1 --palette-size=2"},  {4, 12, true, "--bit-depth=4 --palette-size=16"},
      {8, 200, true, "--bit-depth=8 --palette-size=256"}, {24, 0, true, "--bit-depth=24 --palette-size=0"},
      {32, 0, true, "--bit-depth=32 --palette-size=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    std::unique_ptr<TBLBitmap> src = SourcePicture(21, 9, c.colors, c.alpha);
    if (c.bits == 1) {
      // The format is changed before the pixels of row 4 are set, so that the known black and
      // white pattern goes straight into the 1-bit bitmap and does not depend on the conversion.
      src->SetPixelFormat(bl1g);
      for (int32_t x = 0; x < 21; ++x) src->SetPixels(x, 4, x % 3 ? kWhite : kBlack);
    }
    TIOParams params;
    params.SetDpi(150);
    const Bytes f = WriteIco(*src, params, {c.bits}, {{21, 9}});
    const std::string name = "w" + std::to_string(c.bits) + ".ico";
    dir.Write(name, f);
    EXPECT_NE(IcotoolList(dir, name).find(std::string("--width=21 --height=9 ") + c.listed), std::string::npos)
        << IcotoolList(dir, name);
    // The directory: a colour count for the palette depths, planes and bit
    // count for the others.
    EXPECT_EQ(f[8], c.bits == 1 ? 2 : c.bits == 4 ? 16 : c.bits == 8 ? 255 : 0);
    // The writer stores either a colour count or a bit count. For palette depths this field is 0
    // and readers must get the depth from the entry's header.
    EXPECT_EQ(bmptest::Get16(f, 12), c.bits <= 8 ? 0 : c.bits);
    EXPECT_EQ(bmptest::Get32(f, 18), 22u);

    Rgba oracle;
    std::string log;
    ASSERT_TRUE(PillowEntry(dir, name, 21, 9, oracle, &log)) << log;
    for (int32_t y = 0; y < 9; ++y)
      for (int32_t x = 0; x < 21; ++x) {
        const uint8_t a = c.alpha ? src->GetAlpha(x, y) : 255;
        // Below 32 bits only fully opaque pixels stay visible. The bottom row with its alpha from
        // 100 to 120 therefore turns transparent as a whole, while at 32 bits it keeps its values.
        const uint8_t want = c.bits == 32 ? a : a == 255 ? 255 : 0;
        ASSERT_EQ(oracle.Alpha(x, y), want) << x << "," << y;
        if (want != 0) {
          ASSERT_EQ(oracle.Color(x, y), src->GetPixels(x, y)) << x << "," << y;
        } else if (c.bits == 4 || c.bits == 8) {
          ASSERT_EQ(oracle.Color(x, y), kBlack) << x << "," << y;  // the reserved entry
        }
      }

    // ImageMagick decodes the same picture.
    ASSERT_TRUE(dir.Run("/usr/bin/convert " + name + " -depth 8 rgba:" + name + ".im", &log)) << log;
    const Bytes im = dir.Read(name + ".im");
    ASSERT_EQ(im.size(), oracle.Data.size());
    for (size_t i = 0; i < im.size(); i += 4) {
      ASSERT_EQ(im[i + 3], oracle.Data[i + 3]) << i / 4;
      // The colour of a hidden pixel is left open, as the two decoders need not agree on it.
      if (im[i + 3] != 0) {
        ASSERT_TRUE(std::equal(im.begin() + i, im.begin() + i + 3, oracle.Data.begin() + i)) << i / 4;
      }
    }

    // And our own reader gives the resolution back.
    const Loaded L = Read(f);
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Params->DpiX(), 150);
    EXPECT_EQ(L.Params->BitsPerSample(), c.bits > 8 ? 8 : c.bits);
  }
}

TEST_F(Ico, SeveralSizesAndPngEntriesAtAnyStreamPosition) {
  std::unique_ptr<TBLBitmap> src = SourcePicture(48, 48, 0, true);
  const std::vector<TIOICOSize> sizes = {{16, 16}, {32, 32}, {48, 48}, {256, 256}};
  for (const bool png : {false, true}) {
    SCOPED_TRACE(png);
    TIOParams params;
    params.SetICO_Format(png ? blifPNG : blifICO);
    const Bytes f = WriteIco(*src, params, {32, 32, 32, 32}, sizes, 7);
    const std::string name = png ? "png.ico" : "dib.ico";
    dir.Write(name, f);
    const std::string list = IcotoolList(dir, name);
    for (const TIOICOSize& s : sizes)
      EXPECT_NE(list.find("--width=" + std::to_string(s.cx) + " --height=" + std::to_string(s.cy) + " --bit-depth=32"),
                std::string::npos)
          << list;
    // The 256 entry: size bytes 0, planes 1, 32 bits.
    const size_t e = 6 + 3 * 16;
    EXPECT_EQ(f[e], 0);
    EXPECT_EQ(f[e + 1], 0);
    EXPECT_EQ(bmptest::Get16(f, e + 4), 1);
    EXPECT_EQ(bmptest::Get16(f, e + 6), 32);
    if (png) {
      // The second byte of the PNG signature is the letter P, so the directory's offset must lead
      // to a PNG stream and not to a DIB header.
      EXPECT_EQ(f[bmptest::Get32(f, e + 12) + 1], 'P');
    }

    std::string log;
    const std::string sizesOf =
        " -c 'import sys; from PIL import Image; print(sorted(Image.open(sys.argv[1]).info[\"sizes\"]))' ";
    ASSERT_TRUE(dir.Run(std::string(kPython) + sizesOf + name, &log)) << log;
    EXPECT_NE(log.find("[(16, 16), (32, 32), (48, 48), (256, 256)]"), std::string::npos) << log;

    // The entry at the source's size holds the source's pixels.
    const Loaded L = Read(f, {.Index = 2, .Prefix = 3});
    ASSERT_FALSE(L.Aborting);
    EXPECT_EQ(L.Params->ICO_Format(), png ? blifPNG : blifICO);
    EXPECT_EQ(L.Params->ImageCount(), 4);
    for (int32_t y = 0; y < 48; y += 5)
      for (int32_t x = 0; x < 48; x += 3) {
        ASSERT_EQ(L.Bitmap->GetPixels(x, y), src->GetPixels(x, y));
        // The two kinds of entry deliver their alpha in different places: a PNG entry in the
        // bitmap, a DIB entry in the returned mask.
        const uint8_t a = png ? L.Bitmap->GetAlpha(x, y) : L.Alpha(x, y);
        ASSERT_EQ(a, src->GetAlpha(x, y)) << x << "," << y;
      }
    const Loaded big = Read(f, {.Index = 3});
    ASSERT_FALSE(big.Aborting);
    EXPECT_EQ(big.Bitmap->Width(), 256);
  }
  // The source is left as it was.
  EXPECT_TRUE(src->HasAlphaChannel(false));
  EXPECT_EQ(src->Width(), 48);
}

TEST_F(Ico, EntriesAreMadeFromTheSourceWhateverItsFormat) {
  // A colour picture of black and white at 1 bit, a 1-bit picture at 32
  // and 24 bits, and a side above 256, scaled into 256 x 256 with its
  // proportions kept.
  std::unique_ptr<TBLBitmap> colour = SourcePicture(10, 6, 0, false);
  std::unique_ptr<TBLBitmap> bits = SourcePicture(10, 6, 0, false);
  bits->SetPixelFormat(bl1g);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      const TRGB c = (x + y) % 3 ? kWhite : kBlack;
      colour->SetPixels(x, y, c);
      bits->SetPixels(x, y, c);
    }
  TIOParams params;
  const Bytes fromColour = WriteIco(*colour, params, {1}, {{10, 6}});
  TIOParams params2;
  const Bytes fromBits = WriteIco(*bits, params2, {32, 24}, {{10, 6}, {10, 6}});
  for (const auto& [file, index] : {std::pair{&fromColour, 0}, std::pair{&fromBits, 0}, std::pair{&fromBits, 1}}) {
    const Loaded L = Read(*file, {.Index = index});
    ASSERT_FALSE(L.Aborting);
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(L.Bitmap->GetPixels(x, y), colour->GetPixels(x, y)) << x << "," << y;
  }
  // Byte 12 is the bit count of the first record. The requested depths must be kept in their
  // order, 32 before 24.
  EXPECT_EQ(bmptest::Get16(fromBits, 6 + 6), 32);

  TIOParams params3;
  const Bytes large = WriteIco(*colour, params3, {24}, {{300, 257}});
  // The longer side of 300 is brought down to 256, which the byte stores as 0. The other side
  // follows in proportion: 257 * 256 / 300 is 219.3, stored as 219.
  EXPECT_EQ(large[6], 0);
  EXPECT_EQ(large[7], 219);
  const Loaded L = Read(large);
  ASSERT_FALSE(L.Aborting);
  EXPECT_EQ(L.Bitmap->Width(), 256);
  EXPECT_EQ(L.Bitmap->Height(), 219);
}

TEST_F(Ico, AnAbortStopsTheEntriesAndTheDirectoryHoldsWhatWasWritten) {
  std::unique_ptr<TBLBitmap> src = SourcePicture(8, 8, 0, false);
  TIOParams params;
  bool* flag = nullptr;
  bool aborting = false;
  int32_t calls = 0;
  vcl::TMemoryStream stream;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  flag = &aborting;
  progress.OnProgress = [&](vcl::TObject*, int32_t) {
    // Raises the flag at the second progress call, by which time one entry is complete. The checks
    // below expect the directory to count that one and not the three that were asked for, and its
    // offset to lead to readable data.
    if (++calls == 2) *flag = true;
  };
  WriteICOStream(stream, src.get(), params, {24, 24, 24}, {{8, 8}, {16, 16}, {4, 4}}, progress);
  EXPECT_TRUE(aborting);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  const Bytes f(p, p + stream.Size());
  EXPECT_EQ(bmptest::Get16(f, 4), 1);
  const Loaded L = Read(f);
  ASSERT_FALSE(L.Aborting);
  EXPECT_EQ(L.Bitmap->GetPixels(3, 3), Pattern(3, 3));
}

using RefusingStream = codectest::TLimitedStream;

TEST_F(Ico, AWriteTheStreamRefusesFailsTheSaveWithoutRaising) {
  std::unique_ptr<TBLBitmap> src = SourcePicture(32, 32, 0, true);
  const std::vector<TIOICOSize> sizes = {{32, 32}, {16, 16}};
  for (const bool png : {false, true}) {
    SCOPED_TRACE(png);
    TIOParams params;
    params.SetICO_Format(png ? blifPNG : blifICO);
    const Bytes whole = WriteIco(*src, params, {32, 8}, sizes);
    // The data offsets of the two records, at bytes 18 and 34, taken from an unhindered write.
    // They place the limits inside particular parts of the file, and the length of the same write
    // tells which limit is just enough.
    const size_t first = bmptest::Get32(whole, 6 + 12), second = bmptest::Get32(whole, 6 + 16 + 12);
    // In the directory, in each entry's header and rows, and one byte
    // short of the end.
    for (const size_t limit : {size_t{0}, size_t{3}, size_t{30}, first + 10, first + 600, second + 2,
                               (second + whole.size()) / 2, whole.size() - 1, whole.size()}) {
      SCOPED_TRACE(limit);
      RefusingStream stream(static_cast<int64_t>(limit));
      bool aborting = false;
      TProgressRec progress;
      InitSilentProgressRec(aborting, true, progress);
      TIOParams p;
      p.SetICO_Format(params.ICO_Format());
      EXPECT_NO_THROW(WriteICOStream(stream, src.get(), p, {32, 8}, sizes, progress));
      // A stream that takes exactly the whole file must succeed, and one byte less must count as a
      // failure; a writer that ignored a short last write would be caught by the pair.
      EXPECT_EQ(aborting, limit < whole.size());
    }
  }

  // Through the I/O component: to a stream, and to a file that cannot grow
  // past a few kilobytes, whose earlier content stays whole.
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(src.get());
  io->Params().ICO_Sizes()[0] = TIOICOSize{32, 32};
  io->Params().ICO_BitCount()[0] = 32;
  RefusingStream stream(100);
  EXPECT_NO_THROW(io->SaveToStream(stream, 6));
  EXPECT_TRUE(io->Aborting());

  const Bytes old = {'o', 'l', 'd'};
  dir.Write("s.ico", old);
  // At 32 bits the colour rows alone take 128 * 128 * 4 = 65,536 bytes, far above the 4096 allowed
  // below.
  io->Params().ICO_Sizes()[0] = TIOICOSize{128, 128};
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  struct rlimit small = limit;
  // Only the soft limit is lowered, which lets the process raise it again afterwards. It applies
  // to the whole process, so it has to be put back before other files are written.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Going over the limit sends SIGXFSZ, which by default ends the process. With the signal ignored
  // the write returns an error, and that is what the save must handle.
  auto handler = ::signal(SIGXFSZ, SIG_IGN);
  bool raised = false;
  try {
    // Exceptions are caught here so that the handler and the limit are restored in any case; the
    // checks follow once both are back.
    io->SaveToFile(dir.File("s.ico"), 6);
  } catch (...) {
    raised = true;
  }
  ::signal(SIGXFSZ, handler);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FALSE(raised);
  EXPECT_TRUE(io->Aborting());
  // The failed save must leave the three old bytes untouched, not a truncated file under the old
  // name.
  EXPECT_EQ(dir.Read("s.ico"), old);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), std::filesystem::directory_iterator()), 1);
}

TEST_F(Ico, SavedThroughTheIOComponentItReadsBack) {
  std::unique_ptr<TBLBitmap> src = SourcePicture(40, 30, 0, true);
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(src.get());
  // Sizes and bit counts are parallel arrays: slot 0 of both describes the first entry and slot 1
  // the second. The 40 x 30 source has neither size, so both entries are scaled from it, and the
  // read back shows the first one.
  io->Params().ICO_Sizes()[0] = TIOICOSize{32, 32};
  io->Params().ICO_BitCount()[0] = 32;
  io->Params().ICO_Sizes()[1] = TIOICOSize{16, 16};
  io->Params().ICO_BitCount()[1] = 8;
  io->SaveToFile(dir.File("s.ico"), 6);
  ASSERT_FALSE(io->Aborting());
  const std::string list = IcotoolList(dir, "s.ico");
  EXPECT_NE(list.find("--width=32 --height=32 --bit-depth=32"), std::string::npos) << list;
  EXPECT_NE(list.find("--width=16 --height=16 --bit-depth=8"), std::string::npos) << list;
  TBLBitmap back;
  std::unique_ptr<TPelmoraIO> reader = TPelmoraIO::CreateFromBitmap(&back);
  ASSERT_TRUE(reader->LoadFromFile(dir.File("s.ico"), false));
  EXPECT_EQ(back.Width(), 32);
  EXPECT_TRUE(back.HasAlphaChannel(false));
}

// ---- Icon handles

// A section of the given bit count filled by Fill(x, y) (rows top-down).
gdi::HBITMAP Section(int32_t W, int32_t H, uint16_t Bits, const std::function<uint32_t(int32_t, int32_t)>& Fill) {
  std::vector<gdi::RGBQUAD> colors;
  // A 1-bit section needs its colour table, black for 0 and white for 1. The other depths used
  // here have none.
  if (Bits == 1) colors = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  void* bits = nullptr;
  gdi::HBITMAP s = gdi::CreateDIBSection(nullptr, dibtest::Header(W, H, Bits), colors, gdi::DIB_RGB_COLORS, &bits);
  gdi::DIBSECTIONINFO info;
  EXPECT_TRUE(gdi::GetDIBSectionInfo(s, info));
  auto* p = static_cast<uint8_t*>(bits);
  for (int32_t y = 0; y < H; ++y) {
    // The section's memory starts with the bottom row, so image row y lies H - 1 - y rows in. The
    // step is the section's own row length with its padding, not the width times the pixel size.
    // The 1-bit branch ORs its bits in and relies on the memory starting as zeros.
    uint8_t* row = p + info.RowLength * (H - 1 - y);
    for (int32_t x = 0; x < W; ++x) {
      const uint32_t v = Fill(x, y);
      if (Bits == 1)
        row[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8));
      else
        for (int c = 0; c < Bits / 8; ++c) row[x * Bits / 8 + c] = static_cast<uint8_t>(v >> (8 * c));
    }
  }
  return s;
}

using dibtest::MakeIcon;

TEST_F(Ico, IconHandlesBecomeBitmapsWithAlpha) {
  const auto graded = [](int32_t x, int32_t y) {
    return PatternValue(x, y) | (static_cast<uint32_t>(x * 30 + y) << 24);
  };
  const auto andBits = [](int32_t x, int32_t y) { return static_cast<uint32_t>(x == y); };

  struct Case {
    const char* what;
    uint16_t bits;
    int32_t w, h;
  } cases[] = {{"32-bit alpha", 32, 7, 5}, {"24-bit with AND mask", 24, 7, 5}, {"256 wide", 24, 256, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gdi::HICON icon = MakeIcon(Section(c.w, c.h, c.bits, graded), Section(c.w, c.h, 1, andBits));
    ASSERT_NE(icon, nullptr);
    TBLBitmap b;
    // The target begins with a size of its own and an alpha channel that is transparent
    // throughout. The conversion must replace both; alpha left over from before would show in the
    // comparison.
    b.Allocate(2, 2, bl24RGB, 0, 255);
    b.AlphaChannel()->Fill(TRGBA{0, 0, 0, 0});
    ASSERT_TRUE(IconHandleToBitmap(icon, &b, 0));
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    ASSERT_TRUE(b.HasAlphaChannel(false));
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) {
        ASSERT_EQ(b.GetPixels(x, y), Pattern(x, y)) << x << "," << y;
        // As with files, 32-bit alpha overrides the AND mask: at (1, 1) the value is 31 although
        // the mask bit is set. The 24-bit icons have just the mask, which hides the diagonal.
        const uint8_t a = c.bits == 32 ? static_cast<uint8_t>(x * 30 + y) : x == y ? 0 : 255;
        ASSERT_EQ(b.GetAlpha(x, y), a) << x << "," << y;
      }
    gdi::DestroyIcon(icon);
  }

  // Opaque icons give no alpha channel; a bad or missing handle gives False.
  gdi::HICON opaque = MakeIcon(Section(4, 4, 24, PatternValue), Section(4, 4, 1, [](int32_t, int32_t) { return 0u; }));
  TBLBitmap b;
  ASSERT_TRUE(IconHandleToBitmap(opaque, &b, 0));
  EXPECT_FALSE(b.HasAlphaChannel(false));
  // Destroyed on purpose before the last call below, which uses the stale handle as its example of
  // a bad one.
  gdi::DestroyIcon(opaque);
  EXPECT_FALSE(IconHandleToBitmap(nullptr, &b, 0));
  EXPECT_FALSE(IconHandleToBitmap(opaque, &b, 0));

  // The bitmap's assignment from a run-time icon takes this road.
  vcl::TIcon icon;
  icon.SetHandle(MakeIcon(Section(5, 4, 24, PatternValue), Section(5, 4, 1, andBits)));
  TBLBitmap assigned;
  assigned.Assign(&icon);
  ASSERT_EQ(assigned.Width(), 5);
  EXPECT_EQ(assigned.GetPixels(4, 3), Pattern(4, 3));
  EXPECT_EQ(assigned.GetAlpha(2, 2), 0);
  EXPECT_EQ(assigned.GetAlpha(3, 2), 255);
}

}  // namespace
