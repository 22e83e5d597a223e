// The PDF engine: documents opened from a stream (with a password), their
// pages measured in points and drawn into a 24-bit bitmap at an exact pixel
// size, and their information fields. The engine is a module over poppler
// that is opened on first use, so programs that never read a PDF do not
// load poppler and its libraries.
//
// Calls into the engine are serialised by one lock. Documents, pages and
// viewers are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/colors.h"
#include "platform/rtl/sets.h"

namespace vcl {
class TStream;
class TBitmap;
class TComponent;
}  // namespace vcl

namespace pdf {

// The library the engine is built on, as the user is told when it is missing.
inline constexpr const char* kPDFEngineLibraryName = "libpoppler-cpp.so.0";

// Why a page was not drawn when it went over the document's render budget.
inline constexpr const char* kPdfOverTimeMessage = "The page took longer to draw than allowed";
inline constexpr const char* kPdfOverMemoryMessage = "The page needed more memory to draw than allowed";

enum TPdfRenderOption : uint8_t { proAnnotations, proLCDOptimized, proGrayscale, proNoSmoothText,
                                  proNoSmoothImage, proNoSmoothPath, proPrinting };
using TPdfRenderOptions = vcl::TSet<TPdfRenderOption>;

// Loads the engine module (from Folder when not empty, else the default
// search); answers whether the engine is loaded. Never raises.
bool LoadPDFEngineModule(const std::string& Folder);
bool PDFEngineLoaded();
// The engine library's version text, empty while it is not loaded.
std::string PDFEngineVersion();
// Tests: false makes the engine count as not loaded (and unloadable);
// nullopt restores the real state.
void SetPDFEngineAvailableOverride(std::optional<bool> Value);

class TPdfDocument;

class TPdfPage {
public:
  virtual ~TPdfPage() = default;
  // Points.
  virtual double Width() const = 0;
  virtual double Height() const = 0;
  // Draws the page's crop box into the rectangle (0, 0, Width, Height) of
  // Bitmap (24 bits, already Width x Height and filled with the page
  // colour), turned by Rotation quarter turns clockwise.
  virtual void Draw(vcl::TBitmap& Bitmap, int32_t Width, int32_t Height, int32_t Rotation,
                    TPdfRenderOptions Options) = 0;
  // The same on paper of colour Paper (an RGB colour, as ColorToRGB gives
  // it): the engine paints the paper itself, so the rectangle's pixels
  // need not be filled beforehand and are all overwritten.
  virtual void DrawOnPaper(vcl::TBitmap& Bitmap, int32_t Width, int32_t Height, int32_t Rotation,
                           TPdfRenderOptions Options, vcl::TColor Paper) = 0;
};

class TPdfDocument {
public:
  TPdfDocument();
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  // Reads the whole stream from its position. Raises (EBLException-free:
  // vcl::Exception) on damaged data, a wrong password or a missing engine.
  void LoadFromStream(vcl::TStream& Stream, const std::string& Password);
  bool Active() const;
  int32_t PageCount() const;
  // What drawing one page may spend from now on: wall-clock milliseconds
  // and bytes of working memory beyond the page's pixels (0: no limit). A
  // page that goes over is stopped and its Draw raises
  // kPdfOverTimeMessage or kPdfOverMemoryMessage.
  void SetRenderBudget(int64_t TimeMs, int64_t MemoryBytes);
  // What drawing all pages from now on may spend together, in wall-clock
  // milliseconds (0: no limit beyond each page's): a load of every page
  // shares one budget, so a document of many slow pages costs no more than
  // one. A page drawn after it has run out raises kPdfOverTimeMessage.
  void SetTotalRenderTime(int64_t TimeMs);
  // Loads the page when needed; raises for an index outside the pages.
  TPdfPage& Pages(int32_t Index);
  bool IsPageLoaded(int32_t Index) const;
  void ClosePage(int32_t Index);

  // Information fields, UTF-8; dates as the document stores them
  // ("D:..."), empty when absent. FileVersion as "1.4".
  std::string Title() const;
  std::string Author() const;
  std::string Subject() const;
  std::string Keywords() const;
  std::string Creator() const;
  std::string Producer() const;
  std::string CreationDate() const;
  std::string ModDate() const;
  std::string FileVersion() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

// A viewer's document with its rendering settings.
class TBLPdfViewer {
public:
  explicit TBLPdfViewer(vcl::TComponent* AOwner = nullptr);
  ~TBLPdfViewer();
  // Raises as TPdfDocument::LoadFromStream.
  void LoadFromStream(vcl::TStream& Stream, const std::string& Password);
  int32_t PageCount() const;
  TPdfDocument& Document() { return fDocument; }

  TPdfRenderOptions RenderOptions;
  vcl::TColor PageColor = vcl::clWhite;
  int32_t ViewRotation = 0;

private:
  TPdfDocument fDocument;
};

}  // namespace pdf
