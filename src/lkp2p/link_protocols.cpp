// Invite (this node to a home server) and link (a phone to this node).
#include "lkp2p/node_facade.h"

namespace lk::lkp2p {

Error NodeFacade::Invite(const std::string&, const std::string&) { return Error::New("invite not available"); }

void NodeFacade::ListenLink(std::shared_ptr<LinkReceiver> receiver) {
  std::lock_guard lk(linkMu_);
  receiver_ = std::move(receiver);
}

void NodeFacade::listenLinkOn(const core::NodePtr&) {}

}  // namespace lk::lkp2p
