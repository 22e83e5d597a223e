// PDF pages through the I/O components: the road the settings choose (the
// PDF engine, a plug-in's registered reader, nothing), what the parameters
// show afterwards, the multi-image load of every page and the page counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/vector/pdf.h"
#include "foundation/defs.h"
#include "foundation/dictionary.h"
#include "foundation/failure.h"
#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "io/multi_bitmap.h"
#include "io/multi_params.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "params/metadata.h"
#include "platform/graphics/graphics.h"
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

struct RGBImage {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Samples;  // RGB, rows from the top
};

// A binary PPM (P6, maxval 255) as pdftoppm writes it.
RGBImage FromPPM(const std::vector<uint8_t>& Data) {
  RGBImage image;
  size_t at = 0;
  auto token = [&]() {
    while (at < Data.size() && std::isspace(Data[at])) ++at;
    std::string t;
    while (at < Data.size() && !std::isspace(Data[at])) t += static_cast<char>(Data[at++]);
    return t;
  };
  if (token() != "P6") return image;
  image.Width = std::stoi(token());
  image.Height = std::stoi(token());
  if (token() != "255") return RGBImage{};
  ++at;
  image.Samples.assign(Data.begin() + static_cast<std::ptrdiff_t>(at), Data.end());
  return image;
}

RGBImage FromBitmap(TBLBitmap& Bitmap) {
  RGBImage image{Bitmap.Width(), Bitmap.Height(), {}};
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x, p += 3) image.Samples.insert(image.Samples.end(), {p[2], p[1], p[0]});
  }
  return image;
}

// The largest difference of one sample; -1 for images of different sizes.
int MaxDifference(const RGBImage& A, const RGBImage& B) {
  if (A.Width != B.Width || A.Height != B.Height || A.Samples.size() != B.Samples.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < A.Samples.size(); ++i) worst = std::max(worst, std::abs(A.Samples[i] - B.Samples[i]));
  return worst;
}

std::vector<uint8_t> Bytes(const TBLBitmap& Bitmap) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(const_cast<TBLBitmap&>(Bitmap).GetScanline(y));
    out.insert(out.end(), p, p + Bitmap.Width() * 3);
  }
  return out;
}

class PDFLoad : public testing::Test {
protected:
  static void SetUpTestSuite() {
    files = new ScratchFolder("pdf-load");
    const std::string ps(kThreePagesPS);
    files->Write("three.ps", std::vector<uint8_t>(ps.begin(), ps.end()));
    RunTool("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + (*files / "three.pdf") + " " +
            (*files / "three.ps"));
    RunTool("qpdf --encrypt user owner 256 -- " + (*files / "three.pdf") + " " + (*files / "locked.pdf"));
    RunTool("qpdf --rotate=+90:2 " + (*files / "three.pdf") + " " + (*files / "turned.pdf"));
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
  // pdftoppm's pixels of page Page (from 0) at Dpi; empty when it renders
  // nothing.
  static RGBImage Reference(const std::string& Name, int32_t Page, int32_t Dpi) {
    std::remove((*files / "ref.ppm").c_str());
    const std::string n = std::to_string(Page + 1);
    files->Run("pdftoppm -r " + std::to_string(Dpi) + " -f " + n + " -l " + n + " -singlefile " + (*files / Name) +
               " " + (*files / "ref"));
    return FromPPM(files->Read("ref.ppm"));
  }
  static std::string PdfInfo(const std::string& Name, const std::string& Field) {
    const std::string out = RunTool("pdfinfo " + (*files / Name));
    const size_t at = out.find(Field + ":");
    if (at == std::string::npos) return "";
    size_t begin = out.find_first_not_of(' ', at + Field.size() + 1);
    return out.substr(begin, out.find('\n', begin) - begin);
  }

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

// The engine road asks for the engine once more before it loads: raising
// outside asynchronous mode (here an engine whose check raises when asked
// to), quietly inside it. No work phase is left open either way.
TEST_F(PDFLoad, EngineCheckRaisesOnlyOutsideAsynchronousMode) {
  TBLImagingServices services = DefaultImagingServices();
  services.Loaders[blpiPDFium].Load = [](bool, bool RaiseException) {
    if (RaiseException) throw EBLException("engine check");
    SetPlugInActive(blpiPDFium, true);
    return true;
  };
  SetImagingServices(std::move(services));
  ASSERT_EQ(BLGlobalSettings()->ActivePDFEngine(true), blenDLL);
  bltest::PhasesIO io;
  EXPECT_THROW(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""), EBLException);
  EXPECT_TRUE(io.phases.empty());
  io.SetAsyncMode(true);
  EXPECT_TRUE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  EXPECT_EQ(io.BLBitmap()->Width(), 612);
  EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAfterLoad}));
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

