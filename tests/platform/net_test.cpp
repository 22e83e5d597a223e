// The transfer stand-in against servers started here on 127.0.0.1:
// framing, redirects and where they may lead, certificates, proxies,
// FTP logins, stalls, aborts and the body limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "tests/support/net_servers.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace net;
using testsupport::NetServer;
using testsupport::ScratchFolder;

// What a transfer told its receiver.
class Recorder : public TNetReceiver {
public:
  bool Started(const TNetResponse& Response) override {
    ++starts;
    response = Response;
    return accept;
  }
  bool Received(const uint8_t* Data, size_t Count) override {
    body.append(reinterpret_cast<const char*>(Data), Count);
    blocks.push_back(Count);
    return true;
  }
  bool AbortRequested() override { return abort.load(); }

  bool accept = true;
  std::atomic<bool> abort{false};
  int starts = 0;
  TNetResponse response;
  std::string body;
  std::vector<size_t> blocks;
};

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

TNetRequest Get(const NetServer& Server, const std::string& Path, TNetService Service = nsHTTP) {
  TNetRequest r;
  r.Service = Service;
  r.Host = "127.0.0.1";
  r.Port = Server.Port();
  r.Path = Path;
  r.UserAgent = "Mozilla/4.*";
  return r;
}

// Settings of the test, restored afterwards.
class Net : public ::testing::Test {
protected:
  void SetUp() override { fSaved = NetSettings(); }
  void TearDown() override { SetNetSettings(fSaved); }
  void ShortTimeouts() {
    TNetSettings s = NetSettings();
    s.ConnectTimeoutMs = 2000;
    s.LowSpeedTimeSeconds = 1;
    SetNetSettings(s);
  }
  void TrustTestAuthority(const std::string& CAFile) {
    TNetSettings s = NetSettings();
    s.ExtraCAFile = CAFile;
    SetNetSettings(s);
  }

  ScratchFolder fDir{"tolvane-net"};
  TNetSettings fSaved;
};

TEST_F(Net, BodiesArriveWholeInBlocksWithTheResponseHeaders) {
  NetServer http({"http", "--root", fDir.path});
  ASSERT_NE(http.Port(), 0);
  const size_t size = 300000;
  struct Case {
    const char* framing;
    int64_t length;
  } cases[] = {{"length", 300000}, {"chunked", -1}, {"close", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    Recorder rec;
    const TNetResult r = Transfer(
        Get(http, "/x?size=" + std::to_string(size) + "&framing=" + c.framing + "&type=image/png"), rec);
    EXPECT_EQ(r.Outcome, noCompleted) << r.Error;
    EXPECT_EQ(rec.starts, 1);
    EXPECT_EQ(rec.response.Status, 200);
    EXPECT_EQ(rec.response.ContentType, "image/png");
    EXPECT_EQ(rec.response.ContentLength, c.length);
    EXPECT_EQ(r.BodyBytes, static_cast<int64_t>(size));
    EXPECT_TRUE(rec.body == Pattern(size));
    for (size_t b : rec.blocks) EXPECT_LE(b, kNetBlockSize);
  }
}

TEST_F(Net, AnEmptyBodyStillStartsAndAnErrorPageIsHandedOver) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  Recorder empty;
  EXPECT_EQ(Transfer(Get(http, "/?size=0"), empty).Outcome, noCompleted);
  EXPECT_EQ(empty.starts, 1);
  EXPECT_EQ(empty.response.ContentLength, 0);

  // This layer reports the status; the caller refuses the page.
  Recorder page;
  page.accept = false;
  const TNetResult r = Transfer(Get(http, "/?status=404"), page);
  EXPECT_EQ(r.Outcome, noStopped);
  EXPECT_EQ(page.response.Status, 404);
  EXPECT_TRUE(page.body.empty());
}

TEST_F(Net, RequestsThatCannotBeMadeFailBeforeAnyConnection) {
  testsupport::IdleListener listener;
  ASSERT_NE(listener.Port(), 0);
  const int port = listener.Port();

  struct Case {
    const char* host;
    int32_t port;
    const char* path;
  } cases[] = {
      {"127.0.0.1", 0, "/"},         {"127.0.0.1", 70000, "/"}, {"", port, "/"},
      {"127.0.0.1", port, ""},       {"127.0.0.1", port, "x"},  {"127.0.0.1/evil", port, "/"},
      {"127.0.0.1 x", port, "/"},    {"127.0.0.1?a=", port, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port) + " " + c.path);
    TNetRequest r;
    r.Host = c.host;
    r.Port = c.port;
    r.Path = c.path;
    Recorder rec;
    EXPECT_EQ(Transfer(r, rec).Outcome, noFailed);
    EXPECT_EQ(rec.starts, 0);
  }
  EXPECT_FALSE(listener.Connected()) << "something connected";
}

