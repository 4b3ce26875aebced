/*
 * Connects the node to the QUIC peer host. peerHostTuning builds a tuning from a clone of the
 * default QUIC config. quicHostFactory captures options and tuning in a NewHostFn. The NewNode
 * overload hands that factory to the generic NewNode, which calls it with the node's key.
 */
#include "talvocore/core/host_factory.h"

#include <cstdio>
#include <cstdlib>

#include "quictune/config.h"
#include "quictune/engine_settings.h"

namespace lk::core {

p2p::HostTuning peerHostTuning() {
  p2p::HostTuning t;
  if (Error e = quictune::fillEngineSettingsFrom(quictune::defaultQuicConfig().Clone(), t.quic)) {
    // The default record is the program's own: only a programming error gets here.
    std::fprintf(stderr, "QUIC settings: %s\n", e.message().c_str());
    // Aborting stops the process here rather than letting it run with an unfilled QUIC tuning.
    std::abort();
  }
  return t;
}

NewHostFn quicHostFactory(p2p::HostOptions opts, p2p::HostTuning tuning) {
  // The lambda holds opts and tuning by value, so it outlives the caller's arguments, and every
  // call passes the same settings to p2p::NewHost.
  return [opts = std::move(opts), tuning = std::move(tuning)](const ContextPtr& ctx,
                                                              const p2p::PrivateKey& key) -> Result<p2p::HostPtr> {
    auto h = p2p::NewHost(ctx, key, opts, tuning);
    if (!h) return h.error();
    return p2p::HostPtr(*h);
  };
}

Result<NodePtr> NewNode(const ContextPtr& ctx, const std::string& stateDir, std::vector<std::string> extras,
                        const p2p::HostOptions& opts, NodeOptions nodeOpts, p2p::HostTuning tuning) {
  return NewNode(ctx, stateDir, std::move(extras), quicHostFactory(opts, std::move(tuning)), nodeOpts);
}

}  // namespace lk::core
