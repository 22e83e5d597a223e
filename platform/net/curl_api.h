// libcurl, opened on first use instead of linked: it brings TLS, Kerberos,
// LDAP, SSH and a dozen more libraries whose loading and constructors every
// program would pay at start, though only downloads need them. The headers
// still give the types and constants; the functions come from this table.
#pragma once

#include <curl/curl.h>

#include <string>

namespace net {

// Each function the transfer layer calls, by its name without "curl_".
// (Members keep off the full names: the header wraps some of them in macros.)
#define BL_CURL_FUNCTIONS(X) \
  X(global_init)             \
  X(easy_init)               \
  X(easy_setopt)             \
  X(easy_getinfo)            \
  X(easy_perform)            \
  X(easy_cleanup)            \
  X(easy_strerror)           \
  X(url)                     \
  X(url_set)                 \
  X(url_get)                 \
  X(url_cleanup)             \
  X(free)

struct TCurlApi {
#define BL_CURL_MEMBER(Name) decltype(&::curl_##Name) Name = nullptr;
  BL_CURL_FUNCTIONS(BL_CURL_MEMBER)
#undef BL_CURL_MEMBER
};

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The table, loaded from kCurlLibrary once per process. Null when the
// library or one of its functions is missing; Error (when given) then says
// what, in words fit for a failed download.
const TCurlApi* CurlApi(std::string* Error = nullptr);

// Opens Library and fills Api; false with Error when the library does not
// load or lacks a function (it is then closed again). A library that loads
// stays open for the life of the process.
bool LoadCurlApi(const char* Library, TCurlApi& Api, std::string& Error);

}  // namespace net
