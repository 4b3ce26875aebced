#pragma once
// Fixed texts that steer the model: instructions, request texts and labels in
// Traditional Chinese, English and Japanese, and the choice among them.
#include <string>
#include <string_view>

namespace lk::lkdescribe {

// Japanese for a code beginning "ja", English for "en", else Chinese; the test
// is a case-sensitive prefix test on the code as received.
std::string_view pick(std::string_view lang, std::string_view zh, std::string_view en, std::string_view ja);

std::string_view instructions(std::string_view lang);     // photo-album instructions
std::string_view docInstructions(std::string_view lang);  // document instructions

std::string_view photoRequest(std::string_view lang);
std::string_view screenshotRequest(std::string_view lang);
// N frames of a video of D whole seconds; the length phrase only when D >= 1.
std::string videoRequest(std::string_view lang, int frames, long long seconds);

std::string_view recognizedTextLabel(std::string_view lang);
std::string_view recognizedLineSeparator(std::string_view lang);

std::string_view fileNameLabel(std::string_view lang);
std::string_view excerptLabel(std::string_view lang);

}  // namespace lk::lkdescribe
