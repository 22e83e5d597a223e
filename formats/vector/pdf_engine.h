// Loading the PDF engine that renders PDF pages.
#pragma once

namespace bl {

// Makes sure the PDF engine is loaded (looking in the program's folder
// first when LookInProgramFolder is set) and adds blpiPDFium to the
// settings' ActivePlugIns when it is; answers whether it is loaded. With
// RaiseException and no engine, raises EBLException. The engine is not
// built yet: this logs the attempt and answers False, raising "The PDF
// engine is not available in this build" when asked to raise.
bool LoadPDFEngine(bool LookInProgramFolder, bool RaiseException);

}  // namespace bl
