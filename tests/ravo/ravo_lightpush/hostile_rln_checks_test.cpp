// Hostile lightpush clients against a lightpush service of ours that runs RLN
// over the membership contract on a local chain (anvil, epochs of 600 s): the
// service on 127.0.0.2 proves with alice's credential what its clients push
// without a proof, a relay peer on 127.0.0.3 takes what it publishes, an
// honest client on 127.0.0.4 pushes unproved messages one at a time, and
// hostile clients on 127.0.0.11-14 keep 8 requests each in flight, each with
// a proof that passes every check but the pairing (a copy of one the service
// made, a byte of a share flipped):
// - the checks of a client's message are counted in its peer's and its
//   address's shares, the node's own (those it proves for a client) in one no
//   client can fill: every honest push succeeds;
// - refused pushes write less than a tenth of their bytes to the log, at
//   Warn and at Error.
// And without the chain, over checks the test holds: a push whose check finds
// its client's share full is answered with a status the client may retry.
//
// The service's RLN clock stands still for the test: a sanitizer build proves
// the honest messages for longer than a message's stamp may be off its
// receiver's clock. RAVO_RLN_HONEST_PUSHES (default 30) sets the honest pushes.
#include "ravo/ravo_lightpush/lightpush_fixture.h"
// After the fixture, whose relay helpers come first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <iostream>
#include <map>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";
constexpr uint64_t EpochSize = 600;
constexpr int InFlight = 8;

int honestPushes() {
  const char* knob = std::getenv("RAVO_RLN_HONEST_PUSHES");
  return knob == nullptr ? 30 : std::atoi(knob);
}

RavoMessage chat(const std::string& text, int64_t timestamp) {
  RavoMessage m;
  m.payload = toBytes(text);
  m.contentTopic = Chat;
  m.timestamp = timestamp;
  return m;
}

// A hostile client's requests: the proved template under a new meta field
// each, a byte of y flipped (refused by the pairing), or stamped a minute
// early (refused before it).
struct HostileRequests {
  RavoMessage proved;
  bool stale = false;
  uint64_t next = 1;
  Bytes take() {
    RavoMessage m = proved;
    m.meta.assign(8, 0);
    for (int i = 0; i < 8; ++i) m.meta[i] = static_cast<uint8_t>(next >> (8 * i));
    RateLimitProof p = RateLimitProof::init(m.proof).value();
    if (stale)
      m.timestamp -= int64_t{60} * 1000000000;
    else
      p.shareY[0] ^= 1;
    m.proof = encode(p).buffer;
    const std::string id = "hostile " + std::to_string(next++);
    return framed(encode(LightpushRequest{id, ok(Topic), std::move(m)}).buffer);
  }
};

// What the hostile clients sent, and the status codes they were answered;
// they stop once stopped, or at `upTo` requests.
struct Flood {
  bool running = true;
  int64_t upTo = std::numeric_limits<int64_t>::max();
  int64_t sent = 0;
  int64_t bytes = 0;
  std::map<uint32_t, int64_t> answers;  // 0: no answer
};

// One request after another on fresh streams of `from`'s connection, until
// the flood stops.
Future<void> keepPushing(Rc<HostilePeer> from, HostileRequests* requests, Flood* flood) {
  while (flood->running && flood->sent < flood->upTo) {
    Bytes request = requests->take();
    ++flood->sent;
    flood->bytes += static_cast<int64_t>(request.size());
    auto opening = from->openStream(std::string(RavoLightPushCodec));
    co_await awaitFinished(opening);
    if (!opening.completed()) {
      ++flood->answers[0];
      continue;
    }
    auto playing = playSteps(opening.value(), {rawBytes(std::move(request)), halfClose()});
    co_await awaitFinished(playing);
    auto reply = playing.completed() ? decodeLightpushResponse(unframed(playing.value()))
                                     : decodeLightpushResponse(Bytes{});
    ++flood->answers[reply.isOk() ? reply.value().statusCode : 0];
  }
}

