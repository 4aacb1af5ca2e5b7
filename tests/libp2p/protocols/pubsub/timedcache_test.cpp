/*
 * Checks two containers whose entries live for a fixed timeout, with hand-made moments in place of
 * a clock. TimedCache holds bare keys in order of expiry, optionally under a bound for the whole
 * and a share for each source; TimedMap keeps a value beside each key. Old entries leave as a side
 * effect of calls that pass the current moment, so each test is a sequence whose order matters.
 */
#include "libp2p/protocols/pubsub/timedcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo {
namespace {

Moment at(int64_t ns) {
  return Moment::fromNanos(ns);
}

std::vector<int> order(const TimedCache<int>& c) {
  std::vector<int> keys;
  c.forEach([&](int k, Moment, Moment) { keys.push_back(k); });
  return keys;
}

TEST(TimedCache, RefreshKeepsAddedAtAndMovesExpiry) {
  TimedCache<int> c(nanos(10));
  EXPECT_FALSE(c.put(1, at(100)));
  EXPECT_TRUE(c.put(1, at(105)));
  EXPECT_EQ(c.addedAt(1), at(100));
  // The second put moves the expiry to 105 + 10 = 115, while addedAt stays at the first put's 100.
  EXPECT_EQ(c.expiresAt(1), at(115));
  EXPECT_EQ(c.addedAt(2), Moment());
}

TEST(TimedCache, ExpiresOnlyStrictlyBeforeNowAndOnlyOnPut) {
  TimedCache<int> c(nanos(10));
  c.put(1, at(100));
  EXPECT_TRUE(c.put(1, at(110)));   // expiry 110 == now: still there
  EXPECT_FALSE(c.put(1, at(121)));  // expiry 120 < 121: removed first, starts afresh
  EXPECT_EQ(c.addedAt(1), at(121));

  c.put(2, at(121));
  // Past expiry but no put since: still answers.
  EXPECT_TRUE(c.contains(2));
  EXPECT_EQ(c.addedAt(2), at(121));
  c.expire(at(200));
  EXPECT_TRUE(c.empty());
}

TEST(TimedCache, BoundEvictsTheEarliestExpiryAndNothingOnRefresh) {
  TimedCache<int> c(nanos(10), 3);
  c.put(1, at(0));
  c.put(2, at(0));  // same expiry as 1, put later
  c.put(3, at(1));
  // False says that 4 is new, not that something was evicted. Keys 1 and 2 both expire at 10; the
  // one put first goes.
  EXPECT_FALSE(c.put(4, at(2)));
  EXPECT_EQ(order(c), (std::vector<int>{2, 3, 4}));
  // The refresh moves 3 from expiry 11 to 13, behind 4 at 12, and the count stays at three.
  EXPECT_TRUE(c.put(3, at(3)));
  EXPECT_EQ(order(c), (std::vector<int>{2, 4, 3}));
}

TEST(TimedCache, UnboundedGrowsUntilExpiry) {
  TimedCache<int> c(seconds(1));
  for (int i = 0; i < 1000; ++i) c.put(i, at(i));
  EXPECT_EQ(c.size(), 1000u);
  c.put(-1, at(seconds(1).nanos() + 500));
  // Key 500 expires exactly at that moment and stays, so 500..999 and the new -1 make 501.
  EXPECT_EQ(c.size(), 501u);  // keys 0..499 expired before 1 s + 500 ns
}

TEST(TimedCache, DelUnlinksFromEveryPosition) {
  TimedCache<int> c(nanos(10));
  for (int i = 1; i <= 4; ++i) c.put(i, at(i));
  EXPECT_FALSE(c.del(9).has_value());
  auto mid = c.del(2);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->key, 2);
  EXPECT_EQ(mid->addedAt, at(2));
  EXPECT_EQ(mid->expiresAt, at(12));
  c.del(1);
  c.del(4);
  EXPECT_EQ(order(c), (std::vector<int>{3}));
  c.del(3);
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.put(5, at(5)));
  EXPECT_EQ(order(c), (std::vector<int>{5}));
}

// A put whose expiry sorts earlier than the tail walks back to its place.
TEST(TimedCache, OutOfOrderMomentsKeepExpiryOrder) {
  TimedCache<int> c(nanos(10));
  c.put(1, at(50));
  c.put(2, at(40));
  c.put(3, at(45));
  c.put(4, at(30));
  // The expiries are 60, 50, 55 and 40, so 3 lands between 2 and 1, and 4 goes to the front.
  EXPECT_EQ(order(c), (std::vector<int>{4, 2, 3, 1}));
}

TEST(TimedCache, ExpiryPastTheLargestMomentIsClamped) {
  TimedCache<int> c(InfiniteDuration);
  c.put(1, at(5));
  EXPECT_EQ(c.expiresAt(1), at(std::numeric_limits<int64_t>::max()));
}

