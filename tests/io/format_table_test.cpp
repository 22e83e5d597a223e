// The format table: the registry holds exactly its registered rows, each
// road of the dispatchers serves the types it served when it was a switch,
// and through the table every writable format's save reaches its writer and
// every load its reader, single and multi-image, file and stream.
#include "io/format_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/settings.h"
#include "formats/codecs/wic.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;

// The round-trip tests look formats up with FindFileFormatInfo but never register any themselves,
// so they rely on the base fixture for a filled registry. Only the registry test calls
// RegisterInternalFileFormats on its own.
class FormatTable : public bltest::RegistryFixture {};

// Every named type has one row, and the look-up finds nothing else.
TEST_F(FormatTable, OneRowPerNamedType) {
  const std::vector<TIOFileType> named = {
      iftTIFF, iftGIF,   iftJPEG,     iftPCX, iftBMP,          iftICO,       iftCUR,          iftPNG,
      iftWMF,  iftEMF,   iftTGA,      iftPXM, iftJP2,          iftJ2K,       iftAVI,          iftWBMP,
      iftPS,   iftPDF,   iftDCX,      iftRAW, iftBMPRAW,       iftWMV,       iftMPEG,         iftPSD,
      iftBLV,  iftBLN,   iftALL,      iftDICOM, iftHDP,        iftSVG,       iftDDS,          iftHEIF,
      iftWebP, iftWIC,   iftPlugInSVGAlt, iftPlugInPDF, iftPlugInHEIF, iftPlugInWebP, iftPlugInSVG, iftArchive,
      iftPlugInPDFReader};
  // A multiset keeps duplicates, so a type given two rows fails the comparison as surely as a
  // missing or an extra row. A plain set would hide the second row.
  std::multiset<TIOFileType> rows;
  for (const TFormatRow& row : FormatRows()) rows.insert(row.Type);
  EXPECT_EQ(rows, std::multiset<TIOFileType>(named.begin(), named.end()));
  for (TIOFileType t : named) {
    const TFormatRow* row = FindFormatRow(t);
    // The fatal check comes first because the next line dereferences the row.
    ASSERT_NE(row, nullptr) << t;
    EXPECT_EQ(row->Type, t);
  }
  // Values without a row, among them a negative one, must give null. Callers can then use null as
  // the test for an unknown type.
  EXPECT_EQ(FindFormatRow(iftNone), nullptr);
  EXPECT_EQ(FindFormatRow(30), nullptr);
  EXPECT_EQ(FindFormatRow(-1), nullptr);
}

// With and without the imaging layer, the registry is the table's
// registered rows in the table's order, with their names and extensions.
TEST_F(FormatTable, TheRegistryHoldsTheRegisteredRowsAndNoOthers) {
  // The pass with the layer runs first. If registering again added to the list instead of
  // replacing it, the second pass would find too many entries and fail the size check.
  for (const bool wic : {true, false}) {
    SCOPED_TRACE(wic ? "with the imaging layer" : "without it");
    SetWICAvailableOverride(wic);
    RegisterInternalFileFormats();
    // The expected list is built by walking the table, so the index-by-index comparison below
    // checks the order of registration as well as its content.
    std::vector<const TFormatRow*> expected;
    for (const TFormatRow& row : FormatRows())
      if (row.Registration == frFixed || (row.Registration == frWithWIC && wic)) expected.push_back(&row);
    const TBLFileFormatList& registry = *BLGlobalSettings()->FileFormats();
    // Fatal on purpose: the loop below runs over the registry's size and indexes the expected list
    // with the same number.
    ASSERT_EQ(registry.size(), expected.size());
    for (size_t i = 0; i < registry.size(); ++i) {
      SCOPED_TRACE(expected[i]->FullName);
      EXPECT_EQ(registry[i]->FileType, expected[i]->Type);
      EXPECT_EQ(registry[i]->FullName, expected[i]->FullName);
      EXPECT_EQ(registry[i]->Extensions, expected[i]->Extensions);
      // The count function is compared by presence only: a registry entry has one exactly when its
      // row has a Count.
      EXPECT_EQ(static_cast<bool>(registry[i]->CountFunction), expected[i]->Count != nullptr);
    }
    for (const TFormatRow& row : FormatRows()) {
      // Rows marked frNone stay out of the registry in both passes. Rows that depend on the layer
      // are covered by the size and order checks above.
      if (row.Registration == frNone) {
        EXPECT_EQ(FindFileFormatInfo(row.Type), nullptr) << row.Type;
      }
    }
  }
}

