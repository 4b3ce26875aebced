// The facade's loop: one node and one manager per run, the relay phase,
// Restart, State and waitNode.
#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "lkp2p/node_facade.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/core/servers.h"
#include "talvocore/forward/node_access.h"

namespace lk::lkp2p {
namespace {

using namespace std::chrono_literals;

// With a 5 s start and doubling only while below 120 s, failures wait 5, 10, 20, 40, 80 s and then
// 160 s from then on.
constexpr Duration kFirstBackoff = 5s;
constexpr Duration kBackoffDoublingBelow = 120s;
constexpr Duration kRestartPause = 300ms;
// Relay retries and reservation checks happen once per 20 s tick; the gate after a failed relay
// attempt grows 20, 40, 80, then stays at 160 s.
constexpr Duration kRelayTick = 20s;
constexpr Duration kRelayGateDoublingBelow = 120s;
// A reservation missing for more than 300 s ends the run; Restart calls less than 30 s apart are
// refused; waitNode polls every 100 ms.
constexpr Duration kInactiveLimit = 300s;
constexpr Duration kRestartSpacing = 30s;
constexpr Duration kWaitPoll = 100ms;

// Ends a run so that the loop starts the next one at once; never leaves the
// facade.
const Error& errRestart() {
  // Function-local static, so every run returns the one marker that isRestart matches.
  static const Error e = Error::Marker("restart");
  return e;
}

bool isRestart(const Error& e) { return e.Is(errRestart()); }

// Fills each unset option; options the caller set are kept as given.
NodeFacadeOptions withDefaults(NodeFacadeOptions o) {
  if (!o.clock) o.clock = &realClock();
  if (!o.newNode) o.newNode = nodeBuilder();
  if (!o.manager.ownClientsOnly) {
    // An internal forward hands its connections to the home server's web
    // service, which trusts what comes over the peer link: a page in the
    // browser or another program must not reach it there, only the app's own
    // clients (the browser route, whose front proxy checks the Host).
    o.manager.ownClientsOnly = [](const forward::Forward& f) { return hasPrefix(f.ID, kInternalPrefix); };
  }
  if (!o.relayAddress) o.relayAddress = core::RelayAddress;
  if (!o.identificationAddress) o.identificationAddress = core::IdentificationAddress;
  if (!o.useRelay) {
    o.useRelay = [](const core::NodePtr& n, const ContextPtr& ctx, const std::string& addr) {
      return n->UseRelay(ctx, addr);
    };
  }
  if (!o.reservationActive) {
    o.reservationActive = [](const core::NodePtr& n, const std::string& addr) {
      return n->RelayStatus(addr).ReservationActive;
    };
  }
  return o;
}

}  // namespace

NewNodeFn nodeBuilder(p2p::HostOptions host, p2p::HostTuning tuning, core::NodeOptions node) {
  // The options are captured by value and copied on each call, so each run's node gets the
  // facade's answered peers while the captured options stay unchanged.
  return [host = std::move(host), tuning = std::move(tuning), node = std::move(node)](
             const ContextPtr& ctx, const std::string& dir, std::shared_ptr<core::AnsweredPeers> answered) {
    core::NodeOptions no = node;
    no.answered = std::move(answered);
    return core::NewNode(ctx, dir, {}, host, no, tuning);
  };
}

// clock_ is bound from opts_ after withDefaults has filled it, which relies on opts_ being
// declared before clock_; linkLimit_ comes after both.
NodeFacade::NodeFacade(NodeFacadeOptions opts)
    : opts_(withDefaults(std::move(opts))),
      clock_(*opts_.clock),
      life_(Context::withCancel(Context::background())),
      linkLimit_(std::make_shared<LinkLimiter>(clock_)) {}

NodeFacade::~NodeFacade() {
  // Cancelling life_ also cancels the run's context, a child of it, and wakes the loop's sleeps,
  // so the join does not wait out a back-off.
  life_->cancel();
  if (loop_.joinable()) loop_.join();
}

void NodeFacade::set(const std::string& state, const std::string& detail) {
  std::lock_guard lk(mu_);
  state_ = state;
  detail_ = detail;
}

Error NodeFacade::Start(const std::string& stateDir) {
  {
    std::lock_guard lk(mu_);
    if (started_) return {};
    started_ = true;
    stateDir_ = stateDir;
  }
  if (Error e = mkdirAll(stateDir, 0700)) return e;
  auto t = startThread([this] { loop(); });
  if (!t.ok()) {
    Error e = wrapf("peer loop", t.error());
    set("error", e.message());
    std::lock_guard lk(mu_);
    started_ = false;  // not running: a later Start tries again
    return e;
  }
  loop_ = std::move(*t);
  return {};
}

void NodeFacade::loop() {
  Duration backoff = kFirstBackoff;
  while (!life_->done()) {
    Error e = run();
    if (life_->done()) return;
    // A restart resets the back-off and waits only 300 ms; any other error stays shown as "error"
    // with its message until the next run sets "starting".
    if (isRestart(e)) {
      set("starting", "");
      if (!clock_.sleep(life_.get(), kRestartPause)) return;
      backoff = kFirstBackoff;
      continue;
    }
    set("error", e.message());
    if (!clock_.sleep(life_.get(), backoff)) return;
    if (backoff < kBackoffDoublingBelow) backoff *= 2;
  }
}

Error NodeFacade::run() {
  // The run's context is a child of life_, and cancel_ lets Restart end just this run so the loop
  // builds a fresh node and manager.
  ContextPtr ctx = Context::withCancel(life_);
  std::string dir;
  {
    std::lock_guard lk(mu_);
    cancel_ = [ctx] { ctx->cancel(); };
    dir = stateDir_;
  }
  set("starting", "");

  core::NodePtr node;
  std::shared_ptr<forward::Manager> manager;
  std::vector<core::StopFn> stops;
  bool published = false;
  // The lambda returns on the first failure or when the run must end; every exit falls through to
  // the teardown below, which handles whichever of node and manager were built.
  Error result = [&]() -> Error {
    auto n = opts_.newNode(ctx, dir, answered_);
    if (!n) return n.error();
    node = *n;
    auto m = forward::NewManager(ctx, node, dir, opts_.manager);
    if (!m) return m.error();
    manager = *m;
    {
      std::lock_guard lk(mu_);
      // Published only once both exist, so waitNode never hands out a node without its manager.
      published_ = {node, manager};
      published = true;
    }
    listenLinkOn(node);

    set("relay", "");
    const std::string relay = opts_.relayAddress();
    MonoTime nextTry = clock_.now();
    bool ready = false;
    Duration gate = kRelayTick;
    // Attempts are spaced by the gate at tick granularity: failures at 0, 20 and 60 s put the next
    // try at 140 s.
    auto tryRelay = [&] {
      if (ready || clock_.now() < nextTry) return;
      if (Error e = opts_.useRelay(node, ctx, relay)) {
        // Errors that come from the run ending are not shown.
        if (!ctx->done()) set("relay", "relay: " + e.message());
        nextTry = clock_.now() + gate;
        if (gate < kRelayGateDoublingBelow) gate *= 2;
        return;
      }
      ready = true;
      // Hole punching and the connection reporter start only once the relay is in use; their stop
      // functions run at teardown.
      if (auto stop = node->StartRelayHolePunch(ctx, relay, opts_.identificationAddress())) stops.push_back(*stop);
      if (auto stop = node->StartConnectionReporter(ctx, relay)) stops.push_back(*stop);
      set("ready", "");
    };
    tryRelay();
    MonoTime inactiveSince{};
    bool inactive = false;
    while (true) {
      // The context ending, by Restart or by the facade's end, ends the run as a restart.
      if (!clock_.sleep(ctx.get(), kRelayTick)) return errRestart();
      if (!ready) {
        tryRelay();
        continue;
      }
      if (opts_.reservationActive(node, relay)) {
        inactive = false;
        continue;
      }
      if (!inactive) {
        inactive = true;
        inactiveSince = clock_.now();
      }
      // The timer starts at the first tick without a reservation and resets on any tick with one;
      // with 20 s ticks the run ends about 320 s after the reservation was first seen missing.
      if (clock_.now() - inactiveSince > kInactiveLimit) return errRestart();
    }
  }();

  // Relay tasks stop first, then the pair is unpublished so no caller picks up a closing node,
  // then the manager closes before the node it uses.
  for (auto& stop : stops) stop();
  if (published) {
    std::lock_guard lk(mu_);
    published_ = {};
  }
  if (manager) (void)manager->Close();
  manager.reset();
  if (node) (void)node->Close();
  node.reset();
  // An error that came from cancellation is reported as a restart, so the loop retries after 300
  // ms instead of backing off.
  if (!result.ok() && ctx->done()) result = errRestart();
  ctx->cancel();
  {
    std::lock_guard lk(mu_);
    cancel_ = nullptr;
  }
  return result;
}

bool NodeFacade::Restart() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    // With no run in progress, or one already being restarted, there is no cancel function and the
    // call is refused.
    if (!cancel_) return false;
    MonoTime now = clock_.now();
    if (restarted_ && now - lastRestart_ < kRestartSpacing) return false;
    lastRestart_ = now;
    restarted_ = true;
    // Taken out under the lock and called after it is released, so a second call finds none and
    // the cancel function runs without mu_ held.
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  cancel();
  return true;
}

