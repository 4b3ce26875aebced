#pragma once
// A backup test bench: a server list on a temporary "servers.json", the log
// in a temporary "connect.log", the fake home server, the desktop doubles
// (waits recorded and skipped, metered network and keep-awake switched by the
// test, Trash into a folder of the test), and the backup loop and the backup
// page built on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "connect/backup/api.h"
#include "connect/backup/run.h"
#include "connect/backup/state.h"
#include "connect/common/log.h"
#include "connect/common/servers.h"
#include "connect/link/homecall.h"
#include "support/eventually.h"
#include "support/fakehome.h"
#include "support/temp_dir.h"

namespace lk::connect {

// Records every wait in whole seconds and returns after a short real pause
// (so that pollers do not spin), or at once when ctx ends.
class RecordingClock : public Clock {
 public:
  MonoTime now() const override { return realClock().now(); }
  WallTime wallNow() const override { return realClock().wallNow(); }
  bool sleep(const Context* ctx, Duration d) override {
    record(d);
    return realClock().sleep(ctx, std::chrono::milliseconds(5));
  }
  void record(Duration d) {
    std::lock_guard lk(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  std::vector<std::int64_t> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> waits_;
};

class BackupBench : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.started()) << home.started().message();
    bkResetForTests();
    logOpen(tmp.file("connect.log"));
    servers.setPath(tmp.file("servers.json"));
    servers.load();
    files = tmp.path() + "/files";
    ASSERT_FALSE(mkdirAll(files));
  }
  void TearDown() override {
    loop_.reset();
    page_.reset();
    bkResetForTests();
    logClose();
  }

  // A server record at the fake's address, linked with a key the fake knows.
  void addLinked(std::vector<std::string> folders, bool autoOn = false, const std::string& key = "k1") {
    home.bk({{"keys", {key}}});
    server s;
    s.ID = "fakehome";
    s.Name = "Fake Home";
    s.Base = home.base();
    bkConf b;
    b.Key = key;
    b.Folders = std::move(folders);
    b.Auto = autoOn;
    s.Bk = b;
    servers.add(s);
  }

  // Writes a file of n bytes (a pattern that differs per offset) with the given time.
  std::string makeFile(const std::string& rel, std::size_t n, std::int64_t mtime = 1700000000) {
    std::string path = files + "/" + rel;
    (void)mkdirAll(dirName(path));
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + rel.size()) & 0xff);
    test::writeAll(path, data);
    setTime(path, mtime);
    return path;
  }
  static void setTime(const std::string& path, std::int64_t t) {
    timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  std::string log() { return test::readAll(tmp.file("connect.log")); }
  // Waits (real time) until pred holds; false after the limit.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return lk::test::eventually(pred, limit);
  }
  std::vector<std::int64_t> waits() { return clock.waits(); }

  bool metered() {
    ++meteredAsks;
    std::lock_guard lk(mu);
    return meteredRule ? meteredRule() : isMetered.load();
  }
  std::function<void()> keepAwake() {
    ++awakeHolds;
    return [this] { ++awakeReleases; };
  }
  // The collaborators of the bench's loop.
  BackupDeps loopDeps() {
    BackupDeps d;
    d.servers = &servers;
    d.keyBase = [](const server& rec) { return keyBase(rec); };
    d.metered = [this] { return metered(); };
    d.keepAwake = [this] { return keepAwake(); };
    d.clock = &clock;
    d.wake = &wake;
    return d;
  }
  BackupLoop& loop() {
    if (!loop_) loop_ = std::make_unique<BackupLoop>(loopDeps());
    return *loop_;
  }
  // The collaborators of the bench's backup page: the stored address, the
  // recorded browser, a fixed computer name, the test's folder as home and
  // its Trash, and the waits of pageClock.
  BackupPageDeps pageDeps() {
    BackupPageDeps d;
    d.servers = &servers;
    d.srvBase = [](const server& rec) { return srvBase(rec); };
    d.keyBase = [](const server& rec) { return keyBase(rec); };
    d.openBrowser = [this](const std::string& url) {
      std::lock_guard lk(mu);
      opened.push_back(url);
    };
    d.showPanel = [](const std::string&) {};
    d.pickFolder = [this] {
      std::lock_guard lk(mu);
      return picked;
    };
    d.trash = [this](const std::string& path) -> Error {
      std::string to = tmp.file("trash-" + baseName(path));
      if (::rename(path.c_str(), to.c_str()) != 0) return Error::New("trash");
      return {};
    };
    d.homeDir = [this] { return tmp.path(); };
    d.computerName = [] { return std::string("Anna's Mac"); };
    d.kick = [] { bkKick(); };
    d.clock = pageClock;
    return d;
  }
  BackupPage& page() {
    if (!page_) page_ = std::make_unique<BackupPage>(pageDeps());
    return *page_;
  }

  test::FakeHome home;
  test::TempDir tmp;
  ServerList servers;
  std::string files;
  RecordingClock clock;
  WakeSignal wake;
  std::unique_ptr<BackupLoop> loop_;
  Clock* pageClock = &clock;  // set before page() is first used
  std::unique_ptr<BackupPage> page_;
  std::mutex mu;
  std::vector<std::string> opened;
  std::string picked;  // the folder panel's answer (under mu); "" cancels
  std::atomic<bool> isMetered{false};
  std::function<bool()> meteredRule;  // under mu; replaces isMetered when set
  std::atomic<int> meteredAsks{0}, awakeHolds{0}, awakeReleases{0};
};

}  // namespace lk::connect
