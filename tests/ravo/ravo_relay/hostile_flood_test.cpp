// One host floods a relay of ours over TCP, Noise and yamux from 127.0.0.2
// with messages it builds by hand, while an honest host on 127.0.0.3 pings the
// relay or follows its topic:
// - messages of a topic the relay does not follow, then of the one it follows:
//   the first cost no seen-cache entry, the second stay within the seen
//   cache's and the message cache's bounds, and the pings are answered;
// - messages whose validation does not end: the ones that find validation full
//   are dropped unseen;
// - messages whose delivery to the node's handler does not end: the host is
//   read no further, and once deliveries go on every message it sent is
//   delivered;
// - a subscriber that stops reading what the relay sends it: it is cut off
//   by the bytes its queue holds, and an honest subscriber gets everything;
// - one IWANT for many large messages offered to the host: the answer the
//   relay builds stays within its bound in bytes, and the host is not cut off
//   for it.
//
// RAVO_FLOOD_MESSAGES (default 30,000, six times the seen cache the test
// gives the relay) sets how many messages each flood of the first test sends;
// set, the relay keeps its own bounds and the test checks the process's
// resident memory, for a measurement by hand (past 524,288, the relay's own
// seen cache's bound).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>

#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {
namespace {

const std::string Followed = "/ravo/2/rs/42/0";
const std::string NotFollowed = "/ravo/2/rs/43/0";
// Messages of 8 bytes of payload in each frame the flooding host writes.
constexpr int PerFrame = 2000;

// The scale knob, and whether it was set.
int64_t floodMessages() {
  const char* knob = std::getenv("RAVO_FLOOD_MESSAGES");
  return knob == nullptr ? 30000 : std::atoll(knob);
}
bool fullSize() {
  return std::getenv("RAVO_FLOOD_MESSAGES") != nullptr;
}

int64_t residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) / 1024;
  return 0;
}

// A message whose payload is the 8 bytes of `seq`: each one new. With
// `keyBytes`, its bytes are in a key no signature vouches for, which a relay
// that checks no signature keeps as it came.
Message floodMessage(int64_t seq, const std::string& topic, size_t keyBytes = 0) {
  RavoMessage m;
  m.payload.resize(8);
  for (int i = 0; i < 8; ++i) m.payload[i] = static_cast<uint8_t>(seq >> (8 * i));
  m.contentTopic = "/flood/1/x/proto";
  m.timestamp = 1;
  Message msg = pubsubMessage(m, topic);
  msg.key.assign(keyBytes, 0x4b);
  return msg;
}

struct Flood {
  int64_t next = 0;  // the next sequence number
  int64_t sent = 0;  // messages whose frame the stream took
  bool stop = false;
  size_t keyBytes = 0;     // of each message
  int perFrame = PerFrame;
  int64_t most = std::numeric_limits<int64_t>::max();  // messages in all
};

// Writes frames of new messages on `conn` until `f->most` were sent, `f->stop`
// is set or a write fails. A flood is sized by what it sends, never by how
// long it lasts: a slower build or a busier machine sends as much.
Future<void> flood(Rc<Connection> conn, std::string topic, Flood* f) {
  while (!f->stop && f->sent < f->most) {
    const auto frame = static_cast<int>(std::min<int64_t>(f->perFrame, f->most - f->sent));
    RPCMsg rpc;
    rpc.messages.reserve(frame);
    for (int i = 0; i < frame; ++i)
      rpc.messages.push_back(floodMessage(f->next++, topic, f->keyBytes));
    auto written = conn->writeLp(encodeRpcMsg(rpc, false));
    co_await awaitFinished(written);
    if (!written.completed()) co_return;
    f->sent += frame;
  }
}

// Floods `conn` with `f->most` messages and waits until they are out: whether
// they all are. The deadline only ends a flood the relay stopped taking.
bool floodWhole(const Rc<Connection>& conn, const std::string& topic, Flood* f) {
  auto flooding = flood(conn, topic, f);
  if (!eventually([&] { return flooding.finished(); }, seconds(180))) {
    // The write under way fails when the host's switch stops.
    f->stop = true;
    return false;
  }
  return f->sent == f->most;
}

// The honest pings while `running` held: the longest one, the most flood
// messages the relay took in during one (`taken` counts them), and the pings
// that failed. Counted in messages, the wait is the same on a fast machine and
// a slow or busy one.
struct Pings {
  Duration longest = ZeroDuration;
  int64_t mostTaken = 0;
  int answered = 0;
  int failed = 0;
};

