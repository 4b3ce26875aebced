// The describer client over pipes, and the one-retry rule for refusals.
#include <gtest/gtest.h>

#include <deque>

#include "connect/describe/describer.h"
#include "connect/describe/fixture.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

// Each test here calls start() after script(), because start() installs the fake describer and
// launches it through appleStart(). On failure it records a non-fatal failure with the error text
// and returns null. Callers that go on to use the describer assert it first.
class AiProcTest : public AiTest {
 protected:
  std::unique_ptr<describer> start() {
    useFakeDescriber();
    auto d = appleStart();
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }
  // Builds a still-picture request with id "1" and video set to false, the shape every picture
  // send in these tests uses.
  static describeRequest pic(const std::string& path) { return {{"id", "1"}, {"path", path}, {"video", false}}; }
};

TEST_F(AiProcTest, AnswersAreReadLineByLine) {
  script(R"({"caption":"a dog","tags":"dog park","note":"","ms":12.7,"id":"1"})" "\n");
  auto d = start();
  ASSERT_TRUE(d);
  SendResult r = d->send(pic("/p/a.jpg"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.res.Caption, "a dog");
  EXPECT_EQ(r.res.Tags, "dog park");
  // The scripted answer says 12.7 ms, and the test expects 12, so the fractional part is dropped
  // on the way into MS.
  EXPECT_EQ(r.res.MS, 12);
  // A document with line breaks still goes as one line.
  r = d->send({{"id", "9"}, {"text", "line one\nline two"}, {"name", "n.txt"}, {"lang", "en"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.res.Caption, "caption of n.txt");
  d->close();
  std::string log = test::readAll(dir.file("describer.log"));
  // Exactly two line feeds in the describer's log means each request went as one line. The
  // embedded line break in the document text did not split the second request.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // The line break reaches the describer as the two-character escape inside the JSON string.
  EXPECT_NE(log.find(R"("text":"line one\nline two")"), std::string::npos) << log;
}

TEST_F(AiProcTest, LineBufferBoundaryAndBadLines) {
  // 1,048,575 bytes and its line feed fit (not JSON: an empty answer);
  // one byte more does not, and the pass gets no answer.
  script("bytes 1048575\nbytes 1048576\n");
  auto d = start();
  ASSERT_TRUE(d);
  SendResult r = d->send(pic("/a.jpg"));
  // A line that fits but is not JSON still counts as an answer: ok, with an empty caption and no
  // error.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.res.Caption, "");
  EXPECT_EQ(r.res.Err, "");
  // The 1,048,576-byte line plus its line feed overflows the limit, so this second send gets no
  // answer.
  EXPECT_FALSE(d->send(pic("/b.jpg")).ok);
  d->close();

  script("empty\n");
  d = start();
  // The "empty" script also leaves the send without an answer.
  EXPECT_FALSE(d->send(pic("/a.jpg")).ok);
  d->close();
}

TEST_F(AiProcTest, DeadOrSilentDescriberGivesNoAnswer) {
  script("die\n");
  auto d = start();
  EXPECT_FALSE(d->send(pic("/a.jpg")).ok);
  // The describer died on the first request, so the second send fails when writing.
  EXPECT_FALSE(d->send(pic("/a.jpg")).ok);  // the write fails now
  d->close();

  // Silent: killed at the limit; close then returns at once.
  script("silent\n");
  d = start();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->send(pic("/a.jpg")).ok);
  // A silent describer holds the send for at least 1.4 s before it is killed and the send gives
  // up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  t0 = std::chrono::steady_clock::now();
  d->close();
  // The process was already killed at the limit, so close has nothing left to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);

  // One that ignores the end of its input is killed after the grace time.
  script("eof-hang\n");
  d = start();
  EXPECT_TRUE(d->send(pic("/a.jpg")).ok);
  t0 = std::chrono::steady_clock::now();
  d->close();
  auto took = std::chrono::steady_clock::now() - t0;
  // close waits at least 280 ms for the process to end by itself before killing it. The 3 s bound
  // shows it does not wait indefinitely.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 3s);
}

TEST_F(AiTest, StartFailsWithoutProgram) {
  env.set("LARKSPAN_DESCRIBE", dir.file("nothing-here"));
  auto d = appleStart();
  ASSERT_FALSE(d.ok());
  // The start error names the missing program's path.
  EXPECT_NE(d.error().message().find("nothing-here"), std::string::npos);
}

// A describer double answering from a queue.
class Queued : public describer {
 public:
  explicit Queued(std::deque<SendResult> q) : q_(std::move(q)) {}
  void close() override {}
  SendResult send(const describeRequest&) override {
    // Counts every call, including calls made after the queue runs out.
    ++sends;
    // An exhausted queue gives a default SendResult, which the cases below treat as no answer.
    if (q_.empty()) return {};
    SendResult r = q_.front();
    q_.pop_front();
    return r;
  }
  int sends = 0;

 private:
  std::deque<SendResult> q_;
};

// Builds a successful answer carrying the given caption, tags and note.
SendResult ans(std::string caption, std::string tags, std::string note = "") {
  SendResult r;
  r.ok = true;
  r.res.Caption = std::move(caption);
  r.res.Tags = std::move(tags);
  r.res.Note = std::move(note);
  return r;
}

TEST_F(AiTest, DescribeTwiceRetriesOnlyRefusals) {
  struct Case {
    const char* name;
    std::deque<SendResult> answers;
    int sends;
    std::string caption, tags;
    bool refused, ok;
    const char* log;
  } cases[] = {
      {"plain", {ans("cap", "t")}, 1, "cap", "t", false, true, nullptr},
      {"empty caption, no refusal", {ans("", "t", "other")}, 1, "", "t", false, true, nullptr},
      {"second try writes",
       {ans("", "a b", "Guardrail violation"), ans("cap2", "c")},
       2,
       "cap2",
       "c",
       false,
       true,
       "AI 描述：second try writes 第一次被拒絕，第二次寫出來了"},
      {"both refused",
       {ans("", "a b", "guardrail"), ans("", "", "UNSAFE content")},
       2,
       "",
       "a b",
       true,
       true,
       "AI 描述：both refused 兩次都被 Apple Intelligence 拒絕（UNSAFE content），只送關鍵字"},
      {"second silent", {ans("", "a", "unsafe"), SendResult{}}, 2, "", "a", false, false, nullptr},
      {"first silent", {SendResult{}}, 1, "", "", false, false, nullptr},
  };
  for (auto& c : cases) {
    Queued q(c.answers);
    // The name passed here is the label that appears in the expected log lines.
    TwiceResult r = describeTwice(q, {{"id", "1"}}, c.name);
    EXPECT_EQ(q.sends, c.sends) << c.name;
    EXPECT_EQ(r.res.Caption, c.caption) << c.name;
    EXPECT_EQ(r.res.Tags, c.tags) << c.name;
    EXPECT_EQ(r.refused, c.refused) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.log) {
      EXPECT_NE(logText().find(c.log), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace lk::connect
