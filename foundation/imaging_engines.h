// Which engine handles the formats that more than one implementation can
// decode, the optional plug-in libraries and their loaders, the lock of the
// DLL-loading log and the library's version texts. The settings methods
// that resolve engines and check plug-ins are declared in settings.h and
// defined in imaging_engines.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/settings.h"
#include "platform/rtl/threads.h"

namespace bl {

// A plug-in's loader: look in the program's folder first
// (LookInProgramFolder), raise when the library is missing
// (RaiseException); answers whether the library is loaded. A loader that
// loads its library adds its member to the settings' ActivePlugIns.
using TBLPlugInLoadProc = std::function<bool(bool LookInProgramFolder, bool RaiseException)>;

struct TBLPlugInLoader {
  TBLPlugInLoadProc Load;
  // The loaded library's version text; empty or unset when unknown.
  std::function<std::string()> Version;
};

// Everything engine resolution and the status texts ask of other modules.
// One table, so that tests can put their own loaders and answers in.
struct TBLImagingServices {
  std::array<TBLPlugInLoader, 7> Loaders;  // by TBLPlugIn ordinal
  std::function<bool()> NativeJPEGAvailable;
  std::function<bool()> NativePNGAvailable;
  std::function<bool()> NativeJ2000Available;
  // The format registry has a row for this file type.
  std::function<bool(int32_t FileType)> HasFileFormatRow;
  // A graphic class of the host toolkit handles the type's extension.
  std::function<bool(int32_t FileType)> HasVCLGraphicForFileType;
  // The camera-raw processor loads; camera RAW resolves to the plug-in
  // engine on this answer, not on the codec plug-in's.
  std::function<bool()> RawProcessorAvailable;
};

// The loaders and answers of this build, made with the codecs they ask on
// the library's top floor (io/library_startup.cpp, through
// foundation/upward_routes.h); without it every answer is False.
TBLImagingServices DefaultImagingServices();
// The table in use. Replace it only while no other thread resolves
// engines or checks plug-ins; an unset function answers False.
const TBLImagingServices& ImagingServices();
void SetImagingServices(TBLImagingServices Services);
void ResetImagingServices();

// The process-wide lock of the DLL-loading log. It also guards
// CheckedPlugIns, ActivePlugIns, the requested and resolved engines and
// the loading and unloading of plug-in libraries. It is recursive because
// loaders log, and change ActivePlugIns, while PlugInAvailable holds it. A
// loader must therefore not wait for another thread that takes it.
vcl::TCriticalSection& DLLLoadingLogLock();

// Loaders write through these; they do nothing while there are no global
// settings.
void LogDLLLoadingLine(const std::string& Text, bool NewGroup);
void SetPlugInActive(TBLPlugIn PlugIn, bool Active);

// The folder a loader looks in first, with "/": the program's own folder
// when LookInProgramFolder is set (the library is always linked into a
// program here, never loaded as one), else "" for the default search.
std::string PlugInSearchFolder(bool LookInProgramFolder);

// The four plug-ins that have nothing behind them on Linux. Each logs its
// attempt, answers False and, with RaiseException, raises EBLException
// "<what> is not available on this system".
bool BLLibAvailable(bool LookInProgramFolder, bool RaiseException);
bool ZUZevareAvailable(bool LookInProgramFolder, bool RaiseException);
bool LanguageLibraryAvailable(bool LookInProgramFolder, bool RaiseException);
bool ImageMagickAvailable(bool LookInProgramFolder, bool RaiseException);
// 7z archives: available, and marked active, when the archive library loads
// and its build reads 7z; otherwise as the four above ("The 7-Zip plug-in").
bool SevenZipAvailable(bool LookInProgramFolder, bool RaiseException);

// Version and date of the library, and what the status texts show.
class TBLVersion {
public:
  static std::string Version();  // "1.0"
  static std::string Date();     // "2025-06-01"
  // The version text of a loaded plug-in, "" when unknown.
  static std::string PlugInVersion(TBLPlugIn PlugIn);
  // The 13 status lines of the global settings, CR LF between them.
  static std::string StatusText();
  // "Linux <release> <machine>" of the running system.
  static std::string PlatformText();
};

}  // namespace bl
