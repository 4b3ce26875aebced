// The server list and its file.
#include "connect/common/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "connect/common/computer_name.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using test::readAll;
using test::TempDir;
using test::writeAll;

// Builds a minimal record: ID as given, Name as "n-" plus the ID (rec("a") gives "n-a") and Base
// defaulting to a LAN URL; every other field stays default so each test sets only what it checks.
server rec(std::string id, std::string base = "http://10.0.0.2:8080/") {
  server s;
  s.ID = std::move(id);
  s.Name = "n-" + s.ID;
  s.Base = std::move(base);
  return s;
}

TEST(ServersFile, NeverHeldWritesNullButAnEmptiedListWritesArray) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  ServerList list(path);
  list.load();
  // update saves even though no ID matches, so the file now exists; a list that never held a
  // record writes the JSON literal null.
  list.update("nobody", [](server&) {});
  EXPECT_EQ(readAll(path), "null");

  list.add(rec("a"));
  list.remove("a");
  // After an add and a remove the list is empty rather than never filled, and it saves as [].
  EXPECT_EQ(readAll(path), "[]");

  // Both read back as an empty list.
  for (const char* text : {"null", "[]"}) {
    writeAll(path, text);
    ServerList again(path);
    again.load();
    EXPECT_TRUE(again.list().empty()) << text;
  }
}

TEST(ServersFile, LayoutOmitsEmptyMembersAndKeepsCarriedFlags) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  ServerList list(path);
  list.load();
  server plain = rec("a");
  server paired = rec("b");
  paired.Code = "CODE";
  paired.Peer = "PEER";
  bkConf bk;
  bk.Key = "k<&>";
  bk.Folders = {"/home/u/Pictures"};
  bk.AIOff = true;
  bk.AIFill = true;
  bk.Paused = true;
  bk.LastN = 7;
  paired.Bk = bk;
  list.add(plain);
  list.add(paired);

  // Expected layout: one extra space of indent per level, members in a fixed order, no trailing
  // newline, and the plain record carries no code, peer or bk member because those are empty.
  EXPECT_EQ(readAll(path),
            "[\n"
            " {\n"
            "  \"id\": \"a\",\n"
            "  \"name\": \"n-a\",\n"
            "  \"base\": \"http://10.0.0.2:8080/\"\n"
            " },\n"
            " {\n"
            "  \"id\": \"b\",\n"
            "  \"name\": \"n-b\",\n"
            "  \"base\": \"http://10.0.0.2:8080/\",\n"
            "  \"code\": \"CODE\",\n"
            "  \"peer\": \"PEER\",\n"
            "  \"bk\": {\n"
            "   \"key\": \"k\\u003c\\u0026\\u003e\",\n"
            "   \"folders\": [\n"
            "    \"/home/u/Pictures\"\n"
            "   ],\n"
            "   \"aiOff\": true,\n"
            "   \"aiFill\": true,\n"
            "   \"paused\": true,\n"
            "   \"lastN\": 7\n"
            "  }\n"
            " }\n"
            "]");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Carried-only flags survive a reload and a later save.
  ServerList again(path);
  again.load();
  // This update saves again, so the flags checked next must have survived both the reload and the
  // resave.
  again.update("b", [](server& s) { s.Bk->Auto = true; });
  auto b = again.find("b");
  ASSERT_TRUE(b && b->Bk);
  EXPECT_TRUE(b->Bk->AIOff && b->Bk->AIFill && b->Bk->Paused && b->Bk->Auto);
  // list() keeps insertion order, and comparing whole records covers every field read back from
  // the file.
  EXPECT_EQ(again.list(), (std::vector<server>{plain, *b}));
}

TEST(ServersFile, RejoinReplacesRecordMovesItLastAndDropsBackup) {
  TempDir dir;
  ServerList list(dir.file("servers.json"));
  list.load();
  server a = rec("a");
  a.Bk = bkConf{};
  a.Bk->Key = "secret";
  list.add(a);
  list.add(rec("b"));
  server again = rec("a", "http://10.0.0.9/");
  again.Code = "NEW";
  // A second add with an ID already held replaces the old record instead of adding another.
  list.add(again);

  auto all = list.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "b");
  EXPECT_EQ(all[1], again);
  // The new record had no backup settings, so the old key is gone with the old record.
  EXPECT_FALSE(all[1].Bk);
}

TEST(ServersFile, CopiesAreIndependentOfTheList) {
  ServerList list;  // memory only
  server a = rec("a");
  a.Bk = bkConf{};
  list.add(a);
  // The result of find is held apart from the list, so the update below leaves its key empty.
  auto copy = list.find("a");
  list.update("a", [](server& s) { s.Bk->Key = "changed"; });
  EXPECT_EQ(copy->Bk->Key, "");
  EXPECT_EQ(list.find("a")->Bk->Key, "changed");
  EXPECT_FALSE(list.find("zz"));
}

