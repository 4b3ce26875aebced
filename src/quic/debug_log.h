#pragma once
// Debug-level lines of the socket layer, process-wide. Silent unless a sink
// is installed; callers check DebugLogOn() before formatting a line.
#include <functional>
#include <string>

namespace lk::quic {

void SetDebugLog(std::function<void(const std::string& line)> sink);
bool DebugLogOn();
void DebugLog(const std::string& line);

}  // namespace lk::quic
