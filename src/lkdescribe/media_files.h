#pragma once
// The platform's picture and video facilities on this system.
#include "lkdescribe/platform.h"

namespace lk::lkdescribe {

class FileMedia final : public Media {
 public:
  std::optional<Image> loadImage(const std::string& path, int side) override;
  VideoFrames videoFrames(const std::string& path) override;
};

}  // namespace lk::lkdescribe
