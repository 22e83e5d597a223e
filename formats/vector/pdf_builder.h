// Writing PDF 1.4 documents: pages of images, text, lines and shapes.
//
// The builder collects pages and their drawing, then writes the whole
// document once (SaveToStream). Positions and sizes are PDF points; callers
// give positions from a page's top-left corner, y growing downwards. Image
// data is moved to one temporary spill file as soon as each image is
// complete, so a document of many pages does not hold its pixels in memory.
//
// Only the native writer exists: the PDF engine reads documents but cannot
// author them, so asking for engine mode raises.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/fill_types.h"
#include "formats/vector/pdf_objects.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "params/pdf_info.h"
#include "platform/graphics/colors.h"
#include "platform/graphics/font_styles.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/types.h"

namespace vcl {
class TStream;
class TFont;
}  // namespace vcl

namespace pdf {
class TPdfDocument;
}

namespace layers {
class TBLLayerList;
}

namespace bl {

class TBLBitmap;
class TIOParams;
struct TGUID;

// Ordinals are written as the text rendering mode and the line cap.
enum TBLPDFRenderingMode : uint8_t { blpdfFillText, blpdfStrokeText, blpdfFillStroke };
enum TBLPDFEndingCap : uint8_t { blpdfButtCaps, blpdfRoundCaps, blpdfProjectingSqCaps };

// Image pages count 110 pixels per inch: Round(Pixels / 110 x 72), halves
// to even.
int32_t ImagePixelsToPoints(int32_t Pixels);

// One of the 14 standard font names for a font name and style, or empty
// (see the builder's text operations).
std::string PDFStandardFontName(const std::string& FontName, vcl::TFontStyles Style, bool AnyToHelvetica);

class TBLPDFBuilder {
public:
  // UsePDFium asks for engine mode, which this build does not offer: it
  // raises EBLException. PDFiumDoc is then ignored.
  explicit TBLPDFBuilder(bool UsePDFium = false, pdf::TPdfDocument* PDFiumDoc = nullptr);
  ~TBLPDFBuilder();
  TBLPDFBuilder(const TBLPDFBuilder&) = delete;
  TBLPDFBuilder& operator=(const TBLPDFBuilder&) = delete;

  // ---- The document (pdf_builder.cpp) ----

  int32_t CurrentPageIndex() const { return fPageIndex; }
  // "Invalid page index" outside 0 .. PageCount - 1.
  void SetCurrentPageIndex(int32_t Value);
  int32_t PageCount() const { return static_cast<int32_t>(fPages.size()); }

  // Sizes in points; InsertIndex -1 appends. The new page becomes current;
  // answers its index.
  int32_t AddPage(int32_t PaperWidth, int32_t PaperHeight, int32_t InsertIndex = -1);
  int32_t AddPage(TIOPDFPaperSize Size, TBLPageLayout Layout, int32_t InsertIndex = -1);
  // A page holding Bitmap (bl1g or bl24RGB) laid out by PDF_PaperWidth,
  // PDF_PaperHeight, PDF_PageMargin and PDF_ImageOptions, compressed by
  // PDF_Compression.
  int32_t AddPageWithImage(TBLBitmap& Bitmap, TIOParams& IOParams, int32_t InsertIndex = -1);
  int32_t AddPageWithImage(TBLBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, int32_t InsertIndex = -1);
  // A page drawn from the visible, non-mask layers, each adding itself.
  int32_t AddPageWithLayers(const layers::TBLLayerList& Layers, TIOParams& IOParams, int32_t InsertIndex = -1);
  int32_t AddPageWithLayers(const layers::TBLLayerList& Layers, TIOParams& IOParams, TProgressRec& Progress,
                            int32_t InsertIndex = -1);
  int32_t AddPageWithLayers(const layers::TBLLayerList& Layers, int32_t PageWidth, int32_t PageHeight,
                            int32_t PageVertMargin, int32_t PageHorzMargin, TProgressRec& Progress,
                            int32_t InsertIndex = -1);
  // Engine mode only; nothing here.
  void ApplyChanges(bool ClosePage);

  // Writes the document; a builder is saved once, then freed. A
  // CreationDateTime of 0 means now. Info texts are UTF-8.
  void SaveToStream(vcl::TStream& fs, const std::string& PDF_Title, const std::string& PDF_Author,
                    const std::string& PDF_Subject, const std::string& PDF_Keywords, const std::string& PDF_Creator,
                    const std::string& PDF_Producer, vcl::TDateTime CreationDateTime);
  void SaveToFile(const std::string& FileName, const std::string& PDF_Title, const std::string& PDF_Author,
                  const std::string& PDF_Subject, const std::string& PDF_Keywords, const std::string& PDF_Creator,
                  const std::string& PDF_Producer, vcl::TDateTime CreationDateTime);

