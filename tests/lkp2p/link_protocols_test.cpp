// The invite protocol against a second node acting as a home server, and the
// link protocol served to a second node acting as a phone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/json.h"
#include "lkp2p/facade_fixture.h"

namespace lk::lkp2p::test {
namespace {

std::string readAllFrom(p2p::Stream& s) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.size() < 1 << 20) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// A running facade on 127.0.0.1 and its published node.
struct RunningFacade {
  ::lk::test::TempDir dir;
  NodeFacade f;
  Published pub;
  explicit RunningFacade(NodeFacadeOptions o = localOptions()) : f(std::move(o)) {}
  void start() {
    ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
    ASSERT_TRUE(eventually([&] { return f.State().find("\"relay\"") != std::string::npos; }));
    auto p = f.waitNode(10s);
    ASSERT_TRUE(p.ok());
    pub = *p;
  }
};

// One link request from `from`; the whole reply.
std::string askLink(p2p::Host& from, const p2p::PeerID& to, const std::string& request) {
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto s = from.NewStream(ctx, to, {kLinkProtocol}, {});
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (!s) return std::string();
  (void)(*s)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  (void)(*s)->Write(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  (void)(*s)->CloseWrite();
  return readAllFrom(**s);
}

struct Receiver : LinkReceiver {
  std::string name;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  explicit Receiver(std::string n) : name(std::move(n)) {}
  std::string Receive(const std::string& secret, const std::string& link) override {
    std::lock_guard lk(mu);
    got.emplace_back(secret, link);
    return secret == "s3cret" ? "" : "badLink";
  }
};

TEST(LinkProtocol, RepliesAndReceiversBeforeAndAfterTheNode) {
  auto first = std::make_shared<Receiver>("first");
  RunningFacade app;
  app.f.ListenLink(first);  // before any node exists
  app.start();
  HomeServer phone;
  phone.startNode();
  auto ctx = Context::withTimeout(Context::background(), 10s);
  ASSERT_TRUE(phone.node->Host->Connect(ctx, {app.pub.node->selfID(), app.pub.node->Host->Addrs()}).ok());

  auto ask = [&](const std::string& request) { return askLink(*phone.node->Host, app.pub.node->selfID(), request); };
  struct Case {
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      {R"({"secret":"s3cret","link":"larkspan://invite?i=1&u=http://h"})" "\n", "{\"error\":\"\",\"ok\":true}\n"},
      {R"({"link":"x","secret":"wrong","extra":1})", "{\"error\":\"badLink\",\"ok\":false}\n"},
      {"not json", "{\"error\":\"bad\",\"ok\":false}\n"},
      {R"({"secret":7})", "{\"error\":\"bad\",\"ok\":false}\n"},
      {R"({"secret":"s3cret","link":")" + std::string(40000, 'x') + "\"}", "{\"error\":\"bad\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request.substr(0, 60);
  {
    std::lock_guard lk(first->mu);
    ASSERT_EQ(first->got.size(), 2u);
    EXPECT_EQ(first->got[0].second, "larkspan://invite?i=1&u=http://h");
  }

  // Installed while the node runs: the next stream reaches the new receiver.
  auto second = std::make_shared<Receiver>("second");
  app.f.ListenLink(second);
  EXPECT_EQ(ask(cases[0].request), cases[0].reply);
  std::lock_guard lk(second->mu);
  EXPECT_EQ(second->got.size(), 1u);
}

// A peer that keeps sending wrong secrets is paused after a few without its
// requests reaching the app; the phone is not held up, and the right secret
// still works for that peer once the pause is over.
TEST(LinkProtocol, RepeatedFailuresPauseThatPeerOnly) {
  StepClock clock;
  auto receiver = std::make_shared<Receiver>("r");
  RunningFacade app(localOptions(&clock));
  app.f.ListenLink(receiver);
  app.start();
  HomeServer stranger, phone;
  stranger.startNode();
  phone.startNode();
  const p2p::PeerID appID = app.pub.node->selfID();
  auto ctx = Context::withTimeout(Context::background(), 10s);
  for (auto* n : {&stranger, &phone}) ASSERT_TRUE(n->node->Host->Connect(ctx, {appID, app.pub.node->Host->Addrs()}).ok());
  const std::string wrong = R"({"secret":"guess","link":"larkspan://invite?i=1&u=http://h"})";
  const std::string right = R"({"secret":"s3cret","link":"larkspan://invite?i=1&u=http://h"})";
  const std::string refused = "{\"error\":\"badLink\",\"ok\":false}\n";
  const std::string paused = "{\"error\":\"tooMany\",\"ok\":false}\n";
  const std::string accepted = "{\"error\":\"\",\"ok\":true}\n";

  for (int i = 0; i < kLinkFailuresBeforePause; ++i) EXPECT_EQ(askLink(*stranger.node->Host, appID, wrong), refused);
  EXPECT_EQ(askLink(*stranger.node->Host, appID, wrong), paused);
  EXPECT_EQ(askLink(*stranger.node->Host, appID, right), paused);
  {
    std::lock_guard lk(receiver->mu);
    EXPECT_EQ(receiver->got.size(), static_cast<std::size_t>(kLinkFailuresBeforePause));
  }
  EXPECT_EQ(askLink(*phone.node->Host, appID, right), accepted);

  clock.fake().advance(kLinkPause - 1s);
  EXPECT_EQ(askLink(*stranger.node->Host, appID, right), paused);
  clock.fake().advance(1s);
  EXPECT_EQ(askLink(*stranger.node->Host, appID, right), accepted);
}

// The node's manual protocol and the facade's link protocol each give the
// whole exchange one limit from the stream's arrival: a request whose first
// byte comes late and then drips is cut at that limit, not at the limit
// counted afresh from when its bytes began.
TEST(StreamLimits, DrippedRequestIsCutAtTheLimitFromTheStreamsArrival) {
  EXPECT_EQ(NodeFacadeOptions{}.linkDeadline, 90s) << "the system's limit; the node's stands in its timings";
  constexpr Duration kLimit = 4s;
  auto opts = localOptions();
  opts.linkDeadline = kLimit;
  opts.newNode = [limit = kLimit](const ContextPtr& ctx, const std::string& dir,
                                  std::shared_ptr<core::AnsweredPeers> answered) {
    p2p::HostTuning tuning = core::peerHostTuning();
    tuning.portMapping = false;
    core::NodeOptions no;
    no.timings.manualDeadline = limit;
    no.answered = std::move(answered);
    return core::NewNode(ctx, dir, {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, no, tuning);
  };
  RunningFacade app(opts);
  app.f.ListenLink(std::make_shared<Receiver>("r"));
  app.start();
  HomeServer peer;
  peer.startNode();
  auto ctx = Context::withTimeout(Context::background(), 10s);
  ASSERT_TRUE(app.pub.node->Pair(ctx, *peer.node->Code()).ok());  // the manual protocol serves paired peers
  ASSERT_TRUE(peer.node->Host->Connect(ctx, {app.pub.node->selfID(), app.pub.node->Host->Addrs()}).ok());

  for (const char* proto : {core::kManualProtocol, kLinkProtocol}) {
    SCOPED_TRACE(proto);
    const MonoTime opened = std::chrono::steady_clock::now();
    auto s = peer.node->Host->NewStream(ctx, app.pub.node->selfID(), {proto}, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    (void)(*s)->SetDeadline(opened + 3 * kLimit);
    std::atomic<bool> ended{false};
    std::promise<MonoTime> endedAt;
    std::thread reader([&] {
      (void)readAllFrom(**s);
      ended = true;
      endedAt.set_value(std::chrono::steady_clock::now());
    });
    // Silent for most of the limit, then one blank a while: JSON that never ends.
    std::this_thread::sleep_for(kLimit * 6 / 10);
    while (!ended) {
      const std::uint8_t blank = ' ';
      if ((*s)->Write(&blank, 1)) break;
      std::this_thread::sleep_for(150ms);
    }
    const Duration took = endedAt.get_future().get() - opened;
    reader.join();
    (void)(*s)->Close();
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LT(took, kLimit * 13 / 10) << "cut "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                      << " ms after the stream opened";
  }
}

// A home server's invite handler that answers with a scripted reply and
// keeps the request it read.
struct InviteServer {
  HomeServer home;
  std::mutex mu;
  std::string reply;
  std::string request;
  void start() {
    home.startNode();
    home.node->Host->SetStreamHandler(kInviteProtocol, [this](p2p::StreamPtr s) {
      (void)s->SetDeadline(std::chrono::steady_clock::now() + 10s);
      std::string got;
      std::uint8_t c = 0;
      while (got.size() < 65536) {  // one line
        auto n = s->Read(&c, 1);
        if (!n || *n == 0) break;
        got.push_back(static_cast<char>(c));
        if (c == '\n') break;
      }
      std::string r;
      {
        std::lock_guard lk(mu);
        request = got;
        r = reply;
      }
      (void)s->Write(reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
      (void)s->Close();
    });
  }
};

TEST(InviteProtocol, PairsPresentsItsCodeAndReadsTheReply) {
  RunningFacade app;
  app.start();
  InviteServer server;
  server.start();
  const std::string code = *server.home.node->Code();
  struct Case {
    std::string reply;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"error":"ignored"})", true, ""},
      {R"({"ok":false,"error":"tooMany","more":[1]})", false, "tooMany"},
      {R"({"ok":false})", false, ""},
      {R"({"ok":"yes"})", false, "json: cannot unmarshal string into field ok of type bool"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(server.mu);
      server.reply = c.reply;
    }
    Error e = app.f.Invite(code, "one-time");
    EXPECT_EQ(e.ok(), c.ok) << c.reply;
    if (!c.ok) {
      EXPECT_EQ(e.message(), c.error) << c.reply;
    }
  }
  EXPECT_TRUE(app.pub.node->Peers->Get(server.home.id()).second);
  std::lock_guard lk(server.mu);
  EXPECT_EQ(server.request, R"({"code":")" + *app.pub.node->Code() + R"(","secret":"one-time"})" "\n");
}

TEST(InviteProtocol, BadReplyAndEndlessReplyFail) {
  RunningFacade app;
  app.start();
  InviteServer server;
  server.start();
  {
    std::lock_guard lk(server.mu);
    server.reply = "<html>";
  }
  EXPECT_FALSE(app.f.Invite(*server.home.node->Code(), "x").ok());
  {
    std::lock_guard lk(server.mu);
    server.reply = "[" + std::string(100000, ' ');
  }
  Error e = app.f.Invite(*server.home.node->Code(), "x");
  EXPECT_NE(e.message().find("exceeds"), std::string::npos) << e.message();
  EXPECT_FALSE(app.f.Invite("garbage", "x").ok());
}

TEST(InviteProtocol, ServerWithoutTheProtocolGetsSixAttemptsThreeSecondsApart) {
  StepClock clock;
  RunningFacade app(localOptions(&clock));
  app.start();
  HomeServer server;  // no invite handler
  server.startNode();
  std::atomic<bool> done{false};
  auto result = std::async(std::launch::async, [&] {
    Error e = app.f.Invite(*server.node->Code(), "x");
    done = true;
    return e;
  });
  // The run loop sleeps too: two sleepers while Invite pauses. Every failed
  // attempt is followed by its pause, the sixth too.
  for (int i = 0; i < 5; i++) clock.step(3s, true, 2);
  EXPECT_FALSE(done.load());
  clock.step(3s, false, 2);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get().message(), "protocols not supported: [/larkspan/invite/1.0.0]");
}

}  // namespace
}  // namespace lk::lkp2p::test
