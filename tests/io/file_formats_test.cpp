/*
 * Checks the registry of file formats: which rows it holds and in what order, how a type,
 * extension or file name finds its row, and what the rows' routines answer on empty input. The
 * list belongs to the global settings, so tests that register, unregister or free rows change what
 * later look-ups in the same body return. The frame count tests write tiny hand-made files to a
 * temporary folder and count them by path. The last group stretches bitmaps whose horizontal and
 * vertical resolutions differ and compares pixels, alpha and parameters with values worked out
 * beforehand.
 */
#include "io/file_formats.h"

#include <gtest/gtest.h>

#include "tests/io/io_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "formats/codecs/wic.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"

namespace {

namespace fs = std::filesystem;
using bl::FindFileFormatInfo;
using bl::FindFileFormatInfoByExt;
using bl::TBLFileFormatInfo;
using bl::TIOFileType;

// The base fixture must leave a registered list behind before a test body starts: the first test
// reads the rows without registering anything itself. It also supplies the pdfEngine switch used
// further down.
class Registry : public bltest::RegistryFixture {
protected:

  static std::vector<TIOFileType> Types() {
    std::vector<TIOFileType> r;
    for (const auto& row : *bl::BLGlobalSettings()->FileFormats()) r.push_back(row->FileType);
    return r;
  }

};

// ---- The rows --------------------------------------------------------------------

struct RowCase {
  // The last three flags say whether a row has a read, write and count routine set, not whether
  // that routine does real work; a placeholder counts as set.
  TIOFileType type;
  const char* fullName;
  const char* extensions;
  bool read, write, counted;
};

// The order matters, because ExpectRows compares position by position: 21 stands between 5 and 6,
// and 28 between 8 and 9. The extension text must match exactly too, and its first item is the one
// SuitableExtension() returns in lower case.
const RowCase kFixedRows[] = {
    {1, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true, false},
    {2, "GIF Image", "GIF", true, true, false},
    {3, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true, false},
    {4, "PaintBrush", "PCX", true, true, false},
    {5, "Windows Bitmap", "BMP;DIB;RLE", true, true, false},
    {21, "Raw Bitmap", "", true, true, false},
    {6, "Windows Icon", "ICO", true, true, false},
    {7, "Windows Cursor", "CUR", true, false, false},
    {8, "Portable Network Graphics", "PNG", true, true, false},
    {28, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true, false},
    {9, "Windows Metafile", "WMF", true, false, false},
    {10, "Enhanced Metafile", "EMF", true, false, false},
    {11, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true, false},
    {12, "Portable Pixmap", "PXM;PBM;PGM;PPM;PNM", true, true, false},
    {16, "Wireless Bitmap", "WBMP", true, true, false},
    {13, "JPEG2000", "JP2", true, true, false},
    {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, false},
    {17, "PostScript", "PS;EPS", false, true, false},
    {18, "Adobe PDF", "PDF;PDFA;EPDF", true, true, false},
    {19, "Multipage PCX", "DCX", true, true, false},
    {20, "Camera Raw Image",
     "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;MDC;"
     "MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
     true, false, false},
    {24, "Photoshop PSD", "PSD;PSB", true, true, false},
    {25, "Vector Objects File", "BLV", true, true, false},
    {27, "Vector Advanced File", "ALL", true, true, false},
    {26, "Pelmora Layers", "BLN;PELMORA;LYR", true, true, false},
    {31, "Scalable Vector Graphics", "SVG", true, true, false},
};

// These rows follow the fixed ones, and each has a count routine, unlike the rows above. Type 34
// can only be read here.
const RowCase kWICRows[] = {
    {29, "Microsoft HD Photo", "HDP;WDP;JXR", true, true, true},
    {32, "DirectDraw Surface", "DDS", true, true, true},
    {33, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, true, true},
    {34, "WebP", "WEBP", true, false, true},
    {99, "Other Windows Images", "", true, false, true},
};

// Counted by the engine that reads WebP (the library counts animation frames).
const RowCase kWebPRow = {34, "WebP", "WEBP", true, true, true};

// Compares the whole list with the expected rows, in order. Every row must be marked internal and
// have a TryFunction, so those two have no column in RowCase.
void ExpectRows(const std::vector<RowCase>& expected) {
  const bl::TBLFileFormatList& rows = *bl::BLGlobalSettings()->FileFormats();
  // Stops here on a length mismatch, since the loop indexes expected with the position in the
  // registered list and could otherwise run past its end.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const TBLFileFormatInfo& row = *rows[i];
    const RowCase& c = expected[i];
    SCOPED_TRACE(c.fullName);
    EXPECT_EQ(row.FileType, c.type);
    EXPECT_EQ(row.FullName, c.fullName);
    EXPECT_EQ(row.Extensions, c.extensions);
    EXPECT_TRUE(row.InternalFormat);
    // The cast asks only whether a routine is set; nothing is called.
    EXPECT_EQ(static_cast<bool>(row.ReadFunction), c.read);
    EXPECT_EQ(static_cast<bool>(row.WriteFunction), c.write);
    EXPECT_EQ(static_cast<bool>(row.CountFunction), c.counted);
    EXPECT_TRUE(static_cast<bool>(row.TryFunction));
  }
}

