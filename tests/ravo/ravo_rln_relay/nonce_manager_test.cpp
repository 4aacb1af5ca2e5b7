#include "ravo/ravo_rln_relay/nonce_manager.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace ravo {
namespace {

std::string got(Result<uint64_t, NonceManagerError> r) {
  return r.isOk() ? std::to_string(r.value()) : toString(r.error());
}

std::string refusal(uint64_t requested, uint64_t limit) {
  return "NonceLimitReached: Nonce limit reached. Please wait for the next epoch. requested "
         "nonce: " +
         std::to_string(requested) + " & nonceLimit: " + std::to_string(limit);
}

TEST(NonceManager, LimitPerEpoch) {
  NonceManager nm(3, 10, 21);
  const double t = 1000;
  EXPECT_EQ(got(nm.getNonce(100, t)), "0");
  EXPECT_EQ(got(nm.getNonce(100, t + 1)), "1");
  EXPECT_EQ(got(nm.getNonce(100, t + 2)), "2");
  EXPECT_EQ(got(nm.getNonce(100, t + 3)), refusal(3, 3));
  EXPECT_EQ(got(nm.getNonce(100, t + 4)), refusal(4, 3));
  EXPECT_EQ(got(nm.getNonce(101, t + 10)), "0") << "the next epoch";

  NonceManager none(0, 10, 21);
  EXPECT_EQ(got(none.getNonce(100, t)), refusal(0, 0));
  EXPECT_EQ(got(none.getNonce(101, t + 10)), refusal(0, 0));
}

// A window opened by a first request would hand out 0, 1 and 0 here, the
// last two in one epoch.
TEST(NonceManager, IdsFollowEpochsNotWindows) {
  NonceManager nm(5, 10, 21);
  EXPECT_EQ(got(nm.getNonce(0, 9)), "0");
  EXPECT_EQ(got(nm.getNonce(1, 12)), "0");
  EXPECT_EQ(got(nm.getNonce(1, 19.5)), "1");
}

TEST(NonceManager, AlternatingEpochsNeverRepeat) {
  NonceManager nm(100, 10, 21);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (int i = 0; i < 40; ++i) {
    const uint64_t epoch = 100 + (i % 2);
    auto id = nm.getNonce(epoch, 1005 + i * 0.1);
    ASSERT_TRUE(id.isOk());
    EXPECT_TRUE(seen.insert({epoch, id.value()}).second) << epoch << " " << id.value();
  }
}

// Times move on at random; each request names the epoch of a timestamp up to
// the gap away, as the relay does. No (epoch, id) pair may come twice.
TEST(NonceManager, RandomTimesNeverRepeatAPair) {
  std::mt19937_64 rng(20261229);
  std::uniform_real_distribution<double> step(0, 3), offset(-20.9, 20.9);
  for (double epochSize : {1.0, 10.0, 20.0, 600.0}) {
    NonceManager nm(4, epochSize, 21);
    std::set<std::pair<uint64_t, uint64_t>> seen;
    double now = 1e6;
    for (int i = 0; i < 3000; ++i) {
      now += step(rng);
      const uint64_t epoch = static_cast<uint64_t>((now + offset(rng)) / epochSize);
      auto id = nm.getNonce(epoch, now);
      if (id.isErr()) continue;
      ASSERT_TRUE(seen.insert({epoch, id.value()}).second)
          << "epoch " << epoch << " id " << id.value() << " size " << epochSize;
    }
  }
}

}  // namespace
}  // namespace ravo
