/*
 * Tests the peer store kept in peers.json in a given directory. OpenPeerStore keeps valid records,
 * ignores the rest, and renames a file it cannot parse aside. Add and Delete rewrite the whole
 * file, mode 0600, through a temporary file and a final rename. Memory changes only after a save
 * succeeds, so a failed save leaves Get and List as they were, and a concurrent List sees only
 * saved states. Lookups use the exact peer ID text, and List is sorted by it.
 */
#include "talvocore/core/peer_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "p2p/peer_id.h"
#include "support/temp_dir.h"

namespace lk::core {
namespace {

using test::readAll;
using test::TempDir;
using test::writeAll;

const std::string P = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string R = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

std::string quic(const std::string& ip, const std::string& id = P) { return "/ip4/" + ip + "/udp/4001/quic-v1/p2p/" + id; }
std::string recordJSON(int version, const std::string& id, const std::string& addr) {
  return "{\"version\":" + std::to_string(version) + ",\"peer_id\":\"" + id + "\",\"addrs\":[\"" + addr + "\"]}";
}

// Sorted names without "." and ".."; empty when the directory cannot be opened.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(PeerStore, FileLayoutMatchesGolden) {
  TempDir dir;
  auto store = OpenPeerStore(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE((*store)->List().empty());
  EXPECT_FALSE(exists(dir.file("peers.json"))) << "nothing is written before the first Add";

  // Added in the opposite order of the file, addresses unsorted.
  std::string circuit = "/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + R + "/p2p-circuit/p2p/" + P;
  // Added as P then R, yet the golden file holds R first with sorted addresses, so the written
  // order comes from sorting, not from insertion.
  ASSERT_FALSE((*store)->Add({1, P, {circuit, quic("192.0.2.2"), quic("192.0.2.1")}}));
  ASSERT_FALSE((*store)->Add({1, R, {"/dns4/r&d.test/udp/4001/quic-v1/p2p/" + R}}));
  // LK_SOURCE_DIR locates the checked-in golden file.
  EXPECT_EQ(readAll(dir.file("peers.json")), readAll(std::string(LK_SOURCE_DIR) + "/tests/core/golden/peers.json"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("peers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file reads back into the same store.
  auto again = OpenPeerStore(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->List(), (*store)->List());

  ASSERT_FALSE((*store)->Delete(P));
  ASSERT_FALSE((*store)->Delete(R));
  // Removing the last peer writes "[]\n" rather than deleting the file.
  EXPECT_EQ(readAll(dir.file("peers.json")), "[]\n");
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"peers.json"}) << "no temporary file left";
}

TEST(PeerStore, UnparsableFilesAreSetAside) {
  // Each text fails as a whole: empty, an object, truncated, a number element, a wrong type, two
  // values, and a bad literal. A null element alone is only dropped, as the next test shows.
  const char* contents[] = {"", "{}", "[{\"version\":1", "[1]", "[{\"version\":\"1\"}]", "[] []", "nul"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    writeAll(dir.file("peers.json"), content);
    auto store = OpenPeerStore(dir.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_TRUE((*store)->List().empty());
    auto names = dirEntries(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("peers.json.broken-", 0), 0u) << names[0];
    // 18 is the length of "peers.json.broken-"; the rest must be all digits.
    std::string secs = names[0].substr(18);
    EXPECT_FALSE(secs.empty());
    EXPECT_TRUE(std::all_of(secs.begin(), secs.end(), ::isdigit)) << secs;
    // The file is moved unchanged, not rewritten.
    EXPECT_EQ(readAll(dir.file(names[0])), content);
  }
}

TEST(PeerStore, OpenRemovesCopiesOfUnfinishedWrites) {
  TempDir dir;
  // The name with digits is removed while .peers-keep.tmp stays, so open does not remove every
  // .peers-*.tmp.
  writeAll(dir.file(".peers-90210.tmp"), "[]");
  writeAll(dir.file(".peers-keep.tmp"), "[]");
  auto store = OpenPeerStore(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{".peers-keep.tmp"});
}

TEST(PeerStore, OpenKeepsValidRecordsAndLeavesTheFile) {
  TempDir dir;
  // Four entries: a valid P, a version 2 R, P again with odd-case member names and an unknown
  // "note", and null. In the file, unlike in a pairing code, the odd names and extra member are
  // accepted.
  const std::string text = "[" + recordJSON(1, P, quic("192.0.2.1")) + "," + recordJSON(2, R, quic("192.0.2.5", R)) +
                           ",{\"Version\":1,\"PEER_ID\":\"" + P + "\",\"addrs\":[\"" + quic("192.0.2.3") +
                           "\"],\"note\":true}, null]";
  writeAll(dir.file("peers.json"), text);
  auto store = OpenPeerStore(dir.path());
  ASSERT_TRUE(store.ok());
  auto list = (*store)->List();
  ASSERT_EQ(list.size(), 1u) << "version 2 and the null entry are dropped";
  EXPECT_EQ(list[0].Addrs, std::vector<std::string>{quic("192.0.2.3")}) << "the later duplicate wins";
  EXPECT_EQ(readAll(dir.file("peers.json")), text) << "not rewritten on open";
  EXPECT_FALSE((*store)->Get(R).second);

  TempDir empty;
  // A null file is an empty store and is neither set aside nor rewritten.
  writeAll(empty.file("peers.json"), "null");
  auto nullStore = OpenPeerStore(empty.path());
  ASSERT_TRUE(nullStore.ok());
  EXPECT_TRUE((*nullStore)->List().empty());
  EXPECT_TRUE(exists(empty.file("peers.json")));
}

// A record whose peer ID does not parse is dropped like any invalid one, even
// when its addresses carry a good ID; the rest of the file is kept.
TEST(PeerStore, OpenDropsRecordsWhosePeerIDDoesNotParse) {
  const std::vector<std::pair<const char*, std::string>> malformed = {
      {"outside the base58 alphabet", P.substr(0, 10) + "0" + P.substr(11)},
      {"cut short", P.substr(0, P.size() - 4)},
      {"leading space", " " + P},
      {"a CID that is no peer ID", "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"},
      {"empty", ""},
  };
  for (const auto& [name, id] : malformed) {
    SCOPED_TRACE(name);
    TempDir dir;
    writeAll(dir.file("peers.json"),
             "[" + recordJSON(1, id, quic("192.0.2.1")) + "," + recordJSON(1, R, quic("192.0.2.5", R)) + "]");
    auto store = OpenPeerStore(dir.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto list = (*store)->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].PeerID, R);
    // The malformed text is not found either.
    EXPECT_FALSE((*store)->Get(id).second);
  }
}

TEST(PeerStore, UnreadableFileStopsOpen) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("peers.json").c_str(), 0700), 0);  // reading a folder fails
  auto store = OpenPeerStore(dir.path());
  EXPECT_FALSE(store.ok());
  EXPECT_TRUE(exists(dir.file("peers.json")));
  // A read error fails the open instead of setting the file aside.
  EXPECT_EQ(dirEntries(dir.path()).size(), 1u) << "nothing set aside";
}