TEST_F(Registry, FixedRowsThenTheImagingLayerRows) {
  // 26 fixed rows and 5 from the imaging layer make 31 in all.
  std::vector<RowCase> expected(std::begin(kFixedRows), std::end(kFixedRows));
  expected.insert(expected.end(), std::begin(kWICRows), std::end(kWICRows));
  ExpectRows(expected);
}

TEST_F(Registry, WithoutTheImagingLayerOneWritableWebPRow) {
  // The override comes before the registration, so that the rebuilt list is made with the layer
  // absent. The list the fixture left still has the layer's rows.
  bl::SetWICAvailableOverride(false);
  bl::RegisterInternalFileFormats();  // replaces the list
  std::vector<RowCase> expected(std::begin(kFixedRows), std::end(kFixedRows));
  // Types 29, 32, 33 and 99 are gone, and 34 now has a write routine: 27 rows remain.
  expected.push_back(kWebPRow);
  ExpectRows(expected);
}

// The rows of formats read and written by the dispatchers' own branches
// carry placeholders. Run anyway, they must not look like a success: a
// "*.blv" or "*.all" read would otherwise pass with nothing read.
TEST_F(Registry, PlaceholderRoutinesReportFailure) {
  // One empty stream serves all rows. The size check at the end of each round makes sure no
  // routine has left bytes in it for the next row.
  vcl::TMemoryStream stream;
  bl::TIOParams params;
  for (const auto& row : *bl::BLGlobalSettings()->FileFormats()) {
    SCOPED_TRACE(row->FullName);
    bool aborting = false;
    bl::TProgressRec progress;
    // Routines report failure through this pointer, so the flag must outlive the calls. Each round
    // has its own flag and progress record, so a row cannot pass on an earlier row's failure.
    progress.Aborting = &aborting;
    if (row->ReadFunction) {
      // There is no bitmap and nothing to read, so real readers must set the flag here just as
      // placeholders do.
      row->ReadFunction(stream, nullptr, params, progress, true);
      EXPECT_TRUE(aborting);
    }
    // The reader has left the flag true. Without the reset the writer's check would pass even if
    // the writer did nothing.
    aborting = false;
    if (row->WriteFunction) {
      row->WriteFunction(stream, nullptr, params, progress);
      EXPECT_TRUE(aborting);
    }
    // An empty stream must not be recognised as any format.
    EXPECT_FALSE(row->TryFunction(stream, row->FileType));
    EXPECT_EQ(stream.Size(), 0);
  }
  // Names the three types whose rows must still have a reader: if one were missing, the loop above
  // would skip it silently, while the call here would not.
  for (TIOFileType t : {21, 25, 27}) {
    bool aborting = false;
    bl::TProgressRec progress;
    progress.Aborting = &aborting;
    FindFileFormatInfo(t)->ReadFunction(stream, nullptr, params, progress, true);
    EXPECT_TRUE(aborting) << t;
  }
}

