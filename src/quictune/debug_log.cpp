#include "quictune/debug_log.h"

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
  std::lock_guard lock(sinkMu);
  sinkRef() = std::move(sink);
  detail::debugOn.store(static_cast<bool>(sinkRef()), std::memory_order_relaxed);
}

}  // namespace lk::quictune
