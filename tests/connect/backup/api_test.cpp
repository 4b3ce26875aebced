// The records and live status, the page interface of backup and the free-space
// search and move.
#include <gtest/gtest.h>

#include "connect/app/api.h"
#include "connect/backup/api.h"
#include "connect/backup/fixture.h"
#include "connect/backup/free_space.h"
#include "connect/backup/link.h"
#include "connect/backup/run.h"
#include "lkp2p/facade.h"

namespace lk::connect {
namespace {

using Json = nlohmann::json;

// bkGet on an unknown id answers idle without adding a status entry. A bkSet on that id still
// leaves its state idle.
TEST(BackupRecords, StatusAndItemJSON) {
  bkResetForTests();
  EXPECT_EQ(json::encode(toJSON(bkGet("never"))), R"({"state":"idle"})");
  bool created = false;
  withBkMu([&](BkTables& t) { created = t.bkStatuses.count("never") > 0; });
  EXPECT_FALSE(created);
  bkSet("never", [](bkStatus& st) { st.Done = 2; });
  EXPECT_EQ(bkGet("never").State, "idle");
  // The aggregate order is state, done, total, bytes, totalB, file, err, skipped, as the JSON keys
  // show.
  bkStatus st{"uploading", 1, 2, 3, 4, "A/x", "bkQuota", 5};
  EXPECT_EQ(json::encode(toJSON(st)),
            R"({"state":"uploading","done":1,"total":2,"bytes":3,"totalB":4,"file":"A/x","err":"bkQuota","skipped":5})");
  // Only p, s and m are encoded; the fourth field, the local path, stays out of the JSON.
  EXPECT_EQ(json::encode(toJSON(bkItem{"A/b", 0, 0, "/x/b"})), R"({"p":"A/b","s":0,"m":0})");

  // Two kicks while the loop is busy: one further pass.
  bkKick();
  bkKick();
  EXPECT_TRUE(bkWake().tryReceive());
  EXPECT_FALSE(bkWake().tryReceive());

  // Carried members survive a round trip through servers.json.
  auto list = decodeServers(R"([{"id":"a","name":"A","base":"http://x","bk":{"key":"k","aiOff":true,"aiFill":true,"paused":true,"folders":["/f"]}}])");
  ASSERT_TRUE(list);
  std::string again = encodeServers(*list);
  EXPECT_NE(again.find("\"aiOff\": true"), std::string::npos);
  EXPECT_NE(again.find("\"aiFill\": true"), std::string::npos);
  EXPECT_NE(again.find("\"paused\": true"), std::string::npos);
  bkResetForTests();
}

class BackupPageApi : public BackupBench {};

TEST_F(BackupPageApi, ViewAndRoutes) {
  EXPECT_EQ(page().api("/api/bk/now", Json{{"id", "x"}}).error().message(), "noServer");
  // A cut body does not decode: no id.
  std::string big = R"({"id":"fakehome","path":")" + std::string(70000, 'a') + "\"}";
  ASSERT_GT(big.size(), kMaxRequestBody);
  lkp2p::UnavailableFacade facade;
  PageDeps deps;
  deps.servers = &servers;
  deps.facade = &facade;
  // Routes /api/bk/ requests of the full handler to the backup page's api.
  deps.hooks.bkAPI = [this](const std::string& path, const json::Value& body) { return page().api(path, body); };
  PageApi handler(std::move(deps));
  PageRequest req{"POST", "/api/bk/add", kLocalHost, true, big};
  EXPECT_EQ(handler.handle(req).body, "{\"error\":\"noServer\"}\n");

  server plain;
  plain.ID = "fakehome";
  plain.Name = "Fake Home";
  plain.Base = home.base();
  servers.add(plain);
  // A server without a bk conf is unlinked and reports the default idle status.
  EXPECT_EQ(json::encode(page().view("fakehome")), R"({"linked":false,"st":{"state":"idle"}})");
  EXPECT_EQ(page().api("/api/bk/what", Json{{"id", "fakehome"}}).error().message(), "badAction");
  EXPECT_EQ(page().api("/api/bk/redo", Json{{"id", "fakehome"}}).error().message(), "badAction");

  // "opt" without a bkConf changes nothing, logs nothing, still wakes and turns "paused" into "idle".
  bkSet("fakehome", [](bkStatus& st) { st.State = "paused"; });
  // Drains any pending wake, so the later tryReceive proves that "opt" itself woke the loop.
  bkWake().tryReceive();
  ASSERT_TRUE(page().api("/api/bk/opt", Json{{"id", "fakehome"}, {"auto", true}}));
  EXPECT_EQ(bkGet("fakehome").State, "idle");
  EXPECT_TRUE(bkWake().tryReceive());
  EXPECT_EQ(log().find("自動備份"), std::string::npos);

  servers.remove("fakehome");
  addLinked({files});
  // "opt" with only cellOK: sets it, logs nothing, "metered" becomes "idle".
  bkSet("fakehome", [](bkStatus& st) { st.State = "metered"; });
  ASSERT_TRUE(page().api("/api/bk/opt", Json{{"id", "fakehome"}, {"cellOK", true}}));
  // Setting cellOK alone leaves Auto off; only the later "auto" call writes the log line.
  EXPECT_TRUE(servers.find("fakehome")->Bk->CellOK);
  EXPECT_FALSE(servers.find("fakehome")->Bk->Auto);
  EXPECT_EQ(bkGet("fakehome").State, "idle");
  EXPECT_EQ(log().find("自動備份"), std::string::npos);
  ASSERT_TRUE(page().api("/api/bk/opt", Json{{"id", "fakehome"}, {"auto", true}}));
  EXPECT_NE(log().find("電腦備份：自動備份打開（Fake Home）"), std::string::npos);

  // "cancel" leaves any state but "linking" alone.
  bkSet("fakehome", [](bkStatus& st) { st.State = "uploading"; });
  EXPECT_EQ(json::encode(*page().api("/api/bk/cancel", Json{{"id", "fakehome"}})), R"({"ok":true})");
  EXPECT_EQ(bkGet("fakehome").State, "uploading");

  // "now" sets the flag and wakes; "del" removes exact matches only.
  ASSERT_TRUE(page().api("/api/bk/now", Json{{"id", "fakehome"}}));
  bool now = false;
  withBkMu([&](BkTables& t) { now = t.bkNowFlags["fakehome"]; });
  EXPECT_TRUE(now);
  // Here the path has a trailing slash and differs from the stored folder, so nothing is removed.
  ASSERT_TRUE(page().api("/api/bk/del", Json{{"id", "fakehome"}, {"path", files + "/"}}));
  EXPECT_EQ(servers.find("fakehome")->Bk->Folders.size(), 1u);
  ASSERT_TRUE(page().api("/api/bk/del", Json{{"id", "fakehome"}, {"path", files}}));
  EXPECT_TRUE(servers.find("fakehome")->Bk->Folders.empty());

  // "pick": cancelled panel answers ok false; a chosen folder is added.
  EXPECT_EQ(json::encode(*page().api("/api/bk/pick", Json{{"id", "fakehome"}})), R"({"ok":false})");
  {
    // picked is written under the fixture's mu, so the pick call can read it without a race.
    std::lock_guard lk(mu);
    picked = files;
  }
  EXPECT_EQ(*page().api("/api/bk/pick", Json{{"id", "fakehome"}}), (Json{{"ok", true}, {"path", files}}));

  // The view: used and limit only after a status call succeeded.
  Json v = page().view("fakehome");
  EXPECT_EQ(v["linked"], true);
  EXPECT_EQ(v["paused"], false);
  EXPECT_FALSE(v.contains("used"));
  EXPECT_FALSE(v.contains("ai"));
  EXPECT_FALSE(v.contains("clean"));
  // A limit of -1 is passed through to the view unchanged.
  withBkMu([](BkTables& t) { t.bkUsage["fakehome"] = {5, -1}; });
  v = page().view("fakehome");
  EXPECT_EQ(v["used"], 5);
  EXPECT_EQ(v["limit"], -1);

  // "ai" off sets the description stop flag.
  ASSERT_TRUE(page().api("/api/bk/ai", Json{{"id", "fakehome"}, {"on", false}}));
  bool aiStop = false;
  withBkMu([&](BkTables& t) { aiStop = t.aiStopFlags["fakehome"]; });
  EXPECT_TRUE(aiStop);
}

TEST_F(BackupPageApi, Suggestions) {
  ASSERT_FALSE(mkdirAll(tmp.path() + "/Desktop"));
  ASSERT_FALSE(mkdirAll(tmp.path() + "/Bilder"));
  ASSERT_FALSE(mkdirAll(tmp.path() + "/.config"));
  test::writeAll(tmp.path() + "/.config/user-dirs.dirs",
                 "# xdg\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  ::unsetenv("XDG_CONFIG_HOME");
  Json s = page().suggest();
  EXPECT_EQ(s, (Json{{{"path", tmp.path() + "/Desktop"}, {"key", "desktop"}},
                     {{"path", tmp.path() + "/Bilder"}, {"key", "pictures"}}}));
}

class FreeSpace : public BackupBench {
 protected:
  void SetUp() override {
    BackupBench::SetUp();
    // The cut-off is computed from this fake clock's wall time, so the mtimes below are set
    // against the same now.
    pageClock = &clock;  // the cut-off follows this clock's wall time
  }
  std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  }
  FakeClock clock;
  Json job() { return page().view("fakehome")["clean"]; }
  bool idle() {
    Json j = job();
    return j.is_object() && j["busy"] == false;
  }
};

TEST_F(FreeSpace, SearchAndMove) {
  addLinked({files});
  // Only some day counts are accepted: 100, 0 and 30 are refused, while 365, 90 and 730 pass. An
  // unlinked id answers notLinked.
  EXPECT_EQ(page().cleanScan("fakehome", 100).message(), "badAction");
  EXPECT_EQ(page().cleanScan("fakehome", 0).message(), "badAction");
  EXPECT_EQ(page().cleanScan("nobody", 365).message(), "notLinked");
  EXPECT_EQ(page().api("/api/bk/cleanscan", Json{{"id", "fakehome"}, {"days", 30}}).error().message(), "badAction");

  // Only files strictly older than cut count. atCut, at exactly cut, stays out, while second, at
  // cut - 1, is in.
  const std::int64_t cut = cutoffBefore(now(), 365);
  std::string old1 = makeFile("old1.JPG", 100, cut - 1000);
  std::string old2 = makeFile("sub/old2.mov", 200, cut - 2000);
  std::string atCut = makeFile("atcut.jpg", 10, cut);
  std::string second = makeFile("second.jpg", 10, cut - 1);
  std::string notHeld = makeFile("notheld.heic", 10, cut - 3000);
  std::string bad = makeFile("bad.png", 10, cut - 3000);
  makeFile("doc.txt", 10, cut - 5000);
  // doc.txt is neither photo nor video, and x.jpg/inner sits in a folder named x.jpg, so neither
  // is ever a candidate.
  makeFile("x.jpg/inner", 10, cut - 5000);
  std::string changed = makeFile("changes.jpg", 10, cut - 4000);
  // The server holds everything but notheld.heic, and lists bad.png as bad.
  withBkMu([](BkTables& t) { t.bkNowFlags["fakehome"] = true; });
  // One backup pass stores all nine files. notheld.heic is then rewritten at 11 bytes so the
  // stored copy no longer matches, and bad.png is listed as bad.
  loop().runAll();
  ASSERT_EQ(home.bkState()["files"].size(), 9u);
  makeFile("notheld.heic", 11, cut - 3000);
  home.bk({{"bad", {"files/bad.png"}}});

  ASSERT_FALSE(page().api("/api/bk/cleanscan", Json{{"id", "fakehome"}, {"days", 365}}).error());
  ASSERT_TRUE(eventually([&] { return idle(); }));
  Json j = job();
  // Left out: atCut (not older), notheld (changed since the backup) and bad.png (listed bad).
  // 100+200+10+10 gives 320 bytes, which the log rounds to 0 KB.
  EXPECT_EQ(j["n"], 4);  // old1, old2, second, changes
  EXPECT_EQ(j["bytes"], 320);
  EXPECT_EQ(j["days"], 365);
  EXPECT_EQ(j["folders"], (Json{{"files", 4}}));
  // The sample is newest first: mtimes cut-1, cut-1000, cut-2000, cut-4000.
  EXPECT_EQ(j["sample"], (Json{"second.jpg", "old1.JPG", "old2.mov", "changes.jpg"}));
  EXPECT_EQ(servers.find("fakehome")->Bk->Keep, 365);
  EXPECT_NE(log().find("釋放空間：Fake Home 找到 4 個比 365 天舊、已備份的照片影片（0 KB）"), std::string::npos);

  // A file changed after the search stays; the rest go to the Trash.
  makeFile("changes.jpg", 10, cut - 3999);
  ASSERT_FALSE(page().cleanDo("fakehome"));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  j = job();
  EXPECT_EQ(j["moved"], 3);
  EXPECT_EQ(j["err"], "some");
  EXPECT_EQ(j["n"], 0);
  EXPECT_TRUE(test::readAll(old1).empty());
  EXPECT_EQ(test::readAll(tmp.file("trash-old1.JPG")).size(), 100u);
  EXPECT_EQ(test::readAll(changed).size(), 10u);
  EXPECT_EQ(test::readAll(atCut).size(), 10u);
  EXPECT_EQ(test::readAll(bad).size(), 10u);
  EXPECT_EQ(test::readAll(notHeld).size(), 11u);
  EXPECT_NE(log().find("釋放空間：移到垃圾桶 3 個（0 KB），沒移 1 個"), std::string::npos);
  // After the move there is no pending list, so a second cleanDo is refused.
  EXPECT_EQ(page().cleanDo("fakehome").message(), "badAction");
  ASSERT_TRUE(page().api("/api/bk/cleanclose", Json{{"id", "fakehome"}}));
  EXPECT_FALSE(page().view("fakehome").contains("clean"));

  // A failed check sets the word; a busy job is left alone.
  home.script("/rapi/pcbk/check", test::FakeReply(403, R"({"error":"E:pcbkKey:x"})").uses(1));
  ASSERT_FALSE(page().cleanScan("fakehome", 90));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(job()["err"], "pcbkKey");
  // The 300 ms delay keeps the 730-day scan busy. The 90-day scan meanwhile returns no error but
  // changes nothing, so days stays 730.
  home.script("/rapi/pcbk/check", test::FakeReply(200, R"({"need":[]})").delay(300).uses(1));
  ASSERT_FALSE(page().cleanScan("fakehome", 730));
  EXPECT_FALSE(page().cleanScan("fakehome", 90));
  EXPECT_EQ(job()["days"], 730);
  ASSERT_TRUE(eventually([&] { return idle(); }));
}

TEST(FreeSpaceKinds, Endings) {
  struct {
    const char* p;
    bool photo, video;
  } cases[] = {{"A/x.JPG", true, false},   {"A/y.mov", false, true}, {"A/noext", false, false},
               {"A/x.jpg/z", false, false}, {"A/a.tar.mov", false, true}, {"A/.jpg", true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isPhoto(c.p), c.photo) << c.p;
    EXPECT_EQ(isVideo(c.p), c.video) << c.p;
  }
}

}  // namespace
}  // namespace lk::connect
