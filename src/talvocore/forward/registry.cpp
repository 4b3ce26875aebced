/*
 * Checks forwarding rules and converts the rule file between text and records. splitHostPort
 * underlies the loopback address check. validateForward and validateService add checks on IDs,
 * protocol and peer IDs, and ask the caller's function about pairing. encodeDiskConfig writes a
 * sorted, version 1 document. decodeDiskConfig reads entries without checking them and accepts a
 * list that is missing or null.
 */
#include "talvocore/forward/registry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/text.h"
#include "p2p/peer_id.h"
#include "talvocore/forward/valid_id.h"

namespace lk::forward {

namespace {

// Every address error begins with "address <addr>: ", so the message names the address exactly as
// given.
Error addrError(std::string_view addr, std::string_view why) {
  return Error::New(format("address {}: {}", addr, why));
}

bool validProtocol(std::string_view p) { return p == "tcp" || p == "udp"; }

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address is loopback too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// An empty list is written as JSON null rather than [].
json::Value listOrNull(json::Value list) { return list.empty() ? json::Value(nullptr) : list; }

// A missing or null member sets out to null and returns no error. Any other non-array value fails,
// with wording in the style of a JSON unmarshal error.
Error getList(const json::Value& obj, std::string_view name, const json::Value*& out) {
  out = json::member(obj, name);
  if (out && out->is_null()) out = nullptr;
  if (out && !out->is_array()) {
    return Error::New(format("json: cannot unmarshal {} into field {} of type list", json::typeName(*out), name));
  }
  return {};
}

// Null is accepted alongside an object.
Error needObject(const json::Value& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return Error::New(format("json: cannot unmarshal {} into {}", json::typeName(v), what));
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, "missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, "missing port in address");
    // In the bracketed form the last colon must directly follow ']'. "[::1]x:80" reports a missing
    // port, and "[::1]:80:90" reports too many colons.
    if (end + 1 != colon) {
      return addrError(addr, addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return addrError(addr, "unexpected '[' in address");
    }
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(addr, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addrError(addr, "unexpected ']' in address");
  }
  // The port is not checked for digits here; only brackets are refused.
  std::string_view port = addr.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return addrError(addr, "unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

Error validLoopbackAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return hp.error();
  if (!isLoopbackIP(hp->first)) return Error::New("only numeric loopback IP is allowed: " + quote(addr));
  const std::string& port = hp->second;
  // The digit test and the end test together require the whole port to be decimal digits, with no
  // sign or trailing text. The range test refuses 0, and values such as 70000 too. An overflowing
  // value sets ec.
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || ec != std::errc() || end != port.data() + port.size() || v < 1 || v > 65535) {
    return Error::New("invalid port in " + quote(addr));
  }
  return {};
}

Error validateForward(const Forward& f, const PairedFn& paired) {
  // The checks run in a fixed order: IDs and protocol, listen address, peer ID syntax, then
  // pairing, and the first failure is returned. paired is called only for a peer ID that decodes.
  if (!validID(f.ID) || !validID(f.ServiceID) || !validProtocol(f.Protocol)) {
    return Error::New("invalid forward ID, service ID or protocol");
  }
  if (Error e = validLoopbackAddr(f.Listen)) return wrapf("invalid listen", e);
  if (auto id = p2p::PeerID::decode(f.PeerID); !id.ok()) return wrapf("invalid forward peer", id.error());
  if (!paired(f.PeerID)) return Error::New(format("forward peer {} has not been paired", f.PeerID));
  return {};
}

Error validateService(const Service& s, const PairedFn& paired) {
  if (!validID(s.ID) || !validProtocol(s.Protocol)) return Error::New("invalid service ID or protocol (tcp/udp)");
  if (Error e = validLoopbackAddr(s.Target)) return wrapf("invalid target", e);
  // The count must be from 1 to kMaxAllowedPeers (64).
  if (s.AllowedPeers.empty() || s.AllowedPeers.size() > kMaxAllowedPeers) {
    return Error::New("service requires 1-64 allowed peers");
  }
  // Each peer is first decoded and then checked for pairing, and the first failure stops the loop.
  // Duplicate entries are not refused.
  for (const std::string& p : s.AllowedPeers) {
    if (auto id = p2p::PeerID::decode(p); !id.ok()) return wrapf("invalid allowed peer", id.error());
    if (!paired(p)) return Error::New(format("allowed peer {} has not been paired", p));
  }
  return {};
}

// The vectors arrive by value, so sorting them by ID never reorders the caller's copies. The
// output does not depend on the order in which rules were given.
std::string encodeDiskConfig(std::vector<Service> services, std::vector<Forward> forwards) {
  std::sort(services.begin(), services.end(), [](const Service& a, const Service& b) { return a.ID < b.ID; });
  std::sort(forwards.begin(), forwards.end(), [](const Forward& a, const Forward& b) { return a.ID < b.ID; });
  json::Value svcs = json::Value::array();
  for (const Service& s : services) {
    json::Value o = json::Value::object();
    o["id"] = s.ID;
    o["protocol"] = s.Protocol;
    o["target"] = s.Target;
    json::Value peers = json::Value::array();
    for (const std::string& p : s.AllowedPeers) peers.push_back(p);
    o["allowed_peers"] = listOrNull(std::move(peers));
    svcs.push_back(std::move(o));
  }
  json::Value fwds = json::Value::array();
  for (const Forward& f : forwards) {
    json::Value o = json::Value::object();
    o["id"] = f.ID;
    o["protocol"] = f.Protocol;
    o["listen"] = f.Listen;
    o["peer_id"] = f.PeerID;
    o["service_id"] = f.ServiceID;
    fwds.push_back(std::move(o));
  }
  json::Value doc = json::Value::object();
  // Always writes 1, the only version that decodeDiskConfig accepts.
  doc["version"] = 1;
  doc["services"] = listOrNull(std::move(svcs));
  doc["forwards"] = listOrNull(std::move(fwds));
  json::EncodeOptions opt;
  opt.indent = 2;
  return json::encode(doc, opt) + "\n";
}

Result<diskConfig> decodeDiskConfig(std::string_view text) {
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& doc = *parsed;
  if (Error e = needObject(doc, "application config")) return e;
  diskConfig cfg;
  // Stays 0 until the whole document has been read.
  cfg.Version = 0;
  std::int64_t version = 0;
  if (Error e = json::getInt64(doc, "version", version)) return e;
  const json::Value* services = nullptr;
  const json::Value* forwards = nullptr;
  if (Error e = getList(doc, "services", services)) return e;
  if (Error e = getList(doc, "forwards", forwards)) return e;
  if (services) {
    for (const json::Value& v : *services) {
      if (Error e = needObject(v, "service")) return e;
      Service s;
      // Every getter in the initializer list runs before any result is tested, and the first error
      // in list order is returned.
      for (Error e : {json::getString(v, "id", s.ID), json::getString(v, "protocol", s.Protocol),
                      json::getString(v, "target", s.Target), json::getStringList(v, "allowed_peers", s.AllowedPeers)}) {
        if (e) return e;
      }
      cfg.Services.push_back(std::move(s));
    }
  }
  if (forwards) {
    for (const json::Value& v : *forwards) {
      if (Error e = needObject(v, "forward")) return e;
      Forward f;
      for (Error e : {json::getString(v, "id", f.ID), json::getString(v, "protocol", f.Protocol),
                      json::getString(v, "listen", f.Listen), json::getString(v, "peer_id", f.PeerID),
                      json::getString(v, "service_id", f.ServiceID)}) {
        if (e) return e;
      }
      cfg.Forwards.push_back(std::move(f));
    }
  }
  // The version is tested only after every entry has parsed, so a malformed entry's error takes
  // precedence. Example: version 2 with valid entries fails with "unsupported application config
  // version 2".
  if (version != 1) return Error::New(format("unsupported application config version {}", version));
  cfg.Version = 1;
  return cfg;
}

}  // namespace lk::forward
