// The request line reader, the reply writer, the status answer and the
// request loop, in-process with doubles.
#include <gtest/gtest.h>

#include <cstdio>

#include "doubles.h"
#include "lkdescribe/protocol.h"

namespace lk::lkdescribe {
namespace {

using namespace lk::lkdescribe::test;
using Json = nlohmann::ordered_json;
using Kind = DescribeRequest::Kind;

TEST(ParseRequest, WhichLinesAreRequests) {
  struct Case {
    std::string line;
    bool request;
    Kind kind;
  } cases[] = {
      {"", false, Kind::Picture},
      {"   ", false, Kind::Picture},
      {"[]", false, Kind::Picture},
      {"{}", false, Kind::Picture},
      {"\"path\"", false, Kind::Picture},
      {"{\"path\":\"a\"", false, Kind::Picture},
      {"{\"path\":\"a\"} x", false, Kind::Picture},
      {R"({"Path":"a"})", false, Kind::Picture},  // names are case-sensitive
      {R"({"path":5})", false, Kind::Picture},
      {R"({"text":""})", false, Kind::Picture},
      {R"({"text":7,"path":""})", true, Kind::Picture},
      {R"({"path":""})", true, Kind::Picture},
      {R"({"text":"","path":"/a.jpg"})", true, Kind::Picture},
      {R"({"text":"hello","path":"/a.jpg"})", true, Kind::Document},
      {R"({"text":"hello"})", true, Kind::Document},
      {"{\"path\":\"a\"}\r", true, Kind::Picture},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.line);
    EXPECT_EQ(r.has_value(), c.request) << c.line;
    if (r && c.request) {
      EXPECT_EQ(r->kind, c.kind) << c.line;
    }
  }
}

TEST(ParseRequest, MembersAndTheirTypes) {
  auto r = parseRequest(R"({"id":12,"path":"/v.mov","video":true,"frames":["/a","/b"],"lang":"ja","name":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 12);
  EXPECT_TRUE(r->video);
  EXPECT_EQ(r->frames, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(r->lang, "ja");
  EXPECT_EQ(r->name, "");

  r = parseRequest(R"({"path":"/v","video":"true","frames":["/a",2],"lang":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "");
  EXPECT_FALSE(r->video);
  EXPECT_TRUE(r->frames.empty());
  EXPECT_EQ(r->lang, "");

  r = parseRequest(R"({"path":"/v","frames":"/a","id":{"k":[1,null]}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->frames.empty());
  EXPECT_EQ(r->id, Json::parse(R"({"k":[1,null]})"));

  // Malformed UTF-8 becomes U+FFFD instead of failing the line.
  r = parseRequest("{\"path\":\"/a\xff.jpg\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/a\uFFFD.jpg");
}

TEST(ParseRequest, NestingIsBounded) {
  auto nested = [](int arrays) {
    return "{\"path\":\"\",\"id\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  auto ok = parseRequest(nested(511));  // 512 levels with the object itself
  ASSERT_TRUE(ok);
  std::FILE* sink = std::tmpfile();
  EXPECT_TRUE(emit(sink, Json{{"id", ok->id}}));
  std::fclose(sink);
  EXPECT_FALSE(parseRequest(nested(512)));
  EXPECT_FALSE(parseRequest(nested(2000000)));  // would overflow the stack if parsed
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseRequest("{\"path\":\"" + std::string(5000, '[') + "\\\"{\"}"));
}

TEST(RequestLanguage, Fallbacks) {
  EXPECT_EQ(requestLanguage("ja", {"en-US"}), "ja");
  EXPECT_EQ(requestLanguage("", {"en-US", "fr"}), "en-US");
  EXPECT_EQ(requestLanguage("", {}), "zh");
}

TEST(Status, AvailabilityAndVision) {
  ScriptedModel m;
  m.avail = {false, "deviceNotEligible"};
  EXPECT_EQ(status(m), (Json{{"ok", false}, {"why", "deviceNotEligible"}}));
  m.avail = {true, ""};
  m.vision = false;
  EXPECT_EQ(status(m), (Json{{"ok", false}, {"why", "noVision"}}));
  m.vision = true;
  EXPECT_EQ(status(m), (Json{{"ok", true}}));
}

TEST(WantsStatus, ExactArgumentAnywhere) {
  struct Case {
    std::vector<const char*> args;
    bool want;
  } cases[] = {
      {{"lkdescribe"}, false},
      {{"lkdescribe", "--status"}, true},
      {{"lkdescribe", "x", "--status"}, true},
      {{"--status"}, true},
      {{"lkdescribe", "--Status"}, false},
      {{"lkdescribe", "--status=1"}, false},
      {{"lkdescribe", " --status"}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(wantsStatus(static_cast<int>(argv.size()), argv.data()), c.want) << c.args.back();
  }
}

std::string readBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Emit, CompactLineOrNothing) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  EXPECT_TRUE(emit(f, Json{{"caption", "a \"b\"\n"}, {"tags", "x"}, {"id", 1}, {"ms", 3}}));
  EXPECT_FALSE(emit(f, Json{{"caption", "bad \xff"}}));
  EXPECT_EQ(readBack(f), "{\"caption\":\"a \\\"b\\\"\\n\",\"tags\":\"x\",\"id\":1,\"ms\":3}\n");
  std::fclose(f);
}

TEST(Serve, RepliesInOrderWithIdAndMs) {
  FakePlatform fp;
  auto p = fp.platform();
  fp.media.pictures["/a.jpg"] = tagged(4);
  fp.model.answers = {record("A tree.", {"tree"}), record("文件", {"文件"})};
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  const std::string lines =
      "\n[]\n{}\n{\"id\":\"a\",\"path\":\"/a.jpg\",\"lang\":\"\"}\n"
      "{\"path\":\"\"}\n{\"id\":3,\"text\":\"x\",\"path\":\"/a.jpg\",\"lang\":\"zh-Hant\"}";  // no final line feed
  std::fwrite(lines.data(), 1, lines.size(), in);
  std::rewind(in);
  serve(in, out, p, [] { return std::vector<std::string>{"en-GB"}; });
  std::string got = readBack(out);
  std::vector<Json> replies;
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    replies.push_back(Json::parse(got.substr(start, nl - start)));
  }
  EXPECT_EQ(start, got.size());
  ASSERT_EQ(replies.size(), 3u) << got;
  EXPECT_EQ(replies[0]["id"], "a");
  EXPECT_EQ(replies[0]["caption"], "A tree.");
  EXPECT_TRUE(replies[0]["ms"].is_number_integer());
  EXPECT_EQ(replies[1]["id"], "");
  EXPECT_EQ(replies[1]["err"], "load");
  EXPECT_EQ(replies[2]["id"], 3);
  EXPECT_EQ(replies[2]["caption"], "文件");
  // The empty lang falls back to the preferred language.
  ASSERT_EQ(fp.model.calls.size(), 2u);
  EXPECT_EQ(fp.model.calls[0].prompt.rfind("Write a description", 0), 0u);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace lk::lkdescribe
