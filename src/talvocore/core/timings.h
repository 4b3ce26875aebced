#pragma once
// Every interval, time-out and age rule of the node in one record, so tests
// can shrink the I/O limits and run the schedule on a virtual clock. The
// defaults are the values the system runs with.
//
// Two kinds of time: schedules and ages (tickers, debounces, "less than 30 s
// old") are measured on the node's Clock; context time-outs and stream
// deadlines are real monotonic time, because the host measures them.
#include <chrono>

#include "base/clock.h"

namespace lk::core {

using namespace std::chrono_literals;

struct Timings {
  // Node: pairing and reconnection.
  Duration pairDialTimeout = 3s;
  Duration reconnectInterval = 5s;
  Duration reconnectDialTimeout = 5s;
  // A peer that has not answered once since the node started (a pairing
  // whose addresses lead nowhere) is dialled less and less often: the pause
  // after each failed dial doubles from reconnectInterval up to this.
  Duration reconnectSilentMaxPause = 300s;

  // Node stream protocols.
  Duration refreshInterval = 60s;
  Duration refreshPeerTimeout = 7s;
  Duration refreshStreamDeadline = 6s;
  Duration connectivityWriteDeadline = 5s;
  Duration manualDeadline = 10s;

  // Relay reservation.
  Duration relayTick = 5s;
  Duration relayDebounce = 100ms;
  Duration relayStepTimeout = 12s;
  Duration relayConnectTimeout = 5s;

  // Relay address exchange and identification.
  Duration identifyTimeout = 6s;
  Duration identifyDeadline = 5s;
  Duration publishMinInterval = 2s;
  Duration publicEndpointCache = 30s;
  Duration publishOpenTimeout = 8s;
  Duration publishDeadline = 7s;
  Duration pushReadDeadline = 7s;

  // Direct-connection upgrade.
  Duration holepunchTick = 3s;
  Duration privateOnlyRelayGrace = 6s;
  Duration sameCandidatesRetry = 6s;
  Duration directDialTimeout = 12s;

  // Connection reports.
  Duration reportTick = 30s;
  Duration reportDebounce = 200ms;
  Duration reportMaxAge = 30s;
  Duration reportOpenTimeout = 5s;
  Duration reportWriteDeadline = 5s;
};

}  // namespace lk::core
