#pragma once
// What the forwarding manager needs of the running peer node: pairing checks,
// dialing, opening peer streams and the host's stream handlers. The node
// implements it; tests use an in-memory double joining two managers.
//
// Threading: every method may be called from any thread and may block only
// as long as the given context allows. Handlers run on the host's threads.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "p2p/host.h"

namespace lk::forward {

class ForwardNode {
 public:
  virtual ~ForwardNode() = default;
  // False when the node has no host or no peer store.
  virtual bool Ready() const = 0;
  // True when this exact peer ID text is in the peer store.
  virtual bool IsPaired(const std::string& peerID) const = 0;
  // Connects to a paired peer unless it is connected already.
  virtual Error Dial(const ContextPtr& ctx, const std::string& peerID) = 0;
  // A new stream to the peer for one protocol (relayed connections allowed).
  virtual Result<p2p::StreamPtr> OpenPeerStream(const ContextPtr& ctx, const std::string& peerID,
                                                const p2p::ProtocolID& proto) = 0;
  virtual void SetStreamHandler(const p2p::ProtocolID& proto, p2p::Host::StreamHandler h) = 0;
  virtual void RemoveStreamHandler(const p2p::ProtocolID& proto) = 0;
};

}  // namespace lk::forward
