/*
 * Checks the limiter that holds one bucket for the service and one for each peer, and the simpler
 * one with peer buckets only. Time is passed in with each call, so the tests move it by hand from
 * `T0` and never sleep. Peer buckets are made on first use and dropped after a silent spell.
 */
#include "ravo/common/rate_limit/request_limiter.h"

#include <gtest/gtest.h>

#include "ravo/common/rate_limit/per_peer_limiter.h"

namespace ravo {
namespace {

const Moment T0 = Moment::fromNanos(1'000'000'000'000);
constexpr std::string_view kProto = "/jiv/ravo/store-query/3.0.0";

// Peers differ only in the last byte, so equal `n` gives the same bucket.
PeerId peer(uint8_t n) {
  Bytes raw = {0x00, 0x02, 0x08, n};  // an identity multihash
  return PeerId{raw};
}

TEST(RequestRateLimiter, TwoPerSecondIsAServiceLimit) {
  RequestRateLimiter l(RateLimitSetting{2, seconds(1)}, T0);
  EXPECT_TRUE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_TRUE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_FALSE(l.checkUsage(kProto, peer(1), T0));
  // Three quarters of ten periods' worth: 2 * 10 * 3/4 = 15 in 10 s. Three requests leave 12, as
  // the one the service refused is charged to the peer too.
  EXPECT_EQ(l.peerBucketSetting(), (RateLimitSetting{15, seconds(10)}));
  EXPECT_EQ(l.mgetOrPut(peer(1), T0).budget(), 12) << "the peer still has tokens";
  EXPECT_EQ(l.tokenBucket()->budget(), 0);
}

TEST(RequestRateLimiter, OnePeerFloodingTheService) {
  RequestRateLimiter l(RateLimitSetting{100, seconds(1)}, T0);
  int allowed = 0;
  for (int i = 1; i <= 800; ++i) allowed += l.checkUsage(kProto, peer(1), T0);
  EXPECT_EQ(allowed, 100);
  EXPECT_EQ(l.mgetOrPut(peer(1), T0).budget(), 0) << "750 tokens spent, by served and refused";
  EXPECT_EQ(l.tokenBucket()->budget(), 0);
}

TEST(RequestRateLimiter, PeersShareTheServiceBudget) {
  RequestRateLimiter l(RateLimitSetting{3, seconds(1)}, T0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_FALSE(l.checkUsage(kProto, peer(2), T0));
  // 3 * 10 * 3/4 is 22.5, cut to 22; the refused request took one.
  EXPECT_EQ(l.mgetOrPut(peer(2), T0).budget(), 22 - 1);
}

TEST(RequestRateLimiter, SilentPeerStartsAgainFull) {
  RequestRateLimiter l(RateLimitSetting{100, seconds(1)}, T0);
  ASSERT_TRUE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_EQ(l.mgetOrPut(peer(1), T0).budget(), 749);
  // Asking within the cache timeout (20 s) keeps the bucket, however long.
  Moment t = T0;
  for (int i = 0; i < 10; ++i) {
    t += seconds(19);
    ASSERT_TRUE(l.checkUsage(kProto, peer(1), t));
  }
  // A fresh bucket would show 749 after one request, so a lower figure proves that the old one was
  // kept.
  EXPECT_LT(l.mgetOrPut(peer(1), t).budget(), 749);
  // Exactly the timeout is already enough to drop the bucket.
  t += seconds(20);
  EXPECT_EQ(l.mgetOrPut(peer(1), t).budget(), 750);
}

TEST(RequestRateLimiter, UnlimitedKeepsNothing) {
  for (auto s : {std::optional<RateLimitSetting>(), std::optional(UnlimitedRateLimit)}) {
    RequestRateLimiter l(s, T0);
    // The cast wraps at 256, so these are 256 different peers, asked about repeatedly.
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(l.checkUsage(kProto, peer(static_cast<uint8_t>(i)), T0));
    EXPECT_TRUE(l.peerUsage().empty());
  }
}

TEST(PerPeerRateLimiter, BucketPerPeerForgottenWhenSilent) {
  PerPeerRateLimiter l(RateLimitSetting{2, seconds(10)});
  EXPECT_TRUE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_TRUE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_FALSE(l.checkUsage(kProto, peer(1), T0));
  EXPECT_TRUE(l.checkUsage(kProto, peer(2), T0)) << "no service budget";
  EXPECT_EQ(l.size(), 2u);
  // Twice the period without a request: the entry goes (on the next access).
  EXPECT_TRUE(l.checkUsage(kProto, peer(3), T0 + seconds(20)));
  EXPECT_EQ(l.size(), 1u);
  // Peer 9 has no bucket; removing it does nothing.
  std::vector<PeerId> drop = {peer(3), peer(9)};
  l.unregister(drop);
  EXPECT_EQ(l.size(), 0u);

  PerPeerRateLimiter unlimited(std::nullopt);
  EXPECT_EQ(unlimited.mgetOrPut(peer(1), T0), nullptr);
  EXPECT_TRUE(unlimited.checkUsage(kProto, peer(1), T0));
  EXPECT_EQ(unlimited.size(), 0u);
}

}  // namespace
}  // namespace ravo
