#include "connect/link/join.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "connect/common/log.h"
#include "connect/link/homecall.h"
#include "connect/link/links.h"
#include "lkp2p/facade.h"
#include "platform/open_url.h"

namespace lk::connect {
namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// '+' as a space and %XX decoded; false on a bad escape.
bool queryUnescape(std::string_view in, std::string& out) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] != '%') {
      out += in[i];
    } else {
      if (i + 2 >= in.size()) return false;
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

// The first value of key in a query: pairs split on '&', key and value at the
// first '='; a pair with a bad escape is skipped.
std::string firstQueryValue(std::string_view query, std::string_view key) {
  std::string k, v;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!queryUnescape(rawKey, k) || k != key) continue;
    if (!queryUnescape(rawValue, v)) continue;
    return v;
  }
  return "";
}

}  // namespace

std::string parseInvite(const std::string& text, Invite& out) {
  std::string link = findLink(text);
  if (link.empty()) return "badLink";
  // A link with a control character does not parse.
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return "badLink";
  }
  // Scheme, host and path are parsed strictly; the query and fragment are
  // only split off, as the query is read below pair by pair and the fragment
  // not at all. Invites carry raw text there: an IPv6 LAN address in brackets
  // in `u`, a "|", or a bad escape in one pair, which only loses that pair.
  std::string_view rest = link;
  rest = rest.substr(0, rest.find('#'));
  const std::size_t q = rest.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  auto parsed = boost::urls::parse_uri(rest.substr(0, q));
  if (!parsed) return "badLink";
  boost::urls::url_view u = *parsed;
  if (asciiLower(std::string(u.scheme())) != "larkspan") return "badLink";
  if (u.encoded_host() != "invite") return "needInvite";
  auto first = [&](std::string_view key) { return firstQueryValue(query, key); };
  out.i = first("i");
  out.u = first("u");
  out.id = first("id");
  out.tc = first("tc");
  if (out.i.empty() || out.u.empty()) return "needInvite";
  return "";
}

void openBrowser(const std::string& url) {
  if (const char* nb = std::getenv("LARKSPAN_CONNECT_NOBROWSER"); nb && *nb) {
    logf("（測試）打開 {}", url);
    return;
  }
  if (Error e = platform::openURL(url)) logf("打不開瀏覽器：{}", e.message());
}

std::string Joiner::p2pTarget(const std::string& peerID, int frontPort) {
  const std::string hosts[] = {nameFor(peerID), "127.0.0.1"};
  const std::string port = std::to_string(frontPort);
  http::HttpOptions opt;
  opt.timeout = std::chrono::seconds(5);
  opt.maxBody = 0;
  opt.redirects = http::Redirects::None;
  for (int pass = 0; pass < 10; ++pass) {
    for (const std::string& host : hosts) {
      http::HttpRequest req;
      // The request goes to the front proxy on 127.0.0.1 under this host name
      // (".localhost" names are dialled at 127.0.0.1).
      req.url = "http://" + host + ":" + port + "/rapi/hello";
      auto res = http::httpDo(req, opt);
      if (!res) {
        if (pass == 0) {
          logf("點對點沒有回應，重新連線");
          d_.facade->Reconnect(peerID);
        } else if (pass == 3) {
          if (d_.facade->Restart()) logf("點對點還是沒有回應，節點重開");
        }
        break;
      }
      if (res->status == 200) return "http://" + host + ":" + port + "/";
    }
    d_.clock->sleep(nullptr, std::chrono::seconds(pass / 3 + 1));
  }
  return "";
}

Result<int> Joiner::openFront(const server& rec) {
  auto fwd = d_.facade->ConnectInternal(rec.Code);
  if (!fwd) return Error::New("p2p:" + fwd.error().message());
  if (!d_.routes || !d_.routes->routeFor) return Error::New("p2p:no browser route");
  auto front = d_.routes->routeFor(rec, *fwd);
  if (!front) return Error::New("p2p:" + front.error().message());
  return *front;
}

Result<std::string> Joiner::probeFront(const server& rec, const Result<int>& front) {
  if (!front) return front.error();
  std::string target = p2pTarget(rec.Peer, *front);
  if (target.empty()) return Error::New("p2pNoReply");
  return target;
}

