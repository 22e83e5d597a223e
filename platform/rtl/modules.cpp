/*
 * Opens shared libraries at run time with dlopen and looks up their functions by name. Codec
 * modules are tried beside the executable before the build path, and failure shows as null;
 * LoadLibraryFunctions reports it as text.
 */
#include "platform/rtl/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace vcl {

void* OpenCodecModule(const char* FileName, const char* BuiltPath) {
  if (FileName == nullptr) return nullptr;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string place(self, static_cast<size_t>(n));
    // Keeps the slash: "/opt/app/viewer" becomes "/opt/app/", ready for FileName. Without a slash,
    // npos + 1 wraps to 0 and FileName stands alone.
    place.resize(place.rfind('/') + 1);
    place += FileName;
    if (void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  if (BuiltPath != nullptr && *BuiltPath != '\0')
    if (void* module = dlopen(BuiltPath, RTLD_NOW | RTLD_LOCAL)) return module;
  return nullptr;
}

void* CodecModuleSymbol(void* Module, const char* Symbol) {
  return Module != nullptr && Symbol != nullptr ? dlsym(Module, Symbol) : nullptr;
}

bool LoadLibraryFunctions(const char* Library, std::string& Error,
                          const std::function<void(const TSymbolLookup& Lookup)>& Fill) {
  void* handle = Library != nullptr ? dlopen(Library, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (handle == nullptr) {
    Error = std::string(Library != nullptr ? Library : "") + " could not be loaded";
    return false;
  }
  std::string missing;
  Fill([&](const char* Symbol) -> void* {
    void* address = dlsym(handle, Symbol);
    if (address == nullptr && missing.empty()) missing = Symbol;
    return address;
  });
  if (!missing.empty()) {
    // Addresses that Fill already stored point into the closed library, so callers must not use
    // their table after false.
    dlclose(handle);
    Error = std::string(Library) + " lacks " + missing;
    return false;
  }
  Error.clear();
  return true;
}

}  // namespace vcl
