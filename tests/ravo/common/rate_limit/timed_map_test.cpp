/*
 * Drives a map with hand-made moments instead of a clock, checking that an access extends a living
 * entry and that a later mgetOrPut drops the expired ones.
 */
#include "ravo/common/rate_limit/timed_map.h"

#include <gtest/gtest.h>

#include <string>

namespace ravo {
namespace {

const Moment T0 = Moment::fromNanos(1000);

TEST(TimedMap, SlidingExpiryAtOrBefore) {
  TimedMap<std::string, int> m(nanoseconds(10));
  int& a = m.mgetOrPut("a", 1, T0);
  int& again = m.mgetOrPut("a", 2, T0 + nanoseconds(5));
  EXPECT_EQ(&a, &again);
  EXPECT_EQ(again, 1) << "a kept value is never replaced";
  EXPECT_EQ(m.addedAt("a"), T0);
  // The access at T0 + 5 restarts the 10 ns timeout, hence T0 + 15, while addedAt stays at T0.
  EXPECT_EQ(m.expiresAt("a"), T0 + nanoseconds(15));

  // An entry whose expiry equals the access time is gone.
  m.mgetOrPut("b", 7, T0 + nanoseconds(15));
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.mgetOrPut("a", 3, T0 + nanoseconds(15)), 3);
  EXPECT_EQ(m.addedAt("a"), T0 + nanoseconds(15));

  auto gone = m.del("b");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->value, 7);
  EXPECT_FALSE(m.del("b"));
  m.del("a");
  EXPECT_TRUE(m.empty());
}

TEST(TimedMap, ZeroTimeoutExpiresAtTheNextAccess) {
  TimedMap<std::string, int> m(Duration{});
  m.mgetOrPut("a", 1, T0);
  m.mgetOrPut("b", 2, T0);
  // "a" expires at T0 itself, so storing "b" at that same moment drops it; "b" stays because no
  // later mgetOrPut follows.
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.size(), 1u);
}

TEST(TimedMap, EntryText) {
  TimedMap<std::string, int> m(nanoseconds(10));
  m.mgetOrPut("k", 5, T0);
  EXPECT_EQ(toString(m.del("k")), "TimedEntry: key:k, val:5, addedAt:1000ns, expiresAt:1010ns");
  EXPECT_EQ(toString(m.del("k")), "nil");
}

}  // namespace
}  // namespace ravo
