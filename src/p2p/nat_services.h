#pragma once
// The messages of two NAT helpers, and the answering side of one:
//  - hole punching ("/libp2p/dcutr"): CONNECT and SYNC (the exchange itself
//    is in hole_punch.h);
//  - AutoNAT v1 ("/libp2p/autonat/1.0.0"): the peer asks to be dialled back;
//    we dial only addresses on the IP we see it coming from, a few at most,
//    under a per-peer and an overall rate limit, so we never reflect traffic
//    at third parties.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "p2p/host.h"

namespace lk::p2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
inline constexpr std::string_view kAutonatProtocol = "/libp2p/autonat/1.0.0";
inline constexpr std::size_t kMaxNatMessage = 4096;
inline constexpr std::size_t kMaxPunchAddrs = 32;  // kept of one message
inline constexpr std::size_t kMaxDialBackAddrs = 4;

struct HolePunchMsg {
  bool sync = false;
  std::vector<Multiaddr> addrs;
};
Bytes encodeHolePunch(const HolePunchMsg& m);
Result<HolePunchMsg> decodeHolePunch(ByteView pb);

struct DialRequest {
  PeerID peer;
  std::vector<Multiaddr> addrs;
};
Result<DialRequest> decodeDialRequest(ByteView pb);
// AutoNAT response statuses.
enum class DialStatus { OK = 0, DialError = 100, DialRefused = 101, BadRequest = 200, InternalError = 300 };
Bytes encodeDialResponse(DialStatus st, const std::string& text, const Multiaddr& addr = {});
Bytes encodeDialRequest(const DialRequest& r);  // for tests and peers of our own

// Direct QUIC addresses among addrs whose IP is the IP of `observed`, at most max.
std::vector<Multiaddr> dialBackCandidates(const std::vector<Multiaddr>& addrs, const Multiaddr& observed,
                                          std::size_t max = kMaxDialBackAddrs);

// At most one request per peer per `perPeer`, and `global` requests in any minute.
class DialBackLimiter {
 public:
  DialBackLimiter(Clock& clock, Duration perPeer = std::chrono::seconds(90), std::size_t global = 30)
      : clock_(clock), perPeer_(perPeer), global_(global) {}
  bool allow(const PeerID& p);

 private:
  Clock& clock_;
  Duration perPeer_;
  std::size_t global_;
  std::mutex mu_;
  std::map<PeerID, MonoTime> last_;
  std::deque<MonoTime> recent_;
};

}  // namespace lk::p2p
