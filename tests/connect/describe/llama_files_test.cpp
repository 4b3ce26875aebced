// Model files of the llama engine: the model in use, the resumable and
// verified download against a local file server, unpacking and the switch.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "connect/describe/download.h"
#include "connect/describe/fixture.h"
#include "support/descriptors.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

// The file server's content (tests/fixtures/fakefiles_main.cpp).
char fileByte(std::uint64_t i) { return static_cast<char>((i * 7 + (i >> 11)) & 0xFF); }
// Builds the first n bytes the file server hands out, one fileByte per index; each byte depends
// only on its index, so content(size) for a smaller size is a prefix of content(kSize).
std::string content(std::uint64_t n) {
  std::string s;
  for (std::uint64_t i = 0; i < n; ++i) s.push_back(fileByte(i));
  return s;
}
// Hex SHA-256 of b through OpenSSL's one-shot EVP_Digest, which sets len to 32; the result has 64
// hex characters, the form a llamaFile's sha field takes.
std::string sha(std::string_view b) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// 3 MiB plus 123 bytes, 3145851 in all; the cut cases stop at 1500000 and 2000000 bytes, well
// inside it.
constexpr std::int64_t kSize = 3 * 1024 * 1024 + 123;

// Runs the fakefiles helper for each test, learns its port from the JSON line it prints first, and
// keeps the expected file content in data.
class FilesTest : public AiTest {
 protected:
  void SetUp() override {
    AiTest::SetUp();
    served = dir.file("served");
    ::mkdir(served.c_str(), 0700);
    // start returns an error on failure, hence ASSERT_FALSE; FAKEFILES_DIR points the server at
    // the served folder, where the install test writes pkg.zip and fetches it under /f/disk/.
    ASSERT_FALSE(server.start({test::helperPath("fakefiles")}, {.env = {"FAKEFILES_DIR=" + served}}));
    auto line = server.readLine();
    ASSERT_TRUE(line.ok());
    base = "http://127.0.0.1:" + std::to_string(json::parse(*line)->at("port").get<int>());
    data = content(kSize);
  }
  // The URL path /f/<mode>/<size>/m.gguf tells the server how to behave and how many bytes to
  // send; the hash is computed here from content(size), so a download that receives exactly those
  // bytes verifies.
  llamaFile file(const std::string& mode, std::int64_t size = kSize) {
    return {"m.gguf", base + "/f/" + mode + "/" + std::to_string(size) + "/m.gguf", sha(content(size)), size, false};
  }
  // Fetches the server's request log and drops the lines for /log requests themselves, so two
  // snapshots taken around a call differ only by the requests that call made; each kept line keeps
  // its newline.
  std::string requestLog() {
    http::HttpRequest r;
    r.url = base + "/log";
    auto res = http::httpDo(r, {});
    std::string out, body = res ? res->body : "";
    for (std::size_t p = 0; p < body.size();) {
      auto q = body.find('\n', p);
      std::string line = body.substr(p, q - p + 1);
      if (!hasPrefix(line, "/log ")) out += line;
      p = q + 1;
    }
    return out;
  }
  // The download's destination; while in progress it writes target() plus ".part", which the cases
  // below prepare and inspect.
  std::string target() { return dir.file("m.gguf"); }

  test::Subprocess server;
  std::string served, base, data;
};

