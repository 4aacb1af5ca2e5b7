// Hostile hosts against a relay of ours that validates RLN proofs over the
// membership contract on a local chain (anvil, epochs of 60 s): the target on
// 127.0.0.2 with the on-chain group manager and no credential of its own, an
// honest relay on 127.0.0.3 whose member proves and publishes, a host on
// 127.0.0.4 that pings the target every 50 ms, and hostile hosts from
// 127.0.0.10 on, each under fresh keys, that write relay frames by hand with
// the proof of the honest message they were relayed:
// - one frame full of messages under other payloads is refused without a
//   verification, and the pings are answered meanwhile;
// - copies of the honest message under new meta fields are spam without a
//   verification;
// - copies with a byte of a share flipped, which only the pairing refuses,
//   from four addresses (one key an address, then two): the checks that
//   wait stay within their shares, the keys scored out are not checked, and
//   the pings and 9 of 10 honest messages come on time;
// - a message stamped 8 s before an epoch boundary and relayed 5 s after it:
//   its copies are spam;
// - a flood of each kind of refused message writes less than a tenth of its
//   bytes to the log, at Info and at Error.
// And without the chain, over checks the test holds: a message that finds
// its address's proof checks full, in checks or in bytes, is dropped before
// it is seen, so the honest copy from another address is taken.
//
// RAVO_RLN_ATTACK (default 1200) sets the messages each address sends in the
// flood of flipped shares; raise it for a full-size run.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "ravo/ravo_relay/relay_support.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "dravent/latency_bound.h"
#include "ravo/common/utils/collector.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";
constexpr uint64_t EpochSize = 60;
// The relay's frame in the node.
constexpr int64_t RelayFrame = 150 * 1024;

int attackSize() {
  const char* knob = std::getenv("RAVO_RLN_ATTACK");
  return knob == nullptr ? 1200 : std::atoi(knob);
}

// How long the loop's thread (the caller) has waited for a core: a ping or
// a message is not held to the time a busy machine gave the loop none.
Duration loopWaited() {
  return nanos(static_cast<int64_t>(coreWaitedSeconds() * 1e9));
}

// The relays' wall clock, and the honest messages' stamps: the system's,
// shifted by `offset`, and standing still while the honest relay proves. A
// slow build on a busy machine proves for longer than the 20 s a message's
// stamp may be from its receiver's clock; a sender at a real node's speed
// never waits that long between stamping a message and sending it.
struct RelaysClock {
  double offset = 0;
  double stood = 0;  // seconds stood still so far
  std::optional<double> stoppedAt;

  double now() const { return stoppedAt ? *stoppedAt : nowInUnixFloat() + offset - stood; }
  void stop() { stoppedAt = now(); }
  void resume() {
    stood = nowInUnixFloat() + offset - *stoppedAt;
    stoppedAt.reset();
  }
};

RavoMessage chat(const std::string& text, int64_t timestamp) {
  RavoMessage m;
  m.payload = toBytes(text);
  m.contentTopic = Chat;
  m.timestamp = timestamp;
  return m;
}

RateLimitProof proofOf(const RavoMessage& m) {
  return RateLimitProof::init(m.proof).value();
}

Message relayed(const RavoMessage& m) {
  return Message{{}, encode(m).buffer, {}, Topic, {}, {}};
}

// The honest message under the meta field `n`: a new message id for the
// router, the same signal and proof.
RavoMessage underMeta(RavoMessage m, uint64_t n) {
  m.meta.assign(8, 0);
  for (int i = 0; i < 8; ++i) m.meta[i] = static_cast<uint8_t>(n >> (8 * i));
  return m;
}

// How late the honest pings came while `running` held: the longest from
// when a ping was due (its pause over) to its answer, since a loop held by a
// verification holds the pinger's timer too, less what the loop waited for a
// core meanwhile; and the pings that failed. The
// honest relay stands for another host, but here it proves in the target's
// process, on every core: a ping due while it proves is not timed, and one
// that waits into a proving is timed until the proving began.
struct Pings {
  Duration longest = ZeroDuration;
  int answered = 0;
  int failed = 0;
  int untimed = 0;
  std::vector<std::pair<Moment, std::optional<Moment>>> provings;  // began, ended

  void proving() { provings.emplace_back(now(), std::nullopt); }
  void proved() { provings.back().second = now(); }
  // How late a ping due at `due` and answered at `answered` was, beside the
  // provings; none if it was due while one ran.
  std::optional<Duration> late(Moment due, Moment answered) const {
    Moment until = answered;
    for (const auto& [began, ended] : provings) {
      if (began <= due && (!ended || due < *ended)) return std::nullopt;
      if (due < began && began < until) until = began;
    }
    return until - due;
  }
};

