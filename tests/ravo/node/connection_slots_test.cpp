// Hosts that bring fresh keys, over real sockets on 127.0.0.N: each key
// connects from its host's address, completes Noise and agrees on yamux with
// our own stack, then reads and ignores everything (no stream the node opens,
// identify's or the metadata check's, is ever answered) and, once the node
// drops it, dials again under a new key. While they do, the incoming slots
// are never all taken, a node from another address is admitted to a free one
// rather than waiting for one of theirs, and the node's own dials succeed; and
// when more addresses attack than the incoming slots have room for, the
// node's own dials still find the share kept for them. And a peer that
// answers identify but never the negotiation of the stream the metadata check
// opens gives its slot back within the metadata limit.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "libp2p/multistream.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/upgrademngrs/muxedupgrade.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "libp2p/wire.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

// How long a dropped key waits before it dials again: short against the
// node's limits, long enough that refused keys do not spin the test's loop.
constexpr Duration RedialPause = milliseconds(20);

// The keys of the hostile hosts and what they keep open.
class FreshKeys {
 public:
  // Counts the handshakes the keys complete (Noise, and the muxer agreed on)
  // in `handshakes`.
  FreshKeys(MultiAddress target, std::atomic<int64_t>& handshakes)
      : handshakes_(handshakes), target_(initTAddress(target).value()) {}
  ~FreshKeys() { stop(); }

  // `count` keys dialling from `fromIp`, one after the other while dropped.
  void start(const std::string& fromIp, int count) {
    for (int i = 0; i < count; ++i)
      tasks_.add(key(initTAddress(fromIp, 0), fromIp + " key " + std::to_string(i)));
  }

  // Closes every connection the keys hold and ends them.
  void stop() {
    stopping_ = true;
    auto open = live_;
    for (const auto& conn : open) waitFor(conn->close());
    waitFor(tasks_.cancelAndWaitAll());
    live_.clear();
  }

 private:
  // One key after the other from `from`: each completes the handshake, reads
  // and ignores whatever comes until the node drops the connection.
  Future<void, Raises<>> key(TransportAddress from, std::string label) {
    auto rng = testRng(label);
    while (!stopping_) {
      auto once = connectOnce(from, PrivateKey::random(*rng), rng);
      co_await awaitFinished(once);
      if (once.cancelled() || stopping_) break;
      auto paused = sleepAsync(RedialPause);
      co_await awaitFinished(paused);
      if (paused.cancelled()) break;
    }
  }

  Future<void> connectOnce(TransportAddress from, PrivateKey fresh, HmacDrbgRef rng) {
    auto socket = co_await connect(target_, DefaultStreamBufferSize, nullptr, from);
    Rc<Connection> raw = DraventStream::init(socket, Direction::Out);
    live_.push_back(raw);
    auto upgrade = makeRc<Upgrade>(makeRc<MultistreamSelect>(),
                                   std::vector<Rc<Secure>>{Noise::make(rng, fresh)});
    auto held = holdUntilDropped(raw, upgrade);
    co_await awaitFinished(held);
    std::erase(live_, raw);
    co_await raw->close();
    if (held.cancelled()) throw CancelledError();
  }

  Future<void> holdUntilDropped(Rc<Connection> raw, Rc<Upgrade> upgrade) {
    auto secured = co_await upgrade->secure(raw, none());
    if (!co_await MultistreamSelect::select(secured, std::string("/yamux/1.0.0"))) co_return;
    ++handshakes_;
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await secured->readOnce(buf, sizeof buf);
      if (n <= 0) co_return;
    }
  }

  std::atomic<int64_t>& handshakes_;
  TransportAddress target_;
  bool stopping_ = false;
  std::vector<Rc<Connection>> live_;
  TaskSet tasks_;
};

// The hostile hosts on a thread and a loop of their own, as other hosts' would
// be: their side of the handshakes does not take the node's loop.
class HostileHosts {
 public:
  HostileHosts(MultiAddress target, std::vector<std::string> hosts, int keysPerHost)
      : thread_([this, target, hosts, keysPerHost] {
          FreshKeys keys(target, handshakes);
          for (const auto& host : hosts) keys.start(host, keysPerHost);
          while (!stopping_) waitFor(sleepAsync(milliseconds(10)));
          keys.stop();
        }) {}
  ~HostileHosts() { stop(); }

  // Ends the keys and their thread once they have closed what they hold.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int64_t> handshakes = 0;

 private:
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

double slotRefusals() {
  return sampleOf("libp2p_incoming_slots_refused", "libp2p_incoming_slots_refused_total");
}

class ConnectionSlotsTest : public NodeTest {
 protected:
  TestNode& startedNode(const std::string& label, const std::string& ip) {
    auto& t = makeNode(label, ip);
    EXPECT_TRUE(mountMetadata(*t.node, 1).isOk());
    waitFor(start(t.node));
    return t;
  }

