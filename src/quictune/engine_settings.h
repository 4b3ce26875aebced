#pragma once
// Hands a completed settings record to the QUIC engine: the values, the
// window-increase hook and this layer's congestion controller and
// acknowledgement tracker. TLS and the engine's own limits are left as they are.
#include "quic/settings.h"
#include "quictune/config.h"

namespace lk::quictune {

// `completed` must come from completeConfig.
void fillEngineSettings(const Config& completed, quic::Settings& s);

// What a connection manager does with its caller's record: checkConfig on the
// caller's copy (a refused version is returned and s left alone), then
// completion, then fillEngineSettings.
Error fillEngineSettingsFrom(Config caller, quic::Settings& s);

}  // namespace lk::quictune
