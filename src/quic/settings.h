#pragma once
// Engine settings of one connection or listener: the completed values of the
// tuning layer's Config plus the TLS parameters and the two recovery factories.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/packet.h"
#include "quic/recovery_hooks.h"
#include "quic/tls.h"
#include "quic/tracer.h"

namespace lk::quic {

class Connection;

struct Settings {
  std::vector<std::uint32_t> versions{kVersion1};
  Duration handshakeIdleTimeout = std::chrono::seconds(5);
  Duration maxIdleTimeout = std::chrono::seconds(30);
  std::uint64_t initialStreamReceiveWindow = 512 * 1024;
  std::uint64_t maxStreamReceiveWindow = 6 * 1024 * 1024;
  std::uint64_t initialConnectionReceiveWindow = 768 * 1024;
  std::uint64_t maxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Asked before the connection's receive window grows by `bytes`; null allows.
  // A refusal is asked again at the next growth opportunity.
  std::function<bool(Connection& conn, std::uint64_t bytes)> allowConnectionWindowIncrease;
  std::int64_t maxIncomingStreams = 100;
  std::int64_t maxIncomingUniStreams = 100;
  Duration keepAlivePeriod{0};  // 0: off
  std::uint16_t initialPacketSize = 1280;
  bool disablePathMtuDiscovery = false;
  bool enableDatagrams = false;
  bool enableTunnelOptimizations = false;
  // Received datagrams are kept for reading only while the connection has a
  // reader (Connection::AttachDatagramReader); before and after, they are
  // dropped on arrival, so that a peer cannot park payloads that nobody will
  // read. Off: kept from the start (up to the receive queue's limit).
  bool datagramsNeedReader = false;

  TlsConfig tls;

  // Null: the engine's built-in NewReno controller and RFC 9000 acknowledgement rules.
  SendAlgorithmFactory sendAlgorithm;
  AckTrackerFactory ackTracker;

  // Start a key update after this many packets under one key (0: before the
  // AEAD confidentiality limit).
  std::uint64_t keyUpdateInterval = 0;
  // Debug-level lines of the connection; null: silent.
  std::function<void(const std::string& line)> debugLog;
  // Received packets waiting for the connection's loop before new ones are dropped.
  std::size_t receiveQueueLimit = 256;
  // Makes the tracer of one connection (null, or returning null: none).
  std::function<std::shared_ptr<ConnectionTracer>(bool isClient)> tracer;
};

}  // namespace lk::quic
