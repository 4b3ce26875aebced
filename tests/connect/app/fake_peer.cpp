/*
 * Drives a helper program that plays a remote peer, either a home server or a phone, as a child
 * process. start launches it with its own node folder and waits for one JSON line reporting its
 * code and peer. ask then sends one command line and reads one reply line.
 */
#include "connect/app/fake_peer.h"

namespace lk::test {

// Returns false on a failed launch, no line within 20 s, or a first line that is not a JSON
// object; code and peer stay empty then.
bool FakePeer::start(std::vector<std::string> args) {
  args.insert(args.begin(), helperPath("fakepeer"));
  args.insert(args.end(), {"--dir", dir_.path() + "/node"});
  SubprocessOptions o;
  o.pipeStderr = false;
  if (!proc_.start(args, o).ok()) return false;
  auto line = proc_.readLine(std::chrono::seconds(20));
  if (!line) return false;
  // Parsing without exceptions yields a discarded value for bad text, which fails the object
  // check.
  auto ready = nlohmann::json::parse(*line, nullptr, false);
  if (!ready.is_object()) return false;
  code = ready.value("code", "");
  peer = ready.value("peer", "");
  return true;
}

std::unique_ptr<FakePeer> FakePeer::home(int httpPort, const std::string& base, const std::string& id,
                                        const std::vector<std::string>& extra) {
  auto p = std::make_unique<FakePeer>();
  std::vector<std::string> args{"home", "--target", std::to_string(httpPort), "--base", base, "--id", id};
  args.insert(args.end(), extra.begin(), extra.end());
  // The start result is ignored, so a failed launch shows only as empty code and peer.
  p->start(args);
  return p;
}

std::unique_ptr<FakePeer> FakePeer::phone() {
  auto p = std::make_unique<FakePeer>();
  p->start({"phone"});
  return p;
}

// Gives null when the write fails or no reply line arrives in time.
nlohmann::json FakePeer::ask(const std::string& line, std::chrono::milliseconds limit) {
  if (!proc_.write(line + "\n")) return nullptr;
  auto answer = proc_.readLine(limit);
  if (!answer) return nullptr;
  return nlohmann::json::parse(*answer, nullptr, false);
}

}  // namespace lk::test
