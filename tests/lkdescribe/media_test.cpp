// The picture, video and text-recognition stand-ins on media made at test time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <vips/vips.h>

#include "harness.h"
#include "raw_samples.h"
#include "lkdescribe/media_vips.h"
#include "lkdescribe/video_ffmpeg.h"
#include "lkdescribe/vision_tesseract.h"
#include "support/temp_dir.h"

namespace lk::lkdescribe {
namespace {

using lk::test::TempDir;
using test::makeRaw;
using test::RawFormat;
using test::RawSample;
using test::extensionOf;

// The colour at (x, y).
std::array<int, 3> at(const Image& img, int x, int y) {
  // Pixels are stored row by row, three bytes each, so (x=2, y=1) in a 4-wide image starts at byte
  // (1*4+2)*3 = 18; the size_t cast keeps the product from overflowing int on large pictures.
  const uint8_t* p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}
// The thresholds leave room for JPEG and resampling drift: a pixel passes only if its main channel
// is above 180 and both others are below 80.
bool reddish(std::array<int, 3> c) { return c[0] > 180 && c[1] < 80 && c[2] < 80; }
bool bluish(std::array<int, 3> c) { return c[2] > 180 && c[0] < 80 && c[1] < 80; }

// Left half red, right half blue.
Image halves(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  // resize zero-fills, so green stays 0 and every pixel is pure red or pure blue; for an odd width
  // such as 5, columns 0 and 1 are red and 2 to 4 blue.
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = x < w / 2 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 255;
    }
  }
  return img;
}

