// The fresh-backup pass and the server-queue pass against the fake home
// server (scripted answers) with the fake describer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "connect/backup/state.h"
#include "connect/describe/api.h"
#include "connect/describe/fixture.h"
#include "connect/describe/llama_image.h"
#include "connect/describe/llama_proc.h"
#include "connect/describe/loop.h"
#include "connect/describe/queue.h"
#include "connect/describe/refusing_locks.h"
#include "http/http_client.h"
#include "support/eventually.h"
#include "support/fakehome.h"

namespace lk::connect {
namespace {

using test::FakeReply;

// Fixture for the queue and loop tests. It starts a scripted home server and loads a server list
// holding one server, "fakehome", whose backup config has AI on. It builds AiQueue and AiLoop
// lazily from dependencies that read the atomic switches below, so each test can flip power,
// metering, home and availability while a pass runs.
class QueueTest : public AiTest {
 protected:
  void SetUp() override {
    AiTest::SetUp();
    // started() is falsy when the fake server came up; otherwise its message says why, and the
    // test stops here.
    ASSERT_FALSE(home.started()) << home.started().message();
    // Shared backup tables are cleared before the server list is loaded, so stop flags and state
    // from an earlier test cannot leak in.
    bkResetForTests();
    servers.setPath(dir.file("servers.json"));
    servers.load();
    useFakeDescriber();
    env.set("LARKSPAN_AI_ENGINE", "apple");
    server s;
    s.ID = "fakehome";
    s.Name = "Fake Home";
    s.Base = home.base();
    bkConf b;
    b.Key = "k1";
    b.AIOn = true;
    s.Bk = b;
    servers.add(s);
    // rec is a copy of the stored entry. Changing rec later (as ChecksEndTheRunInOrder does with
    // CellOK) leaves the list alone, so tests that need the stored entry changed go through
    // servers.update.
    rec = s;
  }
  void TearDown() override {
    // The loop goes first, so its thread is joined before the backup tables are cleared and the
    // base fixture removes the data folder it writes to.
    loop_.reset();
    bkResetForTests();
    AiTest::TearDown();
  }
  // Builds an aiq answer body. For example, batch({item("p1")}, 1) gives
  // {"items":[...],"left":1,"redo":0}: left is the server's count still to describe, and redo
  // shows up in the pass's redo note.
  static std::string batch(const std::vector<nlohmann::json>& items, int left, int redo = 0) {
    return nlohmann::json({{"items", items}, {"left", left}, {"redo", redo}}).dump();
  }
  // The name's suffix is chosen as .txt for a document, else .mov for a video, else .jpg. The key
  // defaults to "key-" plus the id, so two items only share a key when one is given explicitly,
  // which is how repeats are made.
  static nlohmann::json item(const std::string& id, bool video = false, bool doc = false, std::string key = "") {
    return {{"id", id}, {"video", video}, {"doc", doc}, {"name", id + (doc ? ".txt" : video ? ".mov" : ".jpg")},
            {"key", key.empty() ? "key-" + id : key}};
  }
  // Scripts the thumbnail answer. frames adds X-Frames, the frame count of a video, and times is
  // how many requests this answer serves. For example, image(5, 3) answers three frame requests
  // for a video of five frames, and the first test expects i=0..2.
  void image(int frames = 0, int times = 1) {
    FakeReply r(200, "jpegbytes");
    r.header("Content-Type", "image/jpeg");
    if (frames) r.header("X-Frames", std::to_string(frames));
    home.script("/rapi/pcbk/aiimg", r.uses(times));
  }
  std::vector<nlohmann::json> bodies(const std::string& path) {
    std::vector<nlohmann::json> out;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // throwing inside the test.
    for (const auto& r : home.requests(path)) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }
  // True when no entry in the data folder starts with "aifill-", the prefix the tests use to check
  // that a pass removed its scratch folder. It assumes opendir succeeds.
  bool noTempLeft() {
    DIR* d = ::opendir(dir.path().c_str());
    bool clean = true;
    while (dirent* e = ::readdir(d))
      if (hasPrefix(e->d_name, "aifill-")) clean = false;
    ::closedir(d);
    return clean;
  }

  // Each keep-awake hold bumps holds and returns a release that bumps releases. Tests compare the
  // two to prove every hold taken was let go.
  std::function<void()> hold() {
    ++holds;
    return [this] { ++releases; };
  }
  // The queue pass on this bench: the bench's list, the stored address, the
  // switches below for power, metered network and home, the describer
  // program (the fake one) as the engine, and the bench's clock.
  AiQueueDeps queueDeps() {
    AiQueueDeps d;
    d.servers = &servers;
    d.onAC = [this] { return mains.load(); };
    d.metered = [this] { return isMetered.load(); };
    d.keepAwake = [this] { return hold(); };
    d.keyBase = [](const server& r) -> Result<std::string> { return r.Base; };
    d.dataDir = dir.path();
    d.engine.avail = [this] {
      // The lock is needed because ChecksEndTheRunInOrder replaces avail from the test thread.
      std::lock_guard lk(availMu);
      return avail;
    };
    d.engine.by = [] { return std::string("mac:apple-fm"); };
    d.engine.start = appleStart;
    d.engine.modelMissing = [] { return false; };
    d.atHome = [this](const std::string&, const server&) { return isHome.load(); };
    d.clock = &clock;
    // One millisecond instead of the 4000 ms default checked in AiTimingDefaults, so the home
    // check does not slow the tests.
    d.atHomeGap = std::chrono::milliseconds(1);
    d.wake = &wake;
    return d;
  }
  AiQueue& queue() {
    // Built once per test, so state the queue keeps, such as the redo cache timing, carries over
    // between calls. The loop's queuePass uses this same queue.
    if (!queue_) queue_ = std::make_unique<AiQueue>(queueDeps());
    return *queue_;
  }
  // Returns whether the server still has work. In the tests below it is true after a later ask
  // fails with items left or after 25 batches, and false once the server answers with nothing
  // left.
  bool aiRun(const std::string& base, const server& r) { return queue().run(base, r); }
  // The description loop's collaborators on this bench.
  AiLoopDeps loopDeps() {
    AiLoopDeps d;
    d.servers = &servers;
    d.keyBase = [](const server& r) -> Result<std::string> { return r.Base; };
    d.keepAwake = [this] { return hold(); };
    // Always on mains here; FreshPassStopsWhenUnpluggedBeforeTheTwentyFirst builds its own loop
    // with a changing answer.
    d.onAC = [] { return true; };
    d.dataDir = dir.path();
    // The loop calls pass, while aiRun calls run; both go through the one shared queue.
    d.queuePass = [this](const std::string& base, const server& r) { return queue().pass(base, r); };
    d.wake = &wake;
    return d;
  }
  AiLoop& loop() {
    if (!loop_) loop_ = std::make_unique<AiLoop>(loopDeps());
    return *loop_;
  }

