// Linking, runs and chunked uploads against the fake home server, with the
// desktop doubles of fixture.h.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "connect/backup/api.h"
#include "connect/backup/fixture.h"
#include "connect/backup/link.h"
#include "connect/backup/run.h"
#include "connect/backup/scan.h"
#include "connect/backup/upload.h"
#include "connect/link/homecall.h"

namespace lk::connect {
namespace {

using Json = nlohmann::json;

std::string sha256File(const std::string& path) {
  std::string data = test::readAll(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A clock whose waits pass at once and move its time forward by the wait.
class JumpingClock : public Clock {
 public:
  MonoTime now() const override { return MonoTime(Duration(ns_.load())); }
  WallTime wallNow() const override { return realClock().wallNow(); }
  bool sleep(const Context*, Duration d) override {
    ns_ += d.count();
    return true;
  }

 private:
  std::atomic<Duration::rep> ns_{0};
};

class BackupRun : public BackupBench {
 protected:
  void runNow() {
    withBkMu([](BkTables& t) { t.bkNowFlags["fakehome"] = true; });
    loop().runAll();
  }
  std::vector<test::FakeRequest> ups() { return home.requests("/rapi/pcbk/up"); }
  bkConf conf() { return *servers.find("fakehome")->Bk; }
};

TEST_F(BackupRun, LinkRelinkAndUnlink) {
  server s;
  s.ID = "fakehome";
  s.Name = "Fake Home";
  s.Base = home.base();
  servers.add(s);
  EXPECT_EQ(page().link("nobody").message(), "noServer");

  // First link: the page opens with the token and the escaped name; the key
  // comes once the token is confirmed; nothing is revoked.
  ASSERT_FALSE(page().link("fakehome"));
  EXPECT_EQ(bkGet("fakehome").State, "linking");
  ASSERT_EQ(opened.size(), 1u);
  const std::string prefix = home.base() + "/#pc=";
  ASSERT_EQ(opened[0].rfind(prefix, 0), 0u) << opened[0];
  std::string token = opened[0].substr(prefix.size(), 32);
  EXPECT_EQ(opened[0].substr(prefix.size() + 32), "&pn=Anna%27s%20Mac");
  ASSERT_TRUE(eventually([&] { return home.bkState()["nonces"].size() >= 2; }));
  EXPECT_EQ(home.bkState()["nonces"][0], token);
  home.bk({{"confirm", token}, {"key", "first"}, {"dir", "Anna/PC"}, {"account", "anna"}});
  ASSERT_TRUE(eventually([&] { return log().find("已連結") != std::string::npos; }));
  EXPECT_EQ(bkGet("fakehome").State, "idle");
  EXPECT_EQ(conf().Key, "first");
  EXPECT_EQ(conf().Account, "anna");
  EXPECT_NE(log().find("電腦備份：已連結 Fake Home（Anna/PC）"), std::string::npos);
  EXPECT_TRUE(home.requests("/rapi/pcbk/off").empty());

  // Folders and options survive a link to another account; the old key is revoked once.
  ASSERT_FALSE(page().addFolder("fakehome", files));
  servers.update("fakehome", [](server& r) { r.Bk->Auto = true; });
  opened.clear();
  ASSERT_FALSE(page().link("fakehome"));
  token = opened.at(0).substr(prefix.size(), 32);
  home.bk({{"confirm", token}, {"key", "second"}, {"dir", "Bob/PC"}, {"account", "bob"}});
  ASSERT_TRUE(eventually([&] { return log().find("已連結 Fake Home（Bob/PC）") != std::string::npos; }));
  EXPECT_EQ(conf().Folders, std::vector<std::string>{files});
  EXPECT_TRUE(conf().Auto);
  ASSERT_TRUE(eventually([&] { return home.requests("/rapi/pcbk/off").size() == 1; }));
  EXPECT_EQ(home.requests("/rapi/pcbk/off")[0].header("X-LK-PcBk"), "first");

  // Unlink: the key is revoked and the settings go.
  page().off("fakehome");
  EXPECT_FALSE(servers.find("fakehome")->Bk.has_value());
  EXPECT_EQ(home.bkState()["revoked"], Json({"first", "second"}));
  EXPECT_NE(log().find("電腦備份：停止（Fake Home）"), std::string::npos);
  // Unlinking again does nothing and logs nothing.
  std::string before = log();
  page().off("fakehome");
  EXPECT_EQ(log(), before);
}

TEST_F(BackupRun, ClaimEndsOnCancelEmptyKeyAndDeadline) {
  server s;
  s.ID = "fakehome";
  s.Name = "Fake Home";
  s.Base = home.base();
  servers.add(s);

  // wait false with an empty key keeps polling; a cancel ends the poller.
  home.bk({{"claimEmpty", true}});
  ASSERT_FALSE(page().link("fakehome"));
  ASSERT_TRUE(eventually([&] { return home.bkState()["nonces"].size() >= 3; }));
  EXPECT_FALSE(servers.find("fakehome")->Bk.has_value());
  ASSERT_TRUE(page().api("/api/bk/cancel", Json{{"id", "fakehome"}}));
  EXPECT_EQ(bkGet("fakehome").State, "idle");
  page().stop();
  auto n = home.bkState()["nonces"].size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(home.bkState()["nonces"].size(), n);

  // Ten minutes without a confirmation: "idle" again.
  JumpingClock fake;
  BackupPageDeps d = pageDeps();
  d.clock = &fake;
  BackupPage jumping(std::move(d));
  home.bk({{"claimEmpty", false}});
  ASSERT_FALSE(jumping.link("fakehome"));
  ASSERT_TRUE(eventually([&] { return bkGet("fakehome").State == "idle"; }, std::chrono::seconds(30)));
  EXPECT_FALSE(servers.find("fakehome")->Bk.has_value());
}

TEST_F(BackupRun, FoldersOverlapAndLink) {
  addLinked({});
  std::string pics = files + "/Pictures";
  ASSERT_FALSE(mkdirAll(pics + "/2024"));
  ASSERT_FALSE(mkdirAll(files + "/Pic"));
  ASSERT_FALSE(page().addFolder("fakehome", pics));
  struct {
    std::string path;
    std::string err;
  } cases[] = {{pics + "/", "overlap"},         {pics + "//./", "overlap"}, {files, "overlap"},
               {pics + "/2024", "overlap"},     {files + "/Pic", ""},       {"relative/dir", "noFolder"},
               {files + "/missing", "noFolder"}, {"/", "overlap"}};
  for (const auto& c : cases) EXPECT_EQ(page().addFolder("fakehome", c.path).message(), c.err) << c.path;
  EXPECT_EQ(conf().Folders, (std::vector<std::string>{pics, files + "/Pic"}));
  EXPECT_TRUE(foldersOverlap("/", "/home"));
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");

  // A rejected key keeps the folders but refuses changes.
  servers.update("fakehome", [](server& r) { r.Bk->Key.clear(); });
  ASSERT_FALSE(mkdirAll(files + "/Other"));
  EXPECT_EQ(page().addFolder("fakehome", files + "/Other").message(), "notLinked");
  EXPECT_EQ(conf().Folders.size(), 2u);
}

TEST_F(BackupRun, UploadsByteExactThenNothingThenOnlyTheChange) {
  std::vector<std::pair<std::string, std::size_t>> made = {
      {"empty", 0}, {"one.jpg", 1000}, {"sub/exact.bin", 8388608}, {"sub/over.bin", 8388609},
      {"na\xcc\x88me blank+&.txt", 10}};
  std::int64_t t = 1700000000;
  for (auto& [rel, n] : made) makeFile(rel, n, t++);
  addLinked({files});
  runNow();

  bkStatus st = bkGet("fakehome");
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.Skipped, 0);
  Json stored = home.bkState()["files"];
  ASSERT_EQ(stored.size(), made.size()) << stored.dump();
  for (auto& [rel, n] : made) {
    std::string p = "files/" + nfc(rel);
    ASSERT_TRUE(stored.contains(p)) << p;
    EXPECT_EQ(stored[p]["sha256"], sha256File(files + "/" + rel)) << p;
    EXPECT_EQ(stored[p]["uploads"], 1);
  }
  // Chunk counts: 0 and 8 MiB bytes are one chunk, 8 MiB + 1 two.
  std::map<std::string, int> chunks;
  for (const auto& r : ups()) {
    auto q = r.target.substr(r.target.find('?') + 1);
    std::string p = q.substr(q.find("&p=") + 3);
    chunks[p.substr(0, p.find('&'))]++;
  }
  EXPECT_EQ(chunks["files%2Fempty"], 1);
  EXPECT_EQ(chunks["files%2Fsub%2Fexact.bin"], 1);
  EXPECT_EQ(chunks["files%2Fsub%2Fover.bin"], 2);
  EXPECT_EQ(chunks["files%2Fn%C3%A4me+blank%2B%26.txt"], 1);
  for (const auto& r : ups()) EXPECT_EQ(r.header("X-LK-PcBk"), "k1");
  EXPECT_EQ(conf().LastN, 5);
  EXPECT_GT(conf().Last, 0);
  EXPECT_EQ(countOf(log(), "要傳 5 個檔案"), 1);
  EXPECT_EQ(countOf(log(), "完成，傳了 5 個"), 1);
  EXPECT_EQ(awakeHolds.load(), 1);
  EXPECT_EQ(awakeReleases.load(), 1);

  // A second run needs nothing: "uploading" with total 0, no log, no hold.
  std::size_t upsBefore = ups().size();
  runNow();
  EXPECT_EQ(ups().size(), upsBefore);
  EXPECT_EQ(countOf(log(), "要傳"), 1);
  EXPECT_EQ(awakeHolds.load(), 1);
  EXPECT_EQ(bkGet("fakehome").State, "idle");

  // A changed file is sent again, alone.
  makeFile("one.jpg", 1001, 1800000000);
  runNow();
  EXPECT_EQ(ups().size(), upsBefore + 1);
  EXPECT_EQ(home.bkState()["files"]["files/one.jpg"]["sha256"], sha256File(files + "/one.jpg"));
}

TEST_F(BackupRun, BatchesOf2000WithOutOfRangeIndexes) {
  for (int i = 0; i < 4500; ++i) makeFile("many/" + std::to_string(i), 1, 1600000000 + i);
  addLinked({files});
  home.bk({{"extraNeed", true}});
  runNow();
  auto checks = home.requests("/rapi/pcbk/check");
  ASSERT_EQ(checks.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& c : checks) sizes.push_back(Json::parse(c.body)["items"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
  // Newest first across the batches.
  EXPECT_EQ(Json::parse(checks[0].body)["items"][0]["p"], "files/many/4499");
  EXPECT_EQ(home.bkState()["files"].size(), 4500u);
  EXPECT_EQ(bkGet("fakehome").State, "idle");
}

TEST_F(BackupRun, OddCheckAnswers) {
  for (int i = 0; i < 3; ++i) makeFile("f" + std::to_string(i), 5, 1600000000 + i);
  addLinked({files});
  // Out of range and repeated indexes: only file 0 (the newest), once.
  home.script("/rapi/pcbk/check", test::FakeReply(200, R"({"need":[-1,3,99999,0,0]})").uses(1));
  runNow();
  EXPECT_EQ(home.bkState()["files"].size(), 1u);
  EXPECT_TRUE(home.bkState()["files"].contains("files/f2"));
  EXPECT_EQ(home.requests("/rapi/pcbk/up").size(), 1u);

  struct {
    std::string body;
    int status;
    std::string state, err;
  } cases[] = {{R"({"need":"all"})", 200, "error", ""},
               {"<html>oops</html>", 500, "error", "http500"},
               {R"({"error":"E:tierReadOnly:x"})", 403, "readonly", "tierReadOnly"},
               {R"({"error":"E:pcbkKey:x"})", 403, "unlinked", "pcbkKey"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    home.script("/rapi/pcbk/check", test::FakeReply(c.status, c.body).uses(1));
    runNow();
    bkStatus st = bkGet("fakehome");
    EXPECT_EQ(st.State, c.state);
    if (!c.err.empty()) {
      EXPECT_EQ(st.Err, c.err);
    }
  }
  // "pcbkKey" cleared the key only.
  EXPECT_TRUE(conf().Key.empty());
  EXPECT_EQ(conf().Folders, std::vector<std::string>{files});
  json::Value view = page().view("fakehome");
  EXPECT_EQ(view["linked"], false);
  EXPECT_EQ(view["st"]["state"], "unlinked");
}

TEST_F(BackupRun, ChunkRetriesAndFileFailures) {
  makeFile("gap.bin", 100, 1600000003);
  makeFile("html.bin", 100, 1600000002);
  makeFile("closed.bin", 100, 1600000001);
  makeFile("fine.bin", 100, 1600000000);
  addLinked({files});
  home.bk({{"fail", {{{"p", "files/gap.bin"}, {"idx", 0}, {"word", "uploadGap"}, {"times", 2}},
                     {{"p", "files/html.bin"}, {"idx", 0}, {"html", true}},
                     {{"p", "files/closed.bin"}, {"idx", 0}, {"close", true}}}}});
  runNow();
  Json stored = home.bkState()["files"];
  EXPECT_TRUE(stored.contains("files/gap.bin"));
  EXPECT_TRUE(stored.contains("files/closed.bin"));  // one dropped connection, then taken
  EXPECT_TRUE(stored.contains("files/fine.bin"));
  EXPECT_FALSE(stored.contains("files/html.bin"));
  bkStatus st = bkGet("fakehome");
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.Skipped, 1);
  EXPECT_NE(log().find("電腦備份：files/html.bin 沒傳成（http500）"), std::string::npos);
  auto w = waits();
  EXPECT_EQ(std::count(w.begin(), w.end(), 2), 2);  // gap (then 5), closed
  EXPECT_EQ(std::count(w.begin(), w.end(), 5), 1);
}

TEST_F(BackupRun, FatalWordsEndTheRun) {
  for (int i = 0; i < 6; ++i) makeFile("q" + std::to_string(i), 10, 1600000000 + i);
  addLinked({files});
  home.bk({{"fail", {{{"p", "files/q3"}, {"idx", 0}, {"word", "bkQuota"}}}}});
  runNow();
  bkStatus st = bkGet("fakehome");
  EXPECT_EQ(st.State, "quota");
  EXPECT_EQ(st.Err, "bkQuota");
  EXPECT_TRUE(st.File.empty());
  EXPECT_GE(st.Done, 2);  // the files before it and those the other workers held
  EXPECT_EQ(st.Bytes, st.Done * 10);
  EXPECT_LT(home.bkState()["files"].size(), 6u);
  EXPECT_NE(log().find("電腦備份：Fake Home 停下來（bkQuota）"), std::string::npos);
  EXPECT_EQ(conf().Last, 0);

  // Three "offline" answers in a row end the run as "offline".
  home.reset();
  home.bk({{"keys", {"k1"}}, {"fail", {{{"p", "files/q5"}, {"idx", 0}, {"close", true}, {"times", 3}}}}});
  runNow();
  EXPECT_EQ(bkGet("fakehome").State, "offline");
  auto w = waits();
  EXPECT_EQ(std::vector<std::int64_t>(w.end() - 3, w.end()), (std::vector<std::int64_t>{2, 5, 8}));
}

TEST_F(BackupRun, MeteredRuleEvery20Files) {
  for (int i = 0; i < 45; ++i) makeFile("m" + std::to_string(i), 1, 1600000000 + i);
  addLinked({files});
  // Not metered at the start, metered from the first check during the upload.
  std::atomic<int> asks{0};
  auto rule = [this](std::function<bool()> f) {
    std::lock_guard lk(mu);
    meteredRule = std::move(f);
  };
  rule([&] { return ++asks > 1; });
  runNow();
  EXPECT_EQ(bkGet("fakehome").State, "metered");
  EXPECT_EQ(home.bkState()["files"].size(), 20u);
  EXPECT_NE(log().find("電腦備份：換成手機熱點，先停"), std::string::npos);

  // With cellOK the run goes on and asks again before the 41st file.
  servers.update("fakehome", [](server& r) { r.Bk->CellOK = true; });
  home.reset();
  home.bk({{"keys", {"k1"}}});
  asks = 0;
  rule([&] {
    ++asks;
    return true;
  });
  runNow();
  EXPECT_EQ(bkGet("fakehome").State, "idle");
  EXPECT_EQ(home.bkState()["files"].size(), 45u);
  EXPECT_EQ(asks.load(), 3);  // start, before the 21st, before the 41st
  rule({});
}

TEST_F(BackupRun, PausedNowAndUnlinkDuringARun) {
  for (int i = 0; i < 15; ++i) makeFile("u" + std::to_string(i), 10, 1600000000 + i);
  addLinked({files}, /*autoOn=*/false);
  loop().runAll();
  EXPECT_EQ(bkGet("fakehome").State, "paused");
  EXPECT_TRUE(home.requests("/rapi/pcbk/status").empty());

  home.bk({{"chunkDelayMs", 400}});
  std::thread run([&] { runNow(); });
  ASSERT_TRUE(eventually([&] { return bkGet("fakehome").State == "uploading" && bkGet("fakehome").Done >= 1; }));
  page().off("fakehome");
  run.join();
  EXPECT_EQ(bkGet("fakehome").State, "idle");
  EXPECT_LT(home.bkState()["files"].size(), 15u);
  EXPECT_FALSE(servers.find("fakehome")->Bk.has_value());

  // Removing the server during a run stops it the same way: nothing more is
  // sent (no call without the key) and nothing is stored for it.
  home.reset();
  servers.remove("fakehome");
  addLinked({files});
  home.bk({{"chunkDelayMs", 400}});
  std::thread run2([&] { runNow(); });
  ASSERT_TRUE(eventually([&] { return bkGet("fakehome").State == "uploading" && bkGet("fakehome").Done >= 1; }));
  servers.remove("fakehome");
  run2.join();
  for (const auto& up : ups()) EXPECT_EQ(up.header("X-LK-PcBk"), "k1");
  EXPECT_EQ(log().find("停下來"), std::string::npos);
}

// A pass works on the list as it was when it began, and a server that does
// not answer holds it up for long: a server removed meanwhile gets no call.
TEST_F(BackupRun, ServerRemovedDuringAPassGetsNoCall) {
  makeFile("r0", 10);
  server away;
  away.ID = "away";
  away.Name = "Away";
  away.Base = "http://127.0.0.1:1/";
  bkConf b;
  b.Key = "k0";
  b.Folders = {files};
  b.Auto = true;
  away.Bk = b;
  servers.add(away);
  addLinked({files}, /*autoOn=*/true);

  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  BackupDeps d = loopDeps();
  d.keyBase = [&](const server& rec) -> Result<std::string> {
    if (rec.ID != "away") return keyBase(rec);
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return Error::New("offline");
  };
  BackupLoop pass(std::move(d));
  std::thread t([&] { pass.runAll(); });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  servers.remove("fakehome");
  {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_EQ(bkGet("away").State, "offline");
  for (const auto& r : home.requests()) EXPECT_EQ(r.path.rfind("/rapi/pcbk/", 0), std::string::npos) << r.path;
}

TEST_F(BackupRun, UploadOneFile) {
  addLinked({files});
  std::string a = makeFile("a.bin", 300, 1600000000);
  std::string b = makeFile("b.bin", 200, 1600000000);
  UploadConn conn;
  std::int64_t sent = 0;
  auto progress = [&](std::int64_t n) { sent += n; };
  auto bkUpload = [](UploadConn& c, const std::string& base, const std::string& key,
                     const std::function<void(std::int64_t)>& prog, const bkItem& it) {
    return connect::bkUpload(c, base, key, prog, [](Duration) { return true; }, it);
  };
  // One kept-alive connection for several files.
  EXPECT_TRUE(bkUpload(conn, home.base(), "k1", progress, bkItem{"files/a.bin", 300, 1600000000, a}).ok());
  EXPECT_TRUE(bkUpload(conn, home.base(), "k1", progress, bkItem{"files/b.bin", 200, 1600000000, b}).ok());
  EXPECT_EQ(conn.session().dials(), 1);
  EXPECT_EQ(sent, 500);

  // Changed since the scan (time, size), or deleted after its last chunk.
  EXPECT_EQ(bkUpload(conn, home.base(), "k1", progress, bkItem{"files/a.bin", 300, 1600000001, a}).message(),
            "changed");
  EXPECT_EQ(bkUpload(conn, home.base(), "k1", progress, bkItem{"files/a.bin", 301, 1600000000, a}).message(),
            "changed");
  EXPECT_TRUE(bkUpload(conn, home.base(), "k1", [&](std::int64_t) { ::unlink(a.c_str()); },
                       bkItem{"files/a.bin", 300, 1600000000, a})
                  .ok());
  // Grown after the check at the start: "changed" after the last chunk.
  EXPECT_EQ(bkUpload(conn, home.base(), "k1",
                     [&](std::int64_t) { makeFile("b.bin", 250, 1600000000); },
                     bkItem{"files/b.bin", 200, 1600000000, b})
                .message(),
            "changed");
  EXPECT_FALSE(bkUpload(conn, home.base(), "k1", progress, bkItem{"files/gone", 1, 1, files + "/gone"}).ok());

  EXPECT_EQ(chunkCount(0), 1);
  EXPECT_EQ(chunkCount(8388608), 1);
  EXPECT_EQ(chunkCount(8388609), 2);
  EXPECT_EQ(uploadID().size(), 32u);
  EXPECT_EQ(http::formEncode(uploadQuery(bkItem{"A/x y+&é", 5, 7, ""}, "id", 0, 1)),
            "cs=8388608&id=id&idx=0&m=7&n=1&p=A%2Fx+y%2B%26%C3%A9&total=5");
}

// The loop on a virtual clock: nothing before 20 s, a pass, then the next
// pass after 30 minutes or at a kick; stop() ends the wait and joins.
TEST_F(BackupRun, LoopScheduleKicksAndStop) {
  EXPECT_EQ(BackupDeps{}.first, std::chrono::seconds(20));
  makeFile("a", 1, 1600000000);
  addLinked({files}, /*autoOn=*/true);
  FakeClock fake;
  BackupDeps d = loopDeps();
  d.clock = &fake;
  BackupLoop schedule(std::move(d));
  auto passes = [&] { return home.requests("/rapi/pcbk/status").size(); };
  schedule.start();
  ASSERT_TRUE(fake.waitForSleepers(1));
  wake.send();  // a kick during the first wait does not bring the pass forward
  fake.advance(std::chrono::seconds(19));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(passes(), 0u);
  fake.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return passes() >= 1; }));
  // The kick sent during the first wait is taken by the first half-hour wait.
  ASSERT_TRUE(eventually([&] { return passes() == 2; }));
  ASSERT_TRUE(fake.waitForSleepers(1));
  fake.advance(std::chrono::minutes(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(passes(), 2u);
  fake.advance(std::chrono::minutes(1));
  ASSERT_TRUE(eventually([&] { return passes() == 3; }));
  wake.send();
  ASSERT_TRUE(eventually([&] { return passes() == 4; }));
  EXPECT_EQ(home.bkState()["files"].size(), 1u);
  ASSERT_TRUE(fake.waitForSleepers(1));
  schedule.stop();  // returns: the half-hour wait ends at once
  EXPECT_EQ(passes(), 4u);
}

}  // namespace
}  // namespace lk::connect
