// The app's HTTP client against the fake home server on loopback.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/descriptors.h"
#include "support/fakehome.h"

namespace lk::http {
namespace {

using namespace std::chrono_literals;
using test::FakeHome;
using test::FakeReply;

class HttpClientTest : public ::testing::Test {
 protected:
  // started() gives an error-like value that is empty when the fake home server came up, so the
  // fixture fails early with its message otherwise.
  void SetUp() override { ASSERT_FALSE(home.started()) << home.started().message(); }
  // Turns a path into an absolute URL on the fake server's loopback address and port.
  std::string url(const std::string& path) { return home.base() + path; }
  FakeHome home;
};

TEST_F(HttpClientTest, SendsRequestAndReadsAnswer) {
  home.script("/p", FakeReply(201, "hello").header("X-Frames", "3"));
  // The fields are method, URL, headers and body; the query is given out of order to show that the
  // target reaches the server unchanged.
  HttpRequest req{"POST", url("/p?b=2&a=1"), {{"X-LK", "1"}, {"Content-Type", "text/plain"}}, "data"};
  auto r = httpDo(req, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->truncated);
  // The lookup ignores case: "x-frames" finds the "X-Frames" header the server sent.
  EXPECT_EQ(headerValue(r->headers, "x-frames"), "3");

  auto got = home.requests("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/p?b=2&a=1");
  // Host carries the port as well as the address, as the server saw it.
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(home.port()));
  EXPECT_EQ(got[0].header("X-LK"), "1");
  // Content-Length is the body's byte count: "data" gives 4.
  EXPECT_EQ(got[0].header("Content-Length"), "4");
  EXPECT_EQ(got[0].body, "data");
}

// "localhost" and names under ".localhost" dial 127.0.0.1 on the same port
// while the request keeps the name it was addressed to.
TEST_F(HttpClientTest, LocalhostNamesDialLoopback) {
  // The mixed-case "LK-Srv.LocalHost" shows that the ".localhost" match ignores case.
  for (std::string host : {"localhost", "lk-811c9dc5.localhost", "LK-Srv.LocalHost"}) {
    SCOPED_TRACE(host);
    std::string authority = host + ":" + std::to_string(home.port());
    auto r = httpDo({"GET", "http://" + authority + "/rapi/hello", {}, {}}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto got = home.requests("/rapi/hello");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().header("Host"), authority);
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreRequested) {
  // These are a foreign scheme, no scheme, a bare path, an empty host, plain text and a port above
  // 65535; each must fail without a request.
  for (std::string u : {"ftp://127.0.0.1:" + std::to_string(home.port()) + "/x", std::string("file:///etc/passwd"),
                        std::string("javascript:alert(1)"), std::string("/rapi/hello"), std::string("http://"),
                        std::string("not a url"), std::string("http://127.0.0.1:99999/")}) {
    SCOPED_TRACE(u);
    EXPECT_FALSE(httpDo({"GET", u, {}, {}}, {}));
  }
  // Nor is a request whose headers would break its framing.
  for (Headers h : {Headers{{"X-LK-PcBk", "key\r\nX-Evil: 1"}}, Headers{{"X-A\nB", "v"}}, Headers{{"", "v"}},
                    Headers{{"X-LK-PcBk", std::string("k\0x", 3)}}}) {
    // The cases are a CR/LF in a value, a newline in a name, an empty name and a NUL in a value.
    EXPECT_FALSE(httpDo({"GET", url("/rapi/hello"), h, {}}, {}));
  }
  // Nothing reached the server, so every rejection above happened before connecting.
  EXPECT_TRUE(home.requests().empty());
}

// The server always sends 100 bytes. A cap of 50 or 99 keeps that many bytes and sets truncated. A
// cap of exactly 100 fits the body, so it is not flagged. A cap of 0 gives an empty body that is
// not flagged truncated.
TEST_F(HttpClientTest, BodyIsCutAtTheCap) {
  home.script("/b", FakeReply(200, std::string(100, 'x')));
  struct Case {
    std::size_t cap;
    std::size_t size;
    bool truncated;
  };
  for (Case c : {Case{0, 0, false}, Case{50, 50, true}, Case{99, 99, true}, Case{100, 100, false},
                 Case{1000, 100, false}}) {
    SCOPED_TRACE(c.cap);
    HttpOptions opt;
    opt.maxBody = c.cap;
    auto r = httpDo({"GET", url("/b"), {}, {}}, opt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), c.size);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

// The reply is held back 2000 ms against a 300 ms timeout. Ending well under 1500 ms shows that
// the deadline cut the wait short.
TEST_F(HttpClientTest, DeadlineCoversTheWholeExchange) {
  home.script("/slow", FakeReply(200, "late").delay(2000));
  HttpOptions opt;
  opt.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = httpDo({"GET", url("/slow"), {}, {}}, opt);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // A dropped connection is no answer either.
  home.script("/drop", FakeReply().drop());
  // drop() closes the connection without any status line, and the client reports that as an error.
  EXPECT_FALSE(httpDo({"GET", url("/drop"), {}, {}}, {}));
}

TEST_F(HttpClientTest, RedirectsStayWithinTheOrigin) {
  // 302 turns a POST into a GET without body; 307 keeps method and body.
  // Headers go along within the origin.
  for (auto [from, method, body] : {std::tuple{"/a", "GET", ""}, std::tuple{"/c", "POST", "payload"}}) {
    SCOPED_TRACE(from);
    // reset() clears the earlier round's scripts and records, so /b is counted once per round.
    home.reset();
    home.script("/a", FakeReply(302).header("Location", "/b"));
    home.script("/c", FakeReply(307).header("Location", url("/b")));
    home.script("/b", FakeReply(200, "at b"));
    auto r = httpDo({"POST", url(from), {{"X-LK-PcBk", "secret"}}, "payload"}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "at b");
    // url holds where the exchange ended, after following redirects.
    EXPECT_EQ(r->url, url("/b"));
    auto got = home.requests("/b");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, method);
    EXPECT_EQ(got[0].body, body);
    // The custom header reaches /b after the redirect, which stays in the same origin.
    EXPECT_EQ(got[0].header("X-LK-PcBk"), "secret");
  }

  // A redirect loop ends with an error.
  home.script("/loop", FakeReply(302).header("Location", "/loop"));
  EXPECT_FALSE(httpDo({"GET", url("/loop"), {}, {}}, {}));
  // Eleven requests reach /loop: the first and ten followed redirects. After these the call fails
  // instead of going on.
  EXPECT_EQ(home.requests("/loop").size(), 11u);
}

// Each target differs from the request's origin in scheme, host name or port. The client hands
// back the 307 itself with redirectRefused set, rather than following it.
TEST_F(HttpClientTest, RedirectToAnotherOriginIsNotFollowed) {
  FakeHome other;
  ASSERT_FALSE(other.started());
  // Another port, a ".localhost" name for the same port, and https on the
  // same host (on another port, and on the same port) are all other origins.
  for (std::string target : {other.base() + "/steal",
                             "http://localhost:" + std::to_string(home.port()) + "/steal",
                             home.tlsBase() + "/steal",
                             "https://127.0.0.1:" + std::to_string(home.port()) + "/steal"}) {
    SCOPED_TRACE(target);
    home.script("/go", FakeReply(307).header("Location", target).uses(1));
    auto r = httpDo({"POST", url("/go"), {{"X-LK-PcBk", "secret"}}, "x"}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 307);
    EXPECT_TRUE(r->redirectRefused);
  }
  // Neither the other server nor the /steal path got anything, so the secret header never left the
  // origin.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(home.requests("/steal").empty());
}

// Answers one connection on loopback with the given bytes, whatever it asked.
class RawAnswer {
 public:
  // Binding with port 0 lets the system pick a free port, which getsockname then reads back.
  explicit RawAnswer(std::string bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // One connection is served: a single read of whatever arrives, the scripted bytes, then a
    // half-close of the write side so the client sees where the answer ends.
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes, so the socket is not closed while request bytes are still
      // unread.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  // Shutting the listening socket makes a pending accept4 fail, so join returns even if no client
  // ever connected.
  ~RawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientStatus, BelowOneHundredIsNoAnswer) {
  struct Case {
    const char* status;
    // A want of 0 means the call must fail. Statuses 000 and 099 are errors; 200, 299 and 599 pass
    // through as numbers.
    int want;  // 0: an error
  } cases[] = {{"000", 0}, {"099", 0}, {"200", 200}, {"299", 299}, {"599", 599}};
  for (const auto& c : cases) {
    RawAnswer peer(std::string("HTTP/1.1 ") + c.status + " X\r\nContent-Length: 2\r\n\r\nok");
    auto r = httpDo({"GET", peer.url(), {}, {}}, {});
    EXPECT_EQ(r ? r->status : 0, c.want) << c.status;
  }
}

// A process out of descriptors: the exchange fails with the system's word
// and nothing is thrown, wherever the descriptors ran out (the I/O library's
// eventfd, its epoll descriptor, its timer descriptor, the socket). Once
// descriptors are free again the same calls work.
TEST_F(HttpClientTest, NoDescriptorLeftIsAnErrorNotAThrow) {
  home.script("/p", FakeReply(200, "fine"));
  for (int spare : {0, 1, 2, 3}) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    // One Session is used both while descriptors are exhausted and afterwards, which shows a
    // failed send does not leave it unusable.
    Session session;
    // Both start out as errors, so a throw swallowed by EXPECT_NO_THROW would leave "not run" and
    // fail the message checks below.
    Result<HttpResponse> one = Error::New("not run"), kept = Error::New("not run");
    {
      // The inner scope frees the descriptors before the assertions, so the recovery calls further
      // down have descriptors to use.
      test::NoDescriptorsLeft full(spare);
      ASSERT_TRUE(full.exhausted());
      EXPECT_NO_THROW(one = httpDo({"GET", url("/p"), {}, {}}, {}));
      EXPECT_NO_THROW(kept = session.send("GET", url("/p"), {}, {}, {}));
    }
    ASSERT_FALSE(one);
    // The message must carry the system's text for EMFILE, whichever step ran out.
    EXPECT_NE(one.error().message().find("Too many open files"), std::string::npos) << one.error().message();
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message().find("Too many open files"), std::string::npos) << kept.error().message();
    // The same calls work again once descriptors are free.
    auto r = httpDo({"GET", url("/p"), {}, {}}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "fine");
    auto k = session.send("GET", url("/p"), {}, {}, {});
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->body, "fine");
  }
}

