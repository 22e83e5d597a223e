// Loading the PDF engine that renders PDF pages.
#pragma once

#include <string>

namespace bl {

// Makes sure the PDF engine is loaded (looking in the program's folder
// first when LookInProgramFolder is set) and adds blpiPDFium to the
// settings' ActivePlugIns when it is; answers whether it is loaded. With
// RaiseException and no engine, raises EBLException "A required library
// file (libpoppler-cpp.so.0) was not found".
bool LoadPDFEngine(bool LookInProgramFolder, bool RaiseException);
// The same from Folder ("" for the default search).
bool LoadPDFEngineLibrary(const std::string& Folder, bool RaiseIfMissing);

}  // namespace bl