TEST(PeerStore, AddGetListDelete) {
  TempDir dir;
  auto store = *OpenPeerStore(dir.path());
  // Add validates first, so the error is the validator's message.
  EXPECT_EQ(store->Add({5, R, {quic("192.0.2.9", R)}}).message(), "unsupported pairing version 5");
  ASSERT_FALSE(store->Add({1, R, {quic("192.0.2.9", R)}}));
  ASSERT_FALSE(store->Add({1, P, {quic("192.0.2.1")}}));
  // A second Add for the same ID replaces the addresses rather than merging them.
  ASSERT_FALSE(store->Add({1, P, {quic("192.0.2.2")}}));  // replaces
  auto [rec, ok] = store->Get(P);
  ASSERT_TRUE(ok);
  EXPECT_EQ(rec.Addrs, std::vector<std::string>{quic("192.0.2.2")});
  EXPECT_EQ(store->Get(R).first.Version, 1);
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].PeerID, R);  // "12D3KooWB..." sorts before "12D3KooWD..."
  EXPECT_EQ(list[1].PeerID, P);

  // Lookups are by exact text.
  EXPECT_FALSE(store->Get(p2p::PeerID::decode(P)->toCID()).second);

  auto bad = store->Add({1, P, {"/ip4/192.0.2.1/tcp/1/p2p/" + P}});
  EXPECT_EQ(bad.message(), "only QUIC v1 or relay circuit addresses supported: /ip4/192.0.2.1/tcp/1/p2p/" + P);
  // A refused Add leaves the stored record untouched.
  EXPECT_EQ(store->Get(P).first.Addrs, std::vector<std::string>{quic("192.0.2.2")});

  const std::string before = readAll(dir.file("peers.json"));
  // Deleting an unknown ID fails without touching the file.
  EXPECT_EQ(store->Delete("12D3KooWnotstored").message(), "peer not paired");
  EXPECT_EQ(readAll(dir.file("peers.json")), before);
  ASSERT_FALSE(store->Delete(P));
  EXPECT_FALSE(store->Get(P).second);
}

