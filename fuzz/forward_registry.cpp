// "application.json" as read at start: any text either fails to parse or gives
// entries whose valid subset writes and reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "talvocore/forward/registry.h"

using namespace lk;
using namespace lk::forward;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<diskConfig> cfg = decodeDiskConfig(text);
  if (!cfg.ok()) return 0;
  auto anyPeer = [](const std::string&) { return true; };
  std::vector<Service> services;
  std::vector<Forward> forwards;
  for (const Service& s : cfg->Services) {
    if (!validateService(s, anyPeer)) services.push_back(s);
  }
  for (const Forward& f : cfg->Forwards) {
    if (!validateForward(f, anyPeer)) forwards.push_back(f);
  }
  std::string out = encodeDiskConfig(services, forwards);
  Result<diskConfig> back = decodeDiskConfig(out);
  if (!back.ok() || back->Services.size() != services.size() || back->Forwards.size() != forwards.size()) std::abort();
  if (encodeDiskConfig(back->Services, back->Forwards) != out) std::abort();
  return 0;
}
