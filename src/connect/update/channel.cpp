/*
 * Keeps the release channel preferences (a beta flag, a map from stable build to version, and a
 * list of beta builds) in a small JSON file. chanInit clears leftover temporary copies and loads
 * the file into tables_. chanLearn merges a package list into tables_ and writes everything
 * tables_ then knows through chanSave. chanSave reloads, changes and writes under mu_, so fields
 * that one change does not touch keep what the file holds.
 */
#include "connect/update/channel.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "ver/version_text.h"

namespace lk::connect {

// The file is a few rows; anything near this size is not ours.
static constexpr std::size_t kChanFileLimit = 4u << 20;

// Empty parts are left out. Build numbers become decimal string keys, since JSON keys are strings:
// a Stable of {7: "1.2"} gives {"stable":{"7":"1.2"}}.
std::string encodeChan(const chanPrefs& p) {
  json::Value v = json::Value::object();
  if (p.Beta) v["beta"] = true;
  if (!p.Stable.empty()) {
    std::map<std::string, json::Value> m;
    for (const auto& [b, ver] : p.Stable) m[std::to_string(b)] = ver;
    v["stable"] = json::sortedObject(m);
  }
  if (!p.BetaB.empty()) v["betaBuilds"] = p.BetaB;
  return json::encode(v);
}

// Any text that is not a JSON object gives the defaults. Each table is all or nothing: a stable
// map with one non-decimal key or non-string value, or a beta list with one non-integer, is
// dropped whole.
chanPrefs decodeChan(std::string_view text) {
  chanPrefs p;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return p;
  bool beta = false;
  if (!json::getBool(*doc, "beta", beta)) p.Beta = beta;
  if (const json::Value* s = json::member(*doc, "stable"); s && s->is_object()) {
    std::map<std::int64_t, std::string> stable;
    bool ok = true;
    for (const auto& [key, val] : s->items()) {
      auto b = ver::parseDecimal(key);
      if (!b || !val.is_string()) {
        ok = false;
        break;
      }
      stable[*b] = val.get<std::string>();
    }
    if (ok) p.Stable = std::move(stable);
  }
  if (const json::Value* bb = json::member(*doc, "betaBuilds"); bb && bb->is_array()) {
    std::vector<std::int64_t> builds;
    bool ok = true;
    for (const json::Value& b : *bb) {
      if (!b.is_number_integer()) {
        ok = false;
        break;
      }
      builds.push_back(b.get<std::int64_t>());
    }
    if (ok) p.BetaB = std::move(builds);
  }
  return p;
}

// A file that cannot be read within the size limit reads as the defaults.
chanPrefs ChannelFile::loadLocked() const {
  auto text = readFile(path_, kChanFileLimit);
  if (!text) return {};
  return decodeChan(*text);
}

chanPrefs ChannelFile::chanLoad() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loadLocked();
}

// The result of the atomic write is ignored. The file is written with mode 0600.
void ChannelFile::chanSave(const std::function<void(chanPrefs&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  chanPrefs p = loadLocked();
  change(p);
  (void)writeFileAtomic(path_, encodeChan(p), {.mode = 0600});
}

void ChannelFile::chanInit() {
  (void)removeStaleTemps(path_);  // copies from writes that never finished
  chanPrefs p = chanLoad();
  tables_.Learn(p.Stable, p.BetaB);
}

// Rows of other platforms are ignored. A list with no channel rows changes nothing and writes
// nothing.
void ChannelFile::chanLearn(const std::vector<pkgInfo>& list) {
  ver::StableMap stable;
  std::vector<std::int64_t> beta;
  for (const pkgInfo& p : list) {
    if (p.Platform == "release:beta") {
      for (const releaseRow& r : p.Releases) beta.push_back(r.b);
    } else if (p.Platform == "release:stable") {
      for (const releaseRow& r : p.Releases) stable[r.b] = r.v;
    }
  }
  if (stable.empty() && beta.empty()) return;
  tables_.Learn(stable, beta);
  ver::ReleaseList all = tables_.Releases();
  chanSave([&](chanPrefs& c) {
    c.Stable = all.stable;
    c.BetaB = all.beta;
  });
}

}  // namespace lk::connect
