#pragma once
// Joining a home server from an invite link, opening a joined server in the
// browser, and finding where a paired server answers over the peer link.
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "connect/servers.h"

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

// Joins the server of the first invite link in a pasted text and opens its
// page in the browser.
JoinResult join(const std::string& pastedText);
// Opens a joined server's pages in the browser.
JoinResult open(const std::string& serverID);

// The browser address of a paired server over the peer link,
// "http://<host>:<front port>/". Errors: "notHome", "p2p:<cause>", "p2pNoReply".
Result<std::string> p2pOpen(const server& rec);
// Probes a server through its front proxy; the answering address or empty.
std::string p2pTarget(const std::string& peerID, int frontPort, Clock& clock = realClock());
// The server's display name from "/rapi/hello"; empty on any failure.
std::string helloName(const std::string& address);

// Opens an address in the default browser (only logs it while
// LARKSPAN_CONNECT_NOBROWSER is set).
void openBrowser(const std::string& url);

// The browser route of each paired server (front proxies). Installed by the
// browser-route module; until then the peer route cannot be opened.
struct BrowserRoutes {
  // The front proxy's port for a server whose internal forward listens on forwardPort.
  std::function<Result<int>(const server& rec, int forwardPort)> routeFor;
  // Removes a peer's front proxy (called under the server-list lock).
  std::function<void(const std::string& peerID)> dropRoute;
};
void setBrowserRoutes(BrowserRoutes routes);
const BrowserRoutes& browserRoutes();

}  // namespace lk::connect
