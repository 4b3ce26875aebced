/*
 * Runs one server's queue pass. It first refreshes the cached redo count, then works through a
 * fixed order of checks: engine, power, metered network, model files (downloading them), address
 * and home network. It then asks the server for batches of items, describes each one with a
 * started describer and posts the results back. Every step records the server's state through
 * aiSet under its id. A pass holds a keep-awake hold, a PassFolder for the frames and the
 * describer, and gives all three back before it returns. It returns true only when work is left
 * and nothing made it stop.
 */
#include "connect/describe/queue.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "connect/common/log.h"
#include "connect/describe/describer.h"
#include "connect/describe/engine.h"
#include "connect/describe/llama_files.h"
#include "connect/describe/loop.h"
#include "connect/describe/pass_folder.h"
#include "connect/describe/state.h"
#include "connect/link/homecall.h"

namespace lk::connect {
namespace {

// One listed item. key identifies its content for spotting repeats, video selects several frames,
// and doc selects the text path.
struct qItem {
  std::string id, name, key;
  bool video = false, doc = false;
};
// left is how many items the server still has to describe; redo is how many in this batch are
// rewrites.
struct qBatch {
  std::vector<qItem> items;
  std::int64_t left = 0, redo = 0;
};

// Resets out first, then stops at the first field error and returns it. A missing or null items
// member is an empty batch, not an error.
Error readBatch(const json::Value& v, qBatch& out) {
  out = {};
  if (Error e = json::getInt64(v, "left", out.left)) return e;
  if (Error e = json::getInt64(v, "redo", out.redo)) return e;
  const json::Value* items = json::member(v, "items");
  if (!items || items->is_null()) return {};
  if (!items->is_array()) return Error::New("json: cannot unmarshal items");
  for (const auto& el : *items) {
    qItem it;
    if (!el.is_object()) return Error::New("json: cannot unmarshal item");
    if (Error e = json::getString(el, "id", it.id)) return e;
    if (Error e = json::getString(el, "name", it.name)) return e;
    if (Error e = json::getString(el, "key", it.key)) return e;
    if (Error e = json::getBool(el, "video", it.video)) return e;
    if (Error e = json::getBool(el, "doc", it.doc)) return e;
    out.items.push_back(std::move(it));
  }
  return {};
}

// Hex of the SHA-256 digest, 64 characters long.
std::string sha256Hex(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Accepts only letters, digits, '_' and '-', plus '.' after the first character. That keeps out
// "", ".", ".." and any '/', so a name can never leave the pass folder.
bool plainName(const std::string& s) {
  if (s.empty()) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           (!first && c == '.');
  };
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!ok(s[i], i == 0)) return false;
  return true;
}

// O_NOFOLLOW refuses a link left at the path. Short writes are resumed, EINTR is retried, and a
// failing close is reported because written data may be lost.
Error writeFrame(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Errno(errno, "open", path);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Error::Errno(e, "write", path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Error::Errno(errno, "close", path);
  return {};
}

// Decimal digits only: "3" gives 3, while "", "3a", "-1" and anything over 1,000,000 give 0.
std::int64_t atoiOr0(const std::string& s) {
  if (s.empty()) return 0;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 1000000) return 0;
  }
  return v;
}

// Trimming drops the joining space when Err or Note is empty.
std::string errNote(const aiResult& r) { return std::string(trimSpace(r.Err + " " + r.Note)); }

}  // namespace

// Names frame files. A plain id stays as it is; any other, such as "a/b", becomes its 64-character
// digest.
std::string safeItemName(const std::string& id) { return plainName(id) ? id : sha256Hex(id); }

