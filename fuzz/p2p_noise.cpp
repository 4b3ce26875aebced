// Noise handshake messages and transport frames from a peer.
#include <cstdint>
#include <cstdlib>

#include "p2p/noise.h"

using namespace lk;
using namespace lk::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(reinterpret_cast<const char*>(data), size);
  Key32 a{}, b{};
  a.fill(1);
  b.fill(2);
  auto sa = X25519KeyPair::fromPrivate(a), sb = X25519KeyPair::fromPrivate(b);
  if (!sa.ok() || !sb.ok()) std::abort();
  // As responder: the input is the first message, then (split at its first
  // byte) the third.
  {
    NoiseHandshake res(false, *sb, *sa);
    std::size_t cut = size ? data[0] : 0;
    ByteView rest = in.substr(std::min<std::size_t>(1, size));
    ByteView m1 = rest.substr(0, std::min(cut, rest.size()));
    if (res.readMessage(m1).ok() && res.writeMessage("payload").ok()) (void)res.readMessage(rest.substr(m1.size()));
  }
  // As initiator: the input is the second message.
  {
    NoiseHandshake ini(true, *sa, *sb);
    if (ini.writeMessage("").ok()) (void)ini.readMessage(in);
  }
  // Transport frames under a fixed key.
  NoiseCipher c(a);
  auto p = c.decrypt("", in);
  if (p.ok() && p->size() + kNoiseTagSize != size) std::abort();
  return 0;
}
