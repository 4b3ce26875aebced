#pragma once
// The kept-alive connections of one route that wait for their next request,
// by upstream (a key that names host, scheme and pinned fingerprint, so that a
// connection checked against one fingerprint never serves another).
//
// At most `perKey` wait under one key (a connection put beyond that pushes out
// the one that has waited longest), and none waits `idleTime` or longer. The
// newest is taken first: it is the least likely to have been closed by the
// server meanwhile.
//
// No I/O and no clock: the caller passes the time, closes every connection the
// pool hands back, and calls expire() when nextExpiry() says. One thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time_types.h"

namespace lk::connect {

template <class Conn>
class IdlePool {
 public:
  IdlePool(std::size_t perKey, std::chrono::milliseconds idleTime) : perKey_(perKey), idleTime_(idleTime) {}

  // Keeps conn under key from now; returns the connection pushed out to make
  // room, if any (with perKey 0, conn itself).
  std::optional<Conn> put(const std::string& key, Conn conn, MonoTime now) {
    if (perKey_ == 0) return std::optional<Conn>(std::move(conn));
    auto& q = idle_[key];
    q.push_back({std::move(conn), now});
    if (q.size() <= perKey_) return std::nullopt;
    std::optional<Conn> out(std::move(q.front().conn));
    q.pop_front();
    return out;
  }

  // The newest connection under key that has not waited idleTime yet.
  std::optional<Conn> take(const std::string& key, MonoTime now) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty() || expired(it->second.back(), now)) return std::nullopt;
    std::optional<Conn> out(std::move(it->second.back().conn));
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    return out;
  }

  // Removes and returns every connection that has waited idleTime or longer.
  std::vector<Conn> expire(MonoTime now) {
    std::vector<Conn> out;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      while (!q.empty() && expired(q.front(), now)) {
        out.push_back(std::move(q.front().conn));
        q.pop_front();
      }
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
    return out;
  }

  // When the longest-waiting connection expires; nothing when none waits.
  std::optional<MonoTime> nextExpiry() const {
    std::optional<MonoTime> next;
    for (const auto& [key, q] : idle_) {
      MonoTime t = q.front().since + idleTime_;
      if (!next || t < *next) next = t;
    }
    return next;
  }

  // Removes and returns every waiting connection.
  std::vector<Conn> clear() {
    std::vector<Conn> out;
    for (auto& [key, q] : idle_) {
      for (auto& e : q) out.push_back(std::move(e.conn));
    }
    idle_.clear();
    return out;
  }

  std::size_t waiting(const std::string& key) const {
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    Conn conn;
    MonoTime since;
  };
  bool expired(const Entry& e, MonoTime now) const { return now - e.since >= idleTime_; }

  std::size_t perKey_;
  std::chrono::milliseconds idleTime_;
  std::map<std::string, std::deque<Entry>> idle_;
};

}  // namespace lk::connect