// The types each road served when the dispatchers were switches.
struct RoadCase {
  const char* road;
  // A plain function pointer is enough, since the lambdas in kRoads capture nothing. Each one
  // reduces a row to yes or no, whether the road is a function pointer or a flag.
  bool (*serves)(const TFormatRow& Row);
  std::set<TIOFileType> types;
};

// This set has to stay above kRoads, which copies it while being initialised. Objects in one
// source file are initialised in the order they are defined.
const std::set<TIOFileType> kSingleLoads = {
    iftTIFF, iftGIF,  iftJPEG, iftPCX, iftBMP,   iftICO, iftCUR, iftPNG,  iftWMF,  iftEMF,       iftTGA,
    iftPXM,  iftJP2,  iftJ2K,  iftWBMP, iftPDF,  iftDCX, iftRAW, iftPSD,  iftBLV,  iftBLN,       iftALL,
    iftDICOM, iftHDP, iftSVG,  iftDDS, iftHEIF, iftWebP, iftWIC, iftPlugInPDF, iftArchive, iftPlugInPDFReader};

// Takes the set by value, so the caller's set stays as it was. LoadStream uses this to be
// kSingleLoads plus iftBMPRAW, a type with a stream load but no file load.
std::set<TIOFileType> With(std::set<TIOFileType> Types, std::initializer_list<TIOFileType> More) {
  Types.insert(More);
  return Types;
}

