// Multi-image loads of many frames: the reading grows with the number of
// frames, not with its square, the TIFF chain keeps its rules, and what one
// load may store is bounded by the settings' budget.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/codecs/tiff.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_mio.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/formats/tiff_builder.h"
#include "tests/support/dicom_builder.h"

namespace {

using namespace bl;

// A file in memory that counts the bytes a load reads from it.
class CountingStream : public vcl::TStream {
public:
  explicit CountingStream(std::string Bytes) : fData(std::move(Bytes)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t size = static_cast<int64_t>(fData.size());
    if (Count <= 0 || fPosition >= size) return 0;
    const int64_t n = std::min(Count, size - fPosition);
    std::memcpy(Buffer, fData.data() + fPosition, static_cast<size_t>(n));
    fPosition += n;
    bytesRead += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw vcl::EStreamError("read-only"); }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    const int64_t target = Origin == vcl::soBeginning ? Offset
                           : Origin == vcl::soCurrent ? fPosition + Offset
                                                      : static_cast<int64_t>(fData.size()) + Offset;
    if (target < 0) return -1;
    fPosition = target;
    return fPosition;
  }
  int64_t Size() override { return static_cast<int64_t>(fData.size()); }
  int64_t bytesRead = 0;

private:
  std::string fData;
  int64_t fPosition = 0;
};

void Put16(std::string& S, uint32_t V) {
  S += static_cast<char>(V & 255);
  S += static_cast<char>((V >> 8) & 255);
}
void Put32(std::string& S, uint32_t V) {
  Put16(S, V & 0xFFFF);
  Put16(S, V >> 16);
}
void Set32(std::string& S, size_t At, uint32_t V) {
  for (int k = 0; k < 4; ++k) S[At + static_cast<size_t>(k)] = static_cast<char>((V >> (8 * k)) & 255);
}

// A little-endian TIFF of 1 x 1 grey pages, page i of grey value i & 255.
// Each page's link goes to Links[i] (a page index; -1 ends the chain, -2
// points at an empty directory that links on to page i + 1).
std::string GreyPages(int32_t Pages, const std::function<int32_t(int32_t)>& Link = nullptr) {
  std::string s = "II*";
  s += '\0';
  Put32(s, 8);
  constexpr uint32_t kPageBytes = 2 + 8 * 12 + 4 + 2;  // directory, link, one pixel padded
  auto pageAt = [&](int32_t i) { return 8 + static_cast<uint32_t>(i) * kPageBytes; };
  std::vector<size_t> emptyLinks;  // empty directories to place, with the page they lead to
  std::vector<int32_t> emptyTargets;
  for (int32_t i = 0; i < Pages; ++i) {
    const uint32_t at = pageAt(i), pixel = at + kPageBytes - 2;
    Put16(s, 8);
    const uint32_t tags[8][3] = {{256, 3, 1}, {257, 3, 1}, {258, 3, 8},    {259, 3, 1},
                                 {262, 3, 1}, {273, 4, pixel}, {278, 3, 1}, {279, 4, 1}};
    for (const auto& t : tags) {
      Put16(s, t[0]);
      Put16(s, t[1]);
      Put32(s, 1);
      Put32(s, t[2]);
    }
    const int32_t next = Link ? Link(i) : (i + 1 < Pages ? i + 1 : -1);
    if (next == -2) {
      emptyLinks.push_back(s.size());
      emptyTargets.push_back(i + 1);
    }
    Put32(s, next >= 0 ? pageAt(next) : 0);
    s += static_cast<char>(i & 255);
    s += '\0';
  }
  for (size_t k = 0; k < emptyLinks.size(); ++k) {
    // An empty directory: no entries, then the link on.
    Set32(s, emptyLinks[k], static_cast<uint32_t>(s.size()));
    Put16(s, 0);
    Put32(s, emptyTargets[k] < Pages ? pageAt(emptyTargets[k]) : 0);
  }
  return s;
}

// A GIF89a of Frames frames of 1 x 1 (index 1, white) on a Width x Height
// screen, each placed one column further and shown 0.1 s.
std::string WhiteDots(int32_t Frames, uint16_t Width, uint16_t Height) {
  std::string s = "GIF89a";
  Put16(s, Width);
  Put16(s, Height);
  s += std::string("\x80\x00\x00", 3);
  s += std::string("\x00\x00\x00\xff\xff\xff", 6);
  for (int32_t i = 0; i < Frames; ++i) {
    s += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
    s += '\x2c';
    Put16(s, static_cast<uint32_t>(i % Width));
    Put16(s, 0);
    Put16(s, 1);
    Put16(s, 1);
    s += '\0';
    // Code size 2: clear, index 1, end of information.
    s += std::string("\x02\x02\x4c\x01\x00", 5);
  }
  s += '\x3b';
  return s;
}

