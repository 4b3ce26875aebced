#pragma once
#include <string_view>

namespace lk::forward {

// Forward and service IDs: 1 to 96 characters, each an ASCII letter or digit,
// "-", "_" or ".".
bool validID(std::string_view id);

}  // namespace lk::forward
