// The chat-server model backend: its settings, the request it sends and how
// it reads answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "lkdescribe/model_chat.h"
#include "lkdescribe/prompts.h"
#include "support/temp_dir.h"

namespace lk::lkdescribe {
namespace {

using Json = nlohmann::json;

TEST(ChatSettings, Urls) {
  struct Case {
    const char* json;
    bool ok;
    const char *host, *port, *base;
  } cases[] = {
      {R"({"url":"http://127.0.0.1:8080/v1","model":"m","vision":true})", true, "127.0.0.1", "8080", "/v1"},
      {R"({"url":"http://localhost/v1/"})", true, "localhost", "80", "/v1"},
      {R"({"url":"http://[::1]:9000"})", true, "::1", "9000", ""},
      {R"({"url":"https://127.0.0.1/v1"})", false, "", "", ""},
      {R"({"url":"http://127.0.0.1:0/v1"})", false, "", "", ""},
      {R"({"url":"http://127.0.0.1:99999/v1"})", false, "", "", ""},
      {R"({"url":"http://user@127.0.0.1/v1"})", false, "", "", ""},
      {R"({"url":"http://127.0.0.1/v1?x=1"})", false, "", "", ""},
      {R"({"url":"http://:80/v1"})", false, "", "", ""},
      {R"({"url":5})", false, "", "", ""},
      {R"({"url":"http://h/v1","vision":"yes"})", false, "", "", ""},
      {R"([1])", false, "", "", ""},
  };
  // Rows expect a plain http URL with a host and a port from 1 to 65535 (80 when absent), and no
  // user or query. A trailing slash is dropped from the base path ("/v1/" gives "/v1"), and IPv6
  // brackets are removed. url must be a string and vision a boolean, inside a JSON object.
  for (const auto& c : cases) {
    ChatSettings s;
    std::string why;
    EXPECT_EQ(parseChatSettings(Json::parse(c.json), s, why), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(s.host, c.host);
      EXPECT_EQ(s.port, c.port);
      EXPECT_EQ(s.basePath, c.base);
    } else {
      // Every rejected input has to explain itself in why.
      EXPECT_FALSE(why.empty()) << c.json;
    }
  }
}

TEST(ChatRequest, SystemPromptSchemaAndImages) {
  // The fields are host, port, base path, model name and the vision flag.
  ChatSettings s{"127.0.0.1", "80", "/v1", "vlm", true};
  Image a, b;
  a.width = b.width = 2;
  a.height = b.height = 1;
  a.rgb = b.rgb = {1, 2, 3, 4, 5, 6};
  int encoded = 0;
  ModelCall call{instructions("en"), RecordType::PhotoCaption, "Describe.", {&a, &b}};
  // The encoder stands in for JPEG encoding. Its three bytes appear base64-encoded in each image's
  // data URL.
  auto body = chatRequestBody(s, call, [&](const Image&) {
    ++encoded;
    return std::string("\xFF\xD8\xFF", 3);
  });
  // Each attached image goes through the encoder once.
  EXPECT_EQ(encoded, 2);
  EXPECT_EQ(body["model"], "vlm");
  EXPECT_EQ(body["messages"][0], (nlohmann::ordered_json{{"role", "system"}, {"content", instructions("en")}}));
  const auto& parts = body["messages"][1]["content"];
  // The three parts are the prompt text followed by one image part per image, in order.
  ASSERT_EQ(parts.size(), 3u);
  // The text starts with the prompt and a blank line; more text may follow after it.
  EXPECT_EQ(parts[0]["text"].get<std::string>().rfind("Describe.\n\n", 0), 0u);
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], recordSchema(RecordType::PhotoCaption));
  // Default generation options add no temperature field.
  EXPECT_FALSE(body.contains("temperature"));  // default generation options
}

TEST(ChatAnswer, RecordsErrorsAndRefusals) {
  // Wraps a message in a one-choice chat completion with the given finish_reason.
  auto answer = [](Json message, const char* finish = "stop") {
    return Json{{"choices", {{{"finish_reason", finish}, {"message", message}}}}}.dump();
  };
  using K = ModelError::Kind;
  // Missing or mistyped keywords and prose around the JSON give decodingFailure. A refusal field
  // or a "content_filter" finish counts as GuardrailViolation. Bodies with no choices, with
  // non-JSON text, or nested a million levels deep are reported as such. The same nesting inside
  // the content only fails decoding.
  struct Case {
    std::string body;
    bool ok;
    K kind;
    const char* textPart;
  } cases[] = {
      {answer({{"content", R"({"caption":"c","keywords":["k"]})"}}), true, K::Other, ""},
      {answer({{"content", R"({"caption":"c"})"}}), false, K::Other, "decodingFailure"},
      {answer({{"content", R"({"caption":"c","keywords":[1]})"}}), false, K::Other, "decodingFailure"},
      {answer({{"content", "Sure! Here it is: {"}}), false, K::Other, "decodingFailure"},
      {answer({{"content", nullptr}, {"refusal", "I can't help"}}), false, K::GuardrailViolation, "I can't help"},
      {answer({{"content", ""}}, "content_filter"), false, K::GuardrailViolation, "guardrail"},
      {"{\"choices\":[]}", false, K::Other, "no choices"},
      {"<html>", false, K::Other, "not JSON"},
      {std::string(1000000, '['), false, K::Other, "nested too deeply"},
      {answer({{"content", std::string(1000000, '[')}}), false, K::Other, "decodingFailure"},
  };
  for (const auto& c : cases) {
    ModelAnswer a = readChatAnswer(c.body);
    EXPECT_EQ(a.record.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(a.error.kind, c.kind) << c.body;
      // textPart only has to appear somewhere in the error text.
      EXPECT_NE(a.error.text.find(c.textPart), std::string::npos) << a.error.text;
    }
  }
}

TEST(SystemModel, SettingsFileChoosesTheBackend) {
  lk::test::TempDir dir;
  // With no settings file the backend reports deviceNotEligible.
  EXPECT_EQ(systemModel(dir.path(), nullptr)->availability().reason, "deviceNotEligible");
  std::filesystem::create_directories(dir.file("lkdescribe"));
  // This is a settings file of 70,000 spaces before "{}", with no URL in it.
  lk::test::writeAll(dir.file("lkdescribe/model.json"), std::string(70000, ' ') + "{}");
  EXPECT_EQ(systemModel(dir.path(), nullptr)->availability().reason, "modelNotReady");

  test::FakeChatServer server;
  lk::test::writeAll(dir.file("lkdescribe/model.json"), R"({"url":")" + server.url() + R"(","vision":true})");
  auto model = systemModel(dir.path(), nullptr);
  EXPECT_TRUE(model->availability().available);
  // Replies are taken in the order they were queued: the first respond gets the 200 and the second
  // gets the 503.
  server.reply({200, R"({"choices":[{"message":{"content":"{\"caption\":\"x\",\"keywords\":[]}"}}]})"});
  server.reply({503, std::string(1000, 'e')});
  ModelCall call{"i", RecordType::DocCaption, "p", {}};
  EXPECT_TRUE(model->respond(call).record);
  ModelAnswer failed = model->respond(call);
  ASSERT_FALSE(failed.record);
  // The error starts with the status and then the start of the server's body.
  EXPECT_EQ(failed.error.text.rfind("chat server answered 503: eee", 0), 0u);
  // The 1000-byte body is cut, so the message stays under 300 characters.
  EXPECT_LT(failed.error.text.size(), 300u);  // the body is quoted only in part
}

}  // namespace
}  // namespace lk::lkdescribe