// An icon (Type 1) or cursor (Type 2) of Entries 1 x 1 one-bit entries:
// entry i is white when i is odd.
std::string DotIcons(int32_t Entries, uint32_t Type = 1) {
  std::string s;
  Put16(s, 0);
  Put16(s, Type);
  Put16(s, static_cast<uint32_t>(Entries));
  constexpr uint32_t kData = 40 + 8 + 4 + 4;
  const uint32_t base = 6 + 16 * static_cast<uint32_t>(Entries);
  for (int32_t i = 0; i < Entries; ++i) {
    s += std::string("\x01\x01\x02\x00", 4);
    Put16(s, 1);
    Put16(s, 1);
    Put32(s, kData);
    Put32(s, base + static_cast<uint32_t>(i) * kData);
  }
  for (int32_t i = 0; i < Entries; ++i) {
    const uint32_t header[] = {40, 1, 2};
    for (uint32_t v : header) Put32(s, v);
    Put16(s, 1);
    Put16(s, 1);
    for (int k = 0; k < 4; ++k) Put32(s, 0);
    Put32(s, 2);
    Put32(s, 0);
    s += std::string("\x00\x00\x00\x00\xff\xff\xff\x00", 8);
    s += static_cast<char>(i % 2 == 1 ? 0x80 : 0);
    s += std::string(7, '\0');
  }
  return s;
}

// A DICOM file of Frames frames of 1 x 1 8-bit grey.
std::string DotFrames(int32_t Frames) {
  dcmbuild::TWriter w;
  w.Preamble().Meta(dcmbuild::kExplicitLE);
  const std::string count = std::to_string(Frames);
  w.Image({.Rows = 1, .Columns = 1, .BitsAllocated = 8, .NumberOfFrames = count.c_str()});
  dcmbuild::TBytes samples(static_cast<size_t>(Frames));
  for (int32_t i = 0; i < Frames; ++i) samples[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  w.PixelData(samples);
  return std::string(w.Data.begin(), w.Data.end());
}

// A PDF of Pages blank pages of Side x Side points.
std::string BlankPages(int32_t Pages, int32_t Side) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int32_t i = 0; i < Pages; ++i) kids += std::to_string(4 + i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(Pages) + " >>");
  objects.push_back("<< /Length 0 >>\nstream\n\nendstream");
  for (int32_t i = 0; i < Pages; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(Side) + " " +
                      std::to_string(Side) + "] /Contents 3 0 R >>");
  std::string s = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t k = 0; k < objects.size(); ++k) {
    offsets.push_back(s.size());
    s += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const size_t xref = s.size();
  s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    std::string n = std::to_string(o);
    s += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return s;
}

class MultiImageScale : public testing::Test {
protected:
  void SetUp() override {
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    CreateGlobalSettings();
    ResetImagingServices();
    RegisterInternalFileFormats();
    BLGlobalSettings()->PdfViewerDefaults()->DPI = 72;
  }
  void TearDown() override {
    FreeFileFormatRegistry();
    ResetImagingServices();
    FreeGlobalSettings();
  }
};

TRGB Pixel(TBLCustomMultiBitmap& C, int32_t Idx) {
  TBLBitmap b;
  C.CopyToBLBitmap(Idx, b);
  b.SetPixelFormat(bl24RGB);
  return b.GetPixels_bl24RGB(0, 0);
}

