// PDF pages through the I/O components: the road the settings choose (the
// PDF engine, a plug-in's registered reader, nothing), what the parameters
// show afterwards, the multi-image load of every page and the page counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/multi_bitmap.h"
#include "formats/vector/pdf.h"
#include "foundation/dictionary.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "params/metadata.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/streams.h"
#include "tests/io/io_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::RunTool;
using testsupport::ScratchFolder;

// Three pages of different sizes, each with coloured boxes, and an
// information dictionary.
constexpr const char* kThreePagesPS = R"(%!PS
[ /Title (Three pages) /Author (Tester) /DOCINFO pdfmark
<< /PageSize [612 792] >> setpagedevice
1 0 0 setrgbcolor 100 100 200 300 rectfill showpage
<< /PageSize [300 200] >> setpagedevice
0 0 1 setrgbcolor 10 10 100 50 rectfill 0 0.5 0 setrgbcolor 150 100 100 80 rectfill showpage
<< /PageSize [200 400] >> setpagedevice
0 1 0 setrgbcolor 0 0 50 50 rectfill showpage
)";

struct PageSize {
  int32_t Width, Height;
};
constexpr PageSize kPages[] = {{612, 792}, {300, 200}, {200, 400}};

class PDFLoad : public testing::Test {
protected:
  static void SetUpTestSuite() {
    files = new ScratchFolder("pdf-load");
    const std::string ps(kThreePagesPS);
    files->Write("three.ps", std::vector<uint8_t>(ps.begin(), ps.end()));
    RunTool("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + (*files / "three.pdf") + " " +
            (*files / "three.ps"));
    RunTool("qpdf --encrypt user owner 256 -- " + (*files / "three.pdf") + " " + (*files / "locked.pdf"));
  }
  static void TearDownTestSuite() {
    delete files;
    files = nullptr;
  }
  void SetUp() override {
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    CreateGlobalSettings();
    ResetImagingServices();
    RegisterInternalFileFormats();
    BLGlobalSettings()->PdfViewerDefaults()->DPI = 72;
  }
  void TearDown() override {
    FreeFileFormatRegistry();
    pdf::SetPDFEngineAvailableOverride(std::nullopt);
    ResetImagingServices();
    FreeGlobalSettings();
  }
  static std::string File(const std::string& Name) { return *files / Name; }
  static std::vector<uint8_t> Read(const std::string& Name) { return files->Read(Name); }

  // A plug-in's PDF reader that records what it was asked: it draws a
  // picture of the desired size (10 x 20 without one) and says the
  // document has three pages.
  struct ReaderCall {
    bool ParamsOnly;
    int32_t ImageIndex, Width, Height;
    std::string Password;
  };
  std::vector<ReaderCall> calls;
  bool readerFails = false, readerDrawsNothing = false;
  void AddPlugInReader(TIOFileType Type) {
    auto row = std::make_unique<TBLFileFormatInfo>();
    row->FileType = Type;
    row->FullName = "PDF (plug-in)";
    row->Extensions = "pdf";
    row->ReadFunction = [this](vcl::TStream&, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                               bool ParamsOnly) {
      TBLDictionary* d = Params.Dict();
      calls.push_back({ParamsOnly, Params.ImageIndex(), d->GetInteger("PDF:DesiredWidth", -1),
                       d->GetInteger("PDF:DesiredHeight", -1), d->GetString("PDF:Password", "")});
      Params.SetImageCount(3);
      if (readerFails) {
        *Progress.Aborting = true;
        return;
      }
      if (ParamsOnly || readerDrawsNothing) return;
      const int32_t w = calls.back().Width > 0 ? calls.back().Width : 10;
      const int32_t h = calls.back().Height > 0 ? calls.back().Height : 20;
      Bitmap->Allocate(w, h, bl24RGB, Params.ImageIndex() + 1, 255);
    };
    AddFileFormat(std::move(row));
    BLGlobalSettings()->SetPDFEngine(blenLegacy);
  }

  static ScratchFolder* files;
};

ScratchFolder* PDFLoad::files = nullptr;

// ---- A plug-in's registered reader -------------------------------------------------

