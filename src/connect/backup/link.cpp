/*
 * Links a server to this computer for backup and keeps its list of backed-up folders. link() sets
 * the status to linking, spawns claimPoller under the current context and then opens the server's
 * confirmation page; the poller asks the server's claim route every two seconds until it gets a
 * key, the status leaves linking, the deadline passes or stop() cancels. off() undoes a link,
 * setFolders and addFolder edit the folder list through ServerList::update, and suggest() offers
 * the user's standard folders from the XDG settings.
 */
#include "connect/backup/link.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "connect/backup/api.h"
#include "connect/backup/state.h"
#include "connect/common/log.h"
#include "connect/common/native.h"
#include "connect/common/servers.h"
#include "connect/link/homecall.h"
#include "connect/link/links.h"

namespace lk::connect {
namespace {

struct claimReply {
  // wait set, or an empty key, means the computer is not confirmed yet.
  bool wait = false;
  std::string key, dir, account;
};

Error decodeClaim(const json::Value& v, claimReply& out) {
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(v)) + " into claimReply");
  // All four reads run while the list is built, before the first error among them is returned.
  for (Error e : {json::getBool(v, "wait", out.wait), json::getString(v, "key", out.key),
                  json::getString(v, "dir", out.dir), json::getString(v, "account", out.account)}) {
    if (e) return e;
  }
  return {};
}

void sendOff(const std::string& base, const std::string& key) {
  (void)lkCall(base, key, "/rapi/pcbk/off", {}, CallBody::none(), nullptr);
}

bool isLinking(const std::string& id) { return bkGet(id).State == "linking"; }

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The XDG user folder named by key in user-dirs.dirs ("$HOME/..." or an
// absolute path), else home + fallback.
std::string userDir(const std::string& home, const std::string& xdgKey, const std::string& fallback) {
  std::string config;
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise home/.config is used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    config = x;
  } else {
    config = joinPath(home, ".config");
  }
  // At most 64 KiB is read; a missing or unreadable file falls through to home + fallback.
  auto text = readFile(joinPath(config, "user-dirs.dirs"), 64 * 1024);
  if (text) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = trimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Lines are trimmed and must start with key=, so a commented-out "# XDG_..." line never
      // matches.
      if (!hasPrefix(line, xdgKey + "=")) continue;
      std::string_view v = line.substr(xdgKey.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string value;
      // E.g. XDG_PICTURES_DIR="$HOME/Photos" with home /home/u gives /home/u/Photos.
      if (hasPrefix(v, "$HOME")) {
        value = home + std::string(v.substr(5));
      } else if (hasPrefix(v, "/")) {
        value = std::string(v);
      } else {
        // Any other form ends the search and gives home + fallback.
        break;
      }
      value = cleanPath(value);
      // A user folder set to the home folder itself means "not used".
      if (value == cleanPath(home)) return {};
      return value;
    }
  }
  return joinPath(home, fallback);
}

}  // namespace

std::string linkURL(const std::string& base, const std::string& token, const std::string& computer) {
  // Only the computer name is escaped; the token is put in as it is.
  return base + "/#pc=" + token + "&pn=" + pathEscape(computer);
}

void BackupPage::claimPoller(const ContextPtr& ctx, const std::string& id, const std::string& base,
                             const std::string& token, const server& rec) {
  // The deadline is checked before each wait, so with 600 s and 2 s turns the server is asked
  // about 300 times at most.
  const MonoTime deadline = d_.clock->now() + kClaimFor;
  for (;;) {
    if (d_.clock->now() >= deadline) {
      bkSet(id, [](bkStatus& st) {
        if (st.State == "linking") st = freshStatus("idle");
      });
      return;
    }
    if (!sleep(ctx, kClaimEvery)) return;
    if (!isLinking(id)) return;  // cancelled, or changed by anything else
    json::Value body = json::Value::object();
    body["nonce"] = token;
    claimReply r;
    CallError err = lkCall(base, "", "/rapi/pcbk/claim", {}, CallBody::json(body),
                           [&r](const json::Value& v) { return decodeClaim(v, r); });
    // Call errors, decode errors and "not yet" answers all simply try again at the next turn.
    if (err || r.wait || r.key.empty()) continue;

    std::string previous;
    d_.servers->update(id, [&](server& s) {
      // A record without settings gets fresh ones here; previous is then empty and nothing is
      // revoked.
      if (!s.Bk) s.Bk = bkConf{};
      previous = s.Bk->Key;
      s.Bk->Key = r.key;
      s.Bk->Dir = r.dir;
      s.Bk->Account = r.account;
    });
    // Linking again with a different key revokes the old key at the server.
    if (!previous.empty() && previous != r.key) sendOff(base, previous);
    bkSet(id, [](bkStatus& st) { st = freshStatus("idle"); });
    logf("電腦備份：已連結 {}（{}）", rec.Name, r.dir);
    if (hasOwnWindow) d_.showPanel(kPageRoot);
    kick();
    return;
  }
}

