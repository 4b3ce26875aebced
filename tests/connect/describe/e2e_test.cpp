// Descriptions end to end: the app (the aiapp build, whose loops start after
// 300 ms instead of 20 s / 30 s) on a temporary data folder in local HTTP mode
// against the fake home server's backup and description routes. Uses the
// fixed port 8890 (ctest RESOURCE_LOCK port8890).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "connect/describe/llama_files.h"
#include "connect/describe/llama_image.h"
#include "connect/shared/app_process.h"
#include "http/http_client.h"
#include "support/eventually.h"
#include "support/fakehome.h"
#include "support/net.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kDescriber = std::string(LK_BINARY_DIR) + "/lkdescribe";

std::string grayJpeg(int w, int h) {
  connect::RgbImage img;
  img.w = w;
  img.h = h;
  img.px.assign(static_cast<std::size_t>(w * h * 3), 128);
  auto jpg = connect::encodeJpeg(img, 90);
  return jpg ? *jpg : std::string();
}

// The file server's content (tests/fixtures/fakefiles_main.cpp).
std::string served(std::uint64_t n) {
  std::string s;
  for (std::uint64_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + (i >> 11)) & 0xFF));
  return s;
}
std::string sha256(std::string_view b) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}
// A zip with one file; its bytes.
std::string makeZip(const std::string& path, const std::string& name, const std::string& body) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
  zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  zip_close(z);
  return readAll(path);
}
off_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

Json post(const std::string& path, const Json& body) { return appRequest("POST", path, body.dump()).json(); }

class AiApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(appPortAnswers()) << "port 8890 is in use by another program; this test needs it free";
    ASSERT_FALSE(home.started()) << home.started().message();
    data = dir.path() + "/data";
    tree = dir.path() + "/Pictures";
    ASSERT_FALSE(mkdirAll(data));
    ASSERT_FALSE(mkdirAll(tree));
    home.bk({{"keys", {"key-A"}}});
  }
  void TearDown() override {
    if (app && app->pid() > 0 && app->running()) app->terminate(3s);
  }

  void writeServers(const Json& bk) {
    writeAll(data + "/servers.json",
             Json::array({{{"id", "fakehome"}, {"name", "Fake Home"}, {"base", home.base()}, {"bk", bk}}}).dump());
  }

  void start(std::vector<std::string> env) {
    SubprocessOptions o = appOptions(data);
    o.env.insert(o.env.end(), {"XDG_DATA_HOME=" + dir.path() + "/share", "XDG_CONFIG_HOME=" + dir.path() + "/config",
                               "HOME=" + dir.path(), "GIO_USE_VFS=local", "LANGUAGE=en"});
    o.env.insert(o.env.end(), env.begin(), env.end());
    for (const char* name : {"LARKSPAN_AI_ENGINE", "LARKSPAN_DESCRIBE", "LARKSPAN_LLAMA_MODEL", "LARKSPAN_LLAMA_SERVER",
                             "LARKSPAN_LLAMA_MODEL_DIR", "LKFAKE_SCRIPT", "LKFAKE_LOG"}) {
      bool given = false;
      for (const auto& e : env) given |= e.rfind(std::string(name) + "=", 0) == 0;
      if (!given) o.unset.push_back(name);
    }
    o.pipeStderr = false;
    app = std::make_unique<Subprocess>();
    ASSERT_FALSE(app->start({helperPath("aiapp")}, o));
    ASSERT_TRUE(waitForTcpPort(kAppPort, 10s)) << "the app did not listen on 8890";
    // Another program that took the port meanwhile would answer with its own list.
    ASSERT_TRUE(until([](const Json& v) { return v.contains("st"); }, 10s) && app->running() &&
                appRequest("GET", "/api/list").body.find(home.base()) != std::string::npos)
        << "port 8890 is answered by another program";
  }
  void stop() {
    app->terminate(3s);
    app.reset();
  }

  // The server's backup view as the page reads it.
  Json view() {
    Json l = appRequest("GET", "/api/list").json();
    if (!l.is_object() || !l.contains("servers") || l["servers"].empty()) return Json::object();
    return l["servers"][0].value("bk", Json::object());
  }

  // Waits until pred(view) holds, noting every description state seen with
  // its progress.
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Json v = view();
      if (v.contains("ai")) seen.push_back(v["ai"]);
      if (pred(v)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  template <class Pred>
  bool untilHome(Pred pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(home.aiState())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string log() { return readAll(data + "/connect.log"); }

  FakeHome home;
  TempDir dir;
  std::string data, tree;
  std::unique_ptr<Subprocess> app;
  std::vector<Json> seen;
};

// The describer program itself, whose model is a local chat server.
TEST_F(AiApp, FreshBackupAndServerQueueWithTheDescriber) {
  if (::access(kDescriber.c_str(), X_OK) != 0) GTEST_SKIP() << "lkdescribe not built";
  const std::uint16_t chatPort = freeTcpPort();
  ASSERT_FALSE(mkdirAll(dir.path() + "/chat"));
  Subprocess chat;
  ASSERT_FALSE(chat.start({helperPath("fakellama"), "--port", std::to_string(chatPort), "-ngl", "0"},
                          {.env = {"FAKELLAMA_DIR=" + dir.path() + "/chat"}, .pipeStdout = false}));
  ASSERT_TRUE(waitForTcpPort(chatPort, 10s));
  ASSERT_FALSE(mkdirAll(dir.path() + "/config/lkdescribe"));
  writeAll(dir.path() + "/config/lkdescribe/model.json",
           R"({"url":"http://127.0.0.1:)" + std::to_string(chatPort) + R"(/v1","model":"m","vision":true})");

  const std::string jpeg = grayJpeg(120, 90);
  ASSERT_FALSE(jpeg.empty());
  writeAll(tree + "/a.jpg", jpeg);
  ASSERT_FALSE(mkdirAll(tree + "/sub"));
  writeAll(tree + "/sub/c.jpg", jpeg);
  writeAll(tree + "/notes.txt", "not a picture");
  home.ai({{"imageB64", base64StdEncode(jpeg)},
           {"missing", {"Pictures/sub/c.jpg"}},
           {"items",
            {{{"id", "q-pic"}, {"name", "beach.jpg"}, {"key", "k1"}},
             {{"id", "q-vid"}, {"video", true}, {"frames", 5}, {"name", "clip.mov"}, {"key", "k2"}},
             {{"id", "q-doc"},
              {"doc", true},
              {"name", "notes.txt"},
              {"text", "Meeting notes for Monday"},
              {"lang", "en"}},
             {{"id", "../../escape"}, {"name", "odd.jpg"}, {"key", "k3"}},
             {{"id", "q-old"}, {"name", "old.jpg"}, {"key", "k4"}, {"doneBy", "windows:qwen3-vl-4b"}}}}});
  writeServers({{"key", "key-A"}, {"folders", {tree}}, {"auto", true}, {"aiOn", true}});

  // Without an engine the page has no description section, and nothing is described.
  start({});
  ASSERT_TRUE(until([](const Json& v) { return v.value("last", 0) > 0; })) << view().dump() << log();
  EXPECT_FALSE(view().contains("ai")) << view().dump();
  stop();
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiq").empty());

  start({"LARKSPAN_AI_ENGINE=apple", "LARKSPAN_DESCRIBE=" + kDescriber});
  // The fresh-backup pass and the server queue pass.
  ASSERT_TRUE(untilHome([](const Json& s) {
    return s["caps"].contains("Pictures/a.jpg") && s["left"] == 0;
  })) << home.aiState().dump() << log();
  Json s = home.aiState();
  EXPECT_EQ(s["caps"]["Pictures/a.jpg"], Json({{"caption", "a cat on a sofa"}, {"tags", "cat sofa pet"},
                                               {"refused", false}, {"by", "mac:apple-fm"}}));
  EXPECT_FALSE(s["caps"].contains("Pictures/notes.txt"));
  for (const char* id : {"q-pic", "q-vid", "q-doc", "../../escape"}) {
    EXPECT_EQ(s["items"][id]["state"], "done") << id;
    EXPECT_EQ(s["items"][id]["by"], "mac:apple-fm") << id;
    EXPECT_EQ(s["items"][id]["caption"], "a cat on a sofa") << id;
  }
  std::vector<std::string> frames;
  for (const auto& r : home.requests("/rapi/pcbk/aiimg"))
    if (r.target.find("id=q-vid") != std::string::npos) frames.push_back(r.target);
  EXPECT_EQ(frames, (std::vector<std::string>{"/rapi/pcbk/aiimg?i=0&id=q-vid", "/rapi/pcbk/aiimg?i=1&id=q-vid",
                                              "/rapi/pcbk/aiimg?i=2&id=q-vid"}));

  // The page's state: idle, five described (one fresh, four from the list), nothing left.
  ASSERT_TRUE(until([](const Json& v) {
    return v.contains("ai") && v["ai"]["state"] == "idle" && v["ai"]["count"] == 5;
  })) << view().dump();
  Json ai = view()["ai"];
  EXPECT_EQ(ai["on"], true);
  EXPECT_EQ(ai["ok"], true);
  EXPECT_EQ(ai["engine"], "apple");
  EXPECT_EQ(ai["left"], 0);
  EXPECT_EQ(ai["known"], true);

  // The done file holds the described photo, not the one the server lacks.
  std::string doneFile;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().rfind("aidone-", 0) == 0) doneFile = e.path().string();
  ASSERT_FALSE(doneFile.empty());
  struct stat st{};
  ASSERT_EQ(::stat(doneFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string done = readAll(doneFile);
  EXPECT_NE(done.find("Pictures/a.jpg"), std::string::npos) << done;
  EXPECT_EQ(done.find("Pictures/sub/c.jpg"), std::string::npos) << done;
  // Frames stayed in the run's own folder, which is gone.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
    EXPECT_NE(e.path().filename().string().rfind("aifill-", 0), 0u) << e.path();
  }
  EXPECT_NE(log().find("AI 描述：Fake Home 這台剛備份的 2 個，開始"), std::string::npos) << log();

  // Redo: the one item described by another identity is queued again and
  // described at once with this one.
  EXPECT_EQ(post("/api/bk/redo", {{"id", "fakehome"}}), Json({{"ok", true}, {"n", 1}}));
  ASSERT_TRUE(untilHome([](const Json& s) { return s["items"]["q-old"]["by"] == "mac:apple-fm"; }))
      << home.aiState().dump();
  EXPECT_NE(log().find("AI 描述：這批有 1 個是用 mac:apple-fm 重寫"), std::string::npos);
  // The model choice belongs to the other engine; switching off shows at once.
  EXPECT_EQ(post("/api/bk/aimodel", {{"id", "fakehome"}, {"model", "8b"}}), Json({{"error", "badAction"}}));
  EXPECT_EQ(post("/api/bk/ai", {{"id", "fakehome"}, {"on", false}}), Json({{"ok", true}}));
  EXPECT_EQ(view()["ai"]["on"], false);
}

// A scripted describer: the five-answers-without-caption stop, the 25-batch
// limit with the early next turn, progress on the page and the stop flag.
TEST_F(AiApp, ServerQueueRulesWithAScriptedDescriber) {
  const std::string script = dir.path() + "/script";
  std::string fiveKeywordsOnly;
  for (int i = 0; i < 5; ++i) fiveKeywordsOnly += R"({"caption":"","tags":"k","err":"modelErr UserInfo={x}"})" "\n";
  writeAll(script, fiveKeywordsOnly);
  Json items = Json::array();
  for (int i = 0; i < 6; ++i)
    items.push_back({{"id", "x" + std::to_string(i)}, {"name", "x.jpg"}, {"key", "kx" + std::to_string(i)}});
  home.ai({{"items", items}});
  writeServers({{"key", "key-A"}, {"aiOn", true}});
  start({"LARKSPAN_AI_ENGINE=apple", "LARKSPAN_DESCRIBE=" + helperPath("fakedescribe"), "LKFAKE_SCRIPT=" + script});

  // Five pictures in a row without a caption: taken back, nothing sent.
  ASSERT_TRUE(until([](const Json& v) { return v.contains("ai") && v["ai"]["state"] == "modelErr"; }))
      << view().dump() << log();
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiset").empty());
  EXPECT_NE(log().find("AI 描述：模型連續 5 個寫不出說明（modelErr），先停，30 分鐘後再試"), std::string::npos)
      << log();

  // 506 items: the first run stops after 25 batches of 20; the next turn comes
  // soon on its own and describes the rest.
  writeAll(script, "");
  items = Json::array();
  for (int i = 0; i < 500; ++i)
    items.push_back({{"id", "y" + std::to_string(i)}, {"name", "y.jpg"}, {"key", "ky" + std::to_string(i)}});
  home.ai({{"items", items}});
  EXPECT_EQ(post("/api/bk/ai", {{"id", "fakehome"}, {"on", true}}), Json({{"ok", true}}));
  ASSERT_TRUE(untilHome([](const Json& s) { return s["left"] == 0; })) << log();
  ASSERT_TRUE(until([](const Json& v) { return v["ai"]["state"] == "idle" && v["ai"]["count"] == 506; }))
      << view().dump();
  const std::string text = log();
  const auto first = text.find("AI 描述：Fake Home 這輪寫了 500 個");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("AI 描述：Fake Home 這輪寫了 6 個", first), std::string::npos) << text;
  EXPECT_EQ(home.requests("/rapi/pcbk/aiset").size(), 26u);

  // A slow list: the page shows progress while the run goes; switching
  // descriptions off stops it at the next item.
  items = Json::array();
  for (int i = 0; i < 30; ++i)
    items.push_back({{"id", "z" + std::to_string(i)}, {"name", "z.jpg"}, {"key", "kz" + std::to_string(i)}});
  home.ai({{"items", items}, {"imgDelayMs", 100}});
  seen.clear();
  EXPECT_EQ(post("/api/bk/ai", {{"id", "fakehome"}, {"on", true}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v["ai"]["state"] == "running" && v["ai"]["done"] >= 3; }))
      << view().dump();
  const Json progress = seen.back();
  EXPECT_EQ(progress["left"].get<int>() + progress["done"].get<int>(), 30) << progress.dump();
  EXPECT_EQ(post("/api/bk/ai", {{"id", "fakehome"}, {"on", false}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v["ai"]["state"] != "running"; }, 10s));
  const std::size_t asked = home.requests("/rapi/pcbk/aiimg").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(home.requests("/rapi/pcbk/aiimg").size(), asked);
  int describedZ = 0;
  Json s = home.aiState();
  for (int i = 0; i < 30; ++i) describedZ += s["items"]["z" + std::to_string(i)]["state"] == "done";
  EXPECT_GE(describedZ, 3);
  EXPECT_LT(describedZ, 30);
  EXPECT_EQ(view()["ai"]["on"], false);
}

// The llama engine: model files from a local file server with progress on the
// page, a cut download resumed, a wrong hash, then the (fake) llama server
// started with fewer GPU layers after a failure, answering for the list.
TEST_F(AiApp, LlamaDownloadsThenDescribes) {
  const std::string servedDir = dir.path() + "/served", records = dir.path() + "/llama";
  ASSERT_FALSE(mkdirAll(servedDir));
  ASSERT_FALSE(mkdirAll(records));
  Subprocess files;
  ASSERT_FALSE(files.start({helperPath("fakefiles")}, {.env = {"FAKEFILES_DIR=" + servedDir}}));
  auto line = files.readLine();
  ASSERT_TRUE(line.ok());
  const std::string fb = "http://127.0.0.1:" + std::to_string(Json::parse(*line)["port"].get<int>());
  const std::string zip = makeZip(servedDir + "/pkg.zip", "pkg/llama-server", "#!/bin/sh\n");
  auto file = [&](const std::string& name, const std::string& mode, std::int64_t size, bool goodSha = true) {
    return Json{{"name", name}, {"url", fb + "/f/" + mode + "/" + std::to_string(size) + "/" + name},
                {"sha", goodSha ? sha256(served(static_cast<std::uint64_t>(size))) : std::string(64, '0')},
                {"size", size}};
  };
  auto catalogue = [&](bool goodProjector) {
    Json c{{"server", {{"name", "pkg.zip"}, {"url", fb + "/f/disk/0/pkg.zip"}, {"sha", sha256(zip)},
                       {"size", zip.size()}, {"zip", true}}},
           {"models",
            {{{"id", "4b"}, {"label", "Qwen3-VL-4B"}, {"model", file("m4.gguf", "cut1000000", 3000000)},
              {"mmproj", file("p4.gguf", "slow", 2000000, goodProjector)}},
             {{"id", "8b"}, {"label", "Qwen3-VL-8B"}, {"model", file("m8.gguf", "range", 1000)},
              {"mmproj", file("p8.gguf", "range", 1000)}}}}};
    writeAll(dir.path() + "/catalogue.json", c.dump());
  };
  catalogue(false);
  const std::string jpeg = grayJpeg(1000, 500);
  home.ai({{"imageB64", base64StdEncode(jpeg)},
           {"items", {{{"id", "l1"}, {"name", "l1.jpg"}, {"key", "l1"}}, {{"id", "l2"}, {"name", "l2.jpg"}, {"key", "l2"}}}}});
  writeServers({{"key", "key-A"}, {"aiOn", true}});
  const std::vector<std::string> env = {"LARKSPAN_AI_ENGINE=llama", "LARKSPAN_LLAMA_SERVER=" + helperPath("fakellama"),
                                        "FAKELLAMA_DIR=" + records, "FAKELLAMA_MODE=exit99",
                                        "AIAPP_CATALOGUE=" + dir.path() + "/catalogue.json"};
  start(env);
  const std::string ai = data + "/ai";

  // The package arrives; the model is cut after 1,000,000 bytes.
  ASSERT_TRUE(until([](const Json& v) { return v.contains("ai") && v["ai"]["state"] == "dlerr"; })) << log();
  EXPECT_EQ(fileSize(ai + "/m4.gguf.part"), 1000000);
  EXPECT_EQ(readAll(ai + "/bin/llama-server"), "#!/bin/sh\n");
  EXPECT_TRUE(view()["ai"].contains("needGB"));
  EXPECT_NE(log().find("AI 描述：pkg.zip 下載好了"), std::string::npos) << log();

  // Next turn: the model resumes where it stopped; the projector comes slowly
  // with progress on the page, and its wrong hash deletes it.
  seen.clear();
  EXPECT_EQ(post("/api/bk/ai", {{"id", "fakehome"}, {"on", true}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v["ai"]["state"] == "download"; }, 10s));
  ASSERT_TRUE(until([](const Json& v) { return v["ai"]["state"] == "dlerr"; })) << log();
  bool midway = false;
  for (const auto& a : seen) midway |= a["state"] == "download" && a["done"] > 0 && a["done"] < 100;
  EXPECT_TRUE(midway) << Json(seen).dump();
  EXPECT_EQ(readAll(ai + "/m4.gguf.ok"), sha256(served(3000000)));
  EXPECT_EQ(fileSize(ai + "/p4.gguf.part"), -1);
  EXPECT_EQ(fileSize(ai + "/p4.gguf"), -1);
  EXPECT_NE(log().find("檔案驗證不符，已刪除，下次重新下載"), std::string::npos) << log();
  http::HttpRequest logRequest;
  logRequest.url = fb + "/log";
  auto fetched = http::httpDo(logRequest, {});
  ASSERT_TRUE(fetched.ok());
  EXPECT_NE(fetched->body.find("/m4.gguf bytes=1000000-"), std::string::npos) << fetched->body;
  EXPECT_TRUE(home.requests("/rapi/pcbk/aiq").empty());

  // With the right hash the last file arrives; the server starts with 20 GPU
  // layers after 99 failed, and the captions reach the home server.
  stop();
  catalogue(true);
  start(env);
  ASSERT_TRUE(untilHome([](const Json& s) { return s["left"] == 0; }))
      << log() << http::httpDo(logRequest, {})->body << view().dump();
  Json s = home.aiState();
  for (const char* id : {"l1", "l2"}) {
    EXPECT_EQ(s["items"][id]["by"], "windows:qwen3-vl-4b") << id;
    EXPECT_FALSE(s["items"][id]["caption"].get<std::string>().empty()) << s.dump();
  }
  EXPECT_TRUE(std::filesystem::exists(records + "/start-20"));
  EXPECT_FALSE(std::filesystem::exists(records + "/start-0"));
  const std::string text = log();
  EXPECT_NE(text.find("AI 描述：顯示卡層數 99 開不起來"), std::string::npos) << text;
  EXPECT_NE(text.find("AI 描述：Qwen3-VL-4B 載入好了"), std::string::npos) << text;
  // The pictures went shrunk to 768 pixels on their longer side.
  const Json req = Json::parse(readAll(records + "/req-1.json"), nullptr, false);
  ASSERT_TRUE(req.is_object());
  EXPECT_EQ(req["max_tokens"], 300);
  const std::string url = req["messages"][1]["content"][1]["image_url"]["url"];
  auto picture = connect::decodeImage(*base64StdDecode(url.substr(url.find(',') + 1)));
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->w, 768);
  EXPECT_EQ(picture->h, 384);
  ASSERT_TRUE(until([](const Json& v) { return v["ai"]["state"] == "idle" && v["ai"]["count"] == 2; }))
      << view().dump();
  EXPECT_FALSE(view()["ai"].contains("needGB"));
}