TEST(PeerStore, FailedSaveChangesNothing) {
  TempDir dir;
  auto store = *OpenPeerStore(dir.path());
  ASSERT_FALSE(store->Add({1, P, {quic("192.0.2.1")}}));

  // Make the final rename fail: a non-empty folder now sits where the file was.
  ASSERT_EQ(::rename(dir.file("peers.json").c_str(), dir.file("saved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("peers.json").c_str(), 0700), 0);
  writeAll(dir.file("peers.json/keep"), "x");

  // A true result means an error: the save fails, and each change below is undone in memory.
  EXPECT_TRUE(store->Add({1, P, {quic("192.0.2.7")}}));
  EXPECT_EQ(store->Get(P).first.Addrs, std::vector<std::string>{quic("192.0.2.1")}) << "previous record kept";
  EXPECT_TRUE(store->Add({1, R, {quic("192.0.2.8", R)}}));
  EXPECT_FALSE(store->Get(R).second) << "new record not kept";
  EXPECT_TRUE(store->Delete(P));
  EXPECT_TRUE(store->Get(P).second) << "deleted record restored";
  // The temporary file is removed after the failed rename.
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"peers.json", "saved"})) << "no temporary file left";

  // Without write permission (meaningless for root, who may write anyway).
  if (::geteuid() != 0) {
    TempDir ro;
    auto s2 = *OpenPeerStore(ro.path());
    // With 0500 the directory cannot take the temporary file.
    ASSERT_EQ(::chmod(ro.path().c_str(), 0500), 0);
    EXPECT_TRUE(s2->Add({1, P, {quic("192.0.2.1")}}));
    EXPECT_FALSE(s2->Get(P).second);
    ::chmod(ro.path().c_str(), 0700);
    // Nothing was created in the read-only directory.
    EXPECT_TRUE(dirEntries(ro.path()).empty());
  }
}

// Each Add stores exactly one address, so a reader finding any other count would be seeing a state
// that was never saved.
TEST(PeerStore, ConcurrentReadersSeeOnlySavedStates) {
  TempDir dir;
  auto store = *OpenPeerStore(dir.path());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& r : store->List()) ASSERT_EQ(r.Addrs.size(), 1u);
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(store->Add({1, P, {quic("192.0.2." + std::to_string(i + 1))}}));
  done = true;
  reader.join();
  // The last of the 20 Adds wins: 192.0.2.20.
  EXPECT_EQ(store->Get(P).first.Addrs, std::vector<std::string>{quic("192.0.2.20")});
}

}  // namespace
}  // namespace lk::core
