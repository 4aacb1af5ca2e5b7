// The hashes of the messages the filter service has pushed, under a run of
// distinct messages that each had a subscriber: the cache keeps at most its
// bound, the hash that expires first going first, and a message whose hash
// is still kept is not pushed again. The service has no switch; its push
// room is closed, so that no push starts and only the cache is exercised.
#include <gtest/gtest.h>

#include <string>

#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"
#include "libp2p/switch_support.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"

namespace ravo::testing {
namespace {

TEST(FilterPushedHashes, TheCacheKeepsItsBoundAndTheEarliestExpiryGoesFirst) {
  Moment at{};
  auto filter = RavoFilter::create(nullptr, seconds(300), 10, 1000, seconds(120), std::nullopt,
                                   {}, [&] { return at; });
  FilterPushLimits limits;
  limits.total = 0;  // no push starts
  limits.pushedHashes = 100;
  filter->setPushLimits(limits);
  const std::string topic = "/ravo/2/rs/1/0";
  const std::vector<ContentTopic> contents = {"/app/1/chat/proto"};
  ASSERT_TRUE(filter->subscriptions
                  .addCriteria(testPeerId("subscriber"), criteriaOf(topic, contents))
                  .isOk());
  auto message = [&](int i) {
    RavoMessage m;
    m.contentTopic = contents[0];
    m.payload = Bytes(8, static_cast<uint8_t>(i));
    m.timestamp = 1'700'000'000'000'000'000 + i;
    return m;
  };
  auto hashOf = [&](int i) { return to0xHex(computeMessageHash(topic, message(i))); };
  const double evictedBefore = metricSample(filterPushedHashesEvicted());
  for (int i = 0; i < 300; ++i) {
    at = at + milliseconds(1);
    waitFor(filter->handleMessage(topic, message(i)));
  }
  EXPECT_EQ(filter->messageCache.size(), 100u);
  EXPECT_EQ(filter->messageCache.evicted(), 200u);
  EXPECT_EQ(metricSample(filterPushedHashesEvicted()), evictedBefore + 200);
  EXPECT_FALSE(filter->messageCache.contains(hashOf(199)));
  EXPECT_TRUE(filter->messageCache.contains(hashOf(200)));
  EXPECT_TRUE(filter->messageCache.contains(hashOf(299)));
  waitFor(filter->stop());
}

}  // namespace
}  // namespace ravo::testing
