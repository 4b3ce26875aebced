/*
 * Builds the page's ai view of one server from the describer's availability, the server's progress
 * and the engine. It also applies a model change: it stops each server's pass, resets its redo
 * state and kicks the describer again.
 */
#include "connect/describe/api.h"

#include "base/text.h"
#include "connect/backup/state.h"
#include "connect/common/log.h"
#include "connect/describe/engine.h"
#include "connect/describe/llama_files.h"
#include "connect/describe/loop.h"
#include "connect/describe/queue.h"
#include "connect/describe/state.h"

namespace lk::connect {
namespace {
// Bytes as GiB with one decimal: 5368709120 bytes gives "5.0".
std::string gib(std::int64_t bytes) { return format("{:.1f}", static_cast<double>(bytes) / 1073741824.0); }
}  // namespace

std::optional<json::Value> aiView(const server& rec) {
  AiAvail av = aiAvail();
  // A reason alone still yields a view, with ok false.
  if (!av.ok && av.why.empty()) return std::nullopt;
  aiStat st = aiGet(rec.ID);
  const std::string engine = aiEngine();
  json::Value v = json::Value::object();
  v["on"] = rec.Bk && rec.Bk->AIOn;
  v["ok"] = av.ok;
  v["why"] = av.why;
  v["count"] = rec.Bk ? rec.Bk->AICount : 0;
  v["state"] = st.State;
  v["done"] = st.Done;
  v["left"] = st.Left;
  v["known"] = st.Known;
  v["redo"] = st.Redo;
  v["engine"] = engine;
  v["modelLabel"] = aiModelLabel();
  if (engine == "llama") {
    if (!llamaReady()) v["needGB"] = gib(llamaTotal());
    if (llama8BOK()) {
      v["model"] = llamaModel().id;
      json::Value dl = json::Value::object();
      dl["4b"] = gib(llamaNeed("4b"));
      dl["8b"] = gib(llamaNeed("8b"));
      v["dl"] = std::move(dl);
    }
  }
  return v;
}

Error aiChooseModel(ServerList& servers, const std::string& model) {
  if (aiEngine() != "llama") return Error::New("badAction");
  // Choosing the model already in use changes nothing and stops no pass.
  if (llamaModel().id == model) return {};
  if (Error e = llamaSetPref(model)) return e;
  logf("AI 描述：使用者換成 {}", llamaModel().label);
  const std::vector<server> list = servers.list();
  // Uses a copy of the list, so the server list's lock is not held while the backup lock sets the
  // stop flags.
  withBkMu([&](BkTables& t) {
    for (const auto& s : list) t.aiStopFlags[s.ID] = true;
  });
  for (const auto& s : list) {
    aiSet(s.ID, [](aiStat& st) {
      st.Redo = -1;
      st.redoBy.clear();
    });
  }
  aiKick();
  return {};
}

}  // namespace lk::connect
