// The request line reader, the reply writer, the status answer and the
// request loop, in-process with doubles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "doubles.h"
#include "lkdescribe/protocol.h"

namespace lk::lkdescribe {
namespace {

using namespace lk::lkdescribe::test;
using Json = nlohmann::ordered_json;
using Kind = DescribeRequest::Kind;

// Each case is parsed on its own. A line is a request only when the whole line is one JSON object
// with a string "path" or a non-empty string "text". Trailing text, an unclosed brace, a wrongly
// cased name or a non-string path rejects it. The kind is Document only for a non-empty string
// "text", so {"text":7,"path":""} is still a Picture. A trailing carriage return is accepted.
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
  // The kind column is checked only for lines that parse and are expected to, so on rejected rows
  // it is filler.
  for (const auto& c : cases) {
    auto r = parseRequest(c.line);
    EXPECT_EQ(r.has_value(), c.request) << c.line;
    if (r && c.request) {
      EXPECT_EQ(r->kind, c.kind) << c.line;
    }
  }
}

// Wrongly typed members do not reject the line; they fall back to defaults. "video" must be a
// boolean, "frames" an array of strings, and "lang" and "name" strings.
TEST(ParseRequest, MembersAndTheirTypes) {
  auto r = parseRequest(R"({"id":12,"path":"/v.mov","video":true,"frames":["/a","/b"],"lang":"ja","name":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "12");
  EXPECT_TRUE(r->video);
  EXPECT_EQ(r->frames, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(r->lang, "ja");
  EXPECT_EQ(r->name, "");

  // With no "id" member the id becomes the JSON text of an empty string, so replies still carry
  // "id":"". A single non-string entry such as 2 empties all of "frames".
  r = parseRequest(R"({"path":"/v","video":"true","frames":["/a",2],"lang":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "\"\"");
  EXPECT_FALSE(r->video);
  EXPECT_TRUE(r->frames.empty());
  EXPECT_EQ(r->lang, "");

  r = parseRequest(R"({"path":"/v","frames":"/a","id":{"k":[1,null]}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->frames.empty());
  // An object id is stored as its compact JSON text, members in their received order.
  EXPECT_EQ(r->id, R"({"k":[1,null]})");

  // Malformed UTF-8 becomes U+FFFD instead of failing the line.
  r = parseRequest("{\"path\":\"/a\xff.jpg\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/a\uFFFD.jpg");
}

TEST(ParseRequest, IdIsKeptAsReceived) {
  struct Case {
    std::string line;
    std::string id;
  } cases[] = {
      {R"({"path":"","id":18446744073709551616})", "18446744073709551616"},  // beyond 2^64
      {R"({"path":"","id":-0.10e+3})", "-0.10e+3"},
      {"{\"path\":\"\", \"id\" : { \"b\" : [1 , 2] ,\t\"a\" : \"x  y\\\" }\" } }",
       R"({"b":[1,2],"a":"x  y\" }"})"},
      {R"({"id":1,"path":"","id":"last"})", R"("last")"},  // the last of equal names
      {R"({"\u0069d":"é\u00e9","p\u0061th":""})", R"("é\u00e9")"},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->id, c.id) << c.line;
    // Each id must come back unchanged through emit, which appends it as the last member "id" of a
    // compact line ending in a line feed.
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(emit(f, Json{{"err", "load"}}, r->id));
    std::rewind(f);
    char buf[512] = {};
    ASSERT_TRUE(std::fgets(buf, sizeof buf, f));
    EXPECT_EQ(std::string(buf), "{\"err\":\"load\",\"id\":" + c.id + "}\n");
    std::fclose(f);
  }
}

// Both the id object and the object inside "frames" hold 200,000 members. Because "frames" then
// holds an object, not strings, it ends up empty.
TEST(ParseRequest, LargeObjectsParseInLinearTime) {
  // Building a member-ordered object looks up every new name among the
  // earlier ones; 100,000 members took many seconds that way.
  std::string line = R"({"path":"/a.jpg","id":{)";
  for (int i = 0; i < 200000; ++i) line += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  line += "},\"frames\":[{";
  for (int i = 0; i < 200000; ++i) line += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  line += "}]}";
  const auto start = std::chrono::steady_clock::now();
  auto r = parseRequest(line);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/a.jpg");
  EXPECT_TRUE(r->frames.empty());
  // The id's first members keep their input order, so order-preserving parsing is still in use
  // while staying fast.
  EXPECT_EQ(r->id.substr(0, 12), R"({"0":0,"1":1)");
  EXPECT_LT(took, std::chrono::seconds(5));  // quadratic parsing takes minutes
}

// The limit is 4 bytes. "abcd" at exactly 4 is kept, and the embedded NUL counts as one of 3
// bytes. "abcdefgh" at 8 is consumed through its line feed and comes back as an empty line with
// tooLong set. The last line is still returned without a final line feed.
TEST(ReadLine, LongLinesAreSkippedWhole) {
  std::FILE* in = std::tmpfile();
  const std::string text = std::string("abc\n") + std::string("abcd\n") + std::string("a\0b\n", 4) + "abcdefgh\nxyz";
  std::fwrite(text.data(), 1, text.size(), in);
  std::rewind(in);
  struct Want {
    std::string line;
    bool tooLong;
  } wants[] = {{"abc", false}, {"abcd", false}, {std::string("a\0b", 3), false}, {"", true}, {"xyz", false}};
  // readLine sets tooLong on every call, so the flag from the skipped line does not carry over to
  // "xyz".
  bool tooLong = false;
  for (const auto& w : wants) {
    auto line = readLine(in, 4, tooLong);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, w.line);
    EXPECT_EQ(tooLong, w.tooLong) << w.line;
  }
  // Only after all input is read does readLine give no line.
  EXPECT_FALSE(readLine(in, 4, tooLong));
  std::fclose(in);
}

// 511 arrays inside the outer object make 512 levels, which are accepted and can be emitted; one
// level more is refused. The 2,000,000-level line is refused without recursing that deep.
TEST(ParseRequest, NestingIsBounded) {
  auto nested = [](int arrays) {
    return "{\"path\":\"\",\"id\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  auto ok = parseRequest(nested(511));  // 512 levels with the object itself
  ASSERT_TRUE(ok);
  std::FILE* sink = std::tmpfile();
  EXPECT_TRUE(emit(sink, Json::object(), ok->id));
  std::fclose(sink);
  EXPECT_FALSE(parseRequest(nested(512)));
  EXPECT_FALSE(parseRequest(nested(2000000)));  // would overflow the stack if parsed
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseRequest("{\"path\":\"" + std::string(5000, '[') + "\\\"{\"}"));
}

// An explicit lang wins, then the first preferred language; "zh" is used only when the list is
// empty.
TEST(RequestLanguage, Fallbacks) {
  EXPECT_EQ(requestLanguage("ja", {"en-US"}), "ja");
  EXPECT_EQ(requestLanguage("", {"en-US", "fr"}), "en-US");
  EXPECT_EQ(requestLanguage("", {}), "zh");
}

// Availability is checked before vision, and its reason is passed through as "why". "ok" is true
// only when both hold, and then "why" is absent.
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

// Every argv entry, argv[0] included, is compared byte for byte against "--status"; prefixes,
// suffixes and case changes do not match.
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

// The flush pushes stdio's buffered writes to the file before rewinding, so everything written is
// read back.
std::string readBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// The invalid UTF-8 caption makes emit return false and write nothing. So only the first, compact
// line appears, with members in insertion order and the quotes and line feed escaped.
TEST(Emit, CompactLineOrNothing) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  EXPECT_TRUE(emit(f, Json{{"caption", "a \"b\"\n"}, {"tags", "x"}, {"id", 1}, {"ms", 3}}));
  EXPECT_FALSE(emit(f, Json{{"caption", "bad \xff"}}));
  EXPECT_EQ(readBack(f), "{\"caption\":\"a \\\"b\\\"\\n\",\"tags\":\"x\",\"id\":1,\"ms\":3}\n");
  std::fclose(f);
}

