#pragma once
// The facade over a running peer node: one loop task keeps exactly one node
// and one forwarding manager alive, rebuilding both whenever a run ends
// (back-off 5, 10, 20 ... 160 s after a failure; 300 ms after a restart),
// and the peer operations wait for that pair to be published.
//
// Threading: every method may be called from any thread. `mu_` guards the
// state word, detail, run cancel function, last restart time and the
// published node and manager; `linkMu_` guards the installed LinkReceiver.
// Neither is held while the node, the manager, the receiver or a cancel
// function is called. The loop runs on one thread owned by the facade; the
// destructor ends the run in progress and joins it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "lkp2p/facade.h"
#include "lkp2p/link_limit.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/core/node.h"
#include "talvocore/forward/manager.h"

namespace lk::lkp2p {

inline constexpr const char* kInviteProtocol = "/larkspan/invite/1.0.0";
inline constexpr const char* kLinkProtocol = "/larkspan/link/1.0.0";
// IDs of the internal forwards (ConnectInternal) begin with this.
inline constexpr const char* kInternalPrefix = "lki-";

// Builds the node of one run. `answered` is the facade's: the node is to keep
// it (NodeOptions), so that what peers answered outlives the run.
using NewNodeFn = std::function<Result<core::NodePtr>(const ContextPtr&, const std::string& stateDir,
                                                      std::shared_ptr<core::AnsweredPeers> answered)>;

// The builder over the real peer host with these settings, tuning and node
// options; the node keeps the facade's answered peers. The facade's default
// is nodeBuilder(): 0.0.0.0, any UDP port, Noise on. Tests build through it
// with their own settings, so that what it hands the node stays checked.
NewNodeFn nodeBuilder(p2p::HostOptions host = {"0.0.0.0", 0, nullptr, true},
                      p2p::HostTuning tuning = core::peerHostTuning(), core::NodeOptions node = {});

struct NodeFacadeOptions {
  // Timers of the loop, the relay phase, Restart and waitNode.
  Clock* clock = &realClock();
  // By default nodeBuilder().
  NewNodeFn newNode;
  // The forwarding manager's options; unless set, ownClientsOnly holds for
  // the internal forwards.
  forward::ManagerOptions manager{};
  // The relay and identification servers; by default LARKSPAN_RELAY and
  // LARKSPAN_RELAY_IDENT or the built-in addresses, read at each run.
  std::function<std::string()> relayAddress;
  std::function<std::string()> identificationAddress;
  // The relay steps of a run; by default the node's own.
  std::function<Error(const core::NodePtr&, const ContextPtr&, const std::string&)> useRelay;
  std::function<bool(const core::NodePtr&, const std::string&)> reservationActive;
  // A link stream's whole exchange, from its arrival.
  Duration linkDeadline = std::chrono::seconds(90);
};

struct Published {
  core::NodePtr node;
  std::shared_ptr<forward::Manager> manager;
};

class NodeFacade : public Facade {
 public:
  explicit NodeFacade(NodeFacadeOptions opts = {});
  ~NodeFacade() override;
  NodeFacade(const NodeFacade&) = delete;
  NodeFacade& operator=(const NodeFacade&) = delete;

  Error Start(const std::string& stateDir) override;
  bool Restart() override;
  std::string State() override;

  Result<std::string> Code() override;
  std::string PeerOf(const std::string& code) override;
  Result<int> ConnectInternal(const std::string& code) override;
  void Disconnect(const std::string& peerID) override;
  void Reconnect(const std::string& peerID) override;
  Result<bool> IsPaired(const std::string& peerID) override;

  Error Invite(const std::string& code, const std::string& secret) override;
  void ListenLink(std::shared_ptr<LinkReceiver> receiver) override;

  // The published node and manager, or "p2p not started" after timeout.
  Result<Published> waitNode(Duration timeout);

  // A forward to the peer's "larkspan" service on host, ID prefix followed by
  // the peer ID's last 8 characters, first trying portOf(peerID) and the next
  // 19 ports; the peer's forward with removePrefix (if any) goes first.
  Result<int> connectAt(const std::string& code, const std::string& host, const std::string& prefix,
                        const std::function<int(const std::string&)>& portOf, const std::string& removePrefix);

 private:
  void loop();
  Error run();
  void set(const std::string& state, const std::string& detail);
  void listenLinkOn(const core::NodePtr& node);

  NodeFacadeOptions opts_;
  Clock& clock_;
  ContextPtr life_;  // ends with the facade; parent of every run

  std::mutex mu_;
  std::string state_ = "off";
  std::string detail_;
  bool started_ = false;
  std::string stateDir_;
  std::function<void()> cancel_;
  MonoTime lastRestart_{};
  bool restarted_ = false;  // lastRestart_ holds a time
  Published published_;

  std::mutex linkMu_;
  std::shared_ptr<LinkReceiver> receiver_;
  // Failed link requests per peer; shared with the handlers of every node.
  std::shared_ptr<LinkLimiter> linkLimit_;
  // The paired peers that have answered, kept across runs.
  const std::shared_ptr<core::AnsweredPeers> answered_ = std::make_shared<core::AnsweredPeers>();

  std::thread loop_;  // last: joined before the fields above go
};

// Drops the connections to the peer and to the relays of its stored circuit
// addresses, and clears their dial back-offs, so the next stream dials afresh.
void resetPath(const core::NodePtr& node, const std::vector<std::string>& addrs, const p2p::PeerID& peer);

}  // namespace lk::lkp2p
