#pragma once
// Debug-level lines of the tuning modules. Silent unless a sink is installed;
// nothing is formatted (and nothing allocated) while it is silent, so the
// calls may sit on the per-packet paths.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lk::quictune {

using DebugSink = std::function<void(std::string_view line)>;

// Installs the sink that receives every debug line; an empty sink silences them.
void setDebugSink(DebugSink sink);

namespace detail {
extern std::atomic<bool> debugOn;
void emitDebug(std::string_view line);
}  // namespace detail

inline bool debugEnabled() { return detail::debugOn.load(std::memory_order_relaxed); }

template <typename... Args>
void debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugEnabled()) return;
  detail::emitDebug(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace lk::quictune
