// The local request handler in process: the gate, the answer format and the
// routes that need no peer node, and joining a LAN server.
#include "connect/app/api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "connect/common/log.h"
#include "connect/common/servers.h"
#include "connect/link/join.h"
#include "connect/shared/app_doubles.h"
#include "lkp2p/facade.h"
#include "shell/headless_shell.h"
#include "shell/shell.h"
#include "support/fakehome.h"
#include "support/memory.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using test::readAll;

// Fixture wiring a PageApi to a test bench whose peer facade can never start, so only routes that
// need no peer node give real answers. Members are initialised in declaration order: facade_ must
// exist before bench_ takes it, and bench_ before page_ is made from it.
class PageApiTest : public ::testing::Test {
 protected:
  // Host defaults to kLocalHost, so only the gate tests pass another one; the answer comes
  // straight from PageApi::handle with nothing added.
  PageAnswer call(std::string method, std::string target, bool marker, std::string body = "",
                  std::string host = kLocalHost) {
    PageRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = std::move(host);
    r.marker = marker;
    r.body = std::move(body);
    return page_.handle(r);
  }
  // Checks that the answer is typed as JSON and ends in a newline, then parses it. On a parse
  // failure it records the body and returns an empty Value, so the test goes on and reports its
  // own failures.
  json::Value jsonOf(const PageAnswer& a) {
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body.back(), '\n');
    auto v = json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : json::Value();
  }
  std::string logText() { return bench_.logText(); }
  test::TempDir& dir() { return bench_.dir; }

  // Kept in the fixture as well as the bench so a test can call Start on the same facade the page
  // reads its state from.
  std::shared_ptr<lkp2p::UnavailableFacade> facade_ = std::make_shared<lkp2p::UnavailableFacade>();
  test::AppBench bench_{facade_};
  PageApi page_ = bench_.makePage();
};

// Every case checks the status, and 403 and 404 answers must also carry these exact bodies. Going
// by the table, a marker-free GET is allowed only with the exact local host, and only for the
// page, its script, list and linkqr. Quit and remove refuse GET, and POST needs the marker. A
// target is judged after decoding, so "/api%2Flist" passes while "%zz" gives 400. An absolute-form
// target counts by its path.
TEST_F(PageApiTest, GateMatrix) {
  struct Case {
    const char* method;
    const char* target;
    bool marker;
    const char* host;
    int status;
  } cases[] = {
      {"GET", "/api/list", true, "localhost:8890", 403},
      {"GET", "/api/list", false, "127.0.0.1:8891", 403},
      {"GET", "/api/list", false, "", 403},
      {"POST", "/api/list", false, kLocalHost, 403},
      {"GET", "/api/list", false, kLocalHost, 200},
      {"GET", "/api/list?x=1", false, kLocalHost, 200},
      {"GET", "/api/linkqr", false, kLocalHost, 200},
      {"GET", "/qrcode.js", false, kLocalHost, 200},
      {"GET", "/", false, kLocalHost, 200},
      {"GET", "/api/quit", false, kLocalHost, 403},
      {"GET", "/api/remove", false, kLocalHost, 403},
      {"OPTIONS", "/api/list", false, kLocalHost, 403},
      {"POST", "/api/nothing", true, kLocalHost, 404},
      {"POST", "/api/abcdefghijklmno", true, kLocalHost, 404},   // 19 characters
      {"POST", "/api/bk/now", true, kLocalHost, 404},            // no backup module here
      {"POST", "/api/update", true, kLocalHost, 404},
      {"GET", "/api%2Flist", false, kLocalHost, 200},           // the decoded path counts
      {"GET", "/api/%zz", true, kLocalHost, 400},
      {"GET", "http://127.0.0.1:8890/api/list", false, kLocalHost, 200},
  };
  for (const auto& c : cases) {
    PageAnswer a = call(c.method, c.target, c.marker, "", c.host);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "forbidden\n");
    } else if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
}

TEST_F(PageApiTest, PageAndScriptTypes) {
  PageAnswer page = call("GET", "/", false);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/qrcode.js"), std::string::npos);
  PageAnswer js = call("GET", "/qrcode.js", false);
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  EXPECT_NE(js.body.find("qrcode"), std::string::npos);
}