TEST_F(Registry, AddUnregisterAndFree) {
  auto plugin = std::make_unique<TBLFileFormatInfo>();
  plugin->FileType = 8196;
  plugin->FullName = "Plug-in";
  // PNG is also claimed by the internal row of type 8, so the look-ups below show which row wins;
  // XYZ belongs to the plug-in alone.
  plugin->Extensions = "PNG;XYZ";
  bl::AddFileFormat(std::move(plugin));
  // Search order is registration order: the internal PNG row first.
  EXPECT_EQ(FindFileFormatInfoByExt("png")->FileType, 8);
  EXPECT_EQ(FindFileFormatInfoByExt("xyz")->FileType, 8196);
  // The flag was never set on the plug-in's row, so this is its default.
  EXPECT_FALSE(FindFileFormatInfo(8196)->InternalFormat);

  bl::UnregisterFileFormat(8);
  EXPECT_EQ(FindFileFormatInfo(8), nullptr);
  // With row 8 gone, the same extension now reaches the plug-in. The leading dot and the letter
  // case do not matter.
  EXPECT_EQ(FindFileFormatInfoByExt(".PNG")->FileType, 8196);
  bl::UnregisterFileFormat(12345);  // nothing to remove

  bl::FreeFileFormatRegistry();
  // Freeing leaves a null list, not an empty one. The look-ups must cope with that and answer null
  // or 0, and code that walks the list itself has to check first.
  EXPECT_EQ(bl::BLGlobalSettings()->FileFormats(), nullptr);
  EXPECT_EQ(FindFileFormatInfo(1), nullptr);
  EXPECT_EQ(FindFileFormatInfoByExt("tif"), nullptr);
  EXPECT_EQ(bl::GetFileTypeExtensionCount(1), 0);
  bl::FreeFileFormatRegistry();  // twice is harmless
}

// ---- Look-ups -----------------------------------------------------------------------

TEST_F(Registry, LookupsByTypeAndExtension) {
  EXPECT_EQ(FindFileFormatInfo(0), nullptr);
  EXPECT_EQ(FindFileFormatInfo(15), nullptr);  // video has no row
  for (const char* ext : {"jpg", ".jpg", "JPG", ".JpE", "jfif", "Jif", "jpeg"}) {
    ASSERT_NE(FindFileFormatInfoByExt(ext), nullptr) << ext;
    EXPECT_EQ(FindFileFormatInfoByExt(ext)->FileType, 3) << ext;
  }
  EXPECT_EQ(FindFileFormatInfoByExt(""), nullptr);
  EXPECT_EQ(FindFileFormatInfoByExt("."), nullptr);
  // "jp" begins several registered extensions, such as JPG and JP2, but only a whole item between
  // semicolons matches.
  EXPECT_EQ(FindFileFormatInfoByExt("jp"), nullptr);
  EXPECT_EQ(FindFileFormatInfoByExt("avif")->FileType, 33);

  EXPECT_EQ(FindFileFormatInfo(1)->SuitableExtension(), "tiff");
  EXPECT_EQ(FindFileFormatInfo(21)->SuitableExtension(), "");
  // Five items give the valid indexes 0 to 4. Index 5 and index -1 yield an empty text instead of
  // an error.
  EXPECT_EQ(bl::GetFileTypeExtensionCount(1), 5);
  EXPECT_EQ(bl::GetFileTypeExtension(1, 0), "TIFF");
  EXPECT_EQ(bl::GetFileTypeExtension(1, 4), "G3N");
  EXPECT_EQ(bl::GetFileTypeExtension(1, 5), "");
  EXPECT_EQ(bl::GetFileTypeExtension(1, -1), "");
  EXPECT_EQ(bl::GetFileTypeExtensionCount(21), 0);
  EXPECT_EQ(bl::GetFileTypeExtensionCount(4242), 0);
  EXPECT_EQ(bl::GetFileTypeExtension(4242, 0), "");
}