TEST_F(Net, PathsWithSpacesAndQueriesReachTheServerIntact) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  Recorder rec;
  ASSERT_EQ(Transfer(Get(http, "/a b/\xC3\xA9.png?echo=1&x=a%20b"), rec).Outcome, noCompleted);
  // Either case of hexadecimal digits is the same byte.
  std::string lower = rec.body;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("get /a%20b/%c3%a9.png?echo=1&x=a%20b http/1.1"), std::string::npos) << rec.body;
  EXPECT_NE(rec.body.find("User-Agent: Mozilla/4.*"), std::string::npos) << rec.body;
}

TEST_F(Net, RedirectsAreFollowedTenTimesAtMostAndOnlyToTheWeb) {
  NetServer http({"http", "--root", fDir.path});
  ASSERT_NE(http.Port(), 0);
  fDir.Write("secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
  struct Case {
    std::string path;
    TNetOutcome outcome;
  } cases[] = {
      {"/r?hops=10&size=5", noCompleted},
      {"/r?hops=11&size=5", noFailed},
      {"/loop?loop=1", noFailed},
      {"/r?location=file://" + fDir.File("secret.txt"), noFailed},
      {"/r?location=ftp://127.0.0.1:" + std::to_string(http.Port()) + "/x", noFailed},
      {"/r?location=dict://127.0.0.1:" + std::to_string(http.Port()) + "/x", noFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec;
    const TNetResult r = Transfer(Get(http, c.path), rec);
    EXPECT_EQ(r.Outcome, c.outcome) << r.Error;
    if (c.outcome == noCompleted) {
      EXPECT_EQ(rec.response.Status, 200);
      EXPECT_EQ(rec.body, Pattern(5));
    } else {
      EXPECT_EQ(rec.body.find("secret"), std::string::npos);
    }
  }
}

TEST_F(Net, CertificatesAreCheckedAgainstTheTrustedAuthorities) {
  ASSERT_TRUE(testsupport::MakeTestCertificates(fDir));
  NetServer good({"http", "--cert", fDir.File("server.pem"), "--key", fDir.File("server.key")});
  NetServer wrongName({"http", "--cert", fDir.File("other.pem"), "--key", fDir.File("other.key")});
  NetServer plain({"http"});
  ASSERT_NE(good.Port(), 0);
  ASSERT_NE(wrongName.Port(), 0);
  ASSERT_NE(plain.Port(), 0);

  Recorder refused;
  TNetResult r = Transfer(Get(good, "/?size=10", nsHTTPS), refused);
  EXPECT_EQ(r.Outcome, noFailed);
  EXPECT_EQ(refused.starts, 0);

  TrustTestAuthority(fDir.File("ca.pem"));
  Recorder trusted;
  r = Transfer(Get(good, "/?size=10", nsHTTPS), trusted);
  EXPECT_EQ(r.Outcome, noCompleted) << r.Error;
  EXPECT_EQ(trusted.body, Pattern(10));

  // A certificate of the trusted authority for another name.
  Recorder otherName;
  EXPECT_EQ(Transfer(Get(wrongName, "/?size=10", nsHTTPS), otherName).Outcome, noFailed);
  EXPECT_EQ(otherName.starts, 0);

  // From plain http to https and back again.
  const std::string secure = good.Base("https") + "/?location=" + plain.Base() + "/%3Fsize%3D7";
  Recorder across;
  r = Transfer(Get(plain, "/?location=" + secure), across);
  EXPECT_EQ(r.Outcome, noCompleted) << r.Error;
  EXPECT_EQ(across.body, Pattern(7));
}

TEST_F(Net, CredentialsGoWhereTheyBelongThroughAProxy) {
  NetServer origin({"http"});
  const std::string log = fDir.File("proxy.log");
  NetServer proxy({"proxy", "--log", log});
  ASSERT_NE(origin.Port(), 0);
  ASSERT_NE(proxy.Port(), 0);
  TNetRequest r = Get(origin, "/?echo=1");
  r.User = "alice";
  r.Password = "a:b";
  r.ProxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  r.ProxyUser = "proxyuser";
  r.ProxyPassword = "proxypass";
  Recorder rec;
  const TNetResult result = Transfer(r, rec);
  ASSERT_EQ(result.Outcome, noCompleted) << result.Error;
  // base64("alice:a:b") and base64("proxyuser:proxypass").
  EXPECT_NE(rec.body.find("Authorization: Basic YWxpY2U6YTpi"), std::string::npos) << rec.body;
  EXPECT_EQ(rec.body.find("cHJveHl1c2VyOnByb3h5cGFzcw"), std::string::npos) << rec.body;
  std::ifstream in(log);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(seen.find("\"Proxy-Authorization\": \"Basic cHJveHl1c2VyOnByb3h5cGFzcw==\""), std::string::npos) << seen;
}

TEST_F(Net, WithoutAProxyTheEnvironmentsProxyIsIgnored) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  // A proxy nobody listens on: using it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  Recorder rec;
  const TNetResult r = Transfer(Get(http, "/?size=3"), rec);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(r.Outcome, noCompleted) << r.Error;
}

TEST_F(Net, FTPLogsInAndFetchesTheFile) {
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::filesystem::create_directory(fDir.File("pub"));
  fDir.Write("pub/Photo.JPG", data);
  NetServer ftp({"ftp", "--root", fDir.path, "--user", "bob", "--password", "s3cret"}, fDir.File("ftp.log"));
  ASSERT_NE(ftp.Port(), 0);
  TNetRequest r = Get(ftp, "/pub/Photo.JPG", nsFTP);
  r.User = "bob";
  r.Password = "s3cret";
  Recorder rec;
  const TNetResult result = Transfer(r, rec);
  ASSERT_EQ(result.Outcome, noCompleted) << result.Error;
  EXPECT_TRUE(rec.body == std::string(data.begin(), data.end()));

  r.Password = "wrong";
  Recorder refused;
  EXPECT_EQ(Transfer(r, refused).Outcome, noFailed);
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(Net, StallsEndWithinTheLowSpeedTimeAndAbortsAtOnce) {
  ShortTimeouts();
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  // The server holds a stalled answer until the test ends, so only the
  // low-speed limit ends these, and its message names the limit in force:
  // the second set here, not the program's minute.
  for (const char* path : {"/?stall=1", "/?stall=body&size=1000"}) {
    SCOPED_TRACE(path);
    Recorder rec;
    const TNetResult r = Transfer(Get(http, path), rec);
    EXPECT_EQ(r.Outcome, noFailed);
    EXPECT_NE(r.Error.find("transferred the last 1 seconds"), std::string::npos) << r.Error;
  }

  // Nothing arrives, yet a raised flag is seen: the transfer is stopped,
  // where the low-speed limit would have failed it after a minute.
  TNetSettings slow = NetSettings();
  slow.LowSpeedTimeSeconds = 60;
  SetNetSettings(slow);
  Recorder rec;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rec.abort = true;
  });
  const TNetResult r = Transfer(Get(http, "/?stall=1"), rec);
  raiser.join();
  EXPECT_EQ(r.Outcome, noStopped) << r.Error;
  EXPECT_EQ(rec.starts, 0);
}