  static Rc<RemotePeerInfo> infoOf(TestNode& t) {
    return RemotePeerInfo::init(peerId(*t.node), t->sw->peerInfo->listenAddrs);
  }

  // The node's incoming connections stored, per source address.
  static std::map<std::string, int64_t> incomingBySource(TestNode& t) {
    std::map<std::string, int64_t> out;
    for (const auto& [id, muxers] : t->sw->connManager->muxed)
      for (const auto& m : muxers)
        if (m->connection && m->connection->dir == Direction::In)
          ++out[sourceAddressOf(*m->connection)];
    return out;
  }
};

struct AttackShape {
  const char* name;
  std::vector<std::string> hosts;
  int keysPerHost;
  // Whether the hosts together may claim no more than the incoming share, so
  // that an honest peer finds a slot at once.
  bool roomForHonest;
};

TEST_F(ConnectionSlotsTest, FreshKeysFromFewAddressesLeaveSlotsToOthersAndToOwnDials) {
  const std::vector<std::string> seven = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                          "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  const AttackShape shapes[] = {
      {"50 keys from one address", {"127.0.0.2"}, 50, true},
      {"100 keys from one address", {"127.0.0.2"}, 100, true},
      {"50 keys from each of four addresses",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       50,
       true},
      // More than the incoming share together: the node's own dials still
      // find the share kept for them.
      {"10 keys from each of seven addresses", seven, 10, false},
  };
  int row = 0;
  for (const AttackShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string tag = std::to_string(row++);
    auto& victim = startedNode("victim " + tag, "127.0.0.1");
    auto& honest = startedNode("honest " + tag, "127.0.0.9");
    std::vector<TestNode*> dialled;
    for (int i = 0; i < 3; ++i)
      dialled.push_back(
          &startedNode("dialled " + tag + "." + std::to_string(i), "127.0.0.1" + std::to_string(i)));

    const double refusedBefore = slotRefusals();
    HostileHosts hostile(victim->sw->peerInfo->listenAddrs[0], shape.hosts, shape.keysPerHost);
    // Sampled while the attack runs, on the loop's own clock. The free
    // incoming slots count those that connections still in their handshake
    // hold.
    int64_t mostHeld = 0, mostFromOne = 0;
    int64_t leastFree = victim->sw->connManager->slotsAvailable(Direction::In);
    auto sample = [&] {
      int64_t held = 0;
      for (const auto& [source, n] : incomingBySource(victim)) {
        held += n;
        mostFromOne = std::max(mostFromOne, n);
      }
      mostHeld = std::max(mostHeld, held);
      leastFree = std::min(leastFree, victim->sw->connManager->slotsAvailable(Direction::In));
    };
    const Moment settled = fromNow(seconds(3));
    while (now() < settled) {
      sample();
      waitFor(sleepAsync(milliseconds(50)));
    }

    // (a) An honest peer from another address. With the room the hosts
    // leave, a slot is free whenever it asks, so it never waits for one of
    // theirs to be given back; how long its handshake takes is the busy
    // node's, which depends on the machine, so the wait is only a safety net.
    // Without room it is not waited for.
    const PeerId honestId = peerId(*honest.node);
    const Duration patience = shape.roomForHonest ? seconds(20) : seconds(1);
    const Moment dialledAt = now();
    auto honestDial = honest->sw->connect(peerId(*victim.node), victim->sw->peerInfo->listenAddrs,
                                          false);
    auto admitted = [&] { return victim->sw->connManager->contains(honestId); };
    const bool wasAdmitted = eventually(
        [&] {
          sample();
          return admitted();
        },
        patience);
    const Duration admission = now() - dialledAt;
    if (shape.roomForHonest) {
      EXPECT_TRUE(wasAdmitted);
      EXPECT_GT(leastFree, 0) << "the hosts held every incoming slot at some point";
    }
    sample();

    // (b) The node's own dials.
    int ownDials = 0;
    for (auto* d : dialled) {
      auto done = wait(victim->peerManager->connectPeer(infoOf(*d)), seconds(10));
      pollFor(baseOf(done));
      ownDials += done.completed() && done.value();
    }
    EXPECT_EQ(ownDials, 3);
    sample();
    EXPECT_LE(mostFromOne, MaxIncomingPerAddress);
    EXPECT_GT(slotRefusals(), refusedBefore);
    // The figures of the attack, for whoever reads the run.
    std::cout << "[ " << shape.name << " ] incoming slots held at most " << mostHeld
              << ", by one address at most " << mostFromOne << ", at least " << leastFree
              << " free; honest peer admitted "
              << (wasAdmitted ? "after " + toString(admission)
                              : "not within " + toString(patience))
              << "; own dials " << ownDials << " of 3; handshakes " << hostile.handshakes
              << "; refusals " << slotRefusals() - refusedBefore << "\n";

    hostile.stop();
    if (!honestDial.finished()) waitFor(cancelAndWait(honestDial));
    for (auto* t : {&victim, &honest}) waitFor(stop(t->node));
    for (auto* d : dialled) waitFor(stop(d->node));
  }
}

