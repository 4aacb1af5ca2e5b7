/*
 * Checks an LRU cache for its eviction order, its growth in slots and buckets, and its lookups
 * when keys collide. The tests change the cache with put, get and del and inspect it with peek,
 * which leaves the recency order alone. A last test runs random operations on the cache and on a
 * plain list in step, and compares them after each one.
 */
#include "foundation/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>

namespace ravo {
namespace {

// Every key lands in one of four home buckets, so probe runs are long and shifted.
struct CollidingHash {
  // The keys used with this hash are zero or more; a negative one would give a negative remainder
  // and so a huge hash.
  size_t operator()(int k) const { return static_cast<size_t>(k % 4); }
};

std::string valueOr(const Opt<std::string>& v) {
  return v.isOk() ? v.value() : "-";
}

TEST(Lru, CapacityZeroStoresNothing) {
  LruCache<std::string, std::string> t(0);
  t.put("a", "1");
  EXPECT_TRUE(t.get("a").isErr());
  EXPECT_TRUE(t.peek("a").isErr());
  EXPECT_EQ(t.len(), 0u);
  EXPECT_EQ(t.slotCount(), 0u);
}

TEST(Lru, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* what;
    // Runs when the cache is full with a as the older entry; the later put of c then shows which
    // entry gives way.
    std::function<void(LruCache<std::string, std::string>&)> between;
    const char *a, *b, *c;  // what get/peek show afterwards
  } cases[] = {
      {"get refreshes a", [](auto& t) { (void)t.get("a"); }, "1", "-", "3"},
      {"peek leaves a oldest", [](auto& t) { (void)t.peek("a"); }, "-", "2", "3"},
      {"replacing a refreshes it", [](auto& t) { t.put("a", "one"); }, "one", "-", "3"},
      {"deleted slot is reused first",
       [](auto& t) {
         t.del("a");
         EXPECT_EQ(t.len(), 1u);
       },
       "-", "2", "3"},
      {"deleting a missing key changes nothing", [](auto& t) { t.del("zz"); }, "-", "2", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LruCache<std::string, std::string> t(2);
    t.put("a", "1");
    t.put("b", "2");
    c.between(t);
    t.put("c", "3");
    EXPECT_EQ(t.len(), 2u);
    EXPECT_EQ(valueOr(t.peek("a")), c.a);
    EXPECT_EQ(valueOr(t.peek("b")), c.b);
    EXPECT_EQ(valueOr(t.peek("c")), c.c);
  }
}

TEST(Lru, DeleteThenPutReusesTheSlot) {
  LruCache<int, int> t(4);
  t.put(1, 10);
  t.del(1);
  EXPECT_EQ(t.len(), 0u);
  t.put(2, 20);
  EXPECT_EQ(t.len(), 1u);
  EXPECT_TRUE(t.get(1).isErr());
  EXPECT_EQ(t.get(2).value(), 20);
  // One slot more than the capacity of 4, and the deletion and new put have not changed it.
  EXPECT_EQ(t.slotCount(), 5u);
}

TEST(Lru, GrowthSteps) {
  LruCache<int, int> t(100000);
  struct Step {
    int entries;  // after this many distinct puts
    // Slots are one more than the entries they can hold: 17 slots take 16 entries, and the 17th
    // put makes the table grow. The last step is cut to the capacity plus one, 100001.
    size_t slots, buckets;
  } steps[] = {
      {1, 17, 32},
      {16, 17, 32},
      {17, 65537, 131072},
      {65536, 65537, 131072},
      {65537, 98305, 131072},
      {98304, 98305, 131072},
      {98305, 100001, 131072},
      {100000, 100001, 131072},
  };
  int done = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.entries);
    // The counter done carries over between steps, so each step adds only the missing keys.
    for (; done < s.entries; ++done) t.put(done, done);
    EXPECT_EQ(t.slotCount(), s.slots);
    EXPECT_EQ(t.bucketCount(), s.buckets);
  }
  t.put(-1, -1);
  EXPECT_EQ(t.len(), 100000u);
  EXPECT_TRUE(t.peek(0).isErr());  // the oldest went
  EXPECT_EQ(t.peek(1).value(), 1);
}

