#pragma once
// The time types that the clock and the context share: monotonic time for
// intervals and deadlines, wall time for file names and logs.
#include <chrono>

namespace lk {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

}  // namespace lk
