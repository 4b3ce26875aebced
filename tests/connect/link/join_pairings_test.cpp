// Joins of the same server that overlap: only the last one to leave takes the
// pairing back, and only when one of them made it.
#include "connect/link/join_pairings.h"

#include <gtest/gtest.h>

namespace lk::connect {
namespace {

TEST(JoinPairings, LastJoinToLeaveDecides) {
  JoinPairings p;
  // One join that found the peer paired: nothing to take back.
  p.enter("A");
  EXPECT_FALSE(p.leave("A"));

  // The first join made the pairing, the second found it made; the second
  // leaves last and takes it back.
  p.enter("A");
  p.madeByJoin("A");
  p.enter("A");
  EXPECT_FALSE(p.leave("A"));
  EXPECT_TRUE(p.leave("A"));
  // A join that starts while the pairing is taken back counts it as made by
  // joins, whatever it finds.
  p.enter("A");
  p.taken("A");
  EXPECT_TRUE(p.leave("A"));
  p.taken("A");

  // Peers are apart, and a finished round leaves nothing behind.
  p.enter("A");
  p.enter("B");
  p.madeByJoin("B");
  EXPECT_FALSE(p.leave("A"));
  EXPECT_TRUE(p.leave("B"));
  p.taken("B");
  p.enter("B");
  EXPECT_FALSE(p.leave("B"));

  // A pass that paired the peer of a removed server hands the pairing to the
  // joins in flight, which take it back unless a record names the peer; with
  // none in flight the pass takes it back itself.
  EXPECT_FALSE(p.handOver("C"));
  p.enter("C");
  EXPECT_TRUE(p.handOver("C"));
  EXPECT_TRUE(p.leave("C"));
  p.taken("C");
  EXPECT_FALSE(p.handOver("C"));
}

}  // namespace
}  // namespace lk::connect
