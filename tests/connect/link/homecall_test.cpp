// Calls to a home server (lkCall, lkFetch, the hello checks and the choice of
// address) against the fake home server on loopback.
#include "connect/link/homecall.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fakehome.h"
#include "support/net.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;
using test::FakeHome;
using test::FakeReply;

class HomeCallTest : public ::testing::Test {
 protected:
  // started() gives an error value that is false on success, so ASSERT_FALSE stops every test here
  // when the loopback server could not start, and prints why.
  void SetUp() override { ASSERT_FALSE(home.started()) << home.started().message(); }
  // An address where nothing listens.
  static std::string deadBase() { return "http://127.0.0.1:" + std::to_string(test::freeTcpPort()); }
  // Each test scripts replies per path on this server and reads back the requests it got; reset()
  // clears both, so a table case sees only its own request, as the size-1 checks in RequestShape
  // rely on.
  FakeHome home;
};

// Each case maps a reply to the error word lkCall reports. After "E:" the word runs to the next
// colon ("E:bkQuota:over by 3 GB" gives "bkQuota"), and the marker may sit mid-text. An error
// string without the marker is used whole, even at 200. An empty word after "E:", a non-string
// error or an error status without one falls back to "http" plus the status. The member name
// matches regardless of case ("Error" at 201). A 2xx with no or empty error, or with a body that
// is not JSON, succeeds.
TEST_F(HomeCallTest, ErrorWords) {
  struct Case {
    int status;
    std::string body;
    std::string code;  // empty: success
  };
  const Case cases[] = {
      {500, R"({"error":"E:bkQuota:over by 3 GB"})", "bkQuota"},
      {403, R"({"error":"E:pcbkKey"})", "pcbkKey"},
      {200, R"({"error":"disk on fire"})", "disk on fire"},
      {200, R"({"error":"see E:uploadGap:7 missing"})", "uploadGap"},
      {404, "<html><body>not here</body></html>", "http404"},
      {400, R"({"ok":false})", "http400"},
      {502, R"({"error":"E:"})", "http502"},
      {200, R"({"error":"E:"})", "http200"},
      {500, R"({"error":5})", "http500"},
      {500, "", "http500"},
      {201, R"({"Error":"E:tierReadOnly"})", "tierReadOnly"},
      {200, R"({"ok":true,"error":""})", ""},
      {200, "not json at all", ""},
      {204, "", ""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the status and body of the case, since the table runs in one test.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    home.reset();
    home.script("/rapi/pcbk/status", FakeReply(c.status, c.body));
    // No out pointer is given, so the body matters only for finding an error.
    CallError e = lkCall(home.base(), "k", "/rapi/pcbk/status", {}, CallBody::none());
    if (c.code.empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
      continue;
    }
    // A server-side failure carries an lk record; ASSERT stops this case before dereferencing a
    // null record.
    ASSERT_NE(e.lk(), nullptr) << e.message();
    EXPECT_EQ(e.lk()->Code, c.code);
    EXPECT_EQ(e.lk()->Status, c.status);
    // message() is the bare word, with neither status nor body text added.
    EXPECT_EQ(e.message(), c.code);
  }
}

TEST_F(HomeCallTest, RequestShape) {
  struct Case {
    std::string name;
    std::string key;
    CallBody body;
    http::Query query;
    std::string type, sent, target;
  };
  json::Value v = json::Value::object();
  v["items"] = json::Value::array({"a<b"});
  v["n"] = 20;
  const Case cases[] = {
      {"none", "key1", CallBody::none(), {}, "application/json", "{}", "/rapi/x"},
      {"raw", "", CallBody::raw(std::string("\0\1chunk", 7)), {{"p", {"Photos/a b.jpg"}}, {"idx", {"0"}}},
       "application/octet-stream", std::string("\0\1chunk", 7), "/rapi/x?idx=0&p=Photos%2Fa+b.jpg"},
      {"json", "key2", CallBody::json(v), {}, "application/json", R"({"items":["a\u003cb"],"n":20})", "/rapi/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.reset();
    home.script("/rapi/x", FakeReply(200, "{}"));
    CallError e = lkCall(home.base(), c.key, "/rapi/x", c.query, c.body);
    EXPECT_TRUE(e.ok()) << e.message();
    auto got = home.requests("/rapi/x");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].header("Content-Type"), c.type);
    // For the raw case this is "7", the NUL and \1 counted with "chunk".
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.sent.size()));
    EXPECT_EQ(got[0].body, c.sent);
    EXPECT_EQ(got[0].header("X-LK"), "1");
    // With an empty key the header is left out; header() then yields "", so the next check holds
    // for all three cases.
    EXPECT_EQ(got[0].hasHeader("X-LK-PcBk"), !c.key.empty());
    EXPECT_EQ(got[0].header("X-LK-PcBk"), c.key);
  }
}

