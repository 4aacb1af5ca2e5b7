// What one source address may make discovery hold and spend: its shares of the
// challenge table and of the session cache, its budgets of challenges and
// handshake checks per second; over real datagrams, a flood from one address
// while an honest node on another sets up new sessions through a link 100 ms
// long each way, and one address completing handshakes under many ids while
// another keeps its session.
#include "discovery/eth/p2p/discoveryv5/address_limits.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "flood_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "protocol_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using discv5::DiscoveryConfig;
using discv5::Protocol;
using testing::DelayLine;
using testing::envOr;
using testing::Flooder;
using testing::makeProtocol;
using testing::metricSample;
using testing::ProtocolOptions;
using testing::spinFor;
using testing::threadCpuSeconds;

Address at(std::string_view ip, uint16_t port) {
  return Address{parseIpAddress(ip), port};
}

// ---- the challenge table's shares ----

TEST(ChallengeShares, EachAddressHoldsItsShareAndAFullTableTakesFromTheHeaviest) {
  const Address a1 = at("127.0.0.2", 1), a2 = at("127.0.0.2", 2), b = at("127.0.0.3", 1),
                c = at("127.0.0.4", 1);
  // Two addresses of one /64 are one source; another /64 is another.
  const Address v6a = at("2001:db8::1", 1), v6b = at("2001:db8::2", 7),
                v6c = at("2001:db8:0:1::1", 1);
  struct Row {
    const char* name;
    size_t capacity;
    size_t perAddress;
    std::vector<Address> puts;
    // The puts whose challenges are left, by index.
    std::vector<size_t> kept;
    size_t shareFull;
    size_t evicted;
  } rows[] = {
      {"within the share", 8, 3, {a1, a1, a1}, {0, 1, 2}, 0, 0},
      {"past the share, its own oldest goes", 8, 3, {a1, a1, a1, a2}, {1, 2, 3}, 1, 0},
      {"another address keeps its own", 8, 3, {b, a1, a1, a1, a1, a1}, {0, 3, 4, 5}, 2, 0},
      {"a full table takes from the heaviest", 4, 3, {a1, b, a1, a1, c}, {1, 2, 3, 4}, 0, 1},
      {"among the heaviest, the oldest challenge", 4, 4, {b, a1, b, a1, c}, {1, 2, 3, 4}, 0, 1},
      {"a lone challenge outlives a flood of others",
       4,
       2,
       {c, a1, b, a1, b, a1, b, a1, b},
       {0, 6, 7, 8},
       0,
       5},
      {"one /64 is one source", 8, 2, {v6a, v6b, v6c, v6a}, {1, 2, 3}, 1, 0},
      {"a table of one", 1, 1, {a1, b}, {1}, 0, 1},
  };
  auto rng = testing::seededRng(3);
  for (const Row& row : rows) {
    ChallengeTable table(row.capacity, row.perAddress);
    size_t shareFull = 0, dropped = 0;
    table.onShareFull = [&](const std::string&) { ++shareFull; };
    table.onDrop = [&](uint64_t) { ++dropped; };
    const double evicted = metricSample(discoveryChallengeEvictions());
    std::vector<HandshakeKey> keys;
    for (const Address& a : row.puts) {
      keys.push_back({random(rng), a});
      table.put(keys.back(), Challenge{});
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool kept = std::find(row.kept.begin(), row.kept.end(), i) != row.kept.end();
      EXPECT_EQ(table.contains(keys[i]), kept) << row.name << ", put " << i;
    }
    EXPECT_EQ(table.size(), row.kept.size()) << row.name;
    EXPECT_EQ(shareFull, row.shareFull) << row.name;
    EXPECT_EQ(dropped, row.puts.size() - row.kept.size()) << row.name;
    EXPECT_EQ(metricSample(discoveryChallengeEvictions()), evicted + row.evicted) << row.name;
    for (const Address& a : row.puts) EXPECT_LE(table.heldBy(sourceOf(a)), row.perAddress);
  }
}

