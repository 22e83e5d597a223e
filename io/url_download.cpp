/*
 * Splits http, https and ftp addresses into their parts and downloads an address into a stream the
 * caller supplies. The download entry point fixes a deadline, fills a request and hands it to
 * net::Transfer, which calls back into a receiver that writes the bytes, reports progress and says
 * when to stop. Once the transfer returns, the receiver's counters and flags decide between
 * success and a readable reason for failure. A separate stream class holds a body in memory and
 * moves it to a temporary file when it outgrows a limit.
 */
#include "io/url_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "foundation/text_helpers.h"
#include "platform/net/net.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

bool SplitDownloadURL(const std::string& URL, TDownloadURLParts& Parts) {
  const int32_t kind = GetURLKind(URL);
  size_t prefix = 0;
  switch (kind) {
    case 1: Parts.Service = net::nsHTTP; prefix = 7; Parts.Port = 80; break;
    case 2: Parts.Service = net::nsHTTPS; prefix = 8; Parts.Port = 443; break;
    case 3: Parts.Service = net::nsFTP; prefix = 6; Parts.Port = 21; break;
    default: return false;
  }
  const std::string rest = URL.substr(prefix);
  const size_t slash = rest.find('/');
  // The slash after the host is required, so Path is never empty and begins with "/"; the ftp
  // extension code relies on that when it drops the first character.
  if (slash == std::string::npos) return false;
  std::string hostPart = rest.substr(0, slash);
  Parts.Path = rest.substr(slash);
  // The host itself never holds "@", so the last one ends the credentials
  // and a password may hold one.
  const size_t at = hostPart.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = hostPart.substr(0, at);
    // The first colon splits the credentials, so a password may hold colons but a user name may
    // not. A name with no colon at all is refused.
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    Parts.User = credentials.substr(0, colon);
    Parts.Password = credentials.substr(colon + 1);
    hostPart.erase(0, at + 1);
  }
  const size_t colon = hostPart.find(':');
  if (colon != std::string::npos) {
    Parts.Port = StrToIntDefA(hostPart.substr(colon + 1), 80);
    hostPart.erase(colon);
  }
  Parts.Host = hostPart;
  return true;
}

namespace {

// The limit of the global settings, or its default without them.
int64_t DownloadMemoryLimit() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->DownloadMemoryLimit() : kDefaultDownloadMemoryLimit;
}

}  // namespace

// A setting still at its general default is replaced by the limit meant for loads. Any other value
// is passed on as it is, and the download treats zero or less as no deadline.
int32_t DownloadTimeLimitInForce() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const int32_t set = settings != nullptr ? settings->DownloadTimeLimit() : kDefaultDownloadTimeLimit;
  return set == kDefaultDownloadTimeLimit ? kLoadDownloadTimeLimit : set;
}

// ---- The body ---------------------------------------------------------------------

TDownloadBody::TDownloadBody(int64_t MemoryLimit)
    : fLimit(MemoryLimit >= 0 ? MemoryLimit : std::max<int64_t>(DownloadMemoryLimit(), 0)) {}

TDownloadBody::~TDownloadBody() = default;

// Once the file exists it takes every operation; nothing moves the body back to memory.
vcl::TStream& TDownloadBody::Current() {
  if (fFile) return *fFile;
  return fMemory;
}

// fFile is set only after the copy succeeded, so an exception on the way leaves the body in memory
// and still usable. The position is restored because writing the copy leaves the file at its end.
void TDownloadBody::MoveToFile() {
  std::unique_ptr<vcl::TStream> file = TBLTemporaryFileStream::CreateTemporary("~bldownload");
  const int64_t position = fMemory.Position();
  file->WriteBuffer(fMemory.Memory(), fMemory.Size());
  file->Seek(position, vcl::soBeginning);
  fFile = std::move(file);
  fMemory.Clear();
}

int64_t TDownloadBody::Read(void* Buffer, int64_t Count) { return Current().Read(Buffer, Count); }

