/*
 * Wakes the description loop once, for the first away server whose stored address answers its
 * hello.
 */
#include "connect/watch/away.h"

#include <fmt/format.h>

namespace lk::connect {

void awayRecheck(const WatchDeps& deps) {
  for (const server& s : deps.servers()) {
    if (deps.aiState(s.ID) != "away") continue;
    if (!deps.helloID(s.Base, s)) continue;
    deps.log(fmt::format("回到家裡網路了（{}），AI 描述接著寫", s.Name));
    deps.aiKick();
    return;
  }
}

}  // namespace lk::connect
