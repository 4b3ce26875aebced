/*
 * Keeps one process-wide sink for debug lines behind a mutex, with an atomic flag that lets
 * DebugLogOn answer without taking the lock.
 */
#include "quic/debug_log.h"

#include <atomic>
#include <mutex>

namespace lk::quic {

namespace {
std::mutex mu;
std::atomic<bool> on{false};
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> s;
  return s;
}
}  // namespace

void SetDebugLog(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> l(mu);
  Sink() = std::move(sink);
  // Installing an empty function turns the flag, and so logging, off.
  on = static_cast<bool>(Sink());
}

bool DebugLogOn() { return on.load(std::memory_order_relaxed); }

void DebugLog(const std::string& line) {
  if (!DebugLogOn()) return;
  std::lock_guard<std::mutex> l(mu);
  // The sink is checked again under the lock, since it may have been cleared after the flag was
  // read.
  if (Sink()) Sink()(line);
}

}  // namespace lk::quic