// Four times the frames read about four times the bytes: every frame is
// read where the walk stands, not by walking the file from its start.
TEST_F(MultiImageScale, LoadsReadInProportionToTheFrames) {
  struct Case {
    const char* name;
    std::function<std::string(int32_t)> make;
    bool (TPelmoraMIO::*load)(vcl::TStream&);
    int32_t frames;  // the larger file's; the smaller has a quarter
  };
  const Case cases[] = {
      {"TIFF pages", [](int32_t n) { return GreyPages(n); }, &TPelmoraMIO::LoadFromStreamTIFF, 4000},
      {"GIF frames", [](int32_t n) { return WhiteDots(n, 64, 8); }, &TPelmoraMIO::LoadFromStreamGIF, 4000},
      {"icon entries", [](int32_t n) { return DotIcons(n); }, &TPelmoraMIO::LoadFromStreamICO, 8000},
      {"cursor entries", [](int32_t n) { return DotIcons(n, 2); }, &TPelmoraMIO::LoadFromStreamCUR, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t read[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int32_t n = k == 0 ? c.frames / 4 : c.frames;
      CountingStream file(c.make(n));
      TPelmoraMIO mio;
      ASSERT_TRUE((mio.*c.load)(file));
      TBLCustomMultiBitmap& C = *mio.BLMBitmap();
      ASSERT_EQ(C.Count(), n);
      EXPECT_EQ(C.Params(n - 1)->ImageIndex(), n - 1);
      EXPECT_EQ(C.Params(n - 1)->ImageCount(), n);
      read[k] = file.bytesRead;
      if (c.load == &TPelmoraMIO::LoadFromStreamTIFF) {
        EXPECT_EQ(Pixel(C, n - 1).r, (n - 1) & 255);
        EXPECT_EQ(Pixel(C, n / 2).r, (n / 2) & 255);
      } else if (c.load != &TPelmoraMIO::LoadFromStreamGIF) {
        EXPECT_EQ(Pixel(C, n - 1).r, 255);
        EXPECT_EQ(Pixel(C, n - 2).r, 0);
      }
    }
    EXPECT_LT(read[1], 6 * read[0]) << read[0] << " then " << read[1] << " bytes";
  }
}

// The chain is walked by the reader's rules: empty directories are passed
// over, and a link back to a page already met ends the chain.
TEST_F(MultiImageScale, TiffChainsKeepTheirRules) {
  struct Case {
    const char* name;
    int32_t pages;
    std::function<int32_t(int32_t)> link;
    int32_t expected;
  };
  const Case cases[] = {
      {"loop back to the first page", 3, [](int32_t i) { return i < 2 ? i + 1 : 0; }, 3},
      {"loop onto itself", 2, [](int32_t i) { return i; }, 1},
      {"empty directory between pages", 3, [](int32_t i) { return i == 0 ? -2 : (i < 2 ? i + 1 : -1); }, 3},
      {"loop back through an empty directory", 3, [](int32_t i) { return i == 2 ? 1 : (i == 0 ? -2 : i + 1); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = GreyPages(c.pages, c.link);
    vcl::TMemoryStream counted;
    counted.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    counted.SetPosition(0);
    EXPECT_EQ(GetTIFFImageCount(counted), c.expected);
    CountingStream file(bytes);
    TPelmoraMIO mio;
    EXPECT_TRUE(mio.LoadFromStreamTIFF(file));
    TBLCustomMultiBitmap& C = *mio.BLMBitmap();
    ASSERT_EQ(C.Count(), c.expected);
    for (int32_t i = 0; i < C.Count(); ++i) EXPECT_EQ(Pixel(C, i).r, i) << i;
  }
}

// Every byte of image Idx's rows.
std::vector<uint8_t> Rows(TBLCustomMultiBitmap& C, int32_t Idx) {
  TBLBitmap b;
  C.CopyToBLBitmap(Idx, b);
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    out.insert(out.end(), row, row + b.RowLen());
  }
  return out;
}

// An animation the budget admits stays in memory whole: no store, no
// temporary file. Images beyond the budget go to the store, and every image
// reads back as it was, also through a snapshot.
TEST_F(MultiImageScale, FramesWithinTheBudgetAreHeldInMemoryTheRestSpillToTheStore) {
  CountingStream file(WhiteDots(50, 64, 8));
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromStreamGIF(file));
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  ASSERT_EQ(C.Count(), 50);
  EXPECT_EQ(C.ImageList().HeldImages(), 50);
  EXPECT_FALSE(C.ImageList().MemMap().IsAllocated());
  for (int32_t i = 0; i < 50; ++i) {
    TBLBitmap b;
    C.CopyToBLBitmap(i, b);
    ASSERT_EQ(b.Width(), 64);
    b.SetPixelFormat(bl24RGB);
    EXPECT_EQ(b.GetPixels_bl24RGB(i, 0).r, 255) << i;  // the frame's own dot
  }

  const int64_t frameBytes = C.ImageInfo(0)->image->Size;
  BLGlobalSettings()->SetMultiImageLoadBudget(10 * frameBytes);
  TBLMultiBitmap spilled;
  for (int32_t i = 0; i < 50; ++i) {
    TBLBitmap* b = C.GetTBLBitmap(i);
    ASSERT_NE(b, nullptr);
    spilled.AppendImage(b);
    C.ReleaseBitmap(i, false);
  }
  EXPECT_EQ(spilled.ImageList().HeldImages(), 10);
  EXPECT_TRUE(spilled.ImageList().MemMap().IsAllocated());
  EXPECT_TRUE(spilled.ImageList().UseDisk());
  vcl::TMemoryStream snapshot;
  spilled.SaveSnapshot(snapshot, {});
  snapshot.SetPosition(0);
  TBLMultiBitmap back;
  ASSERT_TRUE(back.LoadSnapshot(snapshot));
  ASSERT_EQ(back.Count(), 50);
  EXPECT_EQ(back.ImageList().HeldImages(), 10);
  for (int32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(Rows(spilled, i), Rows(C, i)) << i;
    EXPECT_EQ(Rows(back, i), Rows(C, i)) << i;
  }
}

// One pixel a frame, but every frame composed on a 2000 x 2000 screen: the
// load stops at the budget, keeps the frames before it and says why.
TEST_F(MultiImageScale, GifFramesOnALargeScreenStopAtTheBudget) {
  constexpr int64_t kBudget = 100000000;
  constexpr int64_t kScreenBytes = int64_t{2000} * 2000 * 3;
  BLGlobalSettings()->SetMultiImageLoadBudget(kBudget);
  CountingStream file(WhiteDots(1000, 2000, 2000));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromStreamGIF(file));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_NE(mio.AbortReason().find("MB"), std::string::npos) << mio.AbortReason();
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  EXPECT_GE(C.Count(), 1);
  EXPECT_LE(C.Count() * kScreenBytes, kBudget);
  EXPECT_EQ(C.ImageWidth(C.Count() - 1), 2000);

  // A budget the frames fit: the whole animation, and no reason.
  BLGlobalSettings()->SetMultiImageLoadBudget(int64_t{64} << 20);
  CountingStream small(WhiteDots(1000, 64, 8));
  TPelmoraMIO fits;
  EXPECT_TRUE(fits.LoadFromStreamGIF(small));
  EXPECT_EQ(fits.BLMBitmap()->Count(), 1000);
  EXPECT_EQ(fits.AbortReason(), "");
}

