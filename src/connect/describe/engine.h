#pragma once
// Which description engine is in force, whether it can run on this computer,
// and how it is named towards the home server and the page. The engine is
// chosen by LARKSPAN_AI_ENGINE alone, read afresh at every use: unset or
// empty hides the description features, exactly "llama" selects the local
// llama server, any other value the describer program.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lk::connect {

class describer;

std::string aiEngine();  // the variable's value, "" when unset

// Extension of a path's last segment from its last "." on, lower-cased; ""
// when that segment has no ".".
std::string fileExt(std::string_view path);
bool isPhotoExt(const std::string& ext);  // 18 photo extensions
bool isVideoExt(const std::string& ext);  // .mov .mp4 .m4v .3gp

// The describer program: LARKSPAN_DESCRIBE when non-empty, else "lkdescribe"
// beside the app's own executable (links resolved); "" when neither.
std::string aiTool();

struct AiAvail {
  bool ok = false;
  std::string why;  // "" when ok or hidden, else a reason word or the describer's reason
};
// Whether descriptions can run here. The describer's "--status" check runs
// under aiMu, at most once per cache period, with a time limit.
AiAvail aiAvail();
// The page word for a "--status" answer that was read (ok false).
std::string statusReason(const std::string& why);
// Forgets the cached check (tests).
void aiAvailResetForTests();

std::string aiBy();          // the describer identity sent as `by`
std::string aiModelLabel();  // the label the page shows

// Starts the engine's describer for one pass; the caller closes it.
Result<std::unique_ptr<describer>> aiStart();

}  // namespace lk::connect