  test::FakeHome home;
  ServerList servers;
  server rec;
  WakeSignal wake;
  FakeClock clock;
  std::unique_ptr<AiQueue> queue_;
  // Declared after queue_, so it is also destroyed before it; its queuePass calls into queue().
  std::unique_ptr<AiLoop> loop_;
  // Atomic because the pass and the loop thread read these while the test thread writes them.
  std::atomic<bool> isMetered{false}, mains{true}, isHome{true};
  std::mutex availMu;
  // Available, with an empty reason.
  AiAvail avail{true, ""};
  std::atomic<int> holds{0}, releases{0};
};

TEST_F(QueueTest, DescribesPicturesVideoFramesAndDocuments) {
  // First batch: three items, three left and a redo of 1, which gives the redo note checked below.
  // The second, empty batch ends the pass.
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch({item("p1"), item("v1", true), item("d1", false, true)}, 3, 1)).uses(1));
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch({}, 0)).uses(1));
  image();        // p1
  image(5, 3);    // v1: frames 0, 1, 2 of 5
  home.script("/rapi/pcbk/aitext", FakeReply(200, R"({"text":"Dear Anna","lang":"en","name":"letter.txt"})"));
  home.script("/rapi/pcbk/aiset", FakeReply(200, R"({"saved":3})"));
  // The return value is false because the last batch said nothing was left.
  const bool more = aiRun(home.base(), rec);

  auto imgs = home.requests("/rapi/pcbk/aiimg");
  // Four requests: one for p1 plus three frames of v1, so index 3 is v1's frame i=2. The document
  // is fetched through aitext instead.
  ASSERT_EQ(imgs.size(), 4u);
  EXPECT_EQ(imgs[0].target, "/rapi/pcbk/aiimg?i=0&id=p1");
  EXPECT_EQ(imgs[3].target, "/rapi/pcbk/aiimg?i=2&id=v1");
  // Each thumbnail request carries the backup key "k1" set in SetUp.
  EXPECT_EQ(imgs[0].header("X-LK-PcBk"), "k1");
  auto q = bodies("/rapi/pcbk/aiq");
  ASSERT_EQ(q.size(), 2u);
  // Each ask names a batch size of 20, the engine from engine.by, and asks for documents too.
  EXPECT_EQ(q[0], nlohmann::json({{"n", 20}, {"by", "mac:apple-fm"}, {"docs", true}}));
  auto set = bodies("/rapi/pcbk/aiset");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["by"], "mac:apple-fm");
  ASSERT_EQ(set[0]["items"].size(), 3u);
  // The fake describer's caption is "caption of" followed by the file it got. A picture's file is
  // its id, a dash, the frame index and .jpg.
  EXPECT_EQ(set[0]["items"][0], nlohmann::json({{"id", "p1"}, {"caption", "caption of p1-0.jpg"}, {"tags", "t1 t2"}, {"fail", false}}));
  EXPECT_EQ(set[0]["items"][1]["caption"], "caption of v1-0.jpg");
  // The document is described under the name from the aitext answer, not the item's own name
  // d1.txt.
  EXPECT_EQ(set[0]["items"][2]["caption"], "caption of letter.txt");
  // The video went with its three frames; the document with its text.
  std::string dlog = test::readAll(dir.file("describer.log"));
  EXPECT_NE(dlog.find(R"("frames":[)"), std::string::npos);
  EXPECT_NE(dlog.find(R"("text":"Dear Anna","name":"letter.txt","lang":"en")"), std::string::npos) << dlog;

  // After the pass: idle, Left 0 from the last batch, and Known because the server has answered.
  aiStat st = aiGet("fakehome");
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.Left, 0);
  EXPECT_TRUE(st.Known);
  // The stored count rises by the three results the server saved.
  EXPECT_EQ(servers.find("fakehome")->Bk->AICount, 3);
  EXPECT_TRUE(noTempLeft());
  // One hold for the whole pass, released once.
  EXPECT_EQ(holds.load(), 1);
  EXPECT_EQ(releases.load(), 1);
  std::string log = logText();
  EXPECT_NE(log.find("AI 描述：這批有 1 個是用 mac:apple-fm 重寫"), std::string::npos);
  EXPECT_NE(log.find("AI 描述：Fake Home 還有 3 個沒有說明，開始"), std::string::npos);
  EXPECT_NE(log.find("AI 描述：Fake Home 這輪寫了 3 個（兩次都被拒絕、只留關鍵字 0，只有關鍵字沒有說明 0，寫不出來 0，重複派回 0），平均 "),
            std::string::npos) << log;
  EXPECT_FALSE(more);
}