// Taking, expiring and replacing a challenge give its place back.
TEST(ChallengeShares, ChallengesThatLeaveGiveTheirPlaceBack) {
  const Address a = at("127.0.0.2", 1);
  const std::string source = sourceOf(a);
  ChallengeTable table(8, 2);
  auto rng = testing::seededRng(4);
  const HandshakeKey first{random(rng), a}, second{random(rng), a}, third{random(rng), a};
  table.put(first, Challenge{});
  const uint64_t serial = table.put(second, Challenge{});
  EXPECT_EQ(table.heldBy(source), 2u);
  ASSERT_TRUE(table.take(first));
  EXPECT_EQ(table.heldBy(source), 1u);
  table.put(second, Challenge{});  // replaces, the count stays
  EXPECT_EQ(table.heldBy(source), 1u);
  table.expire(second, serial);  // an older serial: the challenge stays
  EXPECT_EQ(table.heldBy(source), 1u);
  table.expire(second, table.serialOf(second));
  EXPECT_EQ(table.heldBy(source), 0u);
  EXPECT_EQ(table.sources(), 0u);
  table.put(first, Challenge{});
  table.put(third, Challenge{});
  EXPECT_TRUE(table.contains(first) && table.contains(third));
  table.clear();
  EXPECT_EQ(table.heldBy(source), 0u);
  EXPECT_EQ(table.sources(), 0u);
}

// ---- the session cache's shares ----

TEST(SessionShares, EachAddressHoldsItsShareAndAFullCacheDropsTheLeastRecent) {
  const Address a1 = at("127.0.0.2", 1), a2 = at("127.0.0.2", 2), b = at("127.0.0.3", 1),
                c = at("127.0.0.4", 1);
  struct Row {
    const char* name;
    size_t capacity;
    size_t perAddress;
    std::vector<Address> stores;
    // The stores whose sessions are left, by index.
    std::vector<size_t> kept;
    size_t shareFull;
  } rows[] = {
      {"within the share", 8, 3, {a1, a2, a1}, {0, 1, 2}, 0},
      {"past the share, its own oldest goes", 8, 3, {b, a1, a2, a1, a2}, {0, 2, 3, 4}, 1},
      {"a full cache drops the least recent of all", 3, 3, {a1, b, c, a1}, {1, 2, 3}, 0},
      {"evictions give places back", 3, 2, {a1, a1, b, c, a1, a1}, {3, 4, 5}, 0},
  };
  auto rng = testing::seededRng(6);
  for (const Row& row : rows) {
    Sessions sessions(row.capacity, row.perAddress);
    size_t shareFull = 0;
    sessions.onShareFull = [&](const std::string&) { ++shareFull; };
    std::vector<NodeId> ids;
    for (const Address& a : row.stores) {
      ids.push_back(random(rng));
      sessions.store(ids.back(), a, AesKey{1}, AesKey{2});
    }
    size_t held = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool kept = std::find(row.kept.begin(), row.kept.end(), i) != row.kept.end();
      EXPECT_EQ(bool(sessions.load(ids[i], row.stores[i])), kept) << row.name << ", store " << i;
      held += kept ? 1 : 0;
    }
    EXPECT_EQ(sessions.len(), held) << row.name;
    EXPECT_EQ(shareFull, row.shareFull) << row.name;
    size_t counted = 0;
    for (const Address& a : {a1, b, c}) {
      EXPECT_LE(sessions.heldBy(sourceOf(a)), row.perAddress) << row.name;
      counted += sessions.heldBy(sourceOf(a));
    }
    EXPECT_EQ(counted, held) << row.name;
  }
  // A deleted session gives its place back; a replaced one keeps it.
  Sessions sessions(8, 1);
  const NodeId first = random(rng), second = random(rng);
  sessions.store(first, a1, AesKey{1}, AesKey{2});
  sessions.del(first, a1);
  EXPECT_EQ(sessions.heldBy(sourceOf(a1)), 0u);
  sessions.store(second, a1, AesKey{1}, AesKey{2});
  sessions.store(second, a1, AesKey{3}, AesKey{4});
  EXPECT_EQ(sessions.heldBy(sourceOf(a1)), 1u);
  EXPECT_TRUE(sessions.load(second, a1));
}

