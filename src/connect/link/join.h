#pragma once
// Joining and links (connect/link): joining from an invite link, the links
// and QR code, the receiver of handed-over invites and the home-server calls.
// It uses connect/common and the peer facade.
//
// Joining a home server from an invite link, opening a joined server in the
// browser, and finding where a paired server answers over the peer link.
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "connect/common/servers.h"
#include "connect/link/join_pairings.h"
#include "lkp2p/facade.h"

namespace lk::connect {

// An address, or the error word shown by the page.
struct JoinResult {
  std::string url;
  std::string error;
};

// The members of an invite link "larkspan://invite?i=...&u=...&id=...&tc=...".
struct Invite {
  std::string i, u, id, tc;
};
// Cuts the first link out of a pasted text and reads its members: "" or the
// error word ("badLink", "needInvite").
std::string parseInvite(const std::string& text, Invite& out);

// Opens an address in the default browser (only logs it while
// LARKSPAN_CONNECT_NOBROWSER is set).
void openBrowser(const std::string& url);

// The browser route of each paired server (front proxies). The app's
// services hold one and pass it to joining and to the page; without
// routeFor the peer route cannot be opened.
struct BrowserRoutes {
  // The front proxy's port for a server whose internal forward listens on forwardPort.
  std::function<Result<int>(const server& rec, int forwardPort)> routeFor;
  // Removes a peer's front proxy (the page's remove calls it under the
  // server-list lock; a failed join calls it without).
  std::function<void(const std::string& peerID)> dropRoute;
};

// What joining works with; the app's services fill it, tests give doubles.
struct JoinDeps {
  ServerList* servers = nullptr;
  lkp2p::Facade* facade = nullptr;
  const BrowserRoutes* routes = nullptr;
  // This computer's name for the page fragment ("dn").
  std::function<std::string()> computerName;
  // Opens the joined or opened address (the app: openBrowser).
  std::function<void(const std::string& url)> openBrowser;
  Clock* clock = &realClock();  // the pauses between peer-route probes
};

// Joining and opening. Every operation runs on the caller's task and may
// block for long (presenting the invite up to 40 s, probing the peer route up
// to ten passes); several may run at once. No lock is held across a call out.
// A join that ends without a server record forgets the peer (its pairing,
// forwards and front proxy) when the join paired it; see JoinPairings.
class Joiner {
 public:
  explicit Joiner(JoinDeps deps) : d_(std::move(deps)) {}

  // Joins the server of the first invite link in a pasted text and opens its
  // page in the browser.
  JoinResult join(const std::string& pastedText);
  // Opens a joined server's pages in the browser.
  JoinResult open(const std::string& serverID);

  // The browser address of a listed paired server over the peer link,
  // "http://<host>:<front port>/". Errors: "notHome", "p2p:<cause>",
  // "p2pNoReply", and "noServer" when the list no longer holds the record
  // with this pairing code: callers may work on an older copy of the list,
  // and a removed server must not be paired or routed again. What was made
  // while it was being removed is taken back here.
  Result<std::string> p2pOpen(const server& rec);
  // Probes a server through its front proxy; the answering address or empty.
  std::string p2pTarget(const std::string& peerID, int frontPort);

 private:
  // Steps from presenting the invite to storing the record.
  JoinResult joinRecord(server rec, const std::string& inviteCode, const std::string& fragment);
  // Forgets a peer that a failed join paired, unless a record names it.
  void takeBack(const std::string& peerID);
  // The forward and the front proxy of a paired server: the front port.
  Result<int> openFront(const server& rec);
  // The address at which the front proxy answers.
  Result<std::string> probeFront(const server& rec, const Result<int>& front);
  // Whether the list still holds the record with this pairing code.
  bool listed(const server& rec) const;

  JoinDeps d_;
  JoinPairings pairings_;
};

}  // namespace lk::connect