// Sibling roads differ on purpose and shouldn't be merged. SaveFile has iftBLV, iftALL and
// iftPlugInHEIF, which SaveStream lacks; MultiLoadFile has the three media types, which
// MultiLoadStream lacks. MultiRead is a flag apart from the loaders: iftCUR has a MultiLoadFile
// but no flag, while iftDDS, iftHEIF, iftWebP and iftWIC have the flag but no multi-image loader.
const RoadCase kRoads[] = {
    {"LoadFile", [](const TFormatRow& r) { return r.LoadFile != nullptr; }, kSingleLoads},
    {"LoadStream", [](const TFormatRow& r) { return r.LoadStream != nullptr; }, With(kSingleLoads, {iftBMPRAW})},
    {"SaveFile",
     [](const TFormatRow& r) { return r.SaveFile != nullptr; },
     {iftTIFF, iftGIF, iftJPEG, iftPCX, iftBMP, iftICO, iftPNG, iftTGA, iftPXM, iftJP2, iftJ2K, iftWBMP, iftPS,
      iftPDF, iftDCX, iftPSD, iftBLV, iftBLN, iftALL, iftDICOM, iftHDP, iftSVG, iftDDS, iftHEIF, iftWebP, iftWIC,
      iftPlugInPDF, iftPlugInHEIF, iftPlugInPDFReader}},
    {"SaveStream",
     [](const TFormatRow& r) { return r.SaveStream != nullptr; },
     {iftTIFF, iftGIF, iftJPEG, iftPCX, iftBMP, iftICO, iftPNG, iftTGA, iftPXM, iftJP2, iftJ2K, iftWBMP, iftPS,
      iftPDF, iftDCX, iftPSD, iftBLN, iftDICOM, iftHDP, iftSVG, iftDDS, iftHEIF, iftWebP, iftWIC, iftPlugInPDF,
      iftPlugInPDFReader}},
    {"ParamsBuiltIn",
     [](const TFormatRow& r) { return r.ParamsBuiltIn; },
     {iftTIFF, iftGIF, iftJPEG, iftPCX, iftBMP, iftICO, iftCUR, iftPNG, iftWMF, iftEMF, iftTGA, iftPXM, iftJP2,
      iftJ2K, iftWBMP, iftPDF, iftDCX, iftRAW, iftPSD, iftBLN, iftDICOM, iftHDP, iftSVG, iftDDS, iftHEIF, iftWebP,
      iftWIC, iftArchive, iftAVI, iftWMV, iftMPEG}},
    // WebP and archives have their own roads while no reader is set.
    {"Params",
     [](const TFormatRow& r) { return r.Params != nullptr; },
     {iftTIFF, iftGIF, iftJPEG, iftPCX, iftBMP, iftICO, iftCUR, iftPNG, iftWMF, iftEMF, iftTGA, iftPXM, iftJP2,
      iftJ2K, iftWBMP, iftPDF, iftDCX, iftRAW, iftPSD, iftBLN, iftDICOM, iftHDP, iftSVG, iftDDS, iftHEIF, iftWIC,
      iftAVI, iftWMV, iftMPEG}},
    {"FrameCount",
     [](const TFormatRow& r) { return r.FrameCount != nullptr; },
     {iftTIFF, iftGIF, iftICO, iftCUR, iftAVI, iftWMV, iftMPEG, iftPDF, iftDCX, iftDICOM, iftPlugInPDF, iftArchive,
      iftPlugInPDFReader}},
    {"MultiRead",
     [](const TFormatRow& r) { return r.MultiRead; },
     {iftTIFF, iftGIF, iftICO, iftAVI, iftPDF, iftDCX, iftWMV, iftMPEG, iftDICOM, iftDDS, iftHEIF, iftWebP, iftWIC,
      iftPlugInPDF, iftArchive, iftPlugInPDFReader}},
    {"MultiWrite",
     [](const TFormatRow& r) { return r.MultiWrite; },
     {iftTIFF, iftGIF, iftICO, iftAVI, iftPS, iftPDF, iftDCX, iftDICOM, iftPlugInPDFReader}},
    {"MultiLoadFile",
     [](const TFormatRow& r) { return r.MultiLoadFile != nullptr; },
     {iftTIFF, iftGIF, iftICO, iftCUR, iftAVI, iftWMV, iftMPEG, iftPDF, iftPlugInPDF, iftPlugInPDFReader, iftDCX,
      iftDICOM, iftArchive}},
    {"MultiLoadStream",
     [](const TFormatRow& r) { return r.MultiLoadStream != nullptr; },
     {iftTIFF, iftGIF, iftICO, iftCUR, iftPDF, iftPlugInPDF, iftPlugInPDFReader, iftDCX, iftDICOM, iftArchive}},
    {"MultiLoadsDownload",
     [](const TFormatRow& r) { return r.MultiLoadsDownload; },
     {iftTIFF, iftGIF, iftICO, iftCUR, iftDCX, iftDICOM}},
    {"MultiSaveFile",
     [](const TFormatRow& r) { return r.MultiSaveFile != nullptr; },
     {iftTIFF, iftGIF, iftICO, iftAVI, iftPS, iftPDF, iftPlugInPDFReader, iftDCX, iftDICOM}},
    {"MultiSaveStream",
     [](const TFormatRow& r) { return r.MultiSaveStream != nullptr; },
     {iftTIFF, iftGIF, iftICO, iftPS, iftPDF, iftPlugInPDFReader, iftDCX, iftDICOM}},
};

// Comparing whole sets catches both a type that lost a road and one that gained it. A new format
// therefore has to be added to every set in kRoads whose road it serves.
TEST_F(FormatTable, EachRoadServesTheTypesItServed) {
  for (const RoadCase& c : kRoads) {
    SCOPED_TRACE(c.road);
    std::set<TIOFileType> got;
    for (const TFormatRow& row : FormatRows())
      if (c.serves(row)) got.insert(row.Type);
    EXPECT_EQ(got, c.types);
  }
  // A download of a type is read as it came only where its stream load is.
  for (const TFormatRow& row : FormatRows()) {
    // The rule holds in one direction only: iftPDF and iftArchive, for example, have a multi-image
    // stream load without the download flag.
    if (row.MultiLoadsDownload) {
      EXPECT_NE(row.MultiLoadStream, nullptr) << row.Type;
    }
  }
}

