#pragma once
// Video length and frames through FFmpeg: frames at 15%, 50% and 85% of the
// length, within a second of the asked time, upright and fitted in 768 x 768.
#include <string>
#include <vector>

#include "lkdescribe/platform.h"

namespace lk::lkdescribe {

// The times asked for a video of `seconds` length, in timescale 600 units;
// a length that is negative or not a number asks for time 0.
std::vector<long long> frameTimes(double seconds);

// Whole seconds of a length; 0 when it is not a finite number.
long long wholeSeconds(double seconds);

VideoFrames videoFramesFile(const std::string& path);

}  // namespace lk::lkdescribe
