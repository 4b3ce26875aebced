// Our engine against independent QUIC implementations, as black boxes: the Go
// QUIC library (built offline into tests/fixtures/goquic) and ngtcp2's server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

using lk::test::Subprocess;
using lk::test::SubprocessResult;

namespace {

// Transfer size for the download and upload runs.
const std::uint64_t k64MiB = 64ull << 20;

std::string GoPeer() {
  // Cached for the whole process. Only a successful build is stored, so after a failure each test
  // tries the build again.
  static std::string path;
  if (!path.empty()) return path;
  std::string out = std::string(LK_BINARY_DIR) + "/tests/goquic";
  std::string work = std::string(LK_BINARY_DIR) + "/goquic-work";
  // Runs the build script with the output path and a work directory, allowing up to five minutes.
  auto r = Subprocess::run({"bash", std::string(LK_SOURCE_DIR) + "/tests/fixtures/goquic/build.sh", out, work}, {}, {},
                           std::chrono::minutes(5));
  if (r.status != 0) return {};
  path = out;
  return path;
}

struct Server {
  Subprocess p;
  std::string port;
  bool Start(const std::vector<std::string>& argv) {
    // start returns a truthy value on failure.
    if (p.start(argv)) return false;
    auto line = p.readLine(std::chrono::seconds(20));
    // The peer announces itself with a "READY <port>" line within 20 s. Anything else counts as a
    // failed start.
    if (!line.ok() || line->rfind("READY ", 0) != 0) return false;
    // Everything after the six characters of "READY " is the port.
    port = line->substr(6);
    return true;
  }
  std::string Addr() const { return "127.0.0.1:" + port; }
};

SubprocessResult Client(std::vector<std::string> argv) {
  lk::test::SubprocessOptions o;
  // stderr is captured so a failing run can print r.err.
  o.pipeStderr = true;
  return Subprocess::run(argv, {}, o, std::chrono::seconds(90));
}

std::uint64_t Field(const std::string& out, const std::string& name) {
  std::smatch m;
  // Takes the first "name=digits" match. A missing field reads as 0, which fails any greater-than
  // check.
  if (!std::regex_search(out, m, std::regex(name + "=([0-9]+)"))) return 0;
  return std::stoull(m[1]);
}

class GoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    go_ = GoPeer();
    // GTEST_FAIL in SetUp fails the test rather than skipping it.
    if (go_.empty()) GTEST_FAIL() << "cannot build the Go QUIC peer";
    quicpeer_ = lk::test::helperPath("quicpeer");
  }
  std::string go_, quicpeer_;
};

}  // namespace

TEST_F(GoInterop, OurClientToGoServer) {
  Server s;
  ASSERT_TRUE(s.Start({go_, "server", "-alpn", "lk-test"}));
  auto r = Client({quicpeer_, "client", "-connect", s.Addr(), "-mode", "echo", "-streams", "200"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Client({quicpeer_, "client", "-connect", s.Addr(), "-mode", "download", "-bytes", std::to_string(k64MiB)});
  EXPECT_EQ(r.status, 0) << r.err;
  // Our side starts key updates every 2000 packets while it sends; the Go
  // server must follow them.
  r = Client({quicpeer_, "client", "-connect", s.Addr(), "-mode", "upload", "-bytes", std::to_string(k64MiB),
              "-key-update", "2000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Even at 1500-byte packets, 64 MiB takes about 44,739 packets. At one update per 2000 that is
  // about 22 updates, so more than 3 leaves a wide margin.
  EXPECT_GT(Field(r.out, "keyupdates"), 3u) << r.out;
}

TEST_F(GoInterop, GoClientToOurServer) {
  Server s;
  // Our server starts a key update every 1000 packets, which the Go client must follow.
  ASSERT_TRUE(s.Start({quicpeer_, "server", "-alpn", "lk-test", "-key-update", "1000"}));
  auto r = Client({go_, "client", "-connect", s.Addr(), "-mode", "echo", "-streams", "200"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Client({go_, "client", "-connect", s.Addr(), "-mode", "download", "-bytes", std::to_string(k64MiB)});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Client({go_, "client", "-connect", s.Addr(), "-mode", "upload", "-bytes", std::to_string(k64MiB)});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GoInterop, RetryFromGoServer) {
  Server s;
  ASSERT_TRUE(s.Start({go_, "server", "-alpn", "lk-test", "-retry"}));
  // With -retry given to the Go server, our client must complete the echo after that server's
  // Retry.
  auto r = Client({quicpeer_, "client", "-connect", s.Addr(), "-mode", "echo", "-streams", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GoInterop, WrongAlpnAndRejectedCertificateFail) {
  Server s;
  ASSERT_TRUE(s.Start({go_, "server", "-alpn", "lk-test"}));
  // The client offers ALPN "other" while the server accepts only "lk-test", so the handshake must
  // fail.
  auto r = Client({quicpeer_, "client", "-connect", s.Addr(), "-alpn", "other", "-mode", "handshake"});
  EXPECT_NE(r.status, 0);
  r = Client({quicpeer_, "client", "-connect", s.Addr(), "-verify", "none", "-mode", "handshake"});
  EXPECT_NE(r.status, 0);
  // The second run must fail with a message that mentions the certificate.
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
}

TEST(Ngtcp2Interop, HandshakeWithAndWithoutRetry) {
  const std::string server = "/usr/sbin/gtlsserver";
  // A missing server fails the test rather than skipping it.
  if (access(server.c_str(), X_OK) != 0) GTEST_FAIL() << "ngtcp2-server is not installed";
  lk::test::TempDir dir;
  std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  // Writes a self-signed P-256 key and certificate for localhost, valid one day, into the
  // temporary directory.
  auto g = Subprocess::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(g.status, 0);
  struct Case {
    std::vector<std::string> extra;
  } cases[] = {{{}}, {{"-V"}}, {{"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}}};
  for (const auto& c : cases) {
    Subprocess srv;
    // ngtcp2-server takes the port on its command line: find a free one.
    std::uint16_t port = 0;
    {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Binding port 0 lets the kernel choose. getsockname reads the choice, and the socket is
      // closed so the server can bind that port.
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t l = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(a.sin_port);
      close(fd);
    }
    std::vector<std::string> argv = {server, "-q", "-d", dir.path()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), key, cert});
    lk::test::SubprocessOptions o;
    o.pipeStdout = false;
    ASSERT_FALSE(srv.start(argv, o));
    SubprocessResult r;
    // This server prints no readiness line, so the client retries up to 20 times at 100 ms
    // intervals, about 2 s. The last result is checked.
    for (int attempt = 0; attempt < 20; attempt++) {
      usleep(100000);
      r = Client({lk::test::helperPath("quicpeer"), "client", "-connect", "127.0.0.1:" + std::to_string(port), "-alpn",
                  "h3", "-mode", "handshake"});
      if (r.status == 0) break;
    }
    EXPECT_EQ(r.status, 0) << r.err;
  }
}