TEST(Lru, GrowthBoundedByCapacity) {
  LruCache<int, int> t(1000);
  t.put(0, 0);
  EXPECT_EQ(t.slotCount(), 17u);
  EXPECT_EQ(t.bucketCount(), 32u);
  for (int i = 1; i < 16; ++i) t.put(i, i);
  EXPECT_EQ(t.slotCount(), 17u);
  t.put(16, 16);
  // Growth goes straight from 17 slots to the capacity plus one.
  EXPECT_EQ(t.slotCount(), 1001u);
  EXPECT_EQ(t.bucketCount(), 2048u);
}

TEST(Lru, CollidingKeysStayReachableThroughDeletes) {
  LruCache<int, int, CollidingHash> t(64);
  std::vector<int> keys;
  // Below the capacity of 64, so nothing is evicted and each home bucket gets 12 keys.
  for (int k = 0; k < 48; ++k) {
    keys.push_back(k);
    t.put(k, k * 10);
  }
  std::mt19937 rng(3);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    t.del(keys[i]);
    for (size_t j = 0; j < keys.size(); ++j) {
      auto v = t.peek(keys[j]);
      // Keys up to index i are gone and later ones must still be found, whatever the deletions
      // moved.
      ASSERT_EQ(v.isOk(), j > i) << "key " << keys[j] << " after deleting " << i + 1;
      if (v.isOk()) {
        ASSERT_EQ(v.value(), keys[j] * 10);
      }
    }
  }
  EXPECT_EQ(t.len(), 0u);
}

// The table against a plain recency list, over random operations on few keys.
template <class Hash>
void checkAgainstModel(size_t capacity, unsigned seed) {
  LruCache<int, int, Hash> t(capacity);
  std::list<std::pair<int, int>> model;  // most recent first
  auto find = [&](int k) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
  };
  std::mt19937 rng(seed);
  for (int step = 0; step < 20000; ++step) {
    // Slightly more than twice as many keys as fit, so hits, misses and evictions all occur;
    // capacity 1 uses keys 0 to 4.
    int k = static_cast<int>(rng() % (capacity * 2 + 3));
    // Looked up before the table changes, as the model's state decides the expected result.
    auto it = find(k);
    switch (rng() % 4) {
      case 0: {
        int v = static_cast<int>(rng());
        t.put(k, v);
        if (it != model.end())
          model.erase(it);
        else if (model.size() == capacity && capacity > 0)
          model.pop_back();
        if (capacity > 0) model.emplace_front(k, v);
        break;
      }
      case 1: {
        auto got = t.get(k);
        ASSERT_EQ(got.isOk(), it != model.end()) << "step " << step;
        if (it != model.end()) {
          ASSERT_EQ(got.value(), it->second);
          // Moves the entry to the front without a copy, as get must refresh it.
          model.splice(model.begin(), model, it);
        }
        break;
      }
      case 2: {
        auto got = t.peek(k);
        ASSERT_EQ(got.isOk(), it != model.end()) << "step " << step;
        if (it != model.end()) {
          ASSERT_EQ(got.value(), it->second);
        }
        break;
      }
      default:
        t.del(k);
        if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(t.len(), model.size()) << "step " << step;
  }
}

TEST(Lru, AgreesWithARecencyListModel) {
  // Capacities 17 and 40 also pass the first growth step, at the 17th entry.
  for (size_t capacity : {1u, 2u, 5u, 17u, 40u}) {
    SCOPED_TRACE(capacity);
    checkAgainstModel<std::hash<int>>(capacity, static_cast<unsigned>(capacity));
    checkAgainstModel<CollidingHash>(capacity, static_cast<unsigned>(capacity) + 100);
  }
}

}  // namespace
}  // namespace ravo
