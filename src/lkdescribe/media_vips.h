#pragma once
// Pictures through libvips: upright thumbnails from the full image, never
// enlarged, and JPEG encoding of attachments.
#include <optional>
#include <string>
#include <string_view>

#include "lkdescribe/image.h"

namespace lk::lkdescribe {

// Starts libvips once per process, quietly; false when it cannot start.
bool startVips();

// Whether the path names a regular file (after links); anything else (a
// folder, a FIFO, a device) is not opened, so that a read can never hang.
// A name with a NUL in it is refused.
bool isRegularFile(const std::string& path);

// The picture formats described, told from a file's first bytes. Raw is a
// camera raw file of its own layout (CR3, RAF, ORF, RW2); the camera formats
// built on plain TIFF count as Tiff.
enum class PictureKind { None, Jpeg, Png, Gif, Webp, Tiff, Heif, Bmp, Raw };
PictureKind pictureKind(std::string_view head);

// Nothing for a file that is not a readable picture of those kinds, or is
// larger than any real one.
std::optional<Image> thumbnailFile(const std::string& path, int side);

// JPEG bytes of the picture (quality 85); empty on failure.
std::string encodeJpeg(const Image& img);

}  // namespace lk::lkdescribe
