// HD Photo loads through the library's entries: files that fault jxrlib
// fail the load and leave the program running, and the size a file may
// claim is bounded by what its bytes can carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

const std::string FindingsDir = std::string(BL_TEST_DATA_DIR) + "/../../fuzz/findings/";

class HDPhotoIO : public bltest::RegistryFixture {
protected:
  ScratchFolder dir;
};

// Whether a load failed as loads of the imaging layer do: False, or the
// read error when not even a bitmap was made; the aborting flag set
// either way.
template <class F>
bool LoadFailed(TPelmoraIO& IO, F&& Load) {
  bool loaded = true;
  try {
    loaded = Load();
  } catch (const EBLException& e) {
    EXPECT_STREQ(e.what(), "Read Error");
    loaded = false;
  }
  EXPECT_TRUE(IO.Aborting());
  return !loaded;
}

// Damaged entropy-coded data that made jxrlib fault (wild writes, reads
// past its tables, a division by zero at a reduced size), found by fuzzing
// the codec and the imaging layer: every entry ends with False and the
// aborting flag, and the process lives on.
TEST_F(HDPhotoIO, FilesThatFaultTheDecoderFailTheLoad) {
  for (const char* name : {"jxr/decode_wild_write.jxr", "jxr/entropy_decode_segv.jxr", "jxr/reduced_decode_fpe.jxr",
                           "wic_bridge/crash-16e6d68b32ee087198a2ff4c1b2e6920fde31856",
                           "wic_bridge/crash-2a3231df0742a3be1272aab9f1c7631c2c860515"}) {
    SCOPED_TRACE(name);
    vcl::TMemoryStream stream;
    stream.LoadFromFile(FindingsDir + name);
    ASSERT_GT(stream.Size(), 0);
    const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(stream.Memory()),
                                     static_cast<const uint8_t*>(stream.Memory()) + stream.Size());
    // Under the format's own extension, as a user's file would be.
    dir.Write("damaged.jxr", bytes);
    const std::string path = dir / "damaged.jxr";
    for (int entry = 0; entry < 3; ++entry) {
      SCOPED_TRACE(entry == 0 ? "file" : entry == 1 ? "stream" : "buffer");
      // A half size, so that the reduced decoding is asked for too.
      for (int half = 0; half < 2; ++half) {
        TBLBitmap bitmap;
        auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
        if (half != 0) {
          io->Params().SetJPEG_Scale(ioJPEG_HALF);
        }
        stream.SetPosition(0);
        EXPECT_TRUE(LoadFailed(*io, [&] {
          return entry == 0   ? io->LoadFromFile(path, false)
                 : entry == 1 ? io->LoadFromStream(stream, 0)
                              : io->LoadFromBuffer(bytes.data(), int32_t(bytes.size()), 0);
        }));
      }
    }
  }
}

// A file with straight alpha loads at half size too: 24-bit colour and the
// alpha channel outside native mode, the same bytes as the fourth byte
// native mode keeps.
TEST_F(HDPhotoIO, AlphaFilesLoadAtReducedSize) {
  RunTool("convert -size 61x43 gradient:red-blue -alpha set -channel A -fx '(i*5+j*3)%256/255' +channel "
          "-depth 8 -compress none " + dir.File("alpha.tif"));
  RunTool("JxrEncApp -i " + dir.File("alpha.tif") + " -o " + dir.File("alpha.jxr") + " -q 1 -a 2");
  const std::vector<uint8_t> file = dir.Read("alpha.jxr");
  TBLBitmap split, native;
  for (TBLBitmap* bitmap : {&split, &native}) {
    auto io = TPelmoraIO::CreateFromBitmap(bitmap);
    io->Params().SetNativePixelFormat(bitmap == &native);
    io->Params().SetJPEG_Scale(ioJPEG_HALF);
    ASSERT_TRUE(io->LoadFromBuffer(file.data(), int32_t(file.size()), 0));
    EXPECT_EQ(bitmap->Width(), 31);
    EXPECT_EQ(bitmap->Height(), 22);
    EXPECT_EQ(io->Params().JPEG_Scale_Used(), 2);
  }
  ASSERT_EQ(split.PixelFormat(), bl24RGB);
  ASSERT_EQ(native.PixelFormat(), bl32RGB);
  EXPECT_EQ(native.AlphaLocation(), iaRGBA);
  TBLBitmap* alpha = split.AlphaChannelOpt();
  ASSERT_NE(alpha, nullptr);
  EXPECT_FALSE(alpha->Full());
  for (int32_t y = 0; y < 22; ++y) {
    const auto* p = static_cast<const uint8_t*>(split.GetScanline(y));
    const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    const auto* n = static_cast<const uint8_t*>(native.GetScanline(y));
    for (int32_t x = 0; x < 31; ++x)
      ASSERT_EQ((std::vector<int>{p[x * 3], p[x * 3 + 1], p[x * 3 + 2], a[x]}),
                (std::vector<int>{n[x * 4], n[x * 4 + 1], n[x * 4 + 2], n[x * 4 + 3]}))
          << x << "," << y;
  }
}

