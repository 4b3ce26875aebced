#pragma once
// The fakepeer helper program (tests/fixtures/fakepeer_main.cpp) from a
// test: a home server's node in front of a fake home server, or a phone.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::test {

class FakePeer {
 public:
  // A home server's node whose "larkspan" service forwards to the HTTP
  // server on 127.0.0.1:httpPort; its invites carry base and id. extra holds
  // further flags (--listen, --relay, --ident). The program runs in the
  // network namespace of the calling thread.
  static std::unique_ptr<FakePeer> home(int httpPort, const std::string& base, const std::string& id,
                                        const std::vector<std::string>& extra = {});
  static std::unique_ptr<FakePeer> phone();

  bool ok() const { return !code.empty(); }
  // Sends one command line and gives its JSON answer (null when none came).
  nlohmann::json ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(120));

  std::string code, peer;

 private:
  bool start(std::vector<std::string> args);
  TempDir dir_;
  Subprocess proc_;
};

}  // namespace lk::test
