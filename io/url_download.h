// Fetching an http, https or ftp address into a stream.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/progress.h"
#include "platform/net/net.h"

namespace vcl {
class TObject;
class TStream;
}  // namespace vcl

namespace bl {

// A download larger than this fails: the body is held in memory by its
// callers, and no image file the readers take comes near it.
inline constexpr int64_t kMaxDownloadSize = int64_t(2) << 30;

// An address taken apart as the download takes it: the scheme decides the
// service and the default port (80, 443, 21); "user:password@" before the
// host; "host:port" with a port text that is not a number giving 80; the
// path from the first "/" after the host on.
struct TDownloadURLParts {
  net::TNetService Service = net::nsHTTP;
  std::string Host;
  int32_t Port = 0;
  std::string Path;
  std::string User;
  std::string Password;
};

// False for another scheme, no "/" after the host, or credentials
// without ":".
bool SplitDownloadURL(const std::string& URL, TDownloadURLParts& Parts);

// Appends the body of URL to Stream. Extension becomes the response's type
// as an extension (".jpeg" for "image/jpeg; charset=x"), or for FTP the
// name's lower-cased extension without its dot. True when the download was
// whole: a 2xx response after redirects, every announced byte, at least
// one byte. On failure the bytes that arrived stay in Stream. Progress
// (0 to 100) is reported only when the response announced its length; a
// set *Aborting ends the transfer early (False). An address it cannot
// take (another scheme, no "/" after the host, credentials without ":")
// gives False without connecting.
bool DownloadURLToStream(const std::string& URL, vcl::TStream& Stream, const std::string& ProxyAddress,
                         std::string& Extension, bool* Aborting, vcl::TObject* Sender,
                         const TBLProgressEvent& OnProgress, const std::string& ProxyPassword,
                         const std::string& ProxyUser);
// The same with the proxy address, user and password of the global settings.
bool DownloadURLToStreamWithSettings(const std::string& URL, vcl::TStream& Stream, std::string& Extension,
                                     bool* Aborting, vcl::TObject* Sender, const TBLProgressEvent& OnProgress);

}  // namespace bl
