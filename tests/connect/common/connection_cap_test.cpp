// The cap on a listener's connections, in virtual time.
#include "connect/common/connection_cap.h"

#include <gtest/gtest.h>

namespace lk::connect {
namespace {

using namespace std::chrono_literals;
using State = ConnectionCap<int>::State;

TEST(ConnectionCap, RoomComesFromTheLongestWaitingThenTheLongestReadingNeverFromABusyOne) {
  const MonoTime t0{};
  ConnectionCap<int> cap(3);
  auto one = cap.admit(1, t0 + 1s);
  auto two = cap.admit(2, t0 + 2s);
  auto three = cap.admit(3, t0 + 3s);
  ASSERT_TRUE(one.id && two.id && three.id);
  EXPECT_FALSE(one.pushedOut || two.pushedOut || three.pushedOut);
  cap.set(*one.id, State::Reading, t0 + 4s);
  cap.set(*three.id, State::Busy, t0 + 5s);

  // 2 has waited since it opened: it goes, though 1 opened earlier.
  auto four = cap.admit(4, t0 + 6s);
  ASSERT_TRUE(four.id);
  EXPECT_EQ(four.pushedOut, std::optional<int>(2));
  // A connection kept alive between requests waits from its last answer.
  cap.set(*four.id, State::Busy, t0 + 7s);
  cap.set(*four.id, State::Waiting, t0 + 8s);
  auto five = cap.admit(5, t0 + 9s);
  EXPECT_EQ(five.pushedOut, std::optional<int>(4));
  // Only readers left besides the busy one: the one reading longest goes.
  cap.set(*five.id, State::Reading, t0 + 10s);
  auto six = cap.admit(6, t0 + 11s);
  EXPECT_EQ(six.pushedOut, std::optional<int>(1));
  EXPECT_EQ(cap.count(State::Waiting), 1u);
  EXPECT_EQ(cap.count(State::Reading), 1u);
  EXPECT_EQ(cap.count(State::Busy), 1u);

  // Every one busy: the new one is refused and nothing is pushed out.
  cap.set(*five.id, State::Busy, t0 + 12s);
  cap.set(*six.id, State::Busy, t0 + 12s);
  auto seven = cap.admit(7, t0 + 13s);
  EXPECT_FALSE(seven.id || seven.pushedOut);
  EXPECT_EQ(cap.count(State::Busy), 3u);
  // One that ended makes room; one pushed out earlier changes nothing.
  cap.remove(*three.id);
  cap.set(*one.id, State::Busy, t0 + 14s);
  cap.remove(*two.id);
  auto eight = cap.admit(8, t0 + 15s);
  EXPECT_TRUE(eight.id);
  EXPECT_FALSE(eight.pushedOut);
  EXPECT_EQ(cap.count(State::Busy), 2u);
  EXPECT_EQ(cap.count(State::Waiting), 1u);
}

}  // namespace
}  // namespace lk::connect
