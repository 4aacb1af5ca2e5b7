// Hostile lightpush clients against a service of ours that proves its
// clients' messages with RLN: application A on 127.0.0.2 serves lightpush and
// proves under its registered membership on our contract on a local chain
// (40 messages an epoch), B on 127.0.0.3 relays beside it. Clients are
// scripted over real sockets, each from a loopback address of its own under a
// fresh key, and write lightpush requests by hand: a hostile host on
// 127.0.0.11-14, two keys an address, with 8 requests in flight and 16 sent
// from each address (more than the epoch's ids in all), and an honest client
// on 127.0.0.5 that pushes one message at a time.
// - each honest push is answered within one proof per hostile address ahead
//   of it, the one running when it came and its own;
// - the hostile host gets no more proofs than its addresses' shares of the
//   epoch's ids, and the rest of its requests are refused at once with a
//   status worth a retry;
// - after the flood, the honest client and the node's own publish still get
//   ids in the same epoch.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_metadata/rpc_codec.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";
constexpr uint64_t EpochSize = 3600;
constexpr uint64_t MessageLimit = 40;
constexpr int HostileAddresses = 4;
constexpr int InFlight = 8;
constexpr int KeysPerAddress = 2;
constexpr int RequestsPerAddress = 16;
constexpr int HonestPushes = 3;

std::string addressOf(const Rc<Ravo>& app) {
  return toString(app->node->announcedAddresses.at(0)) + "/p2p/" + toString(peerId(*app->node));
}

double proofsMade() {
  return metricSample(rlnTotalGeneratedProofs());
}

// The RLN relays' wall clock, and the messages' stamps: a tenth of the
// system's pace since the test began. A push waits for a handful of proofs,
// which in a sanitizer build on two cores take longer than the 20 s a stamp
// may be from its receiver's clock; at a real node's speed they take a few.
constexpr double Pace = 10;
double nodesNow() {
  static const double began = nowInUnixFloat();
  return began + (nowInUnixFloat() - began) / Pace;
}

RavoMessage chat(const std::string& text) {
  RavoMessage m;
  m.payload = toBytes(text);
  m.contentTopic = Chat;
  m.timestamp = static_cast<int64_t>(nodesNow() * 1e9);
  return m;
}

// A lightpush client over one connection of its own; each push on a stream
// of its own, as the protocol has it. The status code of the answer, 0 when
// the stream failed; the answer's text is kept.
struct Client {
  Rc<HostilePeer> peer;
  std::string said;

  Future<uint32_t> push(std::string text) {
    Rc<HostilePeer> held = peer;
    LightpushRequest request{text, some(Topic), chat(text)};
    Bytes frame = encode(request).buffer;
    auto opening = held->openStream(std::string(RavoLightPushCodec));
    co_await awaitFinished(opening);
    if (!opening.completed()) co_return 0;
    Rc<Connection> stream = opening.value();
    auto writing = stream->writeLp(std::move(frame));
    co_await awaitFinished(writing);
    auto reading = stream->readLp(64 * 1024);
    co_await awaitFinished(reading);
    co_await stream->close();
    if (!reading.completed()) co_return 0;
    auto response = decodeLightpushResponse(ByteView(reading.value()));
    if (response.isErr()) co_return 0;
    said = response.value().statusDesc.get("");
    co_return response.value().statusCode;
  }
};

// The node asks a peer that joins for its cluster and shards, and drops one
// that does not answer: a client answers with the node's own record.
Future<void, Raises<>> answerMetadata(Rc<Connection> stream) {
  auto agreed =
      MultistreamSelect::handle(stream, std::vector<std::string>{std::string(RavoMetadataCodec)});
  co_await awaitFinished(agreed);
  if (agreed.completed() && !agreed.value().empty()) {
    auto request = stream->readLp(MetadataMaxMessageSize);
    co_await awaitFinished(request);
    if (request.completed()) {
      auto writing = stream->writeLp(request.value());
      co_await awaitFinished(writing);
    }
  }
  co_await stream->close();
}

class HostileRlnPushesTest : public AppTest {
 protected:
  HostileRlnPushesTest() { realNetwork = true; }

  void SetUp() override {
    AppTest::SetUp();
    RAVO_REQUIRE(rlnChainAvailable(), "tests/interop/eth is not installed");
    chain_.emplace();
    ASSERT_NE(chain_->anvil().port(), 0) << "anvil did not start";
  }

  AppEnv env() {
    AppEnv e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    e.node.factories.rlnRelay = rlnRelayFactory(
        onchainGroupManagerFactory(),
        RlnRelayClock{nodesNow, [](Duration d) { return sleepAsync(d); }});
    return e;
  }

  // What an application that relays subscribes with.
  static Rc<AppCallbacks> subscribed() {
    auto cb = makeRc<AppCallbacks>();
    cb->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    return cb;
  }

  // A relay node on `ip` with the member's credential.
  RavoConfRef rlnConf(const std::string& ip, const FixtureMember& member) {
    return conf(ip, [&](RavoConfBuilder& b) {
      b.withRelay(true);
      b.rlnRelayConf.withEnabled(true);
      b.rlnRelayConf.withDynamic(true);
      b.rlnRelayConf.withChainId(kRlnChainId);
      b.rlnRelayConf.withEthClientUrls({chain_->anvil().url("ws")});
      b.rlnRelayConf.withEthContractAddress(chain_->contract);
      b.rlnRelayConf.withCredPath(member.keystore);
      b.rlnRelayConf.withCredPassword(member.password);
      b.rlnRelayConf.withEpochSizeSec(EpochSize);
      b.rlnRelayConf.withUserMessageLimit(member.limit);
    });
  }