// Saves the picture with vips; `orientation` > 0 is written as the EXIF tag.
void save(const Image& img, const std::string& path, int orientation = 0) {
  // A failed ASSERT in this helper returns from save only; the failure is still recorded, but the
  // calling test goes on.
  ASSERT_TRUE(startVips());
  // The vips image refers to img.rgb, so img must stay alive until v is released below.
  VipsImage* v = vips_image_new_from_memory(img.rgb.data(), img.rgb.size(), img.width, img.height, 3,
                                            VIPS_FORMAT_UCHAR);
  ASSERT_NE(v, nullptr);
  VipsImage* c = nullptr;
  // The tag is set on a copy because vips images are treated as unchangeable once made.
  ASSERT_EQ(vips_copy(v, &c, nullptr), 0);
  if (orientation > 0) vips_image_set_int(c, VIPS_META_ORIENTATION, orientation);
  // vips picks the file format from the suffix of path, which is how the tests below make JPEG,
  // PNG, GIF and the rest.
  ASSERT_EQ(vips_image_write_to_file(c, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(c);
  g_object_unref(v);
}

TEST(Thumbnail, OrientationAppliedNeverEnlarged) {
  TempDir dir;
  const std::string jpg = dir.file("rotated.jpg");
  // Orientation 6 turns the stored 200x100 picture into a 100x200 one, so red must be near the top
  // and blue near the bottom.
  save(halves(200, 100), jpg, 6);  // stored landscape, shown portrait: the stored left edge is the top

  auto img = thumbnailFile(jpg, 1024);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 100);
  EXPECT_EQ(img->height, 200);
  EXPECT_TRUE(reddish(at(*img, 50, 10)));
  EXPECT_TRUE(bluish(at(*img, 50, 190)));

  // The longest side is scaled to `side` and never enlarged: 1000x500 at 768 gives 768x384,
  // 500x1000 at 1024 stays as it is, and 2000x400 at 1024 gives 1024x204.8, which the tolerance of
  // 1 lets round to 205.
  struct Case {
    int w, h, side, wantW, wantH;
  } cases[] = {{1000, 500, 768, 768, 384}, {500, 1000, 1024, 500, 1000}, {768, 768, 768, 768, 768},
               {2000, 400, 1024, 1024, 205}};
  for (const auto& c : cases) {
    const std::string png = dir.file(std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    save(halves(c.w, c.h), png);
    auto t = thumbnailFile(png, c.side);
    ASSERT_TRUE(t) << png;
    EXPECT_NEAR(t->width, c.wantW, 1) << png;
    EXPECT_NEAR(t->height, c.wantH, 1) << png;
    // The buffer holds exactly three bytes per pixel, with no row padding and no alpha.
    EXPECT_EQ(t->rgb.size(), static_cast<size_t>(t->width) * t->height * 3);
  }
}

TEST(Thumbnail, HeifFromTheFullImage) {
  ASSERT_TRUE(startVips());
  TempDir dir;
  const std::string heic = dir.file("photo.heic");
  Image img = halves(400, 200);
  VipsImage* v = vips_image_new_from_memory(img.rgb.data(), img.rgb.size(), 400, 200, 3, VIPS_FORMAT_UCHAR);
  VipsImage* c = nullptr;
  ASSERT_EQ(vips_copy(v, &c, nullptr), 0);
  // The encoder is named explicitly; when vips has no HEVC encoder, the save fails and the test is
  // skipped instead of failing.
  const int rc = vips_heifsave(c, heic.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
  g_object_unref(c);
  g_object_unref(v);
  if (rc != 0) {
    // The pending vips error is cleared so that it cannot show up in a later test's
    // vips_error_buffer message.
    vips_error_clear();
    GTEST_SKIP() << "no HEIF encoder";
  }
  auto t = thumbnailFile(heic, 100);
  ASSERT_TRUE(t);
  // 400x200 scaled to a longest side of 100 gives 100x50, with red on the left and blue on the
  // right.
  EXPECT_EQ(t->width, 100);
  EXPECT_EQ(t->height, 50);
  EXPECT_TRUE(reddish(at(*t, 10, 25)));
  EXPECT_TRUE(bluish(at(*t, 90, 25)));
}

TEST(Thumbnail, UnreadableInputsGiveNothing) {
  TempDir dir;
  lk::test::writeAll(dir.file("x.jpg"), "just some text, not a picture\n");
  // Opening a FIFO for reading waits for a writer, so a loader that opens it plainly would hang
  // this test.
  ASSERT_EQ(mkfifo(dir.file("fifo.jpg").c_str(), 0600), 0);  // must not block
  ASSERT_EQ(mkdir(dir.file("folder.jpg").c_str(), 0700), 0);
  // Text, a FIFO, a directory and a missing file all give no picture, even though each name ends
  // in .jpg.
  for (const char* name : {"x.jpg", "fifo.jpg", "folder.jpg", "missing.jpg"}) {
    EXPECT_FALSE(thumbnailFile(dir.file(name), 1024)) << name;
  }
  EXPECT_FALSE(thumbnailFile("", 1024));
}

TEST(Thumbnail, EachFormatByItsFirstBytes) {
  TempDir dir;
  // Saved under a misleading name: the content decides.
  for (const char* suffix : {".jpg", ".png", ".gif", ".webp", ".tif", ".bmp"}) {
    // vips writes each format by its real suffix; the rename then adds .heic, so only the content
    // can say what the file is.
    const std::string made = dir.file(std::string("made") + suffix);
    save(halves(64, 32), made);
    const std::string named = dir.file(std::string("picture") + suffix + ".heic");
    ASSERT_EQ(rename(made.c_str(), named.c_str()), 0);
    auto t = thumbnailFile(named, 1024);
    ASSERT_TRUE(t) << suffix;
    // 64 is below 1024, so the width stays unchanged and also shows that the content was decoded.
    EXPECT_EQ(t->width, 64) << suffix;
    EXPECT_TRUE(reddish(at(*t, 5, 16))) << suffix;
  }
  // Entries with NUL bytes are built with an explicit length, because a plain literal would end at
  // the first NUL; the "\0\0\0\x18" "ftyp..." split keeps \x18 from taking the following hex-digit
  // letter into its escape.
  struct Case {
    std::string head;
    PictureKind kind;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", PictureKind::Jpeg},  {"\x89PNG\r\n\x1A\n", PictureKind::Png},
      {"GIF89a", PictureKind::Gif},              {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), PictureKind::Webp},
      {std::string("II*\0", 4), PictureKind::Tiff}, {std::string("MM\0*", 4), PictureKind::Tiff},
      {std::string("\0\0\0\x18" "ftypheic", 12), PictureKind::Heif}, {"BM", PictureKind::Bmp},
      {"#EXTM3U", PictureKind::None},            {std::string(16, '\0'), PictureKind::None},
      {"\xFF\xD8", PictureKind::None},           {std::string("RIFF\0\0\0\0AVI ", 12), PictureKind::None},
      {"FUJIFILMCCD-RAW 0201", PictureKind::Raw}, {"IIRO\x08", PictureKind::Raw},
      {"IIRS\x08", PictureKind::Raw},             {"MMOR\0", PictureKind::Raw},
      {std::string("IIU\0\x18\0", 6), PictureKind::Raw},
      {std::string("\0\0\0\x18" "ftypcrx ", 12), PictureKind::Raw},
  };
  // Besides full signatures, the table holds a two-byte prefix of the JPEG entry, all zeros and
  // other headers, all of which must give None.
  for (const auto& c : cases) EXPECT_EQ(pictureKind(c.head), c.kind) << c.head;
}

TEST(Thumbnail, LargeSparseFilesAnswerAtOnce) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string head;
    off_t size;
  } cases[] = {
      {"zeros.jpg", "", 3ll << 30},  // a catch-all loader would read all of it
      {"jpeg.jpg", "\xFF\xD8\xFF\xE0", 100ll << 30},
      {"gif.jpg", "GIF89a", 900ll << 20},
      {"png.jpg", "\x89PNG\r\n\x1A\n", 900ll << 20},
      {"bmp.bmp", "BM", 900ll << 20},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    lk::test::writeAll(path, c.head);
    // truncate extends the file with a hole, so these sizes take no disk space but make a loader
    // that reads everything run far past the 3-second bound.
    ASSERT_EQ(truncate(path.c_str(), c.size), 0) << c.name;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thumbnailFile(path, 1024)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
}

// A header may claim any size; decoding what it claims would take minutes and
// gigabytes for a file of a few hundred bytes.
TEST(Thumbnail, HugeClaimedSizesAreRefusedAtOnce) {
  TempDir dir;
  save(halves(64, 32), dir.file("real.png"));
  const std::string png = lk::test::readAll(dir.file("real.png"));
  for (const auto& [kind, bytes] : test::hugePictures(png, encodeJpeg(halves(64, 32)))) {
    const std::string path = dir.file("huge-" + kind);
    lk::test::writeAll(path, bytes);
    // Keeping each sample under 4 KiB means the time bound measures how a claimed size is refused,
    // not how long a file takes to read.
    ASSERT_LT(bytes.size(), 4096u) << kind;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thumbnailFile(path, 1024)) << kind;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << kind;
  }
}

