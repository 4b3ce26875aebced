// The folder scan and its helpers on real trees made by the test, plus a
// file-system double for what root cannot make (unreadable entries, cloud
// placeholders).
#include "connect/backup/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

void touch(const std::string& path, std::int64_t size = 1, std::int64_t mtime = 1000) {
  (void)mkdirAll(dirName(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: 20 GiB costs nothing
  ::close(fd);
  timespec ts[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::map<std::string, std::int64_t> byP(const ScanResult& r) {
  std::map<std::string, std::int64_t> m;
  for (const auto& it : r.items) m[it.P] = it.S;
  return m;
}

TEST(BackupScan, RulesOnARealTree) {
  test::TempDir t;
  std::string a = t.path() + "/Photos";
  touch(a + "/keep.jpg", 5, 300);
  touch(a + "/sub/deep/x.txt", 2, 100);
  touch(a + "/.hidden", 1);
  touch(a + "/.dotdir/in.jpg", 1);
  touch(a + "/node_modules/m.js", 1);
  touch(a + "/Caches/c", 1);
  touch(a + "/Lib.photoslibrary/p.jpg", 1);
  touch(a + "/Tool.app/bin", 1);
  for (const char* clutter : {"a.TMP", "b.Partial", "c.crdownload", "~$doc.docx", "desktop.ini", "Thumbs.db"})
    touch(a + "/" + clutter, 1);
  for (const char* kept : {"DESKTOP.INI", "thumbs.db"}) touch(a + "/" + kept, 1, 200);
  touch(a + "/big-exact", kMaxBackupFile, 50);
  touch(a + "/big-over", kMaxBackupFile + 1, 50);
  touch(a + "/empty", 0, 60);
  ASSERT_EQ(::symlink((a + "/keep.jpg").c_str(), (a + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((a + "/sub").c_str(), (a + "/linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((a + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("loop", (a + "/loop").c_str()), 0);

  // The same kinds of folders chosen directly are scanned.
  std::string app = t.path() + "/Chosen.app";
  touch(app + "/inside", 3, 10);

  ScanResult r = bkScan({a, app});
  auto m = byP(r);
  std::map<std::string, std::int64_t> want = {
      {"Photos/keep.jpg", 5},  {"Photos/sub/deep/x.txt", 2}, {"Photos/DESKTOP.INI", 1},
      {"Photos/thumbs.db", 1}, {"Photos/big-exact", kMaxBackupFile}, {"Photos/empty", 0},
      {"Chosen.app/inside", 3}};
  EXPECT_EQ(m, want);
  EXPECT_EQ(r.skipped, 1);  // the file above 20 GiB
  // Newest first.
  for (std::size_t i = 1; i < r.items.size(); ++i) EXPECT_GE(r.items[i - 1].M, r.items[i].M);
  EXPECT_EQ(r.items.front().P, "Photos/keep.jpg");
  EXPECT_EQ(r.items.front().full, a + "/keep.jpg");

  // A chosen folder that is itself a link, or gone, yields nothing.
  ASSERT_EQ(::symlink(a.c_str(), (t.path() + "/alias").c_str()), 0);
  EXPECT_TRUE(bkScan({t.path() + "/alias", t.path() + "/gone"}).items.empty());
}

TEST(BackupScan, FolderLabelsAreUnique) {
  const std::string nfd = "Cafe\xcc\x81", nfcName = "Caf\xc3\xa9";  // e + combining acute; e-acute
  struct {
    std::vector<std::string> folders;
    std::vector<std::string> labels;
  } cases[] = {
      {{"/a/Photos", "/b/Photos", "/c/Photos"}, {"Photos", "Photos-2", "Photos-3"}},
      // A folder's own name is a numbered label of another: the later one moves on.
      {{"/a/Photos-2", "/b/Photos", "/c/Photos"}, {"Photos-2", "Photos", "Photos-3"}},
      {{"/b/Photos", "/c/Photos", "/a/Photos-2"}, {"Photos", "Photos-2", "Photos-2-2"}},
      // Labels that were unique stay, even when the next number would be theirs.
      {{"/a/Photos-2", "/b/Photos", "/c/Photos", "/d/Photos-3"}, {"Photos-2", "Photos", "Photos-4", "Photos-3"}},
      {{"/a/Photos", "/b/Photos", "/c/Photos-2/", "/d/Photos-2"}, {"Photos", "Photos-2", "Photos-2-3", "Photos-2-2"}},
      // Names are counted composed, and clash composed.
      {{"/a/" + nfd, "/b/" + nfcName}, {nfcName, nfcName + "-2"}},
      {{"/a/" + nfcName + "-2", "/b/" + nfd, "/c/" + nfcName}, {nfcName + "-2", nfcName, nfcName + "-3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(folderLabels(c.folders), c.labels) << c.folders.back();
}

TEST(BackupScan, LabelsAndUnicodeNames) {
  test::TempDir t;
  // Three folders named Photos; the second one's label moves up when the first goes.
  for (const char* d : {"/a/Photos", "/b/Photos", "/c/Photos"}) touch(t.path() + d + "/1.jpg");
  std::vector<std::string> three = {t.path() + "/a/Photos", t.path() + "/b/Photos", t.path() + "/c/Photos"};
  auto m = byP(bkScan(three));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m.count("Photos-2/1.jpg"));
  EXPECT_EQ(byP(bkScan({three[1]})).count("Photos/1.jpg"), 1u);

  // A folder named Photos-2 and a second Photos: each file keeps a path of its own.
  touch(t.path() + "/a/Photos-2/x.jpg", 1, 10);
  touch(t.path() + "/c/Photos/x.jpg", 2, 20);
  auto mixed = bkScan({t.path() + "/a/Photos-2", three[1], three[2]});
  std::map<std::string, std::string> fullByP;
  for (const auto& it : mixed.items) fullByP[it.P] = it.full;
  EXPECT_EQ(fullByP, (std::map<std::string, std::string>{{"Photos-2/x.jpg", t.path() + "/a/Photos-2/x.jpg"},
                                                          {"Photos/1.jpg", three[1] + "/1.jpg"},
                                                          {"Photos-3/1.jpg", three[2] + "/1.jpg"},
                                                          {"Photos-3/x.jpg", three[2] + "/x.jpg"}}));
  EXPECT_EQ(mixed.skipped, 0);

  // Decomposed names (label and path) come out composed.
  std::string nfd = "Cafe\xcc\x81";  // e + combining acute
  touch(t.path() + "/" + nfd + "/" + nfd + ".jpg");
  auto u = bkScan({t.path() + "/" + nfd});
  ASSERT_EQ(u.items.size(), 1u);
  EXPECT_EQ(u.items[0].P, "Caf\xc3\xa9/Caf\xc3\xa9.jpg");

  // Two names that compose alike, and a name that is not UTF-8, are left out and counted.
  std::string d = t.path() + "/clash";
  touch(d + "/Caf\xc3\xa9.txt");
  touch(d + "/" + nfd + ".txt");
  touch(d + "/bad\xff.txt");
  touch(d + "/fine.txt");
  auto c = bkScan({d});
  EXPECT_EQ(byP(c), (std::map<std::string, std::int64_t>{{"clash/fine.txt", 1}}));
  EXPECT_EQ(c.skipped, 3);
}

// A file system where chosen entries cannot be read or are cloud placeholders.
class DoubleFs : public FsMeta {
 public:
  Result<std::vector<FsEntry>> list(const std::string& dir) override {
    if (dir == "/r/locked") return Error::New("permission denied");
    if (dir == "/twice") {  // a listing that names one file twice
      return std::vector<FsEntry>{{"a.jpg", FsStat::Kind::File, {}}, {"b.jpg", FsStat::Kind::File, {}},
                                  {"a.jpg", FsStat::Kind::File, {}}};
    }
    if (dir == "/r") {
      return std::vector<FsEntry>{{"cloud.jpg", FsStat::Kind::File, {}}, {"gone.jpg", FsStat::Kind::File, {}},
                                  {"locked", FsStat::Kind::Dir, {}},     {"ok.jpg", FsStat::Kind::File, {}}};
    }
    return Error::New("no such folder");
  }
  Result<FsStat> lstat(const std::string& path) override {
    if (path == "/r" || path == "/twice") return FsStat{FsStat::Kind::Dir, 0, 0, 0};
    if (path == "/r/gone.jpg") return Error::New("permission denied");
    if (path == "/r/cloud.jpg") return FsStat{FsStat::Kind::File, 10, 5, kCloudOnlyFlag};
    return FsStat{FsStat::Kind::File, 7, 9, 0};
  }
};

TEST(BackupScan, UnreadableEntriesAndPlaceholders) {
  DoubleFs fs;
  ScanResult r = bkScan({"/r"}, fs);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].P, "r/ok.jpg");
  EXPECT_EQ(r.skipped, 2);  // the placeholder and the file whose metadata failed; the locked folder is not counted
  // Two items with one path, whatever made them, are both left out and counted.
  ScanResult twice = bkScan({"/twice"}, fs);
  ASSERT_EQ(twice.items.size(), 1u);
  EXPECT_EQ(twice.items[0].P, "twice/b.jpg");
  EXPECT_EQ(twice.skipped, 2);
  EXPECT_FALSE(cloudOnly(0));
  EXPECT_TRUE(cloudOnly(kCloudOnlyFlag | 1));
}

TEST(BackupScan, Helpers) {
  struct {
    std::int64_t n;
    const char* text;
  } sizes[] = {{0, "0 KB"},          {1023, "0 KB"},         {1048575, "1023 KB"},
               {1048576, "1.0 MB"},  {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"},
               {1610612736, "1.5 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(fmtSize(c.n), c.text) << c.n;

  struct {
    const char* name;
    bool clutter;
  } names[] = {{"x.TMP", true},       {"x.Partial", true},     {"x.temp", true},   {"y.icloud", true},
               {"~$x", true},         {"desktop.ini", true},   {"Thumbs.db", true}, {"DESKTOP.INI", false},
               {"thumbs.db", false},  {"x.tmpl", false},       {"a~$b", false},    {"photo.jpg", false}};
  for (const auto& c : names) EXPECT_EQ(bkSkipFile(c.name), c.clutter) << c.name;

  test::TempDir t;
  std::string f = t.file("f");
  touch(f, 10, 500);
  EXPECT_TRUE(sameFile(10, 500, f));
  EXPECT_FALSE(sameFile(10, 501, f));
  EXPECT_FALSE(sameFile(11, 500, f));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  EXPECT_FALSE(sameFile(10, 500, f));
  ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
  EXPECT_FALSE(sameFile(10, 500, f));
}

}  // namespace
}  // namespace lk::connect
