// The llama engine: answer parsing, pictures, prompts, the server's start
// with its fallbacks, and chat requests against the fake server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "connect/describe/fixture.h"
#include "connect/describe/llama_image.h"
#include "connect/describe/llama_proc.h"
#include "vlm/prompts.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

// Each case runs llamaParse on one reply. The JSON may sit inside other text; the caption is
// trimmed; keywords are split on Chinese and ASCII commas and the enumeration comma, stripped of
// quote marks, and blanks are dropped. Duplicates are dropped regardless of case, non-ASCII
// letters included, keeping the first form. Tags are joined by spaces, and a reply without a
// usable object gives empty caption and tags.
TEST(LlamaParse, CaptionAndKeywordsFromTheAnswer) {
  struct Case {
    const char* in;
    const char* caption;
    const char* tags;
  } cases[] = {
      {R"({"caption":" A cat. ","keywords":["cat","sofa"]})", "A cat.", "cat sofa"},
      {"Sure! ```json\n{\"caption\":\"x\",\"keywords\":[\"k\"]}\n``` done", "x", "k"},
      {R"({"caption":"c","keywords":["貓、沙發","Cat","cat，狗","「客廳」", "a,b", "“q” ", " "]})", "c",
       "貓 沙發 Cat 狗 客廳 a b q"},
      {R"({"caption":"c","keywords":["Ärger","ärger"]})", "c", "Ärger"},
      {"no json at all", "", ""},
      {R"({"caption":5,"keywords":[]})", "", ""},
      {"} {", "", ""},
  };
  for (const auto& c : cases) {
    ParsedCaption p = llamaParse(c.in);
    EXPECT_EQ(p.caption, c.caption) << c.in;
    EXPECT_EQ(p.tags, c.tags) << c.in;
  }
}

// "EN-us" and "e" both fall back to Chinese, so the match is exact on case. Ask with a count above
// 1 names the frames, while 0 and 1 give the photo text. DocAsk falls back to Chinese for "fr".
TEST(LlamaPrompts, LanguagePickAndTexts) {
  EXPECT_EQ(vlm::pick("ja-JP"), vlm::Lang::Japanese);
  EXPECT_EQ(vlm::pick("en"), vlm::Lang::English);
  EXPECT_EQ(vlm::pick("EN-us"), vlm::Lang::Chinese);
  EXPECT_EQ(vlm::pick("e"), vlm::Lang::Chinese);
  EXPECT_EQ(vlm::Ask("zh", 1), "幫這張照片寫說明和搜尋關鍵字。");
  EXPECT_EQ(vlm::Ask("en", 3),
            "These are 3 frames, in time order, from a video. Describe what the video shows, where, and what is "
            "happening, and give search keywords.");
  EXPECT_EQ(vlm::Ask("en", 0), "Write a description and search keywords for this photo.");
  EXPECT_EQ(vlm::DocAsk("ja", "a.txt", "本文"), "ファイル名：a.txt\n本文の冒頭：\n本文");
  EXPECT_EQ(vlm::DocAsk("fr", "a", "b"), "文件名稱：a\n內容開頭：\nb");
  EXPECT_TRUE(hasSuffix(vlm::Instructions("en"),
                        R"(Reply with JSON only: {"caption": "one or two sentences", "keywords": ["5 to 10 noun keywords"]})"));
}

// A w by h image of one colour, 3 bytes per pixel; the size is multiplied as size_t so large sizes
// do not overflow int.
RgbImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img;
  img.w = w;
  img.h = h;
  img.px.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.px.size(); i += 3) {
    img.px[i] = r;
    img.px[i + 1] = g;
    img.px[i + 2] = b;
  }
  return img;
}


// shrink keeps the aspect ratio with the longer side at 768: 4000x3000 gives 768x576, and 5000x3
// still gets a 1-pixel height. Solid colours must come through unchanged.
TEST(LlamaImage, ShrinkSizesAndBoxAverages) {
  struct Case {
    int w, h, nw, nh;
  } cases[] = {{1000, 500, 768, 384}, {500, 1000, 384, 768}, {4000, 3000, 768, 576}, {5000, 3, 768, 1}};
  for (const auto& c : cases) {
    RgbImage out = shrink(solid(c.w, c.h, 10, 200, 30), 768);
    EXPECT_EQ(out.w, c.nw);
    EXPECT_EQ(out.h, c.nh);
    EXPECT_EQ(out.px[0], 10);
    EXPECT_EQ(out.px[1], 200);
    EXPECT_EQ(out.px.back(), 30);
  }
  // Black and white columns: each output pixel averages its box.
  RgbImage stripes = solid(4, 1, 0, 0, 0);
  // Only the red byte of columns 1 and 3 becomes 255; shrinking 4 columns to 2 averages each pair,
  // so red is (0+255)/2, rounded down to 127.
  for (int x = 1; x < 4; x += 2) stripes.px[x * 3] = 255;
  RgbImage out = shrink(stripes, 2);
  ASSERT_EQ(out.w, 2);
  ASSERT_EQ(out.h, 1);
  EXPECT_EQ(out.px[0], 127);
}

