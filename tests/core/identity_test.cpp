/*
 * Runs LoadOrCreateIdentity against scratch folders and checks both the key it returns and what it
 * leaves on disk. A first call creates an Ed25519 key, gives created folders mode 0700 and the
 * file mode 0600, and later calls load the same key without rewriting it. Files that other users
 * can read are refused and left as they are. Broken files are renamed with a broken- suffix and
 * replaced, while temporary files of ended processes are removed. A hook passed as the second
 * argument stands in for another process that writes the file first.
 */
#include "talvocore/core/identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "p2p/key_vectors.h"
#include "p2p/peer_id.h"
#include "support/temp_dir.h"

namespace lk::core {
namespace {

using test::readAll;
using test::TempDir;
using test::writeAll;

// Returns an empty list if the folder cannot be opened. The sort makes comparisons with expected
// vectors independent of readdir order.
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

// lstat reports a symlink's own mode, not its target's. The 07777 mask drops the file-type bits,
// so a plain 0600 file compares equal to 0600u.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// chmod after writing makes the mode exact whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  writeAll(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string identityText(const p2p::PrivateKey& k) {
  return "{\"private_key\":\"" + base64StdEncode(k.marshal()) + "\"}\n";
}

std::string idOf(const p2p::PrivateKey& k) { return p2p::PeerID::fromPublicKey(k.publicKey()).toString(); }

TEST(Identity, CreatesThenLoadsTheSameKey) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b/state";
  auto key = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->type(), p2p::KeyType::Ed25519);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  const std::string path = dir + "/identity.json";
  EXPECT_EQ(modeOf(path), 0600u);
  // Only the final name remains, so the temporary file used while writing has been renamed or
  // removed.
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"identity.json"}) << "no temporary file left";

  const std::string text = readAll(path);
  ASSERT_EQ(text.back(), '\n');
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->size(), 1u);
  const std::string b64 = (*doc)["private_key"].get<std::string>();
  // Fixes the length of the encoded Ed25519 key, so any change to the key's encoding fails here.
  EXPECT_EQ(b64.size(), 92u);
  EXPECT_EQ(text, "{\"private_key\":\"" + b64 + "\"}\n");

  auto again = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(idOf(*again), idOf(*key));
  // Loading leaves the file byte for byte as it was.
  EXPECT_EQ(readAll(path), text);
}

// Only folders the call creates get 0700; an existing 0755 folder keeps its mode.
TEST(Identity, ExistingFolderKeepsItsMode) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(LoadOrCreateIdentity(tmp.path()).ok());
  EXPECT_EQ(modeOf(tmp.path()), 0755u);
}

TEST(Identity, FileOpenToOthersIsRefusedAndKept) {
  // Each mode grants some bit to group or others. The file must stay untouched and no broken copy
  // may appear.
  for (mode_t mode : {0644, 0640, 0602, 0660}) {
    TempDir dir;
    auto k = *p2p::generateEd25519();
    writeFile(dir.file("identity.json"), identityText(k), mode);
    auto r = LoadOrCreateIdentity(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "identity file " + dir.file("identity.json") + " is accessible to other users (expected 0600)");
    EXPECT_EQ(modeOf(dir.file("identity.json")), mode);
    EXPECT_EQ(readAll(dir.file("identity.json")), identityText(k));
    EXPECT_EQ(dirEntries(dir.path()).size(), 1u);
  }
}

// Each entry fails differently: a missing member, truncated JSON, the wrong JSON type, bad base64,
// or key bytes that do not decode.
TEST(Identity, BrokenFilesAreSetAsideAndReplaced) {
  const char* contents[] = {
      "{}",
      "{\"private_key\":",
      "[]",
      "",
      "{\"private_key\":7}",
      "{\"private_key\":\"not base64!\"}",
      "{\"private_key\":\"CAESBA==\"}",  // a truncated key protobuf
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    writeFile(dir.file("identity.json"), content, 0600);
    auto r = LoadOrCreateIdentity(dir.path());
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto names = dirEntries(dir.path());
    // Sorted order puts identity.json first because it is a prefix of the set-aside name.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "identity.json");
    EXPECT_EQ(names[1].rfind("identity.json.broken-", 0), 0u) << names[1];
    EXPECT_EQ(readAll(dir.file(names[1])), content);
    // A second load returns the same key, so the replacement was written for good.
    auto loaded = LoadOrCreateIdentity(dir.path());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(idOf(*loaded), idOf(*r));
  }
}