  Client client(const Rc<Ravo>& target, const std::string& ip) {
    auto joining = HostilePeer::join(target->node->sw->peerInfo->listenAddrs.at(0), ip,
                                     "lightpush client " + ip + " " + std::to_string(++clients_),
                                     false, false, answerMetadata);
    return Client{waitFor(joining)};
  }

  std::optional<RlnChain> chain_;
  int clients_ = 0;
};

TEST_F(HostileRlnPushesTest, OneHostSpendsItsShareAndAnHonestClientIsServedInTurn) {
  ASSERT_TRUE(chain_->run(
      {{"alice", MessageLimit, "alice's password"}, {"bob", 1, "bob's password"}}, MessageLimit));
  auto ca = rlnConf("127.0.0.2", chain_->members[0]);
  ca->lightPush = true;
  auto a = startedApp(ca, env(), subscribed());
  ASSERT_TRUE(a);
  auto cb = rlnConf("127.0.0.3", chain_->members[1]);
  cb->staticNodes = {addressOf(a)};
  auto b = startedApp(cb, env(), subscribed());
  ASSERT_TRUE(b);
  ASSERT_TRUE(eventually(
      [&] {
        auto n = a->node->ravoRelay->getNumPeersInMesh(Topic);
        return n.isOk() && n.value() > 0;
      },
      seconds(30)));
  auto* ours = dynamic_cast<RavoRlnRelay*>(a->node->ravoRlnRelay.get());
  ASSERT_NE(ours, nullptr);
  RavoRlnRelay& rln = *ours;
  auto* gm = dynamic_cast<OnchainGroupManager*>(rln.groupManager.get());
  ASSERT_NE(gm, nullptr);
  ASSERT_TRUE(eventually([&] { return gm->merkleProofCache.size() == 640; }, seconds(30)));

  Client honest = client(a, "127.0.0.5");
  // Two keys an address, 4 pushes in flight each, until the address has sent
  // its 16.
  struct Host {
    std::vector<Client> keys;
    int sent = 0;
  };
  std::vector<Host> hostile(HostileAddresses);
  for (int i = 0; i < HostileAddresses; ++i) {
    const std::string ip = "127.0.0.1" + std::to_string(i + 1);
    for (int k = 0; k < KeysPerAddress; ++k) hostile[i].keys.push_back(client(a, ip));
  }
  const uint64_t epochAtStart = static_cast<uint64_t>(nodesNow()) / EpochSize;
  std::map<uint32_t, int> hostileCodes;
  int hostileDone = 0;
  auto lane = [&](Host& h, Client& c) -> Future<void> {
    while (h.sent < RequestsPerAddress) {
      const uint32_t code = co_await c.push("hostile " + std::to_string(++h.sent));
      ++hostileCodes[code];
    }
    ++hostileDone;
  };
  const double before = proofsMade();
  std::vector<Future<void>> lanes;
  for (auto& h : hostile)
    for (auto& c : h.keys)
      for (int i = 0; i < InFlight / KeysPerAddress; ++i) lanes.push_back(lane(h, c));
  // The flood waits for the prover once the node has made its first proof.
  ASSERT_TRUE(eventually([&] { return proofsMade() > before; }, minutes(5)));

  // Proofs made from when an honest push waits in the node until it is
  // answered.
  auto& requests = rln.proofRequests();
  std::vector<double> ahead;
  for (int i = 0; i < HonestPushes; ++i) {
    auto pushing = honest.push("honest " + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return requests.heldBy("/ip4/127.0.0.5").entries == 1; },
                           minutes(1)));
    const double at = proofsMade();
    EXPECT_EQ(waitFor(pushing), 200u) << "honest push " << i << ": " << honest.said;
    ahead.push_back(proofsMade() - at);
  }
  ASSERT_TRUE(eventually([&] { return hostileDone == static_cast<int>(lanes.size()); }, minutes(10)));
  for (auto& f : lanes) waitFor(f);

  // At most one proof of each hostile address, the one that ran when the
  // push came, and its own.
  for (size_t i = 0; i < ahead.size(); ++i)
    EXPECT_LE(ahead[i], HostileAddresses + 2) << "honest push " << i;
  const int epochs =
      static_cast<int>(static_cast<uint64_t>(nodesNow()) / EpochSize - epochAtStart) + 1;
  const int share = static_cast<int>(messageIdShares(MessageLimit).perAddress);
  // A push answered past its proof (published, or refused by validation
  // once it waited longer than a stamp may be old) had a proof made.
  int proved = 0, retryable = 0;
  for (const auto& [code, n] : hostileCodes) {
    if (code == 429 || code == 503)
      retryable += n;
    else if (code != 0 && code != 504)
      proved += n;
  }
  EXPECT_LE(proved, HostileAddresses * share * epochs);
  EXPECT_EQ(proved + retryable, HostileAddresses * RequestsPerAddress)
      << "every other hostile push is refused, worth a retry";

  // The epoch's ids are not gone: the honest client and the node itself
  // still get theirs.
  EXPECT_EQ(waitFor(honest.push("honest after the flood")), 200u) << honest.said;
  auto own = waitFor(
      relayPush(a->node->ravoRelay, a->node->ravoRlnRelay, RequestSource{}, Topic, chat("own")));
  EXPECT_TRUE(own.isOk()) << own.error().code << " " << own.error().text;
  std::cout << "proofs ahead of each honest push:";
  for (double n : ahead) std::cout << " " << n;
  std::cout << "; hostile proved " << proved << ", refused " << retryable << "\n";
}

}  // namespace
}  // namespace ravo::testing