Future<void> pingWhile(Rc<Switch> sw, PeerId target, const bool* running, Pings* p) {
  auto client = Ping::create({}, testRng("honest rln ping"));
  Moment due = now();
  Duration waitedBefore = loopWaited();
  while (*running) {
    auto stream = sw->dial(target, std::string(PingCodec));
    co_await awaitFinished(stream);
    bool ok = stream.completed();
    if (ok) {
      auto rtt = client->ping(stream.value());
      co_await awaitFinished(rtt);
      ok = rtt.completed();
      co_await stream.value()->close();
    }
    if (!ok) {
      ++p->failed;
    } else if (auto late = p->late(due, now())) {
      ++p->answered;
      p->longest = std::max(p->longest, *late - (loopWaited() - waitedBefore));
    } else {
      ++p->untimed;
    }
    const Moment paused = now();
    waitedBefore = loopWaited();
    co_await sleepAsync(milliseconds(50));
    due = paused + milliseconds(50);
  }
}

// `count` pings of `target` from `sw` before an attack, as `pingWhile` pings
// while it runs: how late an honest ping may come under the attack is
// `latencyBound` of their slowest, where a loop that verifies each message of
// a frame is held for tens of seconds.
Pings quietPings(Rc<Switch> sw, PeerId target, int count = 10) {
  bool running = true;
  Pings p;
  auto pinging = pingWhile(std::move(sw), std::move(target), &running, &p);
  eventually([&] { return p.answered + p.failed >= count; }, minutes(1));
  running = false;
  waitFor(pinging);
  return p;
}

// A host of its own at `ip` that only pings.
struct PingingHost {
  Rc<Switch> sw;
  explicit PingingHost(const std::string& ip) {
    SwitchOptions o;
    o.label = "rln pinging host";
    o.tcp = true;
    o.host = ip;
    sw = testSwitch(o);
    waitFor(sw->start());
  }
  ~PingingHost() { waitFor(sw->stop()); }
};

// A relay of ours at `ip` with an RLN relay over the chain's contract;
// what reaches its subscriber is timed.
struct RlnRelayNode {
  std::unique_ptr<RelayNode> node;
  Rc<RavoRlnRelay> rln;
  std::map<std::string, Moment> delivered;  // payload text, first arrival
  std::map<std::string, Duration> waitedAt;  // payload text, `loopWaited` then
  size_t deliveries = 0;
  std::vector<std::string> spam;

  ~RlnRelayNode() {
    if (rln) waitFor(rln->stop());
    if (node) {
      waitFor(node->relay->stopRelay());
      waitFor(node->sw->stop());
    }
  }
  Rc<RavoRelay> relay() const { return node->relay; }
  OnchainGroupManager& manager() const {
    return *dynamic_cast<OnchainGroupManager*>(rln->groupManager.get());
  }
};

class HostileProofsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rlnChainAvailable()) return;
    chain_ = new RlnChain();
    if (chain_->anvil().port() == 0 ||
        !chain_->run({{"alice", 100, "alice's password"}}, 100)) {
      delete chain_;
      chain_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
  }
  void SetUp() override {
    RAVO_REQUIRE(rlnChainAvailable(), "tests/interop/eth is not installed");
    ASSERT_NE(chain_, nullptr) << "the local chain did not start";
  }

  // A started relay at `ip` with RLN validation, attached as the node mounts
  // it, on the relays' clock; `member` proves for it.
  std::unique_ptr<RlnRelayNode> rlnNode(const std::string& label, const std::string& ip,
                                        std::optional<FixtureMember> member = std::nullopt) {
    auto n = std::make_unique<RlnRelayNode>();
    n->node = std::make_unique<RelayNode>(label, true, RelayFrame, ip);
    waitFor(n->node->sw->start());
    waitFor(n->node->relay->startRelay());
    RavoRlnConfig c;
    c.dynamic = true;
    c.chainId = u256(kRlnChainId);
    c.ethClientUrls = {chain_->anvil().url("ws")};
    c.ethContractAddress = chain_->contract;
    c.epochSizeSec = EpochSize;
    c.userMessageLimit = member ? member->limit : 1;
    if (member) c.creds = some(RlnRelayCreds{member->keystore, member->password});
    c.onFatalErrorAction = [](std::string e) { ADD_FAILURE() << "fatal RLN error: " << e; };
    RlnRelayClock clock = systemRlnRelayClock();
    clock.now = [c = clock_] { return c->now(); };
    auto made = waitFor(RavoRlnRelay::new_(c, std::nullopt, onchainGroupManagerFactory(), clock));
    if (made.isErr()) {
      ADD_FAILURE() << made.error();
      return n;
    }
    n->rln = made.value();
    RlnRelayNode* raw = n.get();
    SpamHandler spam = [raw](const RavoMessage& m) { raw->spam.push_back(fromBytes(m.payload)); };
    n->relay()->addValidator(n->rln->generateRlnValidator(spam), "RLN validation failed");
    n->rln->attachToRelay(*n->relay());
    n->relay()->subscribe(Topic, [raw](PubsubTopic, RavoMessage m) {
      ++raw->deliveries;
      raw->delivered.emplace(fromBytes(m.payload), now());
      raw->waitedAt.emplace(fromBytes(m.payload), loopWaited());
      return Future<void>::completedVoid();
    });
    EXPECT_TRUE(eventually([&] { return !n->rln->groupManager->validRoots.empty(); }, seconds(30)));
    return n;
  }

  // The target, and the honest relay connected to it with alice's
  // credential.
  void startBoth() {
    target_ = rlnNode("rln target", "127.0.0.2");
    honest_ = rlnNode("rln honest", "127.0.0.3", chain_->members.at(0));
    ASSERT_TRUE(target_->rln && honest_->rln);
    ASSERT_TRUE(eventually([&] { return honest_->manager().merkleProofCache.size() == 640; },
                           seconds(30)));
    waitFor(honest_->node->sw->connect(target_->node->id(), target_->node->sw->peerInfo->listenAddrs,
                                       false));
    ASSERT_TRUE(eventually([&] {
      auto n = honest_->relay()->getNumConnectedPeers(Topic);
      return n.isOk() && n.value() > 0;
    }, seconds(10)));
  }

  MultiAddress targetAddress() const { return target_->node->sw->peerInfo->listenAddrs.at(0); }

  // `text` with the proof the honest relay makes on its proving thread, the
  // relays' clock standing still meanwhile; the moment it was asked for is
  // kept.
  RavoMessage proveHonest(const std::string& text) {
    const Moment pushed = now();
    clock_->stop();
    const double stamp = clock_->now();
    auto proved = waitFor(honest_->rln->appendRLNProofOffLoop(
        chat(text, static_cast<int64_t>(stamp * 1e9)), stamp));
    clock_->resume();
    EXPECT_TRUE(proved.isOk()) << proved.error();
    if (proved.isErr()) return {};
    pushed_[text] = pushed;
    return proved.value();
  }
  // Publishes a proved message from the honest relay; the moment is kept.
  void publishProved(const RavoMessage& m) {
    published_[fromBytes(m.payload)] = now();
    waitedAt_[fromBytes(m.payload)] = loopWaited();
    EXPECT_TRUE(waitFor(honest_->relay()->publish(Topic, m)).isOk());
  }
  RavoMessage publishHonest(const std::string& text) {
    RavoMessage m = proveHonest(text);
    publishProved(m);
    return m;
  }

  // The first honest message, once the target has it.
  RavoMessage firstHonest() {
    RavoMessage m = publishHonest("first honest");
    EXPECT_TRUE(eventually([&] { return target_->delivered.contains("first honest"); }, seconds(10)));
    return m;
  }
  // How long the first honest message took from its publication to the
  // target's subscriber, with nothing else to do: mostly its verification,
  // which this machine and build set.
  Duration firstHonestTook() const {
    return target_->delivered.contains("first honest") ? tookToArrive("first honest")
                                                       : ZeroDuration;
  }

  Rc<HostilePeer> hostile(const std::string& ip, const std::string& label) {
    return waitFor(HostilePeer::join(targetAddress(), ip, label));
  }

  // What a flooder's key and frame cost the loop here: the longest of three
  // times a fresh key at 127.0.0.20 took to connect (both ends of its
  // handshake run on the loop), and the target took to read and refuse a
  // frame of `count` copies of `honest` under other payloads, which it
  // refuses without a verification.
  struct FloodCosts {
    Duration key = ZeroDuration;
    Duration frame = ZeroDuration;
  };
  FloodCosts floodCosts(const RavoMessage& honest, int count) {
    FloodCosts longest;
    for (int i = 0; i < 3; ++i) {
      RPCMsg frame;
      for (int j = 0; j < count; ++j) {
        RavoMessage m = honest;
        m.payload = toBytes("other payload " + std::to_string(i) + "." + std::to_string(j));
        frame.messages.push_back(relayed(m));
      }
      Bytes encoded = encodeRpcMsg(frame, false);
      const Moment joining = now();
      auto peer = hostile("127.0.0.20", "frame timing host " + std::to_string(i));
      longest.key = std::max(longest.key, now() - joining);
      const double before = metricSample(rlnInvalidMessagesTotal(), "invalid_proof");
      const Moment sent = now();
      waitFor(peer->send(std::move(encoded)));
      EXPECT_TRUE(eventually(
          [&] { return metricSample(rlnInvalidMessagesTotal(), "invalid_proof") >= before + count; },
          seconds(60)));
      longest.frame = std::max(longest.frame, now() - sent);
      waitFor(peer->leave());
    }
    return longest;
  }

  // How long `text` took from its publication to the target's subscriber,
  // less what the loop waited for a core meanwhile.
  Duration tookToArrive(const std::string& text) const {
    return target_->delivered.at(text) - published_.at(text) -
           (target_->waitedAt.at(text) - waitedAt_.at(text));
  }

  static RlnChain* chain_;
  std::shared_ptr<RelaysClock> clock_ = std::make_shared<RelaysClock>();
  std::unique_ptr<RlnRelayNode> target_, honest_;
  std::map<std::string, Moment> pushed_, published_;
  std::map<std::string, Duration> waitedAt_;  // at publication
};