class LlamaTest : public AiTest {
 protected:
  // The fake server writes its records into records: a req-N.json file for each chat request and a
  // start-N file for each launch. Models are looked for under the test's data folder.
  void SetUp() override {
    AiTest::SetUp();
    records = dir.file("rec");
    ::mkdir(records.c_str(), 0700);
    env.set("FAKELLAMA_DIR", records);
    env.set("LARKSPAN_LLAMA_SERVER", test::helperPath("fakellama"));
    env.set("LARKSPAN_LLAMA_MODEL_DIR", dir.file("models"));
    env.set("LARKSPAN_AI_ENGINE", "llama");
  }
  // Writes a ".ok" marker for every llama file, enough for the engine to count as installed
  // without downloading anything.
  void markReady() {
    ASSERT_FALSE(mkdirAll(llamaDir()));
    for (const auto& f : llamaFiles()) test::writeAll(joinPath(llamaDir(), f.name + ".ok"), "x");
  }
  std::string pic(const std::string& name, int w, int h) {
    auto jpg = encodeJpeg(solid(w, h, 50, 60, 70), 90);
    EXPECT_TRUE(jpg.ok());
    test::writeAll(dir.file(name), *jpg);
    return dir.file(name);
  }
  // Reads the body of the n-th chat request as the fake recorded it, counting from 1.
  json::Value request(int n) { return *json::parse(test::readAll(records + "/req-" + std::to_string(n) + ".json")); }
  std::vector<RgbImage> images(const json::Value& body) {
    std::vector<RgbImage> out;
    for (const auto& el : body["messages"][1]["content"]) {
      if (el["type"] != "image_url") continue;
      std::string url = el["image_url"]["url"];
      EXPECT_TRUE(hasPrefix(url, "data:image/jpeg;base64,"));
      // 23 is the length of the "data:image/jpeg;base64," prefix checked just above.
      auto bytes = base64StdDecode(url.substr(23));
      auto img = decodeImage(*bytes);
      EXPECT_TRUE(img.ok());
      out.push_back(*img);
    }
    return out;
  }
  std::string records;
};

// Without the ".ok" markers the engine refuses to start, reporting notInstalled.
TEST_F(LlamaTest, NotReadyIsNotInstalled) {
  auto d = aiStart();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "notInstalled");
}

