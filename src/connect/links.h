#pragma once
// Invite links, the link QR code a phone scans, and the receiver of the
// invites that phones hand over on the peer link.
#include <chrono>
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

// The process-wide secret.
LinkSecret& linkSecret();

// "larkspan://link?c=<code>&k=<secret>&n=<computer name>", or empty while no
// peer node runs.
std::string linkQR();

// The app's receiver of phone links: checks the one-time secret, then joins.
class AppLinkReceiver : public lkp2p::LinkReceiver {
 public:
  explicit AppLinkReceiver(LinkSecret& secret = linkSecret()) : secret_(&secret) {}
  std::string Receive(const std::string& secret, const std::string& link) override;

 private:
  LinkSecret* secret_;
};

}  // namespace lk::connect