Future<void> pingWhile(Rc<Switch> sw, PeerId target, const bool* running,
                       std::function<int64_t()> taken, Pings* p) {
  auto client = Ping::create({}, testRng("honest ping"));
  while (*running) {
    const Moment started = now();
    const int64_t takenBefore = taken();
    auto stream = sw->dial(target, std::string(PingCodec));
    co_await awaitFinished(stream);
    bool ok = stream.completed();
    if (ok) {
      auto rtt = client->ping(stream.value());
      co_await awaitFinished(rtt);
      ok = rtt.completed();
      co_await stream.value()->close();
    }
    if (ok) {
      ++p->answered;
      p->longest = std::max(p->longest, now() - started);
      p->mostTaken = std::max(p->mostTaken, taken() - takenBefore);
    } else {
      ++p->failed;
    }
    co_await sleepAsync(milliseconds(100));
  }
}

// A host of its own 127.0.0.N, speaking the relay's protocol by hand.
struct Host {
  Rc<Switch> sw;
  // Streams the relay opened to the host, held open and never read.
  std::vector<std::pair<Rc<Connection>, Future<void>>> held;

  Host(const std::string& label, const std::string& ip, bool holdsRelayStreams = false) {
    SwitchOptions o;
    o.label = label;
    o.tcp = true;
    o.host = ip;
    sw = testSwitch(o);
    if (holdsRelayStreams) {
      auto proto = makeRc<LPProtocol>();
      proto->codecs = {std::string(RavoRelayCodec)};
      proto->setHandler([this](Rc<Connection> conn, std::string) {
        auto f = Future<void>::init("held relay stream");
        held.emplace_back(conn, f);
        return f;
      });
      sw->mount(proto);
    }
    waitFor(sw->start());
  }
  ~Host() {
    for (auto& [conn, f] : held)
      if (!f.finished()) f.complete();
    waitFor(sw->stop());
  }

  Rc<Connection> relayStream(RelayNode& relay) {
    waitFor(sw->connect(relay.id(), relay.sw->peerInfo->listenAddrs, false));
    return waitFor(sw->dial(relay.id(), std::string(RavoRelayCodec)));
  }
};

class HostileFloodTest : public RelayTest {
 protected:
  std::unique_ptr<RelayNode> startedRelay(const std::string& label) {
    auto node = std::make_unique<RelayNode>(label, true);
    waitFor(node->sw->start());
    waitFor(node->relay->startRelay());
    return node;
  }
};

