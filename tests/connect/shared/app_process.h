#pragma once
// Running the built LarkspanConnect in local HTTP mode for end-to-end tests.
// The listener's port (8890) is fixed, so these tests run one at a time
// (ctest: RESOURCE_LOCK port8890) and fail clearly when another program
// holds the port.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace lk::test {

inline const std::string kAppProgram = std::string(LK_BINARY_DIR) + "/LarkspanConnect";
inline constexpr std::uint16_t kAppPort = 8890;
inline constexpr const char* kAppHost = "127.0.0.1:8890";

// Whether something accepts a connection on 127.0.0.1:8890.
bool appPortAnswers();

struct AppReply {
  int status = 0;  // 0: no answer
  std::string body;
  // The body as JSON; discarded (is_discarded()) when it is not.
  nlohmann::json json() const;
};

// One HTTP/1.1 exchange with the app, with exactly this Host header and the
// marker header X-LK when asked; POST bodies are sent as JSON.
AppReply appRequest(const std::string& method, const std::string& path, const std::string& body = "",
                    bool marker = true, const std::string& host = kAppHost,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The options of an app run on the data folder `dataDir`: local HTTP mode, no
// browser, no update check, no login item, no display, and a peer node whose
// relay and identification server are a closed local port (it never reaches
// out). Tests add their own members to env.
SubprocessOptions appOptions(const std::string& dataDir);

// The soft and hard limits of open files of a process (/proc/<pid>/limits);
// {-1, -1} when not found.
std::pair<long long, long long> fileLimits(pid_t pid);

// A query member of a link text, %XX and '+' decoded; "" when absent.
std::string queryMember(const std::string& link, const std::string& key);

// A GET of an address "http://host:port/..." sent to 127.0.0.1:port with the
// address's host in the Host header, as a browser does for ".localhost";
// 20 s limit per read.
AppReply browse(const std::string& address, const std::string& path);

}  // namespace lk::test
