#include "formats/vector/pdf_engine.h"

#include "foundation/defs.h"
#include "foundation/imaging_engines.h"

namespace bl {

bool LoadPDFEngine(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  LogDLLLoadingLine("BLPDF INITIALIZATION...", true);
  LogDLLLoadingLine("BLPDF: not available in this build", false);
  if (RaiseException) throw EBLException("The PDF engine is not available in this build");
  return false;
}

}  // namespace bl
