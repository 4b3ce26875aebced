#pragma once
// What the descriptions add to the page and to the backup run: the `ai`
// member of a server's backup view, the model choice, the redo request, the
// hand-over of freshly backed-up files, and the loop's start.
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "connect/servers.h"

namespace lk::connect {

// The `ai` object of the server's view; none while no engine is chosen and
// the describer gives no reason.
std::optional<json::Value> aiView(const server& rec);
// The page's model choice ("badAction" without the llama engine).
Error aiChooseModel(const std::string& model);
// Connects the descriptions to the backup interface and the backup run.
void registerAiHooks();

}  // namespace lk::connect
