// Datagrams from a peer: anything accepted must carry a flow ID other than 0
// and a payload, and must build back into the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvocore/forward/native_datagram.h"
#include "talvocore/forward/protocols.h"

using namespace lk;
using namespace lk::forward;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto got = parseNativeDatagram(d);
  if (!got) return 0;
  if (got->FlowID == 0 || got->Payload.empty() || d.size() <= kDatagramHeaderSize) std::abort();
  if (got->Payload.data() != d.data() + kDatagramHeaderSize) std::abort();
  if (got->Payload.size() > kMaxUDPPayload) return 0;
  Result<Bytes> rebuilt = buildNativeDatagram(INT64_MAX, got->FlowID, got->Payload);
  if (!rebuilt.ok() || *rebuilt != d) std::abort();
  return 0;
}