// A data folder on a file system that refuses the folder's lock (NFS for a
// descriptor not open for writing, FUSE or SMB without lock support): the
// pass still describes its batch and removes its folder.
TEST_F(QueueTest, DescribesWhereTheFolderCannotBeLocked) {
  struct {
    const char* fs;
    FolderLockFn lock;
    // Whether the note about a folder that cannot be locked is expected: not with the helper that
    // calls flock when the descriptor was opened for writing, yes with the one that always fails
    // with ENOLCK.
    bool runsUnlocked;
  } cases[] = {
      {"nfs", &test::lockNeedsWriting, false},
      {"no locks", &test::lockRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs);
    // Puts this case's lock call in and restores the previous one when the iteration ends.
    test::ScopedFolderLock lock(c.lock);
    // Clears scripted answers and recorded requests from the previous case.
    home.reset();
    home.script("/rapi/pcbk/aiq", FakeReply(200, batch({item("p1"), item("v1", true)}, 2)).uses(1));
    home.script("/rapi/pcbk/aiq", FakeReply(200, batch({}, 0)).uses(1));
    image();      // p1
    image(2, 2);  // v1
    home.script("/rapi/pcbk/aiset", FakeReply(200, R"({"saved":2})"));
    // Only log text written during this case is checked, so one case's note cannot satisfy the
    // other.
    const std::size_t logBefore = logText().size();
    aiRun(home.base(), rec);

    // Three requests: one for p1 and two frames for v1.
    EXPECT_EQ(home.requests("/rapi/pcbk/aiimg").size(), 3u);
    auto set = bodies("/rapi/pcbk/aiset");
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(set[0]["items"].size(), 2u);
    EXPECT_EQ(set[0]["items"][0]["caption"], "caption of p1-0.jpg");
    EXPECT_EQ(set[0]["items"][1]["caption"], "caption of v1-0.jpg");
    EXPECT_TRUE(noTempLeft());
    const std::string log = logText().substr(logBefore);
    EXPECT_NE(log.find("AI 描述：Fake Home 這輪寫了 2 個"), std::string::npos) << log;
    const std::size_t unlocked = log.find("AI 描述：暫存資料夾鎖不上（lock ");
    EXPECT_EQ(unlocked != std::string::npos, c.runsUnlocked) << log;
    // find equals rfind only when the note appears at most once (both are npos when it is absent).
    EXPECT_EQ(unlocked, log.rfind("AI 描述：暫存資料夾鎖不上")) << log;
  }
}

TEST_F(QueueTest, HostileIdsRepeatsAndMissingFrames) {
  // Five items: an id that climbs out of a folder, two items sharing the key "same", one whose
  // thumbnail is gone, and a two-frame video. The left count of 9 is used below.
  home.script("/rapi/pcbk/aiq",
              FakeReply(200, batch({item("../../evil"), item("a.jpg", false, false, "same"), item("b", false, false, "same"),
                                    item("gone"), item("v2", true)},
                                   9))
                  .uses(1));
  // Any later ask fails, so the run ends after this batch with work still left.
  home.script("/rapi/pcbk/aiq", FakeReply(500, R"({"error":"E:later:x"})"));
  image();                                                     // ../../evil
  image();                                                     // a.jpg
  // A 404 is read as the item being missing, not the server being offline: the item is sent back
  // with fail set, and the run goes on.
  home.script("/rapi/pcbk/aiimg", FakeReply(404, "no").uses(1));  // gone: not offline
  image(2, 2);                                                 // v2: frames 0 and 1
  home.script("/rapi/pcbk/aiset", FakeReply(200, R"({"saved":4})"));
  const bool more = aiRun(home.base(), rec);

  std::string dlog = test::readAll(dir.file("describer.log"));
  // The hostile ID never became a path: its frame was named by its hash.
  EXPECT_EQ(dlog.find("evil-0.jpg"), std::string::npos) << dlog;
  EXPECT_NE(dlog.find(safeItemName("../../evil") + "-0.jpg"), std::string::npos);
  // Unsafe ids, and names starting with a dot, become 64-character names; a plain name such as
  // "IMG_1.v2-x" is kept as it is.
  EXPECT_EQ(safeItemName("../../evil").size(), 64u);
  EXPECT_EQ(safeItemName("IMG_1.v2-x"), "IMG_1.v2-x");
  EXPECT_EQ(safeItemName(".hidden").size(), 64u);
  auto set = bodies("/rapi/pcbk/aiset");
  ASSERT_EQ(set.size(), 1u);
  ASSERT_EQ(set[0]["items"].size(), 4u);  // b repeats a.jpg's key
  // Index 2 is "gone" because b, the repeat, is skipped and not sent.
  EXPECT_EQ(set[0]["items"][2], nlohmann::json({{"id", "gone"}, {"caption", ""}, {"tags", ""}, {"fail", true}}));
  // Five requests: one each for the hostile id, a.jpg and gone, plus two frames of v2. The skipped
  // b is never fetched.
  EXPECT_EQ(home.requests("/rapi/pcbk/aiimg").size(), 5u);
  std::string log = logText();
  EXPECT_NE(log.find("AI 描述：b.jpg 這一輪寫過了又被派回來，跳過"), std::string::npos);
  EXPECT_NE(log.find("AI 描述：gone.jpg 拿不到縮小版，7 天後再試"), std::string::npos);
  EXPECT_NE(log.find("重複派回 1），"), std::string::npos) << log;
  EXPECT_TRUE(more);  // work left, nothing wrong
  // Five equals the 9 left in the batch minus the four results sent.
  EXPECT_EQ(aiGet("fakehome").Left, 5);
}