// A top-down BMP states its height as a negative number: it is read upright,
// and held to the BMP bound by its size, not by the number's sign.
TEST(Thumbnail, TopDownBmpsAreReadAndBound) {
  TempDir dir;
  struct Case {
    const char* name;
    int side;
    bool loads;
  } cases[] = {
      {"small", 32, true},
      {"over the bound", 7200, false},  // 51.8 megapixels in 6.5 MB
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".bmp");
    lk::test::writeAll(path, test::topDownBmp(c.side, c.side));
    auto t = thumbnailFile(path, 1024);
    // The small picture must load and the 7200x7200 one must not; for a BMP that loads, the checks
    // below look at its pixels.
    ASSERT_EQ(bool(t), c.loads) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->width, c.side) << c.name;
    // Red near the top row and not near the bottom shows that the negative height was read as
    // top-down rather than flipped.
    EXPECT_TRUE(reddish(at(*t, 5, 2))) << c.name;
    EXPECT_FALSE(reddish(at(*t, 5, c.side - 3))) << c.name;
  }
}

TEST(Thumbnail, NameWithNulIsRefused) {
  TempDir dir;
  save(halves(64, 32), dir.file("a.jpg"));
  ASSERT_TRUE(thumbnailFile(dir.file("a.jpg"), 1024));
  // A C API would stop at the NUL and open the real a.jpg, so the whole string must be refused
  // instead.
  EXPECT_FALSE(thumbnailFile(dir.file("a.jpg") + std::string("\0.txt", 5), 1024));
  EXPECT_TRUE(videoFramesFile(dir.file("a.jpg") + std::string("\0.txt", 5)).frames.empty());
}