TEST(ServersFile, UpdateOfUnknownIdStillSavesAndRunsHook) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  ServerList list(path);
  list.load();
  list.add(rec("a"));
  // Removing the file makes the record's reappearance in it proof that the update wrote it.
  std::filesystem::remove(path);
  int hooked = 0;
  // The hook adds the saved list's size, one record per save, so a total of 1 means exactly one
  // save.
  list.setSaveHook([&](const std::vector<server>& l) { hooked += static_cast<int>(l.size()); });
  list.update("zz", [](server&) { FAIL() << "no record matches"; });
  EXPECT_EQ(hooked, 1);
  EXPECT_NE(readAll(path).find("\"id\": \"a\""), std::string::npos);
}

TEST(ServersFile, BrokenFileIsSetAsideNotEmptied) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  const std::string broken = "[{\"id\": \"a\", \"name\": ";
  writeAll(path, broken);
  ServerList list(path);
  // A file that does not parse is renamed to a name starting servers.json.broken- and the list
  // starts empty.
  list.load();
  EXPECT_TRUE(list.list().empty());

  std::vector<std::string> aside;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("servers.json.broken-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readAll(aside[0]), broken);

  // A record of the wrong shape counts as broken too.
  writeAll(path, "[{\"id\": 5}]");
  ServerList typed(path);
  typed.load();
  EXPECT_TRUE(typed.list().empty());
  // The set-aside leaves nothing at the original path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServersFile, BrokenFileThatCannotBeSetAsideStaysUntouched) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  const std::string broken = "[{\"id\": \"a\", \"name\": ";
  writeAll(path, broken);
  FakeClock clock;
  // The set-aside name ends in the clock's wall time in whole seconds; the fake clock makes it
  // predictable.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  // The set-aside name is taken by a folder.
  std::filesystem::create_directory(path + ".broken-" + std::to_string(secs));
  ServerList list(path, clock);
  list.load();
  // With the broken file unmovable the list is not writable, so the add and update below change
  // memory only and the file keeps its broken text.
  EXPECT_FALSE(list.writable());
  list.add(rec("b"));  // a join
  list.update("b", [](server& s) { s.Name = "x"; });
  EXPECT_EQ(readAll(path), broken);
  EXPECT_EQ(list.list().size(), 1u);
}

TEST(ServersFile, LoadRemovesCopiesOfUnfinishedWrites) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  writeAll(path, "[]");
  // A temp name with a numeric middle part is taken as left by an unfinished save and deleted on
  // load; the one with "x" is left alone.
  writeAll(dir.file(".servers.json-48213.tmp"), "[{\"id\": \"old\"}]");
  writeAll(dir.file(".servers.json-x.tmp"), "not ours");
  ServerList list(path);
  list.load();
  EXPECT_FALSE(std::filesystem::exists(dir.file(".servers.json-48213.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.file(".servers.json-x.tmp")));
  EXPECT_EQ(readAll(path), "[]");
}

TEST(ServersFile, UnreadableFileIsNeverOverwritten) {
  TempDir dir;
  // A folder in the file's place cannot be read as a file (works as root too).
  const std::string path = dir.file("servers.json");
  // Unlike a permission change, a folder cannot be read as a file even by root.
  std::filesystem::create_directory(path);
  ServerList list(path);
  list.load();
  EXPECT_FALSE(list.writable());
  list.add(rec("a"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(list.list().size(), 1u);  // the in-memory list still works
}

TEST(ServersFile, MembersMatchWithoutRegardToCase) {
  // Member names match whatever their case (ID, BASE, KEY), and an unknown member such as "other"
  // is ignored.
  auto l = decodeServers(R"([{"ID":"x","Name":"N","BASE":"b","bk":{"KEY":"k","CellOK":true},"other":1}])");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].ID, "x");
  EXPECT_EQ((*l)[0].Base, "b");
  ASSERT_TRUE((*l)[0].Bk);
  EXPECT_EQ((*l)[0].Bk->Key, "k");
  EXPECT_TRUE((*l)[0].Bk->CellOK);
  // A top-level object instead of an array fails to decode.
  EXPECT_FALSE(decodeServers("{}"));
}

TEST(ComputerName, HostSuffixes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"box.lan.local", "box"},         {"box.local.lan", "box.local"}, {"box.local", "box"},
      {"box.lan", "box"},               {"box", "box"},                 {"", ""},
      {"box.local.local", "box.local"},
  };
  // The cases fit stripping one trailing .local and then one trailing .lan: box.lan.local loses
  // both, box.local.lan loses only .lan, box.local.local keeps one .local.
  for (const auto& c : cases) EXPECT_EQ(stripHostSuffixes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lk::connect
