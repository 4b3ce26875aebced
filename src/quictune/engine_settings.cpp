/*
 * Copies a completed Config field by field into the engine's quic::Settings, then attaches this
 * layer's debug hook and recovery factories; fillEngineSettingsFrom runs the check, the completion
 * and the fill in that order.
 */
#include "quictune/engine_settings.h"

#include "quictune/debug_log.h"
#include "quictune/recovery.h"

namespace lk::quictune {

void fillEngineSettings(const Config& completed, quic::Settings& s) {
  s.versions = completed.Versions;
  s.handshakeIdleTimeout = completed.HandshakeIdleTimeout;
  s.maxIdleTimeout = completed.MaxIdleTimeout;
  s.initialStreamReceiveWindow = completed.InitialStreamReceiveWindow;
  s.maxStreamReceiveWindow = completed.MaxStreamReceiveWindow;
  s.initialConnectionReceiveWindow = completed.InitialConnectionReceiveWindow;
  s.maxConnectionReceiveWindow = completed.MaxConnectionReceiveWindow;
  s.allowConnectionWindowIncrease = completed.AllowConnectionWindowIncrease;
  s.maxIncomingStreams = completed.MaxIncomingStreams;
  s.maxIncomingUniStreams = completed.MaxIncomingUniStreams;
  s.keepAlivePeriod = completed.KeepAlivePeriod;
  s.initialPacketSize = completed.InitialPacketSize;
  s.disablePathMtuDiscovery = completed.DisablePathMTUDiscovery;
  // The engine hands this pair to the factories, which tune only when both are on.
  s.enableDatagrams = completed.EnableDatagrams;
  s.enableTunnelOptimizations = completed.EnableTunnelOptimizations;
  s.tracer = completed.Tracer;
  // The flag is tested when each line arrives, not when the settings are filled, so a sink
  // installed or removed later still governs the engine's lines.
  s.debugLog = [](const std::string& line) {
    if (debugEnabled()) detail::emitDebug(line);
  };
  // The factories are moved in; per connection they decide whether to tune from the
  // enableDatagrams and enableTunnelOptimizations values copied above.
  RecoveryFactories f = recoveryFactories();
  s.sendAlgorithm = std::move(f.sendAlgorithm);
  s.ackTracker = std::move(f.ackTracker);
}

Error fillEngineSettingsFrom(Config caller, quic::Settings& s) {
  if (Error e = checkConfig(caller)) return e;
  fillEngineSettings(completeConfig(caller), s);
  return {};
}

}  // namespace lk::quictune