bool Joiner::listed(const server& rec) const {
  auto now = d_.servers->find(rec.ID);
  return now && now->Code == rec.Code;
}

Result<std::string> Joiner::p2pOpen(const server& rec) {
  if (rec.Code.empty()) return Error::New("notHome");
  if (!listed(rec)) return Error::New("noServer");
  auto front = openFront(rec);
  // Removed while it was being paired (also a failed ConnectInternal may
  // have paired it): the removal's clean-up may have run before the pairing
  // or the front proxy existed, so they are taken back here. A removal after
  // this check finds both and takes them back itself.
  if (!listed(rec)) {
    if (!rec.Peer.empty() && !pairings_.handOver(rec.Peer)) takeBack(rec.Peer);
    return Error::New("noServer");
  }
  return probeFront(rec, front);
}

JoinResult Joiner::join(const std::string& pastedText) {
  Invite inv;
  if (std::string word = parseInvite(pastedText, inv); !word.empty()) return {"", word};

  server rec;
  rec.ID = inv.id;
  rec.Base = inv.u;
  rec.Code = inv.tc;
  rec.Peer = rec.Code.empty() ? "" : d_.facade->PeerOf(rec.Code);
  std::string name = rec.Base;
  if (hasPrefix(name, "http://")) name = name.substr(7);
  if (hasSuffix(name, "/")) name.pop_back();
  rec.Name = name;
  if (rec.ID.empty()) rec.ID = rec.Base;

  const std::string fragment = "#i=" + inv.i + "&dn=" + pathEscape(d_.computerName ? d_.computerName() : std::string());

  if (rec.Peer.empty()) return joinRecord(std::move(rec), inv.i, fragment);
  const std::string peer = rec.Peer;
  pairings_.enter(peer);
  JoinResult r = joinRecord(std::move(rec), inv.i, fragment);
  if (pairings_.leave(peer)) {
    takeBack(peer);
    pairings_.taken(peer);
  }
  return r;
}

JoinResult Joiner::joinRecord(server rec, const std::string& inviteCode, const std::string& fragment) {
  std::string address;
  if (!rec.Code.empty()) {
    // Whether the peer is paired before the invite pairs it: a pairing made
    // here is taken back when the join fails. Without a node the invite
    // cannot be presented either.
    Error e;
    if (!rec.Peer.empty()) {
      if (auto paired = d_.facade->IsPaired(rec.Peer); !paired) {
        e = paired.error();
      } else if (!*paired) {
        pairings_.madeByJoin(rec.Peer);
      }
    }
    if (!e) e = d_.facade->Invite(rec.Code, inviteCode);
    if (e) {
      logf("點對點出示邀請失敗：{}", e.message());
    } else if (auto route = probeFront(rec, openFront(rec)); !route) {
      logf("點對點連不上：{}", route.error().message());
    } else {
      address = *route + fragment;
    }
  }
  if (address.empty()) {
    if (!reachable(rec.Base)) return {"", rec.Code.empty() ? "notHome" : "p2pNoReply"};
    address = trimTrailingSlashes(rec.Base) + "/" + fragment;
  }

  std::string answered = helloName(address.substr(0, address.find('#')));
  if (!answered.empty()) rec.Name = answered;

  std::string shownName = rec.Name;
  d_.servers->add(std::move(rec));
  logf("加入 {}", shownName);
  if (d_.openBrowser) d_.openBrowser(address);
  return {address, ""};
}

void Joiner::takeBack(const std::string& peerID) {
  // A record of this peer (an earlier join, or one that ended meanwhile)
  // still needs the pairing and its front proxy.
  for (const server& s : d_.servers->list()) {
    if (s.Peer == peerID) return;
  }
  if (d_.routes && d_.routes->dropRoute) d_.routes->dropRoute(peerID);
  d_.facade->Disconnect(peerID);
}

JoinResult Joiner::open(const std::string& serverID) {
  auto rec = d_.servers->find(serverID);
  if (!rec) return {"", "noServer"};
  std::string address;
  auto route = p2pOpen(*rec);
  if (route) {
    address = *route;
  } else if (reachable(rec->Base)) {
    address = rec->Base;
  } else {
    return {"", rec->Code.empty() ? "notHome" : route.error().message()};
  }
  if (d_.openBrowser) d_.openBrowser(address);
  return {address, ""};
}

}  // namespace lk::connect
