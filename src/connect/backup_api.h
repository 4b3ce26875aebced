#pragma once
// The backup part of the page's interface: the `bk` member of each server in
// "/api/list" (bkView) and the routes under "/api/bk/" (bkAPI). Both run on
// the page's request tasks and meet the backup loop only through bkMu, the
// server list and the wake-ups.
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "connect/servers.h"

namespace lk::connect {

// What the descriptions add to this interface; members left empty are
// treated as "no description engine" (no `ai` view, "redo" and "aimodel"
// refused with "badAction").
struct BkAIHooks {
  std::function<std::optional<json::Value>(const server& rec)> view;  // the `ai` member, or none
  std::function<void()> kick;                                          // aiKick
  std::function<Result<std::int64_t>(const std::string& id)> redo;     // the queue pass's redo request
  std::function<Error(const std::string& model)> model;                // the "aimodel" action
};
void setBkAIHooks(BkAIHooks hooks);

json::Value bkView(const std::string& id);
Result<json::Value> bkAPI(const std::string& path, const json::Value& body);

// Registers bkView, bkAPI and bkSuggest with the page interface.
void registerBackupAPI();

}  // namespace lk::connect