// The "other" row takes its extensions from the imaging layer's list, and
// that list wins over the fixed rows.
TEST_F(Registry, OtherRowFollowsTheImagingLayerList) {
  // The list is given as file patterns in any letter case; the row keeps it in upper case without
  // the "*." parts.
  bl::BLGlobalSettings()->SetWICFileTypes("*.jxl;*.Raw;*.ico");
  const TBLFileFormatInfo* other = FindFileFormatInfoByExt("JXL");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->FileType, 99);
  EXPECT_EQ(other->Extensions, "JXL;RAW;ICO");
  // RAW also stands in row 20 and ICO in row 6, both registered earlier, so this list is an
  // exception to the rule that the first registered row wins.
  EXPECT_EQ(FindFileFormatInfoByExt("raw")->FileType, 99);
  EXPECT_EQ(FindFileFormatInfoByExt(".ico")->FileType, 99);
  EXPECT_EQ(FindFileFormatInfoByExt("tif")->FileType, 1);
  EXPECT_EQ(bl::GetWICExtensions(), "JXL;RAW;ICO");
  // A new list replaces the former one in the row at once, with no new registration.
  bl::BLGlobalSettings()->SetWICFileTypes("*.dds");
  EXPECT_EQ(FindFileFormatInfo(99)->Extensions, "DDS");
  // Without the layer there is no "other" row; the fixed rows answer.
  bl::SetWICAvailableOverride(false);
  bl::RegisterInternalFileFormats();
  // Setting the list now changes nothing for look-ups: "raw" goes back to its fixed row.
  bl::BLGlobalSettings()->SetWICFileTypes("*.raw");
  EXPECT_EQ(FindFileFormatInfoByExt("raw")->FileType, 20);
}

TEST_F(Registry, FileTypeOfExtensionKnowsVideo) {
  struct Case {
    const char* ext;
    TIOFileType type;
  };
  // Video types 22 and 23 come from the extension alone, as no row has them. "avi" gets 0, and
  // "mp" shows again that a mere beginning does not match.
  const Case cases[] = {{"png", 8},  {".TIF", 1},  {"mp4", 23}, {".MPEG", 23}, {"mpg", 23}, {"mkv", 23},
                        {"wmv", 22}, {"avi", 0},   {"mp", 0},   {"", 0},       {"heif", 33}};
  for (const Case& c : cases) EXPECT_EQ(bl::FileTypeOfExtension(c.ext), c.type) << c.ext;
  // The folder name contains a dot as well. Only the last path component may supply the extension,
  // so "readme" in the same folder has type 0.
  EXPECT_EQ(bl::FileTypeOfFileName("/photos.2024/a.Jpeg"), 3);
  EXPECT_EQ(bl::FileTypeOfFileName("/photos.2024/readme"), 0);
  EXPECT_EQ(bl::FileTypeOfFileName("clip.wmv"), 22);
}

TEST_F(Registry, IsReadableFileName) {
  struct Case {
    const char* name;
    bool withoutVideo, withVideo;
  };
  // A PS or EPS name is refused because row 17 has no reader. AVI is accepted with video although
  // its type is 0, so a type of 0 does not by itself mean unreadable. BLV passes because its row
  // has a read routine, even though that is a placeholder.
  const Case cases[] = {
      {"x.png", true, true},   {"x.CUR", true, true},  {"x.ps", false, false},  {"x.eps", false, false},
      {"x.mp4", false, true},  {"x.avi", false, true}, {"x.WMV", false, true},  {"x.xyz", false, false},
      {"noext", false, false}, {"x.heic", true, true}, {"x.blv", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bl::IsReadableFileName(c.name, false), c.withoutVideo) << c.name;
    EXPECT_EQ(bl::IsReadableFileName(c.name, true), c.withVideo) << c.name;
  }
  // PDF depends only on an engine that can load.
  EXPECT_FALSE(bl::IsReadableFileName("x.pdf", true));
  // Row 18 has a reader all along, yet the name was refused just above. It becomes readable once
  // the engine is there and its plug-in is active, whatever the video argument says.
  pdfEngine = true;
  bl::SetPlugInActive(bl::blpiPDFium, true);
  EXPECT_TRUE(bl::IsReadableFileName("x.PDF", false));
}

