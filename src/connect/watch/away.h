#pragma once
#include "connect/watch/deps.h"

namespace lk::connect {

// The first server (in list order) whose descriptions gave up as "away" and
// whose stored address answers its hello again: logged, and the description
// loop woken once. Nothing happens when no server qualifies.
void awayRecheck(const WatchDeps& deps);

}  // namespace lk::connect
