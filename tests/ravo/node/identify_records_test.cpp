// Hosts that bring fresh keys and answer identify with hand-built records,
// over real sockets from 127.0.0.2 to 127.0.0.5: each key connects to a node
// that runs the relay and its peer manager's loops, completes Noise and yamux
// with our own stack, answers the node's identify with a record of the largest
// size read, made of tiny listen addresses or of one-byte protocol ids, and
// leaves. Meanwhile an honest peer from 127.0.0.9, identified with a record
// of the usual size, pings the node; hostile keys and honest peer run on a
// thread and loop of their own, as other hosts would. Afterwards what the
// node's peer store holds of the keys is measured.
//
// RAVO_IDENTIFY_ATTACK_KEYS sets how many keys each record shape brings (by
// default 160; the full measurement is 2000).
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "libp2p/multistream.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "libp2p/varint.h"
#include "libp2p/wire.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

// What a hostile record is made of besides its key.
enum class RecordShape { TinyAddresses, Protocols };

Bytes varint(uint64_t v) {
  auto b = Leb128<uint64_t>::toBytes(v);
  return Bytes(b.data.begin(), b.data.begin() + b.len);
}

void appendField(Bytes& out, uint8_t key, ByteView value) {
  out.push_back(key);
  auto len = varint(value.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), value.begin(), value.end());
}