TEST_F(QueueTest, FiveKeywordOnlyAnswersStopTheModel) {
  std::vector<nlohmann::json> items;
  // Six items, but only five describer answers are scripted, because the pass stops at the fifth
  // keyword-only answer.
  for (int i = 0; i < 6; ++i) items.push_back(item("p" + std::to_string(i)));
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch(items, 50)).uses(1));
  image(0, 6);
  std::string lines;
  // Each answer has tags but no caption and carries an error. The log note expects only "modelErr
  // NSError", so the text from UserInfo on is dropped.
  for (int i = 0; i < 5; ++i) lines += R"({"caption":"","tags":"k","err":"modelErr NSError UserInfo={long}"})" "\n";
  script(lines);
  home.script("/rapi/pcbk/aiset", FakeReply(200, R"({"saved":0})"));
  const bool more = aiRun(home.base(), rec);
  // The five results are withdrawn rather than saved, so aiset is never called.
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiset").empty());  // all five taken back
  EXPECT_EQ(aiGet("fakehome").State, "modelErr");
  EXPECT_NE(logText().find("AI 描述：模型連續 5 個寫不出說明（modelErr NSError），先停，30 分鐘後再試"), std::string::npos)
      << logText();
  EXPECT_FALSE(more);
}

TEST_F(QueueTest, TwentyFiveBatchesThenMoreSoon) {
  // Each of the 26 answers gives one item, with left falling from 100.
  for (int i = 0; i < 26; ++i)
    home.script("/rapi/pcbk/aiq", FakeReply(200, batch({item("x" + std::to_string(i))}, 100 - i)).uses(1));
  // More thumbnail uses than the 25 described items need.
  image(0, 30);
  home.script("/rapi/pcbk/aiset", FakeReply(200, R"({"saved":1})"));
  const bool more = aiRun(home.base(), rec);
  // The 26th batch is asked for but not described: 25 batches end the run with the return value
  // true, so the loop comes back soon.
  EXPECT_EQ(home.requests("/rapi/pcbk/aiq").size(), 26u);
  EXPECT_EQ(home.requests("/rapi/pcbk/aiset").size(), 25u);
  EXPECT_TRUE(more);
  EXPECT_EQ(servers.find("fakehome")->Bk->AICount, 25);
}

// Each run stops at the first check that fails, in this order: power, metered network, no address,
// away from home, nothing on the server, engine unavailable. Each check sets its own state or
// note.
TEST_F(QueueTest, ChecksEndTheRunInOrder) {
  // On battery: one note however many turns; state "power".
  mains = false;
  aiRun(home.base(), rec);
  aiRun(home.base(), rec);
  EXPECT_EQ(aiGet("fakehome").State, "power");
  std::string log = logText();
  // find equals rfind: two runs on battery log the note only once.
  EXPECT_EQ(log.find("用電池，先不寫"), log.rfind("用電池，先不寫"));
  mains = true;
  isMetered = true;
  aiRun(home.base(), rec);
  EXPECT_EQ(aiGet("fakehome").State, "metered");
  // Allowing the cellular network passes the metered check, so the empty base below reaches the
  // offline state.
  rec.Bk->CellOK = true;
  aiRun("", rec);
  EXPECT_EQ(aiGet("fakehome").State, "offline");
  isHome = false;
  aiRun(home.base(), rec);
  EXPECT_EQ(aiGet("fakehome").State, "away");
  EXPECT_NE(logText().find("AI 描述：Fake Home 不在家，回家再寫"), std::string::npos);
  // None of the checks above asked the server for a batch.
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiq").empty());
  // Nothing left on the server: the note says so.
  isHome = true;
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch({}, 0)).uses(1));
  aiRun(home.base(), rec);
  EXPECT_NE(logText().find("雀嶺苑說沒有要寫的"), std::string::npos);
  // Descriptions cannot run here.
  {
    std::lock_guard lk(availMu);
    // Unavailable, with the reason that the note below repeats.
    avail = {false, "noTool"};
  }
  aiRun(home.base(), rec);
  EXPECT_NE(logText().find("AI 描述：Fake Home 這台不能寫（noTool）"), std::string::npos);
}

TEST_F(QueueTest, FreshBackupPassFlushesEveryTwentyAndKeepsMissing) {
  // Each item has a relative path, a number, a value stored in the done map (7 for c.MOV below)
  // and an absolute path.
  aiFreshItems f;
  f.base = home.base();
  for (int i = 0; i < 25; ++i) {
    std::string p = format("Photos/img{:02}.jpg", i);
    f.items.push_back({p, 10, 1000 + i, "/abs/" + p});
  }
  // With a zero value the item is never selected, per its comment. Of the 29 items, 26 are sent:
  // the 25 images and the clip.
  f.items.push_back({"Photos/zero.jpg", 10, 0, "/abs/zero.jpg"});     // never selected
  f.items.push_back({"Photos/failed.jpg", 10, 5, "/abs/failed.jpg"});
  f.items.push_back({"Docs/a.pdf", 10, 5, "/abs/a.pdf"});
  f.items.push_back({"Clips/c.MOV", 10, 7, "/abs/c.MOV"});
  f.failed = {"Photos/failed.jpg"};
  // The first flush of 20 hears that img03 is missing, so img03 is not recorded as done. The
  // second flush of 6 hears that nothing is missing.
  home.script("/rapi/pcbk/aicap", FakeReply(200, R"({"missing":["Photos/img03.jpg"]})").uses(1));
  home.script("/rapi/pcbk/aicap", FakeReply(200, R"({"missing":[]})"));
  loop().freshPass(f, rec);
  auto caps = bodies("/rapi/pcbk/aicap");
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0]["items"].size(), 20u);
  EXPECT_EQ(caps[1]["items"].size(), 6u);
  EXPECT_EQ(caps[0]["by"], "mac:apple-fm");
  EXPECT_EQ(caps[0]["items"][0], nlohmann::json({{"p", "Photos/img00.jpg"}, {"caption", "caption of img00.jpg"}, {"tags", "t1 t2"}}));
  // The clip goes to the describer by its absolute path, marked as a video.
  EXPECT_NE(test::readAll(dir.file("describer.log")).find(R"("path":"/abs/c.MOV","video":true)"), std::string::npos);
  {
    DoneMap* done = aiDoneLoad(dir.path(), "fakehome");
    std::lock_guard lk(aiMu());
    EXPECT_EQ(done->size(), 25u);  // 26 described, one missing on the server
    EXPECT_EQ(done->count("Photos/img03.jpg"), 0u);
    // The done map keeps the item's value as given.
    EXPECT_EQ(done->at("Clips/c.MOV"), 7);
  }
  EXPECT_EQ(servers.find("fakehome")->Bk->AICount, 25);
  EXPECT_EQ(aiGet("fakehome").State, "idle");
  // The file on disk already holds the last item, so it was saved after the final flush.
  EXPECT_NE(test::readAll(aiDoneFile(dir.path(), "fakehome")).find("Photos/img24.jpg"), std::string::npos);
  // The next hand-over of the same set selects only the missing one.
  home.reset();
  home.script("/rapi/pcbk/aicap", FakeReply(200, R"({"missing":[]})"));
  loop().freshPass(f, rec);
  caps = bodies("/rapi/pcbk/aicap");
  ASSERT_EQ(caps.size(), 1u);
  ASSERT_EQ(caps[0]["items"].size(), 1u);
  EXPECT_EQ(caps[0]["items"][0]["p"], "Photos/img03.jpg");
}