TEST_F(FormatTable, OptionPagesAndMultiImageTypes) {
  // iftJP2 and iftJ2K share one page. A type with no page of its own, iftNone and a number with no
  // row such as 12345 all give fopNone rather than an error.
  const struct {
    TIOFileType type;
    TBLFormatOptionPage page;
  } pages[] = {{iftTIFF, fopTIFF}, {iftGIF, fopGIF}, {iftJPEG, fopJPEG}, {iftBMP, fopBMP}, {iftPNG, fopPNG},
               {iftJP2, fopJ2000}, {iftJ2K, fopJ2000}, {iftPDF, fopPDF},  {iftPCX, fopNone}, {iftPlugInPDF, fopNone},
               {iftNone, fopNone}, {12345, fopNone}};
  for (const auto& c : pages) EXPECT_EQ(FileTypeOptionPage(c.type), c.page) << c.type;
  // The component's public tests read the same rows.
  EXPECT_TRUE(TPelmoraMIO::IsMultiImageReadType(iftPlugInPDF));
  // iftCUR has multi-image loaders and a frame count in kRoads, yet the public test answers from
  // the MultiRead flag and so says no.
  EXPECT_FALSE(TPelmoraMIO::IsMultiImageReadType(iftCUR));
  EXPECT_TRUE(TPelmoraMIO::IsMultiImageWriteType(iftPS));
  EXPECT_FALSE(TPelmoraMIO::IsMultiImageWriteType(iftPlugInPDF));
  EXPECT_FALSE(TPelmoraMIO::IsMultiImageWriteType(iftNone));
}

// The name rules take their extensions from the rows: every extension of
// the lists they held before names the same type (PDF needs its engine and
// is left to the PDF tests).
TEST_F(FormatTable, ExtensionsNameTheTypesTheyNamed) {
  const struct {
    const char* mask;
    TIOFileType type;
  } lists[] = {
      {"JPEG;JPG;JPE;JIF;JFIF", iftJPEG}, {"JP2", iftJP2}, {"J2K;JPC;J2C", iftJ2K}, {"PCX", iftPCX},
      {"DCX", iftDCX}, {"GIF", iftGIF}, {"TIFF;TIF;FAX;G3F;G3N", iftTIFF}, {"PNG", iftPNG},
      {"BMP;DIB;RLE", iftBMP}, {"TARGA;TGA;VDA;ICB;VST", iftTGA}, {"PXM;PBM;PGM;PPM;PNM", iftPXM}, {"ICO", iftICO},
      {"WBMP", iftWBMP}, {"PS;EPS", iftPS}, {"PSD;PSB", iftPSD}, {"HDP;WDP;JXR", iftHDP}, {"DDS", iftDDS},
      {"HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", iftHEIF}, {"WEBP", iftWebP}, {"DICOM;DCM;DIC;V2", iftDICOM},
      {"ALL", iftALL}, {"BLN;PELMORA;LYR", iftBLN}, {"CUR", iftCUR}, {"EMF", iftEMF}, {"WMF", iftWMF},
      {"BLV", iftBLV}, {"SVG", iftSVG},
      {"CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;"
       "MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
       iftRAW},
  };
  int checked = 0;
  for (const auto& list : lists) {
    std::string rest = list.mask;
    // Cuts one extension off the front per turn. For "PS;EPS" end is 2, and erasing 3 characters
    // leaves "EPS". There find returns npos, which min lowers to 3, and erasing 4 characters is
    // clamped to what is left, so the string empties and the loop stops.
    for (size_t end; !rest.empty(); rest.erase(0, end + 1)) {
      end = std::min(rest.find(';'), rest.size());
      const std::string name = "picture." + rest.substr(0, end);
      EXPECT_EQ(TPelmoraIO::ExtensionToFileType(name, false, false), list.type) << name;
      // The row's own look-up takes the extension with its leading dot, here in upper case.
      EXPECT_TRUE(FormatRowListsExtension(list.type, "." + rest.substr(0, end))) << name;
      ++checked;
    }
  }
  // Guards against a loop that silently skips entries: the raw camera list holds 36 names and the
  // other lists 62. Change the number together with the lists.
  EXPECT_EQ(checked, 98);
  // Only whole extensions match, so a prefix of ".png" is refused. So are a lone dot and a type
  // that has no row.
  EXPECT_FALSE(FormatRowListsExtension(iftPNG, ".pn"));
  EXPECT_FALSE(FormatRowListsExtension(iftBMPRAW, "."));
  EXPECT_FALSE(FormatRowListsExtension(iftNone, ".png"));
}

