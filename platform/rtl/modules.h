// Codec modules: libraries of our own that are opened on first use, so that
// the heavy codec libraries they link (LibRaw, libheif with its HEVC and AV1
// engines, jxrlib, the DICOM toolkit) weigh only on the programs that read
// those formats, never on every program's start.
#pragma once

#include <functional>
#include <string>

namespace vcl {

// Opens the module FileName ("libtolvane_raw.so") from the running
// program's folder, else from BuiltPath (where the build put it; may be
// null), and answers its handle, or null when neither opens. Symbols stay
// local to the module. The handle is never closed: callers keep it for the
// life of the process.
void* OpenCodecModule(const char* FileName, const char* BuiltPath);

// The address of Symbol in Module, null when missing or Module is null.
void* CodecModuleSymbol(void* Module, const char* Symbol);

// A system library called through a table of its functions rather than
// linked, so that only the programs that use it load it.
using TSymbolLookup = std::function<void*(const char* Symbol)>;
// Opens Library (RTLD_LOCAL) and lets Fill take each function it needs
// through Lookup. False, with Error "<Library> could not be loaded" or
// "<Library> lacks <symbol>" (the first one missing), when the library does
// not open or a lookup found nothing; the library is then closed again.
// Otherwise it stays open for the life of the process and Error is empty.
bool LoadLibraryFunctions(const char* Library, std::string& Error,
                          const std::function<void(const TSymbolLookup& Lookup)>& Fill);

}  // namespace vcl