// A large library's done file is larger than any other state file; a valid
// one is read whole, and the pass adds to it.
TEST_F(QueueTest, FreshPassKeepsALargeDoneFile) {
  const std::string path = aiDoneFile(dir.path(), "fakehome");
  // Each key carries a pad of 1000 characters, so 70000 entries come to about 70 MB.
  const int old = 70000;  // about 70 MB with these long names
  {
    std::ofstream out(path, std::ios::binary);
    const std::string pad(1000, 'x');
    out << "{\"Photos/done.jpg\":50";
    for (int i = 0; i < old; ++i) out << ",\"Old/" << pad << i << ".jpg\":" << 1000 + i;
    out << '}';
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must exceed 64 MiB for the test to cover a done file above that size.
  ASSERT_GT(st.st_size, 64ll << 20);
  aiFreshItems f;
  f.base = home.base();
  // done.jpg is already in the file with the value 50, so only new.jpg is selected.
  f.items = {{"Photos/new.jpg", 10, 60, "/abs/new.jpg"}, {"Photos/done.jpg", 10, 50, "/abs/done.jpg"}};
  home.script("/rapi/pcbk/aicap", FakeReply(200, R"({"missing":[]})"));
  loop().freshPass(f, rec);
  auto caps = bodies("/rapi/pcbk/aicap");
  ASSERT_EQ(caps.size(), 1u);
  ASSERT_EQ(caps[0]["items"].size(), 1u);  // the one described before is not sent again
  EXPECT_EQ(caps[0]["items"][0]["p"], "Photos/new.jpg");
  // Read back as a new process would: the old entries and the new one.
  aiDoneResetForTests();
  DoneMap* done = aiDoneLoad(dir.path(), "fakehome");
  std::lock_guard lk(aiMu());
  // 70000 old entries plus done.jpg and new.jpg give 70002.
  EXPECT_EQ(done->size(), static_cast<std::size_t>(old) + 2);
  EXPECT_EQ(done->at("Photos/new.jpg"), 60);
  EXPECT_EQ(done->at("Photos/done.jpg"), 50);
  // The last old entry, i = 69999, keeps its value 1000 + 69999 = 70999.
  EXPECT_EQ(done->at("Old/" + std::string(1000, 'x') + std::to_string(old - 1) + ".jpg"), 1000 + old - 1);
}

// Results the server did not take (an error answer, a dropped connection,
// an answer that is not JSON) are not done: the fresh-backup pass records
// nothing and sends them again next time; the queue pass counts nothing and
// does not lower what is left.
TEST_F(QueueTest, ResultsTheServerDidNotSaveAreNotDone) {
  // Four ways the save can fail: an error status, an error body with 200, a dropped connection,
  // and a body that is not JSON.
  const FakeReply failures[] = {FakeReply(500, R"({"error":"E:boom:x"})"), FakeReply(200, R"({"error":"E:full"})"),
                                FakeReply(200).drop(), FakeReply(200, "not json")};
  for (const FakeReply& failure : failures) {
    SCOPED_TRACE(failure.body);
    home.reset();
    // Each case starts with no done entries, in memory or on disk.
    aiDoneResetForTests();
    ::unlink(aiDoneFile(dir.path(), "fakehome").c_str());
    aiFreshItems f;
    f.base = home.base();
    f.items = {{"Photos/a.jpg", 10, 5, "/abs/a.jpg"}, {"Photos/b.jpg", 10, 6, "/abs/b.jpg"}};
    home.script("/rapi/pcbk/aicap", failure);
    loop().freshPass(f, rec);
    EXPECT_EQ(home.requests("/rapi/pcbk/aicap").size(), 1u);
    {
      DoneMap* done = aiDoneLoad(dir.path(), "fakehome");
      std::lock_guard lk(aiMu());
      EXPECT_TRUE(done->empty());
    }
    // The file is either absent or has no entries under Photos/.
    EXPECT_EQ(test::readAll(aiDoneFile(dir.path(), "fakehome")).find("Photos/"), std::string::npos);
    EXPECT_NE(logText().find("AI 描述：送不出去（"), std::string::npos);
    // The next hand-over sends both again.
    home.reset();
    home.script("/rapi/pcbk/aicap", FakeReply(200, R"({"missing":[]})"));
    loop().freshPass(f, rec);
    auto caps = bodies("/rapi/pcbk/aicap");
    EXPECT_EQ(caps.size(), 1u);
    // Guards the index below so a missing request fails the check instead of crashing the test.
    if (!caps.empty()) {
      EXPECT_EQ(caps[0]["items"].size(), 2u);
    }

    // The queue pass: nothing counted, what is left stays as the server said.
    home.reset();
    // The stored count starts at zero, so any count added by the failed save would show.
    servers.update("fakehome", [](server& s) { s.Bk->AICount = 0; });
    home.script("/rapi/pcbk/aiq", FakeReply(200, batch({item("p1"), item("p2")}, 7)).uses(1));
    // A later ask would fail; the check at 449 shows that no further batch is asked for after the
    // failed save.
    home.script("/rapi/pcbk/aiq", FakeReply(500, R"({"error":"E:later:x"})"));
    image(0, 2);
    home.script("/rapi/pcbk/aiset", failure);
    aiRun(home.base(), rec);
    EXPECT_EQ(home.requests("/rapi/pcbk/aiset").size(), 1u);
    EXPECT_EQ(home.requests("/rapi/pcbk/aiq").size(), 1u);  // no further batch asked
    // Left stays 7 as the batch said, since nothing was saved.
    EXPECT_EQ(aiGet("fakehome").Left, 7);
    EXPECT_EQ(servers.find("fakehome")->Bk->AICount, 0);
  }
}

TEST_F(QueueTest, FreshPassStopsWhenUnpluggedBeforeTheTwentyFirst) {
  aiFreshItems f;
  f.base = home.base();
  for (int i = 0; i < 25; ++i) f.items.push_back({format("P/{:02}.jpg", i), 1, 100, "/abs/" + std::to_string(i)});
  std::atomic<int> asks{0};
  // A separate loop built from the bench's deps with one answer changed; the fixture's loop() is
  // left untouched.
  AiLoopDeps d = loopDeps();
  d.onAC = [&] { return ++asks == 1; };  // mains at the start, battery at the 21st
  AiLoop unplugged(std::move(d));
  // An answer with no missing list; the single request of 20 items is what is checked.
  home.script("/rapi/pcbk/aicap", FakeReply(200, R"({})"));
  unplugged.freshPass(f, rec);
  auto caps = bodies("/rapi/pcbk/aicap");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0]["items"].size(), 20u);
  EXPECT_NE(logText().find("AI 描述：拔掉電源了，先停（寫了 20 個）"), std::string::npos);
}

