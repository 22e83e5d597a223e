#include "formats/vector/pdf_engine.h"

#include "foundation/defs.h"
#include "foundation/imaging_engines.h"

namespace bl {

bool LoadPDFEngine(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  return LoadPDFEngineLibrary(std::string(), RaiseException);
}

bool LoadPDFEngineLibrary(const std::string&, bool RaiseIfMissing) {
  LogDLLLoadingLine("BLPDF INITIALIZATION...", true);
  LogDLLLoadingLine("BLPDF: not available in this build", false);
  if (RaiseIfMissing) throw EBLException("The PDF engine is not available in this build");
  return false;
}

}  // namespace bl
