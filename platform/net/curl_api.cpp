#include "platform/net/curl_api.h"

#include <dlfcn.h>

namespace net {

bool LoadCurlApi(const char* Library, TCurlApi& Api, std::string& Error) {
  Api = TCurlApi{};
  void* handle = dlopen(Library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    Error = std::string(Library) + " could not be loaded";
    return false;
  }
  TCurlApi found;
  std::string missing;
#define BL_CURL_RESOLVE(Name)                                                        \
  found.Name = reinterpret_cast<decltype(found.Name)>(dlsym(handle, "curl_" #Name)); \
  if (found.Name == nullptr && missing.empty()) missing = "curl_" #Name;
  BL_CURL_FUNCTIONS(BL_CURL_RESOLVE)
#undef BL_CURL_RESOLVE
  if (!missing.empty()) {
    dlclose(handle);
    Error = std::string(Library) + " lacks " + missing;
    return false;
  }
  Api = found;
  Error.clear();
  return true;
}

const TCurlApi* CurlApi(std::string* Error) {
  struct TLoaded {
    TCurlApi Api;
    std::string Error;
    bool Ok = false;
  };
  // A function-local static: the first caller loads, concurrent callers wait.
  static const TLoaded loaded = [] {
    TLoaded l;
    l.Ok = LoadCurlApi(kCurlLibrary, l.Api, l.Error);
    return l;
  }();
  if (!loaded.Ok && Error != nullptr) *Error = loaded.Error;
  return loaded.Ok ? &loaded.Api : nullptr;
}

}  // namespace net
