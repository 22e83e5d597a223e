// Starting the small servers of net_servers.py for a test, and a test
// certificate authority made with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_folder.h"

#ifndef BL_TEST_DATA_DIR
#error "BL_TEST_DATA_DIR names tests/data"
#endif

namespace testsupport {

// Beside this header; tests/data need not exist, so the path is cut, not
// resolved through it.
inline std::string NetServersScript() {
  std::string tests = BL_TEST_DATA_DIR;
  tests.erase(tests.rfind('/'));
  return tests + "/support/net_servers.py";
}

// One server process: started with the script's arguments, stopped (stdin
// closed, then SIGTERM) when this goes. Port() is 0, and the test has a
// failure saying why, when it did not start.
class NetServer {
public:
  NetServer(const std::vector<std::string>& Args, const std::string& ErrorLog = "/dev/null") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> argv{"/usr/bin/python3", NetServersScript()};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    fPid = ::fork();
    if (fPid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(ErrorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    fStdin = in[1];
    // The first line is the port: the server prints it once it listens.
    // Starting Python and its modules can take long on a busy machine,
    // so only a server that stays silent for a minute counts as not
    // started; one that exits says so at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadySeconds);
    std::string line;
    bool ended = false;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    fPort = std::atoi(line.c_str());
    if (fPort <= 0) {
      fPort = 0;
      std::string what;
      for (const std::string& a : Args) what += " " + a;
      ADD_FAILURE() << "the test server" << what
                    << (ended ? " ended before it reported its port" : " reported no port within a minute");
    }
  }
  ~NetServer() {
    if (fStdin >= 0) ::close(fStdin);
    if (fPid > 0) {
      ::kill(fPid, SIGTERM);
      int status = 0;
      ::waitpid(fPid, &status, 0);
    }
  }
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // How long a server may take to report its port.
  static constexpr int kReadySeconds = 60;

  int Port() const { return fPort; }
  std::string Base(const std::string& Scheme = "http") const {
    return Scheme + "://127.0.0.1:" + std::to_string(fPort);
  }

private:
  pid_t fPid = -1;
  int fStdin = -1;
  int fPort = 0;
};

// A test authority (ca.pem), a server certificate it signed for
// 127.0.0.1 (server.pem, server.key) and one it signed for another name
// (other.pem, other.key), all in Folder.
inline bool MakeTestCertificates(const ScratchFolder& Folder) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return Folder.Run("openssl req -x509 " + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=Tolvane-Test-CA"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
         Folder.Run("openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1") &&
         Folder.Run("printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                    " -extfile server.ext -out server.pem") &&
         Folder.Run("openssl req " + ec + " -keyout other.key -out other.csr -subj /CN=other.invalid") &&
         Folder.Run("printf 'subjectAltName=DNS:other.invalid\\nextendedKeyUsage=serverAuth\\n' > other.ext && "
                    "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                    " -extfile other.ext -out other.pem");
}

// A socket of Flags (besides SOCK_STREAM) listening on a free port of
// 127.0.0.1; Port becomes that port, or stays 0 when none could be set up.
inline int ListenOnLoopback(int Flags, int& Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | Flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fd;
  Port = ntohs(addr.sin_port);
  return fd;
}

// A listener on 127.0.0.1 that nobody accepts from: a connection attempt
// would queue, and Connected tells whether one did.
class IdleListener {
public:
  IdleListener() { fSocket = ListenOnLoopback(SOCK_NONBLOCK, fPort); }
  ~IdleListener() {
    if (fSocket >= 0) ::close(fSocket);
  }
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;
  // 0 when no listener could be set up.
  int Port() const { return fPort; }
  bool Connected() const { return ::accept(fSocket, nullptr, nullptr) >= 0; }

private:
  int fSocket = -1;
  int fPort = 0;
};

}  // namespace testsupport