TEST_F(QueueTest, ModelChoiceAndView) {
  // The choice fails with "badAction" while the engine is "apple".
  EXPECT_EQ(aiChooseModel(servers, "4b").message(), "badAction");
  auto v = aiView(*servers.find("fakehome"));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["engine"], "apple");
  EXPECT_EQ((*v)["modelLabel"], "Apple Intelligence");
  EXPECT_FALSE(v->contains("needGB"));
  env.set("LARKSPAN_AI_ENGINE", "llama");
  v = aiView(*servers.find("fakehome"));
  // The llama engine's view adds the space needed in GB.
  EXPECT_EQ((*v)["needGB"], "2.7");  // package size unknown: the two 4B files
  EXPECT_FALSE(v->contains("dl"));
  EXPECT_FALSE(aiChooseModel(servers, "4b"));  // already in use: nothing stops
  EXPECT_FALSE(aiStopped("fakehome"));
  // The memory size is set for the view and the choice below.
  setTotalMemory(16106127360);
  // A redo count queued for another engine, which the choice below clears.
  aiSet("fakehome", [](aiStat& s) { s.Redo = 4; s.redoBy = "windows:qwen3-vl-8b"; });
  EXPECT_FALSE(aiChooseModel(servers, "4b"));
  // Choosing a model while a redo for another engine is pending stops the server's pass.
  EXPECT_TRUE(aiStopped("fakehome"));
  // Redo goes back to -1, the value for a count not known.
  EXPECT_EQ(aiGet("fakehome").Redo, -1);
  EXPECT_NE(logText().find("AI 描述：使用者換成 Qwen3-VL-4B"), std::string::npos);
  v = aiView(*servers.find("fakehome"));
  EXPECT_EQ((*v)["model"], "4b");
  EXPECT_TRUE((*v)["dl"].contains("8b"));
  env.unset("LARKSPAN_AI_ENGINE");
  // With no engine set, there is no view.
  EXPECT_FALSE(aiView(*servers.find("fakehome")));
}

}  // namespace
}  // namespace lk::connect

