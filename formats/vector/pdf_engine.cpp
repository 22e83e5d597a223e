/*
 * Loads the PDF engine module through the platform layer, logs how it went, and marks the plug-in
 * active only after a successful load.
 */
#include "formats/vector/pdf_engine.h"

#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/sysutils.h"

namespace bl {

bool LoadPDFEngine(bool LookInProgramFolder, bool RaiseException) {
  return LoadPDFEngineLibrary(PlugInSearchFolder(LookInProgramFolder), RaiseException);
}

bool LoadPDFEngineLibrary(const std::string& Folder, bool RaiseIfMissing) {
  bool loaded = false;
  try {
    LogDLLLoadingLine("BLPDF INITIALIZATION...", true);
    loaded = pdf::LoadPDFEngineModule(Folder);
    if (loaded) {
      LogDLLLoadingLine("BLPDF: loaded poppler " + pdf::PDFEngineVersion(), false);
      SetPlugInActive(blpiPDFium, true);
    } else {
      LogDLLLoadingLine(std::string("BLPDF: ") + pdf::kPDFEngineLibraryName + " not found", false);
    }
  } catch (...) {
    // Rethrows the original exception unchanged; without RaiseIfMissing, whatever was thrown above
    // ends as a plain false.
    if (RaiseIfMissing) throw;
    return false;
  }
  // Reached when the loader answered false without throwing.
  if (!loaded && RaiseIfMissing)
    throw EBLException(vcl::Format("A required library file (%s) was not found", {pdf::kPDFEngineLibraryName}));
  return loaded;
}

}  // namespace bl
