// Downloads by address against servers started here on 127.0.0.1, and
// the I/O component's load from an address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_mio.h"
#include "io/url_download.h"
#include "io_test_support.h"
#include "platform/net/net.h"
#include "platform/rtl/streams.h"
#include "tests/support/net_servers.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace bl;
using testsupport::NetServer;
using testsupport::ScratchFolder;

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

std::string Contents(vcl::TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

// One download with its progress reports; AbortAt raises the aborting
// flag from the progress event once that percentage is reached.
struct Download {
  explicit Download(const std::string& URL, const std::string& Proxy = "", const std::string& ProxyUser = "",
                    const std::string& ProxyPassword = "", int32_t AbortAt = -1) {
    ok = DownloadURLToStream(
        URL, stream, Proxy, extension, &aborting, nullptr,
        [this, AbortAt](vcl::TObject*, int32_t Percent) {
          progress.push_back(Percent);
          if (AbortAt >= 0 && Percent >= AbortAt) aborting = true;
        },
        ProxyPassword, ProxyUser);
  }
  bool aborting = false;
  bool ok = false;
  vcl::TMemoryStream stream;
  std::string extension;
  std::vector<int32_t> progress;
};

class URLDownload : public ::testing::Test {
protected:
  void SetUp() override { fSaved = net::NetSettings(); }
  void TearDown() override { net::SetNetSettings(fSaved); }

  ScratchFolder fDir{"tolvane-url"};
  net::TNetSettings fSaved;
};

// A server on 127.0.0.1 that answers every request with a body of no
// announced length, one byte per IntervalMs (a tenth of a second unless
// told), for as long as the client listens: fast enough for any low-speed
// limit.
class TricklingServer {
public:
  explicit TricklingServer(int IntervalMs = 100) : fIntervalMs(IntervalMs) {
    fSocket = testsupport::ListenOnLoopback(SOCK_CLOEXEC, fPort);
    if (fPort != 0) fThread = std::thread([this] { Serve(); });
  }
  ~TricklingServer() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    if (fSocket >= 0) ::close(fSocket);
  }
  int Port() const { return fPort; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(fPort); }
  int64_t Sent() const { return fSent; }

private:
  bool Wait(int Fd, short Events) {
    while (!fStop) {
      pollfd p{Fd, Events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (Wait(fSocket, POLLIN)) {
      const int c = ::accept4(fSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos && Wait(c, POLLIN)) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n";
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      while (open && !fStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fIntervalMs));
        open = ::send(c, "x", 1, MSG_NOSIGNAL) == 1;
        if (open) ++fSent;
      }
      ::close(c);
    }
  }

  int fIntervalMs;
  int fSocket = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<int64_t> fSent{0};
  std::thread fThread;
};


TEST(DownloadURLSplit, SchemesPortsCredentialsAndPaths) {
  struct Case {
    const char* url;
    net::TNetService service;
    const char* host;
    int32_t port;
    const char* path;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://example.org/a/b.png?x=1", net::nsHTTP, "example.org", 80, "/a/b.png?x=1", "", ""},
      {"HTTPS://example.org:8443/", net::nsHTTPS, "example.org", 8443, "/", "", ""},
      {"https://example.org/x", net::nsHTTPS, "example.org", 443, "/x", "", ""},
      {"ftp://bob:pw@files.example.org/dir/Photo.JPG", net::nsFTP, "files.example.org", 21, "/dir/Photo.JPG",
       "bob", "pw"},
      {"ftp://bob:@h:2121/f", net::nsFTP, "h", 2121, "/f", "bob", ""},
      // A port that is not a number is 80 whatever the scheme.
      {"https://example.org:/x", net::nsHTTPS, "example.org", 80, "/x", "", ""},
      {"ftp://h:abc/f", net::nsFTP, "h", 80, "/f", "", ""},
      // A password may hold "@" and ":"; the user may not hold ":".
      {"http://u:p@s:s@h:81/p", net::nsHTTP, "h", 81, "/p", "u", "p@s:s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TDownloadURLParts p;
    ASSERT_TRUE(SplitDownloadURL(c.url, p));
    EXPECT_EQ(p.Service, c.service);
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.Path, c.path);
    EXPECT_EQ(p.User, c.user);
    EXPECT_EQ(p.Password, c.password);
  }
  for (const char* url : {"http://u@h/p", "http://h", "ftp://u:p@h", "file:///etc/passwd", "mailto:x@y/", ""}) {
    TDownloadURLParts p;
    EXPECT_FALSE(SplitDownloadURL(url, p)) << url;
  }
}

