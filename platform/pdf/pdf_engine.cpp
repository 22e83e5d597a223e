#include "platform/pdf/pdf_engine.h"

#include "platform/rtl/exceptions.h"

namespace pdf {

namespace {
std::optional<bool> gOverride;
[[noreturn]] void EngineNotAvailable() { throw vcl::Exception("The PDF engine is not available in this build"); }
}  // namespace

bool LoadPDFEngineModule(const std::string&) { return false; }
bool PDFEngineLoaded() { return gOverride.value_or(false); }
void SetPDFEngineAvailableOverride(std::optional<bool> Value) { gOverride = Value; }

struct TPdfDocument::TImpl {};

TPdfDocument::TPdfDocument() = default;
TPdfDocument::~TPdfDocument() = default;
void TPdfDocument::LoadFromStream(vcl::TStream&, const std::string&) { EngineNotAvailable(); }
bool TPdfDocument::Active() const { return false; }
int32_t TPdfDocument::PageCount() const { return 0; }
TPdfPage& TPdfDocument::Pages(int32_t) { EngineNotAvailable(); }
bool TPdfDocument::IsPageLoaded(int32_t) const { return false; }
void TPdfDocument::ClosePage(int32_t) {}
std::string TPdfDocument::Title() const { return {}; }
std::string TPdfDocument::Author() const { return {}; }
std::string TPdfDocument::Subject() const { return {}; }
std::string TPdfDocument::Keywords() const { return {}; }
std::string TPdfDocument::Creator() const { return {}; }
std::string TPdfDocument::Producer() const { return {}; }
std::string TPdfDocument::CreationDate() const { return {}; }
std::string TPdfDocument::ModDate() const { return {}; }
std::string TPdfDocument::FileVersion() const { return {}; }

TBLPdfViewer::TBLPdfViewer(vcl::TComponent*) {}
TBLPdfViewer::~TBLPdfViewer() = default;
void TBLPdfViewer::LoadFromStream(vcl::TStream& Stream, const std::string& Password) {
  fDocument.LoadFromStream(Stream, Password);
}
int32_t TBLPdfViewer::PageCount() const { return fDocument.PageCount(); }

}  // namespace pdf
