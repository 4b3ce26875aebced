/*
 * Adapts a core node to the ForwardNode interface the manager uses, and lets NewManager take a
 * node directly. Each method passes straight through to the node, its peer store or its host. The
 * adapter holds the node's shared pointer, so the node lives at least as long as the adapter.
 */
#include "talvocore/forward/node_access.h"

namespace lk::forward {

namespace {

class NodeAccess : public ForwardNode {
 public:
  explicit NodeAccess(core::NodePtr n) : n_(std::move(n)) {}
  // The other methods dereference Host and Peers without checking them; only this method tests for
  // null.
  bool Ready() const override { return n_ && n_->Host && n_->Peers; }
  // Only the second member of the peer store's Get result is used as the answer.
  bool IsPaired(const std::string& peerID) const override { return n_->Peers->Get(peerID).second; }
  Error Dial(const ContextPtr& ctx, const std::string& peerID) override { return n_->Dial(ctx, peerID); }
  Result<p2p::StreamPtr> OpenPeerStream(const ContextPtr& ctx, const std::string& peerID,
                                        const p2p::ProtocolID& proto) override {
    return n_->OpenPeerStream(ctx, peerID, proto);
  }
  void SetStreamHandler(const p2p::ProtocolID& proto, p2p::Host::StreamHandler h) override {
    n_->Host->SetStreamHandler(proto, std::move(h));
  }
  void RemoveStreamHandler(const p2p::ProtocolID& proto) override { n_->Host->RemoveStreamHandler(proto); }

 private:
  core::NodePtr n_;
};

}  // namespace

std::shared_ptr<ForwardNode> forwardNodeOf(core::NodePtr node) {
  // A null node yields a null adapter, and NewManager receives that null as it is.
  if (!node) return nullptr;
  return std::make_shared<NodeAccess>(std::move(node));
}

Result<std::shared_ptr<Manager>> NewManager(const ContextPtr& ctx, const core::NodePtr& node,
                                            const std::string& stateDir, ManagerOptions opt) {
  return NewManager(ctx, forwardNodeOf(node), stateDir, opt);
}

}  // namespace lk::forward