// Frames of one pixel still cost their parameters: a file of countless
// pages stops at the budget too, with the pages before it kept.
TEST_F(MultiImageScale, TinyPagesCountTowardTheBudget) {
  BLGlobalSettings()->SetMultiImageLoadBudget(int64_t{1} << 20);
  CountingStream file(GreyPages(1000));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromStreamTIFF(file));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_FALSE(mio.AbortReason().empty());
  TBLCustomMultiBitmap& C = *mio.BLMBitmap();
  EXPECT_GT(C.Count(), 10);
  EXPECT_LT(C.Count(), 1000);
  EXPECT_EQ(Pixel(C, C.Count() - 1).r, C.Count() - 1);
}

// Pages of W x H 8-bit grey, each with the strip of bytes Strips[i] (one
// strip may serve several pages); the strips follow the directories.
std::string PagesOnStrips(int32_t Pages, uint32_t W, uint32_t H, const std::vector<int32_t>& StripOf) {
  using namespace tifftest;
  int32_t strips = 0;
  for (int32_t s : StripOf) strips = std::max(strips, s + 1);
  const uint64_t stripBytes = uint64_t{W} * H;
  auto build = [&](uint64_t DataAt) {
    std::vector<TDir> dirs;
    for (int32_t i = 0; i < Pages; ++i) {
      const uint64_t at = DataAt + static_cast<uint64_t>(StripOf[static_cast<size_t>(i)]) * stripBytes;
      dirs.push_back({{Long(256, {W}), Long(257, {H}), Short(258, {8}), Short(259, {1}), Short(262, {1}),
                       Long(273, {at}), Short(277, {1}), Long(278, {H}), Long(279, {stripBytes})},
                      i + 1 < Pages ? i + 1 : -1});
    }
    return TBuilder(true, false).Build(dirs);
  };
  std::vector<uint8_t> bytes = build(0);
  bytes = build(bytes.size());
  std::string out(bytes.begin(), bytes.end());
  for (int32_t s = 0; s < strips; ++s) out += std::string(stripBytes, static_cast<char>(s * 8));
  return out;
}

