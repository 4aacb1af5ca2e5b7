// Hostile frames from a few peers, fed to the gossip router's `rpcHandler`
// between heartbeats, score updates and publications, must never crash it nor
// grow its tables beyond what the peers and the topics it serves allow: every
// frame's handling ends, no validation is left behind, and after `stop` no
// task survives.
//
// Input: byte 0 picks the settings (overhead limit, peer exchange); then a
// list of steps, each a byte whose low three bits say what to do: a frame from
// one of the peers (its length in the next two bytes), a heartbeat, a score
// update, a clock move of the next byte's seconds, or a publication.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dravent/dravent.h"
#include "dravent/loop_support.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/pubsub/gossipsub.h"
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"
#include "libp2p/protocols/pubsub/relay_params.h"
#include "libp2p/stream/sink_stream.h"

using namespace ravo;

namespace {

constexpr int kPeers = 4;
const std::string kTopics[] = {"/ravo/2/rs/1/0", "/ravo/2/rs/1/1"};
const std::string kFanoutTopic = "/ravo/2/rs/1/7";

// The same generator for every input, so a crash replays.
HmacDrbgRef fixedRng() {
  static constexpr br_prng_seeder seeder = [](const br_prng_class** ctx) {
    static constexpr char kSeed[] = "gossip router fuzz";
    (*ctx)->update(ctx, kSeed, sizeof kSeed);
    return 1;
  };
  return newRng(seeder).value();
}

const std::vector<PeerId>& peerIds() {
  static const std::vector<PeerId> ids = [] {
    auto rng = fixedRng();
    std::vector<PeerId> out;
    for (int i = 0; i < kPeers; ++i) out.push_back(PeerId::init(PrivateKey::random(*rng)).value());
    return out;
  }();
  return ids;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// What the router may hold with `kPeers` peers and the topics it serves.
void checkBounded(const GossipSub& g) {
  check(g.validationSeen.empty());
  check(g.peers.size() <= kPeers && g.peerStats.size() <= kPeers);
  check(g.mesh.len() <= std::size(kTopics) && g.backingOff.topics() <= std::size(kTopics));
  check(g.fanout.len() <= 1);
  for (const auto& [topic, set] : g.mesh) check(set.size() <= kPeers);
  check(g.backingOff.size() <= std::size(kTopics) * kPeers);
  for (const auto& [id, peer] : g.peers) {
    size_t topics = 0;
    for (const auto& [topic, set] : g.gossipsub) topics += set.contains(id) ? 1 : 0;
    check(topics <= DefaultTopicsHigh);
    check(peer->sentIHaves.size() <= static_cast<size_t>(g.parameters.historyLength) + 1);
    check(peer->iDontWants.size() <= static_cast<size_t>(g.parameters.historyLength) + 1);
    for (const auto& set : peer->iDontWants) check(set.size() <= IDontWantMaxCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  GossipSubParams params = testing::relayParams();
  params.ipColocationFactorWeight = 0;
  if (data[0] & 1) {
    params.overheadRateLimit = OverheadRateLimit{200, seconds(1)};
    params.disconnectPeerAboveRateLimit = (data[0] & 2) != 0;
  }
  params.enablePX = (data[0] & 4) != 0;
  Moment clock = now();
  PubSubSettings settings = testing::relaySettings();
  settings.rng = fixedRng();
  settings.clock = [&clock] { return clock; };
  SwitchBuilder b;
  auto sw = b.withRng(fixedRng())
                .withNoise()
                .withYamux()
                .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false)
                .build();
  auto router = PubSub::create<GossipSub>(*sw, std::move(settings), std::move(params));
  TopicHandler handler{[](std::string, Bytes) { return Future<void>::completedVoid(); }};
  for (const auto& t : kTopics) router->subscribe(t, handler);
  std::vector<Rc<PubSubPeer>> peers;
  std::vector<Rc<testing::SinkStream>> sinks;
  for (int i = 0; i < kPeers; ++i) {
    auto p =
        router->getOrCreatePeer(peerIds()[i], {}, i == 0 ? "/meshsub/1.1.0" : "/meshsub/1.2.0");
    sinks.push_back(testing::SinkStream::make(i % 2 ? Direction::Out : Direction::In));
    p->sendConn = sinks.back();
    for (const auto& t : kTopics) router->handleSubscribe(p, t, true);
    peers.push_back(p);
  }

  uint64_t published = 0;
  size_t at = 1;
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (at + 2 > size) break;
        size_t len = std::min<size_t>(size - at - 2, data[at] | (data[at + 1] << 8));
        at += 2;
        Bytes frame(data + at, data + at + len);
        at += len;
        // A peer dropped for its score or its overhead sends no more.
        const auto& peer = peers[op % kPeers];
        if (!router->peers.contains(peer->peerId)) break;
        auto handled = router->rpcHandler(peer, std::move(frame));
        pollFor(baseOf(handled));
        check(handled.finished());
        break;
      }
      case 4:
        onHeartbeat(*router);
        break;
      case 5:
        updateScores(*router);
        break;
      case 6:
        if (at < size) clock += seconds(data[at++]);
        break;
      default: {
        Bytes payload(8);
        ++published;
        std::memcpy(payload.data(), &published, sizeof published);
        const std::string& topic = op & 8 ? kFanoutTopic : kTopics[op / 16 % 2];
        auto sent = router->publish(topic, std::move(payload));
        pollFor(baseOf(sent));
        break;
      }
    }
    // Validations and disconnections run as tasks of their own.
    testing::steps(4);
    checkBounded(*router);
  }

  auto stopped = router->stop();
  pollFor(baseOf(stopped));
  check(router->runningTasks() == 0 && router->peers.empty());
  for (auto& s : sinks) pollFor(baseOf(s->close()));
  return 0;
}
