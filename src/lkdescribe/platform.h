#pragma once
// The facilities a description needs besides the model: pictures, video
// frames, and text recognition with classification on one picture.
#include <optional>
#include <string>
#include <vector>

#include "lkdescribe/image.h"
#include "lkdescribe/model.h"

namespace lk::lkdescribe {

struct VideoFrames {
  std::vector<Image> frames;  // zero to three, in time order
  long long seconds = 0;      // whole seconds of the video's length; 0 when unknown
};

struct VisionInfo {
  std::vector<std::string> lines;   // recognised text lines, at most 20
  std::vector<std::string> labels;  // classification identifiers, at most 8
};

class Media {
 public:
  virtual ~Media() = default;
  // An upright picture whose longest side is at most `side`, made from the full
  // image; nothing when the file is not a readable picture.
  virtual std::optional<Image> loadImage(const std::string& path, int side) = 0;
  // Frames at 15%, 50% and 85% of the video, upright, fitting in 768 x 768.
  virtual VideoFrames videoFrames(const std::string& path) = 0;
};

class Vision {
 public:
  virtual ~Vision() = default;
  virtual VisionInfo visionInfo(const Image& image) = 0;
};

struct Platform {
  LanguageModel* model = nullptr;
  Media* media = nullptr;
  Vision* vision = nullptr;
};

}  // namespace lk::lkdescribe
