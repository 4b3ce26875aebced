/*
 * Checks the saved window frame: its text form of four numbers, whether it fits wholly on one
 * monitor, and the file it is kept in, with that file's permissions and its refusal of bad
 * contents.
 */
#include "shell/window_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace lk::shell {
namespace {

TEST(WindowFrame, SavedForm) {
  struct Case {
    const char* text;
    std::optional<Rect> frame;
  };
  // The text must be exactly four integers separated by single spaces, with positive width and
  // height and coordinates in range; a missing, extra, doubled, non-numeric or oversized field
  // yields nullopt.
  const Case cases[] = {
      {"30 40 600 640\n", Rect{30, 40, 600, 640}},
      {"-1920 0 520 700", Rect{-1920, 0, 520, 700}},  // a monitor left of the primary one
      {"30 40 600", std::nullopt},
      {"30 40 600 640 1", std::nullopt},
      {"30  40 600 640", std::nullopt},
      {"30 40 0 640", std::nullopt},
      {"30 40 600 -5", std::nullopt},
      {"30 40 600 99999999999", std::nullopt},  // beyond int
      {"200000 40 600 640", std::nullopt},
      {"x 40 600 640", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFrame(c.text), c.frame) << c.text;
  Rect f{-5, 12, 700, 480};
  EXPECT_EQ(parseFrame(formatFrame(f)), f);
}

TEST(WindowFrame, FitsOnlyWhollyOnOneMonitor) {
  // Two monitors side by side, the second starting at x 1920; a frame fits only when it lies
  // inside one of them.
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    Rect frame;
    bool fits;
  };
  const Case cases[] = {
      {{100, 100, 520, 700}, true},
      {{0, 0, 1920, 1080}, true},       // the whole monitor
      {{2000, 100, 520, 700}, true},    // on the second monitor
      {{1800, 100, 520, 700}, false},   // across both
      {{3000, 100, 520, 700}, false},   // off the right edge
      {{-10, 100, 520, 700}, false},    // off the left edge
      {{100, 500, 520, 700}, false},    // below the bottom
      {{0, 0, 1921, 1080}, false},      // wider than the monitor
  };
  for (const Case& c : cases)
    EXPECT_EQ(frameFits(c.frame, two), c.fits) << formatFrame(c.frame);
  // With no monitors known, no frame fits.
  EXPECT_FALSE(frameFits({0, 0, 520, 700}, {}));
}

TEST(WindowFrame, FileRoundTripAndBadFiles) {
  test::TempDir tmp;
  std::string file = frameFile(tmp.path() + "/config");
  EXPECT_EQ(file, tmp.path() + "/config/LarkspanConnect/window-frame");
  EXPECT_EQ(loadFrame(file), std::nullopt);  // never saved
  // saveFrame returns an error, so false means the save worked.
  ASSERT_FALSE(saveFrame(file, {30, 40, 600, 640}));
  EXPECT_EQ(loadFrame(file), (Rect{30, 40, 600, 640}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The frame file is readable and writable by its owner only, and its directory is open to the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dirName(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Writing the file directly shows loadFrame answering nullopt for unparseable or oversized
  // contents.
  ASSERT_FALSE(writeFileAtomic(file, "garbage"));
  EXPECT_EQ(loadFrame(file), std::nullopt);
  ASSERT_FALSE(writeFileAtomic(file, std::string(4096, '1')));  // too large to be a frame
  EXPECT_EQ(loadFrame(file), std::nullopt);
}

}  // namespace
}  // namespace lk::shell
