// Pushes to a filter subscriber that stops reading: the interop suite's
// JavaScript light peer (js-libp2p and protobufjs as black boxes) subscribes
// to our node's filter service and is then paused (SIGSTOP), so that its
// sockets stay open and take nothing more once the kernel's buffers are full;
// a second one keeps reading. The node pushes a run of large messages to both.
// What it holds for the paused subscriber stays within that subscriber's room
// of pushes not yet taken, the messages past it are not pushed to it (counted,
// logged once), and the reading subscriber gets every message. The run's size
// is set by what is pushed: RAVO_FILTER_PUSH_MESSAGES messages (200) of 100 KiB.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_filter_v2/client.h"
#include "js_filter_support.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"

namespace ravo::testing {
namespace {

class FilterPushRoom : public JsFilterTest {};

TEST_F(FilterPushRoom, ASubscriberThatStopsReadingHoldsOnlyItsRoomAndTheOtherGetsEverything) {
  const char* scale = std::getenv("RAVO_FILTER_PUSH_MESSAGES");
  const int messages = scale ? std::max(1, std::atoi(scale)) : 200;
  constexpr size_t PayloadSize = 100 * 1024;
  const std::string content = "/app/1/chat/proto";
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  auto& a = makeNode("filter push room", "127.0.0.4");
  addFilterFactories(a->factories);
  ASSERT_TRUE(mountMetadata(*a.node, 1).isOk());
  ASSERT_TRUE(waitFor(mountRelay(a.node, {}, 150 * 1024)).isOk());
  waitFor(mountFilter(a.node, seconds(300), 50, 1000, seconds(120), RateLimitSetting{}));
  waitFor(start(a.node));
  service = Rc<RavoFilter>(dynamic_cast<RavoFilter*>(a->ravoFilter.get()));
  ASSERT_TRUE(service);
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const std::string addr = jsDialAddress(a);
  JsLightPeer stalled, reading;
  subscribeJs(stalled, addr, shard, content);
  subscribeJs(reading, addr, shard, content);
  ASSERT_EQ(service->subscriptions.peersSubscribed().size(), 2u);
  const int64_t rssBefore = residentBytes();
  const double refusedBefore = metricSample(filterErrors(), "push_room_full");
  ASSERT_EQ(kill(stalled.pid(), SIGSTOP), 0);

  // One message after another, each once the reading subscriber has it, as
  // a relay hands them on; each fan-out is left to end by itself.
  std::vector<Future<void>> pushed;
  size_t got = 0;
  bool allReached = true;
  int64_t queuedMost = 0;
  for (int i = 0; i < messages && allReached; ++i) {
    RavoMessage m;
    m.contentTopic = content;
    m.timestamp = 1'700'000'000'000'000'000 + i;
    m.payload.assign(PayloadSize, static_cast<uint8_t>(i));
    pushed.push_back(service->handleMessage(shard, m));
    allReached = eventually(
        [&] {
          got = reading.count("request", std::string(RavoFilterPushCodec));
          return got >= static_cast<size_t>(i + 1);
        },
        seconds(30));
    queuedMost = std::max(queuedMost, queuedBytes(*a->sw).total);
  }
  const int64_t rssStalled = residentBytes();
  const double refused = metricSample(filterErrors(), "push_room_full") - refusedBefore;
  std::cout << "[ figures  ] " << messages << " pushes of " << PayloadSize / 1024
            << " KiB: the reading subscriber got " << got << "; the node held "
            << queuedMost / 1024 << " KiB unsent, " << service->pushesHeld().entries
            << " pushes (" << service->pushesHeld().bytes / 1024
            << " KiB) not yet taken, and left " << refused
            << " unpushed to the paused one; resident " << rssBefore / (1024 * 1024) << " -> "
            << rssStalled / (1024 * 1024) << " MiB" << std::endl;
  EXPECT_TRUE(allReached) << got << " of " << messages;
  const FilterPushLimits limits;
  EXPECT_LE(queuedMost, limits.bytesPerSubscriber + static_cast<int64_t>(2 * PayloadSize));
  EXPECT_LE(service->pushesHeld().bytes, limits.bytesPerSubscriber);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(logRecords(capture, "Not pushing to a subscriber whose pushes not yet taken fill "
                                "their room")
                .size(),
            1u);
  ASSERT_EQ(kill(stalled.pid(), SIGCONT), 0);
  for (auto& f : pushed) EXPECT_TRUE(eventually([&] { return f.finished(); }, seconds(30)));
  EXPECT_TRUE(eventually([&] { return service->pushesHeld().entries == 0; }));
}

}  // namespace
}  // namespace ravo::testing
