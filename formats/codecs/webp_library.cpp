#include "formats/codecs/webp_library.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "foundation/defs.h"
#include "foundation/imaging_engines.h"
#include "foundation/system_queries.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

using Lock = std::lock_guard<vcl::TCriticalSection>;

// The library and its name are guarded by the DLL-loading log's lock, as
// loading runs inside the plug-in check that holds it.
std::string& LibraryName() {
  static std::string name = "libwebp.so.7";
  return name;
}
void* gLibrary = nullptr;
std::string gLibraryPath;

std::string& DemuxName() {
  static std::string name = "libwebpdemux.so.2";
  return name;
}
// The demuxing library, tried once per load of the WebP library.
void* gDemux = nullptr;
bool gDemuxTried = false;
TWebPAnimEntryPoints gAnim{};

// The file name the messages show: what a user would look for.
std::string LibraryFileOnly() {
  Lock lock(DLLLoadingLogLock());
  return vcl::ExtractFileName(LibraryName());
}

[[noreturn]] void RaiseNotLoaded() { throw EBLException(LibraryFileOnly() + " not loaded!"); }

int32_t StubGetDecoderVersion() { RaiseNotLoaded(); }
int32_t StubGetInfo(const uint8_t*, size_t, int32_t*, int32_t*) { RaiseNotLoaded(); }
uint8_t* StubDecodeBGRA(const uint8_t*, size_t, int32_t*, int32_t*) { RaiseNotLoaded(); }
size_t StubEncode(const uint8_t*, int32_t, int32_t, int32_t, float, uint8_t**) { RaiseNotLoaded(); }
size_t StubEncodeLossless(const uint8_t*, int32_t, int32_t, int32_t, uint8_t**) { RaiseNotLoaded(); }
void StubFree(void*) { RaiseNotLoaded(); }

constexpr TWebPEntryPoints kStubs{StubGetDecoderVersion, StubGetInfo,        StubDecodeBGRA,
                                  StubEncode,            StubEncode,         StubEncodeLossless,
                                  StubEncodeLossless,    StubFree,           nullptr,
                                  nullptr,               nullptr,            nullptr,
                                  nullptr,               nullptr,            nullptr};

TWebPEntryPoints gEntries = kStubs;

// Resolves a slot that still holds its stub; a missing export raises.
template <typename F>
void Resolve(void* Library, F& Slot, F Stub, const char* Name) {
  if (Slot != Stub) return;
  void* proc = dlsym(Library, Name);
  if (proc == nullptr) throw EBLException(std::string("Error loading ") + Name);
  Slot = reinterpret_cast<F>(proc);
}

// A file name of a shared library: ".so" at the end or before a version.
bool IsSharedLibraryName(const std::string& Path) {
  std::string name = vcl::ExtractFileName(Path);
  size_t at = name.find(".so");
  while (at != std::string::npos) {
    size_t after = at + 3;
    if (after == name.size() || name[after] == '.') return true;
    at = name.find(".so", after);
  }
  return false;
}

// The library file in Folder; a name with its own folder stays as it is.
std::string LibraryIn(const std::string& Folder) {
  const std::string& name = LibraryName();
  if (name.find('/') != std::string::npos || Folder.empty()) return name;
  return vcl::IncludeTrailingPathDelimiter(Folder) + name;
}

// A shared library has no version resource; its file name does carry the
// version ("libwebp.so.7.1.5"), so that is what the log shows.
std::string LibraryFileVersion(void* Handle, const std::string& FileName) {
  std::string text = GetFileVersionText(FileName);
  if (!text.empty()) return text;
  link_map* map = nullptr;
  if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return "";
  char resolved[PATH_MAX];
  if (realpath(map->l_name, resolved) == nullptr) return "";
  std::string name = vcl::ExtractFileName(resolved);
  size_t at = name.find(".so.");
  return at == std::string::npos ? std::string() : name.substr(at + 4);
}

// Resolves every slot of the demuxing library; false when one is missing.
template <typename F>
bool ResolveOptional(void* Library, F& Slot, const char* Name) {
  Slot = reinterpret_cast<F>(dlsym(Library, Name));
  return Slot != nullptr;
}

void UnloadDemux() {
  if (gDemux != nullptr) dlclose(gDemux);
  gDemux = nullptr;
  gDemuxTried = false;
  gAnim = TWebPAnimEntryPoints{};
}

