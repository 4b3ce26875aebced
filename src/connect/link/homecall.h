#pragma once
// Calls to a home server's HTTP API, and the checks that choose the address
// at which a server is reached now. Backup, descriptions, free space and the
// connection check talk to a server only through these routines.
//
// Every call goes through the app's HTTP client (http_client.h): ".localhost"
// names dial 127.0.0.1, redirects are followed only within the same origin (a
// backup key never travels to another host), only http and https addresses
// are requested, and every answer body is read under a cap.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "connect/common/servers.h"
#include "http/http_client.h"

namespace lk::connect {

inline constexpr std::chrono::milliseconds kHomeCallTimeout{180'000};  // lkCall and lkFetch, whole exchange
inline constexpr std::size_t kHomeCallMaxBody = 16u << 20;              // lkCall answers
inline constexpr std::size_t kFetchMaxBody = 32u << 20;                 // lkFetch images
inline constexpr std::chrono::milliseconds kHelloTimeout{3000};         // getJSON, reachable
inline constexpr std::size_t kGetJSONMaxBody = 64u << 10;

// The error of a home-server call: the error word and the HTTP status of the
// answer that carried it (0 when there was no answer). Its text is Code alone.
struct lkErr {
  std::string Code;
  int Status = 0;
};

// The outcome of lkCall and lkFetch: success, an lkErr, or another error (the
// JSON decoding error of `out`, or lkFetch's "fetch %d").
class CallError {
 public:
  CallError() = default;
  CallError(lkErr e) : lk_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  CallError(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !lk_ && !err_; }
  explicit operator bool() const { return !ok(); }  // true on failure
  // The lkErr, or null when the failure is of another kind (or none).
  const lkErr* lk() const { return lk_ ? &*lk_ : nullptr; }
  // No answer at all: callers treat it as a passing condition.
  bool offline() const { return lk_ && lk_->Code == "offline"; }
  std::string message() const;
  Error toError() const;  // the same text as a plain error (empty on success)

 private:
  std::optional<lkErr> lk_;
  Error err_;
};

// What lkCall sends: nothing ("{}"), raw bytes, or a value encoded as JSON.
struct CallBody {
  enum class Kind { None, Raw, Json };
  Kind kind = Kind::None;
  std::string bytes;
  json::Value value;

  static CallBody none() { return {}; }
  static CallBody raw(std::string b) { return {Kind::Raw, std::move(b), {}}; }
  static CallBody json(json::Value v) { return {Kind::Json, {}, std::move(v)}; }
};

// Reads a decoded answer into the caller's record; an error is a decoding error.
using Decoder = std::function<Error(const json::Value&)>;

// One POST to base + path (+ "?" + the form-encoded query when one is given),
// with `X-LK: 1` and, when key is non-empty, `X-LK-PcBk: key`. The answer is
// read up to 16 MiB. A failure without an answer is lkErr "offline" with
// status 0; an answer with status 400 or above, or with a non-empty `error`
// member, is an lkErr with the server's error word and the status. Otherwise
// the body is decoded into `out` when one is given. Never retries, never logs.
CallError lkCall(const std::string& base, const std::string& key, const std::string& path, const http::Query& query,
                 const CallBody& body, const Decoder& out,
                 std::chrono::milliseconds timeout = kHomeCallTimeout);
// The same, decoding into a JSON value (when out is not null).
CallError lkCall(const std::string& base, const std::string& key, const std::string& path, const http::Query& query,
                 const CallBody& body, json::Value* out = nullptr,
                 std::chrono::milliseconds timeout = kHomeCallTimeout);

// The error word of a failed answer, from its `error` text and status.
std::string lkErrWord(const std::string& errorText, int status);

// The image download of the description run: a POST with body "{}" and the
// key header (sent even when empty); the body up to 32 MiB and the headers.
// No answer: lkErr "offline"; a status other than 200, a type that is not
// "image/...", or a failed body read: the plain error "fetch <status>".
struct FetchReply {
  std::string body;
  http::Headers headers;
};
CallError lkFetch(const std::string& base, const std::string& key, const std::string& path, const http::Query& query,
                  FetchReply& out, std::chrono::milliseconds timeout = kHomeCallTimeout);

// The home server's "/rapi/hello" answer.
struct helloReply {
  std::string id;
  std::string name;
  std::string lan;  // its LAN base address
  std::string tls;  // hexadecimal SHA-256 of its certificate; empty for plain HTTP
};
Error fromJSON(const json::Value& v, helloReply& out);

// One GET of `url`; true when the status is 200 and the first JSON value of
// the body (read up to 64 KiB) decodes into out.
bool getJSON(const std::string& url, const Decoder& out, std::chrono::milliseconds timeout = kHelloTimeout);
bool getJSON(const std::string& url, helloReply& out, std::chrono::milliseconds timeout = kHelloTimeout);

// Whether the server answers "/rapi/hello" at `address` with status 200 (3 s).
bool reachable(const std::string& address);

// The server's display name: `name` of the "/rapi/hello" answer at `address`
// whatever its status (5 s); empty on any failure.
std::string helloName(const std::string& address);

// Whether `address` answers "/rapi/hello" as the server of `rec`: any ID for
// an address-only record, else the record's own ID.
bool helloID(const std::string& address, const server& rec);

// Opens the peer route of a paired server and gives its address (joining's
// p2pOpen). Home-server calls sit below joining, so the route comes in from
// above: the app's services install it at start.
using PeerRoute = std::function<Result<std::string>(const server& rec)>;

// The address at which the server answers now, without trailing "/": the
// peer route when the record is paired and it opens, else the record's LAN
// address when it is reachable; else the plain error "offline".
Result<std::string> srvBase(const server& rec, const PeerRoute& route);
// Like srvBase, but the LAN address first when helloID confirms it.
Result<std::string> keyBase(const server& rec, const PeerRoute& route);

// The same through the process's installed peer route (the backup, free-space
// and description loops call these). Without one, only the LAN address counts.
Result<std::string> srvBase(const server& rec);
Result<std::string> keyBase(const server& rec);
// Installs (or, with an empty function, removes) the process's peer route.
// The app's services call it before the loops start and clear it after they
// have stopped.
void installPeerRoute(PeerRoute route);

// n random bytes as unpadded URL-safe Base64 (24 bytes give 32 characters).
std::string randToken(std::size_t n);

// The address without its trailing "/" characters.
std::string trimSlashes(std::string s);

}  // namespace lk::connect