RlnChain* HostileProofsTest::chain_ = nullptr;

double verifications() {
  return parseCollectorIntoF64(rlnProofVerificationTotal());
}

TEST_F(HostileProofsTest, OneFrameOfOtherPayloadsIsRefusedWithoutAVerification) {
  startBoth();
  const RavoMessage honest = firstHonest();
  PingingHost pinger("127.0.0.4");
  waitFor(pinger.sw->connect(target_->node->id(), target_->node->sw->peerInfo->listenAddrs, false));
  const Pings quiet = quietPings(pinger.sw, target_->node->id());
  ASSERT_EQ(quiet.failed, 0);
  // As many messages as one frame of the relay's size holds.
  RPCMsg frame;
  for (int i = 0;; ++i) {
    RavoMessage m = honest;
    m.payload = toBytes(std::to_string(i));
    frame.messages.push_back(relayed(m));
    if (static_cast<int64_t>(encodeRpcMsg(frame, false).size()) + 16 > RelayFrame) {
      frame.messages.pop_back();
      break;
    }
  }
  const auto count = static_cast<double>(frame.messages.size());
  const int64_t frameBytes = static_cast<int64_t>(encodeRpcMsg(frame, false).size());
  const double verifiedBefore = verifications();
  const double invalidBefore = metricSample(rlnInvalidMessagesTotal(), "invalid_proof");
  auto peer = hostile("127.0.0.10", "one frame host");
  // Encoded before the pings start: the host shares the node's loop.
  Bytes encoded = encodeRpcMsg(frame, false);
  bool running = true;
  Pings pings;
  auto pinging = pingWhile(pinger.sw, target_->node->id(), &running, &pings);
  waitFor(sleepAsync(milliseconds(200)));
  waitFor(peer->send(std::move(encoded)));
  ASSERT_TRUE(eventually(
      [&] { return metricSample(rlnInvalidMessagesTotal(), "invalid_proof") >= invalidBefore + count; },
      seconds(60)))
      << metricSample(rlnInvalidMessagesTotal(), "invalid_proof") - invalidBefore << " refused, "
      << target_->relay()->seen.size() << " seen";
  waitFor(sleepAsync(milliseconds(200)));
  running = false;
  waitFor(pinging);
  std::cout << "[ figures  ] one frame of " << count << " reused proofs (" << frameBytes
            << " bytes): slowest ping " << milliseconds(pings.longest) << " ms of "
            << pings.answered << " (" << milliseconds(quiet.longest) << " ms before the frame), "
            << verifications() - verifiedBefore << " verifications\n";
  EXPECT_EQ(verifications() - verifiedBefore, 0);
  EXPECT_EQ(pings.failed, 0);
  EXPECT_LE(pings.longest, latencyBound(quiet.longest));
  EXPECT_EQ(target_->deliveries, 1u);
  waitFor(peer->leave());
}

TEST_F(HostileProofsTest, CopiesUnderNewMetaFieldsAreSpamWithoutAVerification) {
  startBoth();
  const RavoMessage honest = firstHonest();
  RPCMsg frame;
  for (uint64_t i = 1; i <= 300; ++i) frame.messages.push_back(relayed(underMeta(honest, i)));
  const double verifiedBefore = verifications();
  const double spamBefore = parseCollectorIntoF64(rlnSpamMessagesTotal());
  auto peer = hostile("127.0.0.10", "copying host");
  waitFor(peer->send(frame));
  ASSERT_TRUE(eventually(
      [&] { return parseCollectorIntoF64(rlnSpamMessagesTotal()) >= spamBefore + 300; },
      seconds(60)));
  EXPECT_EQ(verifications() - verifiedBefore, 0);
  EXPECT_EQ(target_->deliveries, 1u);
  waitFor(peer->leave());
}

// A frame of `perFrame` copies of `honest` with a byte of y flipped, each
// under a new meta field from `next` on.
RPCMsg flippedShares(const RavoMessage& honest, uint64_t& next, int perFrame) {
  RPCMsg frame;
  for (int i = 0; i < perFrame; ++i) {
    RavoMessage m = underMeta(honest, next++);
    RateLimitProof p = proofOf(m);
    p.shareY[0] ^= 1;
    m.proof = encode(p).buffer;
    frame.messages.push_back(relayed(m));
  }
  return frame;
}