// The registered reader gets the size asked for and the password as keys
// of the parameters' dictionary; keys a former load set do not linger.
TEST_F(PDFLoad, RegisteredReaderGetsSizeAndPassword) {
  AddPlugInReader(9222);
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  int finished = 0;
  io->SetOnFinishWork([&](vcl::TObject*) { ++finished; });

  ASSERT_TRUE(io->LoadFromFilePDF(File("three.pdf"), 800, 600, "pw"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].ParamsOnly);
  EXPECT_EQ(calls[0].Width, 800);
  EXPECT_EQ(calls[0].Height, 600);
  EXPECT_EQ(calls[0].Password, "pw");
  EXPECT_EQ(bitmap.Width(), 800);
  EXPECT_EQ(io->Params().FileType(), 18);
  EXPECT_EQ(io->Params().Filename(), File("three.pdf"));
  EXPECT_EQ(finished, 1);

  // Through the dispatcher by name: no size without AutoScaleImport.
  io->Params().SetLoadToWidth(50);
  io->Params().SetLoadToHeight(40);
  ASSERT_TRUE(io->LoadFromFile(File("three.pdf"), false));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Width, -1);
  EXPECT_EQ(calls[1].Password, "");
  EXPECT_EQ(bitmap.Width(), 10);
  io->Params().SetAutoScaleImport(true);
  ASSERT_TRUE(io->LoadFromFile(File("three.pdf"), TIOFileType{18}));
  EXPECT_EQ(calls.back().Width, 50);
  EXPECT_EQ(calls.back().Height, 40);

  // The stream road takes the size without asking AutoScaleImport.
  io->Params().SetAutoScaleImport(false);
  const std::vector<uint8_t> data = Read("three.pdf");
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(io->LoadFromStream(stream, TIOFileType{18}));
  EXPECT_EQ(calls.back().Width, 50);
  EXPECT_EQ(io->Params().Filename(), "");
  EXPECT_EQ(finished, 4);
}

// A reader that fails, or reports success without drawing, fails the load;
// every road pairs its work phases.
TEST_F(PDFLoad, RegisteredReaderFailures) {
  AddPlugInReader(8196);
  bltest::PhasesIO io;
  readerDrawsNothing = true;
  EXPECT_FALSE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_TRUE(io.Aborting());
  readerDrawsNothing = false;
  readerFails = true;
  EXPECT_FALSE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_TRUE(io.Aborting());
  readerFails = false;
  EXPECT_TRUE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAfterLoad, blftBeforeLoad, blftAfterLoad,
                                                   blftBeforeLoad, blftAfterLoad}));
  EXPECT_THROW(io.LoadFromFilePDF(File("missing.pdf"), -1, -1, ""), vcl::EFOpenError);
  EXPECT_TRUE(io.Aborting());
}

// Every page through the registered reader: the page count from the
// reader's parameter read, one frame per page with its own parameters.
TEST_F(PDFLoad, MultiImageThroughRegisteredReader) {
  AddPlugInReader(9222);
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromFilePDF(File("three.pdf"), 30, 40, "pw"));
  ASSERT_EQ(mio.BLMBitmap()->Count(), 3);
  ASSERT_EQ(calls.size(), 4u);  // the count, then the pages
  EXPECT_TRUE(calls[0].ParamsOnly);
  EXPECT_EQ(calls[0].Password, "pw");
  for (int32_t i = 0; i < 3; ++i) {
    const ReaderCall& c = calls[static_cast<size_t>(i) + 1];
    EXPECT_FALSE(c.ParamsOnly);
    EXPECT_EQ(c.ImageIndex, i);
    EXPECT_EQ(c.Width, 30);
    EXPECT_EQ(c.Height, 40);
    EXPECT_EQ(c.Password, "pw");
    TIOParams* p = mio.Params(i);
    EXPECT_EQ(p->ImageIndex(), i);
    EXPECT_EQ(p->FileType(), 9222);
    EXPECT_EQ(p->Filename(), File("three.pdf"));
    EXPECT_EQ(mio.BLMBitmap()->ImageWidth(i), 30);
  }
  EXPECT_EQ(mio.LastFilename(), File("three.pdf"));

  // A page the reader fails on ends the load: nothing of it stays.
  TPelmoraMIO failing;
  readerDrawsNothing = true;
  EXPECT_FALSE(failing.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_TRUE(failing.Aborting());
  EXPECT_EQ(failing.BLMBitmap()->Count(), 0);
}

// ---- No engine ---------------------------------------------------------------------

// Without the engine nothing recognises or reads PDF pages, and nothing
// reports success; the text scan still counts the pages.
TEST_F(PDFLoad, MissingEngine) {
  pdf::SetPDFEngineAvailableOverride(false);
  const std::vector<uint8_t> data = Read("three.pdf");
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_FALSE(IsPDFStream(stream));

  TBLBitmap bitmap(5, 5, bl24RGB, 0, 255);
  bltest::PhasesIO io;
  io.SetBLBitmap(&bitmap);
  EXPECT_FALSE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAfterLoad}));
  EXPECT_FALSE(io.LoadFromStreamPDF(stream, -1, -1, ""));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(File("three.pdf"), TIOFileType{18}));
  EXPECT_FALSE(io.LoadFromFile(File("three.pdf"), true));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.ParamsFromFile(File("three.pdf"), TIOFileType{18}));
  EXPECT_EQ(bitmap.Width(), 5);

  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);

  EXPECT_EQ(CountPDFPages(stream, ""), 3);
}

}  // namespace
