#pragma once
// Peer IDs: the multihash of a public-key protobuf (identity multihash when
// the protobuf is at most 42 bytes, else sha2-256). Text forms: base58btc of
// the multihash (canonical, "12D3KooW..." / "Qm..."), or a multibase CIDv1
// with the libp2p-key codec ("bafz...").
#include <compare>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "p2p/keys.h"

namespace lk::p2p {

class PeerID {
 public:
  PeerID() = default;
  static PeerID fromPublicKey(const PublicKey& pub);
  // The multihash bytes, checked: identity (at most 42 bytes of digest) or
  // sha2-256 (32 bytes), nothing after the digest.
  static Result<PeerID> fromBytes(ByteView multihash);
  // Either text form.
  static Result<PeerID> decode(std::string_view text);

  const Bytes& bytes() const { return mh_; }
  bool empty() const { return mh_.empty(); }
  std::string toString() const;  // base58btc
  std::string toCID() const;     // base32 CIDv1, libp2p-key
  // The public key inlined in an identity multihash, if any.
  std::optional<PublicKey> extractPublicKey() const;
  bool matchesPublicKey(const PublicKey& pub) const { return !empty() && fromPublicKey(pub) == *this; }

  friend bool operator==(const PeerID&, const PeerID&) = default;
  friend auto operator<=>(const PeerID& a, const PeerID& b) { return a.mh_ <=> b.mh_; }

 private:
  explicit PeerID(Bytes mh) : mh_(std::move(mh)) {}
  Bytes mh_;
};

// Longest peer-ID text we look at (the longest valid form is well under this).
constexpr std::size_t kMaxPeerIDText = 256;

}  // namespace lk::p2p
