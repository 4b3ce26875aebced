#pragma once
// Starting the newly installed program.
#include <string>

#include "base/error.h"

namespace lk::connect {

// Starts `exe` with the single argument "--updated" in a session of its own,
// with this process's environment and none of its descriptors beyond the
// standard three (the listener on 8890 must not outlive this process). Does
// not wait for it.
Error startUpdated(const std::string& exe);

}  // namespace lk::connect