Error BackupPage::link(const std::string& id) {
  auto rec = d_.servers->find(id);
  if (!rec) return Error::New("noServer");
  // srvBase's failure returns before the status changes, so the page never shows linking for an
  // unreachable server.
  auto base = d_.srvBase(*rec);
  if (!base) return base.error();
  std::string token = randToken(24);
  bkSet(id, [](bkStatus& st) { st = freshStatus("linking"); });
  ContextPtr ctx;
  {
    std::lock_guard lk(ctxMu_);
    // The context is read under ctxMu_ because stop() may replace it at the same time.
    ctx = ctx_;
  }
  // The poller first waits a while, so the browser opens after it started;
  // without it the browser is not opened at all.
  if (Error e = spawn([this, ctx, id, b = *base, token, r = *rec] { claimPoller(ctx, id, b, token, r); })) {
    bkSet(id, [](bkStatus& st) {
      if (st.State == "linking") st = freshStatus("idle");
    });
    return e;
  }
  d_.openBrowser(linkURL(*base, token, d_.computerName()));
  logf("電腦備份：在瀏覽器確認中（{}）", rec->Name);
  return {};
}

void BackupPage::off(const std::string& id) {
  auto rec = d_.servers->find(id);
  // A server that was never linked has no settings, so nothing is sent or changed.
  if (!rec || !rec->Bk) return;
  // The stop flag comes first, so a running upload stops taking files before the key is revoked
  // and the settings removed; run then returns early and leaves this idle status in place.
  withBkMu([&](BkTables& t) { t.bkStopFlags[id] = true; });
  if (!rec->Bk->Key.empty()) {
    if (auto base = d_.srvBase(*rec)) sendOff(*base, rec->Bk->Key);
  }
  d_.servers->update(id, [](server& s) { s.Bk.reset(); });
  bkSet(id, [](bkStatus& st) { st = freshStatus("idle"); });
  logf("電腦備份：停止（{}）", rec->Name);
}

// change works on a copy, so its error leaves the stored list as it was; it is called only for a
// record that holds a key.
Error BackupPage::setFolders(const std::string& id,
                             const std::function<Error(std::vector<std::string>&)>& change) {
  Error result = Error::New("notLinked");
  d_.servers->update(id, [&](server& s) {
    if (!s.Bk || s.Bk->Key.empty()) return;
    std::vector<std::string> folders = s.Bk->Folders;
    result = change(folders);
    if (!result) s.Bk->Folders = std::move(folders);
  });
  return result;
}

// Empty elements and "." are dropped; ".." removes the element before it, is dropped at the root
// and kept at the start of a relative path. E.g. "/a/./b/../c/" gives "/a/c", "/../x" gives "/x",
// "../a/.." gives ".." and "" gives ".".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(el));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool foldersOverlap(const std::string& a, const std::string& b) {
  if (a == b || a == "/" || b == "/") return true;  // "/" holds every other folder
  // The trailing "/" keeps "/a/bc" and "/a/b" apart, while "/a/b/c" and "/a/b" overlap.
  return hasPrefix(a, b + "/") || hasPrefix(b, a + "/");
}

Error BackupPage::addFolder(const std::string& id, const std::string& path) {
  std::string p = cleanPath(path);
  // A relative path would resolve against the app's working folder.
  if (p.empty() || p[0] != '/' || !isFolder(p)) return Error::New("noFolder");
  Error e = setFolders(id, [&](std::vector<std::string>& folders) -> Error {
    // Checked in both directions: "/home/u" is refused when "/home/u/Pictures" is listed, and the
    // other way round.
    for (const std::string& f : folders)
      if (foldersOverlap(f, p)) return Error::New("overlap");
    folders.push_back(p);
    return {};
  });
  if (e) return e;
  // The loop is woken only once the list has actually changed.
  kick();
  return {};
}

json::Value BackupPage::suggest() {
  std::string home = d_.homeDir();
  json::Value out = json::Value::array();
  // Without a home folder nothing is suggested; below, a folder set to home itself or not existing
  // is left out.
  if (home.empty()) return out;
  struct Want {
    const char* xdg;
    const char* name;
    const char* key;
  };
  for (const Want& w : {Want{"XDG_DESKTOP_DIR", "Desktop", "desktop"}, Want{"XDG_DOCUMENTS_DIR", "Documents", "documents"},
                        Want{"XDG_PICTURES_DIR", "Pictures", "pictures"}}) {
    std::string dir = userDir(home, w.xdg, w.name);
    if (dir.empty() || !isFolder(dir)) continue;
    json::Value o = json::Value::object();
    o["path"] = dir;
    o["key"] = w.key;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace lk::connect
