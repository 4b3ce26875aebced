// The built program through its line protocol: with the default (unavailable)
// model and with a fake OpenAI-compatible chat server named in the platform
// settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "raw_samples.h"
#include "lkdescribe/media_vips.h"
#include "lkdescribe/prompts.h"
#include "support/temp_dir.h"

namespace lk::lkdescribe {
namespace {

using lk::test::TempDir;
using test::FakeChatServer;
using test::ProcResult;
using test::runProcess;
using test::splitLines;
using Json = nlohmann::json;

// LK_BINARY_DIR must expand to a string literal, since it is joined to the literal that follows.
const std::string kProgram = LK_BINARY_DIR "/lkdescribe";

// A home and configuration folder of its own for each run.
class Program : public ::testing::Test {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // HOME and XDG_CONFIG_HOME point into this test's own folder, so the program sees only the
    // model.json that configure writes.
    std::vector<std::string> e = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                                  "PATH=/usr/bin:/bin"};
    // Extra entries go after the defaults, which is how a test adds LANG or the ImageMagick paths.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  void configure(const std::string& json) {
    // The file lands under XDG_CONFIG_HOME as set in env; each call overwrites it, so a test can
    // reconfigure between runs.
    std::filesystem::create_directories(home.file("config/lkdescribe"));
    lk::test::writeAll(home.file("config/lkdescribe/model.json"), json);
  }
  ProcResult run(const std::string& input, std::vector<std::string> args = {}, std::vector<std::string> extraEnv = {},
                 bool keepStdinOpen = false) {
    // The program becomes argv[0], ahead of the given arguments.
    args.insert(args.begin(), kProgram);
    return runProcess(args, env(extraEnv), input, keepStdinOpen, std::chrono::seconds(60));
  }
  std::vector<Json> replies(const ProcResult& r) {
    std::vector<Json> out;
    for (const auto& l : splitLines(r.out)) {
      // With exceptions turned off, bad input gives a discarded value, so the check below fails
      // the test without stopping it.
      Json v = Json::parse(l, nullptr, false);
      EXPECT_TRUE(v.is_object()) << "not a reply line: " << l;
      out.push_back(v);
    }
    return out;
  }
  // A small picture file.
  std::string picture(const std::string& name) {
    const std::string path = home.file(name);
    Image img;
    img.width = 64;
    img.height = 48;
    // A uniform grey 64x48 picture is enough for a request to get past loading.
    img.rgb.assign(64 * 48 * 3, 200);
    lk::test::writeAll(path, encodeJpeg(img));
    return path;
  }

  TempDir home;
};

TEST_F(Program, StatusWithoutModelDoesNotReadInput) {
  struct Case {
    std::vector<std::string> args;
    bool status;
  } cases[] = {{{"--status"}, true}, {{"x", "--status", "y"}, true}, {{"--Status"}, false}, {{"--status=1"}, false}};
  for (const auto& c : cases) {
    // Standard input stays open: only a status answer ends the program by itself.
    ProcResult r = run("", c.args, {}, /*keepStdinOpen=*/c.status);
    EXPECT_EQ(r.exitCode, 0) << c.args[0];
    EXPECT_EQ(r.err, "");
    if (c.status) {
      EXPECT_EQ(r.out, "{\"ok\":false,\"why\":\"deviceNotEligible\"}\n");
    } else {
      EXPECT_EQ(r.out, "") << c.args[0];
    }
  }
}

TEST_F(Program, StatusWithConfiguredChatServer) {
  FakeChatServer server;
  configure(R"({"url":")" + server.url() + R"(","model":"m","vision":true})");
  EXPECT_EQ(run("", {"--status"}).out, "{\"ok\":true}\n");
  configure(R"({"url":")" + server.url() + R"(","model":"m"})");
  EXPECT_EQ(run("", {"--status"}).out, "{\"ok\":false,\"why\":\"noVision\"}\n");
  // The status check has contacted the server, and its last request was to the model list.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().target, "/v1/models");

  // Nothing listens on a port just released.
  int port;
  {
    FakeChatServer gone;
    // Once gone is destroyed its socket is closed, so a connection to this port is refused.
    port = gone.port();
  }
  configure(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/v1","model":"m","vision":true})");
  EXPECT_EQ(run("", {"--status"}).out, "{\"ok\":false,\"why\":\"modelNotReady\"}\n");
  configure("not json");
  EXPECT_EQ(run("", {"--status"}).out, "{\"ok\":false,\"why\":\"modelNotReady\"}\n");
}

