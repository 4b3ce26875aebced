// Description state, done files, notes and the mains-power test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "connect/common/log_repeats.h"
#include "connect/describe/fixture.h"

namespace lk::connect {
namespace {

TEST_F(AiTest, UnknownServerReadsAsIdle) {
  aiStat s = aiGet("never-seen");
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.Left, 0);
  EXPECT_FALSE(s.Known);
  EXPECT_EQ(s.Redo, -1);
  EXPECT_EQ(json::encode(toJSON(s)), R"({"state":"idle","done":0,"left":0,"known":false,"redo":-1})");
  aiSet("srv", [](aiStat& st) { st.State = "running"; });
  EXPECT_EQ(aiGet("srv").Redo, -1);
  EXPECT_EQ(aiGet("srv").State, "running");
}

TEST_F(AiTest, DoneFileNameContentAndRepair) {
  EXPECT_EQ(aiDoneFile(dir.path(), "abc"), dir.file("aidone-ba7816bf8f01.json"));
  // An array is not a done map: loaded as empty, replaced by an object.
  test::writeAll(aiDoneFile(dir.path(), "abc"), "[1,2]");
  DoneMap* m = aiDoneLoad(dir.path(), "abc");
  {
    std::lock_guard lk(aiMu());
    EXPECT_TRUE(m->empty());
    (*m)["Photos/b.jpg"] = 20;
    (*m)["Photos/a.jpg"] = 10;
  }
  aiDoneSave(dir.path(), "abc");
  EXPECT_EQ(test::readAll(aiDoneFile(dir.path(), "abc")), R"({"Photos/a.jpg":10,"Photos/b.jpg":20})");
  struct stat st;
  ASSERT_EQ(::stat(aiDoneFile(dir.path(), "abc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh process reads it back.
  aiDoneResetForTests();
  m = aiDoneLoad(dir.path(), "abc");
  std::lock_guard lk(aiMu());
  EXPECT_EQ(m->at("Photos/a.jpg"), 10);
}

TEST_F(AiTest, DoneFileEntriesAsRead) {
  struct {
    const char* text;
    DoneMap want;
  } cases[] = {
      // Only numbers count, in whole seconds; nested values are passed over.
      {R"({"a":1,"b":2.9,"c":"x","d":{"e":5},"f":[6],"g":null,"h":true,"\u00e9":3,"i":-4})",
       {{"a", 1}, {"b", 2}, {"\xc3\xa9", 3}, {"i", -4}}},
      {R"({"a":1,"a":2})", {{"a", 2}}},
      {R"({"big":18446744073709551615,"huge":1e300,"ok":7})", {{"ok", 7}}},
      {R"( {} )", {}},
      // Not an object, or not valid JSON: no entries.
      {R"([{"a":1}])", {}},
      {R"("a")", {}},
      {R"({"a":1)", {}},
      {R"({"a":1} {"b":2})", {}},
      // A number beyond every range stops the reader part-way: not the members before it either.
      {R"({"a":1,"b":1e400})", {}},
      // Bytes that are not UTF-8 read as U+FFFD, as in every other JSON the app reads.
      {"{\"a\xff\":1}", {{"a\xef\xbf\xbd", 1}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    aiDoneResetForTests();
    test::writeAll(aiDoneFile(dir.path(), "abc"), c.text);
    DoneMap* m = aiDoneLoad(dir.path(), "abc");
    std::lock_guard lk(aiMu());
    EXPECT_EQ(*m, c.want) << c.text;
  }
}

TEST_F(AiTest, NotesAreLoggedOncePerChange) {
  server rec;
  rec.ID = "s1";
  rec.Name = "Home";
  for (const char* n : {"A", "A", "B", "A"}) aiNote(n, rec);
  std::string log = logText();
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("AI 描述：Home A"), 2u);
  EXPECT_EQ(count("AI 描述：Home B"), 1u);
  // Cleared, the same note is logged again; being the line just written, it
  // shows as a repeat count, written when the log closes.
  aiNoteClear("s1");
  aiNote("A", rec);
  logClose();
  log = logText();
  EXPECT_EQ(count("AI 描述：Home A"), 2u);
  EXPECT_EQ(log.substr(log.size() - repeatSummary(1).size() - 1), repeatSummary(1) + "\n") << log;
}

TEST_F(AiTest, MainsPowerFromPowerSupplies) {
  auto supply = [&](const std::string& root, const std::string& name, const std::string& type,
                    const std::string& key, const std::string& value) {
    std::string d = root + "/" + name;
    ::mkdir(root.c_str(), 0700);
    ::mkdir(d.c_str(), 0700);
    test::writeAll(d + "/type", type + "\n");
    test::writeAll(d + "/" + key, value + "\n");
  };
  std::string a = dir.file("a");  // battery discharging, mains offline
  supply(a, "BAT0", "Battery", "status", "Discharging");
  supply(a, "AC", "Mains", "online", "0");
  std::string b = dir.file("b");  // discharging but mains online
  supply(b, "BAT0", "Battery", "status", "Discharging");
  supply(b, "AC", "Mains", "online", "1");
  std::string c = dir.file("c");  // charging
  supply(c, "BAT0", "Battery", "status", "Charging");
  std::string e = dir.file("e");  // a desktop without supplies
  ::mkdir(e.c_str(), 0700);
  EXPECT_FALSE(onACFrom(a));
  EXPECT_TRUE(onACFrom(b));
  EXPECT_TRUE(onACFrom(c));
  EXPECT_TRUE(onACFrom(e));
  EXPECT_TRUE(onACFrom(dir.file("missing")));  // unreadable counts as mains
}

}  // namespace
}  // namespace lk::connect
