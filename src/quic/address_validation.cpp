/*
 * Stateless address validation for a QUIC server. InitialOpens trial-decrypts a client Initial on
 * a private copy, using keys derived from its destination ID. RetryTokens keeps one random
 * HMAC-SHA256 key. WriteRetry builds a Retry whose token holds a version byte, the issue time in
 * milliseconds and the client's original destination ID, followed by a truncated MAC. The MAC also
 * binds the fresh Retry source ID and the client's address and port. Check rebuilds that MAC from
 * the echoed Initial and enforces the lifetime, so a token is valid only from the same address,
 * answering the same Retry.
 */
#include "quic/address_validation.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "quic/crypto.h"
#include "quic/wire.h"

namespace lk::quic {

namespace {
constexpr std::uint8_t kTokenVersion = 1;
constexpr std::size_t kMacLen = 16;
}  // namespace

bool InitialOpens(const std::uint8_t* d, std::size_t n, const PacketHeader& h) {
  std::uint8_t buf[2048];
  // Unprotecting and decrypting work in place, so only the first packet is copied, and only up to
  // 2048 bytes; the caller's datagram is left as it was.
  if (h.type != PacketType::Initial || h.packetSize > n || h.packetSize > sizeof buf) return false;
  std::memcpy(buf, d, h.packetSize);
  std::vector<std::uint8_t> client, server;
  // The client-side Initial secrets are the ones that decrypt what a client sent, and Initial
  // packets always use AES-128-GCM.
  InitialSecrets(h.dcid, client, server);
  HeaderKey hp;
  PacketKey key;
  if (!hp.Init(CipherSuite::Aes128Gcm, client) || !key.Init(CipherSuite::Aes128Gcm, client, false)) return false;
  std::uint64_t truncated = 0;
  std::size_t pnLen = hp.Unprotect(buf, h.packetSize, h.pnOffset, truncated);
  if (!pnLen) return false;
  std::size_t hdrLen = h.pnOffset + pnLen;
  if (hdrLen + kAeadTagLen > h.packetSize) return false;
  // With nothing received yet (-1), the truncated packet number is expanded on its own.
  return key.Open(DecodePacketNumber(-1, truncated, pnLen), buf, hdrLen, h.packetSize - hdrLen);
}

RetryTokens::RetryTokens() { RAND_bytes(key_, sizeof key_); }

void RetryTokens::Mac(std::uint64_t issued, const ConnectionId& odcid, const ConnectionId& retryScid,
                      const sockaddr_storage& from, std::uint8_t out[16]) const {
  // Sized for the longest message: an IPv6 sender with two maximum-length connection IDs.
  std::uint8_t msg[8 + 1 + kMaxCidLen + 1 + kMaxCidLen + 2 + 16 + 2];
  std::size_t n = 0;
  // The issue time goes in big-endian, matching the token's layout.
  for (int i = 7; i >= 0; i--) msg[n++] = static_cast<std::uint8_t>(issued >> (8 * i));
  msg[n++] = odcid.len;
  std::memcpy(msg + n, odcid.b, odcid.len);
  n += odcid.len;
  msg[n++] = retryScid.len;
  std::memcpy(msg + n, retryScid.b, retryScid.len);
  n += retryScid.len;
  // Address and port are copied as stored, in network order. A client whose port changes after the
  // Retry gets a different MAC and fails Check.
  if (from.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    std::memcpy(msg + n, &a->sin_addr, 4);
    n += 4;
    std::memcpy(msg + n, &a->sin_port, 2);
    n += 2;
  } else {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    std::memcpy(msg + n, &a->sin6_addr, 16);
    n += 16;
    std::memcpy(msg + n, &a->sin6_port, 2);
    n += 2;
  }
  std::uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, msg, n, mac, &len);
  // Only the first 16 of the 32 HMAC bytes are kept.
  std::memcpy(out, mac, kMacLen);
}

std::size_t RetryTokens::WriteRetry(std::uint8_t* out, std::size_t cap, const PacketHeader& h,
                                    const sockaddr_storage& from, Time now) const {
  // Token: version, issue time, the client's first destination ID, and a MAC
  // over those, the new source ID and the client's address.
  ConnectionId scid = ConnectionId::Random(8);
  // Token size is 1 + 8 + 1 + ID length + 16. For example, an 8-byte original ID gives 34 bytes.
  std::uint8_t token[1 + 8 + 1 + kMaxCidLen + kMacLen];
  std::size_t t = 0;
  auto issued = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  token[t++] = kTokenVersion;
  for (int i = 7; i >= 0; i--) token[t++] = static_cast<std::uint8_t>(issued >> (8 * i));
  token[t++] = h.dcid.len;
  std::memcpy(token + t, h.dcid.b, h.dcid.len);
  t += h.dcid.len;
  Mac(issued, h.dcid, scid, from, token + t);
  t += kMacLen;

  Writer w(out, cap);
  std::uint8_t first = 0xf0;
  RAND_bytes(&first, 1);
  // 0xf0 marks a long-header Retry; the four low bits are unused and filled at random.
  w.U8(static_cast<std::uint8_t>(0xf0 | (first & 0x0f)));
  w.Uint(4, kVersion1);
  // The Retry goes to the client's source ID. Its source is the fresh ID, which the client then
  // uses as its destination, so Check receives it as h.dcid.
  w.U8(h.scid.len);
  w.Bytes(h.scid.b, h.scid.len);
  w.U8(scid.len);
  w.Bytes(scid.b, scid.len);
  w.Bytes(token, t);
  // 16 bytes must remain for the integrity tag. The tag covers the packet written so far and is
  // keyed by the client's original destination ID.
  if (!w.Ok() || w.Left() < 16) return 0;
  std::uint8_t tag[16];
  if (!RetryIntegrityTag(h.dcid, out, w.Len(), tag)) return 0;
  w.Bytes(tag, 16);
  return w.Ok() ? w.Len() : 0;
}

bool RetryTokens::Check(const PacketHeader& h, const sockaddr_storage& from, Time now, ConnectionId* originalDcid) const {
  const std::uint8_t* p = h.token;
  std::size_t n = h.tokenLen;
  // The shortest token has an empty original ID: 1 + 8 + 1 + 16 = 26 bytes.
  if (n < 1 + 8 + 1 + kMacLen || p[0] != kTokenVersion) return false;
  std::uint64_t issued = 0;
  for (int i = 0; i < 8; i++) issued = (issued << 8) | p[1 + i];
  std::size_t odcidLen = p[9];
  // The length must match exactly, so extra trailing bytes fail.
  if (odcidLen > kMaxCidLen || n != 1 + 8 + 1 + odcidLen + kMacLen) return false;
  ConnectionId odcid(p + 10, odcidLen);
  std::uint8_t mac[kMacLen];
  Mac(issued, odcid, h.dcid, from, mac);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac, p + 10 + odcidLen, kMacLen) != 0) return false;
  auto nowMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  auto life = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kLifetime).count());
  // Future issue times are refused. With the 10 s lifetime, a token issued at 1000 ms still passes
  // at 11000 ms and fails at 11001 ms.
  if (issued > nowMs || nowMs - issued > life) return false;
  *originalDcid = odcid;
  return true;
}

}  // namespace lk::quic