// A page is asked for before its pixels are allocated: one the budget has
// no room for is refused without its strip being read.
TEST_F(MultiImageScale, ATiffPageOverTheBudgetIsRefusedBeforeItsStripIsRead) {
  BLGlobalSettings()->SetMultiImageLoadBudget(int64_t{1} << 20);
  CountingStream file(PagesOnStrips(1, 2000, 2000, {0}));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromStreamTIFF(file));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_NE(mio.AbortReason().find("MB"), std::string::npos) << mio.AbortReason();
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);
  EXPECT_LT(file.bytesRead, 65536);
}

// Every page backed by its own strip loads; pages that all point at one
// strip are together backed by no more than that strip backs one image
// (64 MiB of bitmap for a small file): the load stops there as at bad
// data, with the pages before kept.
TEST_F(MultiImageScale, TiffPagesTogetherMustBeBackedByTheFile) {
  BLGlobalSettings()->SetMultiImageLoadBudget(0);
  constexpr int32_t kPages = 25;
  constexpr int64_t kPageBytes = int64_t{1000} * 1000 * 3;
  std::vector<int32_t> own(kPages), shared(kPages, 0);
  for (int32_t i = 0; i < kPages; ++i) own[static_cast<size_t>(i)] = i;
  {
    CountingStream file(PagesOnStrips(kPages, 1000, 1000, own));
    TPelmoraMIO mio;
    EXPECT_TRUE(mio.LoadFromStreamTIFF(file));
    ASSERT_EQ(mio.BLMBitmap()->Count(), kPages);
    EXPECT_EQ(Pixel(*mio.BLMBitmap(), kPages - 1).r, ((kPages - 1) * 8) & 255);
  }
  CountingStream file(PagesOnStrips(kPages, 1000, 1000, shared));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromStreamTIFF(file));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(mio.AbortReason(), "");
  const int32_t kept = mio.BLMBitmap()->Count();
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept * kPageBytes, int64_t{64} << 20);
  EXPECT_GT((kept + 1) * kPageBytes, int64_t{64} << 20);
}

// 349 bytes that claim a fax page of 11,272,192 x 512 (721 MB): refused
// before anything is allocated, whatever the budget.
TEST_F(MultiImageScale, AWideFaxPageOfAFewBytesIsRefused) {
  const std::string name = std::string(BL_TEST_DATA_DIR) + "/../../fuzz/corpus/mio_frames/wide_fax_page.tif";
  for (const int64_t budget : {int64_t{0}, int64_t{64} << 20}) {
    BLGlobalSettings()->SetMultiImageLoadBudget(budget);
    TPelmoraMIO mio;
    EXPECT_FALSE(mio.LoadFromFileTIFF(name)) << budget;
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(mio.BLMBitmap()->Count(), 0);
  }
}

// Many small pages of a small PDF: the pages that fit the budget are
// loaded, the rest refused with the reason; without a limit all load.
TEST_F(MultiImageScale, PdfPagesStopAtTheBudget) {
  const std::string bytes = BlankPages(300, 100);
  constexpr int64_t kPageBytes = int64_t{100} * 100 * 3;
  constexpr int64_t kBudget = 1000000;
  BLGlobalSettings()->SetMultiImageLoadBudget(kBudget);
  {
    vcl::TMemoryStream file;
    file.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    file.SetPosition(0);
    TPelmoraMIO mio;
    EXPECT_FALSE(mio.LoadFromStreamPDF(file, -1, -1, ""));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_FALSE(mio.AbortReason().empty());
    const int32_t count = mio.BLMBitmap()->Count();
    EXPECT_GE(count, 1);
    EXPECT_LE(count * kPageBytes, kBudget);
    EXPECT_EQ(mio.BLMBitmap()->ImageWidth(0), 100);
  }
  BLGlobalSettings()->SetMultiImageLoadBudget(0);
  {
    vcl::TMemoryStream file;
    file.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    file.SetPosition(0);
    TPelmoraMIO mio;
    EXPECT_TRUE(mio.LoadFromStreamPDF(file, -1, -1, ""));
    EXPECT_EQ(mio.BLMBitmap()->Count(), 300);
    EXPECT_EQ(mio.AbortReason(), "");
  }
}

// A page larger than what is left of the budget is refused before it is
// drawn: the process never holds its pixels.
TEST_F(MultiImageScale, APdfPageOverTheBudgetIsRefusedBeforeItIsDrawn) {
  const std::string bytes = BlankPages(2, 6000);  // 36 million pixels a page at 72 dpi
  BLGlobalSettings()->SetMultiImageLoadBudget(int64_t{64} << 20);
  vcl::TMemoryStream file;
  file.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  file.SetPosition(0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromStreamPDF(file, -1, -1, ""));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_FALSE(mio.AbortReason().empty());
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);
  // A drawn page would have taken 108 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024);
  BLGlobalSettings()->SetMultiImageLoadBudget(0);
}