TEST_F(Registry, SupportedMetaInfoByType) {
  using bl::TBLMetaInfoItems;
  struct Case {
    TIOFileType type;
    TBLMetaInfoItems items;
  };
  // Type 5 has a row and type 0 has none, but both give an empty set, so the answer cannot tell an
  // unknown type from a format without metadata.
  const Case cases[] = {
      {1, {bl::blrAnnotations, bl::blrEXIF, bl::blrICC, bl::blrIPTC, bl::blrXMP, bl::blrOtherTextMeta,
           bl::blrOtherResources}},
      {2, {bl::blrOtherTextMeta}},
      {3, {bl::blrAnnotations, bl::blrEXIF, bl::blrICC, bl::blrIPTC, bl::blrJPEGMarkers, bl::blrXMP}},
      {8, {bl::blrEXIF, bl::blrICC, bl::blrXMP, bl::blrOtherTextMeta}},
      {11, {bl::blrOtherTextMeta}},
      {12, {bl::blrOtherTextMeta}},
      {18, {bl::blrOtherTextMeta}},
      {20, {bl::blrEXIF}},
      {24, {bl::blrEXIF, bl::blrICC, bl::blrXMP}},
      {26, {bl::blrOtherTextMeta}},
      {28, {bl::blrDicomTags}},
      {29, {bl::blrEXIF}},
      {5, {}},
      {0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(bl::SupportedMetaInfo(c.type), c.items) << c.type;
}

// ---- Frame counts -----------------------------------------------------------------

class TempFolder {
public:
  TempFolder() {
    // An unset TMPDIR and an empty one both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/formats_test.XXXXXX";
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer that
    // ends in a zero, not the string's constant text.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = name.data();
  }
  ~TempFolder() {
    // With the error code argument, a failed removal is reported there instead of being thrown out
    // of a destructor.
    std::error_code ec;
    fs::remove_all(fPath, ec);
  }
  // The object owns the folder on disk; a copy would delete it while the other object still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string Write(const std::string& name, const std::vector<uint8_t>& b) const {
    const std::string file = (fPath / name).string();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // The output stream closes as the function returns, so the file is complete before the caller
    // opens it by this path.
    return file;
  }

private:
  fs::path fPath;
};

// Builds a 6-byte header, one 16-byte directory entry per image and a single 40-byte block that
// all entries share. Three images give 6 + 48 + 40 = 94 bytes, with each entry pointing at offset
// 54. Only low bytes are stored, so count must not exceed 15: at 16 the offset would be 262.
std::vector<uint8_t> IconFile(uint16_t type, uint16_t count) {
  std::vector<uint8_t> b(6 + 16 * count + 40, 0);
  b[2] = static_cast<uint8_t>(type);
  b[4] = static_cast<uint8_t>(count);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* e = b.data() + 6 + 16 * i;
    e[0] = e[1] = 1;
    e[8] = 40;                                  // size
    e[12] = static_cast<uint8_t>(6 + 16 * count);  // offset after the directory
  }
  return b;
}

// Builds the signature, a table of page offsets closed by a zero entry, and then 130 bytes per
// page. For two pages the table takes 12 bytes, so the pages start at 16 and 146 and the file is
// 276 bytes long.
std::vector<uint8_t> DcxFile(int pages) {
  std::vector<uint8_t> b = {0xB1, 0x68, 0xDE, 0x3A};
  // The extra table entry is the closing zero; leaving it out would put every offset 4 bytes too
  // low.
  const uint32_t first = 4 + 4 * (pages + 1);
  for (int i = 0; i < pages; ++i) {
    const uint32_t off = first + 130 * i;
    // Offsets are written low byte first, whatever the byte order of the machine.
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(off >> (8 * k)));
  }
  b.insert(b.end(), 4, 0);
  for (int i = 0; i < pages; ++i) {
    std::vector<uint8_t> pcx(130, 0);
    pcx[0] = 0x0A;
    pcx[1] = 5;
    b.insert(b.end(), pcx.begin(), pcx.end());
  }
  return b;
}