// ---- The PDF engine ----------------------------------------------------------------

// By name (the extension), by content, from a stream's position, by page
// index and by "name::N": the page at the viewer defaults' resolution, the
// page's size (at 72 DPI, its points) and the document's information in the parameters.
TEST_F(PDFLoad, PagesThroughTheEngine) {
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  int finished = 0;
  io->SetOnFinishWork([&](vcl::TObject*) { ++finished; });

  ASSERT_TRUE(io->LoadFromFile(File("three.pdf"), false));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(bitmap.Width(), 612);
  EXPECT_EQ(bitmap.Height(), 792);
  EXPECT_EQ(bitmap.PixelFormat(), bl24RGB);
  const TIOParams& p = io->Params();
  EXPECT_EQ(p.ImageCount(), 3);
  EXPECT_EQ(p.Width(), 612);
  EXPECT_EQ(p.Height(), 792);
  EXPECT_EQ(p.PDF_PaperWidth(), 612);
  EXPECT_EQ(p.PDF_PaperHeight(), 792);
  EXPECT_EQ(p.OriginalWidth(), 612);
  EXPECT_EQ(p.OriginalHeight(), 792);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 72);
  EXPECT_EQ(p.FileType(), 18);
  EXPECT_EQ(p.Filename(), File("three.pdf"));
  EXPECT_EQ(p.PDF_Title(), PdfInfo("three.pdf", "Title"));
  EXPECT_EQ(p.PDF_Author(), "Tester");
  EXPECT_EQ(p.PDF_Producer(), PdfInfo("three.pdf", "Producer"));

  io->Params().SetImageIndex(1);
  ASSERT_TRUE(io->LoadFromFile(File("three.pdf"), TIOFileType{0}));
  EXPECT_EQ(bitmap.Width(), 300);
  EXPECT_EQ(bitmap.Height(), 200);
  EXPECT_EQ(io->Params().Width(), 300);
  ASSERT_TRUE(io->LoadFromFile(File("three.pdf") + "::2", false));
  EXPECT_EQ(io->Params().ImageIndex(), 2);
  EXPECT_EQ(bitmap.Width(), 200);
  EXPECT_EQ(bitmap.Height(), 400);

  // Content detection from the stream's position, after other bytes.
  std::vector<uint8_t> data(50, 'x');
  const std::vector<uint8_t> file = Read("three.pdf");
  data.insert(data.end(), file.begin(), file.end());
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(50);
  io->Params().SetImageIndex(1);
  // The stream road fits into LoadToWidth x LoadToHeight whenever both are
  // set, and the last load set them to its page's size.
  io->Params().SetLoadToWidth(0);
  io->Params().SetLoadToHeight(0);
  ASSERT_TRUE(io->LoadFromStream(stream, TIOFileType{0}));
  EXPECT_EQ(bitmap.Width(), 300);
  EXPECT_EQ(io->Params().Filename(), "");
  EXPECT_EQ(io->Params().FileType(), 18);
  ASSERT_TRUE(io->LoadFromFileAuto(File("three.pdf")));
  EXPECT_EQ(bitmap.Width(), 300);
}