class HostileLightpushRln : public LightpushTest {
 protected:
  static void SetUpTestSuite() {
    if (!rlnChainAvailable()) return;
    chain_ = new RlnChain();
    if (chain_->anvil().port() == 0 || !chain_->run({{"alice", 100, "alice's password"}}, 100)) {
      delete chain_;
      chain_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
  }
  void SetUp() override {
    LightpushTest::SetUp();
    RAVO_REQUIRE(rlnChainAvailable(), "tests/interop/eth is not installed");
    ASSERT_NE(chain_, nullptr) << "the local chain did not start";
  }
  void TearDown() override {
    if (rln_) waitFor(rln_->stop());
    LightpushTest::TearDown();
  }

  // The service with alice's credential and the relay peer it publishes to,
  // once alice can prove.
  void startService() {
    service_ = &node("rln lightpush service", "127.0.0.2", true);
    relayPeer_ = &node("rln relay peer", "127.0.0.3", true);
    RavoRlnConfig c;
    c.dynamic = true;
    c.chainId = u256(kRlnChainId);
    c.ethClientUrls = {chain_->anvil().url("ws")};
    c.ethContractAddress = chain_->contract;
    c.epochSizeSec = EpochSize;
    c.userMessageLimit = chain_->members.at(0).limit;
    c.creds = some(RlnRelayCreds{chain_->members.at(0).keystore, chain_->members.at(0).password});
    c.onFatalErrorAction = [](std::string e) { ADD_FAILURE() << "fatal RLN error: " << e; };
    RlnRelayClock clock = systemRlnRelayClock();
    const double stood = now_;
    clock.now = [stood] { return stood; };
    auto made = waitFor(RavoRlnRelay::new_(c, std::nullopt, onchainGroupManagerFactory(), clock));
    ASSERT_TRUE(made.isOk()) << made.error();
    rln_ = made.value();
    // Every id of the epoch is the honest client's to spend: what this test
    // holds is where clients' proofs are checked, not their shares of the ids.
    const uint64_t limit = static_cast<uint64_t>(c.userMessageLimit);
    rln_->nonceManager->setShares({limit, limit});
    service_->relay->addValidator(rln_->generateRlnValidator(std::nullopt),
                                  "RLN validation failed");
    rln_->attachToRelay(*service_->relay);
    relayPeer_->relay->subscribe(Topic, [this](PubsubTopic, RavoMessage m) {
      ++delivered_[fromBytes(m.payload)];
      return Future<void>::completedVoid();
    });
    lp_ = RavoLightPush::create(service_->pm, testRng("rln lp"),
                                getRelayPushHandler(service_->relay, rln_), none(), none(),
                                DefaultMaxMessageSize);
    waitFor(lp_->start());
    service_->sw->mount(lp_);
    waitFor(service_->sw->connect(relayPeer_->id(), relayPeer_->sw->peerInfo->addrs, false));
    auto* gm = dynamic_cast<OnchainGroupManager*>(rln_->groupManager.get());
    ASSERT_NE(gm, nullptr);
    ASSERT_TRUE(eventually(
        [&] {
          auto n = service_->relay->getNumConnectedPeers(Topic);
          return n.isOk() && n.value() > 0 && !gm->validRoots.empty() &&
                 gm->merkleProofCache.size() == 640;
        },
        seconds(30)));
  }

  int64_t stamp() const { return static_cast<int64_t>(now_ * 1e9); }

  // Four clients of fresh keys from 127.0.0.`first` on, one an address.
  std::vector<Rc<HostilePeer>> hostileClients(int first) {
    std::vector<Rc<HostilePeer>> clients;
    for (int a = first; a < first + 4; ++a)
      clients.push_back(waitFor(HostilePeer::join(service_->sw->peerInfo->addrs.at(0),
                                                  "127.0.0." + std::to_string(a),
                                                  "hostile light client " + std::to_string(a),
                                                  false, false)));
    return clients;
  }

  // A message of the service's own proof, which the hostile clients copy.
  RavoMessage provedHere(const std::string& text) {
    auto proved = waitFor(rln_->appendRLNProofOffLoop(chat(text, stamp()), now_));
    EXPECT_TRUE(proved.isOk()) << proved.error();
    return proved.isOk() ? proved.value() : RavoMessage{};
  }

  static RlnChain* chain_;
  const double now_ = nowInUnixFloat();
  LightNode* service_ = nullptr;
  LightNode* relayPeer_ = nullptr;
  Rc<RavoRlnRelay> rln_;
  Rc<RavoLightPush> lp_;
  std::map<std::string, int> delivered_;
};

RlnChain* HostileLightpushRln::chain_ = nullptr;

TEST_F(HostileLightpushRln, FourAddressesOfForgedProofsLeaveEveryHonestPushItsCheck) {
  startService();
  LightNode& honest = node("honest light client", "127.0.0.4");
  auto client = RavoLightPushClient::create(honest.pm, testRng("honest rln client"));
  HostileRequests requests{provedHere("template")};
  const auto hosts = hostileClients(11);
  Flood flood;
  std::vector<Future<void>> pushing;
  for (const auto& host : hosts)
    for (int i = 0; i < InFlight; ++i) pushing.push_back(keepPushing(host, &requests, &flood));
  // Every hostile stream has had its first answer.
  ASSERT_TRUE(eventually(
      [&] {
        int64_t answered = 0;
        for (const auto& [code, n] : flood.answers) answered += n;
        return answered >= static_cast<int64_t>(pushing.size());
      },
      seconds(60)));
  const int pushes = honestPushes();
  int succeeded = 0;
  std::map<std::string, int> failures;
  for (int i = 0; i < pushes; ++i) {
    auto pushed = waitFor(client->publish(ok(Topic), chat("honest " + std::to_string(i), stamp()),
                                          service_->info()));
    if (pushed.isOk())
      ++succeeded;
    else
      ++failures[std::to_string(pushed.error().code) + " " + pushed.error().desc.get("")];
  }
  flood.running = false;
  for (auto& f : pushing) waitFor(f);
  for (const auto& host : hosts) waitFor(host->leave());
  std::cout << "[ figures  ] " << flood.sent << " hostile pushes (" << flood.bytes
            << " bytes) from 4 addresses, " << InFlight << " in flight each; honest pushes "
            << succeeded << " of " << pushes << " succeeded; hostile answers:";
  for (const auto& [code, n] : flood.answers) std::cout << " " << code << " x" << n;
  for (const auto& [why, n] : failures) std::cout << "; honest failed " << n << ": " << why;
  std::cout << "\n";
  EXPECT_EQ(succeeded, pushes);
  EXPECT_TRUE(eventually([&] { return delivered_.size() == static_cast<size_t>(pushes); },
                         seconds(30)));
  // Nothing forged was published.
  EXPECT_EQ(flood.answers[200], 0);
}

TEST_F(HostileLightpushRln, RefusedPushesWriteATenthOfTheirBytesToTheLog) {
  startService();
  const RavoMessage proved = provedHere("template");
  // 100 requests an address of each kind, at each level from four addresses
  // of their own, not logged before. At Info, the default, a push handled has
  // its Notice record once per client address in a window.
  int address = 11;
  for (LogLevel level : {LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR}) {
    for (const bool stale : {true, false}) {
      SCOPED_TRACE(std::string(stale ? "stale stamps" : "flipped shares") + " at " +
                   std::string(enumName(level)));
      const auto hosts = hostileClients(address);
      address += 4;
      HostileRequests requests{proved, stale};
      Flood flood;
      flood.upTo = 400;
      int64_t logged = 0;
      {
        LogCapture capture;
        setLogLevel(level);
        std::vector<Future<void>> pushing;
        for (const auto& host : hosts)
          for (int i = 0; i < InFlight; ++i) pushing.push_back(keepPushing(host, &requests, &flood));
        for (auto& f : pushing) waitFor(f);
        int64_t text = 0, json = 0;
        for (const auto& line : capture.text()) text += static_cast<int64_t>(line.size());
        for (const auto& line : capture.json()) json += static_cast<int64_t>(line.size());
        logged = std::max(text, json);
      }
      std::cout << "[ figures  ] " << (stale ? "stale stamps" : "flipped shares") << " at "
                << enumName(level) << ": " << flood.sent << " refused pushes, " << flood.bytes
                << " bytes sent, " << logged << " bytes logged;";
      for (const auto& [code, n] : flood.answers) std::cout << " " << code << " x" << n;
      std::cout << "\n";
      EXPECT_EQ(flood.answers[420], flood.sent);
      EXPECT_LT(logged * 10, flood.bytes);
      for (const auto& host : hosts) waitFor(host->leave());
    }
  }
}

// Over checks the test holds: a client's pushes beyond its share of the
// checks are answered 429 at once, which the client may retry, and another
// client's push still finds room.
TEST_F(LightpushTest, APushWhoseCheckFindsNoRoomMayBeRetried) {
  LightNode& service = node("gated rln lightpush service", "127.0.0.2", true);
  VerificationGate gate;
  auto gm = makeRc<GatedGroupManager>(gate);
  MerkleNode root{};
  root.fill(1);
  gm->validRoots = {root};
  RavoRlnConfig conf;
  conf.epochSizeSec = 10;
  conf.userMessageLimit = 10;
  auto rln = makeRc<RavoRlnRelay>(conf, gm, systemRlnRelayClock());
  ProofCheckLimits limits;
  limits.perPeer = 2;
  rln->setProofCheckLimits(limits);
  service.relay->addValidator(rln->generateRlnValidator(std::nullopt), "RLN validation failed");
  rln->attachToRelay(*service.relay);
  auto lp = RavoLightPush::create(service.pm, testRng("gated rln lp"),
                                  getRelayPushHandler(service.relay, rln), none(), none(),
                                  DefaultMaxMessageSize);
  waitFor(lp->start());
  service.sw->mount(lp);
  // Proofs that pass every cheap check, each with its own nullifier.
  auto request = [&](const std::string& text, uint8_t nullifier) {
    RavoMessage m = chat(text, getNowInNanosecondTime());
    RateLimitProof p;
    p.shareX = signalX(toRLNSignal(m));
    p.merkleRoot = root;
    p.epoch = rln->calcEpoch(static_cast<double>(m.timestamp) / 1e9);
    p.rlnIdentifier = DefaultRlnIdentifier;
    p.nullifier.fill(nullifier);
    m.proof = encode(p).buffer;
    return framed(encode(LightpushRequest{text, ok(Topic), std::move(m)}).buffer);
  };
  auto push = [&](LightNode& from, const std::string& text, uint8_t nullifier) {
    auto conn = rawStream(from, service, std::string(RavoLightPushCodec));
    return playSteps(conn, {rawBytes(request(text, nullifier)), halfClose()});
  };
  auto answer = [](Future<Bytes>& f) {
    auto r = decodeLightpushResponse(unframed(waitFor(f))).value();
    return r.requestId + " " + std::to_string(r.statusCode) + " " + r.statusDesc.get("");
  };
  LightNode& greedy = node("greedy light client", "127.0.0.11");
  LightNode& other = node("other light client", "127.0.0.12");
  std::vector<Future<Bytes>> held;
  for (uint8_t i = 1; i <= 2; ++i) held.push_back(push(greedy, "held " + std::to_string(i), i));
  ASSERT_TRUE(eventually([&] { return rln->proofChecks().held().entries == 2; }));
  auto refused = push(greedy, "refused", 3);
  EXPECT_EQ(answer(refused), "refused 429 " + std::string(TooManyRequestsText));
  auto admitted = push(other, "other", 4);
  ASSERT_TRUE(eventually([&] { return rln->proofChecks().held().entries == 3; }));
  gate.release();
  // Checked and valid; the service has no relay peer to publish to.
  for (auto& f : held) EXPECT_THAT(answer(f), ::testing::HasSubstr(" 505 "));
  EXPECT_THAT(answer(admitted), ::testing::HasSubstr("other 505 "));
  waitFor(rln->stop());
}

}  // namespace
}  // namespace ravo::testing
