#pragma once
// The running peer node as the forwarding manager uses it: pairing checks on
// its peer store, its Dial and OpenPeerStream, and its host's stream handlers.
#include <memory>
#include <string>

#include "talvocore/core/node.h"
#include "talvocore/forward/forward_node.h"
#include "talvocore/forward/manager.h"

namespace lk::forward {

// Keeps the node for the manager's life.
std::shared_ptr<ForwardNode> forwardNodeOf(core::NodePtr node);

// NewManager on a running node.
Result<std::shared_ptr<Manager>> NewManager(const ContextPtr& ctx, const core::NodePtr& node,
                                            const std::string& stateDir, ManagerOptions opt = {});

}  // namespace lk::forward