// Frames of one pixel cost their records and parameters all the same: a
// small file of countless frames stops at the settings' image count, with
// the frames before it kept and the reason told, whatever road the format
// takes through the component.
TEST_F(MultiImageScale, CountlessTinyFramesStopAtTheImageCount) {
  constexpr int32_t kMost = 1000;
  BLGlobalSettings()->SetMultiImageLoadBudget(0);
  BLGlobalSettings()->SetMultiImageLoadMaxImages(kMost);
  struct Case {
    const char* Name;
    std::string File;
    bool (TPelmoraMIO::*Load)(vcl::TStream&);
  } cases[] = {
      {"DICOM frames", DotFrames(3000), &TPelmoraMIO::LoadFromStreamDICOM},
      {"TIFF pages", GreyPages(1500), &TPelmoraMIO::LoadFromStreamTIFF},
      {"GIF frames", WhiteDots(1500, 8, 8), &TPelmoraMIO::LoadFromStreamGIF},
      {"icon entries", DotIcons(1500), &TPelmoraMIO::LoadFromStreamICO},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CountingStream file(c.File);
    TPelmoraMIO mio;
    EXPECT_FALSE((mio.*c.Load)(file));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(mio.LastFailure().Kind, blfkTooLarge);
    EXPECT_NE(mio.AbortReason().find(std::to_string(kMost)), std::string::npos) << mio.AbortReason();
    EXPECT_EQ(mio.BLMBitmap()->Count(), kMost);
  }
  // The frames before the count are the file's own, in order.
  CountingStream file(GreyPages(1500));
  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromStreamTIFF(file));
  ASSERT_EQ(mio.BLMBitmap()->Count(), kMost);
  EXPECT_EQ(Pixel(*mio.BLMBitmap(), kMost - 1).r, (kMost - 1) & 255);

  // A file within the count loads whole; the count is per load, not per
  // container.
  BLGlobalSettings()->SetMultiImageLoadMaxImages(3000);
  TPelmoraMIO fits;
  for (int32_t load = 1; load <= 2; ++load) {
    CountingStream again(DotFrames(3000));
    EXPECT_TRUE(fits.LoadFromStreamDICOM(again)) << load;
    EXPECT_EQ(fits.BLMBitmap()->Count(), 3000 * load);
  }
}

// A DICOM data set says how large its frames are: each is weighed before it
// is decoded, so a frame the budget cannot hold is refused for its size
// (not read and found cut short), and the default budget stays within
// 1 GiB: a 1.6 GB frame of a file of a few hundred bytes is refused by it.
TEST_F(MultiImageScale, DicomFramesAreWeighedBeforeTheyAreDecoded) {
  // Frames of Side x Side bytes with Bytes of pixel data: less than one
  // frame, so a frame that were decoded first would fail as cut short.
  auto claimed = [](int32_t Side, size_t Bytes) {
    dcmbuild::TWriter w;
    w.Preamble().Meta(dcmbuild::kExplicitLE);
    w.Image({.Rows = Side, .Columns = Side, .BitsAllocated = 8, .NumberOfFrames = "3"});
    w.PixelData(dcmbuild::TBytes(Bytes, 1));
    return std::string(w.Data.begin(), w.Data.end());
  };
  struct Case {
    const char* Name;
    int64_t Budget;  // -1: the default
    int32_t Side;
    size_t Bytes;
    const char* BudgetText;
  } cases[] = {
      {"the default budget", -1, 40000, 64, "1024 MB"},
      {"a lowered budget", int64_t{1} << 20, 1200, 700000, "1 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Budget >= 0) BLGlobalSettings()->SetMultiImageLoadBudget(c.Budget);
    CountingStream file(claimed(c.Side, c.Bytes));
    TPelmoraMIO mio;
    EXPECT_FALSE(mio.LoadFromStreamDICOM(file));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(mio.LastFailure().Kind, blfkTooLarge);
    EXPECT_NE(mio.AbortReason().find(c.BudgetText), std::string::npos) << mio.AbortReason();
    EXPECT_EQ(mio.BLMBitmap()->Count(), 0);
  }
}

}  // namespace