// The pixels pdftoppm gives at the same resolution, within one level, also
// for a page the document turns; US Letter at 150 DPI is 1275 x 1650. (The
// page is drawn into exactly the rounded pixel size, so resolutions that
// give fractional sizes differ from pdftoppm along the edges.)
TEST_F(PDFLoad, PixelsMatchTheReferenceRenderer) {
  struct Case {
    const char* File;
    int32_t Page, Dpi, Width, Height;
  };
  const Case cases[] = {{"three.pdf", 0, 150, 1275, 1650},
                        {"three.pdf", 1, 72, 300, 200},
                        {"three.pdf", 1, 108, 450, 300},
                        {"three.pdf", 2, 36, 100, 200},
                        {"turned.pdf", 1, 72, 200, 300}};
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " page " + std::to_string(c.Page) + " at " + std::to_string(c.Dpi));
    BLGlobalSettings()->PdfViewerDefaults()->DPI = c.Dpi;
    io->Params().SetImageIndex(c.Page);
    ASSERT_TRUE(io->LoadFromFilePDF(File(c.File), -1, -1, ""));
    EXPECT_EQ(bitmap.Width(), c.Width);
    EXPECT_EQ(bitmap.Height(), c.Height);
    EXPECT_EQ(io->Params().DpiX(), c.Dpi);
    const RGBImage reference = Reference(c.File, c.Page, c.Dpi);
    const int difference = MaxDifference(FromBitmap(bitmap), reference);
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, 1);
  }
}

// LoadToWidth and LoadToHeight fit the page into the size with its
// proportions; the resolution follows the scale.
TEST_F(PDFLoad, FitsTheRequestedSize) {
  struct Case {
    int32_t Page, ToWidth, ToHeight, Width, Height, Dpi;
  };
  const Case cases[] = {
      {0, 600, 600, 464, 600, 55}, {0, 150, 150, 116, 150, 14}, {1, 100, 100, 100, 67, 24}, {2, 400, 100, 50, 100, 18}};
  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->Params().SetAutoScaleImport(true);
  for (const Case& c : cases) {
    io->Params().SetImageIndex(c.Page);
    io->Params().SetLoadToWidth(c.ToWidth);
    io->Params().SetLoadToHeight(c.ToHeight);
    ASSERT_TRUE(io->LoadFromFile(File("three.pdf"), false));
    EXPECT_EQ(bitmap.Width(), c.Width) << c.Page << " " << c.ToWidth;
    EXPECT_EQ(bitmap.Height(), c.Height) << c.Page << " " << c.ToWidth;
    EXPECT_EQ(io->Params().DpiX(), c.Dpi) << c.Page << " " << c.ToWidth;
    // The image is the fitted size; the paper keeps its points.
    EXPECT_EQ(io->Params().Width(), c.Width);
    EXPECT_EQ(io->Params().Height(), c.Height);
    EXPECT_EQ(io->Params().PDF_PaperWidth(), kPages[c.Page].Width);
    EXPECT_EQ(io->Params().PDF_PaperHeight(), kPages[c.Page].Height);
    // A parameter read with the same request tells the same size.
    TPelmoraIO params;
    params.Params().SetAutoScaleImport(true);
    params.Params().SetImageIndex(c.Page);
    params.Params().SetLoadToWidth(c.ToWidth);
    params.Params().SetLoadToHeight(c.ToHeight);
    ASSERT_TRUE(params.ParamsFromFile(File("three.pdf"), false));
    EXPECT_EQ(params.Params().Width(), c.Width);
    EXPECT_EQ(params.Params().Height(), c.Height);
    EXPECT_EQ(params.Params().DpiX(), c.Dpi);
  }
}