// Each case runs one download: partBefore is a part file written first, err the expected message
// prefix, partAfter the part size left afterwards. For example "cut" gets a server that stops
// after 2000000 bytes: the call fails with a message starting "GET" and keeps a 2000000-byte part
// to resume from.
TEST_F(FilesTest, DownloadCases) {
  struct Case {
    const char* name;
    std::string mode;
    std::int64_t partBefore;  // -1: none
    std::string err;          // "" for success
    std::int64_t partAfter;   // -1: none
    const char* rangeSent;    // the Range header the server saw, "" for none
  } cases[] = {
      {"fresh", "range", -1, "", -1, ""},
      {"resume", "range", 1000000, "", -1, "bytes=1000000-"},
      {"redirect keeps range", "redirect", 5000, "", -1, "bytes=5000-"},
      {"range ignored", "norange", 777, "", -1, "bytes=777-"},
      {"part too long", "range", kSize + 10, "", -1, ""},
      {"416", "416", 10, "HTTP 416", 10, "bytes=10-"},
      {"500", "500", -1, "HTTP 500", -1, ""},
      {"cut", "cut2000000", -1, "GET", 2000000, ""},
      {"trickle", "trickle", -1, "GET", 1, ""},
  };
  // Both the target and its part are removed first, so nothing from one case carries into the
  // next.
  for (const auto& c : cases) {
    ::unlink(target().c_str());
    ::unlink((target() + ".part").c_str());
    if (c.partBefore >= 0) {
      // Above kSize the part is the whole file plus 10 'z' bytes, longer than the file can be;
      // case "part too long" expects it thrown away, with no Range sent and the right content in
      // the end.
      std::string part = c.partBefore <= kSize ? data.substr(0, c.partBefore) : data + std::string(10, 'z');
      test::writeAll(target() + ".part", part);
    }
    std::string before = requestLog();
    std::vector<std::int64_t> reports;
    // Every progress value lands in reports; on success the last one must equal kSize.
    Error e = llamaDownload(file(c.mode), [&](std::int64_t have) { reports.push_back(have); }, target());
    if (c.err.empty()) {
      ASSERT_FALSE(e) << c.name << ": " << e.message();
      EXPECT_EQ(test::readAll(target()), data) << c.name;
      EXPECT_FALSE(reports.empty()) << c.name;
      EXPECT_EQ(reports.back(), kSize) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_TRUE(hasPrefix(e.message(), c.err)) << c.name << ": " << e.message();
    }
    struct stat st;
    // partAfter of -1 means no part file may remain after the call, whether it succeeded or
    // failed.
    if (c.partAfter < 0) {
      EXPECT_NE(::stat((target() + ".part").c_str(), &st), 0) << c.name;
    } else {
      ASSERT_EQ(::stat((target() + ".part").c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_size, c.partAfter) << c.name;
      // A part the download made itself must be readable and writable by the owner only.
      if (c.partBefore < 0) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    // The server logs each request as its path, a space and the Range header it got, so the text
    // after the first space of the call's first request is that header, empty when none was sent.
    std::string seen = requestLog().substr(before.size());
    std::string first = seen.substr(0, seen.find('\n'));
    EXPECT_EQ(first.substr(first.find(' ') + 1), c.rangeSent) << c.name << ": " << seen;
  }
  // The cut download resumes where it stopped.
  ::unlink((target() + ".part").c_str());
  // With a cut after 1500000 bytes the first call fails; the second must pick up from the part the
  // first left and finish with the full content.
  ASSERT_TRUE(llamaDownload(file("cut1500000"), {}, target()));
  ASSERT_FALSE(llamaDownload(file("cut1500000"), {}, target()));
  EXPECT_EQ(test::readAll(target()), data);
}

// A process out of descriptors: the download fails with the system's word
// and nothing is thrown; once descriptors are free it works.
TEST_F(FilesTest, NoDescriptorLeftIsAnErrorNotAThrow) {
  // got collects every byte onData receives across all attempts, so the final comparison also
  // shows that the failed attempts delivered nothing.
  std::string got;
  auto onStatus = [](int) { return Error(); };
  auto onData = [&](std::string_view d) {
    got.append(d);
    return Error();
  };
  // With 0 to 3 descriptors still free, each attempt must fail cleanly, whichever step of the
  // connection runs out first.
  for (int spare : {0, 1, 2, 3}) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    Error e;
    {
      // Takes descriptors until only spare are left; leaving the block frees them again before the
      // error is checked.
      test::NoDescriptorsLeft full(spare);
      ASSERT_TRUE(full.exhausted());
      EXPECT_NO_THROW(e = httpStream(file("range").url, {}, {}, onStatus, onData));
    }
    ASSERT_TRUE(e);
    // "Too many open files" is the system's text for running out of descriptors, and the error
    // must carry it.
    EXPECT_NE(e.message().find("Too many open files"), std::string::npos) << e.message();
  }
  // Once descriptors are free the same stream works and delivers the whole file.
  EXPECT_FALSE(httpStream(file("range").url, {}, {}, onStatus, onData));
  EXPECT_EQ(got, data);
}

TEST_F(FilesTest, VerificationAndRefusals) {
  // A part of full length with the right hash: verified, no request.
  test::writeAll(target() + ".part", data);
  // A complete part with the pinned hash is verified in place, so the request log must stay as it
  // was.
  std::string before = requestLog();
  ASSERT_FALSE(llamaDownload(file("range"), {}, target()));
  EXPECT_EQ(requestLog(), before);
  // A wrong hash deletes the part; the next attempt starts from 0.
  llamaFile bad = file("range");
  // With the pinned hash replaced, the part from the previous step fails verification, and the
  // test expects it deleted with this message.
  bad.sha = std::string(64, '0');
  Error e = llamaDownload(bad, {}, target());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "檔案驗證不符，已刪除，下次重新下載");
  struct stat st;
  EXPECT_NE(::stat((target() + ".part").c_str(), &st), 0);
  // Without a known hash nothing is fetched.
  llamaFile unknown = file("range");
  // An empty hash means nothing could be verified, so the download must refuse before sending any
  // request.
  unknown.sha = "";
  before = requestLog();
  e = llamaDownload(unknown, {}, dir.file("u.gguf"));
  ASSERT_TRUE(e);
  EXPECT_EQ(requestLog(), before);
  // A redirect to plain HTTP on another server is not followed: the request's
  // headers would go along.
  test::Subprocess other;
  // A second file server on its own port, started without a served folder; the "away" mode on the
  // first server redirects to it.
  ASSERT_FALSE(other.start({test::helperPath("fakefiles")}));
  auto line = other.readLine();
  ASSERT_TRUE(line.ok());
  const int otherPort = json::parse(*line)->at("port").get<int>();
  e = llamaDownload(file("away" + std::to_string(otherPort)), {}, dir.file("a.gguf"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("refused"), std::string::npos) << e.message();
}

// Entries ending in '/' become directory entries. Other bodies are copied into a malloc'd buffer
// because zip_source_buffer with its last argument 1 takes ownership and frees it; the extra byte
// keeps malloc from being asked for 0.
void addZip(zip_t* z, const std::string& name, const std::string& body) {
  if (hasSuffix(name, "/")) {
    zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    return;
  }
  char* copy = static_cast<char*>(std::malloc(body.size() + 1));
  std::memcpy(copy, body.data(), body.size());
  zip_source_t* s = zip_source_buffer(z, copy, body.size(), 1);
  zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
}

// Writes a new archive at path, truncating any old one, and returns its bytes so callers can hash
// or size it.
std::string makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [n, b] : entries) addZip(z, n, b);
  zip_close(z);
  return test::readAll(path);
}

