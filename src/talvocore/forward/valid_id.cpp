/*
 * Rejects an ID that is empty or over its length bound, then rejects it at the first character
 * outside the allowed set.
 */
#include "talvocore/forward/valid_id.h"

namespace lk::forward {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace lk::forward