// Frames of flipped shares, encoded before the node is timed: the flooders
// share its loop, and making thousands of proofs' copies is their work, not
// the node's. A frame lost with a key cut off is made again when the frames
// run out.
struct FlippedFrames {
  RavoMessage honest;
  int perFrame;
  uint64_t next = 1;
  std::vector<Bytes> made;
  int madeLate = 0;

  FlippedFrames(RavoMessage h, int per, size_t count) : honest(std::move(h)), perFrame(per) {
    for (size_t i = 0; i < count; ++i) made.push_back(make());
  }
  Bytes make() { return encodeRpcMsg(flippedShares(honest, next, perFrame), false); }
  Bytes take() {
    if (made.empty()) {
      ++madeLate;
      return make();
    }
    Bytes frame = std::move(made.back());
    made.pop_back();
    return frame;
  }
};

// One hostile address: frames until it sent its share, each key until the
// target cuts it off, then a fresh one.
struct Flooder {
  std::string ip;
  int keys = 0;
  int64_t sent = 0;
};

Future<void> floodFrom(MultiAddress target, Flooder* f, FlippedFrames* frames, int64_t upTo) {
  Rc<HostilePeer> peer;
  while (f->sent < upTo) {
    if (!peer) {
      auto joining = HostilePeer::join(target, f->ip, f->ip + " key " + std::to_string(f->keys++));
      co_await awaitFinished(joining);
      if (!joining.completed()) continue;
      peer = joining.value();
    }
    auto sending = peer->send(frames->take());
    co_await awaitFinished(sending);
    if (!sending.completed()) {
      // Cut off: a fresh key from the same address.
      co_await peer->leave();
      peer = nullptr;
      continue;
    }
    f->sent += frames->perFrame;
  }
  if (peer) co_await peer->leave();
}

struct FloodRow {
  const char* name;
  int keysPerAddress;
};

// One test a row: each proves ten honest messages, which under the
// sanitizers takes most of a test's time limit.
class FlippedSharesFlood : public HostileProofsTest,
                           public ::testing::WithParamInterface<FloodRow> {};