// A parameter read tells the size a load gives: the page at the viewer
// defaults' resolution, not its size in points. An A4 page made by
// ghostscript, against pdfinfo's page size and pdftoppm's rendering (which
// rounds fractional sizes up, where the load rounds to the nearest).
TEST_F(PDFLoad, ParameterReadAndLoadTellTheRenderedSize) {
  const std::string ps = "%!PS\n<< /PageSize [595 842] >> setpagedevice\n"
                         "0 0 1 setrgbcolor 100 100 200 300 rectfill showpage\n";
  files->Write("a4.ps", std::vector<uint8_t>(ps.begin(), ps.end()));
  RunTool("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + (*files / "a4.pdf") + " " + (*files / "a4.ps"));
  const std::string size = PdfInfo("a4.pdf", "Page size");
  double points[2] = {0, 0};
  ASSERT_EQ(std::sscanf(size.c_str(), "%lf x %lf", &points[0], &points[1]), 2) << size;
  ASSERT_EQ(points[0], 595);
  ASSERT_EQ(points[1], 842);

  for (const int32_t dpi : {72, 96, 144, 150}) {
    SCOPED_TRACE(dpi);
    BLGlobalSettings()->PdfViewerDefaults()->DPI = dpi;
    const double exact[2] = {points[0] * dpi / 72, points[1] * dpi / 72};
    TPelmoraIO params;
    ASSERT_TRUE(params.ParamsFromFile(File("a4.pdf"), false));
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    ASSERT_TRUE(io->LoadFromFile(File("a4.pdf"), false));

    EXPECT_EQ(params.Params().Width(), bitmap.Width());
    EXPECT_EQ(params.Params().Height(), bitmap.Height());
    EXPECT_EQ(io->Params().Width(), bitmap.Width());
    EXPECT_EQ(io->Params().Height(), bitmap.Height());
    EXPECT_EQ(bitmap.Width(), static_cast<int32_t>(std::nearbyint(exact[0])));
    EXPECT_EQ(bitmap.Height(), static_cast<int32_t>(std::nearbyint(exact[1])));
    for (TPelmoraIO* p : {&params, io.get()}) {
      EXPECT_EQ(p->Params().DpiX(), dpi);
      EXPECT_EQ(p->Params().PDF_PaperWidth(), 595);
      EXPECT_EQ(p->Params().PDF_PaperHeight(), 842);
    }

    const RGBImage reference = Reference("a4.pdf", 0, dpi);
    EXPECT_EQ(reference.Width, static_cast<int32_t>(std::ceil(exact[0])));
    EXPECT_EQ(reference.Height, static_cast<int32_t>(std::ceil(exact[1])));
    EXPECT_LE(reference.Width - bitmap.Width(), 1);
    EXPECT_LE(reference.Height - bitmap.Height(), 1);

    // Every page of the multi-image component the same way.
    TPelmoraMIO mio;
    ASSERT_TRUE(mio.LoadFromFilePDF(File("a4.pdf"), -1, -1, ""));
    EXPECT_EQ(mio.Params(0)->Width(), bitmap.Width());
    EXPECT_EQ(mio.Params(0)->Height(), bitmap.Height());
    EXPECT_EQ(mio.BLMBitmap()->ImageWidth(0), bitmap.Width());
  }
}

// A parameter read gives the page count, the page's size and resolution
// and the information without drawing anything.
TEST_F(PDFLoad, ParametersWithoutDrawing) {
  TBLBitmap bitmap(5, 5, bl24RGB, 0, 255);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  ASSERT_TRUE(io->ParamsFromFile(File("three.pdf") + "::1", TIOFileType{0}));
  EXPECT_EQ(io->Params().FileType(), 18);
  EXPECT_EQ(io->Params().ImageCount(), 3);
  EXPECT_EQ(io->Params().Width(), 300);
  EXPECT_EQ(io->Params().Height(), 200);
  EXPECT_EQ(io->Params().DpiX(), 72);
  EXPECT_EQ(io->Params().PDF_Title(), "Three pages");
  EXPECT_EQ(io->Params().Filename(), File("three.pdf"));
  EXPECT_EQ(bitmap.Width(), 5);

  TIOParams params;
  ASSERT_TRUE(params.Read(File("three.pdf"), TIOFileType{18}));
  EXPECT_EQ(params.ImageCount(), 3);
  EXPECT_EQ(params.Width(), 612);
  EXPECT_EQ(params.Height(), 792);
  // Every page's parameters for the multi-image component.
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.ParamsFromFile(File("three.pdf"), TIOFileType{18}));
  ASSERT_EQ(mio.ParamsCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const TIOParams* page = mio.ParamsList()->GetParams(i);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Width(), kPages[i].Width);
    EXPECT_EQ(page->Height(), kPages[i].Height);
  }
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);

  // A document that cannot be read fails the read.
  const std::vector<uint8_t> junk = {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'};
  TBLMemStream stream(junk.data(), static_cast<int64_t>(junk.size()));
  EXPECT_FALSE(io->ParamsFromStream(stream, TIOFileType{18}));
  EXPECT_TRUE(io->Aborting());
}

