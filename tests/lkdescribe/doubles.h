#pragma once
// Test doubles for the describer's platform: a scripted model that records
// every call, and media and vision that serve prepared pictures and facts.
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lkdescribe/platform.h"

namespace lk::lkdescribe::test {

// A picture told apart by its width (the tests use the width as a tag).
inline Image tagged(int width) {
  Image img;
  img.width = width;
  img.height = 1;
  img.rgb.assign(static_cast<std::size_t>(width) * 3, 0);
  return img;
}

inline ModelAnswer record(std::string caption, std::vector<std::string> keywords) {
  return {CaptionRecord{std::move(caption), std::move(keywords)}, {}};
}
inline ModelAnswer error(std::string text, ModelError::Kind kind = ModelError::Kind::Other) {
  return {std::nullopt, {kind, std::move(text)}};
}

class ScriptedModel final : public LanguageModel {
 public:
  struct Call {
    std::string instructions;
    RecordType type;
    std::string prompt;
    std::vector<int> imageWidths;  // the tags of the attached pictures, in order
  };

  Availability availability() override { return avail; }
  bool hasVision() override { return vision; }
  ModelAnswer respond(const ModelCall& c) override {
    Call rec{std::string(c.instructions), c.type, std::string(c.prompt), {}};
    for (const Image* i : c.images) rec.imageWidths.push_back(i->width);
    calls.push_back(std::move(rec));
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (answers.empty()) return error("no scripted answer");
    ModelAnswer a = answers.front();
    answers.pop_front();
    return a;
  }

  Availability avail{true, ""};
  std::chrono::milliseconds delay{0};  // each answer takes this long
  bool vision = true;
  std::deque<ModelAnswer> answers;
  std::vector<Call> calls;
};

class FakeMedia final : public Media {
 public:
  std::optional<Image> loadImage(const std::string& path, int side) override {
    loads.push_back({path, side});
    auto it = pictures.find(path);
    if (it == pictures.end()) return std::nullopt;
    return it->second;
  }
  VideoFrames videoFrames(const std::string& path) override {
    videoPaths.push_back(path);
    return video;
  }

  std::map<std::string, Image> pictures;
  VideoFrames video;
  std::vector<std::pair<std::string, int>> loads;
  std::vector<std::string> videoPaths;
};

class FakeVision final : public Vision {
 public:
  VisionInfo visionInfo(const Image& image) override {
    seenWidths.push_back(image.width);
    return info;
  }
  VisionInfo info;
  std::vector<int> seenWidths;
};

struct FakePlatform {
  ScriptedModel model;
  FakeMedia media;
  FakeVision vision;
  Platform platform() { return Platform{&model, &media, &vision}; }
};

}  // namespace lk::lkdescribe::test