TEST_P(FlippedSharesFlood, FromFourAddressesLeavesHonestTrafficOnTime) {
  // Frames of 300 such messages: 120 KB, within the relay's frame.
  constexpr int PerFrame = 300;
  {
    const FloodRow row = GetParam();
    SCOPED_TRACE(row.name);
    startBoth();
    const RavoMessage honest = firstHonest();
    PingingHost pinger("127.0.0.4");
    waitFor(pinger.sw->connect(target_->node->id(), target_->node->sw->peerInfo->listenAddrs, false));
    const Pings quiet = quietPings(pinger.sw, target_->node->id());
    ASSERT_EQ(quiet.failed, 0);
    const int64_t perAddress = attackSize();
    std::vector<Flooder> flooders;
    for (int a = 0; a < 4; ++a)
      for (int k = 0; k < row.keysPerAddress; ++k)
        flooders.push_back(Flooder{"127.0.0." + std::to_string(10 + a), 0, 0});
    // Each flooder's share in whole frames, and one more for a frame lost
    // with a key.
    const int64_t framesEach = (perAddress / row.keysPerAddress + PerFrame - 1) / PerFrame + 1;
    FlippedFrames frames(honest, PerFrame, flooders.size() * static_cast<size_t>(framesEach));
    // On time is within `latencyBound` of the same work before the flood
    // (the pings above, the first honest message), less what the loop waited
    // for a core meanwhile. Where this machine and build are slower, a ping
    // may also wait behind a fresh key and a frame of each flooder, twice,
    // and an honest message besides for what the first took before the flood.
    const FloodCosts costs = floodCosts(honest, PerFrame);
    Duration behindFrames = ZeroDuration;
    for (size_t i = 0; i < 2 * flooders.size(); ++i) behindFrames += costs.key + costs.frame;
    const Duration pingOnTime = std::max(latencyBound(quiet.longest), behindFrames);
    const Duration messageOnTime =
        std::max(latencyBound(firstHonestTook()), firstHonestTook() + behindFrames);
    const double droppedBefore = parseCollectorIntoF64(proofCheckMetrics().dropped);
    const double verifiedBefore = verifications();
    bool running = true;
    Pings pings;
    auto pinging = pingWhile(pinger.sw, target_->node->id(), &running, &pings);
    // Ten rounds: the honest relay proves a message, and publishes it once
    // each flooder has written the first frame of its round's share, while
    // the rest follows.
    std::vector<std::string> texts;
    for (int round = 0; round < 10; ++round) {
      texts.push_back("honest " + std::to_string(round));
      pings.proving();
      const RavoMessage proved = proveHonest(texts.back());
      pings.proved();
      std::vector<Future<void>> floods;
      std::vector<int64_t> before;
      const int64_t upTo = perAddress / row.keysPerAddress * (round + 1) / 10;
      for (auto& f : flooders) {
        before.push_back(f.sent);
        floods.push_back(floodFrom(targetAddress(), &f, &frames, upTo));
      }
      EXPECT_TRUE(eventually(
          [&] {
            for (size_t i = 0; i < flooders.size(); ++i)
              if (!floods[i].finished() && flooders[i].sent == before[i]) return false;
            return true;
          },
          seconds(60)));
      publishProved(proved);
      for (auto& f : floods) waitFor(f);
      EXPECT_TRUE(eventually([&] { return target_->delivered.contains(texts.back()); }, seconds(30)));
    }
    running = false;
    waitFor(pinging);
    int onTime = 0;
    Duration slowest = ZeroDuration, slowestPushed = ZeroDuration;
    for (const auto& text : texts) {
      auto got = target_->delivered.find(text);
      if (got == target_->delivered.end()) continue;
      const Duration late = tookToArrive(text);
      slowest = std::max(slowest, late);
      slowestPushed = std::max(slowestPushed, got->second - pushed_[text]);
      if (late < messageOnTime) ++onTime;
    }
    int64_t sent = 0, keys = 0;
    for (const auto& f : flooders) {
      sent += f.sent;
      keys += f.keys;
    }
    const double verified = verifications() - verifiedBefore;
    std::cout << "[ figures  ] " << row.name << ": " << sent << " flipped shares under " << keys
              << " keys, " << verified << " verified, "
              << parseCollectorIntoF64(proofCheckMetrics().dropped) - droppedBefore
              << " dropped unchecked; at most " << target_->rln->proofChecks().mostHeld()
              << " checks waited; pings " << pings.answered << " answered (" << pings.untimed << " due beside the honest proving untimed), " << pings.failed
              << " failed, slowest " << milliseconds(pings.longest) << " ms (within "
              << milliseconds(pingOnTime) << " ms: a key connects in " << milliseconds(costs.key)
              << " ms, a frame is read in " << milliseconds(costs.frame) << " ms); honest " << onTime
              << " of 10 within " << milliseconds(messageOnTime) << " ms of publication (the first "
              << milliseconds(firstHonestTook()) << " ms before the flood), slowest "
              << milliseconds(slowest) << " ms (" << milliseconds(slowestPushed)
              << " ms from the push); " << frames.madeLate << " frames made during the flood\n";
    EXPECT_EQ(pings.failed, 0);
    EXPECT_LT(pings.longest, pingOnTime);
    EXPECT_GE(onTime, 9);
    EXPECT_LE(target_->rln->proofChecks().mostHeld(), ProofChecksWaiting);
    // Keys scored out, and messages past the shares, were not checked.
    EXPECT_LT(verified, static_cast<double>(sent));
    EXPECT_EQ(target_->deliveries, 11u);
    target_.reset();
    honest_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, FlippedSharesFlood,
                         ::testing::Values(FloodRow{"one key an address", 1},
                                           FloodRow{"two keys an address", 2}),
                         [](const ::testing::TestParamInfo<FloodRow>& info) {
                           return info.param.keysPerAddress == 1 ? std::string("OneAnAddress")
                                                                 : std::string("TwoAnAddress");
                         });

TEST_F(HostileProofsTest, CopiesOfAMessageOfTheEpochBeforeAreSpam) {
  // The target's clock is 5 s past a boundary when the honest relay
  // publishes a message stamped 8 s before it, in the epoch before, which the
  // time check still accepts; a host then sends copies under new meta fields.
  // The relays' clock is set again after the start and after the proving,
  // however long they took.
  struct Row {
    const char* name;
    double stampedBeforeNow;  // seconds
    int copies;
  };
  for (const Row row : {Row{"the epoch before", 13, 300}, Row{"the current epoch", 2, 20}}) {
    SCOPED_TRACE(row.name);
    *clock_ = RelaysClock{};
    startBoth();
    const double real = nowInUnixFloat();
    const double targetNow = (std::floor(real / EpochSize) + 1) * EpochSize + 5;
    clock_->offset = targetNow - real;
    RavoMessage m = chat(std::string("stamped in ") + row.name,
                         static_cast<int64_t>((targetNow - row.stampedBeforeNow) * 1e9));
    const Epoch epoch = target_->rln->calcEpoch(static_cast<double>(m.timestamp) / 1e9);
    auto proof = honest_->manager().generateProof(toRLNSignal(m), epoch, 99, DefaultRlnIdentifier);
    ASSERT_TRUE(proof.isOk()) << proof.error();
    m.proof = encode(proof.value()).buffer;
    clock_->offset = targetNow - nowInUnixFloat();
    ASSERT_TRUE(waitFor(honest_->relay()->publish(Topic, m)).isOk());
    ASSERT_TRUE(eventually([&] { return target_->deliveries == 1; }, seconds(10)));
    RPCMsg frame;
    for (int i = 1; i <= row.copies; ++i) frame.messages.push_back(relayed(underMeta(m, i)));
    const double spamBefore = parseCollectorIntoF64(rlnSpamMessagesTotal());
    auto peer = hostile("127.0.0.10", std::string("epoch edge host ") + row.name);
    waitFor(peer->send(frame));
    ASSERT_TRUE(eventually(
        [&] {
          return parseCollectorIntoF64(rlnSpamMessagesTotal()) - spamBefore +
                     static_cast<double>(target_->deliveries - 1) >=
                 row.copies;
        },
        seconds(60)))
        << parseCollectorIntoF64(rlnSpamMessagesTotal()) - spamBefore << " spam, "
        << target_->deliveries << " delivered";
    EXPECT_EQ(target_->deliveries, 1u);
    EXPECT_EQ(parseCollectorIntoF64(rlnSpamMessagesTotal()) - spamBefore, row.copies);
    waitFor(peer->leave());
    target_.reset();
    honest_.reset();
  }
}

// What a kind of refused message is made of, from the honest message and a
// counter.
struct RefusedKind {
  const char* name;
  std::function<Message(const RavoMessage&, uint64_t)> make;
  int count;
};

Message withProof(RavoMessage m, const std::function<void(RateLimitProof&)>& change) {
  RateLimitProof p = proofOf(m);
  change(p);
  m.proof = encode(p).buffer;
  return relayed(m);
}

TEST_F(HostileProofsTest, FloodsOfRefusedMessagesWriteATenthOfTheirBytesToTheLog) {
  startBoth();
  const RavoMessage honest = firstHonest();
  const RefusedKind kinds[] = {
      {"stale timestamps",
       [](const RavoMessage& h, uint64_t i) {
         RavoMessage m = underMeta(h, i);
         m.timestamp -= int64_t{60} * 1000000000;
         return relayed(m);
       },
       300},
      {"another epoch",
       [](const RavoMessage& h, uint64_t i) {
         return withProof(underMeta(h, i), [](RateLimitProof& p) { p.epoch[0] ^= 1; });
       },
       300},
      {"a root outside the window",
       [](const RavoMessage& h, uint64_t i) {
         return withProof(underMeta(h, i), [](RateLimitProof& p) { p.merkleRoot[5] ^= 1; });
       },
       300},
      {"another identifier",
       [](const RavoMessage& h, uint64_t i) {
         return withProof(underMeta(h, i), [](RateLimitProof& p) { p.rlnIdentifier[31] ^= 1; });
       },
       300},
      {"another payload",
       [](const RavoMessage& h, uint64_t i) {
         RavoMessage m = h;
         m.payload = toBytes("other " + std::to_string(i));
         return relayed(m);
       },
       300},
      {"a flipped share",
       [](const RavoMessage& h, uint64_t i) {
         return withProof(underMeta(h, i), [](RateLimitProof& p) { p.shareY[0] ^= 1; });
       },
       100},
      {"proof points that do not decode",
       [](const RavoMessage& h, uint64_t i) {
         return withProof(underMeta(h, i), [](RateLimitProof& p) { p.proof.fill(0xff); });
       },
       100},
      {"copies", [](const RavoMessage& h, uint64_t i) { return relayed(underMeta(h, i)); }, 300},
      {"no relay message",
       [](const RavoMessage&, uint64_t i) {
         Bytes data = {0x0a, 0xff, 0xff};
         for (int b = 0; b < 8; ++b) data.push_back(static_cast<uint8_t>(i >> (8 * b)));
         return Message{{}, std::move(data), {}, Topic, {}, {}};
       },
       300},
  };
  int address = 10;
  uint64_t meta = 1000;
  for (LogLevel level : {LogLevel::INFO, LogLevel::ERROR}) {
    for (const RefusedKind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " at " + std::string(enumName(level)));
      // Each from an address and key of its own, neither scored nor logged
      // before.
      const std::string ip = "127.0.0." + std::to_string(address++);
      auto peer = hostile(ip, std::string("refused kind host ") + kind.name);
      RPCMsg frame;
      for (int i = 0; i < kind.count; ++i) frame.messages.push_back(kind.make(honest, meta++));
      const int64_t sent = static_cast<int64_t>(encodeRpcMsg(frame, false).size());
      const size_t seenBefore = target_->relay()->seen.size();
      const double droppedBefore = parseCollectorIntoF64(proofCheckMetrics().dropped);
      int64_t logged = 0;
      {
        LogCapture capture;
        setLogLevel(level);
        waitFor(peer->send(frame));
        EXPECT_TRUE(eventually(
            [&] {
              return static_cast<double>(target_->relay()->seen.size() - seenBefore) +
                             parseCollectorIntoF64(proofCheckMetrics().dropped) - droppedBefore >=
                         kind.count &&
                     target_->relay()->validatingRoom().total().entries == 0;
            },
            seconds(60)));
        int64_t text = 0, json = 0;
        for (const auto& line : capture.text()) text += static_cast<int64_t>(line.size());
        for (const auto& line : capture.json()) json += static_cast<int64_t>(line.size());
        logged = std::max(text, json);
      }
      std::cout << "[ figures  ] " << kind.name << " at " << enumName(level) << ": " << sent
                << " bytes sent, " << logged << " bytes logged\n";
      EXPECT_LT(logged * 10, sent);
      waitFor(peer->leave());
    }
  }
  EXPECT_EQ(target_->deliveries, 1u);
}

