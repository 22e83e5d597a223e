// Loads from an address. The input's first line is the address, taken
// apart as the download takes it, then loaded by the component; the rest of
// the input is what the server answers, raw (status line, headers, body).
// The only server is a local one on 127.0.0.1, set as the proxy, so every
// address, whatever host it names and wherever its redirects lead, is
// answered by the input and nothing leaves the machine. The address's
// parts hold together, the load writes every pixel it hands back, and a
// download that fails gives its reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/settings.h"
#include "fuzz/support/fuzz_support.h"
#include "io/pelmora_io.h"
#include "io/url_download.h"
#include "platform/net/net.h"

namespace {

std::mutex gLock;
std::string gAnswer;

// Reads a request until its blank line (or a short silence), then sends
// the current answer and closes.
void Serve(int Connection) {
  char buffer[4096];
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{Connection, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    const ssize_t n = recv(Connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> hold(gLock);
    answer = gAnswer;
  }
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = send(Connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(Connection, SHUT_RDWR);
  close(Connection);
}

// Starts the local server once and makes it the proxy of every download.
void StartServer() {
  static const bool started = [] {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) blfuzz::Fail("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      blfuzz::Fail("the local server cannot listen");
    std::thread([listener] {
      for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0) Serve(connection);
      }
    }).detach();
    blfuzz::Init();
    bl::BLGlobalSettings()->SetProxyAddress("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    bl::BLGlobalSettings()->SetDownloadTimeLimit(5000);
    net::TNetSettings settings = net::NetSettings();
    settings.ConnectTimeoutMs = 2000;
    settings.LowSpeedTimeSeconds = 2;
    net::SetNetSettings(settings);
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  StartServer();
  const auto* text = reinterpret_cast<const char*>(Data);
  const size_t end = std::find(text, text + Size, '\n') - text;
  if (end > 512) return 0;
  const std::string url(text, end);
  {
    std::lock_guard<std::mutex> hold(gLock);
    gAnswer.assign(end < Size ? text + end + 1 : text + Size, text + Size);
  }

  bl::TDownloadURLParts parts;
  if (bl::SplitDownloadURL(url, parts)) {
    if (parts.Path.empty() || parts.Path[0] != '/') blfuzz::Fail("a path that does not start with /");
    if (parts.Host.find('/') != std::string::npos || parts.Host.find('@') != std::string::npos)
      blfuzz::Fail("a host holding a path or credentials");
    if (url.find(parts.Path) == std::string::npos) blfuzz::Fail("a path the address does not hold");
  }
  blfuzz::CheckFullLoad([&](bl::TPelmoraIO& io) {
    const bool ok = io.LoadFromURL(url);
    // A download that failed says why.
    const std::string text = io.LastFailure().Text;
    constexpr char kPrefix[] = "the download failed: ";
    if (!ok && text.rfind(kPrefix, 0) == 0 && text.size() == sizeof kPrefix - 1)
      blfuzz::Fail("a failed download without its reason");
    return ok;
  });
  return 0;
}
