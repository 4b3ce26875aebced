// Joining over the peer route and the link QR code, with a scripted facade in
// place of the peer node; the home server is the fake one on loopback.
#include "connect/link/join.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "connect/common/log.h"
#include "connect/common/servers.h"
#include "connect/link/links.h"
#include "connect/shared/app_doubles.h"
#include "support/fakehome.h"
#include "support/net.h"

namespace lk::connect {
namespace {

// Builds an app bench over a scripted facade. routeFor hands back the forward port unchanged, so a
// peer route leads straight to the loopback home server.
class Joining : public ::testing::Test {
 protected:
  void SetUp() override {
    // The front proxy is the forward itself here.
    bench_.routes.routeFor = [](const server&, int port) -> Result<int> { return port; };
    ASSERT_TRUE(home_.started().ok()) << home_.started().message();
  }
  std::string logText() { return bench_.logText(); }
  std::optional<server> findServer(const std::string& id) { return bench_.servers.find(id); }
  JoinResult join(const std::string& text) { return bench_.joiner->join(text); }
  JoinResult open(const std::string& id) { return bench_.joiner->open(id); }

  // Declared before bench_ because members are initialised in declaration order and bench_ is
  // built from facade_.
  std::shared_ptr<test::ScriptedFacade> facade_ = std::make_shared<test::ScriptedFacade>();
  test::AppBench bench_{facade_};
  test::FakeHome home_;
};

// The forward port points at the home server. The facade records the invite as "TC/S1" (tc, then
// i), and the page URL uses the per-server loopback name. The stored record keeps u as given,
// although nothing listens on port 1, and takes its Name from the hello.
TEST_F(Joining, PairedInviteOpensThePeerRoute) {
  facade_->forwardPort = home_.port();
  JoinResult r = join("larkspan://invite?i=S1&u=http://127.0.0.1:1/&id=h1&tc=TC");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(facade_->invited, "TC/S1");
  const std::string host = nameFor("peer-TC") + ":" + std::to_string(home_.port());
  // rfind at position 0 returning 0 is a prefix check.
  EXPECT_EQ(r.url.rfind("http://" + host + "/#i=S1&dn=", 0), 0u) << r.url;
  // The probe reached the server under the per-server loopback name.
  auto hellos = home_.requests("/rapi/hello");
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].header("Host"), host);

  auto rec = findServer("h1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "TC");
  EXPECT_EQ(rec->Peer, "peer-TC");
  EXPECT_EQ(rec->Base, "http://127.0.0.1:1/");
  EXPECT_EQ(rec->Name, "Fake Home");
}

TEST_F(Joining, FailedInviteFallsBackToTheLan) {
  // The invite fails, so the join falls back to the u address, and the failure text is appended to
  // a log line.
  facade_->inviteErr = Error::New("server said no");
  JoinResult r = join("larkspan://invite?i=S2&u=" + home_.base() + "&id=h2&tc=TC");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.url.rfind(home_.base() + "/#i=S2&dn=", 0), 0u) << r.url;
  EXPECT_NE(logText().find(" 點對點出示邀請失敗：server said no\n"), std::string::npos);

  // Opening prefers the peer route; without it the stored LAN address.
  JoinResult o = open("h2");
  // The stored LAN address comes back as is, without the "#i=" fragment of a join.
  EXPECT_EQ(o.url, home_.base());
}