TEST_F(URLDownload, AddressesItCannotTakeFailWithoutConnecting) {
  testsupport::IdleListener listener;
  ASSERT_NE(listener.Port(), 0);
  const std::string hostPort = "127.0.0.1:" + std::to_string(listener.Port());
  for (const std::string& url : {
           "file://" + hostPort + "/x.png",
           "gopher://" + hostPort + "/x.png",
           "http://" + hostPort,
           "ftp://user:pw@" + hostPort,
           "http://alice@" + hostPort + "/x.png",
           std::string("127.0.0.1/x.png"),
       }) {
    SCOPED_TRACE(url);
    Download d(url);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.stream.Size(), 0);
  }
  EXPECT_FALSE(listener.Connected()) << "something connected";
}

TEST_F(URLDownload, BytesEqualWhatCurlFetchesWithProgressOnlyForAKnownLength) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  struct Case {
    const char* query;
    bool progress;
  } cases[] = {
      {"size=1000000&type=image/jpeg;%20charset=x", true},
      {"size=1000000&framing=chunked&type=image/jpeg;%20charset=x", false},
      {"size=1000000&framing=close&type=image/jpeg;%20charset=x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string url = http.Base() + "/pic?" + c.query;
    Download d(url);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.extension, ".jpeg");
    EXPECT_TRUE(Contents(d.stream) == Pattern(1000000));
    const std::string curl = testsupport::RunTool("curl -s '" + url + "'");
    EXPECT_TRUE(Contents(d.stream) == curl);
    if (c.progress) {
      ASSERT_FALSE(d.progress.empty());
      EXPECT_TRUE(std::is_sorted(d.progress.begin(), d.progress.end()));
      EXPECT_GE(d.progress.front(), 0);
      EXPECT_EQ(d.progress.back(), 100);
      // One report per block of at most 65536 bytes.
      EXPECT_GE(d.progress.size(), 1000000u / 65536u);
    } else {
      EXPECT_TRUE(d.progress.empty());
    }
  }
}

TEST_F(URLDownload, TheExtensionComesFromTheContentType) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  struct Case {
    const char* type;
    const char* ext;
  } cases[] = {{"image/png", ".png"}, {"image/svg%2Bxml%20;%20q=1", ".svg+xml"}, {"png", ".png"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Download d(http.Base() + "/?size=3&type=" + c.type);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.extension, c.ext);
  }
  Download none(http.Base() + "/?size=3");
  EXPECT_EQ(none.extension, "");
}

TEST_F(URLDownload, OnlyAWholeSuccessfulResponseCounts) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  const std::string self = http.Base();
  struct Case {
    std::string query;
    bool ok;
    int64_t kept;
  } cases[] = {
      {"status=404", false, 0},
      {"status=500&size=50", false, 0},
      {"status=204&size=0", false, 0},
      {"status=200&size=0", false, 0},
      {"hops=3&size=20", true, 20},
      {"location=" + self + "/%3Fhops%3D1%26size%3D9", true, 9},
      {"loop=1", false, 0},
      {"location=file:///etc/passwd", false, 0},
      {"location=ftp://127.0.0.1:1/x", false, 0},
      {"hops=12&size=5", false, 0},
      // Announced 1000, sent 500: the 500 stay.
      {"size=500&length=1000", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Download d(self + "/loop?" + c.query);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.stream.Size(), c.kept);
  }
}

TEST_F(URLDownload, AHugeAnnouncedLengthAllocatesNothingAhead) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  for (const char* length : {"1500000000", "1000000000000"}) {
    SCOPED_TRACE(length);
    Download d(http.Base() + "/?size=100&length=" + length);
    EXPECT_FALSE(d.ok);
    EXPECT_LE(d.stream.Size(), 100);
    EXPECT_LT(d.stream.Capacity(), 1 << 20);
  }
}

TEST_F(URLDownload, AbortFromProgressStopsTheDownload) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  Download d(http.Base() + "/?size=8000000", "", "", "", 1);
  EXPECT_FALSE(d.ok);
  EXPECT_TRUE(d.aborting);
  EXPECT_GT(d.stream.Size(), 0);
  EXPECT_LT(d.stream.Size(), 8000000);
  EXPECT_LE(d.progress.back(), 10);
}