TEST(Thumbnail, JpegEncodingReadsBack) {
  TempDir dir;
  std::string bytes = encodeJpeg(halves(64, 32));
  ASSERT_GT(bytes.size(), 4u);
  // The first two bytes are compared with the JPEG start marker; an empty Image encodes to an
  // empty string.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  lk::test::writeAll(dir.file("a.jpg"), bytes);
  auto back = thumbnailFile(dir.file("a.jpg"), 1024);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64);
  EXPECT_TRUE(reddish(at(*back, 5, 16)));
  EXPECT_TRUE(encodeJpeg(Image{}).empty());
}

// A camera raw file of the given layout, written under its usual name.
std::string rawFile(const TempDir& dir, RawFormat format, const RawSample& sample, const std::string& stem = "photo") {
  // The suffix comes from extensionOf, so each layout is saved under its usual extension.
  const std::string path = dir.file(stem + extensionOf(format));
  lk::test::writeAll(path, makeRaw(format, sample));
  return path;
}

constexpr RawFormat kRawFormats[] = {RawFormat::Cr3, RawFormat::Raf, RawFormat::Orf, RawFormat::Rw2};

TEST(RawPhoto, LargeRenderingIsScaledAndTurnedUpright) {
  TempDir dir;
  for (RawFormat f : kRawFormats) {
    // Turned a quarter clockwise to be seen: the stored left edge (red) is the
    // top. The CR3 sample does not say how it is turned.
    const int orientation = f == RawFormat::Cr3 ? 1 : 6;
    // The rendering is 1600x1200 (4:3) while the sensor is 64x48, so the output sizes show which
    // of the two was used.
    const std::string path = rawFile(dir, f, {64, 48, encodeJpeg(halves(1600, 1200)), orientation});
    for (int side : {1024, 768}) {
      auto img = thumbnailFile(path, side);
      ASSERT_TRUE(img) << extensionOf(f);
      // Sizes of the rendering, not of the 64x48 sensor: the rendering was used.
      if (orientation == 6) {
        // With orientation 6 the picture turns portrait: side 1024 gives 768x1024 and side 768
        // gives 576x768, because 1024*3/4 = 768 and 768*3/4 = 576.
        EXPECT_EQ(img->width, side * 3 / 4) << extensionOf(f);
        EXPECT_EQ(img->height, side) << extensionOf(f);
        EXPECT_TRUE(reddish(at(*img, img->width / 2, 20))) << extensionOf(f);
        EXPECT_TRUE(bluish(at(*img, img->width / 2, img->height - 20))) << extensionOf(f);
      } else {
        EXPECT_EQ(img->width, side) << extensionOf(f);
        EXPECT_EQ(img->height, side * 3 / 4) << extensionOf(f);
        // Sampling 20 pixels in from each edge stays well inside the red and blue halves after
        // scaling.
        EXPECT_TRUE(reddish(at(*img, 20, img->height / 2))) << extensionOf(f);
        EXPECT_TRUE(bluish(at(*img, img->width - 20, img->height / 2))) << extensionOf(f);
      }
    }
  }
}

