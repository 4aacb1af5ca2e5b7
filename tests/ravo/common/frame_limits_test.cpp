// The frame bounds that grow with the largest message the configuration
// accepts: a message of that size and its envelope fit, and a size with no
// room left for the envelope gives the largest 64-bit bound instead of a
// sum that overflows.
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
  } rows[] = {
      {DefaultRelayMessageSize, DefaultRelayMessageSize + RpcResponseOverhead,
       100 * DefaultRelayMessageSize + RpcResponseOverhead},
      {int64_t{2048} << 10, (int64_t{2048} << 10) + RpcResponseOverhead,
       100 * (int64_t{2048} << 10) + RpcResponseOverhead},
      {Most / 100, Most / 100 + RpcResponseOverhead, Most},
      {Most - RpcResponseOverhead, Most, Most},
      {Most - RpcResponseOverhead + 1, Most, Most},
      {Most, Most, Most},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxMessageSize);
    EXPECT_EQ(lightpushRequestFrameLimit(row.maxMessageSize), row.lightpush);
    EXPECT_EQ(maxStoreResponseSize(row.maxMessageSize), row.storePage);
  }
}

}  // namespace
}  // namespace ravo::testing
