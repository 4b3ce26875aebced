// A server connection fed client Initial packets whose plaintext is the input:
// each record (2-byte length, then frames) is sealed with the client's Initial
// keys, so decryption succeeds and the frames reach connection state, the
// crypto stream's reassembly and the TLS handshake. Timers and the write pass
// run after every datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quic/crypto.h"
#include "quic/engine.h"
#include "quic/packet.h"

using namespace lk::quic;

namespace {
const std::uint8_t kDcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
const std::uint8_t kScid[8] = {1, 2, 3, 4, 5, 6, 7, 8};

Settings& ServerSettings() {
  static Settings s = [] {
    Settings x;
    std::string err;
    x.tls.alpn = {"lk-test"};
    x.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
    x.enableDatagrams = true;
    return x;
  }();
  return s;
}

// One client Initial datagram carrying `frames`, padded to 1200 bytes.
std::size_t SealInitial(std::uint8_t* out, std::size_t cap, std::int64_t pn, const std::uint8_t* frames,
                        std::size_t n) {
  static PacketKey key;
  static HeaderKey hp;
  static bool ready = [] {
    std::vector<std::uint8_t> client, server;
    InitialSecrets(ConnectionId(kDcid, 8), client, server);
    return key.Init(CipherSuite::Aes128Gcm, client, true) && hp.Init(CipherSuite::Aes128Gcm, client);
  }();
  if (!ready) return 0;
  Writer w(out, cap);
  std::size_t lenOff =
      WriteLongHeader(w, PacketType::Initial, kVersion1, ConnectionId(kDcid, 8), ConnectionId(kScid, 8), nullptr, 0, pn, 4);
  std::size_t hdrLen = w.Len();
  w.Bytes(frames, n);
  std::size_t payload = w.Len() - hdrLen;
  if (hdrLen + payload + kAeadTagLen < 1200) {
    w.Zeros(1200 - hdrLen - payload - kAeadTagLen);
    payload = 1200 - hdrLen - kAeadTagLen;
  }
  if (!w.Ok() || w.Left() < kAeadTagLen) return 0;
  PatchLength(out, lenOff, 4 + payload + kAeadTagLen);
  if (!key.Seal(pn, out, hdrLen, payload) || !hp.Protect(out, hdrLen - 4, 4)) return 0;
  return hdrLen + payload + kAeadTagLen;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sockaddr_storage peer{};
  peer.ss_family = AF_INET;
  Time now = Time{} + std::chrono::hours(1);
  ConnectionEngine e(false, ServerSettings(), peer, ConnectionId(kDcid, 8), ConnectionId(kScid, 8),
                     [](const ConnectionId&, std::uint8_t out[16]) { std::memset(out, 7, 16); }, now);
  std::string err;
  if (!e.Start(now, &err)) return 0;
  static TxBatch tx;
  static std::uint8_t dgram[65536];
  std::int64_t pn = 0;
  while (size >= 2 && !e.Finished()) {
    std::size_t n = (std::size_t{data[0]} << 8) | data[1];
    data += 2;
    size -= 2;
    n = std::min(n, size);
    std::size_t len = SealInitial(dgram, sizeof dgram, pn++, data, n);
    data += n;
    size -= n;
    if (!len) break;
    now += std::chrono::milliseconds(3);
    e.OnDatagram(dgram, len, peer, now);
    if (e.NextTimeout() <= now) e.OnTimeout(now);
    e.WritePackets(tx, now);
    tx.Clear();
  }
  return 0;
}
