#include "libp2p/utils/zeroqueue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravo
