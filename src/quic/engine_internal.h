#pragma once
// Constants and small helpers shared by the engine's source files.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "quic/address.h"
#include "quic/default_recovery.h"
#include "quic/engine.h"
#include "quic/packet.h"

namespace lk::quic {

inline constexpr std::size_t kCidLen = ConnectionEngine::kCidLen;
inline constexpr std::size_t kMaxUdpPayload = ConnectionEngine::kMaxUdpPayload;
inline constexpr std::uint64_t kActiveCidLimit = 4;
inline constexpr std::uint64_t kMaxDatagramFrame = 16383;
// A DATAGRAM frame's type byte and the length field the sizing allows for
// (two bytes, enough for any payload under kMaxDatagramFrame).
inline constexpr std::uint64_t kDatagramFrameOverhead = 3;
inline constexpr std::size_t kDatagramSendQueue = 16384;
// Packet and frame bytes around a datagram payload, kept free when sizing it.
inline constexpr std::size_t kDatagramOverhead = 37;
inline constexpr std::size_t kDatagramRecvQueue = 32768;
inline constexpr std::uint64_t kStreamSendBuffer = 8ull << 20;
// A writer blocked on a full send buffer is woken once this much is free
// again rather than on every acknowledgement: one wake-up then takes a few
// large writes instead of one thread switch per acknowledged packet.
inline constexpr std::uint64_t kStreamSendLowWater = kStreamSendBuffer / 4;
inline constexpr std::uint64_t kMaxCryptoBuffer = 64 * 1024;
inline constexpr Duration kGranularity = std::chrono::milliseconds(1);
inline constexpr Duration kAdvertisedMaxAckDelay = std::chrono::milliseconds(26);
// AES-GCM confidentiality limit is 2^23 packets; update well before.
inline constexpr std::uint64_t kDefaultKeyUpdateInterval = 1ull << 22;

inline int SpaceOf(PacketType t) {
  switch (t) {
    case PacketType::Initial: return 0;
    case PacketType::Handshake: return 1;
    case PacketType::OneRtt: return 2;
    default: return -1;
  }
}
inline EncLevel LevelOf(int idx) { return static_cast<EncLevel>(idx); }
inline bool StreamIsLocal(std::uint64_t id, bool isClient) { return ((id & 1) == 0) == isClient; }
inline bool StreamIsBidi(std::uint64_t id) { return (id & 2) == 0; }

}  // namespace lk::quic