// Loads the demuxing library for the loaded WebP library. Not logged: the
// log tells the story of the plug-in, and animations are an extra of it.
void LoadDemux() {
  gDemuxTried = true;
  std::string path = DemuxName();
  // A library of our own choosing goes with the demuxer beside it, never
  // with the system's (which would bring the system's decoder along).
  if (path.find('/') == std::string::npos && gLibraryPath.find('/') != std::string::npos)
    path = vcl::ExtractFilePath(gLibraryPath) + path;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;
  TWebPAnimEntryPoints anim{};
  const bool complete = ResolveOptional(handle, anim.WebPDemuxInternal, "WebPDemuxInternal") &&
                        ResolveOptional(handle, anim.WebPDemuxGetI, "WebPDemuxGetI") &&
                        ResolveOptional(handle, anim.WebPDemuxDelete, "WebPDemuxDelete") &&
                        ResolveOptional(handle, anim.WebPAnimDecoderOptionsInitInternal,
                                        "WebPAnimDecoderOptionsInitInternal") &&
                        ResolveOptional(handle, anim.WebPAnimDecoderNewInternal, "WebPAnimDecoderNewInternal") &&
                        ResolveOptional(handle, anim.WebPAnimDecoderGetInfo, "WebPAnimDecoderGetInfo") &&
                        ResolveOptional(handle, anim.WebPAnimDecoderGetNext, "WebPAnimDecoderGetNext") &&
                        ResolveOptional(handle, anim.WebPAnimDecoderDelete, "WebPAnimDecoderDelete");
  if (!complete) {
    dlclose(handle);
    return;
  }
  gDemux = handle;
  gAnim = anim;
}

}  // namespace

const TWebPEntryPoints& WebPEntryPoints() { return gEntries; }

const TWebPAnimEntryPoints* WebPAnimEntryPoints() {
  Lock lock(DLLLoadingLogLock());
  if (gLibrary == nullptr) return nullptr;
  if (!gDemuxTried) LoadDemux();
  return gDemux != nullptr ? &gAnim : nullptr;
}

std::string WebPDemuxLibraryFileName() {
  Lock lock(DLLLoadingLogLock());
  return DemuxName();
}

void SetWebPDemuxLibraryFileName(const std::string& Name) {
  Lock lock(DLLLoadingLogLock());
  DemuxName() = Name;
  // The next animation looks for the library under the new name.
  UnloadDemux();
}

std::string WebPLibraryFileName() {
  Lock lock(DLLLoadingLogLock());
  return LibraryName();
}

void SetWebPLibraryFileName(const std::string& Name) {
  Lock lock(DLLLoadingLogLock());
  LibraryName() = Name;
}

void ResetWebPEntryPoints() {
  Lock lock(DLLLoadingLogLock());
  gEntries = kStubs;
}

