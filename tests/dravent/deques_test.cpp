#include "dravent/deques.h"

#include <gtest/gtest.h>

#include <string>

namespace ravo {
namespace {

// A deque that a burst made large gives its ring back once emptied, when its
// owner asks; one that still holds elements keeps them and its ring.
TEST(RingDeque, ShrinkWhenEmptyGivesTheRingBackOnlyOnceEmpty) {
  RingDeque<std::string> q;
  EXPECT_EQ(q.capacity(), 0u);
  for (int i = 0; i < 40; ++i) q.pushBack(std::to_string(i));
  EXPECT_EQ(q.capacity(), 64u);
  q.dropFront(39);
  q.shrinkWhenEmpty();
  EXPECT_EQ(q.capacity(), 64u);
  EXPECT_EQ(q.front(), "39");
  (void)q.popFront();
  q.shrinkWhenEmpty();
  EXPECT_EQ(q.capacity(), 0u);
  q.pushFront("again");
  q.pushBack("and");
  EXPECT_EQ(q.capacity(), 4u);
  EXPECT_EQ(q.popFront(), "again");
  EXPECT_EQ(q.popFront(), "and");
}

}  // namespace
}  // namespace ravo