// A Save dialog entry's extension saves as its row's type, and the video
// names are the media rows'.
TEST_F(FormatTable, DialogEntriesAndVideoNamesAreTheRows) {
  const std::vector<TBLDialogFileType> save = SaveDialogFileTypes();
  ASSERT_EQ(save.size(), 19u);
  for (const TBLDialogFileType& entry : save) {
    SCOPED_TRACE(entry.Mask);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The next line then drops the asterisk, turning "*.png" into "picture.png", which works only
    // while a save mask holds a single extension.
    ASSERT_EQ(entry.Mask.rfind("*.", 0), 0u);
    EXPECT_EQ(TPelmoraIO::ExtensionToFileType("picture" + entry.Mask.substr(1), false, true), entry.FileType);
  }
  // The Open list: each type once, in its own order.
  const std::vector<TBLDialogFileType> open = OpenDialogFileTypes();
  // Fatal because the lines below index up to entry 16. Those entries pin the list's own order,
  // which users see in the dialog.
  ASSERT_EQ(open.size(), 25u);
  EXPECT_EQ(open.front().FileType, iftJPEG);
  EXPECT_EQ(open[1].FileType, iftTIFF);
  EXPECT_EQ(open[16].FileType, iftHDP);
  std::set<TIOFileType> types;
  // insert reports false in second when the type is already there, so a type listed twice fails
  // here under its caption.
  for (const TBLDialogFileType& entry : open) EXPECT_TRUE(types.insert(entry.FileType).second) << entry.Caption;
  // Every type a load reads has its row (a PDF is read where its engine is).
  const std::vector<std::string> readable = ReadableExtensions();
  for (const char* ext : {"png", "jpg", "webp", "heic", "avif", "svg", "dds", "jxr", "psd", "tga", "pgm", "dcm", "cur", "wmf"})
    EXPECT_NE(std::ranges::find(readable, std::string(ext)), readable.end()) << ext;
  // A video extension is not among the readable pictures, even though its type has rows and
  // loaders for multi-image use.
  EXPECT_EQ(std::ranges::find(readable, std::string("avi")), readable.end());
  // Works from the loaders back to the dialog: whatever can be read must also be offered, so a new
  // readable format without an Open entry fails here.
  for (const std::string& ext : readable) {
    const TIOFileType type = FileTypeOfExtension(ext);
    const auto row = std::ranges::find(open, type, &TBLDialogFileType::FileType);
    // The library's own layer and vector files are not pictures to open.
    if (type == iftBMPRAW || type == iftBLN || type == iftBLV || type == iftALL) continue;
    EXPECT_NE(row, open.end()) << ext;
  }

  // The leading dot is optional and case is ignored, as "MKV" and ".Wmv" show. Only the AVI answer
  // depends on the flag; a picture extension gives iftNone either way.
  const struct {
    const char* Ext;
    TIOFileType WithoutAVI, WithAVI;
  } media[] = {{".mp4", iftMPEG, iftMPEG}, {"MKV", iftMPEG, iftMPEG}, {".mpg", iftMPEG, iftMPEG},
               {".Wmv", iftWMV, iftWMV},   {".avi", iftNone, iftAVI}, {".png", iftNone, iftNone}};
  for (const auto& m : media) {
    EXPECT_EQ(MediaTypeOfExtension(m.Ext, false), m.WithoutAVI) << m.Ext;
    EXPECT_EQ(MediaTypeOfExtension(m.Ext, true), m.WithAVI) << m.Ext;
  }
  EXPECT_EQ(FileTypeOfExtension(".mkv"), iftMPEG);
  EXPECT_TRUE(IsReadableFileName("clip.avi", true));
  // The name is refused with the flag off although ".mp4" does resolve to a media type.
  EXPECT_FALSE(IsReadableFileName("clip.mp4", false));
}

// ---- Through the table to the readers and writers ---------------------------------------

std::unique_ptr<TBLBitmap> Picture(int32_t W, int32_t H) {
  // The colour steps fit a byte for the 8 by 6 pictures used here: red reaches 7 * 30 = 210 and
  // green 5 * 40 = 200. From 10 columns or 8 rows on, the casts would wrap.
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b->SetPixels_bl24RGB(x, y, TRGB{static_cast<uint8_t>(x * 30), static_cast<uint8_t>(y * 40), 90});
  return b;
}