// A page the document does not have fails the load and leaves the bitmap
// as it was; the parameters still tell the page count.
TEST_F(PDFLoad, MissingPageFailsAndKeepsTheBitmap) {
  bltest::PhasesIO io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  const std::vector<uint8_t> before = Bytes(*io.BLBitmap());
  for (int32_t page : {3, 7}) {
    io.Params().SetImageIndex(page);
    EXPECT_FALSE(io.LoadFromFilePDF(File("three.pdf"), -1, -1, "")) << page;
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.BLBitmap()->Width(), 300);
    EXPECT_EQ(io.BLBitmap()->Height(), 200);
    EXPECT_EQ(Bytes(*io.BLBitmap()), before);
    EXPECT_EQ(io.Params().ImageCount(), 3);
  }
  EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAfterLoad, blftBeforeLoad, blftAfterLoad,
                                                   blftBeforeLoad, blftAfterLoad}));
}

// An encrypted document opens with its password only; counts answer -1
// without it.
TEST_F(PDFLoad, Passwords) {
  TBLBitmap bitmap(5, 5, bl24RGB, 0, 255);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  EXPECT_FALSE(io->LoadFromFilePDF(File("locked.pdf"), -1, -1, "wrong"));
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(bitmap.Width(), 5);
  EXPECT_FALSE(io->LoadFromFile(File("locked.pdf"), false));
  EXPECT_TRUE(io->Aborting());
  ASSERT_TRUE(io->LoadFromFilePDF(File("locked.pdf"), -1, -1, "user"));
  EXPECT_EQ(bitmap.Width(), 612);
  EXPECT_EQ(io->Params().ImageCount(), 3);

  EXPECT_EQ(CountPDFFilePages(File("locked.pdf"), "wrong"), -1);
  EXPECT_EQ(CountPDFFilePages(File("locked.pdf"), "user"), 3);
  EXPECT_EQ(ReadFrameCount(File("locked.pdf")), 0);

  TPelmoraMIO mio;
  EXPECT_FALSE(mio.LoadFromFilePDF(File("locked.pdf"), 50, 50, "wrong"));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(mio.BLMBitmap()->Count(), 0);
  EXPECT_TRUE(mio.LoadFromFilePDF(File("locked.pdf"), 50, 50, "user"));
  EXPECT_EQ(mio.BLMBitmap()->Count(), 3);
}

// The engine's page count is pdfinfo's; so is the frame count.
TEST_F(PDFLoad, PageCounts) {
  const int32_t pages = std::stoi(PdfInfo("three.pdf", "Pages"));
  EXPECT_EQ(CountPDFFilePages(File("three.pdf"), ""), pages);
  EXPECT_EQ(ReadFrameCount(File("three.pdf")), pages);
  // Counted from the stream's position, which is kept.
  std::vector<uint8_t> data(20, ' ');
  const std::vector<uint8_t> file = Read("three.pdf");
  data.insert(data.end(), file.begin(), file.end());
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(20);
  EXPECT_EQ(CountPDFPages(stream, ""), pages);
  EXPECT_EQ(stream.Position(), 20);
  const std::vector<uint8_t> junk(300, 'j');
  TBLMemStream notPDF(junk.data(), static_cast<int64_t>(junk.size()));
  EXPECT_EQ(CountPDFPages(notPDF, ""), -1);
}