TEST_F(Registry, ReadFrameCountByDetectedType) {
  TempFolder dir;
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("three.ico", IconFile(1, 3))), 3);
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("two.cur", IconFile(2, 2))), 2);
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("pages.dcx", DcxFile(2))), 2);
  // A format without a counter has one frame.
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("one.png", png)), 1);
  // Counters of codecs this build lacks report their failure value.
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("some.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0, 0x3B})),
            0);
  // Content of no known type goes to the platform's media access: one
  // frame without it, its count with it.
  const std::string unknown = dir.Write("clip.xyz", {'n', 'o', 't', 'h', 'i', 'n', 'g'});
  EXPECT_EQ(bl::ReadFrameCount(unknown), 1);
  bl::TBLRegistryPlatform platform;
  platform.MediaFrameCount = [](const std::string&) { return 240; };
  // Only peeks at the first two bytes and puts the position back, so whoever reads the stream next
  // starts where it stood. A file shorter than two bytes is no archive.
  platform.IsArchiveStream = [](vcl::TStream& s) {
    char b[2] = {};
    const int64_t pos = s.Position();
    const bool r = s.Read(b, 2) == 2 && b[0] == 'P' && b[1] == 'K';
    s.SetPosition(pos);
    return r;
  };
  platform.ArchiveEntryCount = [](const std::string&) { return 17; };
  bl::SetRegistryPlatform(platform);
  // The same file gave 1 before the hooks were installed.
  EXPECT_EQ(bl::ReadFrameCount(unknown), 240);
  // The media hook would answer 240 for any path, so 17 proves that the archive test comes before
  // it.
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("a.zip", {'P', 'K', 3, 4, 0, 0})), 17);
  // A plug-in row counts with its own routine on the file.
  auto row = std::make_unique<TBLFileFormatInfo>();
  row->FileType = 8202;
  row->Extensions = "PLG";
  // Returning the stream's size ties the result to this very file: nine bytes must give 9. The row
  // sets no TryFunction, so the file is linked to it by its extension.
  row->CountFunction = [](vcl::TStream& s) { return static_cast<int32_t>(s.Size()); };
  bl::AddFileFormat(std::move(row));
  EXPECT_EQ(bl::ReadFrameCount(dir.Write("x.plg", std::vector<uint8_t>(9, 0))), 9);
}

// ---- Resolution -----------------------------------------------------------------

class EqualizeDPI : public Registry {
protected:
  // A bl24RGB image whose pixel (x, y) holds x in blue and y in green.
  static std::unique_ptr<bl::TBLBitmap> Gradient(int32_t w, int32_t h) {
    // Each pixel tells where it came from, which lets the tests trace a stretched image back to
    // its source. Coordinates must stay below 256 to fit a byte.
    auto b = std::make_unique<bl::TBLBitmap>(w, h, bl::bl24RGB, 0, 255);
    for (int32_t y = 0; y < h; ++y) {
      auto* row = static_cast<uint8_t*>(b->GetScanline(y));
      for (int32_t x = 0; x < w; ++x) {
        row[3 * x] = static_cast<uint8_t>(x);
        row[3 * x + 1] = static_cast<uint8_t>(y);
        row[3 * x + 2] = 7;
      }
    }
    return b;
  }
  // The parameters hold their own size and resolution, independent of the bitmap, so a test can
  // make the two disagree.
  static void Describe(bl::TIOParams& p, int32_t w, int32_t h, int32_t dpiX, int32_t dpiY) {
    p.SetWidth(w);
    p.SetHeight(h);
    p.UpdateDpi(dpiX, dpiY);
  }
};

TEST_F(EqualizeDPI, WideImageGrowsInHeight) {
  auto bmp = Gradient(100, 50);
  bl::TIOParams p;
  // The axis with the lower resolution is stretched to match the other: 50 rows * 200 / 100 = 100
  // rows, and both resolutions become 200.
  Describe(p, 100, 50, 200, 100);
  bl::EqualizeDPI(*bmp, p, false);
  EXPECT_EQ(bmp->Width(), 100);
  EXPECT_EQ(bmp->Height(), 100);
  EXPECT_EQ(bmp->PixelFormat(), bl::bl24RGB);
  EXPECT_EQ(p.Width(), 100);
  EXPECT_EQ(p.Height(), 100);
  EXPECT_EQ(p.DpiX(), 200);
  EXPECT_EQ(p.DpiY(), 200);
  // Nearest neighbour: row y comes from row y / 2.
  for (int32_t y : {0, 1, 2, 51, 99}) {
    const auto* row = static_cast<const uint8_t*>(bmp->GetScanline(y));
    EXPECT_EQ(row[3 * 10], 10);
    EXPECT_EQ(row[3 * 10 + 1], y / 2) << y;
  }
}