TEST_F(HostileFloodTest, AFloodElsewhereAndThenOnTheFollowedTopicStaysWithinTheCaches) {
  auto relay = startedRelay("flooded relay");
  // Counted, not kept: the test's own memory stays out of the measure.
  size_t delivered = 0;
  relay->relay->subscribe(Followed, [&](PubsubTopic, RavoMessage) {
    ++delivered;
    return Future<void>::completedVoid();
  });
  MessagePathLimits limits;
  if (!fullSize()) {
    limits.seenEntries = 5000;
    limits.cacheEntries = 1250;
    limits.cacheBytes = 256 << 10;
  }
  relay->relay->setMessagePathLimits(limits);
  Host hostile("flooding host", "127.0.0.2");
  Host honest("pinging host", "127.0.0.3");
  waitFor(honest.sw->connect(relay->id(), relay->sw->peerInfo->listenAddrs, false));
  auto stream = hostile.relayStream(*relay);
  auto& dropped = messagePathMetrics().unsubscribedDropped;
  const double droppedBefore = counterTotal(dropped);
  const int64_t rssStart = residentMiB();

  bool running = true;
  Pings pings;
  auto taken = [&] {
    return static_cast<int64_t>(counterTotal(dropped) - droppedBefore) +
           static_cast<int64_t>(delivered);
  };
  auto pinging = pingWhile(honest.sw, relay->id(), &running, taken, &pings);
  Flood elsewhere;
  elsewhere.most = floodMessages();
  const Moment elsewhereStarted = now();
  ASSERT_TRUE(floodWhole(stream, NotFollowed, &elsewhere));
  ASSERT_TRUE(eventually([&] { return counterTotal(dropped) - droppedBefore >= elsewhere.sent; },
                         seconds(60)));
  const Duration elsewhereTook = now() - elsewhereStarted;
  const int64_t rssElsewhere = residentMiB();
  // Nothing of a topic not followed is remembered.
  EXPECT_EQ(relay->relay->seen.size(), 0u);
  EXPECT_EQ(relay->relay->mcache.size(), 0u);

  // New payloads: the id is the data's alone, whatever the topic.
  Flood followed{elsewhere.next};
  followed.most = floodMessages();
  const Moment followedStarted = now();
  ASSERT_TRUE(floodWhole(stream, Followed, &followed));
  // Every message is new and valid, and nothing holds its delivery back.
  ASSERT_TRUE(eventually(
      [&] { return delivered >= static_cast<size_t>(followed.sent); }, seconds(60)));
  const Duration followedTook = now() - followedStarted;
  running = false;
  waitFor(pinging);
  const int64_t rssFollowed = residentMiB();
  std::cout << "[ figures  ] floods of " << elsewhere.sent << " messages elsewhere in "
            << milliseconds(elsewhereTook) << " ms and " << followed.sent
            << " on the followed topic in " << milliseconds(followedTook) << " ms; "
            << pings.answered << " honest pings, the longest in " << milliseconds(pings.longest)
            << " ms, at most " << pings.mostTaken << " flood messages taken in during one\n";
  if (fullSize())
    std::cout << "floods of " << floodMessages() << " messages: " << elsewhere.sent
              << " messages elsewhere, " << followed.sent << " on the followed topic, "
              << delivered << " delivered, " << relay->relay->seen.size()
              << " ids seen; RSS " << rssStart << " MiB at the start, " << rssElsewhere
              << " after the first, " << rssFollowed << " after the second\n";
  EXPECT_LE(relay->relay->seen.size(), static_cast<size_t>(limits.seenEntries));
  EXPECT_LE(relay->relay->seen.spareNodes(), TimedCache<SaltedId>::MaxSpareNodes);
  EXPECT_LE(relay->relay->mcache.size(), static_cast<size_t>(limits.cacheEntries));
  EXPECT_LE(relay->relay->mcache.bytes(), limits.cacheBytes);
  EXPECT_EQ(relay->relay->validatingRoom().total().entries, 0);
  EXPECT_EQ(relay->relay->deliveringRoom().total().entries, 0);
  EXPECT_GT(pings.answered, 0);
  EXPECT_EQ(pings.failed, 0);
  // The relay serves the honest host beside the flood: a ping waits behind a
  // few frames the relay has already taken in, never behind a backlog that
  // grows with the flood.
  EXPECT_LT(pings.mostTaken, floodMessages() / 2);
  if (fullSize()) {
    EXPECT_LT(rssFollowed - rssStart, 200);
  }
  waitFor(stream->close());
  finish(*relay);
}

