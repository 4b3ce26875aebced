#pragma once
// Camera raw files made at test time: for each format the smallest layout
// that libraw takes, with a JPEG rendering of the test's choosing and sensor
// data of a known pattern.
#include <string>
#include <utility>
#include <vector>

namespace lk::lkdescribe::test {

enum class RawFormat { Cr3, Raf, Orf, Rw2 };

struct RawSample {
  int width = 64;  // sensor cells
  int height = 48;
  // The camera's rendering stored in the file; empty stores none (a RAF
  // always needs one: libraw reads the camera's make from it).
  std::string preview;
  int orientation = 1;  // EXIF orientation given by the file
};

// The file's bytes. Only the RAF's sensor data decodes to a picture that a
// test can look at: its red cells are lit in the left half and its blue
// cells in the right half. CR3 sensor data is left empty (its codec is not
// written here), so a CR3 without a large rendering does not decode.
std::string makeRaw(RawFormat format, const RawSample& sample);

const char* extensionOf(RawFormat format);

// Small picture files whose headers claim far more pixels than any camera
// takes, as {format, bytes}: the given PNG and JPEG with their sizes changed,
// and a GIF, a TIFF and three BMPs (plain and run-length encoded) made here,
// each a few hundred bytes.
std::vector<std::pair<std::string, std::string>> hugePictures(std::string png, std::string jpeg);

// A whole top-down BMP (negative height in its header) of one bit a pixel:
// the top half red, the bottom half blue.
std::string topDownBmp(int width, int height);

}  // namespace lk::lkdescribe::test