TEST_F(HomeCallTest, DecodesTheAnswerIntoOut) {
  home.script("/ok", FakeReply(200, R"({"used":5,"limit":10})").uses(1));
  // out receives the decoded answer when the call succeeds.
  json::Value out;
  EXPECT_TRUE(lkCall(home.base(), "", "/ok", {}, CallBody::none(), &out).ok());
  EXPECT_EQ(out["used"], 5);

  // A body that is not JSON is a decoding error, not an lkErr; without out it
  // is a success.
  home.script("/bad", FakeReply(200, "<html>"));
  // The status is 200, so the failure comes from decoding into out and carries no lk record.
  CallError e = lkCall(home.base(), "", "/bad", {}, CallBody::none(), &out);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.lk(), nullptr);
  // The same reply succeeds when no out is given, because the body is then never decoded.
  EXPECT_TRUE(lkCall(home.base(), "", "/bad", {}, CallBody::none()).ok());

  // The decoder's own error comes back unchanged.
  home.script("/ok", FakeReply(200, R"({"used":"x"})"));
  // This overload takes a decoder callable instead of an out pointer; "used" holds the string "x",
  // so getInt64 fails and its error, naming the member, is what lkCall returns.
  e = lkCall(home.base(), "", "/ok", {}, CallBody::none(), [](const json::Value& v) {
    std::int64_t used = 0;
    return json::getInt64(v, "used", used);
  });
  EXPECT_EQ(e.lk(), nullptr);
  EXPECT_NE(e.message().find("used"), std::string::npos);
}

// Each case gets no HTTP answer at all: nothing listening, a reply held 3000 ms past the 500 ms
// limit, a dropped connection, a non-http scheme, an empty base, or a base that does not parse.
// All of them report offline() with an lk record of status 0.
TEST_F(HomeCallTest, NoAnswerIsOffline) {
  home.script("/slow", FakeReply(200, "{}").delay(3000));
  home.script("/drop", FakeReply().drop());
  struct Case {
    std::string base, path;
  };
  for (const Case& c : {Case{deadBase(), "/rapi/pcbk/status"}, Case{home.base(), "/slow"},
                        Case{home.base(), "/drop"}, Case{"ftp://127.0.0.1:21", "/x"}, Case{"", "/rapi/x"},
                        Case{"http://[bad", "/x"}}) {
    SCOPED_TRACE(c.base + c.path);
    // The last argument is the timeout, here 500 ms so the delayed reply cannot arrive in time.
    CallError e = lkCall(c.base, "k", c.path, {}, CallBody::none(), nullptr, 500ms);
    ASSERT_NE(e.lk(), nullptr);
    EXPECT_TRUE(e.offline());
    EXPECT_EQ(e.lk()->Status, 0);
  }
}

// Pins the limits: 16777216 is 16 × 1024 × 1024 bytes, 33554432 is twice that, and 65536 is 64
// KiB.
TEST(HomeCallDefaults, Limits) {
  EXPECT_EQ(kHomeCallTimeout, std::chrono::seconds(180));
  EXPECT_EQ(kHomeCallMaxBody, 16777216u);
  EXPECT_EQ(kFetchMaxBody, 33554432u);
  EXPECT_EQ(kHelloTimeout, std::chrono::seconds(3));
  EXPECT_EQ(kGetJSONMaxBody, 65536u);
}

