// Connection IDs and paths: issuing and retiring IDs, validating a peer that moved.
#include "quic/engine_internal.h"

namespace lk::quic {

void ConnectionEngine::IssueConnectionIds() {
  std::uint64_t limit = std::min<std::uint64_t>(peerParams_.activeConnectionIdLimit, kActiveCidLimit);
  while (ownCids_.size() < limit) {
    OwnCid c{nextOwnSeq_++, ConnectionId::Random(kCidLen), {}, false};
    resetToken_(c.cid, c.token);
    ownCids_.push_back(c);
    cidChanges_.push_back({true, c.cid});
    newCidPending_.push_back(c.seq);
  }
}

void ConnectionEngine::RetireConnectionId(std::uint64_t seq) {
  for (auto it = ownCids_.begin(); it != ownCids_.end(); ++it) {
    if (it->seq == seq) {
      cidChanges_.push_back({false, it->cid});
      ownCids_.erase(it);
      IssueConnectionIds();
      return;
    }
  }
}

// A 1-RTT packet with the highest number so far came from a new address: the
// peer moved. We keep using the old address until the new one answers a
// PATH_CHALLENGE (RFC 9000 section 9), so a spoofed source cannot steer us.
void ConnectionEngine::MaybeValidateNewPath(const sockaddr_storage& from, Time now) {
  if (!handshakeConfirmed_ || SameAddr(from, peer_)) return;
  PathSource local = rxLocal_ ? *rxLocal_ : PathSource();
  if (pathValidating_ && SameAddr(from, pendingPath_)) {
    pendingLocal_ = local;
    return;
  }
  pendingPath_ = from;
  pendingLocal_ = local;
  pathValidating_ = true;
  pathChallenges_ = 0;
  SendPathChallenge(now);
}

void ConnectionEngine::SendPathChallenge(Time now) {
  Space& sp = spaces_[2];
  if (!sp.hasWrite) return;
  RAND_bytes(pathChallenge_, sizeof pathChallenge_);
  pathChallengeSent_ = now;
  pathChallenges_++;
  std::uint8_t buf[1300];
  PacketNumber pn = sp.nextPn;
  std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
  Writer w(buf, 1200);
  WriteShortHeader(w, dcid_, writePhase_, pn, pnLen);
  std::size_t hdrLen = w.Len();
  WritePathFrame(w, false, pathChallenge_);
  w.Zeros(w.Left() - kAeadTagLen);  // a full-size datagram also checks the path's MTU
  std::size_t payload = w.Len() - hdrLen;
  if (!sp.writeKey.Seal(pn, buf, hdrLen, payload) || !sp.writeHp.Protect(buf, hdrLen - pnLen, pnLen)) return;
  sp.nextPn++;  // not tracked: a lost challenge is repeated on its own timer
  packetsInWritePhase_++;
  pathChallengePacket_.assign(buf, buf + hdrLen + payload + kAeadTagLen);
}

}  // namespace lk::quic