TEST_F(HttpClientTest, PinnedCertificate) {
  std::string u = home.tlsBase() + "/rapi/hello";
  struct Case {
    std::string pin;
    bool ok;
  };
  // An upper-case copy of the fingerprint must also be accepted, so the pin comparison ignores
  // case.
  std::string upper = home.fingerprint();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = home.fingerprint();
  // Flipping the first character between '0' and '1' always makes it differ from the real
  // fingerprint.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const Case& c : {Case{home.fingerprint(), true}, Case{upper, true}, Case{wrong, false}}) {
    SCOPED_TRACE(c.pin);
    HttpOptions opt;
    opt.certCheck = pinnedCert(c.pin);
    auto r = httpDo({"GET", u, {}, {}}, opt);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_NE(r.error().message().find("certificate fingerprint mismatch"), std::string::npos);
    }
  }
  // Without a pin the system's certificate check applies, which a
  // self-signed certificate fails.
  EXPECT_FALSE(httpDo({"GET", u, {}, {}}, {}));
  auto got = home.requests("/rapi/hello");
  // Only the two accepted pins got a request through. The wrong pin and the unpinned call both
  // fail before anything is sent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].tls);
}

TEST(FormEncode, SortsNamesAndEscapesValues) {
  EXPECT_EQ(formEncode({}), "");
  // Names come out sorted ("i" < "id" < "p"), and a name with several values repeats once per
  // value in order. A space becomes '+', and '/', '&' and '=' are percent-encoded.
  EXPECT_EQ(formEncode({{"p", {"My Photos/a&b=c.jpg"}}, {"id", {"x"}}, {"i", {"0", "1"}}}),
            "i=0&i=1&id=x&p=My+Photos%2Fa%26b%3Dc.jpg");
  // Unreserved characters stay as they are and a space becomes '+'. A literal '+' and '%' are
  // escaped, and 'é' becomes its two UTF-8 bytes.
  EXPECT_EQ(queryEscape("AZaz09-_.~ +%é"), "AZaz09-_.~+%2B%25%C3%A9");
}

}  // namespace
}  // namespace lk::http
