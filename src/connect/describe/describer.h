#pragma once
// The engine of one description pass behind one small interface: send one
// request, get one answer. aiProc is the client of the describer program
// (a child spoken to in JSON lines); the llama engine has its own
// implementation (llama_proc.h). One instance serves one pass and is used
// by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "connect/describe/child.h"

namespace lk::connect {

// One request: a JSON object (keys id, path, video, frames, text, name, lang).
using describeRequest = json::Value;

// One answer. Read from the describer's line with the app's lenient rules.
struct aiResult {
  std::string Caption;  // caption
  std::string Tags;     // tags: keywords separated by single blanks
  std::string Err;      // err: why nothing usable came
  std::string Note;     // note: a remark beside a usable answer
  std::int64_t MS = 0;  // ms
};
aiResult parseAiResult(std::string_view line);  // not JSON: an empty result

struct SendResult {
  aiResult res;
  bool ok = false;  // false: no answer (dead, silent or too slow); the pass stops
};

class describer {
 public:
  virtual ~describer() = default;
  // Ends the engine; called once when the pass ends.
  virtual void close() = 0;
  virtual SendResult send(const describeRequest& req) = 0;
};

// The describer program as a child process.
class aiProc : public describer {
 public:
  // The answer line and its line feed must fit into this many bytes.
  static constexpr std::size_t kLineBuffer = 1u << 20;

  void close() override;
  SendResult send(const describeRequest& req) override;

 private:
  friend Result<std::unique_ptr<describer>> appleStart();
  Child cmd_;
  bool closed_ = false;
};

// Starts the program that aiTool names, with pipes to its input and from its
// output; its error output is discarded.
Result<std::unique_ptr<describer>> appleStart();

// Whether a note tells of a refusal: it contains "guardrail" or "unsafe" in
// any letter case.
bool isRefusal(const std::string& text);

// Sends the request and, when the first answer is a refusal without a
// caption, once more. `name` is used in log lines only.
struct TwiceResult {
  aiResult res;
  bool refused = false;
  bool ok = false;
};
TwiceResult describeTwice(describer& d, const describeRequest& req, const std::string& name);

}  // namespace lk::connect