// lkGoRequest packs status, content type and body into one string, separated by newlines, and
// splitAnswer reads it back.
TEST_F(PageApiTest, InProcessAnswerBufferAndRootLogLine) {
  shell::Answer a = shell::splitAnswer(page_.lkGoRequest("POST", "/api/zzz", true, ""));
  // rfind with position 0 tests for a prefix: the flat buffer starts with "404", then the
  // plain-text type.
  EXPECT_EQ(page_.lkGoRequest("POST", "/api/zzz", true, "").rfind("404\ntext/plain; charset=utf-8\n", 0), 0u);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(logText(), "");  // only "/" is logged

  // A query string on "/" still counts as the root page, so it writes the load line that the 404
  // above did not.
  std::string page = page_.lkGoRequest("GET", "/?x", false, "");
  EXPECT_EQ(page.rfind("200\ntext/html; charset=utf-8\n<!doctype html>", 0), 0u);
  EXPECT_NE(logText().find(" 視窗載入管理頁（200）\n"), std::string::npos);
}

TEST_F(PageApiTest, ListWithoutServersAndWithStubFacade) {
  // Start fails on the unavailable facade, so the list reports state "error" with a non-empty
  // message instead of a peer phase.
  ASSERT_FALSE(facade_->Start(dir().file("p2p")).ok());
  json::Value v = jsonOf(call("GET", "/api/list", false));
  EXPECT_TRUE(v["servers"].is_array());
  EXPECT_TRUE(v["servers"].empty());
  EXPECT_EQ(v["state"]["state"], "error");
  EXPECT_FALSE(v["state"]["error"].get<std::string>().empty());
  EXPECT_EQ(v["bkPick"], false);
  EXPECT_EQ(v["version"], "2026.11.09-370");

  // Without a node there is no link QR.
  json::Value qr = jsonOf(call("GET", "/api/linkqr", false));
  EXPECT_EQ(qr["qr"], "");
  EXPECT_TRUE(qr["name"].is_string());
}

// Removing an id that is not stored still answers ok and writes the stored list to disk again.
// Unlinking the file first makes its return the proof of that write.
TEST_F(PageApiTest, RemoveUnknownIdStillRewritesFile) {
  server s;
  s.ID = "keep";
  s.Name = "Keep";
  s.Base = "http://10.1.1.1/";
  bench_.servers.add(s);
  ::unlink(dir().file("servers.json").c_str());
  json::Value v = jsonOf(call("POST", "/api/remove", true, R"({"id":"nope"})"));
  EXPECT_EQ(v, json::parse(R"({"ok":true})").value());
  EXPECT_NE(readAll(dir().file("servers.json")).find("\"keep\""), std::string::npos);

  jsonOf(call("POST", "/api/remove", true, R"({"id":"keep"})"));
  // Once the last record is removed, the file holds an empty JSON array rather than being deleted.
  EXPECT_EQ(readAll(dir().file("servers.json")), "[]");
  json::Value list = jsonOf(call("GET", "/api/list", false));
  EXPECT_TRUE(list["servers"].empty());
}