// ---- the budgets per address and second ----

TEST(AddressBudgets, EachAddressSpendsItsOwnBudgetsAndTheyRefill) {
  using Cost = AddressLimits::Cost;
  const Moment t0 = Moment::fromNanos(5'000'000'000);
  // 4 challenges, 2 checks and 3 requests a second; two addresses remembered.
  AddressLimits limits(4, 2, 3, 2);
  struct Step {
    int64_t atMs;
    const char* source;
    Cost cost;
    int times;
    int taken;
  } steps[] = {
      {0, "/ip4/10.0.0.1", Cost::Challenge, 5, 4},
      {0, "/ip4/10.0.0.1", Cost::HandshakeCheck, 3, 2},
      {0, "/ip4/10.0.0.1", Cost::Request, 4, 3},
      {0, "/ip4/10.0.0.2", Cost::Challenge, 4, 4},
      {250, "/ip4/10.0.0.1", Cost::Challenge, 2, 1},
      {1250, "/ip4/10.0.0.1", Cost::Challenge, 5, 4},
      {1250, "/ip4/10.0.0.1", Cost::HandshakeCheck, 3, 2},
      {1250, "/ip4/10.0.0.1", Cost::Request, 4, 3},
      // A third address pushes out the least recently charged (10.0.0.2) ...
      {1250, "/ip4/10.0.0.3", Cost::HandshakeCheck, 1, 1},
      // ... which comes back with full budgets.
      {1250, "/ip4/10.0.0.2", Cost::Challenge, 5, 4},
  };
  testing::LogCapture capture;
  const char* reasons[] = {"challenge_rate", "handshake_rate", "request_rate"};
  double refused[3];
  for (int i = 0; i < 3; ++i) refused[i] = metricSample(discoveryAddressLimits(), reasons[i]);
  for (const Step& s : steps) {
    int taken = 0;
    for (int i = 0; i < s.times; ++i)
      taken += limits.tryTake(s.source, s.cost, t0 + milliseconds(s.atMs)) ? 1 : 0;
    EXPECT_EQ(taken, s.taken) << s.source << " at " << s.atMs << " ms";
    refused[static_cast<int>(s.cost)] += s.times - s.taken;
  }
  EXPECT_EQ(limits.size(), 2u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(metricSample(discoveryAddressLimits(), reasons[i]), refused[i]) << reasons[i];
  // One line per reason and address, however often refused: 10.0.0.1 for
  // its three budgets, 10.0.0.2 for its challenges.
  const auto lines = capture.text();
  auto linesWith = [&](std::string_view what) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  EXPECT_EQ(linesWith("faster than its rate"), 4);
  EXPECT_EQ(linesWith("address=/ip4/10.0.0.1 "), 3);
}

// ---- over real datagrams ----

// One address completes real handshakes under ever new ids (each costs it a
// signature with a key it made up) while a peer on another address holds a
// session: the flooding address holds its share, and the other's session
// outlives the flood.
TEST(SessionShares, HandshakesUnderNewIdsFromOneAddressLeaveOthersSessions) {
  ProtocolOptions o;
  o.config.sessionsSize = 8;
  o.config.sessionsPerAddress = 3;
  Rc<Protocol> node = makeProtocol("127.0.0.6", o);
  node->open();
  auto honest = makeRc<testing::ScriptedPeer>("127.0.0.7", 41);
  auto hostile = makeRc<testing::ScriptedPeer>("127.0.0.8", 42);
  const Bytes ping = encodeMessage(PingMessage{1}, RequestId{{1}});
  auto answered = [&](testing::ScriptedPeer& peer) {
    auto r = peer.next(*node);
    return r.isOk() && r.value().flag == Flag::OrdinaryMessage && r.value().messageOpt();
  };
  honest->handshake(*node, ping);
  ASSERT_TRUE(answered(*honest));
  auto rng = testing::seededRng(43);
  for (int i = 0; i < 12; ++i) {
    const EthPrivateKey key = EthKeyPair::random(rng).seckey;
    hostile->codec.privKey = key;
    hostile->codec.localNode =
        Node::fromRecord(testing::makeRecord(key, 1, hostile->address.ip, hostile->address.port));
    hostile->handshake(*node, ping);
    ASSERT_TRUE(answered(*hostile)) << "handshake " << i;
  }
  EXPECT_LE(node->codec.sessions.heldBy(sourceOf(hostile->address)), 3u);
  // Still on its session: answered at once, without a challenge.
  honest->sendMessage(*node, ping);
  EXPECT_TRUE(answered(*honest)) << "the honest session was pushed out";
  waitFor(node->closeWait());
  honest->close();
  hostile->close();
}

// ---- a flood ----

// What one address floods the node with: undecryptable packets naming ever
// new ids, each worth a challenge; and a pair that makes the node check a
// record and a junk id-signature: a packet that earns a challenge, and a
// handshake for it whose record is sound and whose id-signature covers other
// bytes, sent blind without reading the challenge.
struct ChallengeFloods {
  std::vector<Bytes> freshIds;
  std::vector<Bytes> junkPairs;
};

ChallengeFloods challengeFloods(const Protocol& node, const Address& from, int freshIds,
                                uint64_t seed) {
  const Address to = *node.localNode->address;
  auto rng = testing::seededRng(seed);
  const EthPrivateKey key = EthKeyPair::random(rng).seckey;
  Rc<Node> sender = Node::fromRecord(testing::makeRecord(key, 1, from.ip, from.port));
  Codec codec(sender, key, 16);
  const Bytes ping = encodeMessage(PingMessage{1}, RequestId{{1}});
  ChallengeFloods floods;
  codec.localNode = makeRc<Node>();
  for (int i = 0; i < freshIds; ++i) {
    codec.localNode->id = random(rng);
    floods.freshIds.push_back(codec.encodeMessagePacket(rng, node.localNode->id, to, ping).packet);
  }
  codec.localNode = sender;
  floods.junkPairs = {
      codec.encodeMessagePacket(rng, node.localNode->id, to, ping).packet,
      codec.encodeHandshakePacket(rng, node.localNode->id, to, ping,
                                  WhoareyouData{Nonce{}, IdNonce{}, 0, Bytes(63, 3)},
                                  node.localNode->pubkey)};
  return floods;
}

// One address (127.0.0.2) floods the node, first with packets naming ever new
// ids, then with junk-signature pairs (`ChallengeFloods`). Meanwhile an honest
// node on 127.0.0.3 sets up ten new sessions with it through a link that delays
// each way, each a new handshake. The flooder holds no more than its share, and
// the honest node completes nine in ten or more.
//
// Each flood's rate comes from what a node without the bounds was measured to
// take on this machine and build, its thread's time per datagram. Without the
// bounds every fresh id gets a challenge and a full table pushes out its
// oldest: the flood of new ids runs at three quarters of what such a node
// challenges, and the link is long enough for it to challenge twice the table's
// capacity within the honest round trip, so the honest challenge is gone when
// its handshake arrives, however fast the build. Without them each junk
// handshake costs two signature checks: that flood runs at half as much again
// as such a node checks, so it falls behind, the honest datagrams wait behind
// more and more of the flood, and the kernel drops those it has no room for.
// With the bounds the node reads both and refuses what is past the flooder's
// budgets, which costs its thread a fraction of serving them. The node's socket
// holds a second of each flood, so that a thread waiting for a core on a busy
// machine loses no honest datagram; a handshake whose datagram was lost is
// tried once more all the same, as a client would. When the kernel dropped
// datagrams even so while the node's thread waited for a core for most of as
// long as that room lasts, the machine rather than the bounds decided the run,
// and the flood runs once more. RAVO_DISCV5_FLOOD_RATE (datagrams a second, 0
// for as fast as the thread can) and RAVO_DISCV5_HONEST_DELAY_MS size them by
// hand.
TEST(ChallengeFlood, HonestHandshakesCompleteWhileOneAddressFloods) {
  const Address flooder = at("127.0.0.2", testing::freeUdpPort("127.0.0.2"));
  ProtocolOptions unboundedOptions;
  unboundedOptions.config = DiscoveryConfig{};
  unboundedOptions.config.challengesPerAddressPerSecond = int64_t{1} << 40;
  unboundedOptions.config.handshakeChecksPerAddressPerSecond = int64_t{1} << 40;
  unboundedOptions.config.challengesPerAddress = unboundedOptions.config.challengesSize;
  Rc<Protocol> unbounded = makeProtocol("127.0.0.5", unboundedOptions);
  unbounded->open();
  const ChallengeFloods unboundedFloods = challengeFloods(*unbounded, flooder, 1024, 62);
  const double perChallenge =
      testing::threadSecondsPerDatagram(*unbounded, flooder, unboundedFloods.freshIds, 1024);
  const double perCheck =
      testing::threadSecondsPerDatagram(*unbounded, flooder, unboundedFloods.junkPairs, 512);
  waitFor(unbounded->closeWait());
  ASSERT_GT(perChallenge, 0);
  ASSERT_GT(perCheck, 0);

  struct Phase {
    const char* name;
    std::vector<Bytes> packets;
    const char* refusal;
    // What a node without the bounds takes of its thread per datagram.
    double perDatagram;
    double rate;
    std::chrono::milliseconds delay;
  };
  auto delayOr = [](double ms) {
    return std::chrono::milliseconds(
        static_cast<int64_t>(envOr("RAVO_DISCV5_HONEST_DELAY_MS", std::ceil(ms))));
  };
  const double freshRate = envOr("RAVO_DISCV5_FLOOD_RATE", 0.75 / perChallenge);
  const double capacity = static_cast<double>(DefaultChallengeCapacity);
  Phase phases[] = {
      {"fresh ids",
       {},
       "challenge_rate",
       perChallenge,
       freshRate,
       delayOr(std::max(100.0, freshRate > 0 ? 1000 * capacity / freshRate : 0))},
      {"junk-signature pairs",
       {},
       "handshake_rate",
       perCheck,
       envOr("RAVO_DISCV5_FLOOD_RATE", 1.5 / perCheck),
       delayOr(100)},
  };
  ProtocolOptions nodeOptions;
  nodeOptions.config = DiscoveryConfig{};
  Rc<Protocol> node = makeProtocol("127.0.0.4", nodeOptions);
  node->open();
  const int fd = node->transp->fd;
  ProtocolOptions honestOptions;
  honestOptions.config = DiscoveryConfig::init(10, 2, 5, seconds(2), seconds(1), 256);
  Rc<Protocol> honest = makeProtocol("127.0.0.3", honestOptions);
  honest->open();
  const Address nodeAddress = *node->localNode->address;
  ChallengeFloods floods = challengeFloods(*node, flooder, 4096, 61);
  phases[0].packets = std::move(floods.freshIds);
  phases[1].packets = std::move(floods.junkPairs);

  Rc<Node> nodeViaLine = Node::fromRecord(node->localNode->record);
  // Each a new handshake: the honest node forgets its keys, so the node cannot
  // decrypt its next packet and challenges it. A handshake whose datagram was
  // lost is tried once more, as a client would. Without the bounds every try
  // fails.
  int retried = 0;
  auto newHandshakes = [&](int count) {
    int completed = 0;
    for (int i = 0; i < count; ++i) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        honest->codec.sessions.del(nodeViaLine->id, *nodeViaLine->address);
        if (waitFor(honest->ping(nodeViaLine)).isOk()) {
          ++completed;
          break;
        }
        retried += attempt == 0 ? 1 : 0;
      }
    }
    return completed;
  };

  for (const Phase& phase : phases) {
    DelayLine line(at("127.0.0.3", testing::freeUdpPort("127.0.0.3")), *honest->localNode->address,
                   nodeAddress, phase.delay);
    nodeViaLine->address = line.address;
    // Challenges, and honest requests, outlive two round trips however long
    // the link, and the node's socket holding a second of flood before each
    // of them, on a thread that may wait for a core as long again. Time given
    // here saves no handshake of a node without the bounds: the flood's
    // challenges push the honest one out within a round trip, and the junk
    // handshakes keep its socket full.
    const Duration twoRoundTrips = milliseconds(4 * phase.delay.count());
    node->handshakeTimeout = twoRoundTrips + seconds(4);
    honest->responseTimeout = twoRoundTrips + seconds(5);
    ASSERT_EQ(newHandshakes(2), 2) << "no handshake through the delay line without a flood";
    const double roomRate = phase.rate > 0 ? phase.rate : 1e6;
    const double room = testing::roomForFlood(fd, roomRate);
    const double refusedBefore = metricSample(discoveryAddressLimits(), phase.refusal);
    int completed = 0;
    size_t held = 0;
    for (int run = 1;; ++run) {
      const uint32_t drops0 = testing::socketFigures(fd).drops;
      const double cpu0 = threadCpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      testing::CoreWaitWatch coreWait(room / roomRate);
      Flooder flood(flooder, nodeAddress, phase.packets, phase.rate);
      // Under way: as much sent as the node's socket holds.
      ASSERT_TRUE(testing::spinUntil([&] { return flood.sent() >= room; }, seconds(60)));
      retried = 0;
      completed = newHandshakes(10);
      held = node->codec.handshakes.heldBy(sourceOf(flooder));
      const uint64_t sent = flood.stop();
      const double waited = coreWait.stop();
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
      const uint32_t drops = testing::socketFigures(fd).drops - drops0;
      std::printf(
          "%s: the node's thread takes %.1f us a datagram without the bounds; %d of 10 new "
          "handshakes (%d tried twice) through a link of %lld ms; %llu datagrams in %.2f s "
          "(%.0f/s) into room for %.0f, %u dropped by the kernel; node thread %.0f%% busy, waiting "
          "for a core at most %.2f s of any %.2f s\n",
          phase.name, 1e6 * phase.perDatagram, completed, retried,
          static_cast<long long>(phase.delay.count()), static_cast<unsigned long long>(sent),
          wall.count(), static_cast<double>(sent) / wall.count(), room, drops,
          100 * (threadCpuSeconds() - cpu0) / wall.count(), waited, room / roomRate);
      // The flood still queued is read before the next run or phase starts.
      ASSERT_TRUE(testing::spinUntil([&] { return testing::socketFigures(fd).queuedBytes == 0; },
                                     seconds(60)));
      if (run == 2 || !testing::starvedByTheMachine(drops, waited, room / roomRate)) break;
      std::printf("%s: the machine starved the node's thread: the flood again\n", phase.name);
    }
    EXPECT_GE(completed, 9) << phase.name;
    EXPECT_LE(held, DefaultChallengesPerAddress) << phase.name;
    EXPECT_GT(metricSample(discoveryAddressLimits(), phase.refusal), refusedBefore) << phase.name;
  }
  waitFor(honest->closeWait());
  waitFor(node->closeWait());
}

}  // namespace
}  // namespace ravo
