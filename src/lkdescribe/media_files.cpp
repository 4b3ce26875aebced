/*
 * Forwards loadImage to thumbnailFile and videoFrames to videoFramesFile, unchanged.
 */
#include "lkdescribe/media_files.h"

#include "lkdescribe/media_vips.h"
#include "lkdescribe/video_ffmpeg.h"

namespace lk::lkdescribe {

std::optional<Image> FileMedia::loadImage(const std::string& path, int side) { return thumbnailFile(path, side); }

VideoFrames FileMedia::videoFrames(const std::string& path) { return videoFramesFile(path); }

}  // namespace lk::lkdescribe