// Every page into the container: the rendered size, also in the
// parameters of each page.
TEST_F(PDFLoad, MultiImageLoadsEveryPage) {
  TPelmoraMIO mio;
  ASSERT_TRUE(mio.LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
  ASSERT_EQ(mio.BLMBitmap()->Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mio.BLMBitmap()->ImageWidth(i), kPages[i].Width);
    EXPECT_EQ(mio.BLMBitmap()->ImageHeight(i), kPages[i].Height);
    TIOParams* p = mio.Params(i);
    EXPECT_EQ(p->ImageIndex(), i);
    EXPECT_EQ(p->ImageCount(), 3);
    EXPECT_EQ(p->FileType(), 18);
    EXPECT_EQ(p->Filename(), File("three.pdf"));
    EXPECT_EQ(p->Width(), kPages[i].Width);
    EXPECT_EQ(p->Height(), kPages[i].Height);
    EXPECT_EQ(p->DpiX(), 72);
    EXPECT_EQ(p->PDF_Title(), "Three pages");
  }
  // Page 2 matches the reference renderer.
  TBLBitmap second;
  mio.BLMBitmap()->CopyToBLBitmap(1, second);
  EXPECT_LE(MaxDifference(FromBitmap(second), Reference("three.pdf", 1, 72)), 1);

  // Fitted from a stream, after what is there.
  const std::vector<uint8_t> data = Read("three.pdf");
  TBLMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(mio.LoadFromStreamPDF(stream, 100, 100, ""));
  ASSERT_EQ(mio.BLMBitmap()->Count(), 6);
  const PageSize fitted[] = {{77, 100}, {100, 67}, {50, 100}};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mio.BLMBitmap()->ImageWidth(3 + i), fitted[i].Width);
    EXPECT_EQ(mio.BLMBitmap()->ImageHeight(3 + i), fitted[i].Height);
    EXPECT_EQ(mio.Params(3 + i)->ImageIndex(), 3 + i);
    EXPECT_EQ(mio.Params(3 + i)->Width(), fitted[i].Width);
    EXPECT_EQ(mio.Params(3 + i)->Height(), fitted[i].Height);
    EXPECT_EQ(mio.Params(3 + i)->PDF_PaperWidth(), kPages[i].Width);
    EXPECT_EQ(mio.Params(3 + i)->Filename(), "");
  }
}

// Truncated and corrupted documents fail, or load with the pixels the
// reference renderer gives for them.
TEST_F(PDFLoad, DamagedDocuments) {
  const std::vector<uint8_t> good = Read("three.pdf");
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t keep : {size_t{10}, good.size() / 3, good.size() * 2 / 3, good.size() - 40})
    damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
  for (size_t at : {good.size() / 4, good.size() / 2, good.size() - 60}) {
    std::vector<uint8_t> bad = good;
    for (size_t i = at; i < at + 16 && i < bad.size(); ++i) bad[i] = static_cast<uint8_t>(bad[i] ^ 0x5A);
    damaged.push_back(bad);
  }
  BLGlobalSettings()->PdfViewerDefaults()->DPI = 36;
  for (size_t k = 0; k < damaged.size(); ++k) {
    files->Write("bad.pdf", damaged[k]);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    const bool loaded = io->LoadFromFilePDF(File("bad.pdf"), -1, -1, "");
    const RGBImage reference = Reference("bad.pdf", 0, 36);
    if (loaded)
      EXPECT_LE(MaxDifference(FromBitmap(bitmap), reference), 1) << k;
    else
      EXPECT_TRUE(io->Aborting()) << k;
    // A page the engine cannot draw fails the load as any other frame
    // does, never by an exception; the pages before it stay.
    TPelmoraMIO mio;
    bool multiLoaded = false;
    EXPECT_NO_THROW(multiLoaded = mio.LoadFromFilePDF(File("bad.pdf"), 20, 20, "")) << k;
    if (!multiLoaded) {
      EXPECT_TRUE(mio.Aborting()) << k;
      EXPECT_NE(mio.LastFailure().Kind, blfkNone) << k;
    }
  }
}

