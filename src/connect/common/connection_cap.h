#pragma once
// The connections of a local listener under one cap, with what each is
// doing. A new connection at the cap takes the place of the one that has
// waited longest for a request (fresh and silent, or kept alive between
// requests), else of the one that has been sending its request head longest.
// One whose request is being handled is never pushed out: when every one is,
// the new connection is refused. So connections that send nothing, or send
// slowly, cost connections and never lock the listener out.
//
// No I/O and no clock: the caller passes the time and ends the connection
// pushed out (or the new one, when refused). One thread at a time changes it
// (the caller's lock or its one I/O thread); count() may be read on any.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/time_types.h"

namespace lk::connect {

template <class Conn>
class ConnectionCap {
 public:
  enum class State { Waiting, Reading, Busy };
  using Id = std::uint64_t;

  struct Admitted {
    std::optional<Id> id;          // nothing: refused, every connection is busy
    std::optional<Conn> pushedOut;  // the connection that made room
  };

  explicit ConnectionCap(std::size_t cap) : cap_(cap) {}

  // Registers conn as waiting for its first request since now, making room
  // first when the cap is reached.
  Admitted admit(Conn conn, MonoTime now) {
    Admitted a;
    if (conns_.size() >= cap_) {
      auto victim = conns_.end();
      for (State wanted : {State::Waiting, State::Reading}) {
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
          if (it->second.state == wanted && (victim == conns_.end() || it->second.since < victim->second.since))
            victim = it;
        }
        if (victim != conns_.end()) break;
      }
      if (victim == conns_.end()) return a;
      a.pushedOut = std::move(victim->second.conn);
      counted(victim->second.state, -1);
      conns_.erase(victim);
    }
    a.id = next_++;
    conns_.emplace(*a.id, Entry{std::move(conn), State::Waiting, now});
    counted(State::Waiting, +1);
    return a;
  }

  // What the connection does from now on; nothing when it was pushed out.
  void set(Id id, State s, MonoTime now) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    counted(it->second.state, -1);
    it->second.state = s;
    it->second.since = now;
    counted(s, +1);
  }

  void remove(Id id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    counted(it->second.state, -1);
    conns_.erase(it);
  }

  std::size_t count(State s) const { return counts_[static_cast<std::size_t>(s)].load(); }

  // Calls f(conn, state) for every connection, in opening order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [id, e] : conns_) f(e.conn, e.state);
  }

 private:
  struct Entry {
    Conn conn;
    State state;
    MonoTime since;
  };
  void counted(State s, int d) { counts_[static_cast<std::size_t>(s)] += static_cast<std::size_t>(d); }

  std::size_t cap_;
  std::map<Id, Entry> conns_;  // by opening order
  Id next_ = 0;
  std::array<std::atomic<std::size_t>, 3> counts_{};
};

}  // namespace lk::connect