// Whether the process has ended (gone, or a zombie that nobody reaped yet).
bool processEnded(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// The llama server and the pass's folder do not outlive the app: killed in
// mid-pass, the app takes its server with it and its next start removes the
// pass's folder; quit through the page in mid-pass, the server ends too.
TEST_F(AiApp, TheModelServerAndThePassFolderEndWithTheApp) {
  const std::string records = dir.path() + "/llama", ai = data + "/ai";
  ASSERT_FALSE(mkdirAll(records));
  ASSERT_FALSE(mkdirAll(ai));
  // Every file of the engine in place: a pass starts the server at once.
  const connect::LlamaCatalogue c = connect::llamaCatalogue();
  writeAll(ai + "/" + c.server.name + ".ok", c.server.sha);
  for (const auto& m : c.models) {
    writeAll(ai + "/" + m.model.name + ".ok", m.model.sha);
    writeAll(ai + "/" + m.mmproj.name + ".ok", m.mmproj.sha);
  }
  writeAll(records + "/replies", "sleep\nsleep\nsleep\n");  // each answer takes 10 s
  home.ai({{"imageB64", base64StdEncode(grayJpeg(64, 48))},
           {"items", {{{"id", "s1"}, {"name", "s1.jpg"}, {"key", "s1"}}, {{"id", "s2"}, {"name", "s2.jpg"}, {"key", "s2"}}}}});
  writeServers({{"key", "key-A"}, {"aiOn", true}});
  const std::vector<std::string> env = {"LARKSPAN_AI_ENGINE=llama", "LARKSPAN_LLAMA_SERVER=" + helperPath("fakellama"),
                                        "FAKELLAMA_DIR=" + records};
  // Starts the app and waits until its server works on the first item: the
  // server's process ID and the pass's folder.
  auto midPass = [&](pid_t& server, std::string& folder) {
    ::unlink((records + "/pid").c_str());
    ::unlink((records + "/req-1.json").c_str());
    start(env);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(records + "/req-1.json"); }, 60s)) << log();
    server = std::atoi(readAll(records + "/pid").c_str());
    ASSERT_GT(server, 0);
    ASSERT_FALSE(processEnded(server));
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(data))
      if (e.path().filename().string().rfind("aifill-", 0) == 0) folders.push_back(e.path().string());
    ASSERT_EQ(folders.size(), 1u);
    folder = folders[0];
  };

  pid_t server = 0;
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(midPass(server, folder));
  app->kill(SIGKILL);
  ASSERT_TRUE(app->wait(10s).has_value());
  EXPECT_TRUE(eventually([&] { return processEnded(server); }, 10s)) << "the killed app's llama server still runs";
  EXPECT_TRUE(std::filesystem::exists(folder));

  std::string firstFolder = folder;
  ASSERT_NO_FATAL_FAILURE(midPass(server, folder));
  EXPECT_FALSE(std::filesystem::exists(firstFolder)) << "the killed pass's folder was left";
  EXPECT_EQ(appRequest("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(app->wait(10s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return processEnded(server); }, 10s)) << "the quit app's llama server still runs";
}

}  // namespace
}  // namespace lk::test