namespace lk::connect {
namespace {

// The loop on a virtual clock with a counting queue pass: the first turn
// after 30 s, then every 30 minutes, a kick, a hand-over, and a minute when
// a server has work left (kept awake meanwhile).
TEST_F(QueueTest, LoopScheduleWithKicks) {
  // Default timings: the first turn after 30 s, a minute when work is left, and otherwise every 30
  // minutes.
  EXPECT_EQ(AiLoopDeps{}.first, std::chrono::seconds(30));
  EXPECT_EQ(AiLoopDeps{}.more, std::chrono::minutes(1));
  EXPECT_EQ(AiLoopDeps{}.every, std::chrono::minutes(30));
  std::atomic<int> turns{0};
  std::atomic<bool> workLeft{false};
  AiLoopDeps d = loopDeps();
  d.clock = &clock;
  // Counts turns and reports work left only once: exchange clears the flag, so the next turn sees
  // none.
  d.queuePass = [&](const std::string& base, const server& r) {
    EXPECT_EQ(base, home.base());
    EXPECT_EQ(r.ID, "fakehome");
    ++turns;
    return workLeft.exchange(false);
  };
  AiLoop schedule(std::move(d));
  // A real sleep that gives the loop thread time to take a turn it should not.
  auto quiet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  // Polls for up to 10 s of real time until the count reaches n.
  auto reach = [&](int n) { return test::eventually([&] { return turns.load() == n; }, std::chrono::seconds(10)); };
  schedule.start();
  // Advancing the clock before the loop is asleep on it would be lost, so each advance waits for
  // one sleeper first.
  ASSERT_TRUE(clock.waitForSleepers(1));
  wake.send();  // during the first wait: no earlier turn, but no wait after it
  clock.advance(std::chrono::seconds(29));
  quiet();
  EXPECT_EQ(turns.load(), 0);
  clock.advance(std::chrono::seconds(1));
  // Two turns: the one due at 30 s and the one owed to the wake sent during the wait, with no wait
  // between them.
  ASSERT_TRUE(reach(2));
  ASSERT_TRUE(clock.waitForSleepers(1));
  // One second short of 30 minutes, so no turn may happen yet.
  clock.advance(std::chrono::minutes(30) - std::chrono::seconds(1));
  quiet();
  EXPECT_EQ(turns.load(), 2);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(reach(3));
  // A hand-over kicks the loop; its files go before the queue pass.
  ASSERT_TRUE(clock.waitForSleepers(1));
  // Handing over an empty set still wakes the loop for one more turn.
  schedule.storeFresh("fakehome", aiFreshItems{home.base(), {}, {}});
  ASSERT_TRUE(reach(4));
  // With more work left, the next turn comes after a minute, kept awake.
  ASSERT_TRUE(clock.waitForSleepers(1));
  const int heldBefore = holds.load();
  workLeft = true;
  wake.send();
  ASSERT_TRUE(reach(5));
  ASSERT_TRUE(clock.waitForSleepers(1));
  // During the one-minute wait one hold has been taken and not yet released.
  EXPECT_EQ(holds.load(), heldBefore + 1);
  EXPECT_EQ(releases.load(), heldBefore);
  clock.advance(std::chrono::seconds(59));
  quiet();
  EXPECT_EQ(turns.load(), 5);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(reach(6));
  // The hold is released after the sixth turn, which reports no work.
  EXPECT_TRUE(test::eventually([&] { return releases.load() == heldBefore + 1; }));
  ASSERT_TRUE(clock.waitForSleepers(1));
  schedule.stop();  // ends the half-hour wait and joins
  EXPECT_EQ(turns.load(), 6);
}

}  // namespace
}  // namespace lk::connect

namespace lk::connect {
namespace {

// The server-queue pass with the real describer program, whose model is a
// local chat server (the fake llama server answering chat requests).
TEST_F(QueueTest, RealDescriberThroughTheQueuePass) {
  const std::string program = std::string(LK_BINARY_DIR) + "/lkdescribe";
  // The test is skipped when the describer program was not built.
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "lkdescribe not built";
  auto port = freePort();
  ASSERT_TRUE(port.ok());
  std::string rec2 = dir.file("chat");
  ::mkdir(rec2.c_str(), 0700);
  test::Subprocess chat;
  // The chat server records into the "chat" folder and runs with -ngl 0.
  ASSERT_FALSE(chat.start({test::helperPath("fakellama"), "--port", std::to_string(*port), "-ngl", "0"},
                          {.env = {"FAKELLAMA_DIR=" + rec2}, .pipeStdout = false}));
  ::mkdir(dir.file("config").c_str(), 0700);
  ::mkdir(dir.file("config/lkdescribe").c_str(), 0700);
  test::writeAll(dir.file("config/lkdescribe/model.json"),
                 R"({"url":"http://127.0.0.1:)" + std::to_string(*port) + R"(/v1","model":"m","vision":true})");
  // The describer reads model.json from this config folder, which points it at the chat server's
  // port.
  env.set("XDG_CONFIG_HOME", dir.file("config"));
  env.set("LANGUAGE", "en");
  env.set("LARKSPAN_DESCRIBE", program);
  AiTiming t = aiTiming();
  // Longer limits than the defaults of 30 s and 180 s.
  t.statusLimit = std::chrono::seconds(20);
  t.answerLimit = std::chrono::seconds(60);
  setAiTiming(t);
  // The chat server must answer before the availability check runs.
  http::HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  // Up to 200 tries 10 ms apart, about 2 s. The loop ends early once /health answers, and it does
  // not fail if it never does.
  for (int i = 0; i < 200 && !http::httpDo(health, {}).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  RgbImage img;
  img.w = 120;
  img.h = 90;
  // 120 × 90 × 3 bytes, all 128: a flat grey picture encoded at quality 90.
  img.px.assign(static_cast<std::size_t>(120 * 90 * 3), 128);
  auto jpg = encodeJpeg(img, 90);
  ASSERT_TRUE(jpg.ok());
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch({item("p1"), item("d1", false, true)}, 2)).uses(1));
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch({}, 0)));
  FakeReply frame(200, *jpg);
  // No use limit, so this one answer serves every frame request.
  home.script("/rapi/pcbk/aiimg", frame.header("Content-Type", "image/jpeg"));
  home.script("/rapi/pcbk/aitext", FakeReply(200, R"({"text":"Meeting notes for Monday","lang":"en","name":"notes.txt"})"));
  home.script("/rapi/pcbk/aiset", FakeReply(200, R"({"saved":2})"));
  aiRun(home.base(), rec);

  auto set = bodies("/rapi/pcbk/aiset");
  ASSERT_EQ(set.size(), 1u) << logText();
  // "by" comes from engine.by in queueDeps, whatever program does the describing.
  EXPECT_EQ(set[0]["by"], "mac:apple-fm");
  ASSERT_EQ(set[0]["items"].size(), 2u);
  EXPECT_EQ(set[0]["items"][0]["caption"], "a cat on a sofa");
  EXPECT_EQ(set[0]["items"][0]["tags"], "cat sofa pet");
  // The document gets the same caption as the picture from the chat server.
  EXPECT_EQ(set[0]["items"][1]["caption"], "a cat on a sofa");
  EXPECT_EQ(set[0]["items"][1]["fail"], false);
  EXPECT_EQ(servers.find("fakehome")->Bk->AICount, 2);
}

}  // namespace
}  // namespace lk::connect