// Keys charged to sources "a" and "b", or to none (""), in a cache of
// timeout 100 with a share of 3 keys a source.
TEST(TimedCache, ASourceAtItsShareLosesItsOwnEarliestKey) {
  struct Op {
    char what;  // 'p'ut or 'd'el
    int key;
    int64_t t;
    const char* source;
  };
  // A maxSize of 0 sets no bound. `evicted` counts share evictions too, so the last row, where the
  // whole's bound acts, has 0 and 1; expiry and del count in neither.
  struct Row {
    const char* name;
    int64_t maxSize;
    std::vector<Op> ops;
    std::vector<int> held;  // in expiry order
    int64_t ofA, ofB;
    uint64_t shareEvicted, evicted;
  } rows[] = {
      {"the source's own earliest goes, the others' stay",
       0,
       {{'p', 1, 1, "a"}, {'p', 10, 2, "b"}, {'p', 2, 3, "a"}, {'p', 3, 4, "a"}, {'p', 4, 5, "a"}},
       {10, 2, 3, 4},
       3,
       1,
       1,
       1},
      {"keys without a source are in no share",
       0,
       {{'p', 20, 1, ""},
        {'p', 21, 1, ""},
        {'p', 22, 1, ""},
        {'p', 23, 1, ""},
        {'p', 1, 2, "a"},
        {'p', 2, 2, "a"},
        {'p', 3, 2, "a"},
        {'p', 4, 3, "a"}},
       {20, 21, 22, 23, 2, 3, 4},
       3,
       0,
       1,
       1},
      {"a refresh keeps the first source and moves the key back",
       0,
       {{'p', 1, 1, "a"}, {'p', 2, 2, "a"}, {'p', 3, 3, "a"}, {'p', 1, 4, "b"}, {'p', 4, 5, "a"}},
       {3, 1, 4},
       3,
       0,
       1,
       1},
      {"expiry and del free their places in the share",
       0,
       {{'p', 1, 1, "a"},
        {'p', 2, 150, "a"},
        {'p', 3, 150, "a"},
        {'d', 3, 0, ""},
        {'p', 4, 160, "a"},
        {'p', 5, 170, "a"}},
       {2, 4, 5},
       3,
       0,
       0,
       0},
      {"the whole's bound still takes the earliest of anyone",
       4,
       {{'p', 1, 1, "a"}, {'p', 10, 2, "b"}, {'p', 20, 3, ""}, {'p', 2, 4, "a"}, {'p', 21, 5, ""}},
       {10, 20, 2, 21},
       1,
       1,
       0,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // In the refresh row, key 1 moves to expiry 104 and still counts for "a"; putting 4 finds 2, 3
    // and 1 in the share and drops 2, which expires at 102.
    TimedCache<int> c(nanos(100), row.maxSize, 3);
    for (const auto& op : row.ops) {
      const std::string source = op.source;
      if (op.what == 'd')
        c.del(op.key);
      else
        c.put(op.key, at(op.t), source.empty() ? nullptr : &source);
    }
    EXPECT_EQ(order(c), row.held);
    EXPECT_EQ(c.heldBy("a"), row.ofA);
    EXPECT_EQ(c.heldBy("b"), row.ofB);
    EXPECT_EQ(c.shareEvicted(), row.shareEvicted);
    EXPECT_EQ(c.evicted(), row.evicted);
  }
}

TEST(TimedCache, AShareGoesWithItsLastKey) {
  TimedCache<int> c(nanos(10), 0, 2);
  const std::string a = "a";
  c.put(1, at(0), &a);
  c.put(2, at(1), &a);
  EXPECT_EQ(c.sources(), 1u);
  c.expire(at(100));
  EXPECT_EQ(c.sources(), 0u);
  EXPECT_EQ(c.heldBy(a), 0);
}

TEST(TimedMap, KeepsItsValueAndExpiresAtTheDeadline) {
  TimedMap<std::string, int> m(nanos(10));
  int& v = m.mgetOrPut("peer", 7, at(100));
  v = 8;
  EXPECT_EQ(m.mgetOrPut("peer", 1, at(105)), 8);  // never replaced
  // A refresh leaves the value where it is, so a reference taken earlier still points at it.
  EXPECT_EQ(&m.mgetOrPut("peer", 1, at(106)), &v);
  auto e = m.del("peer");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->value, 8);
  EXPECT_EQ(e->addedAt, at(100));
  // Each access renews the expiry: 106 + 10 = 116.
  EXPECT_EQ(e->expiresAt, at(116));

  m.mgetOrPut("a", 1, at(200));
  m.mgetOrPut("b", 2, at(210));  // a's expiry 210 == now: expired by this access
  // Unlike TimedCache, which keeps a key whose expiry equals now, the map drops it.
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.mgetOrPut("a", 3, at(211)), 3);
}

TEST(TimedMap, ZeroTimeoutExpiresAtTheNextAccess) {
  TimedMap<int, int> m(ZeroDuration);
  m.mgetOrPut(1, 1, at(5));
  m.mgetOrPut(2, 2, at(5));
  // Key 1 expires at 5, the very moment of the second access. Key 2 is put after that removal and
  // stays until a later access.
  EXPECT_FALSE(m.contains(1));
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace ravo