TEST(RawPhoto, SensorDataIsDevelopedWhenRenderingIsSmall) {
  TempDir dir;
  // A green rendering smaller than the picture asked for: not used.
  Image green;
  green.width = 160;
  green.height = 120;
  green.rgb.assign(160 * 120 * 3, 0);
  // Starting at index 1 and stepping by 3 sets only the green byte of each pixel.
  for (size_t i = 1; i < green.rgb.size(); i += 3) green.rgb[i] = 255;
  const std::string small = encodeJpeg(green);

  // A large rendering stored cut short.
  std::string damaged = encodeJpeg(halves(1600, 1200));
  // Cutting two thirds in ends the JPEG data in the middle, so the rendering cannot be decoded.
  damaged.resize(damaged.size() * 2 / 3);

  // The RAF's sensor cells: red lit on the left, blue on the right.
  for (int orientation : {1, 6}) {
    auto img = thumbnailFile(rawFile(dir, RawFormat::Raf, {64, 48, small, orientation}), 1024);
    ASSERT_TRUE(img) << orientation;
    // The 64x48 sensor gives 32x24; a green rendering would fail the red and blue checks below, so
    // they prove that the sensor data was developed.
    EXPECT_EQ(img->width, orientation == 1 ? 32 : 24);  // half the sensor, never enlarged
    EXPECT_EQ(img->height, orientation == 1 ? 24 : 32);
    if (orientation == 1) {
      EXPECT_TRUE(reddish(at(*img, 4, 12)));
      EXPECT_TRUE(bluish(at(*img, 28, 12)));
    } else {
      EXPECT_TRUE(reddish(at(*img, 12, 4)));
      EXPECT_TRUE(bluish(at(*img, 12, 28)));
    }
  }
  struct Case {
    RawFormat format;
    RawSample sample;
    int wantW, wantH;  // 0: nothing
  } cases[] = {
      {RawFormat::Orf, {64, 48, "", 8}, 24, 32},
      {RawFormat::Orf, {64, 48, small, 1}, 32, 24},
      {RawFormat::Rw2, {64, 48, "", 1}, 32, 24},
      {RawFormat::Rw2, {64, 48, small, 3}, 32, 24},
      {RawFormat::Raf, {64, 48, "", 1}, 32, 24},  // a rendering that is only Exif
      {RawFormat::Raf, {64, 48, damaged, 1}, 32, 24},
      {RawFormat::Cr3, {64, 48, small, 1}, 0, 0},  // its sensor data is not written by the sample
  };
  for (const auto& c : cases) {
    auto img = thumbnailFile(rawFile(dir, c.format, c.sample), 1024);
    if (c.wantW == 0) {
      EXPECT_FALSE(img) << extensionOf(c.format);
      continue;
    }
    ASSERT_TRUE(img) << extensionOf(c.format) << " " << c.sample.orientation;
    EXPECT_EQ(img->width, c.wantW) << extensionOf(c.format) << " " << c.sample.orientation;
    EXPECT_EQ(img->height, c.wantH) << extensionOf(c.format) << " " << c.sample.orientation;
  }
}

