#include "libp2p/utils/zeroqueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "libp2p/utils/heap_support.h"

namespace ravo {
namespace {

std::string take(ZeroQueue& q, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  int64_t got = q.consumeTo(reinterpret_cast<uint8_t*>(out.data()), n);
  out.resize(static_cast<size_t>(got));
  return out;
}

TEST(ZeroQueue, ConsumesInPushOrderAcrossChunks) {
  ZeroQueue q;
  q.push(ByteView{});
  EXPECT_TRUE(q.isEmpty());
  q.push(toBytes("abc"));
  q.push(toBytes("defg"));
  EXPECT_EQ(q.len(), 7);
  EXPECT_EQ(take(q, 5), "abcde");
  EXPECT_EQ(q.len(), 2);
  EXPECT_EQ(take(q, 10), "fg");
  EXPECT_TRUE(q.isEmpty());
  EXPECT_EQ(take(q, 3), "");
}

TEST(ZeroQueue, SplitsOnlyWhereARequestEnds) {
  ZeroQueue q;
  for (const char* s : {"a", "bcdef", "g", "hi"}) q.push(toBytes(s));
  const std::pair<int64_t, const char*> steps[] = {{0, ""},   {2, "ab"}, {1, "c"}, {3, "def"},
                                                   {2, "gh"}, {1, "i"},  {1, ""}};
  for (auto [n, want] : steps) {
    SCOPED_TRACE(n);
    EXPECT_EQ(take(q, n), want);
  }
  EXPECT_TRUE(q.isEmpty());
}

TEST(ZeroQueue, ClearAfterPartialConsume) {
  ZeroQueue q;
  for (int i = 0; i < 10; ++i) q.push(toBytes("0123456789"));  // grows the ring past 4
  EXPECT_EQ(take(q, 15), "012345678901234");
  q.clear();
  EXPECT_EQ(q.len(), 0);
  EXPECT_TRUE(q.isEmpty());
  q.push(toBytes("x"));
  EXPECT_EQ(take(q, 1), "x");
}

Bytes counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// A peer sending a byte at a time must not cost a buffer per byte.
TEST(ZeroQueue, TinyPiecesAreHeldCompactly) {
  constexpr size_t kPieces = 100000;
  size_t before = testing::heapInUse();
  {
    ZeroQueue q;
    for (size_t i = 0; i < kPieces; ++i) {
      if (i % 2)
        q.push(Bytes{static_cast<uint8_t>(i)});
      else
        q.push(ByteView(counting(1, static_cast<uint8_t>(i))));
      ASSERT_EQ(q.len(), static_cast<int64_t>(i + 1));
    }
    size_t held = testing::heapInUse() - before;
    EXPECT_LT(held, 2 * kPieces) << "bytes held for " << kPieces << " queued bytes";
    Bytes out(kPieces);
    ASSERT_EQ(q.consumeTo(out.data(), static_cast<int64_t>(kPieces)),
              static_cast<int64_t>(kPieces));
    for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i)) << i;
  }
}

// A queue emptied after a burst of many buffers keeps no room for them: an
// idle stream's queue costs next to nothing whatever it once held.
TEST(ZeroQueue, EmptiedQueueGivesItsRoomBack) {
  struct Case {
    const char* name;
    std::function<void(ZeroQueue&, int64_t)> empty;
  } cases[] = {
      {"consumeTo", [](ZeroQueue& q, int64_t n) {
         Bytes out(static_cast<size_t>(n));
         q.consumeTo(out.data(), n);
       }},
      {"moveTo", [](ZeroQueue& q, int64_t n) {
         ZeroQueue other;
         q.moveTo(other, n);
       }},
      {"skip", [](ZeroQueue& q, int64_t n) { q.skip(n); }},
      {"clear", [](ZeroQueue& q, int64_t) { q.clear(); }},
  };
  auto burst = [](ZeroQueue& q, const Case& c) {
    for (int i = 0; i < 200; ++i) q.push(counting(ZeroQueue::SmallPiece));
    c.empty(q, q.len());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first burst on another queue leaves the allocator's caches of freed
    // buffers as full as the measured one will.
    {
      ZeroQueue warm;
      burst(warm, c);
    }
    ZeroQueue q;
    size_t before = testing::heapInUse();
    burst(q, c);
    EXPECT_TRUE(q.isEmpty());
    EXPECT_LE(testing::heapInUse(), before);
  }
}

// Each case pushes pieces of the given sizes (taken from one counting
// sequence) and checks that the memory held stays within twice the bytes.
TEST(ZeroQueue, MemoryStaysWithinTwiceTheBytesQueued) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // repeated until `total` bytes
    size_t total;
  } cases[] = {
      {"one byte", {1}, 200000},
      {"a small and a large piece by turns", {1, 1024}, 400000},
      {"just under the small size", {ZeroQueue::SmallPiece - 1}, 400000},
      {"whole buffers", {65536}, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = testing::heapInUse();
    ZeroQueue q;
    size_t pushed = 0;
    for (size_t i = 0; pushed < c.total; ++i) {
      size_t n = c.sizes[i % c.sizes.size()];
      q.push(counting(n, static_cast<uint8_t>(pushed)));
      pushed += n;
    }
    EXPECT_EQ(q.len(), static_cast<int64_t>(pushed));
    EXPECT_LT(testing::heapInUse() - before, 2 * pushed);
    Bytes out(pushed);
    EXPECT_EQ(q.consumeTo(out.data(), static_cast<int64_t>(pushed)), static_cast<int64_t>(pushed));
    EXPECT_EQ(out, counting(pushed));
  }
}

// Handing bytes over keeps their order, whether a buffer goes whole or in part.
TEST(ZeroQueue, MoveToHandsBytesOverInOrder) {
  ZeroQueue from, to;
  from.push(counting(5000));
  from.push(counting(10, 136));  // 5000 % 256 == 136: the sequence goes on
  const std::pair<int64_t, int64_t> moves[] = {{3, 3}, {4997, 4997}, {100, 10}, {1, 0}};
  for (auto [asked, moved] : moves) EXPECT_EQ(from.moveTo(to, asked), moved) << asked;
  EXPECT_TRUE(from.isEmpty());
  EXPECT_EQ(from.len(), 0);
  EXPECT_EQ(to.len(), 5010);
  Bytes out(5010);
  EXPECT_EQ(to.consumeTo(out.data(), 5010), 5010);
  EXPECT_EQ(out, counting(5010));
}

TEST(ZeroQueue, SkipDropsFromTheFront) {
  ZeroQueue q;
  q.push(toBytes("abc"));
  q.push(counting(2000));
  EXPECT_EQ(q.skip(2), 2);
  EXPECT_EQ(take(q, 1), "c");
  EXPECT_EQ(q.skip(1999), 1999);
  EXPECT_EQ(q.len(), 1);
  EXPECT_EQ(q.skip(5), 1);
  EXPECT_TRUE(q.isEmpty());
}

}  // namespace
}  // namespace ravo
