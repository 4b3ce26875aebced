#pragma once
// Pictures for the llama engine: JPEG or PNG decoded, shrunk by box sampling
// to 768 pixels on the longer side when larger, sent as JPEG data URLs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::connect {

struct RgbImage {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;  // w*h*3, rows top down
};

// Decodes JPEG or PNG bytes (by their signature). Pictures above 100
// megapixels are refused before their pixels are allocated.
Result<RgbImage> decodeImage(std::string_view bytes);
// JPEG of the given quality (1..100).
Result<std::string> encodeJpeg(const RgbImage& img, int quality);
// The picture with its longer side `largest` (each side at least 1): every
// output pixel averages a 4x4 grid of samples over its source box.
RgbImage shrink(const RgbImage& img, int largest);
// "data:image/jpeg;base64,..." of the file: its own bytes when no side
// exceeds 768 pixels, else the shrunk picture as JPEG of quality 85.
Result<std::string> llamaImage(const std::string& path);

}  // namespace lk::connect