// Each engine function left empty falls back to the real engine. The default modelMissing is true
// only for the llama engine while its files are not ready.
AiQueue::AiQueue(AiQueueDeps deps) : d_(std::move(deps)) {
  AiEngineFns& e = d_.engine;
  if (!e.avail) e.avail = aiAvail;
  if (!e.by) e.by = aiBy;
  if (!e.start) e.start = aiStart;
  if (!e.modelMissing) e.modelMissing = [] { return aiEngine() == "llama" && !llamaReady(); };
  if (!e.modelBytes) e.modelBytes = llamaTotal;
  if (!e.installModel) e.installModel = [](const std::function<void(std::int64_t, std::int64_t)>& p) {
    return llamaInstall(p);
  };
  if (!d_.clock) d_.clock = &realClock();
}

// Uses a test hook when given one. Otherwise it tries the stored address up to three times,
// waiting atHomeGap only between tries. If that fails and the pass uses a different address, it
// asks that address for the server's LAN address. When that LAN address is new and answers with
// this server's identity, it is stored as Base and counts as home.
bool AiQueue::atHome(const std::string& base, const server& rec) {
  if (d_.atHome) return d_.atHome(base, rec);
  for (int i = 0; i < 3; ++i) {
    if (helloID(rec.Base, rec)) return true;
    if (i < 2) std::this_thread::sleep_for(d_.atHomeGap);
  }
  const std::string stored = trimSlashes(rec.Base);
  if (base.empty() || base == stored) return false;
  helloReply hello;
  if (!getJSON(base + "/rapi/hello", hello) || hello.lan.empty()) return false;
  if (trimSlashes(hello.lan) == stored) return false;
  if (!helloID(hello.lan, rec)) return false;
  logf("家裡的位址換成 {}（{}）", hello.lan, rec.Name);
  const std::string lan = hello.lan;
  d_.servers->update(rec.ID, [&](server& s) { s.Base = lan; });
  return true;
}

// Nothing to do without an address, a link key or a usable engine. A count fetched for the same
// engine within redoCache is kept. Offline leaves the cache as it is, another error stores -1, and
// success stores n (0 when absent).
void AiQueue::redoRefresh(const std::string& base, const server& rec) {
  if (base.empty() || !rec.Bk || rec.Bk->Key.empty() || !d_.engine.avail().ok) return;
  const std::string by = d_.engine.by();
  const MonoTime now = d_.clock->now();
  aiStat st = aiGet(rec.ID);
  if (st.redoBy == by && st.redoAtSet && now - st.redoAt < d_.redoCache) return;
  json::Value body = json::Value::object();
  body["by"] = by;
  body["count"] = true;
  json::Value answer;
  CallError err = lkCall(base, rec.Bk->Key, "/rapi/pcbk/airedo", {}, CallBody::json(body), &answer);
  if (err.offline()) return;
  std::int64_t n = -1;
  if (!err) {
    n = 0;
    (void)json::getInt64(answer, "n", n);
  }
  aiSet(rec.ID, [&](aiStat& s) {
    s.Redo = n;
    s.redoBy = by;
    s.redoAt = now;
    s.redoAtSet = true;
  });
}

// Unlike redoRefresh, the body has no count flag. The returned n is logged as the number queued to
// be rewritten by this engine.
Result<std::int64_t> AiQueue::redoRequest(const std::string& id) {
  auto rec = d_.servers->find(id);
  if (!rec || !rec->Bk || rec->Bk->Key.empty()) return Error::New("notLinked");
  auto base = d_.keyBase(*rec);
  if (!base) return base.error();
  const std::string by = d_.engine.by();
  json::Value body = json::Value::object();
  body["by"] = by;
  json::Value answer;
  CallError err = lkCall(*base, rec->Bk->Key, "/rapi/pcbk/airedo", {}, CallBody::json(body), &answer);
  if (err) return err.toError();
  std::int64_t n = 0;
  (void)json::getInt64(answer, "n", n);
  logf("AI 描述：{} 排了 {} 個用 {} 重寫", rec->Name, n, by);
  const MonoTime now = d_.clock->now();
  // Redo drops to 0 once the rewrites are queued, and the timestamp keeps redoRefresh from asking
  // again until redoCache has passed.
  aiSet(id, [&](aiStat& s) {
    s.Redo = 0;
    s.redoBy = by;
    s.redoAt = now;
    s.redoAtSet = true;
  });
  // Kicks the injected wake signal, or the loop's own when none was given, so the queued rewrites
  // are taken soon.
  if (d_.wake) d_.wake->send();
  else aiKick();
  return n;
}