// Six input lines, the last with no line feed. The blank line, [] and {} are not requests and get
// no reply, leaving three replies in input order. {"path":""} fails to load and gets "err":"load"
// with the empty-string id, without reaching the model.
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
  // Setting start past each line feed and then comparing it to the size checks that every reply
  // ends in a line feed.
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
  // rfind at position 0 tests that the first prompt starts with the text.
  EXPECT_EQ(fp.model.calls[0].prompt.rfind("Write a description", 0), 0u);
  std::fclose(in);
  std::fclose(out);
}

// Runs the request loop over the given input and gives the reply lines.
std::vector<Json> serveLines(FakePlatform& fp, const std::string& input) {
  auto p = fp.platform();
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  serve(in, out, p, [] { return std::vector<std::string>{"en"}; });
  std::string got = readBack(out);
  std::fclose(in);
  std::fclose(out);
  std::vector<Json> replies;
  size_t start = 0;
  // Any text after the last line feed would be ignored here rather than checked.
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    replies.push_back(Json::parse(got.substr(start, nl - start)));
  }
  return replies;
}

// The padding alone is kMaxRequestLine bytes, so the first line is over the limit. It is skipped
// with no reply at all, not even an error, and the next line is still read and answered.
TEST(Serve, OverlongLineIsDroppedAndTheNextAnswered) {
  FakePlatform fp;
  const std::string pad(kMaxRequestLine, 'x');
  auto replies = serveLines(fp, R"({"id":1,"path":"","pad":")" + pad + "\"}\n" + R"({"id":2,"path":""})" + "\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], 2);
}

// The model waits 40 ms, so "ms" must be an integer of at least 40. The upper bound of 2000 only
// catches values counted in a unit finer than milliseconds.
TEST(Serve, MsIsWholeMilliseconds) {
  FakePlatform fp;
  fp.model.delay = std::chrono::milliseconds(40);
  fp.model.answers = {record("A note.", {"note"})};
  auto replies = serveLines(fp, R"({"id":"d","text":"hello","lang":"en"})" "\n");
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]["ms"].is_number_integer());
  EXPECT_GE(replies[0]["ms"].get<long long>(), 40);
  EXPECT_LT(replies[0]["ms"].get<long long>(), 2000);
}

}  // namespace
}  // namespace lk::lkdescribe