TEST_F(URLDownload, AStalledServerFailsWithinTheTimeout) {
  net::TNetSettings s = net::NetSettings();
  s.LowSpeedTimeSeconds = 1;
  net::SetNetSettings(s);
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  // The server holds the stalled answer until the test ends: only the
  // low-speed limit ends the download (the transfer tests check that the
  // limit in force is the one set here), and a download without one would
  // hang until ctest's timeout.
  for (const char* query : {"stall=1", "stall=body&size=1000"}) {
    SCOPED_TRACE(query);
    Download d(http.Base() + "/?" + query);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.aborting);
  }
}

TEST_F(URLDownload, HTTPSNeedsATrustedCertificate) {
  ASSERT_TRUE(testsupport::MakeTestCertificates(fDir));
  NetServer https({"http", "--cert", fDir.File("server.pem"), "--key", fDir.File("server.key")});
  ASSERT_NE(https.Port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(https.Port()) + "/?size=3000";
  Download refused(url);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.stream.Size(), 0);

  net::TNetSettings s = net::NetSettings();
  s.ExtraCAFile = fDir.File("ca.pem");
  net::SetNetSettings(s);
  Download trusted(url);
  EXPECT_TRUE(trusted.ok);
  EXPECT_TRUE(Contents(trusted.stream) == Pattern(3000));
  const std::string curl = testsupport::RunTool("curl -s --cacert '" + fDir.File("ca.pem") + "' '" + url + "'");
  EXPECT_TRUE(Contents(trusted.stream) == curl);
}

TEST_F(URLDownload, URLCredentialsGoToTheServerAndProxyCredentialsToTheProxy) {
  NetServer origin({"http"});
  const std::string log = fDir.File("proxy.log");
  NetServer proxy({"proxy", "--log", log});
  ASSERT_NE(origin.Port(), 0);
  ASSERT_NE(proxy.Port(), 0);
  const std::string url = "http://alice:p@ss@127.0.0.1:" + std::to_string(origin.Port()) + "/?echo=1";
  Download d(url, "127.0.0.1:" + std::to_string(proxy.Port()), "carol", "proxypw");
  ASSERT_TRUE(d.ok);
  const std::string seenByOrigin = Contents(d.stream);
  // base64("alice:p@ss"), base64("carol:proxypw").
  EXPECT_NE(seenByOrigin.find("Authorization: Basic YWxpY2U6cEBzcw=="), std::string::npos) << seenByOrigin;
  EXPECT_EQ(seenByOrigin.find("Y2Fyb2w6cHJveHlwdw"), std::string::npos) << seenByOrigin;
  const std::string seenByProxy = testsupport::RunTool("cat '" + log + "'");
  EXPECT_NE(seenByProxy.find("\"Proxy-Authorization\": \"Basic Y2Fyb2w6cHJveHlwdw==\""), std::string::npos)
      << seenByProxy;
  EXPECT_NE(seenByProxy.find("\"User-Agent\": \"Mozilla/4.*\""), std::string::npos) << seenByProxy;
}

TEST_F(URLDownload, FTPWithALoginGivesTheBytesAndTheNamesExtension) {
  std::vector<uint8_t> data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  fDir.Write("Photo.JPG", data);
  fDir.Write("notes.abcdefghijklm", data);
  NetServer ftp({"ftp", "--root", fDir.path, "--user", "dave", "--password", "pw"}, fDir.File("ftp.log"));
  ASSERT_NE(ftp.Port(), 0);
  const std::string base = "ftp://dave:pw@127.0.0.1:" + std::to_string(ftp.Port());
  Download d(base + "/Photo.JPG");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.extension, "jpg");
  EXPECT_TRUE(Contents(d.stream) == std::string(data.begin(), data.end()));
  EXPECT_TRUE(d.progress.empty());
  EXPECT_TRUE(Contents(d.stream) == testsupport::RunTool("curl -s '" + base + "/Photo.JPG'"));

  Download longExt(base + "/notes.abcdefghijklm");
  EXPECT_TRUE(longExt.ok);
  EXPECT_EQ(longExt.extension, "abcdefghij");

  Download missing(base + "/nothing.png");
  EXPECT_FALSE(missing.ok);
}

// ---- The component's load from an address ------------------------------------------

