/*
 * Fills the table of libcurl functions from the shared library and keeps one result for the whole
 * process, so a failed load is not tried again.
 */
#include "platform/net/curl_api.h"

#include "platform/rtl/modules.h"

namespace net {

bool LoadCurlApi(const char* Library, TCurlApi& Api, std::string& Error) {
  // Cleared at once and filled only at the end, so a failure leaves Api with null pointers instead
  // of half a table.
  Api = TCurlApi{};
  TCurlApi found;
  if (!vcl::LoadLibraryFunctions(Library, Error, [&](const vcl::TSymbolLookup& Lookup) {
// For url_set this looks up "curl_url_set" and casts it to that member's type.
#define BL_CURL_RESOLVE(Name) found.Name = reinterpret_cast<decltype(found.Name)>(Lookup("curl_" #Name));
        BL_CURL_FUNCTIONS(BL_CURL_RESOLVE)
#undef BL_CURL_RESOLVE
      }))
    return false;
  Api = found;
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
