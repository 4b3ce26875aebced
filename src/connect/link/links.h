#pragma once
// Invite links, the link QR code a phone scans, and the receiver of the
// invites that phones hand over on the peer link.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "lkp2p/facade.h"

namespace lk::connect {

// The first "larkspan://" link in a text, up to (not including) the first
// blank, tab, CR, LF, double quote, apostrophe, "<" or ">"; empty when none.
std::string findLink(std::string_view text);

// The per-server loopback host name: "lk-" + FNV-1a 32 of the peer ID as 8
// lower-case hex digits + ".localhost".
std::string nameFor(std::string_view peerID);

// Escapes text for one URL path segment (blanks as %20, "/" escaped).
std::string pathEscape(std::string_view s);

// The one-time secret of the link QR code: 20 lower-case base32 characters,
// valid for 10 minutes, cleared when a phone uses it.
class LinkSecret {
 public:
  explicit LinkSecret(Clock& clock = realClock()) : clock_(&clock) {}
  // The current secret, made afresh when there is none or it has expired.
  std::string current();
  // True when `given` is the current unexpired secret (compared in constant
  // time); a match clears it.
  bool take(std::string_view given);

  static constexpr std::chrono::minutes kLifetime{10};

 private:
  std::mutex mu_;
  Clock* clock_;
  std::string secret_;
  MonoTime expiry_{};
};

// "larkspan://link?c=<code>&k=<secret>&n=<computer name>", or empty while no
// peer node runs (the facade's Code waits up to 10 s for one).
std::string linkQR(lkp2p::Facade& facade, LinkSecret& secret, const std::string& computerName);

// The app's receiver of phone links: checks the one-time secret, then joins
// the link. It sits beside joining: the join and the showing of the page come
// in as functions.
class AppLinkReceiver : public lkp2p::LinkReceiver {
 public:
  // Joins a link: "" or the error word.
  using JoinLink = std::function<std::string(const std::string& link)>;
  // Shows the window at the page root (only when the app has a window).
  using ShowPage = std::function<void()>;

  AppLinkReceiver(LinkSecret& secret, JoinLink join, ShowPage show)
      : secret_(&secret), join_(std::move(join)), show_(std::move(show)) {}
  std::string Receive(const std::string& secret, const std::string& link) override;

 private:
  LinkSecret* secret_;
  JoinLink join_;
  ShowPage show_;
};

}  // namespace lk::connect
