// The app's log: line format, repeated lines folded into a count, the size
// cap with one previous file, and callers on many threads.
#include "connect/common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "connect/common/log_repeats.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using test::readAll;
using test::TempDir;

// The messages of the file's lines, each line's stamp checked and cut off.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex stamp(R"(\d\d-\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unfinished last line";
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    EXPECT_TRUE(line.size() >= 15 && std::regex_match(line.substr(0, 15), stamp)) << line.substr(0, 60);
    out.push_back(line.size() >= 15 ? line.substr(15) : line);
    at = end + 1;
  }
  return out;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The descriptor flags of this process's open descriptor for `path`, or -1.
int openFlagsOf(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == path) {
      return ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    }
  }
  return -1;
}

TEST(LogRepeats, FoldsRunsWithinTheWindow) {
  struct Case {
    const char* message;  // nullptr: flush
    long long now;
    LogRepeats::Step want;
  } cases[] = {
      {"a", 0, {0, 0, true}},
      {"a", 1, {}},
      {"a", 2, {}},
      {"b", 3, {2, 2, true}},
      {"b", 3, {}},
      {"a", 4, {1, 3, true}},
      {"a", 63, {}},
      {"a", 64, {1, 63, true}},  // the window passed: count and line again
      {"a", 64, {}},
      {"a", 10, {1, 64, true}},  // clock set back
      {"A", 10, {0, 0, true}},
      {nullptr, 11, {0, 0, false}},
      {"A", 11, {}},
      {nullptr, 12, {1, 11, false}},
      {nullptr, 12, {0, 11, false}},
  };
  LogRepeats r;
  int i = 0;
  for (const auto& c : cases) {
    auto got = c.message ? r.take(c.message, c.now) : r.flush();
    EXPECT_EQ(got.held, c.want.held) << "step " << i;
    if (got.held > 0) {
      EXPECT_EQ(got.heldAt, c.want.heldAt) << "step " << i;
    }
    EXPECT_EQ(got.write, c.want.write) << "step " << i;
    ++i;
  }
}

TEST(Log, FloodOfOneLineIsCountedThenSummarisedBeforeTheNextLine) {
  TempDir dir;
  std::string path = dir.file("connect.log");
  ASSERT_TRUE(logOpen(path));
  for (int i = 0; i < 10000; ++i) logLine("手機掃 QR：密碼不對或過期");
  EXPECT_LT(readAll(path).size(), 100u);
  logLine("結束");
  logLine("結束");
  logClose();
  EXPECT_EQ(messages(readAll(path)), (std::vector<std::string>{"手機掃 QR：密碼不對或過期", repeatSummary(9999), "結束",
                                                               repeatSummary(1)}));

  // A reopened log starts afresh: the same text is written again.
  ASSERT_TRUE(logOpen(path));
  logLine("結束");
  logClose();
  EXPECT_EQ(messages(readAll(path)).back(), "結束");
}

TEST(Log, DifferentLinesAreAllWrittenInOrder) {
  TempDir dir;
  std::string path = dir.file("connect.log");
  ASSERT_TRUE(logOpen(path));
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    want.push_back(i % 2 ? "a" : "b");
    logLine(want.back());
  }
  logLine("one\nline");  // escaped, so still one line
  logClose();
  auto got = messages(readAll(path));
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  EXPECT_EQ(got.back().find('\n'), std::string::npos);
}

TEST(Log, RotatesAtTheCapKeepingOnePreviousFile) {
  TempDir dir;
  std::string path = dir.file("connect.log");
  ASSERT_TRUE(logOpen(path));
  // Numbered 4 KiB lines, two and a half caps' worth: two rotations.
  const std::string pad(4096, 'x');
  const int total = static_cast<int>(kLogCapBytes * 5 / 2 / 4096);
  for (int i = 0; i < total; ++i) logLine(std::to_string(i) + " " + pad);
  int flags = openFlagsOf(path);
  logClose();

  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"connect.log", "connect.log.1"}));
  EXPECT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  for (const std::string& f : {path, path + ".1"}) {
    struct stat st = statOf(f);
    EXPECT_LE(st.st_size, kLogCapBytes) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_GT(statOf(path + ".1").st_size, kLogCapBytes - 5000);  // filled up to the cap
  // Nothing lost at the last rotation: the numbers run on from one file into
  // the other, up to the last line logged.
  auto older = messages(readAll(path + ".1"));
  auto newer = messages(readAll(path));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(std::stoi(older.back()) + 1, std::stoi(newer.front()));
  EXPECT_EQ(std::stoi(newer.back()), total - 1);
  EXPECT_EQ(std::stoi(older.front()) + older.size() + newer.size(), static_cast<std::size_t>(total));
}

TEST(Log, ALogLeftAtTheCapIsRotatedWhenOpened) {
  TempDir dir;
  std::string path = dir.file("connect.log");
  std::string big(kLogCapBytes + 1000, 'x');
  test::writeAll(path, big);
  test::writeAll(path + ".1", "older\n");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(logOpen(path));
  EXPECT_EQ(statOf(path).st_size, 0);
  EXPECT_EQ(statOf(path + ".1").st_size, static_cast<off_t>(big.size()));
  logLine("小幫手 啟動");
  logClose();
  auto lines = messages(readAll(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "小幫手 啟動");
  EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
  EXPECT_EQ(filesIn(dir.path()).size(), 2u);

  // Below the cap it is kept and appended to.
  ASSERT_TRUE(logOpen(path));
  logLine("again");
  logClose();
  EXPECT_EQ(messages(readAll(path)).size(), 2u);
}

TEST(Log, ThreadsNeverTearLinesAndCountEveryRepeat) {
  TempDir dir;
  std::string path = dir.file("connect.log");
  ASSERT_TRUE(logOpen(path));
  // Enough 1 KiB lines to rotate once while the threads write.
  constexpr int kThreads = 8, kLines = 800, kSameEvery = 4;
  const std::string pad(1000, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logLine("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad);
        if (i % kSameEvery == 0) logLine("same");
      }
    });
  }
  for (auto& th : threads) th.join();
  logClose();

  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"connect.log", "connect.log.1"}));
  auto lines = messages(readAll(path + ".1"));
  auto newer = messages(readAll(path));
  lines.insert(lines.end(), newer.begin(), newer.end());
  std::map<int, int> next;  // thread -> next line number it must have written
  long long same = 0;
  const std::string summaryHead = repeatSummary(0).substr(0, repeatSummary(0).find('0'));
  for (const auto& m : lines) {
    if (m == "same") {
      ++same;
    } else if (m.rfind(summaryHead, 0) == 0) {
      same += std::stoll(m.substr(summaryHead.size()));
    } else {
      int t = -1, i = -1;
      char rest[8] = {};
      ASSERT_EQ(std::sscanf(m.c_str(), "t%d %d %7s", &t, &i, rest), 3) << m.substr(0, 40);
      ASSERT_EQ(m.size(), m.find(' ', m.find(' ') + 1) + 1 + pad.size()) << m.substr(0, 40);
      EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_EQ(same, kThreads * kLines / kSameEvery);
}

}  // namespace
}  // namespace lk::connect
