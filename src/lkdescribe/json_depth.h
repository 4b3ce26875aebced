#pragma once
// A guard in front of the JSON parser: values nested deeper than the limit
// would make copying, writing and freeing them recurse past the stack.
#include <string_view>

namespace lk::lkdescribe {

constexpr int kMaxJsonNesting = 512;

// Whether no array or object in `text` is nested deeper than `limit` levels
// (brackets inside strings do not count). Malformed text may pass; the
// parser refuses it.
bool nestingWithin(std::string_view text, int limit = kMaxJsonNesting);

}  // namespace lk::lkdescribe