TEST_F(PageApiTest, ShowOnlyPageAddresses) {
  struct Case {
    const char* body;
    const char* shown;
  } cases[] = {
      {R"({"url":"lkconnect://app/#link=x"})", "lkconnect://app/#link=x"},
      {R"({"url":"https://example.org/"})", "lkconnect://app/"},
      {R"({"url":"lkconnect://app/#a"})", "lkconnect://app/#a"},
      {"not json", "lkconnect://app/"},
  };
  for (const auto& c : cases) {
    jsonOf(call("POST", "/api/show", true, c.body));
    ASSERT_FALSE(bench_.shown.all().empty());
    EXPECT_EQ(bench_.shown.all().back(), c.shown) << c.body;
  }
  EXPECT_EQ(bench_.shown.all().size(), 4u);
}

// Resident memory of this process in KiB.
long residentKiB() { return static_cast<long>(lk::test::memoryUse().resident >> 10); }

TEST_F(PageApiTest, ShowingManyPagesKeepsMemoryFlat) {
  auto shell = std::make_shared<shell::HeadlessShell>();
  PageApi page = bench_.makePage([&](PageDeps& d) { d.showPanel = [shell](const std::string& u) { shell->lkShowWindow(u); }; });
  // The headless shell reports each showing on standard error; keep 60 MB of
  // it out of the test's output.
  int saved = ::dup(STDERR_FILENO);
  // stderr is pointed at /dev/null for the loop and put back from the saved copy afterwards, even
  // if the loop fails.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ::dup2(devnull, STDERR_FILENO);
  // About 60 KiB per request, so a thousand showings would add roughly 60 MB if each URL were
  // kept.
  const std::string body = R"({"url":"lkconnect://app/#)" + std::string(60 * 1024, 'a') + "\"}";
  PageRequest req{"POST", "/api/show", kLocalHost, true, body};
  // One request is handled before the baseline so that first-use allocations are not counted as
  // growth.
  jsonOf(page.handle(req));
  const long before = residentKiB();
  for (int i = 0; i < 1000; ++i) page.handle(req);
  const long after = residentKiB();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(devnull);
  EXPECT_EQ(shell->shownCount(), 1001);
  // The allowed growth is 16 MiB, well under the 60 MB that keeping every URL would cost.
  EXPECT_LT(after - before, 16 * 1024) << "KiB before " << before << ", after " << after;  // keeping all is 60 MB
}

TEST_F(PageApiTest, JoinErrorWords) {
  struct Case {
    const char* body;
    const char* word;
  } cases[] = {
      {"not json", "badLink"},
      {R"({"link":"no link here"})", "badLink"},
      {R"({"link":5})", "badLink"},
      {R"({"link":"larkspan://link?c=a&k=b&n=c"})", "needInvite"},
      {R"({"link":"larkspan://invite?u=http://127.0.0.1:1/"})", "needInvite"},
      {R"({"link":"larkspan://invite?i=abc"})", "needInvite"},
      {R"({"link":"larkspan://invite?#=ht"})", "needInvite"},
      {R"({"link":"larkspan://invite?i=abc&u=http://127.0.0.1:1/"})", "notHome"},
      {R"({"link":"larkspan://invite?i=abc&u=http://[::1]:1/"})", "notHome"},
      {R"({"link":"larkspan://invite?i=a|b&u=http://127.0.0.1:1/"})", "notHome"},
      {R"({"link":"larkspan://invite?i=a%zz&u=http://127.0.0.1:1/"})", "needInvite"},
      {R"({"link":"larkspan://invite?i=abc&u=http://127.0.0.1:1/&tc=eyJ4IjoxfQ"})", "p2pNoReply"},
  };
  for (const auto& c : cases) {
    json::Value v = jsonOf(call("POST", "/api/join", true, c.body));
    EXPECT_EQ(v, json::parse(std::string(R"({"error":")") + c.word + "\"}").value()) << c.body;
  }
  // No failed join leaves a record behind.
  EXPECT_TRUE(bench_.servers.list().empty());
  json::Value open = jsonOf(call("POST", "/api/open", true, R"({"id":"none"})"));
  EXPECT_EQ(open["error"], "noServer");
}

// The invite is wrapped in other words and must still be found. Its i value "INV%2B1" is decoded
// to "INV+1" in the returned page URL.
TEST_F(PageApiTest, JoinLanInviteAgainstHomeServer) {
  test::FakeHome home;
  ASSERT_TRUE(home.started().ok()) << home.started().message();
  const std::string invite = "larkspan://invite?i=INV%2B1&u=" + home.base() + "/&id=srv-1";
  json::Value v = jsonOf(call("POST", "/api/join", true,
                              json::encode(json::Value{{"link", "Join: " + invite + " (expires soon)"}})));
  ASSERT_TRUE(v.contains("url")) << v.dump();
  std::string url = v["url"];
  EXPECT_EQ(url.rfind(home.base() + "/#i=INV+1&dn=", 0), 0u) << url;

  // The record is keyed by the invite's id, named from the home's hello and stored with the
  // trailing-slash base and no code.
  auto rec = bench_.servers.find("srv-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "Fake Home");
  EXPECT_EQ(rec->Base, home.base() + "/");
  EXPECT_TRUE(rec->Code.empty());
  EXPECT_NE(logText().find(" 加入 Fake Home\n"), std::string::npos);
  // Joining opens exactly one URL: the one returned to the page.
  EXPECT_EQ(bench_.opened.all(), std::vector<std::string>{url});

  // Opening it goes to the LAN address as stored.
  json::Value opened = jsonOf(call("POST", "/api/open", true, R"({"id":"srv-1"})"));
  EXPECT_EQ(opened["url"], home.base() + "/");

  // An invite without an ID keys the record by its address; a hello without a
  // name keeps the address as the name.
  home.setHello({{"name", nullptr}});
  // This invite has no id and no trailing slash on its address.
  v = jsonOf(call("POST", "/api/join", true,
                  json::encode(json::Value{{"link", "larkspan://invite?i=x&u=" + home.base()}})));
  ASSERT_TRUE(v.contains("url")) << v.dump();
  auto byAddr = bench_.servers.find(home.base());
  ASSERT_TRUE(byAddr);
  EXPECT_TRUE(byAddr->addressOnly());
  EXPECT_EQ(byAddr->Name, home.base().substr(7));
  // The address-keyed record sits beside srv-1 rather than replacing it.
  EXPECT_EQ(bench_.servers.list().size(), 2u);

  struct stat st{};
  ASSERT_EQ(::stat(dir().file("servers.json").c_str(), &st), 0);
  // servers.json must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lk::connect
