/*
 * Every 15 s the loop reads the peers from the facade's state JSON. For each paired peer connected
 * over relay it keeps when the peer was first seen so and when to redial next, and redials on that
 * schedule. A peer seen direct or disconnected loses its entry and starts over. Every fourth pass
 * also runs the away recheck.
 */
#include "connect/watch/relay.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "connect/watch/away.h"
#include "connect/watch/start_loop.h"

namespace lk::connect {

using namespace std::chrono_literals;

namespace {

constexpr Duration kSchedule[] = {30s, 2min, 5min, 10min, 15min};

struct relayed {
  MonoTime since, next;
  long n = 0;
};

struct PeerSeen {
  std::string id, transport;
  bool connected = false;
};

// Malformed state or a missing peers array gives no peers. Fields of the wrong type stay empty or
// false.
std::vector<PeerSeen> peersOf(const std::string& state) {
  std::vector<PeerSeen> out;
  auto v = json::parse(state);
  if (!v || !v->is_object()) return out;
  auto it = v->find("peers");
  if (it == v->end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    PeerSeen s;
    if (auto i = p.find("id"); i != p.end() && i->is_string()) s.id = i->get<std::string>();
    if (auto t = p.find("transport"); t != p.end() && t->is_string()) s.transport = t->get<std::string>();
    if (auto c = p.find("connected"); c != p.end() && c->is_boolean()) s.connected = c->get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

RelayWatch::~RelayWatch() { stop(); }

void RelayWatch::stop() {
  stop_->cancel();
  if (thread_.joinable()) thread_.join();
}

void RelayWatch::start() { startWatchLoop(thread_, deps_, "中繼站監看", [this] { loop(); }); }

void RelayWatch::loop() {
  std::map<std::string, relayed> rs;
  for (long pass = 0; deps_.clock->sleep(stop_.get(), 15s); ++pass) {
    std::vector<PeerSeen> peers = peersOf(deps_.state());
    std::map<std::string, std::string> names;
    for (const server& s : deps_.servers()) {
      if (!s.Peer.empty()) names[s.Peer] = s.Name;
    }
    MonoTime now = deps_.clock->now();
    for (const PeerSeen& p : peers) {
      auto name = names.find(p.id);
      // Peers that match no server's Peer field get no entry and are never redialled.
      if (name == names.end()) continue;
      if (!(p.connected && p.transport == "relay")) {
        rs.erase(p.id);
        continue;
      }
      auto [it, fresh] = rs.try_emplace(p.id);
      relayed& r = it->second;
      if (fresh) {
        r.since = now;
        r.next = now + kSchedule[0];
      }
      if (now < r.next) continue;
      r.n++;
      // r.n counts redials, and the index is capped at 4. For example, n=1 sets the next redial 2
      // min later, and from n=4 on every gap is 15 min.
      r.next = now + kSchedule[std::min<long>(r.n, 4)];
      auto held = std::chrono::round<std::chrono::seconds>(now - r.since);
      deps_.log(fmt::format("點對點走中繼站已 {}（{}），重新撥試試直連", formatDuration(held), name->second));
      deps_.reconnect(p.id);
    }
    // pass counts from 0, so passes 3, 7, 11 and so on run the recheck, once a minute at 15 s per
    // pass.
    if (pass % 4 == 3) awayRecheck(deps_);
  }
}

}  // namespace lk::connect
