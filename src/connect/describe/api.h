#pragma once
// What the descriptions add to the page: the `ai` member of a server's
// backup view, the model choice and the redo request.
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "connect/common/servers.h"

namespace lk::connect {

// The `ai` object of the server's view; none while no engine is chosen and
// the describer gives no reason.
std::optional<json::Value> aiView(const server& rec);
// The page's model choice ("badAction" without the llama engine); stops the
// running passes of the servers in the list.
Error aiChooseModel(ServerList& servers, const std::string& model);

}  // namespace lk::connect