TEST_F(HostileFloodTest, MessagesThatFindValidationFullAreDroppedUnseen) {
  // Each message is counted with every field it keeps: one whose bytes are
  // in its key fills the address's share in bytes as its payload would.
  struct Row {
    const char* name;
    size_t keyBytes;
    int perFrame;
    RoomLimits limits;
    int64_t messages;  // the flood sends, more than three frames past the share
  } rows[] = {
      {"small messages: the share in messages", 0, PerFrame, {4000, 1 << 30, 3000, 1 << 30},
       12000},
      // The relay's own bounds, 20 KiB in each message's key.
      {"bytes in the key: the share in bytes", 20 * 1024, 40, MessagePathLimits{}.validating,
       5000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto relay = startedRelay("validating relay");
    relay->subscribe(Followed);
    MessagePathLimits limits;
    limits.validating = row.limits;
    relay->relay->setMessagePathLimits(limits);
    PendingRavoValidations validations;
    relay->relay->addValidator(validations.handler, "pending");
    Host hostile("validation flooding host", "127.0.0.2");
    auto stream = hostile.relayStream(*relay);
    auto& full = messagePathMetrics().validationFullDropped;
    const double fullBefore = boundsTotal(full);
    // The messages are alike in size: what one is counted as, and what it
    // keeps.
    const Message sample = floodMessage(0, Followed, row.keyBytes);
    const MessageId sampleId = relay->relay->msgIdProvider(sample).value();
    const int64_t counted = heldBytes(sampleId, sample, PendingMessageOverhead);
    const int64_t kept = heldBytes(sampleId, sample, 0);
    const int64_t share =
        std::min(row.limits.entriesPerAddress, row.limits.bytesPerAddress / counted);

    ASSERT_GT(row.messages, share + 3 * row.perFrame);
    Flood f;
    f.keyBytes = row.keyBytes;
    f.perFrame = row.perFrame;
    f.most = row.messages;
    // The relay goes on reading what finds validation full, so that the
    // whole flood gets out.
    ASSERT_TRUE(floodWhole(stream, Followed, &f)) << f.sent << " of " << f.most << " sent";
    ASSERT_TRUE(eventually(
        [&] {
          return validations.calls + boundsTotal(full) - fullBefore >= static_cast<double>(f.sent);
        },
        seconds(60)));
    const auto held = static_cast<int64_t>(relay->relay->validationSeen.size());
    std::cout << "[ figures  ] " << row.name << ": validation holds " << held
              << " messages of one address (share " << row.limits.entriesPerAddress << "), "
              << held * kept / 1024 << " KiB of their fields (share "
              << row.limits.bytesPerAddress / 1024 << " KiB)\n";
    // The address's share: the rest was dropped, and is not seen.
    EXPECT_EQ(held, share);
    EXPECT_LE(held * kept, row.limits.bytesPerAddress);
    EXPECT_EQ(relay->relay->seen.size(), static_cast<size_t>(share));
    EXPECT_EQ(relay->relay->validatingRoom().total().bytes, share * counted);
    EXPECT_EQ(boundsTotal(full) - fullBefore, static_cast<double>(f.sent - share));
    validations.answer(ValidationResult::Accept);
    ASSERT_TRUE(eventually([&] { return relay->received.size() == static_cast<size_t>(share); }));
    EXPECT_EQ(relay->relay->validatingRoom().total().entries, 0);
    waitFor(stream->close());
    finish(*relay);
  }
}

TEST_F(HostileFloodTest, AHostWhoseDeliveriesDoNotEndIsReadNoFurtherAndLosesNothing) {
  auto relay = startedRelay("delivering relay");
  std::vector<Future<void>> pending;
  bool holding = true;
  int64_t delivered = 0;
  relay->relay->subscribe(Followed, [&](PubsubTopic, RavoMessage) {
    ++delivered;
    if (!holding) return Future<void>::completedVoid();
    auto f = Future<void>::init("held delivery");
    pending.push_back(f);
    return f;
  });
  MessagePathLimits limits;
  limits.delivering = {4000, 1 << 30, 2500, 1 << 30};
  relay->relay->setMessagePathLimits(limits);
  Host hostile("slow delivery host", "127.0.0.2");
  auto stream = hostile.relayStream(*relay);
  auto& waits = messagePathMetrics().deliveryFullWaits;
  const double waitsBefore = boundsTotal(waits);
  const double fullBefore = boundsTotal(messagePathMetrics().validationFullDropped);

  auto* channel = dynamic_cast<YamuxChannel*>(stream.get());
  ASSERT_NE(channel, nullptr);
  // The host writes until the relay stops reading it.
  Flood f;
  auto flooding = flood(stream, Followed, &f);
  ASSERT_TRUE(eventually([&] { return boundsTotal(waits) > waitsBefore; }));
  // The host is read no further: once the stream's window is full, what it
  // writes waits, and the relay makes no room for it.
  auto stalledOnWindow = [&] { return channel->sendWindow == 0 && !channel->sendQueue.empty(); };
  ASSERT_TRUE(eventually(stalledOnWindow, seconds(60)));
  const int64_t stalled = f.sent;
  waitFor(sleepAsync(milliseconds(300)));
  EXPECT_TRUE(stalledOnWindow());
  EXPECT_EQ(f.sent, stalled);
  EXPECT_EQ(relay->relay->deliveringRoom().total().entries, 2500);
  EXPECT_LE(relay->relay->runningTasks(), 2500u + 16u);
  f.stop = true;
  holding = false;
  for (auto& p : pending) p.complete();
  pending.clear();
  waitFor(flooding);
  // Every message the host got out is delivered, none dropped.
  ASSERT_TRUE(eventually([&] { return delivered == f.sent; }, seconds(10)))
      << delivered << " of " << f.sent;
  EXPECT_EQ(boundsTotal(messagePathMetrics().validationFullDropped), fullBefore);
  waitFor(stream->close());
  finish(*relay);
}

// One host of four addresses (127.0.0.51 to .54) whose messages neither
// finish validation nor, in the second row, delivery, each address past its
// share, with the relay's own bounds: the host holds at most half of each
// room, and the messages of an honest fifth address are all taken in, none
// dropped or held back. With shares of a quarter of the whole, the four
// filled it and the fifth address's messages were dropped (validation) or
// read no further (delivery).
TEST_F(HostileFloodTest, FourAddressesOfOneHostHoldAtMostHalfOfValidationAndDelivery) {
  enum class Stage { validation, delivery };
  struct Row {
    const char* name;
    Stage stage;
  } rows[] = {{"validation", Stage::validation}, {"delivery", Stage::delivery}};
  const std::vector<std::string> hostIps = {"127.0.0.51", "127.0.0.52", "127.0.0.53", "127.0.0.54"};
  constexpr int Honest = 20;
  constexpr size_t KeyBytes = 20 * 1024;
  constexpr int PerHostFrame = 40;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto relay = startedRelay("shared relay");
    // Each held until the test lets go: validations through the validator,
    // deliveries through the handler; the honest host's are told apart by
    // their payload, the sequence numbers from `HonestFrom` on.
    constexpr int64_t HonestFrom = int64_t{1} << 40;
    PendingRavoValidations validations;
    int honestSeen = 0;
    std::vector<Future<void>> deliveries;
    auto isHonest = [&](const RavoMessage& m) {
      int64_t seq = 0;
      for (int i = 0; i < 8; ++i) seq |= static_cast<int64_t>(m.payload.at(i)) << (8 * i);
      return seq >= HonestFrom;
    };
    if (row.stage == Stage::validation) {
      relay->relay->subscribe(Followed, relay->handler);
      relay->relay->addValidator(
          [&](PubsubTopic topic, RavoMessage m) {
            if (isHonest(m)) ++honestSeen;
            return validations.handler(std::move(topic), std::move(m));
          },
          "pending");
    } else {
      relay->relay->subscribe(Followed, [&](PubsubTopic, RavoMessage m) {
        if (isHonest(m)) ++honestSeen;
        auto f = Future<void>::init("held delivery");
        deliveries.push_back(f);
        return f;
      });
    }
    const HeldRoom& room = row.stage == Stage::validation ? relay->relay->validatingRoom()
                                                          : relay->relay->deliveringRoom();
    const RoomLimits limits = room.limits();
    const Message sample = floodMessage(0, Followed, KeyBytes);
    const int64_t counted =
        heldBytes(relay->relay->msgIdProvider(sample).value(), sample, PendingMessageOverhead);
    // Past a share of a quarter of the whole, so that the test shows the
    // fault where shares were that large.
    const int64_t perHost = (limits.bytes / 4) / counted + 40;

    // Each from its own address, as the room counts it.
    const MultiAddress target = relay->sw->peerInfo->listenAddrs.at(0);
    std::vector<Rc<HostilePeer>> hosts;
    std::vector<Rc<Connection>> streams;
    std::vector<std::unique_ptr<Flood>> floods;
    std::vector<Future<void>> flooding;
    for (size_t h = 0; h < hostIps.size(); ++h) {
      hosts.push_back(
          waitFor(HostilePeer::join(target, hostIps[h], "one host " + std::to_string(h))));
      streams.push_back(waitFor(hosts.back()->openStream()));
      auto f = std::make_unique<Flood>();
      f->next = static_cast<int64_t>(h) << 32;
      f->keyBytes = KeyBytes;
      f->perFrame = PerHostFrame;
      f->most = perHost;
      flooding.push_back(flood(streams.back(), Followed, f.get()));
      floods.push_back(std::move(f));
    }
    // Each address holds its share, or the whole is held: what the host's
    // messages leave of the room is settled.
    auto settled = [&] {
      for (const auto& ip : hostIps) {
        const auto held = room.of("/ip4/" + ip);
        if (held.bytes + counted <= limits.bytesPerAddress &&
            held.entries < limits.entriesPerAddress && room.total().bytes + counted <= limits.bytes)
          return false;
      }
      return true;
    };
    ASSERT_TRUE(eventually(settled, seconds(120)));
    const int64_t hostHeld = room.total().bytes;
    auto honest = waitFor(HostilePeer::join(target, "127.0.0.55", "honest fifth address"));
    auto honestStream = waitFor(honest->openStream());
    Flood fair;
    fair.next = HonestFrom;
    fair.keyBytes = KeyBytes;
    fair.perFrame = 1;
    fair.most = Honest;
    ASSERT_TRUE(floodWhole(honestStream, Followed, &fair));
    // Every honest message reaches the stage held; none is dropped unseen or
    // left unread.
    EXPECT_TRUE(eventually([&] { return honestSeen == Honest; }, seconds(30)))
        << honestSeen << " of " << Honest << " honest messages reached the " << row.name;
    std::cout << "[ figures  ] " << row.name << ": one host of four addresses holds "
              << hostHeld / 1024 << " KiB of the room's " << limits.bytes / 1024 << " KiB ("
              << limits.bytesPerAddress / 1024 << " KiB an address); " << honestSeen << " of "
              << Honest << " honest messages taken in\n";
    // Half, and for delivery the messages of a frame that had passed its wait
    // for room when its address's share filled: what was accepted is
    // delivered.
    EXPECT_LE(hostHeld,
              limits.bytes / 2 + static_cast<int64_t>(hostIps.size()) * PerHostFrame * counted);

    // Let go of everything held, including what the floods still bring.
    for (auto& f : floods) f->stop = true;
    ASSERT_TRUE(eventually(
        [&] {
          // By index: a completed delivery may let another in at once.
          for (size_t i = 0; i < deliveries.size(); ++i)
            if (!deliveries[i].finished()) deliveries[i].complete();
          validations.answer(ValidationResult::Accept);
          return room.total().entries == 0;
        },
        seconds(60)));
    for (auto& f : flooding) waitFor(withTimeout(f, seconds(30)));
    for (auto& s : streams) waitFor(s->close());
    waitFor(honestStream->close());
    for (auto& h : hosts) waitFor(h->leave());
    waitFor(honest->leave());
    finish(*relay);
  }
}