TEST_F(Program, LinesWithoutReplyAndRequestsInOrder) {
  const std::string text = home.file("notes.jpg");
  lk::test::writeAll(text, "plain text\n");
  // Each of the first five lines is blank, not an object or has an empty text, so none of them
  // gets a reply.
  const std::string input = std::string("\n[]\n{}\nnot json\n{\"text\":\"\"}\n") +
                            "{\"path\":\"\",\"id\":\"a\"}\n"
                            "{\"id\":7,\"path\":\"" + text + "\"}\n"
                            "{\"text\":\"An invoice\",\"name\":\"x.pdf\"}\n"
                            "{\"path\":\"\",\"id\":\"last\"}";  // no final line feed
  ProcResult r = run(input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 4u) << r.out;
  // The reply's own ms is copied into the expected object, so the comparison ignores timing and
  // checks that no other key is present.
  EXPECT_EQ(got[0], (Json{{"err", "load"}, {"id", "a"}, {"ms", got[0]["ms"]}}));
  EXPECT_EQ(got[1]["id"], 7);
  EXPECT_EQ(got[1]["err"], "load");
  EXPECT_EQ(got[2]["id"], "");
  EXPECT_EQ(got[2]["err"], "model unavailable: deviceNotEligible");
  EXPECT_EQ(got[3]["id"], "last");
  for (const auto& g : got) EXPECT_TRUE(g["ms"].is_number_integer());

  // Closing standard input while idle ends the program with status 0.
  ProcResult idle = run("");
  EXPECT_EQ(idle.exitCode, 0);
  EXPECT_EQ(idle.out, "");
}

class ProgramWithChat : public Program {
 protected:
  // The server member is constructed before SetUp runs, so its url is ready here.
  void SetUp() override { configure(R"({"url":")" + server.url() + R"(","model":"vlm","vision":true})"); }
  static std::string content(const std::string& caption, const std::vector<std::string>& keywords) {
    // The message content is a JSON text holding the caption and keywords.
    return Json{{"caption", caption}, {"keywords", keywords}}.dump();
  }
  FakeChatServer server;
};

TEST_F(ProgramWithChat, DocumentRequestBecomesChatCall) {
  // Replies are served in queue order: the Chinese answer to an en-US request is rejected, and the
  // English one is used on the retry.
  server.replyContent(content("一份電費帳單。", {"帳單", "電費"}));
  server.replyContent(content("An electricity bill.", {"bill", "Bill", "electricity"}));
  ProcResult r = run("{\"id\":\"d\",\"text\":\"Power Co. bill\",\"name\":\"bill.pdf\",\"lang\":\"en-US\"}\n");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 1u) << r.out;
  EXPECT_EQ(got[0]["caption"], "An electricity bill.");
  // "Bill" is dropped as a case-insensitive repeat of "bill", and the kept keywords are joined by
  // single spaces.
  EXPECT_EQ(got[0]["tags"], "bill electricity");
  EXPECT_EQ(got[0]["id"], "d");
  EXPECT_EQ(r.err, "");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/v1/chat/completions");
    Json body = Json::parse(reqs[i].body);
    EXPECT_EQ(body["model"], "vlm");
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], docInstructions("en-US"));
    const Json& user = body["messages"][1]["content"];
    ASSERT_EQ(user.size(), 1u);  // no pictures for a document
    std::string prompt = user[0]["text"];
    // rfind(prefix, 0) == 0 checks that the prompt starts with the file name followed by the start
    // of the text.
    EXPECT_EQ(prompt.rfind("File name: bill.pdf\nBeginning of the text:\nPower Co. bill", 0), 0u);
    EXPECT_NE(prompt.find("\"DocCaption\""), std::string::npos);  // the schema is in the prompt
    EXPECT_EQ(body["response_format"]["type"], "json_schema");
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "DocCaption");
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["required"], Json::array({"caption", "keywords"}));
    // The retry after a wrong-language answer carries the reminder.
    EXPECT_EQ(prompt.find("(Write in English only.)") != std::string::npos, i == 1);
  }
}

