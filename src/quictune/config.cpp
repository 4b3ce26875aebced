/*
 * Checks, completes and supplies the QUIC settings record. checkConfig clamps a caller's record in
 * place and rejects unknown versions. completeConfig then returns a copy with each zero field
 * replaced by its default. defaultQuicConfig builds the process-wide starting record once, on
 * first use.
 */
#include "quictune/config.h"

#include <algorithm>

#include <fmt/format.h>

namespace lk::quictune {

const std::vector<Version>& supportedVersions() {
  // Built on the first call; Version1 is the only entry, so any other version fails checkConfig.
  static const std::vector<Version> versions{Version1};
  return versions;
}

std::string versionString(Version v) {
  if (v == Version1) return "v1";
  // Any other version prints in hexadecimal with a 0x prefix, for example 0x2.
  return fmt::format("{:#x}", v);
}

Error checkConfig(Config& c) {
  c.MaxIncomingStreams = std::min(c.MaxIncomingStreams, kMaxStreamCount);
  c.MaxIncomingUniStreams = std::min(c.MaxIncomingUniStreams, kMaxStreamCount);
  c.MaxStreamReceiveWindow = std::min(c.MaxStreamReceiveWindow, kMaxByteCount);
  c.MaxConnectionReceiveWindow = std::min(c.MaxConnectionReceiveWindow, kMaxByteCount);
  // A size of 0 stays unset for completion to fill; 1000 becomes 1200 and 1500 becomes 1452.
  if (c.InitialPacketSize > 0 && c.InitialPacketSize < kMinInitialPacketSize) c.InitialPacketSize = kMinInitialPacketSize;
  if (c.InitialPacketSize > kMaxPacketSize) c.InitialPacketSize = kMaxPacketSize;
  const auto& supported = supportedVersions();
  // The first unsupported version ends the check, after the clamps above have already changed the
  // record.
  for (Version v : c.Versions) {
    if (std::find(supported.begin(), supported.end(), v) == supported.end()) {
      return Error::New("invalid QUIC version: " + versionString(v));
    }
  }
  return {};
}

namespace {
template <typename T>
T orDefault(T v, T def) {
  // A zero-valued T, such as 0 or a zero duration, counts as unset.
  return v == T{} ? def : v;
}

// Stream limits are signed: 0 takes the default and any negative value becomes 0, so -1 asks for
// no incoming streams.
std::int64_t streamLimit(std::int64_t v, std::int64_t def) {
  if (v == 0) return def;
  return v < 0 ? 0 : v;
}
}  // namespace

Config completeConfig(const Config& c) {
  Config out = c;
  // An empty version list takes every supported version.
  if (out.Versions.empty()) out.Versions = supportedVersions();
  out.HandshakeIdleTimeout = orDefault(c.HandshakeIdleTimeout, kDefaultHandshakeIdleTimeout);
  out.MaxIdleTimeout = orDefault(c.MaxIdleTimeout, kDefaultMaxIdleTimeout);
  out.InitialStreamReceiveWindow = orDefault(c.InitialStreamReceiveWindow, kDefaultInitialStreamReceiveWindow);
  out.MaxStreamReceiveWindow = orDefault(c.MaxStreamReceiveWindow, kDefaultMaxStreamReceiveWindow);
  out.InitialConnectionReceiveWindow =
      orDefault(c.InitialConnectionReceiveWindow, kDefaultInitialConnectionReceiveWindow);
  out.MaxConnectionReceiveWindow = orDefault(c.MaxConnectionReceiveWindow, kDefaultMaxConnectionReceiveWindow);
  out.MaxIncomingStreams = streamLimit(c.MaxIncomingStreams, kDefaultMaxIncomingStreams);
  out.MaxIncomingUniStreams = streamLimit(c.MaxIncomingUniStreams, kDefaultMaxIncomingUniStreams);
  // Only the fields listed here are completed; everything else, hooks and switches included, comes
  // through the copy unchanged.
  out.InitialPacketSize = orDefault(c.InitialPacketSize, kDefaultInitialPacketSize);
  return out;
}

namespace {
// Uses larger windows than the completion defaults: 16 MiB per stream growing to 64 MiB, and 32
// MiB per connection growing to 128 MiB.
Config buildDefaultQuicConfig() {
  Config c;
  c.MaxIncomingStreams = 1000;
  c.MaxIncomingUniStreams = 1000;
  c.InitialStreamReceiveWindow = 16 << 20;
  c.MaxStreamReceiveWindow = 64 << 20;
  c.InitialConnectionReceiveWindow = 32 << 20;
  c.MaxConnectionReceiveWindow = 128 << 20;
  c.EnableDatagrams = true;
  c.MaxIdleTimeout = std::chrono::seconds(60);
  c.KeepAlivePeriod = std::chrono::seconds(15);
  c.Versions = {Version1};
  // Switch the tunnel tuning on where the record offers it.
  if constexpr (requires(Config& r) { r.SetTunnelOptimizations(true); }) c.SetTunnelOptimizations(true);
  return c;
}
}  // namespace

const Config& defaultQuicConfig() {
  // A function-local static, initialized once even when first calls run concurrently; callers
  // Clone it before making changes.
  static const Config config = buildDefaultQuicConfig();
  return config;
}

}  // namespace lk::quictune
