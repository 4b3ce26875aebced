#pragma once
// The llama engine of a pass: a local llama server started on a free
// loopback port with the model in use and its vision projector, and one
// chat-completions request per item. The model's JSON answer becomes the same
// aiResult the describer program gives.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connect/describe/child.h"
#include "connect/describe/describer.h"

namespace lk::connect {

class llamaProc : public describer {
 public:
  void close() override;  // kills the server
  SendResult send(const describeRequest& req) override;

  const std::string& base() const { return base_; }

 private:
  friend Result<std::unique_ptr<llamaProc>> llamaStartWith(const std::string& layers);
  std::unique_ptr<Child> cmd_;
  std::string base_;        // "http://127.0.0.1:<port>"
  std::string lang_ = "zh"; // language of the picture prompts
};

// Needs llamaReady; tries 99, 20 and then 0 GPU layers.
Result<std::unique_ptr<describer>> llamaStart();
Result<std::unique_ptr<llamaProc>> llamaStartWith(const std::string& layers);
Result<int> freePort();

// Caption and tags from the model's answer text.
struct ParsedCaption {
  std::string caption;
  std::string tags;
};
ParsedCaption llamaParse(std::string_view content);

// The first n user-perceived characters of text.
std::string firstGraphemes(std::string_view text, std::size_t n);
inline constexpr std::size_t kDocChars = 1500;

}  // namespace lk::connect