TEST_F(ProgramWithChat, PictureRequestAttachesJpegAndFallsBack) {
  const std::string a = picture("a.jpg"), b = picture("b.jpg");
  server.replyContent(content("A grey wall.", {"wall"}));
  // The first queued reply answers request 1; request 2's two-frame call gets this incomplete
  // record, and its single-frame retry gets the 500.
  server.replyContent(R"({"caption":"no keywords"})");  // the record cannot be decoded
  server.reply({500, "{\"error\":\"model crashed\"}"});
  const std::string input = "{\"id\":1,\"path\":\"" + a + "\",\"lang\":\"en\"}\n" +
                            "{\"id\":2,\"path\":\"\",\"frames\":[\"" + a + "\",\"" + b + "\"],\"lang\":\"en\"}\n";
  ProcResult r = run(input);
  auto got = replies(r);
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(got[0]["caption"], "A grey wall.");
  EXPECT_EQ(got[0]["tags"], "wall");
  // Two frames: the decoding failure, then the single-frame retry fails too,
  // and the first error is reported.
  ASSERT_TRUE(got[1].contains("err")) << got[1];
  EXPECT_NE(got[1]["err"].get<std::string>().find("decodingFailure"), std::string::npos) << got[1];

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> imageCounts;
  for (const auto& q : reqs) {
    Json body = Json::parse(q.body);
    EXPECT_EQ(body["messages"][0]["content"], instructions("en"));
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "PhotoCaption");
    size_t images = 0;
    for (const auto& part : body["messages"][1]["content"]) {
      if (part["type"] == "image_url") {
        ++images;
        EXPECT_EQ(part["image_url"]["url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
      }
    }
    imageCounts.push_back(images);
  }
  // One picture, then the two frames, then the one-frame retry.
  EXPECT_EQ(imageCounts, (std::vector<size_t>{1, 2, 1}));
}

TEST_F(ProgramWithChat, CameraRawIsDescribedAndDamagedOneIsLoad) {
  Image rendering;
  rendering.width = 1600;
  rendering.height = 1200;
  rendering.rgb.assign(1600 * 1200 * 3, 90);
  const std::string rw2 = home.file("P1000001.RW2"), cr3 = home.file("IMG_0001.CR3");
  lk::test::writeAll(rw2, test::makeRaw(test::RawFormat::Rw2, {64, 48, encodeJpeg(rendering), 1}));
  // Cutting the CR3 at 9000 bytes leaves it unreadable, so it must fail as a load error without
  // any chat request.
  lk::test::writeAll(cr3, test::makeRaw(test::RawFormat::Cr3, {64, 48, encodeJpeg(rendering), 1}).substr(0, 9000));
  server.replyContent(content("A grey card.", {"card"}));
  ProcResult r = run("{\"id\":\"rw2\",\"path\":\"" + rw2 + "\",\"lang\":\"en\"}\n" + "{\"id\":\"cr3\",\"path\":\"" +
                     cr3 + "\",\"lang\":\"en\"}\n");
  EXPECT_EQ(r.err, "");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(got[0]["caption"], "A grey card.") << got[0];
  EXPECT_EQ(got[1]["err"], "load") << got[1];
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // none for the damaged file
  const Json parts = Json::parse(reqs[0].body)["messages"][1]["content"];
  // The user content is the prompt text followed by one attached picture.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["image_url"]["url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
}

TEST_F(ProgramWithChat, PicturesClaimingHugeSizesAreLoadErrors) {
  Image small;
  small.width = 64;
  small.height = 48;
  small.rgb.assign(64 * 48 * 3, 200);
  std::map<std::string, std::string> path;
  // An empty PNG is passed in, and the kinds used below are jpeg, tiff, bmp, rle8.bmp and
  // rle8-16000.bmp.
  for (const auto& [kind, bytes] : test::hugePictures("", encodeJpeg(small))) {
    path[kind] = home.file("huge." + kind);
    lk::test::writeAll(path[kind], bytes);
  }
  server.replyContent(content("A grey wall.", {"wall"}));
  // The system's policy for the BMP loader may refuse such sizes itself; the
  // describer does not count on it. Here the loader runs with its size limits
  // lifted, as where no policy sets them, and a bound on the describer's
  // processor time turns a decode into a failure instead of minutes; its peak
  // memory shows whether a picture was decoded at all.
  std::filesystem::create_directories(home.file("magick"));
  lk::test::writeAll(home.file("magick/policy.xml"),
                     "<policymap>\n"
                     "  <policy domain=\"resource\" name=\"width\" value=\"1000GP\"/>\n"
                     "  <policy domain=\"resource\" name=\"height\" value=\"1000GP\"/>\n"
                     "  <policy domain=\"resource\" name=\"area\" value=\"1000GP\"/>\n"
                     "  <policy domain=\"resource\" name=\"memory\" value=\"64GiB\"/>\n"
                     "  <policy domain=\"resource\" name=\"map\" value=\"64GiB\"/>\n"
                     "  <policy domain=\"resource\" name=\"disk\" value=\"64GiB\"/>\n"
                     "</policymap>\n");
  // With sh -c, the argument after the script becomes $0, so exec replaces the shell with the
  // program under a 5-second processor-time limit.
  ProcResult r = runProcess({"/bin/sh", "-c", "ulimit -t 5 && exec \"$0\"", kProgram},
                            env({"MAGICK_CONFIGURE_PATH=" + home.file("magick"),
                                 "MAGICK_TEMPORARY_PATH=" + home.file("magick")}),
                            "{\"id\":1,\"path\":\"" + path["jpeg"] + "\",\"lang\":\"en\"}\n" +
                                "{\"id\":2,\"path\":\"\",\"frames\":[\"" + path["jpeg"] + "\",\"" + path["tiff"] +
                                "\"],\"lang\":\"en\"}\n" +
                                "{\"id\":3,\"path\":\"" + path["rle8.bmp"] + "\",\"lang\":\"en\"}\n" +
                                "{\"id\":4,\"path\":\"" + path["bmp"] + "\",\"lang\":\"en\"}\n" +
                                "{\"id\":5,\"path\":\"" + path["rle8-16000.bmp"] + "\",\"lang\":\"en\"}\n");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 5u) << r.out;
  for (const Json& reply : got) EXPECT_EQ(reply["err"], "load") << reply;
  // Peak memory under about 1 GB (the figure is in KB) shows that no claimed size was actually
  // decoded.
  EXPECT_LT(r.maxRssKb, 1'000'000);
  // Every file fails at loading, so the queued reply is never asked for.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProgramWithChat, EmptyLangUsesLocaleAndRefusalIsGuardrail) {
  const std::string a = picture("p.jpg");
  Json refusal = {{"choices", {{{"finish_reason", "stop"},
                                {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", "no"}}}}}}};
  server.reply({200, refusal.dump()});
  // An empty lang falls back to the locale, so LANG=ja_JP.UTF-8 picks the Japanese instructions.
  ProcResult r = run("{\"path\":\"" + a + "\",\"lang\":\"\"}\n", {}, {"LANG=ja_JP.UTF-8"});
  auto got = replies(r);
  ASSERT_EQ(got.size(), 1u) << r.out;
  EXPECT_EQ(got[0], (Json{{"err", "guardrail"}, {"id", ""}, {"ms", got[0]["ms"]}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Json::parse(reqs[0].body)["messages"][0]["content"], instructions("ja"));
}

TEST_F(Program, UnreachableChatServerIsReportedPerRequest) {
  int port;
  {
    FakeChatServer gone;
    port = gone.port();
  }
  // No model name is given; the connection failure is still reported per request, with
  // modelNotReady and a reason after it.
  configure(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/v1","vision":true})");
  ProcResult r = run("{\"text\":\"doc\",\"lang\":\"en\"}\n");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["err"].get<std::string>().rfind("modelNotReady: ", 0), 0u) << got[0];
}

}  // namespace
}  // namespace lk::lkdescribe
