// The describer's model settings file and the chat server's answers.
#include <cstdint>
#include <string>

#include "lkdescribe/model_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::lkdescribe;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    ChatSettings s;
    std::string why;
    if (!v.is_discarded()) (void)parseChatSettings(v, s, why);
  } else {
    ModelAnswer a = readChatAnswer(text);
    if (!a.record && a.error.text.empty()) __builtin_trap();  // a failure always says why
  }
  return 0;
}