int64_t TDownloadBody::Write(const void* Buffer, int64_t Count) {
  // The test comes before the write, so one write never straddles memory and file. It counts from
  // the position, not the size: with a limit of 100 and the position at 90, 10 bytes stay in
  // memory and 11 cause the move. With a limit of 0 the first non-empty write goes to a file.
  if (!fFile && Count > 0 && fMemory.Position() + Count > fLimit) MoveToFile();
  return Current().Write(Buffer, Count);
}

int64_t TDownloadBody::Seek(int64_t Offset, vcl::TSeekOrigin Origin) { return Current().Seek(Offset, Origin); }

int64_t TDownloadBody::Size() { return Current().Size(); }

void TDownloadBody::SetSize(int64_t NewSize) {
  if (!fFile && NewSize > fLimit) MoveToFile();
  Current().SetSize(NewSize);
}

namespace {

// "image/jpeg; charset=x" gives ".jpeg".
std::string ExtensionOfContentType(const std::string& ContentType) {
  // Without a "/" find gives npos, and adding 1 wraps to 0, so the whole text is taken. An empty
  // type gives an empty extension, without a dot.
  std::string ext = ContentType.substr(ContentType.find('/') + 1);
  ext = vcl::Trim(ext.substr(0, ext.find(';')));
  if (!ext.empty() && ext[0] != '.') ext.insert(0, 1, '.');
  return ext;
}

using TClock = std::chrono::steady_clock;

// Writes the body into the caller's stream, reports progress and answers
// the aborting flag and the deadline. Nothing may escape into the transfer
// library.
class TStreamReceiver : public net::TNetReceiver {
public:
  // Stream and OnProgress are kept as references and must outlive the receiver.
  TStreamReceiver(vcl::TStream& Stream, bool Web, bool* Aborting, vcl::TObject* Sender,
                  const TBLProgressEvent& OnProgress, TClock::time_point Deadline)
      : fStream(Stream), fWeb(Web), fAborting(Aborting), fSender(Sender), fOnProgress(OnProgress),
        fDeadline(Deadline) {}

  bool Started(const net::TNetResponse& Response) override {
    // An error page or a redirect that was not followed is no download:
    // none of its bytes reach the stream.
    if (fWeb && (Response.Status < 200 || Response.Status > 299)) {
      fRefusedStatus = Response.Status;
      return false;
    }
    // The total stays 0 for ftp or an unannounced length; that turns off both the progress reports
    // and the later check for a short body.
    if (fWeb && Response.ContentLength > 0) fTotal = Response.ContentLength;
    return true;
  }

  bool Received(const uint8_t* Data, size_t Count) override {
    try {
      fStream.WriteBuffer(Data, static_cast<int64_t>(Count));
    } catch (...) {
      // A failed write ends the transfer, and its bytes are not counted.
      return false;
    }
    fReceived += static_cast<int64_t>(Count);
    if (fTotal > 0 && fOnProgress) {
      try {
        // With 50 of 200 bytes received this reports 25.
        fOnProgress(fSender, static_cast<int32_t>(std::trunc(static_cast<double>(fReceived) * (100.0 / static_cast<double>(fTotal)))));
      } catch (...) {
        // As with every progress report of the library: the event's own
        // failure does not stop the work.
      }
    }
    return true;
  }

  // The flag is the component's, set from other threads. The transfer
  // library asks also while nothing arrives, so a server that trickles or
  // stalls is cut off at the deadline.
  bool AbortRequested() override {
    // The caller's flag is tested before the clock, so a requested stop is not recorded here as
    // running out of time.
    if (fAborting != nullptr && std::atomic_ref<bool>(*fAborting).load()) return true;
    fOutOfTime = TClock::now() >= fDeadline;
    return fOutOfTime;
  }

  bool OutOfTime() const { return fOutOfTime; }
  int32_t RefusedStatus() const { return fRefusedStatus; }
  int64_t Total() const { return fTotal; }
  int64_t ReceivedBytes() const { return fReceived; }

private:
  vcl::TStream& fStream;
  bool fWeb;
  bool* fAborting;
  vcl::TObject* fSender;
  const TBLProgressEvent& fOnProgress;
  TClock::time_point fDeadline;
  int64_t fTotal = 0;
  int64_t fReceived = 0;
  int32_t fRefusedStatus = 0;
  bool fOutOfTime = false;
};

}  // namespace