// The single-image formats this library writes and reads back itself.
const TIOFileType kRoundTrips[] = {iftTIFF, iftGIF, iftJPEG, iftPCX, iftBMP, iftICO,  iftPNG,   iftTGA,
                                   iftPXM,  iftJP2, iftJ2K,  iftWBMP, iftDCX, iftPSD, iftDICOM};

// Only type and size are compared, never pixels, because some of these formats, JPEG among them,
// don't keep colours exactly.
TEST_F(FormatTable, EverySaveReachesItsWriterAndEveryLoadItsReader) {
  testsupport::ScratchFolder dir("tolvane-format-table");
  for (const TIOFileType type : kRoundTrips) {
    const TBLFileFormatInfo* info = FindFileFormatInfo(type);
    ASSERT_NE(info, nullptr) << type;
    SCOPED_TRACE(info->FullName);
    const std::string name = dir / ("picture." + info->SuitableExtension());

    TPelmoraIO io;
    // The temporary picture is destroyed at the end of this statement, so Assign must be finished
    // with the pointer by the time it returns.
    io.BLBitmap()->Assign(Picture(8, 6).get());
    vcl::TMemoryStream stream;
    io.SaveToStream(stream, type);
    ASSERT_FALSE(io.Aborting());
    io.SaveToFile(name, iftNone);  // the name's extension picks the row
    ASSERT_FALSE(io.Aborting());

    TPelmoraIO back;
    // The load has to begin at the first byte, wherever the save left the position. The same
    // rewind is needed before the parameters are read below.
    stream.SetPosition(0);
    ASSERT_TRUE(back.LoadFromStream(stream, type));
    EXPECT_EQ(back.Params().FileType(), type);
    EXPECT_EQ(back.BLBitmap()->Width(), 8);
    EXPECT_EQ(back.BLBitmap()->Height(), 6);

    TPelmoraIO fromFile;
    // The save chose its row from the extension while this load names the type outright, so a file
    // written in the wrong format shows up here.
    ASSERT_TRUE(fromFile.LoadFromFile(name, type));
    EXPECT_EQ(fromFile.Params().FileType(), type);
    EXPECT_EQ(fromFile.BLBitmap()->Width(), 8);

    TPelmoraIO params;
    stream.SetPosition(0);
    ASSERT_TRUE(params.ParamsFromStream(stream, type));
    EXPECT_EQ(params.Params().FileType(), type);
    EXPECT_EQ(params.Params().Width(), 8);
    EXPECT_EQ(params.Params().Height(), 6);
    // One frame is expected of every type here, including those such as iftPNG that have no
    // FrameCount road in kRoads.
    EXPECT_EQ(ReadFrameCount(name), 1);
  }
}

TEST_F(FormatTable, MultiImageStreamsReachTheirWritersAndReaders) {
  for (const TIOFileType type : {iftTIFF, iftGIF, iftICO, iftDCX, iftDICOM}) {
    // Used without a null check: these five types are also in kRoundTrips, where the test above
    // checks that they are registered.
    SCOPED_TRACE(FindFileFormatInfo(type)->FullName);
    TPelmoraMIO mio;
    // Two pictures are needed to tell the roads apart, since a single-image writer would bring
    // back a count of 1.
    mio.BLMBitmap()->AppendImage(Picture(8, 6).get());
    mio.BLMBitmap()->AppendImage(Picture(8, 6).get());
    vcl::TMemoryStream stream;
    mio.SaveToStream(stream, type, false);
    ASSERT_FALSE(mio.Aborting());

    TPelmoraMIO back;
    stream.SetPosition(0);
    ASSERT_TRUE(back.LoadFromStream(stream, type));
    ASSERT_EQ(back.BLMBitmap()->Count(), 2);
    EXPECT_EQ(back.BLMBitmap()->Params(0)->FileType(), type);
    EXPECT_EQ(back.BLMBitmap()->Params(1)->FileType(), type);
  }
  // A type no multi-image road writes fails the save.
  TPelmoraMIO mio;
  mio.BLMBitmap()->AppendImage(Picture(8, 6).get());
  vcl::TMemoryStream stream;
  // iftPNG has a single-image stream save but no multi-image one, so this shows that the save
  // doesn't fall back to the single road. The stream must stay empty, without even a partial
  // header.
  mio.SaveToStream(stream, iftPNG, false);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
