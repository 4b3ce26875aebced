#pragma once
// Pictures through libvips: upright thumbnails from the full image, never
// enlarged, and JPEG encoding of attachments.
#include <optional>
#include <string>

#include "lkdescribe/image.h"

namespace lk::lkdescribe {

// Starts libvips once per process, quietly; false when it cannot start.
bool startVips();

// Whether the path names a regular file (after links); anything else (a
// folder, a FIFO, a device) is not opened, so that a read can never hang.
bool isRegularFile(const std::string& path);

std::optional<Image> thumbnailFile(const std::string& path, int side);

// JPEG bytes of the picture (quality 85); empty on failure.
std::string encodeJpeg(const Image& img);

}  // namespace lk::lkdescribe
