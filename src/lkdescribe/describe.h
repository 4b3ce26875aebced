#pragma once
// The two description operations of a request; neither fails: failures are
// results with `err` (or `note` with tags for pictures).
#include <string>
#include <vector>

#include "lkdescribe/describe_result.h"
#include "lkdescribe/platform.h"

namespace lk::lkdescribe {

// A document from its already extracted text, its file name and the language.
Result describeText(Platform& p, const std::string& text, const std::string& name, const std::string& lang);

// A picture, a video file, or ready-made frames of one video.
Result describe(Platform& p, const std::string& path, const std::string& lang, bool video,
                const std::vector<std::string>& framePaths);

}  // namespace lk::lkdescribe