namespace lk::connect {
namespace {

TEST_F(QueueTest, StopFlagsEndThePassAtTheNextItem) {
  EXPECT_FALSE(aiStopped("fakehome"));
  EXPECT_FALSE(aiStopped("never-seen"));
  // aiStopped is true when either the backup stop flag or the AI stop flag is set for the server.
  withBkMu([](BkTables& t) { t.bkStopFlags["fakehome"] = true; });
  EXPECT_TRUE(aiStopped("fakehome"));
  withBkMu([](BkTables& t) {
    t.bkStopFlags.erase("fakehome");
    // The AI flag stays set for the run below.
    t.aiStopFlags["fakehome"] = true;
  });
  EXPECT_TRUE(aiStopped("fakehome"));
  // A stopped server describes nothing: the batch ends before its first item.
  home.script("/rapi/pcbk/aiq", FakeReply(200, batch({item("p1")}, 1)).uses(1));
  image();
  const bool more = aiRun(home.base(), rec);
  // The pass stops before fetching anything or saving.
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiimg").empty());
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiset").empty());
  EXPECT_EQ(aiGet("fakehome").State, "idle");
  EXPECT_FALSE(more);
  EXPECT_TRUE(noTempLeft());
}

TEST(AiTimingDefaults, TheAppsValues) {
  AiQueueDeps q;
  // atHomeGap is 4 s and redoCache is 15 minutes (900 000 ms).
  EXPECT_EQ(q.atHomeGap, std::chrono::milliseconds(4'000));
  EXPECT_EQ(q.redoCache, std::chrono::milliseconds(900'000));
  AiTiming t;
  using std::chrono::milliseconds;
  EXPECT_EQ(t.statusLimit, milliseconds(30'000));
  EXPECT_EQ(t.availCache, milliseconds(600'000));
  EXPECT_EQ(t.answerLimit, milliseconds(180'000));
  EXPECT_EQ(t.closeGrace, milliseconds(5'000));
  EXPECT_EQ(t.llamaLoad, milliseconds(240'000));
  EXPECT_EQ(t.llamaPoll, milliseconds(1'000));
  EXPECT_EQ(t.llamaAnswer, milliseconds(300'000));
  EXPECT_EQ(t.downloadIdle, milliseconds(120'000));
  EXPECT_EQ(t.progressEvery, milliseconds(500));
}

TEST_F(QueueTest, AtHomeLearnsAChangedLanAddressOnly) {
  AiQueueDeps d = queueDeps();
  // Clearing the override makes the queue run its own LAN check.
  d.atHome = nullptr;  // the LAN check itself
  AiQueue q(std::move(d));
  // The stored LAN address answers: at home.
  EXPECT_TRUE(q.atHome(home.base(), rec));
  // Stored address dead; the server, reached another way, reports the same
  // address: not at home.
  server away = rec;
  // The stored address is moved to one where the test expects no answer.
  away.Base = "http://127.0.0.1:1";
  servers.update("fakehome", [&](server& s) { s.Base = away.Base; });
  // The home server's hello now reports the same dead address as its LAN address.
  home.setHello({{"lan", "http://127.0.0.1:1/"}});
  // The only LAN address known does not answer, so the server is not at home.
  EXPECT_FALSE(q.atHome(home.base(), away));
  // It reports a new address that answers as the same server: stored, at home.
  home.setHello({{"lan", home.base() + "/"}});
  // The reported address answers as the same server, so it is stored (with its trailing slash) and
  // the server counts as at home.
  EXPECT_TRUE(q.atHome(home.base(), away));
  EXPECT_EQ(servers.find("fakehome")->Base, home.base() + "/");
  EXPECT_NE(logText().find("家裡的位址換成 " + home.base() + "/（Fake Home）"), std::string::npos);
  // No other route: not at home.
  EXPECT_FALSE(q.atHome("", away));
}

TEST_F(QueueTest, RedoCountIsCachedAndTheRequestResetsIt) {
  home.script("/rapi/pcbk/airedo", FakeReply(200, R"({"n":7})").uses(1));
  // The refresh asks with count set and stores the answer, 7, as Redo.
  queue().redoRefresh(home.base(), rec);
  EXPECT_EQ(aiGet("fakehome").Redo, 7);
  EXPECT_EQ(bodies("/rapi/pcbk/airedo")[0], nlohmann::json({{"by", "mac:apple-fm"}, {"count", true}}));
  clock.advance(std::chrono::minutes(1));
  home.script("/rapi/pcbk/airedo", FakeReply(200, R"({"n":12})").uses(1));
  // The request asks without count, returns the server's 12, resets Redo to 0, logs a note and
  // wakes the loop.
  auto n = queue().redoRequest("fakehome");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(aiGet("fakehome").Redo, 0);
  EXPECT_EQ(bodies("/rapi/pcbk/airedo")[1], nlohmann::json({{"by", "mac:apple-fm"}}));
  EXPECT_NE(logText().find("AI 描述：Fake Home 排了 12 個用 mac:apple-fm 重寫"), std::string::npos);
  // The next refresh waits 15 minutes from the request.
  clock.advance(std::chrono::minutes(14));
  queue().redoRefresh(home.base(), rec);
  // Still two requests: 14 minutes after the request is inside the 15-minute redoCache default,
  // which queueDeps leaves as it is.
  EXPECT_EQ(home.requests("/rapi/pcbk/airedo").size(), 2u);
  clock.advance(std::chrono::minutes(1));
  home.script("/rapi/pcbk/airedo", FakeReply(500, R"({"error":"E:boom:x"})").uses(1));
  queue().redoRefresh(home.base(), rec);
  // At 15 minutes the refresh asks again; the failed answer sets Redo to -1.
  EXPECT_EQ(aiGet("fakehome").Redo, -1);  // a failed question
  EXPECT_TRUE(wake.tryReceive());  // the request kicked the loop
  // A server id not in the list is refused with "notLinked".
  EXPECT_EQ(queue().redoRequest("nobody").error().message(), "notLinked");
}

}  // namespace
}  // namespace lk::connect