bool DownloadURLToStream(const std::string& URL, vcl::TStream& Stream, const std::string& ProxyAddress,
                         std::string& Extension, bool* Aborting, vcl::TObject* Sender,
                         const TBLProgressEvent& OnProgress, const std::string& ProxyPassword,
                         const std::string& ProxyUser, std::string* Reason) {
  std::string ignored;
  // Binding to a local string when the caller passes no Reason spares a null test at each failure.
  // It is cleared first, so it stays empty on success.
  std::string& reason = Reason != nullptr ? *Reason : ignored;
  reason.clear();
  // The clock runs from the call: connecting and redirects count.
  const int32_t timeout = DownloadTimeLimitInForce();
  // The maximum time point is never reached, which is how no limit is expressed.
  const TClock::time_point deadline =
      timeout > 0 ? TClock::now() + std::chrono::milliseconds(timeout) : TClock::time_point::max();
  TDownloadURLParts parts;
  if (!SplitDownloadURL(URL, parts)) {
    reason = "not an address a download can take";
    return false;
  }

  net::TNetRequest request;
  request.Service = parts.Service;
  request.Host = parts.Host;
  request.Port = parts.Port;
  request.Path = parts.Path;
  request.User = parts.User;
  request.Password = parts.Password;
  request.ProxyAddress = ProxyAddress;
  request.ProxyUser = ProxyUser;
  request.ProxyPassword = ProxyPassword;
  request.UserAgent = "Mozilla/4.*";
  request.MaxBodySize = kMaxDownloadSize;
  // The transfer library keeps the deadline too, to the millisecond; the
  // receiver's check runs only when the library calls it.
  request.TimeLimitMs = std::max(timeout, 0);

  const bool web = parts.Service != net::nsFTP;
  Extension.clear();
  // An ftp extension comes from the path, cut to 10 characters; a web one has to wait for the
  // response's content type.
  if (!web) Extension = GetFileExtA(parts.Path.substr(1), false).substr(0, 10);

  TStreamReceiver receiver(Stream, web, Aborting, Sender, OnProgress, deadline);
  const net::TNetResult result = net::Transfer(request, receiver);
  // This runs before the outcome is examined, so Extension can be set even though the call returns
  // false.
  if (web && result.Started) Extension = ExtensionOfContentType(result.Response.ContentType);
  if (result.Outcome != net::noCompleted) {
    // The deadline is named ahead of a status or library error. A timeout the library reports
    // before the deadline falls through to the later reasons. Seconds are rounded up, so 1500 ms
    // reads as 2 s.
    if (receiver.OutOfTime() || (result.TimedOut && timeout > 0 && TClock::now() >= deadline))
      reason = "it took longer than the " + std::to_string((timeout + 999) / 1000) + " s a download may take";
    else if (receiver.RefusedStatus() != 0)
      reason = "the server answered with status " + std::to_string(receiver.RefusedStatus());
    else if (!result.Error.empty())
      reason = result.Error;
    else
      reason = "it was stopped";
    return false;
  }
  // A transfer can complete and still be short of the announced length. The bytes already written
  // stay in Stream, here as in the other failures after the transfer began.
  if (receiver.Total() > 0 && receiver.ReceivedBytes() < receiver.Total()) {
    reason = "it ended before the bytes the server announced";
    return false;
  }
  // An empty body counts as a failure even when the transfer completed.
  if (receiver.ReceivedBytes() == 0) {
    reason = "the server sent nothing";
    return false;
  }
  return true;
}

// Takes the proxy address and credentials from the global settings, or empty strings when there
// are none.
bool DownloadURLToStreamWithSettings(const std::string& URL, vcl::TStream& Stream, std::string& Extension,
                                     bool* Aborting, vcl::TObject* Sender, const TBLProgressEvent& OnProgress,
                                     std::string* Reason) {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const std::string none;
  return DownloadURLToStream(URL, Stream, settings != nullptr ? settings->ProxyAddress() : none, Extension, Aborting,
                             Sender, OnProgress, settings != nullptr ? settings->ProxyPassword() : none,
                             settings != nullptr ? settings->ProxyUser() : none, Reason);
}

}  // namespace bl
