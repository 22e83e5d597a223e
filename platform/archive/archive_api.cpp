#include "platform/archive/archive_api.h"

#include <dlfcn.h>

namespace arc {

bool LoadArchiveApi(const char* Library, TArchiveApi& Api, std::string& Error) {
  Api = TArchiveApi{};
  void* handle = dlopen(Library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    Error = std::string(Library) + " could not be loaded";
    return false;
  }
  TArchiveApi found;
  std::string missing;
#define BL_ARCHIVE_RESOLVE(Name)                                                        \
  found.Name = reinterpret_cast<decltype(found.Name)>(dlsym(handle, "archive_" #Name)); \
  if (found.Name == nullptr && missing.empty()) missing = "archive_" #Name;
  BL_ARCHIVE_FUNCTIONS(BL_ARCHIVE_RESOLVE)
#undef BL_ARCHIVE_RESOLVE
  if (!missing.empty()) {
    dlclose(handle);
    Error = std::string(Library) + " lacks " + missing;
    return false;
  }
  Api = found;
  Error.clear();
  return true;
}

const TArchiveApi* ArchiveApi(std::string* Error) {
  struct TLoaded {
    TArchiveApi Api;
    std::string Error;
    bool Ok = false;
  };
  // A function-local static: the first caller loads, concurrent callers wait.
  static const TLoaded loaded = [] {
    TLoaded l;
    l.Ok = LoadArchiveApi(kArchiveLibrary, l.Api, l.Error);
    return l;
  }();
  if (!loaded.Ok && Error != nullptr) *Error = loaded.Error;
  return loaded.Ok ? &loaded.Api : nullptr;
}

}  // namespace arc