TEST(RawPhoto, DamagedFilesGiveNothingQuickly) {
  TempDir dir;
  const std::string preview = encodeJpeg(halves(1600, 1200));
  // Each call must finish within 2 seconds, whether or not it gives a picture.
  auto quickly = [](const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<Image> img = thumbnailFile(path, 1024);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
    return img;
  };
  for (RawFormat f : kRawFormats) {
    const std::string whole = makeRaw(f, {64, 48, preview, 1});
    // Where the rendering ends (a RAF's has an Exif block added near its start).
    const size_t previewEnd = whole.find(preview.substr(preview.size() - 64)) + 64;
    ASSERT_GT(previewEnd, preview.size());
    // Cut inside the header, inside the rendering, and just before its end.
    for (size_t keep : {size_t{16}, size_t{200}, previewEnd - preview.size() / 2, previewEnd - 100}) {
      const std::string path = dir.file("cut" + std::to_string(keep) + extensionOf(f));
      lk::test::writeAll(path, whole.substr(0, keep));
      EXPECT_FALSE(quickly(path)) << extensionOf(f) << " cut at " << keep;
    }
    // Bytes overwritten anywhere: an answer either way, never a crash or a hang.
    std::mt19937 rng(7);
    for (int i = 0; i < 16; ++i) {
      std::string broken = whole;
      for (int k = 0; k < 8; ++k) broken[rng() % std::min<size_t>(broken.size(), 4096)] = static_cast<char>(rng());
      const std::string path = dir.file("broken" + std::string(extensionOf(f)));
      lk::test::writeAll(path, broken);
      // The result is ignored on purpose: only the time bound and the absence of a crash are
      // checked.
      quickly(path);
    }
  }
  // Headers claiming sensors far beyond any camera's are refused before
  // anything is decoded, rendering or not.
  for (RawFormat f : {RawFormat::Raf, RawFormat::Rw2, RawFormat::Orf, RawFormat::Cr3}) {
    // 60000x60000 is 3.6 gigapixels.
    EXPECT_FALSE(quickly(rawFile(dir, f, {60000, 60000, preview, 1}, "huge"))) << extensionOf(f);
  }
}

TEST(Vision, SelectionRules) {
  std::vector<TextObservation> text;
  for (int i = 1; i <= 25; ++i) text.push_back({"line " + std::to_string(i), 0.9f});
  text.insert(text.begin(), {"x", 0.99f});         // one character: never used
  text.insert(text.begin(), {"e\u0301", 0.99f});   // one user-perceived character
  text.insert(text.begin(), {"faint", 0.49f});
  text.insert(text.begin(), {"ok", 0.5f});
  std::vector<LabelObservation> labels = {{"low", 0.29f}, {"edge", 0.3f}};
  for (int i = 1; i <= 10; ++i) labels.push_back({"l" + std::to_string(i), 0.8f});
  VisionInfo vi = selectVision(text, labels);
  ASSERT_EQ(vi.lines.size(), 20u);
  EXPECT_EQ(vi.lines[0], "ok");
  EXPECT_EQ(vi.lines[1], "line 1");
  EXPECT_EQ(vi.lines[19], "line 19");
  // Labels are kept from 0.3 upwards, so "low" at 0.29 is dropped, and the list stops at eight.
  EXPECT_EQ(vi.labels, (std::vector<std::string>{"edge", "l1", "l2", "l3", "l4", "l5", "l6", "l7"}));
}

TEST(Vision, RecognisesRenderedText) {
  ASSERT_TRUE(startVips());
  VipsImage* mask = nullptr;
  // vips_text renders white text on a black mask, so it is inverted and framed below to look like
  // dark print on paper.
  if (vips_text(&mask, "EXIT\nPlatform 3", "font", "DejaVu Sans Bold 28", "dpi", 150, nullptr) != 0) {
    GTEST_SKIP() << "no font to render text with: " << vips_error_buffer();
  }
  VipsImage *inv = nullptr, *framed = nullptr;
  ASSERT_EQ(vips_invert(mask, &inv, nullptr), 0);
  // The embed adds a 40-pixel white border on each side, 80 in total per dimension, which keeps
  // the text away from the edge.
  ASSERT_EQ(vips_embed(inv, &framed, 40, 40, mask->Xsize + 80, mask->Ysize + 80, "extend", VIPS_EXTEND_WHITE,
                       nullptr),
            0);
  TempDir dir;
  const std::string png = dir.file("sign.png");
  ASSERT_EQ(vips_image_write_to_file(framed, png.c_str(), nullptr), 0);
  g_object_unref(framed);
  g_object_unref(inv);
  g_object_unref(mask);

  auto img = thumbnailFile(png, 1024);
  ASSERT_TRUE(img);
  TesseractVision vision;
  VisionInfo vi = vision.visionInfo(*img);
  // The two rendered lines must come back exactly, and no labels are expected from this
  // recogniser.
  EXPECT_EQ(vi.lines, (std::vector<std::string>{"EXIT", "Platform 3"}));
  EXPECT_TRUE(vi.labels.empty());
}

