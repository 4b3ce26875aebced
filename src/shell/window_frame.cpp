/*
 * Stores the window frame as one text line in a small file and reads it back under strict checks.
 * formatFrame writes the line that parseFrame accepts when the frame is within the limits.
 * loadFrame reads at most kMaxFileBytes and parses them; saveFrame makes the folder, then writes
 * the file atomically. frameFits then decides whether a loaded frame is still usable on the
 * current monitors.
 */
#include "shell/window_frame.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/files.h"

namespace lk::shell {

namespace {

constexpr int kLimit = 100000;
constexpr std::size_t kMaxFileBytes = 256;

// One decimal integer followed by a blank (or the end for the last one).
bool takeInt(std::string_view& s, int& out) {
  // from_chars takes a leading minus but no plus sign or blanks, and reports an out-of-range value
  // as an error, so "2147483648" fails rather than wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

}  // namespace

std::string formatFrame(const Rect& f) {
  return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
         std::to_string(f.height) + "\n";
}

std::optional<Rect> parseFrame(std::string_view s) {
  // Only one trailing newline is dropped: "1 2 3 4\n\n" leaves "\n" after the fourth number and
  // fails the final empty check.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  Rect f;
  int* fields[] = {&f.x, &f.y, &f.width, &f.height};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // Exactly one space must separate the numbers; with "1  2 3 4" the second takeInt meets a
      // space and fails.
      if (s.empty() || s.front() != ' ') return std::nullopt;
      s.remove_prefix(1);
    }
    if (!takeInt(s, *fields[i])) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  if (std::abs(f.x) > kLimit || std::abs(f.y) > kLimit) return std::nullopt;
  if (f.width <= 0 || f.height <= 0 || f.width > kLimit || f.height > kLimit) return std::nullopt;
  return f;
}

bool frameFits(const Rect& f, const std::vector<Rect>& monitors) {
  for (const Rect& m : monitors) {
    // Sums are widened to 64 bits so that x + width cannot overflow. The frame must lie inside a
    // single monitor: 100 100 800 600 fits 0 0 1920 1080 because 900 ≤ 1920 and 700 ≤ 1080, but a
    // frame spanning two monitors fits neither.
    if (f.x >= m.x && f.y >= m.y && int64_t{f.x} + f.width <= int64_t{m.x} + m.width &&
        int64_t{f.y} + f.height <= int64_t{m.y} + m.height)
      return true;
  }
  return false;
}

std::string frameFile(const std::string& configDir) {
  return joinPath(joinPath(configDir, "LarkspanConnect"), "window-frame");
}

std::optional<Rect> loadFrame(const std::string& file) {
  (void)removeStaleTemps(file);  // copies from writes that never finished
  auto text = readFile(file, kMaxFileBytes);
  if (!text) return std::nullopt;
  return parseFrame(*text);
}

Error saveFrame(const std::string& file, const Rect& frame) {
  if (Error e = mkdirAll(dirName(file), 0700)) return e;
  return writeFileAtomic(file, formatFrame(frame));
}

}  // namespace lk::shell