TEST(Identity, LoadsEveryKeyTypeAndIgnoresOtherMembers) {
  const struct {
    const char* name;
    const char* hex;
    p2p::KeyType type;
  } cases[] = {
      {"rsa", p2p::testdata::kRSAPrivate, p2p::KeyType::RSA},
      {"ecdsa", p2p::testdata::kECDSAPrivate, p2p::KeyType::ECDSA},
      {"secp256k1", p2p::testdata::kSecp256k1Private, p2p::KeyType::Secp256k1},
      {"ed25519", p2p::testdata::kEd25519Private, p2p::KeyType::Ed25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string b64 = base64StdEncode(*hexDecode(c.hex));
    // The member name differs in case and an extra member is present, yet every key type must load
    // with its bytes unchanged.
    writeFile(dir.file("identity.json"), "{\"other\":1,\"Private_Key\":\"" + b64 + "\"}", 0600);
    auto r = LoadOrCreateIdentity(dir.path());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->type(), c.type);
    EXPECT_EQ(r->marshal(), *hexDecode(c.hex));
  }
}

TEST(Identity, UnreadableFileAndFolderErrors) {
  TempDir dir;
  // A directory at the file's name makes reading fail with an error that is not errBrokenIdentity,
  // so nothing is renamed.
  ASSERT_EQ(::mkdir(dir.file("identity.json").c_str(), 0700), 0);  // reading fails
  auto r = LoadOrCreateIdentity(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(errBrokenIdentity()));
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"identity.json"}) << "nothing created or set aside";

  writeAll(dir.file("plain"), "x");
  // The parent path is a regular file, so creating the state folder must fail with that prefix.
  auto nested = LoadOrCreateIdentity(dir.file("plain") + "/state");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message().rfind("create state directory: ", 0), 0u) << nested.error().message();
}

TEST(Identity, StaleTemporaryFileIsReplacedNotReused) {
  TempDir dir;
  // The temporary name ends in this process's pid. A stale 0644 file there must not be reused: the
  // result is 0600 and no temporary is left.
  const std::string tmp = dir.file("identity.json.tmp-" + std::to_string(::getpid()));
  writeFile(tmp, "left over from a crash, readable by all", 0644);
  auto r = LoadOrCreateIdentity(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(modeOf(dir.file("identity.json")), 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"identity.json"});
  EXPECT_TRUE(LoadOrCreateIdentity(dir.path()).ok()) << "the next start loads it";
}

TEST(Identity, TemporaryFilesOfEndedProcessesAreRemoved) {
  TempDir dir;
  // The child is waited for, so its pid belongs to an ended process, while getppid names a live
  // one. Only the dead pid's file is removed.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = "identity.json.tmp-" + std::to_string(child);
  const std::string alive = "identity.json.tmp-" + std::to_string(getppid());
  writeFile(dir.file(dead), "a key that was never used", 0600);
  writeFile(dir.file(alive), "another process at work", 0600);
  ASSERT_TRUE(LoadOrCreateIdentity(dir.path()).ok());
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"identity.json", alive}));
}

TEST(Identity, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere.file("victim");
  writeFile(target, "untouched", 0644);
  const std::string tmp = dir.file("identity.json.tmp-" + std::to_string(::getpid()));
  // The link points into another folder. The target must keep its text, so writing never goes
  // through the link.
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
  auto r = LoadOrCreateIdentity(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(readAll(target), "untouched");
  EXPECT_EQ(modeOf(dir.file("identity.json")) , 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"identity.json"});
}

TEST(Identity, AnotherProcessWinsTheRace) {
  TempDir dir;
  auto winner = *p2p::generateEd25519();
  // The hook writes the identity file before this call installs its own. The call then returns the
  // winner's key and leaves its file as written.
  auto r = LoadOrCreateIdentity(dir.path(), [&](const std::string& path) {
    writeFile(path, identityText(winner), 0600);
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(idOf(*r), idOf(winner));
  EXPECT_EQ(readAll(dir.file("identity.json")), identityText(winner));
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"identity.json"});

  // A broken winner is reported as such, and left in place.
  TempDir dir2;
  // A broken file written by the winner is reported as errBrokenIdentity and, unlike at startup,
  // is not set aside or replaced.
  auto broken = LoadOrCreateIdentity(dir2.path(), [&](const std::string& path) { writeFile(path, "{", 0600); });
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Is(errBrokenIdentity()));
  EXPECT_EQ(broken.error().message().rfind("broken identity file: decode identity: ", 0), 0u)
      << broken.error().message();
  EXPECT_EQ(readAll(dir2.file("identity.json")), "{");
}

}  // namespace
}  // namespace lk::core
