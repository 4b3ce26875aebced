/*
 * Keeps one process-wide debug sink behind a mutex, plus an atomic flag that lets callers skip
 * formatting while no sink is set; setDebugSink also points the socket layer's debug log at the
 * same sink, or clears it.
 */
#include "quictune/debug_log.h"

#include "quic/debug_log.h"

#include <memory>
#include <mutex>

namespace lk::quictune {

namespace {
std::mutex sinkMu;
DebugSink& sinkRef() {
  static DebugSink sink;
  return sink;
}
}  // namespace

namespace detail {
std::atomic<bool> debugOn{false};

void emitDebug(std::string_view line) {
  std::lock_guard lock(sinkMu);
  if (auto& sink = sinkRef()) sink(line);
}
}  // namespace detail

void setDebugSink(DebugSink sink) {
  bool on;
  {
    std::lock_guard lock(sinkMu);
    sinkRef() = std::move(sink);
    on = static_cast<bool>(sinkRef());
    detail::debugOn.store(on, std::memory_order_relaxed);
  }
  // The socket layer's lines go to the same sink.
  if (on) quic::SetDebugLog([](const std::string& line) { detail::emitDebug(line); });
  else quic::SetDebugLog(nullptr);
}

}  // namespace lk::quictune