// The key of `key`, then entries of one field, as many as the largest answer
// identify reads holds: "/tcp/N" (3 bytes) or a one-byte protocol id.
Bytes hostileAnswer(const PublicKey& key, RecordShape shape) {
  Bytes out;
  appendField(out, 0x0a, ByteView(getBytes(key).value()));
  const size_t room = static_cast<size_t>(IdentifyMaxMessageSize) - out.size();
  // The entries are the same for every key: made once per shape.
  static const auto entries = [](RecordShape s, size_t room) {
    Bytes body;
    for (uint32_t i = 0;; ++i) {
      Bytes entry{static_cast<uint8_t>('a' + i % 26)};
      uint8_t field = 0x1a;
      if (s == RecordShape::TinyAddresses) {
        entry = Bytes{0x06, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};  // /tcp/i
        field = 0x12;
      }
      if (body.size() + 2 + entry.size() > room) return body;
      appendField(body, field, entry);
    }
  };
  static const Bytes addrs = entries(RecordShape::TinyAddresses, room);
  static const Bytes protos = entries(RecordShape::Protocols, room);
  const Bytes& body = shape == RecordShape::TinyAddresses ? addrs : protos;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// How many entries such an answer announces.
size_t entriesOf(RecordShape shape) {
  auto answer = hostileAnswer(getPublicKey(testKey("count")).value(), shape);
  const uint64_t field = shape == RecordShape::TinyAddresses ? 2 : 3;
  size_t n = 0;
  (void)forEachLengthField(initProtoBuffer(answer), [&](uint64_t f, ByteView) { n += f == field; });
  return n;
}

// One key's connection to the node from `from`: Noise and yamux with our own
// stack; the node's identify stream is answered with `answer`, every other
// stream it opens is refused. `identified` fires once the node has closed the
// identify stream, which it does after it has stored the answer.
struct Session : RcObject {
  Rc<Connection> raw;
  Rc<Muxer> muxer;
  Rc<AsyncEvent> identified = newAsyncEvent();

  static Future<Rc<Session>> open(TransportAddress target, TransportAddress from, PrivateKey key,
                                  HmacDrbgRef rng, Bytes answer) {
    auto s = makeRc<Session>();
    // No delayed small writes: a ping's time is the node's.
    EnumSet<SocketFlags> noDelay;
    noDelay.incl(SocketFlags::TcpNoDelay);
    auto socket = co_await connect(target, DefaultStreamBufferSize, nullptr, from, noDelay);
    s->raw = DraventStream::init(socket, Direction::Out);
    auto upgrade = makeRc<Upgrade>(makeRc<MultistreamSelect>(),
                                   std::vector<Rc<Secure>>{Noise::make(rng, key)});
    auto secured = co_await upgrade->secure(s->raw, none());
    if (!co_await MultistreamSelect::select(secured, std::string("/yamux/1.0.0")))
      throw LPStreamError("yamux refused");
    s->muxer = makeRc<Yamux>(secured, 1000, YamuxDefaultWindow, 1 << 20, minutes(5), minutes(5));
    s->muxer->streamHandler =
        [answer, done = s->identified](Rc<Connection> stream) -> Future<void, Raises<>> {
      auto served = serve(stream, answer, done);
      co_await awaitFinished(served);
      co_await stream->close();
    };
    s->muxer->handler = s->muxer->handle();
    co_return s;
  }

  Future<void, Raises<>> close() {
    Rc<Session> self(this);
    if (muxer) {
      co_await muxer->close();
      co_await awaitFinished(muxer->handler);
    }
    co_await raw->close();
  }

 private:
  static Future<void> serve(Rc<Connection> stream, Bytes answer, Rc<AsyncEvent> done) {
    Bytes header = co_await stream->readLp(MsMaxMessageSize);
    Bytes proposal = co_await stream->readLp(MsMaxMessageSize);
    if (std::string(proposal.begin(), proposal.end()) != std::string(IdentifyCodec) + "\n")
      co_return;
    co_await stream->writeLp(header);
    co_await stream->writeLp(proposal);
    co_await stream->writeLp(answer);
    co_await stream->closeWithEOF();
    done->fire();
  }
};

// The honest peer: one connection, identified with the answer our own stack
// gives for `info`, then a ping every 20 ms on a stream of its own.
struct HonestPeer {
  Rc<PeerInfo> info;
  std::atomic<int> pings = 0, failures = 0;
  std::atomic<int64_t> slowestNs = 0;
  std::atomic<bool> identified = false;
};

// The hostile hosts on a thread and a loop of their own, and the honest peer
// on another. Each of `lanes` lanes per host runs one key after the other
// until `total` keys have been identified: the key connects, waits until the
// node has stored its record, and leaves.
class Hosts {
 public:
  Hosts(MultiAddress target, std::vector<std::string> hosts, int lanes, int total,
        RecordShape shape, HonestPeer& honest)
      : target_(initTAddress(target).value()), total_(total), shape_(shape), honest_(honest) {
    pinger_ = std::thread([this] {
      auto pinging = pingAll();
      while (!keysDone_) waitFor(sleepAsync(milliseconds(10)));
      // The last pings run after the last key has left.
      waitFor(sleepAsync(milliseconds(200)));
      stopping_ = true;
      waitFor(cancelAndWait(pinging));
    });
    thread_ = std::thread([this, hosts, lanes] {
      while (!honest_.identified) waitFor(sleepAsync(milliseconds(5)));
      TaskSet tasks;
      for (const auto& host : hosts)
        for (int lane = 0; lane < lanes; ++lane)
          tasks.add(keys(host, host + " lane " + std::to_string(lane)));
      while (tasks.running() > 0) waitFor(sleepAsync(milliseconds(10)));
      keysDone_ = true;
    });
  }
  ~Hosts() { stop(); }

  // Waits for the keys and the honest peer to end.
  void stop() {
    if (thread_.joinable()) thread_.join();
    if (pinger_.joinable()) pinger_.join();
    finished = true;
  }
  bool done() const { return keysDone_ && stopping_; }

  std::atomic<int> identified = 0;
  std::atomic<bool> finished = false;

 private:
  Future<void, Raises<>> keys(std::string host, std::string label) {
    auto rng = testRng(label);
    const TransportAddress from = initTAddress(host, 0);
    while (next_++ < total_) {
      auto once = oneKey(from, PrivateKey::random(*rng), rng);
      co_await awaitFinished(once);
      if (once.cancelled()) break;
    }
  }

  Future<void> oneKey(TransportAddress from, PrivateKey key, HmacDrbgRef rng) {
    Bytes answer = hostileAnswer(getPublicKey(key).value(), shape_);
    auto opened = Session::open(target_, from, key, rng, std::move(answer));
    co_await awaitFinished(opened);
    if (opened.cancelled()) throw CancelledError();
    if (opened.failed()) co_return;
    auto session = opened.value();
    auto stored = wait(session->identified->wait(), seconds(20));
    co_await awaitFinished(stored);
    if (stored.completed()) ++identified;
    co_await session->close();
    if (stored.cancelled()) throw CancelledError();
  }

  Future<void, Raises<>> pingAll() {
    auto rng = testRng("honest pings");
    auto answer = encodeMsg(*honest_.info, none(), false).buffer;
    auto opened =
        Session::open(target_, initTAddress("127.0.0.9", 0), honest_.info->privateKey, rng, answer);
    co_await awaitFinished(opened);
    if (!opened.completed()) {
      ++honest_.failures;
      honest_.identified = true;  // the keys start anyway
      co_return;
    }
    auto session = opened.value();
    auto stored = wait(session->identified->wait(), seconds(10));
    co_await awaitFinished(stored);
    honest_.identified = true;
    auto ping = Ping::create({}, rng);
    while (!stopping_) {
      const Moment sent = now();
      // A safety net: how long each ping took is checked against the node's
      // turns.
      auto once = wait(pingOnce(session->muxer, ping), seconds(30));
      co_await awaitFinished(once);
      if (once.cancelled() && stopping_) break;
      ++honest_.pings;
      if (!once.completed()) {
        ++honest_.failures;
      } else {
        const int64_t took = nanoseconds(now() - sent);
        honest_.slowestNs = std::max<int64_t>(honest_.slowestNs, took);
      }
      auto paused = sleepAsync(milliseconds(20));
      co_await awaitFinished(paused);
      if (paused.cancelled()) break;
    }
    co_await session->close();
  }

  static Future<void> pingOnce(Rc<Muxer> muxer, Rc<Ping> ping) {
    Rc<Connection> stream = co_await muxer->newStream();
    auto run = [](Rc<Connection> stream, Rc<Ping> ping) -> Future<void> {
      if (!co_await MultistreamSelect::select(stream, std::string(PingCodec)))
        throw LPStreamError("ping refused");
      co_await ping->ping(stream);
    }(stream, ping);
    co_await awaitFinished(run);
    co_await stream->close();
    if (run.cancelled()) throw CancelledError();
    if (run.failed()) std::rethrow_exception(run.error());
  }

  TransportAddress target_;
  const int total_;
  const RecordShape shape_;
  HonestPeer& honest_;
  std::atomic<int> next_ = 0;
  std::atomic<bool> keysDone_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::thread pinger_;
};

// The process's resident memory.
int64_t rssBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// What the store's address and protocol books hold.
struct Held {
  size_t addrs = 0, addrBytes = 0, protos = 0, protoBytes = 0;
  size_t mostAddrs = 0, mostAddrBytes = 0, mostProtos = 0, mostProtoBytes = 0;
};

Held heldBy(PeerStore& store) {
  Held h;
  for (const auto& [_, list] : store.book<AddressBook>().book) {
    size_t bytes = 0;
    for (const auto& a : list) bytes += a.data.buffer.size();
    h.addrs += list.size();
    h.addrBytes += bytes;
    h.mostAddrs = std::max(h.mostAddrs, list.size());
    h.mostAddrBytes = std::max(h.mostAddrBytes, bytes);
  }
  for (const auto& [_, list] : store.book<ProtoBook>().book) {
    size_t bytes = 0;
    for (const auto& p : list) bytes += p.size();
    h.protos += list.size();
    h.protoBytes += bytes;
    h.mostProtos = std::max(h.mostProtos, list.size());
    h.mostProtoBytes = std::max(h.mostProtoBytes, bytes);
  }
  return h;
}

// The peers some registered book holds, counted by walking the books.
size_t peersInSomeBook(PeerStore& store) {
  std::unordered_set<PeerId> ids;
  auto add = [&](const auto& b) {
    for (const auto& [id, _] : b.book) ids.insert(id);
  };
  add(store.book<AddressBook>());
  add(store.book<ProtoBook>());
  add(store.book<KeyBook>());
  add(store.book<AgentBook>());
  add(store.book<ProtoVersionBook>());
  add(store.book<LastSeenBook>());
  add(store.book<SPRBook>());
  add(store.book<ENRBook>());
  add(store.book<ConnectionBook>());
  add(store.book<DisconnectBook>());
  add(store.book<SourceBook>());
  add(store.book<DirectionBook>());
  add(store.book<LastFailedConnBook>());
  add(store.book<NumberFailedConnBook>());
  return ids.size();
}

// Enough keys that each address brings more than its share of what the store
// remembers.
int attackKeys() {
  const char* knob = std::getenv("RAVO_IDENTIFY_ATTACK_KEYS");
  return knob ? std::max(1, std::atoi(knob)) : 160;
}

// The most peers the store holds of one source address (by the address each
// was last seen at).
int64_t mostOfOneAddress(PeerStore& store) {
  std::map<std::string, int64_t> bySource;
  for (const auto& [id, seen] : store.book<LastSeenBook>().book)
    if (auto source = sourceAddressOf(seen); source != NoIpSource) ++bySource[source];
  int64_t most = 0;
  for (const auto& [_, n] : bySource) most = std::max(most, n);
  return most;
}

double droppedOf(const char* field) {
  return seriesValue("libp2p_identify_dropped", {field});
}

class IdentifyRecordsTest : public NodeTest, public ::testing::WithParamInterface<RecordShape> {};

TEST_P(IdentifyRecordsTest, FreshKeysWithHugeRecordsLeaveBoundedBooksAndHonestPingsAnswered) {
  const RecordShape shape = GetParam();
  const bool addresses = shape == RecordShape::TinyAddresses;
  const int keys = attackKeys();
  const size_t entries = entriesOf(shape);
  const IdentifyListBound bound = addresses ? IdentifyAddrsKept : IdentifyProtocolsKept;

  auto& victim = makeNode("victim", "127.0.0.1");
  ASSERT_TRUE(waitFor(mountRelay(victim.node, {}, 1024)).isOk());
  waitFor(mountLibp2pPing(victim.node));
  waitFor(start(victim.node));
  // Its relay connectivity, pruning and report loops, as the node factory
  // starts them.
  victim->peerManager->start();
  PeerStore& store = *victim->sw->peerStore;

  HonestPeer honest;
  honest.info = PeerInfo::create(testKey("honest"),
                                 {MultiAddress::init("/ip4/127.0.0.9/tcp/4001").value(),
                                  MultiAddress::init("/ip4/127.0.0.9/tcp/4002/ws").value()},
                                 victim->sw->peerInfo->protocols, "", "honest/1.0");
  honest.info->addrs = honest.info->listenAddrs;

  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const double droppedBefore = droppedOf(addresses ? "address" : "protocol");
  const int64_t rssBefore = rssBytes();
  Duration longestTurn = ZeroDuration;
  {
    Hosts hosts(victim->sw->peerInfo->listenAddrs[0],
                {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 2, keys, shape, honest);
    // The node's loop, turning while the attack runs: its longest turn.
    Moment last = now();
    const Moment giveUp = fromNow(seconds(600));
    while (!hosts.done() && now() < giveUp) {
      waitFor(sleepAsync(milliseconds(5)));
      longestTurn = std::max(longestTurn, now() - last);
      last = now();
    }
    EXPECT_TRUE(hosts.done());
    hosts.stop();
    EXPECT_EQ(hosts.identified, keys);
  }
  // Every key and the honest peer have left, and the node has seen them go.
  EXPECT_TRUE(eventually([&] { return victim->sw->connManager->muxed.empty(); }));
  steps(20);
  const int64_t rssAfter = rssBytes();
  const Held held = heldBy(store);
  const double gauge = sampleOf("ravo_peer_store_size", "ravo_peer_store_size");
  const Duration slowest = nanos(honest.slowestNs);

  std::cout << "[ " << (addresses ? "tiny listen addresses" : "protocol ids only") << ", " << keys
            << " keys of " << entries << " entries ] identified; books hold " << held.addrs
            << " addresses (" << held.addrBytes << " bytes, at most " << held.mostAddrs
            << " of a peer) and " << held.protos << " protocols (" << held.protoBytes
            << " bytes, at most " << held.mostProtos << " of a peer) for " << store.peerCount()
            << " peers (at most " << mostOfOneAddress(store)
            << " of one address); ravo_peer_store_size " << gauge << "; RSS "
            << rssBefore / (1 << 20) << " -> " << rssAfter / (1 << 20) << " MiB; longest loop turn "
            << toString(longestTurn) << "; " << honest.pings << " honest pings, slowest "
            << toString(slowest) << ", " << honest.failures << " failed\n";

  // One peer's record leaves only what fits the bound in the books, and the
  // rest is counted.
  EXPECT_LE(addresses ? held.mostAddrs : held.mostProtos, bound.entries);
  EXPECT_LE(addresses ? held.mostAddrBytes : held.mostProtoBytes, bound.totalBytes);
  EXPECT_EQ(droppedOf(addresses ? "address" : "protocol") - droppedBefore,
            static_cast<double>(keys) * static_cast<double>(entries - bound.entries));
  // Logged once for each key.
  EXPECT_THAT(
      logRecords(capture, "Dropping what an identify record holds beyond what is kept of a peer"),
      ::testing::SizeIs(keys));
  // Every peer that some book holds counts, in the store and its gauge.
  EXPECT_EQ(store.peerCount(), peersInSomeBook(store));
  EXPECT_EQ(gauge, static_cast<double>(store.peerCount()));
  EXPECT_LE(store.peerCount(), static_cast<size_t>(store.capacity));
  // Each address keeps only its share of what the store remembers.
  EXPECT_LE(mostOfOneAddress(store), store.rememberedPerAddress());
  // The honest peer's record is kept whole, and its pings were answered, each
  // within a second, or where this machine and build make the node's turns
  // long under the attack, within ten of its longest: a ping takes a few of
  // them (its stream, its negotiation, its echo), each perhaps the longest,
  // and does not wait behind the keys' backlog.
  const PeerId honestId = honest.info->peerId;
  EXPECT_EQ(store.book<ProtoBook>()[honestId], honest.info->protocols);
  EXPECT_EQ(store.book<AddressBook>()[honestId], honest.info->addrs);
  EXPECT_EQ(store.book<AgentBook>()[honestId], "honest/1.0");
  EXPECT_GT(honest.pings, 0);
  EXPECT_EQ(honest.failures, 0);
  Duration tenTurns = ZeroDuration;
  for (int i = 0; i < 10; ++i) tenTurns += longestTurn;
  EXPECT_LT(slowest, std::max(seconds(1), tenTurns));
}

INSTANTIATE_TEST_SUITE_P(Shapes, IdentifyRecordsTest,
                         ::testing::Values(RecordShape::TinyAddresses, RecordShape::Protocols),
                         [](const auto& info) {
                           return info.param == RecordShape::TinyAddresses ? "TinyAddresses"
                                                                           : "Protocols";
                         });

}  // namespace
}  // namespace ravo::testing