// The bytes of the frames waiting in the peer's queues.
int64_t queuedBytes(const PubSubPeer& peer) {
  const auto& q = *peer.rpcmessagequeue;
  int64_t n = 0;
  for (size_t i = 0; i < q.nonPriorityQueue->len(); ++i)
    n += static_cast<int64_t>((*q.nonPriorityQueue)[i].frame->payloadSize());
  for (const auto& held : q.heldPriority) n += static_cast<int64_t>(held.frame->payloadSize());
  return n;
}

TEST_F(HostileFloodTest, ASubscriberThatStopsReadingIsCutOffByTheBytesItsQueueHolds) {
  auto relay = startedRelay("publishing relay");
  relay->subscribe(Followed);
  Host hostile("unread host", "127.0.0.2", true);
  RelayNode honest("reading host", true, DefaultMaxMessageSize, "127.0.0.3");
  honest.subscribe(Followed);
  waitFor(honest.sw->start());
  waitFor(honest.relay->startRelay());
  waitFor(honest.sw->connect(relay->id(), relay->sw->peerInfo->listenAddrs, false));
  auto stream = hostile.relayStream(*relay);
  RPCMsg subscribing;
  subscribing.subscriptions = {SubOpts{true, Followed}};
  waitFor(stream->writeLp(encodeRpcMsg(subscribing, false)));
  const PeerId hostileId = hostile.sw->peerInfo->peerId;
  auto peerOf = [&](const PeerId& id) {
    Rc<PubSubPeer>* p = relay->relay->peers.find(id);
    return p == nullptr ? Rc<PubSubPeer>() : *p;
  };
  ASSERT_TRUE(eventually([&] {
    auto p = peerOf(hostileId);
    return p && relay->relay->gossipsub.hasPeer(Followed, *p) && !hostile.held.empty() &&
           relay->relay->getNumConnectedPeers(Followed).value() == 2;
  }));
  Rc<PubSubPeer> unread = peerOf(hostileId);
  const double cutBefore = counterTotal(disconnectsOverNonPriorityQueueLimit());

  // 200 messages of 100 KiB: far fewer frames than the queue's bound in
  // frames, twice and a half its bound in bytes.
  constexpr int Published = 200;
  int64_t mostQueued = 0;
  for (int i = 0; i < Published; ++i) {
    RavoMessage m = ravoMessage(std::string(100 * 1024, 'a' + i % 26) + std::to_string(i));
    auto sent = waitFor(relay->relay->publish(Followed, m));
    EXPECT_TRUE(sent.isOk()) << i << " " << (sent.isOk() ? "" : enumName(sent.error()));
    mostQueued = std::max(mostQueued, queuedBytes(*unread));
    // The honest subscriber reads as it goes.
    ASSERT_TRUE(eventually([&] { return honest.received.size() == static_cast<size_t>(i + 1); }));
  }
  // The bound, and the one frame that found the queue below it.
  EXPECT_LE(mostQueued, MaxQueuedBytes + 101 * 1024);
  EXPECT_EQ(counterTotal(disconnectsOverNonPriorityQueueLimit()) - cutBefore, 1);
  EXPECT_TRUE(unread->disconnected);
  EXPECT_EQ(honest.received.size(), static_cast<size_t>(Published));
  waitFor(stream->close());
  waitFor(honest.relay->stopRelay());
  waitFor(honest.sw->stop());
  finish(*relay);
}