// The streams a peer that answers only identify holds unanswered.
struct HeldStreams : RcObject {
  int64_t held = 0;
  int64_t identified = 0;
};

// One stream the node opens to the hostile peer: identify is answered as the
// peer's switch would; any other stream is taken, its negotiation read and
// never answered, until the node gives up on it.
Future<void> answerOnlyIdentify(Rc<MultistreamSelect> ms, Rc<Connection> stream,
                                Rc<HeldStreams> seen) {
  // The dialling side sends the header and its proposal before it reads.
  Bytes header = co_await stream->readLp(MsMaxMessageSize);
  Bytes proposal = co_await stream->readLp(MsMaxMessageSize);
  const std::string identify = std::string(IdentifyCodec) + "\n";
  if (std::string(proposal.begin(), proposal.end()) == identify) {
    co_await stream->writeLp(header);
    co_await stream->writeLp(proposal);
    stream->protocol = std::string(IdentifyCodec);
    for (const auto& h : ms->handlers)
      if (std::find(h->protos.begin(), h->protos.end(), IdentifyCodec) != h->protos.end()) {
        co_await h->protocol->handlerImpl(stream, std::string(IdentifyCodec));
        ++seen->identified;
      }
    co_return;
  }
  ++seen->held;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await stream->readOnce(buf, sizeof buf);
    if (n <= 0) co_return;
  }
}

Future<void, Raises<>> holdAllButIdentify(Rc<MultistreamSelect> ms, Rc<Connection> stream,
                                          Rc<HeldStreams> seen) {
  auto served = answerOnlyIdentify(std::move(ms), stream, std::move(seen));
  co_await awaitFinished(served);
  co_await stream->close();
}

TEST_F(ConnectionSlotsTest, APeerThatNeverAnswersTheMetadataStreamsNegotiationGivesItsSlotBack) {
  auto& victim = makeNode("victim", "127.0.0.1");
  // The metadata limit, short for the test; the service takes it when mounted.
  victim->lightRequestTimeout = milliseconds(800);
  ASSERT_TRUE(mountMetadata(*victim.node, 1).isOk());
  waitFor(start(victim.node));

  // The hostile peer: our own stack on another address, whose muxers serve
  // identify and leave every other stream the node opens unanswered.
  auto& hostile = makeNode("hostile", "127.0.0.2");
  auto seen = makeRc<HeldStreams>();
  for (const auto& transport : hostile->sw->transports) {
    auto* upgrade = dynamic_cast<MuxedUpgrade*>(transport->upgrader.get());
    ASSERT_NE(upgrade, nullptr);
    upgrade->streamHandler = [ms = hostile->sw->ms, seen](Rc<Connection> stream) {
      return holdAllButIdentify(ms, std::move(stream), seen);
    };
  }
  waitFor(hostile->sw->start());

  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const int64_t freeBefore = victim->sw->connManager->slotsAvailable(Direction::In);
  const PeerId hostileId = peerId(*hostile.node);
  const Moment joinedAt = now();
  waitFor(hostile->sw->connect(peerId(*victim.node), victim->sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(victim->sw->connManager->contains(hostileId));
  EXPECT_EQ(victim->sw->connManager->slotsAvailable(Direction::In), freeBefore - 1);
  // The check's stream reached the peer and is held; identify was answered.
  auto identified = [&] { return !victim->sw->peerStore->book<ProtoBook>()[hostileId].empty(); };
  EXPECT_TRUE(eventually([&] { return seen->held == 1 && seen->identified == 1 && identified(); }))
      << seen->held << " held, " << seen->identified << " identified";

  // Dropped at the metadata limit, the slot given back.
  const bool dropped = eventually(
      [&] {
        return !victim->sw->connManager->contains(hostileId) &&
               victim->sw->connManager->slotsAvailable(Direction::In) == freeBefore;
      },
      seconds(5));
  const Duration held = now() - joinedAt;
  std::cout << "[ identify answered, metadata stream held ] slot "
            << (dropped ? "given back after " + toString(held) : std::string("still held after 5 s"))
            << "\n";
  ASSERT_TRUE(dropped);
  EXPECT_GE(held, victim->lightRequestTimeout);
  auto reasons = logRecords(capture, "disconnecting from peer");
  ASSERT_THAT(reasons, ::testing::SizeIs(1));
  EXPECT_THAT(reasons[0], ::testing::HasSubstr(R"("reason":"dial failed: Timeout exceeded!")"));
  EXPECT_TRUE(eventually([&] { return !hostile->sw->isConnected(peerId(*victim.node)); }));
}

}  // namespace
}  // namespace ravo::testing
