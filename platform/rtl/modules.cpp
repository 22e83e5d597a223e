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

}  // namespace vcl
