// The mixnet's Sphinx layer beside its bare primitives: one peel against the two
// X25519 products, five derivations, one MAC and two keystreams it is made of; a
// three-hop packet with one reply block against its eighteen products and the
// rest; the bounded replay set against an unbounded std::unordered_set of the
// same 16-byte keys; and over TCP on 127.0.0.1, packets forwarded through one
// mix node against a bare stream per 4,608-byte message on the same switch,
// and an anonymous send up to its first-hop write against the bare packet
// build plus one stream write.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "dravent/dravent.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "mix/mix_protocol.h"
#include "mix/sphinx.h"
#include "mix/utils.h"
#include "ratio_reporter.h"

namespace {

using namespace ravo;
using namespace ravo::mix;

struct Path {
  std::vector<FieldElement> priv, pub;
  std::vector<Hop> hops;
  std::vector<uint16_t> delays{1, 1, 0};
  Hop destination;
  Message message;

  Path() {
    auto rng = newRng().value();
    for (int i = 0; i < 3; ++i) {
      priv.push_back(Curve25519::random(*rng));
      pub.push_back(Curve25519::publicKey(priv.back()));
      Bytes h(hopAddressSize);
      rng->generate(h);
      hops.push_back(Hop::init(h));
    }
    destination = hops[2];
    Bytes content(messageSize);
    rng->generate(content);
    message = Message::init(content);
  }
};

const Path& path() {
  static const Path p;
  return p;
}

void BM_ProcessSphinxPacket(benchmark::State& state) {
  const auto& p = path();
  constexpr size_t kPackets = 512;
  std::vector<SphinxPacket> packets;
  for (size_t i = 0; i < kPackets; ++i) {
    packets.push_back(SphinxPacket::deserialize(
                          wrapInSphinxPacket(p.message, p.pub, p.delays, p.hops, p.destination).value())
                          .value());
  }
  auto tags = std::make_unique<TagManager>(4 * kPackets);
  size_t at = 0;
  for (auto _ : state) {
    if (at == kPackets) {
      state.PauseTiming();
      tags = std::make_unique<TagManager>(4 * kPackets);
      at = 0;
      state.ResumeTiming();
    }
    auto r = processSphinxPacket(packets[at++], p.priv[0], *tags);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProcessSphinxPacket);

// What a peel computes, called bare: the shared secret and the next alpha, five
// key derivations, the MAC, both keystreams and the blinder's hash.
void BM_ProcessBarePrimitives(benchmark::State& state) {
  const auto& p = path();
  auto packet = SphinxPacket::deserialize(
                    wrapInSphinxPacket(p.message, p.pub, p.delays, p.hops, p.destination).value())
                    .value();
  FieldElement alpha = bytesToFieldElement(packet.header.alpha).value();
  Bytes padded = packet.header.beta;
  padded.resize(routingViewSize, 0);
  for (auto _ : state) {
    FieldElement s = alpha;
    (void)Curve25519::mul(s, p.priv[0]);
    Key16 keys[5];
    for (auto& k : keys) {
      Bytes material(s.begin(), s.end());
      k = kdf(material);
    }
    benchmark::DoNotOptimize(hmac(keys[0], packet.header.beta));
    benchmark::DoNotOptimize(aes_ctr(keys[3], keys[4], packet.payload));
    benchmark::DoNotOptimize(aes_ctr(keys[1], keys[2], padded));
    Bytes in(alpha.begin(), alpha.end());
    in.insert(in.end(), s.begin(), s.end());
    FieldElement blinder = sha256_hash(in);
    FieldElement next = alpha;
    (void)Curve25519::mul(next, blinder);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ProcessBarePrimitives);

void BM_WrapWithSurb(benchmark::State& state) {
  const auto& p = path();
  SURBIdentifier id;
  id.fill(7);
  for (auto _ : state) {
    auto surb = createSURB(p.pub, p.delays, p.hops, id);
    auto packet = wrapInSphinxPacket(p.message, p.pub, p.delays, p.hops, p.destination);
    benchmark::DoNotOptimize(surb);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_WrapWithSurb);

// Two paths' worth of bare work: 18 X25519 products, two scalars drawn, the
// derivations, MACs and keystreams of beta and of the payload.
void BM_WrapBarePrimitives(benchmark::State& state) {
  const auto& p = path();
  Bytes block(betaSize), payload(payloadSize);
  for (auto _ : state) {
    for (int path = 0; path < 2; ++path) {
      auto rng = newRng().value();
      FieldElement x = Curve25519::random(*rng);
      for (int m = 0; m < 9; ++m) {
        FieldElement s = p.pub[m % 3];
        (void)Curve25519::mul(s, x);
        benchmark::DoNotOptimize(s);
      }
      for (int hop = 0; hop < 3; ++hop) {
        Key16 keys[5];
        for (auto& k : keys) k = kdf(x);
        benchmark::DoNotOptimize(sha256_hash(x));
        benchmark::DoNotOptimize(aes_ctr(keys[1], keys[2], block));
        benchmark::DoNotOptimize(hmac(keys[0], block));
        if (path == 0) benchmark::DoNotOptimize(aes_ctr(keys[3], keys[4], payload));
      }
    }
  }
}
BENCHMARK(BM_WrapBarePrimitives);

FieldElement tagOf(uint64_t i) {
  FieldElement t{};
  std::memcpy(t.data(), &i, sizeof i);
  return t;
}

// A set at capacity: each step tests one tag and adds it.
void BM_TagSetAtCapacity(benchmark::State& state) {
  TagManager tags;
  uint64_t i = 0;
  for (; i < TagManager::DefaultCapacity; ++i) tags.addTag(tagOf(i));
  for (auto _ : state) {
    // As a peel does: one digest, tested, then recorded.
    const Key16 d = tags.digestOf(tagOf(i++));
    benchmark::DoNotOptimize(tags.isDigestSeen(d));
    tags.addDigest(d);
  }
}
BENCHMARK(BM_TagSetAtCapacity);

struct KeyHash {
  size_t operator()(const Key16& k) const noexcept {
    uint64_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

void BM_UnorderedSetOfKeys(benchmark::State& state) {
  std::unordered_set<Key16, KeyHash> set;
  uint64_t i = 0;
  auto keyOf = [](uint64_t n) { return kdf(tagOf(n)); };
  for (; i < TagManager::DefaultCapacity; ++i) set.insert(keyOf(i));
  for (auto _ : state) {
    Key16 k = keyOf(i++);
    benchmark::DoNotOptimize(set.count(k));
    set.insert(k);
  }
}
BENCHMARK(BM_UnorderedSetOfKeys);

// ---- over TCP on 127.0.0.1 ----

Rc<Switch> secpSwitch() {
  auto rng = newRng().value();
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(PrivateKey::random(PKScheme::Secp256k1, *rng).value())
      .withNoise()
      .withYamux()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  return b.build();
}

std::string addrOf(const Rc<Switch>& sw) {
  return sw->peerInfo->addrs.at(0).toString().value() + "/p2p/" + toString(sw->peerInfo->peerId);
}

// Reads one length-prefixed packet per stream under `codec` and counts it;
// `arrived` completes at each one.
class Sink : public LPProtocol {
 public:
  size_t count = 0;
  Future<void> arrived = Future<void>::init("bench.sink");

  explicit Sink(std::string codec) {
    codecs = {std::move(codec)};
    setHandler([this](Rc<Connection> conn, std::string) -> Future<void> { return take(std::move(conn)); });
  }
  Future<void> take(Rc<Connection> conn) {
    Rc<Sink> self(this);
    auto packet = conn->readLp(packetSize);
    co_await awaitFinished(packet);
    if (packet.completed()) {
      ++count;
      auto done = arrived;
      arrived = Future<void>::init("bench.sink");
      done.complete();
    }
    co_await conn->close();
  }
  void wait() { waitFor(arrived); }
};

Future<void> writeOne(Rc<Switch> from, Rc<Switch> to, std::string codec, Bytes packet) {
  std::vector<std::string> codecs{std::move(codec)};
  auto conn = co_await from->dial(to->peerInfo->peerId, to->peerInfo->addrs, codecs, false);
  co_await conn->writeLp(packet);
  co_await conn->close();
}

// A started sender, and a started sink reading under `codec`.
struct Ends {
  Rc<Switch> sender = secpSwitch(), sinkSw = secpSwitch();
  Rc<Sink> sink;

  explicit Ends(std::string codec) : sink(makeRc<Sink>(std::move(codec))) {
    waitFor(sender->start());
    sinkSw->mount(sink);
    waitFor(sinkSw->start());
  }
  ~Ends() {
    waitFor(sender->stop());
    waitFor(sinkSw->stop());
  }
  void write(std::string codec, Bytes packet) { waitFor(writeOne(sender, sinkSw, std::move(codec), std::move(packet))); }
};

struct MixHop {
  Rc<Switch> sw = secpSwitch();
  Rc<MixProtocol> mix = makeRc<MixProtocol>();
  FieldElement priv{}, pub{};

  MixHop() {
    auto rng = newRng().value();
    priv = Curve25519::random(*rng);
    pub = Curve25519::publicKey(priv);
    mix->initMix(initMixNodeInfo("", pub, priv, {}, {}), {}, sw.get());
    sw->mount(mix);
    waitFor(sw->start());
    mix->mixNodeInfo.multiAddr = addrOf(sw);
  }
};

constexpr int64_t kPackets = 2000;

// A sender's packet for the hop, whose next hop is the sink; the two held keys
// are never used, since the sink only counts.
void BM_ForwardThroughOneHop(benchmark::State& state) {
  MixHop hop;
  Ends ends{std::string(MixProtocolID)};
  const auto& p = path();
  const std::vector<FieldElement> keys{hop.pub, p.pub[1], p.pub[2]};
  const std::vector<Hop> hops{Hop::init(multiAddrToBytes(hop.mix->mixNodeInfo.multiAddr).value()),
                              Hop::init(multiAddrToBytes(addrOf(ends.sinkSw)).value()), p.hops[2]};
  const std::vector<uint16_t> delays{0, 0, 0};
  std::vector<Bytes> packets;
  for (int64_t i = 0; i < kPackets; ++i)
    packets.push_back(wrapInSphinxPacket(p.message, keys, delays, hops, p.destination).value());
  size_t next = 0;
  for (auto _ : state) {
    waitFor(writeOne(ends.sender, hop.sw, std::string(MixProtocolID), packets[next++]));
    ends.sink->wait();
  }
  state.SetItemsProcessed(state.iterations());
  waitFor(hop.sw->stop());
}
BENCHMARK(BM_ForwardThroughOneHop)->Iterations(kPackets)->UseRealTime();

void BM_BareStreamPerPacket(benchmark::State& state) {
  Ends ends{"/bench/sink/1.0.0"};
  const Bytes packet(packetSize, 0x5a);
  for (auto _ : state) {
    ends.write("/bench/sink/1.0.0", packet);
    ends.sink->wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStreamPerPacket)->Iterations(kPackets)->UseRealTime();

// A sender with a pool of three sinks and one reply block; the send ends with
// the first hop's write.
void BM_AnonymousSend(benchmark::State& state) {
  MixHop sender;
  sender.mix->registerDestReadBehavior("/bench/dest/1.0.0", 4096);
  std::vector<Rc<Switch>> sinks;
  std::vector<Rc<Sink>> sunk;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(secpSwitch());
    sunk.push_back(makeRc<Sink>(std::string(MixProtocolID)));
    sinks.back()->mount(sunk.back());
    waitFor(sinks.back()->start());
    sender.mix->pubNodeInfo[sinks.back()->peerInfo->peerId] =
        createMixPubInfo(addrOf(sinks.back()), path().pub[i]);
  }
  auto rng = newRng().value();
  const auto destination = MixDestination::init(PeerId::init(PrivateKey::random(PKScheme::Secp256k1, *rng).value()).value(),
                                                 MultiAddress::init("/ip4/127.0.0.1/tcp/1").value());
  const Bytes msg(900, 0x33);
  for (auto _ : state)
    waitFor(sender.mix->anonymizeLocalProtocolSend(newAsyncQueue<Bytes>(), msg, "/bench/dest/1.0.0", destination, 1));
  state.SetItemsProcessed(state.iterations());
  waitFor(sender.sw->stop());
  for (auto& s : sinks) waitFor(s->stop());
}
BENCHMARK(BM_AnonymousSend)->UseRealTime();

// The same packet and reply block built bare, and one stream write of it.
void BM_BareBuildAndWrite(benchmark::State& state) {
  const auto& p = path();
  Ends ends{"/bench/sink/1.0.0"};
  SURBIdentifier id;
  id.fill(7);
  for (auto _ : state) {
    auto surb = createSURB(p.pub, p.delays, p.hops, id);
    benchmark::DoNotOptimize(surb);
    ends.write("/bench/sink/1.0.0", wrapInSphinxPacket(p.message, p.pub, p.delays, p.hops, p.destination).value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBuildAndWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_ProcessSphinxPacket", "BM_ProcessBarePrimitives", "within 1.3x"},
       {"BM_WrapWithSurb", "BM_WrapBarePrimitives", "within 1.3x"},
       {"BM_TagSetAtCapacity", "BM_UnorderedSetOfKeys", "within 2x, at most 48 bytes per tag"},
       {"BM_ForwardThroughOneHop/iterations:2000/real_time", "BM_BareStreamPerPacket/iterations:2000/real_time",
        "at most 1.67x, which is 60% of the bare rate"},
       {"BM_AnonymousSend/real_time", "BM_BareBuildAndWrite/real_time", "within 1.2x"}});
}
