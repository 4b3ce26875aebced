// multistream-select messages come from any peer on every new stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/multistream.h"

using namespace lk;
using namespace lk::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(reinterpret_cast<const char*>(data), size);
  // Frame by frame, as a decoder over a buffer would.
  ByteView rest = in;
  // At most 64 frames are read; a decode error, or an empty result when the frame is incomplete,
  // ends the loop.
  for (int i = 0; i < 64; ++i) {
    auto d = mss::decode(rest);
    if (!d.ok() || !d->has_value()) break;
    // Each frame must use at least one byte and no more than remain, and its text plus one must
    // fit kMaxMessage.
    if ((*d)->used == 0 || (*d)->used > rest.size() || (*d)->text.size() + 1 > mss::kMaxMessage) std::abort();
    // Encoding the decoded text must reproduce the bytes consumed, so each message has exactly one
    // framing.
    if (mss::encode((*d)->text) != rest.substr(0, (*d)->used)) std::abort();
    rest.remove_prefix((*d)->used);
  }
  // Both roles of the exchange against the same bytes.
  for (int role = 0; role < 2; ++role) {
    // pos and written are fresh for each role, so both roles read the input from its start.
    std::size_t pos = 0;
    Bytes written;
    ByteIO io{[&](std::uint8_t* buf, std::size_t n) -> Result<std::size_t> {
                // Reads return at most what remains, and 0 once the input is used up.
                std::size_t k = std::min(n, in.size() - pos);
                std::memcpy(buf, in.data() + pos, k);
                pos += k;
                return k;
              },
              [&](ByteView d) -> Error {
                written.append(d);
                return {};
              }};
    if (role == 0) {
      // Only two protocols are accepted inbound; any success must name one of them.
      auto r = mss::handleInbound(io, [](const std::string& p) { return p == "/a" || p == "/ipfs/ping/1.0.0"; });
      if (r.ok() && r->protocol != "/a" && r->protocol != "/ipfs/ping/1.0.0") std::abort();
    } else {
      // Outbound offers "/a" and then "/b"; a success must name one of these two.
      auto r = mss::selectOutbound(io, {"/a", "/b"});
      if (r.ok() && r->protocol != "/a" && r->protocol != "/b") std::abort();
    }
  }
  return 0;
}
