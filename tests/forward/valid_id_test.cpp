/*
 * Checks validID against a table: IDs of 1 to 96 characters made of letters, digits, '-', '_' and
 * '.' pass, while an empty ID, a 97-character ID, non-ASCII bytes, or a space, '/', ':', '+' or
 * NUL fail.
 */
#include "talvocore/forward/valid_id.h"

#include <gtest/gtest.h>

#include <string>

namespace lk::forward {
namespace {

TEST(ValidID, Table) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"Z", true},
      {"lki-3xYz_9.web", true},
      {"larkspan", true},
      {std::string(96, 'a'), true},
      {"", false},
      {std::string(97, 'a'), false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},  // accented letter
      {std::string("a\0b", 3), false},
      {"a:b", false},
      {"a+b", false},
  };
  // The ID is streamed with each failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(validID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace lk::forward
