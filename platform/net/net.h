// One HTTP, HTTPS or FTP transfer, built from the parts of an address the
// caller has already split, over libcurl. The caller decides what a good
// response is; this layer moves the bytes, checks certificates and keeps
// redirects to the web protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

enum TNetService : uint8_t { nsHTTP, nsHTTPS, nsFTP };

struct TNetRequest {
  TNetService Service = nsHTTP;
  std::string Host;
  int32_t Port = 0;  // 1 to 65535; anything else fails without connecting
  // From the "/" after the host on, query included, as it stood in the
  // address. For FTP, "/name" is a name in the login folder.
  std::string Path;
  // Sent to the server (empty: none; FTP then logs in anonymously).
  std::string User;
  std::string Password;
  // Empty: a direct connection, whatever the environment says.
  std::string ProxyAddress;
  // Sent to the proxy only.
  std::string ProxyUser;
  std::string ProxyPassword;
  std::string UserAgent;
  // A body larger than this fails the transfer; negative: no limit.
  int64_t MaxBodySize = -1;
  // The whole transfer, connecting and redirects included, ends after this
  // many milliseconds; 0: no limit but the receiver's.
  int32_t TimeLimitMs = 0;
};

// The final response, after redirects.
struct TNetResponse {
  int32_t Status = 0;  // HTTP status; FTP leaves the server's last reply code
  std::string ContentType;
  int64_t ContentLength = -1;  // -1 when the response does not say
};

// What a transfer reports to. No exception may leave these: the library
// below is C. A receiver that fails returns False and keeps the reason.
class TNetReceiver {
public:
  virtual ~TNetReceiver() = default;
  // Once, before the first block of the body or, for an empty body, at its
  // end. False ends the transfer.
  virtual bool Started(const TNetResponse& Response) = 0;
  // Blocks of at most kNetBlockSize bytes. False ends the transfer.
  virtual bool Received(const uint8_t* Data, size_t Count) = 0;
  // Polled while the transfer runs, also while nothing arrives. True ends it.
  virtual bool AbortRequested() = 0;
};

inline constexpr size_t kNetBlockSize = 65536;

enum TNetOutcome : uint8_t {
  noCompleted,  // the whole body arrived
  noStopped,    // the receiver ended the transfer
  noFailed,     // bad request, connection, certificate, timeout, cut short...
};

struct TNetResult {
  TNetOutcome Outcome = noFailed;
  TNetResponse Response;  // what was known when the transfer ended
  bool Started = false;   // Started was called
  int64_t BodyBytes = 0;  // passed to Received
  bool TimedOut = false;  // the request's time limit or the low-speed limit ended it
  std::string Error;      // the library's message when it failed
};

TNetResult Transfer(const TNetRequest& Request, TNetReceiver& Receiver);

// Knobs for tests. The defaults are those of the program.
struct TNetSettings {
  int32_t ConnectTimeoutMs = 30000;  // TCP and TLS set-up
  // A transfer that moves less than one byte per second for this long fails.
  int32_t LowSpeedTimeSeconds = 60;
  // A PEM file of certificate authorities trusted besides the system's.
  std::string ExtraCAFile;
};

TNetSettings NetSettings();
void SetNetSettings(const TNetSettings& Settings);

}  // namespace net
