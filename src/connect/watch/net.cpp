/*
 * Watches for a network change or a sleep. Every 5 s the loop reads the address key and the
 * sleep-counting time; a changed key or a gap over 30 s calls netReset. netReset redials the
 * peers, wakes the connection check and starts a thread that runs the away recheck 15 s later.
 * Those threads are kept under mu_ and joined either by stop or, once ended, at the next reset.
 */
#include "connect/watch/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread_start.h"
#include "connect/watch/away.h"
#include "connect/watch/start_loop.h"

namespace lk::connect {

using namespace std::chrono_literals;

namespace {
constexpr auto kPoll = 5s;
constexpr auto kSleepGap = 30s;
constexpr auto kAwayDelay = 15s;
}  // namespace

std::string netKey() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::vector<std::string> addrs;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::uint32_t ip = ntohl(a->sin_addr.s_addr);
      // ntohl puts the first octet in the top byte, so the shifts by 24 and 16 test the leading
      // one and two octets.
      if ((ip >> 24) == 127 || (ip >> 16) == 0xa9fe) continue;  // loopback, 169.254/16
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addrs.emplace_back(text);
  }
  ::freeifaddrs(list);
  // Sorting makes the key independent of interface order, so only a change of addresses changes
  // it.
  std::sort(addrs.begin(), addrs.end());
  std::string key;
  for (const std::string& a : addrs) {
    if (!key.empty()) key += ",";
    key += a;
  }
  return key;
}

NetWatch::~NetWatch() { stop(); }

void NetWatch::stop() {
  stop_->cancel();
  if (thread_.joinable()) thread_.join();
  // Rechecks are swapped out under the lock and joined outside it. They wait on the already
  // cancelled stop_, and netReset adds none once stop_ is done.
  std::vector<Recheck> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(rechecks_);
  }
  for (auto& r : rest) r.thread.join();
}

void NetWatch::start() { startWatchLoop(thread_, deps_, "網路監看", [this] { loop(); }); }

void NetWatch::netReset() {
  for (const server& s : deps_.servers()) {
    if (!s.Peer.empty()) deps_.reconnect(s.Peer);
  }
  if (wakeConnCheck_) wakeConnCheck_();
  std::lock_guard lock(mu_);
  // Checked under mu_, so no recheck thread can be added after stop has taken the list.
  if (stop_->done()) return;
  for (auto it = rechecks_.begin(); it != rechecks_.end();) {
    // Ended threads are joined and removed here, which keeps the list from growing across resets.
    if (*it->ended) {
      it->thread.join();
      it = rechecks_.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto t = startThread([this, ended] {
    if (deps_.clock->sleep(stop_.get(), kAwayDelay)) awayRecheck(deps_);
    *ended = true;
  });
  if (!t.ok()) {
    // The redials above stand; only the later recheck is skipped.
    if (deps_.log) deps_.log(fmt::format("網路換了，稍後的檢查排不上（{}）", t.error().message()));
    return;
  }
  rechecks_.push_back({std::move(*t), ended});
}

void NetWatch::loop() {
  std::string key = deps_.netKey();
  MonoTime last = deps_.sleepCountingNow();
  while (deps_.clock->sleep(stop_.get(), kPoll)) {
    MonoTime now = deps_.sleepCountingNow();
    // Measured on the sleep-counting clock, so a suspended computer shows a gap far above the 5 s
    // poll. For example, waking after 10 min gives about 600 s, which is over 30 s.
    Duration gap = now - last;
    std::string fresh = deps_.netKey();
    last = now;
    if (fresh == key && gap <= kSleepGap) continue;
    if (gap > kSleepGap) {
      auto secs = std::chrono::round<std::chrono::seconds>(gap);
      deps_.log(fmt::format("電腦睡醒了（睡了約 {}），重新連線", formatDuration(secs)));
    }
    if (fresh != key) deps_.log(fmt::format("網路換了：{} → {}", key, fresh));
    netReset();
    key = fresh;
  }
}

}  // namespace lk::connect