// The engine opens files whose header is gone: the library asks for
// "%PDF-" first, within the first 1024 bytes as readers do (junk before it
// is common), and refuses a file without it as not this format.
TEST_F(PDFLoad, TheHeaderDecidesWhetherTheEngineGetsTheFile) {
  const std::vector<uint8_t> good = Read("three.pdf");
  auto junkBefore = [&](size_t Count) {
    std::vector<uint8_t> f(Count, 'j');
    f.insert(f.end(), good.begin(), good.end());
    return f;
  };
  std::vector<uint8_t> garbled = good;
  for (size_t i = 0; i < 4; ++i) garbled[i] = static_cast<uint8_t>(~garbled[i] ^ 0x5A);
  std::vector<uint8_t> noDash = good;
  noDash[4] = ' ';
  struct Case {
    const char* Name;
    std::vector<uint8_t> File;
    bool Loads;
  } cases[] = {
      {"as written", good, true},
      {"500 bytes of junk before the header", junkBefore(500), true},
      {"the header ending at byte 1024", junkBefore(1024 - 5), true},
      {"the header past byte 1024", junkBefore(1024 - 4), false},
      {"the signature garbled", garbled, false},
      {"no dash after the signature", noDash, false},
  };
  BLGlobalSettings()->PdfViewerDefaults()->DPI = 36;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    TBLMemStream stream(c.File.data(), static_cast<int64_t>(c.File.size()));
    EXPECT_EQ(io->LoadFromStream(stream, iftPDF), c.Loads);
    EXPECT_EQ(io->LastFailure().Kind, c.Loads ? blfkNone : blfkNotThisFormat);
    EXPECT_EQ(bitmap.Width(), c.Loads ? 306 : 0);
    stream.SetPosition(0);
    EXPECT_EQ(io->ParamsFromStream(stream, iftPDF), c.Loads);
    if (c.Loads) {
      EXPECT_EQ(io->Params().ImageCount(), 3);
    }
    // The multi-image load of every page asks the same.
    TPelmoraMIO mio;
    stream.SetPosition(0);
    EXPECT_EQ(mio.LoadFromStreamPDF(stream, -1, -1, ""), c.Loads);
    EXPECT_EQ(mio.BLMBitmap()->Count(), c.Loads ? 3 : 0);
    EXPECT_EQ(mio.LastFailure().Kind, c.Loads ? blfkNone : blfkNotThisFormat);
  }
}

// A document of US letter pages, one per content stream.
std::vector<uint8_t> PagesPDF(const std::vector<std::string>& Contents) {
  const size_t n = Contents.size();
  std::vector<std::string> objects;
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(4 + 2 * i) +
                      " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(Contents[i].size()) + " >>\nstream\n" + Contents[i] +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return std::vector<uint8_t>(pdf.begin(), pdf.end());
}

// Content that nests Depth graphics states and then strokes one path of
// Segments lines: small to store, ruinous to draw.
std::string NestedStatesContent(int32_t Depth, int32_t Segments) {
  std::string content;
  for (int32_t i = 0; i < Depth; ++i) content += "q\n";
  content += "10 10 m\n";
  for (int32_t i = 0; i < Segments; ++i)
    content += std::to_string(i * 37 % 600) + " " + std::to_string(i * 91 % 780) + " l\n";
  content += "S\n";
  for (int32_t i = 0; i < Depth; ++i) content += "Q\n";
  return content;
}

std::vector<uint8_t> NestedStatesPDF(int32_t Depth, int32_t Segments) {
  return PagesPDF({NestedStatesContent(Depth, Segments)});
}

