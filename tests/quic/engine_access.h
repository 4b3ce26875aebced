#pragma once
// Hand-made packets for tests: frames that no engine of ours would send,
// sealed with a client engine's 1-RTT keys as if the client had sent them.
#include <gtest/gtest.h>

#include <vector>

#include "quic/engine.h"
#include "quic/packet.h"

namespace lk::quic {

struct EngineTestAccess {
  static void Deliver(ConnectionEngine& from, ConnectionEngine& to, const std::vector<std::uint8_t>& frames, Time now) {
    auto& sp = from.spaces_[2];
    std::vector<std::uint8_t> pkt(frames.size() + 64);
    PacketNumber pn = sp.nextPn++;
    std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
    Writer w(pkt.data(), pkt.size());
    WriteShortHeader(w, from.dcid_, from.writePhase_, pn, pnLen);
    std::size_t hdrLen = w.Len();
    w.Bytes(frames.data(), frames.size());
    ASSERT_TRUE(sp.writeKey.Seal(pn, pkt.data(), hdrLen, frames.size()));
    ASSERT_TRUE(sp.writeHp.Protect(pkt.data(), hdrLen - pnLen, pnLen));
    pkt.resize(hdrLen + frames.size() + kAeadTagLen);
    to.OnDatagram(pkt.data(), pkt.size(), from.RemoteAddr(), now);
  }
  // As if `receiver` had announced this max_datagram_frame_size to `sender`.
  static void AnnounceDatagramFrame(ConnectionEngine& sender, ConnectionEngine& receiver, std::uint64_t size) {
    sender.peerParams_.maxDatagramFrameSize = size;
    receiver.localParams_.maxDatagramFrameSize = size;
  }
};

}  // namespace lk::quic