// A message of 127.0.0.10's that finds its address's share of the checks
// full, in entries or in bytes, is dropped before it is seen: the same
// message from 127.0.0.3 is taken and delivered. A check counts the three
// copies of its payload it holds.
TEST(HostileProofChecks, AMessageThatFindsItsAddressFullIsNotSeenAndItsCopyIsTaken) {
  struct Row {
    const char* name;
    int64_t perAddress;       // checks
    int64_t bytesPerAddress;  // of the address's checks
    size_t held;              // the flooder's checks held
    size_t payload;           // the bytes of each message's payload
  };
  const Row rows[] = {
      {"its checks", 4, ProofCheckBytesPerAddress, 4, 10},
      // Two checks of 20 kB payloads hold over 120 kB: one fits.
      {"its bytes", 16, 100'000, 1, 20'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VerificationGate gate;
    RelayNode target("gated rln target", true, RelayFrame, "127.0.0.2");
    waitFor(target.sw->start());
    waitFor(target.relay->startRelay());
    auto gm = makeRc<GatedGroupManager>(gate);
    MerkleNode root{};
    root.fill(1);
    gm->validRoots = {root};
    gm->userMessageLimit = 10;
    RavoRlnConfig conf;
    conf.epochSizeSec = 10;
    conf.userMessageLimit = 10;
    auto rln = makeRc<RavoRlnRelay>(conf, gm, systemRlnRelayClock());
    ProofCheckLimits limits;
    limits.perPeer = row.perAddress;
    limits.perAddress = row.perAddress;
    limits.bytesPerPeer = row.bytesPerAddress;
    limits.bytesPerAddress = row.bytesPerAddress;
    rln->setProofCheckLimits(limits);
    target.relay->addValidator(rln->generateRlnValidator(std::nullopt), "RLN validation failed");
    rln->attachToRelay(*target.relay);
    target.subscribe(Topic);
    // Messages of the current epoch, each with its own nullifier.
    auto message = [&](const std::string& text, uint8_t nullifier) {
      RavoMessage m = chat(text, getNowInNanosecondTime());
      m.payload.resize(row.payload, 'x');
      RateLimitProof p;
      p.shareX = signalX(toRLNSignal(m));
      p.merkleRoot = root;
      p.epoch = rln->calcEpoch(static_cast<double>(m.timestamp) / 1e9);
      p.rlnIdentifier = DefaultRlnIdentifier;
      p.nullifier.fill(nullifier);
      m.proof = encode(p).buffer;
      return m;
    };
    const MultiAddress at = target.sw->peerInfo->listenAddrs.at(0);
    auto flooder = waitFor(HostilePeer::join(at, "127.0.0.10", "gated flooder"));
    auto relayer = waitFor(HostilePeer::join(at, "127.0.0.3", "gated relayer"));
    RPCMsg holding;
    for (size_t i = 0; i < row.held; ++i)
      holding.messages.push_back(
          relayed(message("held " + std::to_string(i), static_cast<uint8_t>(i + 1))));
    waitFor(flooder->send(holding));
    const auto held = [&] { return rln->proofChecks().heldBy("/ip4/127.0.0.10"); };
    ASSERT_TRUE(eventually([&] { return held().entries == static_cast<int64_t>(row.held); }));
    EXPECT_GE(held().bytes, static_cast<int64_t>(3 * row.payload * row.held));
    const RavoMessage wanted = message("wanted", 99);
    const double droppedBefore = metricSample(proofCheckMetrics().dropped, "address");
    RPCMsg one;
    one.messages.push_back(relayed(wanted));
    waitFor(flooder->send(one));
    ASSERT_TRUE(eventually(
        [&] { return metricSample(proofCheckMetrics().dropped, "address") == droppedBefore + 1; }));
    EXPECT_EQ(target.relay->seen.size(), row.held);
    waitFor(relayer->send(one));
    ASSERT_TRUE(eventually(
        [&] { return rln->proofChecks().held().entries == static_cast<int64_t>(row.held) + 1; }));
    gate.release();
    ASSERT_TRUE(eventually([&] { return target.received.size() == row.held + 1; }));
    const auto payloads = target.payloads(Topic);
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), fromBytes(wanted.payload)), 1);
    waitFor(flooder->leave());
    waitFor(relayer->leave());
    waitFor(rln->stop());
    waitFor(target.relay->stopRelay());
    waitFor(target.sw->stop());
  }
}

}  // namespace
}  // namespace ravo::testing