TEST_F(EqualizeDPI, TallImageGrowsInWidthAndKeepsAlpha) {
  // Here the width grows: 20 * 144 / 72 = 40. Source column x lands in columns 2x and 2x + 1.
  auto bmp = Gradient(20, 40);
  bl::TBLBitmap* alpha = bmp->AlphaChannel();
  for (int32_t y = 0; y < 40; ++y) {
    auto* row = static_cast<uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < 20; ++x) row[x] = static_cast<uint8_t>(x * 10);
  }
  bool changed = false;
  // Set before the stretch, to find out whether the handler survives the change of the bitmap's
  // contents.
  bmp->SetOnChanged([&](vcl::TObject*) { changed = true; });
  bl::TIOParams p;
  Describe(p, 20, 40, 72, 144);
  bl::EqualizeDPI(*bmp, p, false);
  EXPECT_EQ(bmp->Width(), 40);
  EXPECT_EQ(bmp->Height(), 40);
  EXPECT_EQ(p.Width(), 40);
  EXPECT_EQ(p.Height(), 40);
  EXPECT_EQ(p.DpiX(), 144);
  EXPECT_EQ(p.DpiY(), 144);
  ASSERT_NE(bmp->AlphaChannelOpt(), nullptr);
  const auto* a = static_cast<const uint8_t*>(bmp->AlphaChannelOpt()->GetScanline(5));
  const auto* px = static_cast<const uint8_t*>(bmp->GetScanline(5));
  // Column 39 comes from source column 19, so its alpha is 190 and its blue is 19. Row 5 is still
  // row 5, as the height does not change.
  for (int32_t x : {0, 1, 2, 3, 39}) {
    EXPECT_EQ(a[x], (x / 2) * 10) << x;
    EXPECT_EQ(px[3 * x], x / 2) << x;
  }
  // The caller's change handler stays with the caller's bitmap.
  bmp->Changed();
  EXPECT_TRUE(changed);
}

TEST_F(EqualizeDPI, OneBitImagesStretchBitByBit) {
  bl::TBLBitmap bmp(8, 2, bl::bl1g, 0, 255);
  static_cast<uint8_t*>(bmp.GetScanline(0))[0] = 0xA5;  // 1010 0101
  static_cast<uint8_t*>(bmp.GetScanline(1))[0] = 0x0F;
  bl::TIOParams p;
  // 2 rows * 300 / 150 = 4 rows: rows 0 and 1 repeat the first source row, rows 2 and 3 the
  // second. The eight pixels of a row fill exactly one byte.
  Describe(p, 8, 2, 300, 150);
  bl::EqualizeDPI(bmp, p, false);
  ASSERT_EQ(bmp.Height(), 4);
  ASSERT_EQ(bmp.PixelFormat(), bl::bl1g);
  EXPECT_EQ(static_cast<uint8_t*>(bmp.GetScanline(0))[0], 0xA5);
  EXPECT_EQ(static_cast<uint8_t*>(bmp.GetScanline(1))[0], 0xA5);
  EXPECT_EQ(static_cast<uint8_t*>(bmp.GetScanline(3))[0], 0x0F);
}

TEST_F(EqualizeDPI, NothingHappensWhenThereIsNothingToDo) {
  struct Case {
    // w and h go into the parameters, bw and bh are the bitmap's real size; in the last two cases
    // they differ on purpose.
    int32_t w, h, dpiX, dpiY, bw, bh;
  };
  const Case cases[] = {
      {10, 10, 300, 300, 10, 10},  // equal already
      {0, 10, 300, 150, 10, 10},   // no width in the parameters
      {10, 10, 300, 150, 0, 0},    // an empty bitmap
  };
  for (const Case& c : cases) {
    bl::TBLBitmap bmp;
    // For the empty case the bitmap stays as constructed, without a pixel buffer.
    if (c.bw > 0) bmp.Allocate(c.bw, c.bh, bl::bl24RGB, 0, 255);
    bl::TIOParams p;
    Describe(p, c.w, c.h, c.dpiX, c.dpiY);
    bl::EqualizeDPI(bmp, p, false);
    EXPECT_EQ(bmp.Width(), c.bw);
    EXPECT_EQ(bmp.Height(), c.bh);
    EXPECT_EQ(p.DpiX(), c.dpiX);
    EXPECT_EQ(p.DpiY(), c.dpiY);
  }
}

