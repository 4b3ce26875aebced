#pragma once
// The connection reporter: tells the relay, over its own stream protocol,
// which paired peers this node reaches directly and which through the relay.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"
#include "p2p/host.h"
#include "talvocore/core/relay_health.h"

namespace lk::core {

class Node;

struct PeerConnectionReportItem {
  std::string peer_id;
  std::string transport;  // "direct" or "relay"
};

// The report line: {"peers":[{"peer_id":...,"transport":...}]} and a line feed.
std::string connectionReportLine(const std::vector<PeerConnectionReportItem>& items);
// "id=transport;" per item, in order.
std::string reportSignature(const std::vector<PeerConnectionReportItem>& items);

struct ConnectionReporter {
  Node* node = nullptr;
  std::weak_ptr<Node> nodeRef;
  ContextPtr ctx;
  RelayPeer relay;
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  p2p::Network::NotifierID notifier = 0;

  std::mutex mu;
  std::string lastSentSig;
  p2p::ConnPtr lastRelayConn;
  MonoTime lastSentAt{};
  bool sent = false;

  std::once_flag stopOnce;

  void stop(Node* n);
  std::pair<std::vector<PeerConnectionReportItem>, std::string> snapshot() const;
  void reportIfNeeded(bool force);
  bool isPaired(const p2p::PeerID& peer) const;
};

}  // namespace lk::core