// The archive mixes nested files, two entries with the same base name, a directory entry and names
// with "..", so the test checks that only base names decide where files land.
TEST_F(FilesTest, UnzipFlatByBaseName) {
  makeZip(dir.file("p.zip"), {{"build/bin/llama-server", "exe"},
                              {"build/lib/libx.so", "one"},
                              {"other/libx.so", "two"},
                              {"docs/", ""},
                              {"../../escape", "no"},
                              {"a/..", "no"}});
  std::string bin = dir.file("bin");
  ASSERT_FALSE(llamaUnzip(dir.file("p.zip"), bin));
  EXPECT_EQ(test::readAll(bin + "/llama-server"), "exe");
  // Both libx.so entries flatten to the same name, and the later one's content "two" is what
  // remains.
  EXPECT_EQ(test::readAll(bin + "/libx.so"), "two");  // the later entry wins
  EXPECT_EQ(test::readAll(bin + "/escape"), "no");    // only its base name counts
  struct stat st;
  EXPECT_NE(::stat(dir.file("escape").c_str(), &st), 0);
  ASSERT_EQ(::stat((bin + "/llama-server").c_str(), &st), 0);
  // Unpacked files get owner-only read, write and execute, so llama-server can be run.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted where a file goes is not followed.
  ::unlink((bin + "/libx.so").c_str());
  // A link to a missing victim file sits where libx.so will be written; unpacking must fail and
  // must not create the victim through the link.
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), (bin + "/libx.so").c_str()), 0);
  EXPECT_TRUE(llamaUnzip(dir.file("p.zip"), bin));
  EXPECT_NE(::stat(dir.file("victim").c_str(), &st), 0);
}

