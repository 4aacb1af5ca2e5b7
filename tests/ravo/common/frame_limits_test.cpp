// The frame bounds that grow with the largest message the configuration
// accepts: a message of that size and its envelope fit, and a size with no
// room left for the envelope gives the largest 64-bit bound instead of a
// sum that overflows. The room a store takes for a page it builds holds a
// page cut at its bytes and one more row of up to the same size, however
// large the messages may be, so that it always fits an address's share of
// the reply room; a full page of small messages is less.
#include "ravo/common/frame_limits.h"

#include <gtest/gtest.h>

#include <limits>

namespace ravo::testing {
namespace {

constexpr int64_t Most = std::numeric_limits<int64_t>::max();

TEST(FrameLimits, BoundsForEveryMaximumMessageSizeHoldTheMessageAndDoNotOverflow) {
  struct Row {
    int64_t maxMessageSize;
    int64_t lightpush;
    int64_t storePage;
    int64_t pageRoom;
  } rows[] = {
      {1024, 1024 + RpcResponseOverhead, 100 * 1024 + RpcResponseOverhead,
       100 * 1024 + RpcResponseOverhead},
      {DefaultRelayMessageSize, DefaultRelayMessageSize + RpcResponseOverhead,
       100 * DefaultRelayMessageSize + RpcResponseOverhead,
       StorePageBytes + DefaultRelayMessageSize + RpcResponseOverhead},
      {int64_t{2048} << 10, (int64_t{2048} << 10) + RpcResponseOverhead,
       100 * (int64_t{2048} << 10) + RpcResponseOverhead,
       StorePageBytes + (int64_t{2048} << 10) + RpcResponseOverhead},
      {int64_t{8192} << 10, (int64_t{8192} << 10) + RpcResponseOverhead,
       100 * (int64_t{8192} << 10) + RpcResponseOverhead, 2 * StorePageBytes + RpcResponseOverhead},
      {Most / 100, Most / 100 + RpcResponseOverhead, Most,
       2 * StorePageBytes + RpcResponseOverhead},
      {Most - RpcResponseOverhead, Most, Most, 2 * StorePageBytes + RpcResponseOverhead},
      {Most - RpcResponseOverhead + 1, Most, Most, 2 * StorePageBytes + RpcResponseOverhead},
      {Most, Most, Most, 2 * StorePageBytes + RpcResponseOverhead},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxMessageSize);
    EXPECT_EQ(lightpushRequestFrameLimit(row.maxMessageSize), row.lightpush);
    EXPECT_EQ(maxStoreResponseSize(row.maxMessageSize), row.storePage);
    EXPECT_EQ(storePageRoom(row.maxMessageSize), row.pageRoom);
  }
}

}  // namespace
}  // namespace ravo::testing
