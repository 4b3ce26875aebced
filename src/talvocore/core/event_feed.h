#pragma once
// The node's feed of human-readable event lines. A post never waits: when the
// feed holds its capacity the line is dropped. Nothing in the system drains
// it; take() exists for tests and diagnostics.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lk::core {

class EventFeed {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit EventFeed(std::size_t capacity = kCapacity) : cap_(capacity) {}

  // False when the line was dropped.
  bool post(std::string line);
  std::optional<std::string> take();
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> q_;
  std::size_t cap_;
};

}  // namespace lk::core
