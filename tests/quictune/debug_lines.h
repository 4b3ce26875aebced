/*
 * Installs a sink through setDebugSink that appends every line while the object lives, and removes
 * the sink on destruction. Copying is deleted because the sink captures this. has needs an exact,
 * whole-line match.
 */
#pragma once
// Collects the tuning layer's debug lines while in scope.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quictune/debug_log.h"

namespace lk::quictune {

struct DebugLines {
  std::vector<std::string> lines;
  DebugLines() {
    setDebugSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~DebugLines() { setDebugSink({}); }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;
  bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

}  // namespace lk::quictune
