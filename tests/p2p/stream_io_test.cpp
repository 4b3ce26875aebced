/*
 * Checks that BufferedReader::readDelimited reads a uvarint-prefixed message whose announced
 * length is within the limit. It refuses a longer one with an error that names both numbers.
 */
#include "p2p/stream_io.h"

#include <gtest/gtest.h>

#include "pipe.h"

namespace lk::p2p {
namespace {

TEST(StreamIO, DelimitedMessagesAreBoundedByTheirAnnouncedLength) {
  struct Case {
    std::uint64_t announced;
    std::size_t limit;
    bool read;
  } cases[] = {{3, 3, true}, {4, 3, false}, {1u << 30, 1024, false}};
  for (const Case& c : cases) {
    Bytes in;
    appendUvarint(in, c.announced);
    in += "abc";  // fewer bytes than a refused length announces: refused before reading them
    testing::Script s{in};
    BufferedReader r(s.io().read);
    auto m = r.readDelimited(c.limit);
    if (c.read) {
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(*m, "abc");
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.announced;
    EXPECT_EQ(m.error().message(), "message of " + std::to_string(c.announced) + " bytes exceeds the limit of " +
                                       std::to_string(c.limit));
  }
}

}  // namespace
}  // namespace lk::p2p