bool AiQueue::pass(const std::string& base, const server& rec) {
  redoRefresh(base, rec);
  return run(base, rec);
}

bool AiQueue::run(const std::string& base, const server& rec) {
  const std::string id = rec.ID;
  // The checks, in order.
  AiAvail av = d_.engine.avail();
  if (!av.ok) {
    aiNote("這台不能寫（" + av.why + "）", rec);
    return false;
  }
  if (!d_.onAC()) {
    aiNote("用電池，先不寫", rec);
    aiSet(id, [](aiStat& s) { s.State = "power"; });
    return false;
  }
  // A server marked CellOK may be described over a metered network.
  const bool cellOK = rec.Bk && rec.Bk->CellOK;
  if (!cellOK && d_.metered()) {
    aiNote("用手機熱點，先不寫", rec);
    aiSet(id, [](aiStat& s) { s.State = "metered"; });
    return false;
  }
  if (d_.engine.modelMissing()) {
    logf("AI 描述：下載模型（約 {:.1f} GB）", static_cast<double>(d_.engine.modelBytes()) / 1073741824.0);
    aiSet(id, [](aiStat& s) {
      s.State = "download";
      s.Done = 0;
    });
    Error e = d_.engine.installModel([&](std::int64_t done, std::int64_t total) {
      // Guards the division. For example, 512 of 1024 bytes gives Done 50.
      if (total < 1) total = 1;
      aiSet(id, [&](aiStat& s) {
        s.State = "download";
        s.Done = done * 100 / total;
      });
    });
    if (e) {
      logf("AI 描述：模型下載失敗（{}），稍後再試", e.message());
      aiSet(id, [](aiStat& s) { s.State = "dlerr"; });
      return false;
    }
    aiSet(id, [](aiStat& s) {
      s.State = "idle";
      s.Done = 0;
    });
  }
  // Checked after the download, so the model can still be fetched while the server is unreachable.
  if (base.empty()) {
    aiSet(id, [](aiStat& s) { s.State = "offline"; });
    return false;
  }
  if (!atHome(base, rec)) {
    aiNote("不在家，回家再寫", rec);
    aiSet(id, [](aiStat& s) { s.State = "away"; });
    return false;
  }

  const std::string key = rec.Bk ? rec.Bk->Key : "";
  const std::string by = d_.engine.by();
  json::Value qBody = json::Value::object();
  qBody["n"] = kBatchSize;
  qBody["by"] = by;
  qBody["docs"] = true;
  // The same request is reused for every later batch; readBatch parses the answer inside the call.
  auto ask = [&](qBatch& out) -> CallError {
    return lkCall(base, key, "/rapi/pcbk/aiq", {}, CallBody::json(qBody),
                  [&](const json::Value& v) { return readBatch(v, out); });
  };
  qBatch batch;
  if (CallError err = ask(batch)) {
    logf("AI 描述：拿不到清單（{}）", err.message());
    aiSet(id, [](aiStat& s) { s.State = "offline"; });
    return false;
  }
  if (batch.redo > 0) logf("AI 描述：這批有 {} 個是用 {} 重寫", batch.redo, by);
  std::int64_t left = batch.left;
  aiSet(id, [&](aiStat& s) {
    s.State = "idle";
    s.Left = left;
    s.Known = true;
    s.Done = 0;
  });
  // An empty list while left is above 0 means the remaining items are assigned to other machines.
  if (batch.items.empty()) {
    if (left > 0) aiNote(format("還有 {} 個，都已經派給別台在寫", left), rec);
    else aiNote("雀嶺苑說沒有要寫的（這個帳號的資料夾裡，照片、影片、文件都寫好了或寫不了）", rec);
    return false;
  }
  aiNoteClear(id);
  // The describer is started only once there is something to describe.
  auto started = d_.engine.start();
  if (!started) {
    logf("AI 描述：模型開不起來（{}）", started.error().message());
    aiSet(id, [](aiStat& s) { s.State = "engineErr"; });
    return false;
  }
  std::unique_ptr<describer> d = std::move(*started);
  // The release function may be empty, so each use checks it.
  std::function<void()> release = d_.keepAwake();
  auto folder = PassFolder::make(d_.dataDir);
  if (!folder) {
    if (release) release();
    d->close();
    return false;
  }
  const std::string tmp = (*folder)->path();
  // A file system without lock support: the start-up clean-up leaves a folder
  // it cannot lock, so the pass is safe without one.
  if (const Error& e = (*folder)->lockError()) logf("AI 描述：暫存資料夾鎖不上（{}），不上鎖照樣寫", e.message());
  logf("AI 描述：{} 還有 {} 個沒有說明，開始", rec.Name, left);
  aiSet(id, [](aiStat& s) { s.State = "running"; });
  const auto start = std::chrono::steady_clock::now();

  // written counts describer answers; the others split them into outcomes. repeats becomes -1 when
  // a whole batch came back repeated.
  std::int64_t written = 0, refusedTwice = 0, keywordsOnly = 0, failed = 0, repeats = 0, noCaption = 0;
  std::string lastErr;
  // Shared across batches, so an item sent back later in the same run is skipped rather than
  // described twice.
  std::set<std::string> seen;
  bool modelStop = false, offline = false;

  struct Res {
    json::Value v;
    bool fail = false, hasCaption = false, refused = false;
  };
  auto result = [](const std::string& itemId, const std::string& caption, const std::string& tags, bool fail,
                   bool refused) {
    Res r;
    r.v = json::Value::object();
    r.v["id"] = itemId;
    r.v["caption"] = caption;
    r.v["tags"] = tags;
    r.v["fail"] = fail;
    if (refused) r.v["refused"] = true;
    r.fail = fail;
    r.hasCaption = !caption.empty();
    r.refused = refused;
    return r;
  };

  for (int batches = 0; batches < kMaxBatches && !batch.items.empty(); ++batches) {
    std::vector<Res> results;
    std::int64_t batchRepeats = 0;
    // Shows left minus the answers gathered so far, clamped at 0.
    auto progress = [&] {
      std::int64_t l = left - static_cast<std::int64_t>(results.size());
      aiSet(id, [&](aiStat& s) {
        s.Done = written;
        s.Left = l < 0 ? 0 : l;
      });
    };
    for (const qItem& item : batch.items) {
      // A stop flag or the loss of mains ends the batch, but the answers gathered so far are still
      // posted.
      if (aiStopped(id) || !d_.onAC()) break;
      // Without a key, the name plus "true" or "false" for video stands in for the content.
      const std::string contentKey = item.key.empty() ? item.name + (item.video ? "true" : "false") : item.key;
      if (seen.count(contentKey)) {
        logf("AI 描述：{} 這一輪寫過了又被派回來，跳過", item.name);
        ++repeats;
        ++batchRepeats;
        continue;
      }
      seen.insert(contentKey);

      if (item.doc) {
        json::Value doc;
        std::string text, lang, name;
        CallError err = lkCall(base, key, "/rapi/pcbk/aitext", {{"id", {item.id}}}, CallBody::none(), &doc);
        if (!err && doc.is_object()) {
          (void)json::getString(doc, "text", text);
          (void)json::getString(doc, "lang", lang);
          (void)json::getString(doc, "name", name);
        }
        // A document with no text is posted as failed; the log tells the user it will be tried
        // again in 7 days.
        if (err || text.empty()) {
          logf("AI 描述：{} 拿不到文件內容，7 天後再試", item.name);
          results.push_back(result(item.id, "", "", true, false));
          ++failed;
          continue;
        }
        describeRequest req = json::Value::object();
        req["id"] = item.id;
        req["text"] = text;
        req["name"] = name;
        req["lang"] = lang;
        SendResult r = d->send(req);
        // A describer that gives no reply ends the batch without a result for this item, so the
        // server offers it again.
        if (!r.ok) {
          logf("AI 描述：模型沒有回應，先停");
          break;
        }
        ++written;
        if (!r.res.Caption.empty() || !r.res.Tags.empty()) {
          results.push_back(result(item.id, r.res.Caption, r.res.Tags, false, false));
        } else {
          logf("AI 描述：文件 {} 寫不出來（{}），7 天後再試", item.name, r.res.Err + r.res.Note);
          results.push_back(result(item.id, "", "", true, false));
          ++failed;
        }
        progress();
        continue;
      }

      {
        // Pictures and videos: up to three small frames from the server.
        std::vector<std::string> frames;
        bool firstOffline = false;
        // Fetches at most three frames and stops at the first error or write failure. A still
        // image stops after frame 0. A video stops once i+1 reaches X-Frames, and a missing or bad
        // header reads as 0, which gives one frame. With X-Frames "2", frames 0 and 1 are fetched.
        for (int i = 0; i < 3; ++i) {
          FetchReply img;
          CallError err = lkFetch(base, key, "/rapi/pcbk/aiimg", {{"i", {std::to_string(i)}}, {"id", {item.id}}}, img);
          if (err) {
            if (i == 0 && err.offline()) firstOffline = true;
            break;
          }
          const std::string path = joinPath(tmp, format("{}-{}.jpg", safeItemName(item.id), i));
          if (writeFrame(path, img.body)) break;
          frames.push_back(path);
          if (!item.video || i + 1 >= atoiOr0(http::headerValue(img.headers, "X-Frames"))) break;
        }
        // Only an offline first fetch ends the pass; a later error keeps the frames already saved.
        if (firstOffline) {
          logf("AI 描述：連不上雀嶺苑（{}），先停", item.name);
          offline = true;
          break;
        }
        if (frames.empty()) {
          logf("AI 描述：{} 拿不到縮小版，7 天後再試", item.name);
          results.push_back(result(item.id, "", "", true, false));
          ++failed;
          continue;
        }
        describeRequest req = json::Value::object();
        req["id"] = item.id;
        req["path"] = frames.front();
        if (item.video) req["frames"] = frames;
        TwiceResult r = describeTwice(*d, req, item.name);
        // The frames are deleted whether or not the describer answered.
        for (const auto& f : frames) ::unlink(f.c_str());
        if (!r.ok) {
          logf("AI 描述：模型沒有回應，先停");
          break;
        }
        ++written;
        if (!r.res.Caption.empty() || !r.res.Tags.empty()) {
          if (r.refused) {
            ++refusedTwice;
          } else if (r.res.Caption.empty()) {
            logf("AI 描述：{} 只寫出關鍵字、沒有說明（{}）", item.name, errNote(r.res));
            ++keywordsOnly;
          }
          results.push_back(result(item.id, r.res.Caption, r.res.Tags, false, r.refused));
        } else {
          logf("AI 描述：{} 寫不出來（{}），7 天後再試", item.name, r.res.Err + r.res.Note);
          results.push_back(result(item.id, "", "", true, false));
          ++failed;
        }
        // The streak grows with each answer without a caption, keywords-only answers and failures
        // alike, and is reset by a caption or a refusal.
        if (!r.res.Caption.empty() || r.refused) {
          noCaption = 0;
        } else {
          ++noCaption;
          lastErr = errNote(r.res);
        }
        if (noCaption >= kModelStop) {
          // Take back the trailing answers without a caption: the server
          // offers them again once the model works.
          std::int64_t taken = 0;
          // Pops trailing results that have no caption and were not refused, at most the streak
          // length, undoing their counts. With results [A captioned, B failed, C keywords] and a
          // streak of 2, C and B are removed, so failed, keywordsOnly and written each drop by
          // one.
          while (taken < noCaption && !results.empty() && !results.back().hasCaption && !results.back().refused) {
            if (results.back().fail) --failed;
            else --keywordsOnly;
            results.pop_back();
            ++taken;
          }
          written -= taken;
          std::string why = lastErr;
          // Keeps only the text before "UserInfo" when it appears after the start.
          if (auto at = why.find("UserInfo"); at != std::string::npos && at > 0) why = why.substr(0, at);
          why = std::string(trimSpace(why));
          logf("AI 描述：模型連續 {} 個寫不出說明（{}），先停，30 分鐘後再試", noCaption, why);
          modelStop = true;
          break;
        }
        progress();
      }
    }
    if (!results.empty()) {
      json::Value items = json::Value::array();
      for (const auto& r : results) items.push_back(r.v);
      json::Value body = json::Value::object();
      body["items"] = std::move(items);
      body["by"] = by;
      json::Value saved;
      // A failed post ends the pass. The items stay unsaved on the server, which offers them again
      // later.
      if (CallError err = lkCall(base, key, "/rapi/pcbk/aiset", {}, CallBody::json(std::move(body)), &saved)) {
        logf("AI 描述：送不出去（{}）", err.message());
        break;
      }
      std::int64_t n = 0;
      if (saved.is_object()) (void)json::getInt64(saved, "saved", n);
      // Only the server's saved count is added to the server's totals.
      if (n > 0) aiCount(*d_.servers, id, n);
    }
    left -= static_cast<std::int64_t>(results.size());
    const auto size = static_cast<std::int64_t>(batch.items.size());
    // A batch made up entirely of repeats means the server keeps sending the same list. repeats
    // becomes -1, so more is false and the summary shows 0.
    if (batchRepeats == size && batchRepeats > 0) {
      logf("AI 描述：雀嶺苑一直派回同一批（{} 個），先停；請把雀嶺苑更新到最新版", batchRepeats);
      repeats = -1;
      break;
    }
    if (modelStop || offline || aiStopped(id) || !d_.onAC()) break;
    // Fewer answers than items means the loop broke early, so no further batch is asked for.
    if (batchRepeats + static_cast<std::int64_t>(results.size()) < size) break;
    qBatch next;
    if (ask(next)) break;
    batch = std::move(next);
    // The server's new left replaces the local count.
    left = batch.left;
    aiSet(id, [&](aiStat& s) { s.Left = left; });
  }

  if (written > 0) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logf("AI 描述：{} 這輪寫了 {} 個（兩次都被拒絕、只留關鍵字 {}，只有關鍵字沒有說明 {}，寫不出來 {}，重複派回 {}），平均 "
         "{:.1f} 秒一個，還有 {} 個",
         rec.Name, written, refusedTwice, keywordsOnly, failed, repeats < 0 ? 0 : repeats,
         secs / static_cast<double>(written), left < 0 ? 0 : left);
  }
  aiSet(id, [&](aiStat& s) {
    s.Left = left < 0 ? 0 : left;
    if (modelStop) s.State = "modelErr";
  });
  // Work is left only if something was written in this run and no stop, repeat loop, model stop,
  // offline state or loss of power ended it.
  const bool more = left >= 1 && written >= 1 && repeats >= 0 && !modelStop && !offline && !aiStopped(id) && d_.onAC();

  // Every way out from here on.
  aiSet(id, [](aiStat& s) {
    // Only running turns back to idle, so modelErr and any other state set above stays visible.
    if (s.State == "running") s.State = "idle";
  });
  (*folder)->remove();
  if (release) release();
  d->close();
  return more;
}

}  // namespace lk::connect
