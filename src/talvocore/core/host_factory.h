#pragma once
// The node on the real peer host: NewNode with the host settings, building
// the host over our QUIC stack from the node's key.
#include "p2p/quic_host.h"
#include "talvocore/core/node.h"

namespace lk::core {

// The peer host's tuning: every QUIC connection, dialled or accepted, starts
// from a clone of the process-wide tuned QUIC settings (large windows, 1000
// streams each way, keep-alive, datagrams and the tunnel tuning). Tests
// start from it and change what they need.
p2p::HostTuning peerHostTuning();

// A host builder for NewNode that binds the settings and the tuning.
NewHostFn quicHostFactory(p2p::HostOptions opts, p2p::HostTuning tuning = peerHostTuning());

// NewNode with the real host.
Result<NodePtr> NewNode(const ContextPtr& ctx, const std::string& stateDir, std::vector<std::string> extras,
                        const p2p::HostOptions& opts, NodeOptions nodeOpts = {},
                        p2p::HostTuning tuning = peerHostTuning());

}  // namespace lk::core