// The most an honest file grows: a flat picture at the coarsest step, DC
// only and luminance only, about one bit per 16 x 16 block. Such a file
// of 6144 x 6144 (108 MiB of bitmap from some 18 KB) still loads; the same
// header with its picture data cut away claims that size from a few
// hundred bytes and is refused.
TEST_F(HDPhotoIO, ClaimedSizeMustBeBackedByTheFile) {
  const uint32_t side = 6144;
  std::string header = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  std::vector<uint8_t> pnm(header.begin(), header.end());
  pnm.resize(pnm.size() + size_t(side) * side * 3, 0xC8);
  dir.Write("flat.pnm", pnm);
  pnm = {};
  RunTool("JxrEncApp -i " + dir.File("flat.pnm") + " -o " + dir.File("flat.jxr") + " -c 9 -q 255 -d 0 -s 3");
  const std::vector<uint8_t> flat = dir.Read("flat.jxr");
  ASSERT_GT(flat.size(), 1000u);
  ASSERT_LT(flat.size(), 40000u);
  {
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromBuffer(flat.data(), int32_t(flat.size()), 0));
    EXPECT_EQ(bitmap.Width(), int32_t(side));
    EXPECT_EQ(bitmap.Height(), int32_t(side));
    EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
  }
  // The picture data's byte count (tag 0xBCC1) cut to 64 bytes, and the
  // file after it dropped.
  std::vector<uint8_t> cut = flat;
  const uint32_t ifd = cut[4] | cut[5] << 8 | cut[6] << 16 | uint32_t(cut[7]) << 24;
  const uint32_t count = cut[ifd] | cut[ifd + 1] << 8;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = cut.data() + ifd + 2 + 12 * i;
    const uint32_t tag = e[0] | e[1] << 8;
    if (tag == 0xBCC0) offset = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
    if (tag == 0xBCC1) e[8] = 64, e[9] = 0, e[10] = 0, e[11] = 0;
  }
  ASSERT_GT(offset, 0u);
  ASSERT_LT(offset + 64, flat.size());
  cut.resize(offset + 64);
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  // (jxrlib itself would decode it, reading the missing bytes as zeros.)
  EXPECT_TRUE(LoadFailed(*io, [&] { return io->LoadFromBuffer(cut.data(), int32_t(cut.size()), 0); }));
  EXPECT_LT(int64_t(bitmap.Width()) * bitmap.Height(), int64_t{1} << 20);
}

// A file cut inside its coded planes fails as cut short: jxrlib would read
// the lost bytes as zeros and decode a picture of them. Files jxrlib writes
// give the whole file's size as the alpha plane's byte count; such a file
// whole, or with bytes after it, still loads.
TEST_F(HDPhotoIO, FilesCutInsideTheirPlanesFailAsCutShort) {
  const int32_t w = 40, h = 30;
  for (const bool withAlpha : {false, true}) {
    SCOPED_TRACE(withAlpha ? "with alpha" : "colour only");
    TBLBitmap picture;
    picture.Allocate(w, h, bl24RGB, 0, 255);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        picture.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 8), uint8_t((x * y) % 251)});
    if (withAlpha)
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) picture.AlphaChannel()->SetPixels_bl8(x, y, uint8_t(x * 5 + y * 3));
    {
      auto save = TPelmoraIO::CreateFromBitmap(&picture);
      save->SaveToFile(dir / "p.jxr", iftHDP);
      ASSERT_FALSE(save->Aborting());
    }
    const std::vector<uint8_t> file = dir.Read("p.jxr");
    // The planes' offsets from the first directory.
    const auto le32 = [&](size_t At) {
      return uint32_t(file[At]) | uint32_t(file[At + 1]) << 8 | uint32_t(file[At + 2]) << 16 |
             uint32_t(file[At + 3]) << 24;
    };
    const uint32_t ifd = le32(4);
    uint32_t image = 0, alpha = 0;
    for (uint32_t i = 0; i < uint32_t(file[ifd] | file[ifd + 1] << 8); ++i) {
      const size_t e = ifd + 2 + 12 * i;
      if ((file[e] | file[e + 1] << 8) == 0xBCC0) image = le32(e + 8);
      if ((file[e] | file[e + 1] << 8) == 0xBCC2) alpha = le32(e + 8);
    }
    ASSERT_GT(image, 0u);
    ASSERT_EQ(alpha != 0, withAlpha);
    std::vector<uint8_t> longer = file;
    longer.insert(longer.end(), 100, 0);
    for (const std::vector<uint8_t>* whole : {&file, static_cast<const std::vector<uint8_t>*>(&longer)}) {
      TBLBitmap back;
      auto io = TPelmoraIO::CreateFromBitmap(&back);
      EXPECT_TRUE(io->LoadFromBuffer(whole->data(), int32_t(whole->size()), iftHDP));
      EXPECT_EQ(back.Width(), w);
    }
    std::vector<size_t> cuts = {image + 10, (size_t(image) + file.size()) / 2, file.size() - 1};
    if (withAlpha) cuts.push_back(alpha + 5);
    for (const size_t cut : cuts) {
      SCOPED_TRACE(cut);
      TBLBitmap back;
      auto io = TPelmoraIO::CreateFromBitmap(&back);
      EXPECT_TRUE(LoadFailed(*io, [&] { return io->LoadFromBuffer(file.data(), int32_t(cut), iftHDP); }));
      EXPECT_EQ(int(io->LastFailure().Kind), int(blfkCutShort)) << FailureText(io->LastFailure());
    }
  }
}

}  // namespace