TEST_F(HostileFloodTest, OneIWantForManyLargeOfferedMessagesIsAnsweredWithinItsBound) {
  auto relay = startedRelay("gossiping relay");
  relay->subscribe(Followed);
  Host hostile("asking host", "127.0.0.2", true);
  auto stream = hostile.relayStream(*relay);
  const PeerId hostileId = hostile.sw->peerInfo->peerId;
  ASSERT_TRUE(eventually([&] { return relay->relay->peers.contains(hostileId) && !hostile.held.empty(); }));
  Rc<PubSubPeer> asker = *relay->relay->peers.find(hostileId);
  // 300 cached messages of 100 KiB, 30 MiB, all offered to the host.
  constexpr int Cached = 300;
  ControlIWant iwant;
  for (int i = 0; i < Cached; ++i) {
    MessageId id = toBytes("large " + std::to_string(i));
    relay->relay->mcache.put(id, Message{{}, Bytes(100 * 1024, static_cast<uint8_t>(i)), {},
                                         Followed, {}, {}});
    asker->sentIHaves.front().insert(id);
    iwant.messageIDs.push_back(std::move(id));
  }
  ASSERT_EQ(relay->relay->mcache.size(), static_cast<size_t>(Cached));
  int64_t answerBytes = 0;
  size_t answered = 0;
  auto observer = makeRc<PubSubObserver>();
  observer->onSendView = [&](PubSubPeer& to, const RPCMsg& rpc) {
    if (to.peerId != hostileId || rpc.messages.empty()) return;
    answerBytes += byteSize(rpc.messages);
    answered += rpc.messages.size();
  };
  relay->relay->addObserver(observer);
  const double unansweredBefore = counterTotal(iwantUnanswered());
  const double cutBefore = counterTotal(disconnectsOverNonPriorityQueueLimit());

  RPCMsg asking;
  asking.control = ControlMessage{};
  asking.control->iwant = {iwant};
  waitFor(stream->writeLp(encodeRpcMsg(asking, false)));
  ASSERT_TRUE(eventually([&] { return answered > 0; }));
  waitFor(sleepAsync(milliseconds(100)));
  std::cout << "[ figures  ] one IWANT for " << Cached << " offered messages of 100 KiB: "
            << answered << " answered, " << answerBytes / 1024 << " KiB copied, against a bound of "
            << MaxIWantAnswerBytes / 1024 << " KiB\n";
  const int64_t oneMessage = byteSize(*relay->relay->mcache.get(iwant.messageIDs.front()));
  EXPECT_LE(answerBytes, MaxIWantAnswerBytes + oneMessage);
  EXPECT_GE(answerBytes, MaxIWantAnswerBytes);
  EXPECT_EQ(counterTotal(iwantUnanswered()) - unansweredBefore,
            static_cast<double>(Cached - static_cast<int>(answered)));
  // The answer fits the host's queue, and the ids left may be asked for again.
  EXPECT_FALSE(asker->disconnected);
  EXPECT_EQ(counterTotal(disconnectsOverNonPriorityQueueLimit()), cutBefore);
  EXPECT_TRUE(asker->canAskIWant(iwant.messageIDs.back()));
  waitFor(stream->close());
  finish(*relay);
}

}  // namespace
}  // namespace ravo::testing
