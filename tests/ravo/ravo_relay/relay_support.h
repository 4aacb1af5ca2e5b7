// Helpers of the relay tests: `RelayNode` (a switch of ours with the relay
// mounted and a handler that records the decoded messages it gets), remote
// peers whose send streams record what the relay writes to them, validators
// the test answers when it likes, and readers of the relay's metrics and log
// records.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/protocols/pubsub/gossipsub_support.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::testing {

inline RavoMessage ravoMessage(std::string_view payload, int64_t timestamp = 5,
                               std::string contentTopic = "/test/1/relay/proto") {
  RavoMessage m;
  m.payload = toBytes(payload);
  m.contentTopic = std::move(contentTopic);
  m.timestamp = timestamp;
  return m;
}

inline Bytes encoded(const RavoMessage& m) {
  return encode(m).buffer;
}

// The pub/sub message a peer relays for `m`.
inline Message pubsubMessage(const RavoMessage& m, std::string topic) {
  return Message{{}, encoded(m), {}, std::move(topic), {}, {}};
}

// A switch with the relay, not started. Not movable: the handler points at the
// node.
struct RelayNode {
  Rc<Switch> sw;
  Rc<RavoRelay> relay;
  std::vector<std::pair<std::string, RavoMessage>> received;
  RavoRelayHandler handler = [this](PubsubTopic topic, RavoMessage msg) {
    received.emplace_back(std::move(topic), std::move(msg));
    return Future<void>::completedVoid();
  };

  explicit RelayNode(const std::string& label, bool tcp = false,
                     int64_t maxMessageSize = DefaultMaxMessageSize,
                     std::string host = "127.0.0.1") {
    SwitchOptions o;
    o.label = label;
    o.tcp = tcp;
    o.host = std::move(host);
    sw = testSwitch(o);
    relay = RavoRelay::create(*sw, maxMessageSize).value();
    sw->mount(relay);
  }
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  const PeerId& id() const { return sw->peerInfo->peerId; }
  void subscribe(const std::string& topic) { relay->subscribe(topic, handler); }
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& [t, m] : received)
      if (t == topic) out.push_back(fromBytes(m.payload));
    return out;
  }
};

class RelayTest : public SwitchTest {
 protected:
  // A peer on the relay's protocol, subscribed to `topics`.
  Remote remote(RelayNode& node, std::string_view label, std::vector<std::string> topics = {}) {
    Remote r;
    r.peer = node.relay->getOrCreatePeer(testPeerId(label), {}, std::string(RavoRelayCodec));
    r.stream = ScriptedStream::make({hangStep()});
    r.stream->transportDir = Direction::In;
    r.peer->sendConn = r.stream;
    streams_.push_back(r.stream);
    for (const auto& t : topics) node.relay->handleSubscribe(r.peer, t, true);
    return r;
  }
  std::vector<Remote> remotes(RelayNode& node, std::string_view prefix, int n,
                              std::vector<std::string> topics = {}) {
    std::vector<Remote> out;
    for (int i = 0; i < n; ++i)
      out.push_back(remote(node, std::string(prefix) + std::to_string(i), topics));
    return out;
  }
  // Hands one RPC from the peer to the relay and lets its validation finish.
  void receive(RelayNode& node, const Remote& from, const RPCMsg& rpc) {
    EXPECT_EQ(outcome(node.relay->rpcHandler(from.peer, encodeRpcMsg(rpc, false))), "");
    steps(10);
  }
  void finish(RelayNode& node) {
    waitFor(node.relay->stopRelay());
    waitFor(node.sw->stop());
    EXPECT_EQ(node.relay->runningTasks(), 0u);
    EXPECT_EQ(node.relay->stoppingPeers(), 0u);
    EXPECT_TRUE(node.relay->peers.empty());
    if (node.relay->topicHealthLoopHandle) {
      EXPECT_TRUE(node.relay->topicHealthLoopHandle.finished());
    }
  }
  void TearDown() override {
    for (auto& s : streams_) waitFor(s->close());
    SwitchTest::TearDown();
  }

 private:
  std::vector<Rc<ScriptedStream>> streams_;
};

// Relay validations the test answers when it likes; `calls` counts them.
struct PendingRavoValidations {
  std::vector<Future<ValidationResult>> pending;
  int calls = 0;
  RavoValidatorHandler handler = [this](PubsubTopic, RavoMessage) {
    ++calls;
    auto f = Future<ValidationResult>::init("test relay validation");
    pending.push_back(f);
    return f;
  };
  void answer(ValidationResult r) {
    for (auto& f : pending)
      if (!f.finished()) f.complete(r);
    steps(10);
  }
};

// A validator that answers at once and counts its calls.
struct CountingValidator {
  ValidationResult answer = ValidationResult::Accept;
  int calls = 0;
  RavoValidatorHandler handler = [this](PubsubTopic, RavoMessage) {
    ++calls;
    return Future<ValidationResult>::completedWith(answer);
  };
};

// The "_total" sample (or gauge sample) of a labelled collector under exactly
// these label values; 0 when there is none.
inline double labelled(Collector& c, const std::vector<std::string>& labels) {
  return metricSample(c, labels);
}

inline double networkBytes(const std::string& topic, const char* type, const char* direction) {
  return labelled(relayMetrics().networkBytes, {topic, type, direction});
}

// The captured text lines that hold `message`.
inline std::vector<std::string> linesWith(const LogCapture& capture, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& l : capture.text())
    if (l.find(message) != std::string::npos) out.push_back(l);
  return out;
}

// The value of `key=` in a text line (up to the next blank; quotes kept).
inline std::string property(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(" " + key + "=(\"[^\"]*\"|\\S+)"))) return m[1];
  return "";
}

}  // namespace ravo::testing