// In this mode the first launch at 99 GPU layers fails, and the engine retries with fewer. The
// recorded arguments must show 20 layers, the model and mmproj paths, loopback host, an 8192
// context and the server's own folder as working directory; the port is copied out of the record
// because it is picked at run time.
TEST_F(LlamaTest, StartsWithFewerLayersAfterAFailure) {
  markReady();
  env.set("FAKELLAMA_MODE", "exit99,health503:3");
  auto d = aiStart();
  ASSERT_TRUE(d.ok()) << d.error().message();
  std::string args = test::readAll(records + "/start-20");
  std::string exeDir = dirName(test::helperPath("fakellama"));
  EXPECT_EQ(args, "-m\n" + dir.file("models") + "/Qwen3VL-4B-Instruct-Q4_K_M.gguf\n--mmproj\n" + dir.file("models") +
                      "/mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf\n--host\n127.0.0.1\n--port\n" +
                      args.substr(args.find("--port\n") + 7, args.find("\n-c") - args.find("--port\n") - 7) +
                      "\n-c\n8192\n-ngl\n20\ncwd=" + exeDir + "\n");
  EXPECT_FALSE(std::ifstream(records + "/start-0").good());
  std::string log = logText();
  EXPECT_NE(log.find("AI 描述：顯示卡層數 99 開不起來（llama-server 結束了，請看 " + llamaDir() + "/llama-server.log），改少一點"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("AI 描述：Qwen3-VL-4B 載入好了（http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("，顯示卡層數 20）"), std::string::npos);
  struct stat st;
  // The server's output goes to llama-server.log, owner-only, which the failure message points the
  // user to.
  ASSERT_EQ(::stat((llamaDir() + "/llama-server.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::readAll(llamaDir() + "/llama-server.log").find("fake llama server starting"), std::string::npos);
  (*d)->close();
}

// With the load limit shortened to 300 ms, a server that never turns healthy must end the start
// with an error, and a start record for 0 layers must exist.
TEST_F(LlamaTest, NeverHealthyIsKilledAfterTheLoadLimit) {
  markReady();
  AiTiming t = aiTiming();
  t.llamaLoad = 300ms;
  setAiTiming(t);
  env.set("FAKELLAMA_MODE", "neverhealthy");
  auto d = aiStart();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "模型載入太久（4 分鐘），先停");
  EXPECT_TRUE(std::ifstream(records + "/start-0").good());
}

TEST_F(LlamaTest, ChatRequestsAndAnswers) {
  markReady();
  // The fake gives one reply per line, in order: empty content, no choices, HTTP 500, JSON wrapped
  // in text, then no answer at all.
  test::writeAll(records + "/replies",
                 "content \n"
                 "nochoices\n"
                 "status 500\n"
                 "content here: {\"caption\":\"two\",\"keywords\":[\"k\"]} end\n"
                 "sleep\n");
  auto started = llamaStartWith("0");
  ASSERT_TRUE(started.ok()) << started.error().message();
  llamaProc& p = **started;

  // 1. A picture larger than 768 px is shrunk; the answer has nothing.
  SendResult r = p.send({{"id", "a"}, {"path", pic("big.jpg", 1000, 500)}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.res.Err, "empty");
  json::Value body = request(1);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 300);
  EXPECT_EQ(json::encode(body["response_format"]),
            R"({"type":"json_schema","json_schema":{"name":"caption","schema":{"type":"object","properties":{"caption":{"type":"string"},"keywords":{"type":"array","items":{"type":"string"}}},"required":["caption","keywords"]}}})");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], vlm::Instructions("zh"));
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], vlm::Ask("zh", 1));
  auto imgs = images(body);
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(imgs[0].w, 768);
  EXPECT_EQ(imgs[0].h, 384);

  // 2. No choices.
  r = p.send({{"id", "a"}, {"path", pic("small.jpg", 300, 200)}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.res.Err, "empty");
  // A small picture goes as its own bytes.
  std::string own = test::readAll(dir.file("small.jpg"));
  EXPECT_EQ(request(2)["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64," + base64StdEncode(own));

  // 3. An HTTP error is an answer with its status; the log has at most 300 bytes of the body.
  r = p.send({{"id", "a"}, {"path", dir.file("small.jpg")}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.res.Err, "http 500");
  std::string log = logText();
  auto at = log.find("AI 描述：模型回 HTTP 500：<html><body>eee");
  ASSERT_NE(at, std::string::npos);
  std::string line = log.substr(at, log.find('\n', at) - at);
  // The logged line must end after exactly 300 bytes of the body.
  EXPECT_EQ(line.size(), std::string("AI 描述：模型回 HTTP 500：").size() + 300);

  // 4. A document: cut to 1,500 characters, in its own language; text around the JSON.
  std::string longText;
  // Each "e" plus combining accent is 3 bytes and counts as one character, so the first 1500
  // characters are 4500 bytes.
  for (int i = 0; i < 2000; ++i) longText += "e\xCC\x81";  // e with a combining accent: one character each
  r = p.send({{"id", "d"}, {"text", longText}, {"name", "notes.txt"}, {"lang", "en"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.res.Caption, "two");
  EXPECT_EQ(r.res.Tags, "k");
  body = request(4);
  EXPECT_EQ(body["messages"][0]["content"], vlm::DocInstructions("en"));
  std::string sent = body["messages"][1]["content"];
  EXPECT_EQ(sent, vlm::DocAsk("en", "notes.txt", longText.substr(0, 1500 * 3)));

  // 5. No answer within the limit: the pass stops.
  r = p.send({{"id", "a"}, {"path", dir.file("small.jpg")}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(logText().find("AI 描述：模型沒有回應（"), std::string::npos);

  // A picture that does not decode is an answer with its error.
  test::writeAll(dir.file("x.jpg"), "just text");
  // The file is not an image, so no request is needed; the answer carries the load error.
  r = p.send({{"id", "a"}, {"path", dir.file("x.jpg")}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(hasPrefix(r.res.Err, "load: ")) << r.res.Err;
  p.close();
}

// Frame i is 10+i pixels wide, so the widths that arrive show which frames were sent. Five frames
// send 0, 2 and 4; four send 0, 2 and 3; two send both. The prompt's count must match what was
// sent, and path is ignored when frames are given.
TEST_F(LlamaTest, AtMostThreeFramesFirstMiddleLast) {
  markReady();
  auto started = llamaStartWith("0");
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto frames = [&](int n) {
    json::Value list = json::Value::array();
    for (int i = 0; i < n; ++i) list.push_back(pic("f" + std::to_string(n) + "-" + std::to_string(i) + ".jpg", 10 + i, 10));
    return list;
  };
  struct Case {
    int n;
    std::vector<int> widths;
  } cases[] = {{5, {10, 12, 14}}, {4, {10, 12, 13}}, {2, {10, 11}}};
  int req = 0;
  for (const auto& c : cases) {
    SendResult r = (*started)->send({{"id", "v"}, {"path", "/ignored.jpg"}, {"frames", frames(c.n)}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.res.Caption, "a cat on a sofa");
    EXPECT_EQ(r.res.Tags, "cat sofa pet");
    json::Value body = request(++req);
    EXPECT_EQ(body["messages"][1]["content"][0]["text"], vlm::Ask("zh", static_cast<int>(c.widths.size())));
    std::vector<int> got;
    for (const auto& img : images(body)) got.push_back(img.w);
    EXPECT_EQ(got, c.widths) << c.n;
  }
  (*started)->close();
}

}  // namespace
}  // namespace lk::connect