// The answer is read up to exactly 16 MiB: a JSON document that fills the
// first 16 MiB decodes even with bytes after it; one a byte longer does not.
TEST_F(HomeCallTest, AnswerIsCutAt16MiB) {
  // {"pad":"xxx…"} of the given total size, then tail.
  auto doc = [](std::size_t size, std::string tail = {}) {
    // The opening text is 8 characters and the closing quote and brace are 2, so pad() adds size −
    // 10 'x' bytes and the document is exactly size bytes long before tail.
    std::string head = R"({"pad":")";
    return FakeReply(200, head).pad(size - head.size() - 2, 'x', "\"}" + tail);
  };
  // The document ends exactly at the limit; only the trailing bytes past it are cut, so it still
  // decodes.
  home.script("/fits", doc(kHomeCallMaxBody, "trailing bytes"));
  // One byte longer, so the cut drops the final '}' and the rest no longer decodes.
  home.script("/over", doc(kHomeCallMaxBody + 1));
  json::Value out;
  CallError e = lkCall(home.base(), "", "/fits", {}, CallBody::none(), &out);
  EXPECT_TRUE(e.ok()) << e.message();
  // 16777216 − 10 = 16777206 'x' characters survive.
  EXPECT_EQ(out["pad"].get<std::string>().size(), kHomeCallMaxBody - 10);
  e = lkCall(home.base(), "", "/over", {}, CallBody::none(), &out);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.lk(), nullptr);  // a decoding error
}

// The call reaches the loopback server, yet the Host header carries the *.localhost name and port
// exactly as given.
TEST_F(HomeCallTest, LocalhostBaseKeepsItsName) {
  std::string authority = "lk-0a1b2c3d.localhost:" + std::to_string(home.port());
  home.script("/rapi/pcbk/status", FakeReply(200, "{}"));
  EXPECT_TRUE(lkCall("http://" + authority, "k", "/rapi/pcbk/status", {}, CallBody::none()).ok());
  auto got = home.requests("/rapi/pcbk/status");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Host"), authority);
}

// A 307 to another host is not followed; it comes back as the error "http307", and the other
// server gets no request, so neither the key nor the body reaches it.
TEST_F(HomeCallTest, KeyNeverFollowsARedirectToAnotherHost) {
  FakeHome other;
  // The second server is checked the same way SetUp checks the first.
  ASSERT_FALSE(other.started());
  home.script("/rapi/pcbk/up", FakeReply(307).header("Location", other.base() + "/rapi/pcbk/up"));
  CallError e = lkCall(home.base(), "secret", "/rapi/pcbk/up", {}, CallBody::raw("chunk"));
  ASSERT_NE(e.lk(), nullptr);
  EXPECT_EQ(e.lk()->Code, "http307");
  EXPECT_EQ(e.lk()->Status, 307);
  EXPECT_TRUE(other.requests().empty());

  // Within the same server the call follows and keeps its key.
  home.script("/rapi/pcbk/status", FakeReply(308).header("Location", "/v2/status"));
  home.script("/v2/status", FakeReply(200, R"({"used":1})"));
  EXPECT_TRUE(lkCall(home.base(), "secret", "/rapi/pcbk/status", {}, CallBody::none()).ok());
  auto got = home.requests("/v2/status");
  ASSERT_EQ(got.size(), 1u);
  // The followed request still carries the key and resends the "{}" body.
  EXPECT_EQ(got[0].header("X-LK-PcBk"), "secret");
  EXPECT_EQ(got[0].body, "{}");
}