TEST(VideoTimes, FractionsTimescaleAndLength) {
  // Each value is 12900 times 0.09, 0.30 and 0.51 (1161, 3870 and 6579); a length that is zero,
  // negative or NaN gives three zeros.
  EXPECT_EQ(frameTimes(12.9), (std::vector<long long>{1161, 3870, 6579}));
  EXPECT_EQ(frameTimes(0), (std::vector<long long>{0, 0, 0}));
  EXPECT_EQ(frameTimes(-3), (std::vector<long long>{0, 0, 0}));
  EXPECT_EQ(frameTimes(std::nan("")), (std::vector<long long>{0, 0, 0}));
  // wholeSeconds truncates (12.9 gives 12, 0.4 gives 0) and gives 0 for infinity and NaN.
  EXPECT_EQ(wholeSeconds(12.9), 12);
  EXPECT_EQ(wholeSeconds(0.4), 0);
  EXPECT_EQ(wholeSeconds(INFINITY), 0);
  EXPECT_EQ(wholeSeconds(std::nan("")), 0);
}

// Makes a short H.264 video with the ffmpeg program; empty when it cannot.
std::string makeVideo(const TempDir& dir, const std::string& name, const std::string& size, double seconds,
                      const std::vector<std::string>& extra = {}) {
  const std::string out = dir.file(name);
  // testsrc is ffmpeg's moving test pattern at 10 frames a second; -nostdin keeps ffmpeg from
  // reading standard input, and extra options go just before the output name.
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=10", "-t", std::to_string(seconds),
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out);
  // A fixed PATH keeps the run the same on every machine; any nonzero exit counts as failure.
  auto r = test::runProcess(argv, {"PATH=/usr/bin:/bin"}, "");
  return r.exitCode == 0 ? out : std::string();
}

