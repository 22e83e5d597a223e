// Fetching an http, https or ftp address into a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/progress.h"
#include "platform/net/net.h"
#include "platform/rtl/streams.h"

namespace bl {

// A download larger than this fails: no image file the readers take comes
// near it.
inline constexpr int64_t kMaxDownloadSize = int64_t(2) << 30;
// How long a download may take, connecting included, unless the caller
// set a DownloadTimeLimit of its own: a load has to end in seconds, and a
// server that sends a byte now and then, or accepts and never answers,
// would otherwise hold it for the settings' stock ten minutes.
inline constexpr int32_t kLoadDownloadTimeLimit = 8000;

// The limit downloads run under: the settings' DownloadTimeLimit when it
// was changed from its stock value (0 there: none), else
// kLoadDownloadTimeLimit.
int32_t DownloadTimeLimitInForce();
// Where a download lands: in memory up to a limit, then in a temporary file
// that has no name from the moment it is made, so it goes with the stream
// (or the process) and nothing is left behind. Reads, seeks and writes as
// one stream whichever holds the bytes.
class TDownloadBody : public vcl::TStream {
public:
  // A negative limit takes the settings' DownloadMemoryLimit.
  explicit TDownloadBody(int64_t MemoryLimit = -1);
  ~TDownloadBody() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Moves the bytes into the temporary file first when they would pass the
  // limit; raises when that file cannot be made.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;

  // Whether the bytes went into the temporary file.
  bool InFile() const { return fFile != nullptr; }

private:
  void MoveToFile();
  vcl::TStream& Current();

  int64_t fLimit;
  vcl::TMemoryStream fMemory;
  std::unique_ptr<vcl::TStream> fFile;
};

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
// one byte, within DownloadTimeLimitInForce(). On failure the bytes that arrived
// stay in Stream, and *Reason (when given) says for people what went wrong. A body that may grow large belongs in a
// TDownloadBody. Progress (0 to 100) is reported only when the response announced its length; a set *Aborting ends the
// transfer early (False). An address it cannot take (another scheme, no "/" after the host, credentials without ":")
// gives False without connecting.
bool DownloadURLToStream(const std::string& URL, vcl::TStream& Stream, const std::string& ProxyAddress,
                         std::string& Extension, bool* Aborting, vcl::TObject* Sender,
                         const TBLProgressEvent& OnProgress, const std::string& ProxyPassword,
                         const std::string& ProxyUser, std::string* Reason = nullptr);
// The same with the proxy address, user and password of the global settings.
bool DownloadURLToStreamWithSettings(const std::string& URL, vcl::TStream& Stream, std::string& Extension,
                                     bool* Aborting, vcl::TObject* Sender, const TBLProgressEvent& OnProgress,
                                     std::string* Reason = nullptr);

}  // namespace bl
