// Helpers of the filter tests: nodes of ours (a TCP switch on 127.0.0.1, or
// on another 127.0.0.N, with a peer manager), the service node with a clock
// the test moves and short timings, client nodes with the real filter client
// that record the pushes they get, raw request exchanges, and readers of the
// filter metrics.
#pragma once

#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/switch_support.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"

namespace ravo::testing {

// A stopped switch keeps its mounted protocols and the peer manager keeps its
// switch, so a service or client holding the peer manager closes a cycle that
// outlives the test; dropping their references ends it.
inline void releasePeerManagers(const Rc<RavoFilter>& service,
                                const std::vector<Rc<RavoFilterClient>>& clients) {
  if (service) service->peerManager = nullptr;
  for (const auto& c : clients) c->peerManager = nullptr;
}

inline double sample(Collector& c, const std::vector<std::string>& labels,
                     std::string_view suffix = "") {
  return metricSample(c, labels, suffix);
}

// Waits for `f` in whatever state it ends.
template <class F>
Future<void, Raises<>> settled(F f) {
  co_await awaitFinished(f);
}

inline double filterError(std::string_view type) {
  return sample(filterErrors(), {std::string(type)});
}

inline RavoMessage filterMessage(std::string_view payload,
                                 std::string contentTopic = "/app/1/t/proto", size_t size = 0) {
  RavoMessage m;
  m.payload = toBytes(payload);
  if (size > m.payload.size()) m.payload.resize(size, 0x61);
  m.contentTopic = std::move(contentTopic);
  m.timestamp = 7;
  return m;
}

struct FilterNode {
  Rc<Switch> sw;
  Rc<PeerManager> pm;
  const PeerId& id() const { return sw->peerInfo->peerId; }
  Rc<RemotePeerInfo> info() const { return RemotePeerInfo::init(id(), sw->peerInfo->addrs); }
};

struct TestMono {
  Moment t = Moment::fromNanos(1'000'000'000'000);
};

class FilterTest : public SwitchTest {
 protected:
  TestClocks clocks;
  TestMono mono;
  std::vector<FilterNode> nodes;
  Rc<RavoFilter> service;
  FilterNode svc;
  // The share of incoming connections of one address, for the nodes made
  // after it is set.
  int64_t incomingPerAddress = MaxIncomingPerAddress;

  // Listening on `host`. Its own dials come from 127.0.0.1, as the kernel
  // picks; the connections made to it come from its host.
  FilterNode node(const std::string& label, const std::string& host = "127.0.0.1") {
    SwitchOptions o;
    o.label = label;
    o.tcp = true;
    o.host = host;
    o.maxIncomingPerAddress = incomingPerAddress;
    FilterNode n;
    n.sw = testSwitch(o);
    n.pm = PeerManager::init(n.sw, testParams(&clocks, label)).value();
    nodes.push_back(n);
    return n;
  }

  void startService(uint32_t maxPeers = 100, uint32_t maxCriteria = 1000,
                    std::optional<RateLimitSetting> limit = std::nullopt,
                    FilterTimings timings = {seconds(2), seconds(60)},
                    Duration timeout = seconds(300)) {
    svc = node("service");
    service = RavoFilter::create(svc.pm, timeout, maxPeers, maxCriteria, seconds(120), limit,
                                 timings, [this] { return mono.t; });
    waitFor(service->start());
    svc.sw->mount(service);
    waitFor(svc.sw->start());
  }

  struct Client {
    FilterNode n;
    Rc<RavoFilterClient> client;
    std::shared_ptr<std::vector<MessagePush>> got = std::make_shared<std::vector<MessagePush>>();
  };

  // A client node; unless `recording` is false its first push handler keeps
  // every push in `got`.
  Client client(const std::string& label, bool recording = true) {
    Client c;
    c.n = node(label);
    c.client = RavoFilterClient::create(c.n.pm, testRng(label + " filter"));
    clients.push_back(c.client);
    auto got = c.got;
    if (recording)
      c.client->registerPushHandler([got](PubsubTopic t, RavoMessage m) {
        got->push_back(MessagePush{std::move(m), std::move(t)});
        return Future<void>::completedVoid();
      });
    waitFor(c.client->start());
    c.n.sw->mount(c.client);
    waitFor(c.n.sw->start());
    return c;
  }

  FilterSubscribeResult subscribe(Client& c, std::string topic, std::vector<ContentTopic> cts) {
    return waitFor(c.client->subscribe(svc.info(), std::move(topic), std::move(cts)));
  }

  // One request as raw bytes from `from`, and the response (none when the
  // service closed without one).
  std::optional<FilterSubscribeResponse> raw(FilterNode& from, const Bytes& frame) {
    auto conn = waitFor(
        from.sw->dial(svc.id(), svc.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec)));
    waitFor(conn->writeLp(frame));
    auto read = conn->readLp(MaxFilterResponseSize);
    waitFor(settled(read));
    waitFor(conn->close());
    if (!read.completed()) return std::nullopt;
    return decodeFilterSubscribeResponse(read.value()).value();
  }
  std::optional<FilterSubscribeResponse> request(FilterNode& from, FilterSubscribeRequest r) {
    return raw(from, encode(r).buffer);
  }

  void TearDown() override {
    if (service) {
      waitFor(service->stop());
      EXPECT_EQ(service->runningTasks(), 0u);
      EXPECT_EQ(service->pushesInFlight(), 0u);
    }
    for (auto& n : nodes) waitFor(n.pm->close());
    for (auto& n : nodes) waitFor(n.sw->stop());
    steps(5);
    releasePeerManagers(service, clients);
    SwitchTest::TearDown();
  }
  std::vector<Rc<RavoFilterClient>> clients;
};

}  // namespace ravo::testing
