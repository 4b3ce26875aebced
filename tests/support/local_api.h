#pragma once
// Talking to the built app's local listener on 127.0.0.1:8890 from an
// end-to-end test: one HTTP/1.1 exchange per call, with the Host the app
// demands and the X-LK marker.
#include <chrono>
#include <cstdint>
#include <string>

namespace lk::test {

inline constexpr std::uint16_t kAppPort = 8890;

struct ApiReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// Waits at most `limit` for the whole answer.
ApiReply appCall(const std::string& method, const std::string& path, const std::string& body = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// Something already listens on the app's port.
bool appPortInUse();

}  // namespace lk::test
