#pragma once
// Every wait and limit of the description subsystem in one record, with the
// values the app runs with. Tests shrink them through setAiTiming before any
// description task runs; production never changes them.
#include <chrono>

#include "base/clock.h"

namespace lk::connect {

struct AiTiming {
  using ms = std::chrono::milliseconds;
  ms statusLimit{30'000};      // the describer's "--status" run; a time-out counts as "oldMac"
  ms availCache{600'000};      // how long an availability answer is reused
  ms answerLimit{180'000};     // one answer line of the describer
  ms closeGrace{5'000};        // the describer's exit after its input ends
  ms llamaLoad{240'000};       // llama server: healthy within this, or killed
  ms llamaPoll{1'000};         // between health checks
  ms llamaHealth{5'000};       // one health request
  ms llamaAnswer{300'000};     // one chat exchange
  ms downloadIdle{120'000};    // a download that moves no byte for this long is aborted
  ms progressEvery{500};       // download progress reports at most this often
};

const AiTiming& aiTiming();
void setAiTiming(const AiTiming& t);

// The clock of the description loop's waits (a FakeClock in tests).
Clock& aiClock();
void setAiClock(Clock* c);  // null: the real clock

}  // namespace lk::connect
