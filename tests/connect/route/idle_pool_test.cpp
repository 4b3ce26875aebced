// The waiting room of kept-alive server connections, in virtual time.
#include "connect/route/idle_pool.h"

#include <gtest/gtest.h>

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

TEST(IdlePool, CapPerUpstreamNewestFirstAndExpiry) {
  const MonoTime t0{};
  IdlePool<int> pool(3, 90s);
  EXPECT_FALSE(pool.nextExpiry());
  // Four under one key: the one that waited longest makes room.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(pool.put("a", i, t0 + i * 1s));
  EXPECT_EQ(pool.put("a", 4, t0 + 4s), std::optional<int>(1));
  EXPECT_FALSE(pool.put("b", 10, t0 + 5s));
  EXPECT_EQ(pool.waiting("a"), 3u);
  EXPECT_EQ(pool.nextExpiry(), t0 + 2s + 90s);

  // Keys are apart; the newest is taken first.
  EXPECT_EQ(pool.take("a", t0 + 6s), std::optional<int>(4));
  EXPECT_FALSE(pool.take("c", t0 + 6s));
  // What waited its full time is neither taken nor kept.
  EXPECT_FALSE(pool.take("a", t0 + 3s + 90s));
  EXPECT_EQ(pool.expire(t0 + 3s + 90s), (std::vector<int>{2, 3}));
  EXPECT_EQ(pool.waiting("a"), 0u);
  EXPECT_EQ(pool.nextExpiry(), t0 + 5s + 90s);
  EXPECT_EQ(pool.clear(), std::vector<int>{10});
  EXPECT_FALSE(pool.nextExpiry());

  // No room at all: the connection comes straight back.
  IdlePool<int> none(0, 90s);
  EXPECT_EQ(none.put("a", 7, t0), std::optional<int>(7));
}

}  // namespace
}  // namespace lk::connect