std::string NodeFacade::State() {
  std::string state, detail;
  core::NodePtr node;
  {
    std::lock_guard lk(mu_);
    state = state_;
    detail = detail_;
    // The node is copied out so Status runs without mu_ held.
    node = published_.node;
  }
  json::Value v = json::Value::object();
  v["error"] = detail;
  if (node) {
    auto status = node->Status();
    // "peers" is null when there are no status entries and absent while no node is published;
    // "error" carries the detail, empty when there is none.
    if (status.empty()) {
      v["peers"] = nullptr;
    } else {
      json::Value peers = json::Value::array();
      for (const auto& s : status) {
        json::Value p = json::Value::object();
        p["connected"] = s.Connected;
        p["id"] = s.ID;
        p["transport"] = s.Transport;
        peers.push_back(std::move(p));
      }
      v["peers"] = std::move(peers);
    }
  }
  v["state"] = state;
  return json::encode(v);
}

Result<Published> NodeFacade::waitNode(Duration timeout) {
  const MonoTime deadline = clock_.now() + timeout;
  while (true) {
    {
      std::lock_guard lk(mu_);
      // Returns a copy of both pointers, which keeps them alive for the caller even after the run
      // unpublishes them.
      if (published_.node && published_.manager) return published_;
    }
    if (clock_.now() > deadline) return Error::New("p2p not started");
    // The facade's end stops the wait at once with the same error.
    if (!clock_.sleep(life_.get(), kWaitPoll)) return Error::New("p2p not started");
  }
}

}  // namespace lk::lkp2p