  // ---- Page content (pdf_content.cpp) ----

  // Width/Height 0: the bitmap's own; -1: proportional to the other side.
  void AddImage(double X, double Y, int32_t Width, int32_t Height, TBLBitmap& Bitmap, double Rotation,
                double Opacity, TIOParams& IOParams, TProgressRec& Progress);
  void AddImage(double X, double Y, int32_t Width, int32_t Height, TBLBitmap& Bitmap, double Rotation,
                double Opacity, TIOPDFCompression Compression);
  void AddText(double X, double Y, const std::string& Text, double FontSize, const std::string& FontName,
               double Rotation, vcl::TColor FillColor, double FillOpacity, vcl::TColor BorderColor,
               double BorderOpacity, TBLPDFRenderingMode RenderingMode, double LineWidth);
  void AddText(double X, double Y, const std::string& Text, double FontSize, const vcl::TFont& Font,
               double Rotation, double Opacity);
  // Word-wrapped into Rect (not clipped at its bottom).
  void AddText(const vcl::TRect& Rect, const std::string& Text, double FontSize, const vcl::TFont& Font,
               double Rotation, double Opacity);
  void AddLinePath(const std::vector<TDPoint>& Points, bool Closed, vcl::TColor LineColor, double LineWidth,
                   double LineOpacity, TBLPDFEndingCap EndingCap, bool Filled, vcl::TColor FillColor,
                   double FillOpacity);
  // Integer points, cut into sub-paths at marker points.
  void AddLinePath(const vcl::TPoint* Points, int32_t PointCount, bool Closed, vcl::TColor LineColor,
                   double LineWidth, double LineOpacity, TBLPDFEndingCap EndingCap, bool Filled,
                   vcl::TColor FillColor, double FillOpacity);
  void AddEllipse(double X1, double Y1, double X2, double Y2, vcl::TColor LineColor, double LineWidth,
                  double LineOpacity, bool Filled, vcl::TColor FillColor, double FillOpacity);
  void AddShape(double X1, double Y1, double X2, double Y2, TBLShape Shape, int32_t Angle, vcl::TColor LineColor,
                double LineWidth, double LineOpacity, bool Filled, vcl::TColor FillColor, double FillOpacity);

  // ---- Inspection (tests) ----
  const std::vector<TBLPDFObject*>& IndirectObjects() const { return fIndirectObjects; }
  TBLPDFDictionaryObject& Resources() const { return *fResources; }
  TBLPDFStreamObject& ContentStream(int32_t PageIndex) const { return *fContentStreams[static_cast<size_t>(PageIndex)]; }
  const std::vector<std::unique_ptr<TBLPDFStreamObject>>& Images() const { return fImages; }
  const std::vector<std::string>& Fonts() const { return fFonts; }
  TDPoint PageSize(int32_t PageIndex) const { return fPagesSizes[static_cast<size_t>(PageIndex)]; }
  TBLPDFSpillFile& SpillFile() { return fSpill; }

  // Tests that compare whole files fix the document identifier; nullptr
  // goes back to a fresh random one per save. Process-wide.
  static void SetIdentifierForTest(const TGUID* Guid);

private:
  // ---- document helpers (pdf_builder.cpp) ----
  // Appends to the indirect objects and numbers the object; answers its number.
  int32_t Register(TBLPDFObject* Object);

  // ---- content helpers (pdf_content.cpp) ----
  // Appends Text to the current page's content stream.
  void AppendContent(const std::string& Text);

  // The spill file must outlive every stream flushed into it.
  TBLPDFSpillFile fSpill;
  int32_t fPageIndex = -1;
  std::vector<TBLPDFObject*> fIndirectObjects;  // not owning, registration order
  std::vector<std::unique_ptr<TBLPDFDictionaryObject>> fPages;
  std::vector<std::unique_ptr<TBLPDFStreamObject>> fImages;
  std::vector<std::unique_ptr<TBLPDFStreamObject>> fContentStreams;
  std::unique_ptr<TBLPDFDictionaryObject> fResources;  // DontFree: pages refer to it
  std::unique_ptr<TBLPDFDictionaryObject> fCatalog;
  std::vector<std::string> fFonts;
  std::unique_ptr<TBLPDFDictionaryObject> fInfo;
  std::array<bool, 256> fUsedStrokeTransps{};
  std::array<bool, 256> fUsedFillTransps{};
  std::vector<TDPoint> fPagesSizes;
};

}  // namespace bl
