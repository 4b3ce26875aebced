/*
 * Tests the forward manager against a fixture of two nodes in one process (`Net` with peers `a`
 * and `b`). It covers loading the rules file application.json at start, setting a broken file
 * aside, and dropping entries that cannot be restored. It also checks that the file and the
 * listening sockets stay in step on add, remove and close. Each test builds its own `Net`, writes
 * any file it wants loaded before calling `start()`, and checks results through `Forwards()`,
 * `Services()`, `ListenPort()` and the bytes on disk.
 */
#include "talvocore/forward/manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "forward/fixture.h"

namespace lk::forward::test {
namespace {

// Returns the entries of dir sorted by name, without "." and "..". A directory that cannot be
// opened gives an empty list, so a missing directory and an empty one look alike.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Manager, NeedsANode) {
  // With an empty node pointer, NewManager returns an error instead of a manager.
  auto r = NewManager(Context::background(), std::shared_ptr<ForwardNode>(), "/nonexistent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "P2P node is not initialized");
}

TEST(Manager, NoFileMeansNoRulesAndNothingWrittenUntilAChange) {
  Net n;
  n.a.start();
  EXPECT_TRUE(n.a.m->Forwards().empty());
  // Starting with no file writes nothing: the directory stays empty until the first change, yet
  // both protocol handlers are already registered on the node.
  EXPECT_TRUE(listDir(n.a.dir.path()).empty());
  EXPECT_TRUE(n.a.node->hasHandler(std::string(kProtocolTCP)));
  EXPECT_TRUE(n.a.node->hasHandler(std::string(kProtocolUDP)));

  std::uint16_t port = n.a.forward("web", "tcp", n.b, "larkspan");
  EXPECT_EQ(listDir(n.a.dir.path()), std::vector<std::string>{"application.json"});  // no temporary file left
  struct stat st {};
  ASSERT_EQ(stat(n.a.dir.file("application.json").c_str(), &st), 0);
  // The rules file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Forward want{"web", "tcp", "127.0.0.1:" + std::to_string(port), n.b.id(), "larkspan"};
  EXPECT_EQ(readAll(n.a.dir.file("application.json")), encodeDiskConfig({}, {want}));
  EXPECT_EQ(n.a.m->Forwards(), std::vector<Forward>{want});
}

TEST(Manager, BrokenFileIsSetAsideAndTheManagerStartsEmpty) {
  // Two kinds of broken file: text that parses as JSON but is still rejected, and text that is not
  // JSON at all.
  for (std::string text : {"{\"version\":2,\"services\":null,\"forwards\":null}\n", "not json"}) {
    Net n;
    n.a.writeRules({});
    writeAll(n.a.dir.file("application.json"), text);
    n.a.start();
    EXPECT_TRUE(n.a.m->Forwards().empty());
    auto files = listDir(n.a.dir.path());
    ASSERT_EQ(files.size(), 1u) << text;
    // rfind from position 0 matches only at the start, so this checks the set-aside prefix. The
    // original name is gone and no new file takes its place.
    EXPECT_EQ(files[0].rfind("application.json.broken-", 0), 0u) << files[0];
    EXPECT_EQ(readAll(n.a.dir.file(files[0])), text);
  }
}

TEST(Manager, LoadSkipsInvalidAndRepeatedEntries) {
  Net n;
  std::uint16_t p1 = freeTcpPort(), p2 = freeTcpPort();
  std::string unpaired = newPeerID().toString();
  // Of the services, only the tcp "svc" is expected to load: the udp one repeats its ID, and "bad"
  // names an unpaired peer. Of the forwards, the second "first" repeats an ID, "gone" targets an
  // unpaired peer, "named" uses a host name instead of a numeric IP, and "zero" asks for port 0.
  n.a.writeRules({{"svc", "tcp", "127.0.0.1:9", {n.b.id()}},
                  {"svc", "udp", "127.0.0.1:9", {n.b.id()}},
                  {"bad", "tcp", "127.0.0.1:9", {unpaired}}},
                 {{"first", "tcp", "127.0.0.1:" + std::to_string(p1), n.b.id(), "s"},
                  {"first", "tcp", "127.0.0.1:" + std::to_string(p2), n.b.id(), "s"},
                  {"gone", "tcp", "127.0.0.1:" + std::to_string(p2), unpaired, "s"},
                  {"named", "tcp", "localhost:" + std::to_string(p2), n.b.id(), "s"},
                  {"zero", "tcp", "127.0.0.1:0", n.b.id(), "s"},
                  {"v6", "udp", "[::1]:" + std::to_string(p2), n.b.id(), "s"}});
  std::string before = readAll(n.a.dir.file("application.json"));
  n.a.start();
  auto fwds = n.a.m->Forwards();
  ASSERT_GE(fwds.size(), 1u);
  // Where two entries share an ID, the earlier one in the file wins, listening on p1.
  EXPECT_EQ(fwds[0].ID, "first");
  EXPECT_EQ(fwds[0].Listen, "127.0.0.1:" + std::to_string(p1));
  // The IPv6 loopback forward stays unless the machine has no ::1.
  for (const Forward& f : fwds) EXPECT_TRUE(f.ID == "first" || f.ID == "v6") << f.ID;
  auto svcs = n.a.m->Services();
  ASSERT_EQ(svcs.size(), 1u);
  EXPECT_EQ(svcs[0].Protocol, "tcp");
  EXPECT_EQ(readAll(n.a.dir.file("application.json")), before);  // not rewritten
  // A nonzero port shows the kept forward is really listening, not only listed.
  EXPECT_NE(n.a.m->ListenPort("first"), 0);
}

TEST(Manager, RestoreDropsAForwardWhosePortIsTaken) {
  Net n;
  // This listener stays open for the whole test, so the "busy" port is in use when the manager
  // restores.
  auto taken = *TcpListener::listen("127.0.0.1:0");
  std::uint16_t free = freeTcpPort();
  n.a.writeRules({}, {{"busy", "tcp", "127.0.0.1:" + std::to_string(taken->port()), n.b.id(), "s"},
                      {"ok", "tcp", "127.0.0.1:" + std::to_string(free), n.b.id(), "s"}});
  n.a.start();
  auto fwds = n.a.m->Forwards();
  ASSERT_EQ(fwds.size(), 1u);
  EXPECT_EQ(fwds[0].ID, "ok");
  // Losing one forward to a taken port does not stop the next one from binding its own port.
  EXPECT_EQ(n.a.m->ListenPort("ok"), free);
}

TEST(Manager, AddForwardRefusals) {
  Net n;
  n.a.start();
  std::uint16_t port = n.a.forward("web", "tcp", n.b, "s");
  std::string before = readAll(n.a.dir.file("application.json"));

  // A repeated ID is refused even with a free port.
  Error dup = n.a.m->AddForward("web", "tcp", "127.0.0.1:" + std::to_string(freeTcpPort()), n.b.id(), "s");
  EXPECT_EQ(dup.message(), "forward web already exists");
  EXPECT_EQ(n.a.m->ListenPort("web"), port);  // the existing one keeps running

  Error taken = n.a.m->AddForward("other", "tcp", "127.0.0.1:" + std::to_string(port), n.b.id(), "s");
  ASSERT_TRUE(taken);
  // A different ID on the port "web" already holds fails at bind, and the OS error code is kept in
  // the returned Error.
  EXPECT_EQ(taken.errnoCode(), EADDRINUSE) << taken.message();

  Error bad = n.a.m->AddForward("x", "tcp", "192.168.1.1:80", n.b.id(), "s");
  // Only numeric loopback addresses may be listened on; the refused address is quoted in the
  // message.
  EXPECT_EQ(bad.message(), "invalid listen: only numeric loopback IP is allowed: \"192.168.1.1:80\"");
  EXPECT_EQ(n.a.m->Forwards().size(), 1u);
  // None of the three refusals rewrote the rules file.
  EXPECT_EQ(readAll(n.a.dir.file("application.json")), before);
}

TEST(Manager, FailedSaveRollsBackAndFreesThePort) {
  Net n;
  n.a.start();
  // A folder in the file's place makes the final rename fail.
  ASSERT_EQ(mkdir(n.a.dir.file("application.json").c_str(), 0700), 0);
  std::uint16_t port = freeTcpPort();
  Error e = n.a.m->AddForward("web", "tcp", "127.0.0.1:" + std::to_string(port), n.b.id(), "s");
  // Saving fails, so the add is undone: no rule, no listen port, and the port can be bound again.
  EXPECT_TRUE(e);
  EXPECT_TRUE(n.a.m->Forwards().empty());
  EXPECT_EQ(n.a.m->ListenPort("web"), 0);
  EXPECT_TRUE(TcpListener::listen("127.0.0.1:" + std::to_string(port)).ok());
  // Only the directory standing in the file's place remains, so the failed save left no temporary
  // file.
  EXPECT_EQ(listDir(n.a.dir.path()), std::vector<std::string>{"application.json"});
}

TEST(Manager, RemoveForwardFreesThePortAndRewritesTheFile) {
  Net n;
  n.a.start();
  std::uint16_t tcp = n.a.forward("web", "tcp", n.b, "s");
  std::uint16_t udp = n.a.forward("dns", "udp", n.b, "s");
  EXPECT_EQ(n.a.m->RemoveForward("nope").message(), "forward nope not found");
  ASSERT_FALSE(n.a.m->RemoveForward("web"));
  ASSERT_FALSE(n.a.m->RemoveForward("dns"));
  // After both removals, the file holds an empty configuration rather than being deleted.
  EXPECT_EQ(readAll(n.a.dir.file("application.json")), encodeDiskConfig({}, {}));
  // Both sockets are closed once RemoveForward returns: the ports can be taken again.
  EXPECT_TRUE(TcpListener::listen("127.0.0.1:" + std::to_string(tcp)).ok());
  EXPECT_TRUE(UdpSocket::listen("127.0.0.1:" + std::to_string(udp)).ok());
}

TEST(Manager, CloseTwiceThenAddFailsAndRemoveStillWorks) {
  Net n;
  n.a.start();
  std::uint16_t port = n.a.forward("web", "tcp", n.b, "s");
  EXPECT_FALSE(n.a.m->Close());
  // A second Close also returns no error.
  EXPECT_FALSE(n.a.m->Close());
  EXPECT_FALSE(n.a.node->hasHandler(std::string(kProtocolTCP)));
  EXPECT_FALSE(n.a.node->hasHandler(std::string(kProtocolUDP)));
  EXPECT_TRUE(TcpListener::listen("127.0.0.1:" + std::to_string(port)).ok());
  Error e = n.a.m->AddForward("more", "tcp", "127.0.0.1:" + std::to_string(freeTcpPort()), n.b.id(), "s");
  // After Close, adding fails with this message, while removing below still succeeds and is still
  // saved to disk.
  EXPECT_EQ(e.message(), "use of closed network connection");
  EXPECT_FALSE(n.a.m->RemoveForward("web"));
  EXPECT_TRUE(n.a.m->Forwards().empty());
  EXPECT_EQ(readAll(n.a.dir.file("application.json")), encodeDiskConfig({}, {}));
}

}  // namespace
}  // namespace lk::forward::test