// Filtered: the image becomes bl24RGB, resampled with the filter the
// settings name (each filter its own result, the resampler's), while alpha
// is stretched by nearest neighbour.
TEST_F(EqualizeDPI, FilteredResamplesWithTheSettingsFilter) {
  // Steps of 60 in green down the rows, so that a filter's blending shows.
  auto steps = [](bl::TBLPixelFormat format) {
    auto b = std::make_unique<bl::TBLBitmap>(12, 5, bl::bl24RGB, 0, 255);
    for (int32_t y = 0; y < 5; ++y) {
      auto* row = static_cast<uint8_t*>(b->GetScanline(y));
      for (int32_t x = 0; x < 12; ++x) {
        row[3 * x] = static_cast<uint8_t>(20 * x);
        row[3 * x + 1] = static_cast<uint8_t>(60 * y);
        row[3 * x + 2] = 200;
      }
    }
    bl::TBLBitmap* alpha = b->AlphaChannel();
    // Only column 3 of the alpha is given a ramp, from 0 to 200 down the five rows; the check at
    // the end reads that column alone.
    for (int32_t y = 0; y < 5; ++y) static_cast<uint8_t*>(alpha->GetScanline(y))[3] = static_cast<uint8_t>(50 * y);
    // Converted after filling, because the loops above write three bytes per pixel.
    if (format != bl::bl24RGB) b->SetPixelFormat(format);
    return b;
  };
  auto rows = [](bl::TBLBitmap& b) {
    std::vector<uint8_t> all;
    for (int32_t y = 0; y < b.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      // Copies only the pixel bytes, so padding at the end of a row cannot make equal images
      // differ. It assumes three bytes per pixel.
      all.insert(all.end(), row, row + 3 * b.Width());
    }
    return all;
  };
  struct Case {
    bl::TResampleFilter filter;
    bl::TBLPixelFormat format;
  };
  const Case cases[] = {{bl::rfTriangle, bl::bl24RGB}, {bl::rfLanczos3, bl::bl24RGB}, {bl::rfFastLinear, bl::bl24RGB},
                        {bl::rfTriangle, bl::bl8g}};
  std::vector<std::vector<uint8_t>> results;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter));
    // EqualizeDPI takes no filter argument, so the choice has to be in the global settings before
    // the call.
    bl::BLGlobalSettings()->SetDefaultResampleFilter(c.filter);
    auto bmp = steps(c.format);
    bl::TIOParams p;
    Describe(p, 12, 5, 200, 100);
    bl::EqualizeDPI(*bmp, p, true);
    EXPECT_EQ(bmp->Width(), 12);
    EXPECT_EQ(bmp->Height(), 10);
    EXPECT_EQ(bmp->PixelFormat(), bl::bl24RGB);
    EXPECT_EQ(p.Height(), 10);
    EXPECT_EQ(p.DpiY(), 200);

    // A fresh copy is needed, as bmp has already been stretched. It is brought to bl24RGB before
    // resampling, so the bl8g case checks that the conversion comes first there too.
    auto source = steps(c.format);
    source->SetPixelFormat(bl::bl24RGB);
    bl::TBLBitmap expected(12, 10, bl::bl24RGB, 0, 255);
    bl::ResampleFiltered(source.get(), &expected, nullptr, nullptr, nullptr, {}, c.filter);
    EXPECT_EQ(rows(*bmp), rows(expected));
    // Greens between two steps: no pixel picking gives those.
    int blended = 0;
    // The source greens are 0, 60, 120, 180 and 240, so a remainder after division by 60 means
    // that rows were mixed. Column 5 stands for all columns, since green varies only down the
    // image.
    for (int32_t y = 0; y < 10; ++y) blended += static_cast<const uint8_t*>(bmp->GetScanline(y))[3 * 5 + 1] % 60 != 0;
    // The bl8g source no longer has those exact greens, so a remainder would prove nothing there.
    if (c.format == bl::bl24RGB) {
      EXPECT_GE(blended, 4);
    }
    ASSERT_NE(bmp->AlphaChannelOpt(), nullptr);
    for (int32_t y = 0; y < 10; ++y)
      EXPECT_EQ(static_cast<const uint8_t*>(bmp->AlphaChannelOpt()->GetScanline(y))[3], 50 * (y / 2)) << y;
    results.push_back(rows(*bmp));
  }
  // The first three results come from the same bl24RGB source with different filters, so a
  // difference can only come from the filter. The fourth starts from another format and is left
  // out.
  EXPECT_NE(results[0], results[1]);
  EXPECT_NE(results[1], results[2]);
}

}  // namespace