// A 24-bit bottom-up BMP of 3 x 2 pixels.
std::vector<uint8_t> SmallBMP() {
  std::vector<uint8_t> s = {'B', 'M'};
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(14 + 40 + 24, 4), le(0, 4), le(54, 4), le(40, 4), le(3, 4), le(2, 4), le(1, 2), le(24, 2);
  le(0, 4), le(24, 4), le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
  const uint8_t rows[] = {255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0,
                          0,   0,   255, 0, 255, 0, 255, 0,   0,   0, 0, 0};
  s.insert(s.end(), std::begin(rows), std::end(rows));
  return s;
}

void ExpectSamePixels(TBLBitmap& A, TBLBitmap& B) {
  ASSERT_EQ(A.Width(), B.Width());
  ASSERT_EQ(A.Height(), B.Height());
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat());
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width(); ++x) {
      const TRGB a = A.GetPixels_bl24RGB(x, y), b = B.GetPixels_bl24RGB(x, y);
      EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
    }
}

class LoadFromURL : public URLDownload {
protected:
  void SetUp() override {
    URLDownload::SetUp();
    RunStaticInitialization();
  }
  void TearDown() override {
    RunStaticFinalization();
    URLDownload::TearDown();
  }
};

TEST_F(LoadFromURL, LoadsWhatLoadFromFileLoads) {
  fDir.Write("pic.bmp", SmallBMP());
  NetServer http({"http", "--root", fDir.path});
  ASSERT_NE(http.Port(), 0);
  TPelmoraIO fromFile;
  ASSERT_TRUE(fromFile.LoadFromFile(fDir.File("pic.bmp"), true));

  TPelmoraIO fromURL;
  int finishes = 0;
  fromURL.SetOnFinishWork([&](vcl::TObject*) { ++finishes; });
  // Through the file road too: an address there is downloaded.
  ASSERT_TRUE(fromURL.LoadFromURL(http.Base() + "/?file=pic.bmp"));
  EXPECT_FALSE(fromURL.Aborting());
  EXPECT_EQ(fromURL.Params().FileType(), 5);
  ExpectSamePixels(*fromFile.BLBitmap(), *fromURL.BLBitmap());
  EXPECT_EQ(finishes, 1);

  TPelmoraIO viaFile;
  ASSERT_TRUE(viaFile.LoadFromFile(http.Base() + "/?file=pic.bmp", true));
  ExpectSamePixels(*fromFile.BLBitmap(), *viaFile.BLBitmap());

  // A frame name downloads the address without its frame suffix.
  TPelmoraIO frame;
  ASSERT_TRUE(frame.LoadFromFile(http.Base() + "/?file=pic.bmp::0", true));
  ExpectSamePixels(*fromFile.BLBitmap(), *frame.BLBitmap());
  TPelmoraIO typed;
  ASSERT_TRUE(typed.LoadFromFile(http.Base() + "/?file=pic.bmp::0", 5));
  EXPECT_EQ(typed.Params().ImageIndex(), 0);
}

// The container downloads an address and keeps its image; a failed
// download appends nothing.
TEST_F(LoadFromURL, TheContainerLoadsAnAddress) {
  fDir.Write("pic.bmp", SmallBMP());
  NetServer http({"http", "--root", fDir.path});
  ASSERT_NE(http.Port(), 0);
  TPelmoraIO fromFile;
  ASSERT_TRUE(fromFile.LoadFromFile(fDir.File("pic.bmp"), true));
  TBLMultiBitmap images;
  ASSERT_EQ(images.AppendImage(http.Base() + "/?file=pic.bmp"), 0);
  ASSERT_EQ(images.Count(), 1);
  TBLBitmap* stored = images.GetTBLBitmap(0);
  ASSERT_NE(stored, nullptr);
  ExpectSamePixels(*fromFile.BLBitmap(), *stored);
  images.ReleaseBitmap(0, false);
  EXPECT_LT(images.AppendImage(http.Base() + "/?status=404"), 0);
  EXPECT_EQ(images.Count(), 1);
}

using bltest::PhasesIO;

TEST_F(LoadFromURL, AFailedDownloadAbortsTheLoad) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  for (const std::string& url : {http.Base() + "/?status=404", http.Base(), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    PhasesIO io;
    int finishes = 0;
    io.SetOnFinishWork([&](vcl::TObject*) { ++finishes; });
    EXPECT_FALSE(io.LoadFromURL(url));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAborted}));
  }
  // Bytes that are no image: the download's start ends as aborted.
  PhasesIO io;
  EXPECT_FALSE(io.LoadFromFile(http.Base() + "/x.xyz?echo=1", true));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.phases, (std::vector<TBLIOWorkType>{blftBeforeLoad, blftAborted}));
}