// lkFetch returns the raw body and headers instead of decoding JSON. Its query is key-ordered
// ("i=0&id=p1"), and it sends "{}" with X-LK-PcBk even when the key is empty.
TEST_F(HomeCallTest, Fetch) {
  home.script("/rapi/pcbk/aiimg", FakeReply(200, "\xff\xd8jpeg")
                                      .header("Content-Type", "image/jpeg")
                                      .header("X-Frames", "5")
                                      .uses(1));
  FetchReply img;
  CallError e = lkFetch(home.base(), "", "/rapi/pcbk/aiimg", {{"id", {"p1"}}, {"i", {"0"}}}, img);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(img.body, "\xff\xd8jpeg");
  EXPECT_EQ(http::headerValue(img.headers, "X-Frames"), "5");
  auto got = home.requests("/rapi/pcbk/aiimg");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/rapi/pcbk/aiimg?i=0&id=p1");
  EXPECT_EQ(got[0].body, "{}");
  EXPECT_TRUE(got[0].hasHeader("X-LK-PcBk"));  // sent even when empty
  EXPECT_EQ(got[0].header("X-LK"), "1");

  struct Case {
    FakeReply reply;
    std::string text;
  };
  // A JSON answer at 200, any non-2xx, or a body with an "E:" word all fail as a plain "fetch
  // <status>", with no lk record and no error word read from the body.
  const Case cases[] = {
      {FakeReply(200, "{}").header("Content-Type", "application/json"), "fetch 200"},
      {FakeReply(404).header("Content-Type", "image/png"), "fetch 404"},
      {FakeReply(500, R"({"error":"E:pcbkKey"})"), "fetch 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    home.reset();
    home.script("/img", c.reply);
    e = lkFetch(home.base(), "k", "/img", {}, img);
    EXPECT_EQ(e.lk(), nullptr);
    EXPECT_EQ(e.message(), c.text);
  }
  // No listener gives offline() here too.
  e = lkFetch(deadBase(), "k", "/img", {}, img);
  EXPECT_TRUE(e.offline());

  // Images are read up to 32 MiB.
  home.script("/big", FakeReply().pad(kFetchMaxBody + 100, 'j').header("Content-Type", "image/jpeg"));
  ASSERT_TRUE(lkFetch(home.base(), "k", "/big", {}, img).ok());
  EXPECT_EQ(img.body.size(), kFetchMaxBody);
}

// Builds a server record with the given ID and Base; Name is fixed at "srv".
server record(const std::string& id, const std::string& base) {
  server s;
  s.ID = id;
  s.Name = "srv";
  s.Base = base;
  return s;
}

// helloID is true only when the hello at the address answers with the record's ID. Trailing
// slashes on the address are ignored, and a record whose ID equals its Base accepts any ID. An
// empty address, no listener, or https with a self-signed certificate all give false.
TEST_F(HomeCallTest, HelloID) {
  // Sets the fields the server's hello answer carries.
  home.setHello({{"id", "srv-1"}});
  std::string base = home.base();
  struct Case {
    std::string what, address;
    server rec;
    bool want;
  };
  const Case cases[] = {
      {"same id", base, record("srv-1", base), true},
      {"trailing slashes", base + "//", record("srv-1", base), true},
      {"another server", base, record("srv-2", base), false},
      {"address-only record takes any id", base + "/", record(base + "/", base + "/"), true},
      {"empty address", "", record("srv-1", ""), false},
      {"nothing there", deadBase(), record("srv-1", base), false},
      {"https with a self-signed certificate", home.tlsBase(), record("srv-1", base), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(helloID(c.address, c.rec), c.want);
  }

  // Only status 200 with a hello that decodes counts.
  for (FakeReply r : {FakeReply(500, R"({"id":"srv-1"})"), FakeReply(200, R"({"id":7})"), FakeReply(200, "<html>")}) {
    SCOPED_TRACE(r.body);
    home.script("/rapi/hello", r);
    EXPECT_FALSE(helloID(base, record("srv-1", base)));
    // Clears the scripted hello before the next reply is scripted.
    home.reset();
  }

  // A null hello decodes (to nothing), an array does not: an address-only
  // record accepts the first and refuses the second.
  for (auto [body, want] : {std::pair{"null", true}, std::pair{"[]", false}}) {
    SCOPED_TRACE(body);
    home.script("/rapi/hello", FakeReply(200, body));
    // record(base, base) has ID equal to Base, the address-only form from the table above.
    EXPECT_EQ(helloID(base, record(base, base)), want);
    home.reset();
  }
}

TEST_F(HomeCallTest, GetJSON) {
  home.setHello({{"ID", "srv-1"}, {"name", "Home"}, {"lan", "http://192.0.2.7:8080/"}, {"tls", "AB"}});
  helloReply h;
  // getJSON fetches the URL, decodes the answer into h and returns whether that worked.
  ASSERT_TRUE(getJSON(home.base() + "/rapi/hello", h));
  EXPECT_EQ(h.id, "srv-1");  // member names match without regard to case
  EXPECT_EQ(h.name, "Home");
  EXPECT_EQ(h.lan, "http://192.0.2.7:8080/");
  EXPECT_EQ(h.tls, "AB");

  // Only the first value counts, read up to 64 KiB.
  home.script("/j", FakeReply(200, R"({"id":"a"} trailing)").uses(1));
  // Text after the first JSON value is ignored, so this decodes.
  EXPECT_TRUE(getJSON(home.base() + "/j", h));
  // 8 + 65536 + 2 bytes cannot fit in the 64 KiB read, so the cut document fails.
  home.script("/j", FakeReply(200, R"({"pad":")").pad(kGetJSONMaxBody, 'x', "\"}").uses(1));
  EXPECT_FALSE(getJSON(home.base() + "/j", h));

  home.script("/slow", FakeReply(200, "{}").delay(2000));
  // The third argument is a timeout; 300 ms ends the wait long before the 2000 ms delay is over.
  EXPECT_FALSE(getJSON(home.base() + "/slow", h, 300ms));
}

// reachable() is true when the hello at an address answers; keyBase and srvBase return a base with
// trailing slashes trimmed, or the error "offline".
TEST_F(HomeCallTest, ReachableAndBases) {
  std::string base = home.base();
  EXPECT_TRUE(reachable(base + "/"));
  EXPECT_FALSE(reachable(deadBase()));
  EXPECT_FALSE(reachable(""));

  // An address-only record whose LAN address answers with any ID.
  home.setHello({{"id", "something-else"}});
  // The ID equals the Base, so the hello's differing ID is accepted, and the result drops the
  // "//".
  auto k = keyBase(record(base + "//", base + "//"));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, base);

  // Not the same server, but it answers hello: srvBase's LAN check takes it.
  auto s = keyBase(record("srv-1", base + "/"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, base);

  // A paired record: the peer route first for srvBase, the LAN first for
  // keyBase when it answers as this server; a failed route is not reported.
  server paired = record("srv-1", base + "/");
  paired.Code = "TC";
  int routeCalls = 0;
  // Counts its calls so the test can show keyBase never asks for the route.
  PeerRoute route = [&](const server& rec) -> Result<std::string> {
    ++routeCalls;
    EXPECT_EQ(rec.Code, "TC");
    return std::string("http://lk-00000000.localhost:1234/");
  };
  // A route that always fails, to show srvBase falling back to the LAN without reporting the
  // route's error.
  PeerRoute broken = [&](const server&) -> Result<std::string> { return Error::New("p2pNoReply"); };
  home.setHello({{"id", "srv-1"}});
  // The route's trailing slash is trimmed as well.
  EXPECT_EQ(srvBase(paired, route).value(), "http://lk-00000000.localhost:1234");
  EXPECT_EQ(keyBase(paired, route).value(), base);
  EXPECT_EQ(routeCalls, 1);
  EXPECT_EQ(srvBase(paired, broken).value(), base);
  EXPECT_EQ(srvBase(paired, PeerRoute()).value(), base);  // no route installed: the LAN only

  // The record below has no Code, and the route's check on Code would fail if it were called, so
  // both functions rest on the hello alone; a 503 makes each report "offline".
  home.script("/rapi/hello", FakeReply(503));
  using Base = Result<std::string> (*)(const server&, const PeerRoute&);
  // The casts give both entries one pointer type, so the braced list has a single element type.
  for (Base f : {static_cast<Base>(&srvBase), static_cast<Base>(&keyBase)}) {
    auto r = f(record("srv-1", base), route);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "offline");
  }
}

// helloName takes the name from a hello answer of any status, even 500. A non-string name, a body
// that is not JSON, a dropped connection or no listener all give "".
TEST_F(HomeCallTest, HelloNameReadsAnyStatus) {
  struct Case {
    FakeReply reply;
    std::string name;
  } cases[] = {
      {FakeReply(200, R"({"id":"x","name":"Den"})"), "Den"},
      {FakeReply(500, R"({"name":"Still Den"})"), "Still Den"},
      {FakeReply(200, R"({"name":5})"), ""},
      {FakeReply(200, "<html>"), ""},
      {FakeReply(200).drop(), ""},
  };
  for (auto& c : cases) {
    home.script("/rapi/hello", c.reply.uses(1));
    // A doubled trailing slash on the base is tolerated.
    EXPECT_EQ(helloName(home.base() + "//"), c.name);
  }
  EXPECT_EQ(helloName(deadBase()), "");
}

// 24 random bytes give 32 unpadded base64url characters (24 × 4 / 3); 1 byte gives 2 characters,
// with no "==" padding. Two draws must differ.
TEST(RandToken, UrlSafeUnpadded) {
  std::string a = randToken(24), b = randToken(24);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(randToken(1).size(), 2u);
}

}  // namespace
}  // namespace lk::connect