// No memory size is known here, since the fixture resets it, so the default is 4b and asking for
// 8b is refused; 9b is not a known id at all.
TEST_F(FilesTest, ModelChoiceAndPreference) {
  EXPECT_EQ(llamaModel().id, "4b");
  EXPECT_EQ(llamaSetPref("8b").message(), "badAction");
  EXPECT_EQ(llamaSetPref("9b").message(), "badAction");
  ASSERT_FALSE(llamaSetPref("4b"));
  EXPECT_EQ(test::readAll(llamaPrefPath()), "4b");
  test::writeAll(llamaPrefPath(), "8b\n");
  // The pref file says 8b, but while memory is unknown the choice stays 4b; the environment
  // variable overrides that.
  EXPECT_EQ(llamaModel().id, "4b");  // memory unknown
  env.set("LARKSPAN_LLAMA_MODEL", "8b");
  EXPECT_EQ(llamaModel().id, "8b");
  env.unset("LARKSPAN_LLAMA_MODEL");
  // 16106127360 bytes is 15 GiB; with that much memory the 8b preference from the file is taken.
  setTotalMemory(16106127360);
  EXPECT_EQ(llamaModel().id, "8b");
  // An unknown id needs 0 bytes; for 4b the need is the sum of the file sizes written out term by
  // term.
  EXPECT_EQ(llamaNeed("x"), 0);
  EXPECT_EQ(llamaNeed("4b"), 0 + 2497281664 + 453974304);
  // Without a pinned hash the install refuses before any download.
  Error e = llamaInstall({});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("SHA-256"), std::string::npos) << e.message();
}

// A catalogue of a zipped server package and two models, each a main file and a multimodal file
// served in range mode, drives a full install followed by a switch to the larger model.
TEST_F(FilesTest, InstallDownloadsUnpacksAndSwitches) {
  std::string zipBytes = makeZip(served + "/pkg.zip", {{"pkg/llama-server", "#!/bin/sh\n"}, {"pkg/lib.so", "l"}});
  auto f = [&](const std::string& name, std::int64_t size) {
    return llamaFile{name, base + "/f/range/" + std::to_string(size) + "/" + name, sha(content(size)), size, false};
  };
  LlamaCatalogue c;
  c.server = {"pkg.zip", base + "/f/disk/0/pkg.zip", sha(zipBytes), static_cast<std::int64_t>(zipBytes.size()), true};
  c.models = {{"4b", "Qwen3-VL-4B", f("small.gguf", 300000), f("small-mm.gguf", 1000)},
              {"8b", "Qwen3-VL-8B", f("big.gguf", 500000), f("big-mm.gguf", 2000)}};
  setLlamaCatalogue(c);
  // What 4b still needs: the package plus 300000 and 1000 bytes for its two files.
  const std::int64_t total = static_cast<std::int64_t>(zipBytes.size()) + 301000;
  EXPECT_EQ(llamaTotal(), total);
  EXPECT_FALSE(llamaReady());
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  ASSERT_FALSE(llamaInstall([&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); }));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
  // Progress reports for the whole install never go back and end at (total, total).
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  EXPECT_TRUE(llamaReady());
  EXPECT_EQ(llamaTotal(), 0);
  // Each finished file leaves a ".ok" marker holding its hash; afterwards llamaTotal is 0, since
  // nothing is left to fetch.
  EXPECT_EQ(test::readAll(llamaDir() + "/small.gguf.ok"), sha(content(300000)));
  EXPECT_EQ(test::readAll(llamaDir() + "/bin/llama-server"), "#!/bin/sh\n");
  struct stat st;
  EXPECT_NE(::stat((llamaDir() + "/pkg.zip").c_str(), &st), 0);  // the archive is gone, its marker stays
  EXPECT_EQ(::stat((llamaDir() + "/pkg.zip.ok").c_str(), &st), 0);
  std::string log = logText();
  EXPECT_NE(log.find("AI 描述：pkg.zip 下載好了"), std::string::npos);
  EXPECT_NE(log.find("AI 描述：small-mm.gguf 下載好了"), std::string::npos);

  // The switch: the new model comes first, then the old one's files go.
  setTotalMemory(16106127360);
  // With 15 GiB known, 8b is now accepted; only its two files, 500000 plus 2000 bytes, remain, the
  // package being installed already.
  ASSERT_FALSE(llamaSetPref("8b"));
  EXPECT_FALSE(llamaReady());
  EXPECT_EQ(llamaTotal(), 502000);
  // A stale part of the old model, which the switch must remove along with the old file and its
  // marker.
  test::writeAll(llamaDir() + "/small.gguf.part", "stale");
  ASSERT_FALSE(llamaInstall({}));
  EXPECT_TRUE(llamaReady());
  EXPECT_NE(::stat((llamaDir() + "/small.gguf").c_str(), &st), 0);
  EXPECT_NE(::stat((llamaDir() + "/small.gguf.ok").c_str(), &st), 0);
  EXPECT_NE(::stat((llamaDir() + "/small.gguf.part").c_str(), &st), 0);
  EXPECT_NE(logText().find("AI 描述：換成 Qwen3-VL-8B，刪掉舊的 small.gguf"), std::string::npos);
}

}  // namespace
}  // namespace lk::connect