TEST_F(LoadFromURL, AProxyFromTheSettingsIsUsed) {
  fDir.Write("pic.bmp", SmallBMP());
  NetServer origin({"http", "--root", fDir.path});
  const std::string log = fDir.File("proxy.log");
  NetServer proxy({"proxy", "--log", log});
  ASSERT_NE(origin.Port(), 0);
  ASSERT_NE(proxy.Port(), 0);
  BLGlobalSettings()->SetProxyAddress("127.0.0.1:" + std::to_string(proxy.Port()));
  BLGlobalSettings()->SetProxyUser("pu");
  BLGlobalSettings()->SetProxyPassword("pp");
  TPelmoraIO io;
  EXPECT_TRUE(io.LoadFromURL(origin.Base() + "/?file=pic.bmp"));
  EXPECT_EQ(io.BLBitmap()->Width(), 3);
  // base64("pu:pp")
  EXPECT_NE(testsupport::RunTool("cat '" + log + "'").find("Basic cHU6cHA="), std::string::npos);
}

TEST_F(LoadFromURL, AnAsynchronousLoadQueuesAndArrives) {
  fDir.Write("pic.bmp", SmallBMP());
  NetServer http({"http", "--root", fDir.path});
  ASSERT_NE(http.Port(), 0);
  TPelmoraIO reference;
  ASSERT_TRUE(reference.LoadFromFile(fDir.File("pic.bmp"), true));

  TBLBitmap bitmap;
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  io->SetAsyncMode(true);
  EXPECT_TRUE(io->LoadFromURL(http.Base() + "/?file=pic.bmp"));
  io->WaitThreads(false);
  EXPECT_EQ(io->ThreadsCount(), 0);
  EXPECT_FALSE(io->Aborting());
  ExpectSamePixels(*reference.BLBitmap(), bitmap);

  // A failure arrives as Aborting.
  EXPECT_TRUE(io->LoadFromURL(http.Base() + "/?status=500"));
  io->WaitThreads(false);
  EXPECT_TRUE(io->Aborting());
}

