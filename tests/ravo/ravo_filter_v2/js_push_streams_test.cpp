// Push streams to the interop suite's JavaScript light peer (js-libp2p and
// protobufjs as black boxes) as a filter subscriber of our node, which relays
// and serves filter; the subscriber takes its pushes on as many streams as
// js-libp2p lets a protocol have by default:
// - a subscriber stopped (SIGSTOP, as a sleeping laptop's or phone's process
//   is) past the time-out of the node's first push stream opening, then
//   continued (SIGCONT), gets the next messages without a request of its
//   own: on the connection it kept, and after it hung up and dialled again;
// - a frame of 60 messages from a relay peer, arriving before any push
//   stream to the subscriber exists, reaches it whole and in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_relay/relay_support.h"
#include "js_filter_support.h"

namespace ravo::testing {
namespace {

const std::string Content = "/app/1/chat/proto";

// A process stopped for as long as this lives: a child left stopped would
// never end.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
  ~Stopped() { EXPECT_EQ(kill(pid_, SIGCONT), 0); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

class JsPushStreams : public JsFilterTest {
 protected:
  std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, Content).value());
  TestNode* filterNode = nullptr;
  std::string addr;

  // The node on `ip`: relay on the shard and the filter service, without the
  // cluster check, which would drop the scripted relay peer.
  void startNode(const std::string& ip) {
    auto& a = makeNode("js push streams", ip);
    addFilterFactories(a->factories);
    ASSERT_TRUE(waitFor(mountRelay(a.node, {}, 150 * 1024)).isOk());
    ASSERT_TRUE(subscribe(*a.node, {SubscriptionKind::PubsubSub, shard},
                          [](PubsubTopic, RavoMessage) { return Future<void>::completedVoid(); })
                    .isOk());
    waitFor(mountFilter(a.node, seconds(300), 50, 1000, seconds(120), RateLimitSetting{}));
    waitFor(start(a.node));
    service = Rc<RavoFilter>(dynamic_cast<RavoFilter*>(a->ravoFilter.get()));
    ASSERT_TRUE(service);
    filterNode = &a;
    addr = jsDialAddress(a);
  }
  bool connected(const JsLightPeer& js) const {
    return (*filterNode)->sw->isConnected(PeerId::init(std::string_view(js.peerId)).value());
  }
  // The pushes `js` has printed and the test not yet taken.
  static size_t pushesTo(JsLightPeer& js) {
    return js.count("request", std::string(RavoFilterPushCodec));
  }
};

RavoMessage chat(const std::string& payload, int64_t seq) {
  RavoMessage m;
  m.contentTopic = Content;
  m.payload = toBytes(payload);
  m.timestamp = 1'700'000'000'000'000'000 + seq;
  return m;
}

struct Return {
  const char* name;
  bool redials;
};

TEST_F(JsPushStreams, ASubscriberBackFromAPauseGetsTheNextMessages) {
  constexpr int Next = 10;
  startNode("127.0.0.41");
  const Return rows[] = {{"on the connection it kept", false}, {"after a re-dial", true}};
  int64_t seq = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JsLightPeer js;
    subscribeJs(js, addr, shard, Content);
    LogCapture capture;
    setLogLevel(LogLevel::INFO);
    {
      Stopped paused(js.pid());
      // Ends once the node has given up on the push stream it asked for.
      waitFor(service->handleMessage(shard, chat("while stopped", seq++)));
      ASSERT_EQ(logRecords(capture, "pushToPeer failed").size(), 1u);
      EXPECT_TRUE(connected(js));
    }
    if (row.redials) {
      js.command("hangUp", "\"addr\":" + addr);
      ASSERT_TRUE(eventually([&] { return !connected(js); }));
      js.command("dial", "\"addr\":" + addr);
      ASSERT_TRUE(eventually([&] { return connected(js); }));
    }
    for (int i = 0; i < Next; ++i)
      waitFor(service->handleMessage(shard, chat("back " + std::to_string(i), seq++)));
    const bool all = eventually([&] { return pushesTo(js) >= Next; }, seconds(30));
    const size_t got = pushesTo(js);
    std::cout << "[ figures  ] " << row.name << ": " << got << " of the next " << Next
              << " messages" << std::endl;
    EXPECT_TRUE(all);
    EXPECT_GE(got, static_cast<size_t>(Next - 1));
    EXPECT_EQ(logRecords(capture, "pushToPeer failed").size(), 1u);
  }
}

TEST_F(JsPushStreams, ABurstInOneFrameReachesItWholeAndInOrder) {
  constexpr int Burst = 60;
  startNode("127.0.0.42");
  JsLightPeer js;
  subscribeJs(js, addr, shard, Content);
  auto relaying = waitFor(HostilePeer::join((*filterNode)->sw->peerInfo->listenAddrs.at(0),
                                            "127.0.0.43", "relay peer of the burst"));
  RPCMsg frame;
  for (int i = 0; i < Burst; ++i)
    frame.messages.push_back(pubsubMessage(chat("burst " + std::to_string(i), i), shard));
  waitFor(relaying->send(frame));
  const bool all = eventually([&] { return pushesTo(js) >= Burst; }, seconds(60));
  const size_t got = pushesTo(js);
  std::cout << "[ figures  ] a frame of " << Burst << " messages: " << got << " pushed to the "
            << "subscriber" << std::endl;
  EXPECT_TRUE(all);
  EXPECT_EQ(got, static_cast<size_t>(Burst));
  for (int i = 0; i < static_cast<int>(got); ++i) {
    const Json push = js.next("request", std::string(RavoFilterPushCodec))["requests"][0];
    EXPECT_EQ(fromJsMessage(push["ravoMessage"]).payload, toBytes("burst " + std::to_string(i)));
  }
  waitFor(relaying->leave());
}

}  // namespace
}  // namespace ravo::testing
