/*
 * Picks the description engine from the environment and answers whether it can run here. The llama
 * engine counts as available at once. For the describer program, aiAvail runs it with "--status"
 * under aiMu and caches the answer for aiTiming().availCache. The reasons the program reports are
 * mapped to page words by statusReason. aiBy, aiModelLabel and aiStart switch on the same
 * variable, read at each call.
 */
#include "connect/describe/engine.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "connect/describe/child.h"
#include "connect/describe/describer.h"
#include "connect/describe/llama_files.h"
#include "connect/describe/llama_proc.h"
#include "connect/describe/state.h"
#include "connect/describe/timing.h"

namespace lk::connect {
namespace {

struct AvailCache {
  bool ok = false;
  std::string why;
  bool checked = false;
  MonoTime lastCheck{};
};
AvailCache& availCache() {
  // The cache is allocated once and never freed, so it stays usable during static destruction.
  static auto* c = new AvailCache;
  return *c;
}

// The executable as the system reports it when first asked: the kernel's
// link already names an absolute path with links resolved.
const std::string& ownExecutable() {
  // The path is worked out on the first call only; later calls return the same string.
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<std::size_t>(n));
    char real[PATH_MAX];
    // When realpath fails, the link's own text is kept.
    if (::realpath(p.c_str(), real)) p = real;
    return p;
  }();
  return path;
}

}  // namespace

std::string aiEngine() {
  const char* v = std::getenv("LARKSPAN_AI_ENGINE");
  return v ? v : "";
}

std::string fileExt(std::string_view path) {
  // Only the last segment is searched: "/a/b.tar.GZ" gives ".gz", and "/a.b/c" gives "".
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return asciiLower(last.substr(dot));
}

bool isPhotoExt(const std::string& ext) {
  static const std::set<std::string> exts = {".jpg", ".jpeg", ".heic", ".heif", ".png", ".webp",
                                             ".tif", ".tiff", ".gif",  ".bmp",  ".dng", ".cr2",
                                             ".cr3", ".nef",  ".arw",  ".raf",  ".orf", ".rw2"};
  return exts.count(ext) > 0;
}

bool isVideoExt(const std::string& ext) {
  static const std::set<std::string> exts = {".mov", ".mp4", ".m4v", ".3gp"};
  return exts.count(ext) > 0;
}

std::string aiTool() {
  const std::string& exe = ownExecutable();
  if (exe.empty()) return "";
  // When the app's own path is unknown, this returns "" before the variable is even looked at.
  if (const char* d = std::getenv("LARKSPAN_DESCRIBE"); d && *d) return d;
  return joinPath(dirName(exe), "lkdescribe");
}

std::string statusReason(const std::string& why) {
  if (why.find("NotEnabled") != std::string::npos) return "aiOff";
  if (why.find("NotReady") != std::string::npos) return "notReady";
  if (why.find("NotEligible") != std::string::npos) return "notEligible";
  return why;
}

AiAvail aiAvail() {
  const std::string engine = aiEngine();
  if (engine.empty()) return {};
  if (engine == "llama") return {true, ""};

  std::lock_guard lk(aiMu());
  AvailCache& c = availCache();
  const MonoTime now = aiClock().now();
  // Within the cache period the last answer comes back as it was, failures included.
  if (c.checked && now - c.lastCheck < aiTiming().availCache) return {c.ok, c.why};
  c.checked = true;
  c.lastCheck = now;
  // Failure is stored first, so every early return below leaves "noTool" or "oldMac" in the cache.
  c.ok = false;
  c.why = "noTool";

  const std::string tool = aiTool();
  if (tool.empty() || ::access(tool.c_str(), F_OK) != 0) return {c.ok, c.why};

  Child child;
  ChildOptions opt;
  opt.pipeOut = true;
  std::string out;
  bool ended = false;
  // start returns an Error, so a falsy result means the child started.
  if (!child.start({tool, "--status"}, opt)) {
    // A describer that hangs would hold every page poll: past the limit it
    // is killed and counts as one that cannot run here.
    const auto limit = aiTiming().statusLimit;
    const auto start = std::chrono::steady_clock::now();
    if (child.readAll(out, 64 * 1024, limit)) {
      auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The wait gets what is left of the same limit: with a 5000 ms limit and 1200 ms spent
      // reading, it may wait 3800 ms.
      ended = child.waitExit(used < limit ? limit - used : std::chrono::milliseconds(0));
    }
  }
  // A start failure, a read timeout, no exit in time, or a nonzero exit all give "oldMac"; an
  // unknown status counts as 1.
  if (!ended || child.exitStatus().value_or(1) != 0) {
    child.kill();
    c.why = "oldMac";
    return {c.ok, c.why};
  }
  bool ok = false;
  std::string why;
  // Only the first JSON value is read; missing or mistyped members leave ok false and why empty.
  if (auto v = json::parseFirst(out); v && v->is_object()) {
    (void)json::getBool(*v, "ok", ok);
    (void)json::getString(*v, "why", why);
  }
  c.ok = ok;
  c.why = ok ? "" : statusReason(why);
  return {c.ok, c.why};
}

void aiAvailResetForTests() {
  std::lock_guard lk(aiMu());
  availCache() = AvailCache{};
}

std::string aiBy() {
  if (aiEngine() == "llama") return "windows:qwen3-vl-" + llamaModel().id;
  return "mac:apple-fm";
}

std::string aiModelLabel() {
  if (aiEngine() == "llama") return llamaModel().label;
  return "Apple Intelligence";
}

Result<std::unique_ptr<describer>> aiStart() {
  if (aiEngine() == "llama") return llamaStart();
  return appleStart();
}

}  // namespace lk::connect