TEST_F(LoadFromURL, ATricklingServerIsCutOffAtTheDeadline) {
  TricklingServer server;
  ASSERT_NE(server.Port(), 0);
  BLGlobalSettings()->SetDownloadTimeLimit(1000);
  Download d(server.Base() + "/pic.png");
  EXPECT_FALSE(d.ok);
  EXPECT_FALSE(d.aborting);
  // What arrived before the deadline stays; a day of bytes did not come.
  EXPECT_GT(d.stream.Size(), 0);
  EXPECT_LT(d.stream.Size(), 100);

  // The component's load ends the same way.
  TPelmoraIO io;
  EXPECT_FALSE(io.LoadFromURL(server.Base() + "/pic.png"));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(LoadFromURL, TheStockTimeLimitGivesWayToTheBoundOfALoad) {
  // The settings' stock ten minutes are no choice of the caller's; any
  // other value is, and stays.
  const struct {
    int32_t set;
    int32_t inForce;
  } cases[] = {{kDefaultDownloadTimeLimit, kLoadDownloadTimeLimit}, {1000, 1000}, {30000, 30000}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    BLGlobalSettings()->SetDownloadTimeLimit(c.set);
    EXPECT_EQ(DownloadTimeLimitInForce(), c.inForce);
  }
}

TEST_F(LoadFromURL, SlowAndSilentServersEndWithinTheBoundOfALoad) {
  // The stock settings: a server that sends a byte every half second, and
  // one that takes the connection and never answers (its queue does), both
  // far inside the low-speed limit.
  ASSERT_EQ(BLGlobalSettings()->DownloadTimeLimit(), kDefaultDownloadTimeLimit);
  TricklingServer trickling(500);
  testsupport::IdleListener silent;
  ASSERT_NE(trickling.Port(), 0);
  ASSERT_NE(silent.Port(), 0);
  struct Load {
    bool ok = true;
    bool aborting = false;
    TBLFailure failure;
  };
  Load slow, mute, many;
  auto run = [](const std::string& URL, Load& Out) {
    TPelmoraIO io;
    Out.ok = io.LoadFromURL(URL);
    Out.aborting = io.Aborting();
    Out.failure = io.LastFailure();
  };
  auto runMulti = [](const std::string& URL, Load& Out) {
    TPelmoraMIO mio;
    Out.ok = mio.LoadFromURL(URL);
    Out.aborting = mio.Aborting();
    Out.failure = mio.LastFailure();
  };
  // At once: the three take the bound's time, not three times it.
  std::thread a(run, trickling.Base() + "/pic.png", std::ref(slow));
  std::thread b(run, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/pic.png", std::ref(mute));
  std::thread c(runMulti, trickling.Base() + "/pic.gif", std::ref(many));
  a.join();
  b.join();
  c.join();
  const std::string reason = "the download failed: it took longer than the " +
                             std::to_string(kLoadDownloadTimeLimit / 1000) + " s a download may take";
  for (const Load* load : {&slow, &mute, &many}) {
    EXPECT_FALSE(load->ok);
    EXPECT_TRUE(load->aborting);
    EXPECT_EQ(load->failure.Kind, blfkIOError);
    EXPECT_EQ(load->failure.Text, reason);
  }
  // Two downloads of a byte per half second for the bound, not for the
  // stock ten minutes (2400 bytes).
  EXPECT_GT(trickling.Sent(), 0);
  EXPECT_LE(trickling.Sent(), 2 * (kLoadDownloadTimeLimit / 500 + 2));
}

TEST_F(LoadFromURL, ALargeBodyGoesOnInATemporaryFileThatLeavesNothingBehind) {
  NetServer http({"http"});
  ASSERT_NE(http.Port(), 0);
  BLGlobalSettings()->SetDownloadMemoryLimit(100000);
  BLGlobalSettings()->SetTempPath(fDir.File("tmp") + "/");
  std::filesystem::create_directory(fDir.File("tmp"));
  struct Case {
    const char* query;
    int64_t size;
    bool inFile;
  } cases[] = {
      {"size=100000&framing=close", 100000, false},
      {"size=100001&framing=close", 100001, true},
      {"size=3000000&framing=chunked", 3000000, true},
      {"size=3000000", 3000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TDownloadBody body;
    std::string extension;
    bool aborting = false;
    EXPECT_TRUE(DownloadURLToStream(http.Base() + "/?" + c.query, body, "", extension, &aborting, nullptr, {}, "", ""));
    EXPECT_EQ(body.InFile(), c.inFile);
    ASSERT_EQ(body.Size(), c.size);
    std::string got(static_cast<size_t>(c.size), '\0');
    body.SetPosition(0);
    ASSERT_EQ(body.Read(got.data(), c.size), c.size);
    EXPECT_TRUE(got == Pattern(static_cast<size_t>(c.size)));
    // The file has no name while it is in use, and none after.
    EXPECT_TRUE(std::filesystem::is_empty(fDir.File("tmp")));
  }
  // Bytes written past the limit move the body into the file; it reads
  // on as one stream.
  {
    TDownloadBody body(10);
    body.WriteBuffer("0123456789", 10);
    EXPECT_FALSE(body.InFile());
    body.WriteBuffer("A", 1);
    EXPECT_TRUE(body.InFile());
    EXPECT_EQ(body.Position(), 11);
    body.SetPosition(8);
    char tail[3] = {};
    EXPECT_EQ(body.Read(tail, 3), 3);
    EXPECT_EQ(std::string(tail, 3), "89A");
  }

  // A picture larger than the limit loads from its file.
  fDir.Write("pic.bmp", SmallBMP());
  NetServer files({"http", "--root", fDir.path});
  ASSERT_NE(files.Port(), 0);
  BLGlobalSettings()->SetDownloadMemoryLimit(10);
  TPelmoraIO fromFile;
  ASSERT_TRUE(fromFile.LoadFromFile(fDir.File("pic.bmp"), true));
  TPelmoraIO fromURL;
  ASSERT_TRUE(fromURL.LoadFromURL(files.Base() + "/?file=pic.bmp"));
  ExpectSamePixels(*fromFile.BLBitmap(), *fromURL.BLBitmap());
  TBLMultiBitmap images;
  EXPECT_EQ(images.AppendImage(files.Base() + "/?file=pic.bmp"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(fDir.File("tmp")));
  BLGlobalSettings()->SetTempPath("");
}

}  // namespace
