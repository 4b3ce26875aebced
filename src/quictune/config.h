#pragma once
// The QUIC settings record of connections and listeners, with the two switches
// this system adds (tunnel tuning and the carried-only gaming-mode switch), and
// the process-wide default every peer connection is built from.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/recovery_hooks.h"
#include "quic/tracer.h"
#include "quic/types.h"

namespace lk::quic {
class Connection;
class TokenStore;
}  // namespace lk::quic

namespace lk::quictune {

using Version = std::uint32_t;
constexpr Version Version1 = 0x00000001;

// The versions this layer speaks, preferred first.
const std::vector<Version>& supportedVersions();
// "v1" for version 1, hexadecimal otherwise.
std::string versionString(Version v);

// What a listener knows of a client when it picks that client's settings.
struct ClientInfo {
  std::string RemoteAddr;  // "ip:port"
};

// Per-connection event observer (metrics, logs): the QUIC layer's.
using ConnectionTracer = quic::ConnectionTracer;

struct Config;
using GetConfigForClientFunc = std::function<Result<Config>(const ClientInfo&)>;
// Asked before a receive window grows by `delta` bytes; false refuses for now.
using AllowConnectionWindowIncreaseFunc = std::function<bool(quic::Connection& conn, std::uint64_t delta)>;
// Makes the tracer of one connection (may return null for none).
using TracerFunc = std::function<std::shared_ptr<ConnectionTracer>(bool isClient)>;

// Zero or empty means unset; completion fills unset fields with the defaults below.
struct Config {
  GetConfigForClientFunc GetConfigForClient;
  std::vector<Version> Versions;
  quic::Duration HandshakeIdleTimeout{0};
  quic::Duration MaxIdleTimeout{0};
  std::shared_ptr<quic::TokenStore> TokenStore;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  AllowConnectionWindowIncreaseFunc AllowConnectionWindowIncrease;
  std::int64_t MaxIncomingStreams = 0;
  std::int64_t MaxIncomingUniStreams = 0;
  quic::Duration KeepAlivePeriod{0};
  std::uint16_t InitialPacketSize = 0;
  bool DisablePathMTUDiscovery = false;
  bool Allow0RTT = false;
  bool EnableDatagrams = false;
  bool EnableTunnelOptimizations = false;
  bool DisableAutoGamingMode = false;  // carried and copied; nothing consults it
  TracerFunc Tracer;

  void SetTunnelOptimizations(bool on) { EnableTunnelOptimizations = on; }
  // Every field, both added switches included; hooks are shared, not duplicated.
  Config Clone() const { return *this; }
};

// Defaults for unset fields.
constexpr quic::Duration kDefaultHandshakeIdleTimeout = std::chrono::seconds(5);
constexpr quic::Duration kDefaultMaxIdleTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kDefaultInitialStreamReceiveWindow = 512 << 10;
constexpr std::uint64_t kDefaultMaxStreamReceiveWindow = 6 << 20;
constexpr std::uint64_t kDefaultInitialConnectionReceiveWindow = 768 << 10;
constexpr std::uint64_t kDefaultMaxConnectionReceiveWindow = 15 << 20;
constexpr std::int64_t kDefaultMaxIncomingStreams = 100;
constexpr std::int64_t kDefaultMaxIncomingUniStreams = 100;
constexpr std::uint16_t kDefaultInitialPacketSize = 1280;

// Limits enforced by checkConfig.
constexpr std::int64_t kMaxStreamCount = std::int64_t{1} << 60;
constexpr std::uint64_t kMaxByteCount = (std::uint64_t{1} << 62) - 1;
constexpr std::uint16_t kMinInitialPacketSize = 1200;
constexpr std::uint16_t kMaxPacketSize = 1452;

// Clamps out-of-range values in place and refuses versions this layer does not
// speak ("invalid QUIC version: %s"). Run on the caller's record before completion.
Error checkConfig(Config& c);
// A new record with each unset field set to its default; every other field,
// the switches included, copied unchanged.
Config completeConfig(const Config& c);

// The settings every peer connection of the process starts from: built once,
// never changed. Each user works on its own Clone().
const Config& defaultQuicConfig();

}  // namespace lk::quictune
