#pragma once
// A decoded, upright picture: 8-bit RGB, rows top to bottom, no padding.
#include <cstdint>
#include <vector>

namespace lk::lkdescribe {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3 bytes
};

}  // namespace lk::lkdescribe