// A page that goes over the settings' time or memory budget is stopped: the
// load fails with Aborting, the engine says which budget it was, and the
// same document and ordinary pages draw as before afterwards.
TEST_F(PDFLoad, RenderBudgetStopsAPageThatGoesOver) {
  files->Write("nested.pdf", NestedStatesPDF(5000, 20000));
  struct Case {
    const char* name;
    int32_t timeMs;
    int64_t memoryBytes;
    const char* message;
  } cases[] = {{"time", 1, 0, pdf::kPdfOverTimeMessage}, {"memory", 0, int64_t{1} << 20, pdf::kPdfOverMemoryMessage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BLGlobalSettings()->SetPDFRenderTimeLimit(c.timeMs);
    BLGlobalSettings()->SetPDFRenderMemoryLimit(c.memoryBytes);
    TBLBitmap bitmap;
    auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
    EXPECT_FALSE(io->LoadFromFilePDF(File("nested.pdf"), -1, -1, ""));
    EXPECT_TRUE(io->Aborting());
    EXPECT_FALSE(io->LoadFromFile(File("nested.pdf"), false));
    EXPECT_TRUE(io->Aborting());

    vcl::TMemoryStream stream;
    stream.LoadFromFile(File("nested.pdf"));
    pdf::TBLPdfViewer viewer;
    viewer.LoadFromStream(stream, "");
    vcl::TBitmap drawn;
    int32_t w = 0, h = 0, dx = 0, dy = 0;
    std::string raised;
    try {
      RenderPDFPage(&drawn, viewer.Document(), 0, -1, -1, w, h, dx, dy, 0, vcl::clWhite, {});
    } catch (const vcl::Exception& e) {
      raised = e.Message();
    }
    EXPECT_EQ(raised, c.message);

    // Without the budget the document's page draws after all, and the
    // reference file loads as pdftoppm draws it.
    BLGlobalSettings()->SetPDFRenderTimeLimit(0);
    BLGlobalSettings()->SetPDFRenderMemoryLimit(0);
    BLGlobalSettings()->PdfViewerDefaults()->DPI = 9;
    EXPECT_NO_THROW(RenderPDFPage(&drawn, viewer.Document(), 0, -1, -1, w, h, dx, dy, 0, vcl::clWhite, {}));
    BLGlobalSettings()->PdfViewerDefaults()->DPI = 72;
    BLGlobalSettings()->SetPDFRenderTimeLimit(c.timeMs == 0 ? 0 : 60000);
    BLGlobalSettings()->SetPDFRenderMemoryLimit(c.memoryBytes == 0 ? 0 : int64_t{256} << 20);
    io->Params().SetImageIndex(1);
    ASSERT_TRUE(io->LoadFromFilePDF(File("three.pdf"), -1, -1, ""));
    const int difference = MaxDifference(FromBitmap(bitmap), Reference("three.pdf", 1, 72));
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, 1);
  }
}

// A page the engine stops (here over the memory budget) ends the multi-image
// load as a bad frame of any format does: False with Aborting and the
// engine's reason, the pages before it kept, no exception out of the load,
// through the file, the stream and the dispatcher's roads alike.
TEST_F(PDFLoad, MultiImageLoadOfAPageThatDoesNotDrawFails) {
  files->Write("second-stops.pdf", PagesPDF({"0 0 1 rg 10 10 100 100 re f", NestedStatesContent(5000, 20000)}));
  BLGlobalSettings()->SetPDFRenderTimeLimit(0);
  BLGlobalSettings()->SetPDFRenderMemoryLimit(int64_t{1} << 20);
  BLGlobalSettings()->PdfViewerDefaults()->DPI = 36;
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(road);
    TPelmoraMIO mio;
    bool loaded = true;
    vcl::TFileStream stream(File("second-stops.pdf"), vcl::fmOpenRead);
    EXPECT_NO_THROW(loaded = road == 0   ? mio.LoadFromFilePDF(File("second-stops.pdf"), -1, -1, "")
                             : road == 1 ? mio.LoadFromStreamPDF(stream, -1, -1, "")
                                         : mio.LoadFromFile(File("second-stops.pdf"), false));
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(mio.LastFailure().Kind, blfkTooLarge);
    EXPECT_NE(mio.LastFailure().Text.find(pdf::kPdfOverMemoryMessage), std::string::npos) << mio.LastFailure().Text;
    ASSERT_EQ(mio.BLMBitmap()->Count(), 1);
    EXPECT_EQ(mio.BLMBitmap()->ImageWidth(0), 306);
  }
}

}  // namespace
