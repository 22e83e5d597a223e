// Why a load or save failed, as the component's LastFailure tells it:
// the reason decided where the reader gave up (with the codec library's
// own message), the first one of the operation, and only the last
// operation's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/io/varied_picture.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_streams.h"

namespace {

using namespace bl;
using testsupport::ScratchFolder;
using testsupport::TLimitedStream;

using Bytes = std::vector<uint8_t>;

class FailureReasons : public bltest::RegistryFixture {
protected:
  // A 40 x 30 picture of varied pixels, written as Type.
  static Bytes Saved(TIOFileType Type) {
    TBLBitmap bitmap;
    EXPECT_TRUE(bltest::AllocateVaried(bitmap));
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    vcl::TMemoryStream stream;
    io->SaveToStream(stream, Type);
    EXPECT_FALSE(io->Aborting());
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return Bytes(p, p + stream.Size());
  }

  static TBLFailure LoadFails(TPelmoraIO& IO, const Bytes& Data, TIOFileType Type) {
    vcl::TMemoryStream stream;
    stream.Write(Data.data(), static_cast<int64_t>(Data.size()));
    stream.SetPosition(0);
    EXPECT_FALSE(IO.LoadFromStream(stream, Type));
    EXPECT_TRUE(IO.Aborting());
    return IO.LastFailure();
  }

  static Bytes Cut(Bytes Data, size_t Size) {
    Data.resize(Size);
    return Data;
  }

