/*
 * Runs one blocking download per Transfer call and passes the body to a receiver block by block.
 * Transfer loads the library, builds the address, sets the options and performs the request.
 * Meanwhile the callbacks OnWrite and OnTransferInfo work on one TTransferState, noting there why
 * they ended a transfer; Transfer then turns those notes and the library's code into the result.
 * Exceptions from the receiver are caught inside the callbacks, because they must not pass through
 * the C library's frames.
 */
#include "platform/net/net.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/curl_api.h"

namespace net {

namespace {

// Guards gSettings, which is read and written only as a whole copy.
std::mutex gSettingsLock;
TNetSettings gSettings;

// The library, loaded (CurlApi) and set up once per process: its global
// set-up is not thread-safe and the first transfer may come from any worker
// thread. A failure to load fails the transfer with the reason.
const TCurlApi* InitLibraryOnce(std::string& Error) {
  const TCurlApi* api = CurlApi(&Error);
  if (api == nullptr) return nullptr;
  static std::once_flag once;
  std::call_once(once, [api] { api->global_init(CURL_GLOBAL_DEFAULT); });
  return api;
}

// For the helpers below: they run only within a transfer that has loaded
// the library.
const TCurlApi& Curl() { return *CurlApi(); }

// Bytes that cannot stand in a request line are sent percent-encoded; the
// rest of the path goes as the caller wrote it.
std::string EncodeUnsafe(const std::string& Text) {
  // The percent sign itself passes unchanged, so text that is already encoded is not encoded
  // twice. A space becomes %20 and the byte 0xE9 becomes %E9.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (const char ch : Text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside hex.
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadWholeFile(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CurlDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};

// The state the library's callbacks share with Transfer.
struct TTransferState {
  CURL* Handle = nullptr;
  TNetReceiver* Receiver = nullptr;
  // A negative value means no limit.
  int64_t MaxBodySize = -1;
  TNetResult Result;
  bool Stopped = false;      // the receiver said no
  bool OverLimit = false;    // the body passed MaxBodySize
  // The receiver threw; the exception itself is not kept.
  bool ReceiverRaised = false;
};

TNetResponse QueryResponse(CURL* Handle) {
  TNetResponse r;
  long status = 0;
  if (Curl().easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) r.Status = static_cast<int32_t>(status);
  char* type = nullptr;
  if (Curl().easy_getinfo(Handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) r.ContentType = type;
  // The library reports an unknown length as -1; ContentLength then keeps its default.
  curl_off_t length = -1;
  if (Curl().easy_getinfo(Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    r.ContentLength = static_cast<int64_t>(length);
  return r;
}

// Tells the receiver about the response at most once, before any of the body. The flag is set
// before the call, so a later call answers true even after a refusal: a caller has to end the
// transfer at the first false.
bool StartOnce(TTransferState& S) {
  if (S.Result.Started) return true;
  S.Result.Started = true;
  S.Result.Response = QueryResponse(S.Handle);
  try {
    if (S.Receiver->Started(S.Result.Response)) return true;
  } catch (...) {
    S.ReceiverRaised = true;
    return false;
  }
  S.Stopped = true;
  return false;
}

size_t OnWrite(char* Data, size_t Size, size_t Count, void* User) {
  auto& s = *static_cast<TTransferState*>(User);
  // Returning any number other than n makes the library abort the transfer, which is how the stops
  // below take effect.
  const size_t n = Size * Count;
  if (!StartOnce(s)) return 0;
  // For an empty block 0 equals n, so this does not abort.
  if (n == 0) return 0;
  // Written as a subtraction so the sum cannot overflow. With a limit of 100 and 90 bytes
  // received, a block of 20 exceeds the remaining 10 and the receiver sees none of it.
  if (s.MaxBodySize >= 0 && static_cast<int64_t>(n) > s.MaxBodySize - s.Result.BodyBytes) {
    s.OverLimit = true;
    return 0;
  }
  try {
    if (!s.Receiver->Received(reinterpret_cast<const uint8_t*>(Data), n)) {
      s.Stopped = true;
      return 0;
    }
    // Counts only blocks the receiver accepted.
    s.Result.BodyBytes += static_cast<int64_t>(n);
    if (s.Receiver->AbortRequested()) {
      s.Stopped = true;
      return 0;
    }
  } catch (...) {
    s.ReceiverRaised = true;
    return 0;
  }
  return n;
}

// The library also calls this while no data arrives, so an abort request is noticed on a stalled
// connection. A result other than 0 ends the transfer.
int OnTransferInfo(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<TTransferState*>(User);
  try {
    if (!s.Receiver->AbortRequested()) return 0;
  } catch (...) {
    s.ReceiverRaised = true;
    return 1;
  }
  s.Stopped = true;
  return 1;
}

const char* SchemeOf(TNetService Service) {
  switch (Service) {
    case nsHTTP: return "http";
    case nsHTTPS: return "https";
    case nsFTP: return "ftp";
  }
  return "";
}

// The address from its parts; each part is checked by the library's URL
// parser, so a host cannot smuggle in a path or a query.
std::unique_ptr<CURLU, CurlDeleter> BuildAddress(const TNetRequest& Request) {
  // A null result covers every kind of bad address; Transfer reports them all as "invalid
  // address".
  if (Request.Host.empty() || Request.Port < 1 || Request.Port > 65535) return nullptr;
  if (Request.Path.empty() || Request.Path[0] != '/') return nullptr;
  std::unique_ptr<CURLU, CurlDeleter> u(Curl().url());
  if (!u) return nullptr;
  const std::string port = std::to_string(Request.Port);
  // "/a b?x=1" splits into the path "/a%20b" and the query "x=1". Without a question mark q is
  // npos and the whole text is the path.
  const size_t q = Request.Path.find('?');
  const std::string path = EncodeUnsafe(Request.Path.substr(0, q));
  if (Curl().url_set(u.get(), CURLUPART_SCHEME, SchemeOf(Request.Service), 0) != CURLUE_OK ||
      Curl().url_set(u.get(), CURLUPART_HOST, Request.Host.c_str(), 0) != CURLUE_OK ||
      Curl().url_set(u.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      Curl().url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
    return nullptr;
  if (q != std::string::npos) {
    const std::string query = EncodeUnsafe(Request.Path.substr(q + 1));
    if (Curl().url_set(u.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) return nullptr;
  }
  // The host is checked only when the whole address is put together.
  char* whole = nullptr;
  if (Curl().url_get(u.get(), CURLUPART_URL, &whole, 0) != CURLUE_OK) return nullptr;
  // Only the success of url_get matters; its text must go back through the library's own free.
  Curl().free(whole);
  return u;
}

}  // namespace

TNetSettings NetSettings() {
  // The copy is made under the lock, so a caller gets settings that belong together.
  std::lock_guard<std::mutex> guard(gSettingsLock);
  return gSettings;
}

void SetNetSettings(const TNetSettings& Settings) {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  gSettings = Settings;
}

TNetResult Transfer(const TNetRequest& Request, TNetReceiver& Receiver) {
  TTransferState s;
  s.Receiver = &Receiver;
  s.MaxBodySize = Request.MaxBodySize;
  const TCurlApi* api = InitLibraryOnce(s.Result.Error);
  if (api == nullptr) return s.Result;
  const TCurlApi& lib = *api;

  // Declared before the transfer handle and so destroyed after it: the handle refers to this
  // address without copying it.
  std::unique_ptr<CURLU, CurlDeleter> address = BuildAddress(Request);
  if (!address) {
    s.Result.Error = "invalid address";
    return s.Result;
  }
  std::unique_ptr<CURL, CurlDeleter> handle(lib.easy_init());
  if (!handle) {
    s.Result.Error = "no transfer handle";
    return s.Result;
  }
  CURL* h = handle.get();
  s.Handle = h;
  // One copy serves the whole transfer; later changes reach only transfers started after them.
  const TNetSettings settings = NetSettings();
  // Starts empty so that the end of Transfer can tell whether the library wrote a message.
  char errors[CURL_ERROR_SIZE] = {0};

  // The library's messages are kept for the caller, never printed.
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  lib.easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Worker threads download too: no signals for timeouts.
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_CURLU, address.get());
  const bool web = Request.Service != nsFTP;
  // Limits the first request; the redirect option below keeps a web server from sending the
  // transfer on to another kind of protocol.
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, web ? "http,https" : "ftp");
  if (web) {
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  lib.easy_setopt(h, CURLOPT_USERAGENT, Request.UserAgent.c_str());
  if (!Request.User.empty()) {
    lib.easy_setopt(h, CURLOPT_USERNAME, Request.User.c_str());
    lib.easy_setopt(h, CURLOPT_PASSWORD, Request.Password.c_str());
  }
  // An empty proxy and an empty exception list override the environment:
  // the caller's settings alone decide.
  lib.easy_setopt(h, CURLOPT_PROXY, Request.ProxyAddress.c_str());
  lib.easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!Request.ProxyAddress.empty() && !Request.ProxyUser.empty()) {
    lib.easy_setopt(h, CURLOPT_PROXYUSERNAME, Request.ProxyUser.c_str());
    lib.easy_setopt(h, CURLOPT_PROXYPASSWORD, Request.ProxyPassword.c_str());
  }

  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate name the host asked for.
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  std::string authorities;
  if (!settings.ExtraCAFile.empty()) {
    // The system's authorities and the extra ones in one bundle.
    char* system = nullptr;
    lib.easy_getinfo(h, CURLINFO_CAINFO, &system);
    if (system != nullptr) authorities = ReadWholeFile(system);
    // The line break keeps the two bundles apart when the first does not end with one.
    authorities += "\n" + ReadWholeFile(settings.ExtraCAFile);
    // Without a copy the library reads authorities in place, so the string must stay alive and
    // unchanged until the transfer is done. The blob replaces the default bundle, which is why the
    // system's authorities are read into it.
    curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_NOCOPY};
    lib.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.ConnectTimeoutMs));
  // Together with the next option this ends a transfer that stays below 1 byte per second for the
  // set time; a slow one that keeps moving goes on.
  lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.LowSpeedTimeSeconds));
  lib.easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(settings.LowSpeedTimeSeconds));
  // Zero or less leaves the total time unlimited.
  if (Request.TimeLimitMs > 0) lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(Request.TimeLimitMs));
  // Lets the library refuse a body whose announced length is too large before it arrives; OnWrite
  // catches those without one. A limit of 0 means "none" to the library, so there OnWrite alone
  // enforces it.
  if (Request.MaxBodySize >= 0)
    lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Request.MaxBodySize));

  lib.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kNetBlockSize));
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &s);
  // Progress reports are off by default, and OnTransferInfo would not be called without this.
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
  lib.easy_setopt(h, CURLOPT_XFERINFODATA, &s);

  const CURLcode rc = lib.easy_perform(h);
  // An empty body may never reach OnWrite, so the receiver hears of the response here and can
  // still refuse it.
  if (rc == CURLE_OK && !StartOnce(s)) {
    s.Result.Outcome = s.ReceiverRaised ? noFailed : noStopped;
    return s.Result;
  }
  // A transfer that failed before any body still reports what is known of the response, such as
  // its status, though the receiver was not told.
  if (!s.Result.Started) s.Result.Response = QueryResponse(h);
  // The callbacks' notes are checked before the library's code, since a stop they caused comes
  // back merely as an aborted transfer or a write error.
  if (rc == CURLE_OK) {
    s.Result.Outcome = noCompleted;
  } else if (s.ReceiverRaised) {
    s.Result.Error = "the receiver failed";
  } else if (s.Stopped) {
    s.Result.Outcome = noStopped;
  } else if (s.OverLimit || rc == CURLE_FILESIZE_EXCEEDED) {
    s.Result.Error = "the body is larger than allowed";
  } else {
    // Set alike for the connection, stall and total time limits, which share this code.
    s.Result.TimedOut = rc == CURLE_OPERATION_TIMEDOUT;
    // The buffer's text is more specific; the general text for the code stands in when it is
    // empty.
    s.Result.Error = errors[0] != '\0' ? errors : lib.easy_strerror(rc);
  }
  return s.Result;
}

}  // namespace net