TEST(VideoFrames, LengthFramesBoxAndRotation) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "the ffmpeg program is not installed";
  TempDir dir;
  struct Case {
    const char* name;
    const char* size;
    double seconds;
    std::vector<std::string> extra;
    long long wantSeconds;
    int wantW, wantH;
  } cases[] = {
      {"long.mp4", "320x240", 12.9, {}, 12, 320, 240},
      {"short.mp4", "320x240", 0.4, {}, 0, 320, 240},
      {"wide.mp4", "1600x400", 1.0, {}, 1, 768, 192},
  };
  for (const auto& c : cases) {
    std::string path = makeVideo(dir, c.name, c.size, c.seconds, c.extra);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.name;
    VideoFrames vf = videoFramesFile(path);
    EXPECT_EQ(vf.seconds, c.wantSeconds) << c.name;
    ASSERT_EQ(vf.frames.size(), 3u) << c.name;
    for (const auto& f : vf.frames) {
      EXPECT_EQ(f.width, c.wantW) << c.name;
      EXPECT_EQ(f.height, c.wantH) << c.name;
    }
  }

  // A rotation tag turns the frames upright the way the ffmpeg program shows them.
  std::string plain = dir.file("halves.png");
  save(halves(320, 240), plain);
  auto run = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"});
    return test::runProcess(argv, {"PATH=/usr/bin:/bin"}, "").exitCode;
  };
  ASSERT_EQ(run({"-loop", "1", "-i", plain, "-t", "1", "-r", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 dir.file("flat.mp4")}),
            0);
  // The stream is copied untouched and only the rotate tag is added, so any turn in the frames
  // comes from reading that tag.
  ASSERT_EQ(run({"-i", dir.file("flat.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", dir.file("turned.mp4")}), 0);
  // reference.png is ffmpeg's own decoding of the first frame, which applies the tag.
  ASSERT_EQ(run({"-i", dir.file("turned.mp4"), "-frames:v", "1", dir.file("reference.png")}), 0);
  auto reference = thumbnailFile(dir.file("reference.png"), 1024);
  ASSERT_TRUE(reference);
  VideoFrames turned = videoFramesFile(dir.file("turned.mp4"));
  ASSERT_EQ(turned.frames.size(), 3u);
  const Image& f = turned.frames[1];
  ASSERT_EQ(f.width, 240);
  ASSERT_EQ(f.height, 320);
  ASSERT_EQ(reference->width, 240);
  // The four points lie near the top, bottom, left and right edges of the 240x320 frame.
  for (auto [x, y] : {std::pair{120, 20}, std::pair{120, 300}, std::pair{20, 160}, std::pair{220, 160}}) {
    EXPECT_EQ(reddish(at(f, x, y)), reddish(at(*reference, x, y))) << x << "," << y;
  }
  // Top and bottom must differ, so the match above cannot come from a frame of one colour.
  EXPECT_NE(reddish(at(f, 120, 20)), reddish(at(f, 120, 300)));

  // The test pattern moves, so frames from different times differ.
  VideoFrames vf = videoFramesFile(dir.file("long.mp4"));
  ASSERT_EQ(vf.frames.size(), 3u);
  EXPECT_NE(vf.frames[0].rgb, vf.frames[1].rgb);
  EXPECT_NE(vf.frames[1].rgb, vf.frames[2].rgb);
}

TEST(VideoFrames, PlaylistsOpenNothingElse) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.mov").c_str(), 0600), 0);
  // Frees a reader that the fix failed to stop, so the test ends either way.
  std::atomic<bool> done{false};
  // After about 3 seconds (30 sleeps of 100 ms) it keeps trying to open the FIFO for writing; with
  // O_NONBLOCK that open only succeeds while a reader is waiting, so it frees such a reader and
  // does nothing otherwise.
  std::thread unblock([&] {
    for (int i = 0; !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i < 30) continue;
      int fd = ::open(dir.file("fifo.mov").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  const std::string fifo = dir.file("fifo.mov");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"hls.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + fifo + "\n#EXT-X-ENDLIST\n"},
      {"hls.m3u8.mp4", "#EXTM3U\n#EXTINF:10,\nfile:" + fifo + "\n"},
      {"concat.mov", "ffconcat version 1.0\nfile fifo.mov\nfile '" + fifo + "'\n"},
  };
  for (const auto& c : cases) {
    lk::test::writeAll(dir.file(c.name), c.text);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(videoFramesFile(dir.file(c.name)).frames.empty()) << c.name;
    // Any attempt to follow an entry would block on the FIFO until the helper thread frees it,
    // which takes longer than 2 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
  // The helper loops until done is set, so it must be set before the join or the join never
  // returns.
  done = true;
  unblock.join();
}

TEST(VideoFrames, BrokenInputsGiveNoFrames) {
  TempDir dir;
  std::string junk(100000, '\0');
  // Filler that varies from byte to byte and is the same on every run.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) >> 3);
  lk::test::writeAll(dir.file("corrupt.mp4"), junk);
  lk::test::writeAll(dir.file("text.mov"), "not a video\n");
  ASSERT_EQ(mkfifo(dir.file("fifo.mov").c_str(), 0600), 0);
  for (const char* name : {"corrupt.mp4", "text.mov", "fifo.mov", "missing.mov"}) {
    EXPECT_TRUE(videoFramesFile(dir.file(name)).frames.empty()) << name;
  }
}

}  // namespace
}  // namespace lk::lkdescribe
