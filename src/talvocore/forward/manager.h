#pragma once
// The forwarding manager of one node run: the forward and service rules kept
// in "application.json", a listener per forward, the handlers of the two
// forwarding protocols, the table of live sessions (at most 128) and the
// datagram receivers of the peer connections in datagram use.
//
// Threading: every public method may be called from any thread. `mu` guards
// the rules, listeners and sessions and is never held while the node is
// called, a listener is closed or a stop function runs; `dgramMu` guards the
// receivers and is taken before a receiver's own lock, never with `mu`.
// Tasks (accept and read loops, connections, flows, relays, receivers) run on
// threads of the manager's TaskGroup; the destructor closes the manager and
// joins them. The manager never logs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "p2p/host.h"
#include "talvocore/forward/forward_node.h"
#include "talvocore/forward/loopback_socket.h"
#include "talvocore/forward/registry.h"
#include "talvocore/forward/tasks.h"

namespace lk::forward {

inline constexpr std::size_t kMaxSessions = 128;
// Connections and flows still opening (stream, exchange) per manager side;
// beyond it a new connection is closed and a new flow's packet dropped.
inline constexpr std::size_t kMaxOpening = 256;
inline constexpr std::size_t kFlowQueue = 128;       // packets waiting for a flow's stream
inline constexpr std::size_t kDatagramQueue = 256;   // datagrams waiting for a flow's relay

// The time limits of forwarding; tests scale them down.
struct Timings {
  Duration open = std::chrono::seconds(12);       // opening a stream, and the exchange
  Duration dial = std::chrono::seconds(8);        // the service's dial of its target
  Duration udpIdle = std::chrono::seconds(60);    // a flow ends after this much silence
  Duration framedTick = std::chrono::seconds(5);  // idle checks and target reads, framed
  Duration datagramTick = std::chrono::seconds(2);  // idle checks and target reads, datagrams
};

struct ManagerOptions {
  Timings timings;
  Clock* clock = &realClock();  // last activity and idle ticks
  std::size_t maxOpening = kMaxOpening;
  // TCP forwards for which this holds serve only connections made by this
  // process (own_client.h); any other connection is reset as soon as it is
  // accepted, before a stream is opened. Unset: every forward serves every
  // local connection.
  std::function<bool(const Forward&)> ownClientsOnly;
  // Runs on a datagram receiver's thread before its read loop starts (tests
  // hold the loop back with it). Unset: the loop starts at once.
  std::function<void()> beforeDatagramRead;
};

const char* const kApplicationFile = "application.json";

// Transport labels of sessions.
inline constexpr std::string_view kRelayStream = "relay-stream";
inline constexpr std::string_view kDirectStream = "direct-stream";
inline constexpr std::string_view kUDPFramedSuffix = " (udp-framed)";
inline constexpr std::string_view kDirectDatagram = "direct-quic (udp-datagram)";

struct Session {
  std::uint64_t ID = 0;
  std::string RuleID;
  std::string ServiceID;
  std::string Protocol;
  std::string PeerID;
  WallTime Since{};
  std::int64_t ToRemote = 0;
  std::int64_t FromRemote = 0;
  std::uint64_t Dropped = 0;
  std::string Transport;
};

struct activeSession {
  Session s;
  std::atomic<std::int64_t> toRemote{0};
  std::atomic<std::int64_t> fromRemote{0};
  std::atomic<std::uint64_t> dropped{0};
  std::function<void()> stop;  // closes the session's ends once
};

// "session limit reached or manager closed"
const Error& errSessionLimit();

class Manager;
struct datagramReceiver;
struct udpFlow;
struct udpFlowTable;

// Creates the manager of one node run: loads "application.json" from
// stateDir, registers the two stream handlers and restores every forward.
Result<std::shared_ptr<Manager>> NewManager(const ContextPtr& ctx, std::shared_ptr<ForwardNode> node,
                                            const std::string& stateDir, ManagerOptions opt = {});

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Error AddForward(const std::string& id, const std::string& protocol, const std::string& listen,
                   const std::string& peerID, const std::string& serviceID);
  Error RemoveForward(const std::string& id);
  std::vector<Forward> Forwards() const;
  std::vector<Service> Services() const;
  Error Close();

