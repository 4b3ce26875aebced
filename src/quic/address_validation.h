#pragma once
// What a server checks before it keeps any state for a new client: that the
// client's Initial decrypts, and, when many handshakes are already half open,
// that the client owns its source address (RFC 9000 section 8.1): it is sent a
// Retry with a token bound to its address, and only an Initial that echoes a
// fresh token of ours starts a connection. Tokens need no state of ours.
#include <netinet/in.h>

#include <cstdint>

#include "quic/packet.h"
#include "quic/types.h"

namespace lk::quic {

// Whether the first packet of a client's datagram is an Initial that opens
// under the keys of its destination ID (the datagram is not changed).
bool InitialOpens(const std::uint8_t* d, std::size_t n, const PacketHeader& h);

class RetryTokens {
 public:
  // How long a token stays good after its Retry went out.
  static constexpr Duration kLifetime = std::chrono::seconds(10);

  RetryTokens();  // with a random key
  // Writes a Retry answering the Initial h from `from`. Returns its size (0
  // when cap is too small).
  std::size_t WriteRetry(std::uint8_t* out, std::size_t cap, const PacketHeader& h, const sockaddr_storage& from,
                         Time now) const;
  // Checks the token of an Initial from `from`: true when we issued it to that
  // address, for that destination ID, within the lifetime; *originalDcid is
  // the client's first destination ID.
  bool Check(const PacketHeader& h, const sockaddr_storage& from, Time now, ConnectionId* originalDcid) const;

 private:
  void Mac(std::uint64_t issued, const ConnectionId& odcid, const ConnectionId& retryScid,
           const sockaddr_storage& from, std::uint8_t out[16]) const;
  std::uint8_t key_[32];
};

}  // namespace lk::quic
