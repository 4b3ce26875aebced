#pragma once
// The js-libp2p peer of tests/fixtures/jsp2p, driven over its stdin/stdout.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace lk::p2p::testing {

class JsPeer {
 public:
  static std::string dir() { return std::string(LK_SOURCE_DIR) + "/tests/fixtures/jsp2p"; }
  static bool available() { return std::filesystem::exists(dir() + "/node_modules/libp2p"); }

  // keepLog: its standard error is kept for stop() instead of going to the
  // test's log; a pipe holds 64 KiB, so keep what it logs small (DEBUG).
  Error start(std::vector<std::string> flags = {}, std::vector<std::string> env = {}, bool keepLog = false) {
    std::vector<std::string> argv{"node", "--import", "./polyfill.mjs", "peer.mjs"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (Error e = p_.start(argv, {.env = env, .cwd = dir(), .pipeStderr = keepLog})) return e;
    auto line = p_.readLine(std::chrono::seconds(30));
    if (!line.ok()) return line.error();
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object()) return Error::New("bad first line: " + *line);
    id = j["id"].get<std::string>();
    for (auto& a : j["addrs"]) addrs.push_back(a.get<std::string>());
    return {};
  }
  nlohmann::json call(const nlohmann::json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    p_.write(cmd.dump() + "\n");
    auto line = p_.readLine(limit);
    if (!line.ok()) return nlohmann::json{{"ok", false}, {"error", line.error().message()}};
    auto j = nlohmann::json::parse(*line, nullptr, false);
    return j.is_object() ? j : nlohmann::json{{"ok", false}, {"error", *line}};
  }
  // Ends the peer; what it logged when started with keepLog.
  std::string stop() {
    if (p_.running()) {
      p_.write("{\"cmd\":\"quit\"}\n");
      if (!p_.wait(std::chrono::seconds(5))) p_.terminate();
    }
    return p_.stderrFd() >= 0 ? p_.readStderr(std::chrono::seconds(1)) : std::string();
  }
  ~JsPeer() { stop(); }
  std::string id;
  std::vector<std::string> addrs;  // with /p2p/ID

 private:
  lk::test::Subprocess p_;
};

}  // namespace lk::p2p::testing
