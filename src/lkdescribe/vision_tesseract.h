#pragma once
// Text recognition with Tesseract (Traditional Chinese, English, Japanese,
// LSTM engine with dictionaries), and image classification, for which no model
// is available here: it reports no labels.
#include <string>
#include <vector>

#include "lkdescribe/platform.h"

namespace lk::lkdescribe {

struct TextObservation {
  std::string text;
  float confidence = 0;  // 0 to 1
};

struct LabelObservation {
  std::string identifier;
  float confidence = 0;
};

// Keeps recognised lines with confidence >= 0.5 and at least 2 characters,
// at most 20, and labels with confidence >= 0.3, at most 8, in the given order.
VisionInfo selectVision(const std::vector<TextObservation>& text, const std::vector<LabelObservation>& labels);

// The recognised lines of one picture, in reading order. The engine is built
// once per process, on first use.
std::vector<TextObservation> recognizeText(const Image& img);

class TesseractVision final : public Vision {
 public:
  VisionInfo visionInfo(const Image& image) override;
};

}  // namespace lk::lkdescribe
