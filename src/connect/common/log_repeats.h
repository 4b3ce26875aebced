#pragma once
// Folds a run of one message into a count, so that a line that comes again and
// again (a peer retrying a wrong secret, a loop failing the same way) costs one
// line and a summary instead of one line per time. No I/O and no clock: the
// log passes each message with the time and writes what it is told. Not
// thread-safe; the log calls it under its lock.
#include <string>
#include <string_view>

namespace lk::connect {

// How long a run is held back at most: the first repeat after this many
// seconds writes the count and the message again, so the log still shows that
// the message keeps coming.
inline constexpr long long kRepeatWindowSeconds = 60;

class LogRepeats {
 public:
  struct Step {
    long long held = 0;      // >0: write the summary of that many held-back repeats first
    long long heldAt = 0;    // time of the last of them (the summary's time)
    bool write = false;      // then write the message itself
  };

  // Times are Unix seconds. A message equal to the last one written within
  // the window is held back; anything else first releases the count.
  Step take(std::string_view message, long long now);
  // Releases the count still held (the log is closing); write stays false.
  Step flush();

 private:
  std::string last_;
  bool haveLast_ = false;
  long long runStart_ = 0;  // when the last copy of last_ was written
  long long held_ = 0;
  long long heldAt_ = 0;
};

// The summary line's text for n held-back repeats.
std::string repeatSummary(long long n);

}  // namespace lk::connect