// Each case says whether a failed join disconnects and drops the route of "peer-TC". That happens
// only when the join failed, the peer was not paired before, and no other record names the same
// peer.
TEST_F(Joining, FailedJoinForgetsOnlyAPeerItPaired) {
  std::vector<std::string> dropped;
  // Records the peers whose browser route is dropped.
  bench_.routes.dropRoute = [&](const std::string& peer) { dropped.push_back(peer); };
  const std::string down = "http://127.0.0.1:1/";
  struct Case {
    const char* name;
    bool pairedBefore;
    bool inviteFails;
    int forwardPort;  // 0: the peer route cannot be opened
    bool lanUp;
    bool otherRecordOfPeer;  // a server record of the same peer under another ID
    const char* error;
    bool forgotten;
  };
  const int fwd = home_.port();
  const std::vector<Case> cases = {
      {"invite refused, LAN down", false, true, 0, false, false, "p2pNoReply", true},
      {"no peer route, LAN down", false, false, 0, false, false, "p2pNoReply", true},
      {"paired before", true, true, 0, false, false, "p2pNoReply", false},
      {"LAN answers", false, true, 0, true, false, "", false},
      {"peer route answers", false, false, fwd, false, false, "", false},
      {"another record needs the peer", false, true, 0, false, true, "p2pNoReply", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears every record, so a record from an earlier case cannot count as another record of the
    // peer.
    for (const server& s : bench_.servers.list()) bench_.servers.remove(s.ID);
    dropped.clear();
    {
      // The facade's fields are changed under its mutex.
      std::lock_guard lk(facade_->mu);
      facade_->disconnected.clear();
      facade_->paired.clear();
      if (c.pairedBefore) facade_->paired.insert("peer-TC");
      // A default Error() lets the invite succeed.
      facade_->inviteErr = c.inviteFails ? Error::New("refused") : Error();
      facade_->forwardPort = c.forwardPort;
    }
    // Same Code and Peer as the joined server, under the ID "old", with a Base where nothing
    // answers.
    if (c.otherRecordOfPeer) bench_.servers.add(server{"old", "Old", down, "TC", "peer-TC", std::nullopt});
    JoinResult r = join("larkspan://invite?i=S&u=" + (c.lanUp ? home_.base() : down) + "&id=h&tc=TC");
    EXPECT_EQ(r.error, c.error);
    std::vector<std::string> want;
    if (c.forgotten) want.push_back("peer-TC");
    // Reads the facade's results under the same mutex.
    std::lock_guard lk(facade_->mu);
    EXPECT_EQ(facade_->disconnected, want);
    EXPECT_EQ(dropped, want);
  }
}

// Scheme, host and path are parsed as a URL; the query is read pair by pair,
// so raw text there (an IPv6 LAN address, a "|", a bad escape) is no reason
// to refuse the link.
TEST(InviteLink, ParsedAsALinkWithAQueryReadByHand) {
  struct Case {
    std::string text, word, i, u;
  } cases[] = {
      {"larkspan://invite?i=a&u=http://[fd00::1]:8080/&tc=T", "", "a", "http://[fd00::1]:8080/"},
      {"larkspan://invite?i=a|b&u=http://h/?x=[1]", "", "a|b", "http://h/?x=[1]"},
      {"larkspan://invite?i=%E5%AE%B6+1&u=\xE5\xAE\xB6", "", "\xE5\xAE\xB6 1", "\xE5\xAE\xB6"},
      {"larkspan://invite?i=a%zz&u=http://h/", "needInvite", "", ""},
      {"larkspan://invite?u=http://h/&i=a%zz&i=b", "", "b", "http://h/"},  // the bad pair alone is lost
      {"larkspan://invite?i=a&u=b#%zz|", "", "a", "b"},
      {"larkspan://in|vite?i=a&u=b", "badLink", "", ""},
      {"larkspan://inv%zzite?i=a&u=b", "badLink", "", ""},
      {"larkspan://invite?i=a\x01&u=b", "badLink", "", ""},
      {"larkspan://invite/?i=a&u=b", "", "a", "b"},
      {"larkspan://Invite?i=a&u=b", "needInvite", "", ""},
  };
  for (const Case& c : cases) {
    Invite inv;
    // parseInvite returns the error word, or "" on success.
    EXPECT_EQ(parseInvite(c.text, inv), c.word) << c.text;
    // Fields are only compared when parsing succeeded.
    if (!c.word.empty()) continue;
    EXPECT_EQ(inv.i, c.i) << c.text;
    EXPECT_EQ(inv.u, c.u) << c.text;
  }
}

// CR and LF in the server name are written to the log as backslash escapes, so the name cannot
// start a line of its own.
TEST_F(Joining, ServerNameCannotForgeLogLines) {
  home_.setHello({{"id", "h9"}, {"name", "Den\n01-01 00:00:00 forged\r"}});
  JoinResult r = join("larkspan://invite?i=S9&u=" + home_.base() + "&id=h9");
  ASSERT_EQ(r.error, "");
  std::string log = logText();
  EXPECT_NE(log.find(" 加入 Den\\n01-01 00:00:00 forged\\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n01-01 00:00:00 forged"), std::string::npos) << log;
}

TEST_F(Joining, PhoneLinkWithTheRightSecretJoinsAndShowsThePage) {
  std::string qr = linkQR(*facade_, bench_.secret, "Test PC");
  const std::string prefix = "larkspan://link?c=MYCODE-_&k=";
  ASSERT_EQ(qr.rfind(prefix, 0), 0u) << qr;
  // The secret k is the 20 characters after the prefix, followed by "&n=".
  std::string k = qr.substr(prefix.size(), 20);
  EXPECT_EQ(qr.substr(prefix.size() + 20, 3), "&n=");

  std::vector<std::string> shown;
  // The receiver checks k against the secret, runs the join callback (which returns its error
  // word) and, on success, calls the show callback.
  AppLinkReceiver receiver(
      bench_.secret, [&](const std::string& link) { return join(link).error; },
      [&] { shown.push_back("lkconnect://app/"); });
  EXPECT_EQ(receiver.Receive(k, "larkspan://invite?i=P&u=" + home_.base() + "&id=ph"), "");
  EXPECT_TRUE(findServer("ph"));
  EXPECT_EQ(shown, std::vector<std::string>{"lkconnect://app/"});
  // The same k is refused the second time, with badLink, and no join runs; both outcomes leave a
  // log line.
  EXPECT_EQ(receiver.Receive(k, "larkspan://invite?i=P&u=" + home_.base() + "&id=ph2"), "badLink");
  std::string log = logText();
  EXPECT_NE(log.find(" 手機掃 QR：收到邀請，加入中\n"), std::string::npos);
  EXPECT_NE(log.find(" 手機掃 QR：密碼不對或過期\n"), std::string::npos);
}

// Records the pauses instead of waiting them out.
class PauseRecorder : public Clock {
 public:
  MonoTime now() const override { return realClock().now(); }
  WallTime wallNow() const override { return realClock().wallNow(); }
  // Stores the pause in whole seconds (truncated) and returns at once without waiting.
  bool sleep(const Context*, Duration d) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return true;
  }
  std::vector<long> pauses;
};

TEST_F(Joining, SilentFrontProxyIsProbedTenTimesWithGrowingPauses) {
  PauseRecorder clock;
  JoinDeps d;
  d.servers = &bench_.servers;
  d.facade = facade_.get();
  d.clock = &clock;
  // Only servers, facade and clock are given; nothing listens on the free port, so every probe
  // stays silent.
  Joiner joiner(std::move(d));
  EXPECT_EQ(joiner.p2pTarget("peer-x", test::freeTcpPort()), "");
  // Ten pauses: three of 1 s, three of 2 s, three of 3 s, then one of 4 s.
  EXPECT_EQ(clock.pauses, (std::vector<long>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4}));
  EXPECT_EQ(facade_->reconnects, 1);  // after the first silent pass
  EXPECT_EQ(facade_->restarts, 1);    // after the fourth
  std::string log = logText();
  EXPECT_NE(log.find(" 點對點沒有回應，重新連線\n"), std::string::npos);
  EXPECT_NE(log.find(" 點對點還是沒有回應，節點重開\n"), std::string::npos);
}

}  // namespace
}  // namespace lk::connect
