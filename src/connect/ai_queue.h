#pragma once
// The server-queue pass: after its checks (descriptions possible here, mains
// power, network not metered, model installed, at home with the server) it
// asks the server for batches of 20 items without a description, fetches
// each item's text or small images, has the engine describe it and sends the
// results back per batch, for up to 25 batches. Also the at-home test and the
// two redo calls.
//
// Runs on the description loop's thread, one server at a time; the redo
// request runs on a page request thread and only changes the status through
// aiSet and wakes the loop.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "connect/servers.h"

namespace lk::connect {

inline constexpr int kBatchSize = 20;
inline constexpr int kMaxBatches = 25;
inline constexpr int kModelStop = 5;

// One server-queue pass; true when it stopped with work left that nothing
// prevents (the loop then comes back sooner).
bool aiRun(const std::string& base, const server& rec);
// The loop's queue pass of one server: the redo count, then aiRun.
bool aiQueuePass(const std::string& base, const server& rec);
bool atHome(const std::string& base, const server& rec);
void setAtHomeHook(std::function<bool(const std::string& base, const server& rec)> hook);
void aiRedoRefresh(const std::string& base, const server& rec);
Result<std::int64_t> aiRedoRequest(const std::string& id);

// The file name part for a server's item ID: the ID itself when it is a
// plain name ([A-Za-z0-9_-][A-Za-z0-9._-]*), else its SHA-256 in hex.
std::string safeItemName(const std::string& id);

}  // namespace lk::connect
