/*
 * Looks up libarchive's functions by name and stores them as typed pointers. LoadArchiveApi
 * performs one load. ArchiveApi keeps the first outcome, so a failure is remembered too and not
 * retried.
 */
#include "platform/archive/archive_api.h"

#include "platform/rtl/modules.h"

namespace arc {

bool LoadArchiveApi(const char* Library, TArchiveApi& Api, std::string& Error) {
  Api = TArchiveApi{};
  TArchiveApi found;
  if (!vcl::LoadLibraryFunctions(Library, Error, [&](const vcl::TSymbolLookup& Lookup) {
// For read_new this looks up "archive_read_new".
#define BL_ARCHIVE_RESOLVE(Name) found.Name = reinterpret_cast<decltype(found.Name)>(Lookup("archive_" #Name));
        BL_ARCHIVE_FUNCTIONS(BL_ARCHIVE_RESOLVE)
#undef BL_ARCHIVE_RESOLVE
      }))
    return false;
  // Copied only after full success, so a failed load leaves Api all null.
  Api = found;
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