  // For tests and the facade: the live sessions with their counters so far,
  // and the port a forward listens on.
  std::vector<Session> Sessions() const;
  std::size_t SessionCount() const;
  std::uint16_t ListenPort(const std::string& forwardID) const;
  // Datagram receivers alive (one per peer connection in datagram use).
  std::size_t ReceiverCount() const;
  // UDP packets dropped so far because their queue was full: the flows'
  // queues toward their streams, and the datagram flows' queues of received
  // datagrams (the drops of the forward's own queues, for benchmarks).
  struct QueueDrops {
    std::uint64_t flowQueue = 0, datagramQueue = 0;
  };
  QueueDrops UdpQueueDrops() const;

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(const ContextPtr&, std::shared_ptr<ForwardNode>,
                                                     const std::string&, ManagerOptions);
  struct Listener;  // a forward's socket and the task serving it
  using SessionPtr = std::shared_ptr<activeSession>;

  Manager(std::shared_ptr<ForwardNode> node, ContextPtr ctx, std::string path, ManagerOptions opt);

  // Registry.
  Error load();
  Error persistLocked();
  Result<std::shared_ptr<Listener>> openForward(const Forward& f);
  bool serviceFor(const std::string& peerID, const std::string& serviceID, const std::string& protocol,
                  Service& out) const;
  bool paired(const std::string& peerID) const;
  Result<p2p::StreamPtr> openStream(const ContextPtr& ctx, const std::string& peerID, const std::string& protocol);

  // Session table. A client-side session names its forward's life: once that
  // has ended (the forward was removed), the session is refused.
  Result<SessionPtr> beginSession(std::function<void()> stop, Session tmpl, const ContextPtr& forwardLife = nullptr);
  void endSession(const SessionPtr& s);
  void stopSessions(const std::function<bool(const Session&)>& pred);

  // Bounds on connections and flows that are still opening.
  bool enterOpening(std::atomic<std::size_t>& counter);

  // TCP.
  void serveTCP(std::shared_ptr<TcpListener> l, Forward rule, ContextPtr life);
  void forwardTCP(std::shared_ptr<TcpConn> conn, Forward rule, const ContextPtr& life);
  void handleTCP(p2p::StreamPtr stream);
  void bridgeTCP(const std::shared_ptr<TcpConn>& conn, const p2p::StreamPtr& stream, const SessionPtr& s);

  // UDP over streams.
  void serveUDP(std::shared_ptr<UdpSocket> sock, Forward rule, ContextPtr life);
  // Hands packets read by serveUDP, n of them in order from one source, to
  // that source's flow, made when new.
  void offerToFlow(const std::shared_ptr<UdpSocket>& sock, const Forward& rule, const ContextPtr& life,
                   const std::shared_ptr<udpFlowTable>& table, const SockAddr& from, Bytes* packets, std::size_t n);
  // Holds the forward's socket only once its session stands.
  void forwardUDP(const std::weak_ptr<UdpSocket>& sock, const std::shared_ptr<udpFlow>& flow, const Forward& rule,
                  const ContextPtr& life);
  void runUDPFlow(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& sock,
                  const std::shared_ptr<udpFlow>& flow, const std::function<void()>& stop, const SessionPtr& s);
  void handleUDP(p2p::StreamPtr stream);
  void relayUDPStream(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& target,
                      const std::function<void()>& stop, const SessionPtr& s);

  // UDP over QUIC datagrams.
  struct DatagramRegistration;
  Result<DatagramRegistration> registerDatagram(const p2p::ConnPtr& conn, std::uint64_t flowID);
  void readLoop(std::shared_ptr<datagramReceiver> r);
  void runNativeClientUDP(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& sock,
                          const std::shared_ptr<udpFlow>& flow, const DatagramRegistration& reg, const SessionPtr& s);
  void runNativeServerUDP(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& target,
                          const DatagramRegistration& reg, const SessionPtr& s);

  std::shared_ptr<ForwardNode> node_;
  ContextPtr ctx_;
  std::string path_;
  ManagerOptions opt_;
  Clock& clock_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, Service> services_;
  std::map<std::string, Forward> forwards_;
  std::map<std::string, std::shared_ptr<Listener>> listeners_;
  std::map<std::uint64_t, SessionPtr> sessions_;
  std::uint64_t nextID_ = 0;

  mutable std::mutex dgramMu_;
  std::map<const p2p::Conn*, std::shared_ptr<datagramReceiver>> dgrams_;

  std::atomic<bool> forceFramed_{false};
  std::atomic<std::size_t> openingClient_{0};
  std::atomic<std::size_t> openingService_{0};
  std::atomic<std::uint64_t> flowQueueDrops_{0}, datagramQueueDrops_{0};

  TaskGroup tasks_;
};

// Whether a peer connection counts as relayed: limited, or its remote address
// goes through a circuit.
bool isRelayed(const p2p::Conn& c);
// "relay-stream" or "direct-stream" for the stream's connection.
std::string streamPath(const p2p::Stream& s);

}  // namespace lk::forward