  ScratchFolder dir{"failure-reasons"};
};

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

// S followed by zeros up to Size bytes.
Bytes Padded(const std::string& S, size_t Size) {
  Bytes b = Text(S);
  b.resize(Size, 0);
  return b;
}

// Damaged, cut and unsupported files of the main formats, each failing for
// the reason its reader decided.
TEST_F(FailureReasons, EachReaderSaysWhyItGaveUp) {
  const Bytes bmp = Saved(5), png = Saved(8), jpeg = Saved(3), gif = Saved(2), psd = Saved(24), pcx = Saved(4),
              tga = Saved(11);
  Bytes bmpPlanes = bmp;
  bmpPlanes[26] = 2;  // the info header's plane count
  Bytes bmpDepth = bmp;
  bmpDepth[28] = 7;  // bits per pixel
  Bytes pngCrc = png;
  pngCrc[29] ^= 0xFF;  // IHDR's CRC
  Bytes jpegMarker = jpeg;
  jpegMarker[3] = 0x4F;  // the marker after SOI: one libjpeg does not know
  Bytes psdDepth = psd;
  psdDepth[23] = 5;  // 5 bits per channel: valid in the header, decoded by no one
  Bytes pnm = Text("P6\n30000 30000\n255\n");
  pnm.resize(64, 0x55);

  const struct Case {
    const char* name;
    Bytes bytes;
    TIOFileType type;
    TBLFailureKind kind;
    int64_t offset;       // -2: any
    const char* text;     // part of the text, "" for any
  } cases[] = {
      {"bmp signature", Padded("XX", 62), 5, blfkNotThisFormat, 0, "BM"},
      {"bmp planes", bmpPlanes, 5, blfkDamaged, -2, "plane count 2"},
      {"bmp depth", bmpDepth, 5, blfkNotSupported, -2, "7 bits per pixel"},
      {"bmp cut", Cut(bmp, bmp.size() / 2), 5, blfkCutShort, -2, "pixels"},
      {"png crc", pngCrc, 8, blfkCodecFailed, -2, "libpng: IHDR: CRC error"},
      {"png cut", Cut(png, png.size() / 2), 8, blfkCutShort, -2, ""},
      {"jpeg marker", jpegMarker, 3, blfkCodecFailed, -2, "libjpeg: Unsupported marker type 0x4f"},
      // Cut inside its tables: a file cut inside the scan keeps grey rows.
      {"jpeg cut", Cut(jpeg, 100), 3, blfkCutShort, -2, "libjpeg: "},
      {"jpeg no start", Text("not a JPEG at all, nothing of it"), 3, blfkNotThisFormat, -2, ""},
      {"gif cut", Cut(gif, 20), 2, blfkCutShort, -2, ""},
      {"psd signature", Padded("8BPX", 64), 24, blfkNotThisFormat, 0, "8BPS"},
      {"psd depth", psdDepth, 24, blfkNotSupported, -2, "depth 5"},
      {"pnm too large", pnm, 12, blfkTooLarge, -2, "30000 x 30000 pixels"},
      {"pcx cut", Cut(pcx, 60), 4, blfkCutShort, -2, "header"},
      {"tga cut", Cut(tga, 10), 11, blfkCutShort, -2, "header"},
      {"jpeg 2000", Text("no code stream here, just words"), 14, blfkNotThisFormat, -2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    const TBLFailure failure = LoadFails(*io, c.bytes, c.type);
    EXPECT_EQ(failure.Kind, c.kind) << FailureText(failure);
    if (c.offset != -2) {
      EXPECT_EQ(failure.Offset, c.offset) << FailureText(failure);
    }
    EXPECT_NE(failure.Text.find(c.text), std::string::npos) << FailureText(failure);
  }
}

// The first reason stays; a new operation starts without the old one; a
// load that succeeds has none; a refused file of no known format says so.
TEST_F(FailureReasons, TheReasonIsTheLastOperationsFirst) {
  const Bytes bmp = Saved(5);
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);

  EXPECT_EQ(LoadFails(*io, Cut(bmp, bmp.size() / 2), 5).Kind, blfkCutShort);

  vcl::TMemoryStream whole;
  whole.Write(bmp.data(), static_cast<int64_t>(bmp.size()));
  whole.SetPosition(0);
  ASSERT_TRUE(io->LoadFromStream(whole, 5));
  EXPECT_EQ(io->LastFailure().Kind, blfkNone);

  EXPECT_EQ(LoadFails(*io, Padded("XX", 62), 5).Kind, blfkNotThisFormat);
  // A failed load of another kind after it: its own reason, not the old one.
  Bytes planes = bmp;
  planes[26] = 3;
  EXPECT_EQ(LoadFails(*io, planes, 5).Text, "plane count 3");

  dir.Write("notes.png", Text("Some notes, not a picture.\n"));
  dir.Write("notes.xyz", Text("Some notes, not a picture.\n"));
  EXPECT_FALSE(io->LoadFromFile(dir / "notes.xyz", true));
  EXPECT_EQ(io->LastFailure().Kind, blfkNotThisFormat) << FailureText(io->LastFailure());
  EXPECT_FALSE(io->LoadFromFile(dir / "notes.png", true));
  EXPECT_NE(io->LastFailure().Kind, blfkNone);

  // Stopped by the program's progress handler: the JPEG reader then finds
  // its rows short, which does not replace the first reason.
  io->SetOnProgress([&](vcl::TObject*, int32_t Percent) {
    if (Percent > 0) io->SetAborting(true);
  });
  const Bytes jpeg = Saved(3);
  EXPECT_EQ(LoadFails(*io, jpeg, 3).Kind, blfkCancelled) << FailureText(io->LastFailure());
}

// A save onto a stream that takes nothing more, and a save of a type no
// writer here writes, say so.
TEST_F(FailureReasons, FailedSavesSayWhy) {
  TBLBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(40, 30, bl24RGB, 0, 255));
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (TIOFileType type : {5, 8}) {
    SCOPED_TRACE(type);
    TLimitedStream full(16);
    io->SaveToStream(full, type);
    ASSERT_TRUE(io->Aborting());
    EXPECT_EQ(io->LastFailure().Kind, blfkIOError) << FailureText(io->LastFailure());
  }
  io->SaveToFile(dir / "drawing.xyz", 25);
  ASSERT_TRUE(io->Aborting());
  EXPECT_EQ(io->LastFailure().Kind, blfkNotSupported) << FailureText(io->LastFailure());
}

}  // namespace