TEST_F(Net, ABodyPastTheLimitFails) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  for (const char* framing : {"length", "chunked"}) {
    SCOPED_TRACE(framing);
    TNetRequest r = Get(http, std::string("/?size=300000&framing=") + framing);
    r.MaxBodySize = 100000;
    Recorder rec;
    const TNetResult result = Transfer(r, rec);
    EXPECT_EQ(result.Outcome, noFailed);
    EXPECT_LE(rec.body.size(), 100000u);
  }
  TNetRequest exact = Get(http, "/?size=100000&framing=chunked");
  exact.MaxBodySize = 100000;
  Recorder rec;
  EXPECT_EQ(Transfer(exact, rec).Outcome, noCompleted);
}

// The first transfers of the process start together on worker threads,
// as asynchronous loads do.
TEST_F(Net, TransfersRunSideBySideFromTheFirstOne) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kThreads);
  std::vector<TNetOutcome> outcomes(kThreads, noFailed);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      Recorder rec;
      outcomes[i] = Transfer(Get(http, "/?size=" + std::to_string(50000 + i)), rec).Outcome;
      bodies[i] = rec.body;
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i], noCompleted) << i;
    EXPECT_TRUE(bodies[i] == Pattern(50000 + i)) << i;
  }
}

}  // namespace