void LoadWebPEntryPoints(const std::string& FileName) {
  Lock lock(DLLLoadingLogLock());
  if (gLibrary != nullptr) UnloadWebPLibrary();
  // The library is linked into the program, never loaded as a library
  // itself, so there is no module folder to try before the name as given.
  // A name without "/" goes through the system's default search.
  void* handle = dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  LogDLLLoadingLine(FileName + ": " + vcl::UIntToStr(reinterpret_cast<uintptr_t>(handle)), false);
  if (handle == nullptr) {
    LogDLLLoadingLine("BLWebP: Unable to load: " + FileName, false);
    return;
  }
  gLibrary = handle;
  gLibraryPath = FileName;
  try {
    LogDLLLoadingLine("BLWebP Version: " + LibraryFileVersion(handle, FileName), false);
    Resolve(handle, gEntries.WebPGetDecoderVersion, kStubs.WebPGetDecoderVersion, "WebPGetDecoderVersion");
    Resolve(handle, gEntries.WebPGetInfo, kStubs.WebPGetInfo, "WebPGetInfo");
    Resolve(handle, gEntries.WebPDecodeBGRA, kStubs.WebPDecodeBGRA, "WebPDecodeBGRA");
    Resolve(handle, gEntries.WebPEncodeBGR, kStubs.WebPEncodeBGR, "WebPEncodeBGR");
    Resolve(handle, gEntries.WebPEncodeBGRA, kStubs.WebPEncodeBGRA, "WebPEncodeBGRA");
    Resolve(handle, gEntries.WebPEncodeLosslessBGR, kStubs.WebPEncodeLosslessBGR, "WebPEncodeLosslessBGR");
    Resolve(handle, gEntries.WebPEncodeLosslessBGRA, kStubs.WebPEncodeLosslessBGRA, "WebPEncodeLosslessBGRA");
    Resolve(handle, gEntries.WebPFree, kStubs.WebPFree, "WebPFree");
    // The decoders into the caller's rows come as a set or not at all.
    TWebPEntryPoints into = gEntries;
    if (ResolveOptional(handle, into.WebPGetFeaturesInternal, "WebPGetFeaturesInternal") &&
        ResolveOptional(handle, into.WebPDecodeBGRInto, "WebPDecodeBGRInto") &&
        ResolveOptional(handle, into.WebPDecodeBGRAInto, "WebPDecodeBGRAInto"))
      gEntries = into;
    TWebPEntryPoints incremental = gEntries;
    if (ResolveOptional(handle, incremental.WebPINewRGB, "WebPINewRGB") &&
        ResolveOptional(handle, incremental.WebPIUpdate, "WebPIUpdate") &&
        ResolveOptional(handle, incremental.WebPIDecGetRGB, "WebPIDecGetRGB") &&
        ResolveOptional(handle, incremental.WebPIDelete, "WebPIDelete"))
      gEntries = incremental;
    LogDLLLoadingLine("BLWebP Create: ok", false);
    SetPlugInActive(blpiWebP, true);
  } catch (...) {
    // Half a library is no library: every entry point goes back to its stub.
    UnloadWebPLibrary();
    LogDLLLoadingLine("BLWebP Create: FAILED", false);
  }
}

void InitWebPLibrary(const std::string& Path, bool Reload) {
  Lock lock(DLLLoadingLogLock());
  if (Reload) UnloadWebPLibrary();
  if (gLibrary != nullptr) return;
  LogDLLLoadingLine("BLWEBP INITIALIZATION...", true);
  std::string path = Path;
  if (path.empty() || !IsSharedLibraryName(path)) path = LibraryIn(path);
  LoadWebPEntryPoints(path);
}

bool LoadWebPLibrary(const std::string& Folder, bool RaiseIfMissing) {
  Lock lock(DLLLoadingLogLock());
  try {
    if (gLibrary == nullptr) InitWebPLibrary(Folder, false);
  } catch (...) {
    if (RaiseIfMissing) throw;
  }
  if (gLibrary != nullptr) {
    // Also when it was loaded before these settings existed.
    SetPlugInActive(blpiWebP, true);
    return true;
  }
  if (RaiseIfMissing)
    throw EBLException(
        vcl::Format("A library file (%s) required for WebP support was not found", {LibraryFileOnly()}));
  return false;
}

bool WebPAvailable(bool LookInProgramFolder, bool RaiseIfMissing) {
  Lock lock(DLLLoadingLogLock());
  // The program's folder first, but only when the library is there: a copy
  // shipped next to the program wins over the system's.
  if (LookInProgramFolder && gLibrary == nullptr) {
    std::string folder = PlugInSearchFolder(true);
    if (!folder.empty() && LibraryName().find('/') == std::string::npos && vcl::FileExists(LibraryIn(folder)))
      LoadWebPLibrary(folder, false);
  }
  return LoadWebPLibrary("", RaiseIfMissing);
}

void UnloadWebPLibrary() {
  Lock lock(DLLLoadingLogLock());
  if (gLibrary == nullptr) return;
  gEntries = kStubs;
  UnloadDemux();
  dlclose(gLibrary);
  gLibrary = nullptr;
  gLibraryPath.clear();
  SetPlugInActive(blpiWebP, false);
}

bool WebPLibraryLoaded() {
  Lock lock(DLLLoadingLogLock());
  return gLibrary != nullptr;
}

std::string WebPLibraryPath() {
  Lock lock(DLLLoadingLogLock());
  return gLibraryPath;
}

std::string WebPDecoderVersionText() {
  int32_t v = WebPEntryPoints().WebPGetDecoderVersion();
  return vcl::Format("%d.%d.%d", {v / 65536, (v % 65536) / 256, v % 256});
}

}  // namespace bl
