#pragma once
// Camera raw photos (CR3, RAF, ORF, RW2) read through libraw, which stays
// inside raw_libraw.cpp. Scaling and encoding are left to the caller.
//
// Not thread-safe: one RawPhoto is used by one thread at a time; separate
// instances may be used from separate threads.
#include <memory>
#include <optional>
#include <string>

#include "lkdescribe/image.h"

namespace lk::lkdescribe {

// The camera's own JPEG rendering stored in a raw file, and the EXIF
// orientation (1 to 8) that the raw file gives for its picture: the JPEG
// itself is stored as the sensor saw it.
struct RawPreview {
  std::string jpeg;
  int orientation = 1;
};

class RawPhoto {
 public:
  // Nothing when the file cannot be opened, libraw does not take it, or its
  // header claims a sensor larger than any camera's. The caller has checked
  // that the path names a regular file of a sane size.
  static std::unique_ptr<RawPhoto> open(const std::string& path);
  ~RawPhoto();
  RawPhoto(const RawPhoto&) = delete;
  RawPhoto& operator=(const RawPhoto&) = delete;

  // The JPEG rendering that libraw picks from the file; nothing when the file
  // holds none, or only one in another form.
  std::optional<RawPreview> preview();

  // The sensor data developed at half resolution with the camera's white
  // balance, 8-bit RGB, turned upright; nothing when the data cannot be
  // decoded or libraw reports it damaged (a truncated file, say).
  std::optional<Image> develop();

 private:
  struct Impl;
  explicit RawPhoto(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::lkdescribe
